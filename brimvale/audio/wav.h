#pragma once
// Reading a recording: integer PCM WAV -> mono float samples in -1..1 without DC offset.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace brimvale {

// Contest recordings last minutes. The analysis holds every sample in memory and decodes it
// several dozen times, so a recording of more sample frames than this (over 90 minutes at
// 48 kHz, about 9 hours at 8 kHz) is refused before its samples are read.
inline constexpr std::uint64_t MAX_RECORDING_FRAMES = 1ull << 28;

// Sample rate in hertz and the mono samples of a PCM WAV file (plain or extensible header,
// 8-bit unsigned or 16/24/32-bit signed). Channels are averaged and the recording's mean is
// removed. Float and compressed encodings, odd sample widths, malformed and truncated files
// fail with a ValueError (FormatError) naming the problem, a recording of more than
// MAX_RECORDING_FRAMES with FileTooLargeError; a missing file with NotFoundError.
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
