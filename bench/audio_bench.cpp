// Speed and memory of the audio decoder on two-minute recordings.
//
//   brimvale_bench                      all benchmarks (Google Benchmark options apply)
//   brimvale_bench --decode-once F T R  decode F once on T threads and write the wall time and
//                                       the peak resident memory of this process to R (used by the
//                                       whole-recording benchmark, so the memory figure holds
//                                       the decoder alone, not the generator or other inputs)
//   brimvale_bench --make-input F RATE  write the generated two-minute input to F
//
// The inputs are generated: a QTC station with eight other CW stations and a noise floor,
// 120 s of 16-bit mono at 8 kHz and 44.1 kHz, which gives the decoder twelve tones (28
// candidates), its full workload.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/audio/keying.h"
#include "brimvale/audio/tone.h"
#include "brimvale/audio/wav.h"
#include "tools/synth/synth.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brimvale;

constexpr double kSeconds = 120.0;

struct Station {
  const char* text;
  double tone_hz, wpm, amplitude, lead_sec;
};

// Builds the two-minute recording: every station's text repeated to fill it, one noise floor.
// The four strong tones lie 0.45 bin below odd bins of the 44.1 kHz transform (k * 44100 /
// 2048) and five coarse bins apart, so the coarse detector, whose grid is the even bins,
// places them beside the transform's peaks and adds four tones of its own, as a crowded
// band does.
void make_input(const fs::path& path, int rate) {
  const Station stations[] = {
      {"QTC 12/10 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045 1241 G4ABC 311 ", 700.9, 25.0, 0.10, 0.5},
      {"CQ TEST DL5XX DL5XX TEST ", 485.6, 22.0, 0.10, 1.1},
      {"QRZ TEST OK2XX ", 916.3, 28.0, 0.10, 2.0},
      {"QTC 4/5 0101 F5ABC 777 ", 1131.6, 26.0, 0.10, 1.7},
      {"TU 599 012 DL5XX ", 316.5, 30.0, 0.04, 0.3},
      {"UR 5NN 123 BK ", 1292.0, 20.0, 0.04, 0.8},
      {"599 0456 TU ", 1378.1, 35.0, 0.04, 0.2},
      {"CQ WAE DJ9XX ", 596.5, 24.0, 0.04, 1.3},
  };
  const size_t frames = size_t(kSeconds * rate);
  std::vector<double> mix(frames, 0.0);
  bool first = true;
  for (const Station& s : stations) {
    synth::SynthOptions o;
    std::string text;
    // Enough repetitions for two minutes at this speed (about 50 units per word at 1.2/wpm s).
    const double seconds_per_pass = double(std::string(s.text).size()) * 10.0 * 1.2 / s.wpm;
    for (int i = 0; i < int(kSeconds / seconds_per_pass) + 2; ++i) text += s.text;
    o.text = text;
    o.wpm = s.wpm;
    o.tone_hz = s.tone_hz;
    o.sample_rate = rate;
    o.amplitude = s.amplitude;
    o.lead_sec = s.lead_sec;
    o.jitter = 0.03;
    o.seed = uint64_t(s.tone_hz);
    if (first) o.snr_db = 30.0;  // one noise floor for the whole band
    first = false;
    const synth::SynthResult r = synth::synthesize(o);
    for (size_t i = 0; i < frames && i < r.pcm.size(); ++i) mix[i] += double(r.pcm[i]);
  }
  synth::SynthResult out;
  out.sample_rate = rate;
  out.channels = 1;
  out.bits = 16;
  out.pcm.resize(frames);
  for (size_t i = 0; i < frames; ++i)
    out.pcm[i] = int32_t(std::clamp(std::nearbyint(mix[i]), -32768.0, 32767.0));
  synth::write_wav(path, out);
}

class Inputs {
 public:
  ~Inputs() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  const fs::path& for_rate(int rate) {
    if (folder_.empty()) {
      folder_ = fs::temp_directory_path() / ("brimvale-bench-" + std::to_string(getpid()));
      fs::create_directories(folder_);
    }
    auto it = paths_.find(rate);
    if (it == paths_.end()) {
      const fs::path path = folder_ / ("qtc_" + std::to_string(rate) + ".wav");
      make_input(path, rate);
      it = paths_.emplace(rate, path).first;
    }
    return it->second;
  }

 private:
  fs::path folder_;
  std::map<int, fs::path> paths_;
};

Inputs& inputs() {
  static Inputs instance;
  return instance;
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return -1.0;
}

// Runs this program with --decode-once in a fresh process and reads its report.
struct ChildReport {
  double seconds = -1, peak_mib = -1, candidates = -1, tones = -1;
};
ChildReport decode_in_child(const fs::path& file, int threads) {
  const fs::path report = file.string() + ".report";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string mode = "--decode-once";
  std::string threads_text = std::to_string(threads);
  std::string file_text = file.string();
  std::string report_text = report.string();
  char* argv[] = {self.data(),         mode.data(),        file_text.data(),
                  threads_text.data(), report_text.data(), nullptr};
  pid_t pid = 0;
  ChildReport out;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return out;
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(report);
  in >> out.seconds >> out.peak_mib >> out.candidates >> out.tones;
  return out;
}

int decode_once(const char* file, const char* threads, const char* report) {
  const auto start = std::chrono::steady_clock::now();
  const auto [candidates, duration] = detail::decode_audio_candidates(file, 8, unsigned(std::atoi(threads)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream out(report);
  out << seconds << ' ' << peak_rss_mib() << ' ' << candidates.size() << ' '
      << candidates.front().diagnostics["dominant_tones_hz"].size() << '\n';
  return out ? 0 : 1;
}

// The whole decode of one recording: audio seconds per wall second and peak memory.
void BM_DecodeRecording(benchmark::State& state) {
  const int rate = int(state.range(0));
  const int threads = int(state.range(1));
  const fs::path& file = inputs().for_rate(rate);
  size_t count = 0;
  for (auto _ : state) {
    auto result = detail::decode_audio_candidates(file, 8, unsigned(threads));
    count = result.first.size();
    benchmark::DoNotOptimize(result);
  }
  const ChildReport child = decode_in_child(file, threads);
  const double float_mib = kSeconds * rate * sizeof(float) / (1024.0 * 1024.0);
  state.counters["candidates"] = double(count);
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = child.peak_mib;
  state.counters["limit_MiB"] = 1.5 * float_mib + 64.0;
  state.counters["once_s_per_s"] = child.seconds > 0 ? kSeconds / child.seconds : 0.0;
}
BENCHMARK(BM_DecodeRecording)
    ->ArgsProduct({{8000, 44100}, {1, 2}})
    ->ArgNames({"rate", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

const std::vector<float>& samples_for(int rate) {
  static std::map<int, std::vector<float>> cache;
  auto it = cache.find(rate);
  if (it == cache.end()) it = cache.emplace(rate, _read_pcm(inputs().for_rate(rate)).second).first;
  return it->second;
}

// Mixing and filtering of one tone with both bandwidths, per sample: the fast path...
void BM_EnvelopeFast(benchmark::State& state) {
  const std::vector<float>& x = samples_for(44100);
  const size_t step = detail::decimation_step(44100, 200);
  for (auto _ : state) {
    auto e = detail::envelopes_fast(x, 44100, step, {{700.0, 48.0}, {700.0, 72.0}});
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(x.size()));
}
BENCHMARK(BM_EnvelopeFast)->Unit(benchmark::kMillisecond)->UseRealTime();

// ... against the scalar reference (two calls, one per bandwidth, as it has no sharing).
void BM_EnvelopeReference(benchmark::State& state) {
  const std::vector<float>& x = samples_for(44100);
  const size_t step = detail::decimation_step(44100, 200);
  for (auto _ : state) {
    auto a = detail::envelope_reference(x, 44100, 700.0, step, 48.0);
    auto b = detail::envelope_reference(x, 44100, 700.0, step, 72.0);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(x.size()));
}
BENCHMARK(BM_EnvelopeReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToneCandidates(benchmark::State& state) {
  const int rate = int(state.range(0));
  const std::vector<float>& x = samples_for(rate);
  size_t count = 0;
  for (auto _ : state) {
    auto tones = estimate_tone_candidates(x, rate, 8);
    count = tones.size();
    benchmark::DoNotOptimize(tones);
  }
  state.counters["tones"] = double(count);
}
BENCHMARK(BM_ToneCandidates)->Arg(8000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPcm(benchmark::State& state) {
  const fs::path& file = inputs().for_rate(44100);
  for (auto _ : state) {
    auto r = _read_pcm(file);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadPcm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--decode-once") return decode_once(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--make-input") {
    make_input(argv[2], std::atoi(argv[3]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
