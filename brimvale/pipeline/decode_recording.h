#pragma once
// The whole analysis of one recording: decoding candidates, selection and merging, audio
// status and diagnostics, packed into a RecordingResult.
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/models/models.h"

namespace brimvale {

// Never lets a decoding failure escape: an unreadable recording becomes an error result whose
// diagnostics hold only "error". Only a file name that is no recording name fails (with the
// error of recording_datetime). `extended_decoding` adds the weak-signal path's candidates
// to those the selection chooses from.
RecordingResult decode_recording(const std::filesystem::path& path, int max_tones = 8,
                                 bool extended_decoding = false);

namespace detail {

// decode_recording that ends with AnalysisCancelled, instead of a result, once `cancel` is set.
RecordingResult decode_recording(const std::filesystem::path& path, int max_tones, bool extended_decoding,
                                 const std::atomic<bool>* cancel);

// A recording's result and, for the step over the folder that follows, its candidates as
// they were before the selection (kept only when asked for, and only where no candidate
// holds a "QTC" header: only those recordings can go on with an earlier group).
struct DecodedRecording {
  RecordingResult result;
  std::vector<AudioDecodeCandidate> candidates;
};
DecodedRecording decode_recording(const std::filesystem::path& path, int max_tones, bool extended_decoding,
                                  const std::atomic<bool>* cancel, bool keep_candidates);

// The step of extended decoding over the whole folder, after every recording is decoded:
// in time order, a recording whose previous one ended at most 60 s before it with its last
// group unfinished, and which has no "QTC" header of its own, is selected again with twins
// of its candidates that carry that group's header (see continuation_twins). Changes the
// results in place; the same whatever the number of threads that decoded them.
void continue_open_groups(const std::vector<RecordingPtr>& results,
                          std::vector<std::vector<AudioDecodeCandidate>>& candidates);

// The technical audio status of a recording and the number of rejected QTC candidates
// (candidates with "QTC" in their text whose rescue parse found no block).
std::pair<std::string, int> _audio_status(const std::vector<AudioDecodeCandidate>& candidates,
                                          const std::vector<BlockPtr>& blocks);

// The recording diagnostics: the selected candidate's keys, then "tone_candidates_hz",
// "audio_status", "rejected_qtc_candidates" and "audio_candidates".
Json _recording_diagnostics(const std::vector<AudioDecodeCandidate>& candidates,
                            const AudioDecodeCandidate& selected, const std::vector<BlockPtr>& blocks);

}  // namespace detail
}  // namespace brimvale
