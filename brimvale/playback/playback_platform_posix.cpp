/*
 * Linux forms of the playback platform functions: pthread_setname_np names the worker thread, and
 * mkstemps creates the clip file exclusively under a unique name; its descriptor is closed at
 * once, so the path of an empty file is returned.
 */
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "brimvale/playback/playback.h"
#include "brimvale/playback/playback_platform.h"

namespace brimvale::detail {

void name_playback_thread() {
  // Linux keeps 15 characters of a thread's name.
  const std::string name = std::string(PLAYBACK_THREAD_NAME).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

std::filesystem::path create_clip_file() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  std::string pattern = (folder / fmt::format("{}XXXXXX{}", CLIP_PREFIX, CLIP_SUFFIX)).string();
  // The suffix length keeps mkstemps off the trailing ".wav"; it rewrites the six X's in place, so
  // pattern ends up holding the name it chose.
  const int fd = mkstemps(pattern.data(), int(std::char_traits<char>::length(CLIP_SUFFIX)));
  if (fd < 0) {
    throw PlaybackError(fmt::format("The temporary WAV clip could not be created: {}",
                                    std::generic_category().message(errno)));
  }
  close(fd);
  return pattern;
}

}  // namespace brimvale::detail
