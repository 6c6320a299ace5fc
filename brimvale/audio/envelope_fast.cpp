// The hot path of the whole analysis: mixing and low-pass filtering at the sample rate.
//
// Precision is fixed by the keying rules: the mixing phase, sin/cos and the mixed samples
// are single precision; the filters run in double. Nothing here relaxes that. The speed
// comes from three things, each keeping the filter arithmetic of the scalar reference in
// keying.cpp operation for operation:
//   * sin/cos of the float phase are evaluated by reducing the phase (exact in double) with
//     a three-part pi/2 and short double polynomials, four at a time, then rounded to float:
//     the float results equal the library's except in rare double-rounding cases;
//   * one mixing pass serves every bandwidth of a tone;
//   * the recursive filters of four chains (in-phase/quadrature of two envelopes) run in the
//     lanes of one vector, and up to three such groups are interleaved, so the core stays
//     busy instead of waiting on each chain's latency.
// Samples are streamed in blocks; only the decimated envelope is stored.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include "brimvale/audio/keying.h"
#include "brimvale/util/errors.h"

// The vector helpers below are always inlined, so the ABI note about passing AVX vectors
// between functions compiled for different targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define BRIMVALE_VECTOR_CLONES __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))
#else
#define BRIMVALE_VECTOR_CLONES
#endif
#define BRIMVALE_INLINE inline __attribute__((always_inline))

namespace brimvale::detail {
namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int64_t v4l __attribute__((vector_size(32)));
typedef int32_t v4i __attribute__((vector_size(16)));

constexpr size_t kBlock = 256;

// pi/2 = kPio2Hi + kPio2Mid + kPio2Lo; the first two have 27 significant bits, so their
// products with a quadrant count below 2^26 are exact.
constexpr double kPio2Hi = 0x1.921fb54p+0;
constexpr double kPio2Mid = 0x1.10b461p-30;
constexpr double kPio2Lo = 0x1.a62633145c06ep-58;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kRoundMagic = 0x1.8p52;  // adding and subtracting it rounds to an integer

// Minimax coefficients for sin and cos on |r| <= pi/4, accurate to about one double ulp.
constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;

BRIMVALE_INLINE v4d splat(double v) { return v4d{v, v, v, v}; }

// sin and cos of four non-negative float phases, rounded to float.
BRIMVALE_INLINE void sincos4(v4f phase, v4f& sin_out, v4f& cos_out) {
  const v4d p = __builtin_convertvector(phase, v4d);
  const v4d k = (p * splat(kTwoOverPi) + splat(kRoundMagic)) - splat(kRoundMagic);
  const v4d r = ((p - k * splat(kPio2Hi)) - k * splat(kPio2Mid)) - k * splat(kPio2Lo);
  const v4d z = r * r;
  const v4d sin_tail = splat(kS2) + z * (splat(kS3) + z * (splat(kS4) + z * (splat(kS5) + z * splat(kS6))));
  const v4d s = r + (z * r) * (splat(kS1) + z * sin_tail);
  const v4d cos_tail =
      splat(kC1) + z * (splat(kC2) + z * (splat(kC3) + z * (splat(kC4) + z * (splat(kC5) + z * splat(kC6)))));
  const v4d c = (splat(1.0) - splat(0.5) * z) + (z * z) * cos_tail;
  const v4l quadrant = __builtin_convertvector(k, v4l) & 3;
  const v4l swap = (quadrant & 1) != 0;
  const v4d sin_base = swap ? c : s;
  const v4d cos_base = swap ? s : c;
  const v4l sin_negative = (quadrant & 2) != 0;        // quadrants 2, 3
  const v4l cos_negative = ((quadrant + 1) & 2) != 0;  // quadrants 1, 2
  const v4d sin_value = sin_negative ? -sin_base : sin_base;
  const v4d cos_value = cos_negative ? -cos_base : cos_base;
  sin_out = __builtin_convertvector(sin_value, v4f);
  cos_out = __builtin_convertvector(cos_value, v4f);
}

// Mixes samples n0 .. n0+count-1 with phase factor w into `lanes`, four floats per sample
// (the filter's vector lanes): in-phase at [first], quadrature at [first + 1], and the same
// again at [first + 2], [first + 3] when `both_pairs` (one tone feeding two bandwidths).
BRIMVALE_INLINE void mix_block(const float* x, uint32_t n0, size_t count, float w, float* lanes, int first,
                               bool both_pairs) {
  const v4f wv = {w, w, w, w};
  for (size_t j = 0; j < count; j += 4) {
    const uint32_t n = n0 + uint32_t(j);
    const v4i index = {int32_t(n), int32_t(n + 1), int32_t(n + 2), int32_t(n + 3)};
    const v4f phase = __builtin_convertvector(index, v4f) * wv;
    v4f s, c;
    sincos4(phase, s, c);
    v4f xv = {0.0f, 0.0f, 0.0f, 0.0f};
    if (j + 4 <= count) {
      __builtin_memcpy(&xv, x + j, sizeof xv);
    } else {
      for (size_t k = 0; j + k < count; ++k) xv[k] = x[j + k];
    }
    const v4f i_v = xv * c;
    const v4f q_v = -xv * s;
    for (size_t k = 0; k < 4; ++k) {
      float* lane = lanes + (j + k) * 4;
      lane[first] = i_v[k];
      lane[first + 1] = q_v[k];
      if (both_pairs) {
        lane[first + 2] = i_v[k];
        lane[first + 3] = q_v[k];
      }
    }
  }
}

// Four filter chains in the lanes of a vector: lanes 0/1 are the in-phase/quadrature
// signal of envelope A, lanes 2/3 those of envelope B.
// Plain doubles here (the vectors live in the kernel's locals), so a Group needs no more
// than ordinary alignment wherever it is stored.
struct Group {
  float w_a = 0, w_b = 0;
  bool same_tone = true;
  double b0[2][4] = {}, b1[2][4] = {}, b2[2][4] = {}, a1[2][4] = {}, a2[2][4] = {};
  double* out_a = nullptr;
  double* out_b = nullptr;
};

BRIMVALE_INLINE v4d load4(const double* p) {
  v4d v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <int G>
BRIMVALE_INLINE void run_groups_impl(const float* x, size_t n, size_t step, Group* groups) {
  // Mixed samples per group, four lanes per sample; padded so the last partial quad of a
  // block can be written whole.
  alignas(32) float mix[G][(kBlock + 4) * 4];
  size_t next_output = 0;  // next sample index that lands in the envelope
  size_t output_index = 0;
  v4d b0[G][2], b1[G][2], b2[G][2], a1[G][2], a2[G][2];
  v4d z0[G][2] = {}, z1[G][2] = {};  // filter state, zero at the start
  for (int g = 0; g < G; ++g)
    for (int s = 0; s < 2; ++s) {
      b0[g][s] = load4(groups[g].b0[s]);
      b1[g][s] = load4(groups[g].b1[s]);
      b2[g][s] = load4(groups[g].b2[s]);
      a1[g][s] = load4(groups[g].a1[s]);
      a2[g][s] = load4(groups[g].a2[s]);
    }
  for (size_t n0 = 0; n0 < n; n0 += kBlock) {
    const size_t count = std::min(kBlock, n - n0);
    for (int g = 0; g < G; ++g) {
      const Group& group = groups[g];
      mix_block(x + n0, uint32_t(n0), count, group.w_a, mix[g], 0, group.same_tone);
      if (!group.same_tone) mix_block(x + n0, uint32_t(n0), count, group.w_b, mix[g], 2, false);
    }
    // Transposed direct form II per section, in the order of the reference filter.
    for (size_t j = 0; j < count; ++j) {
      v4d y[G];
      for (int g = 0; g < G; ++g) {
        v4f m;
        __builtin_memcpy(&m, mix[g] + j * 4, sizeof m);
        v4d u = __builtin_convertvector(m, v4d);
        for (int s = 0; s < 2; ++s) {
          const v4d out = b0[g][s] * u + z0[g][s];
          z0[g][s] = (b1[g][s] * u - a1[g][s] * out) + z1[g][s];
          z1[g][s] = b2[g][s] * u - a2[g][s] * out;
          u = out;
        }
        y[g] = u;
      }
      if (n0 + j == next_output) {
        for (int g = 0; g < G; ++g) {
          groups[g].out_a[output_index] = std::sqrt(y[g][0] * y[g][0] + y[g][1] * y[g][1]);
          groups[g].out_b[output_index] = std::sqrt(y[g][2] * y[g][2] + y[g][3] * y[g][3]);
        }
        ++output_index;
        next_output += step;
      }
    }
  }
}

BRIMVALE_VECTOR_CLONES void run_groups1(const float* x, size_t n, size_t step, Group* groups) {
  run_groups_impl<1>(x, n, step, groups);
}
BRIMVALE_VECTOR_CLONES void run_groups2(const float* x, size_t n, size_t step, Group* groups) {
  run_groups_impl<2>(x, n, step, groups);
}
BRIMVALE_VECTOR_CLONES void run_groups3(const float* x, size_t n, size_t step, Group* groups) {
  run_groups_impl<3>(x, n, step, groups);
}

BRIMVALE_VECTOR_CLONES void sincos_many(const float* phases, size_t count, float* sin_out, float* cos_out) {
  for (size_t j = 0; j < count; ++j) {
    const v4f p = {phases[j], 0.0f, 0.0f, 0.0f};
    v4f s, c;
    sincos4(p, s, c);
    sin_out[j] = s[0];
    cos_out[j] = c[0];
  }
}

}  // namespace

void sincos_phases(const float* phases, size_t count, float* sin_out, float* cos_out) {
  sincos_many(phases, count, sin_out, cos_out);
}

std::vector<std::vector<double>> envelopes_fast(const std::vector<float>& samples, int rate, size_t step,
                                                const std::vector<EnvelopeRequest>& requests) {
  if (rate <= 0) throw ValueError("The sample rate must be positive");
  if (step == 0) throw ValueError("The decimation step must be positive");
  if (samples.size() >= (size_t(1) << 31)) throw ValueError("The recording is too long to analyse");
  const size_t n = samples.size();
  const size_t length = n == 0 ? 0 : (n - 1) / step + 1;
  std::vector<std::vector<double>> envelopes(requests.size(), std::vector<double>(length));
  if (requests.empty() || n == 0) return envelopes;

  std::map<double, std::array<Biquad, 2>> designs;
  for (const EnvelopeRequest& r : requests) {
    if (!designs.count(r.bandwidth_hz))
      designs.emplace(r.bandwidth_hz, butterworth_lowpass4(r.bandwidth_hz, rate));
  }
  // Pair requests into groups of two envelopes, a tone's bandwidths together so they share
  // the mixing; an odd request is paired with itself and its copy discarded.
  std::vector<size_t> order(requests.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return phase_step(requests[a].tone_hz, rate) < phase_step(requests[b].tone_hz, rate);
  });
  std::vector<double> scratch(length);
  std::vector<Group> groups;
  for (size_t i = 0; i < order.size(); i += 2) {
    const EnvelopeRequest& a = requests[order[i]];
    const bool paired = i + 1 < order.size();
    const EnvelopeRequest& b = paired ? requests[order[i + 1]] : a;
    Group group;
    group.w_a = phase_step(a.tone_hz, rate);
    group.w_b = phase_step(b.tone_hz, rate);
    group.same_tone = group.w_a == group.w_b;
    const std::array<Biquad, 2>& da = designs.at(a.bandwidth_hz);
    const std::array<Biquad, 2>& db = designs.at(b.bandwidth_hz);
    auto lanes = [](double(&target)[4], double a, double b) {
      target[0] = a;
      target[1] = a;
      target[2] = b;
      target[3] = b;
    };
    for (size_t s = 0; s < 2; ++s) {
      lanes(group.b0[s], da[s].b0, db[s].b0);
      lanes(group.b1[s], da[s].b1, db[s].b1);
      lanes(group.b2[s], da[s].b2, db[s].b2);
      lanes(group.a1[s], da[s].a1, db[s].a1);
      lanes(group.a2[s], da[s].a2, db[s].a2);
    }
    group.out_a = envelopes[order[i]].data();
    group.out_b = paired ? envelopes[order[i + 1]].data() : scratch.data();
    groups.push_back(group);
  }
  // Interleave up to three groups per pass: enough independent chains to hide latency.
  size_t g = 0;
  while (g < groups.size()) {
    const size_t left = groups.size() - g;
    const size_t take = left == 4 ? 2 : std::min<size_t>(3, left);
    if (take == 3)
      run_groups3(samples.data(), n, step, &groups[g]);
    else if (take == 2)
      run_groups2(samples.data(), n, step, &groups[g]);
    else
      run_groups1(samples.data(), n, step, &groups[g]);
    g += take;
  }
  return envelopes;
}

}  // namespace brimvale::detail
