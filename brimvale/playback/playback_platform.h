#pragma once
// What playback needs of the system, one function each; the Linux and Windows forms sit side
// by side in playback_platform_posix.cpp and playback_platform_windows.cpp.
#include <filesystem>

namespace brimvale::detail {

// Names the calling thread PLAYBACK_THREAD_NAME where the system keeps thread names.
void name_playback_thread();

// A new, empty, uniquely named file "veltrane-playback-*.wav" in the system's temporary
// folder; PlaybackError when none can be made.
std::filesystem::path create_clip_file();

}  // namespace brimvale::detail
