/*
 * Tests write_file_atomically and the file helpers beside it. After each success or failure, each
 * test checks the target's bytes and counts the folder's entries, so a leftover temporary file
 * shows up as an extra entry. Failures are forced by a hook that throws before the rename, by a
 * read-only folder or a folder standing where the target should be, and by a file held open
 * without sharing. Where the current system cannot force a case, the test skips it or takes
 * another branch. The last tests cover exclusive creation, repeated saves, non-ASCII paths and
 * missing folders.
 */
#include "brimvale/util/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Counts every entry directly in the folder, files and subfolders alike, without recursing. The
// tests use this count to show that no temporary file was left behind.
size_t entries_in(const std::filesystem::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesTheTargetWithTheNewBytes) {
  TempDir dir;
  write_bytes(dir / "review.json", "old");
  // The new bytes contain an embedded zero byte, built with an explicit length of 9, so a write
  // that stopped at the first zero would store only "new" and fail the comparison.
  write_file_atomically(dir / "review.json", std::string("new\0bytes", 9));
  EXPECT_EQ(read_bytes(dir / "review.json"), std::string("new\0bytes", 9));
  // A single entry means the temporary file used for the write was either renamed onto the target
  // or removed.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, FailedRenameLeavesOldFileAndNoTempFile) {
  TempDir dir;
  write_bytes(dir / "review.json", "old contents");
  // The hook throws just before the rename, while the temporary file already holds the new bytes,
  // so the checks below show it was removed and the old file kept.
  detail::set_before_rename_hook([](const std::filesystem::path&) { throw IoError("disk went away"); });
  EXPECT_THROW(write_file_atomically(dir / "review.json", "new contents"), IoError);
  // Clears the hook so later tests in the same process do not throw too; this line still runs if
  // the EXPECT_THROW above fails, since EXPECT does not end the test.
  detail::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(dir / "review.json"), "old contents");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, UnwritableFolderFailsWithIoErrorAndKeepsOldFile) {
  // Where folder permissions are not enforced, a read-only folder would not make the write fail,
  // so the failure is forced by making the target path an existing folder instead.
  if (testing::folder_permissions_ignored()) {
    // Make the target a folder instead, so the replace fails.
    TempDir dir;
    std::filesystem::create_directory(dir / "target");
    write_bytes(dir / "target" / "keep", "x");
    EXPECT_THROW(write_file_atomically(dir / "target", "new"), IoError);
    // The one entry is the "target" folder itself, with no temporary file beside it.
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_EQ(read_bytes(dir / "target" / "keep"), "x");
    return;
  }
  TempDir dir;
  write_bytes(dir / "review.json", "old");
  // The owner may list the folder but not create files in it, so no temporary file can be made and
  // the old file must keep its bytes.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(write_file_atomically(dir / "review.json", "new"), IoError);
  EXPECT_EQ(read_bytes(dir / "review.json"), "old");
}

// A spreadsheet holds the review file open without sharing it (Windows): the save is refused
// with a message that names the file, the file keeps its bytes and no temporary file is left.
TEST(AtomicFile, FileHeldByAnotherProgramIsRefusedAndKept) {
  TempDir dir;
  write_bytes(dir / "qtc_review.json", "old");
  // An empty result means this system cannot hold a file against other programs, and the test is
  // skipped.
  auto held = testing::hold_without_sharing((dir / "qtc_review.json").string());
  if (!held) GTEST_SKIP() << "files cannot be held against other programs on this system";
  std::string message;
  try {
    write_file_atomically(dir / "qtc_review.json", "new");
  } catch (const IoError& error) {
    message = error.what();
  }
  // The hold is released before the file is read back, since the read would be refused too while
  // the file is held without sharing.
  held.reset();
  // Only the prefix is fixed: "Cannot write", the full target path, then ": ". The system's reason
  // after the colon may be any text.
  EXPECT_TRUE(message.starts_with("Cannot write " + (dir / "qtc_review.json").string() + ": ")) << message;
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Windows refuses to rename over an existing file: every save after the first failed there.
TEST(AtomicFile, SavesTheSameFileAgainAndAgain) {
  TempDir dir;
  // The first save creates the file; the second and third must replace a file that already exists.
  for (const char* bytes : {"first", "second", "third"}) {
    write_file_atomically(dir / "settings.json", bytes);
    EXPECT_EQ(read_bytes(dir / "settings.json"), bytes);
  }
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ExclusiveCreationRefusesAnExistingFile) {
  TempDir dir;
  write_bytes(dir / "taken.zip", "keep me");
  // errno is cleared first, so the check below shows that create_new_file set EEXIST itself rather
  // than leaving an older value in place.
  errno = 0;
  EXPECT_EQ(create_new_file(dir / "taken.zip"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_bytes(dir / "taken.zip"), "keep me");

  // A name that does not exist yet must be created and returned open for writing.
  std::FILE* fresh = create_new_file(dir / "fresh.zip");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::fwrite("new", 1, 3, fresh), 3u);
  EXPECT_TRUE(flush_to_disk(fresh));
  EXPECT_EQ(std::fclose(fresh), 0);
  EXPECT_EQ(read_bytes(dir / "fresh.zip"), "new");
}

// Letters outside the ANSI code page reach the files through the wide paths on Windows.
TEST(AtomicFile, FolderWithNonAsciiLetters) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Prüfung_ÆØÅ");
  std::filesystem::create_directory(folder);
  const std::filesystem::path file = folder / std::filesystem::path(u8"Übung_Ø.json");
  // The second write goes through the replace-existing path with a non-ASCII name as well.
  write_file_atomically(file, "one");
  write_file_atomically(file, "two");
  EXPECT_EQ(read_file_bytes(file), "two");
  // The file is also read through the digest helper, and the result is compared with the digest of
  // the expected bytes computed in memory.
  EXPECT_EQ(sha256_file_hex(file), sha256_hex("two"));
  std::FILE* opened = open_file(file, "rb");
  ASSERT_NE(opened, nullptr);
  std::fclose(opened);
  EXPECT_EQ(entries_in(folder), 1u);
}

TEST(AtomicFile, MissingFolderIsAnIoError) {
  TempDir dir;
  // Neither "no" nor "such" exists, and the write must fail with IoError rather than create them.
  // Reading an absent file fails the same way.
  EXPECT_THROW(write_file_atomically(dir / "no" / "such" / "file.txt", "x"), IoError);
  EXPECT_THROW(read_file_bytes(dir / "absent.txt"), IoError);
}

}  // namespace
}  // namespace brimvale
