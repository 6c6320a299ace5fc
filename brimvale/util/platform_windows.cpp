// The Windows forms of the functions in platform.h.
// <windows.h> first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brimvale/util/platform.h"

namespace brimvale {
namespace {

// The errno value closest to a Windows error, so that callers report both systems alike.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

std::string utf8_of(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<size_t>(length - 1));
  return out;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
}

std::FILE* create_new_file(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
}

std::FILE* open_file_for_writing(const std::filesystem::path& path) { return open_file(path, "wb"); }

bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
    errno = errno_of(GetLastError());
    return false;
  }
  return true;
}

int replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // std::rename refuses an existing target here; write-through returns once the move is on disk.
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return errno_of(GetLastError());
}

int move_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Onto another drive the system copies (times included) and then deletes the source itself.
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return 0;
  return errno_of(GetLastError());
}

bool path_too_long(const std::filesystem::path& path) {
  std::error_code error;
  const std::wstring full = std::filesystem::absolute(path, error).native();
  // The \\?\ form is exempt from the limit.
  if (error || full.starts_with(L"\\\\?\\")) return false;
  return full.size() >= MAX_PATH;
}

namespace {

// The path an open handle really stands for, in its ordinary form (without \\?\).
std::optional<std::wstring> final_path(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
  if (length >= buffer.size()) {
    buffer.resize(length);
    length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
  }
  if (length == 0 || length >= buffer.size()) return std::nullopt;
  buffer.resize(length);
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buffer.substr(8);
  if (buffer.starts_with(L"\\\\?\\")) return buffer.substr(4);
  return buffer;
}

}  // namespace

std::filesystem::path real_location(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // Opening follows every link; the handle then knows the file it reached.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Only a last part that is not there at all stands as it is; a link whose target is
    // missing is there, and where it leads is unknown.
    if (code == ERROR_FILE_NOT_FOUND && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        path.has_filename() && path.has_parent_path()) {
      std::filesystem::path parent = real_location(std::filesystem::absolute(path).parent_path(), error);
      return error ? std::filesystem::path() : parent / path.filename();
    }
    error = std::error_code(errno_of(code), std::generic_category());
    return {};
  }
  const auto found = final_path(handle);
  CloseHandle(handle);
  if (!found) {
    error = std::error_code(errno_of(GetLastError()), std::generic_category());
    return {};
  }
  return std::filesystem::path(*found);
}

namespace {

// FILETIME counts 100 ns steps from 1601-01-01.
constexpr std::int64_t kFileTimeToUnix = 116444736000000000LL;

std::int64_t unix_ns(const FILETIME& time) {
  const std::int64_t ticks = (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - kFileTimeToUnix) * 100;
}

FILETIME file_time(std::int64_t ns) {
  const std::int64_t ticks = ns / 100 + kFileTimeToUnix;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileTimes{unix_ns(data.ftLastAccessTime), unix_ns(data.ftLastWriteTime)};
}

bool set_file_times(const std::filesystem::path& path, const FileTimes& times) {
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FILETIME accessed = file_time(times.accessed_ns), modified = file_time(times.modified_ns);
  const bool done = SetFileTime(handle, nullptr, &accessed, &modified) != 0;
  CloseHandle(handle);
  return done;
}

std::tm utc_time(std::time_t seconds) {
  std::tm out{};
  gmtime_s(&out, &seconds);
  return out;
}

std::tm local_time(std::time_t seconds) {
  std::tm out{};
  localtime_s(&out, &seconds);
  return out;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  // The process's own wide block: in a program with a narrow main the runtime's wide copy is
  // made from the ANSI one and loses the letters outside the code page.
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed <= 1) return std::nullopt;  // unset or empty
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> system_home_folder() { return environment_path("USERPROFILE"); }

unsigned available_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return unsigned(std::max(1, __builtin_popcountll(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool limit_processor_cores(unsigned cores) {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  DWORD_PTR limited = 0;
  unsigned taken = 0;
  for (unsigned cpu = 0; cpu < 8 * sizeof(DWORD_PTR) && taken < cores; ++cpu) {
    const DWORD_PTR bit = DWORD_PTR(1) << cpu;
    if (process & bit) {
      limited |= bit;
      ++taken;
    }
  }
  return limited != 0 && SetProcessAffinityMask(GetCurrentProcess(), limited);
}

bool output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

std::optional<size_t> terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<size_t>(columns);
}

// The console's output code page before the tool set UTF-8.
static UINT g_console_code_page = 0;

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The code page belongs to the console, not to this process: the user's window gets its
  // own back when the tool ends.
  g_console_code_page = GetConsoleOutputCP();
  if (g_console_code_page != 0 && g_console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit([] { SetConsoleOutputCP(g_console_code_page); });
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(utf8_of(wide[i]));
  LocalFree(wide);
  return out;
}

void buffer_console_output() {
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 14);
}

// The Windows heap has no settings like these; it gives freed large blocks back at once (the
// command line keeps them itself: apps/veltrane-cli/kept_blocks.cpp).
void tune_allocator_for_recordings() {}
void release_spare_memory() {}

}  // namespace brimvale
