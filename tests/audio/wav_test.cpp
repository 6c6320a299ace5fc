#include "brimvale/audio/wav.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/util/errors.h"
#include "brimvale/util/sound_file_path.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

using testing::TempDir;

void put16(std::string& out, unsigned v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A RIFF WAVE file written byte by byte, so every header field can be set, even wrongly.
std::string wav_bytes(int format_tag, int channels, int rate, int bits, const std::string& data,
                      std::optional<uint32_t> declared_data = std::nullopt) {
  const int block_align = channels * ((bits + 7) / 8);
  std::string fmt;
  put16(fmt, unsigned(format_tag));
  put16(fmt, unsigned(channels));
  put32(fmt, uint32_t(rate));
  put32(fmt, uint32_t(rate * block_align));
  put16(fmt, unsigned(block_align));
  put16(fmt, unsigned(bits));
  std::string body = "WAVEfmt ";
  put32(body, uint32_t(fmt.size()));
  body += fmt + "data";
  put32(body, declared_data.value_or(uint32_t(data.size())));
  body += data;
  if (data.size() % 2 == 1) body.push_back('\0');
  std::string file = "RIFF";
  put32(file, uint32_t(body.size()));
  return file + body;
}

struct WidthCase {
  int bits;
  std::string data;             // three samples whose integer values add up to zero
  std::vector<float> expected;  // so the mean removal leaves them as converted
};

TEST(ReadPcm, ConvertsEveryWidthExactly) {
  const std::vector<WidthCase> cases = {
      {8, std::string("\x00\xFF\x81", 3), {-1.0f, 127.0f / 128.0f, 1.0f / 128.0f}},
      {16, std::string("\x00\x80\xFF\x7F\x01\x00", 6), {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
      // 00 00 80 is -8388608 (bit 23 set), FF FF 7F is 8388607.
      {24,
       std::string("\x00\x00\x80\xFF\xFF\x7F\x01\x00\x00", 9),
       {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
      // 2147483647 becomes the float 2^31 before the division, so exactly 1.0.
      {32, std::string("\x00\x00\x00\x80\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 12), {-1.0f, 1.0f, 0.0f}},
  };
  // In a folder named with letters outside any ANSI code page: Windows reads it by its wide path.
  TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Prüfung_ÆØÅ");
  std::filesystem::create_directory(folder);
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto path = folder / fmt::format("w{}.wav", c.bits);
    testing::write_bytes(path, wav_bytes(1, 1, 8000, c.bits, c.data));
    const auto [rate, samples] = _read_pcm(path);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(samples, c.expected);
  }
}

// Mono recordings with an offset, longer than one read block: every width gives the samples
// a plain reading gives (the integer over the full-scale value, less the mean summed in
// double in file order), to the bit.
TEST(ReadPcm, RemovesTheMeanOfLongMonoRecordingsExactly) {
  TempDir dir;
  for (const int bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    const int bytes = bits / 8;
    const double scale = std::ldexp(1.0, bits - 1);
    std::string data;
    std::vector<float> plain;
    uint32_t state = 12345;
    for (int i = 0; i < 40000; ++i) {
      state = state * 1664525u + 1013904223u;
      // Mostly positive values around a third of full scale.
      const int64_t value = int64_t((state >> 8) % uint32_t(scale * 0.9)) - int64_t(scale * 0.2);
      const uint32_t stored = bits == 8 ? uint32_t(value + 128) : uint32_t(value);
      for (int b = 0; b < bytes; ++b) data.push_back(char((stored >> (8 * b)) & 0xFF));
      plain.push_back(float(value) / float(scale));
    }
    double total = 0.0;
    for (float v : plain) total += v;
    const float mean = float(total / double(plain.size()));
    for (float& v : plain) v -= mean;
    const auto path = dir.path() / fmt::format("dc{}.wav", bits);
    testing::write_bytes(path, wav_bytes(1, 1, 8000, bits, data));
    EXPECT_EQ(_read_pcm(path).second, plain);
  }
}

TEST(ReadPcm, ConstantEightBitMidpointAndOpposedStereoChannelsGiveSilence) {
  TempDir dir;
  testing::write_bytes(dir / "mid.wav", wav_bytes(1, 1, 8000, 8, std::string(101, '\x80')));
  EXPECT_EQ(_read_pcm(dir / "mid.wav").second, std::vector<float>(101, 0.0f));

  // +0.5 and -0.5 in every frame (16-bit 16384 and -16384).
  std::string frames;
  for (int i = 0; i < 50; ++i) frames += std::string("\x00\x40\x00\xC0", 4);
  testing::write_bytes(dir / "stereo.wav", wav_bytes(1, 2, 11025, 16, frames));
  const detail::PcmRecording stereo = detail::read_pcm_recording(dir / "stereo.wav");
  EXPECT_EQ(stereo.channels, 2);
  EXPECT_EQ(stereo.rate_hz, 11025);
  EXPECT_EQ(stereo.samples, std::vector<float>(50, 0.0f));
}

TEST(ReadPcm, ReadsExtensibleHeaderAndRemovesDcOffset) {
  TempDir dir;
  const auto path = dir / "ext.wav";
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = 2;
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
  SNDFILE* file = brimvale::open_sound_file(path, SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // Left 0.25 + ramp, right 0.75 + ramp (24-bit integers): the mean of the channels is
  // 0.5 + ramp, and the recording mean (0.5 + mean ramp) is removed.
  std::vector<int> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back((2097152 + i * 256) * 256);  // libsndfile takes left-aligned 32-bit ints
    frames.push_back((6291456 + i * 256) * 256);
  }
  ASSERT_EQ(sf_writef_int(file, frames.data(), 4), 4);
  sf_close(file);
  const detail::PcmRecording rec = detail::read_pcm_recording(path);
  EXPECT_EQ(rec.channels, 2);
  ASSERT_EQ(rec.samples.size(), 4u);
  const float step = 256.0f / 8388608.0f;
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(rec.samples[size_t(i)], (float(i) - 1.5f) * step);
}

TEST(ReadPcm, RefusesWhatIsNotIntegerPcm) {
  TempDir dir;
  struct Refusal {
    std::string name;
    std::string bytes;
    std::string message_part;
  };
  std::string float_data(40, '\0');
  const std::vector<Refusal> refusals = {
      {"float.wav", wav_bytes(3, 1, 8000, 32, float_data), "32-bit float samples is not supported"},
      {"w40.wav", wav_bytes(1, 1, 8000, 40, std::string(50, '\x01')), "Unsupported sample width: 40 bit"},
      {"w64.wav", wav_bytes(1, 1, 8000, 64, std::string(80, '\x01')), "Unsupported sample width: 64 bit"},
      {"truncated.wav", wav_bytes(1, 1, 8000, 16, std::string(2000, '\x01'), 4000), "truncated"},
      {"nochannels.wav", wav_bytes(1, 0, 8000, 16, std::string(20, '\x01')), "Cannot read WAV file"},
      {"text.wav", "this is not a wave file at all", "Cannot read WAV file text.wav"},
      {"empty.wav", "", "Cannot read WAV file empty.wav"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    testing::write_bytes(dir / r.name, r.bytes);
    try {
      _read_pcm(dir / r.name);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(r.message_part), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(_read_pcm(dir / "missing.wav"), NotFoundError);
}

TEST(ReadPcm, RealRecordingsReadOrAreRefused) {
  BRIMVALE_REQUIRE_REALDATA();
  const auto audio = testing::realdata_dir() / "audio";
  struct Real {
    std::string name;
    int rate;
    size_t samples;
  };
  // auxi chunk before data; LIST chunk after data; 8-bit unsigned with an odd data chunk.
  for (const Real& r : std::vector<Real>{{"ct1ete_10MHz_Ham.wav", 12000, 228352},
                                         {"busysteve_20000217_082424.wav", 8000, 478764},
                                         {"ct1ete_co-58.wav", 8000, 1470739}}) {
    SCOPED_TRACE(r.name);
    const auto [rate, samples] = _read_pcm(audio / r.name);
    EXPECT_EQ(rate, r.rate);
    ASSERT_EQ(samples.size(), r.samples);
    double sum = 0.0, peak = 0.0;
    for (float v : samples) {
      sum += v;
      peak = std::max(peak, double(std::abs(v)));
    }
    EXPECT_LT(std::abs(sum / double(samples.size())), 1e-6);
    EXPECT_GT(peak, 0.01);
    EXPECT_LE(peak, 2.0);
  }
  try {
    _read_pcm(audio / "ct1ete_KKS-1.wav");
    ADD_FAILURE() << "ADPCM accepted";
  } catch (const FormatError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "Cannot read WAV file ct1ete_KKS-1.wav: IMA ADPCM compression is not supported, only integer PCM");
  }
}

}  // namespace
}  // namespace brimvale
