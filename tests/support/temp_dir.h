#pragma once
// Test support: a scratch folder that removes itself, and small file helpers.
#include <filesystem>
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

// Folder of the third-party sample data (read only).
std::filesystem::path realdata_dir();

}  // namespace brimvale::testing
