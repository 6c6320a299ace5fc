#pragma once
// Per-user folders: the settings, the log and the practice data live below these.
#include <filesystem>
#include <optional>

namespace brimvale {

// The user's home folder (USERPROFILE on Windows, HOME elsewhere, then the password
// database); absent when none can be found.
std::optional<std::filesystem::path> home_folder();

// The folder for per-user program data: %LOCALAPPDATA%, else the home folder, else the
// current folder.
std::filesystem::path local_app_data_folder();

}  // namespace brimvale
