#pragma once
// What differs between Linux and Windows, one function each. The forms live side by side in
// platform_posix.cpp and platform_windows.cpp (the build takes one); the rest of the program
// calls these without knowing the system.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brimvale {

// fopen by path, any letter in it (Windows: through the wide path, not the ANSI code page).
// nullptr with errno set when it cannot be opened.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Creates `path` for binary writing; refused with errno EEXIST when it exists already
// (Windows' C runtime ignores fopen's "x" mode). nullptr with errno set on failure.
std::FILE* create_new_file(const std::filesystem::path& path);

// Opens `path` for binary writing, created or emptied; on Linux never through a symbolic link
// put in its place. nullptr with errno set on failure.
std::FILE* open_file_for_writing(const std::filesystem::path& path);

// Flushes a file written through `file` and forces it to the storage device; false with errno.
bool flush_to_disk(std::FILE* file);

// Puts `source` in the place of `target` in one step, an existing target replaced, and makes
// that durable. 0, or the errno value of the failure.
int replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `source` to `target`, an existing target replaced, also onto another drive or file
// system (copied, then the source deleted; the modification time goes with it). 0, or the
// errno value of the failure.
int move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether the system's file calls refuse `path` for its length: on Windows a full path of
// MAX_PATH characters or more (the ordinary calls stop there); never on Linux, whose limit
// is far beyond any working folder.
bool path_too_long(const std::filesystem::path& path);

// Where `path` really is: through every link on the way (symbolic links, and junctions on
// Windows), absolute and normal. A missing last part is taken as it stands; `error` is set
// when the location cannot be found.
std::filesystem::path real_location(const std::filesystem::path& path, std::error_code& error);

// A file's last access and modification times, in nanoseconds since 1970-01-01 UTC.
struct FileTimes {
  std::int64_t accessed_ns = 0;
  std::int64_t modified_ns = 0;
};

// The times of a file, or nothing when it cannot be asked; setting them returns false on failure.
std::optional<FileTimes> file_times(const std::filesystem::path& path);
bool set_file_times(const std::filesystem::path& path, const FileTimes& times);

// Broken-down UTC and local time of a time_t.
std::tm utc_time(std::time_t seconds);
std::tm local_time(std::time_t seconds);

// An environment variable as a path (its text is taken in the system's own encoding), or
// nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder: USERPROFILE on Windows; HOME, then the password database elsewhere.
std::optional<std::filesystem::path> system_home_folder();

// Processor cores this process may run on (the affinity mask, so a limit set with
// limit_processor_cores counts), at least 1.
unsigned available_cores();

// Keeps this process on at most `cores` of the cores it may run on; false when the system
// does not allow it.
bool limit_processor_cores(unsigned cores);

// Whether standard output and standard error both go to a terminal (a console on Windows).
bool output_is_terminal();

// Width of the terminal that standard error goes to, in characters, or nothing.
std::optional<size_t> terminal_columns();

// The command line's arguments as UTF-8 (Windows hands main() ANSI text, which loses letters
// outside the code page); on Windows the console is also set to show UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output and standard error written a buffer at a time; the program flushes them
// after each message. Windows' runtime writes to a console or a device byte by byte otherwise,
// a system call each; elsewhere the C library buffers already.
void buffer_console_output();

// Gives the allocator the process-wide shape for analysing recordings one after the other,
// and later gives the spare memory back; nothing where the allocator has no such settings.
void tune_allocator_for_recordings();
void release_spare_memory();

}  // namespace brimvale
