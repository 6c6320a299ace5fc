#pragma once
// Test support: a scratch folder that removes itself, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace brimvale::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Every entry below `folder` with its bytes (folders end in "/" and hold ""), so that a test
// can prove a folder unchanged by comparing two snapshots. The folder's lock file is left out.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder);

// Folder of the third-party sample data (read only). It sits beside the checkout, so a plain
// clone of the repository does not have it: tests that read it start with
// BRIMVALE_REQUIRE_REALDATA().
std::filesystem::path realdata_dir();
bool has_realdata();

}  // namespace brimvale::testing

// Skips the calling test, naming the missing folder, when the sample data is absent.
#define BRIMVALE_REQUIRE_REALDATA()                                                         \
  do {                                                                                      \
    if (!::brimvale::testing::has_realdata())                                               \
      GTEST_SKIP() << "sample data folder " << ::brimvale::testing::realdata_dir().string() \
                   << " is missing";                                                        \
  } while (false)
