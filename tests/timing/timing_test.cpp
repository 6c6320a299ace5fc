#include "brimvale/timing/timing.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "brimvale/qtc/qtc.h"

namespace brimvale {
namespace {

using detail::_audio_span;
using detail::_call_token_matches;
using detail::_is_time;
using detail::_locate_entry;
using detail::_time_prefix;
using detail::_tokens;

// A decode laid out like the Morse decoder does it: words joined by single blanks. Word i
// is sent from i seconds to i + 0.5 seconds unless times are given.
MorseDecode decode_of(const std::vector<std::string>& texts,
                      std::vector<std::pair<double, double>> times = {}) {
  MorseDecode decoded;
  decoded.words.emplace();
  int offset = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) decoded.text += ' ';
    decoded.text += texts[i];
    const auto span = i < times.size() ? times[i] : std::make_pair(double(i), i + 0.5);
    decoded.words->push_back(
        {texts[i], span.first, span.second, offset, offset + static_cast<int>(texts[i].size())});
    offset += static_cast<int>(texts[i].size()) + 1;
  }
  return decoded;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(EntryPositions, AudioSpanAndTokens) {
  const auto decoded = decode_of({"QTC", "12/3", "1234"});
  const auto& words = *decoded.words;
  EXPECT_EQ(_audio_span(words, 0, 3), std::make_pair(0.0, 0.5));
  EXPECT_EQ(_audio_span(words, 2, 6), std::make_pair(0.0, 1.5));  // overlaps two words
  EXPECT_EQ(_audio_span(words, 3, 4), std::nullopt);              // the blank between them
  // "/" belongs to a token; a token outside every word is dropped.
  MorseDecode shifted = decoded;
  shifted.text += " 5NN";
  const auto tokens = _tokens(shifted, 0, shifted.text.size());
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1].value, "12/3");
  EXPECT_EQ(tokens[1].start, 4u);
  EXPECT_EQ(tokens[1].end, 8u);
  EXPECT_EQ(tokens[1].audio_start, 1.0);
  // A match cannot reach past the end of the section.
  const auto cut = _tokens(decoded, 4, 6);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].value, "12");
}

TEST(EntryPositions, TokenTests) {
  const QTCEntry entry = *make_entry("0234", "DL1ABC", "56");
  const std::tuple<const char*, bool, std::string> time_cases[] = {
      {"0234", true, ""},  {"T234", true, ""}, {"0234DL1ABC", true, "DL1ABC"},
      {"1234", false, ""}, {"023", false, ""}, {"O2V4DL1ABC56", true, "DL1ABC56"},
  };
  for (const auto& [value, is_time, prefix] : time_cases) {
    EXPECT_EQ(_is_time(value, entry.time), is_time) << value;
    EXPECT_EQ(_time_prefix(value, entry.time), prefix) << value;
  }
  const std::pair<const char*, bool> call_cases[] = {
      {"DL1ABC", true},   {"DL1ABC56", true}, {"DL1ABCEG", false},
      {"DL1ABC5", false}, {"DL1AB", false},   {"DL1ABCE6", true},  // cut-number serial glued on
  };
  for (const auto& [value, matches] : call_cases)
    EXPECT_EQ(_call_token_matches(value, entry), matches) << value;
}

TEST(EntryPositions, LocateEntryRules) {
  struct Case {
    std::string text;
    EntryPtr entry;
    size_t cursor;
    std::optional<std::pair<size_t, size_t>> positions;  // time and end token
  };
  const Case cases[] = {
      {"1234 DL1ABC 5", make_entry("1234", "DL1ABC", "5"), 0, {{0, 2}}},
      {"1234DL1ABC5", make_entry("1234", "DL1ABC", "5"), 0, {{0, 0}}},    // all three glued
      {"T234 DL1ABC 5", make_entry("0234", "DL1ABC", "5"), 0, {{0, 2}}},  // cut-number time
      {"1234 DL1ABC5", make_entry("1234", "DL1ABC", "5"), 0, {{0, 1}}},   // serial glued to the call
      // The matching call may come up to four tokens after the time ...
      {"1234 R R R DL1ABC 5", make_entry("1234", "DL1ABC", "5"), 0, {{0, 5}}},
      // ... else any plausible call up to three tokens after it; the serial stays unfound.
      {"1234 R DK2XY R R R 5", make_entry("1234", "DL1ABC", "5"), 0, {{0, 2}}},
      // No call near the first time: searched again at the next occurrence.
      {"1234 R R R R 1234 DL1ABC 5", make_entry("1234", "DL1ABC", "5"), 0, {{5, 7}}},
      {"1234 DL1ABC 5 1234 DL1ABC 5", make_entry("1234", "DL1ABC", "5"), 1, {{3, 5}}},
      {"1235 DL1ABC 5", make_entry("1234", "DL1ABC", "5"), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_of(split(c.text));
    const auto tokens = _tokens(decoded, 0, decoded.text.size());
    const auto located = _locate_entry(tokens, *c.entry, c.cursor);
    ASSERT_EQ(located.has_value(), c.positions.has_value()) << c.text;
    if (!located) continue;
    EXPECT_EQ(located->time_position, c.positions->first) << c.text;
    EXPECT_EQ(located->end_position, c.positions->second) << c.text;
    EXPECT_EQ(located->audio_start, tokens[c.positions->first].audio_start) << c.text;
    EXPECT_EQ(located->audio_end, tokens[c.positions->second].audio_end) << c.text;
  }
}

TEST(EntryPositions, ParsedBlockGetsWordSpans) {
  // Word i runs from i to i + 0.5 s (plus a fraction that rounding to three decimals drops).
  const auto texts = split("VVV QTC 12/3 1234 DL1ABC 5 1236 DK2XY 123 1240 OE1A 045 K");
  std::vector<std::pair<double, double>> times;
  for (size_t i = 0; i < texts.size(); ++i) times.emplace_back(i + 0.00049, i + 0.50051);
  const auto decoded = decode_of(texts, times);
  const auto blocks = parse_qtc_blocks(decoded.text, 0.85, true);
  ASSERT_EQ(blocks.size(), 1u);
  attach_audio_positions(decoded, blocks, true);
  const auto& block = *blocks[0];
  EXPECT_EQ(block.header_audio_start_sec, 1.0);
  EXPECT_EQ(block.header_audio_end_sec, 2.501);
  const std::pair<double, double> expected[] = {{3.0, 5.501}, {6.0, 8.501}, {9.0, 11.501}};
  ASSERT_EQ(block.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(block.entries[i]->audio_start_sec, expected[i].first) << i;
    EXPECT_EQ(block.entries[i]->audio_end_sec, expected[i].second) << i;
  }
  EXPECT_EQ(block.audio_start_sec, 1.0);
  EXPECT_EQ(block.audio_end_sec, 11.501);
}

TEST(EntryPositions, CursorNeverReusesTokensAndSkipsMissingEntries) {
  const auto decoded = decode_of(split("QTC 1/3 1234 DL1ABC 5 1234 DL1ABC 6 1240 OK1AB 7"));
  auto block = std::make_shared<QTCBlock>();
  block->group = "1";
  block->count = 3;
  block->block_index = 1;
  // The second entry is nowhere in the text: the third is searched from the same point.
  block->entries = {make_entry("1234", "DL1ABC", "5"), make_entry("2222", "SP3XYZ", "9"),
                    make_entry("1234", "DL1ABC", "6"), make_entry("1240", "OK1AB", "7")};
  attach_audio_positions(decoded, {block}, true);
  EXPECT_EQ(block->entries[0]->audio_start_sec, 2.0);
  EXPECT_FALSE(block->entries[1]->audio_start_sec.has_value());
  EXPECT_FALSE(block->entries[1]->audio_end_sec.has_value());
  EXPECT_EQ(block->entries[2]->audio_start_sec, 5.0);  // not the first 1234 again
  EXPECT_EQ(block->entries[2]->audio_end_sec, 7.5);
  EXPECT_EQ(block->entries[3]->audio_start_sec, 8.0);
  EXPECT_EQ(block->audio_start_sec, 0.0);
  EXPECT_EQ(block->audio_end_sec, 10.5);
}

TEST(EntryPositions, HeaderIndexFollowsTheModesMatches) {
  // In rescue mode "UTC 7/2" is header 1 and "QTC 8/2" header 2; in legacy mode only the
  // latter matches and is header 1. Each block is searched only in its own section.
  const auto decoded =
      decode_of(split("UTC 7/2 1234 DL1ABC 5 1236 DK2XY 6 QTC 8/2 1234 DL1ABC 7 1236 DK2XY 8"));
  for (bool rescue : {true, false}) {
    const auto blocks = parse_qtc_blocks(decoded.text, 0.85, rescue);
    ASSERT_EQ(blocks.size(), rescue ? 2u : 1u);
    attach_audio_positions(decoded, blocks, rescue);
    const auto& last = *blocks.back();
    EXPECT_EQ(last.block_index, rescue ? 2 : 1);
    EXPECT_EQ(last.header_audio_start_sec, 8.0) << rescue;
    EXPECT_EQ(last.entries[0]->audio_start_sec, 10.0) << rescue;
    EXPECT_EQ(last.entries[0]->audio_end_sec, 12.5) << rescue;
  }
}

TEST(EntryPositions, BlocksWithoutUsableHeader) {
  const auto decoded = decode_of(split("1234 DL1ABC 5 1236 DK2XY 6 1240 OK1AB 7 1241 SP3XYZ 8"));
  const auto blocks = parse_qtc_blocks(decoded.text, 0.85, true);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_FALSE(blocks[0]->explicit_header);
  attach_audio_positions(decoded, blocks, true);
  EXPECT_FALSE(blocks[0]->header_audio_start_sec.has_value());
  EXPECT_EQ(blocks[0]->audio_start_sec, 0.0);
  EXPECT_EQ(blocks[0]->audio_end_sec, 11.5);

  // An index beyond the header matches searches the whole text without header positions.
  auto stray = std::make_shared<QTCBlock>();
  stray->block_index = 4;
  stray->entries = {make_entry("1240", "OK1AB", "7")};
  attach_audio_positions(decoded, {stray}, true);
  EXPECT_FALSE(stray->header_audio_end_sec.has_value());
  EXPECT_EQ(stray->audio_start_sec, 6.0);
  EXPECT_EQ(stray->audio_end_sec, 8.5);
}

TEST(EntryPositions, NothingLocatedLeavesEverythingAbsent) {
  // The header "QTC 1/2" lies outside every word (the words cover other characters only).
  MorseDecode decoded;
  decoded.text = "QTC 1/2 R";
  decoded.words = std::vector<MorseWord>{{"R", 3.0, 3.2, 8, 9}};
  auto block = std::make_shared<QTCBlock>();
  block->group = "1";
  block->count = 2;
  block->block_index = 1;
  block->entries = {make_entry("1234", "DL1ABC", "5")};
  attach_audio_positions(decoded, {block}, true);
  EXPECT_FALSE(block->header_audio_start_sec || block->audio_start_sec || block->audio_end_sec ||
               block->entries[0]->audio_start_sec);

  // No words at all (absent or empty): nothing is touched.
  const auto full = decode_of(split("QTC 1/2 1234 DL1ABC 5 1236 DK2XY 6"));
  for (auto words : {std::optional<std::vector<MorseWord>>{}, std::optional(std::vector<MorseWord>{})}) {
    MorseDecode wordless = full;
    wordless.words = words;
    const auto blocks = parse_qtc_blocks(wordless.text);
    ASSERT_EQ(blocks.size(), 1u);
    attach_audio_positions(wordless, blocks, true);
    EXPECT_FALSE(blocks[0]->audio_start_sec || blocks[0]->header_audio_start_sec ||
                 blocks[0]->entries[0]->audio_start_sec);
  }
}

TEST(EntryPositions, UnorderedWordsGiveTheSameSpans) {
  // Words listed out of text order take the slow path and must agree with the spans rule.
  const auto decoded = decode_of(split("QTC 1/2 1234 DL1ABC 5 1236 DK2XY 6"));
  MorseDecode reversed;
  reversed.text = decoded.text;
  reversed.words = std::vector<MorseWord>(decoded.words->rbegin(), decoded.words->rend());
  const auto a = parse_qtc_blocks(decoded.text);
  const auto b = parse_qtc_blocks(reversed.text);
  attach_audio_positions(decoded, a, true);
  attach_audio_positions(reversed, b, true);
  EXPECT_EQ(a[0]->entries[1]->audio_start_sec, b[0]->entries[1]->audio_start_sec);
  EXPECT_EQ(a[0]->entries[1]->audio_end_sec, b[0]->entries[1]->audio_end_sec);
  EXPECT_EQ(b[0]->entries[1]->audio_start_sec, 5.0);
}

}  // namespace
}  // namespace brimvale
