#pragma once
// Test support: the few things tests ask of the system, in a Linux and a Windows form.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::testing {

// Whether a folder's permissions fail to keep this process from writing into it: root on Linux
// ignores them, and on Windows the read-only attribute of a folder does not stop writing.
bool folder_permissions_ignored();

// The form of an absolute path that the system's file calls take at any length (Windows:
// "\\?\" before it); the path itself elsewhere.
std::filesystem::path any_length_form(const std::filesystem::path& path);

// Makes `link` a symbolic link to `target`; false when the system cannot (Windows without
// the privilege; Wine, whose call succeeds without making anything).
bool make_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link);

// A folder for scratch files on another file system than the temporary folder (Linux:
// /dev/shm; under Wine the same folder through drive Z:), or nothing where there is none.
std::optional<std::filesystem::path> other_file_system_folder();

// Whether a file marked read-only keeps a program from putting another file in its place
// (Windows; not under Wine); on Linux only the folder's permissions count.
bool read_only_files_kept();

// Whether this Windows program runs under Wine (never on Linux).
bool running_under_wine();

// Sets an environment variable to UTF-8 text, or removes it when `value` is empty.
void set_environment(const char* name, const std::optional<std::string>& value);

// An environment variable's UTF-8 text, if set.
std::optional<std::string> environment(const char* name);

// Runs a program with these arguments (UTF-8, passed as they are, no shell expansion) and
// returns its exit code (-1 when it did not end normally) and what it wrote to standard
// output, and to standard error as well when `with_errors`.
std::pair<int, std::string> run_program(const std::string& program, const std::vector<std::string>& arguments,
                                        bool with_errors);

// Holds a file open as a spreadsheet does, without sharing it (no other reader, writer or
// rename) until the handle is destroyed. Nothing where the system has no such locks (Linux).
class HeldFile {
 public:
  virtual ~HeldFile() = default;
};
std::unique_ptr<HeldFile> hold_without_sharing(const std::string& utf8_path);

#ifdef _WIN32
// The command line that the C runtime of the started program splits into these arguments.
std::wstring windows_command_line(const std::vector<std::string>& arguments);
#endif

// Ends this process at once, as a kill from outside would (SIGKILL; TerminateProcess on Windows).
[[noreturn]] void kill_this_process();

// A program started with its standard output read line by line; killed when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);  // the program first
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line, without its line end; absent at the end of the output.
  std::optional<std::string> line();
  // Kills the process (unless it ended already) and waits for it.
  void kill_and_wait();
  // Waits for the end; true when it was killed (by kill_this_process or kill_and_wait).
  bool wait_was_killed();

 private:
  void* process_ = nullptr;  // the Windows process handle
  long long pid_ = -1;       // the Linux process id
  std::FILE* out_ = nullptr;
};

}  // namespace brimvale::testing
