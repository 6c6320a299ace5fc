#include "brimvale/audio/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "brimvale/util/errors.h"

namespace brimvale {
namespace {

TEST(Statistics, PercentileInterpolatesBetweenClosestRanksAndMedianAveragesTheMiddle) {
  EXPECT_DOUBLE_EQ(detail::percentile_linear({4, 1, 3, 2}, 50.0), 2.5);
  EXPECT_DOUBLE_EQ(detail::percentile_linear({1, 2, 3, 4, 5}, 97.5), 4.9);
  EXPECT_DOUBLE_EQ(detail::percentile_linear({1, 2, 3, 4, 5}, 10.0), 1.4);
  EXPECT_DOUBLE_EQ(detail::percentile_linear({7}, 90.0), 7.0);
  EXPECT_DOUBLE_EQ(detail::percentile_linear({0, 10}, 100.0), 10.0);
  EXPECT_THROW(detail::percentile_linear({}, 50.0), ValueError);
  EXPECT_DOUBLE_EQ(detail::median({5, 1, 4, 2}), 3.0);
  EXPECT_DOUBLE_EQ(detail::median({5, 1, 4}), 4.0);
  EXPECT_DOUBLE_EQ(detail::median({}), 0.0);
}

TEST(FindPeaks, PlateausEdgesDistanceAndProminence) {
  struct Case {
    const char* what;
    std::vector<double> x;
    size_t distance;
    double prominence;
    std::vector<size_t> peaks;
  };
  const std::vector<Case> cases = {
      {"simple maxima", {0, 2, 0, 3, 0}, 1, 0.0, {1, 3}},
      {"odd plateau at its middle", {0, 2, 2, 2, 0}, 1, 0.0, {2}},
      {"even plateau at the lower middle", {0, 2, 2, 2, 2, 0}, 1, 0.0, {2}},
      {"plateau touching the end is none", {0, 1, 2, 2}, 1, 0.0, {}},
      {"first and last bins are never peaks", {5, 1, 5}, 1, 0.0, {}},
      {"plateau then rise is no peak", {0, 2, 2, 3, 0}, 1, 0.0, {3}},
      {"flat sequence", {1, 1, 1, 1}, 1, 0.0, {}},
      // Distance: the higher peak removes every peak closer than D bins, on either side.
      {"distance keeps the highest", {0, 3, 0, 5, 0, 4, 0, 0, 2, 0}, 3, 0.0, {3, 8}},
      {"exactly D apart both stay", {0, 3, 0, 5, 0, 0}, 2, 0.0, {1, 3}},
      // Prominence: reference is the higher of the two minima up to a strictly higher value.
      {"prominence against the higher base", {0, 5, 4, 4.5, 4.2, 6, 0}, 1, 1.0, {1, 5}},
      {"prominence exactly at the limit stays", {1, 3, 2, 4, 1}, 1, 1.0, {1, 3}},
      {"prominence just below is dropped", {1, 2.9, 2, 4, 1}, 1, 1.0, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::find_peaks(c.x, c.distance, c.prominence), c.peaks);
  }
}

TEST(LegacyAdditions, TwoHertzRuleAndCap) {
  // Appended when at least 2.0 Hz from every listed frequency (including ones just added),
  // at most min(4, limit) of them.
  EXPECT_EQ(detail::append_legacy_tones({700.0, 800.0}, {701.9, 702.0, 703.0, 900.0}, 8),
            (std::vector<double>{700.0, 800.0, 702.0, 900.0}));
  EXPECT_EQ(detail::append_legacy_tones({700.0}, {400.0, 500.0, 600.0, 800.0, 900.0}, 8),
            (std::vector<double>{700.0, 400.0, 500.0, 600.0, 800.0}));
  EXPECT_EQ(detail::append_legacy_tones({700.0}, {400.0, 500.0, 600.0}, 2),
            (std::vector<double>{700.0, 400.0, 500.0}));
}

std::vector<float> keyed_tones(int rate, double seconds, const std::vector<double>& tones_hz, double noise,
                               unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  const size_t n = size_t(seconds * rate);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    double v = gauss(rng);
    for (size_t k = 0; k < tones_hz.size(); ++k) {
      // Each tone keyed on and off with its own period so its level has contrast.
      const bool on = std::fmod(t * (1.0 + 0.37 * double(k)), 1.0) < 0.5;
      if (on) v += 0.1 * std::sin(2.0 * std::numbers::pi * tones_hz[k] * t);
    }
    x[i] = float(v);
  }
  return x;
}

TEST(EstimateTone, FindsTheStrongestBinAndFailsWithoutBand) {
  const int rate = 8000;
  std::vector<float> x(rate * 4);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * 812.5 * double(i) / rate) +
                 0.1 * std::sin(2.0 * std::numbers::pi * 1500.0 * double(i) / rate));
  // L = 16384: bins of 0.48828125 Hz; 812.5 Hz is bin 1664.
  EXPECT_DOUBLE_EQ(estimate_tone(x, rate), 812.5);
  // A band around the weaker tone only.
  EXPECT_DOUBLE_EQ(estimate_tone(x, rate, 1400.0, 1600.0), 1500.0);
  EXPECT_THROW(
      {
        try {
          estimate_tone(std::vector<float>(4000, 0.0f), 600);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Sample rate is too low for CW tone detection");
          throw;
        }
      },
      ValueError);
}

TEST(EstimateToneCandidates, DigitalSilenceFallsBackToTheLowestWelchBin) {
  // 8000 samples at 8 kHz: the Welch segment is the whole recording, bins are 1 Hz apart,
  // all powers are equal, so the lowest bin at or above 300 Hz wins.
  EXPECT_EQ(estimate_tone_candidates(std::vector<float>(8000, 0.0f), 8000), std::vector<double>{300.0});
  // The same through estimate_tone's own default band starts at 350 Hz.
  EXPECT_DOUBLE_EQ(estimate_tone(std::vector<float>(8000, 0.0f), 8000), 350.0);
}

TEST(EstimateToneCandidates, ShortRecordings) {
  // 1024 samples or fewer cannot be transformed; 1025..2047 give one segment.
  EXPECT_THROW(estimate_tone_candidates(std::vector<float>(1024, 0.0f), 8000), ValueError);
  const std::vector<float> short_tone = keyed_tones(8000, 1500.0 / 8000.0, {}, 0.0);
  EXPECT_EQ(estimate_tone_candidates(std::vector<float>(1500, 0.0f), 8000).size(), 1u);
  EXPECT_NO_THROW(estimate_tone_candidates(short_tone, 8000));
  EXPECT_THROW(estimate_tone_candidates(std::vector<float>(8000, 0.0f), 500), ValueError);
  EXPECT_THROW(estimate_tone_candidates(short_tone, 8000, 0), ValueError);
}

TEST(EstimateToneCandidates, KeyedTonesStrongestFirstThenCoarseAdditions) {
  const int rate = 11025;
  const std::vector<double> tones = {500.0, 640.0, 780.0, 920.0, 1060.0};
  const std::vector<float> x = keyed_tones(rate, 20.0, tones, 0.002);
  const std::vector<double> found = estimate_tone_candidates(x, rate, 8);
  ASSERT_GE(found.size(), 5u);
  // Every keyed tone is among the transform peaks, within one bin (5.4 Hz).
  for (double tone : tones) {
    const bool listed =
        std::any_of(found.begin(), found.begin() + 8 > found.end() ? found.end() : found.begin() + 8,
                    [&](double f) { return std::abs(f - tone) <= 11025.0 / 2048.0; });
    EXPECT_TRUE(listed) << tone;
  }
  for (double f : found) EXPECT_TRUE(f >= 300.0 && f <= 1400.0) << f;
  // Frequencies sit on the transform grids: k*rate/2048 (coarse tones are on that grid too).
  for (double f : found) EXPECT_DOUBLE_EQ(std::fmod(f * 2048.0, double(rate)), 0.0) << f;
  EXPECT_LE(found.size(), 12u);
  const std::vector<double> legacy = _legacy_tone_candidates(x, rate, 4);
  EXPECT_LE(legacy.size(), 4u);
  for (double f : legacy) EXPECT_TRUE(f >= 350.0 && f <= 1200.0) << f;
}

}  // namespace
}  // namespace brimvale
