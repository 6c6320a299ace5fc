#include "brimvale/audio/tone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numbers>
#include <thread>

#include "brimvale/audio/fft.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/portable_math.h"
#include "brimvale/util/vector_clones.h"

namespace brimvale {
namespace detail {

double percentile_linear(std::vector<double> values, double percent) {
  if (values.empty()) throw ValueError("percentile of an empty list");
  const double q = percent / 100.0;
  const double position = double(values.size() - 1) * q;
  const double below = std::floor(position);
  const size_t lower = std::min(values.size() - 1, size_t(below));
  const double t = position - below;
  // Selection instead of a full sort: the rank below and the smallest value above it.
  const auto nth = values.begin() + std::ptrdiff_t(lower);
  std::nth_element(values.begin(), nth, values.end());
  const double a = *nth;
  const double b = lower + 1 < values.size() ? *std::min_element(nth + 1, values.end()) : a;
  const double diff = b - a;
  // Interpolate from the nearer end, so an exact rank returns its value unchanged.
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
  return (lower + upper) / 2.0;
}

namespace {

typedef uint16_t v8u __attribute__((vector_size(16)));

// Smallest and largest value by the plain scan (the first of equal candidates stays).
void plain_min_max(const double* values, size_t count, double& lo, double& hi) {
  lo = values[0];
  hi = values[0];
  for (size_t i = 0; i < count; ++i) {
    const double v = values[i];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
}

// Whether the values hold NaN or -0.0.
bool has_unordered(const double* values, size_t count) {
  bool odd = false;
  for (size_t i = 0; i < count; ++i) {
    const double v = values[i];
    odd |= (v != v) | (__builtin_bit_cast(uint64_t, v) == 0x8000000000000000u);
  }
  return odd;
}

// Smallest and largest of values without NaN or -0.0: totally ordered, and equal values are
// the same, so four running extremes side by side give what the plain scan gives.
void min_max_of_ordered(const double* values, size_t count, double& lo, double& hi) {
  double low[4] = {values[0], values[0], values[0], values[0]};
  double high[4] = {values[0], values[0], values[0], values[0]};
  size_t i = 0;
  for (; i + 4 <= count; i += 4)
    for (size_t k = 0; k < 4; ++k) {
      const double v = values[i + k];
      low[k] = v < low[k] ? v : low[k];
      high[k] = v > high[k] ? v : high[k];
    }
  for (; i < count; ++i) {
    low[0] = values[i] < low[0] ? values[i] : low[0];
    high[0] = values[i] > high[0] ? values[i] : high[0];
  }
  lo = std::min({low[0], low[1], low[2], low[3]});
  hi = std::max({high[0], high[1], high[2], high[3]});
}

// The values of one bucket, in the order they come. Few values are in a bucket: eight
// bucket numbers are compared at once and only a group holding the bucket is looked at
// value by value.
void collect_bucket(const double* values, const uint16_t* bucket_of, size_t count, uint16_t bucket,
                    std::vector<double>& out) {
  out.clear();
  v8u wanted;
  for (int k = 0; k < 8; ++k) wanted[k] = bucket;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    v8u ids;
    __builtin_memcpy(&ids, bucket_of + i, sizeof ids);
    const v8u hits = ids == wanted;
    uint64_t words[2];
    __builtin_memcpy(words, &hits, sizeof words);
    if ((words[0] | words[1]) == 0) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (bucket_of[k] == bucket) out.push_back(values[k]);
  }
  for (; i < count; ++i)
    if (bucket_of[i] == bucket) out.push_back(values[i]);
}

// The bucket of every value: (v - lowest) * scale, at most `last`.
BRIMVALE_CLONE_BODY void bucket_numbers_body(const double* values, size_t count, double lowest, double scale,
                                             int32_t last, uint16_t* bucket_of) {
  for (size_t k = 0; k < count; ++k) {
    const int32_t b = int32_t((values[k] - lowest) * scale);
    bucket_of[k] = uint16_t(b < last ? b : last);
  }
}
BRIMVALE_CLONES(void, bucket_numbers,
                (const double* values, size_t count, double lowest, double scale, int32_t last,
                 uint16_t* bucket_of),
                (values, count, lowest, scale, last, bucket_of), "avx2", "avx2")

}  // namespace

RankSelector::RankSelector(const double* values, size_t count) { assign(values, count); }

void RankSelector::assign(const double* values, size_t count) {
  if (count == 0) throw ValueError("percentile of an empty list");
  values_ = values;
  count_ = count;
  scale_ = 0.0;
  bucketed_ = false;
  selected_bucket_ = SIZE_MAX;
  // NaN has no rank, and -0.0 equals 0.0 without being the same value: such data takes the
  // plain selection.
  unordered_ = has_unordered(values, count);
  if (unordered_) {
    plain_min_max(values, count, min_, max_);
    return;
  }
  min_max_of_ordered(values, count, min_, max_);
  if (!(max_ > min_)) return;
  // About eight values per bucket. (v - min) * scale never decreases as v grows, so every
  // value of a lower bucket is at most every value of a higher one.
  const size_t buckets = std::clamp<size_t>(count / 8, 1, 65535);
  scale_ = double(buckets) / (max_ - min_);
  if (!std::isfinite(scale_) || scale_ <= 0.0) {
    unordered_ = true;  // a range too wide to bucket
    return;
  }
  bucketed_ = true;
  bucket_of_.resize(count);
  // (v - min) * scale lies in 0 .. buckets (a little above at most), so the bucket fits
  // 32 bits and the loop has no branch.
  uint16_t* bucket_of = bucket_of_.data();
  bucket_numbers(values, count, min_, scale_, int32_t(buckets) - 1, bucket_of);
  // Counted in two interleaved tallies: neighbouring values often share a bucket, and one
  // tally would wait on its own last increment.
  below_.assign(2 * (buckets + 1), 0);
  size_t* even = below_.data();
  size_t* odd = below_.data() + buckets + 1;
  size_t k = 0;
  for (; k + 2 <= count; k += 2) {
    ++even[size_t(bucket_of[k]) + 1];
    ++odd[size_t(bucket_of[k + 1]) + 1];
  }
  if (k < count) ++even[size_t(bucket_of[k]) + 1];
  for (size_t b = 1; b <= buckets; ++b) even[b] += odd[b] + even[b - 1];
  below_.resize(buckets + 1);
}

bool RankSelector::all_equal() const { return !bucketed_ && !unordered_; }

double RankSelector::at(size_t rank) {
  if (all_equal()) return min_;
  if (!bucketed_) {
    bucket_values_.assign(values_, values_ + count_);
    std::nth_element(bucket_values_.begin(), bucket_values_.begin() + std::ptrdiff_t(rank),
                     bucket_values_.end());
    selected_bucket_ = SIZE_MAX;
    return bucket_values_[rank];
  }
  const size_t bucket = size_t(std::upper_bound(below_.begin(), below_.end(), rank) - below_.begin()) - 1;
  if (bucket != selected_bucket_) {
    collect_bucket(values_, bucket_of_.data(), count_, uint16_t(bucket), bucket_values_);
    selected_bucket_ = bucket;
  }
  // A selection inside the bucket; `bucket_values_` keeps the bucket's values in some order, which
  // is all a later selection in the same bucket needs.
  const auto nth = bucket_values_.begin() + std::ptrdiff_t(rank - below_[bucket]);
  std::nth_element(bucket_values_.begin(), nth, bucket_values_.end());
  return *nth;
}

double RankSelector::percentile(double percent) {
  if (unordered_) return percentile_linear(std::vector<double>(values_, values_ + count_), percent);
  // The arithmetic of percentile_linear, step for step.
  const double q = percent / 100.0;
  const double position = double(count_ - 1) * q;
  const double below = std::floor(position);
  const size_t lower = std::min(count_ - 1, size_t(below));
  const double t = position - below;
  const double a = at(lower);
  const double b = lower + 1 < count_ ? at(lower + 1) : a;
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

std::vector<size_t> find_peaks(const std::vector<double>& x, size_t distance, double min_prominence) {
  const size_t n = x.size();
  // 1. Local maxima; a plateau counts once, at its middle (the lower middle for even runs),
  //    and a plateau touching either end is no peak.
  std::vector<size_t> peaks;
  if (n >= 3) {
    size_t i = 1;
    const size_t i_max = n - 1;
    while (i < i_max) {
      if (x[i - 1] < x[i]) {
        size_t ahead = i + 1;
        while (ahead < i_max && x[ahead] == x[i]) ++ahead;
        if (x[ahead] < x[i]) {
          peaks.push_back((i + ahead - 1) / 2);
          i = ahead;
        }
      }
      ++i;
    }
  }
  // 2. Distance: the highest peaks first, each removing its neighbours closer than `distance`.
  if (distance > 1 && peaks.size() > 1) {
    std::vector<size_t> order(peaks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return x[peaks[a]] < x[peaks[b]]; });
    std::vector<char> keep(peaks.size(), 1);
    for (size_t r = order.size(); r-- > 0;) {
      const size_t j = order[r];
      if (!keep[j]) continue;
      for (size_t k = j; k-- > 0 && peaks[j] - peaks[k] < distance;) keep[k] = 0;
      for (size_t k = j + 1; k < peaks.size() && peaks[k] - peaks[j] < distance; ++k) keep[k] = 0;
    }
    std::vector<size_t> kept;
    for (size_t k = 0; k < peaks.size(); ++k)
      if (keep[k]) kept.push_back(peaks[k]);
    peaks = std::move(kept);
  }
  // 3. Prominence: height above the higher of the lowest points reached on each side before
  //    a strictly higher value (or the end).
  std::vector<size_t> result;
  for (size_t peak : peaks) {
    const double height = x[peak];
    double left_min = height;
    for (size_t i = peak + 1; i-- > 0 && x[i] <= height;) left_min = std::min(left_min, x[i]);
    double right_min = height;
    for (size_t i = peak; i < n && x[i] <= height; ++i) right_min = std::min(right_min, x[i]);
    if (height - std::max(left_min, right_min) >= min_prominence) result.push_back(peak);
  }
  return result;
}

std::vector<double> append_legacy_tones(std::vector<double> tones, const std::vector<double>& legacy,
                                        int limit) {
  const int max_added = std::min(4, limit);
  int added = 0;
  for (double f : legacy) {
    if (added >= max_added) break;
    const bool distinct =
        std::all_of(tones.begin(), tones.end(), [f](double g) { return std::abs(f - g) >= 2.0; });
    if (distinct) {
      tones.push_back(f);
      ++added;
    }
  }
  return tones;
}

namespace {

// Periodic Hann window, single precision for the spectral work.
std::vector<float> hann_periodic(size_t length) {
  std::vector<float> window(length);
  const double step = 2.0 * std::numbers::pi / double(length);
  for (size_t i = 0; i < length; ++i) {
    window[i] = float(0.5 + 0.5 * portable::cos(double(i) * step + -std::numbers::pi));
  }
  return window;
}

// Magnitudes of the short-time transform in a band: one row per kept bin (ascending
// frequency), one value per segment. Segments are whole only; a recording shorter than a
// segment shrinks the segment to the recording while the overlap stays.
struct BandSpectrogram {
  std::vector<double> freqs_hz;
  std::vector<std::vector<float>> magnitudes;
};

BandSpectrogram band_spectrogram(const std::vector<float>& samples, int rate, size_t segment, size_t overlap,
                                 double low_hz, double high_hz) {
  const size_t n = samples.size();
  if (n < segment) segment = n;
  if (overlap >= segment) {
    throw ValueError(fmt::format("Recording is too short for tone detection: {} samples", n));
  }
  const size_t hop = segment - overlap;
  const size_t segments = (n - segment) / hop + 1;
  BandSpectrogram out;
  std::vector<size_t> bins;
  for (size_t k = 0; k <= segment / 2; ++k) {
    const double f = double(k) * double(rate) / double(segment);
    if (f >= low_hz && f <= high_hz) {
      bins.push_back(k);
      out.freqs_hz.push_back(f);
    }
  }
  out.magnitudes.assign(bins.size(), std::vector<float>(segments));
  if (bins.empty()) return out;
  const std::vector<float> window = hann_periodic(segment);
  double window_sum = 0.0;
  for (float w : window) window_sum += w;
  const float scale = float(1.0 / window_sum);
  RealFft fft(segment);
  for (size_t s = 0; s < segments; ++s) {
    const float* x = samples.data() + s * hop;
    float* in = fft.input();
    for (size_t i = 0; i < segment; ++i) in[i] = x[i] * window[i];
    fft.execute();
    const std::complex<float>* spectrum = fft.output();
    for (size_t b = 0; b < bins.size(); ++b) {
      const std::complex<float> v = spectrum[bins[b]];
      out.magnitudes[b][s] = portable::hypot(v.real() * scale, v.imag() * scale);
    }
  }
  return out;
}

struct BinScore {
  double freq_hz;
  double level;
  double score;
};

// Level of the 97.5th percentile and its contrast against the median, per bin. Spectral
// values stay single precision; the comparisons that follow run in double.
std::vector<BinScore> bin_scores(const BandSpectrogram& spectrogram, float contrast_weight) {
  std::vector<BinScore> scores;
  scores.reserve(spectrogram.freqs_hz.size());
  for (size_t b = 0; b < spectrogram.freqs_hz.size(); ++b) {
    const std::vector<double> values(spectrogram.magnitudes[b].begin(), spectrogram.magnitudes[b].end());
    RankSelector selector(values.data(), values.size());
    const float high = float(selector.percentile(97.5));
    const float mid = float(selector.percentile(50.0));
    const float floor_offset = 1e-9f;
    const float level = 20.0f * portable::log10(high + floor_offset);
    const float contrast = 20.0f * portable::log10((high + floor_offset) / (mid + floor_offset));
    const float score = level + contrast_weight * contrast;
    scores.push_back({spectrogram.freqs_hz[b], double(level), double(score)});
  }
  return scores;
}

std::vector<size_t> peaks_of(const std::vector<BinScore>& scores, size_t distance, double min_prominence) {
  std::vector<double> values(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) values[i] = scores[i].score;
  return find_peaks(values, distance, min_prominence);
}

// Peak bins ordered by score, highest first; equal scores keep ascending frequency.
void sort_by_score(std::vector<size_t>& peaks, const std::vector<BinScore>& scores) {
  std::stable_sort(peaks.begin(), peaks.end(),
                   [&](size_t a, size_t b) { return scores[a].score > scores[b].score; });
}

}  // namespace
}  // namespace detail

double estimate_tone(const std::vector<float>& samples, int rate, double low_hz, double high_hz) {
  if (rate <= 0) throw ValueError("Sample rate is too low for CW tone detection");
  // Very long recordings are thinned (no filtering) to keep the estimate cheap.
  const std::vector<float>* signal = &samples;
  std::vector<float> thinned;
  double analysis_rate = double(rate);
  const size_t three_minutes = size_t(180) * size_t(rate);
  if (samples.size() > three_minutes) {
    const size_t stride = std::max<size_t>(1, samples.size() / three_minutes);
    thinned.reserve(samples.size() / stride + 1);
    for (size_t i = 0; i < samples.size(); i += stride) thinned.push_back(samples[i]);
    signal = &thinned;
    analysis_rate = double(rate) / double(stride);
  }
  const size_t n = signal->size();
  if (n == 0) throw ValueError("Recording is too short for tone detection: 0 samples");
  // A recording shorter than the segment shrinks the segment to its own length.
  const size_t segment = std::min<size_t>({16384, std::max<size_t>(1024, n), n});
  const double top_hz = std::min(high_hz, analysis_rate / 2.0 - 5.0);
  std::vector<size_t> bins;
  for (size_t k = 0; k <= segment / 2; ++k) {
    const double f = double(k) * analysis_rate / double(segment);
    if (f >= low_hz && f <= top_hz) bins.push_back(k);
  }
  if (bins.empty()) throw ValueError("Sample rate is too low for CW tone detection");

  // Welch power density: Hann segments with half overlap, one-sided, averaged.
  const std::vector<float> window = detail::hann_periodic(segment);
  double window_power = 0.0;
  for (float w : window) window_power += double(w) * double(w);
  const float density_scale = float(1.0 / (analysis_rate * window_power));
  std::vector<double> power(bins.size(), 0.0);
  const size_t hop = segment - segment / 2;
  size_t segments = 0;
  detail::RealFft fft(segment);
  for (size_t start = 0; start + segment <= n; start += hop, ++segments) {
    float* in = fft.input();
    for (size_t i = 0; i < segment; ++i) in[i] = (*signal)[start + i] * window[i];
    fft.execute();
    for (size_t b = 0; b < bins.size(); ++b) {
      const std::complex<float> v = fft.output()[bins[b]];
      float p = (v.real() * v.real() + v.imag() * v.imag()) * density_scale;
      const bool edge = bins[b] == 0 || (segment % 2 == 0 && bins[b] == segment / 2);
      if (!edge) p *= 2.0f;
      power[b] += double(p);
    }
  }
  size_t best = 0;
  for (size_t b = 0; b < bins.size(); ++b) {
    if (float(power[b] / double(std::max<size_t>(1, segments))) >
        float(power[best] / double(std::max<size_t>(1, segments))))
      best = b;
  }
  return double(bins[best]) * analysis_rate / double(segment);
}

std::vector<double> _legacy_tone_candidates(const std::vector<float>& samples, int rate, int limit) {
  if (rate <= 0) throw ValueError("Sample rate is too low for CW tone detection");
  const detail::BandSpectrogram spectrogram = detail::band_spectrogram(samples, rate, 1024, 0, 350.0, 1200.0);
  const std::vector<detail::BinScore> scores = detail::bin_scores(spectrogram, 0.02f);
  std::vector<size_t> peaks = detail::peaks_of(scores, 5, 2.0);
  if (peaks.empty()) return {};
  double strongest = -INFINITY;
  for (size_t p : peaks) strongest = std::max(strongest, scores[p].level);
  std::vector<size_t> kept;
  for (size_t p : peaks)
    if (scores[p].level >= strongest - 42.0) kept.push_back(p);
  detail::sort_by_score(kept, scores);
  std::vector<double> out;
  for (size_t i = 0; i < kept.size() && int(i) < limit; ++i) out.push_back(scores[kept[i]].freq_hz);
  return out;
}

std::vector<double> estimate_tone_candidates(const std::vector<float>& samples, int rate, int limit,
                                             double low_hz, double high_hz) {
  return detail::tone_candidates(samples, rate, limit, low_hz, high_hz, false);
}

namespace detail {

std::vector<double> tone_candidates(const std::vector<float>& samples, int rate, int limit, double low_hz,
                                    double high_hz, bool concurrent) {
  if (rate <= 0) throw ValueError("Sample rate is too low for CW tone detection");
  // Without room for one tone the list would come back empty, which no caller can use.
  if (limit < 1) throw ValueError(fmt::format("The tone limit must be at least 1, not {}", limit));
  // The coarse detector does not depend on the main transform; on a second core it runs
  // meanwhile (its result is only used when the main transform finds peaks).
  std::vector<double> legacy;
  std::exception_ptr legacy_failure;
  std::jthread legacy_worker;
  if (concurrent) {
    legacy_worker = std::jthread([&] {
      try {
        legacy = _legacy_tone_candidates(samples, rate, limit);
      } catch (...) {
        legacy_failure = std::current_exception();
      }
    });
  }
  const BandSpectrogram spectrogram = band_spectrogram(samples, rate, 2048, 1024, low_hz, high_hz);
  const std::vector<BinScore> scores = bin_scores(spectrogram, 0.08f);
  // About 28 Hz between peaks, at least two bins.
  const double spacing = std::nearbyint(28.0 / (double(rate) / 2048.0));
  const size_t distance = size_t(std::max(2.0, spacing));
  std::vector<size_t> peaks = peaks_of(scores, distance, 1.0);
  if (peaks.empty()) return {estimate_tone(samples, rate, low_hz, high_hz)};

  sort_by_score(peaks, scores);
  std::vector<double> tones;
  for (size_t i = 0; i < peaks.size() && int(i) < limit; ++i) tones.push_back(scores[peaks[i]].freq_hz);
  if (concurrent) {
    legacy_worker.join();
    if (legacy_failure) std::rethrow_exception(legacy_failure);
  } else {
    legacy = _legacy_tone_candidates(samples, rate, limit);
  }
  return append_legacy_tones(std::move(tones), legacy, limit);
}

}  // namespace detail
}  // namespace brimvale
