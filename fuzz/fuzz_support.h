#pragma once
// Shared pieces of the fuzz targets: a scratch folder of the fuzzing process (on tmpfs when
// TMPDIR points there), files written from the fuzzer's bytes, and splitting one input into
// the several files a reader takes together.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::fuzz {

// A folder of this process, created on first use and removed when the process ends.
const std::filesystem::path& scratch_folder();

// An empty folder inside the scratch folder (emptied again on every call).
std::filesystem::path fresh_folder(std::string_view name);

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The input as text.
inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One input cut into at most `count` parts at each line that holds only PART_SEPARATOR; missing
// parts are absent (the reader then sees no such file).
inline constexpr std::string_view PART_SEPARATOR = "\n@@@@\n";
std::vector<std::string_view> split_parts(std::string_view input, size_t count);

// Aborts with a message: a property of the readers that must hold did not.
[[noreturn]] void property_failed(std::string_view what);
#define BRIMVALE_FUZZ_CHECK(condition)                               \
  do {                                                               \
    if (!(condition)) ::brimvale::fuzz::property_failed(#condition); \
  } while (false)

}  // namespace brimvale::fuzz
