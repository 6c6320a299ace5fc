// The signal pictures, from the recording on disk to the painted widget (offscreen): a row's
// 30 s playback range at 44.1 kHz, target under 50 ms, and the waterfall of a one-hour
// recording at 44.1 kHz, target under 1 s. Every iteration computes anew (no cache), builds
// the image and paints the view at its size in the window.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "bench/offscreen_main.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/util/sound_file_path.h"

using namespace brimvale;
using namespace brimvale::gui;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;

// A 700 Hz tone keyed at 25 WPM (48 ms on, 48 ms off, a longer pause now and then) in noise,
// written block by block so an hour never sits in memory.
void write_keyed_recording(const fs::path& path, double duration_sec) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error("cannot write the benchmark recording");
  const auto total = std::int64_t(duration_sec * kRate);
  const std::int64_t dot = std::int64_t(0.048 * kRate);
  std::vector<short> block(static_cast<size_t>(kRate));
  std::uint32_t noise = 12345;
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t count = std::min<std::int64_t>(std::int64_t(block.size()), total - done);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t n = done + i;
      const bool keyed = (n / dot) % 2 == 0 && (n / (dot * 40)) % 3 != 2;
      noise = noise * 1664525u + 1013904223u;
      const double hiss = (double(noise >> 8) / double(1u << 24) - 0.5) * 600.0;
      const double tone = keyed ? 8000.0 * std::sin(2.0 * std::numbers::pi * 700.0 * double(n) / kRate) : 0.0;
      block[size_t(i)] = short(std::lround(tone + hiss));
    }
    sf_writef_short(file, block.data(), count);
    done += count;
  }
  sf_close(file);
}

struct Recordings {
  QTemporaryDir dir;
  fs::path row_file;
  fs::path hour_file;
  Recordings() {
    row_file = path_of(dir.path()) / "row.wav";
    hour_file = path_of(dir.path()) / "hour.wav";
    write_keyed_recording(row_file, 60.0);
    write_keyed_recording(hour_file, 3600.0);
  }
};

Recordings& recordings() {
  static Recordings instance;
  return instance;
}

template <typename View>
void draw(View& view, const SpectrogramRequest& request) {
  const std::optional<Spectrogram> grid = compute_spectrogram(request);
  view.set_grid(std::make_shared<const Spectrogram>(*grid));
  benchmark::DoNotOptimize(view.grab());
}

void BM_RowRange30s(benchmark::State& state) {
  const SpectrogramRequest request{recordings().row_file, 12.0, 42.0, 450.0, 950.0, 0};
  RowSignalView view;
  view.resize(1000, 150);
  RowPicture picture;
  picture.range = PlaybackRange{12.0, 42.0};
  picture.entry_start_sec = 15.0;
  picture.entry_end_sec = 39.0;
  picture.text = "1402 DL1ABC 123";
  picture.text_start_sec = 15.0;
  picture.text_end_sec = 39.0;
  picture.low_hz = 450.0;
  picture.high_hz = 950.0;
  view.set_picture(picture);
  for (auto _ : state) draw(view, request);
}
BENCHMARK(BM_RowRange30s)->Unit(benchmark::kMillisecond);

// The grid alone, without image and painting.
void BM_RowRange30sGrid(benchmark::State& state) {
  const SpectrogramRequest request{recordings().row_file, 12.0, 42.0, 450.0, 950.0, 0};
  for (auto _ : state) benchmark::DoNotOptimize(compute_spectrogram(request));
}
BENCHMARK(BM_RowRange30sGrid)->Unit(benchmark::kMillisecond);

void BM_WaterfallOneHour(benchmark::State& state) {
  const SpectrogramRequest request{
      recordings().hour_file, 0.0, 3600.0, RECORDING_VIEW_LOW_HZ, RECORDING_VIEW_HIGH_HZ,
      RECORDING_VIEW_COLUMNS};
  RecordingSignalView view;
  view.resize(1100, 300);
  view.set_axes(0.0, 3600.0, RECORDING_VIEW_LOW_HZ, RECORDING_VIEW_HIGH_HZ);
  view.set_marks({{700.0, true}, {812.5, false}}, {{10.0, 200.0, true, true}, {20.0, 30.0, false, true}});
  for (auto _ : state) draw(view, request);
}
BENCHMARK(BM_WaterfallOneHour)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_offscreen_benchmarks(argc, argv); }
