#pragma once
// The review model of one working folder, read back from the result files of an analysis:
// groups with their QTC rows, summary counts, and the operator's stored decisions applied.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brimvale/review/review.h"
#include "brimvale/util/errors.h"

namespace brimvale {

// The result files of an analysis, in the order of the folder scan and of installation.
inline constexpr std::array<std::string_view, 10> RESULT_FILES = {
    "qtc_decode.txt",  "qtc_decode.csv",        "qtc_decode.json",
    "qtc_compare.txt", "qtc_compare.csv",       "qtc_groups.txt",
    "qtc_groups.csv",  "audio_diagnostics.csv", "manual_qtc_without_wav.txt",
    "unmatched_audio_qtc.txt"};

// Display label of each comparison status code, in display order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COMPARISON_LABELS = {{
    {"OK", "OK"},
    {"AUDIO_UNSICHER", "Uncertain audio"},
    {"ABWEICHUNG_CALL", "Call mismatch"},
    {"ABWEICHUNG_SERIAL", "Serial mismatch"},
    {"ABWEICHUNG_ZEIT", "Time mismatch"},
    {"MEHRERE_ABWEICHUNGEN", "Multiple mismatches"},
    {"FEHLT_AUDIO", "Missing audio"},
    {"FEHLT_MANUELL", "Missing original QTC"},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> REVIEW_LABELS = {{
    {"OFFEN", "Open"},
    {"BESTÄTIGT", "Confirmed"},
}};

// Label of a code (the code itself when it has none), and the code of a label (the inverse
// maps COMPARISON_FILTER_STATUSES and REVIEW_FILTER_STATUSES; absent for an unknown label).
std::string comparison_label(std::string_view code);
std::optional<std::string> comparison_filter_status(std::string_view label);
std::string review_label(std::string_view code);
std::optional<std::string> review_filter_status(std::string_view label);

// Result files are a few megabytes even for a whole contest; far larger ones are refused
// before they are read.
inline constexpr std::uintmax_t MAX_RESULT_FILE_BYTES = 256ull * 1024 * 1024;

// The result files of a folder cannot be loaded as one analysis: an earlier analysis was
// stopped (power cut, killed process) while it installed its results, so they may come from
// two different runs. Running the analysis again resolves it.
class InterruptedInstallationError : public Error {
 public:
  using Error::Error;
};

// Placeholder for a missing side of a QTC row.
inline constexpr std::string_view MISSING_SIDE = "—";

struct FolderInfo {
  std::filesystem::path path;
  int wav_count = 0;
  std::optional<std::filesystem::path> manual_file;
  int manual_header_count = 0;
  std::vector<std::string> existing_results;
};

// One QTC row of a group. The review actions change its review fields in place.
struct DetailRow {
  int index = 0;
  std::string audio;
  std::string manual;
  double score = 0.0;
  std::string status;
  std::optional<double> audio_confidence;
  std::string rescue_reason;
  std::optional<double> audio_start_sec;
  std::optional<double> audio_end_sec;
  std::string filename;
  std::optional<int> qtc_block_index;
  std::string qtc_group;
  std::optional<int> manual_group_position;
  std::string corrected;
  std::string review_status = std::string(REVIEW_STATUS_OPEN);
  std::string note;
  std::string review_updated_at;
  std::string review_source;

  bool has_audio() const;
  bool has_manual() const;
  bool reviewable() const { return has_audio() || has_manual(); }
  ReviewTarget review_target() const;
  std::string review_id() const { return review_target().row_id(); }
  // The correction; else the logged text where the decoded text adds nothing to it (an exact
  // match, or a decoded text with unread characters); else the decoded text, else the logged
  // text. The window, the review export and the final QTC file all take it from here.
  std::string final_value() const;
  // "KORRIGIERT", "AUDIO", "MANUELL" or empty. An exact match counts as "AUDIO" (the audio
  // confirms the logged text); a logged text kept against unread audio counts as "MANUELL".
  std::string final_source() const;
  // The decoded side holds characters the decoder could not read ("?").
  bool audio_unread() const;
  bool auto_confirmable() const { return has_audio() && has_manual() && status == "OK"; }
  bool is_edited() const { return !corrected.empty(); }
  // True when the row holds something of the operator's (or an automatic confirmation)
  // that the review file must keep.
  bool carries_decision() const;
};
using DetailRowPtr = std::shared_ptr<DetailRow>;

// The review fields of a row: what the operator (or the automatic confirmation) decided.
struct RowDecision {
  std::string corrected;
  std::string review_status;
  std::string note;
  std::string review_updated_at;
  std::string review_source;

  static RowDecision of(const DetailRow& row);
  void apply_to(DetailRow& row) const;
  bool operator==(const RowDecision&) const = default;
};

// A tone the analysis tried on a recording.
struct TriedTone {
  double tone_hz = 0.0;
  bool selected = false;  // the attempt chosen for the recording used this tone
};

// One group of the group table; owns its rows.
struct GroupRecord {
  std::string key;
  std::optional<int> manual_position;
  std::string header;
  std::optional<int> expected;
  std::string recorded_at;
  std::string filename;
  std::string status;
  int recognized = 0;
  double completeness = 0.0;
  double block_confidence = 0.0;
  std::optional<double> tone_hz;
  std::optional<double> wpm;
  std::string technical_status;
  std::string block_rescue_reason;
  int rescued_entry_count = 0;
  std::optional<double> audio_start_sec;
  std::optional<double> audio_end_sec;
  // The tones tried on the group's recording, each once in the order of the attempts.
  std::vector<TriedTone> tried_tones;
  std::vector<DetailRowPtr> details;

  // Upper-cased "{header} {filename} {status} {rows}" for the table search.
  std::string search_text() const;
  // Every one of the expected rows is reviewable and confirmed.
  bool fully_confirmed() const;
};
using GroupRecordPtr = std::shared_ptr<GroupRecord>;

struct ResultSummary {
  int wav_count = 0;
  int manual_headers = 0;
  int recorded_groups = 0;
  int complete_groups = 0;
  int partial_groups = 0;
  int missed_groups = 0;
  double recording_coverage = 0.0;
  double decoder_recall = 0.0;
  int audio_rows = 0;
  std::map<std::string, int> comparison_statuses;

  // The overview text, lines joined by line feeds, no final line feed.
  std::string as_text() const;
};

struct ResultBundle {
  std::filesystem::path folder;
  ResultSummary summary;
  std::vector<GroupRecordPtr> groups;
  std::vector<ReviewRecord> unmatched_reviews;
  int review_format_version = REVIEW_FORMAT_VERSION;
  bool review_dirty = false;
  std::optional<std::filesystem::path> manual_file;
  // The review file as this bundle last read or wrote it: its SHA-256 (absent when there was
  // none) and every reviewable row's decision at that moment. A save that finds another file
  // on disk reads it again and puts back only what was decided here since (save_bundle_reviews).
  std::optional<std::string> review_file_sha256;
  std::unordered_map<const DetailRow*, RowDecision> saved_decisions;

  bool has_audio_positions() const;
  // All reviewable rows, group by group.
  std::vector<DetailRowPtr> review_rows() const;
  // Number of review rows per review status.
  std::map<std::string, int> review_counts() const;
};

// What a working folder holds. NotFoundError "Working folder not found: {folder}".
FolderInfo scan_working_folder(const std::filesystem::path& folder);

// Reads the result files of a folder into a bundle and applies the stored decisions.
// NotFoundError "No valid result files were found in the working folder." when neither the
// group file nor the decode file has rows; InterruptedInstallationError when an earlier
// analysis was interrupted while installing its results; failures of the decode file, the log
// and the review file propagate, their messages naming the file. Result files and the review
// file that are links to files outside the folder are refused (FormatError).
ResultBundle load_result_bundle(const std::filesystem::path& folder);

// Writes the bundle's decisions to "qtc_review.json" (with a one-time backup of a review file
// of an older format) and returns its path. On failure the bundle keeps its version and
// dirty flag and the old review file is untouched. A review file that another program changed
// since the bundle read or wrote it is never overwritten blindly: it is read again, the
// decisions made in this bundle since then are put on top, and that is saved. A changed file
// that cannot be read fails the save.
std::filesystem::path save_bundle_reviews(ResultBundle& bundle);

namespace detail {
// Brings the stored decisions of the folder onto the rows and grants automatic
// confirmations (the last step of load_result_bundle).
void apply_review_decisions(ResultBundle& bundle);
// Sets every row back to "no decision" and applies the folder's review file as it stands now.
// A failure leaves the bundle as it was and propagates.
void reload_review_decisions(ResultBundle& bundle);
}  // namespace detail

}  // namespace brimvale
