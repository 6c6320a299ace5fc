#pragma once
// A second process for tests of what two programs do to one folder: started with its standard
// input and output connected to the test (the holder keeps its lock until its input ends),
// killed and reaped when the object goes. POSIX only, beside the output-only ChildProcess of
// test_platform.h.
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

class PipedChildProcess {
 public:
  explicit PipedChildProcess(const std::vector<std::string>& args);
  ~PipedChildProcess();
  PipedChildProcess(const PipedChildProcess&) = delete;
  PipedChildProcess& operator=(const PipedChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line feed; absent at the end of the output.
  std::optional<std::string> line();
  // Ends it as a crash would (SIGKILL) and returns the wait status.
  int kill_and_wait();
  // Waits for its end and returns the exit code (-1 when it did not exit normally).
  int wait_for_exit();

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace brimvale::testing
