#include <gtest/gtest.h>

#include "brimvale/util/gestalt.h"

namespace brimvale {
namespace {

TEST(Gestalt, KnownRatios) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
  const Case cases[] = {
      {"DL1AB", "DL1ABC", 10.0 / 11.0},
      {"", "", 1.0},
      {"ABC", "", 0.0},
      {"ABCD", "ABCD", 1.0},
      {"ABCD", "WXYZ", 0.0},
      // Longest block "AB" first, then "D" on the right: M = 3.
      {"ABXD", "ABYD", 6.0 / 8.0},
      // Tie rule: of the two longest blocks "AB" and "CD", the earliest in `a` is taken;
      // the rest cannot match on its side, so M = 2.
      {"ABCD", "CDAB", 4.0 / 8.0},
      // Code points, not bytes.
      {"Ä1", "Ä2", 2.0 / 4.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(gestalt_similarity(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

TEST(Gestalt, TieTakesEarliestInSecondText) {
  // "A" occurs twice in b; the left part "" of a is empty, so the choice shows in what
  // remains to the right: taking b's first "A" leaves "BA" for "B" -> M = 2.
  EXPECT_DOUBLE_EQ(gestalt_similarity("AB", "ABA"), 4.0 / 5.0);
  // Taking b's first "X" leaves "YX" against "Y": M = 2 (a later "X" would lose the "Y").
  EXPECT_DOUBLE_EQ(gestalt_similarity("XY", "XYX"), 4.0 / 5.0);
}

}  // namespace
}  // namespace brimvale
