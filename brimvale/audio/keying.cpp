#include "brimvale/audio/keying.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "brimvale/audio/tone.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/portable_math.h"
#include "brimvale/util/vector_clones.h"

namespace brimvale {
namespace {

using detail::median;
using detail::RankSelector;

// Complex arithmetic written out so every rounding is pinned down (std::complex division
// may rescale): Smith's division and the textbook product.
struct Cx {
  double re = 0, im = 0;
};
Cx cx_mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Cx cx_div(Cx a, Cx b) {
  if (std::abs(b.re) >= std::abs(b.im)) {
    const double ratio = b.im / b.re;
    const double scale = 1.0 / (b.re + b.im * ratio);
    return {(a.re + a.im * ratio) * scale, (a.im - a.re * ratio) * scale};
  }
  const double ratio = b.re / b.im;
  const double scale = 1.0 / (b.im + b.re * ratio);
  return {(a.re * ratio + a.im) * scale, (a.im * ratio - a.re) * scale};
}

// Timing classes of the diagnostics, as multiples of the Morse unit.
constexpr double kMinElement = 0.35;
constexpr double kDashRatio = 2.0;
constexpr double kMaxDash = 5.5;
constexpr double kWordGap = 5.0;
constexpr double kMaxWordGap = 14.0;

}  // namespace

namespace detail {

std::array<Biquad, 2> butterworth_lowpass4(double cutoff_hz, double rate_hz) {
  if (!(cutoff_hz > 0.0) || !(cutoff_hz < rate_hz / 2.0)) {
    throw ValueError(fmt::format("Low-pass cut-off {} Hz is outside 0..{} Hz", cutoff_hz, rate_hz / 2.0));
  }
  constexpr int kOrder = 4;
  // Normalised to Nyquist, then pre-warped for a bilinear transform at "sample rate" 2.
  const double wn = 2.0 * cutoff_hz / rate_hz;
  const double design_rate = 2.0;
  const double warped = 2.0 * design_rate * portable::tan(std::numbers::pi * wn / design_rate);
  // Analogue prototype poles -exp(i*pi*m/(2N)), m = -3, -1, 1, 3, scaled to the cut-off.
  std::array<Cx, kOrder> poles{};
  for (int i = 0; i < kOrder; ++i) {
    const int m = -kOrder + 1 + 2 * i;
    const double angle = std::numbers::pi * double(m) / double(2 * kOrder);
    poles[size_t(i)] = {-portable::cos(angle) * warped, -portable::sin(angle) * warped};
  }
  // warped^4 by multiplication: the same bits on every system.
  const double analogue_gain = warped * warped * warped * warped;
  // Bilinear transform: z = (2fs + s) / (2fs - s); the four zeros land on z = -1.
  const double fs2 = 2.0 * design_rate;
  std::array<Cx, kOrder> zpoles{};
  Cx denominator{1.0, 0.0};
  for (size_t i = 0; i < zpoles.size(); ++i) {
    const Cx s = poles[i];
    zpoles[i] = cx_div({fs2 + s.re, s.im}, {fs2 - s.re, -s.im});
    denominator = i == 0 ? Cx{fs2 - s.re, -s.im} : cx_mul(denominator, {fs2 - s.re, -s.im});
  }
  const double gain = analogue_gain * cx_div({1.0, 0.0}, denominator).re;
  // Pair each pole with its conjugate; the pair nearest the unit circle goes last. The
  // poles with positive imaginary part are those of m = -3 and m = -1.
  Cx near = zpoles[0];
  Cx far = zpoles[1];
  if (std::abs(1.0 - portable::hypot(far.re, far.im)) < std::abs(1.0 - portable::hypot(near.re, near.im)))
    std::swap(near, far);
  auto section = [](Cx pole, double k) {
    Biquad s;
    s.b0 = k;
    s.b1 = k * 2.0;
    s.b2 = k;
    s.a1 = -pole.re - pole.re;
    s.a2 = pole.re * pole.re + pole.im * pole.im;
    return s;
  };
  return {section(far, gain), section(near, 1.0)};
}

size_t decimation_step(int rate, int envelope_rate) {
  if (envelope_rate <= 0) throw ValueError("The envelope rate must be positive");
  const double step = std::nearbyint(double(rate) / double(envelope_rate));
  return size_t(std::max(1.0, step));
}

float phase_step(double tone_hz, int rate) { return float(2.0 * std::numbers::pi * tone_hz / double(rate)); }

std::vector<double> envelope_reference(const std::vector<float>& samples, int rate, double tone_hz,
                                       size_t step, double bandwidth_hz) {
  const std::array<Biquad, 2> sos = butterworth_lowpass4(bandwidth_hz, double(rate));
  const float w = phase_step(tone_hz, rate);
  double state[2][2][2] = {};  // [in-phase/quadrature][section][delay]
  std::vector<double> envelope;
  envelope.reserve(samples.empty() ? 0 : (samples.size() - 1) / step + 1);
  for (size_t n = 0; n < samples.size(); ++n) {
    // Mixing in single precision; filtering in double (transposed direct form II).
    const float phase = float(n) * w;
    const float c = float(portable::cos(double(phase)));
    const float s = float(portable::sin(double(phase)));
    const float mixed[2] = {samples[n] * c, -samples[n] * s};
    double out[2];
    for (int k = 0; k < 2; ++k) {
      double x = double(mixed[k]);
      for (int sec = 0; sec < 2; ++sec) {
        const Biquad& q = sos[size_t(sec)];
        double* z = state[k][sec];
        const double y = q.b0 * x + z[0];
        z[0] = q.b1 * x - q.a1 * y + z[1];
        z[1] = q.b2 * x - q.a2 * y;
        x = y;
      }
      out[k] = x;
    }
    if (n % step == 0) envelope.push_back(std::sqrt(out[0] * out[0] + out[1] * out[1]));
  }
  return envelope;
}

namespace {

struct TimingMedians {
  double dot_ms = 0, dash_ms = 0, ratio = 0, intra_ms = 0, character_ms = 0, word_ms = 0;
};

TimingMedians timing_medians(const std::vector<KeyingRun>& runs, double unit) {
  std::vector<double> dots, dashes, intra, character, word;
  for (const KeyingRun& run : runs) {
    const double r = run.duration_sec / unit;
    if (run.key_down) {
      if (r >= kMinElement && r < kDashRatio)
        dots.push_back(run.duration_sec);
      else if (r >= kDashRatio && r <= kMaxDash)
        dashes.push_back(run.duration_sec);
    } else {
      if (r >= kMinElement && r < kDashRatio)
        intra.push_back(run.duration_sec);
      else if (r >= kDashRatio && r < kWordGap)
        character.push_back(run.duration_sec);
      else if (r >= kWordGap && r < kMaxWordGap)
        word.push_back(run.duration_sec);
    }
  }
  TimingMedians m;
  const double dot = median(dots);
  const double dash = median(dashes);
  m.dot_ms = dot * 1000.0;
  m.dash_ms = dash * 1000.0;
  m.ratio = (!dots.empty() && !dashes.empty()) ? dash / dot : 0.0;
  m.intra_ms = median(intra) * 1000.0;
  m.character_ms = median(character) * 1000.0;
  m.word_ms = median(word) * 1000.0;
  return m;
}

std::pair<std::vector<double>, std::vector<double>> durations_by_state(const std::vector<KeyingRun>& runs) {
  std::pair<std::vector<double>, std::vector<double>> out;
  for (const KeyingRun& run : runs) (run.key_down ? out.first : out.second).push_back(run.duration_sec);
  return out;
}

std::pair<double, double> unit_of(const std::vector<KeyingRun>& runs) {
  const auto [on, off] = durations_by_state(runs);
  return estimate_unit(on, off);
}

}  // namespace

std::vector<char> hysteresis_keying(const std::vector<double>& log_envelope,
                                    const std::vector<double>& threshold_curve,
                                    const std::vector<double>& separation_curve) {
  std::vector<char> keyed(log_envelope.size(), 0);
  bool down = false;
  for (size_t i = 0; i < log_envelope.size(); ++i) {
    // The band is at most 2.5 dB wide so strong signals still switch promptly.
    const double h = std::min(2.5, 0.1 * separation_curve[i]);
    const double on_level = threshold_curve[i] + h / 2.0;
    const double off_level = threshold_curve[i] - h / 2.0;
    down = down ? log_envelope[i] >= off_level : log_envelope[i] >= on_level;
    keyed[i] = down ? 1 : 0;
  }
  return keyed;
}

std::vector<char> hysteresis_keying(const std::vector<double>& log_envelope, double threshold,
                                    double separation) {
  std::vector<char> keyed(log_envelope.size());
  // The levels of constant curves, computed as for every position of them.
  const double h = std::min(2.5, 0.1 * separation);
  const double on_level = threshold + h / 2.0;
  const double off_level = threshold - h / 2.0;
  bool down = false;
  for (size_t i = 0; i < log_envelope.size(); ++i) {
    down = down ? log_envelope[i] >= off_level : log_envelope[i] >= on_level;
    keyed[i] = down ? 1 : 0;
  }
  return keyed;
}

Json keying_diagnostics(const KeyingMeasures& m) {
  Json d = Json::object();
  d["threshold_db"] = m.threshold_db;
  d["threshold_mode"] = m.threshold_mode;
  d["filter_bandwidth_hz"] = m.filter_bandwidth_hz;
  d["envelope_noise_db"] = m.noise_db;
  d["envelope_signal_db"] = m.signal_db;
  d["envelope_separation_db"] = m.separation_db;
  d["estimated_snr_db"] = m.separation_db;
  d["tone_energy_db"] = m.tone_energy_db;
  d["keyed_fraction"] = m.keyed_fraction;
  d["raw_run_count"] = m.raw_run_count;
  d["run_count"] = m.run_count;
  d["key_down_impulses"] = m.key_down_impulses;
  d["dot_length_ms"] = m.dot_ms;
  d["dash_length_ms"] = m.dash_ms;
  d["dot_dash_ratio"] = m.dot_dash_ratio;
  d["intra_pause_ms"] = m.intra_pause_ms;
  d["character_pause_ms"] = m.character_pause_ms;
  d["word_pause_ms"] = m.word_pause_ms;
  d["provisional_unit_ms"] = m.provisional_unit_ms;
  d["timing_confidence_predecode"] = m.timing_confidence;
  return d;
}

namespace {

// The vector helpers below are always inlined, so the ABI note about passing AVX vectors
// between functions compiled for different targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4l __attribute__((vector_size(32)));
typedef int32_t v4i __attribute__((vector_size(16)));

inline __attribute__((always_inline)) v4d splat(double v) { return v4d{v, v, v, v}; }

// The Otsu histogram bins (of 256) of `count` values clamped to low..high, over lo..lo+span
// with bins `width` wide. A bin is estimated from the position and corrected against the
// edges, so a value on an edge lands in the bin that starts there and the largest in the
// last bin. Four values at a time, without branches or table look-ups: a clamp is spelt as
// std::clamp does it; the estimate is limited to 0..255 before it becomes an integer (NaN
// included, as a 64-bit conversion would give), and is then kept as a double, which holds
// it exactly; an edge is computed as the edges are (one product, one sum), so it is the
// same number.
BRIMVALE_CLONE_BODY void otsu_bins_body(const double* values, size_t count, double low, double high,
                                        double lo, double span, double width, int32_t* bin) {
  constexpr double kBins = 256.0;
  const v4d zero = splat(0.0), one = splat(1.0), bins = splat(kBins), top = splat(kBins - 1.0);
  const v4d low_v = splat(low), high_v = splat(high), lo_v = splat(lo), span_v = splat(span),
            width_v = splat(width);
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    v4d x;
    __builtin_memcpy(&x, values + j, sizeof x);
    const v4d v = x < low_v ? low_v : (high_v < x ? high_v : x);
    v4d position = (v - lo_v) / span_v * bins;
    position = position > top ? top : position;
    v4d index = __builtin_convertvector(__builtin_convertvector(position, v4i), v4d);
    index = index > zero ? index : zero;
    index = ((index > zero) & (v < index * width_v + lo_v)) ? index - one : index;
    index = ((index + one < bins) & (v >= (index + one) * width_v + lo_v)) ? index + one : index;
    const v4i out = __builtin_convertvector(index, v4i);
    __builtin_memcpy(bin + j, &out, sizeof out);
  }
  for (; j < count; ++j) {
    const double v = values[j] < low ? low : (high < values[j] ? high : values[j]);
    double position = (v - lo) / span * kBins;
    position = position > kBins - 1.0 ? kBins - 1.0 : position;
    double index = double(int32_t(position));
    index = index > 0.0 ? index : 0.0;
    if (index > 0.0 && v < index * width + lo) index -= 1.0;
    if (index + 1.0 < kBins && v >= (index + 1.0) * width + lo) index += 1.0;
    bin[j] = int32_t(index);
  }
}
BRIMVALE_CLONES(void, otsu_bins,
                (const double* values, size_t count, double low, double high, double lo, double span,
                 double width, int32_t* bin),
                (values, count, low, high, lo, span, width, bin), "avx2", "avx2")

}  // namespace

// _otsu of the values clamped to low..high, without a clamped copy: the smallest and
// largest clamped values are those of the smallest and largest value, clamped.
double otsu_of_clamped(const double* values, size_t size, double low, double high, double smallest,
                       double largest) {
  constexpr size_t kBins = 256;
  double lo = std::clamp(smallest, low, high);
  double hi = std::clamp(largest, low, high);
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  std::array<double, kBins + 1> edges{};
  const double width = (hi - lo) / double(kBins);
  for (size_t i = 0; i < kBins; ++i) edges[i] = double(i) * width + lo;
  edges[kBins] = hi;
  const double span = hi - lo;
  constexpr size_t kChunk = 64;
  int32_t bin[kChunk];
  // Four interleaved tallies: neighbouring values often share a bin.
  std::array<size_t, 4 * kBins> tallies{};
  for (size_t base = 0; base < size; base += kChunk) {
    const size_t chunk = std::min(kChunk, size - base);
    otsu_bins(values + base, chunk, low, high, lo, span, width, bin);
    for (size_t j = 0; j < chunk; ++j) ++tallies[(j & 3) * kBins + size_t(bin[j])];
  }
  std::array<size_t, kBins> counts{};
  for (size_t k = 0; k < kBins; ++k)
    counts[k] = tallies[k] + tallies[kBins + k] + tallies[2 * kBins + k] + tallies[3 * kBins + k];
  const double total = double(std::max<size_t>(1, size));
  std::array<double, kBins> p{}, centre{};
  double mu_total = 0.0;
  for (size_t k = 0; k < kBins; ++k) {
    p[k] = double(counts[k]) / total;
    centre[k] = (edges[k] + edges[k + 1]) / 2.0;
    mu_total += p[k] * centre[k];
  }
  double omega = 0.0, mu = 0.0;
  double best_variance = -std::numeric_limits<double>::infinity();
  size_t best = 0;
  for (size_t k = 0; k < kBins; ++k) {
    omega += p[k];
    mu += p[k] * centre[k];
    const double left_mean = mu / std::max(omega, 1e-12);
    const double right_mean = (mu_total - mu) / std::max(1.0 - omega, 1e-12);
    const double diff = left_mean - right_mean;
    const double variance = omega * (1.0 - omega) * (diff * diff);
    if (variance > best_variance) {
      best_variance = variance;
      best = k;
    }
  }
  return centre[best];
}

EnvelopeLevels envelope_levels(const std::vector<double>& envelope) {
  if (envelope.empty()) throw ValueError("The recording has no samples to extract keying from");
  const size_t count = envelope.size();
  EnvelopeLevels levels;
  levels.log_envelope.reserve(count);  // appended to, not zeroed first
  for (size_t i = 0; i < count; ++i) levels.log_envelope.push_back(20.0 * portable::log10(envelope[i] + 1e-7));

  // Global threshold: Otsu between the 10th and 90th percentile, kept in the middle of that range.
  RankSelector ranks(levels.log_envelope.data(), count);
  const double p10 = ranks.percentile(10.0);
  const double p90 = ranks.percentile(90.0);
  const double separation = std::max(1.0, p90 - p10);
  double threshold = otsu_of_clamped(levels.log_envelope.data(), count, p10, p90, ranks.min(), ranks.max());
  threshold = std::max(threshold, p10 + 0.28 * separation);
  threshold = std::min(threshold, p10 + 0.72 * separation);

  double square_sum = 0.0;
  for (double v : envelope) square_sum += v * v;
  const double rms = std::sqrt(square_sum / double(count));
  levels.noise_db = p10;
  levels.signal_db = p90;
  levels.separation_db = separation;
  levels.threshold_db = threshold;
  levels.tone_energy_db = 20.0 * portable::log10(rms + 1e-9);
  return levels;
}

KeyingResult keying_from_levels(const EnvelopeLevels& levels, double envelope_rate, double bandwidth_hz,
                                const std::string& threshold_mode) {
  const std::vector<double>& log_envelope = levels.log_envelope;
  const size_t count = log_envelope.size();
  const double threshold = levels.threshold_db;
  const double separation = levels.separation_db;

  double threshold_db = threshold;  // the median of a constant curve
  std::vector<char> keyed;
  if (threshold_mode == "adaptive") {
    const auto [threshold_curve, separation_curve] =
        _adaptive_thresholds(log_envelope, envelope_rate, threshold, separation);
    RankSelector ranks(threshold_curve.data(), count);
    const size_t middle = count / 2;
    const double upper = ranks.at(middle);
    threshold_db = count % 2 == 1 ? upper : (ranks.at(middle - 1) + upper) / 2.0;
    keyed = hysteresis_keying(log_envelope, threshold_curve, separation_curve);
  } else {
    keyed = hysteresis_keying(log_envelope, threshold, separation);
  }
  size_t keyed_positions = 0;
  size_t raw_run_count = 0;
  for (size_t i = 0; i < count; ++i) {
    keyed_positions += keyed[i] ? 1 : 0;
    if (i == 0 || keyed[i] != keyed[i - 1]) ++raw_run_count;
  }

  KeyingResult result;
  std::vector<KeyingRun>& runs = result.runs;
  runs = _runs_from_keyed(keyed, envelope_rate);
  double provisional_unit = 0.0;
  std::pair<double, double> unit;
  if (threshold_mode == "global" && bandwidth_hz == 48.0) {
    runs = _merge_legacy_glitches(std::move(runs));
    unit = unit_of(runs);
    provisional_unit = unit.first;
  } else {
    runs = _merge_glitches(std::move(runs));
    unit = unit_of(runs);
    provisional_unit = unit.first;
    const size_t before = runs.size();
    runs = _merge_glitches(std::move(runs), provisional_unit);
    // A pass only ever merges runs: with as many runs as before it changed nothing, and the
    // unit of the runs is the one just found.
    if (runs.size() != before) unit = unit_of(runs);
  }
  std::tie(result.unit_sec, result.timing_confidence) = unit;

  size_t impulses = 0;
  for (const KeyingRun& run : runs) impulses += run.key_down ? 1 : 0;
  const TimingMedians timing = timing_medians(runs, result.unit_sec);

  KeyingMeasures m;
  m.threshold_db = threshold_db;
  m.threshold_mode = threshold_mode;
  m.filter_bandwidth_hz = bandwidth_hz;
  m.noise_db = levels.noise_db;
  m.signal_db = levels.signal_db;
  m.separation_db = separation;
  m.tone_energy_db = levels.tone_energy_db;
  m.keyed_fraction = double(keyed_positions) / double(count);
  m.raw_run_count = raw_run_count;
  m.run_count = runs.size();
  m.key_down_impulses = impulses;
  m.dot_ms = timing.dot_ms;
  m.dash_ms = timing.dash_ms;
  m.dot_dash_ratio = timing.ratio;
  m.intra_pause_ms = timing.intra_ms;
  m.character_pause_ms = timing.character_ms;
  m.word_pause_ms = timing.word_ms;
  m.provisional_unit_ms = provisional_unit * 1000.0;
  m.timing_confidence = result.timing_confidence;
  result.diagnostics = keying_diagnostics(m);
  return result;
}

std::pair<std::vector<KeyingRun>, Json> keying_from_envelope(const std::vector<double>& envelope,
                                                             double envelope_rate, double bandwidth_hz,
                                                             const std::string& threshold_mode) {
  KeyingResult keying =
      keying_from_levels(envelope_levels(envelope), envelope_rate, bandwidth_hz, threshold_mode);
  return {std::move(keying.runs), std::move(keying.diagnostics)};
}

}  // namespace detail

double _otsu(const std::vector<double>& values) {
  if (values.empty()) throw ValueError("Otsu threshold of an empty list");
  const double lo = *std::min_element(values.begin(), values.end());
  const double hi = *std::max_element(values.begin(), values.end());
  return detail::otsu_of_clamped(values.data(), values.size(), lo, hi, lo, hi);
}

std::pair<std::vector<double>, std::vector<double>> _adaptive_thresholds(
    const std::vector<double>& log_envelope, double envelope_rate, double global_threshold,
    double global_separation) {
  const size_t count = log_envelope.size();
  const size_t window = size_t(std::max(200.0, std::nearbyint(envelope_rate * 6.0)));
  const size_t stride = std::max<size_t>(100, window / 2);
  std::vector<double> centres, thresholds, separations;
  std::optional<detail::RankSelector> ranks;  // one for all windows, so its buffers are reused
  for (size_t start = 0; start < count; start += stride) {
    const size_t stop = std::min(count, start + window);
    if (stop - start >= 20) {
      const double* values = log_envelope.data() + start;
      if (ranks)
        ranks->assign(values, stop - start);
      else
        ranks.emplace(values, stop - start);
      const double low = ranks->percentile(12.0);
      const double high = ranks->percentile(90.0);
      const double local_separation = std::max(1.0, high - low);
      double local = detail::otsu_of_clamped(values, stop - start, low, high, ranks->min(), ranks->max());
      local = std::max(local, low + 0.3 * local_separation);
      local = std::min(local, low + 0.7 * local_separation);
      // A quiet window (little level spread) cannot go below the global threshold, and no
      // window may drop far below it.
      if (local_separation < 6.0) local = std::max(local, global_threshold);
      local = std::max(local, global_threshold - std::min(10.0, 0.22 * global_separation));
      centres.push_back(double((start + stop) / 2));
      thresholds.push_back(local);
      separations.push_back(local_separation);
    }
    if (stop == count) break;
  }
  if (centres.empty()) {
    return {std::vector<double>(count, global_threshold), std::vector<double>(count, global_separation)};
  }
  auto interpolate = [&](const std::vector<double>& fp) {
    std::vector<double> curve(count);
    size_t j = 0;
    for (size_t i = 0; i < count; ++i) {
      const double x = double(i);
      if (x <= centres.front()) {
        curve[i] = fp.front();
      } else if (x >= centres.back()) {
        curve[i] = fp.back();
      } else {
        while (centres[j + 1] <= x) ++j;
        if (centres[j] == x) {
          curve[i] = fp[j];
        } else {
          const double slope = (fp[j + 1] - fp[j]) / (centres[j + 1] - centres[j]);
          curve[i] = slope * (x - centres[j]) + fp[j];
        }
      }
    }
    return curve;
  };
  return {interpolate(thresholds), interpolate(separations)};
}

std::vector<KeyingRun> _runs_from_keyed(const std::vector<char>& keyed, double envelope_rate) {
  std::vector<KeyingRun> runs;
  size_t i = 0;
  while (i < keyed.size()) {
    size_t j = i;
    while (j < keyed.size() && (keyed[j] != 0) == (keyed[i] != 0)) ++j;
    runs.push_back({keyed[i] != 0, double(j - i) / envelope_rate});
    i = j;
  }
  return runs;
}

namespace {

// One debounce pass. Scanning from the front and starting over after every merge, as the
// rule is stated, would be quadratic; but a merge only lengthens the left neighbour and
// leaves every earlier run as it was, so the scan can carry on where it merged (only the
// lengthened run is looked at again). The result is the same.
template <typename Limit>
std::vector<KeyingRun> merge_short_runs(const std::vector<KeyingRun>& runs, Limit limit) {
  if (runs.size() < 3) return runs;
  std::vector<KeyingRun> out;
  out.reserve(runs.size());
  out.push_back(runs[0]);
  size_t i = 1;
  while (i < runs.size()) {
    const KeyingRun& run = runs[i];
    const bool interior = i + 1 < runs.size();
    if (interior && run.duration_sec <= limit(run.key_down) && out.back().key_down == runs[i + 1].key_down) {
      out.back().duration_sec = out.back().duration_sec + run.duration_sec + runs[i + 1].duration_sec;
      i += 2;
      // The lengthened run, if interior, is a candidate again against its new right neighbour.
      while (out.size() >= 2 && i < runs.size() && out.back().duration_sec <= limit(out.back().key_down) &&
             out[out.size() - 2].key_down == runs[i].key_down) {
        const KeyingRun middle = out.back();
        out.pop_back();
        out.back().duration_sec = out.back().duration_sec + middle.duration_sec + runs[i].duration_sec;
        ++i;
      }
      continue;
    }
    out.push_back(run);
    ++i;
  }
  return out;
}

}  // namespace

std::vector<KeyingRun> detail::merge_runs_up_to(const std::vector<KeyingRun>& runs, double down_limit_sec,
                                                double up_limit_sec) {
  return merge_short_runs(runs, [=](bool key_down) { return key_down ? down_limit_sec : up_limit_sec; });
}

std::vector<KeyingRun> _merge_glitches(std::vector<KeyingRun> runs, std::optional<double> unit) {
  if (unit) {
    const double down_limit = 0.28 * *unit;
    const double up_limit = 0.36 * *unit;
    return merge_short_runs(runs, [=](bool key_down) { return key_down ? down_limit : up_limit; });
  }
  return merge_short_runs(runs, [](bool) { return 0.006; });
}

std::vector<KeyingRun> _merge_legacy_glitches(std::vector<KeyingRun> runs) {
  return merge_short_runs(runs, [](bool key_down) { return key_down ? 0.010 : 0.012; });
}

std::pair<std::vector<KeyingRun>, Json> extract_keying(const std::vector<float>& samples, int rate,
                                                       double tone_hz, int envelope_rate, double bandwidth_hz,
                                                       const std::string& threshold_mode) {
  if (rate <= 0) throw ValueError("The sample rate must be positive");
  const size_t step = detail::decimation_step(rate, envelope_rate);
  const std::vector<std::vector<double>> envelopes =
      detail::envelopes_fast(samples, rate, step, {{tone_hz, bandwidth_hz}});
  return detail::keying_from_envelope(envelopes[0], double(rate) / double(step), bandwidth_hz,
                                      threshold_mode);
}

}  // namespace brimvale
