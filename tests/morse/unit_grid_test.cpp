// The unit search scores the whole grid at once; its choice and confidence are those of
// scoring every unit with _timing_cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "brimvale/morse/morse.h"

namespace brimvale {
namespace {

// estimate_unit as the plain loop over the grid.
std::pair<double, double> reference_unit(std::vector<double> on, std::vector<double> off) {
  std::erase_if(on, [](double d) { return d < 0.008 || d > 0.25; });
  std::erase_if(off, [](double d) { return d < 0.006 || d > 0.6; });
  if (on.empty()) return {0.06, 0.0};
  double best_unit = 0.0, best_cost = 0.0;
  for (int ms = 22; ms <= 75; ++ms) {
    const double cost = detail::_timing_cost(ms / 1000.0, on, off);
    if (ms == 22 || cost < best_cost) {
      best_unit = ms / 1000.0;
      best_cost = cost;
    }
  }
  return {best_unit, std::clamp(1.0 - 2.2 * best_cost, 0.0, 1.0)};
}

TEST(UnitGrid, SameChoiceAndConfidenceAsScoringEachUnit) {
  std::mt19937_64 random(3);
  for (int trial = 0; trial < 200; ++trial) {
    // Keyed at 15..55 WPM with growing sloppiness, plus spikes and long pauses; every other
    // trial in whole samples of a 200 or 400 Hz keying, as the decoders measure runs, where
    // the same durations recur many times.
    const double rate = trial % 2 == 0 ? 0.0 : trial % 4 == 1 ? 200.0 : 400.0;
    const auto sampled = [rate](double d) { return rate == 0.0 ? d : std::round(d * rate) / rate; };
    const double unit = 1.2 / std::uniform_real_distribution<double>(15.0, 55.0)(random);
    std::normal_distribution<double> error(1.0, 0.02 + 0.002 * trial);
    std::vector<double> on, off;
    const int count = 1 + trial * 7;
    for (int i = 0; i < count; ++i) {
      on.push_back(sampled(unit * (i % 3 == 0 ? 3.0 : 1.0) * error(random)));
      off.push_back(sampled(unit * (i % 5 == 0 ? 7.0 : i % 2 ? 3.0 : 1.0) * error(random)));
      if (i % 11 == 0) on.push_back(sampled(0.004 * error(random)));
      if (i % 13 == 0) off.push_back(0.9);
    }
    if (trial % 10 == 0) off.clear();
    EXPECT_EQ(estimate_unit(on, off), reference_unit(on, off)) << "trial " << trial;
  }
  EXPECT_EQ(estimate_unit({0.3, 0.001}, {0.05}), reference_unit({0.3, 0.001}, {0.05}));
}

}  // namespace
}  // namespace brimvale
