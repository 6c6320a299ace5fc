#pragma once
// Test support: a private PulseAudio server with one null sink, reachable only through a
// socket in a temporary folder, and a capture of that sink's monitor. Nothing here ever talks
// to a sound server of the machine the tests run on.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brimvale::testing {

// The reason a sound-server test cannot run here (the programs are not installed), or empty.
std::optional<std::string> sound_server_missing();

class PrivateSoundServer {
 public:
  static constexpr int kRateHz = 48000;
  static constexpr const char* kSink = "veltrane_test";

  // Starts the server and returns once it accepts clients; throws when it does not start.
  // `sink_latency` above 0: the clients play into a sink of their own, which a loopback carries
  // on to the recorded sink `sink_latency` later, as sound reaches a speaker through a deep
  // buffer; the loopback also asks that sink to keep a deep buffer, which the server takes
  // back when a stream leaves (so ending a stream early cuts its end off). 0: the clients play
  // into the recorded sink itself.
  explicit PrivateSoundServer(std::chrono::milliseconds sink_latency = std::chrono::milliseconds(0));
  // Kills the server (if it still runs) and waits until it is gone.
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // "unix:/tmp/.../native"
  const std::string& address() const { return address_; }
  const TempDir& folder() const { return folder_; }
  std::chrono::milliseconds sink_latency() const { return sink_latency_; }
  // Kills the server at once, as a crash would, and waits until it is gone.
  void kill_now();
  void freeze();    // SIGSTOP: the server stops answering
  void unfreeze();  // SIGCONT

 private:
  void terminate(int signal_number);

  TempDir folder_;
  std::chrono::milliseconds sink_latency_;
  std::string address_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Records the monitor of the server's sink as 16-bit mono samples at kRateHz, from the moment
// the constructor returns (it waits for the first samples, which a new server's sink delivers
// about two seconds after its start) until it is destroyed. The monitor carries silence when
// nothing plays, so the sample count runs as a clock.
class MonitorCapture {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MonitorCapture(const PrivateSoundServer& server);
  ~MonitorCapture();
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // Waits until `ready(samples)` holds for the samples so far; false after kEventTimeout.
  bool wait_until(const std::function<bool(const std::vector<int16_t>&)>& ready);
  bool wait_for_count(size_t count);
  std::vector<int16_t> samples() const;
  // When sample `index` left the sink, on the test's clock: the sample count is the sink's
  // clock, tied to ours by the read that arrived soonest after its samples.
  Clock::time_point time_of(size_t index) const;

 private:
  void read_loop();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> samples_;
  std::optional<Clock::time_point> origin_;  // earliest arrival time minus the samples' length
  bool ended_ = false;
};

}  // namespace brimvale::testing
