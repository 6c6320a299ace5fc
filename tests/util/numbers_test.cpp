/*
 * Tests fixed_text, round_to, raw_real and raw_real_json against fixed spellings. fixed_text
 * rounds the exact value of the stored double, with exact ties going to the even digit. round_to
 * must return the double that the same text parses to. raw_real gives the shortest text that reads
 * back to the same double, and raw_real_json spells non-finite values as the words the JSON writer
 * uses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brimvale/util/numbers.h"

namespace brimvale {
namespace {

struct RoundCase {
  double value;
  int decimals;
  const char* text;
};

TEST(Numbers, FixedTextRoundsTheExactDoubleTiesToEven) {
  // 12.5 and 13.5 are exact ties at zero decimals, giving 12 and 14 by the even rule. -0.125
  // rounds the same way as 0.125 and keeps its sign.
  const RoundCase cases[] = {
      {0.125, 2, "0.12"},   // exact tie -> even
      {0.375, 2, "0.38"},   // exact tie -> even
      {2.675, 2, "2.67"},   // stored double lies below the tie
      {0.8925, 3, "0.892"}, // stored double lies below the tie
      {0.0005, 3, "0.001"}, // stored double lies above the tie
      {1.0, 3, "1.000"},
      {12.5, 0, "12"},
      {13.5, 0, "14"},
      {-0.125, 2, "-0.12"},
      {1234.5678, 1, "1234.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value;
    // round_to must agree with the text: its result equals the double that std::stod parses from
    // the expected text.
    EXPECT_EQ(round_to(c.value, c.decimals), std::stod(c.text)) << c.value;
  }
}

TEST(Numbers, RawRealUsesShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},   {0.0512, "0.0512"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
      {1e16, "1e+16"},  {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {0.0, "0.0"},     {-2.5, "-2.5"},      {0.1, "0.1"},    {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},     {2.5e-07, "2.5e-07"}, {1e100, "1e+100"},
  };
  // Exponent forms carry a sign and at least two digits, and integral values keep ".0".
  // 9999999999999998.0 stays positional, while 1e16 switches to exponent form.
  for (const auto& [value, text] : cases) EXPECT_EQ(raw_real(value), text);
  // raw_real spells NaN in lower case, while raw_real_json uses the capitalised words the JSON
  // writer emits.
  EXPECT_EQ(raw_real(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(raw_real_json(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(raw_real_json(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(raw_real_json(-std::numeric_limits<double>::infinity()), "-Infinity");
}

}  // namespace
}  // namespace brimvale
