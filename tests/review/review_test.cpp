/*
 * Exercises the review module from text checks to disk: QTC text normalisation and its messages,
 * the hashed row identity of a target, building and remapping records, loading the review JSON
 * with its version rules, reconciling stored records against current rows, and atomic saving. The
 * helpers at the top build audio and log-only targets and capture exception text. Records made by
 * for_target feed the reconcile, save and load tests. Disk tests each use a fresh TempDir. The
 * rename-hook test resets the hook afterwards so later saves behave normally.
 */
#include "brimvale/review/review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <functional>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/sha256.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Fields follow ReviewTarget's aggregate order: filename, block, group, index, audio, manual,
// position. Manual text and log position default to empty and absent.
ReviewTarget audio_target(std::string filename, std::optional<int> block, std::string group, int index,
                          std::string audio, std::string manual = {}, std::optional<int> position = {}) {
  return ReviewTarget{std::move(filename), block, std::move(group), index,
                      std::move(audio),    std::move(manual), position};
}

// A log-only target has an empty filename and audio and no block index. row_identity_text turns
// such a target into the "manual"-prefixed list checked in LogOnlyRowHashesItsLogPosition.
ReviewTarget manual_target(std::optional<int> position, std::string group, int index, std::string manual) {
  return ReviewTarget{"", std::nullopt, std::move(group), index, "", std::move(manual), position};
}

// Returns the what() text of any std::exception the action throws, so tests can compare exact
// messages. If nothing throws, it returns a sentinel, so a missing failure shows up as a mismatch.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// ---------------------------------------------------------------- QTC text validation

TEST(NormalizeQtcText, NormalisesCaseAndBlanks) {
  EXPECT_EQ(normalize_qtc_text("1402 n0call 123"), "1402 N0CALL 123");
  // Leading, trailing and internal runs of spaces and tabs collapse to single spaces.
  EXPECT_EQ(normalize_qtc_text("  1402 \t n0call   123  "), "1402 N0CALL 123");
  // The ? placeholder and / survive unchanged; only case changes.
  EXPECT_EQ(normalize_qtc_text("14?2 N0/CALL ?23"), "14?2 N0/CALL ?23");
  // Leading zeros in time and serial stay, so the tokens are handled as text, not numbers.
  EXPECT_EQ(normalize_qtc_text("0002 dl1abc 007"), "0002 DL1ABC 007");
}

// Tokens are checked in order: token count, then time, then call, then serial. For example, "14:02
// N0-CALL 12A" has three bad tokens but gets the time message.
TEST(NormalizeQtcText, FirstFailingTokenDecidesTheMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"1402 N0CALL", "Please use the format HHMM CALL SERIAL."},
      {"1402 N0 CALL 123", "Please use the format HHMM CALL SERIAL."},
      {"", "Please use the format HHMM CALL SERIAL."},
      {"140 N0CALL 123", "Die Zeit muss aus vier Ziffern beziehungsweise ? bestehen."},
      {"14:02 N0CALL 123", "Die Zeit muss aus vier Ziffern beziehungsweise ? bestehen."},
      {"14:02 N0-CALL 12A", "Die Zeit muss aus vier Ziffern beziehungsweise ? bestehen."},
      {"1402 N0-CALL 123", "Das Call darf nur A–Z, 0–9, / und ? enthalten."},
      {"1402 ÄBC 123", "Das Call darf nur A–Z, 0–9, / und ? enthalten."},
      {"1402 N0CALL 12A", "Die Seriennummer darf nur Ziffern und ? enthalten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each input is checked twice: once for the exception type and once for the exact message.
    EXPECT_THROW(normalize_qtc_text(c.input), ValidationError);
    EXPECT_EQ(message_of([&] { normalize_qtc_text(c.input); }), c.message);
  }
}

// ---------------------------------------------------------------- row identity

TEST(ReviewTargetRowId, AudioRowHashesTheCompactIdentityList) {
  // Block 2, manual text and position 9 are set, yet the expected list holds only filename, block,
  // group, index and audio. For an audio row, manual text and position do not enter the identity.
  const auto target = audio_target("240315_140233.wav", 2, "12", 3, "1402 N0CALL 123", "1402 N0CALL 124", 9);
  const std::string expected_text = R"(["240315_140233.wav",2,"12",3,"1402 N0CALL 123"])";
  EXPECT_EQ(detail::row_identity_text(target), expected_text);
  // The fixed digest pins the identity text and the hashing together. Any change to either breaks
  // matching against stored row_ids.
  EXPECT_EQ(target.row_id(), "583d73538dc314f5cfc729e3162082c31ea619ba9c9ff34b96f8c7c26bf7a692");
  // Case of the file name does not change the identity.
  EXPECT_EQ(audio_target("240315_140233.WAV", 2, "12", 3, "1402 N0CALL 123").row_id(), target.row_id());
}

TEST(ReviewTargetRowId, LogOnlyRowHashesItsLogPosition) {
  const auto target = manual_target(7, "12", 3, "1402 N0CALL 123");
  // For a log-only row, "manual" takes the filename's place and the log position takes the block
  // index's place.
  EXPECT_EQ(detail::row_identity_text(target), R"(["manual",7,"12",3,"1402 N0CALL 123"])");
  EXPECT_EQ(target.row_id(), "bdc1e31bbc98405e699d9a27fd83079aa4683cab3c5b8dce56b989df3ac4f5dc");
}

TEST(ReviewTargetRowId, EscapesControlsAndKeepsNonAscii) {
  const auto target = audio_target("STRAẞE_ä.wav", std::nullopt, "1\"2", 3, "a\tb\x01" "é");
  EXPECT_EQ(detail::row_identity_text(target), "[\"strasse_ä.wav\",null,\"1\\\"2\",3,\"a\\tb\\u0001é\"]");
  // row_id is the SHA-256 hex of exactly this text: 64 hex characters.
  EXPECT_EQ(target.row_id(), sha256_hex(detail::row_identity_text(target)));
  EXPECT_EQ(target.row_id().size(), 64u);
}

// ---------------------------------------------------------------- decisions

TEST(ReviewRecord, ForTargetValidatesAndStamps) {
  const auto target = audio_target("a.wav", 1, "12", 2, "1402 N0CALL 123");
  // The padded, lowercase correction is stored after normalize_qtc_text.
  const auto record = ReviewRecord::for_target(target, " 1402 n0call 124 ", "BESTÄTIGT", "note");
  EXPECT_EQ(record.row_id, target.row_id());
  EXPECT_EQ(record.corrected, "1402 N0CALL 124");
  EXPECT_EQ(record.status, "BESTÄTIGT");
  // review_source defaults to "manual" when not given.
  EXPECT_EQ(record.review_source, "manual");
  // Without a timestamp, the record is stamped in the form YYYY-MM-DDTHH:MM:SSZ, which is 20
  // characters.
  EXPECT_EQ(record.updated_at.size(), 20u);
  EXPECT_EQ(record.updated_at.back(), 'Z');
  // An explicit timestamp is kept verbatim.
  EXPECT_EQ(ReviewRecord::for_target(target, "", "OFFEN", "", std::string("2020-01-01T00:00:00Z")).updated_at,
            "2020-01-01T00:00:00Z");

  // for_target rejects "GEPRÜFT", even though the loader accepts it in files older than version
  // four.
  EXPECT_EQ(message_of([&] { ReviewRecord::for_target(target, "", "GEPRÜFT"); }),
            "Unknown review status: GEPRÜFT");
  EXPECT_EQ(message_of([&] { ReviewRecord::for_target(target, "", "OFFEN", "", std::nullopt, "robot"); }),
            "Unbekannte Review-Herkunft: robot");
  // The correction is validated like any QTC text, so two tokens fail.
  EXPECT_THROW(ReviewRecord::for_target(target, "1402 N0CALL"), ValidationError);
}

TEST(ReviewRecord, RemapMovesIdentityAndKeepsTheDecision) {
  const auto old_target = audio_target("a.wav", 1, "12", 2, "1402 N0CALL 123");
  // The new target differs in block index (3) and adds manual text and log position 4.
  const auto new_target = audio_target("a.wav", 3, "12", 2, "1402 N0CALL 123", "1402 N0CALL 123", 4);
  const auto record = ReviewRecord::for_target(old_target, "1402 N0CALL 125", "BESTÄTIGT", "n",
                                               std::string("2024-01-01T00:00:00Z"));
  // remap takes row_id and the identity fields from the new target. It keeps corrected, status,
  // note and updated_at from the record.
  const auto moved = record.remap(new_target);
  EXPECT_EQ(moved.row_id, new_target.row_id());
  EXPECT_EQ(moved.qtc_block_index, 3);
  EXPECT_EQ(moved.manual, "1402 N0CALL 123");
  EXPECT_EQ(moved.manual_group_position, 4);
  EXPECT_EQ(moved.corrected, record.corrected);
  EXPECT_EQ(moved.status, record.status);
  EXPECT_EQ(moved.note, record.note);
  EXPECT_EQ(moved.updated_at, record.updated_at);
}

// ---------------------------------------------------------------- loading

std::string record_object(std::string_view row_id, std::string_view extra = "") {
  // The record carries row_id and qtc_index, the two keys the loader requires (see the cases
  // below). `extra` must start with a comma. Doubled braces are fmt escapes for literal braces.
  return fmt::format(R"({{"row_id": "{}", "qtc_index": 1{}}})", row_id, extra);
}

// The reviews and unmatched arguments are spliced in as raw JSON, so callers pass array text.
std::string review_file(int version, std::string_view reviews, std::string_view unmatched = "[]") {
  return fmt::format(R"({{"format_version": {}, "reviews": {}, "unmatched": {}}})", version, reviews,
                     unmatched);
}

// A missing file is not an error: it yields no records and reports the current version, 4.
TEST(LoadReviews, MissingFileIsEmptyVersionFour) {
  TempDir dir;
  auto [records, version] = load_review_records_with_version(dir / "qtc_review.json");
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(version, 4);
}

TEST(LoadReviews, DefaultsAndIntegerForms) {
  TempDir dir;
  // The string "3" is read as integer 3 and 2.9 is truncated to 2. Null leaves the position
  // absent, the correction is normalised, and the unknown key is ignored.
  write_bytes(dir / "r.json",
              review_file(4, R"([{"row_id": "x", "qtc_index": "3", "qtc_block_index": 2.9,
                                  "manual_group_position": null, "corrected": "1402 n0call 1",
                                  "unknown": true}])"));
  auto [records, version] = load_review_records_with_version(dir / "r.json");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(version, 4);
  const auto& r = records[0];
  EXPECT_EQ(r.row_id, "x");
  EXPECT_EQ(r.qtc_index, 3);
  EXPECT_EQ(r.qtc_block_index, 2);
  EXPECT_EQ(r.manual_group_position, std::nullopt);
  EXPECT_EQ(r.corrected, "1402 N0CALL 1");
  // Missing keys take defaults: status OFFEN, source manual, filename empty.
  EXPECT_EQ(r.status, "OFFEN");
  EXPECT_EQ(r.review_source, "manual");
  EXPECT_EQ(r.filename, "");
}

// The returned version is the file's own (3), not the current one. The same item in a version 4
// file is an error.
TEST(LoadReviews, LegacyStatusesMapOnlyBeforeVersionFour) {
  TempDir dir;
  for (const char* status : {"GEPRÜFT", "FRAGLICH"}) {
    SCOPED_TRACE(status);
    const std::string item = record_object("x", fmt::format(R"(, "status": "{}")", status));
    write_bytes(dir / "r.json", review_file(3, "[" + item + "]"));
    auto [records, version] = load_review_records_with_version(dir / "r.json");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "OFFEN");
    EXPECT_EQ(version, 3);
    write_bytes(dir / "r.json", review_file(4, "[" + item + "]"));
    EXPECT_EQ(message_of([&] { load_review_records_with_version(dir / "r.json"); }),
              std::string("Unknown review status in review file: ") + status);
  }
}

// The first four cases fail the version check: not an object, no version, version 5, or a string
// version. Wrong container types, a non-object entry, a bad source or a bad correction each have
// their own message. A missing row_id or qtc_index, a "3.0" string, an array block, broken JSON
// and a UTF-8 byte-order mark only need to fail.
TEST(LoadReviews, RefusesWhatIsNoReviewFile) {
  struct Case {
    std::string text;
    std::string message;  // empty: any failure
  };
  const std::vector<Case> cases = {
      {"[]", "Unsupported qtc_review.json format."},
      {R"({"reviews": []})", "Unsupported qtc_review.json format."},
      {R"({"format_version": 5, "reviews": []})", "Unsupported qtc_review.json format."},
      {R"({"format_version": "4", "reviews": []})", "Unsupported qtc_review.json format."},
      {R"({"format_version": 4, "reviews": [], "unmatched": {}})", "Invalid qtc_review.json structure."},
      {R"({"format_version": 4, "reviews": null})", "Invalid qtc_review.json structure."},
      {review_file(4, "[1]"), "Invalid review entry."},
      {review_file(4, "[" + record_object("x", R"(, "review_source": "robot")") + "]"),
       "Unknown review source in review file: robot"},
      {review_file(4, "[" + record_object("x", R"(, "corrected": "1402 N0CALL")") + "]"),
       "Please use the format HHMM CALL SERIAL."},
      {review_file(4, R"([{"qtc_index": 1}])"), ""},
      {review_file(4, R"([{"row_id": "x"}])"), ""},
      {review_file(4, R"([{"row_id": "x", "qtc_index": "3.0"}])"), ""},
      {review_file(4, R"([{"row_id": "x", "qtc_index": 1, "qtc_block_index": [1]}])"), ""},
      {"{not json", ""},
      {"\xEF\xBB\xBF" + review_file(4, "[]"), ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(dir / "r.json", c.text);
    // Every case must throw a ValueError. The message is compared only when the case names one.
    EXPECT_THROW(load_review_records_with_version(dir / "r.json"), ValueError);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of([&] { load_review_records_with_version(dir / "r.json"); }), c.message);
    }
  }
}

TEST(LoadReviews, MissingUnmatchedLoadsAndDuplicatesKeepFirstPlaceLastContent) {
  TempDir dir;
  // A version 2 file without an "unmatched" key still loads.
  write_bytes(dir / "r.json", R"({"format_version": 2, "reviews": [)" + record_object("a", R"(, "note": "first")") +
                                  "," + record_object("b") + "]}");
  EXPECT_EQ(load_review_records_with_version(dir / "r.json").first.size(), 2u);

  // Row "a" appears in both reviews and unmatched. The result keeps one "a" at its first place,
  // with the note from the later unmatched entry.
  write_bytes(dir / "r.json",
              review_file(4, "[" + record_object("a", R"(, "note": "reviews")") + "," + record_object("b") + "]",
                          "[" + record_object("a", R"(, "note": "unmatched")") + "]"));
  auto [records, version] = load_review_records_with_version(dir / "r.json");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].row_id, "a");
  EXPECT_EQ(records[0].note, "unmatched");
  EXPECT_EQ(records[1].row_id, "b");
}

// ---------------------------------------------------------------- reconciliation

TEST(ReconcileReviews, StoredIdentityAssignsAndFirstRecordWins) {
  const auto t1 = audio_target("a.wav", 1, "12", 1, "1402 N0CALL 123");
  const auto t2 = audio_target("a.wav", 1, "12", 2, "1403 DL1ABC 124");
  const auto first = ReviewRecord::for_target(t1, "", "BESTÄTIGT", "first");
  const auto second = ReviewRecord::for_target(t1, "", "OFFEN", "second");
  // Both records store t1's identity. The first claims t1 and the second goes to unmatched
  // unchanged. t2 has no record, so it does not appear in matched.
  const auto data = reconcile_reviews({first, second}, {t1, t2});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].first, t1.row_id());
  EXPECT_EQ(data.matched[0].second.note, "first");
  ASSERT_EQ(data.unmatched.size(), 1u);
  EXPECT_EQ(data.unmatched[0], second);
}

TEST(ReconcileReviews, FallbackFollowsChangedBlockIndexOrGroup) {
  const auto old_target = audio_target("240315_140233.wav", 2, "12", 3, "1402 N0CALL 123");
  const auto record = ReviewRecord::for_target(old_target, "1402 N0CALL 124");

  // Block index changed: found by file name, group, index and audio.
  const auto moved_block = audio_target("240315_140233.WAV", 5, "12", 3, "1402 N0CALL 123");
  // The stored row_id no longer exists, so the fallback finds the row. The WAV/wav case difference
  // does not block it.
  auto data = reconcile_reviews({record}, {moved_block});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].first, moved_block.row_id());
  // The matched record is remapped: the new row_id and block 5 are taken and the correction is
  // kept.
  EXPECT_EQ(data.matched[0].second.row_id, moved_block.row_id());
  EXPECT_EQ(data.matched[0].second.qtc_block_index, 5);
  EXPECT_EQ(data.matched[0].second.corrected, "1402 N0CALL 124");

  // Group changed: found by file name, block index, index and audio.
  const auto moved_group = audio_target("240315_140233.wav", 2, "13", 3, "1402 N0CALL 123");
  data = reconcile_reviews({record}, {moved_group});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].second.qtc_group, "13");

  // Both changed: no guess.
  data = reconcile_reviews({record}, {audio_target("240315_140233.wav", 5, "13", 3, "1402 N0CALL 123")});
  EXPECT_TRUE(data.matched.empty());
  ASSERT_EQ(data.unmatched.size(), 1u);
  EXPECT_EQ(data.unmatched[0], record);

  // Two rows fit the fallback: no guess either.
  data = reconcile_reviews({record}, {audio_target("240315_140233.wav", 5, "12", 3, "1402 N0CALL 123"),
                                      audio_target("240315_140233.wav", 6, "12", 3, "1402 N0CALL 123")});
  EXPECT_TRUE(data.matched.empty());
  EXPECT_EQ(data.unmatched.size(), 1u);
}

TEST(ReconcileReviews, LogOnlyRowFollowsItsGroupToAnotherPosition) {
  const auto record = ReviewRecord::for_target(manual_target(3, "12", 2, "1402 N0CALL 123"), "", "BESTÄTIGT");
  const auto moved = manual_target(4, "12", 2, "1402 N0CALL 123");
  const auto other = manual_target(4, "12", 2, "1402 N0CALL 124");
  // The stored position-3 identity is gone. Among rows with the same group, index and manual text,
  // only "moved" fits, because "other" has different manual text.
  auto data = reconcile_reviews({record}, {other, moved});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].first, moved.row_id());
  EXPECT_EQ(data.matched[0].second.manual_group_position, 4);

  // The same position is preferred over a group at another position.
  const auto same_position = manual_target(3, "12", 2, "1402 N0CALL 123");
  // remap to the position-3 row, then replace row_id with an unknown one to force the fallback
  // while the stored position stays 3.
  const auto stale = ReviewRecord{record}.remap(same_position);
  auto tampered = stale;
  tampered.row_id = "unknown";
  // Both targets fit group, index and manual text. The one at the stored position wins instead of
  // the match being dropped as ambiguous.
  data = reconcile_reviews({tampered}, {moved, same_position});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].first, same_position.row_id());
}

TEST(ReconcileReviews, ClaimedOrDuplicatedRowsGetNoDecision) {
  const auto t = audio_target("a.wav", 1, "12", 1, "1402 N0CALL 123");
  // Two current rows with one identity: neither receives the record.
  auto data = reconcile_reviews({ReviewRecord::for_target(t)}, {t, t});
  EXPECT_TRUE(data.matched.empty());
  EXPECT_EQ(data.unmatched.size(), 1u);

  // A record whose stored identity leads to a claimed row is set aside without fallback.
  const auto moved = audio_target("a.wav", 2, "12", 1, "1402 N0CALL 123");
  auto via_fallback = ReviewRecord::for_target(t, "", "OFFEN", "fallback");
  auto direct = ReviewRecord::for_target(moved, "", "OFFEN", "direct");
  // Record order decides. via_fallback's stale block-1 identity reaches "moved" through the
  // fallback first. direct then finds its row already claimed and is not retried.
  data = reconcile_reviews({via_fallback, direct}, {moved});
  ASSERT_EQ(data.matched.size(), 1u);
  EXPECT_EQ(data.matched[0].second.note, "fallback");
  ASSERT_EQ(data.unmatched.size(), 1u);
  EXPECT_EQ(data.unmatched[0].note, "direct");
}

// ---------------------------------------------------------------- saving

TEST(SaveReviews, WritesTheExactLayoutAndSortOrders) {
  ReviewRecord log_row = ReviewRecord::for_target(manual_target(0, "12", 1, "1402 N0CALL 123"), "", "BESTÄTIGT",
                                                  "ä, \"q\"", std::string("2024-01-01T00:00:00Z"));
  ReviewRecord no_position = ReviewRecord::for_target(manual_target(std::nullopt, "12", 1, "1402 N0CALL 124"),
                                                      "", "OFFEN", "", std::string("2024-01-01T00:00:00Z"));
  ReviewRecord audio_row =
      ReviewRecord::for_target(audio_target("B.wav", 1, "12", 2, "1402 N0CALL 123"), "1402 n0call 125",
                               "OFFEN", "", std::string("2024-01-01T00:00:00Z"));
  // A copy under a row_id no current row has, saved in the unmatched list.
  ReviewRecord loose = log_row;
  loose.row_id = "0000";
  // The file-level updated_at comes from the argument. Each record keeps its own timestamp.
  const std::string text = detail::review_file_text({audio_row, log_row, no_position}, {loose},
                                                    "2025-03-15T14:02:33Z");
  const Json doc = json_parse(text);
  ASSERT_EQ(doc["reviews"].size(), 3u);
  // "" < "b.wav"; absent log position (-1) before position 0.
  EXPECT_EQ(doc["reviews"][0]["row_id"], no_position.row_id);
  EXPECT_EQ(doc["reviews"][1]["row_id"], log_row.row_id);
  EXPECT_EQ(doc["reviews"][2]["row_id"], audio_row.row_id);
  EXPECT_TRUE(doc["reviews"][0]["qtc_block_index"].is_null());
  EXPECT_TRUE(doc["reviews"][0]["manual_group_position"].is_null());

  // Pins the two-space indent, the fixed key order, and null for absent integers.
  const std::string expected_head =
      "{\n"
      "  \"format_version\": 4,\n"
      "  \"updated_at\": \"2025-03-15T14:02:33Z\",\n"
      "  \"reviews\": [\n"
      "    {\n"
      "      \"row_id\": \"" + no_position.row_id + "\",\n"
      "      \"filename\": \"\",\n"
      "      \"qtc_block_index\": null,\n"
      "      \"qtc_group\": \"12\",\n"
      "      \"qtc_index\": 1,\n"
      "      \"audio\": \"\",\n"
      "      \"manual\": \"1402 N0CALL 124\",\n"
      "      \"manual_group_position\": null,\n"
      "      \"corrected\": \"\",\n"
      "      \"status\": \"OFFEN\",\n"
      "      \"note\": \"\",\n"
      "      \"updated_at\": \"2024-01-01T00:00:00Z\",\n"
      "      \"review_source\": \"manual\"\n"
      "    },\n";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  // In the note, non-ASCII is written raw and quotes are escaped.
  EXPECT_NE(text.find("\"note\": \"ä, \\\"q\\\"\""), std::string::npos);
  // The lowercase correction was normalised at creation and is saved upper-cased.
  EXPECT_NE(text.find("\"corrected\": \"1402 N0CALL 125\""), std::string::npos);
  // The file ends with the unmatched record, so unmatched is written after reviews, followed by a
  // final newline.
  const std::string expected_tail = "      \"review_source\": \"manual\"\n    }\n  ]\n}\n";
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);

  // Empty lists are written as [] on one line.
  const std::string empty = detail::review_file_text({}, {}, "2025-03-15T14:02:33Z");
  EXPECT_EQ(empty,
            "{\n  \"format_version\": 4,\n  \"updated_at\": \"2025-03-15T14:02:33Z\",\n"
            "  \"reviews\": [],\n  \"unmatched\": []\n}\n");
}

TEST(SaveReviews, RoundTripsThroughTheLoader) {
  TempDir dir;
  const auto t = audio_target("a.wav", 1, "12", 1, "1402 N0CALL 123");
  // "auto_exact_match" is an accepted source. A non-ASCII note and a now-stamped time must also
  // survive the round trip.
  const auto r = ReviewRecord::for_target(t, "1402 N0CALL 124", "BESTÄTIGT", "nötig", std::nullopt,
                                          "auto_exact_match");
  auto loose = ReviewRecord::for_target(manual_target(2, "7", 1, "1402 N0CALL 123"));
  // In a folder named with letters outside any ANSI code page, saved twice over itself.
  const std::filesystem::path file = dir.path() / std::filesystem::path(u8"Prüfung_ÆØÅ") / "qtc_review.json";
  save_review_records(file, {r}, {});
  // The second save replaces the first file in place.
  save_review_records(file, {r}, {loose});
  auto [records, version] = load_review_records_with_version(file);
  EXPECT_EQ(version, 4);
  ASSERT_EQ(records.size(), 2u);
  // Reviews come back first and unmatched after. Equality covers every field, the timestamp
  // included.
  EXPECT_EQ(records[0], r);
  EXPECT_EQ(records[1], loose);
}

TEST(SaveReviews, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  write_bytes(dir / "qtc_review.json", "old bytes");
  // The hook throws just before the rename, imitating a refused replace.
  detail::set_before_rename_hook([](const std::filesystem::path&) { throw IoError("rename refused"); });
  EXPECT_THROW(save_review_records(dir / "qtc_review.json", {}, {}), IoError);
  // The hook is process-wide, so it is cleared here; otherwise later saves would hit the throwing
  // hook.
  detail::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), "old bytes");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only the old file remains in the folder, so the temporary written before the rename was
  // removed.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace brimvale
