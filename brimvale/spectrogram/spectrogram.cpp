#include "brimvale/spectrogram/spectrogram.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <system_error>
#include <thread>

#include "brimvale/audio/fft.h"
#include "brimvale/playback/playback.h"
#include "brimvale/playback/wav_file.h"
#include "brimvale/util/portable_math.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// Frames read per block: a long recording is never held whole.
constexpr sf_count_t kBlockFrames = 65536;
// Below any level a 16-bit recording can hold, so a digitally silent stretch stays finite.
constexpr float kSilenceDb = -160.0f;
// Transform work (frames times transform length) above which two threads share a stretch.
constexpr double kParallelWork = 64.0 * 1024 * 1024;
// A stretch of pure noise is not stretched to full brightness.
constexpr float kMinimumSpanDb = 20.0f;

int largest_power_of_two_at_most(double value) {
  int n = 16;
  while (n * 2 <= value) n *= 2;
  return n;
}

std::vector<float> hann(int n) {
  // Periodic, as the analysis uses it.
  std::vector<float> window(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) window[size_t(i)] = float(0.5 - 0.5 * portable::cos(2.0 * std::numbers::pi * i / n));
  return window;
}

// Mono samples of a recording, read forward in blocks. Positions before the start or after
// the end of the file read as silence, so windows at the edges need no special case.
class BlockReader {
 public:
  BlockReader(detail::PcmWav& wav, fs::path path) : wav_(wav), path_(std::move(path)) {}

  // samples[0 .. count) = the recording from frame `first` on.
  void read(sf_count_t first, sf_count_t count, float* samples) {
    const sf_count_t total = wav_.info.frames;
    const sf_count_t from = std::clamp<sf_count_t>(first, 0, first + count);
    const sf_count_t to = std::clamp<sf_count_t>(total, from, first + count);
    // Silence outside the file.
    std::fill(samples, samples + (from - first), 0.0f);
    std::fill(samples + (to - first), samples + count, 0.0f);
    if (to == from) return;
    const int channels = wav_.info.channels;
    if (position_ != from) {
      if (sf_seek(wav_.file.get(), from, SEEK_SET) != from) fail();
      position_ = from;
    }
    float* out = samples + (from - first);
    const sf_count_t count_read = to - from;
    position_ = to;
    // Most recordings are mono: their samples go straight into place.
    if (channels == 1) {
      if (sf_readf_float(wav_.file.get(), out, count_read) != count_read) fail();
      return;
    }
    interleaved_.resize(size_t(count_read) * size_t(channels));
    if (sf_readf_float(wav_.file.get(), interleaved_.data(), count_read) != count_read) fail();
    const float scale = 1.0f / float(channels);
    std::fill(out, out + count_read, 0.0f);
    for (int c = 0; c < channels; ++c) {
      const float* channel = interleaved_.data() + c;
      for (sf_count_t frame = 0; frame < count_read; ++frame) out[frame] += channel[frame * channels] * scale;
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw PlaybackError(fmt::format("The WAV segment could not be read: {}", detail::file_label(path_)));
  }

  detail::PcmWav& wav_;
  fs::path path_;
  sf_count_t position_ = 0;
  std::vector<float> interleaved_;
};

float median_of(std::vector<float> values) {
  if (values.empty()) return kSilenceDb;
  const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

SpectrogramLayout spectrogram_layout(int rate_hz) {
  SpectrogramLayout layout;
  layout.window_samples = largest_power_of_two_at_most(rate_hz * SPECTROGRAM_MAX_WINDOW_SEC);
  layout.fft_size = layout.window_samples * 2;
  layout.hop_samples = layout.window_samples / 2;
  return layout;
}

std::optional<Spectrogram> compute_spectrogram(const SpectrogramRequest& request,
                                               const std::atomic<bool>* cancel) {
  detail::PcmWav wav = detail::open_wav_for_playback(request.path);
  const int rate = wav.info.samplerate;
  const sf_count_t total = wav.info.frames;
  const double duration_sec = double(total) / rate;
  const double start_sec = std::max(0.0, request.start_sec);
  const double end_sec = std::min(duration_sec, request.end_sec);
  if (!(start_sec < duration_sec)) throw PlaybackError("The start position is outside the WAV file.");
  if (!(end_sec > start_sec)) throw PlaybackError("The playback range contains no audio data.");

  const SpectrogramLayout base = spectrogram_layout(rate);
  const sf_count_t first = sf_count_t(std::llround(start_sec * rate));
  const sf_count_t span = std::max<sf_count_t>(1, sf_count_t(std::llround(end_sec * rate)) - first);
  sf_count_t hop = base.hop_samples;
  if (request.max_columns > 0) hop = std::max(hop, (span + request.max_columns - 1) / request.max_columns);
  // Wide columns use long windows (finer bins). A column wider than its window is covered by
  // as many windows as it takes, their power averaged, so a short element anywhere in it shows.
  const int long_window = largest_power_of_two_at_most(rate * SPECTROGRAM_LONG_WINDOW_SEC);
  const bool wide = hop >= long_window;
  const int window = wide ? long_window : base.window_samples;
  const int fft_size = wide ? long_window : base.fft_size;
  const int frames_per_column = hop > window ? int((hop + window - 1) / window) : 1;

  Spectrogram out;
  out.rate_hz = rate;
  out.start_sec = double(first) / rate;
  out.end_sec = end_sec;
  out.column_sec = double(hop) / rate;
  out.window_sec = double(window) / rate;
  out.bin_hz = double(rate) / fft_size;
  const double nyquist = rate / 2.0;
  const double high_hz = request.high_hz > 0.0 && request.high_hz < nyquist ? request.high_hz : nyquist;
  const int first_bin =
      std::clamp(int(std::ceil(std::max(0.0, request.low_hz) / out.bin_hz)), 0, fft_size / 2);
  const int last_bin = std::clamp(int(std::floor(high_hz / out.bin_hz)), first_bin, fft_size / 2);
  out.low_hz = first_bin * out.bin_hz;
  out.rows = last_bin - first_bin + 1;
  out.columns = int((span + hop - 1) / hop);
  out.levels_db.assign(size_t(out.columns) * size_t(out.rows), kSilenceDb);

  const std::vector<float> taper = hann(window);
  double taper_sum = 0.0;
  for (float w : taper) taper_sum += w;
  // |X|·2/Σw is the amplitude of a sine on the bin, so a full-scale tone reads 0 dB.
  const float amplitude_scale = float(2.0 / taper_sum);

  // Frame k of column c starts here: a single window is centred on the column; several run
  // evenly from the column's start to its end (back to back when the column is a whole number
  // of windows).
  const auto frame_start = [&](int column, int k) -> sf_count_t {
    const sf_count_t column_first = first + sf_count_t(column) * hop;
    if (frames_per_column == 1) return column_first + hop / 2 - window / 2;
    return column_first + sf_count_t(k) * (hop - window) / (frames_per_column - 1);
  };
  // Columns per block, so a block covers about kBlockFrames of the recording.
  const int columns_per_block = std::max<int>(1, int(kBlockFrames / hop));
  // Columns [column_from, column_to), read through a file handle of their own.
  const auto fill = [&](detail::PcmWav& source, int column_from, int column_to) {
    detail::RealFft fft(static_cast<size_t>(fft_size));
    std::fill(fft.input(), fft.input() + fft_size, 0.0f);
    BlockReader reader(source, request.path);
    std::vector<double> power(size_t(out.rows));
    std::vector<float> block;
    for (int block_first = column_from; block_first < column_to; block_first += columns_per_block) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
      const int block_end = std::min(column_to, block_first + columns_per_block);
      const sf_count_t from = frame_start(block_first, 0);
      const sf_count_t to = frame_start(block_end - 1, frames_per_column - 1) + window;
      block.resize(size_t(to - from));
      reader.read(from, to - from, block.data());
      for (int column = block_first; column < block_end; ++column) {
        std::fill(power.begin(), power.end(), 0.0);
        for (int k = 0; k < frames_per_column; ++k) {
          const float* samples = block.data() + (frame_start(column, k) - from);
          float* input = fft.input();
          for (int i = 0; i < window; ++i) input[i] = samples[i] * taper[size_t(i)];
          fft.execute();
          const std::complex<float>* bins = fft.output() + first_bin;
          for (int row = 0; row < out.rows; ++row) {
            const double re = double(bins[row].real()) * amplitude_scale;
            const double im = double(bins[row].imag()) * amplitude_scale;
            power[size_t(row)] += re * re + im * im;
          }
        }
        float* levels = out.levels_db.data() + size_t(column) * size_t(out.rows);
        for (int row = 0; row < out.rows; ++row) {
          const double mean = power[size_t(row)] / frames_per_column;
          levels[row] = mean > 0.0 ? std::max(kSilenceDb, float(10.0 * portable::log10(mean))) : kSilenceDb;
        }
      }
    }
    return true;
  };
  // A long stretch (a whole recording) is split between two threads; the columns they write
  // do not overlap, so the grid is the same either way.
  bool complete = true;
  if (double(out.columns) * frames_per_column * fft_size > kParallelWork) {
    const int middle = out.columns / 2;
    std::exception_ptr failure;
    bool second_complete = true;
    std::thread second([&] {
      try {
        detail::PcmWav own = detail::open_wav_for_playback(request.path);
        second_complete = fill(own, middle, out.columns);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    try {
      complete = fill(wav, 0, middle);
    } catch (...) {
      second.join();
      throw;
    }
    second.join();
    if (failure) std::rethrow_exception(failure);
    complete = complete && second_complete;
  } else {
    complete = fill(wav, 0, out.columns);
  }
  if (!complete) return std::nullopt;

  out.floor_db = median_of(out.levels_db);
  out.peak_db = *std::max_element(out.levels_db.begin(), out.levels_db.end());
  out.peak_db = std::max(out.peak_db, out.floor_db + kMinimumSpanDb);
  for (float& level : out.levels_db) level = std::max(level, out.floor_db);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cache

SpectrogramCache::SpectrogramCache(size_t budget_bytes) : budget_bytes_(budget_bytes) {}

std::string SpectrogramCache::version_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return {};
  const auto modified = fs::last_write_time(path, error);
  if (error) return {};
  return fmt::format("{}:{}", size, modified.time_since_epoch().count());
}

std::shared_ptr<const Spectrogram> SpectrogramCache::find(const SpectrogramRequest& request) {
  const std::string version = version_of(request.path);
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->request == request && it->version == version && !version.empty()) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().spectrogram;
    }
  }
  return nullptr;
}

void SpectrogramCache::store(const SpectrogramRequest& request,
                             std::shared_ptr<const Spectrogram> spectrogram) {
  const std::string version = version_of(request.path);
  if (version.empty() || !spectrogram) return;
  const size_t bytes = spectrogram->levels_db.size() * sizeof(float) + sizeof(Spectrogram);
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{request, version, std::move(spectrogram)});
  used_bytes_ += bytes;
  // The newest entry stays even when it alone exceeds the budget.
  while (used_bytes_ > budget_bytes_ && entries_.size() > 1) {
    const Entry& oldest = entries_.back();
    used_bytes_ -= oldest.spectrogram->levels_db.size() * sizeof(float) + sizeof(Spectrogram);
    entries_.pop_back();
  }
}

// ---------------------------------------------------------------------------------------------
// Worker

SpectrogramWorker::SpectrogramWorker(std::shared_ptr<SpectrogramCache> cache, std::function<void()> on_ready)
    : cache_(std::move(cache)), on_ready_(std::move(on_ready)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SpectrogramWorker::~SpectrogramWorker() {
  superseded_ = true;
  thread_.request_stop();
  wake_.notify_all();
}

void SpectrogramWorker::request(SpectrogramRequest request, std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    pending_.emplace(std::move(request), ticket);
    superseded_ = true;
  }
  wake_.notify_all();
}

std::optional<SpectrogramWorker::Outcome> SpectrogramWorker::take() {
  std::lock_guard lock(mutex_);
  std::optional<Outcome> outcome = std::move(finished_);
  finished_.reset();
  return outcome;
}

void SpectrogramWorker::run(std::stop_token stop) {
  for (;;) {
    std::pair<SpectrogramRequest, std::uint64_t> job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
      job = std::move(*pending_);
      pending_.reset();
      superseded_ = false;
    }
    Outcome outcome{job.second, job.first, cache_ ? cache_->find(job.first) : nullptr, {}};
    if (!outcome.spectrogram) {
      try {
        std::optional<Spectrogram> grid = compute_spectrogram(job.first, &superseded_);
        if (!grid) continue;  // a newer request is waiting
        outcome.spectrogram = std::make_shared<const Spectrogram>(std::move(*grid));
        if (cache_) cache_->store(job.first, outcome.spectrogram);
      } catch (const std::exception& error) {
        outcome.error = error.what();
      }
    }
    {
      std::lock_guard lock(mutex_);
      // A request that arrived meanwhile makes this outcome stale; it is still handed over,
      // the caller tells them apart by ticket.
      finished_ = std::move(outcome);
    }
    if (on_ready_) on_ready_();
  }
}

}  // namespace brimvale
