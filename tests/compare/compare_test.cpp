/*
 * Tests the comparison layer. It covers the alignment of decoded audio entries with log entries,
 * including scores and statuses. It covers the evidence functions that weigh a decoded block
 * against a log group: header similarity, time distance to the recording, order and block
 * strength. It also runs match_qtc_groups and comparison_rows_from_matches on hand-built
 * recordings, blocks and groups. Blocks copy the first entries of the same three log entries the
 * groups use, so a full block agrees with a default group exactly. Expected scores are written as
 * literals, many of them rounded to three places by the code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brimvale/compare/compare.h"
#include "brimvale/util/numbers.h"

namespace brimvale {
namespace {

// The default confidence of 0.85 lies above the 0.65 at which StatusTable stops reporting
// AUDIO_UNSICHER. Statuses of these entries therefore depend only on their time, call and serial.
EntryPtr audio_entry(const char* time, const char* call, const char* serial, int index,
                     double confidence = 0.85) {
  return make_entry(time, call, serial, confidence, index);
}

// The three log entries used throughout, each with confidence 1.0 and positions 1 to 3.
std::vector<EntryPtr> log_entries() {
  return {make_entry("1234", "DL1ABC", "056", 1.0, 1), make_entry("1236", "DK2XY", "123", 1.0, 2),
          make_entry("1240", "OK1AB", "045", 1.0, 3)};
}

// A flattened alignment row with "-" for a missing side. The defaulted == compares whole rows, and
// operator<< prints them when a check fails.
struct RowView {
  std::string audio;
  std::string manual;
  double score;
  std::string status;
  bool operator==(const RowView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RowView& row) {
  return out << "{" << row.audio << " | " << row.manual << " | " << row.score << " | "
             << row.status << "}";
}

// Status is recomputed per row with _status from the two entries. The expected statuses below
// therefore test _status on aligned pairs.
std::vector<RowView> aligned(const std::vector<EntryPtr>& audio, const std::vector<EntryPtr>& manual) {
  std::vector<RowView> out;
  for (const auto& row : align_entries(audio, manual)) {
    out.push_back({row.audio ? row.audio->display() : "-", row.manual ? row.manual->display() : "-",
                   row.score, _status(row.audio, row.manual)});
  }
  return out;
}

TEST(EntryAlignment, WildSimilarity) {
  // The expected values equal twice the matching characters over the summed lengths: 2·5/11 here
  // and 2·5/12 for DL1ABD. "?" counts as any character, case is ignored, and an empty side scores
  // 0.
  EXPECT_DOUBLE_EQ(_wild_similarity("DL1AB", "DL1ABC"), 10.0 / 11.0);
  EXPECT_EQ(_wild_similarity("??", "?"), 1.0);
  EXPECT_EQ(_wild_similarity("", "DL1ABC"), 0.0);
  EXPECT_EQ(_wild_similarity("DL1ABC", ""), 0.0);
  EXPECT_EQ(_wild_similarity("12?4", "1234"), 1.0);
  EXPECT_EQ(_wild_similarity("dl1abc", "DL1ABC"), 1.0);
  EXPECT_EQ(_wild_similarity("DL1ABD", "DL1ABC"), 5.0 / 6.0);
}

TEST(EntryAlignment, StatusTable) {
  const EntryPtr logged = make_entry("1234", "DL1ABC", "056", 1.0, 1);
  struct Case {
    EntryPtr audio;
    const char* status;
  };
  // A serial without its leading zero is still OK. Confidence 0.64 gives AUDIO_UNSICHER even when
  // every part differs, while 0.65 with equal parts is OK.
  const Case cases[] = {
      {audio_entry("1234", "DL1ABC", "56", 1), "OK"},
      {audio_entry("1235", "DL1ABC", "056", 1), "ABWEICHUNG_ZEIT"},
      {audio_entry("1234", "DL1ABD", "056", 1), "ABWEICHUNG_CALL"},
      {audio_entry("1234", "DL1ABC", "057", 1), "ABWEICHUNG_SERIAL"},
      {audio_entry("1235", "DL1ABD", "056", 1), "MEHRERE_ABWEICHUNGEN"},
      {audio_entry("1235", "DL1ABD", "057", 1), "MEHRERE_ABWEICHUNGEN"},
      {audio_entry("1234", "DL1ABC", "056", 1, 0.64), "AUDIO_UNSICHER"},
      {audio_entry("9999", "ZZ9ZZ", "1", 1, 0.64), "AUDIO_UNSICHER"},
      {audio_entry("1234", "", "056", 1), "AUDIO_UNSICHER"},  // an empty part shows as "?"
      {audio_entry("1234", "DL1ABC", "056", 1, 0.65), "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(_status(c.audio, logged), c.status) << c.audio->display();
  // A missing audio side is FEHLT_AUDIO; a missing log side is FEHLT_MANUELL.
  EXPECT_EQ(_status(nullptr, logged), "FEHLT_AUDIO");
  EXPECT_EQ(_status(logged, nullptr), "FEHLT_MANUELL");
  // An all-zero serial equals a single zero, so stripping leading zeros leaves a "0" rather than
  // nothing.
  EXPECT_EQ(_status(make_entry("0000", "00", "000"), make_entry("0000", "00", "0")), "OK");
}

// Identical entries score 1.0 at position offset 0 and 0.99 at offset 1. Offsets -5 and 9 both
// give 0.95, so the penalty follows the absolute offset and stops at 0.05. One wrong call letter
// costs 0.07.
TEST(EntryAlignment, ScoreWeightsAndPositions) {
  const QTCEntry a = *make_entry("1234", "DL1ABC", "056");
  EXPECT_EQ(entry_score(a, a), 1.0);
  EXPECT_EQ(entry_score(a, a, 1), 0.99);
  EXPECT_EQ(entry_score(a, a, -5), 0.95);
  EXPECT_EQ(entry_score(a, a, 9), 0.95);
  EXPECT_EQ(entry_score(*make_entry("1234", "DL1ABD", "056"), a), 0.93);
}

TEST(EntryAlignment, WorkedExamples) {
  // In these examples a pair's score drops to 0.99 whenever an audio position sits one away from
  // its log position. For example, audio 2 paired with log 3 scores 0.99. A "?" in the call still
  // scores 1.0 but turns the status to AUDIO_UNSICHER.
  const auto m = log_entries();
  // In the split example, both rows of the split pair score 0.0. Its last pair is back at equal
  // positions (3 and 3) and scores 1.0.
  EXPECT_EQ(aligned({audio_entry("1234", "DL1ABC", "056", 1), audio_entry("1236", "DK2XY", "123", 2),
                     audio_entry("1240", "OK1AB", "045", 3)},
                    m),
            (std::vector<RowView>{{"1234 DL1ABC 056", "1234 DL1ABC 056", 1.0, "OK"},
                                  {"1236 DK2XY 123", "1236 DK2XY 123", 1.0, "OK"},
                                  {"1240 OK1AB 045", "1240 OK1AB 045", 1.0, "OK"}}));
  // Without the middle entry.
  EXPECT_EQ(aligned({audio_entry("1234", "DL1ABC", "056", 1), audio_entry("1240", "OK1AB", "045", 2)}, m),
            (std::vector<RowView>{{"1234 DL1ABC 056", "1234 DL1ABC 056", 1.0, "OK"},
                                  {"-", "1236 DK2XY 123", 0.0, "FEHLT_AUDIO"},
                                  {"1240 OK1AB 045", "1240 OK1AB 045", 0.99, "OK"}}));
  // A wrong call letter, a serial without its leading zero, an unreadable character.
  EXPECT_EQ(aligned({audio_entry("1234", "DL1ABD", "056", 1), audio_entry("1236", "DK2X?", "123", 2),
                     audio_entry("1240", "OK1AB", "45", 3)},
                    m),
            (std::vector<RowView>{{"1234 DL1ABD 056", "1234 DL1ABC 056", 0.93, "ABWEICHUNG_CALL"},
                                  {"1236 DK2X? 123", "1236 DK2XY 123", 1.0, "AUDIO_UNSICHER"},
                                  {"1240 OK1AB 45", "1240 OK1AB 045", 1.0, "OK"}}));
  // A paired step below 0.42 splits: log-only row first, then the audio-only row.
  EXPECT_EQ(aligned({audio_entry("1234", "DL1ABC", "056", 1), audio_entry("0001", "ZZ9ZZ", "999", 2),
                     audio_entry("1240", "OK1AB", "045", 3)},
                    m),
            (std::vector<RowView>{{"1234 DL1ABC 056", "1234 DL1ABC 056", 1.0, "OK"},
                                  {"-", "1236 DK2XY 123", 0.0, "FEHLT_AUDIO"},
                                  {"0001 ZZ9ZZ 999", "-", 0.0, "FEHLT_MANUELL"},
                                  {"1240 OK1AB 045", "1240 OK1AB 045", 1.0, "OK"}}));
  // An extra audio entry stands alone; the following pairs are one position off.
  EXPECT_EQ(aligned({audio_entry("1234", "DL1ABC", "056", 1), audio_entry("1235", "SP9ZZZ", "777", 2),
                     audio_entry("1236", "DK2XY", "123", 3), audio_entry("1240", "OK1AB", "045", 4)},
                    m),
            (std::vector<RowView>{{"1234 DL1ABC 056", "1234 DL1ABC 056", 1.0, "OK"},
                                  {"1235 SP9ZZZ 777", "-", 0.0, "FEHLT_MANUELL"},
                                  {"1236 DK2XY 123", "1236 DK2XY 123", 0.99, "OK"},
                                  {"1240 OK1AB 045", "1240 OK1AB 045", 0.99, "OK"}}));
}

// With one side empty, there is one row per entry of the other side, in order and with score 0.
TEST(EntryAlignment, EmptySides) {
  EXPECT_TRUE(align_entries({}, {}).empty());
  EXPECT_EQ(aligned({}, log_entries()),
            (std::vector<RowView>{{"-", "1234 DL1ABC 056", 0.0, "FEHLT_AUDIO"},
                                  {"-", "1236 DK2XY 123", 0.0, "FEHLT_AUDIO"},
                                  {"-", "1240 OK1AB 045", 0.0, "FEHLT_AUDIO"}}));
  EXPECT_EQ(aligned(log_entries(), {}),
            (std::vector<RowView>{{"1234 DL1ABC 056", "-", 0.0, "FEHLT_MANUELL"},
                                  {"1236 DK2XY 123", "-", 0.0, "FEHLT_MANUELL"},
                                  {"1240 OK1AB 045", "-", 0.0, "FEHLT_MANUELL"}}));
}

// ---- Group matching --------------------------------------------------------------------------

BlockPtr make_block(const std::string& group, std::optional<int> count, size_t entries,
                    int block_index = 1) {
  // Copies the first `entries` log entries as audio entries at confidence 0.85. A block with all
  // three agrees with make_group's default entries.
  auto block = std::make_shared<QTCBlock>();
  block->group = group;
  block->count = count;
  block->block_index = block_index;
  const auto all = log_entries();
  for (size_t i = 0; i < entries; ++i) {
    block->entries.push_back(audio_entry(all[i]->time.c_str(), all[i]->call.c_str(),
                                         all[i]->serial.c_str(), static_cast<int>(i) + 1));
  }
  return block;
}

RecordingPtr make_recording(const std::string& name, LocalDateTime start, std::vector<BlockPtr> blocks,
                            double duration = 120.0) {
  // A recording lasts 120 s by default, so one starting at kStart ends at 14:22:00. Only the file
  // name of the path appears in the results.
  auto recording = std::make_shared<RecordingResult>();
  recording->path = std::filesystem::path("/data") / name;
  recording->recorded_at = start;
  recording->duration_seconds = duration;
  recording->blocks = std::move(blocks);
  return recording;
}

ManualGroupPtr make_group(const std::string& group, std::optional<int> count, int hour, int minute,
                          std::vector<EntryPtr> entries = log_entries()) {
  auto g = std::make_shared<ManualGroup>();
  g->received_at = LocalDateTime::checked(2024, 8, 10, hour, minute, 0);
  g->group = group;
  g->count = count;
  g->entries = std::move(entries);
  // Matching overwrites these two fields. ReceivedInsideTheRecording expects 1 and the recording's
  // name, and ReceivedLongAfterTheEnd expects an empty name.
  g->sequence_index = 99;
  g->recording_filename = "stale.wav";
  return g;
}

// 14:20:00, the start matching the name 240810_142000 used by most recordings here.
const LocalDateTime kStart = LocalDateTime::checked(2024, 8, 10, 14, 20, 0);

TEST(GroupEvidence, Functions) {
  // An empty or "?"-only audio token scores 0.55 and surrounding spaces are trimmed. "?" is a
  // wildcard only on the audio side. "13" against "123" gives 2·2/5 = 0.8.
  EXPECT_EQ(_header_token_similarity("", "12"), 0.55);
  EXPECT_EQ(_header_token_similarity(" ? ", "12"), 0.55);
  EXPECT_EQ(_header_token_similarity("12", " 12 "), 1.0);
  EXPECT_EQ(_header_token_similarity("1?", "12"), 1.0);
  EXPECT_EQ(_header_token_similarity("12", "1?"), 0.5);  // "?" in the log is no wildcard
  EXPECT_EQ(_header_token_similarity("??", "123"), 0.55);
  EXPECT_DOUBLE_EQ(_header_token_similarity("1?2", "12"), 1.0);
  EXPECT_DOUBLE_EQ(_header_token_similarity("13", "123"), 0.8);

  const ManualGroupPtr g = make_group("12", 10, 14, 21);
  EXPECT_EQ(header_similarity(*make_block("12", 10, 0), *g), 1.0);
  // The group token weighs 0.78 and the count 0.22. An absent count scores 0.55, and a count of 1
  // against 10 scales that by 2/3.
  EXPECT_EQ(header_similarity(*make_block("12", std::nullopt, 0), *g), round_to(0.78 + 0.22 * 0.55, 3));
  EXPECT_EQ(header_similarity(*make_block("12", 1, 0), *g), round_to(0.78 + 0.22 * 0.55 * (2.0 / 3.0), 3));

  auto recording = make_recording("240810_142000.wav", kStart, {});
  struct TimeCase {
    int hour, minute;
    double score, distance;
  };
  // The recording covers 14:20:00 to 14:22:00. Before the start the score decays as exp(-d/60), so
  // 14:19 (60 s early) gives exp(-1) and 14:18 (120 s) gives 0. After the end it decays as
  // exp(-d/90), so 14:23 gives exp(-60/90).
  for (const TimeCase& c : {TimeCase{14, 20, 1.0, 0.0}, TimeCase{14, 22, 1.0, 0.0},
                            TimeCase{14, 19, std::exp(-1.0), 60.0}, TimeCase{14, 23, std::exp(-60.0 / 90.0), 60.0},
                            TimeCase{14, 18, 0.0, 120.0}, TimeCase{14, 25, 0.0, 180.0 + 0.0}}) {
    const auto [score, distance] = _time_evidence(*make_group("1", 1, c.hour, c.minute), *recording);
    // 14:25 lies 180 s after the end, which gives exp(-180/90).
    if (c.hour == 14 && c.minute == 25) {
      EXPECT_EQ(distance, 180.0);
      EXPECT_DOUBLE_EQ(score, std::exp(-2.0));  // 180 s after the end is still inside
      continue;
    }
    EXPECT_DOUBLE_EQ(score, c.score) << c.minute;
    EXPECT_EQ(distance, c.distance) << c.minute;
  }
  // A log time on the minute is measured from the exact end, not rounded onto it.
  recording->duration_seconds = 119.5;  // ends 14:21:59.5; 14:22 lies 0.5 s after it
  const auto after = _time_evidence(*make_group("1", 1, 14, 22), *recording);
  EXPECT_EQ(after.second, 0.5);

  EXPECT_EQ(_order_evidence(0, 1, 5, 9), 1.0);
  EXPECT_EQ(_order_evidence(0, 3, 0, 1), 1.0);
  EXPECT_EQ(_order_evidence(1, 3, 0, 5), 0.5);
  EXPECT_EQ(_order_evidence(0, 2, 1, 2), 0.0);

  // Three entries are not enough for a strong block. A fourth entry at 0.5 confidence makes it
  // strong.
  auto strong = make_block("12", 3, 3);
  EXPECT_FALSE(_block_is_strong(*strong));  // three entries
  strong->entries.push_back(audio_entry("1300", "OK1ZZ", "1", 4, 0.5));
  EXPECT_TRUE(_block_is_strong(*strong));  // mean confidence (3 * 0.85 + 0.5) / 4 = 0.7625
  // Once set, content_confidence decides instead of the entries' mean, and 0.69 falls short.
  strong->content_confidence = 0.69;
  EXPECT_FALSE(_block_is_strong(*strong));
}

// All evidence is at its best. Matching also writes the group's sequence index and recording name,
// and the rows copy block, group and entry fields for each position.
TEST(GroupMatching, ReceivedInsideTheRecording) {
  auto block = make_block("12", 3, 3);
  auto recording = make_recording("240810_142000.wav", kStart, {block});
  auto group = make_group("12", 3, 14, 21);
  const auto matches = match_qtc_groups({recording}, {group});
  ASSERT_EQ(matches.size(), 1u);
  const GroupMatch& m = matches[0];
  EXPECT_EQ(m.status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(m.manual, group);
  EXPECT_EQ(m.recording, recording);
  EXPECT_EQ(m.block, block);
  EXPECT_EQ(m.match_score, 1.0);
  EXPECT_EQ(m.header_score, 1.0);
  EXPECT_EQ(m.time_score, 1.0);
  EXPECT_EQ(m.order_score, 1.0);
  EXPECT_EQ(m.entry_score, 1.0);
  EXPECT_EQ(m.completeness, 1.0);
  EXPECT_EQ(m.reason, "Audio- und manueller Header gruppenbasiert zugeordnet.");
  EXPECT_EQ(m.possible_candidates,
            (std::vector<std::string>{"240810_142000.wav score=1.000 time=1.000 header=1.000 order=1.000"}));
  EXPECT_EQ(group->sequence_index, 1);
  EXPECT_EQ(group->recording_filename, "240810_142000.wav");

  const auto rows = comparison_rows_from_matches(matches);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].filename, "240810_142000.wav");
    EXPECT_EQ(rows[i].recording_datetime, kStart);
    EXPECT_EQ(rows[i].qtc_block_index, 1);
    EXPECT_EQ(rows[i].qtc_count, 3);
    EXPECT_EQ(rows[i].block_status, "QTC_BLOCK");
    EXPECT_EQ(rows[i].group_status, "QTC_AUDIO_ERKANNT");
    EXPECT_EQ(rows[i].qtc_index, static_cast<int>(i) + 1);
    EXPECT_EQ(rows[i].audio, block->entries[i]);
    EXPECT_EQ(rows[i].manual, group->entries[i]);
    EXPECT_EQ(rows[i].status, "OK");
  }
}

// 14:19 is 60 s before the start, so the time score is exp(-1), shown as 0.368. The candidate
// line's score of 0.576 is a separate figure from match_score.
TEST(GroupMatching, ReceivedBeforeTheStart) {
  auto recording = make_recording("240810_142000.wav", kStart, {make_block("12", 3, 3)});
  const auto matches = match_qtc_groups({recording}, {make_group("12", 3, 14, 19)});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(fixed_text(matches[0].time_score, 3), "0.368");
  EXPECT_EQ(matches[0].match_score, 0.905);
  EXPECT_EQ(matches[0].possible_candidates,
            (std::vector<std::string>{"240810_142000.wav score=0.576 time=0.368 header=1.000 order=1.000"}));
}

// 14:30 is 480 s after the end, so the time score is 0. The group and the block each get a match
// of their own, with no pair and so no rows.
TEST(GroupMatching, ReceivedLongAfterTheEnd) {
  auto block = make_block("12", 3, 3);
  auto recording = make_recording("240810_142000.wav", kStart, {block});
  auto group = make_group("12", 3, 14, 30);
  const auto matches = match_qtc_groups({recording}, {group});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].status, "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN");
  EXPECT_FALSE(matches[0].recording);
  EXPECT_EQ(matches[0].reason, "Keine zeitlich oder per Audio-Header plausible WAV gefunden.");
  EXPECT_EQ(matches[0].possible_candidates,
            (std::vector<std::string>{"240810_142000.wav score=0.330 time=0.000 header=1.000 order=1.000"}));
  EXPECT_EQ(group->recording_filename, "");
  EXPECT_EQ(matches[1].status, "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER");
  EXPECT_EQ(matches[1].block, block);
  EXPECT_EQ(matches[1].recording, recording);
  EXPECT_FALSE(matches[1].manual);
  EXPECT_EQ(matches[1].reason, "Audio-QTC ohne ausreichend passenden manuellen Header.");
  EXPECT_EQ(matches[1].possible_candidates, (std::vector<std::string>{"12/3 Position 1 score=0.779"}));
  EXPECT_TRUE(comparison_rows_from_matches(matches).empty());
}

TEST(GroupMatching, OtherGroupNumberStillPairs) {
  auto recording = make_recording("240810_142000.wav", kStart, {make_block("12", 3, 3)});
  const auto matches = match_qtc_groups({recording}, {make_group("13", 3, 14, 21)});
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(matches[0].header_score, 0.61);
  EXPECT_EQ(matches[0].match_score, 0.786);
}

// A plausible recording with no block gives time and order 1.0 but a match score of 0. There is
// still one row per log entry, each with missing audio.
TEST(GroupMatching, RecordingWithoutBlocks) {
  auto recording = make_recording("240810_142000.wav", kStart, {});
  auto group = make_group("12", 3, 14, 21);
  const auto matches = match_qtc_groups({recording}, {group});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].status, "WAV_VORHANDEN_QTC_NICHT_ERKANNT");
  EXPECT_EQ(matches[0].recording, recording);
  EXPECT_EQ(matches[0].time_score, 1.0);
  EXPECT_EQ(matches[0].order_score, 1.0);
  EXPECT_EQ(matches[0].match_score, 0.0);
  EXPECT_EQ(matches[0].reason,
            "Plausible WAV vorhanden, aber kein ausreichend passender Audio-QTC-Block.");
  const auto rows = comparison_rows_from_matches(matches);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].audio);
    EXPECT_EQ(rows[i].manual, group->entries[i]);
    EXPECT_EQ(rows[i].status, "FEHLT_AUDIO");
    EXPECT_EQ(rows[i].block_status, "FEHLT_AUDIO");
    EXPECT_EQ(rows[i].qtc_block_index, 1);  // the group's position
    EXPECT_EQ(rows[i].qtc_group, "12");
    EXPECT_EQ(rows[i].block_confidence, 0.0);
    EXPECT_EQ(rows[i].qtc_index, static_cast<int>(i) + 1);
  }
}

// 16:21 is 7140 s after the 14:22:00 end. The recording, left without a group, is reported
// separately as WAV_OHNE_QTC.
TEST(GroupMatching, FarAwayGroupAndEmptyRecording) {
  auto recording = make_recording("240810_142000.wav", kStart, {});
  const auto matches = match_qtc_groups({recording}, {make_group("12", 3, 16, 21)});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].status, "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN");
  EXPECT_EQ(matches[0].possible_candidates,
            (std::vector<std::string>{"240810_142000.wav Abstand=7140s (nicht plausibel)"}));
  EXPECT_EQ(matches[1].status, "WAV_OHNE_QTC");
  EXPECT_EQ(matches[1].recording, recording);
  EXPECT_EQ(matches[1].reason, "Kein manueller Header und kein belastbarer Audio-QTC zugeordnet.");
  EXPECT_TRUE(matches[1].possible_candidates.empty());
}

TEST(GroupMatching, NearestRecordingsWhenNoneIsPlausible) {
  std::vector<RecordingPtr> recordings;
  for (int minute : {0, 10, 20, 30, 40})
    recordings.push_back(make_recording("240810_12" + std::string(minute < 10 ? "0" : "") +
                                            std::to_string(minute) + "00.wav",
                                        LocalDateTime::checked(2024, 8, 10, 12, minute, 0), {}, 0.5));
  // None of the five recordings is plausible. The nearest three are listed, nearest first, with
  // distances measured from each end.
  const auto matches = match_qtc_groups(recordings, {make_group("12", 3, 13, 35)});
  // 12:40 end 12:40:00.5 -> 3299.5 s, ties to even -> 3300; 12:30 -> 3899.5 -> 3900.
  EXPECT_EQ(matches[0].possible_candidates,
            (std::vector<std::string>{recordings[4]->path.filename().string() + " Abstand=3300s (nicht plausibel)",
                                      recordings[3]->path.filename().string() + " Abstand=3900s (nicht plausibel)",
                                      recordings[2]->path.filename().string() + " Abstand=4500s (nicht plausibel)"}));
}

// Two of the three entries give completeness 2/3, written as 0.667. The missing third position
// still gets a row.
TEST(GroupMatching, PartialBlock) {
  auto recording = make_recording("240810_142000.wav", kStart, {make_block("12", 3, 2)});
  const auto matches = match_qtc_groups({recording}, {make_group("12", 3, 14, 21)});
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_PARTIAL");
  EXPECT_EQ(matches[0].completeness, 0.667);
  const auto rows = comparison_rows_from_matches(matches);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].status, "FEHLT_AUDIO");
  EXPECT_EQ(rows[2].qtc_index, 3);
}

// With no count, or a count of 0, completeness comes from the block's own field.
TEST(GroupMatching, AbsentOrZeroCountUsesTheBlocksCompleteness) {
  auto block = make_block("12", 3, 3);
  block->completeness = 0.6;
  auto recording = make_recording("240810_142000.wav", kStart, {block});
  auto matches = match_qtc_groups({recording}, {make_group("12", std::nullopt, 14, 21)});
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_PARTIAL");
  EXPECT_EQ(matches[0].completeness, 0.6);
  matches = match_qtc_groups({recording}, {make_group("12", 0, 14, 21)});
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(matches[0].completeness, 0.6);
}

// Without any log group, the four-entry block with count 4 counts as strong and complete. The
// three-entry block is unsure, and the empty recording gets WAV_OHNE_QTC.
TEST(GroupMatching, NoLogGroups) {
  auto strong = make_block("12", 4, 3);
  strong->entries.push_back(audio_entry("1300", "OK1ZZ", "1", 4));
  auto weak = make_block("13", 3, 3, 2);
  auto with_blocks = make_recording("240810_142000.wav", kStart, {strong, weak});
  // plus_seconds(600) gives 14:30:00.
  auto empty = make_recording("240810_143000.wav", kStart.plus_seconds(600), {});
  const auto matches = match_qtc_groups({with_blocks, empty}, {});
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].status, "AUDIO_QTC_OHNE_MANUELLEN_HEADER");
  EXPECT_EQ(matches[0].block, strong);
  EXPECT_EQ(matches[0].completeness, 1.0);
  EXPECT_EQ(matches[1].status, "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER");
  EXPECT_EQ(matches[1].block, weak);
  EXPECT_EQ(matches[2].status, "WAV_OHNE_QTC");
  EXPECT_EQ(matches[2].recording, empty);
  EXPECT_TRUE(comparison_rows_from_matches(matches).empty());
}

TEST(GroupMatching, CompetingGroups) {
  // Equal evidence except the entries: the group whose entries agree wins the block.
  auto block = make_block("12", 3, 3);
  auto recording = make_recording("240810_142000.wav", kStart, {block});
  auto other = make_group("12", 3, 14, 21,
                          {make_entry("0000", "ZZ9ZZ", "9", 1.0, 1), make_entry("0001", "ZZ8ZZ", "8", 1.0, 2),
                           make_entry("0002", "ZZ7ZZ", "7", 1.0, 3)});
  auto right = make_group("12", 3, 14, 21);
  auto matches = match_qtc_groups({recording}, {other, right});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[1].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(matches[1].manual, right);
  EXPECT_EQ(matches[0].status, "WAV_VORHANDEN_QTC_NICHT_ERKANNT");  // its pair scored > 0.52
  // Both groups get sequence indexes in log order. The losing group still keeps its assignment to
  // the recording.
  EXPECT_EQ(other->sequence_index, 1);
  EXPECT_EQ(right->sequence_index, 2);
  EXPECT_EQ(other->recording_filename, "240810_142000.wav");

  // Equal pair scores: the first group of the log wins.
  auto first = make_group("12", 3, 14, 21);
  auto second = make_group("12", 3, 14, 21);
  matches = match_qtc_groups({recording}, {first, second});
  EXPECT_EQ(matches[0].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(matches[1].status, "WAV_VORHANDEN_QTC_NICHT_ERKANNT");
}

TEST(GroupMatching, BlockOfAnotherRecordingCanBePaired) {
  // The group is assigned to the recording it was received in, but its block was decoded in
  // the next recording (started 30 s after the log time); the pair keeps the block's recording.
  auto first = make_recording("240810_142000.wav", kStart, {}, 60.0);
  auto block = make_block("12", 3, 3);
  auto second = make_recording("240810_142130.wav", kStart.plus_seconds(90), {block});
  auto group = make_group("12", 3, 14, 21);
  const auto matches = match_qtc_groups({first, second}, {group});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(group->recording_filename, "240810_142000.wav");
  EXPECT_EQ(matches[0].recording, second);
  EXPECT_EQ(matches[0].block, block);
  // The assigned recording holds no match of its own any more, so it is reported as empty.
  EXPECT_EQ(matches[1].status, "WAV_OHNE_QTC");
  EXPECT_EQ(matches[1].recording, first);
}

}  // namespace
}  // namespace brimvale
