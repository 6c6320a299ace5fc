/*
 * Draws the analysis progress as one line on the error stream, redrawn in place with a carriage
 * return. The analysis passes its progress messages to on_message, which reads the recording
 * number and file name from "[i/n] …" lines and treats any other line as the end of that
 * recording, adding its file size to the bytes done. A ticker thread redraws the line once a
 * second so the clock keeps moving between messages. A single mutex guards all of this state, and
 * finish or the destructor stop the ticker.
 */
#include "apps/veltrane-cli/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "brimvale/util/platform.h"

namespace brimvale::cli {

size_t terminal_width() {
  // Narrower than 20 columns, or unknown, falls back to 80, so the counter, the bar and the clock
  // always fit.
  if (const auto columns = terminal_columns(); columns && *columns >= 20) return *columns;
  return 80;
}

namespace detail {

// Negative or zero time shows as 0:00. Example: 3725.9 s gives total 3725, hours 1, minutes 2 and
// secs 5, so "1:02:05"; 59.9 s gives "0:59".
std::string clock_text(double seconds) {
  const long long total = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  const long long hours = total / 3600;
  const long long minutes = (total / 60) % 60;
  const long long secs = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{}:{:02}", minutes, secs);
}

std::string progress_line(size_t current, size_t total, double fraction, const std::string& filename,
                          double elapsed_sec, std::optional<double> remaining_sec, size_t width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const std::string total_text = std::to_string(total);
  std::string counter = std::to_string(current);
  // The counter is padded to the width of the total, so that it keeps its width: current 3 of 20
  // becomes "[ 3/20]".
  counter = "[" + std::string(total_text.size() - std::min(total_text.size(), counter.size()), ' ') +
            counter + "/" + total_text + "]";
  // Rounded down, so 100% shows only at a fraction of exactly 1.
  const int percent = static_cast<int>(std::floor(fraction * 100.0));
  std::string percent_text = std::to_string(percent) + "%";
  // Right-aligned in four characters: "7%" becomes "  7%".
  percent_text = std::string(4 - std::min<size_t>(4, percent_text.size()), ' ') + percent_text;
  std::string timing = clock_text(elapsed_sec);
  timing += remaining_sec ? ", about " + clock_text(*remaining_sec) + " left" : ", estimating";

  constexpr size_t kBarCells = 20;
  const size_t filled = static_cast<size_t>(std::floor(fraction * kBarCells));
  const std::string bar = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "]";

  std::string line = counter + " " + bar + " " + percent_text + "  ";
  const size_t fixed = line.size() + 2 + timing.size();
  std::string name = filename;
  // Only the file name gives way on a narrow terminal. It keeps room-3 characters plus "..." and
  // is dropped entirely when fewer than 4 columns are left. Example: width 60 and fixed 52 give
  // room 8, so 5 characters and "...".
  if (fixed + name.size() > width) {
    const size_t room = width > fixed ? width - fixed : 0;
    name = room >= 4 ? name.substr(0, room - 3) + "..." : std::string();
  }
  line += name + "  " + timing;
  // If even the parts without a name are too wide, the line is cut so that it never wraps.
  if (line.size() > width) line.resize(width);
  return line;
}

}  // namespace detail

ProgressBar::ProgressBar(std::ostream& err, std::vector<std::uintmax_t> sizes_bytes, size_t width)
    : err_(err),
      sizes_(std::move(sizes_bytes)),
      total_bytes_(std::accumulate(sizes_.begin(), sizes_.end(), std::uintmax_t{0})),
      width_(std::max<size_t>(width, 20) - 1),  // never the last column: no automatic wrap
      start_(std::chrono::steady_clock::now()) {
  // Started in the body, after every member is initialised, because tick() reads them at once
  // under the mutex.
  ticker_ = std::thread([this] { tick(); });
}

// stopping_ is set under the lock, so tick() cannot miss it between its check and its wait. The
// newline is written only if the line is still open, which happens when finish() did not run.
ProgressBar::~ProgressBar() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (line_open_) {
    err_ << "\n";
    err_.flush();
  }
}

void ProgressBar::on_message(const std::string& message) {
  std::lock_guard lock(mutex_);
  // Example: "[3/20] Analyzing 240810_142000.wav …" gives current 3 and the name between the space
  // after the verb and the last space. A message with no name part leaves the name empty.
  if (message.starts_with("[")) {
    // "[i/n] Analyzing name …"
    const size_t slash = message.find('/');
    const size_t verb = message.find("] ");
    if (slash != std::string::npos) current_ = std::strtoul(message.c_str() + 1, nullptr, 10);
    if (verb != std::string::npos) {
      const size_t name_start = message.find(' ', verb + 2);
      const size_t name_end = message.rfind(' ');
      filename_ = name_start != std::string::npos && name_end > name_start
                      ? message.substr(name_start + 1, name_end - name_start - 1)
                      : std::string();
    }
  } else if (current_ > completed_) {
    // "    b QTC block(s), e QTCs": the recording is done.
    completed_ = current_;
    // Bounds check: a number outside the size list adds nothing, so it cannot index past the
    // sizes.
    if (current_ >= 1 && current_ <= sizes_.size()) done_bytes_ += sizes_[current_ - 1];
  }
  draw_locked();
}

// Sets stopping_ after the last draw, so that neither the ticker nor any later message redraws
// over the finished line. It also clears line_open_, so that the destructor writes no second
// newline.
void ProgressBar::finish() {
  std::lock_guard lock(mutex_);
  filename_ = "done";
  draw_locked();
  err_ << "\n";
  err_.flush();
  line_open_ = false;
  stopping_ = true;
  wake_.notify_all();
}

void ProgressBar::draw_locked() {
  // Once finish() has run, further messages and ticks draw nothing.
  if (stopping_) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Progress is counted in bytes. If every size is 0, it falls back to the share of recordings
  // completed, and to 0 when there are none.
  const double fraction =
      total_bytes_ > 0 ? static_cast<double>(done_bytes_) / static_cast<double>(total_bytes_)
                       : (sizes_.empty() ? 0.0 : static_cast<double>(completed_) / sizes_.size());
  std::optional<double> remaining;
  // The estimate scales the elapsed time by what is left. Example: 40 s elapsed at fraction 0.25
  // gives 40 / 0.25 × 0.75 = 120 s left. At fraction 0 the line shows "estimating" instead.
  if (fraction > 0.0) remaining = elapsed / fraction * (1.0 - fraction);
  err_ << "\r"
       << detail::progress_line(std::max<size_t>(current_, 1), sizes_.size(), fraction, filename_,
                                elapsed, remaining, width_)
       << "\x1b[K";  // clear what a longer previous line left behind
  err_.flush();
  line_open_ = true;
}

void ProgressBar::tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Waits at most one second, and wakes early when the destructor or finish() notifies. The lock
    // is released while waiting, so on_message can draw meanwhile.
    wake_.wait_for(lock, std::chrono::seconds(1));
    // Redraws only once a message has opened the line, so nothing is printed before the analysis
    // reports anything.
    if (!stopping_ && line_open_) draw_locked();
  }
}

}  // namespace brimvale::cli
