/*
 * Starts a private PulseAudio daemon in a temporary folder from a generated startup script, and
 * records its sink's monitor through parec. The server's constructor runs the daemonizing starter
 * and waits for it to exit. It then reads the daemon's pid from the file `pid` in the folder and
 * opens a pid descriptor, so terminate can wait for a process that is not its child.
 * MonitorCapture runs parec with its stdout on a pipe; a reader thread turns the raw bytes into
 * samples under a mutex and wakes waiters through a condition variable. Both programs get
 * private_environment, so they see only the test's folder.
 */
#include "tests/playback/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/playback/fake_backend.h"

namespace brimvale::testing {

namespace fs = std::filesystem;

namespace {

// Tries each colon-separated PATH folder in turn (or /usr/bin:/bin when PATH is unset) and returns
// the first candidate that is executable. Because of `begin <= size`, a trailing empty entry is
// tried too.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= folders.size()) {
    // With folders "/a:/b", begin 0 gives end 2 and tries "/a/name"; begin 3 finds no colon, so
    // end is 5 and "/b/name" is tried; begin 6 ends the loop.
    const size_t end = std::min(folders.find(':', begin), folders.size());
    const fs::path candidate = fs::path(folders.substr(begin, end - begin)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

// The programs see only the test's folder: no user configuration, no session bus, no other
// server.
std::vector<std::string> private_environment(const fs::path& folder) {
  // PATH is the only variable taken from the caller's environment; everything else points into the
  // test's folder.
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "HOME=" + folder.string(),
          "XDG_RUNTIME_DIR=" + folder.string(),
          "XDG_CONFIG_HOME=" + (folder / "config").string(),
          "PULSE_RUNTIME_PATH=" + folder.string(),
          "PULSE_STATE_PATH=" + folder.string(),
          "DBUS_SESSION_BUS_ADDRESS=disabled:"};
}

// Starts args[0] through a PATH search with exactly `environment`, and returns the child's pid.
// The const_casts only satisfy posix_spawnp's char* arrays; the strings stay alive through the
// call because they are held by reference.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, int stdout_fd,
            const fs::path& stderr_path) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in this order before exec: stdin from /dev/null, stdout onto
  // stdout_fd or /dev/null when it is negative, stderr appended to stderr_path (created with mode
  // 0600).
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The actions are destroyed before the throw, so a failed start does not leak them.
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// A file that cannot be opened yields an empty string, because the iterator of a failed stream
// compares equal to the end iterator.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Checks pulseaudio and then parec, and names the first one not found; nullopt only when both are
// executable on PATH.
std::optional<std::string> sound_server_missing() {
  for (const char* program : {"pulseaudio", "parec"}) {
    if (!find_program(program)) {
      return std::string("the program ") + program +
             " is not installed (packages pulseaudio, pulseaudio-utils)";
    }
  }
  return std::nullopt;
}

PrivateSoundServer::PrivateSoundServer(std::chrono::milliseconds sink_latency) : sink_latency_(sink_latency) {
  const fs::path dir = folder_.path();
  // The same socket path is given to the protocol module below, so clients and parec reach only
  // this server.
  address_ = "unix:" + (dir / "native").string();
  // Every sink shares one rate, one channel and s16le, the same format parec records in, so the
  // recorded samples compare one to one with the played ones.
  const std::string sink_format = " rate=" + std::to_string(kRateHz) + " channels=1 format=s16le";
  std::string script;
  // With a latency, clients play into the default sink veltrane_device, and the loopback moves its
  // monitor on into kSink latency_msec later. Without one, kSink is the only sink loaded.
  if (sink_latency.count() > 0) {
    // No rate adjustment: the recorded samples stay those played.
    script += "load-module module-null-sink sink_name=veltrane_device" + sink_format + "\n";
    script += "load-module module-null-sink sink_name=" + std::string(kSink) + sink_format + "\n";
    script += "load-module module-loopback source=veltrane_device.monitor sink=" + std::string(kSink) +
              " latency_msec=" + std::to_string(sink_latency.count()) + " adjust_time=0\n";
    script += "set-default-sink veltrane_device\n";
  } else {
    script += "load-module module-null-sink sink_name=" + std::string(kSink) + sink_format + "\n";
  }
  // auth-anonymous=1 lets any client of the socket connect without a cookie.
  script +=
      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string() + "\n";
  write_bytes(dir / "server.pa", script);
  const std::vector<std::string> args = {
      "pulseaudio",
      "-n",  // no default configuration: only the modules of the script
      "--daemonize=yes",
      "--use-pid-file=yes",
      // Should a test die without ending it, the server ends itself once no client is left.
      "--exit-idle-time=30",
      "--disable-shm=yes",
      "--log-target=file:" + (dir / "server.log").string(),
      "--file=" + (dir / "server.pa").string(),
  };
  // Daemonizing, the started process returns only once the server is ready (or has failed).
  const pid_t starter = spawn(args, private_environment(dir), -1, dir / "start.log");
  // The starter is our child, so waitpid (retried on EINTR) yields the exit status that tells
  // whether the daemon came up.
  int status = 0;
  while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  // The error carries both logs; a log that was never written adds empty text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the private sound server did not start: " + file_text(dir / "start.log") +
                             file_text(dir / "server.log"));
  }
  // The daemon, not the starter, is the server. stol throws when the pid file is empty or holds no
  // number.
  pid_ = pid_t(std::stol(file_text(dir / "pid")));
  // On failure this gives -1, and terminate then signals the server without waiting for it to go.
  pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
}

// The server keeps nothing worth a clean shutdown, which takes it about a second.
PrivateSoundServer::~PrivateSoundServer() { terminate(SIGKILL); }

void PrivateSoundServer::kill_now() { terminate(SIGKILL); }

// SIGSTOP cannot be caught, so the server stops answering at once while its socket stays open.
void PrivateSoundServer::freeze() { kill(pid_, SIGSTOP); }

void PrivateSoundServer::unfreeze() { kill(pid_, SIGCONT); }

void PrivateSoundServer::terminate(int signal_number) {
  if (pid_ < 0) return;
  // A stopped process acts on no catchable signal until it is continued, so SIGCONT goes first.
  kill(pid_, SIGCONT);
  kill(pid_, signal_number);
  if (pidfd_ >= 0) {
    // The server is not our child: its pid descriptor tells when it is gone.
    pollfd gone{pidfd_, POLLIN, 0};
    // The pid descriptor turns readable when the process exits. A result of 0 means kEventTimeout
    // ran out, so SIGKILL follows with a second wait of the same length.
    if (poll(&gone, 1, int(std::chrono::milliseconds(kEventTimeout).count())) == 0) {
      kill(pid_, SIGKILL);
      poll(&gone, 1, int(std::chrono::milliseconds(kEventTimeout).count()));
    }
    close(pidfd_);
    pidfd_ = -1;
  }
  // With pid_ at -1, a later call (such as the destructor's after kill_now) returns at once.
  pid_ = -1;
}

MonitorCapture::MonitorCapture(const PrivateSoundServer& server) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the spawned program; the dup2 onto descriptor 1 makes a copy
  // without that flag, so parec holds only the write end, as its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const fs::path dir = server.folder().path();
  const std::vector<std::string> args = {"parec",
                                         "--server=" + server.address(),
                                         "--device=" + std::string(PrivateSoundServer::kSink) + ".monitor",
                                         "--format=s16le",
                                         "--rate=" + std::to_string(PrivateSoundServer::kRateHz),
                                         "--channels=1",
                                         "--raw",
                                         "--latency-msec=5"};
  try {
    pid_ = spawn(args, private_environment(dir), fds[1], dir / "parec.log");
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // Our copy of the write end must be closed; otherwise read would never see end of file after
  // parec exits, and the destructor's join would hang.
  close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] { read_loop(); });
  // Waits up to kEventTimeout for the first sample, so a capture that never starts fails here
  // rather than in a test's later wait.
  if (!wait_for_count(1))
    throw std::runtime_error("the monitor capture delivers nothing: " + file_text(dir / "parec.log"));
}

MonitorCapture::~MonitorCapture() {
  // Ending and reaping parec closes the pipe's last write end, so the reader's read returns 0 and
  // the thread ends. Only after the join is fd_ closed, so read never runs on a closed descriptor.
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reader_.join();
  close(fd_);
}

void MonitorCapture::read_loop() {
  std::vector<char> buffer(1 << 14);
  // A read may end in the middle of a sample: `pending` keeps the odd byte for the next read. For
  // example, reads of 3 and then 1 byte give one sample each.
  std::string pending;
  for (;;) {
    const ssize_t got = read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // End of file, or any error other than EINTR, sets ended_ and wakes waiters, so wait_until
    // stops waiting and reports whether its condition held.
    if (got <= 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    pending.append(buffer.data(), size_t(got));
    const size_t whole = pending.size() / 2;
    for (size_t i = 0; i < whole; ++i) {
      // Little-endian: bytes 0x34, 0x12 give 0x1234 = 4660, and 0xFF, 0xFF give 0xFFFF, read as
      // -1.
      const auto low = uint16_t(uint8_t(pending[2 * i]));
      const auto high = uint16_t(uint8_t(pending[2 * i + 1]));
      samples_.push_back(int16_t(uint16_t(low | (high << 8))));
    }
    pending.erase(0, 2 * whole);
    const auto length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(samples_.size()) / PrivateSoundServer::kRateHz));
    // Each read's arrival time minus the length of all samples so far bounds the sink clock's
    // start from above, and the earliest bound is kept. With 4800 samples at t, origin is t−100
    // ms; 9600 samples at t+150 ms give t−50 ms, which is later, so the origin stays.
    if (!origin_ || now - length < *origin_) origin_ = now - length;
    changed_.notify_all();
  }
}

bool MonitorCapture::wait_until(const std::function<bool(const std::vector<int16_t>&)>& ready) {
  std::unique_lock lock(mutex_);
  // ready runs while mutex_ is held, so it must not call samples() or time_of(). After parec ends,
  // the result is whether ready holds.
  return changed_.wait_for(lock, kEventTimeout, [&] { return ended_ || ready(samples_); }) && ready(samples_);
}

// `count` is a total since the capture began, not a number of new samples.
bool MonitorCapture::wait_for_count(size_t count) {
  return wait_until([count](const std::vector<int16_t>& samples) { return samples.size() >= count; });
}

std::vector<int16_t> MonitorCapture::samples() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can scan it without holding the lock while the reader keeps
  // appending.
  return samples_;
}

// Needs origin_, which is set once the constructor has seen samples. Index 48000 maps to origin +
// 1 s. Indexes past the count so far are extrapolated the same way.
MonitorCapture::Clock::time_point MonitorCapture::time_of(size_t index) const {
  std::lock_guard lock(mutex_);
  return *origin_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(index) / PrivateSoundServer::kRateHz));
}

}  // namespace brimvale::testing
