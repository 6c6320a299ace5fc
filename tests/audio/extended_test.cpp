// The pieces of the extended decoding path, each against what it must compute.
#include "brimvale/audio/extended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "brimvale/audio/tone.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale::detail::extended {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::vector<float> sine(int rate, double tone_hz, double amplitude, double seconds) {
  std::vector<float> x(size_t(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(amplitude * std::sin(kTwoPi * tone_hz * double(i) / rate));
  return x;
}

double rms(const std::vector<double>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / double(to - from));
}

TEST(Resample, KeepsLevelAndTimingAndRejectsWhatCannotBeRepresented) {
  for (const int rate : {8000, 11025, 12000, 22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    const std::vector<float> x = sine(rate, 700.0, 0.5, 1.0);
    const std::vector<double> y = resample(x, rate, kWorkRate);
    const int common = std::gcd(rate, kWorkRate);
    const size_t up = size_t(kWorkRate / common), down = size_t(rate / common);
    EXPECT_EQ(y.size(), (x.size() * up + down - 1) / down);
    EXPECT_EQ(resample(x, rate, kWorkRate, 3), y);  // shared among threads: the same samples
    // No delay and unity gain: the same sine, sampled at 4 kHz, away from the edges.
    double worst = 0.0;
    for (size_t m = 200; m + 200 < y.size(); ++m)
      worst = std::max(worst, std::abs(y[m] - 0.5 * std::sin(kTwoPi * 700.0 * double(m) / kWorkRate)));
    EXPECT_LT(worst, 2e-3);
    // A tone above the new Nyquist frequency is filtered out instead of folding back.
    const std::vector<double> alias = resample(sine(rate, 3000.0, 0.5, 1.0), rate, kWorkRate);
    EXPECT_LT(20.0 * std::log10(rms(alias, 200, alias.size() - 200) / (0.5 / std::sqrt(2.0))), -35.0);
  }
  const std::vector<float> same = {0.25f, -0.5f, 1.0f};
  EXPECT_EQ(resample(same, kWorkRate, kWorkRate), std::vector<double>({0.25, -0.5, 1.0}));
}

TEST(BlankNoise, ZeroesCrashesWithTheirNeighboursAndLeavesKeyingAlone) {
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<double> x(2 * kWorkRate);
  for (double& v : x) v = noise(random);
  // A dash of a strong tone (60 ms, keyed with soft edges) and a 3 ms crash 40 dB up.
  for (size_t i = 2000; i < 2240; ++i) x[i] += 0.3 * std::sin(kTwoPi * 700.0 * double(i) / kWorkRate);
  for (size_t i = 6004; i < 6016; ++i) x[i] += (i % 2 ? 1.0 : -1.0);
  const std::vector<double> before = x;
  EXPECT_GE(blank_noise(x), 1u);
  for (size_t i = 6004; i < 6016; ++i) EXPECT_EQ(x[i], 0.0) << i;
  // The crash's blocks (6000..6015) and one more on each side.
  EXPECT_EQ(x[5992], 0.0);
  EXPECT_EQ(x[6023], 0.0);
  EXPECT_EQ(x[5991], before[5991]);
  EXPECT_EQ(x[6024], before[6024]);
  for (size_t i = 1900; i < 2300; ++i) ASSERT_EQ(x[i], before[i]) << i;

  std::vector<double> silence(4000, 0.0);
  silence[100] = 1.0;  // nothing to compare a click with in digital silence
  EXPECT_EQ(blank_noise(silence), 0u);
  EXPECT_EQ(silence[100], 1.0);
}

TEST(BlankNoise, GivesTheSameSignalOnAnyNumberOfThreads) {
  // Long enough for the windows to be shared out, with crashes throughout and a level that
  // changes, so that each share slides windows of its own.
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<double> x(25 * kWorkRate);
  for (size_t i = 0; i < x.size(); ++i) x[i] = noise(random) * (i < x.size() / 3 ? 1.0 : 3.0);
  size_t crashes = 0;
  for (size_t at = 1000; at + 16 < x.size(); at += 1733, ++crashes)
    for (size_t i = at; i < at + 12; ++i) x[i] += (i % 2 ? 1.0 : -1.0);
  std::vector<double> one = x;
  const size_t triggered = blank_noise(one, 1);
  EXPECT_GE(triggered, crashes);
  for (const unsigned threads : {2u, 3u}) {
    std::vector<double> many = x;
    EXPECT_EQ(blank_noise(many, threads), triggered) << threads;
    EXPECT_EQ(many, one) << threads;
  }
}

TEST(RobustTones, FindsAKeyedToneBesideALouderCarrierThroughCrashes) {
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 0.002);
  std::vector<double> x(20 * kWorkRate);
  // About 25 dB above the noise in its bin; the carrier 15 dB louder still.
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / kWorkRate;
    const bool key_down = std::fmod(t, 0.2) < 0.14;
    x[i] = noise(random) + 0.03 * std::sin(kTwoPi * 900.0 * t) +
           (key_down ? 0.005 : 0.0) * std::sin(kTwoPi * 1490.0 * t);
    if (std::fmod(t, 0.5) < 0.004) x[i] += 3.0 * noise(random) / 0.002;  // crashes
  }
  const std::vector<double> tones = robust_tones(x, kWorkRate);
  ASSERT_FALSE(tones.empty());
  // Within one bin (7.8 Hz); the fine tuning of each tone takes it from there.
  EXPECT_NEAR(tones[0], 1490.0, 7.8);
  EXPECT_LE(tones.size(), 2u);
  EXPECT_TRUE(robust_tones(std::vector<double>(511, 0.1), kWorkRate).empty());
}

TEST(Selections, FindWhatASelectionAmongAllFinds) {
  std::mt19937 random(29);
  std::uniform_real_distribution<float> wide(-30.0f, 30.0f);
  std::uniform_int_distribution<int> few(0, 6);
  std::vector<std::uint32_t> scratch;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<float> values(size_t(1 + trial % 257));
    for (float& v : values) {
      // Values over many binades, many equal ones (a few levels), and zeros.
      v = trial % 3 == 0 ? std::exp2(wide(random)) : trial % 3 == 1 ? float(few(random)) * 0.25f : 0.0f;
      if (trial % 3 == 2 && few(random) > 3) v = std::exp2(wide(random));
    }
    for (const size_t k : {size_t(0), values.size() / 2, values.size() - 1}) {
      std::vector<float> sorted = values;
      std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(k), sorted.end());
      ASSERT_EQ(select_non_negative(values, k, scratch), sorted[k]) << trial << " " << k;
    }
  }
  EXPECT_THROW(select_non_negative({1.0f}, 1, scratch), std::out_of_range);
  // The median of doubles of either sign, as median() finds it, for odd and even counts.
  std::vector<std::uint64_t> keys;
  std::uniform_real_distribution<double> level(-90.0, 20.0);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> values(size_t(trial % 41));
    for (double& v : values) v = trial % 2 == 0 ? level(random) : std::round(level(random) / 30.0) * 0.5;
    if (trial % 5 == 0 && !values.empty()) values[0] = -0.0;
    ASSERT_EQ(median_of(values, keys), median(values)) << trial;
  }
}

TEST(ExtraToneList, DropsNearDuplicatesAndKeepsRanks) {
  struct Case {
    std::vector<double> regular, robust;
    std::vector<double> tones;
    std::vector<int> ranks;
  };
  const Case cases[] = {
      // Within 3 Hz of an earlier regular tone: dropped; 3.1 Hz away: kept.
      {{700.0, 703.0, 703.1, 850.0}, {}, {700.0, 703.1, 850.0}, {1, 3, 4}},
      // Robust tones must be more than 8 Hz from every tone before them.
      {{700.0}, {708.0, 1490.0}, {700.0, 1490.0}, {1, 3}},
      {{700.0}, {1490.0, 1497.0}, {700.0, 1490.0}, {1, 2}},
      {{}, {1490.0}, {1490.0}, {1}},
  };
  for (const Case& c : cases) {
    const std::vector<ExtraTone> list = extra_tone_list(c.regular, c.robust);
    std::vector<double> tones;
    std::vector<int> ranks;
    for (const ExtraTone& t : list) {
      tones.push_back(t.tone_hz);
      ranks.push_back(t.rank);
    }
    EXPECT_EQ(tones, c.tones);
    EXPECT_EQ(ranks, c.ranks);
  }
  std::vector<double> many;
  for (int i = 0; i < 15; ++i) many.push_back(400.0 + 50.0 * i);
  EXPECT_EQ(extra_tone_list(many, {}).size(), 12u);
}

TEST(Basebands, PassTheToneWithoutPhaseOrEdgeErrorsAndRejectNeighbours) {
  // Five seconds: longer than one block of the backward pass, so a seam would show.
  const size_t n = 5 * kWorkRate;
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::cos(kTwoPi * 1020.0 * double(i) / kWorkRate);
  // Listening at 1000 Hz (the tone 20 Hz above), 1020 Hz (exact) and 820 Hz (200 Hz below).
  const std::vector<Baseband> bands = basebands(x, {1000.0, 1020.0, 820.0});
  ASSERT_EQ(bands.size(), 3u);
  const double h20 = 1.0 / (1.0 + std::pow(std::tan(std::numbers::pi * 20.0 / kWorkRate) /
                                               std::tan(std::numbers::pi * 120.0 / kWorkRate),
                                           8));
  for (size_t m = 0; m < bands[0].size(); ++m) {
    ASSERT_EQ(bands[0].size(), (n + 9) / 10);
    const double t = double(m) / kBasebandRate;
    // Zero phase: the mixed tone e^(j 2 pi 20 t) / 2 exactly in phase, scaled by |H(20)|^2.
    const std::complex<double> expected = 0.5 * h20 * std::polar(1.0, kTwoPi * 20.0 * t);
    if (m > 40 && m + 40 < bands[0].size()) {
      ASSERT_LT(std::abs(bands[0][m] - expected), 1e-6) << m;
    }
    // At the tone itself the level holds from the first 20 ms on (the filters start in their
    // steady state; the mixing product at twice the tone rings out within that).
    if (m >= 8 && m + 8 < bands[1].size()) {
      ASSERT_NEAR(std::abs(bands[1][m]), 0.5, m >= 40 && m + 40 < bands[1].size() ? 1e-6 : 1e-3) << m;
    }
    if (m > 40 && m + 40 < bands[2].size()) {
      ASSERT_LT(std::abs(bands[2][m]), 0.01) << m;
    }
  }
  // A tone's baseband is the same whichever tones share the filter pass with it: alone, in
  // passes of one to four vectors of four, or in a second pass of the rest.
  std::vector<double> many = {1000.0, 1020.0, 820.0};
  for (double f = 400.0; many.size() < 18; f += 53.0) many.push_back(f);
  std::vector<Baseband> alone;
  for (const double f : many) alone.push_back(basebands(x, {f})[0]);
  for (size_t t = 0; t < 3; ++t) EXPECT_EQ(alone[t], bands[t]) << t;
  for (const size_t count : {6u, 11u, 16u, 18u}) {
    const std::vector<Baseband> together =
        basebands(x, std::vector<double>(many.begin(), many.begin() + count));
    ASSERT_EQ(together.size(), count);
    for (size_t t = 0; t < count; ++t) EXPECT_EQ(together[t], alone[t]) << count << " tones, tone " << t;
  }
}

TEST(WelchPeakOffset, FindsTheToneWithinTwelveHertz) {
  std::mt19937 random(9);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (const double offset : {3.5, -7.0, 0.0, 11.5}) {
    Baseband z(20 * kBasebandRate);
    for (size_t i = 0; i < z.size(); ++i)
      z[i] = std::polar(0.2, kTwoPi * offset * double(i) / kBasebandRate) +
             std::complex<double>(noise(random), noise(random));
    EXPECT_DOUBLE_EQ(welch_peak_offset(z), offset);
    shift_frequency(z, offset);
    EXPECT_DOUBLE_EQ(welch_peak_offset(z), 0.0);
  }
  // A stronger tone outside the range does not count.
  Baseband z(20 * kBasebandRate);
  for (size_t i = 0; i < z.size(); ++i)
    z[i] = std::polar(1.0, kTwoPi * 15.0 * double(i) / kBasebandRate) +
           std::polar(0.1, -kTwoPi * 2.0 * double(i) / kBasebandRate);
  EXPECT_DOUBLE_EQ(welch_peak_offset(z), -2.0);
}

TEST(MatchedPower, IsTheSquaredCentredMovingAverage) {
  const Baseband z = {{1, 0}, {1, 0}, {0, 2}, {1, 0}};
  // L = 1: |z|^2. L = 2: mean of z[t-1], z[t]. L = 3: mean of z[t-1..t+1]; zeros outside.
  EXPECT_EQ(matched_power(z, 1), std::vector<double>({1, 1, 4, 1}));
  const std::vector<double> two = matched_power(z, 2);
  const std::vector<double> expected_two = {0.25, 1.0, 1.25, 1.25};
  const std::vector<double> three = matched_power(z, 3);
  const std::vector<double> expected_three = {4.0 / 9, 8.0 / 9, 8.0 / 9, 5.0 / 9};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(two[i], expected_two[i]) << i;
    EXPECT_DOUBLE_EQ(three[i], expected_three[i]) << i;
  }
}

TEST(PowerDb, MatchesTheLibraryLogarithmOverEveryScale) {
  std::vector<double> power = {0.0, 1.0, 2.0, 0.5, 1.4142135623730951, 1e-12, 3.7e5};
  std::mt19937 random(13);
  std::uniform_real_distribution<double> exponent(-40.0, 10.0);
  for (int i = 0; i < 10000; ++i) power.push_back(std::pow(10.0, exponent(random)));
  const std::vector<double> db = power_db(power);
  ASSERT_EQ(db.size(), power.size());
  for (size_t i = 0; i < power.size(); ++i)
    ASSERT_NEAR(db[i], 10.0 * std::log10(power[i] + 1e-30), 1e-11) << power[i];
}

TEST(PercentileOfSorted, EqualsTheSelectionPercentile) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> level(-60, -20);  // many equal values
  for (const size_t n : {size_t(1), size_t(2), size_t(11), size_t(2000)}) {
    std::vector<double> values(n);
    for (double& v : values) v = level(random) + 0.25 * (level(random) % 2);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const double percent : {0.0, 10.0, 50.0, 90.0, 95.0, 100.0})
      EXPECT_EQ(percentile_of_sorted(sorted, percent), percentile_linear(values, percent))
          << n << " " << percent;
  }
}

TEST(LogBesselI0, MatchesTheLibraryAndNeverOverflows) {
  for (const double x : {0.0, 0.5, 1.0, 3.7499, 3.75, 5.0, 20.0, 100.0, 700.0})
    EXPECT_NEAR(log_bessel_i0(x), std::log(std::cyl_bessel_i(0.0, x)), 1e-6 * std::max(1.0, x)) << x;
  // Far beyond where I0 itself overflows: x - ln(2 pi x) / 2 to first order.
  EXPECT_NEAR(log_bessel_i0(1e4), 1e4 - 0.5 * std::log(kTwoPi * 1e4), 1e-4);
}

std::vector<double> powers(const std::vector<double>& db) {
  std::vector<double> out;
  for (const double v : db) out.push_back(std::pow(10.0, v / 10.0));
  return out;
}

TEST(KeyingScores, FavourKeyDownOnlyWhereThePowerRisesAboveTheNoise) {
  // Noise at -40 dB, signal at -20 dB: the score grows with the power, crosses zero between
  // the two levels, and is divided by the boxcar length.
  const std::vector<double> power = {0.0, 1e-4, 1e-3, 1e-2, 1e-1};
  const std::vector<double> noise = powers(std::vector<double>(power.size(), -40.0));
  const std::vector<double> signal = powers(std::vector<double>(power.size(), -20.0));
  const std::vector<double> one = keying_scores(power, noise, signal, 1);
  const std::vector<double> four = keying_scores(power, noise, signal, 4);
  EXPECT_NEAR(one[0], -(1e-2 - 1e-4) / 1e-4, 1e-6);  // -a^2/n where nothing is heard
  for (size_t i = 1; i < power.size(); ++i) EXPECT_GT(one[i], one[i - 1]);
  EXPECT_LT(one[1], 0.0);
  EXPECT_GT(one[3], 0.0);
  for (size_t i = 0; i < power.size(); ++i) EXPECT_NEAR(four[i], one[i] / 4.0, 1e-9 * std::abs(one[i]));
  // A signal level below noise + 6 dB counts as noise + 6 dB.
  const std::vector<double> weak =
      keying_scores(power, noise, powers(std::vector<double>(power.size(), -60.0)), 1);
  EXPECT_NEAR(weak[0], -(std::pow(10.0, -3.4) - 1e-4) / 1e-4, 1e-6);
  // Long signals run in vector lanes: the same score for the same values at any position.
  std::vector<double> many, many_noise, many_signal;
  for (int i = 0; i < 27; ++i) {
    many.push_back(power[size_t(i) % power.size()] * (1.0 + 0.01 * i));
    many_noise.push_back(std::pow(10.0, -4.0 - 0.01 * i));
    many_signal.push_back(std::pow(10.0, -2.0 + 0.02 * i));
  }
  const std::vector<double> lanes = keying_scores(many, many_noise, many_signal, 3);
  for (size_t i = 0; i < many.size(); ++i)
    EXPECT_DOUBLE_EQ(lanes[i], keying_scores({many[i]}, {many_noise[i]}, {many_signal[i]}, 3)[0]) << i;
  // Into a reused buffer of another length: the same scores.
  std::vector<double> buffer(40, 1.0);
  keying_scores(many, many_noise, many_signal, 3, buffer);
  EXPECT_EQ(buffer, lanes);
}

TEST(TrackPower, FollowsTheTrackBetweenItsPositions) {
  std::mt19937 random(23);
  std::uniform_real_distribution<double> level(-90.0, -10.0);
  std::vector<double> db(1234);
  for (double& v : db) v = level(random);
  const std::vector<TrackSpec> specs = {{12.0, 20.0}, {1.0, 95.0}};
  const std::vector<std::vector<double>> tracks = level_tracks(db, specs);
  const std::vector<std::vector<double>> centres = level_centres(db, specs);
  ASSERT_EQ(centres.size(), tracks.size());
  std::vector<double> from_centres(7, -1.0);  // a reused buffer of another length
  for (size_t t = 0; t < tracks.size(); ++t) {
    const std::vector<double>& track = tracks[t];
    const std::vector<double> power = track_power(track);
    ASSERT_EQ(power.size(), track.size());
    for (size_t i = 0; i < track.size(); ++i)
      ASSERT_NEAR(power[i], std::pow(10.0, track[i] / 10.0), 1e-12 * power[i]) << i;
    // Held at its positions, with a margin added to every sample: the same powers.
    ASSERT_EQ(centres[t].size(), (db.size() - 1) / kTrackStride + 1);
    for (size_t k = 0; k < centres[t].size(); ++k) ASSERT_EQ(centres[t][k], track[k * kTrackStride]) << k;
    std::vector<double> with_margin = track;
    for (double& v : with_margin) v += 6.5;
    track_power(centres[t], 6.5, db.size(), from_centres);
    EXPECT_EQ(from_centres, track_power(with_margin)) << t;
    track_power(centres[t], 0.0, db.size(), from_centres);
    EXPECT_EQ(from_centres, power) << t;
  }
}

// Score and validity of a keying by the definition: key-down scores minus the cost of every
// change; invalid when a run other than the first is shorter than `min_run`.
std::optional<double> segmentation_score(const std::vector<double>& scores, const std::vector<char>& keyed,
                                         size_t min_run, double cost) {
  double total = 0.0;
  size_t run = 0;
  bool first = true;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i] != keyed[i - 1]) {
      if (!first && run < min_run) return std::nullopt;
      first = false;
      run = 0;
      total -= cost;
    }
    ++run;
    if (keyed[i]) total += scores[i];
  }
  if (!first && run < min_run) return std::nullopt;
  return total;
}

TEST(ViterbiKeying, FindsTheBestSegmentationOfEveryShortSequence) {
  // Scores in quarters and a cost of a quarter: sums are exact, so ties are real ties.
  std::mt19937 random(19);
  std::uniform_int_distribution<int> quarters(-4, 4);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = size_t(1 + trial % 12);
    const size_t min_run = size_t(1 + trial % 3);
    std::vector<double> scores(n);
    for (double& v : scores) v = quarters(random) / 4.0;
    double best = -1e9;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
      std::vector<char> keyed(n);
      for (size_t i = 0; i < n; ++i) keyed[i] = char((mask >> i) & 1u);
      best = std::max(best, segmentation_score(scores, keyed, min_run, 0.25).value_or(-1e9));
    }
    const std::vector<char> found = viterbi_keying(scores, min_run, 0.25);
    ASSERT_EQ(found.size(), n);
    const std::optional<double> score = segmentation_score(scores, found, min_run, 0.25);
    ASSERT_TRUE(score.has_value()) << trial;
    ASSERT_EQ(*score, best) << trial;
  }
  // Ties stay key-up: a change that only pays for itself is not made.
  EXPECT_EQ(viterbi_keying({0.0, 0.0, 0.0}, 1, 0.25), std::vector<char>({0, 0, 0}));
  EXPECT_EQ(viterbi_keying({-1.0, 0.25}, 1, 0.25), std::vector<char>({0, 0}));
  EXPECT_EQ(viterbi_keying({-1.0, 0.5}, 1, 0.25), std::vector<char>({0, 1}));
  // A dip shorter than the minimum run cannot break a key-down run.
  EXPECT_EQ(viterbi_keying({1.0, 1.0, -0.75, 1.0, 1.0}, 2, 0.25), std::vector<char>({1, 1, 1, 1, 1}));
  EXPECT_TRUE(viterbi_keying({}, 3).empty());
}

// The percentile of a window at a centre, gathered and sorted directly.
double direct_percentile(const std::vector<double>& db, size_t centre, double window_sec, double percent) {
  const auto n = std::ptrdiff_t(db.size());
  const auto half = std::ptrdiff_t(std::llround(window_sec * kBasebandRate / 2.0));
  std::vector<double> values;
  for (std::ptrdiff_t p = std::ptrdiff_t(centre) - half; p < std::ptrdiff_t(centre) + half; p += 4) {
    std::ptrdiff_t i = n == 1 ? 0 : p;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    values.push_back(db[size_t(i)]);
  }
  std::sort(values.begin(), values.end());
  const double position = double(values.size() - 1) * percent / 100.0;
  const auto lower = size_t(position);
  const double b = lower + 1 < values.size() ? values[lower + 1] : values[lower];
  return values[lower] + (b - values[lower]) * (position - double(lower));
}

TEST(LevelTracks, MatchDirectPercentilesAtEveryCentreAndInterpolateBetween) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> level(-80.0, -20.0);
  // Many equal values; in the second kind, all of them so close that only the lower halves of
  // their bit patterns differ.
  for (const auto& [n, spread] : {std::pair{size_t(3001), 1.0}, std::pair{size_t(250), 1.0},
                                  std::pair{size_t(1), 1.0}, std::pair{size_t(3001), 1e-9}}) {
    std::vector<double> db(n);
    for (double& v : db) v = -50.0 + spread * std::round(level(random) + 50.0);
    const std::vector<TrackSpec> specs = {{12.0, 20.0}, {3.0, 95.0}, {1.0, 50.0}};
    std::vector<double> every_fourth;
    const auto tracks = level_tracks(db, specs, &every_fourth);
    EXPECT_EQ(level_tracks(db, specs), tracks) << n;  // whether every 4th is asked for or not
    std::vector<double> expected_fourth;
    for (size_t i = 0; i < n; i += 4) expected_fourth.push_back(db[i]);
    std::sort(expected_fourth.begin(), expected_fourth.end());
    EXPECT_EQ(every_fourth, expected_fourth);
    ASSERT_EQ(tracks.size(), specs.size());
    for (size_t s = 0; s < specs.size(); ++s) {
      ASSERT_EQ(tracks[s].size(), n);
      for (size_t c = 0; c < n; c += 100) {
        EXPECT_DOUBLE_EQ(tracks[s][c], direct_percentile(db, c, specs[s].window_sec, specs[s].percent))
            << n << " " << s << " " << c;
        if (c + 100 < n) {
          EXPECT_DOUBLE_EQ(tracks[s][c + 25], 0.75 * tracks[s][c] + 0.25 * tracks[s][c + 100]);
        }
      }
      EXPECT_EQ(tracks[s].back(), tracks[s][(n - 1) / 100 * 100]);
    }
  }
}

TEST(OtsuSplit, DividesTwoClustersWithinTheSearchRange) {
  struct Case {
    std::vector<double> durations;
    double lo, hi;
    std::optional<double> split;
  };
  const std::vector<double> dots_dashes = {1.0, 0.9, 1.1, 1.0, 3.0, 2.9, 3.1, 3.2};
  const Case cases[] = {
      // The gap spans the whole range: the middle of the range (in logarithms).
      {dots_dashes, 1.5, 2.7, std::sqrt(1.5 * 2.7)},
      // The gap starts inside the range: the middle of what is left of it.
      {{1.0, 1.8, 1.1, 1.7, 3.0, 2.9, 3.1, 3.2}, 1.5, 2.7, std::sqrt(1.8 * 2.7)},
      {{1.0, 3.0, 3.1}, 1.5, 2.7, std::nullopt},            // fewer than four
      {{1.0, 1.1, 0.9, 1.2, 1.0}, 1.5, 2.7, std::nullopt},  // no dashes at all
      {{2.0, 2.0, 2.0, 2.0}, 1.5, 2.7, std::nullopt},       // nothing to divide
  };
  for (const Case& c : cases) {
    const std::optional<double> split = otsu_split(c.durations, c.lo, c.hi);
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (split) {
      EXPECT_NEAR(*split, *c.split, 1e-12);
    }
  }
}

// Runs of dot-dash patterns ('.', '-'; ' ' between characters, '|' between words) in units
// of 50 ms: marks of 1 and 3 units, element gaps of 1, the given character and word gaps,
// one second of silence before and after.
std::vector<KeyingRun> keyed_text(const std::string& patterns, double character_gap, double word_gap) {
  constexpr double kUnit = 0.05;
  std::vector<KeyingRun> runs = {{false, 1.0}};
  double gap = 0.0;  // before the next mark; 0 at the start
  for (const char c : patterns) {
    if (c == ' ' || c == '|') {
      gap = c == ' ' ? character_gap : word_gap;
      continue;
    }
    if (gap > 0.0) runs.push_back({false, gap * kUnit});
    runs.push_back({true, (c == '.' ? 1.0 : 3.0) * kUnit});
    gap = 1.0;
  }
  runs.push_back({false, 1.0});
  return runs;
}

TEST(RunsOf, EqualTheRegularRunsOfEveryKeying) {
  // Runs shorter and longer than a word, across word boundaries, at both ends, and key-down
  // values other than 1.
  std::mt19937 random(9);
  std::vector<std::vector<char>> keyings = {
      {}, {0}, {1}, {5}, std::vector<char>(17, 0), std::vector<char>(17, 1)};
  for (const size_t longest : {1, 3, 9, 40}) {
    std::vector<char> keyed;
    std::uniform_int_distribution<size_t> length(1, longest);
    for (char value = 1; keyed.size() < 500; value = value ? 0 : char(1 + keyed.size() % 3))
      keyed.insert(keyed.end(), length(random), value);
    keyings.push_back(keyed);
  }
  for (const std::vector<char>& keyed : keyings) {
    SCOPED_TRACE(keyed.size());
    const std::vector<KeyingRun> expected = _runs_from_keyed(keyed, double(kBasebandRate));
    const std::vector<KeyingRun> runs = runs_of(keyed);
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].key_down, expected[i].key_down) << i;
      EXPECT_EQ(runs[i].duration_sec, expected[i].duration_sec) << i;
    }
  }
}

TEST(FistLimits, ReadWordGapsThatTheFixedLimitsMiss) {
  // QTC 12/3 with word gaps of 4.4 units: the fixed limit of 5 units joins the words.
  const std::string text = "--.- - -.-.|.---- ..--- -..-. ...--";
  const std::vector<KeyingRun> runs = keyed_text(text, 3.0, 4.4);
  EXPECT_EQ(decode_runs(runs).text, "QTC12/3");
  const FistLimits limits = fist_limits(runs, 0.05);
  EXPECT_GT(limits.word_sec, 3.0 * 0.05);
  EXPECT_LT(limits.word_sec, 4.4 * 0.05);
  EXPECT_DOUBLE_EQ(limits.dash_sec, std::sqrt(1.5 * 2.7) * 0.05);
  const MorseDecode decoded = decode_runs_with_limits(
      runs, 0.05, 1.0, {limits.dash_sec / 0.05, limits.character_sec / 0.05, limits.word_sec / 0.05});
  EXPECT_EQ(decoded.text, "QTC 12/3");
  // Without enough gaps of a class its limit falls back to the fixed one.
  EXPECT_DOUBLE_EQ(fist_limits(keyed_text("... ---", 3.0, 7.0), 0.05).word_sec, 5.0 * 0.05);
}

TEST(ExtendedCandidates, FollowTheRegularOnesWhichStayUnchanged) {
  synth::SynthOptions o;
  o.text = "QTC 3/2 1302 DL5ABC 123 1304 OK1XYZ 87";
  o.wpm = 26.0;
  o.tone_hz = 720.0;
  o.sample_rate = 8000;
  o.amplitude = 0.25;
  o.snr_db = 20.0;
  o.jitter = 0.04;
  o.fist.word_gap_factor = 0.65;
  o.lead_sec = 1.5;
  o.tail_sec = 1.5;
  testing::TempDir dir;
  const auto path = dir / "qtc.wav";
  synth::write_wav(path, synth::synthesize(o));
  const auto [regular, duration] = decode_audio_candidates(path, 8, 1, false);
  const auto [all, same_duration] = decode_audio_candidates(path, 8, 2, true);
  EXPECT_EQ(duration, same_duration);
  ASSERT_GT(all.size(), regular.size());
  for (size_t i = 0; i < regular.size(); ++i) {
    EXPECT_EQ(all[i].decoded.text, regular[i].decoded.text) << i;
    EXPECT_EQ(all[i].diagnostics.dump(), regular[i].diagnostics.dump()) << i;
  }
  std::vector<std::string> keys;
  for (const auto& item : regular[0].diagnostics.items()) keys.push_back(item.key());
  bool read = false;
  for (size_t i = regular.size(); i < all.size(); ++i) {
    const AudioDecodeCandidate& extra = all[i];
    EXPECT_EQ(extra.diagnostics.at("threshold_mode"), "extra");
    std::vector<std::string> extra_keys;
    for (const auto& item : extra.diagnostics.items()) extra_keys.push_back(item.key());
    EXPECT_EQ(extra_keys, keys);
    EXPECT_EQ(extra.diagnostics.at("tested_tone_hz").get<double>(), extra.tone_hz);
    EXPECT_EQ(extra.diagnostics.at("dominant_tones_hz"), regular[0].diagnostics.at("dominant_tones_hz"));
    read = read || (std::abs(extra.tone_hz - 720.0) < 2.0 &&
                    extra.decoded.text == "QTC 3/2 1302 DL5ABC 123 1304 OK1XYZ 87");
  }
  EXPECT_TRUE(read);
  // With two threads the extra work runs beside the regular receivers; on one it follows
  // them. The candidates are the same.
  const auto [one_thread, one_thread_duration] = decode_audio_candidates(path, 8, 1, true);
  ASSERT_EQ(one_thread.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(one_thread[i].decoded.text, all[i].decoded.text) << i;
    EXPECT_EQ(one_thread[i].diagnostics.dump(), all[i].diagnostics.dump()) << i;
  }
}

TEST(ExtendedCandidates, FindTheToneOfARealRecordingThatTheRegularSearchMisses) {
  BRIMVALE_REQUIRE_REALDATA();
  // 40 m CW near 1,490 Hz with static crashes, outside the regular search band.
  const auto path = testing::realdata_dir() / "audio" / "busysteve_20000217_082424.wav";
  const auto [candidates, duration] = decode_audio_candidates(path, 8, 0, true);
  const auto near = [](const AudioDecodeCandidate& c) { return std::abs(c.tone_hz - 1488.0) <= 15.0; };
  const auto first_near = std::find_if(candidates.begin(), candidates.end(), near);
  ASSERT_NE(first_near, candidates.end());
  EXPECT_EQ(first_near->diagnostics.at("threshold_mode"), "extra");
  EXPECT_GT(first_near->diagnostics.at("decoded_character_count").get<int>(), 50);
}

}  // namespace
}  // namespace brimvale::detail::extended
