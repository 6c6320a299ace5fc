#include "brimvale/audio/wav.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/util/errors.h"
#include "brimvale/util/sound_file_path.h"

namespace brimvale {
namespace {

// What the RIFF chunk headers say, read without trusting them: libsndfile does the real
// reading, this only lets us name an odd sample width and notice a cut-off data chunk, both
// of which libsndfile reports vaguely or not at all.
struct RiffFacts {
  std::optional<int> pcm_bits;             // bits per sample of an integer PCM fmt chunk
  std::optional<uint64_t> data_declared;   // size the data chunk header claims
  std::optional<uint64_t> data_available;  // bytes of it actually present in the file
};

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

RiffFacts inspect_riff(const std::filesystem::path& path) {
  RiffFacts facts;
  std::ifstream in(path, std::ios::binary);
  if (!in) return facts;
  in.seekg(0, std::ios::end);
  const uint64_t file_size = uint64_t(in.tellg());
  in.seekg(0);
  std::array<unsigned char, 12> riff{};
  if (!in.read(reinterpret_cast<char*>(riff.data()), 12)) return facts;
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return facts;
  uint64_t offset = 12;
  // A WAV file has a handful of chunks; the bound keeps a hostile file from looping long.
  for (int chunk = 0; chunk < 4096 && offset + 8 <= file_size; ++chunk) {
    std::array<unsigned char, 8> head{};
    in.seekg(std::streamoff(offset));
    if (!in.read(reinterpret_cast<char*>(head.data()), 8)) break;
    const uint64_t size = le32(head.data() + 4);
    const uint64_t body = offset + 8;
    if (std::memcmp(head.data(), "fmt ", 4) == 0 && size >= 16) {
      std::array<unsigned char, 40> fmt_body{};
      const auto wanted = std::streamsize(std::min<uint64_t>(size, fmt_body.size()));
      if (!in.read(reinterpret_cast<char*>(fmt_body.data()), wanted)) break;
      const uint16_t tag = le16(fmt_body.data());
      const int bits = le16(fmt_body.data() + 14);
      bool pcm = tag == 1;
      if (tag == 0xFFFE && size >= 40) {
        // Extensible header: the first two bytes of the sub-format GUID hold the format tag.
        pcm = le16(fmt_body.data() + 24) == 1;
      }
      if (pcm) facts.pcm_bits = bits;
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      facts.data_declared = size;
      facts.data_available = body >= file_size ? 0 : std::min<uint64_t>(size, file_size - body);
      break;
    }
    offset = body + size + (size & 1);  // chunks are padded to even length
  }
  return facts;
}

std::string file_label(const std::filesystem::path& path) {
  return reinterpret_cast<const char*>(path.filename().u8string().c_str());
}

std::string encoding_name(int subtype) {
  switch (subtype) {
    case SF_FORMAT_FLOAT:
      return "32-bit float samples";
    case SF_FORMAT_DOUBLE:
      return "64-bit float samples";
    case SF_FORMAT_IMA_ADPCM:
      return "IMA ADPCM compression";
    case SF_FORMAT_MS_ADPCM:
      return "Microsoft ADPCM compression";
    case SF_FORMAT_ULAW:
      return "u-law compression";
    case SF_FORMAT_ALAW:
      return "A-law compression";
    case SF_FORMAT_GSM610:
      return "GSM 6.10 compression";
    default:
      return fmt::format("non-PCM encoding 0x{:04x}", subtype);
  }
}

[[noreturn]] void unsupported_width(int bits) {
  throw ValueError(fmt::format("Unsupported sample width: {} bit", bits));
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

namespace detail {

PcmRecording read_pcm_recording(const std::filesystem::path& path) {
  const std::string name = file_label(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw NotFoundError(fmt::format("WAV file not found: {}", name));
  }
  const RiffFacts facts = inspect_riff(path);
  // The width a reader of integer PCM takes: whole bytes per sample (12-bit data in a
  // 16-bit container is 16-bit).
  if (facts.pcm_bits) {
    const int width_bytes = (*facts.pcm_bits + 7) / 8;
    if (width_bytes < 1 || width_bytes > 4) unsupported_width(width_bytes * 8);
  }

  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(open_sound_file(path, SFM_READ, &info));
  if (!file) {
    throw FormatError(fmt::format("Cannot read WAV file {}: {}", name, sf_strerror(nullptr)));
  }
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
    throw FormatError(fmt::format("Cannot read WAV file {}: not a RIFF WAVE file", name));
  }
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  int shift = 0;    // libsndfile hands every width left-aligned in 32 bits
  float scale = 0;  // full-scale value of the width
  switch (subtype) {
    case SF_FORMAT_PCM_U8:
      shift = 24;
      scale = 128.0f;
      break;
    case SF_FORMAT_PCM_16:
      shift = 16;
      scale = 32768.0f;
      break;
    case SF_FORMAT_PCM_24:
      shift = 8;
      scale = 8388608.0f;
      break;
    case SF_FORMAT_PCM_32:
      shift = 0;
      scale = 2147483648.0f;
      break;
    case SF_FORMAT_PCM_S8:
      unsupported_width(8);  // a WAV file stores 8-bit samples unsigned; signed is not WAV
    default:
      throw FormatError(fmt::format("Cannot read WAV file {}: {} is not supported, only integer PCM", name,
                                    encoding_name(subtype)));
  }
  if (info.channels < 1) throw FormatError(fmt::format("Cannot read WAV file {}: no channels", name));
  if (info.samplerate < 1)
    throw FormatError(fmt::format("Cannot read WAV file {}: invalid sample rate", name));
  if (facts.data_declared && facts.data_available && *facts.data_available < *facts.data_declared) {
    throw FormatError(
        fmt::format("Cannot read WAV file {}: the file is truncated ({} of {} data bytes present)", name,
                    *facts.data_available, *facts.data_declared));
  }

  const int channels = info.channels;
  const auto frames = static_cast<uint64_t>(info.frames);
  if (frames > MAX_RECORDING_FRAMES) {
    throw FileTooLargeError(fmt::format(
        "Cannot read WAV file {}: the recording is too long ({} sample frames, {} minutes at {} Hz; at most "
        "{} "
        "sample frames are analysed)",
        name, frames, frames / uint64_t(info.samplerate) / 60, info.samplerate, MAX_RECORDING_FRAMES));
  }
  PcmRecording out;
  out.rate_hz = info.samplerate;
  out.channels = channels;
  // Reserved, not filled: every sample is appended once, converted block by block (zeroing
  // the whole recording first would cost a pass over it for nothing).
  out.samples.reserve(frames);

  // Read in blocks so the integer frames never exist for the whole file at once.
  constexpr sf_count_t kBlockFrames = 16384;
  std::vector<int> block(size_t(kBlockFrames) * size_t(channels));
  std::vector<float> converted(static_cast<size_t>(kBlockFrames));
  uint64_t done = 0;
  const float channel_count = float(channels);
  // One channel of at most 24 bits: every sample is an integer over the full-scale value, a
  // power of two, so dividing by it is multiplying by its inverse exactly, and the samples'
  // sum is the integers' sum over it: exact in a double, as the mean below needs it.
  const bool integer_mono = channels == 1 && shift >= 8;
  const float inverse_scale = 1.0f / scale;
  int64_t integer_sum = 0;
  while (done < frames) {
    const sf_count_t want = sf_count_t(std::min<uint64_t>(uint64_t(kBlockFrames), frames - done));
    const sf_count_t got = sf_readf_int(file.get(), block.data(), want);
    if (got <= 0) break;
    if (integer_mono) {
      for (sf_count_t f = 0; f < got; ++f) {
        const int value = block[size_t(f)] >> shift;
        integer_sum += value;
        converted[size_t(f)] = float(value) * inverse_scale;
      }
    } else {
      for (sf_count_t f = 0; f < got; ++f) {
        const int* frame = block.data() + size_t(f) * size_t(channels);
        // Each sample becomes a float before the division, as the widths are defined.
        float sum = float(frame[0] >> shift) / scale;
        for (int c = 1; c < channels; ++c) sum += float(frame[c] >> shift) / scale;
        converted[size_t(f)] = channels == 1 ? sum : sum / channel_count;
      }
    }
    out.samples.insert(out.samples.end(), converted.begin(), converted.begin() + std::ptrdiff_t(got));
    done += uint64_t(got);
  }
  if (done < frames || sf_error(file.get()) != SF_ERR_NO_ERROR) {
    throw FormatError(fmt::format("Cannot read WAV file {}: the sample data ends early ({} of {} frames)",
                                  name, done, frames));
  }

  // Remove the DC offset: the mean is summed in double for accuracy, subtracted in float.
  if (!out.samples.empty()) {
    double total = 0.0;
    if (integer_mono) {
      total = double(integer_sum) / double(scale);
    } else {
      for (float v : out.samples) total += v;
    }
    const float mean = float(total / double(out.samples.size()));
    for (float& v : out.samples) v -= mean;
  }
  return out;
}

}  // namespace detail

std::pair<int, std::vector<float>> _read_pcm(const std::filesystem::path& path) {
  detail::PcmRecording recording = detail::read_pcm_recording(path);
  return {recording.rate_hz, std::move(recording.samples)};
}

}  // namespace brimvale
