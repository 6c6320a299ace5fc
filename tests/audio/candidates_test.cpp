/*
 * Tests the audio candidate decoder on synthesized recordings and, when present, real ones. It
 * checks the candidate count and order per tone rank, the exact list and order of diagnostic keys,
 * equal results for one to three workers, silence, a missing file and a compressed recording.
 * Recordings are synthesized into a temporary folder, and a band of several stations is summed
 * sample by sample and clipped to 16 bits. A separate test checks the morse_quality formula on
 * fixed decodes and its rounding to three decimals.
 */
#include "brimvale/audio/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

using testing::TempDir;

// Synthesizes the options and writes the WAV into the folder, returning its path.
std::filesystem::path write_cw(const TempDir& dir, const std::string& name, synth::SynthOptions options) {
  const auto path = dir / name;
  synth::write_wav(path, synth::synthesize(options));
  return path;
}

// The tone is fixed at 700 Hz; the caller sets rate, speed and noise, and all other options keep
// the synth defaults.
synth::SynthOptions cw(const std::string& text, double wpm, int rate, double snr_db) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = wpm;
  options.tone_hz = 700.0;
  options.sample_rate = rate;
  options.snr_db = snr_db;
  return options;
}

// The diagnostic keys in the order every candidate must list them. The test compares the whole key
// sequence, so adding or reordering a key means changing this list.
const std::vector<std::string> kCandidateKeys = {"threshold_db",
                                                 "threshold_mode",
                                                 "filter_bandwidth_hz",
                                                 "envelope_noise_db",
                                                 "envelope_signal_db",
                                                 "envelope_separation_db",
                                                 "estimated_snr_db",
                                                 "tone_energy_db",
                                                 "keyed_fraction",
                                                 "raw_run_count",
                                                 "run_count",
                                                 "key_down_impulses",
                                                 "dot_length_ms",
                                                 "dash_length_ms",
                                                 "dot_dash_ratio",
                                                 "intra_pause_ms",
                                                 "character_pause_ms",
                                                 "word_pause_ms",
                                                 "provisional_unit_ms",
                                                 "timing_confidence_predecode",
                                                 "sample_rate",
                                                 "channels",
                                                 "duration_seconds",
                                                 "tone_rank",
                                                 "tested_tone_hz",
                                                 "dominant_tones_hz",
                                                 "estimated_unit_ms",
                                                 "estimated_wpm",
                                                 "timing_confidence",
                                                 "decoded_character_count",
                                                 "unknown_character_fraction",
                                                 "morse_quality"};

TEST(DecodeAudioCandidates, OrderCountsAndDiagnostics) {
  TempDir dir;
  synth::SynthOptions options = cw("QTC 12/3 1234 DL1ABC 056", 25.0, 8000, 40.0);
  options.channels = 2;
  const auto path = write_cw(dir, "qtc.wav", options);
  const auto [candidates, duration] = decode_audio_candidates(path, 8);
  const synth::SynthResult reference = synth::synthesize(options);
  EXPECT_DOUBLE_EQ(duration, reference.duration_sec());
  ASSERT_FALSE(candidates.empty());
  const Json& tones = candidates[0].diagnostics["dominant_tones_hz"];
  const size_t k = tones.size();
  // Ranks 1..8 get three variants each and later ranks one: k = 10 tones gives 3*8 + 2 = 26
  // candidates, and k = 5 gives 15.
  EXPECT_EQ(candidates.size(), 3 * std::min<size_t>(k, 8) + (k > 8 ? k - 8 : 0));

  // Variant order within a rank: global threshold at 48 Hz, adaptive at 48 Hz, then adaptive at 72
  // Hz.
  const char* modes[3] = {"global", "adaptive", "adaptive"};
  const double widths[3] = {48.0, 48.0, 72.0};
  size_t c = 0;
  // c walks the flat candidate list in step with rank and variant, so the candidates must be
  // grouped by rank in ascending order.
  for (size_t rank = 1; rank <= k; ++rank) {
    const int variants = rank <= 8 ? 3 : 1;
    for (int v = 0; v < variants; ++v, ++c) {
      const Json& d = candidates[c].diagnostics;
      std::vector<std::string> keys;
      for (const auto& item : d.items()) keys.push_back(item.key());
      ASSERT_EQ(keys, kCandidateKeys);
      EXPECT_EQ(d["tone_rank"], rank);
      EXPECT_EQ(d["threshold_mode"], modes[v]);
      EXPECT_EQ(d["filter_bandwidth_hz"], widths[v]);
      EXPECT_EQ(d["tested_tone_hz"], tones[rank - 1]);
      EXPECT_EQ(candidates[c].tone_hz, tones[rank - 1].get<double>());
      EXPECT_EQ(d["channels"], 2);
      // The sample rate must be stored as a floating-point JSON number, not as the integer 8000.
      EXPECT_TRUE(d["sample_rate"].is_number_float());
      EXPECT_EQ(d["sample_rate"], 8000.0);
      EXPECT_EQ(d["estimated_wpm"], candidates[c].decoded.wpm);
      // The stored quality must equal the formula applied to the candidate's own decode and
      // impulse count.
      EXPECT_EQ(d["morse_quality"], morse_quality(candidates[c].decoded, d["key_down_impulses"].get<int>()));
    }
  }
  // The tone search puts the station first; all three receivers read it.
  EXPECT_NEAR(candidates[0].tone_hz, 700.0, 4.0);
  // The first three candidates are the three variants of rank 1.
  for (size_t v = 0; v < 3; ++v) EXPECT_EQ(candidates[v].decoded.text, "QTC 12/3 1234 DL1ABC 056") << v;
  // 20 characters: the text's 24 characters minus its 4 spaces.
  EXPECT_EQ(candidates[0].diagnostics["decoded_character_count"], 20);
  EXPECT_EQ(candidates[0].diagnostics["unknown_character_fraction"], 0.0);
}

// Several stations keyed at once, each sending its own text; one noise floor.
std::filesystem::path write_band(const TempDir& dir, const std::string& name, int rate,
                                 const std::vector<std::pair<double, double>>& tones_and_levels) {
  std::vector<double> mix(size_t(20 * rate), 0.0);
  for (size_t s = 0; s < tones_and_levels.size(); ++s) {
    // Each station sends the same text 2 wpm faster than the one before, starts 0.4 s later and
    // uses its own seed.
    synth::SynthOptions o = cw("CQ TEST DL1ABC K QTC 3/2 1234 OK1AB 045 1240 G4ABC 311 TU", 20.0 + 2.0 * double(s),
                               rate, 40.0);
    o.tone_hz = tones_and_levels[s].first;
    o.amplitude = tones_and_levels[s].second;
    o.lead_sec = 0.4 * double(s) + 0.2;
    o.seed = s + 1;
    // Only the first station keeps its SNR setting, so the band has a single noise floor.
    if (s > 0) o.snr_db.reset();
    const synth::SynthResult r = synth::synthesize(o);
    for (size_t i = 0; i < mix.size() && i < r.pcm.size(); ++i) mix[i] += double(r.pcm[i]);
  }
  synth::SynthResult band;
  band.sample_rate = rate;
  band.channels = 1;
  band.bits = 16;
  // Sums are rounded and clipped to the 16-bit range before writing, because several full-level
  // signals can exceed it.
  for (double v : mix) band.pcm.push_back(int32_t(std::clamp(std::nearbyint(v), -32768.0, 32767.0)));
  const auto path = dir / name;
  synth::write_wav(path, band);
  return path;
}

TEST(DecodeAudioCandidates, VariantsFollowTheToneRank) {
  TempDir dir;
  struct Case {
    const char* what;
    int rate;
    std::vector<std::pair<double, double>> stations;
    size_t tones, candidates;
  };
  // The expected totals follow the rank rule: 8*3 + 4 = 28 and 8*3 + 1 = 25.
  const std::vector<Case> cases = {
      // Eight transform peaks and four coarse tones: ranks 1..8 three variants, 9..12 one.
      {"twelve tones", 8000,
       {{704.1, 0.1}, {485.6, 0.1}, {916.3, 0.1}, {1131.6, 0.1}, {316.5, 0.04}, {1292.0, 0.04}, {1378.1, 0.04},
        {596.5, 0.04}},
       12, 28},
      // Five transform peaks (the coarse grid lands beside them at 44.1 kHz) and four coarse
      // tones: the coarse tones at ranks 6, 7, 8 get three variants, rank 9 one.
      {"nine tones", 44100, {{485.6, 0.1}, {700.9, 0.1}, {916.3, 0.1}, {1131.6, 0.1}, {1292.0, 0.05}}, 9, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = write_band(dir, std::string(c.what) + ".wav", c.rate, c.stations);
    const auto [candidates, duration] = decode_audio_candidates(path, 8);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0].diagnostics["dominant_tones_hz"].size(), c.tones);
    ASSERT_EQ(candidates.size(), c.candidates);
    // Indexed by rank, with slot 0 unused.
    std::vector<int> per_rank(c.tones + 1, 0);
    for (const auto& candidate : candidates) ++per_rank[candidate.diagnostics["tone_rank"].get<size_t>()];
    for (size_t rank = 1; rank <= c.tones; ++rank) EXPECT_EQ(per_rank[rank], rank <= 8 ? 3 : 1) << rank;
  }
}

// The candidate list is compared decode by decode and diagnostics dump by dump, so the number of
// workers must not change any result.
TEST(DecodeAudioCandidates, SameResultOnOneAndTwoThreads) {
  TempDir dir;
  synth::SynthOptions options = cw("QTC 3/2 1240 OK1AB 045 1241 DK2XY 123", 30.0, 11025, 15.0);
  synth::InterferingStation other;
  other.text = "CQ TEST DL5XX";
  other.tone_hz = 910.0;
  options.interferer = other;
  const auto path = write_cw(dir, "busy.wav", options);
  const auto one = detail::decode_audio_candidates(path, 8, 1);
  const auto two = detail::decode_audio_candidates(path, 8, 2);
  const auto three = detail::decode_audio_candidates(path, 8, 3);
  ASSERT_EQ(one.first.size(), two.first.size());
  ASSERT_EQ(one.first.size(), three.first.size());
  // More than three candidates means at least a second tone rank beside the station.
  EXPECT_GT(one.first.size(), 3u);
  for (size_t i = 0; i < one.first.size(); ++i) {
    EXPECT_EQ(one.first[i].decoded.text, two.first[i].decoded.text);
    EXPECT_EQ(one.first[i].diagnostics.dump(), two.first[i].diagnostics.dump());
    EXPECT_EQ(one.first[i].diagnostics.dump(), three.first[i].diagnostics.dump());
  }
}

// Silence still gives one tone rank and so its three variants, each with empty text and no
// key-down impulses.
TEST(DecodeAudioCandidates, SilenceGivesThreeCandidatesAndMissingFileIsNotFound) {
  TempDir dir;
  // Two seconds of digital silence.
  synth::SynthResult silence;
  silence.sample_rate = 8000;
  silence.channels = 1;
  silence.bits = 16;
  // 16000 zero samples at 8000 Hz make two seconds.
  silence.pcm.assign(16000, 0);
  const auto silent = dir / "silent.wav";
  synth::write_wav(silent, silence);
  const auto [candidates, duration] = decode_audio_candidates(silent, 8);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].diagnostics["dominant_tones_hz"].size(), 1u);
  for (const auto& c : candidates) {
    EXPECT_EQ(c.decoded.text, "");
    EXPECT_EQ(c.diagnostics["key_down_impulses"], 0);
  }
  // A missing file raises NotFoundError, not a format error.
  EXPECT_THROW(decode_audio_candidates(dir / "none.wav", 8), NotFoundError);
}

TEST(DecodeAudioCandidates, CompressedRealRecordingIsRefused) {
  BRIMVALE_REQUIRE_REALDATA();
  EXPECT_THROW(decode_audio_candidates(testing::realdata_dir() / "audio" / "ct1ete_KKS-1.wav", 8),
               FormatError);
}

TEST(MorseQuality, Formula) {
  struct Case {
    std::string text;
    double wpm, confidence;
    long long impulses;
    double quality;
  };
  // Read from the expected values: 0.45 times the confidence, plus 0.3 times the share of known
  // characters (the full 0.3 for empty text), plus 0.15 times impulses/120 capped at 1, plus 0.1
  // at 20 or 25 wpm but 0.04 at 14.9 or 60.
  const std::vector<Case> cases = {
      // 3 unknown of 3 characters in two words: u = 1.0; 240 impulses cap the activity.
      {"?? ?", 20.0, 1.0, 240, 0.45 + 0.0 + 0.15 + 0.1},
      {"QTC 1/5", 25.0, 0.9, 60, 0.45 * 0.9 + 0.3 + 0.15 * 0.5 + 0.1},
      {"E?", 60.0, 0.5, 0, 0.225 + 0.15 + 0.0 + 0.04},
      {"", 20.0, 0.0, 0, 0.3 + 0.1},
      {"ABC", 14.9, 0.1, 12, 0.045 + 0.3 + 0.015 + 0.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The unit length is 1.2/wpm seconds, the standard dot length for that speed.
    MorseDecode decoded{c.text, c.wpm, 1.2 / c.wpm, c.confidence, std::nullopt};
    EXPECT_NEAR(morse_quality(decoded, c.impulses), c.quality, 5e-4);
    const double q = morse_quality(decoded, c.impulses);
    // The quality is rounded to three decimals, so q equals its own rounding exactly.
    EXPECT_DOUBLE_EQ(q, std::round(q * 1000.0) / 1000.0);
  }
}

TEST(DecodeAudioCandidates, CleanRealRecordingReads) {
  BRIMVALE_REQUIRE_REALDATA();
  const auto [candidates, duration] =
      decode_audio_candidates(testing::realdata_dir() / "audio" / "ct1ete_10MHz_Ham.wav", 8);
  // Expected as 228352 / 12000, about 19.03 s, to within 1e-12.
  EXPECT_NEAR(duration, 228352.0 / 12000.0, 1e-12);
  ASSERT_FALSE(candidates.empty());
  // Picks the candidate with the highest stored morse_quality; on a tie max_element keeps the
  // first.
  const auto best = std::max_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.diagnostics["morse_quality"].template get<double>() <
           b.diagnostics["morse_quality"].template get<double>();
  });
  EXPECT_NEAR(best->tone_hz, 700.0, 30.0);
  // The call may appear anywhere in the text, and on failure the message prints the full decode.
  EXPECT_NE(best->decoded.text.find("LZ1ZJ"), std::string::npos) << best->decoded.text;
}

}  // namespace
}  // namespace brimvale
