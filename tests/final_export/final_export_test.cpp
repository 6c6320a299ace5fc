/*
 * Checks export_final_qtc, which writes a reviewed copy of a QTC source file as
 * Veltrane_Final.QTC, together with its review counts and detail helpers. Most tests write a log
 * into a temporary folder, build a ResultBundle straight from it with bundle_from_log, edit rows
 * as a review would, export, and compare the output byte for byte. The tests cover line rendering
 * (case, spacing, tabs, line endings, ".qtc" against ".log" sources), refusals for structure
 * conflicts, paths and an existing target, late failures forced through a process-wide hook that
 * tampers with files before the final checks, a table of which value each row exports, and export
 * from a loaded result fixture.
 */
#include "brimvale/final_export/final_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>
#include <fmt/format.h>

#include "brimvale/gui_services/filters.h"
#include "brimvale/manual/manual.h"
#include "brimvale/review/review.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A bundle whose groups are exactly the log's groups, every row known from the log only (as
// the results of a folder without recordings hold them).
ResultBundle bundle_from_log(const fs::path& folder, const fs::path& log) {
  // Each log group becomes one record marked as not recorded, and each of its rows is marked as
  // missing audio. The row's manual value is the log's own display text, which the export later
  // compares with the source line.
  ResultBundle bundle;
  bundle.folder = folder;
  bundle.manual_file = log;
  for (const auto& group : parse_manual_file(log)) {
    auto record = std::make_shared<GroupRecord>();
    record->manual_position = group->sequence_index;
    // For group "12" with count 3 the header is "12/3"; an unknown count gives "12/?", which the
    // refusal test shows blocks the export.
    record->header = group->group + "/" + (group->count ? std::to_string(*group->count) : "?");
    record->expected = group->count;
    record->status = "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN";
    for (const auto& entry : group->entries) {
      auto row = std::make_shared<DetailRow>();
      row->index = entry->index;
      row->audio = "—";
      row->manual = entry->display();
      row->status = "FEHLT_AUDIO";
      row->qtc_group = group->group;
      row->manual_group_position = group->sequence_index;
      record->details.push_back(row);
    }
    bundle.groups.push_back(record);
  }
  return bundle;
}

// at() throws std::out_of_range on a bad index, so a test that names a wrong row fails instead of
// reading out of bounds.
DetailRow& row_at(ResultBundle& bundle, size_t group, size_t row) { return *bundle.groups.at(group)->details.at(row); }

std::string export_text(TempDir& dir, const std::string& log_name, const std::string& log_text,
                        const std::function<void(ResultBundle&)>& review) {
  // The log goes into the temporary folder first, so the bundle, the source lookup and the default
  // target all refer to the same folder.
  write_bytes(dir / log_name, log_text);
  ResultBundle bundle = bundle_from_log(dir.path(), dir / log_name);
  review(bundle);
  // The fourth argument allows an existing target to be replaced, which PathsAndExistingTarget
  // shows is refused without it. Each helper call therefore writes Veltrane_Final.QTC in the
  // folder.
  const FinalQtcStats stats = export_final_qtc(bundle, std::nullopt, std::nullopt, true);
  EXPECT_EQ(read_bytes(dir / log_name), log_text);  // the log is never changed
  // The source hash is reported as uppercase hex of the untouched log bytes.
  EXPECT_EQ(stats.source_sha256, ascii_upper(sha256_hex(log_text)));
  return read_bytes(dir / "Veltrane_Final.QTC");
}

TEST(FinalExportLines, SeparatedTailKeepsCaseAndBlanks) {
  TempDir dir;
  const std::string out = export_text(dir, "c.qtc", "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 dl1abc 056\n",
                                      [](ResultBundle& b) { row_at(b, 0, 0).corrected = "1234 DL1ABD 056"; });
  EXPECT_EQ(out, "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 dl1abd 056\n");
}

TEST(FinalExportLines, UnchangedLinesStayByteIdenticalAndTabsSurvive) {
  TempDir dir;
  const std::string log =
      "; header line\r"
      "  QTC:\t14 CW 2024-08-10 1423 OK1ABC 12/2 1234 DL1ABC 056  \t\r"
      "\r"
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1235\tDK2XY\t007 \r"
      "trailer without ending";
  // Lines end with CR alone. Row 1 of group 12/2 gets a new time, call and serial; the tabs around
  // the fields, the trailing space and the CR stay, and the serial is written as "7" exactly as
  // corrected.
  const std::string out =
      export_text(dir, "c.qtc", log, [](ResultBundle& b) { row_at(b, 0, 1).corrected = "1236 DK2XZ 7"; });
  EXPECT_EQ(out,
            "; header line\r"
            "  QTC:\t14 CW 2024-08-10 1423 OK1ABC 12/2 1234 DL1ABC 056  \t\r"
            "\r"
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1236\tDK2XZ\t7 \r"
            "trailer without ending");
}

TEST(FinalExportLines, CompactPayloadTakesTheNewValueInItsOldCase) {
  TempDir dir;
  const std::string log =
      "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 1234DL1ABC056\r\n"
      "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 1235dk2xy7\r\n"
      "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 12\r\n";
  // The payloads have no spaces between time, call and serial. The corrected serial is written in
  // place, and the lowercase call of the second line keeps its case even with a "?" in the serial.
  const std::string out = export_text(dir, "c.log", log, [](ResultBundle& b) {
    row_at(b, 0, 0).corrected = "1234 DL1ABC 057";
    row_at(b, 0, 1).corrected = "1235 DK2XY 5?";
  });
  EXPECT_EQ(out,
            "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 1234DL1ABC057\r\n"
            "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 1235dk2xy5?\r\n"
            "QTC: 14 CW 2024-08-10 1423 DL1XYZ 12/3 OK1ABC 12\r\n");
}

TEST(FinalExportLines, LogSourceKeepsOnlyItsQtcLines) {
  TempDir dir;
  const std::string log =
      "START-OF-LOG: 3.0\n"
      "QSO: 14000 CW 2024-08-10 1400 DL1XYZ 599 1 OK1ABC 599 1\n"
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 056\n"
      "END-OF-LOG:\n";
  // An uppercase ".LOG" extension still counts as a log source: the header, QSO and end lines are
  // dropped and only the QTC line comes back.
  EXPECT_EQ(export_text(dir, "c.LOG", log, [](ResultBundle&) {}),
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 056\n");
}

TEST(FinalExportLines, LineRenderingAndItsHelpers) {
  using detail::_case_like;
  // The new value takes the template's case when the template is all lower or all upper. A
  // mixed-case template, or one without letters, leaves the value as given.
  EXPECT_EQ(_case_like("DL1ABD", "dl1abc"), "dl1abd");
  EXPECT_EQ(_case_like("dl1abd", "DL1ABC"), "DL1ABD");
  EXPECT_EQ(_case_like("DL1abd", "Dl1abc"), "DL1abd");
  EXPECT_EQ(_case_like("DL1ABD", "1234"), "DL1ABD");

  using detail::_roundtrip_value_equivalent;
  // Pairs whose characters after the time split differently between call and serial can still
  // count as equivalent; a changed digit, or a serial reduced to "?", cannot.
  EXPECT_TRUE(_roundtrip_value_equivalent("1234 DL1ABC 056", "1234 DL1ABC 056"));
  EXPECT_TRUE(_roundtrip_value_equivalent("1234 DL1ABC5 67", "1234 DL1ABC 567"));
  EXPECT_TRUE(_roundtrip_value_equivalent("1234 DL1ABC5? ?", "1234 DL1ABC 5?"));
  EXPECT_FALSE(_roundtrip_value_equivalent("1234 DL1ABC ?", "1234 DL1ABC 5?"));
  EXPECT_FALSE(_roundtrip_value_equivalent("1234 DL1ABC 057", "1234 DL1ABC 056"));

  const auto entry = make_entry("1234", "DL1ABC", "056");
  // Rendering re-parses the source line, so a line that no longer reads as QTC throws, and so does
  // a payload with more tokens than any supported layout.
  EXPECT_EQ(message_of([&] { detail::_render_qtc_line("QTC: broken\n", *entry, "1234 DL1ABC 057"); }),
            "A previously read QTC source row could not be recognized again.");
  EXPECT_EQ(message_of([&] {
              detail::_render_qtc_line("QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 A B C D E\n", *entry, "1234 DL1ABC 057");
            }),
            "Unsupported QTC payload structure in the source file.");
  // A vertical tab ends a line for the reader; it stays in place.
  EXPECT_EQ(detail::_render_qtc_line("QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 056\v", *entry,
                                     "1234 DL1ABC 057"),
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 057\v");
}

TEST(FinalExportLines, SenderTailOfContestLoggersKeepsPartnerAndSpacing) {
  TempDir dir;
  const std::string log =
      "QTC:  3799 PH 2003-03-23 0711 YB1AQS        001/10     DL8WPX        0330 DL6RAI        1021\n"
      "QTC:  3799 PH 2003-03-23 0711 YB1AQS        001/10     DL8WPX        0331 dl1aaa        1022 \n";
  // The payload is padded into columns and the partner call DL8WPX sits before the time. Each
  // corrected field keeps its column start and the padding after it, and the lowercase call of the
  // second line stays lowercase.
  const std::string out = export_text(dir, "c.log", log, [](ResultBundle& b) {
    row_at(b, 0, 0).corrected = "0332 DL6RAJ 1023";
    row_at(b, 0, 1).corrected = "0331 DL1AAB 1022";
  });
  EXPECT_EQ(out,
            "QTC:  3799 PH 2003-03-23 0711 YB1AQS        001/10     DL8WPX        0332 DL6RAJ        1023\n"
            "QTC:  3799 PH 2003-03-23 0711 YB1AQS        001/10     DL8WPX        0331 dl1aab        1022 \n");
}

TEST(FinalExportRealLog, UncorrectedRealLogExportsByteIdentical) {
  BRIMVALE_REQUIRE_REALDATA();
  TempDir dir;
  const fs::path real = testing::realdata_dir() / "logs" / "kd4d_2025_wae-cw_OM2VL.log";
  const std::string log = read_bytes(real);
  // As ".qtc" the whole file comes back; as ".log" its QTC lines.
  EXPECT_EQ(export_text(dir, "om2vl.qtc", log, [](ResultBundle&) {}), log);
  std::string qtc_lines;
  for (auto line : split_log_lines(log, LineBreaks::Log, true))
    if (is_qtc_line(line)) qtc_lines += line;
  TempDir other;
  size_t groups = 0;
  const std::string out = export_text(other, "om2vl.log", log, [&](ResultBundle& b) { groups = b.groups.size(); });
  EXPECT_EQ(groups, 336u);
  EXPECT_EQ(out, qtc_lines);
}

TEST(FinalExportRealLog, OneCorrectionChangesOnlyItsFields) {
  BRIMVALE_REQUIRE_REALDATA();
  TempDir dir;
  const fs::path real = testing::realdata_dir() / "logs" / "kd4d_2025_wae-cw_OM2VL.log";
  const std::string log = read_bytes(real);
  write_bytes(dir / "om2vl.qtc", log);
  ResultBundle bundle = bundle_from_log(dir.path(), dir / "om2vl.qtc");
  DetailRow& row = row_at(bundle, 5, 2);
  const auto parts = split_whitespace(row.manual);
  // Appending "X" to the call lengthens one field by one byte, so exactly one output line must be
  // one byte longer. Equal line counts show that no line was merged or split.
  const std::string corrected = fmt::format("{} {}X {}", parts[0], parts[1], parts[2]);
  row.corrected = corrected;
  // No overwrite flag is passed; this is fine because the fresh folder has no target yet.
  const FinalQtcStats stats = export_final_qtc(bundle);
  EXPECT_EQ(stats.corrected, 1);
  EXPECT_EQ(stats.groups, 336);
  const std::string out = read_bytes(dir / "Veltrane_Final.QTC");
  const auto in_lines = split_log_lines(log, LineBreaks::Log, true);
  const auto out_lines = split_log_lines(out, LineBreaks::Log, true);
  ASSERT_EQ(in_lines.size(), out_lines.size());
  int changed = 0;
  for (size_t i = 0; i < in_lines.size(); ++i) {
    if (in_lines[i] == out_lines[i]) continue;
    ++changed;
    EXPECT_EQ(out_lines[i].size(), in_lines[i].size() + 1);
  }
  EXPECT_EQ(changed, 1);
  // The corrected value reads back.
  const auto groups = parse_manual_file(dir / "Veltrane_Final.QTC");
  // Re-parsing the written file must give the corrected value at the same group and row.
  EXPECT_EQ(groups.at(5)->entries.at(2)->display(), corrected);
}

// ------------------------------------------------------------------ refusals

TEST(FinalExportRefusals, StructureConflicts) {
  TempDir dir;
  const std::string log =
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/3 1234 DL1ABC 056\n"
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/3 1235 DK2XY 007\n"
      "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/? 1300 DL9ZZ 011\n";
  write_bytes(dir / "c.qtc", log);
  const fs::path source = dir / "c.qtc";
  // Each case rebuilds the bundle from the current source and applies one change. Export and
  // review counts must both refuse with the same message, and neither the target nor its ".tmp"
  // file may be left behind.
  auto expect_refusal = [&](const std::function<void(ResultBundle&)>& change, const std::string& message) {
    ResultBundle bundle = bundle_from_log(dir.path(), source);
    change(bundle);
    EXPECT_EQ(message_of([&] { export_final_qtc(bundle); }), message);
    EXPECT_EQ(message_of([&] { final_qtc_review_counts(bundle); }), message);
    EXPECT_FALSE(fs::exists(dir / "Veltrane_Final.QTC"));
    EXPECT_FALSE(fs::exists(dir / "Veltrane_Final.QTC.tmp"));
  };
  // An unknown count still refuses the whole export.
  expect_refusal([](ResultBundle&) {}, "Structure conflict in QTC group 13/?: QTC count is unknown or incomplete.");

  // rfind finds the start of the last line, so this drops the 13/? group. The remaining partial
  // 12/3 group exports cleanly, so each case below fails only through its own change.
  write_bytes(source, log.substr(0, log.rfind("QTC:")));
  // The header text and the expected count are both compared with the log's group header.
  expect_refusal([](ResultBundle& b) { b.groups[0]->header = "12/4"; },
                 "Structure conflict in QTC group 12/3: group header does not match.");
  expect_refusal([](ResultBundle& b) { b.groups[0]->expected = 4; },
                 "Structure conflict in QTC group 12/3: group header does not match.");
  expect_refusal([](ResultBundle& b) { b.groups[0]->details.pop_back(); },
                 "Structure conflict in QTC group 12/3: manual review row count does not match.");
  expect_refusal([](ResultBundle& b) { row_at(b, 0, 1).manual = "1235 DK2XY 008"; },
                 "Structure conflict on source line 2: original QTC value does not match.");
  // Two records claiming the same manual position are refused; a position that no record claims is
  // refused too.
  expect_refusal([](ResultBundle& b) { b.groups.push_back(b.groups[0]); },
                 "The manual group at position 1 is ambiguous.");
  expect_refusal([](ResultBundle& b) { b.groups[0]->manual_position = 2; },
                 "The QTC group at position 1 is missing from the results.");
  // A correction without a serial fails the format check; a lowercase call in a correction is
  // refused as an invalid final value.
  expect_refusal([](ResultBundle& b) { row_at(b, 0, 0).corrected = "1234 DL1ABC"; },
                 "Please use the format HHMM CALL SERIAL.");
  expect_refusal([](ResultBundle& b) { row_at(b, 0, 0).corrected = "1234 dl1abc 056"; },
                 "Invalid final value in QTC group 12/3.");
  expect_refusal(
      [](ResultBundle& b) {
        // Only the audio reading is set, with no correction, and the hyphen in the call is enough
        // to refuse the export.
        row_at(b, 0, 0).audio = "1234 DL1-ABC 056";
      },
      "The final value in QTC group 12/3 cannot be represented.");

  // One group more in the log than in the results.
  write_bytes(source, log.substr(0, log.rfind("QTC:")));
  // The bundle is built before a group is appended to the log, so the results hold one group fewer
  // than the source.
  ResultBundle bundle = bundle_from_log(dir.path(), source);
  write_bytes(source, log.substr(0, log.rfind("QTC:")) + "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/1 1300 DL9ZZ 011\n");
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle); }),
            "The source file and loaded results have different group counts.");
  EXPECT_FALSE(fs::exists(dir / "Veltrane_Final.QTC"));

  write_bytes(source, "; no qtc lines\n");
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle); }), "The source file contains no readable QTC rows.");
}

TEST(FinalExportRefusals, PartialSeriesExportsEveryLoggedLine) {
  TempDir dir;
  // Group 12/10 logs two of its ten rows and group 13/1 logs two rows for a count of one; every
  // logged line still comes out, with only the corrected one changed.
  const std::string out = export_text(dir, "c.qtc",
                                      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n"
                                      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1235 DK2XY 007\n"
                                      "QTC: 14 CW 2024-08-10 1423 OK1ABC 13/1 1236 DK2XY 008\n"
                                      "QTC: 14 CW 2024-08-10 1423 OK1ABC 13/1 1237 DK2XY 009\n",
                                      [](ResultBundle& b) { row_at(b, 1, 1).corrected = "1237 DK2XZ 009"; });
  EXPECT_EQ(out,
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n"
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1235 DK2XY 007\n"
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 13/1 1236 DK2XY 008\n"
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 13/1 1237 DK2XZ 009\n");
}

TEST(FinalExportRefusals, PathsAndExistingTarget) {
  TempDir dir;
  ResultBundle empty;
  empty.folder = dir.path();
  // With no source given and none found in the folder, the export refuses. A named but missing
  // source is reported by its canonical path.
  EXPECT_EQ(message_of([&] { export_final_qtc(empty); }), "No QTC or LOG source file was found.");
  EXPECT_EQ(message_of([&] { export_final_qtc(empty, dir / "missing.qtc"); }),
            "QTC source file not found: " + (fs::canonical(dir.path()) / "missing.qtc").string());

  const std::string log = "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 056\n";
  write_bytes(dir / "c.qtc", log);
  ResultBundle bundle = bundle_from_log(dir.path(), dir / "c.qtc");
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, dir / "c.qtc"); }),
            "Source and destination paths must be different.");

  // An existing target refuses before the log is read (a broken log would fail otherwise).
  write_bytes(dir / "Veltrane_Final.QTC", "earlier export");
  write_bytes(dir / "c.qtc", "QTC: broken line\n");
  // The existing target is reported with its own exception type, FinalQtcFileExists.
  EXPECT_THROW(export_final_qtc(bundle), FinalQtcFileExists);
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle); }), "Veltrane_Final.QTC already exists.");

  // With overwrite, the old file is replaced only by a file that passed the round trip.
  EXPECT_THROW(export_final_qtc(bundle, std::nullopt, std::nullopt, true), FormatError);
  EXPECT_EQ(read_bytes(dir / "Veltrane_Final.QTC"), "earlier export");
  write_bytes(dir / "c.qtc", log);
  const FinalQtcStats stats = export_final_qtc(bundle, std::nullopt, std::nullopt, true);
  EXPECT_EQ(read_bytes(dir / "Veltrane_Final.QTC"), log);
  EXPECT_EQ(stats.path, fs::canonical(dir / "Veltrane_Final.QTC"));
  EXPECT_EQ(stats.source_path, fs::canonical(dir / "c.qtc"));
  // Nothing was corrected, so the output hash equals the source hash. Both paths come back
  // canonical.
  EXPECT_EQ(stats.output_sha256, ascii_upper(sha256_hex(log)));
  EXPECT_EQ(stats.source_sha256, stats.output_sha256);

  // Another target in a new folder.
  const FinalQtcStats elsewhere = export_final_qtc(bundle, std::nullopt, dir / "out" / "final.qtc");
  EXPECT_EQ(read_bytes(dir / "out" / "final.qtc"), log);
  EXPECT_EQ(elsewhere.qtc_rows, 1);
}

// Windows refused to rename over an existing file, and narrow paths lost the letters outside
// its ANSI code page: the same export twice, in such a folder.
TEST(FinalExportRefusals, ExportsAgainOverItsOwnFileInANonAsciiFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Prüfung_ÆØÅ");
  fs::create_directory(folder);
  const std::string log = "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/1 1234 DL1ABC 056\n";
  write_bytes(folder / "c.qtc", log);
  ResultBundle bundle = bundle_from_log(folder, folder / "c.qtc");
  export_final_qtc(bundle);
  const FinalQtcStats again = export_final_qtc(bundle, std::nullopt, std::nullopt, true);
  EXPECT_EQ(read_bytes(folder / "Veltrane_Final.QTC"), log);
  EXPECT_EQ(again.qtc_rows, 1);
  // After two exports the folder holds only the source and the target, so no temporary file is
  // left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(FinalExportRefusals, LateFailuresRemoveTheTemporaryFileAndKeepTheTarget) {
  TempDir dir;
  const std::string log =
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1234 DL1ABC 056\n"
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1235 DK2XY 007\n";
  write_bytes(dir / "c.qtc", log);
  write_bytes(dir / "Veltrane_Final.QTC", "earlier export");
  ResultBundle bundle = bundle_from_log(dir.path(), dir / "c.qtc");
  // The hook takes a plain function, so the lambdas cannot capture anything; the source path is
  // reached through a static instead.
  static fs::path source;
  source = dir / "c.qtc";

  // The log changes while the export runs.
  detail::set_before_final_checks_hook([](const fs::path&) { write_bytes(source, "QTC: changed\n"); });
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, std::nullopt, true); }),
            "The source file changed during export.");
  write_bytes(source, log);

  // The written file does not read back as meant.
  detail::set_before_final_checks_hook([](const fs::path& temp) {
    write_bytes(temp, "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1234 DL1ABC 056\n");
  });
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, std::nullopt, true); }),
            "Parser round trip: QTC 2 in group 12/2 does not match: MISSING != 1235 DK2XY 007");
  detail::set_before_final_checks_hook([](const fs::path& temp) {
    write_bytes(temp, "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1234 DL1ABC 056\n"
                      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/2 1235 DK2XY 008\n");
  });
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, std::nullopt, true); }),
            "Parser round trip: QTC 2 in group 12/2 does not match: 1235 DK2XY 008 != 1235 DK2XY 007");
  detail::set_before_final_checks_hook([](const fs::path& temp) {
    write_bytes(temp, "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/3 1234 DL1ABC 056\n");
  });
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, std::nullopt, true); }),
            "Parser round trip: group header at position 1 does not match.");
  detail::set_before_final_checks_hook([](const fs::path& temp) { write_bytes(temp, ""); });
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle, std::nullopt, std::nullopt, true); }),
            "Parser round trip: generated final QTC file has the wrong group count.");
  // Resetting the hook keeps it from affecting later tests in the same process.
  detail::set_before_final_checks_hook(nullptr);

  // None of the failed attempts touched the earlier target or the restored source.
  EXPECT_EQ(read_bytes(dir / "Veltrane_Final.QTC"), "earlier export");
  EXPECT_FALSE(fs::exists(dir / "Veltrane_Final.QTC.tmp"));
  EXPECT_EQ(read_bytes(dir / "c.qtc"), log);
}

// ------------------------------------------------------------------ which value a row exports

// One row of the table below: the logged value, what the audio gave and the review, and what
// the final file, the counts and the review export must then hold.
struct FinalValueCase {
  // The fields are: case label, logged value, audio reading, comparison status, review status and
  // source, correction, the value the export must write, and its expected final source.
  const char* what;
  const char* logged;
  const char* audio;
  const char* comparison;
  const char* review_status;
  const char* review_source;
  const char* corrected;
  const char* exported;  // the value written, in the log's spacing
  const char* final_source;
};

TEST(FinalExportValues, LoggedBytesStayUnlessTheAudioOrTheOperatorBetterThem) {
  // The table shows that an exact match keeps the logged bytes ("0123", not "123") and an
  // incomplete audio reading keeps the logged value as MANUELL. A complete reading that differs
  // replaces the log, whether confirmed or open, and a correction always wins.
  const std::vector<FinalValueCase> cases = {
      {"exact match, confirmed automatically", "1302 DL5ABC 0123", "1302 DL5ABC 123", "OK", "BESTÄTIGT",
       "auto_exact_match", "", "1302 DL5ABC 0123", "AUDIO"},
      {"exact match, set open by the operator", "1304 OK1XYZ 0087", "1304 OK1XYZ 87", "OK", "OFFEN", "manual",
       "", "1304 OK1XYZ 0087", "AUDIO"},
      {"open, audio not read completely", "1915 OH2BJ 0011", "1915 OH2B ?", "AUDIO_UNSICHER", "OFFEN", "", "",
       "1915 OH2BJ 0011", "MANUELL"},
      {"confirmed, audio not read completely", "1920 DB4XYZ 0043", "1920 D?XYZ 43", "AUDIO_UNSICHER",
       "BESTÄTIGT", "manual", "", "1920 DB4XYZ 0043", "MANUELL"},
      {"confirmed mismatch read completely", "1451 OH6YX 0102", "1451 OH6XY 102", "ABWEICHUNG_CALL",
       "BESTÄTIGT", "manual", "", "1451 OH6XY 102", "AUDIO"},
      {"open, uncertain but read completely", "1455 SM5ABC 0029", "1455 SM5ABD 29", "AUDIO_UNSICHER", "OFFEN",
       "", "", "1455 SM5ABD 29", "AUDIO"},
      {"correction with a question mark", "1930 YU1ABC 0050", "1930 YU1A?C 5?", "AUDIO_UNSICHER", "OFFEN",
       "manual", "1930 YU1ABC 005?", "1930 YU1ABC 005?", "KORRIGIERT"},
      {"correction of an exact match", "1506 OE3XYZ 0188", "1506 OE3XYZ 188", "OK", "BESTÄTIGT", "manual",
       "1506 OE3XYZ 0189", "1506 OE3XYZ 0189", "KORRIGIERT"},
  };
  // Each value padded as contest loggers do, so a rewritten line shows in its spacing too.
  auto padded = [](std::string_view value) {
    // For example "1302 DL5ABC 0123" becomes "1302 DL5ABC" followed by eight spaces and then
    // "0123", because the call is left-aligned in 14 columns.
    const auto parts = split_whitespace(value);
    return fmt::format("{} {:<14}{}", parts.at(0), parts.at(1), parts.at(2));
  };
  const std::string prefix =
      fmt::format("QTC:   14024 CW 2024-08-10 1421 DL9VEL        4/{:<8}N4XYZ         ", cases.size());
  std::string log = "START-OF-LOG: 3.0\r\n";
  std::string expected;
  for (const auto& c : cases) {
    log += prefix + padded(c.logged) + "\r\n";
    expected += prefix + padded(c.exported) + "\r\n";
  }
  log += "END-OF-LOG:\r\n";

  TempDir dir;
  std::map<std::string, int> sources;
  int open = 0;
  // Everything here runs inside the review callback, before the export, so counts and the review
  // CSV are checked against the same bundle that is then written.
  const std::string out = export_text(dir, "c.log", log, [&](ResultBundle& bundle) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const FinalValueCase& c = cases[i];
      DetailRow& row = row_at(bundle, 0, i);
      ASSERT_EQ(row.manual, c.logged) << c.what;
      row.audio = c.audio;
      row.status = c.comparison;
      row.review_status = c.review_status;
      row.review_source = c.review_source;
      row.corrected = c.corrected;
      EXPECT_EQ(row.final_source(), c.final_source) << c.what;
      EXPECT_EQ(row.final_value(), normalize_qtc_text(c.exported)) << c.what;
      ++sources[c.final_source];
      // The comparison adds 1 for each row whose review status is OFFEN.
      open += row.review_status == "OFFEN";
    }
    // The window and the command-line tool show these counts; they must describe the file.
    const FinalQtcReviewCounts counts = final_qtc_review_counts(bundle);
    for (const auto& [source, n] : sources) EXPECT_EQ(counts.at(source), n) << source;
    EXPECT_EQ(counts.at("OFFEN"), open);
    // The review export names the same final value and source.
    const std::string csv = read_bytes(export_review_csv(bundle));
    for (const auto& c : cases)
      EXPECT_NE(csv.find(fmt::format(",{},{},{},", normalize_qtc_text(c.exported), c.final_source,
                                     c.review_status)),
                std::string::npos)
          << c.what;
  });
  EXPECT_EQ(out, expected);
}

// ------------------------------------------------------------------ from loaded results

TEST(FinalExportFromResults, ReviewedValuesOfTheLoadedBundle) {
  TempDir dir;
  testing::write_bundle_fixture(dir.path());
  ResultBundle bundle = load_result_bundle(dir.path());
  row_at(bundle, 1, 0).corrected = "1300 DK2XZ 011";
  const FinalQtcReviewCounts counts = final_qtc_review_counts(bundle);
  // The counts by source add up to the five exported rows; OFFEN and BESTÄTIGT count review states
  // on top of that.
  EXPECT_EQ(counts.at("AUDIO"), 2);
  EXPECT_EQ(counts.at("MANUELL"), 2);
  EXPECT_EQ(counts.at("KORRIGIERT"), 1);
  EXPECT_EQ(counts.at("OFFEN"), 4);
  EXPECT_EQ(counts.at("BESTÄTIGT"), 1);

  const FinalQtcStats stats = export_final_qtc(bundle);
  EXPECT_EQ(stats.groups, 2);
  EXPECT_EQ(stats.qtc_rows, 5);
  EXPECT_EQ(stats.corrected, 1);
  EXPECT_EQ(stats.audio, 2);
  EXPECT_EQ(stats.manual, 2);
  EXPECT_EQ(stats.open_count, 4);
  // A ".log" source: its QTC lines only, the call mismatch written with the decoded call.
  EXPECT_EQ(read_bytes(dir / "Veltrane_Final.QTC"),
            "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\r\n"
            "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XY 123\r\n"
            "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\r\n"
            "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/2 1300 DK2XZ 011\r\n"
            "QTC: 14 CW 2024-08-10 1430 OK1ABC 13/2 1301 DL9ZZ 012\r\n");
  EXPECT_EQ(read_bytes(dir / "contest.log"), testing::fixture_log_text());

  // A log edited after the analysis blocks the export and writes nothing.
  fs::remove(dir / "Veltrane_Final.QTC");
  std::string edited = testing::fixture_log_text();
  // The 14 characters replaced are exactly "1240 OK1AB 045", so only the call changes and the line
  // keeps its length.
  edited.replace(edited.find("1240 OK1AB 045"), 14, "1240 OK1AC 045");
  write_bytes(dir / "contest.log", edited);
  EXPECT_EQ(message_of([&] { export_final_qtc(bundle); }),
            "Structure conflict on source line 4: original QTC value does not match.");
  // The conflict is found before anything is written, so the removed target is not recreated.
  EXPECT_FALSE(fs::exists(dir / "Veltrane_Final.QTC"));
}

}  // namespace
}  // namespace brimvale
