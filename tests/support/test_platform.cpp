/*
 * Gives tests one interface over Windows and POSIX. It covers environment variables, symbolic
 * links, a file held without sharing, running a program for its exit code and output, killing the
 * current process, and a child process whose standard output is piped back. The preprocessor picks
 * one of two blocks. ChildProcess::line is shared and reads from out_, which each constructor
 * opens on the read end of a pipe. A ChildProcess is reaped at most once: the first wait clears
 * the handle or id, so later kill_and_wait, wait_was_killed and destructor calls do nothing.
 */
#include "tests/support/test_platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace brimvale::testing {

#ifdef _WIN32

namespace {
std::wstring wide(const std::string& text) {
  // With a length of -1 the count includes the terminating NUL, which the resize below drops. A
  // failed conversion returns 0 and gives an empty string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), length);
  out.resize(static_cast<size_t>(length > 0 ? length - 1 : 0));
  return out;
}
}  // namespace

bool folder_permissions_ignored() { return true; }

std::filesystem::path any_length_form(const std::filesystem::path& path) {
  // make_preferred turns '/' into '\' because a path after the "\\?\" prefix is passed on without
  // separator normalization.
  return std::filesystem::path(L"\\\\?\\" + std::filesystem::path(path).make_preferred().native());
}

namespace {
// Whether this is Wine, which shows the host's root folder as drive Z:.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
}  // namespace

bool running_under_wine() { return under_wine(); }

// Wine keeps a read-only file as a host file without write permission, which a rename
// replaces, as on Linux.
bool read_only_files_kept() { return !under_wine(); }

std::optional<std::filesystem::path> other_file_system_folder() {
  std::error_code ignored;
  // Only Wine offers this; native Windows gets nothing.
  if (!under_wine()) return std::nullopt;
  const std::filesystem::path shared_memory = L"Z:\\dev\\shm";
  if (!std::filesystem::is_directory(shared_memory, ignored)) return std::nullopt;
  return shared_memory;
}

bool make_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ignored;
  // The link kind is chosen by what the target is now, so a target that does not exist gets a file
  // link. Success is judged by whether the link exists afterwards, not by the call's return value.
  const DWORD flags = std::filesystem::is_directory(target, ignored) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  return std::filesystem::exists(std::filesystem::symlink_status(link, ignored));
}

namespace {
class WindowsHeldFile : public HeldFile {
 public:
  explicit WindowsHeldFile(HANDLE handle) : handle_(handle) {}
  ~WindowsHeldFile() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};
}  // namespace

std::unique_ptr<HeldFile> hold_without_sharing(const std::string& utf8_path) {
  // Share mode 0 refuses other opens while the handle lives. OPEN_EXISTING makes a missing file
  // throw instead of being created.
  const HANDLE handle = CreateFileW(wide(utf8_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + utf8_path);
  return std::make_unique<WindowsHeldFile>(handle);
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  // An empty value given to _wputenv_s removes the variable.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::optional<std::string> environment(const char* name) {
  // The process's wide block, as the program reads it (the runtime's wide copy can be lossy).
  const DWORD needed = GetEnvironmentVariableW(wide(name).c_str(), nullptr, 0);
  // The size includes the NUL. Zero means the variable is unset. The second call returns the
  // length without the NUL, which the resize keeps.
  if (needed == 0) return std::nullopt;
  std::wstring buffer(needed, L'\0');
  buffer.resize(GetEnvironmentVariableW(wide(name).c_str(), buffer.data(), needed));
  const wchar_t* value = buffer.c_str();
  const int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<size_t>(length > 0 ? length - 1 : 0));
  return out;
}

// cmd.exe quoting: every argument in double quotes (inner ones doubled backslash-wise as the C
// runtime parses them), the whole line once more in quotes for cmd /c.
std::pair<int, std::string> run_program(const std::string& program, const std::vector<std::string>& arguments,
                                        bool with_errors) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') out.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      out += c;
    }
    out.append(backslashes, '\\');
    return out + "\"";
  };
  std::string command = quoted(program);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  if (with_errors) command += " 2>&1";
  // _wpopen runs the line through cmd /c, which strips a leading and a trailing quote. This outer
  // pair is what it strips, leaving each argument's own quotes intact.
  command = "\"" + command + "\"";
  FILE* pipe = _wpopen(wide(command).c_str(), L"rb");
  std::string output;
  char buffer[512];
  size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // If the pipe could not be opened, the output is empty and the status is -1.
  const int status = pipe ? _pclose(pipe) : -1;
  // Text mode is the program's own business; compare lines as Linux writes them.
  std::string lines;
  for (size_t i = 0; i < output.size(); ++i)
    if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) lines += output[i];
  return {status, lines};
}

// The exit code a killed test process ends with on Windows (128 + SIGKILL, as a shell shows it).
constexpr UINT kKilledExitCode = 137;

// Uses the same argument quoting as run_program, but without the outer pair, because
// CreateProcessW gets no cmd in between.
std::string command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += '"';
    size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') line.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      line += c;
    }
    line.append(backslashes, '\\');
    line += '"';
  }
  return line;
}

std::wstring windows_command_line(const std::vector<std::string>& arguments) {
  return wide(command_line(arguments));
}

void kill_this_process() {
  TerminateProcess(GetCurrentProcess(), kKilledExitCode);
  // Reached only if TerminateProcess returns, which keeps the function from returning.
  std::abort();
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  // Both pipe ends are inheritable. The read end is then made non-inheritable so that only the
  // write end reaches the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("pipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The child shares the test's own standard input and standard error.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::wstring line = wide(command_line(arguments));
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // This process's copy of the write end is closed whether or not the start worked. While it
  // stayed open, line() would never see the end of the output after the child exits.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    throw std::runtime_error("cannot start " + arguments.front());
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  // The pipe handle becomes a C runtime descriptor and then a FILE*. Binary mode keeps CRs, which
  // line() strips.
  out_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY), "rb");
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) kill_and_wait();
  if (out_) std::fclose(out_);
}

void ChildProcess::kill_and_wait() {
  if (process_ == nullptr) return;
  TerminateProcess(static_cast<HANDLE>(process_), kKilledExitCode);
  wait_was_killed();
}

bool ChildProcess::wait_was_killed() {
  if (process_ == nullptr) return false;
  WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  CloseHandle(static_cast<HANDLE>(process_));
  process_ = nullptr;
  // Exit code 137 counts as killed, whether it came from kill_and_wait or from kill_this_process
  // in the child.
  return code == kKilledExitCode;
}

#else

// Judged by the effective user id: root is not held back by folder permissions.
bool folder_permissions_ignored() { return ::geteuid() == 0; }

bool read_only_files_kept() { return false; }

bool running_under_wine() { return false; }

std::filesystem::path any_length_form(const std::filesystem::path& path) { return path; }

std::optional<std::filesystem::path> other_file_system_folder() {
  std::error_code ignored;
  // The folder must both exist and be writable by this process.
  if (!std::filesystem::is_directory("/dev/shm", ignored) || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  return std::filesystem::path("/dev/shm");
}

bool make_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing.
  std::filesystem::create_symlink(target, link, error);
  return !error;
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Linux has no such locks, so nothing is held and callers get null.
std::unique_ptr<HeldFile> hold_without_sharing(const std::string&) { return nullptr; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::pair<int, std::string> run_program(const std::string& program, const std::vector<std::string>& arguments,
                                        bool with_errors) {
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out + "'";
  };
  std::string command = quoted(program);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  if (with_errors) command += " 2>&1";
  // popen runs the line through /bin/sh -c. Single quotes make every character literal. An inner
  // quote closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pipe ? pclose(pipe) : -1;
  // A program ended by a signal, or a pipe that failed to open, gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void kill_this_process() {
  // SIGKILL cannot be caught; abort runs only if raise returns.
  std::raise(SIGKILL);
  std::abort();
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end, and the child closes its copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as the path with no PATH search, so the program must be given as a path. The
  // child inherits this process's environment.
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (failed) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + arguments.front());
  }
  pid_ = pid;
  // The FILE takes over fds[0], and the destructor's fclose closes it.
  out_ = ::fdopen(fds[0], "r");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait();
  if (out_) std::fclose(out_);
}

void ChildProcess::kill_and_wait() {
  // Once reaped the id is -1, and kill(-1) would reach every process of the user.
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  wait_was_killed();
}

bool ChildProcess::wait_was_killed() {
  if (pid_ <= 0) return false;
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = -1;
  // True only for an end by SIGKILL; a normal exit or another signal gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

#endif

std::optional<std::string> ChildProcess::line() {
  char buffer[256];
  // fgets stops after 255 characters, so a longer line comes back in pieces over several calls.
  // The end of the output and a read error both give nullopt.
  if (!std::fgets(buffer, sizeof buffer, out_)) return std::nullopt;
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace brimvale::testing
