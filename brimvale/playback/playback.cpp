#include "brimvale/playback/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "brimvale/playback/playback_platform.h"
#include "brimvale/playback/wav_file.h"
#include "brimvale/util/logging.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "brimvale/playback/pulse_sound_backend.h"
#endif

namespace brimvale {

namespace fs = std::filesystem;
using detail::file_label;
using detail::WavProblem;

namespace {

const Logger& logger() { return get_logger("brimvale.playback"); }

double clamp_roll(double seconds) {
  if (!(seconds > 0.0)) return 0.0;  // NaN plays no roll
  return std::min(seconds, MAX_ROLL_SEC);
}

// Nearest frame to a time, ties to even (the default rounding mode), never past the end.
sf_count_t frame_at(double seconds, int rate_hz, sf_count_t frames) {
  const double frame = std::nearbyint(seconds * double(rate_hz));
  if (!(frame < double(frames))) return frames;
  return std::max<sf_count_t>(0, sf_count_t(frame));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ranges and clips

double wav_duration(const fs::path& path) {
  const detail::PcmWav wav = detail::open_pcm_wav(path);
  switch (wav.problem) {
    case WavProblem::none:
      return double(wav.info.frames) / double(wav.info.samplerate);
    case WavProblem::not_pcm:
      throw PlaybackError("The WAV compression format is not supported.");
    case WavProblem::invalid_rate:
      throw PlaybackError("The WAV file does not have a valid sample rate.");
    case WavProblem::unreadable:
      break;
  }
  throw PlaybackError(fmt::format("The WAV file could not be opened: {}", file_label(path)));
}

PlaybackRange compute_playback_range(std::optional<double> audio_start_sec,
                                     std::optional<double> audio_end_sec, double duration_sec,
                                     double pre_roll_sec, double post_roll_sec) {
  if (!audio_start_sec || !audio_end_sec)
    throw PlaybackError("No audio position is stored for this QTC row.");
  if (!(duration_sec > 0.0)) throw PlaybackError("The WAV file does not have a playable duration.");
  const double start = *audio_start_sec;
  const double end = *audio_end_sec;
  // Written so that a NaN position fails here instead of passing every comparison.
  if (!(start >= 0.0) || !(end > start)) throw PlaybackError("The stored audio position is invalid.");
  if (start >= duration_sec) throw PlaybackError("The start position is outside the WAV file.");
  return PlaybackRange{std::max(0.0, start - clamp_roll(pre_roll_sec)),
                       std::min(duration_sec, end + clamp_roll(post_roll_sec))};
}

void _write_clip(const fs::path& source, const fs::path& destination, const PlaybackRange& playback_range) {
  const std::string name = file_label(source);
  const auto unreadable = [&name] {
    return PlaybackError(fmt::format("The WAV segment could not be read: {}", name));
  };
  detail::PcmWav wav = detail::open_pcm_wav(source);
  if (wav.problem == WavProblem::not_pcm)
    throw PlaybackError("Only uncompressed PCM WAV files are supported.");
  if (wav.problem != WavProblem::none) throw unreadable();

  const sf_count_t first = frame_at(playback_range.start_sec, wav.info.samplerate, wav.info.frames);
  const sf_count_t end = frame_at(playback_range.end_sec, wav.info.samplerate, wav.info.frames);
  if (end <= first) throw PlaybackError("The playback range contains no audio data.");

  detail::SndfilePtr clip = detail::create_pcm_wav(destination, wav.info);
  if (!clip || sf_seek(wav.file.get(), first, SEEK_SET) != first) throw unreadable();
  // The samples are copied as stored, so every width and channel layout stays bit-exact.
  const sf_count_t frame_bytes = wav.frame_bytes();
  constexpr sf_count_t kBlockFrames = 32768;
  std::vector<char> block(size_t(kBlockFrames * frame_bytes));
  for (sf_count_t done = first; done < end;) {
    const sf_count_t bytes = std::min(kBlockFrames, end - done) * frame_bytes;
    if (sf_read_raw(wav.file.get(), block.data(), bytes) != bytes ||
        sf_write_raw(clip.get(), block.data(), bytes) != bytes) {
      throw unreadable();
    }
    done += bytes / frame_bytes;
  }
  // Closing writes the final header sizes.
  if (sf_close(clip.release()) != 0) throw unreadable();
}

// ---------------------------------------------------------------------------------------------
// Player

// The settable flag of one playback, with a timed wait. A failure that the sound output
// reports while the playback waits wakes it too.
struct WavSegmentPlayer::StopEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool is_set = false;
  std::optional<std::string> failure;

  void set() {
    {
      std::lock_guard lock(mutex);
      is_set = true;
    }
    changed.notify_all();
  }
  void fail(const std::string& message) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = message;
    }
    changed.notify_all();
  }
  bool test() {
    std::lock_guard lock(mutex);
    return is_set;
  }
  // True when set; false when the time ran out. A reported failure is raised.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    const auto woken = [this] { return is_set || failure.has_value(); };
    if (deadline) {
      changed.wait_until(lock, *deadline, woken);
    } else {
      changed.wait(lock, woken);
    }
    if (is_set) return true;
    if (failure) throw PlaybackError(*failure);
    return false;
  }
};

struct WavSegmentPlayer::Worker {
  std::thread thread;
  std::atomic<bool> alive{true};
};

struct WavSegmentPlayer::Job {
  fs::path source;
  std::optional<PlaybackRange> range;  // absent: the whole file
  double duration_sec = 0.0;
  bool loop = false;
  FinishedCallback on_finished;
  ErrorCallback on_error;
  unsigned long long generation = 0;
  std::shared_ptr<StopEvent> stop_event;
};

std::shared_ptr<PlaybackBackend> make_default_backend() {
#ifdef _WIN32
  return std::make_shared<WindowsSoundBackend>();
#else
  return std::make_shared<PulseSoundBackend>();
#endif
}

WavSegmentPlayer::WavSegmentPlayer(std::shared_ptr<PlaybackBackend> backend)
    : backend_(backend ? std::move(backend) : make_default_backend()) {
  backend_->set_failure_handler([this](const std::string& message) { on_backend_failure(message); });
}

WavSegmentPlayer::~WavSegmentPlayer() {
  stop();
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers = std::move(old_workers_);
    if (worker_) workers.push_back(std::move(worker_));
  }
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  backend_->set_failure_handler({});
}

bool WavSegmentPlayer::is_playing() const {
  std::lock_guard lock(mutex_);
  return worker_ && worker_->alive && stop_event_ && !stop_event_->test();
}

void WavSegmentPlayer::play(const fs::path& source, const PlaybackRange& playback_range, bool loop,
                            FinishedCallback on_finished, ErrorCallback on_error) {
  Job job;
  job.source = source;
  job.range = playback_range;
  job.duration_sec = playback_range.duration_sec();
  job.loop = loop;
  job.on_finished = std::move(on_finished);
  job.on_error = std::move(on_error);
  start(std::move(job));
}

void WavSegmentPlayer::play_full(const fs::path& source, bool loop, FinishedCallback on_finished,
                                 ErrorCallback on_error) {
  const fs::path absolute = fs::absolute(source);
  Job job;
  job.duration_sec = wav_duration(absolute);
  job.source = absolute;
  job.loop = loop;
  job.on_finished = std::move(on_finished);
  job.on_error = std::move(on_error);
  start(std::move(job));
}

void WavSegmentPlayer::start(Job job) {
  job.source = fs::absolute(job.source);
  std::error_code ec;
  if (!fs::is_regular_file(job.source, ec)) {
    throw PlaybackError(fmt::format("WAV file not found: {}", file_label(job.source)));
  }
  stop();

  job.stop_event = std::make_shared<StopEvent>();
  auto worker = std::make_shared<Worker>();
  std::vector<std::shared_ptr<Worker>> ended;
  {
    std::lock_guard lock(mutex_);
    job.generation = ++generation_;
    stop_event_ = job.stop_event;
    if (worker_) old_workers_.push_back(std::move(worker_));
    worker_ = worker;
    // Workers that have ended are joined here, outside the lock.
    const auto split = std::partition(old_workers_.begin(), old_workers_.end(),
                                      [](const auto& old) { return old->alive.load(); });
    ended.assign(std::make_move_iterator(split), std::make_move_iterator(old_workers_.end()));
    old_workers_.erase(split, old_workers_.end());
  }
  for (auto& old : ended) old->thread.join();
  // The thread is started after it is stored, so `alive` is true before it can finish.
  try {
    worker->thread = std::thread([this, worker, job = std::move(job)]() mutable {
      detail::name_playback_thread();
      run(std::move(job));
      worker->alive = false;
    });
  } catch (const std::system_error& error) {
    worker->alive = false;
    throw PlaybackError(fmt::format("The playback could not be started: {}", error.what()));
  }
}

void WavSegmentPlayer::run(Job job) {
  std::optional<fs::path> clip;
  bool stopped = false;
  bool failed = false;
  try {
    fs::path file = job.source;
    if (job.range) {
      clip = detail::create_clip_file();
      _write_clip(job.source, *clip, *job.range);
      file = *clip;
    }
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      current = job.generation == generation_ && !job.stop_event->test();
    }
    if (!current) {
      stopped = true;
    } else {
      const auto started = std::chrono::steady_clock::now();
      backend_->play(file, job.loop);
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (!job.loop) {
        deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, job.duration_sec)));
      }
      stopped = job.stop_event->wait(deadline);
    }
  } catch (const std::exception& error) {
    failed = true;
    logger().exception("Interne WAV-Wiedergabe fehlgeschlagen", error);
    if (job.on_error) {
      const auto* playback_error = dynamic_cast<const PlaybackError*>(&error);
      job.on_error(playback_error ? *playback_error : PlaybackError(error.what()));
    }
  }

  bool current = false;
  {
    std::lock_guard lock(mutex_);
    current = job.generation == generation_;
  }
  if (current) stop_backend();
  if (clip) {
    std::error_code ec;
    fs::remove(*clip, ec);
    if (ec) {
      logger().warning(
          fmt::format("Temporärer WAV-Ausschnitt konnte nicht gelöscht werden: {}", clip->string()));
    }
  }
  if (job.on_finished && current && !failed) job.on_finished(stopped);
}

void WavSegmentPlayer::stop() {
  std::shared_ptr<StopEvent> event;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    event = std::move(stop_event_);
    stop_event_.reset();
  }
  if (event) event->set();
  stop_backend();
}

void WavSegmentPlayer::stop_backend() {
  try {
    backend_->stop();
  } catch (const std::exception& error) {
    logger().exception("Audiowiedergabe konnte nicht gestoppt werden", error);
  }
}

void WavSegmentPlayer::on_backend_failure(const std::string& message) {
  std::shared_ptr<StopEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = stop_event_;
  }
  if (event) event->fail(message);
}

// ---------------------------------------------------------------------------------------------
// The Windows sound output

#ifdef _WIN32
void WindowsSoundBackend::play(const fs::path& path, bool loop) {
  DWORD flags = SND_FILENAME | SND_ASYNC;
  if (loop) flags |= SND_LOOP;
  if (!PlaySoundW(path.c_str(), nullptr, flags)) throw PlaybackError(AUDIO_DEVICE_MESSAGE);
}

void WindowsSoundBackend::stop() { PlaySoundW(nullptr, nullptr, 0); }
#endif

}  // namespace brimvale
