/*
 * Checks how _audio_status turns decoding candidates and parsed QTC blocks into a status string
 * and a count of rejected QTC candidates. It also checks how _recording_diagnostics gathers tone
 * values, status and per-candidate copies into one diagnostics object. The table runs candidates
 * built by measured through each branch, from NO_CW_SIGNAL up to QTC_FOUND.
 */
#include <gtest/gtest.h>

#include "brimvale/pipeline/decode_recording.h"
#include "tests/pipeline/candidate_fixture.h"

namespace brimvale {
namespace {

using detail::_audio_status;
using detail::_recording_diagnostics;
using testing::make_block;
using testing::make_candidate;

// A candidate with only the diagnostics the status reads; a negative value leaves a key out.
AudioDecodeCandidate measured(const std::string& text, double impulses, double quality, double characters,
                              double unknown_fraction, double blocks) {
  AudioDecodeCandidate candidate;
  candidate.decoded.text = text;
  if (impulses >= 0) candidate.diagnostics["key_down_impulses"] = impulses;
  if (quality >= 0) candidate.diagnostics["morse_quality"] = quality;
  if (characters >= 0) candidate.diagnostics["decoded_character_count"] = characters;
  if (unknown_fraction >= 0) candidate.diagnostics["unknown_character_fraction"] = unknown_fraction;
  if (blocks >= 0) candidate.diagnostics["qtc_block_count"] = blocks;
  return candidate;
}

TEST(AudioStatus, Table) {
  const std::vector<std::string> ten = {"0001 A1A 1", "0002 A1B 2", "0003 A1C 3", "0004 A1D 4",
                                        "0005 A1E 5", "0006 A1F 6", "0007 A1G 7", "0008 A1H 8",
                                        "0009 A1I 9", "0010 A1J 10"};
  // The blocks cover each completeness case: 10 entries against count 10, a block without a count,
  // 2 entries against count 3, and count 0 with no entries.
  const auto full = make_block("1", 10, ten);
  const auto uncounted = make_block("?", std::nullopt, {ten[0], ten[1]});
  const auto short_block = make_block("2", 3, {ten[0], ten[1]});
  const auto zero = make_block("3", 0, {});
  // This candidate passes every signal and Morse threshold with 200 impulses, quality 0.9, 40
  // characters and no unknown characters, so only the blocks decide between the QTC statuses.
  const auto good = measured("CQ DE DL1ABC", 200, 0.9, 40, 0.0, 0);

  struct Case {
    const char* name;
    std::vector<AudioDecodeCandidate> candidates;
    std::vector<BlockPtr> blocks;
    std::string status;
    int rejected;
  };
  // An uncounted or short block lowers the result to QTC_PARTIAL. With 7 impulses the result is
  // NO_CW_SIGNAL, yet a QTC text still counts as rejected. Only the candidate with the highest
  // quality is judged, the first one on ties, so 0.8 with 9 characters gives CW_FOUND_NO_MORSE
  // although another has 400. An unknown fraction of exactly 0.8 passes; 0.81 or a missing key
  // does not.
  const Case cases[] = {
      {"complete and uncounted", {good}, {full, uncounted}, "QTC_PARTIAL", 0},
      {"fewer than the count", {good}, {short_block}, "QTC_PARTIAL", 0},
      {"count 0 is complete", {good}, {zero}, "QTC_FOUND", 0},
      {"rejected also with blocks",
       {measured("QTC 1/ DE", 200, 0.9, 40, 0, 0), measured("XQTCX", 200, 0.9, 40, 0, -1),
        measured("QTC 1/2", 200, 0.9, 40, 0, 2), measured("QRZ", 200, 0.9, 40, 0, 0)},
       {full},
       "QTC_FOUND",
       2},
      {"no candidate", {}, {}, "NO_CW_SIGNAL", 0},
      {"too few key-down runs", {measured("QTC", 7, 0.9, 40, 0, 0)}, {}, "NO_CW_SIGNAL", 1},
      {"impulses missing", {measured("E", -1, 0.9, 40, 0, 0)}, {}, "NO_CW_SIGNAL", 0},
      {"best quality decoded 9 characters",
       {measured("A", 200, 0.5, 40, 0, 0), measured("B", 200, 0.8, 9, 0, 0),
        measured("C", 200, 0.7, 400, 0, 0)},
       {},
       "CW_FOUND_NO_MORSE",
       0},
      {"first of equal qualities",
       {measured("A", 200, 0.8, 9, 0, 0), measured("B", 200, 0.8, 40, 0, 0)},
       {},
       "CW_FOUND_NO_MORSE",
       0},
      {"undecoded fraction above 0.8", {measured("A", 200, 0.8, 40, 0.81, 0)}, {}, "CW_FOUND_NO_MORSE", 0},
      {"undecoded fraction missing", {measured("A", 200, 0.8, 40, -1, 0)}, {}, "CW_FOUND_NO_MORSE", 0},
      {"undecoded fraction 0.8", {measured("A", 200, 0.8, 40, 0.8, 0)}, {}, "MORSE_FOUND_NO_QTC", 0},
      {"rejected QTC text", {measured("QTC 12/3", 200, 0.8, 40, 0, 0)}, {}, "QTC_CANDIDATE_REJECTED", 1},
      {"lower-case qtc is no QTC", {measured("qtc 12/3", 200, 0.8, 40, 0, 0)}, {}, "MORSE_FOUND_NO_QTC", 0},
  };
  for (const auto& c : cases) {
    const auto [status, rejected] = _audio_status(c.candidates, c.blocks);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(rejected, c.rejected) << c.name;
  }
}

TEST(AudioStatus, ToneCandidatesOncePerValue) {
  std::vector<AudioDecodeCandidate> candidates;
  // The expected list keeps each tone once after rounding to two places, in first-seen order. So
  // 700.004 merges with 700.0 and 650.126 becomes 650.13, while all 8 candidates still appear
  // under audio_candidates.
  for (double tone : {700.0, 700.0, 700.0, 812.5, 812.5, 812.5, 700.004, 650.126})
    candidates.push_back(make_candidate("E E", tone));
  // Candidate 3 at 812.5 Hz is passed as the selected one; its text "E E" holds no QTC, hence
  // MORSE_FOUND_NO_QTC.
  const Json d = _recording_diagnostics(candidates, candidates[3], {});
  EXPECT_EQ(d["tone_candidates_hz"], Json::parse("[700.0, 812.5, 650.13]"));
  EXPECT_EQ(d["audio_status"], "MORSE_FOUND_NO_QTC");
  EXPECT_EQ(d["audio_candidates"].size(), 8u);
  // The selected candidate's own keys come first, copied.
  EXPECT_EQ(d.begin().key(), "envelope_separation_db");
  EXPECT_FALSE(candidates[3].diagnostics.contains("audio_status"));
}

}  // namespace
}  // namespace brimvale
