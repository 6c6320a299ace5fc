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
  // A fixed seed gives the same sets on every call, so a failing set can be reproduced.
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal(-60.0, 12.0);
  std::vector<std::vector<double>> sets;
  std::vector<double> smooth(5000), tied(3001), clustered(1203), tiny(999), huge(64);
  for (double& v : smooth) v = normal(random);
  // Truncating to an int and then dividing by 5 makes heavy ties: thousands of values share a few
  // dozen levels.
  for (size_t i = 0; i < tied.size(); ++i) tied[i] = double(int(normal(random)) / 5);
  // Every 97th value is a 1e6 outlier; the others sit at -140 plus one of five offsets 1e-9 apart.
  for (size_t i = 0; i < clustered.size(); ++i)
    clustered[i] = i % 97 == 0 ? 1e6 : -140.0 + 1e-9 * double(i % 5);
  // Offsets are multiples of 2^-50, a few units in the last place of 1.0, so the whole spread is
  // tiny.
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = 1.0 + std::ldexp(double(i % 7), -50);
  // Magnitudes grow by 2^16 per step from 2^-500 with alternating sign, e.g. index 63 gives 2^508.
  for (size_t i = 0; i < huge.size(); ++i)
    huge[i] = (i % 2 ? 1.0 : -1.0) * std::ldexp(1.0, int(i) * 16 - 500);
  sets = {smooth, tied, clustered, tiny, huge, {3.0}, {2.0, 1.0}, std::vector<double>(40, -7.5)};
  sets.push_back({1.0, std::nan(""), 0.5, 2.0, -1.0});
  // Signed zeros compare equal but differ in their bits, which the bit-for-bit checks below can
  // see.
  sets.push_back({0.0, -0.0, 1.0, -0.0, 2.0, 0.0});
  // The extremes go in after huge was copied into sets, so the list holds huge both with and
  // without them.
  huge.push_back(std::numeric_limits<double>::max());
  huge.push_back(-std::numeric_limits<double>::max());
  sets.push_back(huge);
  return sets;
}

TEST(RankSelector, PercentilesAndRanksEqualThePlainSelection) {
  const std::vector<std::vector<double>> sets = value_sets();
  // One selector reassigned from set to set, keeping its buffers, as the adaptive windows use it.
  RankSelector reused(sets.back().data(), sets.back().size());
  for (const std::vector<double>& values : sets) {
    RankSelector selector(values.data(), values.size());
    reused.assign(values.data(), values.size());
    for (double percent : {0.0, 10.0, 12.0, 50.0, 90.0, 97.5, 100.0}) {
      const double expected = percentile_linear(values, percent);
      const double got = selector.percentile(percent);
      const double got_reused = reused.percentile(percent);
      // Bit for bit, NaN included.
      EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
          << values.size() << " values, " << percent << "%: " << got << " instead of " << expected;
      EXPECT_EQ(std::memcmp(&expected, &got_reused, sizeof got), 0)
          << values.size() << " values, reused, " << percent << "%";
    }
    if (values.size() > 1 && !std::isnan(values[0])) {
      EXPECT_EQ(reused.min(), selector.min());
      EXPECT_EQ(reused.max(), selector.max());
    }
    // Sorting with NaN is not a strict weak order, and signed zeros have no fixed order after a
    // sort, so ranks are checked only without them.
    if (std::any_of(values.begin(), values.end(), [](double v) { return v != v || v == 0.0; })) continue;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // The step samples about fifty ranks; for 5000 values it is 101.
    for (size_t rank = 0; rank < sorted.size(); rank += 1 + sorted.size() / 50)
      EXPECT_EQ(selector.at(rank), sorted[rank]) << values.size() << " values, rank " << rank;
  }
  EXPECT_THROW(RankSelector(nullptr, 0), ValueError);
}

TEST(RankSelector, OtsuOfClampedValuesEqualsOtsuOfAClampedCopy) {
  for (const std::vector<double>& values : value_sets()) {
    if (std::any_of(values.begin(), values.end(), [](double v) { return v != v; })) continue;
    // Values are clamped to their 12th and 90th percentiles; the unclamped minimum and maximum are
    // passed alongside.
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

// Otsu over a histogram whose bins are found by searching the edges: edges[i] <= v <
// edges[i + 1], the largest value in the last bin.
double otsu_by_edge_search(std::vector<double> values) {
  constexpr size_t kBins = 256;
  double lo = *std::min_element(values.begin(), values.end());
  double hi = *std::max_element(values.begin(), values.end());
  // Equal values get a span of one, centred on them, as the constant-input Otsu case in the keying
  // test expects.
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  std::vector<double> edges(kBins + 1);
  const double width = (hi - lo) / double(kBins);
  for (size_t i = 0; i < kBins; ++i) edges[i] = double(i) * width + lo;
  // The top edge is set to hi itself, so rounding in i * width cannot leave the largest value past
  // the last edge.
  edges[kBins] = hi;
  std::vector<double> counts(kBins, 0.0);
  for (double v : values) {
    // upper_bound finds the first edge above v; one less is the bin with edges[i] <= v, and v ==
    // hi gives kBins, clamped by the min below.
    size_t bin = size_t(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
    ++counts[std::min(bin, kBins - 1)];
  }
  double mu_total = 0.0;
  std::vector<double> p(kBins), centre(kBins);
  for (size_t k = 0; k < kBins; ++k) {
    p[k] = counts[k] / double(values.size());
    centre[k] = (edges[k] + edges[k + 1]) / 2.0;
    mu_total += p[k] * centre[k];
  }
  double omega = 0.0, mu = 0.0, best_variance = -std::numeric_limits<double>::infinity();
  size_t best = 0;
  for (size_t k = 0; k < kBins; ++k) {
    omega += p[k];
    mu += p[k] * centre[k];
    // The 1e-12 floors keep the divisions finite when either class is empty, as at the first and
    // last bins.
    const double diff = mu / std::max(omega, 1e-12) - (mu_total - mu) / std::max(1.0 - omega, 1e-12);
    const double variance = omega * (1.0 - omega) * (diff * diff);
    // Strict > keeps the first of equally good splits.
    if (variance > best_variance) {
      best_variance = variance;
      best = k;
    }
  }
  return centre[best];
}

TEST(Otsu, BinsEqualASearchOfTheEdges) {
  std::vector<std::vector<double>> sets = value_sets();
  // Values exactly on the bin edges and just either side of them, in every bin.
  std::vector<double> on_edges;
  // Width is 60 / 256 = 0.234375, so every edge is exactly representable relative to lo.
  const double lo = -80.0, width = (-20.0 - lo) / 256.0;
  for (int i = 0; i < 256; ++i) {
    const double edge = double(i) * width + lo;
    on_edges.insert(on_edges.end(), {edge, std::nextafter(edge, -1e9), std::nextafter(edge, 1e9)});
    if (i % 3 == 0) on_edges.insert(on_edges.end(), 5, edge);  // a heavier bin now and then
  }
  on_edges.push_back(lo);
  on_edges.push_back(-20.0);
  sets.push_back(on_edges);
  for (const std::vector<double>& values : sets) {
    if (std::any_of(values.begin(), values.end(), [](double v) { return v != v; })) continue;
    const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
    // With ±max appended to huge the span overflows to infinity, so that set is skipped.
    if (!std::isfinite(*largest - *smallest)) continue;  // no bins to speak of
    EXPECT_EQ(_otsu(values), otsu_by_edge_search(values)) << values.size() << " values";
  }
}

}  // namespace
}  // namespace brimvale
