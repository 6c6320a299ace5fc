/*
 * Tests the QTC log reader through its public functions. parse_manual_file groups QTC lines into
 * ManualGroups, while _parse_payload and _parse_tail read a single entry. split_log_lines cuts
 * text into lines under two line-break rules, and find_manual_file with contains_qtc_lines chooses
 * the manual log in a folder. Most parse tests write their text into a fresh TempDir and parse
 * that file, so reading goes through the real file path. The real-log tests read files under
 * realdata_dir() and check entry and group counts against known totals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimvale/manual/manual.h"
#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Each call writes into a new temporary folder, so files never carry over between calls.
std::vector<ManualGroupPtr> parse_text(const std::string& text) {
  TempDir dir;
  write_bytes(dir / "log.qtc", text);
  return parse_manual_file(dir / "log.qtc");
}

// Returns the message of a FormatError, or of anything derived from it; "no error" marks a
// successful parse. Other exception types pass through to the test.
std::string parse_error(const std::string& text) {
  try {
    parse_text(text);
  } catch (const FormatError& error) {
    return error.what();
  }
  return "no error";
}

std::vector<std::string> displays(const ManualGroup& group) {
  std::vector<std::string> out;
  for (const auto& entry : group.entries) out.push_back(entry->display());
  return out;
}

// Lower-case input is upper-cased, and the compact and separated forms land in one group because
// all the group keys agree.
TEST(ManualReader, CompactAndSeparatedLinesGiveTheSameEntry) {
  const auto groups = parse_text(
      "qtc: 14 cw 2024-08-10 1423 dl1xyz 12/10 ok1abc 1234dl1abc056\n"
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n");
  ASSERT_EQ(groups.size(), 1u);  // same date, hm, group, count, partner and band
  const ManualGroup& g = *groups[0];
  EXPECT_EQ(g.band, "14");
  EXPECT_EQ(g.mode, "CW");
  EXPECT_EQ(g.station, "DL1XYZ");
  EXPECT_EQ(g.group, "12");
  EXPECT_EQ(g.count, 10);
  EXPECT_EQ(g.partner, "OK1ABC");
  EXPECT_EQ(g.received_at.iso_text(), "2024-08-10 14:23:00");
  EXPECT_EQ(g.sequence_index, 1);
  EXPECT_EQ(g.recording_filename, "");
  // Both lines are kept as entries even though they are identical, and source_lines count from 1.
  EXPECT_EQ(displays(g), (std::vector<std::string>{"1234 DL1ABC 056", "1234 DL1ABC 056"}));
  EXPECT_EQ(g.source_lines, (std::vector<int>{1, 2}));
  for (size_t i = 0; i < g.entries.size(); ++i) {
    EXPECT_EQ(g.entries[i]->index, static_cast<int>(i) + 1);
    EXPECT_EQ(g.entries[i]->confidence, 1.0);
    EXPECT_FALSE(g.entries[i]->audio_start_sec);
  }
}

TEST(ManualReader, GroupKeysSplitByPartnerAndBandNotByStationOrMode) {
  const auto groups = parse_text(
      "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n"
      "QTC: 14 SSB 2024-08-10 1423 ok1abc 12/10 1235 DL2ABC 057\n"   // mode: same group
      "QTC: 14 CW 2024-08-10 1423 OK9ZZZ 12/10 1236 DL3ABC 058\n"    // station = partner here
      "QTC: 14 CW 2024-08-10 1423 OK9ZZZ 12/10 OK1ABC 1237DL4ABC59\n"  // compact, partner OK1ABC
      "QTC: 21 CW 2024-08-10 1423 OK1ABC 12/10 1238 DL5ABC 060\n"    // band
      "QTC: 14 CW 2024-08-10 1424 OK1ABC 12/10 1239 DL6ABC 061\n"    // minute
      "QTC: 14 CW 2024-08-10 1423 OK1ABC ?/? 1240 DL7ABC 062\n");
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(displays(*groups[0]),
            (std::vector<std::string>{"1234 DL1ABC 056", "1235 DL2ABC 057", "1237 DL4ABC 59"}));
  EXPECT_EQ(groups[0]->source_lines, (std::vector<int>{1, 2, 4}));
  // Mode comes from the group's first line.
  EXPECT_EQ(groups[0]->mode, "CW");
  EXPECT_EQ(groups[1]->partner, "OK9ZZZ");
  EXPECT_EQ(groups[2]->band, "21");
  EXPECT_EQ(groups[3]->received_at.iso_text(), "2024-08-10 14:24:00");
  EXPECT_EQ(groups[4]->group, "?");
  // "?/?" leaves the group as "?" and the count empty.
  EXPECT_FALSE(groups[4]->count.has_value());
  // sequence_index numbers groups from 1 in order of first appearance.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(groups[i]->sequence_index, i + 1);
}

TEST(ManualReader, CompactPayloads) {
  struct Case {
    const char* payload;
    const char* time;
    const char* call;
    const char* serial;
  };
  const Case cases[] = {
      {"1234dl1abc056", "1234", "DL1ABC", "056"},
      {"1234DL1ABC", "1234", "DL1ABC", "?"},
      {"1234056", "1234", "?", "056"},
      {"1234DL1ABC5?", "1234", "DL1ABC5?", "?"},
      {"12", "12??", "?", "?"},
      {"", "????", "?", "?"},
      {"ab/cDL/P7", "AB/C", "DL/P", "7"},
      {"12\xEF\xBF\xBD" "4DL1", "12\xEF\xBF\xBD" "4", "DL", "1"},  // U+FFFD is one character
  };
  for (const auto& c : cases) {
    const EntryPtr entry = _parse_payload(c.payload);
    EXPECT_EQ(entry->time, c.time) << c.payload;
    EXPECT_EQ(entry->call, c.call) << c.payload;
    EXPECT_EQ(entry->serial, c.serial) << c.payload;
    // Manual entries always carry full confidence.
    EXPECT_EQ(entry->confidence, 1.0);
  }
}

// Separated tails take their partner from the station argument, compact tails name the partner
// before the payload, and sender tails give partner, time, call and serial with any whitespace
// between them.
TEST(ManualReader, TailForms) {
  ParsedTail separated = _parse_tail("12?4 dl1abc 056", "ok1abc");
  EXPECT_EQ(separated.form, TailForm::Separated);
  EXPECT_EQ(separated.partner, "OK1ABC");
  EXPECT_EQ(separated.entry->display(), "12?4 DL1ABC 056");

  ParsedTail compact = _parse_tail("ok1abc 1234dl1abc056", "DL1XYZ");
  EXPECT_EQ(compact.form, TailForm::Compact);
  EXPECT_EQ(compact.partner, "OK1ABC");

  ParsedTail sender = _parse_tail("dl8wpx \t 0330 dl6rai  1021", "YB1AQS");
  EXPECT_EQ(sender.form, TailForm::Sender);
  EXPECT_EQ(sender.partner, "DL8WPX");
  EXPECT_EQ(sender.entry->display(), "0330 DL6RAI 1021");

  // Rejected tails include a compact payload without a partner, a time of three or five digits,
  // and sender forms with a short time or extra fields.
  for (const char* tail : {"1234DL1ABC056", "123 DL1ABC 056", "12345 DL1ABC 056",
                           "DL8WPX 033 DL6RAI 1021", "DL8WPX 0330 DL6RAI 1021 X",
                           "DL8WPX 0330 DL6RAI 10 21 9"}) {
    EXPECT_THROW(_parse_tail(tail, "X"), FormatError) << tail;
  }
}

TEST(ManualReader, UnreadableLinesNameTheirLineNumberAndText) {
  // Every line counts, blank and non-QTC lines included.
  EXPECT_EQ(parse_error("START-OF-LOG: 3.0\n\nQSO: 14 CW x\n"
                        "  QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 A 1234 DL1ABC 056 7\n"),
            "Unrecognized QTC format on line 4: "
            "  QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 A 1234 DL1ABC 056 7");
  // A spaced series field "12 / 10" is a format error, and the CR LF ending is not quoted in the
  // message.
  EXPECT_EQ(parse_error("QTC: 14 CW 2024-08-10 1423 OK1ABC 12 / 10 1234 DL1ABC 056\r\n"),
            "Unrecognized QTC format on line 1: "
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12 / 10 1234 DL1ABC 056");
  EXPECT_EQ(parse_error("\r\nQTC: 14 CW 10.08.2024 1423 OK1ABC 12/10 1234 DL1ABC 056"),
            "Unrecognized QTC format on line 2: "
            "QTC: 14 CW 10.08.2024 1423 OK1ABC 12/10 1234 DL1ABC 056");
  EXPECT_EQ(parse_error("QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 DL1ABC\n"),
            "Unrecognized QTC format on line 1: QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 DL1ABC");
  // A non-ASCII byte is shown as U+FFFD.
  EXPECT_EQ(parse_error("QTC: 14 CW 2024-08-10 1423 \xC4K1ABC 12/10 1234 D L1ABC 056\n"),
            "Unrecognized QTC format on line 1: "
            "QTC: 14 CW 2024-08-10 1423 \xEF\xBF\xBDK1ABC 12/10 1234 D L1ABC 056");
}

TEST(ManualReader, LineEndingsControlCharactersAndOddBytes) {
  // CR LF, lone LF, lone CR, VT, FF, FS, GS and RS all end a line (8 lines before the last).
  const auto groups = parse_text(
      "HEADER\r\n\n\r\x0b\x0c\x1c\x1d\x1e"
      "\t QTC:\t14\tcw 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056   \r"
      "xQTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 999\n"  // marker not at line start
      "QTC: 14 CW 2024-08-10 1423 \xE4\xF6 12/10 ok1xyz 12\xFC" "4dl1\xFF" "bc05 \n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->source_lines, (std::vector<int>{9}));
  EXPECT_EQ(groups[0]->mode, "CW");
  EXPECT_EQ(groups[1]->source_lines, (std::vector<int>{11}));
  // Each non-ASCII byte becomes one U+FFFD, in the station as well as inside the compact payload.
  EXPECT_EQ(groups[1]->station, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(groups[1]->partner, "OK1XYZ");
  EXPECT_EQ(groups[1]->entries[0]->time, "12\xEF\xBF\xBD" "4");
  EXPECT_EQ(groups[1]->entries[0]->call, "DL1\xEF\xBF\xBD" "BC");
  EXPECT_EQ(groups[1]->entries[0]->serial, "05");
}

TEST(ManualReader, ReplacedByteIsNoTimeCharacter) {
  // In the separated form a replaced byte makes the time invalid, unlike the compact payload,
  // which keeps it as a time character.
  EXPECT_EQ(parse_error("QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 12\xFC" "4 DL1ABC 056\n"),
            "Unrecognized QTC format on line 1: "
            "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 12\xEF\xBF\xBD" "4 DL1ABC 056");
}

// An impossible day, hour 24 or minute 60 raises DateParseError, and one bad line anywhere fails
// the whole read.
TEST(ManualReader, ImpossibleDateFailsTheRead) {
  EXPECT_THROW(parse_text("QTC: 14 CW 2024-02-30 1423 OK1ABC 12/10 1234 DL1ABC 056\n"),
               DateParseError);
  EXPECT_THROW(parse_text("QTC: 14 CW 2024-08-10 2400 OK1ABC 12/10 1234 DL1ABC 056\n"),
               DateParseError);
  EXPECT_THROW(parse_text("QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n"
                          "QTC: 14 CW 2024-08-10 1460 OK1ABC 12/10 1234 DL1ABC 056\n"),
               DateParseError);
}

// An empty file or one holding only QSO lines gives no groups rather than an error.
TEST(ManualReader, FileWithoutQtcLinesGivesNoGroups) {
  EXPECT_TRUE(parse_text("").empty());
  EXPECT_TRUE(parse_text("QSO: 14000 CW 2024-08-10 1423 DL1XYZ 599 001 OK1ABC 599 002\n").empty());
}

// Sender-form lines of one series and partner join across minutes even when another series is
// logged in between. A different band, or a new date with series 2, starts its own group.
TEST(ManualReader, SenderFormGroupsBySeriesAcrossMinutesAndInterleaving) {
  const auto groups = parse_text(
      "QTC: 14024 CW 2025-08-09 0028 OM2VL 1/10 WA4JUK 0015 S53M 0047\n"
      "QTC: 14024 CW 2025-08-09 0028 OM2VL 1/3  K4BAI  0000 DP6A 0004\n"
      "QTC: 14024 CW 2025-08-09 0029 OM2VL 1/10 wa4juk 0016 DD2ML 0028\n"
      "QTC: 14024 CW 2025-08-09 0030 OM2VL 1/3  K4BAI  0004 LZ5R 0013\n"
      "QTC: 14024 CW 2025-08-09 0031 OM2VL 1/10 WA4JUK 0018 II2S 0050\n"
      "QTC:  7024 CW 2025-08-09 0032 OM2VL 1/10 WA4JUK 0019 OG3B 0024\n"   // other band
      "QTC: 14024 CW 2025-08-10 0001 OM2VL 2/10 WA4JUK 0020 IZ4DYX 0026\n");
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0]->partner, "WA4JUK");
  EXPECT_EQ(groups[0]->station, "OM2VL");
  EXPECT_EQ(groups[0]->source_lines, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(displays(*groups[0]),
            (std::vector<std::string>{"0015 S53M 0047", "0016 DD2ML 0028", "0018 II2S 0050"}));
  // received_at is the latest line's time, not the first line's.
  EXPECT_EQ(groups[0]->received_at.iso_text(), "2025-08-09 00:31:00");  // the latest line
  EXPECT_EQ(groups[1]->partner, "K4BAI");
  EXPECT_EQ(groups[1]->source_lines, (std::vector<int>{2, 4}));
  EXPECT_EQ(groups[1]->received_at.iso_text(), "2025-08-09 00:30:00");
  EXPECT_EQ(groups[2]->band, "7024");
  EXPECT_EQ(groups[3]->group, "2");
  EXPECT_EQ(groups[3]->sequence_index, 4);
}

TEST(ManualReader, LatestTimeAlsoAcrossMidnight) {
  const auto groups = parse_text(
      "QTC: 14 CW 2025-08-09 2359 OM2VL 5/2 WA4JUK 2350 S53M 47\n"
      "QTC: 14 CW 2025-08-10 0000 OM2VL 5/2 WA4JUK 2351 DD2ML 28\n");
  ASSERT_EQ(groups.size(), 1u);
  // The latest time is compared as a full date and time, so the line after midnight wins.
  EXPECT_EQ(groups[0]->received_at.iso_text(), "2025-08-10 00:00:00");
}

TEST(ManualReader, SplitLinesKeepsEndingsWhenAsked) {
  const std::string text = "a\r\nb\rc\nd\x0c" "e\x1e\r\nf";
  // In Log mode CR LF is one ending, and lone CR, LF, FF and RS each end a line, so "e\x1e\r\n"
  // yields "e\x1e" and then an empty line "\r\n".
  EXPECT_EQ(split_log_lines(text, LineBreaks::Log, true),
            (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "d\x0c", "e\x1e", "\r\n", "f"}));
  // Universal mode breaks only on CR, LF and CR LF, so FF and RS stay inside the text.
  EXPECT_EQ(split_log_lines(text, LineBreaks::Universal),
            (std::vector<std::string_view>{"a", "b", "c", "d\x0c" "e\x1e", "f"}));
  EXPECT_TRUE(split_log_lines("", LineBreaks::Log).empty());
  // A final line ending does not add an empty last line, but "\n\n" is two lines.
  EXPECT_EQ(split_log_lines("x\n", LineBreaks::Log).size(), 1u);
  EXPECT_EQ(split_log_lines("\n\n", LineBreaks::Log).size(), 2u);
}

// A name containing EUDX wins whenever the file has QTC lines. Next comes the .qtc suffix in any
// case, then a name sort in which Beta.QTC precedes contest.qtc. The file named like the final
// export is never chosen, and neither are .txt files, folders or files without QTC lines. A
// missing folder throws IoError.
TEST(ManualFinder, PicksByEudxThenSuffixThenName) {
  TempDir dir;
  const std::string qtc_line = "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n";
  write_bytes(dir / "contest.qtc", qtc_line);
  write_bytes(dir / "contest.log", qtc_line);
  write_bytes(dir / "EUDX-log.log", "x\n  qtc: whatever\n");
  write_bytes(dir / "veltrane_final.qtc", qtc_line);
  write_bytes(dir / "AAA.qtc", "QSO lines only\n");
  write_bytes(dir / "aaa.txt", qtc_line);
  fs::create_directory(dir / "AAA2.qtc");
  EXPECT_EQ(find_manual_file(dir.path())->filename(), "EUDX-log.log");
  fs::remove(dir / "EUDX-log.log");
  EXPECT_EQ(find_manual_file(dir.path())->filename(), "contest.qtc");
  write_bytes(dir / "Beta.QTC", qtc_line);
  EXPECT_EQ(find_manual_file(dir.path())->filename(), "Beta.QTC");
  fs::remove(dir / "Beta.QTC");
  fs::remove(dir / "contest.qtc");
  EXPECT_EQ(find_manual_file(dir.path())->filename(), "contest.log");
  fs::remove(dir / "contest.log");
  EXPECT_FALSE(find_manual_file(dir.path()).has_value());
  EXPECT_THROW(find_manual_file(dir / "missing"), IoError);
}

TEST(ManualFinder, ContainsQtcLines) {
  TempDir dir;
  // QTC lines match case-insensitively after leading whitespace and need the colon, so "QTC-x"
  // does not count.
  write_bytes(dir / "a.log", "QSO: x\r\n \tQtC: anything\r\n");
  write_bytes(dir / "b.log", "QSO: x\nQTC-x\n");
  EXPECT_TRUE(contains_qtc_lines(dir / "a.log"));
  EXPECT_FALSE(contains_qtc_lines(dir / "b.log"));
  // A missing file or a folder gives false instead of throwing.
  EXPECT_FALSE(contains_qtc_lines(dir / "missing.log"));
  EXPECT_FALSE(contains_qtc_lines(dir.path()));  // a folder cannot be read as a file
}

// Logs written by real contest loggers: every QTC line is read.
TEST(ManualRealLogs, EveryQtcLineIsRead) {
  BRIMVALE_REQUIRE_REALDATA();
  const fs::path logs = testing::realdata_dir() / "logs";
  struct Case {
    const char* file;
    size_t lines;
    size_t groups;
  };
  const Case cases[] = {
      {"kd4d_2025_wae-cw_OM2VL.log", 2543, 336},
      {"trlinux_postcab_DL8WPX_2001_waedc-ssb_excerpt.log", 10, 1},
      {"tlf_source-comment_qtc-lines_excerpt.txt", 4, 4},
      {"on4ff_vscode-sample.cbr", 2, 1},
  };
  for (const auto& c : cases) {
    const auto groups = parse_manual_file(logs / c.file);
    size_t lines = 0;
    for (const auto& group : groups) {
      lines += group->entries.size();
      // Every entry comes from exactly one source line.
      EXPECT_EQ(group->entries.size(), group->source_lines.size());
    }
    EXPECT_EQ(lines, c.lines) << c.file;
    EXPECT_EQ(groups.size(), c.groups) << c.file;
  }
}

TEST(ManualRealLogs, OneGroupPerLoggedSeries) {
  BRIMVALE_REQUIRE_REALDATA();
  const auto groups =
      parse_manual_file(testing::realdata_dir() / "logs" / "kd4d_2025_wae-cw_OM2VL.log");
  ASSERT_EQ(groups.size(), 336u);
  size_t partial = 0;
  for (const auto& group : groups) {
    ASSERT_TRUE(group->count.has_value());
    // No group holds more entries than its count. Some series are logged only in part, but fewer
    // than a quarter of them.
    EXPECT_LE(static_cast<int>(group->entries.size()), *group->count) << group->partner;
    if (static_cast<int>(group->entries.size()) < *group->count) ++partial;
    EXPECT_EQ(group->station, "OM2VL");
  }
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, 336u / 4);
  // The second series of the file: 1/10 from WA4JUK, logged over minutes 0028 and 0029.
  const ManualGroup& g = *groups[1];
  EXPECT_EQ(g.group, "1");
  EXPECT_EQ(g.count, 10);
  EXPECT_EQ(g.partner, "WA4JUK");
  EXPECT_EQ(g.band, "14024");
  EXPECT_EQ(g.entries.size(), 10u);
  EXPECT_EQ(g.received_at.iso_text(), "2025-08-09 00:29:00");
  EXPECT_EQ(g.entries.front()->display(), "0015 S53M 0047");
  EXPECT_EQ(g.source_lines.front(), 82);
}

TEST(ManualRealLogs, DocumentationExample) {
  BRIMVALE_REQUIRE_REALDATA();
  const auto groups = parse_manual_file(testing::realdata_dir() / "logs" /
                                        "tlf_source-comment_qtc-lines_excerpt.txt");
  ASSERT_EQ(groups.size(), 4u);
  const ManualGroup& g = *groups[2];  // QTC:  3799 PH 2003-03-23 0711 YB1AQS 001/10 DL8WPX ...
  EXPECT_EQ(g.band, "3799");
  EXPECT_EQ(g.mode, "PH");
  EXPECT_EQ(g.station, "YB1AQS");
  // The three-digit series "001" is kept as text and not reduced to a number, while its count is
  // parsed as 10.
  EXPECT_EQ(g.group, "001");
  EXPECT_EQ(g.count, 10);
  EXPECT_EQ(g.partner, "DL8WPX");
  EXPECT_EQ(g.entries[0]->display(), "0330 DL6RAI 1021");
  EXPECT_EQ(g.received_at.iso_text(), "2003-03-23 07:11:00");
}

}  // namespace
}  // namespace brimvale
