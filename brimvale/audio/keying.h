#pragma once
// Keying extraction: one tone of a recording -> alternating key-down/key-up runs and the
// measurements that describe the signal (the diagnostics mapping).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/morse/morse.h"
#include "brimvale/util/json.h"

namespace brimvale {

// Mixes `tone_hz` to zero frequency, low-passes it at `bandwidth_hz`, takes a decimated
// dB envelope, thresholds it with hysteresis (one global threshold, or a curve following
// the level in windows of about six seconds for "adaptive") and removes glitches. Returns
// the runs, starting at the first sample and adding up to the envelope length, and the
// diagnostics in their fixed key order.
std::pair<std::vector<KeyingRun>, Json> extract_keying(const std::vector<float>& samples, int rate,
                                                       double tone_hz, int envelope_rate = 200,
                                                       double bandwidth_hz = 48.0,
                                                       const std::string& threshold_mode = "global");

// Otsu threshold of `values` over a 256-bin histogram: the centre of the first bin that
// maximises the between-class variance.
double _otsu(const std::vector<double>& values);

// Threshold and separation curves (one value per envelope position) from overlapping
// windows of about six seconds; constant curves when no window has enough values.
std::pair<std::vector<double>, std::vector<double>> _adaptive_thresholds(
    const std::vector<double>& log_envelope, double envelope_rate, double global_threshold,
    double global_separation);

// Collapses per-position key states into runs of count / envelope_rate seconds.
std::vector<KeyingRun> _runs_from_keyed(const std::vector<char>& keyed, double envelope_rate);

// Removes short interior runs by merging them and their right neighbour into the left
// neighbour: 6 ms for both states without a unit; 0.28 unit (key down) and 0.36 unit
// (key up) with one. First and last runs stay; total duration and alternation are kept.
std::vector<KeyingRun> _merge_glitches(std::vector<KeyingRun> runs,
                                       std::optional<double> unit = std::nullopt);

// The older debounce: 10 ms for key-down glitches, 12 ms for key-up glitches.
std::vector<KeyingRun> _merge_legacy_glitches(std::vector<KeyingRun> runs);

namespace detail {

// One second-order section, a0 = 1: y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2].
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Fourth-order Butterworth low-pass, -3 dB at `cutoff_hz`, by the bilinear transform with
// pre-warping; the section with the poles nearest the unit circle comes last and the gain
// sits in the first. Fails unless 0 < cutoff < rate / 2.
std::array<Biquad, 2> butterworth_lowpass4(double cutoff_hz, double rate_hz);

// Samples per envelope position: rate / envelope_rate rounded half to even, at least 1.
size_t decimation_step(int rate, int envelope_rate);

// Mixing phase factor 2*pi*tone/rate, rounded to single precision.
float phase_step(double tone_hz, int rate);

// The linear envelope of one tone and bandwidth, computed sample by sample with the
// library sin/cos: the reference the fast path is checked against.
std::vector<double> envelope_reference(const std::vector<float>& samples, int rate, double tone_hz,
                                       size_t step, double bandwidth_hz);

// What the fast path computes: the envelopes of several (tone, bandwidth) pairs in one
// streamed pass, sharing the mixing of equal tones. `allow_wide` false keeps to the 4-wide
// kernel even where 8-wide vectors exist (so tests can check both; results are identical).
struct EnvelopeRequest {
  double tone_hz = 0.0;
  double bandwidth_hz = 48.0;
};
std::vector<std::vector<double>> envelopes_fast(const std::vector<float>& samples, int rate, size_t step,
                                                const std::vector<EnvelopeRequest>& requests,
                                                bool allow_wide = true);

// Float sin and cos of float phases via double range reduction and polynomials (the fast
// path's mixer), exposed for comparison with the library functions.
void sincos_phases(const float* phases, size_t count, float* sin_out, float* cos_out);

// Key state per envelope position: starting key-up, switch on at threshold + h/2 and off
// below threshold - h/2, h = min(2.5, 0.1 * separation) dB.
std::vector<char> hysteresis_keying(const std::vector<double>& log_envelope,
                                    const std::vector<double>& threshold_curve,
                                    const std::vector<double>& separation_curve);
// The same with constant curves.
std::vector<char> hysteresis_keying(const std::vector<double>& log_envelope, double threshold,
                                    double separation);

// One debounce pass with explicit limits (seconds, inclusive) for key-down and key-up runs;
// _merge_glitches and _merge_legacy_glitches are this pass with their fixed limits.
std::vector<KeyingRun> merge_runs_up_to(const std::vector<KeyingRun>& runs, double down_limit_sec,
                                        double up_limit_sec);

// The measurements of one keying, written into the diagnostics in their fixed key order by
// keying_diagnostics.
struct KeyingMeasures {
  double threshold_db = 0.0;
  std::string threshold_mode;
  double filter_bandwidth_hz = 0.0;
  double noise_db = 0.0;
  double signal_db = 0.0;
  double separation_db = 0.0;  // also the estimated SNR
  double tone_energy_db = 0.0;
  double keyed_fraction = 0.0;
  size_t raw_run_count = 0;
  size_t run_count = 0;
  size_t key_down_impulses = 0;
  double dot_ms = 0.0, dash_ms = 0.0, dot_dash_ratio = 0.0;
  double intra_pause_ms = 0.0, character_pause_ms = 0.0, word_pause_ms = 0.0;
  double provisional_unit_ms = 0.0;
  double timing_confidence = 0.0;
};
Json keying_diagnostics(const KeyingMeasures& m);

// Everything after the envelope: thresholds, keying, runs, debounce and diagnostics.
std::pair<std::vector<KeyingRun>, Json> keying_from_envelope(const std::vector<double>& envelope,
                                                             double envelope_rate, double bandwidth_hz,
                                                             const std::string& threshold_mode);

// keying_from_envelope in two steps, so that receivers listening to the same envelope share
// the first: the envelope's levels (dB per position, 10th and 90th percentile, global
// threshold, tone energy), then the keying of one threshold mode from them.
struct EnvelopeLevels {
  std::vector<double> log_envelope;
  double noise_db = 0.0;
  double signal_db = 0.0;
  double separation_db = 0.0;
  double threshold_db = 0.0;
  double tone_energy_db = 0.0;
};
EnvelopeLevels envelope_levels(const std::vector<double>& envelope);

struct KeyingResult {
  std::vector<KeyingRun> runs;
  Json diagnostics;
  double unit_sec = 0.0;  // estimate_unit of the runs
  double timing_confidence = 0.0;
};
KeyingResult keying_from_levels(const EnvelopeLevels& levels, double envelope_rate, double bandwidth_hz,
                                const std::string& threshold_mode);

// _otsu of `values` clamped to low..high, given the smallest and largest of the values.
double otsu_of_clamped(const double* values, size_t size, double low, double high, double smallest,
                       double largest);

}  // namespace detail
}  // namespace brimvale
