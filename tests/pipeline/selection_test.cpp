#include "brimvale/pipeline/selection.h"

#include <gtest/gtest.h>

#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/numbers.h"
#include "tests/pipeline/candidate_fixture.h"

namespace brimvale {
namespace {

using namespace detail;
using testing::keys_of;
using testing::make_block;
using testing::make_candidate;

TEST(Selection, WildTextSimilarity) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"", "", 0.0},         {"1?", "1??", 1.0},     {"?", "??", 1.0},   {"1234", "1234", 1.0},
      {"12?4", "1234", 1.0}, {"1234", "1235", 0.75}, {"AB", "ABC", 0.8}, {"ab", "AB", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(_wild_text_similarity(c.a, c.b), c.expected) << c.a << "|" << c.b;
}

TEST(Selection, CandidateQualityAndBlockRank) {
  // "QTC" anywhere in the text is worth 20, also without any block.
  const auto with_qtc = make_candidate("QTC DE K");
  const auto without = make_candidate("QRZ DE K");
  EXPECT_DOUBLE_EQ(_candidate_quality(with_qtc, {}) - _candidate_quality(without, {}), 20.0);

  const auto block = make_block("12", 2, {"1234 DL1ABC 056", "1236 D?2XY 123"}, 0.8, 0.9);
  const double expected =
      100 * 0.9 + 25 * 1 + 5 * 2 + 20 * 0 + 10 * 0.9 + 0.85 + std::min(1.0, 8 / 500.0) - 8 * 1;
  EXPECT_DOUBLE_EQ(_candidate_quality(without, {block}), expected);

  const auto [q, n, c] = _block_variant_rank(*block);
  EXPECT_DOUBLE_EQ(q, 0.8 + 0.03 * 2 - 0.08 * 1);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(c, 0.9);
  // An empty field shows as "?" in the display text and counts as unreadable.
  const auto empty_serial = make_block("12", 2, {"1234 DL1ABC ?"}, 0.8);
  empty_serial->entries[0]->serial = "";
  EXPECT_DOUBLE_EQ(std::get<0>(_block_variant_rank(*empty_serial)), 0.8 + 0.03 - 0.08);
}

// Entries "HHMM CALL 1" that share nothing with each other or with the common ones.
std::vector<std::string> lines(const std::vector<std::string>& common, int extra, char letter) {
  std::vector<std::string> out = common;
  for (int i = 0; i < extra; ++i) {
    const std::string time = std::string(2, char('0' + i)) + (letter == 'A' ? "00" : "55");
    out.push_back(time + " " + std::string(2, char(letter + i)) + "9" + std::string(2, char(letter + i)) +
                  " 1");
  }
  return out;
}

TEST(Selection, SameContentRules) {
  const std::vector<std::string> shared2 = {"1234 DL1ABC 5", "1236 DK2XY 6"};
  const std::vector<std::string> shared3 = {"1234 DL1ABC 5", "1236 DK2XY 6", "1240 OK1AB 7"};
  // Groups one position apart: the same block at fuzzy overlap 0.4, distinct at 0.3.
  auto g13 = make_block("13", 5, lines(shared2, 3, 'A'));
  auto g12 = make_block("12", 5, lines(shared2, 3, 'M'));
  EXPECT_DOUBLE_EQ(_fuzzy_entry_overlap(*g13, *g12), 0.4);
  EXPECT_TRUE(_same_content(*g13, *g12));
  auto h13 = make_block("13", 10, lines(shared3, 7, 'A'));
  auto h12 = make_block("12", 10, lines(shared3, 7, 'M'));
  EXPECT_DOUBLE_EQ(_fuzzy_entry_overlap(*h13, *h12), 0.3);
  EXPECT_FALSE(_same_content(*h13, *h12));
  // Groups two positions apart need an overlap of 0.5.
  auto g31 = make_block("31", 5, lines(shared2, 3, 'A'));
  EXPECT_FALSE(_same_content(*g31, *g12));

  // An uncertain block whose group lost its leading digit, with agreeing entry times.
  auto short_group = make_block("2", 2, {"1234 AA1AA 1", "1236 AB1AB 2"}, 0.6, 0.5, "UNSICHERER_QTC_BLOCK");
  auto full_group = make_block("12", 2, {"1234 ZZ9ZZ 1", "1236 ZY9ZY 2"});
  EXPECT_EQ(_fuzzy_entry_overlap(*short_group, *full_group), 0.0);
  EXPECT_DOUBLE_EQ(_time_overlap(*short_group, *full_group), 1.0);
  EXPECT_TRUE(_same_content(*short_group, *full_group));
  EXPECT_TRUE(_same_content(*full_group, *short_group));
  short_group->status = "QTC_BLOCK";
  EXPECT_FALSE(_same_content(*short_group, *full_group));

  // "?" in a group matches any character; time overlap can exceed 1.
  EXPECT_TRUE(_same_group(*make_block("1?", 2, {}), *make_block("12", 2, {})));
  EXPECT_FALSE(_same_group(*make_block("1?", 2, {}), *make_block("123", 2, {})));
  auto many = make_block("1", 2, {"1234 A1A 1", "1234 B1B 2", "1234 C1C 3"});
  auto one = make_block("2", 2, {"1234 Z9Z 1"});
  EXPECT_DOUBLE_EQ(_time_overlap(*many, *one), 3.0);
  EXPECT_EQ(_fuzzy_entry_overlap(*many, *make_block("1", 1, {})), 0.0);
}

TEST(Selection, FuzzyOverlapTakesEachRightEntryOnce) {
  auto left = make_block("1", 2, {"1234 DL1ABC 5", "1234 DL1ABC 6"});
  auto right = make_block("1", 2, {"1234 DL1ABC 7", "0000 QQ0QQ 8"});
  EXPECT_DOUBLE_EQ(_fuzzy_entry_overlap(*left, *right), 0.5);
}

TEST(Selection, DedupeIsOnePassAndCanChangeWhenRepeated) {
  EXPECT_TRUE(_dedupe_blocks({}).empty());
  auto x = make_block("1", 2, {"1234 DL1ABC 5", "1236 DK2XY 6"}, 0.8);
  auto y = make_block("2", 2, {"0101 AA1AA 1", "0303 AB1AB 2"}, 0.7);
  auto z = make_block("?", 2, {"1234 DL1ABC 5", "1236 DK2XY 6", "1240 OK1AB 7"}, 0.8);
  auto empty = make_block("3", 2, {});
  // z replaces x in its place, but is not compared with y, which was kept after x.
  const auto once = _dedupe_blocks({x, empty, y, z});
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0], z);
  EXPECT_EQ(once[1], y);
  const auto twice = _dedupe_blocks(once);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0], z);
  // Only blocks without entries: the first alone.
  const auto only_empty = _dedupe_blocks({empty, make_block("4", 2, {})});
  ASSERT_EQ(only_empty.size(), 1u);
  EXPECT_EQ(only_empty[0], empty);
}

TEST(Selection, MergeReplacesBySameGroupAndSkipsUnknownGroups) {
  auto a = make_candidate("QTC", 700.0, 1.0);
  auto b = make_candidate("XYZ", 700.0, 0.0);
  auto c = make_candidate("XYZ", 700.0, 0.0);
  const std::vector<std::string> four = {"1234 DL1ABC 5", "1236 DK2XY 6", "1240 OK1AB 7", "1241 SP3XYZ 8"};
  auto a_block = make_block("12", 4, {four[0], four[1], four[2]}, 0.85, 0.9);
  auto b_block = make_block("12", 4, four, 0.85, 0.85);
  // Better ranked than both, but its group holds a "?": it neither joins nor replaces.
  auto c_unknown = make_block("1?", 2, {four[0], four[1], four[2], four[3], "1242 G4ABC 9"});
  ASSERT_GT(_candidate_quality(a, {a_block}), _candidate_quality(b, {b_block}));
  ASSERT_GT(_candidate_quality(b, {b_block}), _candidate_quality(c, {c_unknown}));

  // B's block has one more entry at equal confidences: it replaces A's, at A's place.
  auto [best, merged] = _merge_parsed_candidates({{&a, {a_block}}, {&b, {b_block}}, {&c, {c_unknown}}});
  EXPECT_EQ(best, &a);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], b_block);
  std::tie(best, merged) = _merge_parsed_candidates({{&a, {a_block}}, {&c, {c_unknown}}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], a_block);

  // With an unreadable character B's variant ranks lower and A's block stays.
  b_block->entries[3]->call = "SP3X?Z";
  std::tie(best, merged) = _merge_parsed_candidates({{&a, {a_block}}, {&b, {b_block}}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], a_block);

  // A block from another candidate with different content joins the list.
  auto other = make_block("13", 2, {"0101 AA1AA 1", "0303 AB1AB 2"});
  std::tie(best, merged) = _merge_parsed_candidates({{&a, {a_block}}, {&b, {other}}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1], other);
}

TEST(Selection, MergeVisitsOthersByDescendingQuality) {
  // C (second best) and B (third) both hold a variant of group 5 with equal rank; C's is
  // merged first and B's does not outrank it.
  auto a = make_candidate("QTC A", 700.0, 1.0);
  auto b = make_candidate("B", 700.0, 0.1);
  auto c = make_candidate("C", 700.0, 0.5);
  auto a_block = make_block("7", 3, {"0101 AA1AA 1", "0303 AB1AB 2", "0305 AC1AC 3"}, 0.85, 0.95);
  auto b_block = make_block("5", 2, {"1234 DL1ABC 5", "1236 DK2XY 6"});
  auto c_block = make_block("5", 2, {"1234 DL1ABC 5", "1236 DK2XY 6"});
  const auto [best, merged] = _merge_parsed_candidates({{&a, {a_block}}, {&b, {b_block}}, {&c, {c_block}}});
  EXPECT_EQ(best, &a);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], a_block);
  EXPECT_EQ(merged[1], c_block);
}

TEST(Selection, SelectsLegacyBestAndInsertsRescueEntries) {
  const std::string text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OE1A 045";
  std::vector<AudioDecodeCandidate> candidates = {make_candidate(text, 700.0, 0.9)};
  auto [selected, blocks] = _select_candidate(candidates);
  EXPECT_EQ(selected, &candidates[0]);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& block = *blocks[0];
  EXPECT_EQ(block.block_index, 1);
  ASSERT_EQ(block.entries.size(), 3u);
  EXPECT_EQ(block.entries[2]->display(), "1240 OE1A 045");
  EXPECT_EQ(block.entries[2]->index, 3);
  EXPECT_EQ(block.entries[2]->rescue_reason, "CUT_NUMBER_CALL_SHAPE");
  // Legacy block 0.847 raised by the insertion to 0.22*0.85 + 0.68*0.873 + 0.1*1.0.
  EXPECT_EQ(block.completeness, 1.0);
  EXPECT_EQ(block.block_confidence, 0.881);
  EXPECT_EQ(block.content_confidence, 0.873);
  // Positions come from the words of the decode; the group span covers the inserted entry.
  EXPECT_EQ(block.entries[0]->audio_start_sec, 2.0);
  EXPECT_EQ(block.entries[2]->audio_start_sec, 8.0);
  EXPECT_EQ(block.entries[2]->audio_end_sec, 10.5);
  EXPECT_EQ(block.header_audio_start_sec, 0.0);
  EXPECT_EQ(block.audio_start_sec, 0.0);
  EXPECT_EQ(block.audio_end_sec, 10.5);

  const Json& d = candidates[0].diagnostics;
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{
                "envelope_separation_db", "key_down_impulses", "decoded_character_count",
                "unknown_character_fraction", "morse_quality", "qtc_candidate_score", "qtc_block_count",
                "qtc_entry_count", "max_block_confidence", "selected", "local_rescue_hypothesis",
                "local_rescue_entries_accepted", "local_rescue_hypotheses_tested",
                "local_rescue_hypotheses_rejected", "local_rescue_field_upgrades"}));
  // Rescue parse: one block 12/3, three entries, confidence 0.894, complete.
  EXPECT_EQ(d["qtc_candidate_score"].get<double>(), round_to(89.4 + 25 + 15 + 20 + 9 + 0.85 + 53 / 500.0, 3));
  EXPECT_EQ(d["qtc_block_count"], 1);
  EXPECT_EQ(d["qtc_entry_count"], 3);
  EXPECT_EQ(d["max_block_confidence"].get<double>(), 0.894);
  EXPECT_EQ(d["selected"], true);
  EXPECT_EQ(d["local_rescue_hypothesis"], true);
  EXPECT_EQ(d["local_rescue_entries_accepted"], 1);
  EXPECT_EQ(d["local_rescue_hypotheses_tested"], 1);
  EXPECT_EQ(d["local_rescue_hypotheses_rejected"], 0);
  EXPECT_EQ(d["local_rescue_field_upgrades"], 0);
  EXPECT_TRUE(d["qtc_block_count"].is_number_integer());
}

TEST(Selection, WithoutLegacyBlocksTheRescueBestIsSelected) {
  // Legacy qualities favour B (better Morse), but neither finds a block in legacy mode; the
  // rescue parse finds A's short group, and only that rescue block is kept.
  std::vector<AudioDecodeCandidate> candidates = {make_candidate("QTC 7/1 1234 DL1ABC 56", 700.0, 0.5),
                                                  make_candidate("QTC QTC DE DL1ABC", 812.5, 1.0)};
  auto [selected, blocks] = _select_candidate(candidates);
  EXPECT_EQ(selected, &candidates[0]);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->header(), "7/1");
  EXPECT_EQ(blocks[0]->rescue_reason, "SHORT_GROUP_COUNT_1");
  EXPECT_EQ(blocks[0]->block_index, 1);
  EXPECT_EQ(blocks[0]->block_confidence, 0.756);
  EXPECT_EQ(candidates[0].diagnostics["selected"], true);
  EXPECT_EQ(candidates[1].diagnostics["selected"], false);
  EXPECT_EQ(candidates[1].diagnostics["qtc_block_count"], 0);
  EXPECT_EQ(candidates[1].diagnostics["max_block_confidence"].get<double>(), 0.0);
  EXPECT_EQ(candidates[0].diagnostics["local_rescue_entries_accepted"], 1);
  EXPECT_FALSE(candidates[1].diagnostics.contains("local_rescue_entries_accepted"));

  // The recording diagnostics: the selected keys, then the recording keys; the candidate
  // whose "QTC" text gave no block counts as rejected even though a block was found.
  const Json d = _recording_diagnostics(candidates, *selected, blocks);
  const auto keys = keys_of(d);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"tone_candidates_hz", "audio_status", "rejected_qtc_candidates",
                                      "audio_candidates"}));
  EXPECT_EQ(d["tone_candidates_hz"], Json::parse("[700.0, 812.5]"));
  EXPECT_EQ(d["audio_status"], "QTC_FOUND");
  EXPECT_EQ(d["rejected_qtc_candidates"], 1);
  ASSERT_EQ(d["audio_candidates"].size(), 2u);
  EXPECT_EQ(d["audio_candidates"][0], candidates[0].diagnostics);
  EXPECT_EQ(d["audio_candidates"][1], candidates[1].diagnostics);
}

TEST(Selection, EqualQualitiesSelectTheEarlierCandidate) {
  const std::string text = "QTC 12/2 1234 DL1ABC 056 1236 DK2XY 123";
  std::vector<AudioDecodeCandidate> candidates = {make_candidate(text, 700.0), make_candidate(text, 700.0)};
  auto [selected, blocks] = _select_candidate(candidates);
  EXPECT_EQ(selected, &candidates[0]);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(candidates[0].diagnostics["selected"], true);
  EXPECT_EQ(candidates[1].diagnostics["selected"], false);
  EXPECT_EQ(candidates[0].diagnostics["qtc_candidate_score"],
            candidates[1].diagnostics["qtc_candidate_score"]);

  std::vector<AudioDecodeCandidate> none;
  EXPECT_THROW(_select_candidate(none), ValueError);
}

TEST(Selection, BlocksOfOtherCandidatesAreMergedAndRenumbered) {
  // Two tones heard different groups; the better candidate's group comes first and the
  // other joins; indices are renumbered 1..n, and positions keep each decode's own timing.
  std::vector<AudioDecodeCandidate> candidates = {
      make_candidate("QTC 12/2 1234 DL1ABC 056 1236 DK2XY 123", 700.0, 0.9),
      make_candidate("VVV QTC 3/2 1300 SP3XYZ 7 1302 G4ABC 88 QTC 12/2 1234 DL1ABC 056", 812.5, 0.5, 100.0)};
  auto [selected, blocks] = _select_candidate(candidates);
  EXPECT_EQ(selected, &candidates[0]);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->header(), "12/2");
  EXPECT_EQ(blocks[1]->header(), "3/2");
  EXPECT_EQ(blocks[0]->block_index, 1);
  EXPECT_EQ(blocks[1]->block_index, 2);
  EXPECT_EQ(blocks[1]->entries[0]->audio_start_sec, 103.0);
  EXPECT_EQ(blocks[1]->header_audio_start_sec, 101.0);
}

}  // namespace
}  // namespace brimvale

namespace brimvale {
namespace {

TEST(Selection, HostileTextsSelectWithoutBlocks) {
  std::vector<AudioDecodeCandidate> candidates;
  for (const char* text :
       {"", "??? ?? ?", "QTC QTC 1/ /5", "\xC3\x84TC 1/2 \xC3\x9F 1234", "QTC ?/? ???? ???? ???"})
    candidates.push_back(testing::make_candidate(text));
  auto [selected, blocks] = detail::_select_candidate(candidates);
  EXPECT_EQ(selected, &candidates[4]);  // "QTC" and the longer text
  EXPECT_TRUE(blocks.empty());
  for (const auto& candidate : candidates) EXPECT_EQ(candidate.diagnostics["qtc_block_count"], 0);
  EXPECT_EQ(detail::_audio_status(candidates, blocks),
            std::make_pair(std::string("QTC_CANDIDATE_REJECTED"), 2));
}

}  // namespace
}  // namespace brimvale
