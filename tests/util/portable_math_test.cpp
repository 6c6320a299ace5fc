#include "brimvale/util/portable_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace brimvale {
namespace {

// Inputs from a fixed integer stream, so that every system draws the same numbers.
struct Stream {
  uint64_t state;
  double next() {  // [0, 1)
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return double(z >> 11) * 0x1p-53;
  }
};

struct Case {
  std::string name;
  std::function<double(double)> ours;
  std::function<long double(long double)> reference;  // in extended precision
  double from, to;
  double max_ulps;
  uint64_t digest;  // of the bits of every result, as the Linux build computed them
};

// sin and cos in extended precision as references: reduced first to |r| <= pi/4 with pi/2 in
// three parts, because some systems' extended sin and cos reduce with a pi of 66 bits and so
// are far off near its multiples.
long double reduce(long double x, int& quadrant) {
  constexpr long double kP1 = 0x1.921fb54442p0L, kP2 = 0x1.a308d31318p-41L, kP3 = 0x1.8a2e03707344a408p-81L;
  const long double n = std::nearbyint(x / (kP1 + kP2));
  quadrant = int(std::fmod(n, 4.0L) + 4.0L) % 4;
  return ((x - n * kP1) - n * kP2) - n * kP3;
}

// sin(n pi/2 + r) and cos(n pi/2 + r) by the quadrant n mod 4.
long double reference_sin(long double x) {
  int quadrant = 0;
  const long double r = reduce(x, quadrant);
  const long double values[4] = {std::sin(r), std::cos(r), -std::sin(r), -std::cos(r)};
  return values[quadrant];
}

long double reference_cos(long double x) {
  int quadrant = 0;
  const long double r = reduce(x, quadrant);
  const long double values[4] = {std::cos(r), -std::sin(r), -std::cos(r), std::sin(r)};
  return values[quadrant];
}

std::vector<Case> cases() {
  using ld = long double;
  return {
      {"sin", [](double x) { return portable::sin(x); }, reference_sin, -10.0, 10.0, 1.0,
       0x3c409f979388441au},
      {"sin of large phases", [](double x) { return portable::sin(x); }, reference_sin, 0.0, 1.0e5, 1.0,
       0x36fa09ab5319e9cu},
      {"cos", [](double x) { return portable::cos(x); }, reference_cos, -10.0, 10.0, 1.0,
       0x61f6039bd33a32f6u},
      {"tan", [](double x) { return portable::tan(x); },
       [](ld x) { return reference_sin(x) / reference_cos(x); }, -1.5, 1.5, 2.0, 0x8f97240865f6abc2u},
      {"exp", [](double x) { return portable::exp(x); }, [](ld x) { return std::exp(x); }, -700.0, 700.0, 1.0,
       0x35dd6f0f627a69c2u},
      {"exp2", [](double x) { return portable::exp2(x); }, [](ld x) { return std::exp2(x); }, -60.0, 60.0,
       1.5, 0x8cc8a016afd3d529u},
      {"log", [](double x) { return portable::log(x); }, [](ld x) { return std::log(x); }, 1e-9, 100.0, 1.0,
       0xda5465e05acf9943u},
      {"log10", [](double x) { return portable::log10(x); }, [](ld x) { return std::log10(x); }, 1e-7, 10.0,
       1.0, 0x2e9db1cca4f91377u},
      {"log10 near one", [](double x) { return portable::log10(x); }, [](ld x) { return std::log10(x); },
       0.999, 1.001, 1.0, 0xe6a1cc648d2ca6dbu},
  };
}

double ulp_of(double x) {
  const double a = std::abs(x);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

uint64_t fnv(uint64_t digest, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) digest = (digest ^ ((bits >> (8 * i)) & 0xff)) * 0x100000001b3u;
  return digest;
}

// Within an ulp (two for tan) of the value computed in extended precision, over each range.
TEST(PortableMath, StaysWithinAnUlpOfTheExactValue) {
  for (const Case& c : cases()) {
    Stream stream{1};
    double worst = 0.0, worst_x = 0.0;
    for (int i = 0; i < 200000; ++i) {
      const double x = c.from + (c.to - c.from) * stream.next();
      const long double exact = c.reference(x);
      const double error = double(std::abs((long double)(c.ours(x)) - exact)) / ulp_of(double(exact));
      if (error > worst) worst = error, worst_x = x;
    }
    EXPECT_LE(worst, c.max_ulps) << c.name << " at " << std::hexfloat << worst_x;
  }
}

TEST(PortableMath, SpecialValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(portable::log(0.0), -inf);
  EXPECT_EQ(portable::log10(-0.0), -inf);
  EXPECT_TRUE(std::isnan(portable::log(-1.0)));
  EXPECT_TRUE(std::isnan(portable::log10(nan)));
  EXPECT_EQ(portable::log10(inf), inf);
  EXPECT_EQ(portable::log(1.0), 0.0);
  EXPECT_EQ(portable::log10(1.0), 0.0);
  for (int power = -300; power <= 300; ++power) {  // decibels of round numbers stay round
    EXPECT_EQ(portable::log10(std::pow(10.0, power)), double(power)) << power;
  }
  EXPECT_NEAR(portable::log(5e-324), -744.44007192138126, 1e-12);  // the smallest subnormal
  EXPECT_EQ(portable::exp(0.0), 1.0);
  EXPECT_EQ(portable::exp(800.0), inf);
  EXPECT_EQ(portable::exp(-800.0), 0.0);
  EXPECT_EQ(portable::exp(-inf), 0.0);
  EXPECT_TRUE(std::isnan(portable::exp(nan)));
  EXPECT_EQ(portable::exp2(10.0), 1024.0);
  EXPECT_EQ(portable::exp2(-1074.0), 5e-324);
  EXPECT_EQ(portable::sin(0.0), 0.0);
  EXPECT_TRUE(std::signbit(portable::sin(-0.0)));
  EXPECT_EQ(portable::cos(0.0), 1.0);
  EXPECT_TRUE(std::isnan(portable::sin(inf)));
  EXPECT_TRUE(std::isnan(portable::tan(nan)));
  EXPECT_EQ(portable::hypot(3.0, -4.0), 5.0);
  EXPECT_EQ(portable::hypot(3e300, 4e300), 5e300);
  EXPECT_EQ(portable::hypot(3e-320, 4e-320), 5e-320);
  EXPECT_EQ(portable::hypot(nan, inf), inf);
  EXPECT_EQ(portable::hypot(3.0f, 4.0f), 5.0f);
  EXPECT_EQ(portable::log10(1000.0f), 3.0f);
}

// The point of these functions: the same bits on every system. The digests were computed by
// the Linux build; the Windows build must arrive at the same ones.
TEST(PortableMath, SameBitsOnEverySystem) {
  for (const Case& c : cases()) {
    Stream stream{7};
    uint64_t digest = 0xcbf29ce484222325u;
    for (int i = 0; i < 100000; ++i) digest = fnv(digest, c.ours(c.from + (c.to - c.from) * stream.next()));
    EXPECT_EQ(digest, c.digest) << c.name << ": 0x" << std::hex << digest << "u";
  }
  Stream stream{11};
  uint64_t digest = 0xcbf29ce484222325u;
  for (int i = 0; i < 100000; ++i) {
    const float a = float(stream.next() * 1e-3), b = float(stream.next() * 1e-3);
    digest = fnv(digest, portable::hypot(a, b));
    digest = fnv(digest, portable::log10(a + 1e-9f));
  }
  EXPECT_EQ(digest, 0xbab0179c0493177u) << "single precision: 0x" << std::hex << digest << "u";
}

}  // namespace
}  // namespace brimvale
