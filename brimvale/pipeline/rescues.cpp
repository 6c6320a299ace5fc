// Conservative rescues: rescue-mode material reaches the final blocks only as whole new
// blocks, as missing entries inserted next to their neighbours, or as a better call that
// another hypothesis heard for the same time and serial.
#include <algorithm>

#include "brimvale/pipeline/selection.h"
#include "brimvale/qtc/qtc.h"
#include "brimvale/util/gestalt.h"
#include "brimvale/util/numbers.h"

namespace brimvale::detail {
namespace {

// Reason written onto an entry whose uncertain call was replaced by a call another hypothesis
// heard.
constexpr const char* kLocalAudioConsensus = "LOCAL_AUDIO_CONSENSUS";

std::optional<size_t> find_signature(const QTCBlock& block,
                                     const std::tuple<std::string, std::string, std::string>& signature) {
  for (size_t i = 0; i < block.entries.size(); ++i)
    if (_entry_signature(*block.entries[i]) == signature) return i;
  return std::nullopt;
}

// The span of a group runs from the earliest to the latest of its header and entry
// positions; an inserted entry located in its own decode can lie outside the old span.
void widen_group_span(QTCBlock& block) {
  std::vector<double> starts, ends;
  if (block.header_audio_start_sec) starts.push_back(*block.header_audio_start_sec);
  if (block.header_audio_end_sec) ends.push_back(*block.header_audio_end_sec);
  if (block.audio_start_sec) starts.push_back(*block.audio_start_sec);
  if (block.audio_end_sec) ends.push_back(*block.audio_end_sec);
  for (const auto& entry : block.entries) {
    if (entry->audio_start_sec) starts.push_back(*entry->audio_start_sec);
    if (entry->audio_end_sec) ends.push_back(*entry->audio_end_sec);
  }
  // With no start or no end known the span is left untouched; the block's own bounds are among the
  // values, so the span can only grow.
  if (starts.empty() || ends.empty()) return;
  block.audio_start_sec = *std::min_element(starts.begin(), starts.end());
  block.audio_end_sec = *std::max_element(ends.begin(), ends.end());
}

}  // namespace

bool _block_has_local_rescue(const QTCBlock& block) {
  if (!block.rescue_reason.empty()) return true;
  return std::any_of(block.entries.begin(), block.entries.end(),
                     [](const EntryPtr& entry) { return !entry->rescue_reason.empty(); });
}

std::tuple<std::string, std::string, std::string> _entry_signature(const QTCEntry& entry) {
  return {entry.time, entry.call, entry.serial};
}

// Rescued blocks without any rescue reason are skipped. A block matching no baseline block is
// appended whole, with all its entries counted; otherwise only its rescue-reason entries go to the
// first matching baseline block, which may be one appended earlier in this loop.
int _apply_conservative_rescues(std::vector<BlockPtr>& baseline, const std::vector<BlockPtr>& rescued) {
  int added = 0;
  for (const auto& block : rescued) {
    if (!_block_has_local_rescue(*block)) continue;
    auto same = std::find_if(baseline.begin(), baseline.end(),
                             [&](const BlockPtr& existing) { return _same_content(*existing, *block); });
    if (same == baseline.end()) {
      baseline.push_back(block);
      added += static_cast<int>(block->entries.size());
      continue;
    }
    const BlockPtr target = *same;
    // A copy is iterated, so an insertion into target cannot disturb this loop even when target is
    // block itself.
    const std::vector<EntryPtr> entries = block->entries;
    for (const auto& entry : entries)
      if (!entry->rescue_reason.empty() && _insert_rescue_entry(*target, *block, entry)) ++added;
  }
  return added;
}

bool _insert_rescue_entry(QTCBlock& existing, const QTCBlock& source, const EntryPtr& entry) {
  if (find_signature(existing, _entry_signature(*entry))) return false;

  // The entry is appended at the end when it is not in source or when none of its neighbours is
  // found.
  size_t position = existing.entries.size();
  const auto own = std::find(source.entries.begin(), source.entries.end(), entry);
  if (own != source.entries.end()) {
    const auto at = static_cast<size_t>(own - source.entries.begin());
    bool placed = false;
    // The nearest later neighbour found in existing wins, and the entry goes before it; only
    // without one does the nearest earlier neighbour place it after. Example: source A X B and
    // existing A B give A X B.
    for (size_t k = at + 1; k < source.entries.size() && !placed; ++k) {
      if (const auto j = find_signature(existing, _entry_signature(*source.entries[k]))) {
        position = *j;
        placed = true;
      }
    }
    for (size_t k = at; k-- > 0 && !placed;) {
      if (const auto j = find_signature(existing, _entry_signature(*source.entries[k]))) {
        position = *j + 1;
        placed = true;
      }
    }
  }
  existing.entries.insert(existing.entries.begin() + static_cast<long>(position), entry);
  // Renumbered 1..n, since every entry after the insertion point shifted by one.
  for (size_t i = 0; i < existing.entries.size(); ++i) existing.entries[i]->index = static_cast<int>(i) + 1;
  widen_group_span(existing);

  // Entries over the announced count, capped at 1: 4 of 5 gives 0.8; a missing or zero count
  // leaves the old value.
  if (existing.count && *existing.count != 0) {
    existing.completeness =
        round_to(std::min(1.0, static_cast<double>(existing.entries.size()) / *existing.count), 3);
  }
  // The content confidence is not recomputed, and the block confidence never falls.
  const double candidate =
      0.22 * existing.header_confidence + 0.68 * existing.content_confidence + 0.1 * existing.completeness;
  // Example: header 0.9, content 0.7 and completeness 0.8 give 0.198 + 0.476 + 0.08 = 0.754.
  existing.block_confidence = round_to(std::max(existing.block_confidence, candidate), 3);
  // The status is only ever promoted; below 0.68 it stays as it was.
  if (existing.block_confidence >= 0.68) existing.status = "QTC_BLOCK";
  return true;
}

// Pools every entry of every candidate's blocks; the entry itself is skipped by identity, not by
// content.
int _upgrade_uncertain_rescue_fields(const std::vector<BlockPtr>& merged, const ParsedCandidates& parsed) {
  std::vector<EntryPtr> alternatives;
  for (const auto& pair : parsed)
    for (const auto& block : pair.second)
      alternatives.insert(alternatives.end(), block->entries.begin(), block->entries.end());

  int upgrades = 0;
  for (const auto& block : merged) {
    for (const auto& entry : block->entries) {
      if (entry->rescue_reason.empty() || entry->call.find('?') == std::string::npos) continue;
      // Similarity uses the call without its '?' marks, while quality is judged on the call as
      // heard.
      std::string certain_call;
      for (char c : entry->call)
        if (c != '?') certain_call.push_back(c);
      const double entry_quality = call_quality(entry->call);

      EntryPtr best;
      double best_quality = 0.0;
      for (const auto& alternative : alternatives) {
        if (alternative == entry) continue;
        // An alternative needs the same time and serial, no '?', gestalt similarity of at least
        // 0.65, quality at least 0.08 above the entry's and confidence at most 0.05 below it.
        if (alternative->time != entry->time || alternative->serial != entry->serial) continue;
        if (alternative->call.find('?') != std::string::npos) continue;
        if (gestalt_similarity(certain_call, alternative->call) < 0.65) continue;
        const double quality = call_quality(alternative->call);
        if (quality < entry_quality + 0.08) continue;
        if (alternative->confidence < entry->confidence - 0.05) continue;
        // The highest quality wins, then the highest confidence; on a full tie the earlier
        // alternative stays.
        if (!best || std::make_pair(quality, alternative->confidence) >
                         std::make_pair(best_quality, best->confidence)) {
          best = alternative;
          best_quality = quality;
        }
      }
      if (!best) continue;
      // The record is shared, so these changes show in every list that holds it.
      entry->call = best->call;
      entry->confidence = std::max(entry->confidence, best->confidence);
      entry->rescue_reason = kLocalAudioConsensus;
      ++upgrades;
    }
  }
  return upgrades;
}

}  // namespace brimvale::detail
