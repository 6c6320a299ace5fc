#pragma once
// Cross-checking decoded QTC blocks against the log's QTC groups: entry similarity, entry
// alignment with a comparison status per row, and the global pairing of log groups with
// recordings and decoded blocks.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/models/models.h"

namespace brimvale {

// ---- Entries --------------------------------------------------------------------------------

// Similarity 0..1 of two field texts where "?" matches any character (same length) or is
// dropped (different lengths, gestalt ratio). 0.0 when either text is empty.
double _wild_similarity(std::string_view left, std::string_view right);

// 0.3 time + 0.42 call + 0.23 serial (leading zeros ignored) + 0.05 position agreement,
// rounded to three decimals. `index_delta` is the difference of the entries' positions.
double entry_score(const QTCEntry& audio, const QTCEntry& manual, int index_delta = 0);

// Comparison status code of a row; either side may be absent (null).
std::string _status(const EntryPtr& audio, const EntryPtr& manual);

// One row of an alignment: audio entry, log entry (either may be null) and their score
// (0.0 when one side is missing).
struct AlignedRow {
  EntryPtr audio;
  EntryPtr manual;
  double score = 0.0;
};

// Global alignment keeping the order of both lists; weak pairs split into a log-only row
// followed by an audio-only row.
std::vector<AlignedRow> align_entries(const std::vector<EntryPtr>& audio_entries,
                                      const std::vector<EntryPtr>& manual_entries);

// ---- Groups ---------------------------------------------------------------------------------

inline constexpr std::string_view REASON_MATCHED =
    "Audio- und manueller Header gruppenbasiert zugeordnet.";
inline constexpr std::string_view REASON_WAV_WITHOUT_BLOCK =
    "Plausible WAV vorhanden, aber kein ausreichend passender Audio-QTC-Block.";
inline constexpr std::string_view REASON_NOT_RECORDED =
    "Keine zeitlich oder per Audio-Header plausible WAV gefunden.";
inline constexpr std::string_view REASON_BLOCK_WITHOUT_GROUP =
    "Audio-QTC ohne ausreichend passenden manuellen Header.";
inline constexpr std::string_view REASON_EMPTY_RECORDING =
    "Kein manueller Header und kein belastbarer Audio-QTC zugeordnet.";

// Header evidence of one text pair; a "?" in the audio text matches any log character.
double _header_token_similarity(std::string_view audio, std::string_view manual);

// 0.78 group + 0.22 count agreement, rounded to three decimals.
double header_similarity(const QTCBlock& block, const ManualGroup& manual);

// Time score (1.0 inside the recording, decaying outside) and the distance in seconds of the
// log's receive time from the recording's span.
std::pair<double, double> _time_evidence(const ManualGroup& manual, const RecordingResult& recording);

// Agreement 0..1 of two relative positions (indices from 0).
double _order_evidence(int left_index, int left_total, int right_index, int right_total);

// Best entry score between the first five entries of each side; 0.0 when either is empty.
double _entry_evidence(const QTCBlock& block, const ManualGroup& manual);

bool _block_is_strong(const QTCBlock& block);

// A recording that could hold a log group, with its evidence.
struct RecordingCandidate {
  size_t recording_index = 0;
  double score = 0.0;
  double time_score = 0.0;
  double header_score = 0.0;
  double order_score = 0.0;
  double distance_sec = 0.0;
};

// Per log group (in list order) its recording candidates, best first.
std::vector<std::vector<RecordingCandidate>> _recording_candidates(
    const std::vector<RecordingPtr>& results, const std::vector<ManualGroupPtr>& manual_groups);

// Relates every log group to a recording and at most one decoded block, then lists unclaimed
// blocks and recordings that hold nothing. Numbers the log groups (sequence_index) and records
// each group's assigned recording (recording_filename).
std::vector<GroupMatch> match_qtc_groups(const std::vector<RecordingPtr>& results,
                                         const std::vector<ManualGroupPtr>& manual_groups);

// The entry-level rows of every match that has a log group and a recording.
std::vector<ComparisonRow> comparison_rows_from_matches(const std::vector<GroupMatch>& matches);

}  // namespace brimvale
