#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brimvale/qtc/qtc.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

using detail::_content_confidence;
using detail::_finalize_block;
using detail::_parse_entries;

// What a table row expects of one block; a negative number means "not checked".
struct ExpectedBlock {
  std::string header;
  int block_index;
  std::vector<std::string> entries;  // display texts, in order
  double header_confidence;
  double content_confidence;
  double completeness;
  double block_confidence;
  std::string status;
  std::string rescue_reason;
  bool explicit_header = true;
};

void expect_block(const BlockPtr& block, const ExpectedBlock& want, const std::string& where) {
  SCOPED_TRACE(where + " block " + want.header);
  EXPECT_EQ(block->header(), want.header);
  EXPECT_EQ(block->block_index, want.block_index);
  std::vector<std::string> entries;
  for (const auto& entry : block->entries) entries.push_back(entry->display());
  EXPECT_EQ(entries, want.entries);
  for (size_t i = 0; i < block->entries.size(); ++i) EXPECT_EQ(block->entries[i]->index, int(i) + 1);
  if (want.header_confidence >= 0) {
    EXPECT_EQ(block->header_confidence, want.header_confidence);
  }
  if (want.content_confidence >= 0) {
    EXPECT_EQ(block->content_confidence, want.content_confidence);
  }
  if (want.completeness >= 0) {
    EXPECT_EQ(block->completeness, want.completeness);
  }
  if (want.block_confidence >= 0) {
    EXPECT_EQ(block->block_confidence, want.block_confidence);
  }
  EXPECT_EQ(block->status, want.status);
  EXPECT_EQ(block->rescue_reason, want.rescue_reason);
  EXPECT_EQ(block->explicit_header, want.explicit_header);
  EXPECT_FALSE(block->audio_start_sec.has_value());
}

struct ParseCase {
  std::string text;
  bool rescue;
  std::vector<ExpectedBlock> blocks;
};

TEST(QtcParser, WorkedExamples) {
  const std::string three = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OE1A 045";
  const std::string headerless = "1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045 1241 SP3XYZ 7";
  const std::string four_same = "QTC 5/4 1234 DL1ABC 056 1236 DL1ABC 057 1240 DL1ABC 058 1241 DL1ABC 059";
  const std::string four_same_lines = "1234 DL1ABC 056 1236 DL1ABC 057 1240 DL1ABC 058 1241 DL1ABC 059";
  const std::string three_regions =
      "QTC 1/2 1234 DL1ABC 056 1236 DK2XY 123 XTC 99/12 1300 OK1AB 045 "
      "QTC 2/2 1310 SP3XYZ 7 1312 G4ABC 88";
  const std::string glued = "QTC 4/3 1234DL1ABC 056 12T6 DK2XY1T3 ? 1240 OE1A 045";
  const std::vector<std::string> two_good = {"1234 DL1ABC 056", "1236 DK2XY 123"};

  const ParseCase cases[] = {
      {three,
       true,
       {{"12/3",
         1,
         {"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OE1A 045"},
         0.85,
         0.893,
         1.0,
         0.894,
         "QTC_BLOCK",
         ""}}},
      {three, false, {{"12/3", 1, two_good, 0.85, 0.873, 0.667, 0.847, "QTC_BLOCK", ""}}},
      {"QTC 7/1 1234 DL1ABC 56",
       true,
       {{"7/1", 1, {"1234 DL1ABC 56"}, 0.85, 0.69, 1.0, 0.756, "QTC_BLOCK", "SHORT_GROUP_COUNT_1"}}},
      {"QTC 7/1 1234 DL1ABC 56", false, {}},
      {"GTC 3/2 1234 DL1ABC 056 1236 DK2XY 123",
       true,
       {{"3/2", 1, two_good, 0.67, 0.873, 1.0, 0.841, "QTC_BLOCK", "DAMAGED_QTC_MARKER"}}},
      {"GTC 3/2 1234 DL1ABC 056 1236 DK2XY 123", false, {}},
      {headerless,
       true,
       {{"?/?",
         1,
         {"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OK1AB 045", "1241 SP3XYZ 7"},
         0.6,
         0.913,
         0.8,
         0.822,
         "QTC_BLOCK",
         "",
         false}}},
      {headerless,
       false,
       {{"?/?",
         1,
         {"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OK1AB 045", "1241 SP3XYZ 7"},
         0.6,
         0.913,
         0.8,
         0.822,
         "QTC_BLOCK",
         "",
         false}}},
      {"QTC 1?/5 1234 DL1ABC 056 1236 DK2XY 123",
       true,
       {{"1?/5", 1, two_good, 0.65, -1, 0.4, 0.777, "QTC_BLOCK", ""}}},
      {"QTC 3/? 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045",
       true,
       {{"3/?",
         1,
         {"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OK1AB 045"},
         0.65,
         -1,
         0.6,
         0.81,
         "QTC_BLOCK",
         ""}}},
      {four_same,
       true,
       {{"5/4",
         1,
         {"1234 DL1ABC 056", "1236 DL1ABC 057", "1240 DL1ABC 058", "1241 DL1ABC 059"},
         0.85,
         0.24,
         1.0,
         0.45,
         "UNSICHERER_QTC_BLOCK",
         ""}}},
      {four_same_lines, true, {}},
      {three_regions,
       true,
       {{"1/2", 1, two_good, 0.85, -1, 1.0, -1, "QTC_BLOCK", ""},
        {"2/2", 3, {"1310 SP3XYZ 7", "1312 G4ABC 88"}, 0.85, -1, 1.0, -1, "QTC_BLOCK", ""}}},
      {three_regions,
       false,
       {{"1/2", 1, two_good, 0.85, -1, 1.0, -1, "QTC_BLOCK", ""},
        {"2/2", 2, {"1310 SP3XYZ 7", "1312 G4ABC 88"}, 0.85, -1, 1.0, -1, "QTC_BLOCK", ""}}},
      {"QTC 1/0 1234 DL1ABC 056 1236 DK2XY 123", true, {}},
      {"QTC 2/2 1234 DL1ABC 1236 DK2XY 123", true, {}},
      {glued,
       true,
       {{"4/3",
         1,
         {"1234 DL1ABC 056", "1206 DK2XY1T3 ?", "1240 OE1A 045"},
         0.85,
         0.69,
         1.0,
         0.756,
         "QTC_BLOCK",
         ""}}},
      {glued,
       false,
       {{"4/3",
         1,
         {"1234 DL1ABC 056", "1206 DK2XY1T3 ?"},
         0.85,
         0.6,
         0.667,
         0.662,
         "UNSICHERER_QTC_BLOCK",
         ""}}},
      {"", true, {}},
      {"CQ CQ DE DL1ABC DL1ABC K", true, {}},
  };
  for (const auto& c : cases) {
    const std::string where = (c.rescue ? "rescue: " : "legacy: ") + c.text;
    const auto blocks = parse_qtc_blocks(c.text, 0.85, c.rescue);
    ASSERT_EQ(blocks.size(), c.blocks.size()) << where;
    for (size_t i = 0; i < blocks.size(); ++i) expect_block(blocks[i], c.blocks[i], where);
  }
}

// Calls written only in digits and cut letters (UA3A, 9A1A, DA0T) next to four-digit serials:
// the strict mode cannot take such a call, and the tokens around it read as times (UA3A as
// 21:31, a serial 1002 as 10:02). The time of the following line is the one just before its
// call, so legacy mode drops only the cut-shape lines and rescue mode keeps every line as sent.
TEST(QtcParser, LastLineAloneOnlyWhereAsked) {
  const struct {
    std::string text;
    bool rescue, last_line;
    std::vector<std::string> entries;  // empty: no block
  } cases[] = {
      // The recording ends after the group's first line, or after "TU".
      {"QTC 20/4 2114 DL3XQ 33", true, true, {"2114 DL3XQ 33"}},
      {"VVV QTC 20/4 2114 DL3XQ 33 TU", true, true, {"2114 DL3XQ 33"}},
      // Not asked for, or in legacy mode: rejected as before.
      {"QTC 20/4 2114 DL3XQ 33", true, false, {}},
      {"QTC 20/4 2114 DL3XQ 33", false, true, {}},
      // More after the line (a cut-off second line), no serial, or a damaged marker.
      {"QTC 20/4 2114 DL3XQ 33 2116", true, true, {}},
      {"QTC 20/4 2114 DL3XQ", true, true, {}},
      {"GTC 20/4 2114 DL3XQ 33", true, true, {}},
      // A later header: the line is not at the end of the recording.
      {"QTC 20/4 2114 DL3XQ 33 QTC 21/2 2120 OK1AB 17 2122 SP2X 44", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BlockPtr> blocks = parse_qtc_blocks(c.text, 0.85, c.rescue, c.last_line);
    std::erase_if(blocks, [](const BlockPtr& b) { return b->group != "20"; });
    if (c.entries.empty()) {
      EXPECT_TRUE(blocks.empty());
      continue;
    }
    ASSERT_EQ(blocks.size(), 1u);
    std::vector<std::string> entries;
    for (const auto& entry : blocks[0]->entries) entries.push_back(entry->display());
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(blocks[0]->rescue_reason, "SINGLE_LAST_LINE");
    EXPECT_EQ(blocks[0]->completeness, 0.25);
  }
}

TEST(QtcParser, CutShapeCallsLeaveTheirNeighboursIntact) {
  struct Case {
    std::string text;
    std::vector<std::string> legacy;  // entries of the one block, as displayed
    std::vector<std::string> rescue;
  };
  const Case cases[] = {
      // Cut-shape call with a four-digit serial in the middle of a group.
      {"QTC 7/5 0012 DL1ABC 1001 0015 OK1AB 17 0021 9A1A 1002 0025 YU1EA 14 0031 SP3XYZ 33",
       {"0012 DL1ABC 1001", "0015 OK1AB 17", "0025 YU1EA 14", "0031 SP3XYZ 33"},
       {"0012 DL1ABC 1001", "0015 OK1AB 17", "0021 9A1A 1002", "0025 YU1EA 14", "0031 SP3XYZ 33"}},
      // At the start of a group, the call itself reading as a time; and after a four-digit serial.
      {"QTC 3/4 1402 UA3A 1017 1404 DL1ABC 22 1407 OE1DA 1130 1409 SP9XCN 4",
       {"1404 DL1ABC 22", "1409 SP9XCN 4"},
       {"1402 UA3A 1017", "1404 DL1ABC 22", "1407 OE1DA 1130", "1409 SP9XCN 4"}},
      {"QTC 22/4 1501 DA0T 1411 1502 F5IN 1948 1504 UA9AA 2130 1506 G4BUO 12",
       {"1502 F5IN 1948", "1506 G4BUO 12"},
       {"1501 DA0T 1411", "1502 F5IN 1948", "1504 UA9AA 2130", "1506 G4BUO 12"}},
      // Two in a row, then one at the end of the group whose serial reads as a time.
      {"QTC 9/5 1300 E74A 1002 1301 DD2D 1003 1302 DL1ABC 5 1303 DK2XY 6 1305 OT4A 1500",
       {"1302 DL1ABC 5", "1303 DK2XY 6"},
       {"1300 E74A 1002", "1301 DD2D 1003", "1302 DL1ABC 5", "1303 DK2XY 6", "1305 OT4A 1500"}},
      // Short serials: the cut-shape call alone reads as a time (UT1G as 20:17). A three-letter
      // cut-shape call (G4A) is too short to be a call in either mode; its line is lost.
      {"QTC 4/4 0810 UT1G 7 0812 DL1ABC 8 0815 G4A 9 0817 DK2XY 10",
       {"0812 DL1ABC 8", "0817 DK2XY 10"},
       {"0810 UT1G 7", "0812 DL1ABC 8", "0817 DK2XY 10"}},
  };
  for (const auto& c : cases) {
    for (const bool rescue : {false, true}) {
      SCOPED_TRACE((rescue ? "rescue: " : "legacy: ") + c.text);
      const auto& want = rescue ? c.rescue : c.legacy;
      const auto blocks = parse_qtc_blocks(c.text, 0.85, rescue);
      ASSERT_EQ(blocks.size(), 1u);
      std::vector<std::string> got;
      for (const auto& entry : blocks[0]->entries) {
        got.push_back(entry->display());
        const bool cut_shape = entry->call.find_first_not_of("0123456789TOAUVEGDN") == std::string::npos;
        EXPECT_EQ(entry->rescue_reason, rescue && cut_shape ? "CUT_NUMBER_CALL_SHAPE" : "") << entry->call;
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Every QTC series of a real contest log, sent as the operator received it. About one line in
// thirty carries a cut-shape call; whatever a mode cannot read must be lost alone, never shift
// or mis-time the lines around it.
TEST(QtcParser, RealLogSeriesReadAsSent) {
  BRIMVALE_REQUIRE_REALDATA();
  std::ifstream log(testing::realdata_dir() / "logs" / "kd4d_2025_wae-cw_OM2VL.log");
  ASSERT_TRUE(log.good());
  struct Series {
    std::string key;  // date, series and sending station
    std::string header;
    std::vector<std::vector<std::string>> lines;  // time, call, serial
  };
  std::vector<Series> all;
  for (std::string line; std::getline(log, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string field; in >> field;) f.push_back(field);
    if (f.size() != 11 || f[0] != "QTC:") continue;
    const std::string key = f[3] + " " + f[6] + " " + f[7];
    if (all.empty() || all.back().key != key) all.push_back({key, f[6], {}});
    all.back().lines.push_back({f[8], f[9], f[10]});
  }
  ASSERT_GT(all.size(), 250u);

  int cut_shape_lines = 0;
  for (const Series& series : all) {
    std::string text = "QTC " + series.header;
    for (const auto& l : series.lines) text += " " + l[0] + " " + l[1] + " " + l[2];
    const int count = std::stoi(series.header.substr(series.header.find('/') + 1));
    for (const bool rescue : {false, true}) {
      SCOPED_TRACE((rescue ? "rescue: " : "legacy: ") + text);
      std::vector<std::string> want;
      for (const auto& l : series.lines) {
        if (static_cast<int>(want.size()) < count && plausible_call(l[1], rescue))
          want.push_back(l[0] + " " + l[1] + " " + l[2]);
        if (rescue && !plausible_call(l[1], false) && plausible_call(l[1], true)) ++cut_shape_lines;
      }
      std::vector<std::string> got;
      for (const auto& block : parse_qtc_blocks(text, 0.85, rescue))
        for (const auto& entry : block->entries) got.push_back(entry->display());
      // Fewer than two readable lines make no block (a single line only for a one-line series).
      if (want.size() >= 2 || !got.empty()) EXPECT_EQ(got, want);
    }
  }
  EXPECT_GT(cut_shape_lines, 50);
}

TEST(QtcParser, EntryFieldsAndReasons) {
  auto blocks = parse_qtc_blocks("QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OE1A 045");
  ASSERT_EQ(blocks.size(), 1u);
  const auto& entries = blocks[0]->entries;
  EXPECT_EQ(entries[0]->rescue_reason, "");
  EXPECT_EQ(entries[2]->rescue_reason, "CUT_NUMBER_CALL_SHAPE");
  EXPECT_EQ(entries[2]->confidence, 0.85);

  // The glued example: the second entry keeps its cut-letter call, with the "?" penalty.
  blocks = parse_qtc_blocks("QTC 4/3 1234DL1ABC 056 12T6 DK2XY1T3 ? 1240 OE1A 045");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->entries[1]->confidence, 0.75);
  EXPECT_EQ(blocks[0]->entries[2]->rescue_reason, "CUT_NUMBER_CALL_SHAPE");

  blocks = parse_qtc_blocks("QTC 4/3 1234DL1ABC 056 12T6 DK2XY1T3 ? 1240 OE1A 045", 0.85, false);
  ASSERT_EQ(blocks.size(), 1u);
  for (const auto& entry : blocks[0]->entries) EXPECT_EQ(entry->confidence, 0.64);

  // Uncertain block: each entry lowered to the block confidence.
  blocks = parse_qtc_blocks("QTC 5/4 1234 DL1ABC 056 1236 DL1ABC 057 1240 DL1ABC 058 1241 DL1ABC 059");
  ASSERT_EQ(blocks.size(), 1u);
  for (const auto& entry : blocks[0]->entries) EXPECT_EQ(entry->confidence, 0.45);
}

TEST(QtcParser, HeaderNumbers) {
  // Lower-case text, cut letters in the header, leading zeros of the count vanish, the
  // group keeps its digits.
  auto blocks = parse_qtc_blocks("qtc 0T7/05 1234 dl1abc 056 1236 dk2xy 123");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->group, "007");
  EXPECT_EQ(blocks[0]->count, 5);
  EXPECT_EQ(blocks[0]->entries[0]->call, "DL1ABC");

  // A glued serial moves into the placeholder and the entry gains 0.04.
  blocks = parse_qtc_blocks("QTC 3/2 1234 DL1ABC123 ? 1236 DK2XY 045");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->entries[0]->display(), "1234 DL1ABC 123");
  // Scored on the repaired fields (no "?" left), plus 0.04 for the repair.
  EXPECT_EQ(blocks[0]->entries[0]->confidence, 0.89);
}

TEST(QtcParser, ParseEntriesSkipsAndLimits) {
  using Tokens = std::vector<std::string>;
  // Noise between fields is ignored; the count stops reading.
  auto entries =
      _parse_entries(Tokens{"1234", "PSE", "DL1ABC", "R", "056", "1236", "DK2XY", "123"}, 1, 0.85, true);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->display(), "1234 DL1ABC 056");
  // A call more than three tokens after the time is not taken.
  entries = _parse_entries(Tokens{"1234", "X", "Y", "Z", "DL1ABC", "056"}, std::nullopt, 0.85, true);
  EXPECT_TRUE(entries.empty());
  // No serial within three tokens: "?" and the next entry starts after the call.
  entries = _parse_entries(Tokens{"1234", "DL1ABC", "PSE", "K", "R", "1236", "DK2XY", "7"}, std::nullopt,
                           0.85, true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->display(), "1234 DL1ABC ?");
  EXPECT_EQ(entries[1]->index, 2);
  EXPECT_TRUE(_parse_entries(Tokens{"1234", "DL1ABC", "5"}, 0, 0.85, true).empty());
}

TEST(QtcParser, ContentConfidence) {
  EXPECT_EQ(_content_confidence({}), 0.0);
  // Chronology wraps at midnight: 2350 -> 0010 is a step of 20 minutes.
  std::vector<EntryPtr> entries = {make_entry("2350", "DL1ABC", "1", 0.85),
                                   make_entry("0010", "DK2XY", "2", 0.85)};
  EXPECT_EQ(_content_confidence(entries), 0.873);
  // A step back in time scores 0.
  entries = {make_entry("0010", "DL1ABC", "1", 0.85), make_entry("2350", "DK2XY", "2", 0.85)};
  EXPECT_EQ(_content_confidence(entries), 0.623);
  // Calls of only "?" count as one call; a largest repeat of 0.5 caps at 0.38.
  entries = {make_entry("1200", "??", "1", 0.85), make_entry("1201", "???", "2", 0.85),
             make_entry("1202", "DL1ABC", "3", 0.85), make_entry("1203", "DK2XY", "4", 0.85)};
  EXPECT_EQ(_content_confidence(entries), 0.38);
}

TEST(QtcParser, FinalizeRejections) {
  auto block = std::make_shared<QTCBlock>();
  block->group = "7";
  block->count = 1;
  block->header_confidence = 0.85;
  block->entries = {make_entry("1234", "DL1ABC", "56", 0.85, 1)};
  EXPECT_EQ(_finalize_block(block, false), nullptr);
  block->header_confidence = 0.69;  // below 0.7: no short group
  EXPECT_EQ(_finalize_block(block, true), nullptr);
  block->header_confidence = 0.7;
  block->entries[0]->confidence = 0.67;  // below 0.68
  EXPECT_EQ(_finalize_block(block, true), nullptr);
  block->entries.clear();
  EXPECT_EQ(_finalize_block(block, true), nullptr);
}

TEST(QtcParser, HostileTextParsesWithoutFailure) {
  const std::string samples[] = {
      "QTC QTC 1/ /5",
      "????? ?? ? ???",
      "QTC ?/? ???? ???? ?",
      "ÄÖÜ QTC 1/2 1234 ß DL1ABC 5",
      std::string("QTC 1/2\0 1234 DL1ABC 5", 22),
      "\xff\xfe QTC",
      "//// /// QTC/ TC/",
  };
  for (const auto& text : samples) {
    EXPECT_NO_THROW(parse_qtc_blocks(text, 0.85, true)) << text;
    EXPECT_NO_THROW(parse_qtc_blocks(text, 0.85, false)) << text;
  }
}

TEST(QtcParser, LongHeaderFragmentTextIsParsed) {
  // 50,000 characters of header fragments: many overlapping header starts that never
  // complete, and a few that do. A pathological backtracking pattern would exceed the
  // regular-expression engine's match limit and throw.
  const std::string fragments[] = {"QTC ", "QTC 1", "/ ",     "QTC 12 /",  "?TC", "QTC   ",
                                   "1/",   "TC 3",  "QTCQTC", "UTC 999/ ", "/5 ", "1234 "};
  std::string text;
  size_t i = 0;
  while (text.size() < 50000) text += fragments[(i++ * 7) % std::size(fragments)];
  text.resize(50000);
  for (bool rescue : {true, false}) {
    const auto blocks = parse_qtc_blocks(text, 0.85, rescue);
    for (const auto& block : blocks) EXPECT_FALSE(block->entries.empty());
  }
  // One long whitespace run after a marker, and a long run of group characters.
  EXPECT_TRUE(parse_qtc_blocks("QTC" + std::string(50000, ' ') + "1").empty());
  EXPECT_TRUE(parse_qtc_blocks(std::string(25000, 'T') + std::string(25000, 'C')).empty());
  EXPECT_TRUE(parse_qtc_blocks(std::string(50000, '/')).empty());
}

TEST(QtcParser, ManyTokensAreAllRead) {
  std::string text = "QTC 1/2 1234 DL1ABC 056 1236 DK2XY 123 ";
  for (int i = 0; i < 3000; ++i) text += "1240 K" + std::to_string(i) + "XY 045 ";
  const auto blocks = parse_qtc_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->entries.size(), 2u);
  // Without a header the whole text becomes one headerless block with every line.
  const auto headerless = parse_qtc_blocks(text.substr(8));
  ASSERT_EQ(headerless.size(), 1u);
  EXPECT_EQ(headerless[0]->entries.size(), 3002u);
}

}  // namespace
}  // namespace brimvale
