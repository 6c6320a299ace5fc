#pragma once
// Where to listen: candidate CW tone frequencies of a recording, strongest first.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale {

// Frequency (Hz) of the strongest Welch power-density bin between low_hz and high_hz.
// Fails with "Sample rate is too low for CW tone detection" when no bin lies in the band.
double estimate_tone(const std::vector<float>& samples, int rate, double low_hz = 350.0,
                     double high_hz = 1200.0);

// Up to `limit` keyed-tone frequencies from a coarse, non-overlapping transform in the fixed
// 350..1200 Hz band; possibly none.
std::vector<double> _legacy_tone_candidates(const std::vector<float>& samples, int rate, int limit = 4);

// The tone candidates of a recording: short-time transform peaks scored for level and keying
// contrast (strongest first, at most `limit`), then up to min(4, limit) coarse-detector tones
// not within 2 Hz of a listed one. Never empty: without any peak, the single Welch frequency.
std::vector<double> estimate_tone_candidates(const std::vector<float>& samples, int rate, int limit = 8,
                                             double low_hz = 300.0, double high_hz = 1400.0);

namespace detail {

// Percentile (0..100) by linear interpolation between closest ranks; `values` need not be
// sorted. Fails on an empty list.
double percentile_linear(std::vector<double> values, double percent);

// Median with the mean of the two middle values for an even count; 0.0 for an empty list.
double median(std::vector<double> values);

// Order statistics of one set of values, for several selections on the same data: the values
// are bucketed once by their size, and a rank is then found by counting buckets and
// selecting inside one bucket only. `at(rank)` is the value std::nth_element would place at
// `rank`. The values must stay unchanged while the selector is used.
class RankSelector {
 public:
  RankSelector(const double* values, size_t count);
  // The selector of other values, keeping the buffers of the last ones.
  void assign(const double* values, size_t count);
  size_t size() const { return count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  double at(size_t rank);
  // percentile_linear(values, percent), from the ranks around it.
  double percentile(double percent);

 private:
  const double* values_ = nullptr;
  size_t count_ = 0;
  double min_ = 0.0, max_ = 0.0, scale_ = 0.0;
  bool all_equal() const;
  bool bucketed_ = false;
  bool unordered_ = false;             // NaN, -0.0 or an unbucketable range: plain selection instead
  std::vector<uint16_t> bucket_of_;    // per value
  std::vector<size_t> below_;          // per bucket: values in lower buckets
  size_t selected_bucket_ = SIZE_MAX;  // the bucket whose values `bucket_values_` holds
  std::vector<double> bucket_values_;
};

// Peak indices of `values` (ascending): local maxima (plateaus at their middle), thinned to
// `distance` bins by height, kept when their prominence is at least `min_prominence`.
std::vector<size_t> find_peaks(const std::vector<double>& values, size_t distance, double min_prominence);

// Appends, in order, the coarse tones at least 2.0 Hz away from every listed one (including
// those just appended), at most min(4, limit) of them.
std::vector<double> append_legacy_tones(std::vector<double> tones, const std::vector<double>& legacy,
                                        int limit);

// estimate_tone_candidates, optionally running the coarse detector on a second thread
// (same result either way).
std::vector<double> tone_candidates(const std::vector<float>& samples, int rate, int limit, double low_hz,
                                    double high_hz, bool concurrent);

}  // namespace detail
}  // namespace brimvale
