/*
 * These tests cover how rescue results are merged into the selected blocks. Whole blocks holding a
 * rescue entry are appended to a baseline list. A single rescue entry is inserted into an existing
 * block next to the neighbours it was heard with, after which indices, completeness, confidences
 * and audio span are recomputed. Uncertain calls in rescue entries are upgraded from other
 * hypotheses, and a block is flagged when it carries a local rescue. Blocks and entries from the
 * fixture are pointer handles, so the tests check identity as well as displayed text.
 */
#include <gtest/gtest.h>

#include "brimvale/pipeline/selection.h"
#include "tests/pipeline/candidate_fixture.h"

namespace brimvale {
namespace {

using namespace detail;
using testing::make_block;
using testing::make_candidate;

// Setting this reason on an entry marks it as a rescue entry for the functions under test.
constexpr const char* kCut = "CUT_NUMBER_CALL_SHAPE";

// Collects the display text of each entry in block order, so whole orderings can be compared as
// strings.
std::vector<std::string> shown(const QTCBlock& block) {
  std::vector<std::string> out;
  for (const auto& entry : block.entries) out.push_back(entry->display());
  return out;
}

TEST(Rescues, BlocksWithoutRescueAreIgnoredOthersAppendedWhole) {
  std::vector<BlockPtr> baseline;
  auto plain = make_block("5", 2, {"1234 DL1ABC 5", "1236 DK2XY 6"});
  // The plain block has no rescue entry, so nothing is appended and the count is 0.
  EXPECT_EQ(_apply_conservative_rescues(baseline, {plain}), 0);
  EXPECT_TRUE(baseline.empty());

  auto rescued = make_block("6", 3, {"1300 SP3XYZ 7", "1302 OE1A 8", "1303 G4ABC 9"});
  rescued->entries[1]->rescue_reason = kCut;
  // The return value counts the entries brought in: all three of the appended block, none from the
  // plain one.
  EXPECT_EQ(_apply_conservative_rescues(baseline, {plain, rescued}), 3);
  ASSERT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline[0], rescued);  // the rescue block's own record

  // A later rescue block of the same content is compared with the appended one.
  auto again = make_block("6", 3, {"1300 SP3XYZ 7", "1302 OE1A 8", "1304 TO1T 1"});
  again->entries[2]->rescue_reason = kCut;
  // Only the one new entry, "1304 TO1T 1", is inserted into the already appended block, giving
  // four entries rather than a second block.
  EXPECT_EQ(_apply_conservative_rescues(baseline, {again}), 1);
  ASSERT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline[0]->entries.size(), 4u);
}

TEST(Rescues, InsertionPointFollowsTheNeighbours) {
  struct Case {
    std::vector<std::string> existing;
    std::vector<std::string> expected;
  };
  // In the source block, a and c are the neighbours of the rescue entry r, and x matches neither
  // of them.
  const std::string a = "1234 DL1ABC 5", c = "1240 OK1AB 7", x = "1300 SP3XYZ 1", r = "1236 OE1A 6";
  const Case cases[] = {
      {{a, c}, {a, r, c}},  // between the neighbours it was heard between
      {{a}, {a, r}},        // right after the preceding one
      {{c}, {r, c}},        // right before the following one
      {{x}, {x, r}},        // neither: at the end
      {{c, a}, {r, c, a}},  // a following neighbour wins over a preceding one
  };
  for (const auto& test : cases) {
    auto existing = make_block("5", 5, test.existing);
    // The source is always a, r, c, with r at position 1 as the rescue entry.
    auto source = make_block("5", 3, {a, r, c});
    const EntryPtr entry = source->entries[1];
    entry->rescue_reason = kCut;
    ASSERT_TRUE(_insert_rescue_entry(*existing, *source, entry));
    EXPECT_EQ(shown(*existing), test.expected);
    // After insertion, indices are renumbered 1..n in list order.
    for (size_t i = 0; i < existing->entries.size(); ++i)
      EXPECT_EQ(existing->entries[i]->index, static_cast<int>(i) + 1);
    // The same record: its new index shows also where the source block lists it.
    EXPECT_EQ(
        source->entries[1],
        existing->entries[std::find(test.expected.begin(), test.expected.end(), r) - test.expected.begin()]);
    // For example, with {a, c} the entry r lands at position 1, so the shared record's index
    // becomes 2.
    EXPECT_EQ(source->entries[1]->index,
              std::find(test.expected.begin(), test.expected.end(), r) - test.expected.begin() + 1);
  }
}

TEST(Rescues, ExistingSignatureIsNotInsertedOneCharacterIs) {
  auto existing = make_block("5", 3, {"1234 DL1ABC 5", "1236 OE1A 6"});
  auto source = make_block("5", 3, {"1236 OE1A 6", "1236 OE1T 6"});
  for (auto& entry : source->entries) entry->rescue_reason = kCut;
  const double before = existing->block_confidence;
  // The block already holds this exact entry, so it is refused, and neither the entry list nor the
  // confidence changes.
  EXPECT_FALSE(_insert_rescue_entry(*existing, *source, source->entries[0]));
  EXPECT_EQ(existing->entries.size(), 2u);
  EXPECT_EQ(existing->block_confidence, before);
  std::vector<BlockPtr> baseline = {existing};
  // "1236 OE1T 6" differs from the held entry by one call character, so it still counts as new and
  // is inserted.
  EXPECT_EQ(_apply_conservative_rescues(baseline, {source}), 1);
  EXPECT_EQ(shown(*existing), (std::vector<std::string>{"1234 DL1ABC 5", "1236 OE1A 6", "1236 OE1T 6"}));
}

TEST(Rescues, ConfidenceAndCompletenessAfterInsertion) {
  // Count 5, four entries after the insertion, header 0.8, content 0.75: 0.766, promoted.
  auto uncertain = make_block("5", 5, {"1234 DL1ABC 5", "1236 DK2XY 6", "1240 OK1AB 7"}, 0.6, 0.55,
                              "UNSICHERER_QTC_BLOCK");
  uncertain->header_confidence = 0.8;
  uncertain->content_confidence = 0.75;
  uncertain->completeness = 0.6;
  auto source = make_block("5", 1, {"1241 TO1T 8"});
  ASSERT_TRUE(_insert_rescue_entry(*uncertain, *source, source->entries[0]));
  // Completeness is entries over count: 4 / 5 = 0.8.
  EXPECT_EQ(uncertain->completeness, 0.8);
  // Worked example: 0.22 * 0.8 + 0.68 * 0.75 + 0.1 * 0.8 = 0.176 + 0.51 + 0.08 = 0.766.
  EXPECT_EQ(uncertain->block_confidence, 0.766);
  EXPECT_EQ(uncertain->status, "QTC_BLOCK");
  EXPECT_EQ(uncertain->content_confidence, 0.75);

  // The block confidence never falls; without a count the completeness stays.
  auto open = make_block("?", std::nullopt, {"1234 DL1ABC 5", "1236 DK2XY 6"}, 0.85, 0.95);
  open->completeness = 0.4;
  open->header_confidence = 0.6;
  open->content_confidence = 0.5;
  ASSERT_TRUE(_insert_rescue_entry(*open, *source, source->entries[0]));
  // With no count, the completeness cannot be derived and keeps its old value.
  EXPECT_EQ(open->completeness, 0.4);
  // The recomputed 0.22 * 0.6 + 0.68 * 0.5 + 0.1 * 0.4 = 0.512 is below 0.95, so 0.95 is kept.
  EXPECT_EQ(open->block_confidence, 0.95);

  // Still below 0.68: an uncertain block stays uncertain.
  auto weak = make_block("5", 10, {"1234 DL1ABC 5", "1236 DK2XY 6"}, 0.5, 0.45, "UNSICHERER_QTC_BLOCK");
  weak->header_confidence = 0.6;
  weak->content_confidence = 0.5;
  ASSERT_TRUE(_insert_rescue_entry(*weak, *source, source->entries[0]));
  // Completeness 3 / 10 = 0.3; the confidence is 0.132 + 0.34 + 0.03 = 0.502.
  EXPECT_EQ(weak->completeness, 0.3);
  EXPECT_EQ(weak->block_confidence, 0.502);
  EXPECT_EQ(weak->status, "UNSICHERER_QTC_BLOCK");
}

TEST(Rescues, InsertedEntryWidensTheGroupSpan) {
  auto existing = make_block("5", 3, {"1234 DL1ABC 5", "1236 DK2XY 6"});
  existing->header_audio_start_sec = 10.0;
  existing->header_audio_end_sec = 11.0;
  existing->audio_start_sec = 10.0;
  existing->audio_end_sec = 16.0;
  auto source = make_block("5", 3, {"1240 OE1A 7"});
  source->entries[0]->audio_start_sec = 17.0;
  source->entries[0]->audio_end_sec = 19.5;
  // The entry ends after the group, so only the end of the span moves, while the start of 10.0
  // stays.
  ASSERT_TRUE(_insert_rescue_entry(*existing, *source, source->entries[0]));
  EXPECT_EQ(existing->audio_start_sec, 10.0);
  EXPECT_EQ(existing->audio_end_sec, 19.5);
}

TEST(Rescues, UncertainCallsUpgradedFromOtherHypotheses) {
  auto rescue_entry_block = make_block("5", 2, {"1234 DL1ABC 5", "1236 OE?A 6"}, 0.75);
  const EntryPtr uncertain = rescue_entry_block->entries[1];
  uncertain->rescue_reason = kCut;
  // An ordinary entry with "?" is never upgraded; a rescue entry without "?" neither.
  auto ordinary = make_block("6", 2, {"1300 SP3X?Z 7", "1302 TO1T 8"}, 0.75);
  ordinary->entries[1]->rescue_reason = kCut;

  // These include two equal "OE1A" calls, a serial mismatch ("7"), and an unrelated call ("QQ9QQ")
  // sharing the same time and serial.
  auto alternatives = make_block("5", 3,
                                 {"1236 OE1A 6", "1236 OE1A 6", "1236 OE?A 6", "1236 OE1A 7", "1300 SP3XYZ 7",
                                  "1302 TA1T 8", "1236 QQ9QQ 6"},
                                 0.8);
  alternatives->entries[1]->confidence = 0.9;  // the best of the two equal calls
  alternatives->entries[5]->confidence = 0.9;
  auto candidate = make_candidate("X");
  const ParsedCandidates parsed = {{&candidate, {rescue_entry_block, alternatives}}};

  // Only one entry qualifies: it is both a rescue entry and has a "?". Of the ordinary block's two
  // entries, one has the "?" without the reason and the other has the reason without the "?".
  EXPECT_EQ(_upgrade_uncertain_rescue_fields({rescue_entry_block, ordinary}, parsed), 1);
  EXPECT_EQ(uncertain->call, "OE1A");
  // The confidence is taken from the best matching alternative.
  EXPECT_EQ(uncertain->confidence, 0.9);
  EXPECT_EQ(uncertain->rescue_reason, "LOCAL_AUDIO_CONSENSUS");
  EXPECT_EQ(ordinary->entries[0]->call, "SP3X?Z");
  EXPECT_EQ(ordinary->entries[1]->call, "TO1T");

  // Rules on the alternatives: too low a confidence, too little better a call.
  struct Case {
    const char* alternative;
    double confidence;
    bool upgraded;
  };
  // The cut-off is the entry's 0.75 minus 0.05, so an alternative at 0.70 passes and one at 0.69
  // fails.
  const Case cases[] = {
      {"1236 OE1A 6", 0.70, true},   // 0.75 - 0.05 is still enough
      {"1236 OE1A 6", 0.69, false},  // below the entry's confidence - 0.05
      {"1236 OE1A 06", 0.9, false},  // serial differs
      {"1237 OE1A 6", 0.9, false},   // time differs
      {"1236 XY9ZZ 6", 0.9, false},  // not similar to the heard call
  };
  for (const auto& c : cases) {
    auto block = make_block("5", 1, {"1236 OE?A 6"}, 0.75);
    block->entries[0]->rescue_reason = kCut;
    auto alternative = make_block("5", 1, {c.alternative}, c.confidence);
    EXPECT_EQ(_upgrade_uncertain_rescue_fields({block}, {{&candidate, {block, alternative}}}),
              c.upgraded ? 1 : 0)
        << c.alternative << " " << c.confidence;
  }
}

TEST(Rescues, LocalRescueFlag) {
  auto block = make_block("5", 2, {"1234 DL1ABC 5"});
  EXPECT_FALSE(_block_has_local_rescue(*block));
  block->rescue_reason = "DAMAGED_QTC_MARKER";
  // Either the block's own reason or an entry's reason sets the flag.
  EXPECT_TRUE(_block_has_local_rescue(*block));
  block->rescue_reason.clear();
  block->entries[0]->rescue_reason = "LOCAL_AUDIO_CONSENSUS";
  EXPECT_TRUE(_block_has_local_rescue(*block));
}

}  // namespace
}  // namespace brimvale
