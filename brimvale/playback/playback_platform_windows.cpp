/*
 * Windows forms of the playback platform functions: SetThreadDescription names the worker thread
 * when kernel32 exports it, and the clip file is made under random 16-hex-digit names in the
 * temporary folder.
 */
#include <fmt/format.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "brimvale/playback/playback.h"
#include "brimvale/playback/playback_platform.h"
#include "brimvale/util/platform.h"

namespace brimvale::detail {

void name_playback_thread() {
  // SetThreadDescription came with Windows 10 1607: looked up, not linked.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Static, so the lookup runs once per process; a null result just leaves the thread unnamed.
  static const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) describe(GetCurrentThread(), L"brimvale-playback");
}

std::filesystem::path create_clip_file() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        folder / fmt::format("{}{:016x}{}", CLIP_PREFIX, random(), CLIP_SUFFIX);
    if (std::FILE* file = create_new_file(candidate)) {
      std::fclose(file);
      return candidate;
    }
    // Only a name that already exists (EEXIST) earns another try, up to 100 in all; any other
    // failure gives up at once and throws.
    if (errno != EEXIST) break;
  }
  throw PlaybackError("The temporary WAV clip could not be created.");
}

}  // namespace brimvale::detail
