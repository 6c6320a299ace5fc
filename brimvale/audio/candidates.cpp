#include "brimvale/audio/candidates.h"

#include <algorithm>
#include <future>

#include "brimvale/audio/extended.h"
#include "brimvale/audio/keying.h"
#include "brimvale/audio/parallel.h"
#include "brimvale/audio/tone.h"
#include "brimvale/audio/wav.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/numbers.h"

namespace brimvale {
namespace {

// The receivers tried per tone, in candidate order. Variants 1 and 2 listen through the
// same 48 Hz filter and differ only in the threshold, so they share one envelope.
struct Variant {
  double bandwidth_hz;
  const char* threshold_mode;
};
constexpr Variant kVariants[3] = {{48.0, "global"}, {48.0, "adaptive"}, {72.0, "adaptive"}};
constexpr int kEnvelopeRate = 200;

}  // namespace

double morse_quality(const MorseDecode& decoded, long long key_down_impulses) {
  long long characters = 0, unknown = 0;
  for (char ch : decoded.text) {
    if (ch == ' ') continue;
    ++characters;
    if (ch == '?') ++unknown;
  }
  const double undecoded = double(unknown) / double(std::max(1LL, characters));
  const double activity = std::min(1.0, double(key_down_impulses) / 120.0);
  const double speed = (decoded.wpm >= 15.0 && decoded.wpm <= 55.0) ? 1.0 : 0.4;
  const double quality =
      0.45 * decoded.timing_confidence + 0.3 * (1.0 - undecoded) + 0.15 * activity + 0.1 * speed;
  return round_to(std::clamp(quality, 0.0, 1.0), 3);
}

namespace detail {

void add_candidate_keys(Json& diagnostics, const CandidateContext& context, int tone_rank, double tone_hz,
                        const MorseDecode& decoded) {
  diagnostics["sample_rate"] = double(context.rate_hz);
  diagnostics["channels"] = context.channels;
  diagnostics["duration_seconds"] = context.duration_sec;
  diagnostics["tone_rank"] = tone_rank;
  diagnostics["tested_tone_hz"] = tone_hz;
  diagnostics["dominant_tones_hz"] = context.dominant_tones_hz;
  diagnostics["estimated_unit_ms"] = decoded.unit_seconds * 1000.0;
  diagnostics["estimated_wpm"] = decoded.wpm;
  diagnostics["timing_confidence"] = decoded.timing_confidence;
  add_text_keys(diagnostics, decoded);
}

void add_text_keys(Json& diagnostics, const MorseDecode& decoded) {
  long long characters = 0, unknown = 0;
  for (char ch : decoded.text) {
    if (ch == ' ') continue;
    ++characters;
    if (ch == '?') ++unknown;
  }
  const long long impulses = diagnostics["key_down_impulses"].get<long long>();
  diagnostics["decoded_character_count"] = characters;
  diagnostics["unknown_character_fraction"] = double(unknown) / double(std::max(1LL, characters));
  diagnostics["morse_quality"] = morse_quality(decoded, impulses);
}

std::pair<std::vector<AudioDecodeCandidate>, double> decode_audio_candidates(
    const std::filesystem::path& path, int limit, unsigned threads, bool extended,
    const std::atomic<bool>* cancel) {
  if (threads == 0) threads = available_cores();
  const auto check_cancel = [cancel] {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw AnalysisCancelled("The analysis was cancelled");
  };
  const PcmRecording recording = read_pcm_recording(path);
  check_cancel();
  const std::vector<float>& samples = recording.samples;
  const int rate = recording.rate_hz;
  const double duration = double(samples.size()) / double(rate);
  // The extra candidates of extended decoding need the samples, and later the tones. With a
  // second core their preparation runs beside the tone search, and the rest beside the
  // regular receivers, whose filter groups and candidates rarely divide evenly over the
  // cores; they are appended after every regular candidate either way, so the selection's
  // ties still go to those. Should the regular part fail, the futures' destructors wait for
  // the extra work before the samples go.
  const bool extra_beside = extended && threads > 1;
  std::future<ExtendedSignal> prepared;
  if (extra_beside) {
    prepared = std::async(std::launch::async, [&] {
      check_cancel();
      return prepare_extended(samples, rate, threads);
    });
  }
  const std::vector<double> tones = tone_candidates(samples, rate, limit, 300.0, 1400.0, threads > 1);
  const CandidateContext context{rate, recording.channels, duration, Json(tones)};
  std::future<std::vector<AudioDecodeCandidate>> extra;
  if (extra_beside) {
    extra = std::async(std::launch::async, [&] {
      ExtendedSignal signal = prepared.get();
      check_cancel();
      return extra_candidates(signal, tones, context, threads);
    });
  }

  // Envelopes: one 48 Hz envelope per tone, a 72 Hz one for tones decoded with all variants.
  std::vector<EnvelopeRequest> requests;
  std::vector<size_t> envelope_48(tones.size()), envelope_72(tones.size(), SIZE_MAX);
  for (size_t i = 0; i < tones.size(); ++i) {
    envelope_48[i] = requests.size();
    requests.push_back({tones[i], 48.0});
    if (int(i) + 1 <= limit) {
      envelope_72[i] = requests.size();
      requests.push_back({tones[i], 72.0});
    }
  }
  const size_t step = decimation_step(rate, kEnvelopeRate);
  const double envelope_rate = double(rate) / double(step);

  // One contiguous share of the requests per thread, in whole filter groups (four envelopes;
  // a tone's two bandwidths sit side by side, so no tone is split).
  const size_t group_count = (requests.size() + 3) / 4;
  const size_t shares = std::max<size_t>(1, std::min<size_t>(threads, group_count));
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t s = 0; s < shares; ++s) {
    const size_t begin = std::min(requests.size(), 4 * (group_count * s / shares));
    const size_t end = std::min(requests.size(), 4 * (group_count * (s + 1) / shares));
    ranges.emplace_back(begin, end);
  }
  // Candidates in tone-rank, then variant order; each slot is filled by whichever thread.
  struct Slot {
    size_t tone;
    int variant;
  };
  std::vector<Slot> slots;
  for (size_t i = 0; i < tones.size(); ++i) {
    const int variants = int(i) + 1 <= limit ? 3 : 1;
    for (int v = 0; v < variants; ++v) slots.push_back({i, v});
  }
  const auto envelope_of = [&](const Slot& slot) {
    return kVariants[slot.variant].bandwidth_hz == 48.0 ? envelope_48[slot.tone] : envelope_72[slot.tone];
  };
  // The candidates whose envelope a share makes: they can start once that share has ended.
  std::vector<std::vector<size_t>> slots_of_share(ranges.size());
  for (size_t c = 0; c < slots.size(); ++c) {
    const size_t envelope = envelope_of(slots[c]);
    for (size_t s = 0; s < ranges.size(); ++s)
      if (envelope >= ranges[s].first && envelope < ranges[s].second) slots_of_share[s].push_back(c);
  }

  std::vector<std::vector<double>> envelopes(requests.size());
  std::vector<EnvelopeLevels> levels(requests.size());  // what the receivers of one envelope share
  std::vector<AudioDecodeCandidate> candidates(slots.size());
  check_cancel();
  // A share's envelopes and their levels, then the candidates they serve; a thread whose
  // share ends first goes on with those candidates while the other share still filters.
  const auto make_share = [&](size_t s) {
    check_cancel();
    const auto [begin, end] = ranges[s];
    if (begin == end) return slots_of_share[s];
    std::vector<EnvelopeRequest> part(requests.begin() + std::ptrdiff_t(begin),
                                      requests.begin() + std::ptrdiff_t(end));
    std::vector<std::vector<double>> result = envelopes_fast(samples, rate, step, part);
    for (size_t i = 0; i < result.size(); ++i) {
      envelopes[begin + i] = std::move(result[i]);
      levels[begin + i] = envelope_levels(envelopes[begin + i]);
    }
    return slots_of_share[s];
  };
  const auto make_candidate = [&](size_t c) {
    check_cancel();
    const Slot slot = slots[c];
    const Variant& variant = kVariants[slot.variant];
    KeyingResult keying = keying_from_levels(levels[envelope_of(slot)], envelope_rate, variant.bandwidth_hz,
                                             variant.threshold_mode);
    // The unit estimate_unit gives these runs, as decode_runs would find it again.
    MorseDecode decoded =
        detail::decode_runs_with_limits(keying.runs, keying.unit_sec, keying.timing_confidence, {});
    Json& diagnostics = keying.diagnostics;
    add_candidate_keys(diagnostics, context, int(slot.tone) + 1, tones[slot.tone], decoded);
    AudioDecodeCandidate& candidate = candidates[c];
    candidate.decoded = std::move(decoded);
    candidate.tone_hz = tones[slot.tone];
    candidate.diagnostics = std::move(diagnostics);
  };
  parallel_two_stage(ranges.size(), threads, make_share, make_candidate);
  if (extended) {
    check_cancel();
    for (AudioDecodeCandidate& candidate :
         extra_beside ? extra.get() : extra_candidates(samples, rate, tones, context, threads))
      candidates.push_back(std::move(candidate));
  }
  return {std::move(candidates), duration};
}

}  // namespace detail

std::pair<std::vector<AudioDecodeCandidate>, double> decode_audio_candidates(
    const std::filesystem::path& path, int limit, bool extended) {
  return detail::decode_audio_candidates(path, limit, 0, extended);
}

}  // namespace brimvale
