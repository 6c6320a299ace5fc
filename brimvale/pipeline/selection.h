#pragma once
// Choosing the best decoding candidate of a recording and merging the QTC blocks of all its
// candidates, with the conservative rescues of the rescue-mode parse.
//
// Blocks and entries are shared records: the merged list holds the very records of the
// per-candidate parses, and rescues move or insert rescue-parse records into it, so every later
// change (renumbering, upgrades) shows wherever the record is listed.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/models/models.h"

namespace brimvale::detail {

// One parse of every candidate, in candidate order: (candidate, its blocks).
using ParsedCandidates = std::vector<std::pair<AudioDecodeCandidate*, std::vector<BlockPtr>>>;

// Greater is better: block confidences, complete blocks, entries, a "QTC" in the text, Morse
// quality, timing confidence and text length, less the unreadable characters of the entries.
double _candidate_quality(const AudioDecodeCandidate& candidate, const std::vector<BlockPtr>& blocks);

// (q, n, c), compared lexicographically: q = mean entry confidence + 0.03 n - 0.08 per "?",
// n = entries, c = block confidence.
std::tuple<double, size_t, double> _block_variant_rank(const QTCBlock& block);

// Position-wise agreement ("?" matches anything) for equal lengths, else the gestalt ratio of
// the texts without "?".
double _wild_text_similarity(std::string_view a, std::string_view b);

// Share of left entries matched one-to-one by right entries (time 0.45, call 0.55, >= 0.72).
double _fuzzy_entry_overlap(const QTCBlock& left, const QTCBlock& right);

// Share of left entries whose time resembles some right entry's time (may exceed 1).
double _time_overlap(const QTCBlock& left, const QTCBlock& right);

bool _same_group(const QTCBlock& left, const QTCBlock& right);
bool _same_content(const QTCBlock& left, const QTCBlock& right);

// Keeps one block per content, the better-ranked variant at the place of the first.
std::vector<BlockPtr> _dedupe_blocks(const std::vector<BlockPtr>& blocks);

// Parses every candidate's text in one mode and locates the blocks in its own audio. With
// `extended` the rescue mode also reads a header and one line at the end of the text.
ParsedCandidates _parse_candidates(std::vector<AudioDecodeCandidate>& candidates, bool allow_rescue,
                                   bool extended = false);

// The best candidate of a parse and the blocks of all candidates merged into its blocks.
std::pair<AudioDecodeCandidate*, std::vector<BlockPtr>> _merge_parsed_candidates(
    const ParsedCandidates& parsed);

// The selected candidate (an element of `candidates`) and the recording's final blocks,
// numbered 1..n. Adds the selection keys to every candidate's diagnostics and the rescue
// counters to the selected one's. ValueError for an empty list. `extended`: as for
// _parse_candidates.
std::pair<AudioDecodeCandidate*, std::vector<BlockPtr>> _select_candidate(
    std::vector<AudioDecodeCandidate>& candidates, bool extended = false);

// --- Conservative rescues ---

// The block or one of its entries carries a rescue reason.
bool _block_has_local_rescue(const QTCBlock& block);

std::tuple<std::string, std::string, std::string> _entry_signature(const QTCEntry& entry);

// Adds rescue blocks whose content no baseline block has, and inserts the rescue entries of
// the others into their matching baseline block. Returns the number of entries added.
int _apply_conservative_rescues(std::vector<BlockPtr>& baseline, const std::vector<BlockPtr>& rescued);

// Inserts `entry` of `source` into `existing` next to its neighbours in `source`, unless an
// entry with the same signature is there already.
bool _insert_rescue_entry(QTCBlock& existing, const QTCBlock& source, const EntryPtr& entry);

// Replaces the uncertain call of a rescue entry by a clearly better call that another
// hypothesis heard with the same time and serial. Returns the number of upgraded entries.
int _upgrade_uncertain_rescue_fields(const std::vector<BlockPtr>& merged, const ParsedCandidates& parsed);

}  // namespace brimvale::detail
