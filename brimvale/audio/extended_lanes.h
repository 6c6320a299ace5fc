#pragma once
// Vector lanes for the hot loops of extended decoding: eight doubles in one value, compiled
// for several vector widths (the widest the processor offers is chosen when the program
// starts), and the elementary functions written out on them, so that a loop over a signal
// runs in vector lanes without a library call. Internal to the audio module's sources.
#include <cstdint>
#include <cstring>

#include "brimvale/util/vector_clones.h"

// Helpers that take or return lanes are always inlined into the function that runs the
// loops, so each of its vector widths passes them in its own registers (the ABI note about
// passing wide vectors between functions of different targets does not apply).
#pragma GCC diagnostic ignored "-Wpsabi"
#define BRIMVALE_LANE_INLINE inline __attribute__((always_inline))

namespace brimvale::detail::extended::lanes {

typedef double Lanes __attribute__((vector_size(64)));
typedef long long LaneBits __attribute__((vector_size(64)));
inline constexpr size_t kWidth = 8;

// Lanes 4..7 followed by lanes 0..3 (each compiler spells the shuffle its own way).
BRIMVALE_LANE_INLINE Lanes swap_halves(Lanes v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
#else
  const LaneBits order = {4, 5, 6, 7, 0, 1, 2, 3};
  return __builtin_shuffle(v, order);
#endif
}

// Natural logarithm of p > 0 (normal numbers): ln p = e ln 2 + ln m for p = m 2^e with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, by its series
// to s^17 (the next term is below 1e-15). Real is double or Lanes, Bits the matching integers.
template <typename Real, typename Bits>
BRIMVALE_LANE_INLINE Real log_of(Real p) {
  Bits bits;
  std::memcpy(&bits, &p, sizeof bits);
  // The exponent as a double without an integer conversion (which the narrower vector sets
  // lack for 64-bit lanes): 2^52 + its biased value, written as bits, less 2^52 + 1023; exact.
  const Bits biased = (bits >> 52) | 0x4330000000000000LL;
  Real exponent;
  std::memcpy(&exponent, &biased, sizeof exponent);
  exponent = exponent - 4503599627371519.0;
  bits = (bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL;
  Real m;
  std::memcpy(&m, &bits, sizeof m);
  const auto big = m > 1.4142135623730951;
  m = big ? m * 0.5 : m;
  exponent = big ? exponent + 1.0 : exponent;
  const Real s = (m - 1.0) / (m + 1.0);
  const Real s2 = s * s;
  const Real series =
      1.0 + s2 * (1.0 / 3 +
                  s2 * (1.0 / 5 +
                        s2 * (1.0 / 7 +
                              s2 * (1.0 / 9 +
                                    s2 * (1.0 / 11 + s2 * (1.0 / 13 + s2 * (1.0 / 15 + s2 * (1.0 / 17))))))));
  return exponent * 0.69314718055994531 + 2.0 * s * series;
}

}  // namespace brimvale::detail::extended::lanes
