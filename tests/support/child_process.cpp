#include "tests/support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace brimvale::testing {

PipedChildProcess::PipedChildProcess(const std::vector<std::string>& args) {
  int out[2];
  int in[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  for (int fd : {out[0], out[1], in[0], in[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  input_fd_ = in[1];
  out_ = ::fdopen(out[0], "r");
  if (failed) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
}

PipedChildProcess::~PipedChildProcess() {
  if (pid_ > 0) kill_and_wait();
  if (input_fd_ >= 0) ::close(input_fd_);
  if (out_) std::fclose(out_);
}

std::optional<std::string> PipedChildProcess::line() {
  char buffer[1024];
  if (!std::fgets(buffer, sizeof buffer, out_)) return std::nullopt;
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int PipedChildProcess::kill_and_wait() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int PipedChildProcess::wait_for_exit() {
  ::close(input_fd_);
  input_fd_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brimvale::testing
