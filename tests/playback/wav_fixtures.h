#pragma once
// Small WAV files for the playback tests, written and read with libsndfile.
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "brimvale/util/sound_file_path.h"

namespace brimvale::testing {

struct WavLayout {
  int rate;
  int channels;
  int subtype;  // SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, ...
};

struct WavContent {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<int32_t> samples;  // interleaved, left-aligned in 32 bits as libsndfile reads them
};

inline int significant_bits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    default:
      return 32;
  }
}

// Writes `frames` frames of random samples that use every bit of the width (and the extremes)
// and returns them as a reader of the file gets them back.
inline std::vector<int32_t> write_pcm_wav(const std::filesystem::path& path, WavLayout layout, long frames,
                                          unsigned seed = 7) {
  std::mt19937 random(seed);
  const int shift = 32 - significant_bits(layout.subtype);
  std::vector<int32_t> samples(size_t(frames) * size_t(layout.channels));
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<int32_t>(random());
    samples[i] = shift > 0 ? int32_t(uint32_t(value) >> shift << shift) : value;
  }
  if (samples.size() >= 2) {
    samples[0] = INT32_MIN;
    samples[1] = int32_t(uint32_t(INT32_MAX) >> shift << shift);
  }
  SF_INFO info{};
  info.samplerate = layout.rate;
  info.channels = layout.channels;
  info.format = SF_FORMAT_WAV | layout.subtype;
  SNDFILE* file = brimvale::open_sound_file(path, SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + path.string());
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_writef_int(file, samples.data(), frames);
  sf_close(file);
  return samples;
}

inline WavContent read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = brimvale::open_sound_file(path, SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  WavContent content{info.samplerate, info.channels, info.format, {}};
  content.samples.resize(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_int(file, content.samples.data(), info.frames);
  sf_close(file);
  content.samples.resize(size_t(got) * size_t(info.channels));
  return content;
}

}  // namespace brimvale::testing
