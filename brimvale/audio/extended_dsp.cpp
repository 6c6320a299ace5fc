// Signal processing of the extended decoding path: resampling to the 4 kHz work signal, the
// noise blanker, the robust tone search, the 400 Hz baseband of a tone with its fine tuning,
// the matched power and the slowly tracked levels. All in double precision.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "brimvale/audio/extended.h"
#include "brimvale/audio/extended_lanes.h"
#include "brimvale/audio/fft.h"
#include "brimvale/audio/parallel.h"
#include "brimvale/audio/tone.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/portable_math.h"

namespace brimvale::detail::extended {
namespace {

constexpr double kKaiserBeta = 5.0;
constexpr size_t kTapsPerSide = 10;  // per phase of the larger rate

constexpr size_t kBlankBlock = 8;  // 2 ms at 4 kHz
constexpr size_t kBlankWindow = 30;
constexpr double kBlankFactor = 16.0;

constexpr size_t kSearchSegment = 512;
constexpr size_t kSearchHop = 256;
constexpr double kSearchLowHz = 200.0;
constexpr double kSearchHighHz = 2500.0;
constexpr double kCrashFrameDb = 10.0;
constexpr double kScoreCeilingDb = 30.0;
constexpr double kCarrierDb = 12.0;
constexpr double kCarrierShare = 0.85;
constexpr double kPeakSpacingHz = 25.0;
constexpr double kPeakProminenceDb = 0.9;

constexpr double kLowpassHz = 120.0;
constexpr size_t kWelchSegment = 800;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = std::numbers::pi * x;
  return portable::sin(a) / a;
}

// The modified Bessel function I0 of the Kaiser window, summed from its power series
// (sum of ((x/2)^k / k!)^2), which converges quickly for the window's arguments; the same bits
// on every system, unlike the libraries' special functions.
double bessel_i0(double x) {
  const double quarter_square = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; term > sum * 1e-17; ++k) {
    term *= quarter_square / (double(k) * double(k));
    sum += term;
  }
  return sum;
}

// Index into a signal of n samples, mirrored at both ends without repeating the end sample.
size_t reflect(std::ptrdiff_t i, size_t n) {
  if (i >= 0 && i < std::ptrdiff_t(n)) return size_t(i);
  if (n == 1) return 0;
  const auto period = std::ptrdiff_t(2 * (n - 1));
  std::ptrdiff_t r = i % period;
  if (r < 0) r += period;
  return size_t(r < std::ptrdiff_t(n) ? r : period - r);
}

}  // namespace

namespace {

// The polyphase taps of one rate pair, each phase in reverse order so that it runs forwards
// over the input: output m = sum_i taps[r][i] * x[top - (count_r - 1) + i].
struct Polyphase {
  size_t up = 1, down = 1, half = 0;
  std::vector<std::vector<double>> reversed;
};

Polyphase design_polyphase(size_t up, size_t down) {
  // Windowed-sinc low-pass at the lower of the two Nyquist frequencies, designed at the
  // upsampled rate, scaled by `up` so the zero-stuffed signal keeps its level.
  Polyphase p{up, down, kTapsPerSide * std::max(up, down), {}};
  const size_t taps = 2 * p.half + 1;
  const double cutoff = 1.0 / double(std::max(up, down));  // of the upsampled Nyquist
  const double window_norm = bessel_i0(kKaiserBeta);
  std::vector<double> h(taps);
  double sum = 0.0;
  for (size_t k = 0; k < taps; ++k) {
    const double position = 2.0 * double(k) / double(taps - 1) - 1.0;
    const double window =
        bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - position * position))) / window_norm;
    h[k] = cutoff * sinc(cutoff * (double(k) - double(p.half))) * window;
    sum += h[k];
  }
  for (double& v : h) v = v / sum * double(up);
  // Phase r = position mod up uses the taps r, r + up, r + 2 up, ...
  // Each phase is led by zeros up to a multiple of eight taps, so the sums run in whole
  // vectors; a zero tap reaches one sample further back and adds nothing.
  p.reversed.resize(up);
  for (size_t r = 0; r < up; ++r) {
    for (size_t k = r; k < taps; k += up) p.reversed[r].push_back(h[k]);
    while (p.reversed[r].size() % 8 != 0) p.reversed[r].push_back(0.0);
    std::reverse(p.reversed[r].begin(), p.reversed[r].end());
  }
  return p;
}

// Where output m reads the input: the taps of its phase, tap i reaching input base + i.
struct PolyphaseReach {
  const std::vector<double>* taps;
  std::ptrdiff_t base;
};
BRIMVALE_LANE_INLINE PolyphaseReach reach_of(const Polyphase& design, size_t m) {
  // Output m sits at position m * down + half of the filtered upsampled signal.
  const size_t position = m * design.down + design.half;
  // Newest input sample the filter reaches, and the phase (no division when there is one).
  const size_t top = design.up == 1 ? position : position / design.up;
  const std::vector<double>& taps = design.reversed[design.up == 1 ? 0 : position % design.up];
  return {&taps, std::ptrdiff_t(top + 1) - std::ptrdiff_t(taps.size())};
}

// Eight products of taps and samples.
BRIMVALE_LANE_INLINE lanes::Lanes products(const double* t, const double* x) {
  lanes::Lanes taps, samples;
  std::memcpy(&taps, t, sizeof taps);
  std::memcpy(&samples, x, sizeof samples);
  return taps * samples;
}

constexpr size_t kPolyphaseTogether = 4;
constexpr size_t kPolyphaseChunk = 2048;  // about the outputs per conversion of their input

BRIMVALE_CLONE_BODY void run_polyphase_body(const Polyphase& design, const std::vector<float>& samples,
                                            std::vector<double>& out, size_t from, size_t to) {
  const auto n = std::ptrdiff_t(samples.size());
  size_t longest = 0;
  for (const std::vector<double>& taps : design.reversed) longest = std::max(longest, taps.size());
  // Outputs m and m + up use the same phase, their input `down` samples apart: four such
  // outputs run together, loading each tap once. Each keeps its own sums, added in the same
  // order as alone, and their additions do not wait on each other.
  const size_t period = design.up;
  const size_t block = kPolyphaseTogether * period;
  const size_t chunk_length = block * std::max<size_t>(1, kPolyphaseChunk / block);
  // The input of a chunk of outputs, converted to double once instead of once per tap.
  std::vector<double> input;
  for (size_t chunk = from; chunk < to; chunk += chunk_length) {
    const size_t chunk_end = std::min(to, chunk + chunk_length);
    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, reach_of(design, chunk).base);
    const std::ptrdiff_t hi =
        std::clamp<std::ptrdiff_t>(reach_of(design, chunk_end - 1).base + std::ptrdiff_t(longest), lo, n);
    input.assign(samples.begin() + lo, samples.begin() + hi);
    const double* x_at = input.data() - lo;  // x_at[j] is sample j, for lo <= j < hi
    // Every output sums its products in eight partial sums (vector lanes), then those in lane
    // order; near the ends only the taps inside the recording count.
    const auto single = [&](size_t m) __attribute__((always_inline)) {
      const PolyphaseReach one = reach_of(design, m);
      const size_t count = one.taps->size();
      const std::ptrdiff_t base = one.base;
      const size_t first_i = base < 0 ? size_t(-base) : 0;
      const size_t end_i = std::min(count, size_t(n - base));
      const double* t = one.taps->data() + first_i;
      const double* x = x_at + (base + std::ptrdiff_t(first_i));
      const size_t length = end_i > first_i ? end_i - first_i : 0;
      lanes::Lanes partial = {};
      size_t i = 0;
      for (; i + lanes::kWidth <= length; i += lanes::kWidth) partial += products(t + i, x + i);
      double acc = 0.0;
      for (; i < length; ++i) acc += t[i] * x[i];
      for (size_t l = 0; l < lanes::kWidth; ++l) acc += partial[l];
      out[m] = acc;
    };
    const auto step = std::ptrdiff_t(design.down);
    size_t m = chunk;
    for (; m + block <= chunk_end; m += block) {
      for (size_t r = 0; r < period; ++r) {
        const PolyphaseReach first = reach_of(design, m + r);
        const size_t count = first.taps->size();
        if (first.base < 0 ||
            first.base + std::ptrdiff_t(kPolyphaseTogether - 1) * step + std::ptrdiff_t(count) > n) {
          for (size_t k = 0; k < kPolyphaseTogether; ++k) single(m + r + k * period);
          continue;
        }
        const double* t = first.taps->data();
        const double* x = x_at + first.base;
        lanes::Lanes partial[kPolyphaseTogether] = {};
        for (size_t i = 0; i < count; i += lanes::kWidth) {
          lanes::Lanes taps;
          std::memcpy(&taps, t + i, sizeof taps);
          for (size_t k = 0; k < kPolyphaseTogether; ++k) {
            lanes::Lanes samples_k;
            std::memcpy(&samples_k, x + std::ptrdiff_t(k) * step + std::ptrdiff_t(i), sizeof samples_k);
            partial[k] += taps * samples_k;
          }
        }
        for (size_t k = 0; k < kPolyphaseTogether; ++k) {
          double acc = 0.0;
          for (size_t l = 0; l < lanes::kWidth; ++l) acc += partial[k][l];
          out[m + r + k * period] = acc;
        }
      }
    }
    for (; m < chunk_end; ++m) single(m);
  }
}
BRIMVALE_CLONES_WIDE(void, run_polyphase,
                     (const Polyphase& design, const std::vector<float>& samples, std::vector<double>& out,
                      size_t from, size_t to),
                     (design, samples, out, from, to), "avx512f", "avx512f", "avx2", "avx2")

// Designs are kept per rate pair: a folder's recordings usually share one rate.
const Polyphase& polyphase_for(size_t up, size_t down) {
  static std::mutex mutex;
  static std::map<std::pair<size_t, size_t>, Polyphase> designs;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = designs.find({up, down});
  if (it == designs.end()) it = designs.emplace(std::make_pair(up, down), design_polyphase(up, down)).first;
  return it->second;
}

}  // namespace

std::vector<double> resample(const std::vector<float>& samples, int from_rate, int to_rate,
                             unsigned threads) {
  if (from_rate <= 0 || to_rate <= 0) throw ValueError("Resampling needs positive sample rates");
  const int common = std::gcd(from_rate, to_rate);
  const size_t up = size_t(to_rate / common);
  const size_t down = size_t(from_rate / common);
  if (up == 1 && down == 1) return std::vector<double>(samples.begin(), samples.end());
  const Polyphase& design = polyphase_for(up, down);

  std::vector<double> out((samples.size() * up + down - 1) / down);
  // Contiguous shares of the output, one per thread.
  const size_t shares = std::max(1u, threads);
  parallel_for(shares, threads, [&](size_t s) {
    run_polyphase(design, samples, out, out.size() * s / shares, out.size() * (s + 1) / shares);
  });
  return out;
}

namespace {

// Medians of the windows from .. to - 1 (window s: values[s .. s + 29]), sliding one sorted
// window: at each step the value that leaves and the one that enters are placed by counting
// (in vector lanes, with two infinities filling the last vector), and the values between
// them move by one place.
BRIMVALE_CLONE_BODY void slide_medians_body(const double* values, size_t from, size_t to, double* medians) {
  constexpr size_t kHeld = 32;
  std::array<double, kHeld> window;
  std::copy(values + from, values + from + kBlankWindow, window.begin());
  std::sort(window.begin(), window.begin() + kBlankWindow);
  std::fill(window.begin() + kBlankWindow, window.end(), std::numeric_limits<double>::infinity());
  for (size_t s = from;; ++s) {
    medians[s] = (window[kBlankWindow / 2 - 1] + window[kBlankWindow / 2]) / 2.0;
    if (s + 1 == to) break;
    const double out = values[s], in = values[s + kBlankWindow];
    long long from_at = 0, below_in = 0;
    for (size_t k = 0; k < kHeld; ++k) {
      from_at += window[k] < out ? 1 : 0;
      below_in += window[k] < in ? 1 : 0;
    }
    const auto to_at = below_in - (out < in ? 1 : 0);  // its place once `out` has left
    // The values between the two places move by one, in lanes rather than by a call to move
    // a few of them.
    std::array<double, kHeld> moved;
    for (size_t k = 0; k < kHeld; ++k) {
      const auto at = (long long)(k);
      const double left = window[std::min(k + 1, kHeld - 1)], right = window[k == 0 ? 0 : k - 1];
      moved[k] = at == to_at                   ? in
                 : at >= from_at && at < to_at ? left
                 : at > to_at && at <= from_at ? right
                                               : window[k];
    }
    window = moved;
  }
}
BRIMVALE_CLONES_WIDE(void, slide_medians, (const double* values, size_t from, size_t to, double* medians),
                     (values, from, to, medians), "avx512f", "avx512f", "avx2", "avx2")

}  // namespace

size_t blank_noise(std::vector<double>& signal, unsigned threads) {
  const size_t blocks = (signal.size() + kBlankBlock - 1) / kBlankBlock;
  if (blocks == 0) return 0;
  std::vector<double> power(blocks, 0.0);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * kBlankBlock;
    const size_t to = std::min(signal.size(), from + kBlankBlock);
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += signal[i] * signal[i];
    power[b] = sum / double(to - from);
  }
  std::vector<std::uint64_t> scratch;
  const double floor_power = median_of(power, scratch);

  // Medians of every 30-block window of the edge-padded powers: window s covers padded
  // blocks s .. s+29, and block b sits at padded index b + 30.
  const size_t pad = kBlankWindow;
  std::vector<double> padded(blocks + 2 * pad);
  for (size_t i = 0; i < padded.size(); ++i)
    padded[i] = power[std::min(blocks - 1,
                               size_t(std::max<std::ptrdiff_t>(0, std::ptrdiff_t(i) - std::ptrdiff_t(pad))))];
  const size_t windows = padded.size() - kBlankWindow + 1;
  std::vector<double> window_median(windows);
  // A contiguous share of the windows per thread, each sliding a sorted window of its own.
  const size_t shares = std::max<size_t>(1, std::min<size_t>(threads, windows / 4096));
  parallel_for(shares, threads, [&](size_t share) {
    slide_medians(padded.data(), windows * share / shares, windows * (share + 1) / shares,
                  window_median.data());
  });

  std::vector<char> blank(blocks, 0);
  size_t triggered = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b + pad;
    const double before = window_median[at - kBlankWindow];
    const double after = window_median[at + 1];
    const double around = window_median[at - kBlankWindow / 2];
    const double reference = std::max({before, after, around, floor_power});
    // Against digital silence there is nothing to compare with: no blanking.
    if (reference > 0.0 && power[b] > kBlankFactor * reference) {
      ++triggered;
      for (size_t k = b == 0 ? 0 : b - 1; k <= std::min(blocks - 1, b + 1); ++k) blank[k] = 1;
    }
  }
  for (size_t b = 0; b < blocks; ++b) {
    if (!blank[b]) continue;
    const size_t to = std::min(signal.size(), (b + 1) * kBlankBlock);
    std::fill(signal.begin() + std::ptrdiff_t(b * kBlankBlock), signal.begin() + std::ptrdiff_t(to), 0.0);
  }
  return triggered;
}

namespace {

// Doubles (not NaN) order as these keys do: the bits of negative ones inverted, the sign bit
// of the others set.
std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
}

// The k-th smallest of `count` order-preserving keys (overwritten): a most-significant-byte
// first radix selection, keeping at each byte only the keys in the bucket that holds it.
template <typename Key>
Key select_key(Key* keys, size_t count, size_t k) {
  for (int shift = 8 * int(sizeof(Key)) - 8;; shift -= 8) {
    std::uint32_t counts[256] = {};
    for (size_t i = 0; i < count; ++i) ++counts[(keys[i] >> shift) & 0xFF];
    std::uint32_t bucket = 0;
    while (k >= counts[bucket]) k -= counts[bucket++];
    if (shift == 0 || counts[bucket] == 1) {
      // The bucket's only key, or the key its last byte completes.
      Key found = 0;
      for (size_t i = 0; i < count; ++i)
        if (((keys[i] >> shift) & 0xFF) == bucket) found = keys[i];
      return found;
    }
    if (counts[bucket] == count) continue;  // a byte all keys share
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      keys[kept] = keys[i];
      kept += ((keys[i] >> shift) & 0xFF) == bucket ? 1 : 0;
    }
    count = kept;
  }
}

}  // namespace

float select_non_negative(const std::vector<float>& values, size_t k, std::vector<std::uint32_t>& scratch) {
  if (k >= values.size()) throw std::out_of_range("No such rank among the values");
  // Non-negative floats order as their bit patterns do.
  scratch.resize(values.size());
  std::memcpy(scratch.data(), values.data(), values.size() * sizeof(float));
  return std::bit_cast<float>(select_key(scratch.data(), scratch.size(), k));
}

double median_of(const std::vector<double>& values, std::vector<std::uint64_t>& scratch) {
  if (values.empty()) return 0.0;
  const auto value = [](std::uint64_t k) {
    return std::bit_cast<double>(k >> 63 ? k & ~(std::uint64_t(1) << 63) : ~k);
  };
  const auto select = [&](size_t k) {
    scratch.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) scratch[i] = order_key(values[i]);
    return value(select_key(scratch.data(), scratch.size(), k));
  };
  const size_t middle = values.size() / 2;
  const double upper = select(middle);
  if (values.size() % 2 == 1) return upper;
  return (select(middle - 1) + upper) / 2.0;
}

namespace {

// Adds one frame's levels to the scores of its bins (clipped to 0 .. 30 dB) and counts the
// bins above the carrier level, in vector lanes: a bin's sum grows frame after frame as
// before, and the clipping is std::clamp's, without a branch that goes either way.
BRIMVALE_CLONE_BODY void add_frame_scores_body(const double* level_db, size_t bins, double* score,
                                               std::uint64_t* loud) {
  size_t b = 0;
  for (; b + lanes::kWidth <= bins; b += lanes::kWidth) {
    lanes::Lanes level, sum;
    lanes::LaneBits count;
    std::memcpy(&level, level_db + b, sizeof level);
    std::memcpy(&sum, score + b, sizeof sum);
    std::memcpy(&count, loud + b, sizeof count);
    // std::clamp(v, 0, 30) is (v < 0 ? 0 : 30 < v ? 30 : v), which keeps -0 and NaN.
    const lanes::Lanes zero = {}, ceiling = zero + kScoreCeilingDb;
    const lanes::Lanes clipped = level < zero ? zero : (ceiling < level ? ceiling : level);
    sum += clipped;
    count -= level > kCarrierDb;  // a true comparison is -1 in every bit
    std::memcpy(score + b, &sum, sizeof sum);
    std::memcpy(loud + b, &count, sizeof count);
  }
  for (; b < bins; ++b) {
    score[b] += std::clamp(level_db[b], 0.0, kScoreCeilingDb);
    if (level_db[b] > kCarrierDb) ++loud[b];
  }
}
BRIMVALE_CLONES_WIDE(void, add_frame_scores,
                     (const double* level_db, size_t bins, double* score, std::uint64_t* loud),
                     (level_db, bins, score, loud), "avx512f", "avx512f", "avx2", "avx2")

}  // namespace

std::vector<double> robust_tones(const std::vector<double>& signal, int rate, size_t limit) {
  if (signal.size() < kSearchSegment || limit == 0) return {};
  const double bin_hz = double(rate) / double(kSearchSegment);
  const double high_hz = std::min(kSearchHighHz, 0.45 * double(rate));
  const auto first_bin = size_t(std::ceil(kSearchLowHz / bin_hz));
  const auto last_bin = std::min(kSearchSegment / 2, size_t(std::floor(high_hz / bin_hz)));
  if (last_bin < first_bin + 2) return {};
  const size_t bins = last_bin - first_bin + 1;
  const size_t frames = (signal.size() - kSearchSegment) / kSearchHop + 1;

  std::vector<float> window(kSearchSegment);
  for (size_t i = 0; i < kSearchSegment; ++i)
    window[i] = float(0.5 - 0.5 * portable::cos(2.0 * std::numbers::pi * double(i) / double(kSearchSegment)));
  RealFft fft(kSearchSegment);
  std::vector<float> magnitude(frames * bins);
  std::vector<double> frame_median(frames, 0.0);
  std::vector<float> norms(bins);
  std::vector<std::uint32_t> selection;
  const size_t middle = bins / 2;
  for (size_t f = 0; f < frames; ++f) {
    const double* x = signal.data() + f * kSearchHop;
    for (size_t i = 0; i < kSearchSegment; ++i) fft.input()[i] = float(x[i]) * window[i];
    fft.execute();
    for (size_t b = 0; b < bins; ++b) {
      norms[b] = std::norm(fft.output()[first_bin + b]);
      magnitude[f * bins + b] = float(std::sqrt(double(norms[b])));
    }
    // The median magnitude, selected among the squares (the root keeps their order).
    if (bins % 2 == 1) {
      frame_median[f] = std::sqrt(double(select_non_negative(norms, middle, selection)));
    } else {
      std::nth_element(norms.begin(), norms.begin() + std::ptrdiff_t(middle), norms.end());
      const double upper = std::sqrt(double(norms[middle]));
      frame_median[f] =
          (std::sqrt(double(*std::max_element(norms.begin(), norms.begin() + std::ptrdiff_t(middle)))) +
           upper) /
          2.0;
    }
  }

  // Frames far above the typical level are crashes (what the blanker left) and say nothing
  // about the tones; frames of digital silence cannot be normalised.
  std::vector<double> frame_db;
  for (size_t f = 0; f < frames; ++f)
    if (frame_median[f] > 0.0) frame_db.push_back(20.0 * portable::log10(frame_median[f]));
  if (frame_db.empty()) return {};
  const double typical_db = median(frame_db);
  std::vector<double> score(bins, 0.0);
  std::vector<std::uint64_t> loud(bins, 0);
  size_t kept = 0;
  std::vector<double> squared_ratio(bins), level_db;
  for (size_t f = 0; f < frames; ++f) {
    if (!(frame_median[f] > 0.0) || 20.0 * portable::log10(frame_median[f]) > typical_db + kCrashFrameDb)
      continue;
    ++kept;
    // 20 log10 of each bin against the frame's median, as 10 log10 of the squares (in lanes).
    for (size_t b = 0; b < bins; ++b) {
      const double ratio = double(magnitude[f * bins + b]) / frame_median[f];
      squared_ratio[b] = ratio * ratio;
    }
    power_db(squared_ratio, level_db);
    add_frame_scores(level_db.data(), bins, score.data(), loud.data());
  }
  if (kept == 0) return {};
  for (size_t b = 0; b < bins; ++b) {
    score[b] /= double(kept);
    // A bin loud nearly all the time is a steady carrier, not a keyed signal.
    const double share = double(loud[b]) / double(kept);
    if (share > kCarrierShare) score[b] *= 1.0 - 3.0 * (share - kCarrierShare);
  }

  const auto distance = size_t(std::ceil(kPeakSpacingHz / bin_hz - 1e-9));
  std::vector<size_t> peaks = find_peaks(score, std::max<size_t>(1, distance), kPeakProminenceDb);
  std::stable_sort(peaks.begin(), peaks.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  std::vector<double> tones;
  for (size_t i = 0; i < peaks.size() && tones.size() < limit; ++i) {
    const size_t k = peaks[i];  // never at either end of the band
    const double left = score[k - 1], centre = score[k], right = score[k + 1];
    const double curvature = left - 2.0 * centre + right;
    const double offset = curvature < 0.0 ? std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5) : 0.0;
    tones.push_back((double(first_bin + k) + offset) * bin_hz);
  }
  return tones;
}

std::vector<ExtraTone> extra_tone_list(const std::vector<double>& regular,
                                       const std::vector<double>& robust) {
  constexpr double kSameRegularHz = 3.0;
  constexpr size_t kMaxRegular = 12;
  constexpr double kSameRobustHz = 8.0;
  std::vector<ExtraTone> list;
  const auto near = [&](double tone_hz, double within_hz) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ExtraTone& t) { return std::abs(t.tone_hz - tone_hz) <= within_hz; });
  };
  for (size_t i = 0; i < regular.size() && list.size() < kMaxRegular; ++i)
    if (!near(regular[i], kSameRegularHz)) list.push_back({regular[i], int(i) + 1});
  for (size_t i = 0; i < robust.size(); ++i)
    if (!near(robust[i], kSameRobustHz)) list.push_back({robust[i], int(regular.size() + i) + 1});
  return list;
}

namespace {

// The baseband filters run on eight lanes at once (real and imaginary parts of four tones),
// so the recursions of independent chains overlap instead of waiting on each other. The
// lanes are one vector value; its states stay in registers through the loops.
constexpr size_t kTonesPerGroup = 4;
using lanes::Lanes;  // re of tones 0..3, then im

struct SectionState {
  Lanes z0, z1;
};

// Transposed direct form II, for the sections of butterworth_lowpass4, whose numerators are
// k (1, 2, 1): the first section's b2 x is its b0 x (the same product), the second's
// (k = 1) numerator takes no product at all (x * 1 is x and x * 2 is x + x, exactly).
BRIMVALE_LANE_INLINE Lanes step_terms(const Biquad& q, SectionState& s, Lanes b0x, Lanes b1x) {
  const Lanes y = b0x + s.z0;
  // The terms without y first: the recursion then waits on one product and one difference.
  s.z0 = (b1x + s.z1) - q.a1 * y;
  s.z1 = b0x - q.a2 * y;
  return y;
}
BRIMVALE_LANE_INLINE Lanes step(const std::array<Biquad, 2>& design, SectionState (&state)[2], Lanes x) {
  const Lanes y = step_terms(design[0], state[0], design[0].b0 * x, design[0].b1 * x);
  return step_terms(design[1], state[1], y, y + y);
}

// Whether the sections are as step() takes them.
bool numerators_are_binomial(const std::array<Biquad, 2>& design) {
  return design[0].b2 == design[0].b0 && design[1].b0 == 1.0 && design[1].b1 == 2.0 && design[1].b2 == 1.0;
}

// The state of each lane's constant input `level` held forever, so a pass starts without
// ringing; both sections of the cascade.
BRIMVALE_LANE_INLINE void settle(const std::array<Biquad, 2>& design, SectionState (&state)[2], Lanes level) {
  for (size_t s = 0; s < 2; ++s) {
    const Biquad& q = design[s];
    const double gain = (q.b0 + q.b1 + q.b2) / (1.0 + q.a1 + q.a2);
    state[s].z1 = q.b2 * level - q.a2 * gain * level;
    state[s].z0 = q.b1 * level - q.a1 * gain * level + state[s].z1;
    level = level * gain;
  }
}

// Eight doubles from memory as a value (taking no variable's address, so that the values
// it is assigned to can stay in registers).
BRIMVALE_LANE_INLINE Lanes load_lanes(const double* from) {
  Lanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// e^(-j 2 pi f n / 4000) of four tones at sample n, exactly.
BRIMVALE_LANE_INLINE Lanes exact_phasor(const std::array<double, kTonesPerGroup>& tones_hz, size_t n) {
  Lanes p;
  for (size_t t = 0; t < kTonesPerGroup; ++t) {
    const double turns = std::fmod(tones_hz[t] * double(n) / double(kWorkRate), 1.0);
    p[t] = portable::cos(-2.0 * std::numbers::pi * turns);
    p[t + kTonesPerGroup] = portable::sin(-2.0 * std::numbers::pi * turns);
  }
  return p;
}

// Mixes, filters forward and backward and decimates the tones of `Halves` vectors of four
// at once; with two, their recursions are independent and so overlap in the processor.
template <size_t Halves>
BRIMVALE_LANE_INLINE void baseband_halves(
    const std::vector<double>& signal,
    const std::array<std::array<double, kTonesPerGroup>, Halves>& half_tones,
    const std::array<Biquad, 2>& design, Baseband* out) {
  const size_t n = signal.size();
  // Odd extension of 3 * (2 sections + 1) samples at each end (fewer for short signals).
  const size_t pad = std::min<size_t>(15, n - 1);
  const size_t total = n + 2 * pad;
  const auto extension_at = [&](size_t h, size_t i)
      __attribute__((always_inline)) {  // i < pad or i >= n + pad
    const std::array<double, kTonesPerGroup>& tones = half_tones[h];
    if (i < pad)
      return 2.0 * signal[0] * exact_phasor(tones, 0) - signal[pad - i] * exact_phasor(tones, pad - i);
    const size_t inner = n - 2 - (i - n - pad);
    return 2.0 * signal[n - 1] * exact_phasor(tones, n - 1) - signal[inner] * exact_phasor(tones, inner);
  };
  // The phasor advances by one complex multiplication per sample (re' = re c - im s,
  // im' = im c + re s, with the halves swapped for the cross terms) and is set exactly every
  // kReset samples, so its error never grows with the recording's length.
  // The exact phasors and the extension's samples are worked out before the passes: with
  // calls to the mathematical library inside the loop, the compiler kept the phasors and the
  // filter states in memory, every step waiting on a store (a fifth of the filtering time).
  // They are held as doubles: a vector of vectors would not be allocated on their boundary.
  constexpr size_t kReset = 1024;
  constexpr size_t kWide = lanes::kWidth;
  std::vector<double> resets(((n - 1) / kReset + 1) * Halves * kWide);
  for (size_t r = 0; r * kReset < n; ++r)
    for (size_t h = 0; h < Halves; ++h) {
      const Lanes p = exact_phasor(half_tones[h], r * kReset);
      std::memcpy(&resets[(r * Halves + h) * kWide], &p, sizeof p);
    }
  std::vector<double> extension(2 * pad * Halves * kWide);  // samples 0 .. pad - 1, then n + pad ..
  for (size_t e = 0; e < 2 * pad; ++e)
    for (size_t h = 0; h < Halves; ++h) {
      const Lanes x = extension_at(h, e < pad ? e : n + e);
      std::memcpy(&extension[(e * Halves + h) * kWide], &x, sizeof x);
    }
  Lanes step_cos[Halves], step_sin[Halves], phasor[Halves];
  for (size_t h = 0; h < Halves; ++h) {
    const Lanes unit_step = exact_phasor(half_tones[h], 1);
    for (size_t t = 0; t < kTonesPerGroup; ++t) {
      step_cos[h][t] = step_cos[h][t + kTonesPerGroup] = unit_step[t];
      step_sin[h][t] = -unit_step[t + kTonesPerGroup];
      step_sin[h][t + kTonesPerGroup] = unit_step[t + kTonesPerGroup];
    }
    phasor[h] = exact_phasor(half_tones[h], 0);
  }

  // The backward pass runs block by block, each block started kBackwardWarmup samples past its
  // end: by then the filter has forgotten where it started (its slowest pole, radius 0.93,
  // shrinks a start-up error by 1e-19 over that stretch), so the result equals one backward
  // pass over the whole signal to the last bits, while only a block of the forward pass
  // has to be held. The last block starts at the true end.
  constexpr size_t kBlock = 8192;
  constexpr size_t kBackwardWarmup = 600;
  // Forward output for positions [held_from, held_from + held), kStride doubles each; stored
  // and loaded unaligned, since a vector of vectors would not be allocated on their boundary.
  constexpr size_t kHalfStride = 2 * kTonesPerGroup;
  constexpr size_t kStride = Halves * kHalfStride;
  std::vector<double> forward((kBlock + kBackwardWarmup) * kStride);
  size_t held = 0;
  size_t held_from = 0;
  size_t computed = 0;
  SectionState ahead[Halves][2], back[Halves][2];
  for (size_t h = 0; h < Halves; ++h) settle(design, ahead[h], extension_at(h, 0));
  for (size_t t = 0; t < Halves * kTonesPerGroup; ++t)
    out[t].assign((n + kBasebandStep - 1) / kBasebandStep, {});
  for (size_t begin = 0; begin < total; begin += kBlock) {
    const size_t dropped = begin - held_from;
    std::copy(forward.begin() + std::ptrdiff_t(dropped * kStride),
              forward.begin() + std::ptrdiff_t(held * kStride), forward.begin());
    held -= dropped;
    held_from = begin;
    const size_t end = std::min(total, begin + kBlock + kBackwardWarmup);
    for (; computed < end; ++computed) {
      Lanes v[Halves];
      if (computed < pad || computed >= n + pad) {
        const size_t e = computed < pad ? computed : computed - n;
        for (size_t h = 0; h < Halves; ++h) v[h] = load_lanes(&extension[(e * Halves + h) * kWide]);
      } else {
        const size_t k = computed - pad;
        if (k % kReset == 0)
          for (size_t h = 0; h < Halves; ++h)
            phasor[h] = load_lanes(&resets[(k / kReset * Halves + h) * kWide]);
        for (size_t h = 0; h < Halves; ++h) {
          v[h] = signal[k] * phasor[h];
          phasor[h] = phasor[h] * step_cos[h] + lanes::swap_halves(phasor[h]) * step_sin[h];
        }
      }
      for (size_t h = 0; h < Halves; ++h) {
        const Lanes y = step(design, ahead[h], v[h]);
        std::memcpy(&forward[held * kStride + h * kHalfStride], &y, sizeof y);
      }
      ++held;
    }
    for (size_t h = 0; h < Halves; ++h) {
      Lanes at_end;
      std::memcpy(&at_end, &forward[(end - 1 - held_from) * kStride + h * kHalfStride], sizeof at_end);
      settle(design, back[h], at_end);
    }
    const size_t keep_end = std::min(total, begin + kBlock);
    for (size_t i = end; i-- > begin;) {
      Lanes v[Halves];
      for (size_t h = 0; h < Halves; ++h) {
        Lanes x;
        std::memcpy(&x, &forward[(i - held_from) * kStride + h * kHalfStride], sizeof x);
        v[h] = step(design, back[h], x);
      }
      if (i < keep_end && i >= pad && i < pad + n && (i - pad) % kBasebandStep == 0) {
        const size_t m = (i - pad) / kBasebandStep;
        for (size_t h = 0; h < Halves; ++h)
          for (size_t t = 0; t < kTonesPerGroup; ++t)
            out[h * kTonesPerGroup + t][m] = {v[h][t], v[h][t + kTonesPerGroup]};
      }
    }
  }
}

constexpr size_t kMostHalves = 4;
constexpr size_t kTonesPerCall = kMostHalves * kTonesPerGroup;

// Up to sixteen tones at the widest vectors the processor has, in as many vectors of four
// as they need.
BRIMVALE_CLONE_BODY void baseband_group_body(const std::vector<double>& signal,
                                             const std::array<double, kTonesPerCall>& tones_hz, size_t count,
                                             const std::array<Biquad, 2>& design, Baseband* out) {
  std::array<std::array<double, kTonesPerGroup>, kMostHalves> half_tones;
  for (size_t h = 0; h < kMostHalves; ++h)
    for (size_t t = 0; t < kTonesPerGroup; ++t) half_tones[h][t] = tones_hz[h * kTonesPerGroup + t];
  switch ((count + kTonesPerGroup - 1) / kTonesPerGroup) {
    case 1:
      baseband_halves<1>(signal, {half_tones[0]}, design, out);
      break;
    case 2:
      baseband_halves<2>(signal, {half_tones[0], half_tones[1]}, design, out);
      break;
    case 3:
      baseband_halves<3>(signal, {half_tones[0], half_tones[1], half_tones[2]}, design, out);
      break;
    default:
      baseband_halves<4>(signal, half_tones, design, out);
  }
}
BRIMVALE_CLONES_WIDE(void, baseband_group,
                     (const std::vector<double>& signal, const std::array<double, kTonesPerCall>& tones_hz,
                      size_t count, const std::array<Biquad, 2>& design, Baseband* out),
                     (signal, tones_hz, count, design, out), "avx512f", "avx512f", "avx2", "avx2")

}  // namespace

size_t baseband_pass_tones() {
  // Four vectors of filter states (sixteen tones) stay in registers only with the wide vector
  // set; elsewhere two do.
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide ? 16 : 8;
#else
  return 8;
#endif
}

std::vector<Baseband> basebands(const std::vector<double>& signal, const std::vector<double>& tones_hz) {
  std::vector<Baseband> result(tones_hz.size());
  if (signal.size() < 2) {
    for (Baseband& b : result) b.assign(signal.size(), {});
    for (size_t t = 0; t < tones_hz.size() && !signal.empty(); ++t) result[t][0] = signal[0];
    return result;
  }
  const std::array<Biquad, 2> design = butterworth_lowpass4(kLowpassHz, double(kWorkRate));
  if (!numerators_are_binomial(design))
    throw std::logic_error("Baseband filter sections of an unexpected form");
  const size_t per_pass = baseband_pass_tones();
  for (size_t from = 0; from < tones_hz.size(); from += per_pass) {
    std::array<double, kTonesPerCall> group{};  // unused lanes listen at 0 Hz
    const size_t count = std::min(per_pass, tones_hz.size() - from);
    for (size_t t = 0; t < count; ++t) group[t] = tones_hz[from + t];
    std::array<Baseband, kTonesPerCall> out;
    baseband_group(signal, group, count, design, out.data());
    for (size_t t = 0; t < count; ++t) result[from + t] = std::move(out[t]);
  }
  return result;
}

double welch_peak_offset(const Baseband& z, double max_offset_hz) {
  const size_t n = z.size();
  if (n < 2) return 0.0;
  const size_t segment = std::min(kWelchSegment, n);
  const size_t hop = segment - segment / 2;
  const double bin_hz = double(kBasebandRate) / double(segment);
  const auto reach = size_t(std::floor(max_offset_hz / bin_hz + 1e-9));
  const size_t max_bin = std::min(reach, (segment - 1) / 2);
  std::vector<double> window(segment);
  for (size_t i = 0; i < segment; ++i)
    window[i] = 0.5 - 0.5 * portable::cos(2.0 * std::numbers::pi * double(i) / double(segment));
  // A complex transform from two real ones: Z[k] = A[k] + j B[k] for the transforms A and B of
  // the real and imaginary parts, whose negative bins are the conjugates of the positive ones.
  RealFft real_part(segment);
  RealFft imaginary_part(segment);
  std::vector<double> power(2 * max_bin + 1, 0.0);  // bins -max_bin .. +max_bin
  for (size_t start = 0; start + segment <= n; start += hop) {
    for (size_t i = 0; i < segment; ++i) {
      real_part.input()[i] = float(z[start + i].real() * window[i]);
      imaginary_part.input()[i] = float(z[start + i].imag() * window[i]);
    }
    real_part.execute();
    imaginary_part.execute();
    const std::complex<double> j(0.0, 1.0);
    for (size_t k = 0; k <= max_bin; ++k) {
      const std::complex<double> a(real_part.output()[k]);
      const std::complex<double> b(imaginary_part.output()[k]);
      power[max_bin + k] += std::norm(a + j * b);
      if (k > 0) power[max_bin - k] += std::norm(std::conj(a) + j * std::conj(b));
    }
  }
  const size_t best = size_t(std::max_element(power.begin(), power.end()) - power.begin());
  return (double(best) - double(max_bin)) * bin_hz;
}

static std::complex<double> unit_phasor(double angle) { return {portable::cos(angle), portable::sin(angle)}; }

void shift_frequency(Baseband& z, double offset_hz) {
  if (offset_hz == 0.0) return;
  // A phasor advanced by multiplication and set exactly every 1024 samples.
  const std::complex<double> step = unit_phasor(-2.0 * std::numbers::pi * offset_hz / double(kBasebandRate));
  const auto exact = [&](size_t i) {
    const double turns = std::fmod(offset_hz * double(i) / double(kBasebandRate), 1.0);
    return unit_phasor(-2.0 * std::numbers::pi * turns);
  };
  const auto turn = [&](std::complex<double> & phasor, size_t i) __attribute__((always_inline)) {
    z[i] = {z[i].real() * phasor.real() - z[i].imag() * phasor.imag(),
            z[i].real() * phasor.imag() + z[i].imag() * phasor.real()};
    phasor = {phasor.real() * step.real() - phasor.imag() * step.imag(),
              phasor.real() * step.imag() + phasor.imag() * step.real()};
  };
  // The stretches of 1024 samples do not depend on each other: four at a time, so that
  // their products do not wait on each other.
  constexpr size_t kStretch = 1024, kTogether = 4;
  size_t from = 0;
  for (; from + kTogether * kStretch <= z.size(); from += kTogether * kStretch) {
    std::complex<double> phasors[kTogether];
    for (size_t c = 0; c < kTogether; ++c) phasors[c] = exact(from + c * kStretch);
    for (size_t j = 0; j < kStretch; ++j)
      for (size_t c = 0; c < kTogether; ++c) turn(phasors[c], from + c * kStretch + j);
  }
  std::complex<double> phasor;
  for (size_t i = from; i < z.size(); ++i) {
    if (i % kStretch == 0) phasor = exact(i);
    turn(phasor, i);
  }
}

std::vector<double> matched_power(const Baseband& z, size_t length) {
  std::vector<double> power;
  matched_power(z, length, power);
  return power;
}

void matched_power(const Baseband& z, size_t length, std::vector<double>& power) {
  const auto n = std::ptrdiff_t(z.size());
  const auto width = std::ptrdiff_t(std::max<size_t>(1, length));
  const auto back = width / 2;
  const double scale = 1.0 / double(width * width);
  // A running sum over the window [t - back, t - back + width), zeros outside the signal,
  // summed afresh every 1024 positions so that rounding cannot pile up.
  const auto window_sum = [&](std::ptrdiff_t t) {
    std::complex<double> sum;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, t - back); i < std::min(n, t - back + width); ++i)
      sum += z[size_t(i)];
    return sum;
  };
  power.resize(z.size());
  std::complex<double> sum;
  for (std::ptrdiff_t t = 0; t < n; ++t) {
    if (t % 1024 == 0) {
      sum = window_sum(t);
    } else {
      const std::ptrdiff_t enters = t - back + width - 1, leaves = t - back - 1;
      if (enters >= 0 && enters < n) sum += z[size_t(enters)];
      if (leaves >= 0 && leaves < n) sum -= z[size_t(leaves)];
    }
    power[size_t(t)] = std::norm(sum) * scale;
  }
}

constexpr double kDbPerNeper = 4.3429448190325182;  // 10 / ln 10

std::vector<double> power_db(const std::vector<double>& power) {
  std::vector<double> db;
  power_db(power, db);
  return db;
}

BRIMVALE_CLONE_BODY void power_db_body(const std::vector<double>& power, std::vector<double>& db) {
  db.resize(power.size());
  size_t i = 0;
  for (; i + 8 <= power.size(); i += 8) {
    Lanes p;
    std::memcpy(&p, &power[i], sizeof p);
    const Lanes d = kDbPerNeper * lanes::log_of<Lanes, lanes::LaneBits>(p + 1e-30);
    std::memcpy(&db[i], &d, sizeof d);
  }
  for (; i < power.size(); ++i) db[i] = kDbPerNeper * lanes::log_of<double, long long>(power[i] + 1e-30);
}
BRIMVALE_CLONES_WIDE(void, power_db, (const std::vector<double>& power, std::vector<double>& db), (power, db),
                     "avx512f", "avx512f", "avx2", "avx2")

namespace {

// Order statistics of a sliding window of ranks (a multiset: a rank may be held more than
// once where the window reflects at an end). One bit per rank tells whether it is held; a
// cursor keeps its place between queries, so a window that moves a little costs a little.
class SlidingRanks {
 public:
  explicit SlidingRanks(size_t ranks) : bits_(ranks / 64 + 1, 0), counts_(ranks, 0) {}

  void add(size_t r) {
    if (counts_[r]++ == 0) bits_[r / 64] |= std::uint64_t(1) << (r % 64);
    if (r < cursor_) ++below_;
  }
  void remove(size_t r) {
    if (--counts_[r] == 0) bits_[r / 64] &= ~(std::uint64_t(1) << (r % 64));
    if (r < cursor_) --below_;
  }
  // The rank of the k-th smallest held value (from 0); leaves the cursor on it.
  size_t kth(size_t k) {
    while (below_ > k) {
      cursor_ = previous_held(cursor_);
      below_ -= counts_[cursor_];
    }
    while (true) {
      cursor_ = next_held(cursor_);
      if (below_ + counts_[cursor_] > k) return cursor_;
      below_ += counts_[cursor_];
      ++cursor_;
    }
  }
  // Right after kth(k): the rank of the (k + 1)-th smallest.
  size_t following(size_t k) const {
    return k + 1 < below_ + counts_[cursor_] ? cursor_ : next_held(cursor_ + 1);
  }

 private:
  // Smallest held rank >= r (there is one whenever it is asked for).
  size_t next_held(size_t r) const {
    size_t word = r / 64;
    std::uint64_t bits = bits_[word] & (~std::uint64_t(0) << (r % 64));
    while (bits == 0) bits = bits_[++word];
    return word * 64 + size_t(std::countr_zero(bits));
  }
  // Largest held rank < r.
  size_t previous_held(size_t r) const {
    size_t word = (r - 1) / 64;
    const unsigned drop = unsigned(63 - (r - 1) % 64);  // bits above r - 1
    std::uint64_t bits = (bits_[word] << drop) >> drop;
    while (bits == 0) bits = bits_[--word];
    return word * 64 + 63 - size_t(std::countl_zero(bits));
  }

  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> counts_;
  size_t cursor_ = 0;  // a rank; below_ values are held under it
  size_t below_ = 0;
};

}  // namespace

std::vector<std::vector<double>> level_tracks(const std::vector<double>& db,
                                              const std::vector<TrackSpec>& specs,
                                              std::vector<double>* every_fourth_sorted) {
  std::vector<std::vector<double>> tracks = level_centres(db, specs, every_fourth_sorted);
  const size_t n = db.size();
  // Linear interpolation between the positions, constant after the last one.
  for (std::vector<double>& levels : tracks) {
    std::vector<double> track(n);
    for (size_t k = 0; k < levels.size(); ++k) {
      const size_t from = k * kTrackStride, to = std::min(n, from + kTrackStride);
      const double step = centre_step(levels, k);
      for (size_t i = from; i < to; ++i) track[i] = levels[k] + step * kStrideFractions[i - from];
    }
    levels = std::move(track);
  }
  return tracks;
}

std::vector<std::vector<double>> level_centres(const std::vector<double>& db,
                                               const std::vector<TrackSpec>& specs,
                                               std::vector<double>* every_fourth_sorted) {
  static_assert(kTrackStride % kTrackSubsample == 0, "windows must share the subsampling grid");
  const size_t n = db.size();
  if (n == 0) return std::vector<std::vector<double>>(specs.size());
  const auto sub = std::ptrdiff_t(kTrackSubsample);
  const size_t shift = kTrackStride / kTrackSubsample;  // grid positions per step
  const size_t centres = (n - 1) / kTrackStride + 1;
  // Window of centre c: positions c - half, c - half + 4, ... below c + half. All windows of
  // one track lie on one grid, g_j = j * 4 - half; window k holds g_j for j in
  // [k * shift, k * shift + m).
  // g_j lies inside the recording for j in [inside_from, inside_to).
  struct Grid {
    std::ptrdiff_t half;
    size_t m, size, inside_from, inside_to;
  };
  std::vector<Grid> grids;
  // The samples some window reaches: those on the subsampling grid by their grid index, the
  // others (reflections at the end) listed.
  const size_t on_grid = (n + kTrackSubsample - 1) / kTrackSubsample;
  std::vector<char> grid_used(on_grid, every_fourth_sorted ? 1 : 0);
  std::vector<size_t> off_grid;
  const auto use = [&](size_t i) {
    if (i % kTrackSubsample == 0)
      grid_used[i / kTrackSubsample] = 1;
    else
      off_grid.push_back(i);
  };
  // Position g_j of a grid, reflected into the recording.
  const auto reach = [&](size_t j, std::ptrdiff_t half) {
    const std::ptrdiff_t p = std::ptrdiff_t(j) * sub - half;
    return p >= 0 && p < std::ptrdiff_t(n) ? size_t(p) : reflect(p, n);
  };
  for (const TrackSpec& spec : specs) {
    const auto half = std::ptrdiff_t(std::llround(spec.window_sec * kBasebandRate / 2.0));
    const size_t m = std::max<size_t>(1, size_t((2 * half + sub - 1) / sub));
    const size_t size = (centres - 1) * shift + m;
    const size_t inside_from = std::min(size, size_t((half + sub - 1) / sub));
    const size_t inside_to =
        std::clamp(size_t((std::ptrdiff_t(n) + half + sub - 1) / sub), inside_from, size);
    grids.push_back({half, m, size, inside_from, inside_to});
    // Inside the recording, with a half window of whole grid steps, g_j is on the grid, which
    // every_fourth_sorted has used already.
    for (size_t j = 0; j < inside_from; ++j) use(reach(j, half));
    if (half % sub != 0 || !every_fourth_sorted)
      for (size_t j = inside_from; j < inside_to; ++j) use(reach(j, half));
    for (size_t j = inside_to; j < size; ++j) use(reach(j, half));
  }
  std::sort(off_grid.begin(), off_grid.end());
  off_grid.erase(std::unique(off_grid.begin(), off_grid.end()), off_grid.end());

  // One sort of every sample a window can reach, shared by all tracks, by the values'
  // order-preserving bit patterns, equal values in the order of their positions: a radix sort
  // of the upper halves of the patterns with the positions (stable), after which only runs of
  // equal upper halves, which are rare, need their lower halves compared.
  const auto key_of = [&](size_t i) { return order_key(db[i]); };
  constexpr std::uint64_t kPosition = 0xFFFFFFFF;
  // (The sorted order is that of value and position whatever order the items start in.)
  std::vector<std::uint64_t> items, scratch;  // upper half of the pattern, position
  items.reserve(on_grid + off_grid.size());
  for (size_t g = 0; g < on_grid; ++g)
    if (grid_used[g]) items.push_back((key_of(g * kTrackSubsample) & ~kPosition) | (g * kTrackSubsample));
  for (const size_t i : off_grid) items.push_back((key_of(i) & ~kPosition) | i);
  scratch.resize(items.size());
  // The counts of all four bytes in one pass.
  size_t all_counts[4][257] = {};
  for (const std::uint64_t k : items)
    for (int byte = 4; byte < 8; ++byte) ++all_counts[byte - 4][((k >> (8 * byte)) & 0xFF) + 1];
  for (int byte = 4; byte < 8; ++byte) {
    size_t* const counts = all_counts[byte - 4];
    // A byte that all keys share (the sign and most of the exponent, usually) orders nothing.
    if (std::find(counts + 1, counts + 257, items.size()) != counts + 257) continue;
    for (size_t b = 1; b < 257; ++b) counts[b] += counts[b - 1];
    for (const std::uint64_t k : items) scratch[counts[(k >> (8 * byte)) & 0xFF]++] = k;
    items.swap(scratch);
  }
  // Within a run of equal upper halves the positions are in order; sorting the lower halves
  // with the positions below them keeps equal values in that order.
  std::vector<std::uint64_t> run;
  for (size_t a = 0; a < items.size();) {
    size_t b = a + 1;
    while (b < items.size() && (items[b] & ~kPosition) == (items[a] & ~kPosition)) ++b;
    if (b - a > 1) {
      run.clear();
      for (size_t k = a; k < b; ++k)
        run.push_back((key_of(items[k] & kPosition) << 32) | (items[k] & kPosition));
      std::sort(run.begin(), run.end());
      for (size_t k = a; k < b; ++k) items[k] = (items[a] & ~kPosition) | (run[k - a] & kPosition);
    }
    a = b;
  }
  // Ranks by position; positions off the subsampling grid (reflections at the end) have
  // slots of their own after those on it.
  const auto slot = [&](size_t i) { return (i % kTrackSubsample == 0 ? 0 : on_grid) + i / kTrackSubsample; };
  const size_t ranks = items.size();
  std::vector<std::uint32_t> rank_of(2 * on_grid, 0);
  std::vector<double> sorted(ranks);
  for (size_t r = 0; r < ranks; ++r) {
    const size_t i = size_t(items[r] & kPosition);
    rank_of[slot(i)] = std::uint32_t(r);
    sorted[r] = db[i];
  }
  if (every_fourth_sorted) {
    every_fourth_sorted->clear();
    for (size_t r = 0; r < ranks; ++r)
      if ((items[r] & kPosition) % kTrackSubsample == 0) every_fourth_sorted->push_back(sorted[r]);
  }
  std::vector<std::vector<double>> tracks;
  for (size_t t = 0; t < specs.size(); ++t) {
    std::vector<double> levels(centres);
    const Grid& g = grids[t];
    std::vector<std::uint32_t> grid_rank(g.size);
    // Inside the recording, with a half window of whole grid steps, g_j is grid position
    // j - half / 4: a stretch of rank_of as it stands. The others are reflected one by one.
    const bool whole_steps = g.half % sub == 0;
    const size_t stretch_from = whole_steps ? g.inside_from : g.size;
    const size_t stretch_to = whole_steps ? g.inside_to : g.size;
    for (size_t j = 0; j < stretch_from; ++j) grid_rank[j] = rank_of[slot(reach(j, g.half))];
    if (stretch_from < stretch_to) {
      const auto steps = std::ptrdiff_t(g.half / sub);
      std::copy(rank_of.begin() + (std::ptrdiff_t(stretch_from) - steps),
                rank_of.begin() + (std::ptrdiff_t(stretch_to) - steps),
                grid_rank.begin() + std::ptrdiff_t(stretch_from));
    }
    for (size_t j = stretch_to; j < g.size; ++j) grid_rank[j] = rank_of[slot(reach(j, g.half))];
    const double position = double(g.m - 1) * specs[t].percent / 100.0;
    const auto lower = std::min(g.m - 1, size_t(std::floor(position)));
    const double fraction = position - double(lower);
    SlidingRanks window(ranks);
    for (size_t j = 0; j < g.m; ++j) window.add(grid_rank[j]);
    for (size_t k = 0; k < centres; ++k) {
      if (k > 0) {
        const size_t old_begin = (k - 1) * shift, new_begin = k * shift;
        for (size_t j = old_begin; j < std::min(new_begin, old_begin + g.m); ++j) window.remove(grid_rank[j]);
        for (size_t j = std::max(old_begin + g.m, new_begin); j < new_begin + g.m; ++j)
          window.add(grid_rank[j]);
      }
      const double a = sorted[window.kth(lower)];
      const double b = lower + 1 < g.m ? sorted[window.following(lower)] : a;
      levels[k] = a + (b - a) * fraction;
    }
    tracks.push_back(std::move(levels));
  }
  return tracks;
}

}  // namespace brimvale::detail::extended
