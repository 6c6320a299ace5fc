#include "brimvale/util/folder_lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::PipedChildProcess;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string hold_in_another_process(PipedChildProcess& holder) {
  return holder.line().value_or("(no answer)");
}

std::string this_host() {
#ifdef _WIN32
  return testing::environment("COMPUTERNAME").value_or("unknown host");
#else
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
#endif
}

TEST(FolderLock, OneWriterAcrossProcessesAndNoStaleLockAfterACrash) {
  TempDir dir;
  PipedChildProcess first({BRIMVALE_FOLDER_HELPER, "hold", dir.path().string(), "veltrane"});
  ASSERT_EQ(hold_in_another_process(first), "held");
  EXPECT_EQ(lock_working_folder(dir.path(), "veltrane-cli"), nullptr);
  EXPECT_EQ(folder_lock_holder(dir.path()),
            "veltrane, process " + std::to_string(first.pid()) + " on " + this_host());

  first.kill_and_wait();  // a crash ends the lock with the process
  const auto lock = lock_working_folder(dir.path(), "veltrane-cli");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(folder_lock_holder(dir.path()),
            "veltrane-cli, process " + std::to_string(testing::this_process_id()) + " on " + this_host());
  // The window and its own analysis share one lock; another process finds it taken.
  EXPECT_EQ(lock_working_folder(dir.path() / "." / "", "veltrane"), lock);
  PipedChildProcess second({BRIMVALE_FOLDER_HELPER, "hold", dir.path().string(), "veltrane"});
  EXPECT_EQ(hold_in_another_process(second), "busy");
}

TEST(FolderLock, ALinkUnderTheLockFileNameIsNeverWrittenThrough) {
  TempDir dir;
  write_bytes(dir / "contest.log", "QTC: mine\n");
  if (!testing::make_symbolic_link(dir / "contest.log", dir / std::string(FOLDER_LOCK_FILENAME))) {
    GTEST_SKIP() << "this system makes no symbolic links for this account";
  }
  EXPECT_THROW(lock_working_folder(dir.path(), "veltrane"), IoError);
  EXPECT_EQ(read_bytes(dir / "contest.log"), "QTC: mine\n");
}

// A window dropping the folder while its analysis takes it (or the other way round) must get
// this process's lock, never a refusal as if another program held it.
TEST(FolderLock, TakingAndDroppingInSeveralThreadsNeverRefusesThisProcess) {
  TempDir dir;
  std::atomic<int> refusals = 0;
  auto take_and_drop = [&] {
    for (int round = 0; round < 3000; ++round)
      if (!lock_working_folder(dir.path(), "veltrane")) ++refusals;
  };
  std::vector<std::thread> others;
  for (int thread = 0; thread < 3; ++thread) others.emplace_back(take_and_drop);
  take_and_drop();
  for (auto& thread : others) thread.join();
  EXPECT_EQ(refusals.load(), 0);
}

}  // namespace
}  // namespace brimvale
