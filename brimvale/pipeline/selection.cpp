// Candidate selection and block merging over all decoding candidates of one recording.
#include "brimvale/pipeline/selection.h"

#include <algorithm>
#include <numeric>

#include "brimvale/pipeline/diagnostics_values.h"
#include "brimvale/qtc/qtc.h"
#include "brimvale/timing/timing.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/gestalt.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/unicode.h"

namespace brimvale::detail {
namespace {

constexpr std::string_view kUncertain = "UNSICHERER_QTC_BLOCK";

std::string without_question_marks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '?') out.push_back(c);
  return out;
}

// Counts '?' across the display texts of all entries; this count is penalised in both quality and
// rank.
size_t unknown_characters(const QTCBlock& block) {
  size_t count = 0;
  for (const auto& entry : block.entries) {
    const std::string shown = entry->display();
    count += static_cast<size_t>(std::count(shown.begin(), shown.end(), '?'));
  }
  return count;
}

// An empty suffix always matches, so an empty group ends every group.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// First index of `blocks` whose content equals `block`'s, with the listed block on the left
// when `listed_left`.
std::optional<size_t> first_same_content(const std::vector<BlockPtr>& blocks, const QTCBlock& block,
                                         bool listed_left) {
  // The first match wins. Argument order matters, because the fuzzy overlap matches greedily over
  // the left block's entries.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool same = listed_left ? _same_content(*blocks[i], block) : _same_content(block, *blocks[i]);
    if (same) return i;
  }
  return std::nullopt;
}

}  // namespace

// Example: blocks of confidence 0.8 and 0.6, one complete, 7 entries, a "QTC", Morse quality 0.5,
// timing 0.7, 250 characters and two '?' give 140 + 25 + 35 + 20 + 5 + 0.7 + 0.5 - 16 = 210.2.
double _candidate_quality(const AudioDecodeCandidate& candidate, const std::vector<BlockPtr>& blocks) {
  double confidence_sum = 0.0;
  int complete = 0;
  size_t entries = 0, unknown = 0;
  for (const auto& block : blocks) {
    confidence_sum += block->block_confidence;
    // Complete means a nonzero announced count exactly equal to the number of entries.
    if (block->count && *block->count != 0 && static_cast<long>(block->entries.size()) == *block->count)
      ++complete;
    entries += block->entries.size();
    unknown += unknown_characters(*block);
  }
  const std::string& text = candidate.decoded.text;
  const double has_qtc = text.find("QTC") != std::string::npos ? 1.0 : 0.0;
  const double morse_quality = number_or(candidate.diagnostics, "morse_quality", 0.0);
  // Counted in characters, not bytes; the length term reaches its cap of 1 at 500 characters.
  const auto length = static_cast<double>(utf8_length(text));
  return 100.0 * confidence_sum + 25.0 * complete + 5.0 * static_cast<double>(entries) + 20.0 * has_qtc +
         10.0 * morse_quality + candidate.decoded.timing_confidence + std::min(1.0, length / 500.0) -
         8.0 * static_cast<double>(unknown);
}

// An empty block has mean 0. Example: 3 entries of mean 0.8 with one '?' give q = 0.8 + 0.09 -
// 0.08 = 0.81; n and then block confidence only break ties.
std::tuple<double, size_t, double> _block_variant_rank(const QTCBlock& block) {
  const size_t n = block.entries.size();
  double mean = 0.0;
  if (n > 0) {
    double sum = 0.0;
    for (const auto& entry : block.entries) sum += entry->confidence;
    mean = sum / static_cast<double>(n);
  }
  const double q =
      mean + 0.03 * static_cast<double>(n) - 0.08 * static_cast<double>(unknown_characters(block));
  return {q, n, block.block_confidence};
}

double _wild_text_similarity(std::string_view a, std::string_view b) {
  // Position by position: "1?30" against "1230" gives 4/4 = 1.0. Two empty texts score 0 here,
  // because the denominator is raised to 1.
  if (a.size() == b.size()) {
    size_t agreeing = 0;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] == b[i] || a[i] == '?' || b[i] == '?') ++agreeing;
    return static_cast<double>(agreeing) / static_cast<double>(std::max<size_t>(1, a.size()));
  }
  // gestalt_similarity gives 1.0 for two empty texts.
  return gestalt_similarity(without_question_marks(a), without_question_marks(b));
}

// Each left entry takes its best still-unused right entry (the first on ties) and counts only at
// 0.72 or more. Dividing by the smaller block lets a 2-entry block contained in a 5-entry block
// score 1.0.
double _fuzzy_entry_overlap(const QTCBlock& left, const QTCBlock& right) {
  if (left.entries.empty() || right.entries.empty()) return 0.0;
  std::vector<bool> available(right.entries.size(), true);
  size_t matches = 0;
  for (const auto& l : left.entries) {
    std::optional<size_t> best;
    double best_score = 0.0;
    for (size_t j = 0; j < right.entries.size(); ++j) {
      if (!available[j]) continue;
      const auto& r = right.entries[j];
      const double score =
          0.45 * _wild_text_similarity(l->time, r->time) + 0.55 * _wild_text_similarity(l->call, r->call);
      if (!best || score > best_score) {
        best = j;
        best_score = score;
      }
    }
    if (best && best_score >= 0.72) {
      ++matches;
      available[*best] = false;
    }
  }
  return static_cast<double>(matches) /
         static_cast<double>(std::min(left.entries.size(), right.entries.size()));
}

// Not one-to-one: several left entries may agree with the same right time. A 4-character time
// agreeing in 3 positions scores 0.75 and counts.
double _time_overlap(const QTCBlock& left, const QTCBlock& right) {
  if (left.entries.empty() || right.entries.empty()) return 0.0;
  size_t agreeing = 0;
  for (const auto& l : left.entries) {
    const bool any = std::any_of(right.entries.begin(), right.entries.end(), [&](const EntryPtr& r) {
      return _wild_text_similarity(l->time, r->time) >= 0.75;
    });
    if (any) ++agreeing;
  }
  return static_cast<double>(agreeing) /
         static_cast<double>(std::min(left.entries.size(), right.entries.size()));
}

bool _same_group(const QTCBlock& left, const QTCBlock& right) {
  const std::string& a = left.group;
  const std::string& b = right.group;
  // Lengths must match, and two empty groups count as the same group.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && a[i] != '?' && b[i] != '?') return false;
  return true;
}

// Tried in order: a wildcard group match, then fuzzy overlap of at least 0.5, then groups one
// character apart ('?' counts as a difference here) with overlap of at least 0.35, e.g. "12" and
// "13" at 0.4.
bool _same_content(const QTCBlock& left, const QTCBlock& right) {
  if (_same_group(left, right)) return true;
  const double fuzzy = _fuzzy_entry_overlap(left, right);
  if (fuzzy >= 0.5) return true;
  if (left.group.size() == right.group.size()) {
    size_t differing = 0;
    for (size_t i = 0; i < left.group.size(); ++i)
      if (left.group[i] != right.group[i]) ++differing;
    if (differing <= 1 && fuzzy >= 0.35) return true;
  }
  // A lost leading digit of the group ("2" for "12") in an uncertain block.
  return (left.status == kUncertain || right.status == kUncertain) &&
         (ends_with(left.group, right.group) || ends_with(right.group, left.group)) &&
         _time_overlap(left, right) >= 0.2;
}

std::vector<BlockPtr> _dedupe_blocks(const std::vector<BlockPtr>& blocks) {
  // Blocks without entries are dropped; only when every block is empty is the first one kept, and
  // an empty input stays empty.
  std::vector<BlockPtr> source;
  for (const auto& block : blocks)
    if (!block->entries.empty()) source.push_back(block);
  if (source.empty() && !blocks.empty()) source.push_back(blocks.front());

  std::vector<BlockPtr> kept;
  // A better variant replaces the kept block at its place, and later blocks are compared with the
  // replacement.
  for (const auto& block : source) {
    const auto same = first_same_content(kept, *block, true);
    if (!same)
      kept.push_back(block);
    else if (_block_variant_rank(*block) > _block_variant_rank(*kept[*same]))
      kept[*same] = block;
  }
  return kept;
}

ParsedCandidates _parse_candidates(std::vector<AudioDecodeCandidate>& candidates, bool allow_rescue,
                                   bool extended) {
  ParsedCandidates parsed;
  parsed.reserve(candidates.size());
  for (auto& candidate : candidates) {
    const double separation_db = number_or(candidate.diagnostics, "envelope_separation_db", 0.0);
    // Separation over 30, raised to at least 0.35, caps the timing confidence: 15 dB gives 0.5, so
    // a timing confidence of 0.8 yields 0.5; a missing key gives 0.35.
    const double base_confidence =
        std::min(candidate.decoded.timing_confidence, std::max(0.35, separation_db / 30.0));
    auto blocks =
        _dedupe_blocks(parse_qtc_blocks(candidate.decoded.text, base_confidence, allow_rescue, extended));
    attach_audio_positions(candidate.decoded, blocks, allow_rescue);
    // Holds pointers into candidates, so that vector must not be resized while the result is in
    // use.
    parsed.emplace_back(&candidate, std::move(blocks));
  }
  return parsed;
}

std::pair<AudioDecodeCandidate*, std::vector<BlockPtr>> _merge_parsed_candidates(
    const ParsedCandidates& parsed) {
  if (parsed.empty()) throw ValueError("No decoding candidates to merge");
  std::vector<double> qualities;
  qualities.reserve(parsed.size());
  for (const auto& [candidate, blocks] : parsed) qualities.push_back(_candidate_quality(*candidate, blocks));
  // On equal qualities the first candidate becomes the best.
  const size_t best =
      static_cast<size_t>(std::max_element(qualities.begin(), qualities.end()) - qualities.begin());

  std::vector<BlockPtr> merged = _dedupe_blocks(parsed[best].second);

  // The other candidates are visited by falling quality; the stable sort keeps candidate order on
  // ties.
  std::vector<size_t> order(parsed.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return qualities[a] > qualities[b]; });
  for (size_t i : order) {
    if (parsed[i].first == parsed[best].first) continue;
    for (const auto& block : _dedupe_blocks(parsed[i].second)) {
      // Empty blocks and blocks with an uncertain group come only from the best candidate, never
      // from the others.
      if (block->entries.empty() || block->group.find('?') != std::string::npos) continue;
      const auto same = first_same_content(merged, *block, false);
      // Here the incoming block is the left argument of the content test; unmatched blocks are
      // appended, and a better-ranked variant replaces its match in place.
      if (!same)
        merged.push_back(block);
      else if (_block_variant_rank(*block) > _block_variant_rank(*merged[*same]))
        merged[*same] = block;
    }
  }
  return {parsed[best].first, merged};
}

std::pair<AudioDecodeCandidate*, std::vector<BlockPtr>> _select_candidate(
    std::vector<AudioDecodeCandidate>& candidates, bool extended) {
  if (candidates.empty()) throw ValueError("No decoding candidates to select from");
  const ParsedCandidates legacy = _parse_candidates(candidates, false);
  const ParsedCandidates rescue = _parse_candidates(candidates, true, extended);

  // The final list starts from the legacy merge; the rescue merge only feeds the conservative
  // rescues.
  auto [legacy_best, merged] = _merge_parsed_candidates(legacy);
  const auto [rescue_best, rescue_blocks] = _merge_parsed_candidates(rescue);

  const int entries_accepted = _apply_conservative_rescues(merged, rescue_blocks);

  const bool legacy_found =
      std::any_of(legacy.begin(), legacy.end(), [](const auto& pair) { return !pair.second.empty(); });
  // The legacy best is selected whenever any legacy candidate yielded a block; otherwise the
  // rescue best is selected.
  AudioDecodeCandidate* selected = legacy_found ? legacy_best : rescue_best;

  // Numbering happens after the rescues, so appended rescue blocks follow the legacy ones.
  for (size_t i = 0; i < merged.size(); ++i) merged[i]->block_index = static_cast<int>(i) + 1;

  const int field_upgrades = _upgrade_uncertain_rescue_fields(merged, rescue);

  // Counts the rescue-parse blocks that carry a rescue reason, over all candidates.
  int hypotheses_tested = 0;
  for (const auto& pair : rescue)
    for (const auto& block : pair.second)
      if (_block_has_local_rescue(*block)) ++hypotheses_tested;
  // A legacy block that received a rescue entry also counts as accepted. Example: 5 tested and 2
  // accepted give 3 rejected.
  int accepted_blocks = 0;
  for (const auto& block : merged)
    if (_block_has_local_rescue(*block)) ++accepted_blocks;

  // The candidate keys describe the rescue parse, also for a candidate selected through the
  // legacy parse, and see every change made to the shared records above.
  for (const auto& [candidate, blocks] : rescue) {
    size_t entry_count = 0;
    double max_confidence = 0.0;
    bool local_rescue = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
      entry_count += blocks[i]->entries.size();
      // The first block seeds the maximum; a candidate without blocks reports 0.
      max_confidence =
          i == 0 ? blocks[i]->block_confidence : std::max(max_confidence, blocks[i]->block_confidence);
      local_rescue = local_rescue || _block_has_local_rescue(*blocks[i]);
    }
    Json& diagnostics = candidate->diagnostics;
    diagnostics["qtc_candidate_score"] = round_to(_candidate_quality(*candidate, blocks), 3);
    diagnostics["qtc_block_count"] = static_cast<int>(blocks.size());
    diagnostics["qtc_entry_count"] = static_cast<int>(entry_count);
    diagnostics["max_block_confidence"] = max_confidence;
    // Selection is marked by pointer identity; both parses point into the same candidates vector.
    diagnostics["selected"] = candidate == selected;
    diagnostics["local_rescue_hypothesis"] = local_rescue;
  }

  Json& diagnostics = selected->diagnostics;
  diagnostics["local_rescue_entries_accepted"] = entries_accepted;
  diagnostics["local_rescue_hypotheses_tested"] = hypotheses_tested;
  diagnostics["local_rescue_hypotheses_rejected"] = std::max(0, hypotheses_tested - accepted_blocks);
  diagnostics["local_rescue_field_upgrades"] = field_upgrades;
  return {selected, merged};
}

}  // namespace brimvale::detail
