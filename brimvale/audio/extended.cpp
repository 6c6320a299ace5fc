// Extended decoding: keying, timing measured from the sender and the extra candidates.
#include "brimvale/audio/extended.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "brimvale/audio/parallel.h"
#include "brimvale/audio/tone.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/portable_math.h"

namespace brimvale::detail {
namespace extended {
namespace {

constexpr double kNoiseWindowSec = 12.0;
constexpr double kNoisePercent = 20.0;
constexpr double kSignalWindowSec = 3.0;
constexpr double kSignalPercent = 95.0;
constexpr double kShortSignalWindowSec = 1.0;
constexpr double kAboveNoiseDb = 6.0;
constexpr double kBelowSignalDb = 6.0;
constexpr double kHysteresisDb = 1.0;

constexpr double kMergeUnits = 0.3;
constexpr double kSpikeUnits = 0.35;

constexpr double kMinRunUnits = 0.45;  // of the segmentation decision

std::atomic<bool> g_segmentation_decisions{true};

// The first non-zero byte in [at, end), or end.
const char* next_non_zero(const char* at, const char* end) {
  for (; end - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (word != 0) {
      // The first byte in memory is the lowest on a little-endian machine, the highest else.
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(word) : std::countl_zero(word);
      return at + bit / 8;
    }
  }
  while (at != end && *at == 0) ++at;
  return at;
}

constexpr size_t kFirstPassLength = 10;  // 25 ms: only for the unit
constexpr size_t kShortLength = 8;       // 20 ms
constexpr double kMatchedUnits = 0.8;    // boxcar of 0.8 units
constexpr double kSameTunedHz = 1.5;

// The thresholds of the samples of stretch k (k * kTrackStride onwards, as many as the
// signal has, at most kTrackStride), from the tracks interpolated as they go; returns how many.
size_t stretch_thresholds(const KeyingLevels& levels, size_t k, std::array<double, kTrackStride>& out) {
  const size_t count = std::min(kTrackStride, levels.size - k * kTrackStride);
  const double noise = levels.noise_centres_db[k], signal = levels.signal_centres_db[k];
  const double noise_step = centre_step(levels.noise_centres_db, k);
  const double signal_step = centre_step(levels.signal_centres_db, k);
  for (size_t j = 0; j < count; ++j) {
    const double noise_db = (noise + noise_step * kStrideFractions[j]) + kNoiseMarginDb;
    const double signal_db = signal + signal_step * kStrideFractions[j];
    out[j] = std::max(noise_db + kAboveNoiseDb, signal_db - kBelowSignalDb);
  }
  return count;
}

std::pair<double, double> unit_of(const std::vector<KeyingRun>& runs) {
  std::vector<double> on, off;
  for (const KeyingRun& run : runs) (run.key_down ? on : off).push_back(run.duration_sec);
  return estimate_unit(on, off);
}

// Timing medians of the diagnostics, with the classes bounded by the sender's own limits.
struct Medians {
  double dot_ms = 0, dash_ms = 0, ratio = 0, intra_ms = 0, character_ms = 0, word_ms = 0;
};
Medians timing_medians(const std::vector<KeyingRun>& runs, double unit, const FistLimits& limits) {
  struct Class {
    bool key_down;
    double from_sec, below_sec;  // from <= duration < below
    std::vector<double> durations;
  };
  Class classes[5] = {{true, kSpikeUnits * unit, limits.dash_sec, {}},
                      {true, limits.dash_sec, std::nextafter(5.5 * unit, 1e300), {}},
                      {false, kSpikeUnits * unit, limits.character_sec, {}},
                      {false, limits.character_sec, limits.word_sec, {}},
                      {false, limits.word_sec, 14.0 * unit, {}}};
  for (const KeyingRun& run : runs)
    for (Class& c : classes)
      if (c.key_down == run.key_down && run.duration_sec >= c.from_sec && run.duration_sec < c.below_sec) {
        c.durations.push_back(run.duration_sec);
        break;
      }
  Medians m;
  const double dot = median(classes[0].durations);
  const double dash = median(classes[1].durations);
  m.dot_ms = dot * 1000.0;
  m.dash_ms = dash * 1000.0;
  m.ratio = classes[0].durations.empty() || classes[1].durations.empty() ? 0.0 : dash / dot;
  m.intra_ms = median(classes[2].durations) * 1000.0;
  m.character_ms = median(classes[3].durations) * 1000.0;
  m.word_ms = median(classes[4].durations) * 1000.0;
  return m;
}

// The keying keys of a candidate, in the order of the regular candidates.
// The level statistics come from every 4th position (100 a second), like the level tracks.
Json extra_keying_diagnostics(const std::vector<double>& power, const std::vector<double>& sorted_sample_db,
                              const std::vector<char>& keyed, double threshold_median_db, size_t length,
                              const ExtraDecode& d) {
  const double p10 = percentile_of_sorted(sorted_sample_db, 10.0);
  const double p90 = percentile_of_sorted(sorted_sample_db, 90.0);
  const double separation = std::max(1.0, p90 - p10);
  double power_sum = 0.0;
  size_t keyed_count = 0;
  for (size_t i = 0; i < power.size(); ++i) {
    power_sum += power[i];
    keyed_count += keyed[i] ? 1 : 0;
  }
  size_t marks = 0;
  for (const KeyingRun& run : d.runs) marks += run.key_down ? 1 : 0;
  const Medians t = timing_medians(d.runs, d.unit_sec, d.limits);
  KeyingMeasures m;
  m.threshold_db = threshold_median_db;
  m.threshold_mode = "extra";
  // The boxcar's -3 dB cut-off (about 0.443 / its duration).
  m.filter_bandwidth_hz = round_to(0.4429 * double(kBasebandRate) / double(length), 1);
  m.noise_db = p10;
  m.signal_db = p90;
  m.separation_db = separation;
  m.tone_energy_db = 20.0 * portable::log10(std::sqrt(power_sum / double(power.size())) + 1e-9);
  m.keyed_fraction = double(keyed_count) / double(keyed.size());
  m.raw_run_count = d.raw_run_count;
  m.run_count = d.runs.size();
  m.key_down_impulses = marks;
  m.dot_ms = t.dot_ms;
  m.dash_ms = t.dash_ms;
  m.dot_dash_ratio = t.ratio;
  m.intra_pause_ms = t.intra_ms;
  m.character_pause_ms = t.character_ms;
  m.word_pause_ms = t.word_ms;
  m.provisional_unit_ms = d.provisional_unit_sec * 1000.0;
  m.timing_confidence = d.unit_confidence;
  return keying_diagnostics(m);
}

// All candidates of one tuned tone: the unit from a first pass, then per matched filter the
// threshold decision and the segmentation decision against the 1 s signal level; a text the
// tone has already produced is left out. (A segmentation against the 3 s level as well read,
// on four practice corpora of 480 recordings, one line the others missed and cost four that
// they read; it took about a tenth of the extended time.)
std::vector<AudioDecodeCandidate> decode_tone(const Baseband& z, double tuned_hz, int rank,
                                              const CandidateContext& context) {
  const bool segmentation = g_segmentation_decisions.load();
  // Buffers of the tone's signal length, reused by its measures.
  std::vector<double> power, power_db, noise_power, short_signal_power, scores;
  KeyingLevels levels;
  const auto measure = [&](size_t length, bool short_signal) {
    matched_power(z, length, power);
    extended::power_db(power, power_db);
    levels = keying_levels(power_db, short_signal);
  };
  measure(kFirstPassLength, false);
  const double unit_sec = decode_keyed(threshold_keying(power_db, levels), true).unit_sec;
  const size_t lengths[2] = {size_t(std::max(1.0, std::round(kMatchedUnits * unit_sec * kBasebandRate))),
                             kShortLength};
  const auto min_run = size_t(std::max(1.0, std::round(kMinRunUnits * unit_sec * kBasebandRate)));
  std::vector<AudioDecodeCandidate> out;
  std::set<std::string> texts;
  for (size_t l = 0; l < 2; ++l) {
    const size_t length = lengths[l];
    // A filter as long as the first would only give its texts again.
    if (l > 0 && length == lengths[0]) continue;
    measure(length, segmentation);
    std::vector<std::vector<char>> decisions = {threshold_keying(power_db, levels)};
    if (segmentation) {
      track_power(levels.noise_centres_db, kNoiseMarginDb, levels.size, noise_power);
      track_power(levels.short_signal_centres_db, 0.0, levels.size, short_signal_power);
      keying_scores(power, noise_power, short_signal_power, length, scores);
      decisions.push_back(viterbi_keying(scores, min_run));
    }
    // Every decision of the filter reports the threshold decision's threshold.
    std::optional<double> threshold_median_db;
    for (size_t k = 0; k < decisions.size(); ++k) {
      const std::vector<char>& keyed = decisions[k];
      // A keying equal to an earlier one would only give its text again.
      if (std::find(decisions.begin(), decisions.begin() + std::ptrdiff_t(k), keyed) !=
          decisions.begin() + std::ptrdiff_t(k))
        continue;
      ExtraDecode d = decode_keyed(keyed);
      if (!texts.insert(d.decoded.text).second) continue;
      if (!threshold_median_db) {
        std::vector<double> threshold;
        threshold.reserve(power_db.size() / kTrackSubsample + 1);
        std::array<double, kTrackStride> stretch;
        for (size_t k = 0; k < levels.noise_centres_db.size(); ++k) {
          const size_t count = stretch_thresholds(levels, k, stretch);
          for (size_t j = 0; j < count; j += kTrackSubsample) threshold.push_back(stretch[j]);
        }
        std::vector<std::uint64_t> scratch;
        threshold_median_db = median_of(threshold, scratch);
      }
      Json diagnostics =
          extra_keying_diagnostics(power, levels.sorted_sample_db, keyed, *threshold_median_db, length, d);
      add_candidate_keys(diagnostics, context, rank, tuned_hz, d.decoded);
      out.push_back({std::move(d.decoded), tuned_hz, std::move(diagnostics)});
    }
  }
  return out;
}

}  // namespace

std::vector<KeyingRun> runs_of(const std::vector<char>& keyed) {
  std::vector<KeyingRun> runs;
  const char* const begin = keyed.data();
  const char* const end = begin + keyed.size();
  for (const char* at = begin; at != end;) {
    const bool down = *at != 0;
    const char* next;
    if (down) {
      const void* zero = std::memchr(at, 0, size_t(end - at));
      next = zero ? static_cast<const char*>(zero) : end;
    } else {
      next = next_non_zero(at, end);
    }
    runs.push_back({down, double(next - at) / double(kBasebandRate)});
    at = next;
  }
  return runs;
}

double percentile_of_sorted(const std::vector<double>& sorted, double percent) {
  const double position = double(sorted.size() - 1) * percent / 100.0;
  const double below = std::floor(position);
  const size_t lower = std::min(sorted.size() - 1, size_t(below));
  const double a = sorted[lower];
  const double b = lower + 1 < sorted.size() ? sorted[lower + 1] : a;
  const double t = position - below;
  // Interpolated from the nearer end, as percentile_linear does.
  return t >= 0.5 ? b - (b - a) * (1.0 - t) : a + (b - a) * t;
}

namespace {

// The logarithms of sorted durations, sorted. Equal durations (most of them: whole samples)
// reuse the logarithm just taken. The logarithm keeps the durations' order (checked; where it
// did not, they are sorted and `in_order` says so).
std::vector<double> sorted_logs(std::vector<double>::const_iterator from,
                                std::vector<double>::const_iterator to, bool* in_order = nullptr) {
  std::vector<double> logs;
  logs.reserve(size_t(to - from));
  for (auto at = from; at != to; ++at)
    logs.push_back(at != from && *at == *(at - 1) ? logs.back() : portable::log(*at));
  const bool sorted = std::is_sorted(logs.begin(), logs.end());
  if (!sorted) std::sort(logs.begin(), logs.end());
  if (in_order) *in_order = sorted;
  return logs;
}

// otsu_split of logs given as their logarithms, sorted.
std::optional<double> otsu_split_of_logs(const std::vector<double>& logs, double lo_sec, double hi_sec) {
  if (logs.size() < 4 || !(lo_sec > 0.0) || !(hi_sec >= lo_sec)) return std::nullopt;
  const size_t n = logs.size();
  const double lo = portable::log(lo_sec);
  const double hi = portable::log(hi_sec);
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + logs[i];
  // A threshold t puts the k = #(values < t) smallest values below it; thresholds in lo..hi
  // reach every k between the counts below lo and below hi.
  const auto k_first = size_t(std::lower_bound(logs.begin(), logs.end(), lo) - logs.begin());
  const auto k_last = size_t(std::lower_bound(logs.begin(), logs.end(), hi) - logs.begin());
  double best_variance = 0.0;
  size_t best_k = 0;
  for (size_t k = std::max<size_t>(1, k_first); k <= std::min(k_last, n - 1); ++k) {
    if (!(logs[k - 1] < logs[k])) continue;  // no threshold splits equal values
    const double w0 = double(k) / double(n);
    const double mean0 = prefix[k] / double(k);
    const double mean1 = (prefix[n] - prefix[k]) / double(n - k);
    const double variance = w0 * (1.0 - w0) * (mean0 - mean1) * (mean0 - mean1);
    if (variance > best_variance) {
      best_variance = variance;
      best_k = k;
    }
  }
  if (best_k == 0) return std::nullopt;
  // The middle of the thresholds that give this split, within lo..hi.
  const double from = std::max(lo, logs[best_k - 1]);
  const double to = std::min(hi, logs[best_k]);
  return portable::exp((from + to) / 2.0);
}

}  // namespace

std::optional<double> otsu_split(std::vector<double> durations, double lo_sec, double hi_sec) {
  std::sort(durations.begin(), durations.end());
  return otsu_split_of_logs(sorted_logs(durations.begin(), durations.end()), lo_sec, hi_sec);
}

FistLimits fist_limits(const std::vector<KeyingRun>& runs, double unit_sec) {
  const double u = unit_sec;
  std::vector<double> marks, spaces;
  for (const KeyingRun& run : runs) {
    const double d = run.duration_sec;
    if (run.key_down && d >= 0.3 * u && d <= 6.0 * u) marks.push_back(d);
    if (!run.key_down && d >= 0.3 * u && d <= 16.0 * u) spaces.push_back(d);
  }
  FistLimits limits;
  limits.dash_sec = otsu_split(std::move(marks), 1.5 * u, 2.7 * u).value_or(2.0 * u);
  std::sort(spaces.begin(), spaces.end());
  bool in_order = true;
  const std::vector<double> space_logs = sorted_logs(spaces.begin(), spaces.end(), &in_order);
  limits.character_sec = otsu_split_of_logs(space_logs, 1.4 * u, 2.6 * u).value_or(2.0 * u);
  // The spaces from the character limit on: the end of the sorted ones, whose logarithms
  // are the end of theirs unless the logarithm broke the order somewhere.
  const auto long_from = std::lower_bound(spaces.begin(), spaces.end(), limits.character_sec);
  const size_t long_count = size_t(spaces.end() - long_from);
  const std::vector<double> long_logs =
      in_order ? std::vector<double>(space_logs.end() - std::ptrdiff_t(long_count), space_logs.end())
               : sorted_logs(long_from, spaces.end());
  limits.word_sec = otsu_split_of_logs(long_logs, 3.2 * u, 7.5 * u).value_or(5.0 * u);
  return limits;
}

KeyingLevels keying_levels(const std::vector<double>& power_db, bool short_signal) {
  std::vector<TrackSpec> specs = {{kNoiseWindowSec, kNoisePercent}, {kSignalWindowSec, kSignalPercent}};
  if (short_signal) specs.push_back({kShortSignalWindowSec, kSignalPercent});
  KeyingLevels levels;
  levels.size = power_db.size();
  std::vector<std::vector<double>> tracks = level_centres(power_db, specs, &levels.sorted_sample_db);
  levels.noise_centres_db = std::move(tracks[0]);
  levels.signal_centres_db = std::move(tracks[1]);
  if (short_signal) levels.short_signal_centres_db = std::move(tracks[2]);
  return levels;
}

std::vector<char> threshold_keying(const std::vector<double>& power_db, const KeyingLevels& levels) {
  std::vector<char> keyed(power_db.size(), 0);
  // Whether each sample keys down from key-up and whether it stays down, in lanes; then the
  // keying, one sample after the other. (Above the upper threshold is above the lower one.)
  std::array<double, kTrackStride> threshold;
  std::array<char, kTrackStride> rises, stays;
  char down = 0;
  for (size_t k = 0; k < levels.noise_centres_db.size(); ++k) {
    const size_t count = stretch_thresholds(levels, k, threshold);
    const double* p = power_db.data() + k * kTrackStride;
    for (size_t j = 0; j < count; ++j) {
      rises[j] = p[j] >= threshold[j] + kHysteresisDb ? 1 : 0;
      stays[j] = p[j] >= threshold[j] - kHysteresisDb ? 1 : 0;
    }
    char* out = keyed.data() + k * kTrackStride;
    for (size_t j = 0; j < count; ++j) {
      down = char(rises[j] | (down & stays[j]));
      out[j] = down;
    }
  }
  return keyed;
}

ExtraDecode decode_keyed(const std::vector<char>& keyed, bool unit_only) {
  ExtraDecode d;
  const std::vector<KeyingRun> raw = runs_of(keyed);
  d.raw_run_count = raw.size();
  const std::pair<double, double> provisional = unit_of(raw);
  d.provisional_unit_sec = provisional.first;
  const double limit_sec = kMergeUnits * d.provisional_unit_sec;
  d.runs = merge_runs_up_to(raw, limit_sec, limit_sec);
  // A merge always shortens the list; where none happened the runs are the raw ones, whose
  // unit is known.
  if (d.runs.size() == raw.size())
    std::tie(d.unit_sec, d.unit_confidence) = provisional;
  else
    std::tie(d.unit_sec, d.unit_confidence) = unit_of(d.runs);
  if (unit_only) return d;
  d.limits = fist_limits(d.runs, d.unit_sec);
  const double u = d.unit_sec;
  d.decoded =
      decode_runs_with_limits(d.runs, u, d.unit_confidence,
                              {d.limits.dash_sec / u, d.limits.character_sec / u, d.limits.word_sec / u});
  return d;
}

void set_segmentation_decisions(bool on) { g_segmentation_decisions = on; }

}  // namespace extended

ExtendedSignal prepare_extended(const std::vector<float>& samples, int rate, unsigned threads) {
  using namespace extended;
  ExtendedSignal signal;
  signal.work = resample(samples, rate, kWorkRate, threads);
  blank_noise(signal.work, threads);
  signal.robust_tones = robust_tones(signal.work, kWorkRate);
  return signal;
}

std::vector<AudioDecodeCandidate> extra_candidates(const std::vector<float>& samples, int rate,
                                                   const std::vector<double>& tones,
                                                   const CandidateContext& context, unsigned threads) {
  return extra_candidates(prepare_extended(samples, rate, threads), tones, context, threads);
}

std::vector<AudioDecodeCandidate> extra_candidates(const ExtendedSignal& signal,
                                                   const std::vector<double>& tones,
                                                   const CandidateContext& context, unsigned threads) {
  using namespace extended;
  const std::vector<double>& work = signal.work;
  // Every listed tone in as few filter passes as the vectors hold: the regular tones first,
  // then the robust ones. A tone's baseband is the same whichever tones share its pass.
  const std::vector<ExtraTone> list = extra_tone_list(tones, signal.robust_tones);
  const size_t per_pass = baseband_pass_tones();
  std::vector<Baseband> bands(list.size());
  std::vector<double> offsets_hz(list.size(), 0.0);
  parallel_for((list.size() + per_pass - 1) / per_pass, threads, [&](size_t pass) {
    const size_t from = pass * per_pass, to = std::min(list.size(), from + per_pass);
    std::vector<double> group;
    for (size_t i = from; i < to; ++i) group.push_back(list[i].tone_hz);
    std::vector<Baseband> result = basebands(work, group);
    for (size_t k = 0; k < result.size(); ++k) {
      bands[from + k] = std::move(result[k]);
      offsets_hz[from + k] = welch_peak_offset(bands[from + k]);
    }
  });

  // Two listed tones that tune to the same frequency are one signal: the first one stays
  // (a regular tone before a robust one).
  struct Kept {
    size_t index;
    double tuned_hz;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < list.size(); ++i) {
    const double tuned = list[i].tone_hz + offsets_hz[i];
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const Kept& k) { return std::abs(k.tuned_hz - tuned) <= kSameTunedHz; }))
      kept.push_back({i, tuned});
  }
  std::vector<std::vector<AudioDecodeCandidate>> per_tone(kept.size());
  parallel_for(kept.size(), threads, [&](size_t k) {
    shift_frequency(bands[kept[k].index], offsets_hz[kept[k].index]);
    per_tone[k] = decode_tone(bands[kept[k].index], kept[k].tuned_hz, list[kept[k].index].rank, context);
  });
  std::vector<AudioDecodeCandidate> out;
  for (auto& candidates : per_tone)
    for (AudioDecodeCandidate& c : candidates) out.push_back(std::move(c));
  return out;
}

}  // namespace brimvale::detail
