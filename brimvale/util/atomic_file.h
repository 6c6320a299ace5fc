#pragma once
// Files that must never be half-written.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale {

// Writes `bytes` to a unique temporary file in the target's folder, flushes and forces it to
// disk, then renames it over `path` in one step. On any failure the temporary file is
// removed, the previous file stays byte-identical, and IoError is thrown.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to an open file, forces them to disk and closes the file (in every case).
// 0, or the errno of the first step that failed.
int write_to_disk_and_close(std::FILE* file, std::string_view bytes);

// Reads a whole file as bytes; IoError with the path when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// The same for a file of at most `max_bytes`: a larger one fails with FileTooLargeError
// "The {kind} {name} is too large ({size}; at most {limit} are read)." before anything of it is
// read, so that a broken or hostile file cannot take the memory of the program.
std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes,
                            std::string_view kind);

// FileTooLargeError for a file of `size` bytes of which at most `max_bytes` are read.
[[noreturn]] void throw_too_large(const std::filesystem::path& path, std::uintmax_t size,
                                  std::uintmax_t max_bytes, std::string_view kind);

// "812 bytes", "64 KiB", "1.5 MiB", "4 GiB".
std::string byte_size_text(std::uintmax_t bytes);

namespace detail {
// Test seam: when set, called with the temporary path just before the rename; throwing
// from it simulates a failed rename.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp_path);
void set_before_rename_hook(BeforeRenameHook hook);
}  // namespace detail

}  // namespace brimvale
