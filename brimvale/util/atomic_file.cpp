#include "brimvale/util/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <string>
#include <unistd.h>

#include "brimvale/util/errors.h"

namespace brimvale {
namespace {

detail::BeforeRenameHook g_before_rename = nullptr;

std::string system_message(int error_number) { return std::strerror(error_number); }

}  // namespace

namespace detail {
void set_before_rename_hook(BeforeRenameHook hook) { g_before_rename = hook; }
}  // namespace detail

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // O_EXCL with a random name instead of mkstemp, so the new file gets the usual
  // permissions (umask) rather than owner-only ones.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_path = folder / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    throw IoError(fmt::format("Cannot write {}: {}", path.string(), system_message(errno)));
  }
  auto fail = [&](int error_number, bool close_fd) {
    if (close_fd) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw IoError(fmt::format("Cannot write {}: {}", path.string(), system_message(error_number)));
  };
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, true);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, true);
  if (::close(fd) != 0) fail(errno, false);
  try {
    if (g_before_rename) g_before_rename(temp_path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw;
  }
  if (std::rename(temp_path.c_str(), path.c_str()) != 0) fail(errno, false);
  // Make the rename itself durable.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw IoError(fmt::format("Cannot read {}: {}", path.string(), system_message(errno)));
  std::string out;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw IoError(fmt::format("Cannot read {}", path.string()));
  return out;
}

}  // namespace brimvale
