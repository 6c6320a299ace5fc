#pragma once
// Playing a stretch of a recording without blocking the caller: the clamped range around a
// stored audio position, the clip cut from the recording into a temporary WAV file, and the
// segment player that plays it on its own worker thread through a replaceable sound output.
// Messages go to the logger "brimvale.playback".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/util/errors.h"

namespace brimvale {

// Every failure this module reports; the message is meant for the user.
class PlaybackError : public Error {
 public:
  using Error::Error;
};

inline constexpr double DEFAULT_ROLL_SEC = 3.0;
inline constexpr double MAX_ROLL_SEC = 10.0;
// Name of every playback worker thread (the system shows its first 15 characters).
inline constexpr const char* PLAYBACK_THREAD_NAME = "brimvale-playback";
inline constexpr const char* CLIP_PREFIX = "veltrane-playback-";
inline constexpr const char* CLIP_SUFFIX = ".wav";
// What every sound output says when it cannot play a file.
inline constexpr const char* AUDIO_DEVICE_MESSAGE =
    "The audio device is unavailable or the WAV format is unsupported.";

// Seconds from the start of the file.
struct PlaybackRange {
  double start_sec = 0.0;
  double end_sec = 0.0;
  double duration_sec() const { return end_sec - start_sec; }
};

// A sound output. play() starts the file and returns at once, repeating it endlessly when
// `loop` is set; stop() ends whatever this output plays. Both may be called from any thread.
class PlaybackBackend {
 public:
  using FailureHandler = std::function<void(const std::string& message)>;
  using DrainedHandler = std::function<void()>;
  virtual ~PlaybackBackend() = default;
  virtual void play(const std::filesystem::path& path, bool loop) = 0;
  virtual void stop() = 0;
  // An output that can notice losing its device after play() returned (a sound server that
  // goes away) reports it through this handler, from any thread; the others ignore it.
  virtual void set_failure_handler(FailureHandler handler) { (void)handler; }
  // True for an output that tells when a file played without loop has been heard to its end
  // (through the drained handler, from any thread, once per play()); the player then ends a
  // playback on that report. The others are ended by the player's clock, which starts when
  // play() returns and so misses whatever the device still holds.
  virtual bool reports_drain() const { return false; }
  virtual void set_drained_handler(DrainedHandler handler) { (void)handler; }
  // Seconds of the file given to the latest play() that have been heard so far, counted on
  // across the repeats of a loop, by the output's own clock; absent from an output that keeps
  // no such count (the player then goes by its own clock).
  virtual std::optional<double> played_sec() const { return std::nullopt; }
  // For an output that does not report the end: how long after the file's length (counted from
  // the return of play()) it may still give out sound, for opening its device and emptying its
  // buffer. The player's clock waits this much longer before it stops the output.
  virtual double end_allowance_sec() const { return 0.0; }
};

#ifdef _WIN32
// PlaySound of the Windows multimedia interface. It opens a named file through the ANSI code
// page, so a file whose path that code page cannot spell is handed over in memory instead;
// that copy lives until the next play() or stop().
class WindowsSoundBackend : public PlaybackBackend {
 public:
  void play(const std::filesystem::path& path, bool loop) override;
  void stop() override;
  // PlaySound says nothing of the end; under load its device starts up to a third of a second
  // late, and its buffer holds a little more.
  double end_allowance_sec() const override { return 0.5; }

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::string> in_memory_;
};
#endif

// The sound output of this system: PlaySound on Windows, the desktop's sound server elsewhere.
std::shared_ptr<PlaybackBackend> make_default_backend();

// Frames / sample rate of a PCM WAV file. A data chunk cut short counts the frames present.
double wav_duration(const std::filesystem::path& path);

namespace detail {
struct PcmWav;
// Opens a WAV file for reading its samples; fails with the messages of wav_duration.
PcmWav open_wav_for_playback(const std::filesystem::path& path);
}  // namespace detail

// The stretch to play around a stored position; rolls are clamped to 0..10 s.
PlaybackRange compute_playback_range(std::optional<double> audio_start_sec,
                                     std::optional<double> audio_end_sec, double duration_sec,
                                     double pre_roll_sec = DEFAULT_ROLL_SEC,
                                     double post_roll_sec = DEFAULT_ROLL_SEC);

// Writes the frames of the range into `destination`, a PCM WAV file with the source's
// channels, sample width and rate. The source is read from the range's first frame on.
void _write_clip(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const PlaybackRange& playback_range);

// One playback at a time on a worker thread; a new one replaces the running one. The
// callbacks run on the worker thread. A stopped or replaced playback never reports its end.
class WavSegmentPlayer {
 public:
  using FinishedCallback = std::function<void(bool stopped)>;
  using ErrorCallback = std::function<void(const PlaybackError& error)>;

  explicit WavSegmentPlayer(std::shared_ptr<PlaybackBackend> backend = nullptr);
  // Stops the playback and waits for the workers, so no callback runs after it returns.
  ~WavSegmentPlayer();
  WavSegmentPlayer(const WavSegmentPlayer&) = delete;
  WavSegmentPlayer& operator=(const WavSegmentPlayer&) = delete;

  bool is_playing() const;
  // Where in the source file the sound heard now is, in seconds from the file's start: from the
  // sound output's own count of played time where it keeps one, else from the clock since the
  // output took the file. Absent when nothing plays.
  std::optional<double> position_sec() const;
  // The recording the current playback is cut from; absent when nothing plays. A view that
  // draws position_sec() over one recording checks it first.
  std::optional<std::filesystem::path> playing_source() const;
  // Plays the range cut into a temporary clip. A missing source fails at once and leaves the
  // current playback alone.
  void play(const std::filesystem::path& source, const PlaybackRange& playback_range, bool loop = false,
            FinishedCallback on_finished = {}, ErrorCallback on_error = {});
  // Plays the whole file directly.
  void play_full(const std::filesystem::path& source, bool loop = false, FinishedCallback on_finished = {},
                 ErrorCallback on_error = {});
  void stop();

  PlaybackBackend& backend() const { return *backend_; }

 private:
  struct StopEvent;
  struct Worker;
  struct Job;

  void start(Job job);
  void run(Job job, Worker& worker);
  void stop_backend();
  void on_backend_failure(const std::string& message);
  void on_backend_drained();
  bool is_playing_locked() const;

  std::shared_ptr<PlaybackBackend> backend_;
  mutable std::mutex mutex_;
  unsigned long long generation_ = 0;
  std::shared_ptr<StopEvent> stop_event_;
  std::shared_ptr<Worker> worker_;
  // What the current playback plays, for position_sec(): the stretch of the source, and when
  // the sound output took it (absent before).
  std::filesystem::path sounding_source_;
  PlaybackRange sounding_range_;
  bool sounding_loop_ = false;
  std::optional<std::chrono::steady_clock::time_point> sounding_since_;
  // Earlier workers, joined once they have ended (a superseded worker ends promptly).
  std::vector<std::shared_ptr<Worker>> old_workers_;
};

}  // namespace brimvale
