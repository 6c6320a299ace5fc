#pragma once
// One analysis of a working folder: every recording decoded in time order, the decode reports
// and audio diagnostics written, the contest log read and matched, the comparison and group
// reports written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/models/models.h"

namespace brimvale {

struct PipelineResult {
  std::vector<RecordingPtr> results;
  std::vector<ComparisonRow> rows;
  std::vector<ManualGroupPtr> manual_groups;
  std::vector<GroupMatch> group_matches;
};

// Receives each progress message; whatever it throws ends the run unchanged (that is how a
// run is cancelled).
using PipelineProgress = std::function<void(const std::string& message)>;

// Analyses the recordings of `input_dir` and writes the result files into `output_dir`
// (created when missing). Without `manual_path` the log file is searched in `input_dir`; a
// log path that does not exist gives an audio-only run. Progress messages, in this order for
// recording i of n: "[i/n] Analyzing {filename} …" and "    {b} QTC block(s), {e} QTCs".
// NotFoundError "No WAV files with supported names found in {input_dir}" when there is no
// recording (nothing is written); DateParseError for an impossible stamp in a recording name;
// FormatError for a malformed QTC line of the log; IoError when a result file cannot be written.
// `extended_decoding` adds the weak-signal path's candidates to every recording's selection,
// and after the last recording the step that lets a recording continue the group the one
// before it left open; each recording that changes then is reported again as
// "    {filename}: {b} QTC block(s), {e} QTCs, continuing the group of the recording before".
PipelineResult run_pipeline(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                            const std::optional<std::filesystem::path>& manual_path = std::nullopt,
                            int max_tones = 8, const PipelineProgress& progress = {},
                            bool extended_decoding = false);

}  // namespace brimvale
