#pragma once
// Opening integer PCM WAV files for playback: the clip cutter and the sound output share it.
#include <filesystem>
#include <memory>
#include <string>

#include "brimvale/util/sound_file_path.h"

namespace brimvale::detail {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

enum class WavProblem {
  none,
  unreadable,    // missing, not a RIFF WAVE file, malformed or cut off in its header
  not_pcm,       // float samples or a compressed encoding
  invalid_rate,  // a sample rate of zero
};

struct PcmWav {
  SndfilePtr file;
  SF_INFO info{};
  int sample_bytes = 0;  // 1 (unsigned), 2, 3 or 4
  WavProblem problem = WavProblem::none;

  int frame_bytes() const { return sample_bytes * info.channels; }
};

// Opens `path` for reading; `problem` says why it cannot be played (then `file` is empty).
PcmWav open_pcm_wav(const std::filesystem::path& path);

// Creates (or empties) an integer PCM WAV file with the channels, rate and width of `layout`;
// empty when that fails.
SndfilePtr create_pcm_wav(const std::filesystem::path& path, const SF_INFO& layout);

// The last path component as UTF-8 text, for messages.
std::string file_label(const std::filesystem::path& path);

}  // namespace brimvale::detail
