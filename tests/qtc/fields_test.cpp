/*
 * Tests the QTC field helpers: number normalization, time and call plausibility, call scoring,
 * splitting glued call and serial text, entry confidence, minute conversion and the header
 * pattern. Most tests are tables of inputs run through one helper, each failure tagged with its
 * input. The last test builds a hand-written version of the header rule and checks
 * header_pattern's find_all against it on 20,000 random strings in both rescue and legacy modes,
 * comparing positions and the marker, group and count captures.
 */
#include <gtest/gtest.h>

#include <random>

#include "brimvale/qtc/qtc.h"

namespace brimvale {
namespace {

using detail::_entry_confidence;
using detail::_expand_glued_tokens;
using detail::_minutes;
using detail::_normalize_header_number;

// Each row pairs raw text with the digits expected; an empty optional means the helper must refuse
// the text, as for the call "DL1ABC", whitespace only, or "1 2" with an inner space.
TEST(QtcFields, NormalizeNumber) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"1T3", "103"}, {" 5nn ", "599"}, {"OE1A", "0511"}, {"12?4", "12?4"},           {"DL1ABC", {}},
      {"X5", {}},     {"", {}},         {"   ", {}},      {"TOAUVEGDN", "001235789"}, {"4", "4"},
      {"1 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_number(c.value), c.expected) << c.value;
}

TEST(QtcFields, NormalizeHeaderNumber) {
  const std::pair<const char*, const char*> cases[] = {{"1O", "10"},   {"A", "1"},   {"1B", "1?"},
                                                       {"XYZ", "???"}, {"?5", "?5"}, {"", ""}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(_normalize_header_number(value), expected) << value;
}

// Rows with a "?" are expected to pass even where the readable digits are out of range ("99?9"),
// while a fully readable "2400" or "0060" fails, and so do lengths three and five.
TEST(QtcFields, PlausibleTime) {
  const std::pair<const char*, bool> cases[] = {
      {"2359", true},  {"0000", true}, {"2400", false}, {"0060", false}, {"123", false},
      {"12A4", false}, {"2?59", true}, {"99?9", true},  {"????", true},  {"12345", false}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(plausible_time(value), expected) << value;
}

// Every value is checked in both modes; the rescue column accepts short shapes such as "OE1A" or
// "9A1A" that the legacy column rejects, and both accept " dl1abc " with spaces and lower case.
TEST(QtcFields, PlausibleCallInBothModes) {
  struct Case {
    const char* value;
    bool rescue;
    bool legacy;
  };
  const Case cases[] = {
      {"DL1ABC", true, true}, {"DL1ABC/P", true, true}, {"OE1A", true, false},
      {"9A1A", true, false},  {"GD4A", true, false},    {"DA0?", true, false},
      {"5NN", false, false},  {"TT5", false, false},    {"EA5", false, false},
      {"?A1", false, false},  {"ABC", false, false},    {"AB?C", true, true},
      {"1234", false, false}, {" dl1abc ", true, true}, {"DL-1ABC", false, false},
      {"TOAD", false, false},  // cut letters only, no digit
      {"EA55", false, false},  // no digit between letters, no "?", starts with a letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plausible_call(c.value, true), c.rescue) << c.value;
    EXPECT_EQ(plausible_call(c.value, false), c.legacy) << c.value;
  }
}

TEST(QtcFields, CallQuality) {
  const std::pair<const char*, double> cases[] = {{"DL1ABC", 1.0},
                                                  {"AB?C", 0.9},
                                                  {"DL1ABC12", 0.7},
                                                  {"OH0/DL1ABC/P", 0.85},
                                                  {"ABC", 0.0},
                                                  {"1234", 0.0},
                                                  {"D????1AB", 0.65},  // "?" penalty capped at 0.35
                                                  {"DL1ABC1234", 1.0 - 0.06 * 2 - 0.3},
                                                  {"VERYLONGCALL1XY", 1.0 - 0.025 * 3}};
  // EXPECT_DOUBLE_EQ allows four ulps, so rows written as arithmetic such as 1.0 - 0.06 * 2 - 0.3
  // need not round to the very double the helper computes.
  for (const auto& [value, expected] : cases) EXPECT_DOUBLE_EQ(call_quality(value), expected) << value;
}

TEST(QtcFields, SplitGluedCallSerial) {
  struct Case {
    const char* call;
    const char* serial;
    bool rescue;
    const char* call_out;
    const char* serial_out;
    bool repaired;
  };
  // In these rows a glued serial is split off only when the separate serial is "0" or "?"; with
  // "5" the call text is left whole and repaired stays false.
  const Case cases[] = {
      {"DL1ABC123", "0", true, "DL1ABC", "123", true},
      {"DL1ABC123", "?", true, "DL1ABC", "123", true},
      {"DL1ABC123", "5", true, "DL1ABC123", "5", false},
      {"DL1ABC1", "?", true, "DL1ABC1", "?", false},
      {"OE1A123", "?", true, "OE1A", "123", true},
      {"OE1A123", "?", false, "OE1A123", "?", false},
      {"dl1abc12", "0", true, "DL1ABC", "12", true},
      {"dl1abc", "0", true, "dl1abc", "0", false},            // unchanged text is not upper-cased
      {"DL1ABC12345", "?", true, "DL1ABC12345", "?", false},  // candidate call ends in a digit
      {"12345", "?", true, "12345", "?", false},              // nothing before the digits
  };
  for (const auto& c : cases) {
    const auto split = split_glued_call_serial(c.call, c.serial, c.rescue);
    EXPECT_EQ(split.call, c.call_out) << c.call;
    EXPECT_EQ(split.serial, c.serial_out) << c.call;
    EXPECT_EQ(split.repaired, c.repaired) << c.call;
  }
}

TEST(QtcFields, EntryConfidence) {
  struct Case {
    const char* time;
    const char* call;
    const char* serial;
    double base;
    double expected;
  };
  const Case cases[] = {
      {"1234", "DL1ABC", "056", 0.85, 0.85},    {"12?4", "DL1ABC", "056", 0.85, 0.75},
      {"1234", "DL1ABC12", "056", 0.85, 0.775}, {"2460", "DL1ABC", "056", 0.85, 0.6},
      {"1234", "ABC", "0X", 0.85, 0.4},         {"????", "????", "??", 0.85, 0.05},
      {"1234", "DL1ABC", "056", 1.0, 0.99},     {"1234", "DL1ABC", "", 0.85, 0.65},
  };
  // EXPECT_EQ compares doubles exactly, so each result must equal its literal bit for bit: "12?4"
  // at base 0.85 must give 0.75, and a clean entry at base 1.0 gives 0.99.
  for (const auto& c : cases)
    EXPECT_EQ(_entry_confidence(c.time, c.call, c.serial, c.base), c.expected)
        << c.time << " " << c.call << " " << c.serial;
}

TEST(QtcFields, ExpandGluedTokens) {
  using Tokens = std::vector<std::string>;
  struct Case {
    Tokens tokens;
    bool rescue;
    Tokens expected;
  };
  // The rows agree with the other helpers: "2460DL1ABC" stays whole as 2460 fails plausible_time,
  // and "1234OE1A" splits only in rescue mode, where OE1A is a plausible call.
  const Case cases[] = {
      {{"1234DL1ABC"}, true, {"1234", "DL1ABC"}},
      {{"12T6DK2XY"}, true, {"12T6", "DK2XY"}},
      {{"1234"}, true, {"1234"}},
      {{"2460DL1ABC"}, true, {"2460DL1ABC"}},
      {{"1234OE1A"}, true, {"1234", "OE1A"}},
      {{"1234OE1A"}, false, {"1234OE1A"}},
      // One pass: the parts are not examined again.
      {{"QTC", "12341234DL1ABC", "5"}, true, {"QTC", "1234", "1234DL1ABC", "5"}},
      {{"1234DL1ABC", "1236DK2XY"}, true, {"1234", "DL1ABC", "1236", "DK2XY"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_expand_glued_tokens(c.tokens, c.rescue), c.expected);
}

TEST(QtcFields, Minutes) {
  EXPECT_EQ(_minutes("0000"), 0);
  EXPECT_EQ(_minutes("2359"), 1439);
  // 12 * 60 + 34 = 754; a "?", a length of two or the hour 24 all give nullopt.
  EXPECT_EQ(_minutes("1234"), 754);
  EXPECT_EQ(_minutes("12?4"), std::nullopt);
  EXPECT_EQ(_minutes("2460"), std::nullopt);
  EXPECT_EQ(_minutes("12"), std::nullopt);
}

// Each match is flattened to "marker|group|count", so a row lists find_all's matches in order and
// an empty list means no match at all.
TEST(QtcFields, HeaderMatchingSemantics) {
  struct Case {
    const char* text;
    bool rescue;
    std::vector<std::string> headers;  // marker|group|count of every match
  };
  const Case cases[] = {
      {"QTC 1/51234", true, {"QTC|1|51"}},
      {"UTC 12/3", true, {"UTC|12|3"}},
      {"UTC 12/3", false, {}},
      {"QTC12/10", true, {"QTC|12|10"}},
      {"QTC 123 / 45", true, {"QTC|123|45"}},
      // Greedy with backtracking: the group gives back characters so that "/" can follow.
      {"QTC1234/5", true, {}},
      {"XQTC 7/2", true, {"QTC|7|2"}},   // no word boundary needed
      {"QTCTC 7/2", true, {"CTC|7|2"}},  // the search resumes inside the failed "QTC"
      {"QTCTC 7/2", false, {}},
      {"?TC\n5\t/\t10 QTC 6/1", true, {"?TC|5|10", "QTC|6|1"}},
      {"QTC QTC 1/ /5", true, {}},  // the count needs a character after the slash
      {"QTC QTC 1/5", true, {"QTC|1|5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& m : header_pattern(c.rescue).find_all(c.text)) {
      found.push_back(std::string(m.group("marker")) + "|" + std::string(m.group("group")) + "|" +
                      std::string(m.group("count")));
    }
    EXPECT_EQ(found, c.headers) << c.text;
  }
}

}  // namespace
}  // namespace brimvale

namespace brimvale {
namespace {

// The header rule spelled out by hand: leftmost start; "QTC" before the one-letter marker;
// every repetition greedy, giving back one character at a time until the rest matches.
struct HandMatch {
  size_t start, end;
  std::string marker, group, count;
};

// Scans start positions from the left and, after a match, resumes at its end, so matches never
// overlap; a match spans at least five characters, so the scan always moves on.
std::vector<HandMatch> hand_header_matches(const std::string& text, bool rescue) {
  // Whitespace as in the C locale: space and '\t' through '\r'.
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto is_field = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '?'; };
  // Length of the run of predicate characters from at, capped at most and at the end of the text.
  auto run = [&](size_t at, auto predicate, size_t most) {
    size_t n = 0;
    while (at + n < text.size() && n < most && predicate(text[at + n])) ++n;
    return n;
  };
  auto try_at = [&](size_t start) -> std::optional<HandMatch> {
    std::vector<size_t> marker_ends;
    // In rescue mode "QTC" also passes the second test and is pushed twice; the repeat has the
    // same marker end and cannot change the result.
    if (text.compare(start, 3, "QTC") == 0) marker_ends.push_back(start + 3);
    if (rescue && start + 3 <= text.size() &&
        ((text[start] >= 'A' && text[start] <= 'Z') || text[start] == '?') &&
        text.compare(start + 1, 2, "TC") == 0)
      marker_ends.push_back(start + 3);
    for (size_t marker_end : marker_ends) {
      // Counting down with s1-- > 0 visits run, run-1, ..., 0, greedy with backtracking; a shorter
      // run leaves whitespace before the group, which fails is_field, so only the full run can
      // lead to a match.
      for (size_t s1 = run(marker_end, is_space, SIZE_MAX) + 1; s1-- > 0;) {
        const size_t g = marker_end + s1;
        // Group of one to three field characters, longest first; with no field character the loop
        // body never runs. "QTC1234/5" fails because "123" is followed by '4', not a slash.
        for (size_t gl = run(g, is_field, 3); gl >= 1; --gl) {
          for (size_t s2 = run(g + gl, is_space, SIZE_MAX) + 1; s2-- > 0;) {
            const size_t slash = g + gl + s2;
            if (slash >= text.size() || text[slash] != '/') continue;
            for (size_t s3 = run(slash + 1, is_space, SIZE_MAX) + 1; s3-- > 0;) {
              const size_t c = slash + 1 + s3;
              // The count takes the longest one or two field characters without backtracking,
              // since nothing after it must match; "QTC 1/51234" yields count "51".
              const size_t cl = run(c, is_field, 2);
              if (cl >= 1) {
                // The marker is the three characters at start as written, so a damaged "?TC" or
                // "CTC" is reported unchanged.
                return HandMatch{start, c + cl, text.substr(start, 3), text.substr(g, gl),
                                 text.substr(c, cl)};
              }
            }
          }
        }
      }
    }
    return std::nullopt;
  };
  std::vector<HandMatch> out;
  for (size_t at = 0; at < text.size();) {
    if (auto m = try_at(at)) {
      at = m->end;
      out.push_back(*m);
    } else {
      ++at;
    }
  }
  return out;
}

TEST(QtcFields, HeaderPatternAgreesWithTheHandWrittenRule) {
  // Strings of up to 24 characters from marker letters, digits, '?', '/', space and newline make
  // header fragments frequent; the fixed seed makes any failure reproducible.
  const std::string alphabet = "QTCUX19/ ?\n";
  std::mt19937 generator(11);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 24);
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text;
    for (size_t n = length(generator); n > 0; --n) text.push_back(alphabet[pick(generator)]);
    for (bool rescue : {true, false}) {
      const auto want = hand_header_matches(text, rescue);
      const auto got = header_pattern(rescue).find_all(text);
      // ASSERT stops at the first disagreement and prints the text so the case can be replayed.
      ASSERT_EQ(got.size(), want.size()) << text;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].start(), want[i].start) << text;
        ASSERT_EQ(got[i].end(), want[i].end) << text;
        ASSERT_EQ(got[i].group("marker"), want[i].marker) << text;
        ASSERT_EQ(got[i].group("group"), want[i].group) << text;
        ASSERT_EQ(got[i].group("count"), want[i].count) << text;
      }
    }
  }
}

}  // namespace
}  // namespace brimvale
