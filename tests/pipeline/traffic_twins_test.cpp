#include "brimvale/pipeline/traffic_twins.h"

#include <gtest/gtest.h>

#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/pipeline/selection.h"
#include "brimvale/qtc/qtc.h"
#include "tests/pipeline/candidate_fixture.h"

namespace brimvale {
namespace {

using testing::make_block;
using testing::make_candidate;

struct TextCase {
  const char* decoded;
  const char* expected;  // nullptr: no twin
};

// The twin's words are a subset (or split) of the source's: their offsets must match the
// twin's own text, and every word keeps a span inside the source's audio.
void expect_consistent(const MorseDecode& twin, const MorseDecode& source) {
  ASSERT_TRUE(twin.words);
  EXPECT_EQ(twin.timing_confidence, source.timing_confidence);
  for (const MorseWord& word : *twin.words) {
    EXPECT_EQ(twin.text.substr(size_t(word.text_start), size_t(word.text_end - word.text_start)), word.text);
    EXPECT_LE(word.audio_start_sec, word.audio_end_sec) << word.text;
    EXPECT_GE(word.audio_start_sec, source.words->front().audio_start_sec) << word.text;
    EXPECT_LE(word.audio_end_sec, source.words->back().audio_end_sec) << word.text;
  }
}

void check_table(const std::vector<TextCase>& cases, std::optional<MorseDecode> (*mend)(const MorseDecode&)) {
  for (const TextCase& c : cases) {
    const AudioDecodeCandidate source = make_candidate(c.decoded);
    const std::optional<MorseDecode> twin = mend(source.decoded);
    if (!c.expected) {
      EXPECT_FALSE(twin) << c.decoded << " -> " << twin->text;
      continue;
    }
    ASSERT_TRUE(twin) << c.decoded;
    EXPECT_EQ(twin->text, c.expected) << c.decoded;
    expect_consistent(*twin, source.decoded);
  }
}

TEST(TrafficTwins, RepeatedLinesAreReadOnce) {
  check_table(
      {
          // A line again after the receiver's request, with or without short words between.
          {"QTC 49/4 1557 SM5QRT 154 1557 SM5QRT 154 1600 DL1ABC 33",
           "QTC 49/4 1557 SM5QRT 154 1600 DL1ABC 33"},
          {"1557 SM5QRT 154 AGN? 1557 SM5QRT 154 1600 DL1ABC 33", "1557 SM5QRT 154 1600 DL1ABC 33"},
          {"1557 SM5QRT 154 R AGN ? 1557 SM5QRT 154 TU", "1557 SM5QRT 154 TU"},
          // Within two edits: the first reading stays.
          {"1557 SM5QRT 154 1557 SM5QPT 15 1600 DL1ABC 33", "1557 SM5QRT 154 1600 DL1ABC 33"},
          // Call and serial glued in both copies, or in one of them.
          {"TT45 HA8KLM926 TT45 HA8KLM926 1732 CT2XYZ 486", "TT45 HA8KLM926 1732 CT2XYZ 486"},
          {"0045 HA8KLM 926 0045 HA8KLM926 1732 CT2XYZ 486", "0045 HA8KLM 926 1732 CT2XYZ 486"},
          // Every line doubled, and a line sent three times.
          {"QTC 3/2 1557 SM5QRT 154 1557 SM5QRT 154 1600 DL1ABC 33 1600 DL1ABC 33 TU",
           "QTC 3/2 1557 SM5QRT 154 1600 DL1ABC 33 TU"},
          {"1557 SM5QRT 154 1557 SM5QRT 154 AGN 1557 SM5QRT 154", "1557 SM5QRT 154"},
          // Not repeats: other lines, three edits, a number between, four fillers, too short.
          {"QTC 49/3 1557 SM5QRT 154 1558 DL1ABC 155 1600 OK1AB 3", nullptr},
          {"1557 SM5QRT 154 1557 SM9XYT 154", nullptr},
          {"1557 SM5QRT 154 5NN 1557 SM5QRT 154", nullptr},
          {"1557 SM5QRT 154 R AGN R AGN 1557 SM5QRT 154", nullptr},
          {"1557 K1A 1557 K1A", nullptr},
      },
      &detail::without_repeated_lines);
}

TEST(TrafficTwins, GluedWordsInTheDecodeAreDividedByLineShape) {
  check_table(
      {
          {"QTC 49/4 1946 DK7XY517 2028 M0XYZ 1155", "QTC 49/4 1946 DK7XY 517 2028 M0XYZ 1155"},
          {"1946 DK7XY517 2028 M0XYZ1155 TU", "1946 DK7XY 517 2028 M0XYZ 1155 TU"},
          {"1946 DK7XY517", "1946 DK7XY 517"},
          {"QTC12/51922ES7YFE9111924LZ1DEP119TU", "QTC 12/5 1922 ES7YFE 911 1924 LZ1DEP 119 TU"},
          // Cut-number time before the call.
          {"TT45 HA8KLM926 1732 CT2XYZ 486", "TT45 HA8KLM 926 1732 CT2XYZ 486"},
          // No time before it, a number that is no time after it, five digits, nothing glued.
          {"DK7XY517 2028 M0XYZ 1155", nullptr},
          {"1946 DK7XY517 99", nullptr},
          {"1946 DK7XY51789 2028", nullptr},
          {"1946 DK7XY 517 2028 M0XYZ 1155", nullptr},
      },
      &detail::with_glued_words_divided);
}

TEST(TrafficTwins, GluedWordsDivideByTheLineShape) {
  const struct {
    const char* word;
    std::vector<std::string> parts;  // empty: not divided
  } cases[] = {
      // A whole group without word gaps, as a sender with very short word gaps gets read.
      {"QTC12/51922ES7YFE9111924LZ1DEP1191928SM8DY381933EA7NG11211937OE5N594TU",
       {"QTC", "12/5", "1922", "ES7YFE", "911", "1924", "LZ1DEP", "119", "1928", "SM8DY", "38", "1933",
        "EA7NG", "1121", "1937", "OE5N", "594", "TU"}},
      {"QTC3/101234DL1ABC56", {"QTC", "3/10", "1234", "DL1ABC", "56"}},
      {"QTC12/5", {"QTC", "12/5"}},
      // A call that starts with a digit takes the last digit of the run before it.
      {"ES7YFE33819304X0QFR", {"ES7YFE", "338", "1930", "4X0QFR"}},
      {"DK7XY517", {"DK7XY", "517"}},
      {"1946DK7XY", {"1946", "DK7XY"}},
      // Words that are no glued fields.
      {"DL1ABC", {"DL1ABC"}},
      {"DK7XY51789", {}},
      {"5NN", {}},
      {"1234", {}},
      {"QTC", {}},
      {"QTC12/99", {}},
      {"LY3QJTEST", {}},
      {"CQTESTDK4IMC", {}},
      {"DK7?Y517", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::line_shape_parts(c.word), c.parts) << c.word;
}

TEST(TrafficTwins, SplitWordSharesItsSpanByLength) {
  const AudioDecodeCandidate source = make_candidate("1946 DK7XY517 2028");  // word 1: 1.0 .. 1.5 s
  const auto twin = detail::with_glued_words_divided(source.decoded);
  ASSERT_TRUE(twin);
  const std::vector<MorseWord>& words = *twin->words;
  ASSERT_EQ(words.size(), 4u);
  EXPECT_DOUBLE_EQ(words[1].audio_start_sec, 1.0);
  EXPECT_DOUBLE_EQ(words[1].audio_end_sec, 1.0 + 0.5 * 5.0 / 8.0);
  EXPECT_DOUBLE_EQ(words[2].audio_start_sec, words[1].audio_end_sec);
  EXPECT_DOUBLE_EQ(words[2].audio_end_sec, 1.5);
}

TEST(TrafficTwins, ShortWordGapsAreMeasuredInTheSendersUnits) {
  const struct {
    double word_ms, unit_ms;
    bool short_gaps;
  } cases[] = {{250.0, 50.0, true},  {300.0, 50.0, true}, {320.0, 50.0, false},
               {350.0, 50.0, false}, {0.0, 50.0, true},  // no gap long enough to part words at all
               {250.0, 0.0, false}};
  for (const auto& c : cases) {
    Json diagnostics = Json::object();
    diagnostics["word_pause_ms"] = c.word_ms;
    diagnostics["estimated_unit_ms"] = c.unit_ms;
    EXPECT_EQ(detail::short_word_gaps(diagnostics), c.short_gaps) << c.word_ms << " / " << c.unit_ms;
  }
  EXPECT_FALSE(detail::short_word_gaps(Json::object()));
}

TEST(TrafficTwins, TwinsFollowAllCandidatesOnePerReading) {
  std::vector<AudioDecodeCandidate> candidates = {
      make_candidate("QTC 5/2 1557 SM5QRT 154 1557 SM5QRT 154 1600 DL1ABC33"),
      make_candidate("QTC 5/2 1557 SM5QRT 154 1600 DL1ABC 33"),
  };
  candidates[0].diagnostics["word_pause_ms"] = 250.0;
  candidates[0].diagnostics["estimated_unit_ms"] = 50.0;
  candidates[1].diagnostics["word_pause_ms"] = 250.0;
  candidates[1].diagnostics["estimated_unit_ms"] = 50.0;
  detail::add_traffic_twins(candidates);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[2].decoded.text, "QTC 5/2 1557 SM5QRT 154 1557 SM5QRT 154 1600 DL1ABC 33");
  // The repeat goes from the split reading, so one twin holds both mends.
  EXPECT_EQ(candidates[3].decoded.text, "QTC 5/2 1557 SM5QRT 154 1600 DL1ABC 33");
  EXPECT_EQ(candidates[3].diagnostics["decoded_character_count"], 31);
  EXPECT_EQ(candidates[3].tone_hz, candidates[0].tone_hz);

  // Without short word gaps the glued word stays, and only the repeat is mended.
  std::vector<AudioDecodeCandidate> regular = {
      make_candidate("1557 SM5QRT 154 1557 SM5QRT 154 1600 DL1ABC33")};
  regular[0].diagnostics["word_pause_ms"] = 360.0;
  regular[0].diagnostics["estimated_unit_ms"] = 50.0;
  detail::add_traffic_twins(regular);
  ASSERT_EQ(regular.size(), 2u);
  EXPECT_EQ(regular[1].decoded.text, "1557 SM5QRT 154 1600 DL1ABC33");
}

TEST(TrafficTwins, LastLineAloneReachesTheFinalBlocksOnlyWithExtendedDecoding) {
  for (const bool extended : {false, true}) {
    std::vector<AudioDecodeCandidate> candidates = {make_candidate("VVV QTC 20/4 2114 DL3XQ 33")};
    const auto [selected, blocks] = detail::_select_candidate(candidates, extended);
    if (!extended) {
      EXPECT_TRUE(blocks.empty());
      continue;
    }
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->header(), "20/4");
    EXPECT_EQ(blocks[0]->rescue_reason, "SINGLE_LAST_LINE");
    ASSERT_EQ(blocks[0]->entries.size(), 1u);
    EXPECT_EQ(blocks[0]->entries[0]->display(), "2114 DL3XQ 33");
    EXPECT_TRUE(blocks[0]->entries[0]->audio_start_sec);
  }
}

// --- Groups that go on in the next recording ---

// A recording `start_second` after 14:00:00.
RecordingPtr recording(int start_second, double duration, std::vector<BlockPtr> blocks) {
  auto result = std::make_shared<RecordingResult>();
  result->recorded_at = LocalDateTime::checked(2024, 8, 10, 14, start_second / 60, start_second % 60);
  result->duration_seconds = duration;
  result->blocks = std::move(blocks);
  result->diagnostics = Json::object();
  return result;
}

TEST(TrafficTwins, OpenGroupIsTheLastUnfinishedGroupInTheAudio) {
  auto early = make_block("48", 2, {"1901 DL1AB 12"});
  early->audio_end_sec = 5.0;
  auto late = make_block("49", 4, {"1940 OK1AB 17", "1942 SP2X 44"});
  late->audio_end_sec = 30.0;
  const auto open = detail::open_group_at_end(*recording(0, 31.0, {late, early}));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->group, "49");
  EXPECT_EQ(open->count, 4);
  EXPECT_EQ(open->remaining, 2);

  // A recording that itself continued the group: the lines heard before it count too.
  auto rest = make_block("49", 4, {"1944 G4AB 3"});
  const RecordingPtr continuing = recording(0, 31.0, {rest});
  EXPECT_EQ(detail::open_group_at_end(*continuing, detail::OpenGroup{"49", 4, 2})->remaining, 1);
  EXPECT_FALSE(detail::open_group_at_end(*continuing, detail::OpenGroup{"49", 4, 1}));
  EXPECT_EQ(detail::open_group_at_end(*continuing, detail::OpenGroup{"50", 4, 1})->remaining, 3);

  auto complete = make_block("49", 2, {"1940 OK1AB 17", "1942 SP2X 44"});
  complete->audio_end_sec = 30.0;
  EXPECT_FALSE(detail::open_group_at_end(*recording(0, 31.0, {early, complete})));
  EXPECT_FALSE(detail::open_group_at_end(*recording(0, 31.0, {make_block("4?", 4, {"1940 OK1AB 17"})})));
  EXPECT_FALSE(
      detail::open_group_at_end(*recording(0, 31.0, {make_block("49", std::nullopt, {"1940 OK1AB 17"})})));
  EXPECT_FALSE(detail::open_group_at_end(*recording(0, 31.0, {})));
}

TEST(TrafficTwins, FragmentAfterAnOpenGroupBecomesItsRest) {
  const std::string fragment = "O049 1946 DM3ABC 1186 2028 M0XYZ 1155";
  // The first recording, 14:00:00, lasts 20 s; the second starts `start_second` later.
  const auto run = [&](int start_second, std::optional<int> count, const std::string& text) {
    auto open = make_block("49", count, {"1940 OK1AB 17", "1942 SP2X 44"});
    open->audio_end_sec = 19.0;
    std::vector<RecordingPtr> results = {recording(0, 20.0, {open}), recording(start_second, 30.0, {})};
    std::vector<std::vector<AudioDecodeCandidate>> candidates = {{}, {make_candidate(text)}};
    detail::continue_open_groups(results, candidates);
    return results[1];
  };

  const RecordingPtr continued = run(20 + 40, 4, fragment);
  ASSERT_EQ(continued->blocks.size(), 1u);
  const QTCBlock& block = *continued->blocks[0];
  EXPECT_EQ(block.header(), "49/4");
  ASSERT_EQ(block.entries.size(), 2u);
  EXPECT_EQ(block.entries[0]->display(), "1946 DM3ABC 1186");
  EXPECT_EQ(block.entries[1]->display(), "2028 M0XYZ 1155");
  EXPECT_EQ(continued->decoded_text, "QTC 49/4 " + fragment);
  EXPECT_EQ(continued->diagnostics["audio_status"], "QTC_PARTIAL");

  // 61 s apart, a finished group, a header of its own, a single line: left as it was.
  EXPECT_TRUE(run(20 + 61, 4, fragment)->blocks.empty());
  EXPECT_TRUE(run(20 + 40, 2, fragment)->blocks.empty());
  EXPECT_TRUE(run(20 + 40, 4, "QTC 50/2 1946 DM3ABC 1186")->blocks.empty());
  EXPECT_TRUE(run(20 + 40, 4, "1946 DM3ABC 1186")->blocks.empty());
  // One line is the rest only of a group with one line left.
  const RecordingPtr last = run(20 + 40, 3, "1946 DM3ABC 1186 TU");
  ASSERT_EQ(last->blocks.size(), 1u);
  EXPECT_EQ(last->blocks[0]->header(), "49/3");
  EXPECT_EQ(last->blocks[0]->rescue_reason, "SINGLE_LAST_LINE");
  ASSERT_EQ(last->blocks[0]->entries.size(), 1u);
  EXPECT_EQ(last->blocks[0]->entries[0]->display(), "1946 DM3ABC 1186");
  // More lines than the group has left are another group.
  EXPECT_TRUE(run(20 + 40, 4, fragment + " 2030 OK1AB 17")->blocks.empty());
}

}  // namespace
}  // namespace brimvale
