// Level grids of generated recordings: where a keyed tone shows up in frequency and in time,
// wide columns of a long stretch, stretches at and past the file's end, unreadable files, and
// the worker's cache and replacement of older requests.
#include "brimvale/spectrogram/spectrogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "brimvale/audio/tone.h"
#include "brimvale/audio/wav.h"
#include "brimvale/playback/playback.h"
#include "tests/spectrogram/grid_checks.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

using namespace brimvale;
namespace fs = std::filesystem;
using brimvale::testing::brightest_row;
using brimvale::testing::TempDir;

namespace {

// Single-letter words, so every word is one element and its span is the key-down time.
synth::SynthResult keyed_tone(const fs::path& path, int rate, const std::string& text = "E T E E T",
                              int channels = 1) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = 25.0;
  options.tone_hz = 700.0;
  options.sample_rate = rate;
  options.channels = channels;
  options.snr_db = 30.0;
  options.lead_sec = 1.0;
  options.tail_sec = 1.0;
  const synth::SynthResult result = synth::synthesize(options);
  synth::write_wav(path, result);
  return result;
}

bool keyed_at(const synth::SynthResult& sent, double time_sec) {
  for (const synth::SentWord& word : sent.words)
    if (time_sec >= word.start_sec && time_sec < word.end_sec) return true;
  return false;
}

double distance_to_edge(const synth::SynthResult& sent, double time_sec) {
  double distance = 1e300;
  for (const synth::SentWord& word : sent.words)
    distance = std::min({distance, std::abs(time_sec - word.start_sec), std::abs(time_sec - word.end_sec)});
  return distance;
}

// Sample rate and channel count.
class KeyedTone : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(KeyedTone, BrightestRowIsTheToneAndBrightColumnsAreTheKeyedOnes) {
  TempDir dir;
  const auto [rate, channels] = GetParam();
  const synth::SynthResult sent = keyed_tone(dir / "tone.wav", rate, "E T E E T", channels);
  const std::optional<Spectrogram> grid =
      compute_spectrogram({dir / "tone.wav", 0.0, sent.duration_sec(), 450.0, 950.0, 0});
  ASSERT_TRUE(grid);
  EXPECT_NEAR(grid->row_hz(brightest_row(*grid)), 700.0, grid->bin_hz / 2);
  EXPECT_LE(grid->column_sec, 0.048 / 3) << "a 25 WPM dot spans at least three columns";

  const int tone_row = brightest_row(*grid);
  int compared = 0;
  for (int column = 0; column < grid->columns; ++column) {
    const double centre_sec = grid->column_start_sec(column) + grid->column_sec / 2;
    // Half the window's weight on the tone reads 6 dB below the steady level.
    const bool bright = grid->level_db(column, tone_row) >= grid->peak_db - 6.0f;
    if (distance_to_edge(sent, centre_sec) <= grid->column_sec) continue;  // within one hop
    EXPECT_EQ(bright, keyed_at(sent, centre_sec)) << "column at " << centre_sec << " s";
    ++compared;
  }
  EXPECT_GT(compared, grid->columns * 3 / 4);
  // The floor is the stretch's noise: most cells sit on it, the tone well above.
  EXPECT_GT(grid->peak_db - grid->floor_db, 20.0f);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyedTone,
                         ::testing::Values(std::pair(8000, 1), std::pair(44100, 1), std::pair(48000, 2)));

TEST(Spectrogram, LongStretchGetsWideColumnsThatStillShowTheTone) {
  TempDir dir;
  const synth::SynthResult sent =
      keyed_tone(dir / "long.wav", 8000, "QTC 12/10 1402 DL1ABC 123 1403 OK1XYZ 45");
  const std::optional<Spectrogram> grid =
      compute_spectrogram({dir / "long.wav", 0.0, 1e9, 200.0, 1600.0, 40});
  ASSERT_TRUE(grid);
  EXPECT_LE(grid->columns, 40);
  EXPECT_GE(grid->column_sec * grid->columns, sent.duration_sec());
  EXPECT_NEAR(grid->end_sec, sent.duration_sec(), 1e-9) << "a range past the end is cut to the file";
  EXPECT_LT(grid->bin_hz, 16.0) << "wide columns resolve neighbouring tones";
  EXPECT_NEAR(grid->row_hz(brightest_row(*grid)), 700.0, grid->bin_hz / 2);
  EXPECT_NEAR(grid->low_hz, 200.0, grid->bin_hz);
  EXPECT_NEAR(grid->row_hz(grid->rows - 1), 1600.0, grid->bin_hz);
}

// Columns a few windows wide (the recording view of a long recording): a dot anywhere inside a
// column is read, never lost in a stretch between the column's frames.
TEST(Spectrogram, ADotAnywhereInAWideColumnShowsInIt) {
  constexpr int kRate = 8000;
  constexpr int kColumns = 20;
  constexpr int kHop = 1500;  // about three long windows, not a multiple of one
  constexpr int kColumn = 10;
  const double dot_sec = 1.2 / 25.0;
  for (const double offset : {0.0, 0.2, 0.4, 0.6, 0.8, 1.0}) {
    SCOPED_TRACE(offset);
    TempDir dir;
    // The dot from `offset` of the room it has in the column (0: at its start, 1: at its end).
    synth::SynthOptions options;
    options.text = "E";
    options.sample_rate = kRate;
    options.snr_db = 30.0;
    options.rise_ms = 0.0;
    options.lead_sec = (kColumn * kHop + offset * (kHop - dot_sec * kRate)) / kRate;
    options.tail_sec = 2.0;
    synth::SynthResult sent = synth::synthesize(options);
    sent.pcm.resize(size_t(kColumns * kHop));
    synth::write_wav(dir / "dot.wav", sent);

    const std::optional<Spectrogram> grid =
        compute_spectrogram({dir / "dot.wav", 0.0, 1e9, 450.0, 950.0, kColumns});
    ASSERT_TRUE(grid);
    ASSERT_NEAR(grid->column_sec, double(kHop) / kRate, 1e-12);
    ASSERT_GT(grid->column_sec, 2.5 * grid->window_sec);
    const int tone_row = int(std::lround((700.0 - grid->low_hz) / grid->bin_hz));
    // Read in full wherever it lies: near its loudest reading, and far above the noise.
    EXPECT_GT(grid->level_db(kColumn, tone_row), grid->peak_db - 10.0f);
    EXPECT_GT(grid->level_db(kColumn, tone_row), grid->floor_db + 30.0f);
  }
}

TEST(Spectrogram, ToneAbsentOrZeroBandMeansTheFullBand) {
  TempDir dir;
  keyed_tone(dir / "tone.wav", 8000);
  const std::optional<Spectrogram> grid = compute_spectrogram({dir / "tone.wav", 0.5, 1.5, 0.0, 0.0, 0});
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->low_hz, 0.0);
  EXPECT_EQ(grid->row_hz(grid->rows - 1), 4000.0);
}

TEST(Spectrogram, BadInputFailsWithThePlayersMessages) {
  TempDir dir;
  const synth::SynthResult sent = keyed_tone(dir / "tone.wav", 8000);
  brimvale::testing::write_bytes(dir / "junk.wav", "RIFF\x10\0\0\0WAVEjunk");
  struct Case {
    fs::path path;
    double start_sec;
    const char* message;
  } cases[] = {
      {dir / "missing.wav", 0.0, "The WAV file could not be opened: missing.wav"},
      {dir / "junk.wav", 0.0, "The WAV file could not be opened: junk.wav"},
      {dir / "tone.wav", sent.duration_sec(), "The start position is outside the WAV file."},
      {dir / "tone.wav", sent.duration_sec() + 5.0, "The start position is outside the WAV file."},
  };
  for (const Case& c : cases) {
    try {
      compute_spectrogram({c.path, c.start_sec, c.start_sec + 2.0, 0.0, 0.0, 0});
      ADD_FAILURE() << c.path << " did not fail";
    } catch (const PlaybackError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// Off-air recordings: the waterfall's strongest row is the tone the analysis hears loudest
// (the Welch density peak of the same band), and a compressed file gets the player's message.
TEST(Spectrogram, RealRecordingsShowTheirLoudestTone) {
  BRIMVALE_REQUIRE_REALDATA();
  const fs::path audio = brimvale::testing::realdata_dir() / "audio";
  for (const char* name : {"busysteve_20000217_082424.wav", "ct1ete_10MHz_Ham.wav", "ct1ete_co-58.wav"}) {
    SCOPED_TRACE(name);
    const auto [rate, samples] = _read_pcm(audio / name);
    const double welch_hz = estimate_tone(samples, rate, 300.0, 1400.0);
    const std::optional<Spectrogram> grid =
        compute_spectrogram({audio / name, 0.0, 1e9, 300.0, 1400.0, 1600});
    ASSERT_TRUE(grid);
    EXPECT_NEAR(grid->row_hz(brightest_row(*grid)), welch_hz, 1.5 * grid->bin_hz);
  }
  try {
    compute_spectrogram({audio / "ct1ete_KKS-1.wav", 0.0, 1e9, 300.0, 1400.0, 1600});
    ADD_FAILURE() << "a compressed recording was drawn";
  } catch (const PlaybackError& error) {
    EXPECT_EQ(std::string(error.what()), "The WAV compression format is not supported.");
  }
}

TEST(Spectrogram, CancelledComputationReturnsNothing) {
  TempDir dir;
  keyed_tone(dir / "tone.wav", 8000);
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(compute_spectrogram({dir / "tone.wav", 0.0, 3.0, 0.0, 0.0, 0}, &cancel));
}

// The worker's reports: a test waits until the worker hands over an outcome of a ticket.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  SpectrogramWorker::Outcome wait_for(SpectrogramWorker& worker, std::uint64_t ticket) {
    std::optional<SpectrogramWorker::Outcome> outcome;
    std::unique_lock lock(mutex);
    const bool arrived = changed.wait_for(lock, std::chrono::seconds(30), [&] {
      if (auto taken = worker.take()) outcome = std::move(taken);
      return outcome && outcome->ticket == ticket;
    });
    if (!arrived) throw std::runtime_error("the worker never reported ticket " + std::to_string(ticket));
    return *outcome;
  }
};

TEST(SpectrogramWorker, LatestRequestWinsAndRepeatsComeFromTheCache) {
  TempDir dir;
  keyed_tone(dir / "tone.wav", 44100, "QTC 12/10 1402 DL1ABC 123 1403 OK1XYZ 45 1404 G4ABC 678");
  auto cache = std::make_shared<SpectrogramCache>();
  Reports reports;
  SpectrogramWorker worker(cache, [&reports] { reports.add(); });
  const SpectrogramRequest latest{dir / "tone.wav", 2.0, 4.0, 450.0, 950.0, 0};
  // Held-down arrow keys: many requests at once, only the last one matters.
  for (int i = 0; i < 20; ++i)
    worker.request({dir / "tone.wav", 0.1 * i, 30.0, 0.0, 0.0, 0}, std::uint64_t(i));
  worker.request(latest, 99);
  const SpectrogramWorker::Outcome outcome = reports.wait_for(worker, 99);
  ASSERT_TRUE(outcome.spectrogram) << outcome.error;
  EXPECT_EQ(outcome.request, latest);
  EXPECT_LT(reports.count, 21) << "replaced requests were not all computed";

  worker.request(latest, 100);
  EXPECT_EQ(reports.wait_for(worker, 100).spectrogram.get(), outcome.spectrogram.get());

  worker.request({dir / "missing.wav", 0.0, 1.0, 0.0, 0.0, 0}, 101);
  const SpectrogramWorker::Outcome failed = reports.wait_for(worker, 101);
  EXPECT_FALSE(failed.spectrogram);
  EXPECT_EQ(failed.error, "The WAV file could not be opened: missing.wav");
}

TEST(SpectrogramCache, ChangedFileIsNotServedFromTheCache) {
  TempDir dir;
  keyed_tone(dir / "tone.wav", 8000);
  SpectrogramCache cache;
  const SpectrogramRequest request{dir / "tone.wav", 0.0, 2.0, 0.0, 0.0, 0};
  cache.store(request, std::make_shared<const Spectrogram>(*compute_spectrogram(request)));
  EXPECT_TRUE(cache.find(request));
  keyed_tone(dir / "tone.wav", 8000, "T T T T T T T T");
  EXPECT_FALSE(cache.find(request));
}

}  // namespace
