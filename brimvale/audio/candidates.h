#pragma once
// Per-tone decoding candidates of one recording.
#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "brimvale/morse/morse.h"
#include "brimvale/util/json.h"

namespace brimvale {

// One decoding attempt: a tone decoded with one receiver variant.
struct AudioDecodeCandidate {
  MorseDecode decoded;
  double tone_hz = 0.0;
  Json diagnostics = Json::object();
};

// Every candidate of a recording in tone-rank, then variant order, and the recording's
// duration in seconds. Reading and tone-search failures pass through unchanged. With
// `extended` the weak-signal path's candidates (threshold mode "extra") follow them.
std::pair<std::vector<AudioDecodeCandidate>, double> decode_audio_candidates(
    const std::filesystem::path& path, int limit = 8, bool extended = false);

// How readable a decode is, 0..1 to three decimals: timing confidence, share of decoded
// characters, keying activity (key-down impulses, full at 120) and a plausible speed.
double morse_quality(const MorseDecode& decoded, long long key_down_impulses);

namespace detail {

// decode_audio_candidates on `threads` worker threads (0: one per available core). The
// result does not depend on the thread count. A set `cancel` flag ends the work between its
// steps with AnalysisCancelled.
std::pair<std::vector<AudioDecodeCandidate>, double> decode_audio_candidates(
    const std::filesystem::path& path, int limit, unsigned threads, bool extended = false,
    const std::atomic<bool>* cancel = nullptr);

// What every candidate of a recording shares in its diagnostics.
struct CandidateContext {
  int rate_hz = 0;
  int channels = 0;
  double duration_sec = 0.0;
  Json dominant_tones_hz = Json::array();
};

// Appends the candidate keys ("sample_rate" ... "morse_quality") after the keying keys.
void add_candidate_keys(Json& diagnostics, const CandidateContext& context, int tone_rank, double tone_hz,
                        const MorseDecode& decoded);

// Sets the keys that follow from the text ("decoded_character_count",
// "unknown_character_fraction", "morse_quality"; the last three of the candidate keys).
void add_text_keys(Json& diagnostics, const MorseDecode& decoded);

}  // namespace detail

}  // namespace brimvale
