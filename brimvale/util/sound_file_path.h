#pragma once
// libsndfile's open by path, any letter in it: its narrow form goes through the ANSI code page
// on Windows, so there the wide form is taken. Only for modules that link libsndfile.
#ifdef _WIN32
#include <windows.h>
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include <sndfile.h>

#include <filesystem>

namespace brimvale {

inline SNDFILE* open_sound_file(const std::filesystem::path& path, int mode, SF_INFO* info) {
#ifdef _WIN32
  return sf_wchar_open(path.c_str(), mode, info);
#else
  return sf_open(path.c_str(), mode, info);
#endif
}

}  // namespace brimvale
