// The shared selections of the keying step give exactly what the plain ones give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "brimvale/audio/keying.h"
#include "brimvale/audio/tone.h"
#include "brimvale/util/errors.h"

namespace brimvale {
namespace {

using detail::percentile_linear;
using detail::RankSelector;

// Value sets that stress the bucketing: smooth, heavily tied, clustered with outliers, tiny
// and huge spreads, all equal, and data the buckets cannot order (NaN, both zeros).
std::vector<std::vector<double>> value_sets() {
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal(-60.0, 12.0);
  std::vector<std::vector<double>> sets;
  std::vector<double> smooth(5000), tied(3001), clustered(1203), tiny(999), huge(64);
  for (double& v : smooth) v = normal(random);
  for (size_t i = 0; i < tied.size(); ++i) tied[i] = double(int(normal(random)) / 5);
  for (size_t i = 0; i < clustered.size(); ++i)
    clustered[i] = i % 97 == 0 ? 1e6 : -140.0 + 1e-9 * double(i % 5);
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = 1.0 + std::ldexp(double(i % 7), -50);
  for (size_t i = 0; i < huge.size(); ++i)
    huge[i] = (i % 2 ? 1.0 : -1.0) * std::ldexp(1.0, int(i) * 16 - 500);
  sets = {smooth, tied, clustered, tiny, huge, {3.0}, {2.0, 1.0}, std::vector<double>(40, -7.5)};
  sets.push_back({1.0, std::nan(""), 0.5, 2.0, -1.0});
  sets.push_back({0.0, -0.0, 1.0, -0.0, 2.0, 0.0});
  huge.push_back(std::numeric_limits<double>::max());
  huge.push_back(-std::numeric_limits<double>::max());
  sets.push_back(huge);
  return sets;
}

TEST(RankSelector, PercentilesAndRanksEqualThePlainSelection) {
  for (const std::vector<double>& values : value_sets()) {
    RankSelector selector(values.data(), values.size());
    for (double percent : {0.0, 10.0, 12.0, 50.0, 90.0, 97.5, 100.0}) {
      const double expected = percentile_linear(values, percent);
      const double got = selector.percentile(percent);
      // Bit for bit, NaN included.
      EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
          << values.size() << " values, " << percent << "%: " << got << " instead of " << expected;
    }
    if (std::any_of(values.begin(), values.end(), [](double v) { return v != v || v == 0.0; })) continue;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (size_t rank = 0; rank < sorted.size(); rank += 1 + sorted.size() / 50)
      EXPECT_EQ(selector.at(rank), sorted[rank]) << values.size() << " values, rank " << rank;
  }
  EXPECT_THROW(RankSelector(nullptr, 0), ValueError);
}

TEST(RankSelector, OtsuOfClampedValuesEqualsOtsuOfAClampedCopy) {
  for (const std::vector<double>& values : value_sets()) {
    if (std::any_of(values.begin(), values.end(), [](double v) { return v != v; })) continue;
    const double low = percentile_linear(values, 12.0);
    const double high = percentile_linear(values, 90.0);
    std::vector<double> clamped = values;
    for (double& v : clamped) v = std::clamp(v, low, high);
    const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
    EXPECT_EQ(detail::otsu_of_clamped(values.data(), values.size(), low, high, *smallest, *largest),
              _otsu(clamped))
        << values.size() << " values";
  }
}

}  // namespace
}  // namespace brimvale
