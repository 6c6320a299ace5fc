#include "brimvale/audio/keying.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "brimvale/util/errors.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

using Runs = std::vector<KeyingRun>;

std::complex<double> response(const std::array<detail::Biquad, 2>& sos, double freq_hz, double rate) {
  const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * freq_hz / rate);
  const std::complex<double> zi = 1.0 / z;
  std::complex<double> h = 1.0;
  for (const detail::Biquad& s : sos)
    h *= (s.b0 + s.b1 * zi + s.b2 * zi * zi) / (1.0 + s.a1 * zi + s.a2 * zi * zi);
  return h;
}

TEST(Butterworth, MatchesTheAnalyticDigitalButterworthResponse) {
  for (const auto& [cutoff, rate] : std::vector<std::pair<double, double>>{
           {48.0, 8000.0}, {72.0, 8000.0}, {48.0, 44100.0}, {72.0, 48000.0}, {1000.0, 11025.0}}) {
    SCOPED_TRACE(testing::Message() << cutoff << " Hz at " << rate);
    const auto sos = detail::butterworth_lowpass4(cutoff, rate);
    EXPECT_NEAR(std::abs(response(sos, 0.0, rate)), 1.0, 1e-12);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(sos, cutoff, rate))), -3.0103, 1e-4);
    // With pre-warping, |H|^2 = 1 / (1 + (tan(w/2) / tan(wc/2))^8) at every frequency.
    const double tc = std::tan(std::numbers::pi * cutoff / rate);
    for (double f : {0.25 * cutoff, 0.9 * cutoff, 2.0 * cutoff, 8.0 * cutoff, 0.4 * rate}) {
      const double ratio = std::tan(std::numbers::pi * f / rate) / tc;
      EXPECT_NEAR(std::abs(response(sos, f, rate)), 1.0 / std::sqrt(1.0 + std::pow(ratio, 8)), 1e-9) << f;
    }
    // Zeros at z = -1, gain in the first section, poles inside the unit circle, and the
    // section with the poles nearest the circle last.
    EXPECT_DOUBLE_EQ(sos[0].b1, 2.0 * sos[0].b0);
    EXPECT_DOUBLE_EQ(sos[0].b2, sos[0].b0);
    EXPECT_EQ(sos[1].b0, 1.0);
    EXPECT_EQ(sos[1].b1, 2.0);
    EXPECT_EQ(sos[1].b2, 1.0);
    EXPECT_LT(sos[0].a2, sos[1].a2);
    EXPECT_LT(sos[1].a2, 1.0);
    for (const auto& s : sos) EXPECT_GT(s.a1 * s.a1, 0.0);
    // The impulse response sums to the DC gain and dies away.
    double z[2][2] = {}, sum = 0.0, tail = 0.0;
    const size_t length = size_t(rate * 4.0);
    for (size_t n = 0; n < length; ++n) {
      double x = n == 0 ? 1.0 : 0.0;
      for (int k = 0; k < 2; ++k) {
        const auto& s = sos[size_t(k)];
        const double y = s.b0 * x + z[k][0];
        z[k][0] = s.b1 * x - s.a1 * y + z[k][1];
        z[k][1] = s.b2 * x - s.a2 * y;
        x = y;
      }
      ASSERT_TRUE(std::isfinite(x));
      sum += x;
      if (n > length - 100) tail = std::max(tail, std::abs(x));
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_LT(tail, 1e-12);
  }
  EXPECT_THROW(detail::butterworth_lowpass4(4000.0, 8000.0), ValueError);
}

TEST(Mixing, FastSinCosEqualsTheLibraryWithinOneUlp) {
  std::vector<float> phases;
  const float w = detail::phase_step(1234.5, 44100);
  for (uint32_t n = 0; n < 6000000; n += 997) phases.push_back(float(n) * w);
  for (float p : {0.0f, 0.7853982f, 1.5707964f, 3.1415927f, 4.712389f, 1.0e6f, 3.0e7f}) phases.push_back(p);
  std::vector<float> s(phases.size()), c(phases.size());
  detail::sincos_phases(phases.data(), phases.size(), s.data(), c.data());
  size_t differing = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    const float ref_s = float(std::sin(double(phases[i])));
    const float ref_c = float(std::cos(double(phases[i])));
    if (s[i] != ref_s || c[i] != ref_c) ++differing;
    EXPECT_LE(std::abs(s[i] - ref_s), std::nextafter(std::abs(ref_s), 2.0f) - std::abs(ref_s)) << phases[i];
    EXPECT_LE(std::abs(c[i] - ref_c), std::nextafter(std::abs(ref_c), 2.0f) - std::abs(ref_c)) << phases[i];
  }
  EXPECT_LE(differing, phases.size() / 1000);
}

std::vector<float> synth_samples(const std::string& text, double wpm, double tone_hz, int rate,
                                 std::optional<double> snr_db, uint64_t seed = 3) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = wpm;
  options.tone_hz = tone_hz;
  options.sample_rate = rate;
  options.snr_db = snr_db;
  options.seed = seed;
  const synth::SynthResult result = synth::synthesize(options);
  std::vector<float> x(result.pcm.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(result.pcm[i]) / 32768.0f;
  return x;
}

TEST(Mixing, FastEnvelopesEqualTheScalarReference) {
  const std::vector<float> x = synth_samples("QTC 3/2 1234", 25.0, 700.0, 11025, 20.0);
  const size_t step = detail::decimation_step(11025, 200);
  // Nine envelopes: two full groups of four and one partial group, tones shared and not.
  const std::vector<std::pair<double, double>> settings = {{700.0, 48.0},  {700.0, 72.0}, {812.3, 48.0},
                                                           {655.0, 48.0},  {655.0, 72.0}, {931.0, 48.0},
                                                           {1012.5, 48.0}, {700.0, 48.0}, {1200.0, 72.0}};
  std::vector<detail::EnvelopeRequest> requests;
  for (const auto& [tone, width] : settings) requests.push_back({tone, width});
  // Both kernels (8-wide where the processor has it, and 4-wide) give the same numbers.
  const auto fast = detail::envelopes_fast(x, 11025, step, requests);
  const auto narrow = detail::envelopes_fast(x, 11025, step, requests, false);
  ASSERT_EQ(fast.size(), settings.size());
  EXPECT_EQ(fast, narrow);
  for (size_t r = 0; r < settings.size(); ++r) {
    const std::vector<double> ref =
        detail::envelope_reference(x, 11025, settings[r].first, step, settings[r].second);
    ASSERT_EQ(fast[r].size(), ref.size());
    EXPECT_EQ(ref.size(), (x.size() - 1) / step + 1);
    double worst = 0.0;
    size_t exact = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      worst = std::max(worst, std::abs(fast[r][i] - ref[i]) / (ref[i] + 1e-9));
      exact += fast[r][i] == ref[i] ? 1 : 0;
    }
    EXPECT_LT(worst, 1e-6) << r;
    EXPECT_GT(double(exact), 0.5 * double(ref.size())) << r;
  }
}

TEST(Otsu, SplitsTwoClustersAndHandlesConstantInput) {
  std::vector<double> values;
  for (int i = 0; i < 60; ++i) values.push_back(-60.0 + 0.01 * i);
  for (int i = 0; i < 40; ++i) values.push_back(-20.0 + 0.01 * i);
  // 256 bins over -60 .. -19.61: every split between the clusters is equally good, and the
  // first is the bin holding the top of the low cluster (-59.41, bin 3).
  EXPECT_NEAR(_otsu(values), -60.0 + 3.5 * (40.39 / 256.0), 1e-9);
  // All equal: the span is value -/+ 0.5 and the first bin centre wins.
  EXPECT_DOUBLE_EQ(_otsu({3.0, 3.0, 3.0}), 2.5 + 0.5 / 256.0);
  EXPECT_THROW(_otsu({}), ValueError);
}

TEST(GlitchRemoval, LegacyAndUnitRelativeLimits) {
  auto down = [](double d) { return KeyingRun{true, d}; };
  auto up = [](double d) { return KeyingRun{false, d}; };
  auto same = [](const Runs& a, const Runs& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].key_down != b[i].key_down || std::abs(a[i].duration_sec - b[i].duration_sec) > 1e-12)
        return false;
    return true;
  };
  struct Case {
    const char* what;
    Runs in;
    Runs legacy;
  };
  const std::vector<Case> cases = {
      {"worked example", {up(1.0), down(0.005), up(0.5), down(0.06)}, {up(1.505), down(0.06)}},
      {"key-down of exactly 10 ms goes", {up(0.1), down(0.010), up(0.1)}, {up(0.21)}},
      {"key-down of 11 ms stays", {up(0.1), down(0.011), up(0.1)}, {up(0.1), down(0.011), up(0.1)}},
      {"interior key-up of 11 ms goes", {down(0.1), up(0.011), down(0.1), up(0.3)}, {down(0.211), up(0.3)}},
      {"first and last never merge",
       {down(0.001), up(0.2), down(0.001)},
       {down(0.001), up(0.2), down(0.001)}},
      {"cascade from the front", {up(0.2), down(0.004), up(0.004), down(0.004), up(0.3)}, {up(0.512)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same(_merge_legacy_glitches(c.in), c.legacy));
  }
  // Without a unit: 6 ms for both states.
  EXPECT_TRUE(same(_merge_glitches({up(0.2), down(0.006), up(0.2)}), {up(0.406)}));
  EXPECT_TRUE(same(_merge_glitches({up(0.2), down(0.007), up(0.2)}), {up(0.2), down(0.007), up(0.2)}));
  // With a unit of 50 ms: 14 ms key-down, 18 ms key-up.
  EXPECT_TRUE(same(_merge_glitches({up(0.2), down(0.014), up(0.2)}, 0.05), {up(0.414)}));
  EXPECT_TRUE(same(_merge_glitches({up(0.2), down(0.015), up(0.2)}, 0.05), {up(0.2), down(0.015), up(0.2)}));
  EXPECT_TRUE(
      same(_merge_glitches({down(0.1), up(0.018), down(0.1), up(0.5)}, 0.05), {down(0.218), up(0.5)}));
  EXPECT_TRUE(
      same(_merge_glitches({down(0.1), up(0.019), down(0.1)}, 0.05), {down(0.1), up(0.019), down(0.1)}));
}

TEST(AdaptiveThresholds, WindowsFloorsAndInterpolation) {
  // Three seconds at 200/s is shorter than one window: one window over everything, its
  // centre at position 300; curves are constant at its values.
  std::vector<double> log_env(600);
  for (size_t i = 0; i < log_env.size(); ++i) log_env[i] = (i / 10) % 2 ? -20.0 : -60.0;
  const auto [thr, sep] = _adaptive_thresholds(log_env, 200.0, -45.0, 40.0);
  ASSERT_EQ(thr.size(), 600u);
  EXPECT_DOUBLE_EQ(sep[0], 40.0);
  // Local Otsu sits low in the window and is raised to low + 0.3 * separation.
  EXPECT_DOUBLE_EQ(thr[0], -60.0 + 0.3 * 40.0);
  EXPECT_DOUBLE_EQ(thr[599], thr[0]);

  // A quiet window (spread below 6 dB) never drops below the global threshold.
  std::vector<double> quiet(600, -70.0);
  for (size_t i = 0; i < quiet.size(); i += 3) quiet[i] = -68.0;
  const auto quiet_curves = _adaptive_thresholds(quiet, 200.0, -40.0, 30.0);
  for (double v : quiet_curves.first) EXPECT_GE(v, -40.0);

  // Fewer than 20 values: no window, constant global curves.
  const auto tiny = _adaptive_thresholds(std::vector<double>(19, -50.0), 200.0, -42.0, 12.0);
  EXPECT_EQ(tiny.first, std::vector<double>(19, -42.0));
  EXPECT_EQ(tiny.second, std::vector<double>(19, 12.0));

  // Two levels in two halves: the curve moves linearly between the window centres.
  std::vector<double> two(2400);
  for (size_t i = 0; i < two.size(); ++i) two[i] = ((i / 10) % 2 ? -20.0 : -60.0) + (i >= 1200 ? 10.0 : 0.0);
  const auto curves = _adaptive_thresholds(two, 200.0, -100.0, 40.0);
  // Windows of 1200 every 600: centres 600, 1200, 1800 (the last window ends the scan).
  EXPECT_DOUBLE_EQ(curves.first[0], curves.first[600]);
  EXPECT_NEAR(curves.first[900], (curves.first[600] + curves.first[1200]) / 2.0, 1e-9);
  EXPECT_DOUBLE_EQ(curves.first[2399], curves.first[1800]);
  EXPECT_NEAR(curves.first[1800] - curves.first[600], 10.0, 1e-9);
}

TEST(Hysteresis, SwitchLevelsAndTheCap) {
  // Separation 30 dB gives h = 2.5 dB (the cap): on at +1.25, off below -1.25.
  // Separation 10 dB gives h = 1.0 dB: on at +0.5, off below -0.5.
  for (const auto& [separation, half] : std::vector<std::pair<double, double>>{{30.0, 1.25}, {10.0, 0.5}}) {
    SCOPED_TRACE(separation);
    const std::vector<double> log_env = {half - 0.01,  half,  0.0,         -half,
                                         -half - 0.01, -half, half - 0.01, half};
    const std::vector<double> thr(log_env.size(), 0.0), sep(log_env.size(), separation);
    EXPECT_EQ(detail::hysteresis_keying(log_env, thr, sep), (std::vector<char>{0, 1, 1, 1, 0, 0, 0, 1}));
    // The same levels from the constants the global threshold passes.
    EXPECT_EQ(detail::hysteresis_keying(log_env, 0.0, separation),
              (std::vector<char>{0, 1, 1, 1, 0, 0, 0, 1}));
  }
  // The level follows the curves position by position.
  EXPECT_EQ(detail::hysteresis_keying({5.0, 5.0, 5.0}, {0.0, 10.0, 0.0}, {30.0, 30.0, 30.0}),
            (std::vector<char>{1, 0, 1}));
}

TEST(KeyingFromEnvelope, GlobalThresholdOnTwoLevels) {
  // Half the positions 30 dB above the others: p10/p90 are the two levels, Otsu finds the
  // low level, which is raised to p10 + 0.28 * separation.
  std::vector<double> env;
  for (int i = 0; i < 400; ++i) env.push_back(std::pow(10.0, (i % 40 < 20 ? -60.0 : -30.0) / 20.0) - 1e-7);
  const auto [runs, d] = detail::keying_from_envelope(env, 200.0, 72.0, "global");
  EXPECT_NEAR(d["envelope_noise_db"].get<double>(), -60.0, 1e-9);
  EXPECT_NEAR(d["envelope_separation_db"].get<double>(), 30.0, 1e-9);
  EXPECT_NEAR(d["threshold_db"].get<double>(), -60.0 + 0.28 * 30.0, 1e-9);
  EXPECT_EQ(d["raw_run_count"], 20);
  EXPECT_DOUBLE_EQ(d["keyed_fraction"].get<double>(), 0.5);
  EXPECT_EQ(d["key_down_impulses"], 10);
}

TEST(KeyingFromEnvelope, NoKeyingAtAll) {
  const auto [runs, d] = detail::keying_from_envelope(std::vector<double>(500, 0.001), 200.0, 48.0, "global");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].key_down);
  EXPECT_DOUBLE_EQ(runs[0].duration_sec, 2.5);
  EXPECT_EQ(d["raw_run_count"], 1);
  EXPECT_EQ(d["key_down_impulses"], 0);
  EXPECT_EQ(d["keyed_fraction"], 0.0);
  for (const char* key : {"dot_length_ms", "dash_length_ms", "dot_dash_ratio", "intra_pause_ms",
                          "character_pause_ms", "word_pause_ms"})
    EXPECT_EQ(d[key], 0.0) << key;
  EXPECT_DOUBLE_EQ(d["provisional_unit_ms"].get<double>(), 60.0);
  EXPECT_EQ(d["timing_confidence_predecode"], 0.0);
}

TEST(ExtractKeying, DecodesGeneratedCwWithEveryVariantAndListsTheDiagnostics) {
  const int rate = 8000;
  const std::vector<float> x = synth_samples("CQ DE DL1ABC 599", 25.0, 700.0, rate, 40.0);
  for (const auto& [bandwidth, mode] : std::vector<std::pair<double, std::string>>{
           {48.0, "global"}, {48.0, "adaptive"}, {72.0, "adaptive"}, {72.0, "other"}}) {
    SCOPED_TRACE(mode + " " + std::to_string(bandwidth));
    const auto [runs, d] = extract_keying(x, rate, 700.0, 200, bandwidth, mode);
    EXPECT_EQ(decode_runs(runs).text, "CQ DE DL1ABC 599");
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"threshold_db",        "threshold_mode",
                                              "filter_bandwidth_hz", "envelope_noise_db",
                                              "envelope_signal_db",  "envelope_separation_db",
                                              "estimated_snr_db",    "tone_energy_db",
                                              "keyed_fraction",      "raw_run_count",
                                              "run_count",           "key_down_impulses",
                                              "dot_length_ms",       "dash_length_ms",
                                              "dot_dash_ratio",      "intra_pause_ms",
                                              "character_pause_ms",  "word_pause_ms",
                                              "provisional_unit_ms", "timing_confidence_predecode"}));
    EXPECT_EQ(d["threshold_mode"], mode);
    EXPECT_EQ(d["filter_bandwidth_hz"], bandwidth);
    // Runs alternate and add up to the envelope length (40 positions per 8000/200 samples).
    double total = 0.0;
    for (size_t i = 0; i < runs.size(); ++i) {
      total += runs[i].duration_sec;
      if (i > 0) {
        EXPECT_NE(runs[i].key_down, runs[i - 1].key_down);
      }
    }
    EXPECT_NEAR(total, double((x.size() - 1) / 40 + 1) / 200.0, 1e-9);
    // 25 WPM: unit 48 ms. Key-down runs come out longer than sent (the low-pass tail holds
    // the envelope above a threshold set low over a quiet noise floor), gaps shorter.
    EXPECT_GT(d["dot_length_ms"].get<double>(), 40.0);
    EXPECT_LT(d["dot_length_ms"].get<double>(), 80.0);
    EXPECT_GT(d["dot_dash_ratio"].get<double>(), 2.0);
    EXPECT_LT(d["dot_dash_ratio"].get<double>(), 3.5);
    EXPECT_GT(d["estimated_snr_db"].get<double>(), 20.0);
    EXPECT_EQ(d["key_down_impulses"].get<int>(),
              int(std::count_if(runs.begin(), runs.end(), [](const KeyingRun& r) { return r.key_down; })));
  }
  // The envelope rate rounds the step half to even: 44100 / 200 = 220.5 -> 220.
  EXPECT_EQ(detail::decimation_step(44100, 200), 220u);
  EXPECT_EQ(detail::decimation_step(8000, 200), 40u);
  EXPECT_EQ(detail::decimation_step(100, 200), 1u);
}

}  // namespace
}  // namespace brimvale
