#pragma once
// A second process for tests of what two programs do to one folder: started with its standard
// input and output connected to the test (the holder keeps its lock until its input ends),
// killed and reaped when the object goes. Beside the output-only ChildProcess of
// test_platform.h.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

class PipedChildProcess {
 public:
  explicit PipedChildProcess(const std::vector<std::string>& args);  // the program first
  ~PipedChildProcess();
  PipedChildProcess(const PipedChildProcess&) = delete;
  PipedChildProcess& operator=(const PipedChildProcess&) = delete;

  // The system's process id (the one the folder lock records).
  unsigned long pid() const { return pid_; }
  // The next line of its output without the line end; absent at the end of the output.
  std::optional<std::string> line();
  // Ends it as a crash would (SIGKILL; TerminateProcess on Windows) and waits for it.
  void kill_and_wait();
  // Closes its input, waits for its end and returns the exit code (-1 when it did not exit
  // normally).
  int wait_for_exit();

 private:
  void close_input();

  unsigned long pid_ = 0;
  void* process_ = nullptr;  // the Windows process handle
  void* input_ = nullptr;    // the Windows handle of its input
  int input_fd_ = -1;        // the Linux descriptor of its input
  std::FILE* out_ = nullptr;
};

// The process id of this test program, as the folder lock records it.
unsigned long this_process_id();

}  // namespace brimvale::testing
