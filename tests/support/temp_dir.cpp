/*
 * Implements the self-removing scratch folder, the whole-file read and write helpers, and the
 * folder snapshot that tests compare before and after an action. A TempDir gets a new random name
 * under the system temporary folder when it is built and deletes its whole tree when it is
 * destroyed. folder_snapshot reads each file through read_bytes.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace brimvale::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a clash just draws a new
  // number; it throws after 100 clashes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("brimvale-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  // Every error goes into ec and is ignored, so the destructor never throws. A failed step ends
  // the loop, but removal is still tried.
  std::error_code ec;
  // Tests may make files read-only; give write access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The root needs write access too, or its children could not be removed from it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Truncates, so writing "" leaves an empty file in place of any old content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Keys are forward-slash paths relative to the folder, so snapshots taken on Windows and Linux
    // compare alike. Unlike the destructor, this throws on file system errors.
    const std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
    // The one-writer lock of a working folder is bookkeeping of whoever used it last, no content.
    if (entry.path().filename() == ".veltrane.lock") continue;
    // The trailing "/" keeps an empty folder distinct from an empty file of the same name.
    if (entry.is_directory())
      entries[name + "/"] = "";
    else
      entries[name] = read_bytes(entry.path());
  }
  return entries;
}

std::filesystem::path realdata_dir() { return BRIMVALE_REALDATA_DIR; }

bool has_realdata() { return std::filesystem::is_directory(realdata_dir()); }

}  // namespace brimvale::testing
