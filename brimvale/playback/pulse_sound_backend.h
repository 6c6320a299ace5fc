#pragma once
// Sound output through the desktop's sound server with the PulseAudio client library; PipeWire
// serves the same protocol, so one output covers current Linux desktops.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brimvale/playback/playback.h"

namespace brimvale {

// Each play() connects to the server, checks that it takes the file's sample format and
// returns; the samples are streamed from the file by the client library's own thread. stop()
// closes the connection, which makes the server drop the stream with everything it still holds
// of it, and never waits for the server. Losing the server while playing is reported through
// the failure handler.
class PulseSoundBackend : public PlaybackBackend {
 public:
  // `server`: a server address such as "unix:/run/user/1000/pulse/native"; absent: the
  // desktop's own server (the client library's usual lookup, never starting one).
  explicit PulseSoundBackend(std::optional<std::string> server = std::nullopt);
  ~PulseSoundBackend() override;
  PulseSoundBackend(const PulseSoundBackend&) = delete;
  PulseSoundBackend& operator=(const PulseSoundBackend&) = delete;

  void play(const std::filesystem::path& path, bool loop) override;
  void stop() override;
  void set_failure_handler(FailureHandler handler) override;
  // The stream's time as the server reports it: what has left the device, its latency taken
  // off (interpolated between the server's reports).
  std::optional<double> played_sec() const override;

 private:
  struct Session;
  void report_failure(const std::string& message);

  std::optional<std::string> server_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::unique_ptr<Session> session_;
  unsigned long long stops_ = 0;
  std::mutex handler_mutex_;
  FailureHandler handler_;
};

}  // namespace brimvale
