#pragma once
// Pictures of the signal: a stretch of a recording turned into a grid of levels (time across,
// frequency up) for the window to colour, a cache of finished grids, and a worker that
// computes them off the window's thread, a newer request replacing an older one.
//
// Levels are dB relative to a full-scale sine. The grid's floor is the stretch's own noise
// level (the median cell), so a weak sender stands out of a quiet recording as clearly as a
// strong one out of a noisy one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale {

// A 25 WPM dot lasts 48 ms; the short window is at most two thirds of that and the hop half
// the window (at most 16 ms), so every dot spans three or more columns.
inline constexpr double SPECTROGRAM_MAX_WINDOW_SEC = 0.032;
// Columns wider than this window (a whole recording on a screen) average the power of
// back-to-back long windows, which resolve neighbouring tones about 10 Hz apart.
inline constexpr double SPECTROGRAM_LONG_WINDOW_SEC = 0.1;

struct SpectrogramRequest {
  std::filesystem::path path;
  double start_sec = 0.0;
  double end_sec = 0.0;  // cut to the file's end
  double low_hz = 0.0;
  double high_hz = 0.0;  // 0 or above half the sample rate: up to half the sample rate
  // At most this many columns (0: one per hop); a longer stretch gets wider columns.
  int max_columns = 0;

  bool operator==(const SpectrogramRequest&) const = default;
};

// Window and hop of the analysis at a sample rate.
struct SpectrogramLayout {
  int window_samples = 0;
  int fft_size = 0;  // the window zero-padded, for a smoother frequency axis
  int hop_samples = 0;
};
SpectrogramLayout spectrogram_layout(int rate_hz);

struct Spectrogram {
  int rate_hz = 0;
  double start_sec = 0.0;   // of the first column
  double end_sec = 0.0;     // the requested end, cut to the file
  double column_sec = 0.0;  // time each column covers
  double window_sec = 0.0;
  double bin_hz = 0.0;  // row spacing
  double low_hz = 0.0;  // centre frequency of row 0
  int columns = 0;
  int rows = 0;
  // levels_db[column * rows + row], never below floor_db.
  std::vector<float> levels_db;
  float floor_db = 0.0f;
  float peak_db = 0.0f;

  float level_db(int column, int row) const { return levels_db[size_t(column) * size_t(rows) + size_t(row)]; }
  double row_hz(int row) const { return low_hz + row * bin_hz; }
  // Start of a column's span; its analysis is centred in the span.
  double column_start_sec(int column) const { return start_sec + column * column_sec; }
};

// The grid of a stretch, read from the file in blocks. Failures are PlaybackError with the
// messages the player gives for the same file: "The WAV file could not be opened: {name}",
// "The WAV compression format is not supported.", "The WAV file does not have a valid sample
// rate.", and "The WAV segment could not be read: {name}" for a file whose samples end
// before its header says. A stretch wholly past the file's end fails with "The start position
// is outside the WAV file.". Returns nothing when `cancel` became true.
std::optional<Spectrogram> compute_spectrogram(const SpectrogramRequest& request,
                                               const std::atomic<bool>* cancel = nullptr);

// Finished grids by request and file version (size and modification time), the least
// recently used dropped beyond a memory budget. Safe to share between threads.
class SpectrogramCache {
 public:
  explicit SpectrogramCache(size_t budget_bytes = size_t(64) << 20);
  std::shared_ptr<const Spectrogram> find(const SpectrogramRequest& request);
  void store(const SpectrogramRequest& request, std::shared_ptr<const Spectrogram> spectrogram);

 private:
  struct Entry {
    SpectrogramRequest request;
    std::string version;
    std::shared_ptr<const Spectrogram> spectrogram;
  };
  static std::string version_of(const std::filesystem::path& path);

  std::mutex mutex_;
  size_t budget_bytes_;
  size_t used_bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
};

// One thread that computes the latest request. request() returns at once; a request that
// arrives while another is computed abandons the older one at its next block, and requests
// that were never started are simply replaced. `on_ready` runs on the worker thread after each
// finished (or failed) request; take() then hands over the outcome.
class SpectrogramWorker {
 public:
  struct Outcome {
    std::uint64_t ticket = 0;
    SpectrogramRequest request;
    std::shared_ptr<const Spectrogram> spectrogram;  // null on failure
    std::string error;
  };

  SpectrogramWorker(std::shared_ptr<SpectrogramCache> cache, std::function<void()> on_ready);
  // Abandons the running request and waits for the thread.
  ~SpectrogramWorker();
  SpectrogramWorker(const SpectrogramWorker&) = delete;
  SpectrogramWorker& operator=(const SpectrogramWorker&) = delete;

  void request(SpectrogramRequest request, std::uint64_t ticket);
  // The latest outcome not yet taken.
  std::optional<Outcome> take();

 private:
  void run(std::stop_token stop);

  std::shared_ptr<SpectrogramCache> cache_;
  std::function<void()> on_ready_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::pair<SpectrogramRequest, std::uint64_t>> pending_;
  std::optional<Outcome> finished_;
  std::atomic<bool> superseded_{false};
  std::jthread thread_;
};

}  // namespace brimvale
