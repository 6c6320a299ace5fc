// PlaySound heard through a real sound server: tests/playback/windows_sound_capture.sh starts a
// private PulseAudio server with a null sink (Wine's sound driver plays into it) and records
// the sink's monitor into a raw file, 16-bit mono at 48 kHz, whose path it hands over in
// VELTRANE_TEST_CAPTURE. The monitor carries silence while nothing plays, so the file's sample
// count runs as a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/playback/playback.h"
#include "brimvale/util/platform.h"
#include "tests/playback/capture_match.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/sound_fixture.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::element_match;
using testing::first_sound;
using testing::last_sound;
using testing::sound_elements;

constexpr int kRate = 48000;
constexpr auto kTimeout = 20s;

// The recorded file as it grows.
class CaptureFile {
 public:
  explicit CaptureFile(fs::path path) : path_(std::move(path)) {}

  std::vector<int16_t> samples() const {
    std::vector<int16_t> samples;
    if (std::FILE* file = open_file(path_, "rb")) {
      int16_t buffer[4096];
      size_t got = 0;
      while ((got = std::fread(buffer, sizeof(int16_t), 4096, file)) > 0)
        samples.insert(samples.end(), buffer, buffer + got);
      std::fclose(file);
    }
    return samples;
  }

  bool wait_until(const std::function<bool(const std::vector<int16_t>&)>& ready) const {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready(samples())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  fs::path path_;
};

class WindowsSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* capture = std::getenv("VELTRANE_TEST_CAPTURE");
    if (capture == nullptr || *capture == '\0')
      GTEST_SKIP() << "needs the private sound server that tests/playback/windows_sound_capture.sh starts";
    capture_ = std::make_unique<CaptureFile>(fs::path(capture));
    ASSERT_TRUE(capture_->wait_until([](const std::vector<int16_t>& recorded) {
      return recorded.size() > 0;
    })) << "the monitor capture delivers nothing";
    recording_ = testing::write_sound_test_recording(dir_ / "250315_140233.wav");
  }

  std::vector<int16_t> clip(const fs::path& path, PlaybackRange range) {
    return testing::cut_clip(dir_ / "250315_140233.wav", path, range);
  }

  testing::TempDir dir_;
  std::unique_ptr<CaptureFile> capture_;
  synth::SynthResult recording_;
};

// One play, heard sample for sample, from a folder whose name is not in any code page of one
// byte per letter.
TEST_F(WindowsSoundTest, PlaysTheClipOnceSampleForSample) {
  const fs::path folder = dir_.path() / fs::path(u8"Prüfung_ÆØÅ_Ωμέγα");
  fs::create_directories(folder);
  const std::vector<int16_t> clip_samples =
      clip(folder / "clip.wav",
           PlaybackRange{recording_.words[0].end_sec - 0.3, recording_.words[1].start_sec + 0.02});
  const size_t before = capture_->samples().size();

  WindowsSoundBackend output;
  output.play(folder / "clip.wav", false);
  ASSERT_TRUE(capture_->wait_until([&](const std::vector<int16_t>& recorded) {
    const size_t onset = first_sound(recorded, before);
    return onset < recorded.size() && recorded.size() >= onset + clip_samples.size() + kRate / 2;
  })) << "nothing was heard";
  output.stop();

  const std::vector<int16_t> recorded = capture_->samples();
  const double correlation = element_match(recorded, before, clip_samples);
  EXPECT_GE(correlation, 0.99);
  RecordProperty("correlation", std::to_string(correlation));
  // Played once: nothing after the clip's last element.
  EXPECT_EQ(sound_elements(recorded, before).size(), sound_elements(clip_samples).size());
}

TEST_F(WindowsSoundTest, LoopsUntilStoppedAndStopSilencesWithinATenthOfASecond) {
  const double start = recording_.words[0].start_sec - 0.05;
  const std::vector<int16_t> clip_samples = clip(dir_ / "loop.wav", PlaybackRange{start, start + 0.4});
  const size_t before = capture_->samples().size();

  WindowsSoundBackend output;
  output.play(dir_ / "loop.wav", true);
  ASSERT_TRUE(capture_->wait_until([&](const std::vector<int16_t>& recorded) {
    const size_t onset = first_sound(recorded, before);
    return onset < recorded.size() && recorded.size() >= onset + 3 * clip_samples.size() &&
           first_sound(recorded, recorded.size() - 480) < recorded.size();
  }));
  // What the monitor has delivered when stop() is called: the recorder's own delay makes this
  // count early, so the allowance below is if anything stricter than a tenth of a second.
  const size_t at_stop = capture_->samples().size();
  output.stop();
  ASSERT_TRUE(capture_->wait_until(
      [&](const std::vector<int16_t>& recorded) { return recorded.size() >= at_stop + kRate / 2; }));

  const std::vector<int16_t> recorded = capture_->samples();
  EXPECT_GE(element_match(recorded, before, clip_samples, 3), 0.99) << "three repeats, element by element";
  const long late_ms = (long(last_sound(recorded)) + 1 - long(at_stop)) * 1000 / kRate;
  EXPECT_LT(late_ms, 100) << "the sound went on after stop()";
  RecordProperty("stop_to_silence_ms", int(late_ms));
}

TEST_F(WindowsSoundTest, AFileThatIsNoWavIsRefusedWithTheDeviceMessage) {
  const fs::path path = dir_ / "not-a-recording.wav";
  std::FILE* file = open_file(path, "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("this is text, not sound", file);
  std::fclose(file);
  WindowsSoundBackend output;
  try {
    output.play(path, false);
    // PlaySound may queue an asynchronous sound before it reads the file; then nothing may be
    // heard.
    const size_t before = capture_->samples().size();
    std::this_thread::sleep_for(500ms);
    const std::vector<int16_t> recorded = capture_->samples();
    EXPECT_EQ(first_sound(recorded, before), recorded.size());
  } catch (const PlaybackError& error) {
    EXPECT_STREQ(error.what(), AUDIO_DEVICE_MESSAGE);
  }
}

// A play that ends by itself is heard to its end, also for a file played whole: the player
// stops the output only once the device has given out the last of it.
TEST_F(WindowsSoundTest, ThePlayerEndsAPlayOnlyAfterItsLastSoundIsHeard) {
  const PlaybackRange range{recording_.words[0].end_sec - 0.3, recording_.words[1].start_sec + 0.1};
  const std::vector<int16_t> clip_samples = clip(dir_ / "clip.wav", range);
  const size_t tail = kRate / 10;
  ASSERT_LT(first_sound(clip_samples, clip_samples.size() - tail), clip_samples.size());
  for (const testing::EndingPlay& c :
       testing::ending_plays(dir_ / "250315_140233.wav", range, dir_ / "clip.wav")) {
    SCOPED_TRACE(c.name);
    testing::PlaybackReports reports;
    const size_t before = capture_->samples().size();
    {
      WavSegmentPlayer player(std::make_shared<WindowsSoundBackend>());
      c.play(player, reports);
      const testing::PlaybackReports::Report report = reports.wait_for();
      EXPECT_EQ(report.tag, "finished");
      EXPECT_FALSE(report.stopped);
    }
    const size_t after_end = capture_->samples().size() + kRate / 2;
    ASSERT_TRUE(capture_->wait_until(
        [&](const std::vector<int16_t>& recorded) { return recorded.size() >= after_end; }));
    // Every element, the last one cut by the end of the stretch included, heard in full.
    EXPECT_GE(element_match(capture_->samples(), before, clip_samples), 0.99);
  }
}

// The runner starts the program a second time with Wine's sound driver pointed at no server
// (and no other device on the machine), with VELTRANE_TEST_NO_SOUND_DEVICE set.
TEST(WindowsSoundOutput, WithoutASoundDevicePlayFailsWithTheDeviceMessage) {
  if (std::getenv("VELTRANE_TEST_NO_SOUND_DEVICE") == nullptr)
    GTEST_SKIP() << "runs where tests/playback/windows_sound_capture.sh has taken the sound device away";
  testing::TempDir dir;
  testing::write_pcm_wav(dir / "clip.wav", testing::WavLayout{kRate, 1, SF_FORMAT_PCM_16}, kRate / 2);
  WindowsSoundBackend output;
  try {
    output.play(dir / "clip.wav", false);
    ADD_FAILURE() << "play() reported success without a sound device";
  } catch (const PlaybackError& error) {
    EXPECT_STREQ(error.what(), AUDIO_DEVICE_MESSAGE);
  }
}

}  // namespace
}  // namespace brimvale
