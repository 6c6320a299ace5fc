// The segmentation keying decision of extended decoding: per sample, how much more likely the
// matched power is under "tone present" than under "noise only" (a Rician against a Rayleigh
// amplitude), and the two-state segmentation that collects the most of it, paying for every
// change of state and keeping every run but the first at least a minimum length. Weak and
// fading elements stay whole where a threshold would chop them into pieces.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "brimvale/audio/extended.h"
#include "brimvale/audio/extended_lanes.h"
#include "brimvale/util/portable_math.h"

namespace brimvale::detail::extended {
namespace {

using lanes::LaneBits;
using lanes::Lanes;

constexpr double kLog2Of10Over10 = 0.33219280948873623;   // 10^(d/10) = 2^(d * this)
constexpr double kSignalAboveNoise = 3.9810717055349722;  // 6 dB
constexpr double kSmallestTonePower = 1e-20;

BRIMVALE_LANE_INLINE double root(double v) { return std::sqrt(v); }
BRIMVALE_LANE_INLINE Lanes root(Lanes v) {
  for (size_t l = 0; l < lanes::kWidth; ++l) v[l] = std::sqrt(v[l]);
  return v;
}

// ln I0(x) for x >= 0 by the polynomial approximations of Abramowitz and Stegun (9.8.1 below
// 3.75, 9.8.2 above, relative error under 2e-7): above 3.75 as x + ln(I0(x) e^-x), so it
// never overflows.
template <typename Real>
BRIMVALE_LANE_INLINE Real i0_below(Real x) {
  const Real t = x * (1.0 / 3.75);
  const Real t2 = t * t;
  return 1.0 +
         t2 * (3.5156229 +
               t2 * (3.0899424 + t2 * (1.2067492 + t2 * (0.2659732 + t2 * (0.0360768 + t2 * 0.0045813)))));
}
// I0(x) e^-x sqrt(x) for x >= 3.75 (`wide`), divided by sqrt(x).
template <typename Real>
BRIMVALE_LANE_INLINE Real scaled_i0_above(Real wide) {
  const Real u = 3.75 / wide;
  const Real scaled =
      0.39894228 +
      u * (0.01328592 +
           u * (0.00225319 +
                u * (-0.00157565 +
                     u * (0.00916281 +
                          u * (-0.02057706 + u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
  return scaled / root(wide);
}
template <typename Real, typename Bits>
BRIMVALE_LANE_INLINE Real log_i0(Real x) {
  const auto below = x < 3.75;
  const Real wide = below ? Real{} + 3.75 : x;
  const Real argument = below ? i0_below(x) : scaled_i0_above(wide);
  return lanes::log_of<Real, Bits>(argument) + (below ? Real{} : x);
}
// The same on lanes, computing only the form its lanes need where they all need the same
// one (keyed and unkeyed stretches are long, so they mostly do). ln of a value >= 1 is not
// -0, so adding +0 as the mixed form does changes nothing.
BRIMVALE_LANE_INLINE Lanes log_i0_lanes(Lanes x) {
  const LaneBits below = x < 3.75;
  long long any = 0, all = -1;
  for (size_t l = 0; l < lanes::kWidth; ++l) {
    any |= below[l];
    all &= below[l];
  }
  if (all) return lanes::log_of<Lanes, LaneBits>(i0_below(x));
  if (!any) return lanes::log_of<Lanes, LaneBits>(scaled_i0_above(x)) + x;
  return log_i0<Lanes, LaneBits>(x);
}

// One score from the matched power, the noise level, its inverse and the signal level
// (powers).
template <typename Real, typename Bits>
BRIMVALE_LANE_INLINE Real score_of(Real power, Real noise, Real inverse_noise, Real signal,
                                   double inverse_length) {
  // The signal level is at least 6 dB above the noise.
  const Real floor = noise * kSignalAboveNoise;
  const Real tone = (signal > floor ? signal : floor) - noise;
  const Real a2 = tone > kSmallestTonePower ? tone : Real{} + kSmallestTonePower;
  const Real x = 2.0 * root(a2 * power) * inverse_noise;
  if constexpr (std::is_same_v<Real, Lanes>)
    return (log_i0_lanes(x) - a2 * inverse_noise) * inverse_length;
  else
    return (log_i0<Real, Bits>(x) - a2 * inverse_noise) * inverse_length;
}

// The scores of every sample, into `scores`.
BRIMVALE_LANE_INLINE void scores_of(const std::vector<double>& power, const std::vector<double>& noise_power,
                                    const std::vector<double>& signal_power, size_t length,
                                    std::vector<double>& scores) {
  const double inverse_length = 1.0 / double(std::max<size_t>(1, length));
  scores.resize(power.size());
  size_t i = 0;
  for (; i + lanes::kWidth <= power.size(); i += lanes::kWidth) {
    Lanes p, n, s;
    std::memcpy(&p, &power[i], sizeof p);
    std::memcpy(&n, &noise_power[i], sizeof n);
    std::memcpy(&s, &signal_power[i], sizeof s);
    const Lanes out = score_of<Lanes, LaneBits>(p, n, 1.0 / n, s, inverse_length);
    std::memcpy(&scores[i], &out, sizeof out);
  }
  for (; i < power.size(); ++i)
    scores[i] = score_of<double, long long>(power[i], noise_power[i], 1.0 / noise_power[i], signal_power[i],
                                            inverse_length);
}

}  // namespace

double log_bessel_i0(double x) { return log_i0<double, long long>(x); }

void track_power(const std::vector<double>& centres_db, double margin_db, size_t size,
                 std::vector<double>& out) {
  // The interpolated track at the start of stretch k: its position's value plus the step
  // times the first fraction, plus the margin, rounded as the interpolation rounds them.
  const auto start_db = [&](size_t k) {
    return (centres_db[k] + centre_step(centres_db, k) * kStrideFractions[0]) + margin_db;
  };
  out.resize(size);
  const size_t stretches = (size + kTrackStride - 1) / kTrackStride;
  // Each stretch grows by its own factor, one product after the other; four stretches at a
  // time, so that their products do not wait on each other.
  constexpr size_t kTogether = 4;
  for (size_t first = 0; first < stretches; first += kTogether) {
    const size_t count = std::min(kTogether, stretches - first);
    double value[kTogether] = {}, factor[kTogether] = {};
    for (size_t c = 0; c < count; ++c) {
      const size_t k = first + c;
      const double here_db = start_db(k);
      value[c] = portable::exp2(here_db * kLog2Of10Over10);
      factor[c] = k + 1 < stretches
                      ? portable::exp2((start_db(k + 1) - here_db) * kLog2Of10Over10 / double(kTrackStride))
                      : 1.0;
    }
    double* at = out.data() + first * kTrackStride;
    if (count == kTogether && (first + kTogether) * kTrackStride <= size) {
      for (size_t j = 0; j < kTrackStride; ++j)
        for (size_t c = 0; c < kTogether; ++c) {
          at[c * kTrackStride + j] = value[c];
          value[c] *= factor[c];
        }
      continue;
    }
    for (size_t c = 0; c < count; ++c)
      for (size_t i = (first + c) * kTrackStride; i < std::min(size, (first + c + 1) * kTrackStride); ++i) {
        out[i] = value[c];
        value[c] *= factor[c];
      }
  }
}

std::vector<double> track_power(const std::vector<double>& track_db) {
  // Between the positions every 0.25 s a track is linear in dB, so its power grows by the
  // same factor from sample to sample: one power and one factor per stretch.
  const size_t n = track_db.size();
  std::vector<double> power(n);
  for (size_t from = 0; from < n; from += kTrackStride) {
    const size_t to = std::min(n, from + kTrackStride);
    double value = portable::exp2(track_db[from] * kLog2Of10Over10);
    const double factor =
        to < n ? portable::exp2((track_db[to] - track_db[from]) * kLog2Of10Over10 / double(kTrackStride)) : 1.0;
    for (size_t i = from; i < to; ++i) {
      power[i] = value;
      value *= factor;
    }
  }
  return power;
}

std::vector<double> keying_scores(const std::vector<double>& power, const std::vector<double>& noise_power,
                                  const std::vector<double>& signal_power, size_t length) {
  std::vector<double> scores;
  keying_scores(power, noise_power, signal_power, length, scores);
  return scores;
}

BRIMVALE_CLONE_BODY void keying_scores_body(const std::vector<double>& power,
                                            const std::vector<double>& noise_power,
                                            const std::vector<double>& signal_power, size_t length,
                                            std::vector<double>& out) {
  scores_of(power, noise_power, signal_power, length, out);
}
BRIMVALE_CLONES_WIDE(void, keying_scores,
                     (const std::vector<double>& power, const std::vector<double>& noise_power,
                      const std::vector<double>& signal_power, size_t length, std::vector<double>& out),
                     (power, noise_power, signal_power, length, out), "avx512f", "avx512f", "avx2", "avx2")

std::vector<char> viterbi_keying(const std::vector<double>& scores, size_t min_run, double switch_cost) {
  const size_t n = scores.size();
  const size_t m = std::max<size_t>(1, min_run);
  // For t = 0 .. n: cd = the scores of samples 0 .. t-1; up, down = the best total for samples
  // 0 .. t-1 ending key-up or key-down. Runs start at most m samples back, so these are kept
  // for the last m + 1 positions only (index t mod (m + 1)). *_from[t]: where the last run of
  // the best total starts (-1: at the very start, as the first run, which has no minimum
  // length and no change before it).
  const size_t ring = m + 1;
  std::vector<double> cd(ring, 0.0), up(ring, 0.0), down(ring, 0.0);
  std::vector<std::int32_t> up_from(n + 1, -1), down_from(n + 1, -1);
  // Running maxima over the run starts allowed so far (sigma <= t - m), the first of equals.
  double best_down = -std::numeric_limits<double>::infinity();
  std::int32_t best_down_at = -1;
  double best_rise = -std::numeric_limits<double>::infinity();  // up[sigma] - cd[sigma], sigma >= 1
  std::int32_t best_rise_at = -1;
  double sum = 0.0;
  size_t here = 0, at = ring - m;  // t mod ring and (t - m) mod ring, kept without dividing
  for (size_t t = 1; t <= n; ++t) {
    sum += scores[t - 1];
    here = here + 1 == ring ? 0 : here + 1;
    at = at + 1 == ring ? 0 : at + 1;
    if (t >= m) {
      const size_t sigma = t - m;
      // Selects rather than branches: which way they go is as good as random.
      const bool higher_down = down[at] > best_down;
      best_down = higher_down ? down[at] : best_down;
      best_down_at = higher_down ? std::int32_t(sigma) : best_down_at;
      const double rise = up[at] - cd[at];
      const bool higher_rise = sigma >= 1 && rise > best_rise;
      best_rise = higher_rise ? rise : best_rise;
      best_rise_at = higher_rise ? std::int32_t(sigma) : best_rise_at;
    }
    cd[here] = sum;
    // A change of state only where it is strictly better than one run from the start.
    up[here] = 0.0;
    if (best_down - switch_cost > 0.0) {
      up[here] = best_down - switch_cost;
      up_from[t] = best_down_at;
    }
    down[here] = sum;
    if (best_rise - switch_cost > 0.0) {
      down[here] = sum + (best_rise - switch_cost);
      down_from[t] = best_rise_at;
    }
  }
  std::vector<char> keyed(n, 0);
  bool key_down = n > 0 && down[n % ring] > up[n % ring];
  for (size_t t = n; t > 0;) {
    const std::int32_t from = key_down ? down_from[t] : up_from[t];
    const size_t start = from < 0 ? 0 : size_t(from);
    std::fill(keyed.begin() + std::ptrdiff_t(start), keyed.begin() + std::ptrdiff_t(t), key_down ? 1 : 0);
    t = start;
    key_down = !key_down;
  }
  return keyed;
}

}  // namespace brimvale::detail::extended
