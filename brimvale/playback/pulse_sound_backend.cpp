#include "brimvale/playback/pulse_sound_backend.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <utility>

#include "brimvale/playback/wav_file.h"
#include "brimvale/util/logging.h"

namespace brimvale {

namespace {

// Samples the server holds for the stream: enough to ride out a busy machine without a gap.
// They do not delay stop(): the server drops them when the stream leaves. The sink's own
// latency is left to the server (it rewinds when a stream leaves).
constexpr pa_usec_t kBufferUsec = 500 * PA_USEC_PER_MSEC;
// A server that does not answer within this time counts as unavailable.
constexpr pa_usec_t kConnectTimeoutUsec = 2 * PA_USEC_PER_SEC;

const Logger& logger() { return get_logger("brimvale.playback"); }

[[noreturn]] void unavailable(const std::string& detail) {
  logger().warning(fmt::format("Sound server: {}", detail));
  throw PlaybackError(AUDIO_DEVICE_MESSAGE);
}

pa_sample_format_t sample_format(int sample_bytes) {
  switch (sample_bytes) {
    case 1:
      return PA_SAMPLE_U8;
    case 2:
      return PA_SAMPLE_S16LE;
    case 3:
      return PA_SAMPLE_S24LE;
    case 4:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

}  // namespace

// One connection playing one file. Every field below `mainloop` is touched only with the
// main loop's lock held (its callbacks run with the lock held).
struct PulseSoundBackend::Session {
  PulseSoundBackend* owner = nullptr;
  detail::PcmWav wav;
  bool loop = false;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool timed_out = false;
  bool end_of_file = false;
  bool failed = false;
  bool playing = false;  // connected: later failures go to the failure handler
  bool closing = false;  // our own disconnect, not a failure

  ~Session() { close(); }

  void close() {
    if (!mainloop) return;
    pa_threaded_mainloop_lock(mainloop);
    closing = true;
    // Leaving the server drops whatever it still holds of the stream: the sound ends at once.
    if (stream) {
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
  }

  void fail(const std::string& detail) {
    if (closing || failed) return;
    failed = true;
    if (!playing) return;  // open() raises it
    logger().warning(fmt::format("Sound server: {}", detail));
    owner->report_failure(AUDIO_DEVICE_MESSAGE);
  }

  static void on_context_state(pa_context* context, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      session->fail(pa_strerror(pa_context_errno(context)));
    }
    pa_threaded_mainloop_signal(session->mainloop, 0);
  }

  static void on_stream_state(pa_stream* stream, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      session->fail(pa_strerror(pa_context_errno(session->context)));
    }
    pa_threaded_mainloop_signal(session->mainloop, 0);
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    session->timed_out = true;
    pa_threaded_mainloop_signal(session->mainloop, 0);
  }

  // The server asks for more samples: read them from the file straight into its buffer.
  static void on_write(pa_stream* stream, size_t wanted, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    const size_t frame_bytes = size_t(session->wav.frame_bytes());
    while (wanted >= frame_bytes && !session->end_of_file) {
      void* data = nullptr;
      size_t size = wanted;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) {
        session->fail(pa_strerror(pa_context_errno(session->context)));
        return;
      }
      size -= size % frame_bytes;
      sf_count_t got = size > 0 ? session->read(data, size) : 0;
      if (got <= 0 && session->loop && session->wav.info.frames > 0) {
        sf_seek(session->wav.file.get(), 0, SEEK_SET);
        got = session->read(data, size);
      }
      if (got <= 0) {
        pa_stream_cancel_write(stream);
        session->end_of_file = true;
        // Play out what the server holds, also when it is less than its start threshold.
        if (pa_operation* drain = pa_stream_drain(stream, nullptr, nullptr)) pa_operation_unref(drain);
        return;
      }
      pa_stream_write(stream, data, size_t(got), nullptr, 0, PA_SEEK_RELATIVE);
      wanted -= std::min(wanted, size_t(got));
    }
  }

  // Seconds heard so far; 0 before the server's first timing report.
  double played_sec() {
    pa_threaded_mainloop_lock(mainloop);
    pa_usec_t usec = 0;
    if (!stream || pa_stream_get_time(stream, &usec) < 0) usec = 0;
    pa_threaded_mainloop_unlock(mainloop);
    return double(usec) / double(PA_USEC_PER_SEC);
  }

  // Whole frames of raw samples; 0 at the end of the data.
  sf_count_t read(void* data, size_t size) {
    const sf_count_t got = sf_read_raw(wav.file.get(), data, sf_count_t(size));
    return got - got % wav.frame_bytes();
  }

  // Waits, with the lock held, until `ready` or a failure or the time limit.
  template <typename Ready>
  bool wait_until(Ready ready) {
    while (!ready() && !failed && !timed_out) pa_threaded_mainloop_wait(mainloop);
    return ready();
  }

  void open(const std::optional<std::string>& server) {
    pa_sample_spec spec{};
    spec.format = sample_format(wav.sample_bytes);
    spec.rate = uint32_t(wav.info.samplerate);
    spec.channels = uint8_t(wav.info.channels);
    if (wav.info.channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec)) {
      unavailable(fmt::format("unsupported sample format {} Hz, {} channels, {} bytes", wav.info.samplerate,
                              wav.info.channels, wav.sample_bytes));
    }
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);

    mainloop = pa_threaded_mainloop_new();
    if (!mainloop) unavailable("no main loop");
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Veltrane");
    if (!context) unavailable("no context");
    pa_context_set_state_callback(context, &on_context_state, this);
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
      unavailable(pa_strerror(pa_context_errno(context)));
    }
    if (pa_threaded_mainloop_start(mainloop) < 0) unavailable("main loop does not start");

    pa_threaded_mainloop_lock(mainloop);
    pa_time_event* timer =
        pa_context_rttime_new(context, pa_rtclock_now() + kConnectTimeoutUsec, &on_timeout, this);
    std::string failure;
    if (!wait_until([this] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) {
      failure = timed_out ? "no answer" : pa_strerror(pa_context_errno(context));
    } else {
      stream = pa_stream_new(context, "Veltrane playback", &spec, &map);
      if (!stream) {
        failure = pa_strerror(pa_context_errno(context));
      } else {
        pa_stream_set_state_callback(stream, &on_stream_state, this);
        pa_stream_set_write_callback(stream, &on_write, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = uint32_t(-1);
        attributes.tlength = uint32_t(pa_usec_to_bytes(kBufferUsec, &spec));
        attributes.prebuf = uint32_t(-1);
        attributes.minreq = uint32_t(-1);
        attributes.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0 ||
            !wait_until([this] { return pa_stream_get_state(stream) == PA_STREAM_READY; })) {
          failure = timed_out ? "no answer" : pa_strerror(pa_context_errno(context));
        }
      }
    }
    if (timer) pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
    playing = failure.empty();
    pa_threaded_mainloop_unlock(mainloop);
    if (!failure.empty()) unavailable(failure);
  }
};

PulseSoundBackend::PulseSoundBackend(std::optional<std::string> server) : server_(std::move(server)) {}

PulseSoundBackend::~PulseSoundBackend() { stop(); }

void PulseSoundBackend::play(const std::filesystem::path& path, bool loop) {
  unsigned long long stops_before = 0;
  {
    std::lock_guard lock(mutex_);
    stops_before = stops_;
  }
  auto session = std::make_unique<Session>();
  session->owner = this;
  session->loop = loop;
  session->wav = detail::open_pcm_wav(path);
  if (session->wav.problem != detail::WavProblem::none) {
    unavailable(fmt::format("cannot play {}", detail::file_label(path)));
  }
  // Connecting happens outside the lock, so a stop() meanwhile never waits for the server;
  // a session that a stop() overtook is closed unheard.
  session->open(server_);
  std::unique_ptr<Session> previous;
  {
    std::lock_guard lock(mutex_);
    if (stops_ != stops_before) {
      previous = std::move(session);
    } else {
      previous = std::exchange(session_, std::move(session));
    }
  }
}

void PulseSoundBackend::stop() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    ++stops_;
    session = std::move(session_);
  }
}

std::optional<double> PulseSoundBackend::played_sec() const {
  // The lock keeps the session from being closed meanwhile; closing never waits for it long,
  // since the main loop's lock is never held across a wait for the server.
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->played_sec();
}

void PulseSoundBackend::set_failure_handler(FailureHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void PulseSoundBackend::report_failure(const std::string& message) {
  std::lock_guard lock(handler_mutex_);
  if (handler_) handler_(message);
}

}  // namespace brimvale
