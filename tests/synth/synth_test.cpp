/*
 * Tests the Morse synthesizer by measuring the samples it produces rather than trusting what it
 * reports. Keying is recovered with a peak-window detector and compared with 1:3:7 timing, fist
 * factors and jitter. Noise power is measured with Goertzel bins, and WAV files are parsed back
 * byte by byte. The helpers normalized, measured_runs and band_power turn PCM into numbers.
 * paris_options sets the common base, in which one unit is 480 samples. Further tests cover seed
 * determinism, second stations, fading, crashes and the refusal of invalid options.
 */
#include "tools/synth/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"

namespace brimvale::synth {
namespace {

// Mono samples scaled to -1..1 (first channel).
std::vector<double> normalized(const SynthResult& result) {
  // One value per frame: the stride of `channels` picks channel 0 of each frame.
  std::vector<double> out(result.frame_count());
  // Full scale is 2^(bits-1): at 16 bits it is 32768, so a sample of 9830 gives 0.3.
  const double full_scale = std::ldexp(1.0, result.bits - 1);
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = result.pcm[n * result.channels] / full_scale;
  }
  return out;
}

// One maximal stretch of the same keying state, with its length in samples.
struct KeyedRun {
  bool on;
  long samples;
};

// Keying seen in the samples: a position is "on" when the peak magnitude within half a tone
// period either side reaches half the amplitude.
std::vector<KeyedRun> measured_runs(const std::vector<double>& x, double amplitude, int half_window) {
  // Costs one window scan per sample; the window holds 2*half_window+1 samples, fewer at the ends.
  std::vector<KeyedRun> runs;
  for (long n = 0; n < static_cast<long>(x.size()); ++n) {
    double peak = 0.0;
    for (long k = std::max(0L, n - half_window);
         k <= std::min<long>(static_cast<long>(x.size()) - 1, n + half_window); ++k) {
      peak = std::max(peak, std::abs(x[k]));
    }
    const bool on = peak >= amplitude / 2.0;
    // A new run starts at every change of state; the first run starts at sample 0 in whichever
    // state that sample has.
    if (runs.empty() || runs.back().on != on) runs.push_back({on, 0});
    ++runs.back().samples;
  }
  return runs;
}

// PARIS in units: element and gap lengths alternating, starting with the first element.
const std::vector<double> kParisUnits = {1, 1, 3, 1, 3, 1, 1, 3,  // P
                                         1, 1, 3, 3,              // A
                                         1, 1, 3, 1, 1, 3,        // R
                                         1, 1, 1, 3,              // I
                                         1, 1, 1, 1, 1};          // S

SynthOptions paris_options() {
  SynthOptions o;
  // Lowercase input; the reported word is expected in upper case.
  o.text = "paris";
  o.wpm = 20.0;  // unit 60 ms = 480 samples at 8 kHz
  o.tone_hz = 1000.0;
  o.sample_rate = 8000;
  o.bits = 16;
  o.amplitude = 0.3;
  o.lead_sec = 0.5;
  o.tail_sec = 0.25;
  return o;
}

TEST(Synthesize, KeysAWordWithOneThreeSevenTiming) {
  // Run lengths must match with a hard key and with 5 ms edges alike.
  for (const double rise_ms : {0.0, 5.0}) {
    SynthOptions o = paris_options();
    o.rise_ms = rise_ms;
    const SynthResult r = synthesize(o);
    EXPECT_DOUBLE_EQ(r.unit_sec, 0.06);
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(r.words[0].text, "PARIS");
    EXPECT_DOUBLE_EQ(r.words[0].start_sec, 0.5);
    // 43 is the sum of kParisUnits, so the word ends where its last mark ends.
    EXPECT_NEAR(r.words[0].end_sec, 0.5 + 43 * 0.06, 1e-9);
    EXPECT_EQ(r.frame_count(),
              static_cast<std::size_t>(std::ceil((0.5 + 43 * 0.06 + rise_ms / 2000.0 + 0.25) * 8000)));
    EXPECT_EQ(r.clipped_samples, 0u);

    // half_window 4 gives a 9-sample window at 8 kHz, which covers a whole 1000 Hz period, so zero
    // crossings inside a mark still read as on.
    const std::vector<KeyedRun> runs = measured_runs(normalized(r), 0.3, 4);
    // Leading silence, the 25 alternating marks and gaps, then trailing silence: 27 runs.
    ASSERT_EQ(runs.size(), kParisUnits.size() + 2) << rise_ms;
    EXPECT_FALSE(runs.front().on);
    // 0.5 s of lead at 8000 Hz is 4000 samples. The 8-sample slack absorbs the detector widening
    // each mark by up to 4 samples on each side.
    EXPECT_NEAR(runs.front().samples, 4000, 8) << rise_ms;
    for (std::size_t i = 0; i < kParisUnits.size(); ++i) {
      // Even positions of kParisUnits are marks and odd ones are gaps.
      EXPECT_EQ(runs[i + 1].on, i % 2 == 0);
      EXPECT_NEAR(runs[i + 1].samples, kParisUnits[i] * 480, 8) << "rise " << rise_ms << " run " << i;
    }
  }
}

TEST(Synthesize, FistFactorsAndWeightingShapeTheKeying) {
  SynthOptions o = paris_options();
  o.text = "paris paris";
  // Judging by the expected lengths below, these scale dashes, element gaps, character gaps and
  // word gaps, and the last value adds units to each mark and takes them from the gap that
  // follows.
  o.fist = Fist{1.2, 1.1, 1.5, 0.8, 0.1};
  const SynthResult r = synthesize(o);
  const std::vector<KeyedRun> runs = measured_runs(normalized(r), 0.3, 4);
  // Two words of 25 runs, one word gap, and the lead and tail runs: 53.
  ASSERT_EQ(runs.size(), 2 * kParisUnits.size() + 1 + 2);
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    // Position in a 26-run cycle of 25 elements and a word gap: run 26 gives 25, the word gap,
    // which is 7*0.8-0.1 = 5.5 units or 2640 samples.
    const std::size_t in_word = (i - 1) % (kParisUnits.size() + 1);
    double units = 0.0;
    if (in_word == kParisUnits.size()) {
      units = 7.0 * 0.8 - 0.1;  // the word gap
    } else if (in_word % 2 == 0) {
      units = (kParisUnits[in_word] == 1 ? 1.0 : 3.0 * 1.2) + 0.1;  // marks
    } else {
      units = (kParisUnits[in_word] == 1 ? 1.0 * 1.1 : 3.0 * 1.5) - 0.1;  // gaps
    }
    EXPECT_NEAR(runs[i].samples, units * 480, 8) << i;
  }
}

TEST(Synthesize, FadingCrashesAndNeighboursLeaveTheKeyingAndLengthAlone) {
  SynthOptions o = paris_options();
  // 20 dashes at 6 units each: a 3-unit dash plus a 3-unit character gap.
  o.text = "TTTTTTTTTTTTTTTTTTTT";  // 20 dashes, one every 6 units (0.36 s)
  o.bits = 32;
  const SynthResult plain = synthesize(o);

  o.fading = Fading{12.0, 2.0};
  const SynthResult faded = synthesize(o);
  // The level of every dash, measured in its steady middle, spans the fading depth.
  std::vector<double> levels_db;
  const std::vector<double> x = normalized(faded);
  for (std::size_t d = 0; d < 20; ++d) {
    // Dash d starts after the lead plus d*6 units. The window from 0.06 to 0.12 s into it is the
    // dash's middle unit, away from its edges.
    const double start_sec = 0.5 + double(d) * 6 * 0.06;
    double peak = 0.0;
    for (auto n = std::size_t((start_sec + 0.06) * 8000); n < std::size_t((start_sec + 0.12) * 8000); ++n)
      peak = std::max(peak, std::abs(x[n]));
    // Level in dB against the nominal 0.3, so the maximum of at most 0.1 dB shows that fading only
    // attenuates.
    levels_db.push_back(20.0 * std::log10(peak / 0.3));
  }
  EXPECT_LE(*std::max_element(levels_db.begin(), levels_db.end()), 0.1);
  EXPECT_NEAR(*std::max_element(levels_db.begin(), levels_db.end()) -
                  *std::min_element(levels_db.begin(), levels_db.end()),
              12.0, 3.0);

  o.fading.reset();
  o.static_crashes = StaticCrashes{4.0, 20.0, 5.0};
  o.neighbours.push_back({"CQ TEST CQ TEST CQ TEST CQ TEST", 1500.0, 25.0, -6.0, 0.2});
  const SynthResult busy = synthesize(o);
  for (const SynthResult* r : {&faded, &busy}) {
    EXPECT_EQ(r->frame_count(), plain.frame_count());  // the neighbour is cut at the end
    ASSERT_EQ(r->words.size(), plain.words.size());
    EXPECT_EQ(r->words[0].end_sec, plain.words[0].end_sec);
  }
  // Crashes: short bursts far above the tone, at about the stated rate.
  const std::vector<double> y = normalized(busy);
  int bursts = 0;
  std::size_t last_loud = 0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    // Only samples above three times the tone amplitude count. One within 400 samples (50 ms) of
    // the previous loud sample belongs to the same burst.
    if (std::abs(y[n]) < 3.0 * 0.3) continue;
    if (bursts == 0 || n > last_loud + 400) ++bursts;
    last_loud = n;
  }
  EXPECT_GE(bursts, 8);
  EXPECT_LE(bursts, 35);
}

TEST(Synthesize, JitterVariesEveryElementWithinItsFraction) {
  SynthOptions o = paris_options();
  o.text = "paris paris paris";
  o.jitter = 0.2;
  const SynthResult r = synthesize(o);
  const std::vector<KeyedRun> runs = measured_runs(normalized(r), 0.3, 4);
  // Three words of 25 runs, two word gaps, and the lead and tail: 79 runs.
  ASSERT_EQ(runs.size(), 3 * kParisUnits.size() + 2 + 2);
  int off_nominal = 0;
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    const std::size_t in_word = (i - 1) % (kParisUnits.size() + 1);
    const double units = in_word == kParisUnits.size() ? 7.0 : kParisUnits[in_word];
    const double nominal = units * 480;
    // Each run must lie within ±20% of its nominal length, plus 8 samples of detector slack.
    EXPECT_GE(runs[i].samples, 0.8 * nominal - 8) << i;
    EXPECT_LE(runs[i].samples, 1.2 * nominal + 8) << i;
    if (std::abs(runs[i].samples - nominal) > 0.05 * nominal) ++off_nominal;
  }
  EXPECT_GT(off_nominal, 30);
  // The reported spans follow the jittered keying: the second word starts after the lead,
  // the first word and the word gap.
  ASSERT_EQ(r.words.size(), 3u);
  long second_word_start = 0;
  // Summing the lead, the 25 runs of the first word and the word gap gives the second word's start
  // in samples.
  for (std::size_t i = 0; i < kParisUnits.size() + 2; ++i) second_word_start += runs[i].samples;
  EXPECT_NEAR(r.words[1].start_sec * 8000, second_word_start, 8);
}

TEST(Synthesize, SameOptionsGiveSameBytes) {
  SynthOptions o = paris_options();
  o.jitter = 0.1;
  o.snr_db = 20.0;
  // The second station is included so that every random part is covered by the same-bytes check.
  o.interferer = InterferingStation{"TEST", 600.0, 30.0, -10.0, 0.2};
  testing::TempDir dir;
  const SynthResult a = synthesize(o);
  const SynthResult b = synthesize(o);
  EXPECT_EQ(a.pcm, b.pcm);
  write_wav(dir / "a.wav", a);
  write_wav(dir / "b.wav", b);
  EXPECT_EQ(testing::read_bytes(dir / "a.wav"), testing::read_bytes(dir / "b.wav"));

  o.seed = 2;
  EXPECT_NE(synthesize(o).pcm, a.pcm);
  // Noise has its own random stream: without it the keying is unchanged.
  o.seed = 1;
  o.snr_db.reset();
  // With the same seed and the noise off, word spans must equal those of the noisy run, so noise
  // draws cannot shift the keying.
  const SynthResult clean = synthesize(o);
  ASSERT_EQ(clean.words.size(), a.words.size());
  for (std::size_t i = 0; i < a.words.size(); ++i) {
    EXPECT_EQ(clean.words[i].start_sec, a.words[i].start_sec);
    EXPECT_EQ(clean.words[i].end_sec, a.words[i].end_sec);
  }
}

// Noise power inside [low_hz, high_hz) of the first `n` samples, from a DFT with bins of
// rate / n Hz, one-sided.
double band_power(const std::vector<double>& x, std::size_t n, int rate, double low_hz, double high_hz) {
  // Passing one second of samples (n = rate) gives 1 Hz bins, so 450 to 950 Hz is 500 bins.
  const double bin_hz = static_cast<double>(rate) / n;
  double total = 0.0;
  // Starts at the first bin at or above low_hz and stops before high_hz.
  for (auto k = static_cast<std::size_t>(std::ceil(low_hz / bin_hz)); k * bin_hz < high_hz; ++k) {
    // Goertzel recursion for bin k.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * k / n);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double s0 = x[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double magnitude_squared = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A sine of amplitude A in bin k has |X| = A*n/2, so 2*|X|²/n² gives A²/2, its mean square.
    // The sum is therefore power in the same terms as the tone measured below.
    total += 2.0 * magnitude_squared / (static_cast<double>(n) * n);
  }
  return total;
}

TEST(Synthesize, NoiseMeetsTheStatedSnrInItsBandwidth) {
  struct Case {
    int rate;
    double amplitude;
    double snr_db;
  };
  for (const Case c : {Case{8000, 0.25, 10.0}, Case{48000, 0.05, 10.0}, Case{22050, 0.2, 30.0}}) {
    SynthOptions o;
    o.text = "T";
    o.wpm = 20.0;
    o.tone_hz = 700.0;
    o.sample_rate = c.rate;
    o.bits = 32;
    o.amplitude = c.amplitude;
    // A 1.2 s lead keeps the first second, which band_power reads, free of the tone.
    o.lead_sec = 1.2;
    o.snr_db = c.snr_db;
    const SynthResult noisy = synthesize(o);
    EXPECT_EQ(noisy.clipped_samples, 0u);
    // One second of leading silence: 1 Hz bins, 500 of them around the tone.
    const double noise = band_power(normalized(noisy), c.rate, c.rate, 450.0, 950.0);

    o.snr_db.reset();
    const SynthResult clean = synthesize(o);
    const std::vector<double> x = normalized(clean);
    // Mean square over the steady middle of the dash.
    const auto from = static_cast<std::size_t>((1.2 + 0.04) * c.rate);
    const auto to = static_cast<std::size_t>((1.2 + 0.14) * c.rate);
    double tone = 0.0;
    for (std::size_t n = from; n < to; ++n) tone += x[n] * x[n];
    tone /= static_cast<double>(to - from);
    // A sine's mean square is A²/2: for 0.25 that is 0.03125.
    EXPECT_NEAR(tone, c.amplitude * c.amplitude / 2.0, 0.01 * tone);
    EXPECT_NEAR(10.0 * std::log10(tone / noise), c.snr_db, 0.8) << c.rate;
  }
}

TEST(Synthesize, SecondStationHasItsOwnToneLevelAndTiming) {
  SynthOptions o = paris_options();
  o.bits = 32;
  const SynthResult alone = synthesize(o);
  o.interferer = InterferingStation{"TEST TEST TEST", 1300.0, 30.0, -6.0, 0.3};
  const SynthResult both = synthesize(o);
  ASSERT_EQ(both.interferer_words.size(), 3u);
  // 0.8 s is the 0.5 s lead plus the station's 0.3.
  EXPECT_DOUBLE_EQ(both.interferer_words[0].start_sec, 0.8);
  // TEST at 40 ms: 3+3+1+3+1+1+1+1+1+3+3 = 21 units; two word gaps of 7 units.
  EXPECT_NEAR(both.interferer_words[2].end_sec, 0.8 + (3 * 21 + 2 * 7) * 0.04, 1e-9);
  // The result is lengthened so that the tail follows the second station's last word as well.
  EXPECT_GE(both.duration_sec(), both.interferer_words[2].end_sec + 0.25);
  EXPECT_EQ(both.words[0].start_sec, alone.words[0].start_sec);

  const std::vector<double> a = normalized(alone);
  const std::vector<double> b = normalized(both);
  // The difference is the second station alone: its peak and its zero crossings.
  const auto from = static_cast<std::size_t>(0.8 * 8000);
  // The second station's first dash is 3 units of 40 ms: 0.12 s, or 960 samples.
  const auto to = static_cast<std::size_t>(0.8 * 8000 + 0.12 * 8000);  // its first dash
  double peak = 0.0;
  int crossings = 0;
  double previous = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    const double d = b[n] - a[n];
    peak = std::max(peak, std::abs(d));
    // A sine changes sign twice per cycle, so crossings/2/0.12 s gives its frequency: 1300 Hz
    // makes about 312 crossings.
    if (n > from && (d >= 0.0) != (previous >= 0.0)) ++crossings;
    previous = d;
  }
  // -6 dB against the main amplitude: 0.3*10^(-0.3) ≈ 0.150.
  EXPECT_NEAR(peak, 0.3 * std::pow(10.0, -6.0 / 20.0), 0.005);
  EXPECT_NEAR(crossings / 2.0 / 0.12, 1300.0, 20.0);
}

std::uint32_t u32(const std::string& b, std::size_t at) {
  // Little-endian. The top byte is widened to 32 bits before the shift by 24, so it is not shifted
  // as a signed int.
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1])
                                                                           << 8);
}

TEST(WriteWav, HeaderFieldsAndSamplesForEveryWidth) {
  testing::TempDir dir;
  for (const int bits : {8, 16, 24, 32}) {
    for (const int channels : {1, 2}) {
      SynthOptions o = paris_options();
      o.text = "E";
      o.sample_rate = 11025;
      o.bits = bits;
      o.channels = channels;
      o.snr_db = 30.0;
      const SynthResult r = synthesize(o);
      const auto path = dir / ("w" + std::to_string(bits) + "_" + std::to_string(channels) + ".wav");
      write_wav(path, r);
      const std::string b = testing::read_bytes(path);
      SCOPED_TRACE(path.filename().string());
      const int bytes = bits / 8;
      ASSERT_GE(b.size(), 44u);
      EXPECT_EQ(b.substr(0, 4), "RIFF");
      // The RIFF size counts everything after its own 8-byte header.
      EXPECT_EQ(u32(b, 4), b.size() - 8);
      EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
      EXPECT_EQ(u16(b, 20), 1);  // integer PCM
      EXPECT_EQ(u16(b, 22), channels);
      EXPECT_EQ(u32(b, 24), 11025u);
      // Byte rate: for 16-bit stereo, 11025*2*2 = 44100.
      EXPECT_EQ(u32(b, 28), 11025u * channels * bytes);
      EXPECT_EQ(u16(b, 32), channels * bytes);
      EXPECT_EQ(u16(b, 34), bits);
      // 20 is the 12-byte RIFF header plus the fmt chunk's 8-byte header, so a 16-byte fmt body
      // puts "data" at 36.
      const std::size_t data = 20 + u32(b, 16);
      ASSERT_EQ(b.substr(data, 4), "data");
      ASSERT_EQ(u32(b, data + 4), r.frame_count() * channels * bytes);
      ASSERT_GE(b.size(), data + 8 + u32(b, data + 4));
      int mismatches = 0;
      for (std::size_t i = 0; i < r.pcm.size(); ++i) {
        std::uint32_t raw = 0;
        for (int k = 0; k < bytes; ++k) {
          raw |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[data + 8 + i * bytes + k]))
                 << (8 * k);
        }
        std::int64_t value = raw;
        // 8-bit samples are stored offset by 128. Wider ones are two's complement: with the top
        // bit set, 2^bits is subtracted, so 24-bit 0xFFFFFF gives -1.
        if (bits == 8) {
          value -= 128;  // unsigned in the file
        } else if (raw >> (bits - 1) & 1) {
          value -= std::int64_t{1} << bits;
        }
        if (value != r.pcm[i]) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST(Synthesize, RefusesWhatCannotBeSentOrStored) {
  const auto with = [](auto change) {
    SynthOptions o = paris_options();
    change(o);
    return o;
  };
  // Each entry changes the valid base in one way, or in two fields together, that synthesize must
  // refuse with ValueError.
  const SynthOptions bad[] = {
      with([](SynthOptions& o) { o.bits = 12; }),
      with([](SynthOptions& o) { o.channels = 3; }),
      with([](SynthOptions& o) { o.tone_hz = 4000.0; }),
      with([](SynthOptions& o) { o.text = "grüße"; }),
      with([](SynthOptions& o) { o.jitter = 0.6; }),
      with([](SynthOptions& o) { o.wpm = 0.0; }),
      with([](SynthOptions& o) { o.noise_bandwidth_hz = 0.0; }),
      with([](SynthOptions& o) {
        o.interferer = InterferingStation{"A!", 600.0, 20.0, 0.0, 0.0};
      }),
      with([](SynthOptions& o) { o.fist.word_gap_factor = 0.0; }),
      with([](SynthOptions& o) { o.fist.weight_units = 0.6; }),
      with([](SynthOptions& o) {  // leaves an element gap of 0.05 units
        o.fist.element_gap_factor = 0.5;
        o.fist.weight_units = 0.45;
      }),
      with([](SynthOptions& o) {
        o.fading = Fading{-3.0, 5.0};
      }),
      with([](SynthOptions& o) {
        o.static_crashes = StaticCrashes{0.0, 10.0, 8.0};
      }),
      with([](SynthOptions& o) {
        o.neighbours.push_back({"CQ", 600.0, 0.0, 0.0, 0.0});
      }),
      with([](SynthOptions& o) {  // more than a WAV file can hold
        o.sample_rate = 384000;
        o.bits = 32;
        o.channels = 2;
        o.lead_sec = 3600.0;
      }),
  };
  for (const SynthOptions& o : bad) EXPECT_THROW(synthesize(o), ValueError);
  try {
    synthesize(with([](SynthOptions& o) { o.text = "grüße"; }));
  } catch (const ValueError& error) {
    // The message names the offending character as it appears in the input text.
    EXPECT_STREQ(error.what(), "Character cannot be sent in Morse code: 'ü'");
  }
  // Too loud for the width: samples saturate and are counted.
  const SynthResult loud = synthesize(with([](SynthOptions& o) {
    // Full amplitude with noise as strong as the tone goes past full scale, so some samples must
    // be clamped and counted.
    o.amplitude = 1.0;
    o.snr_db = 0.0;
  }));
  EXPECT_GT(loud.clipped_samples, 0u);
}

}  // namespace
}  // namespace brimvale::synth
