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
#include "brimvale/util/atomic_file.h"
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

// How long past a playback's length the player waits for an output's report that all was
// heard, beyond any device's buffer; only an output that lost its way takes it.
constexpr double kDrainGraceSec = 5.0;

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
  const detail::PcmWav wav = detail::open_wav_for_playback(path);
  return double(wav.info.frames) / double(wav.info.samplerate);
}

detail::PcmWav detail::open_wav_for_playback(const fs::path& path) {
  detail::PcmWav wav = detail::open_pcm_wav(path);
  switch (wav.problem) {
    case WavProblem::none:
      return wav;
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
// reports while the playback waits wakes it too, and so does its report that all was heard.
struct WavSegmentPlayer::StopEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool is_set = false;
  bool drained = false;
  std::optional<std::string> failure;

  void set() {
    {
      std::lock_guard lock(mutex);
      is_set = true;
    }
    changed.notify_all();
  }
  void drain() {
    {
      std::lock_guard lock(mutex);
      drained = true;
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
  // True when set; false when the time ran out or (`until_drained`) the output reported that
  // all was heard. A reported failure is raised.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline, bool until_drained) {
    std::unique_lock lock(mutex);
    const auto woken = [&] { return is_set || failure.has_value() || (until_drained && drained); };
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
  // Cleared, under the player's lock, once the playback is over and before it reports its end,
  // so that the window, handling the report, sees the player idle.
  std::atomic<bool> alive{true};
  // Cleared as the thread returns: joining it then takes no time.
  std::atomic<bool> running{true};
};

struct WavSegmentPlayer::Job {
  fs::path source;
  std::optional<PlaybackRange> range;  // absent: the whole file
  PlaybackRange range_heard;           // of the source, also for the whole file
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
  backend_->set_drained_handler([this] { on_backend_drained(); });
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
  backend_->set_drained_handler({});
}

bool WavSegmentPlayer::is_playing() const {
  std::lock_guard lock(mutex_);
  return is_playing_locked();
}

bool WavSegmentPlayer::is_playing_locked() const {
  return worker_ && worker_->alive && stop_event_ && !stop_event_->test();
}

std::optional<fs::path> WavSegmentPlayer::playing_source() const {
  std::lock_guard lock(mutex_);
  if (!is_playing_locked()) return std::nullopt;
  return sounding_source_;
}

std::optional<double> WavSegmentPlayer::position_sec() const {
  unsigned long long generation = 0;
  PlaybackRange range;
  bool loop = false;
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard lock(mutex_);
    if (!is_playing_locked()) return std::nullopt;
    generation = generation_;
    range = sounding_range_;
    loop = sounding_loop_;
    since = sounding_since_;
  }
  if (!since) return range.start_sec;
  // The output is asked outside the lock; a playback that changed meanwhile gives no answer
  // rather than one about another stretch.
  std::optional<double> played = backend_->played_sec();
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return std::nullopt;
  }
  if (!played) played = std::chrono::duration<double>(std::chrono::steady_clock::now() - *since).count();
  const double length = range.duration_sec();
  double offset = std::max(0.0, *played);
  offset = loop && length > 0.0 ? std::fmod(offset, length) : std::min(offset, length);
  return range.start_sec + offset;
}

void WavSegmentPlayer::play(const fs::path& source, const PlaybackRange& playback_range, bool loop,
                            FinishedCallback on_finished, ErrorCallback on_error) {
  Job job;
  job.source = source;
  job.range = playback_range;
  job.range_heard = playback_range;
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
  job.range_heard = PlaybackRange{0.0, job.duration_sec};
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
    sounding_source_ = job.source;
    sounding_range_ = job.range_heard;
    sounding_loop_ = job.loop;
    sounding_since_.reset();
    if (worker_) old_workers_.push_back(std::move(worker_));
    worker_ = worker;
    // Workers that have ended are joined here, outside the lock.
    const auto split = std::partition(old_workers_.begin(), old_workers_.end(),
                                      [](const auto& old) { return old->running.load(); });
    ended.assign(std::make_move_iterator(split), std::make_move_iterator(old_workers_.end()));
    old_workers_.erase(split, old_workers_.end());
  }
  for (auto& old : ended) old->thread.join();
  // The thread is started after it is stored, so `alive` is true before it can finish.
  try {
    worker->thread = std::thread([this, worker, job = std::move(job)]() mutable {
      detail::name_playback_thread();
      run(std::move(job), *worker);
      worker->running = false;
    });
  } catch (const std::system_error& error) {
    worker->alive = false;
    worker->running = false;
    throw PlaybackError(fmt::format("The playback could not be started: {}", error.what()));
  }
}

void WavSegmentPlayer::run(Job job, Worker& worker) {
  std::optional<fs::path> clip;
  bool stopped = false;
  std::optional<PlaybackError> failure;  // reported once the player is idle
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
      backend_->play(file, job.loop);
      const auto started = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        if (job.generation == generation_) sounding_since_ = started;
      }
      // An output that reports the end is waited for: its device still holds the last part of
      // the file when the clock runs out. The clock, with room for the device, only guards
      // against a report that never comes.
      const bool until_drained = !job.loop && backend_->reports_drain();
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (!job.loop) {
        const double seconds = std::max(0.0, job.duration_sec) +
                               (until_drained ? kDrainGraceSec : std::max(0.0, backend_->end_allowance_sec()));
        deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
      }
      stopped = job.stop_event->wait(deadline, until_drained);
    }
  } catch (const std::exception& error) {
    logger().exception("Interne WAV-Wiedergabe fehlgeschlagen", error);
    const auto* playback_error = dynamic_cast<const PlaybackError*>(&error);
    failure = playback_error ? *playback_error : PlaybackError(error.what());
  }

  bool current = false;
  {
    std::lock_guard lock(mutex_);
    current = job.generation == generation_;
  }
  if (current) stop_backend();
  {
    // Idle before the report: the window refreshes its buttons while handling it.
    std::lock_guard lock(mutex_);
    worker.alive = false;
  }
  if (failure && job.on_error) job.on_error(*failure);
  if (clip) {
    std::error_code ec;
    fs::remove(*clip, ec);
    if (ec) {
      logger().warning(
          fmt::format("Temporärer WAV-Ausschnitt konnte nicht gelöscht werden: {}", clip->string()));
    }
  }
  if (job.on_finished && current && !failure) job.on_finished(stopped);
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

void WavSegmentPlayer::on_backend_drained() {
  std::shared_ptr<StopEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = stop_event_;
  }
  if (event) event->drain();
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
namespace {

// Whether the ANSI code page spells `text` letter for letter. PlaySound reads a named file
// through it, and a path it cannot spell plays nothing while the call reports success.
bool code_page_spells(const std::wstring& text) {
  if (text.empty()) return true;
  BOOL lossy = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()), nullptr, 0,
                                       nullptr, &lossy);
  return size > 0 && !lossy;
}

}  // namespace

void WindowsSoundBackend::play(const fs::path& path, bool loop) {
  std::lock_guard lock(mutex_);
  // Without any output device an asynchronous PlaySound still reports success and plays
  // nothing.
  if (waveOutGetNumDevs() == 0) throw PlaybackError(AUDIO_DEVICE_MESSAGE);
  DWORD flags = SND_ASYNC;
  if (loop) flags |= SND_LOOP;
  std::shared_ptr<const std::string> in_memory;
  LPCWSTR sound = path.c_str();
  if (code_page_spells(path.native())) {
    flags |= SND_FILENAME;
  } else {
    try {
      in_memory = std::make_shared<const std::string>(read_file_bytes(path));
    } catch (const Error& error) {
      logger().error(error.what());
      throw PlaybackError(AUDIO_DEVICE_MESSAGE);
    }
    flags |= SND_MEMORY;
    sound = reinterpret_cast<LPCWSTR>(in_memory->data());
  }
  // The call ends the sound played before, so that one's memory can go now.
  const bool started = PlaySoundW(sound, nullptr, flags);
  in_memory_ = started ? std::move(in_memory) : nullptr;
  if (!started) throw PlaybackError(AUDIO_DEVICE_MESSAGE);
}

void WindowsSoundBackend::stop() {
  std::lock_guard lock(mutex_);
  PlaySoundW(nullptr, nullptr, 0);
  in_memory_.reset();
}
#endif

}  // namespace brimvale
