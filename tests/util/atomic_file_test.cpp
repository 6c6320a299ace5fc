#include <gtest/gtest.h>

#include <filesystem>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

size_t entries_in(const std::filesystem::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesTheTargetWithTheNewBytes) {
  TempDir dir;
  write_bytes(dir / "review.json", "old");
  write_file_atomically(dir / "review.json", std::string("new\0bytes", 9));
  EXPECT_EQ(read_bytes(dir / "review.json"), std::string("new\0bytes", 9));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, FailedRenameLeavesOldFileAndNoTempFile) {
  TempDir dir;
  write_bytes(dir / "review.json", "old contents");
  detail::set_before_rename_hook([](const std::filesystem::path&) { throw IoError("disk went away"); });
  EXPECT_THROW(write_file_atomically(dir / "review.json", "new contents"), IoError);
  detail::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(dir / "review.json"), "old contents");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, UnwritableFolderFailsWithIoErrorAndKeepsOldFile) {
  if (::geteuid() == 0) {
    // root ignores folder permissions; make the target a folder instead, so the rename fails.
    TempDir dir;
    std::filesystem::create_directory(dir / "target");
    write_bytes(dir / "target" / "keep", "x");
    EXPECT_THROW(write_file_atomically(dir / "target", "new"), IoError);
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_EQ(read_bytes(dir / "target" / "keep"), "x");
    return;
  }
  TempDir dir;
  write_bytes(dir / "review.json", "old");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(write_file_atomically(dir / "review.json", "new"), IoError);
  EXPECT_EQ(read_bytes(dir / "review.json"), "old");
}

TEST(AtomicFile, MissingFolderIsAnIoError) {
  TempDir dir;
  EXPECT_THROW(write_file_atomically(dir / "no" / "such" / "file.txt", "x"), IoError);
  EXPECT_THROW(read_file_bytes(dir / "absent.txt"), IoError);
}

}  // namespace
}  // namespace brimvale
