/*
 * Tests move_file and real_location from the platform helpers. The move test runs in a folder of
 * the temporary tree. Where the test platform offers a folder on another file system, it also runs
 * there inside a ScratchFolder. Each pass checks the bytes, the modification time and that the
 * source is gone. The link test compares real_location results with the resolved temporary folder,
 * first without and then with symbolic links.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brimvale/util/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A folder that removes itself, inside the folder given.
class ScratchFolder {
 public:
  // The random number from std::random_device makes a clash between runs sharing the same parent
  // unlikely, and create_directories also makes any missing parents.
  explicit ScratchFolder(const fs::path& parent)
      : path_(parent / ("veltrane-test-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot raise an
    // exception out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An installed file moves over the old one from staging: in the same folder tree, and onto
// another file system (a folder that is a link to another drive), where it is copied.
TEST(MoveFile, ReplacesTheTargetAndKeepsTheTimeOnTheSameAndOnAnotherFileSystem) {
  TempDir dir;
  std::optional<ScratchFolder> elsewhere;
  // other_file_system_folder may return nothing, and then the loop covers only the place under
  // dir.
  if (const auto other = testing::other_file_system_folder()) elsewhere.emplace(*other);
  std::vector<fs::path> places = {dir / "target"};
  if (elsewhere) places.push_back(elsewhere->path());
  // Both times are nanosecond counts 100 seconds apart. Only modified_ns is compared after the
  // move.
  const FileTimes staged_times{1'700'000'000'000'000'000, 1'700'000'100'000'000'000};
  for (const fs::path& place : places) {
    SCOPED_TRACE(place.string());
    fs::create_directories(place);
    write_bytes(place / "file.wav", "old bytes");
    // The staged file is written again on each pass because the previous move used it up.
    write_bytes(dir / "staged.wav", "new bytes");
    ASSERT_TRUE(set_file_times(dir / "staged.wav", staged_times));

    EXPECT_EQ(move_file(dir / "staged.wav", place / "file.wav"), 0);
    EXPECT_EQ(read_bytes(place / "file.wav"), "new bytes");
    // value_or supplies a default FileTimes when file_times fails, so the check fails the
    // comparison instead of reading an empty optional.
    EXPECT_EQ(file_times(place / "file.wav").value_or(FileTimes{}).modified_ns, staged_times.modified_ns);
    EXPECT_FALSE(fs::exists(dir / "staged.wav"));
  }
  if (!elsewhere) std::printf("[ note     ] no second file system here: moved within one only\n");

  // A source that is not there fails with its errno and leaves the target.
  EXPECT_EQ(move_file(dir / "absent.wav", places.front() / "file.wav"), ENOENT);
  // move_file reports failure by returning an errno value rather than throwing. The target still
  // holds the bytes from the last pass of the loop.
  EXPECT_EQ(read_bytes(places.front() / "file.wav"), "new bytes");
}

TEST(RealLocation, FollowsLinksAndKeepsAMissingLastPart) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_bytes(dir / "folder" / "inside.json", "x");
  write_bytes(dir / "outside.json", "y");
  std::error_code error;
  // Expected paths are built on the resolved form of the temporary folder rather than on
  // dir.path(), since that folder's own path may pass through links.
  const fs::path base = real_location(dir.path(), error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(real_location(dir / "folder" / "inside.json", error), base / "folder" / "inside.json");
  EXPECT_FALSE(error);
  // A missing last part is kept as written under the resolved parent, and error stays clear.
  EXPECT_EQ(real_location(dir / "folder" / "missing.json", error), base / "folder" / "missing.json");
  EXPECT_FALSE(error);

  // "up" links back to dir itself, so "folder/up/outside.json" must resolve to the same file as
  // "outside.json".
  if (!testing::make_symbolic_link(dir / "outside.json", dir / "folder" / "link.json") ||
      !testing::make_symbolic_link(dir.path(), dir / "folder" / "up")) {
    GTEST_SKIP() << "this system makes no symbolic links for this account";
  }
  EXPECT_EQ(real_location(dir / "folder" / "link.json", error), base / "outside.json");
  EXPECT_FALSE(error);
  EXPECT_EQ(real_location(dir / "folder" / "up" / "outside.json", error), base / "outside.json");
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace brimvale
