#include "brimvale/morse/morse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {
namespace {

constexpr double kUnit = 0.05;  // 24 WPM; exactly the grid value 50 / 1000.0

void add(std::vector<KeyingRun>& runs, bool key_down, double units) {
  runs.push_back({key_down, units * kUnit});
}

// Ideal keying of patterns: characters separated by ' ', words by " / ", e.g. "--.- - / ..".
// Written without the decoder's table so the two cannot share a mistake.
// The default lead and tail (1 s) are longer than any gap the unit estimate looks at.
std::vector<KeyingRun> ideal_runs(std::string_view patterns, double lead_units = 20.0,
                                  double tail_units = 20.0) {
  std::vector<KeyingRun> runs;
  add(runs, false, lead_units);
  bool in_character = false;
  double pending_gap = 0.0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const char c = patterns[i];
    if (c == '/') {
      pending_gap = 7.0;
      in_character = false;
    } else if (c == ' ') {
      if (pending_gap < 3.0) pending_gap = 3.0;
      in_character = false;
    } else {
      if (in_character) {
        add(runs, false, 1.0);
      } else if (pending_gap > 0.0) {
        add(runs, false, pending_gap);
      }
      add(runs, true, c == '.' ? 1.0 : 3.0);
      in_character = true;
      pending_gap = 0.0;
    }
  }
  add(runs, false, tail_units);
  return runs;
}

std::vector<KeyingRun> concat(std::vector<KeyingRun> a, const std::vector<KeyingRun>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::string_view kParis = ".--. .- .-. .. ...";

TEST(TimingCost, WeighsGapsLessAndCapsLongPauses) {
  // On: 1.0 and 3.2 units; off: 1, 3, 8 units and a 40-unit pause that costs only 1.0.
  const double cost = detail::_timing_cost(0.05, {0.05, 0.16}, {0.05, 0.15, 0.40, 2.0});
  EXPECT_NEAR(cost, 0.1220073995, 1e-9);
  // Without key-up durations the gap weight still counts once in the denominator.
  EXPECT_NEAR(detail::_timing_cost(0.05, {0.16}, {}), (0.2 / 3) * (0.2 / 3) / 1.45, 1e-15);
  EXPECT_TRUE(std::isinf(detail::_timing_cost(0.05, {}, {0.05})));
}

TEST(EstimateUnit, IdealKeyingGivesItsUnitWithFullConfidence) {
  std::vector<double> on;
  std::vector<double> off;
  for (const KeyingRun& run : ideal_runs("-- ..- / .-. -.-- / -.--. .-.-.")) {
    (run.key_down ? on : off).push_back(run.duration_sec);
  }
  const auto [unit, confidence] = estimate_unit(on, off);
  EXPECT_DOUBLE_EQ(unit, 0.05);
  EXPECT_NEAR(confidence, 1.0, 1e-12);
}

TEST(EstimateUnit, DefaultWithoutUsableKeyDown) {
  struct Case {
    std::vector<double> on;
    bool usable;
  };
  const Case cases[] = {
      {{}, false},
      {{0.0079, 0.2501, 0.4}, false},
      {{0.008}, true},
      {{0.25}, true},
  };
  for (const Case& c : cases) {
    const auto [unit, confidence] = estimate_unit(c.on, {0.05, 0.15});
    if (c.usable) {
      EXPECT_GT(confidence, 0.0) << c.on.front();
    } else {
      EXPECT_EQ(unit, 0.06);
      EXPECT_EQ(confidence, 0.0);
    }
  }
}

TEST(EstimateUnit, OutOfRangeGapsAreIgnored) {
  // Gaps shorter than 6 ms or longer than 0.6 s do not enter the cost.
  const std::vector<double> on = {0.05, 0.15, 0.05};
  EXPECT_EQ(estimate_unit(on, {0.05}), estimate_unit(on, {0.05, 0.0059, 0.61, 3.0}));
  EXPECT_NE(estimate_unit(on, {0.05}), estimate_unit(on, {0.05, 0.6}));
}

TEST(EstimateUnit, EqualCostKeepsTheSmallerUnit) {
  // These two durations cost exactly the same at 22 ms (as dashes) and at 66 ms (as dots).
  const std::vector<double> on = {0.045078, 0.078078};
  const double at_22 = detail::_timing_cost(0.022, on, {});
  ASSERT_EQ(at_22, detail::_timing_cost(0.066, on, {}));
  for (int ms = 23; ms <= 75; ++ms) {
    if (ms != 66) {
      ASSERT_GT(detail::_timing_cost(ms / 1000.0, on, {}), at_22) << ms;
    }
  }
  EXPECT_EQ(estimate_unit(on, {}).first, 0.022);
}

TEST(DecodeRuns, EmptyOrSpikeOnlyInputGivesNoWords) {
  for (const auto& runs :
       {std::vector<KeyingRun>{}, std::vector<KeyingRun>{{false, 1.0}, {true, 0.005}, {false, 1.0}}}) {
    const MorseDecode decoded = decode_runs(runs);
    EXPECT_EQ(decoded.text, "");
    ASSERT_TRUE(decoded.words.has_value());
    EXPECT_TRUE(decoded.words->empty());
    EXPECT_EQ(decoded.unit_seconds, 0.06);
    EXPECT_EQ(decoded.wpm, 20.0);
    EXPECT_EQ(decoded.timing_confidence, 0.0);
  }
}

TEST(DecodeRuns, ClassifiesAtTheUnitBoundaries) {
  // Each case sits between two ideal words, which pin the unit to exactly 50 ms, where the
  // boundary durations give exact ratios.
  ASSERT_EQ((2.0 * kUnit) / 0.05, 2.0);
  ASSERT_EQ((5.0 * kUnit) / 0.05, 5.0);
  struct Case {
    std::vector<std::pair<bool, double>> runs;  // (key down, units)
    std::string middle;                         // expected text between the two PARIS
  };
  const Case cases[] = {
      {{{true, 1.999}}, "E"},
      {{{true, 2.0}}, "T"},
      {{{true, 9.0}}, "T"},  // no upper bound for a dash
      {{{true, 1.0}, {false, 1.999}, {true, 1.0}}, "I"},
      {{{true, 1.0}, {false, 2.0}, {true, 1.0}}, "EE"},
      {{{true, 1.0}, {false, 4.999}, {true, 1.0}}, "EE"},
      {{{true, 1.0}, {false, 5.0}, {true, 1.0}}, "E E"},
      {{{true, 1.0}, {false, 1.0}, {true, 0.36}, {false, 1.0}, {true, 1.0}}, "S"},
      {{{true, 1.0}, {false, 1.0}, {true, 0.34}, {false, 1.0}, {true, 1.0}}, "I"},
  };
  for (const Case& c : cases) {
    std::vector<KeyingRun> runs = ideal_runs(kParis, 20.0, 7.0);
    for (const auto& [down, units] : c.runs) add(runs, down, units);
    runs = concat(std::move(runs), ideal_runs(kParis, 7.0, 20.0));
    // Adjacent key-up runs stay separate runs here; merge them so the list alternates.
    std::vector<KeyingRun> merged;
    for (const KeyingRun& run : runs) {
      if (!merged.empty() && merged.back().key_down == run.key_down) {
        merged.back().duration_sec += run.duration_sec;
      } else {
        merged.push_back(run);
      }
    }
    const MorseDecode decoded = decode_runs(merged);
    ASSERT_EQ(decoded.unit_seconds, 0.05) << c.middle;
    EXPECT_EQ(decoded.text, "PARIS " + c.middle + " PARIS");
  }
}

TEST(DecodeRuns, WordsCarryTextOffsetsAndTimeSpans) {
  // Q T C / 1 / 5, with a 6 ms spike before the first word and after the last one: spikes are
  // ignored and stay outside the spans; gaps around a word never belong to it.
  std::vector<KeyingRun> runs = {{false, 0.7}, {true, 0.006}, {false, 0.4}};
  const std::vector<KeyingRun> body = ideal_runs("--.- - -.-. / .---- -..-. .....", 0.0, 0.0);
  runs.insert(runs.end(), body.begin() + 1, body.end() - 1);
  runs.insert(runs.end(), {{false, 0.4}, {true, 0.006}, {false, 0.7}});

  const MorseDecode decoded = decode_runs(runs);
  ASSERT_EQ(decoded.unit_seconds, 0.05);
  EXPECT_DOUBLE_EQ(decoded.wpm, 24.0);
  EXPECT_EQ(decoded.text, "QTC 1/5");
  ASSERT_TRUE(decoded.words.has_value());
  ASSERT_EQ(decoded.words->size(), 2u);
  const MorseWord& qtc = decoded.words->at(0);
  const MorseWord& number = decoded.words->at(1);
  EXPECT_EQ(qtc.text, "QTC");
  EXPECT_EQ(number.text, "1/5");
  EXPECT_EQ(qtc.text_start, 0);
  EXPECT_EQ(qtc.text_end, 3);
  EXPECT_EQ(number.text_start, 4);
  EXPECT_EQ(number.text_end, 7);

  // QTC: --.- (13 units incl. gaps) + 3 + - (3) + 3 + -.-. (11) = 33 units of keying.
  const double qtc_start = 0.7 + 0.006 + 0.4;
  EXPECT_NEAR(qtc.audio_start_sec, qtc_start, 1e-12);
  EXPECT_NEAR(qtc.audio_end_sec, qtc_start + 33 * kUnit, 1e-12);
  // 1/5: starts after the 7-unit word gap; .---- (17) + 3 + -..-. (13) + 3 + ..... (9) = 45.
  const double number_start = qtc_start + 40 * kUnit;
  EXPECT_NEAR(number.audio_start_sec, number_start, 1e-12);
  EXPECT_NEAR(number.audio_end_sec, number_start + 45 * kUnit, 1e-12);
}

TEST(DecodeRuns, UnknownPatternsDecodeToQuestionMark) {
  const MorseDecode decoded = decode_runs(ideal_runs("..--.. / ........ / .. .-. -.--"));
  EXPECT_EQ(decoded.text, "? ? IRY");
}

TEST(MorseTable, HoldsLettersDigitsAndNineSigns) {
  EXPECT_EQ(MORSE.size(), 45u);
  std::set<char> characters;
  for (const auto& [pattern, character] : MORSE) characters.insert(character);
  EXPECT_EQ(characters.size(), 45u);
  const std::pair<std::string_view, char> signs[] = {
      {"-..-.", '/'}, {"..--..", '?'}, {".-.-.-", '.'}, {"--..--", ','}, {"-....-", '-'},
      {"-.--.", '('}, {"-.--.-", ')'}, {".-.-.", '+'},  {"-...-", '='},  {"-----", '0'},
      {"----.", '9'}, {"--..", 'Z'},   {"--.-", 'Q'},
  };
  for (const auto& [pattern, character] : signs) EXPECT_EQ(MORSE.at(pattern), character);
}

}  // namespace
}  // namespace brimvale
