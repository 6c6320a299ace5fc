/*
 * Matches hand-logged QTC groups to recordings and to the QTC blocks decoded from them, then lines
 * up the entries of each matched pair for a row-by-row comparison. match_qtc_groups assigns each
 * group its best recording from time, header and order evidence. It then pairs groups with blocks
 * greedily by a weighted score and adds result rows for leftover blocks and unused recordings.
 * comparison_rows_from_matches runs align_entries on each group that has a recording and labels
 * every aligned row with _status. Field similarity treats '?' as a wildcard, and every decision is
 * a weighted sum compared against fixed thresholds. match_qtc_groups writes sequence_index and
 * recording_filename into the shared manual groups, so readers of those fields depend on it having
 * run.
 */
#include "brimvale/compare/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brimvale/util/gestalt.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/portable_math.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

// In align_entries a pair adds its score minus kPairOffset, while skipping an entry costs
// kGapScore. A pair with score 0 adds -0.45, which beats skipping both entries (-0.64), so the
// table pairs almost anything; kPairThreshold then splits weak pairs during traceback.
constexpr double kGapScore = -0.32;
constexpr double kPairOffset = 0.45;
constexpr double kPairThreshold = 0.42;
constexpr double kUncertainConfidence = 0.65;
constexpr double kFieldEqual = 0.999;
constexpr double kNeutralHeader = 0.55;
constexpr double kHeaderOverride = 0.82;
constexpr double kHeaderOverrideDistanceSec = 600.0;
constexpr double kAssignThreshold = 0.38;
constexpr double kPairScoreThreshold = 0.52;
constexpr double kLogCandidateWindowSec = 3600.0;

// Code points of UTF-8 text (ASCII in practice; U+FFFD from the log counts as one).
std::u32string code_points(std::string_view text) {
  // Decodes by lead byte only: continuation bytes are not checked. A multi-byte lead too close to
  // the end becomes one code point by itself; for example, a trailing 0xC3 yields U+00C3.
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (i + extra >= text.size()) extra = 0;
    char32_t cp = extra == 3 ? (lead & 0x07) : extra == 2 ? (lead & 0x0F) : extra == 1 ? (lead & 0x1F) : lead;
    for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string without_question_marks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '?') out += c;
  return out;
}

std::string serial_key(std::string_view serial) {
  // Leading zeros are dropped so "007" and "7" compare equal. An all-zero or empty serial becomes
  // "0".
  size_t i = 0;
  while (i < serial.size() && serial[i] == '0') ++i;
  return i == serial.size() ? std::string("0") : std::string(serial.substr(i));
}

std::string filename_of(const RecordingResult& recording) {
  return recording.path.filename().string();
}

std::string log_header_label(const ManualGroup& group) {
  // A count of 0 reads like a missing one here.
  const std::string count = group.count && *group.count != 0 ? std::to_string(*group.count) : "?";
  return group.group + "/" + count;
}

}  // namespace

// ---- Entries --------------------------------------------------------------------------------

double _wild_similarity(std::string_view left, std::string_view right) {
  // Uppercases first so case never counts as a difference. Either side empty scores 0. With equal
  // code-point lengths the score is positional: "DL1?B" against "dl1ab" agrees at all 5 places,
  // giving 1.0.
  const std::string a = unicode_upper(left);
  const std::string b = unicode_upper(right);
  if (a.empty() || b.empty()) return 0.0;
  const std::u32string ca = code_points(a);
  const std::u32string cb = code_points(b);
  if (ca.size() == cb.size()) {
    size_t agree = 0;
    for (size_t i = 0; i < ca.size(); ++i)
      if (ca[i] == cb[i] || ca[i] == U'?' || cb[i] == U'?') ++agree;
    return static_cast<double>(agree) / static_cast<double>(ca.size());
  }
  // With different lengths, positions do not line up, so the wildcards are removed and the rest is
  // compared with gestalt_similarity.
  return gestalt_similarity(without_question_marks(a), without_question_marks(b));
}

double entry_score(const QTCEntry& audio, const QTCEntry& manual, int index_delta) {
  const double time = _wild_similarity(audio.time, manual.time);
  const double call = _wild_similarity(audio.call, manual.call);
  const double serial = _wild_similarity(serial_key(audio.serial), serial_key(manual.serial));
  // The weights add up to 1. The position term fades from 1 at equal indices to 0 at five apart.
  // Example: all three fields equal with index_delta 2 gives 0.95 + 0.05 * 0.6 = 0.98.
  const double sequence = std::max(0.0, 1.0 - std::abs(index_delta) / 5.0);
  return round_to(0.3 * time + 0.42 * call + 0.23 * serial + 0.05 * sequence, 3);
}

std::string _status(const EntryPtr& audio, const EntryPtr& manual) {
  if (!audio) return "FEHLT_AUDIO";
  if (!manual) return "FEHLT_MANUELL";
  // Below 0.999 means anything short of a full match, with '?' in either value still matching.
  const bool time_differs = _wild_similarity(audio->time, manual->time) < kFieldEqual;
  const bool call_differs = _wild_similarity(audio->call, manual->call) < kFieldEqual;
  const bool serial_differs =
      _wild_similarity(serial_key(audio->serial), serial_key(manual->serial)) < kFieldEqual;
  // Uncertainty is checked before the differences, so an entry below 0.65 confidence or with '?'
  // in its display never reports OK or a specific difference.
  if (audio->confidence < kUncertainConfidence ||
      audio->display().find('?') != std::string::npos)
    return "AUDIO_UNSICHER";
  const int differing = int(time_differs) + int(call_differs) + int(serial_differs);
  if (differing == 0) return "OK";
  if (differing > 1) return "MEHRERE_ABWEICHUNGEN";
  if (time_differs) return "ABWEICHUNG_ZEIT";
  if (call_differs) return "ABWEICHUNG_CALL";
  return "ABWEICHUNG_SERIAL";
}

// Global alignment over an (n+1) x (m+1) table stored row-major with width m+1. Cell (i, j) holds
// the best score for the first i audio and first j log entries, plus the move that produced it.
// Order is kept on both sides; entries are never swapped.
std::vector<AlignedRow> align_entries(const std::vector<EntryPtr>& audio_entries,
                                      const std::vector<EntryPtr>& manual_entries) {
  enum Move : unsigned char { kPair, kAudioAlone, kLogAlone };
  const size_t n = audio_entries.size();
  const size_t m = manual_entries.size();
  const size_t width = m + 1;
  std::vector<double> score((n + 1) * width, 0.0);
  std::vector<Move> move((n + 1) * width, kPair);
  // The borders are pure gaps: skipping k entries costs k * -0.32.
  for (size_t i = 1; i <= n; ++i) {
    score[i * width] = static_cast<double>(i) * kGapScore;
    move[i * width] = kAudioAlone;
  }
  for (size_t j = 1; j <= m; ++j) {
    score[j] = static_cast<double>(j) * kGapScore;
    move[j] = kLogAlone;
  }
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const double s = entry_score(*audio_entries[i - 1], *manual_entries[j - 1],
                                   static_cast<int>(i) - static_cast<int>(j));
      const double pair = score[(i - 1) * width + (j - 1)] + (s - kPairOffset);
      const double audio_alone = score[(i - 1) * width + j] + kGapScore;
      const double log_alone = score[i * width + (j - 1)] + kGapScore;
      // Strict comparisons make ties prefer a pair, then an audio-only row.
      double best = pair;
      Move best_move = kPair;
      if (audio_alone > best) {
        best = audio_alone;
        best_move = kAudioAlone;
      }
      if (log_alone > best) {
        best = log_alone;
        best_move = kLogAlone;
      }
      score[i * width + j] = best;
      move[i * width + j] = best_move;
    }
  }

  std::vector<AlignedRow> rows;
  size_t i = n;
  size_t j = m;
  // Walks the moves back from the full table to (0,0), so rows are produced last to first.
  // entry_score is computed again for the kept pairs.
  while (i > 0 || j > 0) {
    const Move here = move[i * width + j];
    if (here == kPair) {
      const EntryPtr& audio = audio_entries[i - 1];
      const EntryPtr& manual = manual_entries[j - 1];
      const double s = entry_score(*audio, *manual, static_cast<int>(i) - static_cast<int>(j));
      // Example: a pair scoring 0.9 is kept with that score, while one scoring 0.3 becomes two
      // unpaired rows with score 0.
      if (s >= kPairThreshold) {
        rows.push_back({audio, manual, s});
      } else {
        // Reversed below: the log-only row comes first, then the audio-only row.
        rows.push_back({audio, nullptr, 0.0});
        rows.push_back({nullptr, manual, 0.0});
      }
      --i;
      --j;
    } else if (here == kAudioAlone) {
      rows.push_back({audio_entries[i - 1], nullptr, 0.0});
      --i;
    } else {
      rows.push_back({nullptr, manual_entries[j - 1], 0.0});
      --j;
    }
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- Evidence -------------------------------------------------------------------------------

double _header_token_similarity(std::string_view audio, std::string_view manual) {
  // Only the audio side's '?' acts as a wildcard here. An empty or all-'?' audio token gives the
  // neutral 0.55, so an unreadable header neither helps nor rules out a group.
  const std::string a = unicode_upper(strip(audio));
  const std::string b = unicode_upper(strip(manual));
  if (a.empty() || a == "?") return kNeutralHeader;
  if (a == b) return 1.0;
  const std::u32string ca = code_points(a);
  const std::u32string cb = code_points(b);
  if (ca.size() == cb.size()) {
    size_t agree = 0;
    for (size_t i = 0; i < ca.size(); ++i)
      if (ca[i] == cb[i] || ca[i] == U'?') ++agree;
    return static_cast<double>(agree) / static_cast<double>(ca.size());
  }
  const std::string stripped = without_question_marks(a);
  if (stripped.empty()) return kNeutralHeader;
  return gestalt_similarity(stripped, b);
}

// A count missing on either side gives 0.55, and a differing count gives 0.55 times a similarity
// of at most 1, so a wrong count never beats a missing one. Example: exact group and missing count
// give 0.78 + 0.121 = 0.901.
double header_similarity(const QTCBlock& block, const ManualGroup& manual) {
  const double group_score = _header_token_similarity(block.group, manual.group);
  double count_score = kNeutralHeader;
  if (block.count && manual.count) {
    count_score = *block.count == *manual.count
                      ? 1.0
                      : kNeutralHeader * gestalt_similarity(std::to_string(*block.count),
                                                            std::to_string(*manual.count));
  }
  return round_to(0.78 * group_score + 0.22 * count_score, 3);
}

// Returns the score and the distance in seconds from the recording's span. A log time inside the
// recording scores 1 at distance 0. Example: 60 s before the start scores exp(-1) ≈ 0.368, while
// 76 s before scores 0 because of the 75 s cutoff. Example: 30 s after the end scores exp(-1/3) ≈
// 0.717, with a cutoff at 180 s.
std::pair<double, double> _time_evidence(const ManualGroup& manual, const RecordingResult& recording) {
  const std::int64_t start = recording.recorded_at.seconds_since_epoch();
  const std::int64_t received = manual.received_at.seconds_since_epoch();
  const double after_start = static_cast<double>(received - start);
  if (received < start) {
    const double distance = static_cast<double>(start - received);
    return {distance <= 75.0 ? portable::exp(-distance / 60.0) : 0.0, distance};
  }
  if (after_start <= recording.duration_seconds) return {1.0, 0.0};
  const double distance = after_start - recording.duration_seconds;
  return {distance <= 180.0 ? portable::exp(-distance / 90.0) : 0.0, distance};
}

// Compares relative positions in 0..1. Example: group index 1 of 5 (0.25) against recording 0 of 3
// (0.0) gives 0.75. A list of one or none always gives 1.
double _order_evidence(int left_index, int left_total, int right_index, int right_total) {
  if (left_total <= 1 || right_total <= 1) return 1.0;
  const double left = static_cast<double>(left_index) / static_cast<double>(left_total - 1);
  const double right = static_cast<double>(right_index) / static_cast<double>(right_total - 1);
  return std::max(0.0, 1.0 - std::abs(left - right));
}

// The best entry_score over the first five entries of each side, using the entries' own index
// fields for the position term. Either side empty gives 0.
double _entry_evidence(const QTCBlock& block, const ManualGroup& manual) {
  if (block.entries.empty() || manual.entries.empty()) return 0.0;
  double best = 0.0;
  bool first = true;
  const size_t audio_n = std::min<size_t>(5, block.entries.size());
  const size_t manual_n = std::min<size_t>(5, manual.entries.size());
  for (size_t a = 0; a < audio_n; ++a) {
    for (size_t m = 0; m < manual_n; ++m) {
      const QTCEntry& audio = *block.entries[a];
      const QTCEntry& logged = *manual.entries[m];
      const double s = entry_score(audio, logged, audio.index - logged.index);
      if (first || s > best) best = s;
      first = false;
    }
  }
  return best;
}

// Strong means a QTC_BLOCK status, block and content confidence of at least 0.7, at least four
// entries, and a mean entry confidence of at least 0.62.
bool _block_is_strong(const QTCBlock& block) {
  if (block.status != "QTC_BLOCK" || block.block_confidence < 0.7 ||
      block.content_confidence < 0.7 || block.entries.size() < 4)
    return false;
  double sum = 0.0;
  for (const auto& entry : block.entries) sum += entry->confidence;
  return sum / static_cast<double>(block.entries.size()) >= 0.62;
}

// ---- Matching -------------------------------------------------------------------------------

std::vector<std::vector<RecordingCandidate>> _recording_candidates(
    const std::vector<RecordingPtr>& results, const std::vector<ManualGroupPtr>& manual_groups) {
  // One list per manual group, in group order, each holding its candidate recordings sorted by
  // descending score.
  std::vector<std::vector<RecordingCandidate>> all;
  all.reserve(manual_groups.size());
  const int group_total = static_cast<int>(manual_groups.size());
  const int recording_total = static_cast<int>(results.size());
  for (int i = 0; i < group_total; ++i) {
    const ManualGroup& group = *manual_groups[static_cast<size_t>(i)];
    std::vector<RecordingCandidate> candidates;
    for (int r = 0; r < recording_total; ++r) {
      const RecordingResult& recording = *results[static_cast<size_t>(r)];
      const auto [time_score, distance] = _time_evidence(group, recording);
      // A recording without blocks keeps a header score of 0.
      double header = 0.0;
      bool first = true;
      for (const auto& block : recording.blocks) {
        const double h = header_similarity(*block, group);
        if (first || h > header) header = h;
        first = false;
      }
      // A recording out of time range stays a candidate only if some block's header scores at
      // least 0.82 within 600 s. Such a candidate scores at most 0.26 + 0.07 = 0.33, below the
      // 0.38 needed for assignment, so assignment needs a time score above about 0.075.
      if (time_score == 0.0 &&
          !(header >= kHeaderOverride && distance <= kHeaderOverrideDistanceSec))
        continue;
      RecordingCandidate candidate;
      candidate.recording_index = static_cast<size_t>(r);
      candidate.time_score = time_score;
      candidate.header_score = header;
      candidate.order_score = _order_evidence(i, group_total, r, recording_total);
      candidate.distance_sec = distance;
      candidate.score = 0.67 * time_score + 0.26 * header + 0.07 * candidate.order_score;
      candidates.push_back(candidate);
    }
    // Stable, so recordings with equal scores keep their file order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RecordingCandidate& a, const RecordingCandidate& b) {
                       return a.score > b.score;
                     });
    all.push_back(std::move(candidates));
  }
  return all;
}

namespace {

struct FlatBlock {
  BlockPtr block;
  size_t recording_index;
};

struct PairCandidate {
  size_t group_index;
  size_t flat_index;
  double score;
  double header_score;
  double time_score;
  double order_score;
  double entry_score;
};

}  // namespace

std::vector<GroupMatch> match_qtc_groups(const std::vector<RecordingPtr>& results,
                                         const std::vector<ManualGroupPtr>& manual_groups) {
  // sequence_index is 1-based. recording_filename is cleared so that a group left unassigned by
  // this run keeps no earlier value.
  for (size_t i = 0; i < manual_groups.size(); ++i) {
    manual_groups[i]->sequence_index = static_cast<int>(i) + 1;
    manual_groups[i]->recording_filename.clear();
  }

  const auto candidates = _recording_candidates(results, manual_groups);
  std::vector<std::optional<size_t>> assigned(manual_groups.size());
  for (size_t i = 0; i < manual_groups.size(); ++i) {
    if (!candidates[i].empty() && candidates[i].front().score >= kAssignThreshold) {
      assigned[i] = candidates[i].front().recording_index;
      manual_groups[i]->recording_filename = filename_of(*results[*assigned[i]]);
    }
  }

  // All blocks of all recordings in recording order; a block's position here is its flat index
  // used for order evidence.
  std::vector<FlatBlock> flat;
  for (size_t r = 0; r < results.size(); ++r)
    for (const auto& block : results[r]->blocks) flat.push_back({block, r});

  std::vector<PairCandidate> pairs;
  const int group_total = static_cast<int>(manual_groups.size());
  const int block_total = static_cast<int>(flat.size());
  for (size_t i = 0; i < manual_groups.size(); ++i) {
    // Only groups that got a recording compete for blocks, but a block in another recording may
    // still win. Example: header 0.5, same recording, time 1, order 1 and no content give 0.275 +
    // 0.15 + 0.15 + 0.08 = 0.655.
    if (!assigned[i]) continue;
    const ManualGroup& group = *manual_groups[i];
    for (size_t f = 0; f < flat.size(); ++f) {
      const QTCBlock& block = *flat[f].block;
      const double header = header_similarity(block, group);
      const auto [time_score, distance] = _time_evidence(group, *results[flat[f].recording_index]);
      const double same_recording = flat[f].recording_index == *assigned[i] ? 1.0 : 0.0;
      if (same_recording == 0.0 && time_score == 0.0 &&
          !(header >= kHeaderOverride && distance <= kHeaderOverrideDistanceSec))
        continue;
      const double order = _order_evidence(static_cast<int>(i), group_total, static_cast<int>(f),
                                           block_total);
      const double content = _entry_evidence(block, group);
      const double score = 0.55 * header + 0.15 * time_score + 0.15 * same_recording +
                           0.08 * order + 0.07 * content;
      pairs.push_back({i, f, score, header, time_score, order, content});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const PairCandidate& a, const PairCandidate& b) { return a.score > b.score; });

  // Greedy one-to-one pairing: the highest scores are taken first, and each group and each block
  // is used at most once. These pointers point into `pairs`, which must not change size while they
  // are in use.
  std::vector<const PairCandidate*> pair_of_group(manual_groups.size(), nullptr);
  std::vector<bool> block_used(flat.size(), false);
  for (const auto& pair : pairs) {
    if (pair.score < kPairScoreThreshold) continue;
    if (pair_of_group[pair.group_index] || block_used[pair.flat_index]) continue;
    pair_of_group[pair.group_index] = &pair;
    block_used[pair.flat_index] = true;
  }

  std::vector<GroupMatch> matches;
  for (size_t i = 0; i < manual_groups.size(); ++i) {
    const ManualGroupPtr& group = manual_groups[i];
    std::vector<std::string> candidate_lines;
    if (!candidates[i].empty()) {
      for (size_t k = 0; k < candidates[i].size() && k < 5; ++k) {
        const RecordingCandidate& c = candidates[i][k];
        candidate_lines.push_back(filename_of(*results[c.recording_index]) +
                                  " score=" + fixed_text(c.score, 3) +
                                  " time=" + fixed_text(c.time_score, 3) +
                                  " header=" + fixed_text(c.header_score, 3) +
                                  " order=" + fixed_text(c.order_score, 3));
      }
    } else {
      // Without plausible candidates, the three recordings closest in time are listed instead.
      // Distance is 0 when the log time lies inside a recording.
      std::vector<std::pair<double, size_t>> nearest;
      for (size_t r = 0; r < results.size(); ++r)
        nearest.push_back({_time_evidence(*group, *results[r]).second, r});
      std::stable_sort(nearest.begin(), nearest.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = 0; k < nearest.size() && k < 3; ++k) {
        candidate_lines.push_back(filename_of(*results[nearest[k].second]) + " Abstand=" +
                                  fixed_text(nearest[k].first, 0) + "s (nicht plausibel)");
      }
    }

    GroupMatch match;
    match.manual = group;
    match.possible_candidates = std::move(candidate_lines);
    if (!assigned[i]) {
      match.status = "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN";
      match.reason = REASON_NOT_RECORDED;
    } else if (const PairCandidate* pair = pair_of_group[i]; !pair) {
      match.status = "WAV_VORHANDEN_QTC_NICHT_ERKANNT";
      match.recording = results[*assigned[i]];
      match.time_score = candidates[i].front().time_score;
      match.order_score = candidates[i].front().order_score;
      match.reason = REASON_WAV_WITHOUT_BLOCK;
    } else {
      const FlatBlock& paired = flat[pair->flat_index];
      const size_t found = paired.block->entries.size();
      match.recording = results[paired.recording_index];
      match.block = paired.block;
      match.match_score = round_to(pair->score, 3);
      match.header_score = pair->header_score;
      match.time_score = pair->time_score;
      match.order_score = pair->order_score;
      match.entry_score = pair->entry_score;
      // A log count above zero gives found/count capped at 1: 3 of 4 entries gives 0.75. Otherwise
      // the block's own completeness is used.
      const double completeness =
          group->count && *group->count != 0
              ? std::min(1.0, static_cast<double>(found) / static_cast<double>(*group->count))
              : paired.block->completeness;
      match.completeness = round_to(completeness, 3);
      // A missing count always gives PARTIAL; a count of 0 gives ERKANNT.
      match.status = group->count && static_cast<int>(found) >= *group->count ? "QTC_AUDIO_ERKANNT"
                                                                              : "QTC_AUDIO_PARTIAL";
      match.reason = REASON_MATCHED;
    }
    matches.push_back(std::move(match));
  }

  // Each block left unpaired becomes its own row. Its suggestions rank every log group, paired or
  // not, within an hour of the recording's start.
  for (size_t f = 0; f < flat.size(); ++f) {
    if (block_used[f]) continue;
    const QTCBlock& block = *flat[f].block;
    const RecordingPtr& recording = results[flat[f].recording_index];
    const std::int64_t start = recording->recorded_at.seconds_since_epoch();
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < manual_groups.size(); ++i) {
      const ManualGroup& group = *manual_groups[i];
      const double w =
          std::abs(static_cast<double>(group.received_at.seconds_since_epoch() - start));
      if (w > kLogCandidateWindowSec) continue;
      scored.push_back({0.65 * header_similarity(block, group) + 0.35 * portable::exp(-w / 600.0), i});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    GroupMatch match;
    match.status = _block_is_strong(block) ? "AUDIO_QTC_OHNE_MANUELLEN_HEADER"
                                           : "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER";
    match.recording = recording;
    match.block = flat[f].block;
    match.completeness = block.completeness;
    match.reason = REASON_BLOCK_WITHOUT_GROUP;
    for (size_t k = 0; k < scored.size() && k < 5; ++k) {
      const ManualGroup& group = *manual_groups[scored[k].second];
      match.possible_candidates.push_back(log_header_label(group) + " Position " +
                                          std::to_string(group.sequence_index) +
                                          " score=" + fixed_text(scored[k].first, 3));
    }
    matches.push_back(std::move(match));
  }

  // Recordings are identified by file name here. A recording no match refers to gets a
  // WAV_OHNE_QTC row.
  std::vector<std::string> busy;
  for (const auto& match : matches)
    if (match.recording) busy.push_back(filename_of(*match.recording));
  for (const auto& recording : results) {
    const std::string name = filename_of(*recording);
    if (std::find(busy.begin(), busy.end(), name) != busy.end()) continue;
    GroupMatch match;
    match.status = "WAV_OHNE_QTC";
    match.recording = recording;
    match.reason = REASON_EMPTY_RECORDING;
    matches.push_back(std::move(match));
  }
  return matches;
}

std::vector<ComparisonRow> comparison_rows_from_matches(const std::vector<GroupMatch>& matches) {
  // Both branches of the conditional below are lvalues of the same type, so `aligned` is built
  // from a reference and the block's entries are not copied.
  static const std::vector<EntryPtr> kNoEntries;
  std::vector<ComparisonRow> rows;
  for (const auto& match : matches) {
    // Only groups that have a recording produce rows: leftover blocks and empty recordings do not.
    // A group without a block is aligned against no entries, so each of its entries becomes a
    // log-only row.
    if (!match.manual || !match.recording) continue;
    const auto aligned =
        align_entries(match.block ? match.block->entries : kNoEntries, match.manual->entries);
    for (size_t k = 0; k < aligned.size(); ++k) {
      const AlignedRow& a = aligned[k];
      ComparisonRow row;
      row.recording_datetime = match.recording->recorded_at;
      row.filename = filename_of(*match.recording);
      row.qtc_block_index = match.block ? match.block->block_index : match.manual->sequence_index;
      row.qtc_group = match.block ? match.block->group : match.manual->group;
      row.qtc_count = match.manual->count;
      row.block_confidence = match.block ? match.block->block_confidence : 0.0;
      row.block_status = match.block ? match.block->status : "FEHLT_AUDIO";
      row.group_status = match.status;
      row.block_completeness = match.completeness;
      row.qtc_index = a.audio ? a.audio->index : a.manual ? a.manual->index : static_cast<int>(k) + 1;
      row.audio = a.audio;
      row.manual = a.manual;
      row.match_score = a.score;
      row.status = _status(a.audio, a.manual);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace brimvale
