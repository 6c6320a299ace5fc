#pragma once
// The progress of an analysis on an interactive terminal: one line, redrawn in place, with the
// recording being decoded, a bar, the elapsed time and an estimate of the time left.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::cli {

class ProgressBar {
 public:
  // `sizes_bytes` of the recordings in analysis order: the estimate assumes the time per
  // recording follows its file size (its length, for one recording format).
  ProgressBar(std::ostream& err, std::vector<std::uintmax_t> sizes_bytes, size_t width);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Takes a progress message of the analysis run.
  void on_message(const std::string& message);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw_locked();
  void tick();

  std::ostream& err_;
  std::vector<std::uintmax_t> sizes_;
  std::uintmax_t total_bytes_ = 0;
  std::uintmax_t done_bytes_ = 0;
  size_t width_;
  size_t current_ = 0;  // 1-based recording being decoded, 0 before the first
  size_t completed_ = 0;
  std::string filename_;
  std::chrono::steady_clock::time_point start_;
  bool line_open_ = false;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
};

// The width of the terminal on the error stream, or 80.
size_t terminal_width();

namespace detail {

// "0:07", "12:34", "1:02:03" (whole seconds, rounded down).
std::string clock_text(double seconds);

// One progress line, at most `width` characters:
// "[ 3/20] [#####...............]  25%  240810_142000.wav  0:42, about 2:06 left"
std::string progress_line(size_t current, size_t total, double fraction, const std::string& filename,
                          double elapsed_sec, std::optional<double> remaining_sec, size_t width);

}  // namespace detail
}  // namespace brimvale::cli
