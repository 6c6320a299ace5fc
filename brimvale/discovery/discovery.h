#pragma once
// Finding the recordings of a working folder by their file names.
#include <filesystem>
#include <string_view>
#include <vector>

#include "brimvale/util/datetime.h"

namespace brimvale {

// Whole file name, case-insensitive: six digits, "_", six digits, ".wav".
inline constexpr std::string_view WAV_NAME = R"(^(?P<stamp>\d{6}_\d{6})\.wav$)";

// True when the file name (last path component) matches WAV_NAME.
bool is_recording_name(std::string_view filename);

// Start of the recording from its name (YYMMDD_HHMMSS; years 69-99 are 1969-1999,
// 00-68 are 2000-2068). ValueError "Invalid WAV filename: {name}" for another name,
// DateParseError for a stamp that is no real date and time.
LocalDateTime recording_datetime(const std::filesystem::path& path);

// The recordings directly inside `folder`, ordered by start time, then lower-case name.
// IoError when the folder cannot be listed, or when a recording's path is too long for the
// system's file calls (Windows' MAX_PATH), naming that file.
std::vector<std::filesystem::path> discover_wavs(const std::filesystem::path& folder);

}  // namespace brimvale
