// Generated CW through the whole audio decoder: WAV file -> tone search -> keying -> text.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

constexpr const char* kQtcText = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045";

struct Case {
  double wpm;
  int rate;
  int bits;
  int channels;
  double tone_hz;
  double snr_db;
  double amplitude;
  double jitter;
};

std::string name(const Case& c) {
  return std::to_string(static_cast<int>(c.wpm)) + "wpm_" + std::to_string(c.rate) + "Hz_" +
         std::to_string(c.bits) + "bit_" + (c.channels == 1 ? "mono" : "stereo") + "_snr" +
         std::to_string(static_cast<int>(c.snr_db));
}

struct Decoded {
  synth::SynthResult sent;
  std::vector<AudioDecodeCandidate> candidates;
  double duration_sec = 0.0;
  const AudioDecodeCandidate* best = nullptr;  // highest morse_quality, first of equals
};

Decoded generate_and_decode(const Case& c, const testing::TempDir& dir,
                            std::optional<synth::InterferingStation> interferer = std::nullopt) {
  synth::SynthOptions o;
  o.text = kQtcText;
  o.wpm = c.wpm;
  o.tone_hz = c.tone_hz;
  o.sample_rate = c.rate;
  o.bits = c.bits;
  o.channels = c.channels;
  o.amplitude = c.amplitude;
  o.rise_ms = 4.0;
  o.jitter = c.jitter;
  o.snr_db = c.snr_db;
  o.lead_sec = 1.0;
  o.tail_sec = 1.0;
  o.seed = 7;
  o.interferer = std::move(interferer);
  Decoded d;
  d.sent = synth::synthesize(o);
  EXPECT_EQ(d.sent.clipped_samples, 0u);
  const auto path = dir / (name(c) + ".wav");
  synth::write_wav(path, d.sent);
  auto [candidates, duration_sec] = decode_audio_candidates(path);
  d.candidates = std::move(candidates);
  d.duration_sec = duration_sec;
  double best_quality = -1.0;
  for (const AudioDecodeCandidate& candidate : d.candidates) {
    const double quality = candidate.diagnostics.at("morse_quality").get<double>();
    if (quality > best_quality) {
      best_quality = quality;
      d.best = &candidate;
    }
  }
  return d;
}

class CleanRoundTrip : public ::testing::TestWithParam<Case> {};

// Every speed, rate, width and channel count appears at least once; the noise floor is that of
// a good receiver (40-50 dB in 500 Hz), not digital silence.
INSTANTIATE_TEST_SUITE_P(Formats, CleanRoundTrip,
                         ::testing::Values(Case{18, 8000, 8, 1, 700.0, 40.0, 0.3, 0.0},
                                           Case{25, 11025, 16, 2, 650.0, 45.0, 0.3, 0.03},
                                           Case{40, 22050, 24, 1, 800.0, 50.0, 0.3, 0.0},
                                           Case{18, 44100, 32, 2, 600.0, 40.0, 0.3, 0.03},
                                           Case{25, 48000, 16, 1, 750.0, 40.0, 0.3, 0.0},
                                           Case{40, 8000, 32, 2, 900.0, 40.0, 0.3, 0.03},
                                           Case{40, 48000, 8, 2, 550.0, 40.0, 0.3, 0.0},
                                           Case{25, 44100, 24, 1, 1000.0, 60.0, 0.3, 0.0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return name(info.param); });

TEST_P(CleanRoundTrip, DecodesTheExactTextWithWordTimes) {
  const Case c = GetParam();
  testing::TempDir dir;
  const Decoded d = generate_and_decode(c, dir);
  EXPECT_NEAR(d.duration_sec, d.sent.duration_sec(), 1e-9);
  ASSERT_NE(d.best, nullptr);
  EXPECT_EQ(d.best->decoded.text, kQtcText);
  EXPECT_NEAR(d.best->tone_hz, c.tone_hz, c.rate / 2048.0);
  // The receiver's filter lengthens key-down runs by its decay time, the more so the cleaner
  // the signal (the threshold then sits further below the tone), so the speed reads low by up
  // to about 15 % at 40 WPM with a 50-60 dB noise floor.
  EXPECT_NEAR(d.best->decoded.wpm, c.wpm, 0.15 * c.wpm);

  // The decoded words sit where they were sent: the 200 Hz envelope quantises them to 5 ms,
  // the receiver's filter delays the start by a few milliseconds and its decay stretches the
  // end of the last element by up to about 25 ms.
  ASSERT_TRUE(d.best->decoded.words.has_value());
  const std::vector<MorseWord>& words = *d.best->decoded.words;
  ASSERT_EQ(words.size(), d.sent.words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].text, d.sent.words[i].text);
    EXPECT_NEAR(words[i].audio_start_sec, d.sent.words[i].start_sec, 0.015) << words[i].text;
    EXPECT_NEAR(words[i].audio_end_sec, d.sent.words[i].end_sec, 0.03) << words[i].text;
  }
}

class NoisyRoundTrip : public ::testing::TestWithParam<Case> {};

// Around 10 dB in 500 Hz: audible, but many candidates fail; the best one must not.
INSTANTIATE_TEST_SUITE_P(ModerateNoise, NoisyRoundTrip,
                         ::testing::Values(Case{25, 8000, 16, 1, 700.0, 10.0, 0.1, 0.03},
                                           Case{18, 44100, 16, 2, 650.0, 10.0, 0.1, 0.03},
                                           Case{40, 22050, 24, 1, 800.0, 10.0, 0.1, 0.0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return name(info.param); });

TEST_P(NoisyRoundTrip, BestCandidateStillDecodesTheText) {
  const Case c = GetParam();
  testing::TempDir dir;
  const Decoded d = generate_and_decode(c, dir);
  ASSERT_NE(d.best, nullptr);
  EXPECT_EQ(d.best->decoded.text, kQtcText);
}

TEST(CharacterRoundTrip, EverySendableCharacterDecodesBack) {
  const std::string text = "ABCDEFGHI JKLMNOPQR STUVWXYZ 0123456789 /?.,-()+=";
  synth::SynthOptions o;
  o.text = text;
  o.wpm = 25.0;
  o.snr_db = 40.0;
  testing::TempDir dir;
  synth::write_wav(dir / "all.wav", synth::synthesize(o));
  const auto candidates = decode_audio_candidates(dir / "all.wav").first;
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().decoded.text, text);
}

TEST(SecondStationRoundTrip, BothStationsAreAmongTheCandidates) {
  // A neighbour 300 Hz up, as loud and a little faster: which of the two a candidate follows is
  // decided later by the QTC parser, but each must be decodable at its own tone.
  const Case c{25, 11025, 16, 1, 700.0, 30.0, 0.2, 0.03};
  const std::string other = "CQ TEST DL9XYZ DL9XYZ TEST CQ TEST DL9XYZ 5NN 001 TU";
  testing::TempDir dir;
  const Decoded d = generate_and_decode(c, dir, synth::InterferingStation{other, 1000.0, 28.0, 0.0, 0.0});
  bool main_found = false;
  bool other_found = false;
  for (const AudioDecodeCandidate& candidate : d.candidates) {
    if (candidate.decoded.text == kQtcText && std::abs(candidate.tone_hz - 700.0) < 10.0) {
      main_found = true;
    }
    if (candidate.decoded.text == other && std::abs(candidate.tone_hz - 1000.0) < 10.0) {
      other_found = true;
    }
  }
  EXPECT_TRUE(main_found);
  EXPECT_TRUE(other_found);
}

}  // namespace
}  // namespace brimvale
