/*
 * Tests the group filters, with and without a search text, and the detail-row filters that combine
 * a comparison choice with a review choice. It also covers the review CSV export and how it
 * replaces a file, WAV path resolution kept inside one folder, and the desktop hand-over calls
 * refusing missing targets. The helpers row and group build shared records with placeholder texts,
 * so each test sets only the fields it checks. Results are compared as ordered key lists, so
 * filtering must also keep the input order.
 */
#include "brimvale/gui_services/filters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::message_of;
using testing::TempDir;
using testing::write_bytes;

// Audio and manual text default to the same entry, so a row made with only a status has matching
// texts.
DetailRowPtr row(std::string status, std::string audio = "1402 N0CALL 123", std::string manual = "1402 N0CALL 123") {
  auto r = std::make_shared<DetailRow>();
  r->status = std::move(status);
  r->audio = std::move(audio);
  r->manual = std::move(manual);
  return r;
}

// Every group gets the header "12/3"; a test that needs another header overwrites it afterwards.
GroupRecordPtr group(std::string key, std::string status, std::vector<DetailRowPtr> rows) {
  auto g = std::make_shared<GroupRecord>();
  g->key = std::move(key);
  g->header = "12/3";
  g->status = std::move(status);
  g->details = std::move(rows);
  return g;
}

std::vector<std::string> keys(const std::vector<GroupRecordPtr>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g->key);
  return out;
}

// Each group is built to hit one rule. empty_complete has no rows, rescued carries a rescued entry
// count, and marker carries a block rescue reason. For example, "Partial groups only" takes both
// QTC_AUDIO_PARTIAL groups, and "Rescued rows only" takes rescued and marker. "Groups with issues
// only" drops clean and empty, and an unknown filter name falls back to all groups.
TEST(FilterGroups, EachFilterByItsRule) {
  auto clean = group("clean", "QTC_AUDIO_ERKANNT", {row("OK"), row("OK")});
  auto uncertain = group("uncertain", "QTC_AUDIO_ERKANNT", {row("OK"), row("AUDIO_UNSICHER")});
  auto empty_complete = group("empty", "QTC_AUDIO_ERKANNT", {});
  auto partial = group("partial", "QTC_AUDIO_PARTIAL", {row("OK"), row("FEHLT_AUDIO", "—")});
  auto missed = group("missed", "WAV_VORHANDEN_QTC_NICHT_ERKANNT", {row("OK")});
  auto rescued = group("rescued", "AUDIO_QTC_OHNE_MANUELLEN_HEADER", {row("FEHLT_MANUELL", "1402 N0CALL 123", "—")});
  rescued->rescued_entry_count = 2;
  auto marker = group("marker", "QTC_AUDIO_PARTIAL", {row("MEHRERE_ABWEICHUNGEN")});
  marker->block_rescue_reason = "DAMAGED_QTC_MARKER";
  const std::vector<GroupRecordPtr> all = {clean, uncertain, empty_complete, partial, missed, rescued, marker};

  using Keys = std::vector<std::string>;
  struct Case {
    const char* filter;
    Keys expected;
  };
  const Case cases[] = {
      {"All", {"clean", "uncertain", "empty", "partial", "missed", "rescued", "marker"}},
      {"Fully decoded only", {"clean", "uncertain", "empty"}},
      {"Partial groups only", {"partial", "marker"}},
      {"Groups with issues only", {"uncertain", "partial", "missed", "rescued", "marker"}},
      {"Uncertain audio", {"uncertain"}},
      {"Missing audio", {"partial"}},
      {"Missing original QTC", {"rescued"}},
      {"Multiple mismatches", {"marker"}},
      {"Call mismatch", {}},
      {"Rescued rows only", {"rescued", "marker"}},
      {"No such filter", {"clean", "uncertain", "empty", "partial", "missed", "rescued", "marker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(keys(filter_groups(all, c.filter)), c.expected);
  }
}

// The query is trimmed and upper-cased before matching. "  n0call " finds a through its audio
// text, and "offen" finds b, whose review status was never set. "bestätigt" matches a's
// upper-cased umlaut status, while "Confirmed" matches nothing, so the search compares stored
// codes rather than display labels.
TEST(FilterGroups, SearchMatchesUpperCasedCodesAndTexts) {
  auto a = group("a", "QTC_AUDIO_ERKANNT", {row("OK", "1402 N0CALL 123", "—")});
  a->details[0]->review_status = "BESTÄTIGT";
  auto b = group("b", "QTC_AUDIO_PARTIAL", {row("OK", "1403 DL1ABC 5", "1403 DL1ABC 5")});
  const std::vector<GroupRecordPtr> all = {a, b};
  EXPECT_EQ(keys(filter_groups(all, "All", "  n0call ")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(keys(filter_groups(all, "All", "offen")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys(filter_groups(all, "All", "bestätigt")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(filter_groups(all, "All", "Confirmed").empty());
  // The search combines with the group filter, and a whitespace-only query below acts as no search
  // at all.
  EXPECT_EQ(keys(filter_groups(all, "Partial groups only", "1403")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys(filter_groups(all, "All", "   ")), (std::vector<std::string>{"a", "b"}));
}

// The row "empty" has no audio and no manual text, so the review filters treat it as not
// reviewable.
TEST(FilterDetailRows, ComparisonAndReviewFiltersCombine) {
  auto ok_open = row("OK");
  auto ok_confirmed = row("OK");
  ok_confirmed->review_status = "BESTÄTIGT";
  auto edited = row("ABWEICHUNG_CALL");
  edited->corrected = "1402 N0CALL 124";
  auto empty = row("FEHLT_AUDIO", "—", "—");  // not reviewable
  const std::vector<DetailRowPtr> rows = {ok_open, ok_confirmed, edited, empty};
  auto count = [&](const char* comparison, const char* review) {
    return filter_detail_rows(rows, comparison, review).size();
  };
  EXPECT_EQ(count("All", "All"), 4u);
  EXPECT_EQ(count("OK", "All"), 2u);
  EXPECT_EQ(count("Call mismatch", "All"), 1u);
  EXPECT_EQ(count("Missing audio", "All"), 1u);
  // "Open" counts ok_open and edited, both of which have no review status; the row that is not
  // reviewable is not counted.
  EXPECT_EQ(count("All", "Open"), 2u);
  EXPECT_EQ(count("OK", "Confirmed"), 1u);
  // A row counts as edited when it has a corrected text, here only edited.
  EXPECT_EQ(count("All", "Edited only"), 1u);
  EXPECT_EQ(count("All", "Unedited only"), 2u);  // hides the row that is not reviewable
  EXPECT_EQ(count("Missing audio", "Unedited only"), 0u);
}

// Expected format: a UTF-8 byte order mark, CRLF line endings, and one line per reviewable row.
// Rows whose audio and manual are both "—" are left out. FINAL takes the corrected text first,
// then the audio, then the manual text, and FINAL_SOURCE names the source. Rows with no review
// status export as OFFEN. A group without a filename leaves the WAV column empty, and a note with
// a comma and quotes is quoted, with each quote doubled.
TEST(ExportReviewCsv, WritesReviewableRowsWithQuoting) {
  TempDir dir;
  auto g1 = group("g1", "QTC_AUDIO_ERKANNT", {row("OK"), row("ABWEICHUNG_CALL", "1402 N0CALL 123", "1402 N0CALX 123"),
                                             row("FEHLT_AUDIO", "—", "—")});
  g1->filename = "240810_142000.wav";
  g1->details[0]->review_status = "BESTÄTIGT";
  g1->details[0]->note = "ok, \"sure\"";
  g1->details[1]->corrected = "1402 N0CALL 124";
  auto g2 = group("g2", "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN", {row("FEHLT_AUDIO", "—", "1300 DK2XY 011")});
  g2->header = "13/2";
  ResultBundle bundle;
  bundle.folder = dir.path();
  bundle.groups = {g1, g2};
  // The stale content must be replaced entirely, and the default target is qtc_review_export.csv
  // in the bundle folder.
  write_bytes(dir / "qtc_review_export.csv", "earlier");
  EXPECT_EQ(export_review_csv(bundle), dir / "qtc_review_export.csv");
  EXPECT_EQ(read_bytes(dir / "qtc_review_export.csv"),
            "\xEF\xBB\xBFQTC-Gruppe,WAV-Datei,AUDIO,MANUELL,KORRIGIERT,FINAL,FINAL_SOURCE,PRÜFSTATUS,NOTIZ\r\n"
            "12/3,240810_142000.wav,1402 N0CALL 123,1402 N0CALL 123,,1402 N0CALL 123,AUDIO,BESTÄTIGT,"
            "\"ok, \"\"sure\"\"\"\r\n"
            "12/3,240810_142000.wav,1402 N0CALL 123,1402 N0CALX 123,1402 N0CALL 124,1402 N0CALL 124,KORRIGIERT,OFFEN,"
            "\r\n"
            "13/2,,—,1300 DK2XY 011,,1300 DK2XY 011,MANUELL,OFFEN,\r\n");

  // Only rows that are not reviewable: the header alone, to another path.
  bundle.groups = {group("g3", "X", {row("FEHLT_AUDIO", "—", "—")})};
  // With an explicit path, export writes there and returns that path.
  const fs::path other = dir / "other.csv";
  EXPECT_EQ(export_review_csv(bundle, other), other);
  EXPECT_EQ(read_bytes(other),
            "\xEF\xBB\xBFQTC-Gruppe,WAV-Datei,AUDIO,MANUELL,KORRIGIERT,FINAL,FINAL_SOURCE,PRÜFSTATUS,NOTIZ\r\n");

  // A failed replace keeps the earlier export.
  detail::set_before_rename_hook([](const fs::path&) { throw IoError("disk full"); });
  EXPECT_THROW(export_review_csv(bundle, other), IoError);
  // Clearing the hook keeps it from affecting later exports in the same process.
  detail::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(other),
            "\xEF\xBB\xBFQTC-Gruppe,WAV-Datei,AUDIO,MANUELL,KORRIGIERT,FINAL,FINAL_SOURCE,PRÜFSTATUS,NOTIZ\r\n");
}

// A name resolves only if it names an existing file directly in the folder with a .wav extension
// in either case, and it resolves to the canonical path. The folder itself may be given in a form
// that is not canonical.
TEST(ResolveWavPath, OnlyWavFilesDirectlyInTheFolder) {
  TempDir root;
  const fs::path folder = root / "work";
  fs::create_directories(folder / "sub");
  write_bytes(folder / "240810_142000.wav", "RIFF");
  write_bytes(folder / "240810_150000.WAV", "RIFF");
  write_bytes(folder / "notes.txt", "x");
  write_bytes(folder / "sub" / "240810_160000.wav", "RIFF");
  write_bytes(root / "240810_170000.wav", "RIFF");

  EXPECT_EQ(resolve_wav_path(folder, "240810_142000.wav"), fs::canonical(folder / "240810_142000.wav"));
  EXPECT_EQ(resolve_wav_path(folder, "240810_150000.WAV"), fs::canonical(folder / "240810_150000.WAV"));
  EXPECT_EQ(resolve_wav_path(folder / "sub" / "..", "240810_142000.wav"),
            fs::canonical(folder / "240810_142000.wav"));

  // Refused: a parent traversal, an absolute path, a subfolder path, a file that is not WAV, a
  // file beside the folder, a missing file and a directory. Each is reported with the name exactly
  // as given.
  const std::string refused[] = {"../240810_170000.wav", (root / "240810_170000.wav").string(),
                                 "sub/240810_160000.wav", "notes.txt", "240810_170000.wav", "missing.wav", "sub"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(resolve_wav_path(folder, name), NotFoundError);
    EXPECT_EQ(message_of([&] { resolve_wav_path(folder, name); }), "WAV file not found: " + name);
  }
  // An empty name gets its own message instead of the not-found text.
  EXPECT_EQ(message_of([&] { resolve_wav_path(folder, ""); }), "No WAV file is assigned to this group.");
}

// Links are tested apart: Windows lets only privileged accounts make them.
TEST(ResolveWavPath, LinksResolveOnlyWithinTheFolder) {
  TempDir root;
  const fs::path folder = root / "work";
  fs::create_directories(folder);
  write_bytes(folder / "240810_142000.wav", "RIFF");
  write_bytes(root / "240810_170000.wav", "RIFF");
  std::error_code error;
  // The error_code overload lets a missing privilege skip the test instead of failing it.
  fs::create_symlink(root / "240810_170000.wav", folder / "240810_170000.wav", error);
  if (error) GTEST_SKIP() << "symbolic links cannot be made here (" << error.message() << ")";
  // The first link succeeded, so this one uses the throwing overload.
  fs::create_symlink(folder / "240810_142000.wav", folder / "240810_180000.wav");
  // A link to a recording of the same folder resolves to that recording.
  EXPECT_EQ(resolve_wav_path(folder, "240810_180000.wav"), fs::canonical(folder / "240810_142000.wav"));
  // One that leads out of the folder does not.
  EXPECT_THROW(resolve_wav_path(folder, "240810_170000.wav"), NotFoundError);
  EXPECT_EQ(message_of([&] { resolve_wav_path(folder, "240810_170000.wav"); }),
            "WAV file not found: 240810_170000.wav");
}

// The messages carry the canonical path. show_folder_in_explorer also refuses an existing plain
// file, so it requires a directory.
TEST(DesktopHandOvers, RefuseMissingTargets) {
  TempDir dir;
  write_bytes(dir / "a.txt", "x");
  const fs::path missing = fs::canonical(dir.path()) / "missing.txt";
  EXPECT_EQ(message_of([&] { open_with_default_application(missing); }), "File not found: " + missing.string());
  EXPECT_EQ(message_of([&] { show_in_explorer(missing); }), "File not found: " + missing.string());
  EXPECT_EQ(message_of([&] { show_folder_in_explorer(missing); }), "Folder not found: " + missing.string());
  EXPECT_EQ(message_of([&] { show_folder_in_explorer(dir / "a.txt"); }),
            "Folder not found: " + (fs::canonical(dir.path()) / "a.txt").string());
}

}  // namespace
}  // namespace brimvale
