// Audio status and diagnostics of a decoded recording.
#include <algorithm>

#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/pipeline/diagnostics_values.h"
#include "brimvale/util/numbers.h"

namespace brimvale::detail {

// Status by precedence: any parsed block gives QTC_PARTIAL or QTC_FOUND. Otherwise no candidates,
// or fewer than 8 key-down impulses at most, gives NO_CW_SIGNAL. Otherwise the candidate with the
// highest morse_quality decides between CW_FOUND_NO_MORSE and the two no-QTC states. The rejected
// count is returned with every status.
std::pair<std::string, int> _audio_status(const std::vector<AudioDecodeCandidate>& candidates,
                                          const std::vector<BlockPtr>& blocks) {
  int rejected = 0;
  for (const auto& candidate : candidates) {
    // A candidate is rejected when its text contains "QTC" while its diagnostics report zero
    // blocks or lack the key.
    if (number_or(candidate.diagnostics, "qtc_block_count", 0.0) == 0.0 &&
        candidate.decoded.text.find("QTC") != std::string::npos)
      ++rejected;
  }

  if (!blocks.empty()) {
    const bool partial = std::any_of(blocks.begin(), blocks.end(), [](const BlockPtr& block) {
      // A block without a count, or with fewer entries than its count (7 of 10), makes the
      // recording partial.
      return !block->count || static_cast<long>(block->entries.size()) < *block->count;
    });
    return {partial ? "QTC_PARTIAL" : "QTC_FOUND", rejected};
  }

  double most_impulses = 0.0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const double impulses = number_or(candidates[i].diagnostics, "key_down_impulses", 0.0);
    most_impulses = i == 0 ? impulses : std::max(most_impulses, impulses);
  }
  if (candidates.empty() || most_impulses < 8) return {"NO_CW_SIGNAL", rejected};

  const AudioDecodeCandidate* best = &candidates.front();
  // Strict comparison, so among equal qualities the earliest candidate stays.
  for (const auto& candidate : candidates) {
    if (number_or(candidate.diagnostics, "morse_quality", 0.0) >
        number_or(best->diagnostics, "morse_quality", 0.0))
      best = &candidate;
  }
  // Missing keys count against morse: zero characters and all of them unknown.
  if (number_or(best->diagnostics, "decoded_character_count", 0.0) < 10 ||
      number_or(best->diagnostics, "unknown_character_fraction", 1.0) > 0.8)
    return {"CW_FOUND_NO_MORSE", rejected};

  return {rejected > 0 ? "QTC_CANDIDATE_REJECTED" : "MORSE_FOUND_NO_QTC", rejected};
}

Json _recording_diagnostics(const std::vector<AudioDecodeCandidate>& candidates,
                            const AudioDecodeCandidate& selected, const std::vector<BlockPtr>& blocks) {
  // The selected candidate's keys come first; the four keys added below overwrite any of the same
  // name.
  Json diagnostics = selected.diagnostics;

  std::vector<double> tones;
  for (const auto& candidate : candidates) {
    // Rounding to 2 decimals lists 700.001 and 700.004 once, as 700.0, in candidate order.
    const double tone = round_to(candidate.tone_hz, 2);
    if (std::find(tones.begin(), tones.end(), tone) == tones.end()) tones.push_back(tone);
  }
  const auto [status, rejected] = _audio_status(candidates, blocks);
  diagnostics["tone_candidates_hz"] = tones;
  diagnostics["audio_status"] = status;
  diagnostics["rejected_qtc_candidates"] = rejected;
  Json all = Json::array();
  for (const auto& candidate : candidates) all.push_back(candidate.diagnostics);
  diagnostics["audio_candidates"] = std::move(all);
  return diagnostics;
}

}  // namespace brimvale::detail
