// Time from the click on "Play row" to the first sample handed to the sound output, for a row
// near the end of a one-hour 48 kHz stereo recording: resolving the file, its duration, the
// range, and on the player's worker the temporary clip cut by seeking, then the output's play().
//
//   brimvale_playback_bench                 against an output that only takes the file
//   VELTRANE_BENCH_SOUND_SERVER=unix:/x/native brimvale_playback_bench
//                                           against a sound server at that address: play()
//                                           returns once the server holds the first samples
//
// BM_PlayCallToFirstSound goes on to the sound itself: a private sound server (started by the
// benchmark) whose sink holds VELTRANE_BENCH_SINK_LATENCY_MS (default 450) of samples, and the
// time from the player's play() call to the first non-silent sample recorded from that sink;
// "median_ms" is the median of the iterations. It is skipped where the server programs are
// missing.
//
// The recording is a sparse file (the hour of samples costs no disk), silent except for a CW
// tone around the row, so reading it from its beginning would show as a second or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/gui_services/filters.h"
#include "brimvale/playback/playback.h"
#include "brimvale/playback/pulse_sound_backend.h"
#ifdef BRIMVALE_BENCH_SOUND_SERVER
#include "tests/playback/sound_server.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace brimvale;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kSeconds = 3600;
constexpr double kRowStartSec = 3412.6;  // 56:52.6
constexpr double kRowEndSec = 3415.1;

void put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

// The hour-long recording in `folder`, written once per run.
fs::path make_recording(const fs::path& folder) {
  const fs::path path = folder / "250315_140233.wav";
  const uint32_t block = kChannels * 2;
  const uint32_t data_bytes = kRate * kSeconds * block;
  std::string header;
  header.append("RIFF", 4);
  put(header, 36 + data_bytes, 4);
  header.append("WAVEfmt ", 8);
  put(header, 16, 4);
  put(header, 1, 2);  // integer PCM
  put(header, kChannels, 2);
  put(header, kRate, 4);
  put(header, kRate * block, 4);
  put(header, block, 2);
  put(header, 16, 2);
  header.append("data", 4);
  put(header, data_bytes, 4);

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || pwrite(fd, header.data(), header.size(), 0) != ssize_t(header.size()) ||
      ftruncate(fd, off_t(header.size()) + off_t(data_bytes)) != 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
  // A 700 Hz tone over the row and its rolls.
  const uint32_t first = uint32_t((kRowStartSec - 12.0) * kRate);
  const uint32_t frames = 30 * kRate;
  std::vector<int16_t> tone(size_t(frames) * kChannels);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto value = int16_t(std::lround(9000.0 * std::sin(2.0 * M_PI * 700.0 * i / kRate)));
    tone[2 * i] = tone[2 * i + 1] = value;
  }
  const off_t at = off_t(header.size()) + off_t(first) * block;
  if (pwrite(fd, tone.data(), tone.size() * 2, at) != ssize_t(tone.size() * 2)) {
    throw std::runtime_error("cannot write " + path.string());
  }
  close(fd);
  return path;
}

// Notes when the output it wraps has taken the file.
class TimedOutput : public PlaybackBackend {
 public:
  explicit TimedOutput(std::shared_ptr<PlaybackBackend> inner) : inner_(std::move(inner)) {}
  void play(const fs::path& path, bool loop) override {
    if (inner_) inner_->play(path, loop);
    std::lock_guard lock(mutex_);
    handed_ = Clock::now();
    changed_.notify_all();
  }
  void stop() override {
    if (inner_) inner_->stop();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    handed_.reset();
  }
  Clock::time_point wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return handed_.has_value(); })) {
      throw std::runtime_error("the output was never asked to play");
    }
    return *handed_;
  }

 private:
  std::shared_ptr<PlaybackBackend> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> handed_;
};

struct Folder {
  fs::path path;
  fs::path recording;
  Folder() {
    path = fs::temp_directory_path() / ("brimvale-playback-bench-" + std::to_string(getpid()));
    fs::create_directories(path);
    recording = make_recording(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_RowClickToFirstSample(benchmark::State& state) {
  static Folder folder;
  std::shared_ptr<PlaybackBackend> inner;
  if (const char* server = std::getenv("VELTRANE_BENCH_SOUND_SERVER")) {
    inner = std::make_shared<PulseSoundBackend>(server);
  }
  auto output = std::make_shared<TimedOutput>(inner);
  WavSegmentPlayer player(output);
  for (auto _ : state) {
    output->reset();
    const auto clicked = Clock::now();
    const fs::path source = resolve_wav_path(folder.path, "250315_140233.wav");
    const PlaybackRange range =
        compute_playback_range(kRowStartSec, kRowEndSec, wav_duration(source), 3.0, 3.0);
    player.play(source, range);
    const auto handed = output->wait();
    state.SetIterationTime(std::chrono::duration<double>(handed - clicked).count());
    player.stop();
  }
  state.counters["recording_MB"] = double(fs::file_size(folder.recording)) / 1e6;
}
BENCHMARK(BM_RowClickToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

#ifdef BRIMVALE_BENCH_SOUND_SERVER
// Above the server's rounding and the remains of a stopped stream, far below the tone.
constexpr int kSoundLevel = 2000;

std::optional<size_t> first_sound(const std::vector<int16_t>& samples, size_t from) {
  for (size_t i = from; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > kSoundLevel) return i;
  }
  return std::nullopt;
}

void BM_PlayCallToFirstSound(benchmark::State& state) {
  using brimvale::testing::MonitorCapture;
  using brimvale::testing::PrivateSoundServer;
  if (const auto missing = brimvale::testing::sound_server_missing()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  static Folder folder;
  const char* latency_text = std::getenv("VELTRANE_BENCH_SINK_LATENCY_MS");
  const std::chrono::milliseconds latency(latency_text ? std::atol(latency_text) : 450);
  PrivateSoundServer server(latency);
  MonitorCapture capture(server);
  WavSegmentPlayer player(std::make_shared<PulseSoundBackend>(server.address()));
  const PlaybackRange range =
      compute_playback_range(kRowStartSec, kRowEndSec, wav_duration(folder.recording), 3.0, 3.0);
  std::vector<double> delays_ms;
  for (auto _ : state) {
    const size_t before = capture.samples().size();
    const auto called = Clock::now();
    player.play(folder.recording, range);
    std::optional<size_t> onset;
    if (!capture.wait_until([&](const std::vector<int16_t>& recorded) {
          onset = first_sound(recorded, before);
          return onset.has_value();
        })) {
      state.SkipWithError("the sound never reached the sink");
      return;
    }
    const double delay = std::chrono::duration<double>(capture.time_of(*onset) - called).count();
    state.SetIterationTime(std::max(0.0, delay));
    delays_ms.push_back(delay * 1000.0);
    player.stop();
    // Silence again before the next call, so its first sound is its own.
    capture.wait_until([&](const std::vector<int16_t>& recorded) {
      return recorded.size() > *onset + PrivateSoundServer::kRateHz / 5 &&
             !first_sound(recorded, recorded.size() - PrivateSoundServer::kRateHz / 10);
    });
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  if (!delays_ms.empty()) state.counters["median_ms"] = delays_ms[delays_ms.size() / 2];
  state.counters["sink_latency_ms"] = double(latency.count());
}
BENCHMARK(BM_PlayCallToFirstSound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
#endif

}  // namespace

BENCHMARK_MAIN();
