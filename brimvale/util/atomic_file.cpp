/*
 * Writes files through a temporary file and reads files under a byte limit. write_file_atomically
 * creates a randomly named file next to the target and fills and closes it with
 * write_to_disk_and_close. It then calls the process-wide test hook, if one is set, and finally
 * replaces the target with replace_file. On the read side, read_limited opens the file and
 * read_open_file enforces the limit twice: first from the size fstat reports for a regular file,
 * then again while reading. byte_size_text formats both sizes for the FileTooLargeError message.
 */
#include "brimvale/util/atomic_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "brimvale/util/errors.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/platform.h"

namespace brimvale {
namespace {

// One hook for the whole process, shared by every thread and every write; set_before_rename_hook
// replaces it.
detail::BeforeRenameHook g_before_rename = nullptr;

std::string system_message(int error_number) { return std::strerror(error_number); }

}  // namespace

namespace detail {
void set_before_rename_hook(BeforeRenameHook hook) { g_before_rename = hook; }
}  // namespace detail

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Exclusive creation with a random name instead of mkstemp, so the new file gets the usual
  // permissions (umask) rather than owner-only ones.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path temp_path;
  std::FILE* file = nullptr;
  // Up to 100 random names are tried. Only EEXIST (a name already taken) is worth another try, so
  // any other error stops the loop at once. errno from the last attempt then becomes the reported
  // reason.
  for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
    // For example ".results.csv.00a1…f3.tmp": a dot-prefixed name in the target's own folder,
    // carrying 16 hex digits from the generator.
    temp_path = folder / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
    file = create_new_file(temp_path);
    if (file == nullptr && errno != EEXIST) break;
  }
  if (file == nullptr) {
    throw IoError(fmt::format("Cannot write {}: {}", path.string(), system_message(errno)));
  }
  // The temporary file is removed before throwing. A failure to remove it is ignored, so the
  // reported error stays the write or rename error.
  auto fail = [&](int error_number) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw IoError(fmt::format("Cannot write {}: {}", path.string(), system_message(error_number)));
  };
  if (const int error_number = write_to_disk_and_close(file, bytes); error_number != 0) fail(error_number);
  try {
    // An exception from the hook is rethrown unchanged after the temporary file is removed, so
    // tests see their own exception.
    if (g_before_rename) g_before_rename(temp_path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw;
  }
  // A failed replacement also removes the temporary file and reports the error number returned by
  // replace_file.
  if (const int error_number = replace_file(temp_path, path); error_number != 0) fail(error_number);
}

// The steps are: write, then flush_to_disk, then fclose, and fclose runs even when an earlier step
// failed. With empty bytes fwrite is skipped, because its count of 0 would otherwise be compared
// to a size of 0 anyway.
int write_to_disk_and_close(std::FILE* file, std::string_view bytes) {
  int error_number = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    error_number = errno;
  else if (!flush_to_disk(file))
    error_number = errno;
  // An fclose error is reported only when nothing failed before it, so the first failing step's
  // errno is the one returned.
  if (std::fclose(file) != 0 && error_number == 0) error_number = errno;
  return error_number;
}

namespace {

// The fstat size is trusted only for regular files. Pipes and devices do not report a meaningful
// size and fall through to the limit checked inside the read loop.
std::string read_open_file(std::FILE* file, const std::filesystem::path& path, std::uintmax_t max_bytes,
                           std::string_view kind) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > max_bytes)
    throw_too_large(path, static_cast<std::uintmax_t>(info.st_size), max_bytes, kind);
  std::string out;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // A file that grows while it is read, or one whose size the system does not tell.
    if (out.size() + n > max_bytes) throw_too_large(path, out.size() + n, max_bytes, kind);
    out.append(buffer, n);
  }
  // fread returning 0 means either end of file or an error; ferror tells the two apart.
  if (std::ferror(file) != 0) throw IoError(fmt::format("Cannot read {}", path.string()));
  return out;
}

std::string read_limited(const std::filesystem::path& path, std::uintmax_t max_bytes, std::string_view kind) {
  std::FILE* file = open_file(path, "rb");
  if (!file) throw IoError(fmt::format("Cannot read {}: {}", path.string(), system_message(errno)));
  // The file is closed on the success path and before any Error is rethrown.
  try {
    std::string out = read_open_file(file, path, max_bytes, kind);
    std::fclose(file);
    return out;
  } catch (const Error&) {
    std::fclose(file);
    throw;
  }
}

}  // namespace

// Example: 1536 is divided once to 1.5, giving "1.5 KiB". 65536 divides evenly to "64 KiB", and
// 1023 stays "1023 bytes". Division stops at TiB, so even larger values are shown as thousands of
// TiB.
std::string byte_size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // A whole value prints without a decimal place; any other value prints with one decimal.
  if (value == static_cast<double>(static_cast<std::uintmax_t>(value)))
    return fmt::format("{} {}", static_cast<std::uintmax_t>(value), kUnits[unit]);
  return fmt::format("{} {}", fixed_text(value, 1), kUnits[unit]);
}

void throw_too_large(const std::filesystem::path& path, std::uintmax_t size, std::uintmax_t max_bytes,
                     std::string_view kind) {
  throw FileTooLargeError(fmt::format("The {} {} is too large ({}; at most {} are read).", kind,
                                      path.filename().string(), byte_size_text(size),
                                      byte_size_text(max_bytes)));
}

std::string read_file_bytes(const std::filesystem::path& path) {
  // The largest uintmax_t stands for "no limit", so neither size check can fire.
  return read_limited(path, std::numeric_limits<std::uintmax_t>::max(), "file");
}

std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes,
                            std::string_view kind) {
  return read_limited(path, max_bytes, kind);
}

}  // namespace brimvale
