// The segment player against a sound output that records what it is asked to do.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/playback/playback.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/wav_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::PlaybackReports;
using testing::TempDir;

// Polls `holds` until it does, for at most the reports' time limit.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventTimeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clips go to the system's temporary folder: make it one this test can watch.
    // TMPDIR on Linux, TMP on Windows.
    previous_tmpdir_ = testing::environment(kTempVariable);
    testing::set_environment(kTempVariable, reinterpret_cast<const char*>(temp_.path().u8string().c_str()));
    source_ = folder_ / "250315_140233.wav";
    frames_ = testing::write_pcm_wav(source_, {8000, 2, SF_FORMAT_PCM_16}, 4 * 8000);
  }
  void TearDown() override { testing::set_environment(kTempVariable, previous_tmpdir_); }

  std::vector<fs::path> clips_left() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(temp_.path())) left.push_back(entry.path());
    return left;
  }

  TempDir folder_;
  TempDir temp_;
  std::optional<std::string> previous_tmpdir_;
  fs::path source_;
  std::vector<int32_t> frames_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  PlaybackReports reports_;
};

TEST_F(PlayerTest, PlaysTheRangeCutIntoATemporaryClipAndReportsItsEnd) {
  {
    WavSegmentPlayer player(backend_);
    player.play(source_, PlaybackRange{1.0, 1.05}, false, reports_.finished(), reports_.error());
    const FakeBackend::Play play = backend_->wait_for_play();
    const PlaybackReports::Report report = reports_.wait_for();

    EXPECT_EQ(play.path.parent_path(), temp_.path());
    const std::string name = play.path.filename().string();
    EXPECT_TRUE(name.starts_with("veltrane-playback-") && name.ends_with(".wav")) << name;
    EXPECT_FALSE(play.loop);
    EXPECT_NE(play.thread, std::this_thread::get_id());
    // The clip holds frames 8000..8399 of the recording, as recorded.
    testing::write_bytes(folder_ / "played.wav", play.bytes);
    const testing::WavContent clip = testing::read_wav(folder_ / "played.wav");
    EXPECT_EQ(clip.rate, 8000);
    EXPECT_EQ(clip.channels, 2);
    EXPECT_TRUE(clip.samples == std::vector<int32_t>(frames_.begin() + 16000, frames_.begin() + 16800));

    EXPECT_EQ(report.tag, "finished");
    EXPECT_FALSE(report.stopped);
    EXPECT_NE(report.thread, std::this_thread::get_id());
    // The start stopped whatever played before; the end stops the output again.
    EXPECT_EQ(backend_->stops(), 2);
  }
  EXPECT_TRUE(clips_left().empty());
  EXPECT_EQ(reports_.all().size(), 1u);
}

TEST_F(PlayerTest, PlayFullPlaysTheSourceItselfAndLoops) {
  WavSegmentPlayer player(backend_);
  player.play_full(folder_ / ".." / folder_.path().filename() / "250315_140233.wav", true,
                   reports_.finished(), reports_.error());
  const FakeBackend::Play play = backend_->wait_for_play();
  EXPECT_EQ(play.path, fs::absolute(folder_ / ".." / folder_.path().filename() / "250315_140233.wav"));
  EXPECT_TRUE(play.loop);
  EXPECT_TRUE(player.is_playing());
  EXPECT_TRUE(clips_left().empty());

  // A looping playback ends only through stop(), which reports nothing.
  player.stop();
  EXPECT_FALSE(player.is_playing());
  EXPECT_TRUE(reports_.all().empty());
}

TEST_F(PlayerTest, ANewPlaybackReplacesTheRunningOneWithoutItsFinishReport) {
  {
    WavSegmentPlayer player(backend_);
    player.play(source_, PlaybackRange{0.0, 2.0}, true, reports_.finished("-first"),
                reports_.error("-first"));
    backend_->wait_for_play(1);
    player.play(source_, PlaybackRange{2.0, 2.05}, false, reports_.finished("-second"),
                reports_.error("-second"));
    backend_->wait_for_play(2);
    EXPECT_EQ(reports_.wait_for().tag, "finished-second");
  }
  // The player's end waited for both workers: the first one reported nothing, left no clip.
  EXPECT_EQ(reports_.all().size(), 1u);
  EXPECT_TRUE(clips_left().empty());
  EXPECT_EQ(backend_->plays().size(), 2u);
}

TEST_F(PlayerTest, StopEndsTheSoundAtOnceAndReportsNothing) {
  {
    WavSegmentPlayer player(backend_);
    player.play(source_, PlaybackRange{0.0, 3.0}, false, reports_.finished(), reports_.error());
    backend_->wait_for_play();
    EXPECT_TRUE(player.is_playing());
    const int stops_before = backend_->stops();
    player.stop();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(backend_->stops(), stops_before + 1);
  }
  EXPECT_TRUE(reports_.all().empty());
  EXPECT_TRUE(clips_left().empty());
}

TEST_F(PlayerTest, PositionIsWhereTheHeardSoundIsInTheSource) {
  WavSegmentPlayer player(backend_);
  EXPECT_FALSE(player.position_sec().has_value());
  struct Case {
    const char* name;
    bool loop;
    std::optional<double> played;
    double position;
  };
  // The range 1.0..3.0 s of the recording.
  const Case cases[] = {
      {"output's count", false, 0.5, 1.5},
      {"past the end", false, 5.0, 3.0},
      {"second repeat of a loop", true, 2.5, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set_played_sec(c.played);
    const size_t plays = backend_->plays().size();
    player.play(source_, PlaybackRange{1.0, 3.0}, c.loop);
    backend_->wait_for_play(plays + 1);
    // The worker notes the start just after the output's play() returns.
    EXPECT_TRUE(eventually([&] {
      const std::optional<double> position = player.position_sec();
      return position && std::abs(*position - c.position) < 1e-9;
    })) << player.position_sec().value_or(-1.0);
  }
  // Without a count of the output's own, the clock since the output took the file: a looping
  // stretch keeps within itself.
  backend_->set_played_sec(std::nullopt);
  const size_t plays = backend_->plays().size();
  player.play_full(source_, true);
  backend_->wait_for_play(plays + 1);
  const std::optional<double> position = player.position_sec();
  ASSERT_TRUE(position.has_value());
  EXPECT_GE(*position, 0.0);
  EXPECT_LT(*position, 4.0);
  player.stop();
  EXPECT_FALSE(player.position_sec().has_value());
}

// The window handles a report by refreshing its buttons from is_playing(): the player must be
// idle by the time it reports, or "■ Stop" stays enabled after the end.
TEST_F(PlayerTest, ThePlayerIsIdleWhenItReports) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> arrange;
    const char* tag;
  };
  const Case cases[] = {
      {"end", [](FakeBackend&) {}, "finished"},
      {"failure",
       [](FakeBackend& b) { b.fail_plays_with([] { throw PlaybackError(AUDIO_DEVICE_MESSAGE); }); }, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeBackend>();
    c.arrange(*backend);
    PlaybackReports reports;
    std::optional<bool> playing_when_reported;
    std::optional<bool> position_when_reported;
    {
      WavSegmentPlayer player(backend);
      const auto look = [&] {
        playing_when_reported = player.is_playing();
        position_when_reported = player.position_sec().has_value();
      };
      player.play(
          source_, PlaybackRange{1.0, 1.05}, false,
          [&](bool stopped) {
            look();
            reports.finished()(stopped);
          },
          [&](const PlaybackError& error) {
            look();
            reports.error()(error);
          });
      EXPECT_EQ(reports.wait_for().tag, c.tag);
    }
    EXPECT_EQ(playing_when_reported, std::optional<bool>(false));
    EXPECT_EQ(position_when_reported, std::optional<bool>(false));
  }
}

// An output that reports the end ends the playback by that report, not by the clock: a
// playback whose stretch has long run out goes on until the output says all was heard.
TEST_F(PlayerTest, AnOutputThatReportsTheEndEndsThePlaybackByItsReport) {
  backend_->report_drains();
  WavSegmentPlayer player(backend_);
  player.play(source_, PlaybackRange{1.0, 1.01}, false, reports_.finished(), reports_.error());
  backend_->wait_for_play();
  // Well past the 10 ms stretch (and its clock), nothing has ended: only the output's report
  // may end it. A sleep that is too short only makes this check weaker, never wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(player.is_playing());
  EXPECT_TRUE(reports_.all().empty());
  backend_->report_drained();
  const PlaybackReports::Report report = reports_.wait_for();
  EXPECT_EQ(report.tag, "finished");
  EXPECT_FALSE(report.stopped);
  EXPECT_FALSE(player.is_playing());
}

// An output that cannot tell when its device has given out the last sound keeps playing for
// its allowance past the clock before the player stops it.
TEST_F(PlayerTest, AnOutputWithoutAReportIsStoppedOnlyAfterItsAllowance) {
  backend_->set_end_allowance_sec(0.3);
  WavSegmentPlayer player(backend_);
  const auto started = std::chrono::steady_clock::now();
  player.play(source_, PlaybackRange{1.0, 1.05}, false, reports_.finished(), reports_.error());
  backend_->wait_for_play();
  const int stops_at_start = backend_->stops();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(player.is_playing());
  EXPECT_EQ(backend_->stops(), stops_at_start);
  const PlaybackReports::Report report = reports_.wait_for();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
  EXPECT_EQ(report.tag, "finished");
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(backend_->stops(), stops_at_start + 1);
}

TEST_F(PlayerTest, StopWhenIdleOnlyStopsTheOutput) {
  WavSegmentPlayer player(backend_);
  player.stop();
  EXPECT_EQ(backend_->stops(), 1);
  EXPECT_TRUE(backend_->plays().empty());
  EXPECT_FALSE(player.is_playing());
}

TEST_F(PlayerTest, MissingFilesFailAtOnceAndLeaveThePlaybackAlone) {
  WavSegmentPlayer player(backend_);
  player.play(source_, PlaybackRange{0.0, 3.0}, true, reports_.finished(), reports_.error());
  backend_->wait_for_play();
  try {
    player.play(folder_ / "gone.wav", PlaybackRange{0.0, 1.0});
    ADD_FAILURE() << "a missing file played";
  } catch (const PlaybackError& error) {
    EXPECT_STREQ(error.what(), "WAV file not found: gone.wav");
  }
  try {
    player.play_full(folder_ / "gone.wav");
    ADD_FAILURE() << "a missing file played";
  } catch (const PlaybackError& error) {
    EXPECT_STREQ(error.what(), "The WAV file could not be opened: gone.wav");
  }
  EXPECT_TRUE(player.is_playing());
  EXPECT_EQ(backend_->stops(), 1);
}

TEST_F(PlayerTest, WorkerFailuresReachOnErrorOnly) {
  struct Case {
    const char* name;
    PlaybackRange range;
    std::function<void(FakeBackend&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"empty range",
       {1.0, 1.0 + 0.2 / 8000},
       [](FakeBackend&) {},
       "The playback range contains no audio data."},
      {"output refuses",
       {1.0, 1.5},
       [](FakeBackend& b) { b.fail_plays_with([] { throw PlaybackError(AUDIO_DEVICE_MESSAGE); }); },
       AUDIO_DEVICE_MESSAGE},
      {"other failure",
       {1.0, 1.5},
       [](FakeBackend& b) { b.fail_plays_with([] { throw std::runtime_error("device busy"); }); },
       "device busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeBackend>();
    c.arrange(*backend);
    PlaybackReports reports;
    {
      WavSegmentPlayer player(backend);
      player.play(source_, c.range, false, reports.finished(), reports.error());
      const PlaybackReports::Report report = reports.wait_for();
      EXPECT_EQ(report.tag, "error");
      EXPECT_EQ(report.message, c.message);
      EXPECT_NE(report.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(reports.all().size(), 1u);  // no finish report after an error
    EXPECT_TRUE(clips_left().empty());
  }
}

TEST_F(PlayerTest, LosingTheSoundOutputWhilePlayingIsAnError) {
  WavSegmentPlayer player(backend_);
  player.play(source_, PlaybackRange{0.0, 3.0}, true, reports_.finished(), reports_.error());
  backend_->wait_for_play();
  backend_->report_failure(AUDIO_DEVICE_MESSAGE);
  const PlaybackReports::Report report = reports_.wait_for();
  EXPECT_EQ(report.tag, "error");
  EXPECT_EQ(report.message, AUDIO_DEVICE_MESSAGE);
}

TEST_F(PlayerTest, AFailingStopOfTheOutputIsOnlyLogged) {
  backend_->fail_stops();
  WavSegmentPlayer player(backend_);
  player.play(source_, PlaybackRange{0.0, 0.05}, false, reports_.finished(), reports_.error());
  EXPECT_EQ(reports_.wait_for().tag, "finished");
  EXPECT_NO_THROW(player.stop());
}

}  // namespace
}  // namespace brimvale
