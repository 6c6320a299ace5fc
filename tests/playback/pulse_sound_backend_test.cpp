// The sound output against a real sound server: a private PulseAudio server with a null sink,
// whose monitor is recorded while the output plays a clip of a generated recording.
#include "brimvale/playback/pulse_sound_backend.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "brimvale/playback/playback.h"
#include "tests/playback/capture_match.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/sound_fixture.h"
#include "tests/playback/sound_server.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::first_sound;
using testing::last_sound;
using testing::match;
using testing::MonitorCapture;
using testing::PrivateSoundServer;
using testing::TempDir;

constexpr int kRate = PrivateSoundServer::kRateHz;

#define REQUIRE_SOUND_SERVER()                                                                \
  do {                                                                                        \
    if (auto missing = ::brimvale::testing::sound_server_missing()) GTEST_SKIP() << *missing; \
  } while (false)

// The generated recording in a folder of its own, and clips of it.
class SoundOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { recording_ = testing::write_sound_test_recording(dir_ / "250315_140233.wav"); }

  // Cuts `range` of the recording into `name` and returns its samples.
  std::vector<int16_t> clip(const std::string& name, PlaybackRange range) {
    return testing::cut_clip(dir_ / "250315_140233.wav", dir_ / name, range);
  }

  TempDir dir_;
  synth::SynthResult recording_;
};

TEST_F(SoundOutputTest, PlaysTheClipOnceForItsLength) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  MonitorCapture capture(server);
  // The end of the first word, the word gap, and into the first element of the second word, so
  // a clip cut short at either end would lose sound.
  const std::vector<int16_t> clip_samples = clip(
      "clip.wav", PlaybackRange{recording_.words[0].end_sec - 0.3, recording_.words[1].start_sec + 0.02});
  const size_t lead = first_sound(clip_samples);

  PulseSoundBackend output(server.address());
  output.play(dir_ / "clip.wav", false);
  // Everything the clip holds, and half a second more.
  ASSERT_TRUE(capture.wait_until([&](const std::vector<int16_t>& recorded) {
    const size_t onset = first_sound(recorded);
    return onset < recorded.size() && recorded.size() >= onset + clip_samples.size() + kRate / 2;
  }));
  output.stop();

  const std::vector<int16_t> recorded = capture.samples();
  const size_t begin = first_sound(recorded) - lead;
  EXPECT_GT(match(recorded, begin, clip_samples), 0.99);
  // Played once: the sound ends with the clip's last element.
  const size_t clip_end = last_sound(clip_samples);
  EXPECT_NEAR(double(last_sound(recorded)), double(begin + clip_end), 8.0);
}

TEST_F(SoundOutputTest, LoopsUntilStoppedAndStopSilencesWithinATenthOfASecond) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  MonitorCapture capture(server);
  // A little silence, then the first elements of the first word: a loop shows as evenly spaced
  // copies of this pattern.
  const double start = recording_.words[0].start_sec - 0.05;
  const std::vector<int16_t> clip_samples = clip("loop.wav", PlaybackRange{start, start + 0.4});
  const size_t lead = first_sound(clip_samples);

  PulseSoundBackend output(server.address());
  output.play(dir_ / "loop.wav", true);
  ASSERT_TRUE(capture.wait_until([&](const std::vector<int16_t>& recorded) {
    const size_t onset = first_sound(recorded);
    return onset < recorded.size() && recorded.size() >= onset + 3 * clip_samples.size() &&
           first_sound(recorded, recorded.size() - 480) < recorded.size();
  }));
  const auto stopped_at = MonitorCapture::Clock::now();
  output.stop();
  const size_t after_stop = capture.samples().size() + kRate / 2;
  ASSERT_TRUE(capture.wait_for_count(after_stop));

  const std::vector<int16_t> recorded = capture.samples();
  const size_t begin = first_sound(recorded) - lead;
  for (size_t copy = 0; copy < 3; ++copy) {
    SCOPED_TRACE(::testing::Message() << "copy " << copy);
    EXPECT_GT(match(recorded, begin + copy * clip_samples.size(), clip_samples), 0.99);
  }
  const auto silent_from = capture.time_of(last_sound(recorded) + 1);
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(silent_from - stopped_at);
  EXPECT_LT(late.count(), 100) << "the sound went on after stop()";
  RecordProperty("stop_to_silence_ms", int(late.count()));
}

// Sound that reaches the recorded sink 1.5 s after it was played, through a sink that keeps a
// deep buffer and takes it back when a stream leaves: the player ends a play only once the
// server reports all of it heard, so the recording holds the clip's last 100 ms, also for a
// file played whole to its very end. (Ended by the clock, the last few hundred ms are lost.)
TEST_F(SoundOutputTest, TheEndOfAPlayIsHeardThroughADeepSink) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server(1500ms);
  MonitorCapture capture(server);
  // Into the first element of the second word: its last 100 ms carry the tone.
  const PlaybackRange range{recording_.words[0].end_sec - 0.3, recording_.words[1].start_sec + 0.1};
  const std::vector<int16_t> clip_samples = clip("clip.wav", range);
  const size_t tail = kRate / 10;
  ASSERT_LT(first_sound(clip_samples, clip_samples.size() - tail), clip_samples.size());

  for (const testing::EndingPlay& c :
       testing::ending_plays(dir_ / "250315_140233.wav", range, dir_ / "clip.wav")) {
    SCOPED_TRACE(c.name);
    testing::PlaybackReports reports;
    const size_t before = capture.samples().size();
    {
      WavSegmentPlayer player(std::make_shared<PulseSoundBackend>(server.address()));
      c.play(player, reports);
      const testing::PlaybackReports::Report report = reports.wait_for();
      EXPECT_EQ(report.tag, "finished");
      EXPECT_FALSE(report.stopped);
      EXPECT_FALSE(player.is_playing());
    }
    // Whatever the sink still gives out after the end: its latency and half a second more.
    const size_t after_end =
        capture.samples().size() + size_t(kRate) * size_t(server.sink_latency().count()) / 1000 + kRate / 2;
    ASSERT_TRUE(capture.wait_for_count(after_end));
    const std::vector<int16_t> recorded = capture.samples();
    const size_t onset = first_sound(recorded, before);
    ASSERT_LT(onset, recorded.size());
    const size_t begin = onset - first_sound(clip_samples);
    const std::vector<int16_t> last(clip_samples.end() - long(tail), clip_samples.end());
    EXPECT_GT(match(recorded, begin + clip_samples.size() - tail, last), 0.99);
    EXPECT_GT(match(recorded, begin, clip_samples), 0.99);
  }
}

// The play position comes from the server's stream time: it stays within the stretch across
// the repeats of a loop and moves on as the server plays.
TEST_F(SoundOutputTest, ThePositionFollowsTheServersPlayedTime) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  MonitorCapture capture(server);
  const PlaybackRange range{recording_.words[0].start_sec - 0.05, recording_.words[0].start_sec + 0.35};
  auto output = std::make_shared<PulseSoundBackend>(server.address());
  WavSegmentPlayer player(output);
  EXPECT_FALSE(player.position_sec().has_value());
  player.play(dir_ / "250315_140233.wav", range, true);
  // Three repeats heard (by the recorded samples, not by the clock).
  const size_t before = capture.samples().size();
  ASSERT_TRUE(capture.wait_until([&](const std::vector<int16_t>& recorded) {
    const size_t onset = first_sound(recorded, before);
    return onset < recorded.size() && recorded.size() >= onset + size_t(3 * range.duration_sec() * kRate);
  }));
  // The server's own count, past the first repeat.
  ASSERT_TRUE(output->played_sec().has_value());
  EXPECT_GT(*output->played_sec(), range.duration_sec());
  std::vector<double> positions;
  for (int i = 0; i < 200; ++i) {
    const std::optional<double> position = player.position_sec();
    ASSERT_TRUE(position.has_value());
    positions.push_back(*position);
    capture.wait_for_count(capture.samples().size() + kRate / 200);
  }
  player.stop();
  EXPECT_FALSE(player.position_sec().has_value());
  for (double position : positions) {
    EXPECT_GE(position, range.start_sec);
    EXPECT_LE(position, range.end_sec);
  }
  // Over about a second of recorded samples the position has moved, wrapping at the loop.
  const auto [low, high] = std::minmax_element(positions.begin(), positions.end());
  EXPECT_GT(*high - *low, range.duration_sec() / 2);
}

TEST(SoundOutput, FailsWithoutAReachableServer) {
  TempDir dir;
  testing::write_pcm_wav(dir / "a.wav", {8000, 1, SF_FORMAT_PCM_16}, 800);
  PulseSoundBackend output("unix:" + (dir / "no-server-here").string());
  try {
    output.play(dir / "a.wav", false);
    ADD_FAILURE() << "played without a server";
  } catch (const PlaybackError& error) {
    EXPECT_STREQ(error.what(), AUDIO_DEVICE_MESSAGE);
  }
  EXPECT_NO_THROW(output.stop());
}

TEST_F(SoundOutputTest, RefusesFilesItCannotPlay) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  testing::write_pcm_wav(dir_ / "float.wav", {8000, 1, SF_FORMAT_FLOAT}, 800);
  testing::write_bytes(dir_ / "text.wav", "not a recording");
  PulseSoundBackend output(server.address());
  for (const char* name : {"float.wav", "text.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(output.play(dir_ / name, false), PlaybackError);
  }
}

TEST_F(SoundOutputTest, AServerThatGoesAwayMidPlayEndsThePlaybackWithAnError) {
  REQUIRE_SOUND_SERVER();
  auto server = std::make_unique<PrivateSoundServer>();
  testing::PlaybackReports reports;
  {
    WavSegmentPlayer player(std::make_shared<PulseSoundBackend>(server->address()));
    player.play(dir_ / "250315_140233.wav", PlaybackRange{0.0, 2.0}, true, reports.finished(),
                reports.error());
    {
      MonitorCapture capture(*server);
      ASSERT_TRUE(capture.wait_until(
          [](const std::vector<int16_t>& recorded) { return first_sound(recorded) < recorded.size(); }));
    }
    server->kill_now();
    const testing::PlaybackReports::Report report = reports.wait_for();
    EXPECT_EQ(report.tag, "error");
    EXPECT_EQ(report.message, AUDIO_DEVICE_MESSAGE);
  }
  EXPECT_EQ(reports.all().size(), 1u);
}

TEST_F(SoundOutputTest, StopDoesNotWaitForAServerThatStoppedAnswering) {
  REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  PulseSoundBackend output(server.address());
  output.play(dir_ / "250315_140233.wav", true);
  server.freeze();
  auto stopping = std::async(std::launch::async, [&output] { output.stop(); });
  EXPECT_EQ(stopping.wait_for(testing::kEventTimeout), std::future_status::ready);
  server.unfreeze();
}

}  // namespace
}  // namespace brimvale
