#pragma once
// Files that must never be half-written.
#include <filesystem>
#include <string_view>

namespace brimvale {

// Writes `bytes` to a unique temporary file in the target's folder, flushes and forces it to
// disk, then renames it over `path` in one step. On any failure the temporary file is
// removed, the previous file stays byte-identical, and IoError is thrown.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file as bytes; IoError with the path when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

namespace detail {
// Test seam: when set, called with the temporary path just before the rename; throwing
// from it simulates a failed rename.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp_path);
void set_before_rename_hook(BeforeRenameHook hook);
}  // namespace detail

}  // namespace brimvale
