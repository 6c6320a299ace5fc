// The hot path of the whole analysis: mixing and low-pass filtering at the sample rate.
//
// Precision is fixed by the keying rules: the mixing phase, sin/cos and the mixed samples
// are single precision; the filters run in double. Nothing here relaxes that. The speed
// comes from these, the filters giving the results of the scalar reference in keying.cpp
// bit for bit:
//   * sin/cos of the float phase are evaluated by reducing the phase (exact in double) with
//     a three-part pi/2 and short double polynomials in fused multiply-adds, as many at a
//     time as the filter vectors hold (four or eight), then rounded to float:
//     the float results equal the library's except in rare double-rounding cases;
//   * one mixing pass serves every bandwidth of a tone;
//   * the filters skip the products that the sections' numerators make exact or repeated
//     (a factor 1, a factor 2 as an addition, b2 = b0), every other operation in the
//     reference's order;
//   * the recursive filters of eight chains (in-phase/quadrature of four envelopes) run in
//     the lanes of one 8-wide vector where the processor has AVX-512, else of two 4-wide
//     ones, and two such groups are interleaved, so the core stays busy instead of waiting
//     on each chain's latency.
// Samples are streamed in blocks; only the decimated envelope is stored.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "brimvale/audio/keying.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/portable_math.h"
#include "brimvale/util/vector_clones.h"

// The vector helpers below are always inlined, so the ABI note about passing AVX vectors
// between functions compiled for different targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && (defined(__linux__) || defined(_WIN32))
#define BRIMVALE_WIDE_VECTORS 1
#define BRIMVALE_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))
#else
#define BRIMVALE_WIDE_VECTORS 0
#endif
#define BRIMVALE_INLINE inline __attribute__((always_inline))
#if defined(__clang__)
#define BRIMVALE_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define BRIMVALE_UNROLL _Pragma("GCC unroll 8")
#else
#define BRIMVALE_UNROLL
#endif

namespace brimvale::detail {
namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int64_t v4l __attribute__((vector_size(32)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef double v8d __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));
typedef int64_t v8l __attribute__((vector_size(64)));
typedef int32_t v8i __attribute__((vector_size(32)));

// Lanes of one filter group: in-phase and quadrature of four envelopes.
constexpr int kLanes = 8;
constexpr int kEnvelopes = kLanes / 2;

constexpr size_t kBlock = 256;

// pi/2 = kPio2Hi + kPio2Mid + kPio2Lo; the first two have 27 significant bits, so their
// products with a quadrant count below 2^26 are exact.
constexpr double kPio2Hi = 0x1.921fb54p+0;
constexpr double kPio2Mid = 0x1.10b461p-30;
constexpr double kPio2Lo = 0x1.a62633145c06ep-58;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRoundMagic = 0x1.8p52;  // adding and subtracting it rounds to an integer

// Minimax coefficients for sin and cos on |r| <= pi/4, accurate to about one double ulp: those
// of the analysis' own scalar sine and cosine.
using portable::detail::kC1, portable::detail::kC2, portable::detail::kC3, portable::detail::kC4,
    portable::detail::kC5, portable::detail::kC6;
using portable::detail::kS1, portable::detail::kS2, portable::detail::kS3, portable::detail::kS4,
    portable::detail::kS5, portable::detail::kS6;

// Vector types of one width: W float phases, their doubles, 64-bit and 32-bit integers.
template <int W>
struct Mixing;
template <>
struct Mixing<4> {
  using VD = v4d;
  using VF = v4f;
  using VL = v4l;
  using VI = v4i;
};
template <>
struct Mixing<8> {
  using VD = v8d;
  using VF = v8f;
  using VL = v8l;
  using VI = v8i;
};

template <typename V>
BRIMVALE_INLINE V splat(double v) {
  V out;
  for (size_t k = 0; k < sizeof(V) / sizeof(double); ++k) out[k] = v;
  return out;
}

// a * b + c rounded once, lane by lane: one instruction where the processor has fused
// multiply-add, and the same numbers where it has not.
template <typename V>
BRIMVALE_INLINE V fused(V a, V b, V c) {
  V out;
  for (size_t k = 0; k < sizeof(V) / sizeof(double); ++k) out[k] = __builtin_fma(a[k], b[k], c[k]);
  return out;
}

// sin and cos of W non-negative float phases, rounded to float; every lane takes the same
// steps, whatever W is.
template <int W>
BRIMVALE_INLINE void sincos_lanes(typename Mixing<W>::VF phase, typename Mixing<W>::VF& sin_out,
                                  typename Mixing<W>::VF& cos_out) {
  using VD = typename Mixing<W>::VD;
  using VF = typename Mixing<W>::VF;
  using VL = typename Mixing<W>::VL;
  const VD p = __builtin_convertvector(phase, VD);
  const VD k = (p * splat<VD>(kTwoOverPi) + splat<VD>(kRoundMagic)) - splat<VD>(kRoundMagic);
  // k * kPio2Hi and k * kPio2Mid are exact, so the first two steps are exact subtractions.
  const VD r =
      fused(-k, splat<VD>(kPio2Lo), fused(-k, splat<VD>(kPio2Mid), fused(-k, splat<VD>(kPio2Hi), p)));
  const VD z = r * r;
  const VD sin_tail =
      fused(z, fused(z, fused(z, fused(z, splat<VD>(kS6), splat<VD>(kS5)), splat<VD>(kS4)), splat<VD>(kS3)),
            splat<VD>(kS2));
  const VD s = fused(z * r, fused(z, sin_tail, splat<VD>(kS1)), r);
  const VD cos_tail = fused(
      z,
      fused(z, fused(z, fused(z, fused(z, splat<VD>(kC6), splat<VD>(kC5)), splat<VD>(kC4)), splat<VD>(kC3)),
            splat<VD>(kC2)),
      splat<VD>(kC1));
  const VD c = fused(z * z, cos_tail, fused(splat<VD>(-0.5), z, splat<VD>(1.0)));
  const VL quadrant = __builtin_convertvector(k, VL) & 3;
  const VL swap = (quadrant & 1) != 0;
  const VD sin_base = swap ? c : s;
  const VD cos_base = swap ? s : c;
  const VL sin_negative = (quadrant & 2) != 0;        // quadrants 2, 3
  const VL cos_negative = ((quadrant + 1) & 2) != 0;  // quadrants 1, 2
  const VD sin_value = sin_negative ? -sin_base : sin_base;
  const VD cos_value = cos_negative ? -cos_base : cos_base;
  sin_out = __builtin_convertvector(sin_value, VF);
  cos_out = __builtin_convertvector(cos_value, VF);
}

// Mixes samples n0 .. n0+count-1 with phase factor w into `lanes`, kLanes floats per
// sample: in-phase and quadrature go to lanes 2e and 2e+1 of every envelope e in `envelopes`
// (a bit mask; one tone may feed several bandwidths). W samples at a time; a last partial
// step is padded with zero samples (the buffer has room for them).
template <int W>
BRIMVALE_INLINE void mix_block(const float* x, uint32_t n0, size_t count, float w, float* lanes,
                               unsigned envelopes) {
  using VF = typename Mixing<W>::VF;
  using VI = typename Mixing<W>::VI;
  VF wv;
  VI index;
  for (int k = 0; k < W; ++k) {
    wv[k] = w;
    index[k] = int32_t(n0 + uint32_t(k));
  }
  // A tone heard with two bandwidths side by side fills four neighbouring lanes: its pair
  // twice, in one store.
  const int pair_of_envelopes = envelopes == 0x3u ? 0 : envelopes == 0xCu ? 2 : -1;
  for (size_t j = 0; j < count; j += W) {
    const VF phase = __builtin_convertvector(index, VF) * wv;
    index += W;
    VF s, c;
    sincos_lanes<W>(phase, s, c);
    VF xv = {};
    if (j + W <= count) {
      __builtin_memcpy(&xv, x + j, sizeof xv);
    } else {
      for (size_t k = 0; j + k < count; ++k) xv[k] = x[j + k];
    }
    const VF i_v = xv * c;
    const VF q_v = -xv * s;
    // In-phase and quadrature of sample k side by side at 2k and 2k+1.
    VF low, high;
    if constexpr (W == 8) {
      low = __builtin_shufflevector(i_v, q_v, 0, 8, 1, 9, 2, 10, 3, 11);
      high = __builtin_shufflevector(i_v, q_v, 4, 12, 5, 13, 6, 14, 7, 15);
    } else {
      low = __builtin_shufflevector(i_v, q_v, 0, 4, 1, 5);
      high = __builtin_shufflevector(i_v, q_v, 2, 6, 3, 7);
    }
    float pairs[2 * W];
    __builtin_memcpy(pairs, &low, sizeof low);
    __builtin_memcpy(pairs + W, &high, sizeof high);
    for (size_t k = 0; k < size_t(W); ++k) {
      float* lane = lanes + (j + k) * kLanes;
      if (pair_of_envelopes >= 0) {
        float twice[4];
        __builtin_memcpy(twice, pairs + 2 * k, 2 * sizeof(float));
        __builtin_memcpy(twice + 2, pairs + 2 * k, 2 * sizeof(float));
        __builtin_memcpy(lane + 2 * pair_of_envelopes, twice, sizeof twice);
        continue;
      }
      for (int e = 0; e < kEnvelopes; ++e)
        if (envelopes & (1u << e)) __builtin_memcpy(lane + 2 * e, pairs + 2 * k, 2 * sizeof(float));
    }
  }
}

// Plain doubles here (the vectors live in the kernel's locals), so a Group needs no more
// than ordinary alignment wherever it is stored. The sections are those of
// butterworth_lowpass4: the first has b2 = b0, the second b0 = b2 = 1 and b1 = 2, so the
// kernel multiplies by b0 once in the first and not at all in the second (x * 1 is x and
// x * 2 is x + x, exactly).
struct Group {
  int envelopes = 0;               // envelopes in use, 1..kEnvelopes
  float w[kEnvelopes] = {};        // mixing phase factor per envelope
  double coef[2][5][kLanes] = {};  // per section: b0, b1, b2, a1, a2 per lane
  double* out[kEnvelopes] = {};
};

// Runs G groups over all samples with the filter lanes in vectors of type VD (4 or 8
// doubles; VF the matching floats).
template <typename VD, typename VF, int G>
BRIMVALE_INLINE void run_groups_impl(const float* x, size_t n, size_t step, const Group* groups) {
  constexpr int kWidth = int(sizeof(VD) / sizeof(double));
  constexpr int kHalves = kLanes / kWidth;
  // Mixed samples per group, kLanes per sample; padded so the last partial step of a block
  // can be written whole, and zeroed so unused lanes hold zeros rather than garbage.
  alignas(64) float mix[G][(kBlock + kWidth) * kLanes] = {};
  unsigned tone_masks[G][kEnvelopes] = {};  // per first envelope of a tone: all envelopes sharing it
  for (int g = 0; g < G; ++g)
    for (int e = 0; e < groups[g].envelopes; ++e) {
      int first = 0;
      while (groups[g].w[first] != groups[g].w[e]) ++first;
      tone_masks[g][first] |= 1u << e;
    }
  VD coef[G][kHalves][2][5];
  VD z0[G][kHalves][2] = {}, z1[G][kHalves][2] = {};  // filter state, zero at the start
  for (int g = 0; g < G; ++g)
    for (int h = 0; h < kHalves; ++h)
      for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 5; ++k)
          __builtin_memcpy(&coef[g][h][s][k], groups[g].coef[s][k] + h * kWidth, sizeof(VD));
  size_t next_output = 0;  // next sample index that lands in the envelope
  size_t output_index = 0;
  for (size_t n0 = 0; n0 < n; n0 += kBlock) {
    const size_t count = std::min(kBlock, n - n0);
    for (int g = 0; g < G; ++g)
      for (int e = 0; e < kEnvelopes; ++e)
        if (tone_masks[g][e] != 0)
          mix_block<kWidth>(x + n0, uint32_t(n0), count, groups[g].w[e], mix[g], tone_masks[g][e]);
    // Transposed direct form II per section, in the order of the reference filter.
    for (size_t j = 0; j < count; ++j) {
      VD y[G][kHalves];
      // Unrolled, so that the filter states stay in registers: through memory, every step
      // of the recursion would wait for a store to reach the next load.
      BRIMVALE_UNROLL
      for (int g = 0; g < G; ++g) BRIMVALE_UNROLL
      for (int h = 0; h < kHalves; ++h) {
        VF m;
        __builtin_memcpy(&m, mix[g] + j * kLanes + h * kWidth, sizeof m);
        const VD u = __builtin_convertvector(m, VD);
        // First section: b0 x + z0, (b1 x - a1 y) + z1, b2 x - a2 y with b2 x = b0 x.
        const VD* c = coef[g][h][0];
        const VD b0u = c[0] * u;
        const VD mid = b0u + z0[g][h][0];
        z0[g][h][0] = (c[1] * u - c[3] * mid) + z1[g][h][0];
        z1[g][h][0] = b0u - c[4] * mid;
        // Second section: x + z0, (2 x - a1 y) + z1, x - a2 y.
        c = coef[g][h][1];
        const VD out = mid + z0[g][h][1];
        z0[g][h][1] = ((mid + mid) - c[3] * out) + z1[g][h][1];
        z1[g][h][1] = mid - c[4] * out;
        y[g][h] = out;
      }
      if (n0 + j == next_output) {
        for (int g = 0; g < G; ++g) {
          double lanes[kLanes];
          for (int h = 0; h < kHalves; ++h) __builtin_memcpy(lanes + h * kWidth, &y[g][h], sizeof(VD));
          for (int e = 0; e < groups[g].envelopes; ++e) {
            const double in_phase = lanes[2 * e];
            const double quadrature = lanes[2 * e + 1];
            groups[g].out[e][output_index] = std::sqrt(in_phase * in_phase + quadrature * quadrature);
          }
        }
        ++output_index;
        next_output += step;
      }
    }
  }
}

// Two 4-wide vectors per group: every x86-64 processor (AVX2 where present).
BRIMVALE_CLONE_BODY void run_groups_narrow_body(const float* x, size_t n, size_t step, const Group* groups) {
  run_groups_impl<v4d, v4f, 1>(x, n, step, groups);
}
BRIMVALE_CLONES(void, run_groups_narrow, (const float* x, size_t n, size_t step, const Group* groups),
                (x, n, step, groups), "arch=x86-64-v3", "x86-64-v3")

#if BRIMVALE_WIDE_VECTORS
// One 8-wide vector per group, two groups interleaved.
BRIMVALE_WIDE_TARGET void run_groups_wide1(const float* x, size_t n, size_t step, const Group* groups) {
  run_groups_impl<v8d, v8f, 1>(x, n, step, groups);
}
BRIMVALE_WIDE_TARGET void run_groups_wide2(const float* x, size_t n, size_t step, const Group* groups) {
  run_groups_impl<v8d, v8f, 2>(x, n, step, groups);
}
#endif

bool wide_vectors_available() {
#if BRIMVALE_WIDE_VECTORS
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512dq");
  return available;
#else
  return false;
#endif
}

BRIMVALE_CLONE_BODY void sincos_many_body(const float* phases, size_t count, float* sin_out, float* cos_out) {
  for (size_t j = 0; j < count; ++j) {
    const v4f p = {phases[j], 0.0f, 0.0f, 0.0f};
    v4f s, c;
    sincos_lanes<4>(p, s, c);
    sin_out[j] = s[0];
    cos_out[j] = c[0];
  }
}
BRIMVALE_CLONES(void, sincos_many, (const float* phases, size_t count, float* sin_out, float* cos_out),
                (phases, count, sin_out, cos_out), "arch=x86-64-v3", "x86-64-v3")

}  // namespace

void sincos_phases(const float* phases, size_t count, float* sin_out, float* cos_out) {
  sincos_many(phases, count, sin_out, cos_out);
}

std::vector<std::vector<double>> envelopes_fast(const std::vector<float>& samples, int rate, size_t step,
                                                const std::vector<EnvelopeRequest>& requests,
                                                bool allow_wide) {
  if (rate <= 0) throw ValueError("The sample rate must be positive");
  if (step == 0) throw ValueError("The decimation step must be positive");
  if (samples.size() >= (size_t(1) << 31)) throw ValueError("The recording is too long to analyse");
  const size_t n = samples.size();
  const size_t length = n == 0 ? 0 : (n - 1) / step + 1;
  std::vector<std::vector<double>> envelopes(requests.size(), std::vector<double>(length));
  if (requests.empty() || n == 0) return envelopes;

  std::map<double, std::array<Biquad, 2>> designs;
  for (const EnvelopeRequest& r : requests) {
    if (designs.count(r.bandwidth_hz)) continue;
    const std::array<Biquad, 2> d = butterworth_lowpass4(r.bandwidth_hz, rate);
    // The kernel leans on the numerators of this design (see Group).
    if (!(d[0].b2 == d[0].b0 && d[1].b0 == 1.0 && d[1].b1 == 2.0 && d[1].b2 == 1.0))
      throw std::logic_error("The low-pass sections are not of the form the fast path expects");
    designs.emplace(r.bandwidth_hz, d);
  }
  // Groups of four envelopes, a tone's bandwidths side by side so they share the mixing.
  // Tones with two bandwidths come first: pairs then fill groups whole, and no tone is mixed
  // in two groups because a tone with one bandwidth shifted the pairs across a group's end.
  // (Which envelopes share a group does not change any of them: the lanes are independent.)
  std::map<float, size_t> bandwidths_of_tone;
  for (const EnvelopeRequest& r : requests) ++bandwidths_of_tone[phase_step(r.tone_hz, rate)];
  std::vector<size_t> order(requests.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const float wa = phase_step(requests[a].tone_hz, rate), wb = phase_step(requests[b].tone_hz, rate);
    const size_t na = bandwidths_of_tone.at(wa), nb = bandwidths_of_tone.at(wb);
    return na != nb ? na > nb : wa < wb;
  });
  std::vector<Group> groups;
  for (size_t i = 0; i < order.size(); i += kEnvelopes) {
    Group group;
    group.envelopes = int(std::min<size_t>(kEnvelopes, order.size() - i));
    for (int e = 0; e < group.envelopes; ++e) {
      const EnvelopeRequest& r = requests[order[i + size_t(e)]];
      group.w[e] = phase_step(r.tone_hz, rate);
      group.out[e] = envelopes[order[i + size_t(e)]].data();
      const std::array<Biquad, 2>& d = designs.at(r.bandwidth_hz);
      for (size_t s = 0; s < 2; ++s) {
        const double values[5] = {d[s].b0, d[s].b1, d[s].b2, d[s].a1, d[s].a2};
        for (int k = 0; k < 5; ++k) {
          group.coef[s][k][2 * e] = values[k];
          group.coef[s][k][2 * e + 1] = values[k];
        }
      }
    }
    groups.push_back(group);
  }
  const bool wide = allow_wide && wide_vectors_available();
  (void)wide;  // only consulted where wide vectors are built
  for (size_t g = 0; g < groups.size();) {
#if BRIMVALE_WIDE_VECTORS
    if (wide && g + 2 <= groups.size()) {
      run_groups_wide2(samples.data(), n, step, &groups[g]);
      g += 2;
      continue;
    }
    if (wide) {
      run_groups_wide1(samples.data(), n, step, &groups[g]);
      ++g;
      continue;
    }
#endif
    run_groups_narrow(samples.data(), n, step, &groups[g]);
    ++g;
  }
  return envelopes;
}

}  // namespace brimvale::detail
