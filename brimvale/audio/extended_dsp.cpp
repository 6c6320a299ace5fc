// Signal processing of the extended decoding path: resampling to the 4 kHz work signal, the
// noise blanker, the robust tone search, the 400 Hz baseband of a tone with its fine tuning,
// the matched power and the slowly tracked levels. All in double precision.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>

#include "brimvale/audio/extended.h"
#include "brimvale/audio/fft.h"
#include "brimvale/audio/tone.h"
#include "brimvale/util/errors.h"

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

constexpr size_t kTrackStride = kBasebandRate / 4;  // every 0.25 s
constexpr size_t kTrackSubsample = 4;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = std::numbers::pi * x;
  return std::sin(a) / a;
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

// Median of a sorted window of even or odd length.
double sorted_median(const std::vector<double>& sorted) {
  const size_t m = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2.0;
}

}  // namespace

std::vector<double> resample(const std::vector<float>& samples, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) throw ValueError("Resampling needs positive sample rates");
  const int common = std::gcd(from_rate, to_rate);
  const size_t up = size_t(to_rate / common);
  const size_t down = size_t(from_rate / common);
  if (up == 1 && down == 1) return std::vector<double>(samples.begin(), samples.end());

  // Windowed-sinc low-pass at the lower of the two Nyquist frequencies, designed at the
  // upsampled rate, scaled by `up` so the zero-stuffed signal keeps its level.
  const size_t half = kTapsPerSide * std::max(up, down);
  const size_t taps = 2 * half + 1;
  const double cutoff = 1.0 / double(std::max(up, down));  // of the upsampled Nyquist
  const double window_norm = std::cyl_bessel_i(0.0, kKaiserBeta);
  std::vector<double> h(taps);
  double sum = 0.0;
  for (size_t k = 0; k < taps; ++k) {
    const double position = 2.0 * double(k) / double(taps - 1) - 1.0;
    const double window =
        std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - position * position))) /
        window_norm;
    h[k] = cutoff * sinc(cutoff * (double(k) - double(half))) * window;
    sum += h[k];
  }
  for (double& v : h) v = v / sum * double(up);

  // Polyphase form: output m sits at position m * down + half of the filtered upsampled
  // signal; phase r = position mod up uses the taps r, r + up, r + 2 up, ...
  std::vector<std::vector<double>> phases(up);
  for (size_t r = 0; r < up; ++r)
    for (size_t k = r; k < taps; k += up) phases[r].push_back(h[k]);
  const size_t n = samples.size();
  const size_t out_count = (n * up + down - 1) / down;
  std::vector<double> out(out_count);
  for (size_t m = 0; m < out_count; ++m) {
    const size_t position = m * down + half;
    const size_t top = position / up;  // newest input sample the filter reaches
    const std::vector<double>& phase = phases[position % up];
    const size_t first_j = top >= n ? top - (n - 1) : 0;
    const size_t last_j = std::min(phase.size(), top + 1);
    double acc = 0.0;
    for (size_t j = first_j; j < last_j; ++j) acc += phase[j] * double(samples[top - j]);
    out[m] = acc;
  }
  return out;
}

size_t blank_noise(std::vector<double>& signal) {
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
  const double floor_power = median(power);

  // Medians of every 30-block window of the edge-padded powers: window s covers padded
  // blocks s .. s+29, and block b sits at padded index b + 30.
  const size_t pad = kBlankWindow;
  std::vector<double> padded(blocks + 2 * pad);
  for (size_t i = 0; i < padded.size(); ++i)
    padded[i] = power[std::min(blocks - 1,
                               size_t(std::max<std::ptrdiff_t>(0, std::ptrdiff_t(i) - std::ptrdiff_t(pad))))];
  const size_t windows = padded.size() - kBlankWindow + 1;
  std::vector<double> window_median(windows);
  std::vector<double> sorted(padded.begin(), padded.begin() + std::ptrdiff_t(kBlankWindow));
  std::sort(sorted.begin(), sorted.end());
  for (size_t s = 0;; ++s) {
    window_median[s] = sorted_median(sorted);
    if (s + 1 == windows) break;
    // Slide: drop padded[s], insert padded[s + 30], keeping the window sorted.
    sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), padded[s]));
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), padded[s + kBlankWindow]),
                  padded[s + kBlankWindow]);
  }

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
    window[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(kSearchSegment)));
  RealFft fft(kSearchSegment);
  std::vector<float> magnitude(frames * bins);
  std::vector<double> frame_median(frames, 0.0);
  std::vector<double> row(bins);
  for (size_t f = 0; f < frames; ++f) {
    const double* x = signal.data() + f * kSearchHop;
    for (size_t i = 0; i < kSearchSegment; ++i) fft.input()[i] = float(x[i]) * window[i];
    fft.execute();
    for (size_t b = 0; b < bins; ++b) {
      row[b] = double(std::abs(fft.output()[first_bin + b]));
      magnitude[f * bins + b] = float(row[b]);
    }
    frame_median[f] = median(row);
  }

  // Frames far above the typical level are crashes (what the blanker left) and say nothing
  // about the tones; frames of digital silence cannot be normalised.
  std::vector<double> frame_db;
  for (size_t f = 0; f < frames; ++f)
    if (frame_median[f] > 0.0) frame_db.push_back(20.0 * std::log10(frame_median[f]));
  if (frame_db.empty()) return {};
  const double typical_db = median(frame_db);
  std::vector<double> score(bins, 0.0);
  std::vector<size_t> loud(bins, 0);
  size_t kept = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (!(frame_median[f] > 0.0) || 20.0 * std::log10(frame_median[f]) > typical_db + kCrashFrameDb) continue;
    ++kept;
    for (size_t b = 0; b < bins; ++b) {
      const double level_db =
          20.0 * std::log10(std::max(1e-30, double(magnitude[f * bins + b]) / frame_median[f]));
      score[b] += std::clamp(level_db, 0.0, kScoreCeilingDb);
      if (level_db > kCarrierDb) ++loud[b];
    }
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
// so the recursions of independent chains overlap instead of waiting on each other; written
// as plain loops over the lanes, which the compiler turns into vector instructions.
constexpr size_t kLanes = 8;
constexpr size_t kTonesPerGroup = kLanes / 2;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define BRIMVALE_LANE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BRIMVALE_LANE_CLONES
#endif

struct alignas(64) Lanes {
  double v[kLanes];
};

struct LaneSection {
  Biquad q;
  Lanes z0{}, z1{};

  // The state of each lane's constant input held forever, so a pass starts without ringing.
  void settle(const Lanes& level) {
    const double gain = (q.b0 + q.b1 + q.b2) / (1.0 + q.a1 + q.a2);
    for (size_t l = 0; l < kLanes; ++l) {
      z1.v[l] = q.b2 * level.v[l] - q.a2 * gain * level.v[l];
      z0.v[l] = q.b1 * level.v[l] - q.a1 * gain * level.v[l] + z1.v[l];
    }
  }
  // Transposed direct form II.
  void step(Lanes& x) {
    for (size_t l = 0; l < kLanes; ++l) {
      const double y = q.b0 * x.v[l] + z0.v[l];
      z0.v[l] = q.b1 * x.v[l] - q.a1 * y + z1.v[l];
      z1.v[l] = q.b2 * x.v[l] - q.a2 * y;
      x.v[l] = y;
    }
  }
};

void settle_cascade(LaneSection (&sections)[2], Lanes level) {
  for (LaneSection& s : sections) {
    s.settle(level);
    const double gain = (s.q.b0 + s.q.b1 + s.q.b2) / (1.0 + s.q.a1 + s.q.a2);
    for (double& v : level.v) v *= gain;
  }
}

// Mixer of four tones: e^(-j 2 pi f n / rate) per lane pair, advanced by multiplication and
// set exactly every block so its error never grows with the recording's length.
class LaneMixer {
 public:
  explicit LaneMixer(const std::array<double, kTonesPerGroup>& tones_hz) : tones_hz_(tones_hz) {
    for (size_t t = 0; t < kTonesPerGroup; ++t) {
      const double angle = -2.0 * std::numbers::pi * tones_hz[t] / double(kWorkRate);
      step_re_[t] = std::cos(angle);
      step_im_[t] = std::sin(angle);
    }
  }
  // Lanes 0..3 real parts, 4..7 imaginary parts of sample x at index i.
  Lanes exact(double x, size_t i) const {
    Lanes out;
    for (size_t t = 0; t < kTonesPerGroup; ++t) {
      const double turns = std::fmod(tones_hz_[t] * double(i) / double(kWorkRate), 1.0);
      out.v[t] = x * std::cos(-2.0 * std::numbers::pi * turns);
      out.v[t + kTonesPerGroup] = x * std::sin(-2.0 * std::numbers::pi * turns);
    }
    return out;
  }
  void restart(size_t i) {
    const Lanes unit = exact(1.0, i);
    for (size_t t = 0; t < kTonesPerGroup; ++t) {
      re_[t] = unit.v[t];
      im_[t] = unit.v[t + kTonesPerGroup];
    }
  }
  Lanes next(double x) {
    Lanes out;
    for (size_t t = 0; t < kTonesPerGroup; ++t) {
      out.v[t] = x * re_[t];
      out.v[t + kTonesPerGroup] = x * im_[t];
      const double re = re_[t] * step_re_[t] - im_[t] * step_im_[t];
      im_[t] = re_[t] * step_im_[t] + im_[t] * step_re_[t];
      re_[t] = re;
    }
    return out;
  }

 private:
  std::array<double, kTonesPerGroup> tones_hz_;
  double step_re_[kTonesPerGroup], step_im_[kTonesPerGroup];
  double re_[kTonesPerGroup] = {}, im_[kTonesPerGroup] = {};
};

// Mixes, filters forward and backward and decimates four tones at once.
BRIMVALE_LANE_CLONES
void baseband_group(const std::vector<double>& signal, const std::array<double, kTonesPerGroup>& tones_hz,
                    const std::array<Biquad, 2>& design, std::array<Baseband, kTonesPerGroup>& out) {
  const size_t n = signal.size();
  LaneMixer mixer(tones_hz);
  // Odd extension of 3 * (2 sections + 1) samples at each end (fewer for short signals).
  const size_t pad = std::min<size_t>(15, n - 1);
  const size_t total = n + 2 * pad;
  const auto reflected = [&](const Lanes& edge, const Lanes& inner) {
    Lanes v;
    for (size_t l = 0; l < kLanes; ++l) v.v[l] = 2.0 * edge.v[l] - inner.v[l];
    return v;
  };
  const Lanes first = mixer.exact(signal[0], 0);
  const Lanes last = mixer.exact(signal[n - 1], n - 1);
  const auto extension_at = [&](size_t i) {  // only for i < pad or i >= n + pad
    if (i < pad) return reflected(first, mixer.exact(signal[pad - i], pad - i));
    const size_t inner = n - 2 - (i - n - pad);
    return reflected(last, mixer.exact(signal[inner], inner));
  };

  // The backward pass runs block by block, each block started kBackwardWarmup samples past its
  // end: by then the filter has forgotten where it started (its slowest pole, radius 0.93,
  // shrinks a start-up error by 1e-19 over that stretch), so the result equals one backward
  // pass over the whole signal to the last bits, while only a block of the forward pass
  // has to be held. The last block starts at the true end.
  constexpr size_t kBlock = 8192;
  constexpr size_t kBackwardWarmup = 600;
  std::vector<Lanes> forward;  // forward output for positions [held_from, held_from + size)
  forward.reserve(kBlock + kBackwardWarmup);
  size_t held_from = 0;
  size_t computed = 0;
  LaneSection ahead[2] = {{design[0]}, {design[1]}};
  settle_cascade(ahead, extension_at(0));
  const auto compute_forward_to = [&](size_t end) {
    for (; computed < end; ++computed) {
      Lanes v;
      if (computed < pad || computed >= n + pad) {
        v = extension_at(computed);
      } else {
        const size_t k = computed - pad;
        if (k % 1024 == 0) mixer.restart(k);
        v = mixer.next(signal[k]);
      }
      ahead[0].step(v);
      ahead[1].step(v);
      forward.push_back(v);
    }
  };

  for (Baseband& b : out) b.assign((n + kBasebandStep - 1) / kBasebandStep, {});
  LaneSection back[2] = {{design[0]}, {design[1]}};
  for (size_t begin = 0; begin < total; begin += kBlock) {
    forward.erase(forward.begin(), forward.begin() + std::ptrdiff_t(begin - held_from));
    held_from = begin;
    const size_t end = std::min(total, begin + kBlock + kBackwardWarmup);
    compute_forward_to(end);
    settle_cascade(back, forward[end - 1 - held_from]);
    const size_t keep_end = std::min(total, begin + kBlock);
    for (size_t i = end; i-- > begin;) {
      Lanes v = forward[i - held_from];
      back[0].step(v);
      back[1].step(v);
      if (i < keep_end && i >= pad && i < pad + n && (i - pad) % kBasebandStep == 0) {
        for (size_t t = 0; t < kTonesPerGroup; ++t)
          out[t][(i - pad) / kBasebandStep] = {v.v[t], v.v[t + kTonesPerGroup]};
      }
    }
  }
}

}  // namespace

std::vector<Baseband> basebands(const std::vector<double>& signal, const std::vector<double>& tones_hz) {
  std::vector<Baseband> result(tones_hz.size());
  if (signal.size() < 2) {
    for (Baseband& b : result) b.assign(signal.size(), {});
    for (size_t t = 0; t < tones_hz.size() && !signal.empty(); ++t) result[t][0] = signal[0];
    return result;
  }
  const std::array<Biquad, 2> design = butterworth_lowpass4(kLowpassHz, double(kWorkRate));
  for (size_t from = 0; from < tones_hz.size(); from += kTonesPerGroup) {
    std::array<double, kTonesPerGroup> group{};  // unused lanes listen at 0 Hz
    const size_t count = std::min(kTonesPerGroup, tones_hz.size() - from);
    for (size_t t = 0; t < count; ++t) group[t] = tones_hz[from + t];
    std::array<Baseband, kTonesPerGroup> out;
    baseband_group(signal, group, design, out);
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
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(segment));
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

void shift_frequency(Baseband& z, double offset_hz) {
  if (offset_hz == 0.0) return;
  for (size_t i = 0; i < z.size(); ++i) {
    const double turns = std::fmod(offset_hz * double(i) / double(kBasebandRate), 1.0);
    z[i] *= std::polar(1.0, -2.0 * std::numbers::pi * turns);
  }
}

std::vector<double> matched_power(const Baseband& z, size_t length) {
  const size_t n = z.size();
  length = std::max<size_t>(1, length);
  Baseband prefix(n + 1);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + z[i];
  const auto back = std::ptrdiff_t(length / 2);
  std::vector<double> power(n);
  for (size_t t = 0; t < n; ++t) {
    const std::ptrdiff_t from = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(t) - back, 0, std::ptrdiff_t(n));
    const std::ptrdiff_t to =
        std::clamp<std::ptrdiff_t>(std::ptrdiff_t(t) - back + std::ptrdiff_t(length), 0, std::ptrdiff_t(n));
    const std::complex<double> mean = (prefix[size_t(to)] - prefix[size_t(from)]) / double(length);
    power[t] = std::norm(mean);
  }
  return power;
}

std::vector<std::vector<double>> level_tracks(const std::vector<double>& db,
                                              const std::vector<TrackSpec>& specs) {
  static_assert(kTrackStride % kTrackSubsample == 0, "windows must share the subsampling grid");
  const size_t n = db.size();
  if (n == 0) return std::vector<std::vector<double>>(specs.size());
  const auto sub = std::ptrdiff_t(kTrackSubsample);
  const size_t shift = kTrackStride / kTrackSubsample;  // grid positions per step
  const size_t centres = (n - 1) / kTrackStride + 1;
  // Window of centre c: positions c - half, c - half + 4, ... below c + half. All windows of
  // one track lie on one grid, g_j = j * 4 - half; window k holds g_j for j in
  // [k * shift, k * shift + m).
  struct Grid {
    std::ptrdiff_t half;
    size_t m, size;
  };
  std::vector<Grid> grids;
  std::vector<char> used(n, 0);
  for (const TrackSpec& spec : specs) {
    const auto half = std::ptrdiff_t(std::llround(spec.window_sec * kBasebandRate / 2.0));
    const size_t m = std::max<size_t>(1, size_t((2 * half + sub - 1) / sub));
    grids.push_back({half, m, (centres - 1) * shift + m});
    for (size_t j = 0; j < grids.back().size; ++j) used[reflect(std::ptrdiff_t(j) * sub - half, n)] = 1;
  }

  // One sort of every sample a window can reach, shared by all tracks: a radix sort of the
  // values' order-preserving bit patterns (stable, so equal values keep their positions).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed, scratch;
  for (size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    const auto bits = std::bit_cast<std::uint64_t>(db[i]);
    keyed.push_back({bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63), std::uint32_t(i)});
  }
  scratch.resize(keyed.size());
  for (int byte = 0; byte < 8; ++byte) {
    size_t counts[257] = {};
    for (const auto& k : keyed) ++counts[((k.first >> (8 * byte)) & 0xFF) + 1];
    for (size_t b = 1; b < 257; ++b) counts[b] += counts[b - 1];
    for (const auto& k : keyed) scratch[counts[(k.first >> (8 * byte)) & 0xFF]++] = k;
    keyed.swap(scratch);
  }
  const size_t ranks = keyed.size();
  std::vector<std::uint32_t> rank_of(n, 0);
  std::vector<double> sorted(ranks);
  for (size_t r = 0; r < ranks; ++r) {
    rank_of[keyed[r].second] = std::uint32_t(r);
    sorted[r] = db[keyed[r].second];
  }
  size_t top_bit = 1;
  while (top_bit * 2 <= ranks) top_bit *= 2;

  std::vector<std::vector<double>> tracks;
  std::vector<int> tree(ranks + 1);
  std::vector<double> levels(centres);
  for (size_t t = 0; t < specs.size(); ++t) {
    const Grid& g = grids[t];
    // Order statistics of the sliding window: a Fenwick tree counting its samples by rank.
    std::fill(tree.begin(), tree.end(), 0);
    std::vector<std::uint32_t> grid_rank(g.size);
    for (size_t j = 0; j < g.size; ++j) grid_rank[j] = rank_of[reflect(std::ptrdiff_t(j) * sub - g.half, n)];
    const auto update = [&](size_t j, int delta) {
      for (size_t i = size_t(grid_rank[j]) + 1; i <= ranks; i += i & (~i + 1)) tree[i] += delta;
    };
    const auto kth = [&](size_t k) {  // the k-th smallest (from 1) of the window
      size_t at = 0;
      for (size_t bit = top_bit; bit > 0; bit /= 2) {
        if (at + bit <= ranks && size_t(tree[at + bit]) < k) {
          at += bit;
          k -= size_t(tree[at]);
        }
      }
      return sorted[at];
    };
    const double position = double(g.m - 1) * specs[t].percent / 100.0;
    const auto lower = std::min(g.m - 1, size_t(std::floor(position)));
    const double fraction = position - double(lower);
    for (size_t j = 0; j < g.m; ++j) update(j, +1);
    for (size_t k = 0; k < centres; ++k) {
      if (k > 0) {
        const size_t old_begin = (k - 1) * shift, new_begin = k * shift;
        for (size_t j = old_begin; j < std::min(new_begin, old_begin + g.m); ++j) update(j, -1);
        for (size_t j = std::max(old_begin + g.m, new_begin); j < new_begin + g.m; ++j) update(j, +1);
      }
      const double a = kth(lower + 1);
      const double b = lower + 1 < g.m ? kth(lower + 2) : a;
      levels[k] = a + (b - a) * fraction;
    }
    // Linear interpolation between the centres, constant after the last one.
    std::vector<double> track(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = i / kTrackStride;
      if (k + 1 >= centres) {
        track[i] = levels.back();
      } else {
        const double f = double(i - k * kTrackStride) / double(kTrackStride);
        track[i] = levels[k] + (levels[k + 1] - levels[k]) * f;
      }
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace brimvale::detail::extended
