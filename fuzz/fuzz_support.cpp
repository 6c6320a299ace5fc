/*
 * Gives every fuzz target one temporary folder per process. The folder is made by mkdtemp under
 * TMPDIR or /tmp, and a static object's destructor removes it at normal exit. Targets take fresh
 * empty subfolders of it, write their input bytes there as files, and can cut one input into parts
 * at a separator line. A failed folder creation, a failed write or a broken property aborts the
 * process, so the fuzzer records a crash.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace brimvale::fuzz {
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/brimvale-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

const fs::path& scratch_folder() {
  // Function-local static, so the folder is created on the first call only and shared by every
  // later call.
  static Scratch scratch;
  return scratch.path;
}

fs::path fresh_folder(std::string_view name) {
  const fs::path folder = scratch_folder() / name;
  std::error_code ignored;
  // Removing first drops whatever an earlier input left there, so each call starts empty.
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  return folder;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::vector<std::string_view> split_parts(std::string_view input, size_t count) {
  std::vector<std::string_view> parts;
  // The loop stops one part early, so the last part keeps the rest with its separators: count 3 on
  // "a<sep>b<sep>c<sep>d" gives "a", "b" and "c<sep>d".
  while (parts.size() + 1 < count) {
    const size_t at = input.find(PART_SEPARATOR);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + PART_SEPARATOR.size());
  }
  parts.push_back(input);
  return parts;
}

void property_failed(std::string_view what) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace brimvale::fuzz
