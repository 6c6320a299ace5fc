#pragma once
// Extended decoding: a weak-signal path that adds decoding candidates (threshold mode
// "extra") after the regular ones of a recording. It listens at 4 kHz after a noise blanker,
// tunes every tone finely, filters with a boxcar matched to the sender's speed, keys against
// slowly tracked noise and signal levels, and divides the runs at limits measured from the
// sender's own timing instead of the fixed 2/2/5 units. The regular candidates stay as they
// are and the regular selection chooses among all of them.
//
// Internal rates: the work signal runs at 4,000 Hz, the complex baseband of a tone at 400 Hz.
// Everything is computed in double precision.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/audio/keying.h"
#include "brimvale/morse/morse.h"

namespace brimvale::detail {

// The extra candidates of one recording: per tone, one per matched filter (and, where the
// keying decision adds its own, one per decision), texts already produced for that tone left
// out. `tones` are the regular tone candidates in rank order.
std::vector<AudioDecodeCandidate> extra_candidates(const std::vector<float>& samples, int rate,
                                                   const std::vector<double>& tones,
                                                   const CandidateContext& context, unsigned threads);

// What the extra candidates need before the regular tones are known: the recording at the
// work rate after the noise blanker, and the tones of the robust search.
struct ExtendedSignal {
  std::vector<double> work;
  std::vector<double> robust_tones;
};
ExtendedSignal prepare_extended(const std::vector<float>& samples, int rate, unsigned threads);

// The same candidates in two steps: prepare_extended(samples, rate, threads), then this.
std::vector<AudioDecodeCandidate> extra_candidates(const ExtendedSignal& signal,
                                                   const std::vector<double>& tones,
                                                   const CandidateContext& context, unsigned threads);

namespace extended {

inline constexpr int kWorkRate = 4000;
inline constexpr int kBasebandRate = 400;
inline constexpr int kBasebandStep = kWorkRate / kBasebandRate;
inline constexpr size_t kTrackStride = kBasebandRate / 4;  // level tracks: a value every 0.25 s
inline constexpr size_t kTrackSubsample = 4;               // ... from every 4th sample

using Baseband = std::vector<std::complex<double>>;

// Polyphase FIR resampling from `from_rate` to `to_rate` (the ratio reduced by the gcd; a
// Kaiser-windowed sinc with beta 5 and 10 taps per phase either side, unity gain in the
// passband, no delay). ceil(n * up / down) output samples, computed on `threads` threads.
std::vector<double> resample(const std::vector<float>& samples, int from_rate, int to_rate,
                             unsigned threads = 1);

// Zeroes the 2 ms blocks (8 samples at 4 kHz) whose power exceeds 16 times their reference
// (the largest median of the 30 blocks before, after and around them, and at least the
// recording's median block power), with one neighbour block on each side. Returns the number
// of blocks that triggered. The same on any number of threads.
size_t blank_noise(std::vector<double>& signal, unsigned threads = 1);

// Up to `limit` tones (Hz) of a search that static crashes and steady carriers do not fool:
// frames normalised by their own median, crash frames dropped, carriers scaled down; peaks at
// least 25 Hz apart and 0.9 dB prominent, best first, parabolically interpolated.
std::vector<double> robust_tones(const std::vector<double>& signal, int rate, size_t limit = 2);

// The k-th smallest (from 0) of values that are all >= 0 and not NaN, as std::nth_element
// finds it; `scratch` is reused between calls.
float select_non_negative(const std::vector<float>& values, size_t k, std::vector<std::uint32_t>& scratch);
// The median as median() gives it (the mean of the middle two of an even count; 0 for
// none), of values that are not NaN, by the same kind of selection (where zeros of both
// signs meet in the middle, it may give the other one).
double median_of(const std::vector<double>& values, std::vector<std::uint64_t>& scratch);

// A tone to decode: its frequency and its rank for the diagnostics (the regular rank, or the
// number of regular tones plus its place among the robust ones).
struct ExtraTone {
  double tone_hz = 0.0;
  int rank = 0;
};

// The regular tones in rank order without those within 3 Hz of an earlier one (at most 12),
// then the robust tones more than 8 Hz away from every tone listed before them.
std::vector<ExtraTone> extra_tone_list(const std::vector<double>& regular, const std::vector<double>& robust);

// Each tone mixed to zero frequency, low-passed at 120 Hz (4th-order Butterworth run forward
// and backward, with odd extension at both ends and steady-state initial conditions, as a
// textbook zero-phase filter) and decimated to 400 Hz.
// The tones share filter passes of up to baseband_pass_tones() each (whichever tones share a
// pass, each one's baseband is the same).
std::vector<Baseband> basebands(const std::vector<double>& signal, const std::vector<double>& tones_hz);
size_t baseband_pass_tones();

// Frequency (Hz) of the largest Welch power (two-sided, Hann 800, 50 % overlap) within
// +-max_offset_hz of zero.
double welch_peak_offset(const Baseband& z, double max_offset_hz = 12.0);

// Multiplies by exp(-j 2 pi offset n / 400).
void shift_frequency(Baseband& z, double offset_hz);

// |centred moving average of length L|^2: the average over [t - floor(L/2), t - floor(L/2) + L - 1],
// zeros outside the signal.
std::vector<double> matched_power(const Baseband& z, size_t length);
// The same into `out` (resized; a buffer reused between calls is not cleared first).
void matched_power(const Baseband& z, size_t length, std::vector<double>& out);

// 10 log10(power + 1e-30) of every value, to about 1e-12 dB.
std::vector<double> power_db(const std::vector<double>& power);
void power_db(const std::vector<double>& power, std::vector<double>& out);

// A percentile (0..100) over a centred window of `window_sec`, evaluated every 0.25 s on every
// 4th sample (reflected at the ends) and interpolated linearly to every sample; one track per
// spec.
struct TrackSpec {
  double window_sec = 0.0;
  double percent = 0.0;
};
// With `every_fourth_sorted`, that receives the values at every 4th position, sorted.
std::vector<std::vector<double>> level_tracks(const std::vector<double>& db,
                                              const std::vector<TrackSpec>& specs,
                                              std::vector<double>* every_fourth_sorted = nullptr);
// The same tracks at their positions every 0.25 s only (position k at sample k * kTrackStride),
// for whoever interpolates them as it goes.
std::vector<std::vector<double>> level_centres(const std::vector<double>& db,
                                               const std::vector<TrackSpec>& specs,
                                               std::vector<double>* every_fourth_sorted = nullptr);

// j / kTrackStride for j = 0 .. kTrackStride - 1: a track at sample k * kTrackStride + j is
// centres[k] + (centres[k + 1] - centres[k]) * kStrideFractions[j] (the step 0 after the last).
inline constexpr std::array<double, kTrackStride> kStrideFractions = [] {
  std::array<double, kTrackStride> f{};
  for (size_t j = 0; j < kTrackStride; ++j) f[j] = double(j) / double(kTrackStride);
  return f;
}();
// The step of a track from position k to the next one.
inline double centre_step(const std::vector<double>& centres, size_t k) {
  return k + 1 < centres.size() ? centres[k + 1] - centres[k] : 0.0;
}

// Durations (seconds) at which the runs are divided, measured from the sender: marks into
// dots and dashes, gaps into element, character and word gaps.
struct FistLimits {
  double dash_sec = 0.0;
  double character_sec = 0.0;
  double word_sec = 0.0;
};

// Percentile (0..100) of sorted values, as percentile_linear gives it.
double percentile_of_sorted(const std::vector<double>& sorted, double percent);

// Otsu split of the logarithms of `durations`, the threshold searched within lo..hi
// (seconds). Absent with fewer than 4 durations or when one side stays empty.
std::optional<double> otsu_split(std::vector<double> durations, double lo_sec, double hi_sec);

// The three limits for runs with Morse unit `unit_sec`; 2, 2 and 5 units where a class is
// missing.
FistLimits fist_limits(const std::vector<KeyingRun>& runs, double unit_sec);

// Slowly tracked levels of the matched power (dB): noise = 20th percentile over 12 s plus
// 6.5 dB, signal = 95th percentile over 3 s and, when asked for, over 1 s (which follows
// fading). The tracks are held at their positions every 0.25 s (see level_centres); the noise
// margin is added to the interpolated track.
struct KeyingLevels {
  size_t size = 0;                       // samples
  std::vector<double> noise_centres_db;  // without the margin
  std::vector<double> signal_centres_db;
  std::vector<double> short_signal_centres_db;
  std::vector<double> sorted_sample_db;  // the power at every 4th position, sorted
};
inline constexpr double kNoiseMarginDb = 6.5;
KeyingLevels keying_levels(const std::vector<double>& power_db, bool short_signal = false);

// The threshold decision: threshold max(noise + 6, signal - 6); starting key-up, key down at
// threshold + 1 dB and up below threshold - 1 dB.
std::vector<char> threshold_keying(const std::vector<double>& power_db, const KeyingLevels& levels);

// ln I0(x) for x >= 0, to about 2e-7, without overflow for large x.
double log_bessel_i0(double x);

// 10^(track/10) of a level track as level_tracks gives it (linear between the positions
// every 0.25 s), by one power and one factor per stretch.
std::vector<double> track_power(const std::vector<double>& track_db);
// The same for a track held at its positions (level_centres) plus `margin_db` at every
// sample, `size` samples long, into `out`: equal to track_power of the interpolated track.
void track_power(const std::vector<double>& centres_db, double margin_db, size_t size,
                 std::vector<double>& out);

// Per sample, the evidence for key-down against key-up in the matched power P of a boxcar of
// `length` samples, given the noise power n and the signal power s (10^(level/10) of the
// levels): with a^2 = max(max(s, 4 n) - n, 1e-20) (the signal at least 6 dB above the noise),
// the score is (-a^2/n + ln I0(2 sqrt(a^2 P) / n)) / length.
std::vector<double> keying_scores(const std::vector<double>& power, const std::vector<double>& noise_power,
                                  const std::vector<double>& signal_power, size_t length);
// The same into `out` (a buffer reused between calls).
void keying_scores(const std::vector<double>& power, const std::vector<double>& noise_power,
                   const std::vector<double>& signal_power, size_t length, std::vector<double>& out);

// The keying that maximises the scores of its key-down samples minus `switch_cost` per change
// of state, every run but the first lasting at least `min_run` samples (exact, in linear
// time). Among equal totals the earliest run start is kept, a change is made only where it is
// strictly better, and the keying ends key-down only when that is strictly better.
std::vector<char> viterbi_keying(const std::vector<double>& scores, size_t min_run, double switch_cost = 0.3);

// Whether extended decoding adds the candidates of the segmentation decision (on unless a
// benchmark compares without them). Not for use while an analysis runs.
void set_segmentation_decisions(bool on);

// The runs of a keying (non-zero: key down) at the baseband rate, as _runs_from_keyed gives
// them, the end of each run found a word or a vector at a time.
std::vector<KeyingRun> runs_of(const std::vector<char>& keyed);

// Everything after the keying: runs, merge of runs up to 0.3 units, fist limits, decode.
struct ExtraDecode {
  std::vector<KeyingRun> runs;  // after the merge
  size_t raw_run_count = 0;
  double provisional_unit_sec = 0.0;
  double unit_sec = 0.0;
  double unit_confidence = 0.0;
  FistLimits limits;
  MorseDecode decoded;
};
// With `unit_only`, it stops once the unit is known (no limits, no decode).
ExtraDecode decode_keyed(const std::vector<char>& keyed, bool unit_only = false);

}  // namespace extended
}  // namespace brimvale::detail
