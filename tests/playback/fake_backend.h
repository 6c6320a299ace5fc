#pragma once
// Test support for playback: a sound output that records what it is asked to do (keeping a
// copy of every file it is given to play, since clips are deleted when a playback ends), and a
// recorder of the player's callbacks. Both let a test wait for the next report.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/playback/playback.h"
#include "tests/support/temp_dir.h"

namespace brimvale::testing {

// Long enough for a loaded machine; a test that reaches it has failed.
inline constexpr std::chrono::seconds kEventTimeout{20};

class FakeBackend : public PlaybackBackend {
 public:
  struct Play {
    std::filesystem::path path;
    bool loop = false;
    std::string bytes;  // the file's content when play() was called
    std::thread::id thread;
  };

  void play(const std::filesystem::path& path, bool loop) override {
    Play call{path, loop, read_bytes(path), std::this_thread::get_id()};
    std::unique_lock lock(mutex_);
    if (play_error_) {
      const std::function<void()> raise = play_error_;
      lock.unlock();
      raise();
    }
    plays_.push_back(std::move(call));
    changed_.notify_all();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    changed_.notify_all();
    if (stop_fails_) throw std::runtime_error("stop failed");
  }
  void set_failure_handler(FailureHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  bool reports_drain() const override {
    std::lock_guard lock(mutex_);
    return reports_drain_;
  }
  void set_drained_handler(DrainedHandler handler) override {
    std::lock_guard lock(mutex_);
    drained_handler_ = std::move(handler);
  }

  std::optional<double> played_sec() const override {
    std::lock_guard lock(mutex_);
    return played_sec_;
  }
  double end_allowance_sec() const override {
    std::lock_guard lock(mutex_);
    return end_allowance_sec_;
  }
  void set_end_allowance_sec(double seconds) {
    std::lock_guard lock(mutex_);
    end_allowance_sec_ = seconds;
  }
  // What played_sec() answers from now on (absent: the output keeps no count).
  void set_played_sec(std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    played_sec_ = seconds;
  }

  // Makes every later play() call `raise` (which throws) instead of playing.
  void fail_plays_with(std::function<void()> raise) {
    std::lock_guard lock(mutex_);
    play_error_ = std::move(raise);
  }
  void fail_stops() {
    std::lock_guard lock(mutex_);
    stop_fails_ = true;
  }
  // From now on the player waits for report_drained() to end a play that does not loop.
  void report_drains() {
    std::lock_guard lock(mutex_);
    reports_drain_ = true;
  }
  // As a sound output that has played all of a file would.
  void report_drained() {
    DrainedHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = drained_handler_;
    }
    if (handler) handler();
  }
  // As a sound output that lost its device would.
  void report_failure(const std::string& message) {
    FailureHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(message);
  }

  // Waits until play() has been called `count` times and returns that call.
  Play wait_for_play(size_t count = 1) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kEventTimeout, [&] { return plays_.size() >= count; })) {
      throw std::runtime_error("the sound output was never asked to play");
    }
    return plays_[count - 1];
  }
  std::vector<Play> plays() const {
    std::lock_guard lock(mutex_);
    return plays_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Play> plays_;
  int stops_ = 0;
  bool stop_fails_ = false;
  std::function<void()> play_error_;
  FailureHandler handler_;
  DrainedHandler drained_handler_;
  bool reports_drain_ = false;
  std::optional<double> played_sec_;
  double end_allowance_sec_ = 0.0;
};

// Collects on_finished and on_error reports of one or more playbacks.
class PlaybackReports {
 public:
  struct Report {
    std::string tag;  // "finished" or "error"
    bool stopped = false;
    std::string message;
    std::thread::id thread;
  };

  WavSegmentPlayer::FinishedCallback finished(std::string name = {}) {
    return [this, name](bool stopped) { add({"finished" + name, stopped, {}, std::this_thread::get_id()}); };
  }
  WavSegmentPlayer::ErrorCallback error(std::string name = {}) {
    return [this, name](const PlaybackError& e) {
      add({"error" + name, false, e.what(), std::this_thread::get_id()});
    };
  }

  Report wait_for(size_t count = 1) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kEventTimeout, [&] { return reports_.size() >= count; })) {
      throw std::runtime_error("the player never reported");
    }
    return reports_[count - 1];
  }
  std::vector<Report> all() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void add(Report report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace brimvale::testing
