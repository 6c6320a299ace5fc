/*
 * Tests loading a working folder's result files into a bundle of groups and detail rows, the
 * review decisions stored beside them, and the saves that write into the folder. Loading reads the
 * decode JSON, the groups and comparison CSVs and the log, and derives keys, rows and a summary.
 * It then applies the review file, confirming exact matches automatically and marking them dirty
 * until saved. Saving writes the review file through a temporary file renamed into place and backs
 * up an older format once. It keeps decisions it cannot place and merges what another process
 * saved since the load. Other tests cover refused links, held or read-only files and the folder
 * scan.
 */
#include "brimvale/gui_services/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "brimvale/final_export/final_export.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/gui_services/values.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/text.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::message_of;
using testing::TempDir;
using testing::write_bytes;
using testing::write_bundle_fixture;
using testing::write_tone_attempts;

TEST(ReadingValues, ForgivingConversions) {
  using namespace detail;
  EXPECT_EQ(parse_integer("12"), 12);
  EXPECT_EQ(parse_integer(" -3 "), -3);
  EXPECT_EQ(parse_integer(""), std::nullopt);
  EXPECT_EQ(parse_integer("3.0"), std::nullopt);
  EXPECT_EQ(parse_integer("x"), std::nullopt);
  EXPECT_EQ(parse_number("0.85"), 0.85);
  EXPECT_EQ(parse_number("1e-05"), 1e-05);
  EXPECT_EQ(parse_number(""), 0.0);
  EXPECT_EQ(parse_number("abc"), 0.0);
  EXPECT_EQ(parse_optional_number("abc"), std::nullopt);
  EXPECT_EQ(parse_optional_number("--1"), std::nullopt);
  EXPECT_EQ(json_integer(Json(4.7)), 4);
  EXPECT_EQ(json_integer(Json("7")), 7);
  EXPECT_EQ(json_integer(Json(nullptr)), std::nullopt);
  EXPECT_EQ(json_optional_number(Json(nullptr)), std::nullopt);
  EXPECT_EQ(json_text(Json(12)), "12");
  EXPECT_EQ(json_text(Json(nullptr)), "");
}

TEST(LoadResultBundle, BuildsGroupsRowsAndSummaryFromTheResultFiles) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  const ResultBundle bundle = load_result_bundle(dir.path());
  // The fourth groups row, a recording without QTC, gives no group, so three groups remain in file
  // order: matched, log only, audio only.
  ASSERT_EQ(bundle.groups.size(), 3u);
  ASSERT_TRUE(bundle.manual_file);
  EXPECT_EQ(bundle.manual_file->filename(), "contest.log");

  const GroupRecord& matched = *bundle.groups[0];
  // The key joins the manual position, file name, header and the row's 1-based position in the
  // groups file. An audio-only group starts with "A" instead of a position.
  EXPECT_EQ(matched.key, "1:240810_142000.wav:12/3:1");
  EXPECT_EQ(matched.manual_position, 1);
  EXPECT_EQ(matched.header, "12/3");
  EXPECT_EQ(matched.expected, 3);
  EXPECT_EQ(matched.recorded_at, "2024-08-10 14:20:00");
  EXPECT_EQ(matched.status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(matched.recognized, 3);
  EXPECT_EQ(matched.completeness, 1.0);
  EXPECT_EQ(matched.block_confidence, 0.812);
  EXPECT_EQ(matched.tone_hz, 650.0);
  EXPECT_EQ(matched.wpm, 24.5);
  EXPECT_EQ(matched.technical_status, "OK_AUDIO");
  EXPECT_EQ(matched.block_rescue_reason, "");
  EXPECT_EQ(matched.rescued_entry_count, 1);
  EXPECT_EQ(matched.audio_start_sec, 0.5);
  EXPECT_EQ(matched.audio_end_sec, 12.0);
  ASSERT_EQ(matched.details.size(), 3u);
  const DetailRow& ok = *matched.details[0];
  EXPECT_EQ(ok.index, 1);
  EXPECT_EQ(ok.audio, "1234 DL1ABC 056");
  EXPECT_EQ(ok.manual, "1234 DL1ABC 056");
  EXPECT_EQ(ok.score, 1.0);
  EXPECT_EQ(ok.status, "OK");
  EXPECT_EQ(ok.audio_confidence, 0.9);
  EXPECT_EQ(ok.audio_start_sec, 1.5);
  EXPECT_EQ(ok.audio_end_sec, 3.25);
  EXPECT_EQ(ok.qtc_block_index, 1);
  EXPECT_EQ(ok.qtc_group, "12");
  EXPECT_EQ(ok.manual_group_position, 1);
  EXPECT_EQ(matched.details[1]->rescue_reason, "LOCAL_AUDIO_CONSENSUS");
  const DetailRow& missing_audio = *matched.details[2];
  // A row without audio shows a dash and has no confidence. It is still reviewable, and its final
  // value comes from the log, marked MANUELL.
  EXPECT_EQ(missing_audio.audio, "—");
  EXPECT_EQ(missing_audio.manual, "1240 OK1AB 045");
  EXPECT_EQ(missing_audio.audio_confidence, std::nullopt);
  EXPECT_TRUE(missing_audio.reviewable());
  EXPECT_EQ(missing_audio.final_value(), "1240 OK1AB 045");
  EXPECT_EQ(missing_audio.final_source(), "MANUELL");

  // A logged group without recording: rows from the log.
  const GroupRecord& log_only = *bundle.groups[1];
  EXPECT_EQ(log_only.key, "2::13/2:2");
  EXPECT_EQ(log_only.tone_hz, std::nullopt);
  ASSERT_EQ(log_only.details.size(), 2u);
  EXPECT_EQ(log_only.details[0]->audio, "—");
  EXPECT_EQ(log_only.details[0]->manual, "1300 DK2XY 011");
  EXPECT_EQ(log_only.details[0]->status, "FEHLT_AUDIO");
  EXPECT_EQ(log_only.details[1]->index, 2);
  EXPECT_EQ(log_only.details[1]->qtc_group, "13");
  EXPECT_EQ(log_only.details[1]->manual_group_position, 2);
  EXPECT_EQ(log_only.details[1]->qtc_block_index, std::nullopt);

  // A decoded group without log header: rows from the block, "?" for an empty part.
  const GroupRecord& audio_only = *bundle.groups[2];
  // Row 3 of the groups file gives the last part 3 and, having no log position, the prefix "A".
  EXPECT_EQ(audio_only.key, "A:240810_150000.wav:99/2:3");
  EXPECT_EQ(audio_only.manual_position, std::nullopt);
  EXPECT_EQ(audio_only.block_rescue_reason, "DAMAGED_QTC_MARKER");
  EXPECT_EQ(audio_only.rescued_entry_count, 0);
  ASSERT_EQ(audio_only.details.size(), 2u);
  // The empty call becomes "?" in the audio text. The second entry has no audio times, so it has
  // no start.
  EXPECT_EQ(audio_only.details[0]->audio, "0930 ? 7");
  EXPECT_EQ(audio_only.details[0]->manual, "—");
  EXPECT_EQ(audio_only.details[0]->status, "FEHLT_MANUELL");
  EXPECT_EQ(audio_only.details[0]->audio_confidence, 0.5);
  EXPECT_EQ(audio_only.details[0]->audio_start_sec, 2.0);
  EXPECT_EQ(audio_only.details[0]->qtc_block_index, 1);
  EXPECT_EQ(audio_only.details[0]->qtc_group, "99");
  EXPECT_EQ(audio_only.details[1]->audio_start_sec, std::nullopt);

  EXPECT_TRUE(bundle.has_audio_positions());
  // Three, two and two rows give seven reviewable rows.
  EXPECT_EQ(bundle.review_rows().size(), 7u);

  // One recorded group out of two log groups gives the 50.00% coverage, and that recorded group
  // was fully decoded. The five audio rows are the three entries of block 12/3 and the two of
  // block 99/2.
  const ResultSummary& s = bundle.summary;
  EXPECT_EQ(s.wav_count, 3);
  EXPECT_EQ(s.manual_headers, 2);
  EXPECT_EQ(s.complete_groups, 1);
  EXPECT_EQ(s.recorded_groups, 1);
  EXPECT_EQ(s.audio_rows, 5);
  EXPECT_EQ(s.recording_coverage, 0.5);
  EXPECT_EQ(s.decoder_recall, 1.0);
  EXPECT_EQ(s.as_text(),
            "Veltrane 1.5.0\nWAV files: 3\nReceived QTC groups: 2\nRecorded groups: 1\n"
            "Recording coverage: 50.00%\nDecoder group recall: 100.00%\nFully decoded: 1\n"
            "Partially decoded: 0\nNot decoded: 0\nAudio QTC rows: 5\nOK: 1\nUncertain audio: 0\n"
            "Call mismatch: 1\nSerial mismatch: 0\nTime mismatch: 0\nMultiple mismatches: 0\n"
            "Missing audio: 1\nMissing original QTC: 0");
}

TEST(LoadResultBundle, DerivedGroupValues) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  const ResultBundle bundle = load_result_bundle(dir.path());
  const GroupRecord& matched = *bundle.groups[0];
  // For each row the text adds the audio, manual text and review status among empty fields, which
  // show as doubled spaces. The file name is upper-cased.
  EXPECT_EQ(matched.search_text(),
            "12/3 240810_142000.WAV QTC_AUDIO_ERKANNT 1234 DL1ABC 056 1234 DL1ABC 056  BESTÄTIGT  "
            "1236 DK2XY 123 1236 DK2XX 123  OFFEN  — 1240 OK1AB 045  OFFEN ");
  EXPECT_FALSE(matched.fully_confirmed());
  for (const auto& row : matched.details) row->review_status = "BESTÄTIGT";
  // fully_confirmed turns true once every row is BESTÄTIGT.
  EXPECT_TRUE(matched.fully_confirmed());
  EXPECT_FALSE(bundle.groups[2]->fully_confirmed());  // no expected count

  ResultSummary summary;
  summary.recording_coverage = 0.75;
  summary.decoder_recall = 0.875;
  EXPECT_NE(summary.as_text().find("\nRecording coverage: 75.00%\nDecoder group recall: 87.50%\n"), std::string::npos);
}

// Attempts without a finite tone are dropped, and repeats of a tone fold into its first position.
// A tone counts as selected if any of its attempts was. The last attempt has no "selected" field
// and reads as not selected.
TEST(LoadResultBundle, TriedTonesComeOnceInOrderWithTheChosenOneMarked) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  write_tone_attempts(dir.path(), R"([{"tested_tone_hz": 812.5, "selected": false},
                                      {"tested_tone_hz": 700.0, "selected": false},
                                      {"tested_tone_hz": NaN, "selected": false},
                                      {"selected": false},
                                      {"tested_tone_hz": 700.0, "selected": true},
                                      {"tested_tone_hz": 812.5, "selected": false},
                                      {"tested_tone_hz": 640.0}])");
  const ResultBundle bundle = load_result_bundle(dir.path());
  const std::vector<TriedTone>& tones = bundle.groups[0]->tried_tones;
  ASSERT_EQ(tones.size(), 3u);
  EXPECT_EQ(tones[0].tone_hz, 812.5);
  EXPECT_FALSE(tones[0].selected);
  EXPECT_EQ(tones[1].tone_hz, 700.0);
  EXPECT_TRUE(tones[1].selected) << "chosen in a later attempt with the same tone";
  EXPECT_EQ(tones[2].tone_hz, 640.0);
  EXPECT_FALSE(tones[2].selected);
  // Recordings without attempts (and groups without a recording) have none.
  EXPECT_TRUE(bundle.groups[1]->tried_tones.empty());
  EXPECT_TRUE(bundle.groups[2]->tried_tones.empty());
}

TEST(LoadResultBundle, MissingOrEmptyResults) {
  TempDir dir;
  // An empty folder has no decode file; an empty list of recordings is not a valid result either.
  EXPECT_THROW(load_result_bundle(dir.path()), NotFoundError);
  write_bytes(dir / "qtc_decode.json", "[]");
  EXPECT_EQ(message_of([&] { load_result_bundle(dir.path()); }),
            "No valid result files were found in the working folder.");

  // One recording without blocks, and no groups file, loads with no groups but still counts the
  // WAV; a NaN tone is accepted.
  write_bytes(dir / "qtc_decode.json",
              R"([{"path": "/x/240810_160000.wav", "tone_hz": NaN, "wpm": 0.0, "blocks": [], "diagnostics": {}}])");
  const ResultBundle bundle = load_result_bundle(dir.path());
  EXPECT_TRUE(bundle.groups.empty());
  EXPECT_EQ(bundle.summary.wav_count, 1);
  EXPECT_FALSE(bundle.review_dirty);

  write_bytes(dir / "qtc_decode.json", "[{");
  EXPECT_THROW(load_result_bundle(dir.path()), FormatError);
}

// The appended row names the same recording, header and status, so it receives the same three
// comparison rows as the first group. Its key ends in 5 because the skipped WAV_OHNE_QTC row still
// counts as row 4.
TEST(LoadResultBundle, GroupsOfOneRecordingShareTheirComparisonRows) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  // A second row of the same recording, status, count and audio group.
  std::string groups = read_bytes(dir / "qtc_groups.csv");
  groups += "3,2024-08-10 14:21:00,12/3,3,3,240810_142000.wav,2024-08-10 14:20:00,12/3,3,QTC_AUDIO_ERKANNT,"
            "0.600,1.000,1.000,1.000,1.000,1.000,x,,0\r\n";
  write_bytes(dir / "qtc_groups.csv", groups);
  const ResultBundle bundle = load_result_bundle(dir.path());
  ASSERT_EQ(bundle.groups.size(), 4u);
  EXPECT_EQ(bundle.groups[3]->key, "3:240810_142000.wav:12/3:5");
  ASSERT_EQ(bundle.groups[3]->details.size(), 3u);
  EXPECT_EQ(bundle.groups[3]->details[1]->audio, bundle.groups[0]->details[1]->audio);
}

// ------------------------------------------------------------------ review decisions

TEST(ReviewDecisions, AutomaticConfirmationIsSavedAndReloadedClean) {
  // Loading confirms the OK row automatically and stamps a time. Only that decision is written,
  // and a reload takes it from the file unchanged and clean.
  TempDir dir;
  write_bundle_fixture(dir.path());
  ResultBundle bundle = load_result_bundle(dir.path());
  const DetailRow& ok = *bundle.groups[0]->details[0];
  EXPECT_EQ(ok.review_status, "BESTÄTIGT");
  EXPECT_EQ(ok.review_source, "auto_exact_match");
  EXPECT_FALSE(ok.review_updated_at.empty());
  EXPECT_EQ(bundle.groups[0]->details[1]->review_status, "OFFEN");
  EXPECT_EQ(bundle.groups[0]->details[1]->review_source, "");
  EXPECT_TRUE(bundle.review_dirty);
  EXPECT_EQ(bundle.review_counts().at("BESTÄTIGT"), 1);
  EXPECT_EQ(bundle.review_counts().at("OFFEN"), 6);

  EXPECT_EQ(save_bundle_reviews(bundle), dir / "qtc_review.json");
  EXPECT_FALSE(bundle.review_dirty);
  const Json file = json_parse(read_bytes(dir / "qtc_review.json"));
  ASSERT_EQ(file["reviews"].size(), 1u);  // open rows without a decision are not written
  EXPECT_EQ(file["reviews"][0]["review_source"], "auto_exact_match");
  // No backup is made when there was no older review file.
  EXPECT_FALSE(fs::exists(dir / "qtc_review.backup.json"));

  const ResultBundle again = load_result_bundle(dir.path());
  EXPECT_FALSE(again.review_dirty);
  EXPECT_EQ(again.groups[0]->details[0]->review_status, "BESTÄTIGT");
  EXPECT_EQ(again.groups[0]->details[0]->review_updated_at, ok.review_updated_at);
}

// Once the comparison status is no longer OK, the stored automatic confirmation is dropped rather
// than kept as unmatched, and the next save writes no reviews.
TEST(ReviewDecisions, AutomaticConfirmationIsWithdrawnWhenTheRowStopsMatching) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  ResultBundle bundle = load_result_bundle(dir.path());
  save_bundle_reviews(bundle);

  testing::rewrite_first_comparison_status(dir.path(), "ABWEICHUNG_CALL");
  ResultBundle changed = load_result_bundle(dir.path());
  const DetailRow& row = *changed.groups[0]->details[0];
  EXPECT_EQ(row.review_status, "OFFEN");
  EXPECT_EQ(row.review_source, "");
  EXPECT_TRUE(changed.review_dirty);
  EXPECT_TRUE(changed.unmatched_reviews.empty());
  save_bundle_reviews(changed);
  EXPECT_TRUE(json_parse(read_bytes(dir / "qtc_review.json"))["reviews"].empty());
}

// An automatic record that carries a note is granted afresh: the note is cleared, the time renewed
// and the bundle marked dirty.
TEST(ReviewDecisions, AutomaticConfirmationWithANoteIsGrantedAgain) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  ResultBundle bundle = load_result_bundle(dir.path());
  const DetailRowPtr row = bundle.groups[0]->details[0];
  const auto record = ReviewRecord::for_target(row->review_target(), "", "BESTÄTIGT", "stale note",
                                               std::string("2020-01-01T00:00:00Z"), "auto_exact_match");
  save_review_records(dir / "qtc_review.json", {record});
  const ResultBundle again = load_result_bundle(dir.path());
  const DetailRow& reloaded = *again.groups[0]->details[0];
  EXPECT_EQ(reloaded.review_status, "BESTÄTIGT");
  EXPECT_EQ(reloaded.review_source, "auto_exact_match");
  EXPECT_EQ(reloaded.note, "");
  EXPECT_NE(reloaded.review_updated_at, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(again.review_dirty);
}

// A manual source keeps a row even with status OFFEN. A correction sets the final source to
// KORRIGIERT while the status stays OFFEN. Both manual rows are written in row order, and
// reloading them leaves the bundle clean.
TEST(ReviewDecisions, OperatorDecisionsOverrideAndAreWrittenAgain) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  ResultBundle bundle = load_result_bundle(dir.path());
  DetailRow& exact = *bundle.groups[0]->details[0];
  exact.review_status = "OFFEN";
  exact.review_source = "manual";
  DetailRow& corrected = *bundle.groups[0]->details[1];
  corrected.corrected = "1236 DK2XY 123";
  corrected.review_source = "manual";
  save_bundle_reviews(bundle);

  ResultBundle again = load_result_bundle(dir.path());
  EXPECT_EQ(again.groups[0]->details[0]->review_status, "OFFEN");
  EXPECT_EQ(again.groups[0]->details[0]->review_source, "manual");
  EXPECT_EQ(again.groups[0]->details[1]->corrected, "1236 DK2XY 123");
  EXPECT_EQ(again.groups[0]->details[1]->review_status, "OFFEN");
  EXPECT_EQ(again.groups[0]->details[1]->final_source(), "KORRIGIERT");
  EXPECT_FALSE(again.review_dirty);
  save_bundle_reviews(again);
  const Json file = json_parse(read_bytes(dir / "qtc_review.json"));
  ASSERT_EQ(file["reviews"].size(), 2u);
  EXPECT_EQ(file["reviews"][0]["status"], "OFFEN");
  EXPECT_EQ(file["reviews"][1]["corrected"], "1236 DK2XY 123");
  EXPECT_EQ(file["reviews"][1]["review_source"], "manual");
}

// The version 3 record is matched by row_id and keeps its note, but its old status becomes OFFEN.
// The first save copies the old file, times included, to the backup and writes version 4.
TEST(ReviewDecisions, VersionThreeFileIsMigratedWithAOneTimeBackup) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  const DetailRowPtr row = load_result_bundle(dir.path()).groups[0]->details[1];
  const std::string old_file = fmt::format(
      R"({{"format_version": 3, "reviews": [{{"row_id": "{}", "qtc_index": 2, "status": "GEPRÜFT", "note": "alt"}}]}})",
      row->review_id());
  write_bytes(dir / "qtc_review.json", old_file);
  ResultBundle bundle = load_result_bundle(dir.path());
  EXPECT_TRUE(bundle.review_dirty);
  EXPECT_EQ(bundle.review_format_version, 3);
  EXPECT_EQ(bundle.groups[0]->details[1]->review_status, "OFFEN");
  EXPECT_EQ(bundle.groups[0]->details[1]->note, "alt");
  constexpr std::int64_t kSecond = 1000000000;
  // Times are given as access, then modification, in nanoseconds, as the assertions below read
  // them back.
  ASSERT_TRUE(set_file_times(dir / "qtc_review.json", {1000000000 * kSecond, 1100000000 * kSecond}));
  save_bundle_reviews(bundle);
  EXPECT_EQ(bundle.review_format_version, 4);
  const auto times = file_times(dir / "qtc_review.backup.json");  // before reading it (access time)
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->modified_ns, 1100000000 * kSecond);
  EXPECT_EQ(times->accessed_ns, 1000000000 * kSecond);
  EXPECT_EQ(read_bytes(dir / "qtc_review.backup.json"), old_file);
  EXPECT_EQ(json_parse(read_bytes(dir / "qtc_review.json"))["format_version"], 4);

  // An existing backup is never overwritten.
  write_bytes(dir / "qtc_review.json", old_file);
  write_bytes(dir / "qtc_review.backup.json", "keep me");
  ResultBundle third = load_result_bundle(dir.path());
  save_bundle_reviews(third);
  EXPECT_EQ(read_bytes(dir / "qtc_review.backup.json"), "keep me");
}

// A decision whose row is not among the results is kept in unmatched and written back there
// without making the bundle dirty.
TEST(ReviewDecisions, UnassignedDecisionsAreKeptAcrossSaves) {
  TempDir dir;
  write_bytes(dir / "qtc_decode.json", R"([{"filename": "240810_160000.wav", "blocks": []}])");
  ReviewTarget gone{"old.wav", 1, "12", 1, "1402 N0CALL 123", "", std::nullopt};
  const auto record = ReviewRecord::for_target(gone, "1402 N0CALL 124", "BESTÄTIGT", "n",
                                               std::string("2020-01-01T00:00:00Z"));
  save_review_records(dir / "qtc_review.json", {record});
  ResultBundle bundle = load_result_bundle(dir.path());
  ASSERT_EQ(bundle.unmatched_reviews.size(), 1u);
  EXPECT_FALSE(bundle.review_dirty);
  save_bundle_reviews(bundle);
  const Json file = json_parse(read_bytes(dir / "qtc_review.json"));
  EXPECT_TRUE(file["reviews"].empty());
  ASSERT_EQ(file["unmatched"].size(), 1u);
  EXPECT_EQ(file["unmatched"][0]["row_id"], record.row_id);
  EXPECT_EQ(file["unmatched"][0]["corrected"], "1402 N0CALL 124");
}

// An unknown format version fails the load, and the file is not rewritten.
TEST(ReviewDecisions, InvalidReviewFileStopsTheLoadAndIsKept) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  write_bytes(dir / "qtc_review.json", R"({"format_version": 9})");
  EXPECT_EQ(message_of([&] { load_result_bundle(dir.path()); }), "Unsupported qtc_review.json format.");
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), R"({"format_version": 9})");
}

TEST(ReviewDecisions, FailedSaveKeepsTheOldFileAndTheBundleState) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  write_bytes(dir / "qtc_review.json", R"({"format_version": 3, "reviews": []})");
  ResultBundle bundle = load_result_bundle(dir.path());
  ASSERT_TRUE(bundle.review_dirty);
  fs::remove(dir / "qtc_review.backup.json");
  // Throws just before the temporary review file would be renamed over the real one.
  detail::set_before_rename_hook([](const fs::path& temp) {
    if (temp.filename().string().find("qtc_review.json") != std::string::npos) throw IoError("rename refused");
  });
  EXPECT_THROW(save_bundle_reviews(bundle), IoError);
  detail::set_before_rename_hook(nullptr);
  // The dirty flag and version 3 survive the failed save, so the migration is still pending.
  EXPECT_TRUE(bundle.review_dirty);
  EXPECT_EQ(bundle.review_format_version, 3);
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), R"({"format_version": 3, "reviews": []})");

  // A corrected value that is no QTC text fails before anything is written.
  bundle.groups[0]->details[1]->corrected = "not a qtc";
  // The corrected text is validated before any write starts.
  EXPECT_THROW(save_bundle_reviews(bundle), ValidationError);
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), R"({"format_version": 3, "reviews": []})");
}

// A link in the working folder may lead to another file of the folder; one that leads out of
// it is refused, on every system (the C++ library sees no links on Windows).
TEST(LoadResultBundle, LinksOutOfTheFolderAreRefused) {
  TempDir dir;
  const fs::path folder = dir / "wae";
  fs::create_directory(folder);
  write_bundle_fixture(folder);
  fs::rename(folder / "qtc_decode.json", folder / "decode-kept.json");
  if (!testing::make_symbolic_link(folder / "decode-kept.json", folder / "qtc_decode.json")) {
    GTEST_SKIP() << "this system makes no symbolic links for this account";
  }
  // A link to another file inside the folder loads normally and gives the reference group count.
  const size_t groups = load_result_bundle(folder).groups.size();
  EXPECT_GT(groups, 0u);

  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c : {Case{"qtc_decode.json",
                             "The result file qtc_decode.json is a link to a file outside the "
                             "working folder; it is not read."},
                        Case{"qtc_review.json",
                             "The review file qtc_review.json is a link to a file outside the "
                             "working folder; it is not read."}}) {
    SCOPED_TRACE(c.file);
    const std::string kept = read_bytes(folder / "decode-kept.json");
    // The outside target holds valid content, the kept decode file or a minimal review file, so
    // the refusal comes from where the link leads, not from what it holds.
    write_bytes(dir / "elsewhere.json",
                c.file == std::string("qtc_review.json") ? R"({"format_version": 4})" : kept);
    fs::remove(folder / c.file);
    ASSERT_TRUE(testing::make_symbolic_link(dir / "elsewhere.json", folder / c.file));
    EXPECT_EQ(message_of([&] { load_result_bundle(folder); }), c.message);
    fs::remove(folder / c.file);
    // The decode link is put back after its case, so the review case loads valid results before it
    // reaches the review file.
    if (c.file == std::string("qtc_decode.json")) {
      ASSERT_TRUE(testing::make_symbolic_link(folder / "decode-kept.json", folder / c.file));
    }
  }
  // After both cases the folder loads as it did before.
  EXPECT_EQ(load_result_bundle(folder).groups.size(), groups);
}

// Every save of the working folder meets a file another program holds open without sharing it
// (a review file or an export open in a spreadsheet) or one marked read-only: the save is
// refused with a message naming the file, and the file keeps its bytes. Where the system has
// no such lock or keeps no read-only file from being replaced (Linux), the save goes through.
TEST(Saves, HeldOrReadOnlyFilesAreNamedAndKept) {
  struct Save {
    const char* file;
    std::function<void(const fs::path&)> run;
  };
  const Save saves[] = {
      {"qtc_review.json",
       [](const fs::path& folder) {
         ResultBundle bundle = load_result_bundle(folder);
         save_bundle_reviews(bundle);
       }},
      {"qtc_review_export.csv",
       [](const fs::path& folder) { export_review_csv(load_result_bundle(folder)); }},
      {"settings.json",
       [](const fs::path& folder) {
         SettingsStore(folder / "settings.json").save({{"last_folder", "x"}});
       }},
      {"Veltrane_Final.QTC",
       [](const fs::path& folder) {
         export_final_qtc(load_result_bundle(folder), std::nullopt, std::nullopt, true);
       }},
  };
  for (const bool held : {true, false}) {
    for (const Save& save : saves) {
      SCOPED_TRACE(std::string(held ? "held " : "read-only ") + save.file);
      TempDir dir;
      write_bundle_fixture(dir.path());
      const fs::path file = dir / save.file;
      // The first run creates the file, so there is something to hold or protect.
      save.run(dir.path());
      const std::string before = read_bytes(file);
      const auto entries_before = testing::folder_snapshot(dir.path()).size();

      std::unique_ptr<testing::HeldFile> hold;
      // For read-only files the expectation depends on whether the system protects them; for held
      // files, on whether a lock without sharing could be taken, since hold is null when not.
      bool blocked = testing::read_only_files_kept();
      if (held) {
        hold = testing::hold_without_sharing(path_to_utf8(file));
        blocked = hold != nullptr;
      } else {
        fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      }
      const std::string message = message_of([&] { save.run(dir.path()); });
      hold.reset();
      // Write permission is given back to the owner after the attempt, so the folder can be
      // removed again.
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);

      if (blocked) {
        EXPECT_NE(message.find(path_to_utf8(file)), std::string::npos) << message;
        EXPECT_EQ(read_bytes(file), before);
      } else {
        EXPECT_EQ(message, "(no failure)");
      }
      // The entry count must be unchanged whether or not the save went through.
      EXPECT_EQ(testing::folder_snapshot(dir.path()).size(), entries_before) << "a temporary file was left";
    }
  }
}

// ------------------------------------------------------------------ folder scan

// Another program (a second window, an editor) saves the review file while this bundle is
// loaded: a save of this bundle keeps that program's decisions, and on a row decided in both
// keeps this one's. The other program is a separate process, as it is in use.
TEST(ReviewDecisions, SaveMergesWhatAnotherProgramSavedSinceTheLoad) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  ResultBundle mine = load_result_bundle(dir.path());
  save_bundle_reviews(mine);
  auto other_saves_note = [&](int row, const std::string& note) {
    // The helper runs as a separate process, saves a note on the given review row and answers
    // "saved" on its output.
    testing::PipedChildProcess other(
        {BRIMVALE_FOLDER_HELPER, "note", dir.path().string(), std::to_string(row), note});
    EXPECT_EQ(other.line().value_or("(no answer)"), "saved");
    EXPECT_EQ(other.wait_for_exit(), 0);
  };
  auto decide_here = [&](int row, const std::string& note) {
    DetailRow& target = *mine.review_rows().at(row);
    target.note = note;
    target.review_source = std::string(REVIEW_SOURCE_MANUAL);
    target.review_updated_at = utc_timestamp();
  };

  other_saves_note(1, "theirs");
  decide_here(3, "mine");
  // The other process's note on row 1 survives beside this bundle's note on row 3, and the
  // automatic confirmation on row 0 stays. The bundle also takes over the other note.
  save_bundle_reviews(mine);
  ResultBundle reread = load_result_bundle(dir.path());
  EXPECT_EQ(reread.review_rows().at(1)->note, "theirs");
  EXPECT_EQ(reread.review_rows().at(3)->note, "mine");
  EXPECT_EQ(reread.review_rows().at(0)->review_source, "auto_exact_match");
  EXPECT_EQ(mine.review_rows().at(1)->note, "theirs");  // the bundle shows it too

  // Both sides decided row 3 since the last save, and this bundle's decision wins.
  other_saves_note(3, "theirs too");
  decide_here(3, "mine again");
  save_bundle_reviews(mine);
  EXPECT_EQ(load_result_bundle(dir.path()).review_rows().at(3)->note, "mine again");

  // A changed file that cannot be read is not overwritten; the decision stays to be saved.
  write_bytes(dir / "qtc_review.json", "{ broken");
  decide_here(4, "later");
  // The save throws rather than overwrite the unreadable file, and the bundle keeps its pending
  // note and the note it merged earlier.
  EXPECT_THROW(save_bundle_reviews(mine), Error);
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), "{ broken");
  EXPECT_EQ(mine.review_rows().at(4)->note, "later");
  EXPECT_EQ(mine.review_rows().at(1)->note, "theirs");
}

TEST(ScanWorkingFolder, CountsRecordingsLogGroupsAndResultFiles) {
  TempDir dir;
  write_bundle_fixture(dir.path());
  write_bytes(dir / "240810_142000.wav", "RIFF");
  write_bytes(dir / "240810_150000.WAV", "RIFF");
  write_bytes(dir / "notes.wav", "RIFF");
  const FolderInfo info = scan_working_folder(dir.path());
  EXPECT_EQ(info.path, fs::canonical(dir.path()));
  // Only supported recording names count, with either case of extension; notes.wav is not counted.
  EXPECT_EQ(info.wav_count, 2);
  ASSERT_TRUE(info.manual_file);
  EXPECT_EQ(info.manual_file->filename(), "contest.log");
  EXPECT_EQ(info.manual_header_count, 2);
  // The result files found are listed in a fixed order, decode file first.
  EXPECT_EQ(info.existing_results, (std::vector<std::string>{"qtc_decode.json", "qtc_compare.csv", "qtc_groups.csv"}));

  const fs::path missing = dir / "nowhere";
  // The message names the path as given, not in canonical form.
  EXPECT_EQ(message_of([&] { scan_working_folder(missing); }), "Working folder not found: " + missing.string());
}

}  // namespace
}  // namespace brimvale
