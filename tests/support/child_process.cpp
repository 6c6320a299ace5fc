/*
 * Starts a helper program with its standard input and output on pipes, so a test can read its
 * output line by line, end its input, then wait for its exit code or kill it. Windows builds use
 * CreatePipe and CreateProcessW, others use posix_spawn; both hand the output end to line() as a C
 * stream. A nonzero pid_ marks a child not yet reaped, and the destructor kills and reaps any such
 * child before closing both pipe ends.
 */
#include "tests/support/child_process.h"

#include <stdexcept>

#include "tests/support/test_platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace brimvale::testing {

// Reads at most 1023 characters at a time, so a longer line comes back in pieces; nullopt means
// end of output or a read error.
std::optional<std::string> PipedChildProcess::line() {
  char buffer[1024];
  if (!std::fgets(buffer, sizeof buffer, out_)) return std::nullopt;
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The child is reaped first, so no process outlives the test that started it.
PipedChildProcess::~PipedChildProcess() {
  if (pid_ != 0) kill_and_wait();
  close_input();
  if (out_) std::fclose(out_);
}

#ifdef _WIN32

namespace {

// The exit code a killed helper ends with (128 + SIGKILL, as a shell shows it).
constexpr UINT kKilledExitCode = 137;

}  // namespace

PipedChildProcess::PipedChildProcess(const std::vector<std::string>& args) {
  // The pipes are created inheritable so the child can receive its ends; the test's ends are then
  // excluded below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) throw std::runtime_error("pipe");
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    throw std::runtime_error("pipe");
  }
  // The test's own ends stay here: the child's input ends when the test closes it.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = windows_command_line(args);
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // The parent drops its copies of the child's ends, so reading out_ reaches end of file once the
  // child exits.
  CloseHandle(out_write);
  CloseHandle(in_read);
  input_ = in_write;
  out_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY | _O_BINARY), "rb");
  if (!started) throw std::runtime_error("cannot start " + args.front());
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
}

void PipedChildProcess::close_input() {
  if (input_ != nullptr) CloseHandle(static_cast<HANDLE>(input_));
  input_ = nullptr;
}

namespace {
// Blocks until the process ends, reads its exit code and closes the handle, leaving process null.
int wait_and_close(void*& process) {
  WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process), &code);
  CloseHandle(static_cast<HANDLE>(process));
  process = nullptr;
  return static_cast<int>(code);
}
}  // namespace

void PipedChildProcess::kill_and_wait() {
  TerminateProcess(static_cast<HANDLE>(process_), kKilledExitCode);
  wait_and_close(process_);
  pid_ = 0;
}

int PipedChildProcess::wait_for_exit() {
  close_input();
  const int code = wait_and_close(process_);
  pid_ = 0;
  // A killed child reads as -1, as on POSIX; a child that itself exits with 137 reads the same.
  return code == int(kKilledExitCode) ? -1 : code;
}

unsigned long this_process_id() { return GetCurrentProcessId(); }

#else

PipedChildProcess::PipedChildProcess(const std::vector<std::string>& args) {
  int out[2];
  int in[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // After the dup2 actions, the child keeps only its stdin and stdout copies; a leftover write end
  // in the child would keep its own input from ever ending.
  for (int fd : {out[0], out[1], in[0], in[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path; a nonzero return is the error
  // number.
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  input_fd_ = in[1];
  out_ = ::fdopen(out[0], "r");
  if (failed) throw std::runtime_error("cannot start " + args[0]);
  pid_ = static_cast<unsigned long>(pid);
}

void PipedChildProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

void PipedChildProcess::kill_and_wait() {
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = 0;
}

int PipedChildProcess::wait_for_exit() {
  close_input();
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = 0;
  // A child ended by a signal, such as kill_and_wait's SIGKILL, reads as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned long this_process_id() { return static_cast<unsigned long>(::getpid()); }

#endif

}  // namespace brimvale::testing
