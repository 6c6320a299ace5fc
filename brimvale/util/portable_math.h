#pragma once
// The elementary functions the analysis uses, giving the same bits on every system and
// processor. The systems' own libraries differ in the last bit of one result in six for
// log10 and of every second one for pow; a narrow filter designed from such a value, and the
// decibel figures measured through it, then differ in the thirteenth digit of the result
// files. Here each function is a fixed sequence of IEEE operations (no fused multiply-add:
// the core is compiled with -ffp-contract=off), written after the classic freely
// distributable algorithms: Cody-Waite reduction and short minimax polynomials, within about
// one ulp of the exact value.
//
// Range: sin, cos and tan reduce exactly for |x| < 2^19 * pi (far beyond any phase or angle
// the analysis forms); beyond it they hand over to the system's own functions.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brimvale::portable {

namespace detail {

inline uint32_t high_word(double x) { return uint32_t(std::bit_cast<uint64_t>(x) >> 32); }

inline double with_high_word(double x, uint32_t high) {
  return std::bit_cast<double>((uint64_t(high) << 32) | (std::bit_cast<uint64_t>(x) & 0xffffffffu));
}

// The integer nearest to x (ties to even) for |x| < 2^51, in two additions: the systems'
// nearbyint is a library call on processors without SSE4.1.
inline double nearest_integer(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

// 2^k for -1022 <= k <= 1023.
inline double power_of_two(int k) { return std::bit_cast<double>(uint64_t(k + 1023) << 52); }

// y * 2^k, exact unless the result is subnormal.
inline double scale(double y, int k) {
  if (k > 1023) return y * power_of_two(1023) * power_of_two(k - 1023);
  if (k < -1022) return y * power_of_two(-1022) * power_of_two(std::max(k + 1022, -1022));
  return y * power_of_two(k);
}

// log(1 + f) = f - s*(f - R) with s = f / (2 + f), R a minimax polynomial in s*s.
constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                 kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                 kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                 kLg7 = 1.479819860511658591e-01;
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;

// s * (f*f/2 + R(s*s)) with s = f / (2 + f): log(1 + f) = f - f*f/2 + this, for 1 + f in
// [sqrt(2)/2, sqrt(2)].
inline double log1p_tail(double f) {
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  return s * (0.5 * f * f + (t2 + t1));
}

// log(x) for finite x > 0, normal or subnormal.
inline double log_positive(double x) {
  int k = 0;
  uint32_t hx = high_word(x);
  if (hx < 0x00100000) {  // subnormal: scale into the normal range first
    x *= 0x1p54;
    k -= 54;
    hx = high_word(x);
  }
  k += int(hx >> 20) - 1023;
  hx &= 0x000fffff;
  // Normalise to x or x/2 so that 1 + f lies in [sqrt(2)/2, sqrt(2)].
  const uint32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, hx | (i ^ 0x3ff00000));
  k += int(i >> 20);
  const double f = x - 1.0;
  const double dk = double(k);
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0.0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - r : dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  const bool far_from_one = (int32_t(hx - 0x6147a) | int32_t(0x6b851 - hx)) > 0;
  if (far_from_one) {
    const double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  return k == 0 ? f - s * (f - r) : dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

// Kernels on |x| <= pi/4 (x + y, y the tail of a reduced argument).
constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;

inline double sin_kernel(double x, double y) {
  const double z = x * x;
  const double v = z * x;
  const double r = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
  return x - ((z * (0.5 * y - v * r) - y) - v * kS1);
}

inline double cos_kernel(double x, double y) {
  const double z = x * x;
  const double r = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (z * r - x * y));
}

// x = n * pi/2 + (y0 + y1) with |y0 + y1| <= pi/4 (about), for |x| < 2^20 * pi/2; returns n.
// pi/2 in three parts of 33 bits, each with its own tail: n * part is exact for n < 2^20.
inline int reduce_half_pi(double x, double& y0, double& y1) {
  constexpr double kInvPio2 = 6.36619772367581382433e-01;
  constexpr double kPio2_1 = 1.57079632673412561417e+00, kPio2_1t = 6.07710050650619224932e-11;
  constexpr double kPio2_2 = 6.07710050630396597660e-11, kPio2_2t = 2.02226624879595063154e-21;
  constexpr double kPio2_3 = 2.02226624871116645580e-21, kPio2_3t = 8.47842766036889956997e-32;
  const double fn = nearest_integer(x * kInvPio2);
  double r = x - fn * kPio2_1;
  double w = fn * kPio2_1t;
  // When the first difference cancels many bits, the next parts of pi/2 are needed.
  const int exponent = int((high_word(x) >> 20) & 0x7ff);
  auto lost = [exponent](double y) { return exponent - int((high_word(y) >> 20) & 0x7ff); };
  y0 = r - w;
  if (lost(y0) > 16) {
    double t = r;
    w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    if (lost(y0) > 49) {
      t = r;
      w = fn * kPio2_3;
      r = t - w;
      w = fn * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  y1 = (r - y0) - w;
  return int(fn);
}

constexpr double kLargestReduced = 0x1p19 * 3.14159265358979311600e+00;

}  // namespace detail

inline double log(double x) {
  if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  return detail::log_positive(x);
}

inline double log10(double x) {
  if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  if (x == 1.0) return 0.0;
  // 1/ln10 and log10(2) each in a head of few bits and a tail, so that the products with the
  // head of log(1 + f) and with k are exact and the tails are added last.
  constexpr double kInvLn10Hi = 4.34294481878168880939e-01, kInvLn10Lo = 2.50829467116452752298e-11;
  constexpr double kLog10Of2Hi = 3.01029995663611771306e-01, kLog10Of2Lo = 3.69423907715893078616e-13;
  int k = 0;
  uint32_t hx = detail::high_word(x);
  if (hx < 0x00100000) {
    x *= 0x1p54;
    k -= 54;
    hx = detail::high_word(x);
  }
  k += int(hx >> 20) - 1023;
  hx &= 0x000fffff;
  const uint32_t i = (hx + 0x95f64) & 0x100000;
  x = detail::with_high_word(x, hx | (i ^ 0x3ff00000));
  k += int(i >> 20);
  const double y = double(k);
  const double f = x - 1.0;
  const double hfsq = 0.5 * f * f;
  const double r = detail::log1p_tail(f);
  // log(1 + f) = hi + lo, hi with its low 32 bits cleared.
  const double hi = std::bit_cast<double>(std::bit_cast<uint64_t>(f - hfsq) & 0xffffffff00000000u);
  const double lo = (f - hi) - hfsq + r;
  double val_hi = hi * kInvLn10Hi;
  const double y2 = y * kLog10Of2Hi;
  double val_lo = y * kLog10Of2Lo + (lo + hi) * kInvLn10Lo + lo * kInvLn10Hi;
  const double w = y2 + val_hi;
  val_lo += (y2 - w) + val_hi;
  val_hi = w;
  return val_lo + val_hi;
}

// Single precision through double: the error of the double result is far below the float's
// rounding step.
inline float log10(float x) { return float(log10(double(x))); }

inline double exp(double x) {
  constexpr double kOverflow = 7.09782712893383973096e+02, kUnderflow = -7.45133219101941108420e+02;
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kP1 = 1.66666666666666019037e-01, kP2 = -2.77777777770155933842e-03,
                   kP3 = 6.61375632143793436117e-05, kP4 = -1.65339022054652515390e-06,
                   kP5 = 4.13813679705723846039e-08;
  if (std::isnan(x)) return x;
  if (x > kOverflow) return std::numeric_limits<double>::infinity();
  if (x < kUnderflow) return 0.0;
  const uint32_t hx = detail::high_word(x) & 0x7fffffff;
  const bool negative = x < 0.0;
  double hi = 0.0, lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42) {    // |x| > ln2 / 2: x = k ln2 + r
    if (hx < 0x3ff0a2b2) {  // |x| < 1.5 ln2
      hi = negative ? x + detail::kLn2Hi : x - detail::kLn2Hi;
      lo = negative ? -detail::kLn2Lo : detail::kLn2Lo;
      k = negative ? -1 : 1;
    } else {
      k = int(kInvLn2 * x + (negative ? -0.5 : 0.5));
      const double t = double(k);
      hi = x - t * detail::kLn2Hi;  // exact: kLn2Hi has trailing zeros
      lo = t * detail::kLn2Lo;
    }
    x = hi - lo;
  } else if (hx < 0x3e300000) {  // |x| < 2^-28
    return 1.0 + x;
  }
  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
  const double y = 1.0 - ((lo - (x * c) / (2.0 - c)) - hi);
  return detail::scale(y, k);
}

inline double exp2(double x) {
  if (std::isnan(x)) return x;
  if (x >= 1024.0) return std::numeric_limits<double>::infinity();
  if (x < -1080.0) return 0.0;
  constexpr double kLn2 = 6.93147180559945286227e-01;
  const double k = detail::nearest_integer(x);
  return detail::scale(exp((x - k) * kLn2), int(k));
}

namespace detail {

// sin(n pi/2 + y) by the quadrant n mod 4; cos(x) is sin(x + pi/2), one quadrant on.
inline double sin_of_quadrant(int quadrant, double y0, double y1) {
  switch (quadrant & 3) {
    case 0:
      return sin_kernel(y0, y1);
    case 1:
      return cos_kernel(y0, y1);
    case 2:
      return -sin_kernel(y0, y1);
    default:
      return -cos_kernel(y0, y1);
  }
}

inline double sin_shifted(double x, int quadrants) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  if (std::abs(x) <= 0x1.921fb54442d18p-1) return sin_of_quadrant(quadrants, x, 0.0);
  if (std::abs(x) >= kLargestReduced) return quadrants == 0 ? std::sin(x) : std::cos(x);
  double y0, y1;
  const int n = reduce_half_pi(x, y0, y1);
  return sin_of_quadrant(n + quadrants, y0, y1);
}

}  // namespace detail

inline double sin(double x) { return detail::sin_shifted(x, 0); }
inline double cos(double x) { return detail::sin_shifted(x, 1); }

// The quotient of the two kernels: within two ulps, enough for designing filters.
inline double tan(double x) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  if (std::abs(x) >= detail::kLargestReduced) return std::tan(x);
  double y0 = x, y1 = 0.0;
  const int n = std::abs(x) <= 0x1.921fb54442d18p-1 ? 0 : detail::reduce_half_pi(x, y0, y1);
  const double s = detail::sin_kernel(y0, y1);
  const double c = detail::cos_kernel(y0, y1);
  return (n & 1) == 0 ? s / c : -c / s;
}

// sqrt(a^2 + b^2) without overflow or underflow in the squares.
inline double hypot(double a, double b) {
  a = std::abs(a);
  b = std::abs(b);
  if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<double>::infinity();
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  const double big = std::max(a, b);
  if (big > 0x1p500)
    return std::sqrt((a * 0x1p-600) * (a * 0x1p-600) + (b * 0x1p-600) * (b * 0x1p-600)) * 0x1p600;
  if (big < 0x1p-500)
    return std::sqrt((a * 0x1p600) * (a * 0x1p600) + (b * 0x1p600) * (b * 0x1p600)) * 0x1p-600;
  return std::sqrt(a * a + b * b);
}

// Single precision: the squares and their sum are exact in double, so only the square root
// and the final rounding remain.
inline float hypot(float a, float b) {
  return float(std::sqrt(double(a) * double(a) + double(b) * double(b)));
}

}  // namespace brimvale::portable
