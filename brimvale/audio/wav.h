#pragma once
// Reading a recording: integer PCM WAV -> mono float samples in -1..1 without DC offset.
#include <filesystem>
#include <utility>
#include <vector>

namespace brimvale {

// Sample rate in hertz and the mono samples of a PCM WAV file (plain or extensible header,
// 8-bit unsigned or 16/24/32-bit signed). Channels are averaged and the recording's mean is
// removed. Float and compressed encodings, odd sample widths, malformed and truncated files
// fail with a ValueError (FormatError) naming the problem; a missing file with NotFoundError.
std::pair<int, std::vector<float>> _read_pcm(const std::filesystem::path& path);

namespace detail {

struct PcmRecording {
  int rate_hz = 0;
  int channels = 0;
  std::vector<float> samples;
};

// `_read_pcm` that also reports the channel count of the header.
PcmRecording read_pcm_recording(const std::filesystem::path& path);

}  // namespace detail
}  // namespace brimvale
