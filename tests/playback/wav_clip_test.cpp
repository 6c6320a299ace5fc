// Playback ranges, WAV durations and clips cut from a recording.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brimvale/playback/playback.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

using testing::TempDir;

// NaN appears as a roll, as a start and as a duration, and each case shows which check it meets.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- compute_playback_range ----------------------------------------------------------------

struct RangeCase {
  // The stored start and end, the file's duration, the pre- and post-roll, then the bounds after
  // clamping.
  double start, end, duration, pre, post;
  double expected_start, expected_end;
};

TEST(PlaybackRange, ClampsRollsAndFile) {
  // First case: 12 − 3 = 9 and 15.5 + 3 = 18.5. A NaN pre-roll acts as 0 and keeps 30; a post-roll
  // of 12.5 is capped like the pre-roll, so 31 + 10 = 41. A 0.5 s row in a 0.75 s file with no
  // rolls stays as given.
  const RangeCase cases[] = {
      {12.0, 15.5, 60.0, 3.0, 3.0, 9.0, 18.5},    // default rolls
      {1.0, 2.0, 60.0, 3.0, 3.0, 0.0, 5.0},       // pre-roll cut at the start of the file
      {58.0, 59.5, 60.0, 3.0, 3.0, 55.0, 60.0},   // post-roll cut at its end
      {30.0, 31.0, 60.0, 25.0, 3.0, 20.0, 34.0},  // a pre-roll of 25 s acts as 10 s
      {30.0, 31.0, 60.0, 3.0, -2.0, 27.0, 31.0},  // a negative post-roll as 0 s
      {30.0, 31.0, 60.0, kNaN, 12.5, 30.0, 41.0}, {0.0, 0.5, 0.75, 0.0, 0.0, 0.0, 0.5},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " pre " << c.pre << " post " << c.post);
    const PlaybackRange range = compute_playback_range(c.start, c.end, c.duration, c.pre, c.post);
    // Exact equality holds because every expected bound is an exact sum of the inputs.
    EXPECT_EQ(range.start_sec, c.expected_start);
    EXPECT_EQ(range.end_sec, c.expected_end);
    EXPECT_EQ(range.duration_sec(), c.expected_end - c.expected_start);
  }
  // Without rolls given, the result equals the first case's, whose rolls are 3 s each.
  const PlaybackRange defaults = compute_playback_range(12.0, 15.5, 60.0);
  EXPECT_EQ(defaults.start_sec, 9.0);
  EXPECT_EQ(defaults.end_sec, 18.5);
}

TEST(PlaybackRange, ChecksInOrder) {
  struct Case {
    std::optional<double> start, end;
    double duration;
    const char* message;
  };
  // Rows where several checks fail show their order: a missing position comes before a zero
  // duration, an unplayable duration before a negative start, and validity (70 after 60) before
  // the outside check. A start equal to the duration counts as outside, and equal ends as invalid.
  const Case cases[] = {
      {std::nullopt, 2.0, 60.0, "No audio position is stored for this QTC row."},
      {1.0, std::nullopt, 0.0, "No audio position is stored for this QTC row."},  // before the duration
      {1.0, 2.0, 0.0, "The WAV file does not have a playable duration."},
      {-1.0, 2.0, kNaN, "The WAV file does not have a playable duration."},
      {-1.0, 2.0, 60.0, "The stored audio position is invalid."},
      {5.0, 5.0, 60.0, "The stored audio position is invalid."},
      {kNaN, 2.0, 60.0, "The stored audio position is invalid."},
      {70.0, 60.0, 60.0, "The stored audio position is invalid."},  // before the outside check
      {60.0, 61.0, 60.0, "The start position is outside the WAV file."},
      {75.0, 80.0, 60.0, "The start position is outside the WAV file."},
  };
  for (const Case& c : cases) {
    try {
      compute_playback_range(c.start, c.end, c.duration);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const PlaybackError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// ---- wav_duration ---------------------------------------------------------------------------

TEST(WavDuration, FramesOverRate) {
  TempDir dir;
  // 12000 frames at 8000 Hz give 1.5 s.
  testing::write_pcm_wav(dir / "a.wav", {8000, 1, SF_FORMAT_PCM_16}, 12000);
  EXPECT_EQ(wav_duration(dir / "a.wav"), 1.5);
  // 44100 / 4 = 11025 frames; the duration counts frames, so two channels do not halve it to 0.125
  // s.
  testing::write_pcm_wav(dir / "b.wav", {44100, 2, SF_FORMAT_PCM_U8}, 44100 / 4);
  EXPECT_EQ(wav_duration(dir / "b.wav"), 0.25);
  // A data chunk cut short plays as far as it goes.
  std::string bytes = testing::read_bytes(dir / "a.wav");
  // Dropping 8000 bytes of 16-bit mono data removes 4000 frames, which leaves 8000 frames, or 1.0
  // s.
  testing::write_bytes(dir / "cut.wav", bytes.substr(0, bytes.size() - 8000));
  EXPECT_EQ(wav_duration(dir / "cut.wav"), 1.0);
}

TEST(WavDuration, Failures) {
  TempDir dir;
  testing::write_pcm_wav(dir / "float.wav", {8000, 1, SF_FORMAT_FLOAT}, 800);
  testing::write_pcm_wav(dir / "adpcm.wav", {8000, 1, SF_FORMAT_IMA_ADPCM}, 2000);
  testing::write_pcm_wav(dir / "ulaw.wav", {8000, 1, SF_FORMAT_ULAW}, 800);
  testing::write_pcm_wav(dir / "good.wav", {8000, 1, SF_FORMAT_PCM_16}, 800);
  std::string good = testing::read_bytes(dir / "good.wav");
  // 30 bytes end inside the fmt chunk, which in this layout runs to byte 36 (12 + 8 + 16).
  testing::write_bytes(dir / "header cut.wav", good.substr(0, 30));
  std::string rate0 = good;
  // The offset is 12 bytes of RIFF header + 8 of chunk id and size + 2 of format + 2 of channel
  // count = 24.
  rate0.replace(24, 4, std::string(4, '\0'));  // the sample rate field of the fmt chunk
  testing::write_bytes(dir / "rate0.wav", rate0);
  testing::write_bytes(dir / "text.wav", "QTC: 14000 CW 2025-08-09 1200 DL1ABC 1/10\n");

  // Float data gets the same message as the compressed formats. Open failures name only the file,
  // not its folder.
  const std::pair<const char*, const char*> cases[] = {
      {"float.wav", "The WAV compression format is not supported."},
      {"adpcm.wav", "The WAV compression format is not supported."},
      {"ulaw.wav", "The WAV compression format is not supported."},
      {"rate0.wav", "The WAV file does not have a valid sample rate."},
      {"header cut.wav", "The WAV file could not be opened: header cut.wav"},
      {"text.wav", "The WAV file could not be opened: text.wav"},
      {"missing.wav", "The WAV file could not be opened: missing.wav"},
  };
  for (const auto& [name, message] : cases) {
    try {
      wav_duration(dir / name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const PlaybackError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(WavDuration, RefusesRealCompressedRecording) {
  BRIMVALE_REQUIRE_REALDATA();
  // The inner catch checks the exact text and then rethrows, so EXPECT_THROW still sees a
  // PlaybackError.
  EXPECT_THROW(
      {
        try {
          wav_duration(testing::realdata_dir() / "audio" / "ct1ete_KKS-1.wav");
        } catch (const PlaybackError& error) {
          EXPECT_STREQ(error.what(), "The WAV compression format is not supported.");
          throw;
        }
      },
      PlaybackError);
}

// ---- _write_clip ----------------------------------------------------------------------------

struct Layout {
  int channels;
  int subtype;
};

TEST(WriteClip, CopiesFramesExactlyForEveryWidth) {
  // 8192 Hz puts the range ends on exact half frames: 4096.5 and 8190.5 both round to the even
  // frame, where rounding half away from zero would take the next one.
  constexpr int kRate = 8192;
  // The clip is frames 4096 up to but not including 8190, 4094 frames, taken from a 3 s source.
  const PlaybackRange range{4096.5 / kRate, 8190.5 / kRate};
  const Layout layouts[] = {
      {1, SF_FORMAT_PCM_U8}, {2, SF_FORMAT_PCM_U8}, {1, SF_FORMAT_PCM_16}, {2, SF_FORMAT_PCM_16},
      {1, SF_FORMAT_PCM_24}, {2, SF_FORMAT_PCM_24}, {1, SF_FORMAT_PCM_32}, {2, SF_FORMAT_PCM_32},
  };
  TempDir dir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(::testing::Message() << layout.channels << " channels, subtype " << layout.subtype);
    const auto source = dir / "source.wav";
    const auto clip = dir / "clip.wav";
    const std::vector<int32_t> frames =
        testing::write_pcm_wav(source, {kRate, layout.channels, layout.subtype}, 3 * kRate);
    _write_clip(source, clip, range);

    const testing::WavContent out = testing::read_wav(clip);
    EXPECT_EQ(out.rate, kRate);
    EXPECT_EQ(out.channels, layout.channels);
    // The clip keeps the source's rate, channel count and subtype; it is not converted.
    EXPECT_EQ(out.format, SF_FORMAT_WAV | layout.subtype);
    // Samples are interleaved, so frame n starts at sample n × channels.
    const auto begin = frames.begin() + 4096 * layout.channels;
    const std::vector<int32_t> expected(begin, frames.begin() + 8190 * layout.channels);
    ASSERT_EQ(out.samples.size(), expected.size());
    EXPECT_TRUE(out.samples == expected) << "the clip's samples differ from the source's";
  }
}

TEST(WriteClip, ClampsToTheFileAndRefusesEmptyRanges) {
  TempDir dir;
  const auto source = dir / "source.wav";
  const std::vector<int32_t> frames = testing::write_pcm_wav(source, {8000, 1, SF_FORMAT_PCM_16}, 8000);
  // A range reaching past the end stops at the last frame.
  _write_clip(source, dir / "tail.wav", PlaybackRange{0.75, 3.0});
  const testing::WavContent tail = testing::read_wav(dir / "tail.wav");
  EXPECT_TRUE(tail.samples == std::vector<int32_t>(frames.begin() + 6000, frames.end()));

  // 0.5 s plus 0.4 frames gives 4000.4, which rounds to 4000 like the start. 1.5 and 2.0 both
  // clamp to 8000. End before start is empty too.
  const PlaybackRange empty_ranges[] = {
      {0.5, 0.5 + 0.4 / 8000},  // both ends round to frame 4000
      {1.5, 2.0},               // both past the end
      {0.6, 0.5},
  };
  for (const PlaybackRange& range : empty_ranges) {
    try {
      _write_clip(source, dir / "empty.wav", range);
      ADD_FAILURE() << "accepted " << range.start_sec << ".." << range.end_sec;
    } catch (const PlaybackError& error) {
      EXPECT_STREQ(error.what(), "The playback range contains no audio data.");
    }
  }
}

TEST(WriteClip, Failures) {
  TempDir dir;
  testing::write_pcm_wav(dir / "float.wav", {8000, 1, SF_FORMAT_FLOAT}, 800);
  testing::write_pcm_wav(dir / "good.wav", {8000, 1, SF_FORMAT_PCM_16}, 800);
  // _write_clip refuses float with its own message, unlike wav_duration. A missing source and a
  // destination in a missing folder both report the source's name.
  const std::tuple<std::filesystem::path, std::filesystem::path, const char*> cases[] = {
      {dir / "float.wav", dir / "clip.wav", "Only uncompressed PCM WAV files are supported."},
      {dir / "missing.wav", dir / "clip.wav", "The WAV segment could not be read: missing.wav"},
      {dir / "good.wav", dir / "no folder" / "clip.wav", "The WAV segment could not be read: good.wav"},
  };
  for (const auto& [source, destination, message] : cases) {
    try {
      _write_clip(source, destination, PlaybackRange{0.0, 0.05});
      ADD_FAILURE() << source << " was cut";
    } catch (const PlaybackError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(WriteClip, RealEightBitRecordingWithPadByte) {
  BRIMVALE_REQUIRE_REALDATA();
  TempDir dir;
  const auto source = testing::realdata_dir() / "audio" / "ct1ete_co-58.wav";
  const testing::WavContent whole = testing::read_wav(source);
  ASSERT_EQ(whole.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  const double duration = wav_duration(source);
  // With the default 3 s post-roll, the end clamps to the file's end, so the clip runs through the
  // last frame, next to any pad byte after the odd-length 8-bit data chunk.
  const PlaybackRange range = compute_playback_range(duration - 1.0, duration - 0.5, duration);
  _write_clip(source, dir / "clip.wav", range);
  const testing::WavContent clip = testing::read_wav(dir / "clip.wav");
  // nearbyint rounds ties to even under the default rounding mode, the same rounding
  // CopiesFramesExactlyForEveryWidth expects of the clip's first frame.
  const size_t first = size_t(std::nearbyint(range.start_sec * whole.rate));
  ASSERT_EQ(clip.samples.size(), whole.samples.size() - first);
  EXPECT_TRUE(std::equal(clip.samples.begin(), clip.samples.end(), whole.samples.begin() + long(first)));
}

}  // namespace
}  // namespace brimvale
