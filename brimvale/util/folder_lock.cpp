#include "brimvale/util/folder_lock.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#endif

namespace brimvale {
namespace {

namespace fs = std::filesystem;

enum class LockResult { Taken, Held, Failed };

// ---- the platform's forms, side by side

#ifdef _WIN32

// The lock covers one byte far beyond the file's text: Windows locks are mandatory, and a
// lock over the text would keep other programs from reading who holds the folder.
constexpr DWORD kLockOffset = 0xFFFFFFFF;

std::string last_error_text() { return fmt::format("Windows error {}", GetLastError()); }

LockResult open_locked(const fs::path& file, FolderLock::Handle& handle, std::string& failure) {
  // The reparse-point flag opens a link planted under the lock file's name, never its target.
  HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    failure = last_error_text();
    return LockResult::Failed;
  }
  OVERLAPPED range{};
  range.Offset = kLockOffset;
  if (!LockFileEx(opened, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD code = GetLastError();
    failure = last_error_text();
    CloseHandle(opened);
    return code == ERROR_LOCK_VIOLATION ? LockResult::Held : LockResult::Failed;
  }
  handle = reinterpret_cast<FolderLock::Handle>(opened);
  return LockResult::Taken;
}

void write_holder(FolderLock::Handle handle, std::string_view text) {
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  DWORD written = 0;
  LARGE_INTEGER start{};
  if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    SetEndOfFile(file);
}

void close_lock(FolderLock::Handle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

unsigned long process_id() { return GetCurrentProcessId(); }

std::string host_name() {
  const char* name = std::getenv("COMPUTERNAME");
  return name ? std::string(name) : std::string("unknown host");
}

#else

LockResult open_locked(const fs::path& file, FolderLock::Handle& handle, std::string& failure) {
  // No link is followed: a link planted under the lock file's name would have the holder's
  // line written into its target. Close-on-exec keeps programs started from the window (the
  // file manager, an editor) from inheriting the lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    failure = std::strerror(errno);
    return LockResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    failure = std::strerror(code);
    ::close(fd);
    return code == EWOULDBLOCK ? LockResult::Held : LockResult::Failed;
  }
  handle = fd;
  return LockResult::Taken;
}

void write_holder(FolderLock::Handle handle, std::string_view text) {
  const int fd = static_cast<int>(handle);
  // The line is for people only; a failure to write it leaves the lock as good as ever.
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
    const auto written = ::pwrite(fd, text.data(), text.size(), 0);
}

void close_lock(FolderLock::Handle handle) { ::close(static_cast<int>(handle)); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown host";
  return name;
}

#endif

// ---- one lock per folder and process

std::mutex g_registry_mutex;
std::map<fs::path, std::weak_ptr<FolderLock>> g_registry;

fs::path registry_key(const fs::path& folder) {
  std::error_code error;
  fs::path key = fs::weakly_canonical(fs::absolute(folder, error), error);
  return error ? folder.lexically_normal() : key;
}

}  // namespace

FolderLock::~FolderLock() {
  // The entry goes only once the file is closed: until then a new lock of the same folder in
  // this process waits for this one's last moment instead of being refused by it.
  std::lock_guard guard(g_registry_mutex);
  close_lock(handle_);
  if (auto it = g_registry.find(folder_); it != g_registry.end() && it->second.expired())
    g_registry.erase(it);
}

std::shared_ptr<FolderLock> lock_working_folder(const fs::path& folder, std::string_view program) {
  const fs::path key = registry_key(folder);
  std::unique_lock guard(g_registry_mutex);
  for (auto it = g_registry.find(key); it != g_registry.end(); it = g_registry.find(key)) {
    if (auto held = it->second.lock()) return held;
    // The last holder is on its way out and closes its file under the registry's lock.
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
  }
  FolderLock::Handle handle{};
  std::string failure;
  const fs::path file = key / std::string(FOLDER_LOCK_FILENAME);
  switch (open_locked(file, handle, failure)) {
    case LockResult::Held:
      return nullptr;
    case LockResult::Failed:
      throw IoError(fmt::format("Cannot lock the folder {}: {}", key.string(), failure));
    case LockResult::Taken:
      break;
  }
  write_holder(handle, fmt::format("{}, process {} on {}\n", program, process_id(), host_name()));
  auto lock = std::make_shared<FolderLock>(key, handle);
  g_registry[key] = lock;
  return lock;
}

std::string folder_lock_holder(const fs::path& folder) {
  try {
    return std::string(strip(read_file_bytes(folder / std::string(FOLDER_LOCK_FILENAME), 4096, "lock file")));
  } catch (const Error&) {
    return {};
  }
}

}  // namespace brimvale
