#include "brimvale/playback/wav_file.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace brimvale::detail {
namespace {

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// libsndfile refuses a zero sample rate and encodings it does not know with the same vague
// error as a broken file, so a file it refuses is told apart by its own "fmt " chunk.
WavProblem classify_refused(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 12> riff{};
  if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size()) ||
      std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return WavProblem::unreadable;
  }
  // A WAV file has a handful of chunks; the bound keeps a hostile file from looping long.
  for (int chunk = 0; chunk < 1024; ++chunk) {
    std::array<unsigned char, 8> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) break;
    const uint32_t size = le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 26> body{};
      const auto wanted = std::streamsize(std::min<uint32_t>(size, body.size()));
      if (size < 16 || !in.read(reinterpret_cast<char*>(body.data()), wanted)) break;
      uint16_t tag = le16(body.data());
      // Extensible header: the sub-format GUID starts with the real format tag.
      if (tag == 0xFFFE && size >= 26) tag = le16(body.data() + 24);
      if (tag != 1) return WavProblem::not_pcm;
      if (le32(body.data() + 4) == 0) return WavProblem::invalid_rate;
      break;
    }
    in.seekg(std::streamoff(size + (size & 1u)), std::ios::cur);  // chunks are padded to even length
  }
  return WavProblem::unreadable;
}

}  // namespace

std::string file_label(const std::filesystem::path& path) {
  const std::u8string name = path.filename().u8string();
  return {name.begin(), name.end()};
}

PcmWav open_pcm_wav(const std::filesystem::path& path) {
  PcmWav wav;
  wav.file.reset(open_sound_file(path, SFM_READ, &wav.info));
  if (!wav.file) {
    wav.problem = classify_refused(path);
    return wav;
  }
  const int container = wav.info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
    wav.problem = WavProblem::unreadable;
  } else {
    switch (wav.info.format & SF_FORMAT_SUBMASK) {
      case SF_FORMAT_PCM_U8:
        wav.sample_bytes = 1;
        break;
      case SF_FORMAT_PCM_16:
        wav.sample_bytes = 2;
        break;
      case SF_FORMAT_PCM_24:
        wav.sample_bytes = 3;
        break;
      case SF_FORMAT_PCM_32:
        wav.sample_bytes = 4;
        break;
      default:
        wav.problem = WavProblem::not_pcm;
    }
  }
  if (wav.problem == WavProblem::none && wav.info.samplerate <= 0) wav.problem = WavProblem::invalid_rate;
  if (wav.problem != WavProblem::none) wav.file.reset();
  return wav;
}

SndfilePtr create_pcm_wav(const std::filesystem::path& path, const SF_INFO& layout) {
  SF_INFO info{};
  info.samplerate = layout.samplerate;
  info.channels = layout.channels;
  // A plain PCM header whatever the source had: every player reads it.
  info.format = SF_FORMAT_WAV | (layout.format & SF_FORMAT_SUBMASK);
  return SndfilePtr(open_sound_file(path, SFM_WRITE, &info));
}

}  // namespace brimvale::detail
