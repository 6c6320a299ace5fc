#pragma once
// The analysis records that carry a recording from the decoder to the result files.
// Records that candidate selection lists in several places at once (entries, blocks,
// recordings, log groups) are shared: "the same record" means the same pointer.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/util/datetime.h"
#include "brimvale/util/json.h"

namespace brimvale {

// One QTC line "HHMM CALL SERIAL", decoded from audio or read from the log.
struct QTCEntry {
  std::string time;
  std::string call;
  std::string serial;
  double confidence = 1.0;
  int index = 0;
  std::string rescue_reason;
  std::optional<double> audio_start_sec;
  std::optional<double> audio_end_sec;

  // "time call serial", each empty field shown as "?".
  std::string display() const;
  Json as_json() const;
};
using EntryPtr = std::shared_ptr<QTCEntry>;

// One QTC group recognised in decoded text.
struct QTCBlock {
  std::string group;
  std::optional<int> count;
  std::vector<EntryPtr> entries;
  int block_index = 0;
  double header_confidence = 1.0;
  double content_confidence = 1.0;
  double block_confidence = 1.0;
  double completeness = 1.0;
  std::string status = "QTC_BLOCK";
  bool explicit_header = true;
  std::string rescue_reason;
  std::optional<double> audio_start_sec;
  std::optional<double> audio_end_sec;
  std::optional<double> header_audio_start_sec;
  std::optional<double> header_audio_end_sec;

  // "12/10"; "?" stands for an empty group or an absent count.
  std::string header() const;
  Json as_json() const;
};
using BlockPtr = std::shared_ptr<QTCBlock>;

// Everything the analysis learned from one recording.
struct RecordingResult {
  std::filesystem::path path;
  LocalDateTime recorded_at;
  double duration_seconds = 0.0;
  double tone_hz = 0.0;
  double wpm = 0.0;
  std::string decoded_text;
  std::vector<BlockPtr> blocks;
  Json diagnostics = Json::object();

  // The mapping of the decode JSON file; a deep copy.
  Json as_json() const;
};
using RecordingPtr = std::shared_ptr<RecordingResult>;

// One QTC group read from the contest log.
struct ManualGroup {
  LocalDateTime received_at;
  std::string group;
  std::optional<int> count;
  std::vector<EntryPtr> entries;
  std::string band;
  std::string mode;
  std::string station;
  std::string partner;
  std::vector<int> source_lines;
  std::string recording_filename;
  int sequence_index = 0;
};
using ManualGroupPtr = std::shared_ptr<ManualGroup>;

// The pairing of a log group with a recording and a decoded block.
struct GroupMatch {
  std::string status;
  ManualGroupPtr manual;
  RecordingPtr recording;
  BlockPtr block;
  double match_score = 0.0;
  double header_score = 0.0;
  double time_score = 0.0;
  double order_score = 0.0;
  double entry_score = 0.0;
  double completeness = 0.0;
  std::string reason;
  std::vector<std::string> possible_candidates;
};

// One entry-level comparison line.
struct ComparisonRow {
  std::optional<LocalDateTime> recording_datetime;
  std::string filename;
  int qtc_block_index = 0;
  std::string qtc_group;
  std::optional<int> qtc_count;
  double block_confidence = 0.0;
  std::string block_status;
  std::string group_status;
  double block_completeness = 0.0;
  int qtc_index = 0;
  EntryPtr audio;
  EntryPtr manual;
  double match_score = 0.0;
  std::string status;
};

// Shorthands for building shared records.
EntryPtr make_entry(std::string time, std::string call, std::string serial, double confidence = 1.0,
                    int index = 0);

}  // namespace brimvale
