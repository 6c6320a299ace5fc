// The Linux forms of the functions in platform.h.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#endif

#include "brimvale/util/platform.h"
#include "brimvale/util/text.h"

namespace brimvale {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* create_new_file(const std::filesystem::path& path) {
  // "e": close-on-exec, so a program started meanwhile does not hold the file open.
  return std::fopen(path.c_str(), "wbxe");
}

std::FILE* open_file_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

int replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) return errno;
  // The rename itself is made durable through the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return 0;
}

int move_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::rename(source, target, error);
  if (error != std::errc::cross_device_link) return error.value();
  // Another file system: a copy that keeps the modification time, then the source deleted.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return error.value();
  const auto modified = fs::last_write_time(source, error);
  if (!error) fs::last_write_time(target, modified, error);
  if (!error) fs::remove(source, error);
  return error.value();
}

bool path_too_long(const std::filesystem::path&) { return false; }

std::filesystem::path real_location(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::weakly_canonical(path, error);
}

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const timespec& time) { return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; };
  return FileTimes{ns(info.st_atim), ns(info.st_mtim)};
}

bool set_file_times(const std::filesystem::path& path, const FileTimes& times) {
  auto spec = [](std::int64_t ns) {
    timespec out{};
    out.tv_sec = static_cast<time_t>(ns / 1000000000);
    out.tv_nsec = static_cast<long>(ns % 1000000000);
    if (out.tv_nsec < 0) {
      out.tv_nsec += 1000000000;
      --out.tv_sec;
    }
    return out;
  };
  const timespec both[2] = {spec(times.accessed_ns), spec(times.modified_ns)};
  return ::utimensat(AT_FDCWD, path.c_str(), both, 0) == 0;
}

std::tm utc_time(std::time_t seconds) {
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

std::tm local_time(std::time_t seconds) {
  std::tm out{};
  localtime_r(&seconds, &out);
  return out;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return path_from_utf8(value);
}

std::optional<std::filesystem::path> system_home_folder() {
  if (auto home = environment_path("HOME")) return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return path_from_utf8(entry->pw_dir);
  return std::nullopt;
}

unsigned available_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return unsigned(std::max(1, CPU_COUNT(&cores)));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool limit_processor_cores(unsigned cores) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof current, &current) != 0) return false;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  return sched_setaffinity(0, sizeof limited, &limited) == 0;
}

bool output_is_terminal() { return isatty(STDERR_FILENO) && isatty(STDOUT_FILENO); }

std::optional<size_t> terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void buffer_console_output() {}

// glibc raises its mmap threshold to the size of each large block freed, and its trim
// threshold with it, and gives every thread an arena of its own; a freed recording (tens of
// MB) then stays in the allocator, once per worker thread. One arena for all threads lets the
// next recording reuse the memory the last one freed, whichever thread frees or takes it; a
// fixed mmap threshold of 32 MiB keeps the blocks of an ordinary recording there (a block
// mapped afresh for every recording costs a page fault per 4 KiB when it is first written,
// which took a seventh of the analysis time), while longer recordings are mapped and given
// back when freed. The trim threshold is as high for the same reason: with a few MB, the top
// of the heap went back to the system whenever a recording's envelopes and curves were freed,
// and the next recording faulted it all in again (a tenth of the time at 8 kHz). What a run
// keeps that way is the memory of the two recordings in flight, which its peak holds anyway;
// it is given back by release_spare_memory, which a process that goes on after the run
// calls (a command-line run ends its process instead, which is quicker).
//
// The next megabytes of the heap are then advised for huge pages (2 MiB on x86-64) before
// anything touches them: the recordings' samples and curves are passed over again and again,
// and with 4 KiB pages their address translations alone took about a twentieth of the time.
// The heap grows into them as the recordings come; untouched, they cost no memory.
void tune_allocator_for_recordings() {
#ifdef __GLIBC__
  static const bool once = mallopt(M_ARENA_MAX, 1) != 0 && mallopt(M_MMAP_THRESHOLD, 32 << 20) != 0 &&
                           mallopt(M_TRIM_THRESHOLD, 64 << 20) != 0;
  (void)once;
  // Two blocks just below the mmap threshold come from the heap, one after the other; freed,
  // they stay there as its free top.
  constexpr size_t kBlock = (30u << 20);
  void* blocks[2] = {std::malloc(kBlock), std::malloc(kBlock)};
  for (void* block : blocks) {
    if (!block) continue;
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + kBlock) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  for (void* block : blocks) std::free(block);
#endif
}

void release_spare_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace brimvale
