/*
 * Loads an analysis's result files from a working folder into a ResultBundle of groups and detail
 * rows, and keeps reviewer decisions in step with the review file. load_result_bundle refuses a
 * folder holding an interrupted installation, reads the group CSV, the comparison CSV and the
 * decode JSON (refusing links that lead out of the folder), and builds one GroupRecord per usable
 * group row by joining comparison rows with decoded block entries. When no comparison row fits a
 * group, it falls back to contest-log entries or decoded entries. It then fills the summary and
 * calls apply_review_decisions, which matches stored review records to rows, confirms eligible
 * rows automatically and remembers the saved state. save_bundle_reviews writes the decisions back,
 * first merging when the file's digest differs from the one read, so changes made by another
 * program are kept.
 */
#include "brimvale/gui_services/bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "brimvale/discovery/discovery.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/values.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/logging.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/unicode.h"
#include "brimvale/version/version.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using detail::json_integer;
using detail::json_member;
using detail::json_number;
using detail::json_optional_number;
using detail::json_text;
using detail::parse_integer;
using detail::parse_number;

// Scans for the first pair whose text equals the label and returns its code; absent when no label
// matches, so an unknown label selects no filter status.
template <size_t N>
std::optional<std::string> inverse_lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& map,
                                          std::string_view label) {
  for (const auto& [code, text] : map)
    if (text == label) return std::string(code);
  return std::nullopt;
}

// Returns the text of the first pair with this code; an unknown code comes back unchanged, so a
// status without a label still shows as its raw code.
template <size_t N>
std::string forward_lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& map,
                           std::string_view code) {
  for (const auto& [key, text] : map)
    if (key == code) return std::string(text);
  return std::string(code);
}

// The loader fills an empty side with MISSING_SIDE, so both forms count as missing.
bool is_missing_side(std::string_view text) { return text.empty() || text == MISSING_SIDE; }

// The files of an analysis are written into the folder itself; a link that leads out of it
// would show (or, for the review file, later replace) a file the program never wrote.
void refuse_link_out_of_folder(const fs::path& path, std::string_view kind) {
  // Where the file and its folder really are, links followed: the C++ library does not see
  // links on every system (never on Windows), the system itself does.
  std::error_code error, folder_error;
  // Errors are collected rather than thrown; any error on either side leads to the refusal below.
  const fs::path target = real_location(path, error);
  // The folder is resolved too, so a working folder reached through a link still contains its own
  // files.
  const fs::path folder = real_location(fs::absolute(path, folder_error).parent_path(), folder_error);
  const fs::path relative = target.lexically_relative(folder);
  // Accepted only when both paths resolved and the relative path is non-empty and does not start
  // with "..". For example, target /w/a.csv in folder /w gives "a.csv" and is read, while /x/a.csv
  // gives "../x/a.csv" and is refused; a different drive gives an empty path and is refused too.
  if (!error && !folder_error && !relative.empty() && *relative.begin() != "..") return;
  throw FormatError(fmt::format("The {} {} is a link to a file outside the working folder; it is not read.",
                                kind, path.filename().string()));
}

// A result file's bytes, or absent when the folder has no such file.
std::optional<std::string> read_result_file(const fs::path& path) {
  std::error_code error;
  // symlink_status makes a dangling link count as present, so it still goes through the link check
  // instead of reading as absent.
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  refuse_link_out_of_folder(path, "result file");
  // After the check, exists follows the link, so a dangling link inside the folder reads as
  // absent.
  if (!fs::exists(path, error)) return std::nullopt;
  // The read is capped at MAX_RESULT_FILE_BYTES, and the bytes pass through utf8_sanitize before
  // any parsing.
  return utf8_sanitize(read_file_bytes(path, MAX_RESULT_FILE_BYTES, "result file"));
}

CsvTable read_result_csv(const fs::path& path) {
  const auto bytes = read_result_file(path);
  // A missing CSV gives an empty table, which the loader treats as a file without rows.
  return bytes ? read_csv_table(*bytes) : CsvTable{};
}

Json read_decode_json(const fs::path& path) {
  try {
    const auto bytes = read_result_file(path);
    // A missing decode file counts as an empty list of recordings.
    if (!bytes) return Json::array();
    Json document = json_parse(*bytes);
    if (!document.is_array()) throw FormatError("it does not hold a list of recordings.");
    return document;
  } catch (const Error&) {
    // Any library Error from the link check, the read or the parse is rethrown through
    // rethrow_naming_file with a message naming the file.
    rethrow_naming_file(path, fmt::format("The result file {} is damaged", path.filename().string()));
  }
}

// The contest log of the folder, read for the bundle or the folder scan; its failures name it.
std::vector<ManualGroupPtr> read_contest_log(const fs::path& path) {
  try {
    return parse_manual_file(path);
  } catch (const Error&) {
    // Contest-log errors are rethrown the same way, naming the log, both for the bundle and for
    // the folder scan.
    rethrow_naming_file(path, fmt::format("The contest log {} cannot be read", path.filename().string()));
  }
}

// Joins the non-empty parts with single spaces: {"1200", "", "005"} gives "1200 005"; all empty
// gives "", which the loader replaces with MISSING_SIDE.
std::string join_nonempty(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Builds the "group/count" text that audio_header is compared against. Group "12" with count 3
// gives "12/3"; a missing group gives "?", and a count that is no integer is shown as its text, or
// as "?" when null.
std::string block_header_text(const Json& block) {
  const Json& group = json_member(block, "group");
  std::string group_text = json_text(group);
  if (group_text.empty()) group_text = "?";
  const Json& count = json_member(block, "count");
  std::string count_text = "?";
  if (!count.is_null()) {
    auto n = json_integer(count);
    count_text = n ? std::to_string(*n) : json_text(count);
  }
  return group_text + "/" + count_text;
}

// The comparison rows that belong to one row of the group file.
std::vector<size_t> matching_compare_rows(const CsvTable& groups, size_t g, const CsvTable& compare) {
  // Candidates share the filename and group status, and also the QTC count when the group row has
  // an expected count.
  std::vector<size_t> result;
  const std::string& filename = groups.field(g, "filename");
  if (filename.empty()) return result;
  const std::string& expected = groups.field(g, "expected_count");
  const std::string& status = groups.field(g, "group_status");
  const std::string& audio_header = groups.field(g, "audio_header");
  // The group part of the header is everything before the first '/' ("12/3" gives "12"); a header
  // without '/' is taken whole.
  const std::string audio_group = audio_header.substr(0, audio_header.find('/'));
  std::vector<size_t> candidates;
  for (size_t c = 0; c < compare.rows.size(); ++c) {
    if (compare.field(c, "filename") != filename || compare.field(c, "group_status") != status) continue;
    if (!expected.empty() && compare.field(c, "qtc_count") != expected) continue;
    candidates.push_back(c);
  }
  // Narrows the candidates to the audio header's group; when none match, every candidate is
  // returned rather than none.
  if (!audio_group.empty()) {
    for (size_t c : candidates)
      if (compare.field(c, "qtc_group") == audio_group) result.push_back(c);
    if (!result.empty()) return result;
  }
  return candidates;
}

void copy_file_keeping_times(const fs::path& source, const fs::path& target) {
  // The times are taken before reading, which may update the access time.
  const auto times = file_times(source);
  // Written atomically, then given the source's times, so a backup carries the original's times;
  // without readable times the target keeps its write time.
  write_file_atomically(target, read_file_bytes(source));
  if (times) set_file_times(target, *times);
}

// What the review file holds for this bundle's rows from now on (after a read or a write).
void remember_saved_decisions(ResultBundle& bundle) {
  // Cleared first, so rows that are no longer reviewable leave no entry. The keys are raw row
  // pointers, valid while the bundle holds its rows.
  bundle.saved_decisions.clear();
  for (const auto& row : bundle.review_rows()) bundle.saved_decisions[row.get()] = RowDecision::of(*row);
}

// The SHA-256 of the review file on disk; absent when there is none.
std::optional<std::string> review_file_digest(const fs::path& path) {
  std::error_code error;
  // Absent only when nothing, not even a link, is at the path.
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  return sha256_file_hex(path);
}

// Each tone once, in the order of the attempts; chosen when any attempt with it was the one
// chosen. Attempts without a usable tone are left out.
std::vector<TriedTone> tried_tones(const Json& attempts) {
  std::vector<TriedTone> tones;
  // Anything other than an array yields no tones.
  if (!attempts.is_array()) return tones;
  for (const Json& attempt : attempts) {
    const std::optional<double> tone_hz = json_optional_number(json_member(attempt, "tested_tone_hz"));
    // Attempts without a tone, or with a non-finite one, are skipped.
    if (!tone_hz || !std::isfinite(*tone_hz)) continue;
    const Json& chosen = json_member(attempt, "selected");
    // Only a real boolean true counts as selected; any other value counts as false.
    const bool selected = chosen.is_boolean() && chosen.get<bool>();
    // Duplicates are merged by exact equality: attempts 600 (not selected), 700 (selected), 600
    // (selected) give [600 selected, 700 selected].
    const auto same = std::find_if(tones.begin(), tones.end(),
                                   [&](const TriedTone& tone) { return tone.tone_hz == *tone_hz; });
    if (same == tones.end()) {
      tones.push_back({*tone_hz, selected});
    } else {
      same->selected = same->selected || selected;
    }
  }
  return tones;
}

}  // namespace

std::string comparison_label(std::string_view code) { return forward_lookup(COMPARISON_LABELS, code); }
std::optional<std::string> comparison_filter_status(std::string_view label) {
  return inverse_lookup(COMPARISON_LABELS, label);
}
std::string review_label(std::string_view code) { return forward_lookup(REVIEW_LABELS, code); }
std::optional<std::string> review_filter_status(std::string_view label) {
  return inverse_lookup(REVIEW_LABELS, label);
}

// ------------------------------------------------------------------ DetailRow

bool DetailRow::has_audio() const { return !is_missing_side(audio); }
bool DetailRow::has_manual() const { return !is_missing_side(manual); }

ReviewTarget DetailRow::review_target() const {
  return ReviewTarget{filename,
                      qtc_block_index,
                      qtc_group,
                      index,
                      has_audio() ? audio : std::string(),
                      has_manual() ? manual : std::string(),
                      manual_group_position};
}

// A '?' in the decoded text marks a character the decoder could not read.
bool DetailRow::audio_unread() const { return has_audio() && audio.find('?') != std::string::npos; }

// An exact match keeps the operator's bytes (the decoded text drops a serial's leading zeros),
// and a "?" is never a better value than what the operator typed.
std::string DetailRow::final_value() const {
  // The order is correction, then manual text for an exact match or unread audio, then audio, then
  // manual. Manual "1200 DL1ABC 005" with audio "1200 DL1ABC 5" and status OK gives the manual
  // text; a clean audio text on a mismatch gives the audio text.
  if (!corrected.empty()) return corrected;
  if (has_manual() && (status == "OK" || audio_unread())) return manual;
  if (has_audio()) return audio;
  if (has_manual()) return manual;
  return {};
}

std::string DetailRow::final_source() const {
  // The source is chosen in the order correction, manual when the audio is unread, audio, manual;
  // empty when neither side exists.
  if (!corrected.empty()) return "KORRIGIERT";
  if (has_manual() && audio_unread()) return "MANUELL";
  if (has_audio()) return "AUDIO";
  if (has_manual()) return "MANUELL";
  return {};
}

RowDecision RowDecision::of(const DetailRow& row) {
  // Snapshots the five review fields; apply_to writes them back, which is how the reload and the
  // merge restore rows.
  return {row.corrected, row.review_status, row.note, row.review_updated_at, row.review_source};
}

void RowDecision::apply_to(DetailRow& row) const {
  row.corrected = corrected;
  row.review_status = review_status;
  row.note = note;
  row.review_updated_at = review_updated_at;
  row.review_source = review_source;
}

// A manual source counts as a decision even while the status is open, so a row a reviewer reopened
// still gets a record; an auto-confirmed row counts through its status.
bool DetailRow::carries_decision() const {
  return !corrected.empty() || !note.empty() || review_status != REVIEW_STATUS_OPEN ||
         review_source == REVIEW_SOURCE_MANUAL;
}

// ------------------------------------------------------------------ GroupRecord

std::string GroupRecord::search_text() const {
  // The header, filename and status come first, then each row's five fields; everything is
  // upper-cased for comparison in one case.
  std::string text = fmt::format("{} {} {} ", header, filename, status);
  for (size_t i = 0; i < details.size(); ++i) {
    const DetailRow& row = *details[i];
    if (i) text += ' ';
    text += fmt::format("{} {} {} {} {}", row.audio, row.manual, row.corrected, row.review_status, row.note);
  }
  return unicode_upper(text);
}

bool GroupRecord::fully_confirmed() const {
  // A group without an expected count is never fully confirmed.
  if (!expected) return false;
  int reviewable = 0;
  for (const auto& row : details) {
    if (!row->reviewable()) continue;
    ++reviewable;
    // The first reviewable row that is not confirmed ends the check.
    if (row->review_status != REVIEW_STATUS_CONFIRMED) return false;
  }
  // With three expected rows, three confirmed reviewable rows give true and two give false; a
  // group without reviewable rows gives false.
  return reviewable > 0 && reviewable == *expected;
}

// ------------------------------------------------------------------ summary and bundle

std::string ResultSummary::as_text() const {
  // Rates are fractions: 0.8531 becomes "85.31%".
  auto percent = [](double rate) { return fixed_text(rate * 100.0, 2) + "%"; };
  std::vector<std::string> lines = {
      fmt::format("{} {}", APP_NAME, VERSION),
      fmt::format("WAV files: {}", wav_count),
      fmt::format("Received QTC groups: {}", manual_headers),
      fmt::format("Recorded groups: {}", recorded_groups),
      fmt::format("Recording coverage: {}", percent(recording_coverage)),
      fmt::format("Decoder group recall: {}", percent(decoder_recall)),
      fmt::format("Fully decoded: {}", complete_groups),
      fmt::format("Partially decoded: {}", partial_groups),
      fmt::format("Not decoded: {}", missed_groups),
      fmt::format("Audio QTC rows: {}", audio_rows),
  };
  // One line per known status in COMPARISON_LABELS order, with 0 for a status absent from the
  // counts; statuses without a label are not listed.
  for (const auto& [code, label] : COMPARISON_LABELS) {
    auto it = comparison_statuses.find(std::string(code));
    lines.push_back(fmt::format("{}: {}", label, it == comparison_statuses.end() ? 0 : it->second));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// Only a row with both a start and an end counts as a position.
bool ResultBundle::has_audio_positions() const {
  for (const auto& group : groups)
    for (const auto& row : group->details)
      if (row->audio_start_sec && row->audio_end_sec) return true;
  return false;
}

// Reviewable rows in group order and then row order; review targets, counts and saved records all
// use this order.
std::vector<DetailRowPtr> ResultBundle::review_rows() const {
  std::vector<DetailRowPtr> rows;
  for (const auto& group : groups)
    for (const auto& row : group->details)
      if (row->reviewable()) rows.push_back(row);
  return rows;
}

std::map<std::string, int> ResultBundle::review_counts() const {
  std::map<std::string, int> counts;
  for (const auto& row : review_rows()) ++counts[row->review_status];
  return counts;
}

// ------------------------------------------------------------------ scan and load

FolderInfo scan_working_folder(const fs::path& folder) {
  FolderInfo info;
  // Made absolute, then weakly canonical, so links and ".." are resolved before the directory
  // check and every later path.
  info.path = fs::weakly_canonical(fs::absolute(folder));
  std::error_code error;
  if (!fs::is_directory(info.path, error))
    throw NotFoundError(fmt::format("Working folder not found: {}", info.path.string()));
  info.wav_count = static_cast<int>(discover_wavs(info.path).size());
  info.manual_file = find_manual_file(info.path);
  if (info.manual_file)
    info.manual_header_count = static_cast<int>(read_contest_log(*info.manual_file).size());
  for (auto name : RESULT_FILES)
    if (fs::exists(info.path / name, error)) info.existing_results.emplace_back(name);
  return info;
}

ResultBundle load_result_bundle(const fs::path& folder_in) {
  const fs::path folder = fs::absolute(folder_in);
  // A staging folder that still holds previous results means the files may mix two analyses, so
  // nothing is loaded.
  if (const auto leftover = detail::interrupted_installation(folder))
    throw InterruptedInstallationError(fmt::format(
        "An earlier analysis of this folder was interrupted while it installed its results, so the result "
        "files may come from two different analyses. Please run the analysis again. The previous results are "
        "kept in {}.",
        leftover->string()));
  const CsvTable groups = read_result_csv(folder / "qtc_groups.csv");
  const CsvTable compare = read_result_csv(folder / "qtc_compare.csv");
  const Json recordings = read_decode_json(folder / "qtc_decode.json");
  // The error is raised only when both are empty: a folder with only a group file or only a decode
  // file still loads.
  if (groups.rows.empty() && recordings.empty())
    throw NotFoundError("No valid result files were found in the working folder.");

  std::unordered_map<std::string, const Json*> recording_by_name;
  for (const auto& recording : recordings) {
    if (!recording.is_object()) continue;
    std::string name = json_text(json_member(recording, "filename"));
    // Without a "filename" key the recording is named by the file name of its "path"; a later
    // recording with the same name replaces an earlier one.
    if (!recording.contains("filename")) name = fs::path(json_text(json_member(recording, "path"))).filename().string();
    recording_by_name[name] = &recording;
  }

  const auto manual_file = find_manual_file(folder);
  std::unordered_map<int, ManualGroupPtr> log_groups;
  if (manual_file)
    for (const auto& group : read_contest_log(*manual_file)) log_groups.emplace(group->sequence_index, group);

  // When the group CSV has this column, the block rescue reason comes from it, otherwise from the
  // decoded block.
  const bool has_rescue_column = groups.column("block_rescue_reason") >= 0;
  const Json empty_object = Json::object();
  ResultBundle bundle;
  bundle.folder = folder;
  bundle.manual_file = manual_file;

  for (size_t g = 0; g < groups.rows.size(); ++g) {
    const std::string& manual_header = groups.field(g, "manual_header");
    const std::string& audio_header = groups.field(g, "audio_header");
    // A row with neither a manual nor an audio header makes no group.
    if (manual_header.empty() && audio_header.empty()) continue;

    const std::string& filename = groups.field(g, "filename");
    auto found = recording_by_name.find(filename);
    const bool has_recording = found != recording_by_name.end();
    const Json& recording = has_recording ? *found->second : empty_object;
    const std::optional<int> manual_position = parse_integer(groups.field(g, "manual_position"));
    ManualGroupPtr log_group;
    if (manual_position)
      if (auto it = log_groups.find(*manual_position); it != log_groups.end()) log_group = it->second;

    auto group = std::make_shared<GroupRecord>();
    group->header = !manual_header.empty() ? manual_header : !audio_header.empty() ? audio_header : "?/?";
    const std::vector<size_t> relevant = matching_compare_rows(groups, g, compare);

    // The block index comes from the first relevant comparison row with an audio time, since only
    // such rows describe decoded audio.
    std::optional<int> block_index;
    for (size_t c : relevant) {
      if (compare.field(c, "audio_time").empty()) continue;
      block_index = parse_integer(compare.field(c, "qtc_block_index"));
      break;
    }
    const Json* block = &empty_object;
    const Json& blocks = json_member(recording, "blocks");
    if (blocks.is_array()) {
      for (const auto& candidate : blocks) {
        if (!candidate.is_object()) continue;
        // With a block index, the block must carry the same index; without one, it must match the
        // audio header's text, and an empty header takes the first object block.
        const bool fits = block_index ? json_integer(json_member(candidate, "block_index")) == block_index
                                      : audio_header.empty() || audio_header == block_header_text(candidate);
        if (fits) {
          block = &candidate;
          break;
        }
      }
    }
    std::map<int, const Json*> entries_by_index;
    const Json& entries = json_member(*block, "entries");
    if (entries.is_array())
      for (const auto& entry : entries)
        if (entry.is_object()) entries_by_index[json_integer(json_member(entry, "index")).value_or(0)] = &entry;
    auto entry_at = [&](int index) -> const Json* {
      auto it = entries_by_index.find(index);
      return it == entries_by_index.end() ? nullptr : it->second;
    };

    // p is the 1-based position, used when the row has no QTC index or an index of 0: indexes "",
    // "2", "0" give 1, 2, 3.
    int p = 0;
    for (size_t c : relevant) {
      ++p;
      auto row = std::make_shared<DetailRow>();
      const auto index = parse_integer(compare.field(c, "qtc_index"));
      row->index = index && *index != 0 ? *index : p;
      row->audio = join_nonempty({compare.field(c, "audio_time"), compare.field(c, "audio_call"),
                                  compare.field(c, "audio_serial")});
      if (row->audio.empty()) row->audio = MISSING_SIDE;
      row->manual = join_nonempty({compare.field(c, "manual_time"), compare.field(c, "manual_call"),
                                   compare.field(c, "manual_serial")});
      if (row->manual.empty()) row->manual = MISSING_SIDE;
      row->score = parse_number(compare.field(c, "match_score"));
      row->status = compare.field(c, "comparison_status");
      // Parsed only when the field is filled, so an empty field leaves the confidence unset.
      if (!compare.field(c, "audio_confidence").empty())
        row->audio_confidence = parse_number(compare.field(c, "audio_confidence"));
      if (const Json* entry = entry_at(row->index)) {
        row->audio_start_sec = json_optional_number(json_member(*entry, "audio_start_sec"));
        row->audio_end_sec = json_optional_number(json_member(*entry, "audio_end_sec"));
      }
      row->filename = filename;
      row->qtc_block_index = parse_integer(compare.field(c, "qtc_block_index"));
      row->qtc_group = compare.field(c, "qtc_group");
      row->manual_group_position = manual_position;
      group->details.push_back(std::move(row));
    }
    // No comparison rows and no recording, but a contest-log group at this position: its entries
    // become rows with only the manual side, marked FEHLT_AUDIO.
    if (relevant.empty() && filename.empty() && log_group) {
      p = 0;
      for (const auto& entry : log_group->entries) {
        ++p;
        auto row = std::make_shared<DetailRow>();
        row->index = entry->index != 0 ? entry->index : p;
        row->audio = MISSING_SIDE;
        row->manual = entry->display();
        row->status = "FEHLT_AUDIO";
        row->qtc_group = log_group->group;
        row->manual_group_position = log_group->sequence_index;
        group->details.push_back(std::move(row));
      }
    } else if (relevant.empty() && entries.is_array()) {
      p = 0;
      for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        ++p;
        auto row = std::make_shared<DetailRow>();
        const auto index = json_integer(json_member(entry, "index"));
        row->index = index && *index != 0 ? *index : p;
        auto part = [&](const char* key) {
          std::string text = json_text(json_member(entry, key));
          return text.empty() ? std::string("?") : text;
        };
        // Missing parts show as "?": time "1200", no call, serial "5" give "1200 ? 5", which
        // audio_unread then reports as unread.
        row->audio = part("time") + " " + part("call") + " " + part("serial");
        row->manual = MISSING_SIDE;
        row->status = "FEHLT_MANUELL";
        row->audio_confidence = json_optional_number(json_member(entry, "confidence"));
        row->audio_start_sec = json_optional_number(json_member(entry, "audio_start_sec"));
        row->audio_end_sec = json_optional_number(json_member(entry, "audio_end_sec"));
        row->filename = filename;
        row->qtc_block_index = json_integer(json_member(*block, "block_index"));
        row->qtc_group = json_text(json_member(*block, "group"));
        row->manual_group_position = manual_position;
        group->details.push_back(std::move(row));
      }
    }
    // The rescue reason is looked up by index for every row, including contest-log rows, which
    // find an entry only if the block has one with that index.
    for (auto& row : group->details) {
      const Json* entry = entry_at(row->index);
      row->rescue_reason = entry ? json_text(json_member(*entry, "rescue_reason")) : std::string();
    }

    const std::string& raw_position = groups.field(g, "manual_position");
    // The 1-based row number keeps keys unique even for otherwise equal rows, for example
    // "4:240315_140233.wav:12/3:7"; "A" stands in for an empty position.
    group->key = fmt::format("{}:{}:{}:{}", raw_position.empty() ? "A" : raw_position, filename, group->header, g + 1);
    group->manual_position = manual_position;
    group->expected = parse_integer(groups.field(g, "expected_count"));
    group->recorded_at = groups.field(g, "recording_datetime");
    group->filename = filename;
    group->status = groups.field(g, "group_status");
    group->recognized = parse_integer(groups.field(g, "recognized_count")).value_or(0);
    group->completeness = parse_number(groups.field(g, "audio_completeness"));
    group->block_confidence = json_number(json_member(*block, "block_confidence"));
    // Tone and speed are read only for a recording that was found.
    if (has_recording) {
      group->tone_hz = json_number(json_member(recording, "tone_hz"));
      group->wpm = json_number(json_member(recording, "wpm"));
    }
    group->technical_status = json_text(json_member(json_member(recording, "diagnostics"), "audio_status"));
    group->tried_tones = tried_tones(json_member(json_member(recording, "diagnostics"), "audio_candidates"));
    group->block_rescue_reason =
        has_rescue_column ? groups.field(g, "block_rescue_reason") : json_text(json_member(*block, "rescue_reason"));
    group->rescued_entry_count = parse_integer(groups.field(g, "rescued_entry_count")).value_or(0);
    // When the CSV gives no rescued count, the entries with a rescue reason are counted instead.
    if (group->rescued_entry_count == 0 && entries.is_array())
      for (const auto& entry : entries)
        if (!json_text(json_member(entry, "rescue_reason")).empty()) ++group->rescued_entry_count;
    group->audio_start_sec = json_optional_number(json_member(*block, "audio_start_sec"));
    group->audio_end_sec = json_optional_number(json_member(*block, "audio_end_sec"));
    bundle.groups.push_back(std::move(group));
  }

  ResultSummary& summary = bundle.summary;
  // Counts the recordings in the decode file, not the WAV files in the folder.
  summary.wav_count = static_cast<int>(recordings.size());
  for (size_t g = 0; g < groups.rows.size(); ++g) {
    if (!groups.field(g, "manual_header").empty()) ++summary.manual_headers;
    const std::string& status = groups.field(g, "group_status");
    if (status == "QTC_AUDIO_ERKANNT") ++summary.complete_groups;
    else if (status == "QTC_AUDIO_PARTIAL") ++summary.partial_groups;
    else if (status == "WAV_VORHANDEN_QTC_NICHT_ERKANNT") ++summary.missed_groups;
  }
  // Example: 10 manual headers with 6 complete, 2 partial and 1 missed group give 9 recorded
  // groups, a coverage of 0.9 and a recall of 8/9, about 0.889. A zero denominator gives 0.
  summary.recorded_groups = summary.complete_groups + summary.partial_groups + summary.missed_groups;
  summary.recording_coverage =
      summary.manual_headers ? static_cast<double>(summary.recorded_groups) / summary.manual_headers : 0.0;
  summary.decoder_recall = summary.recorded_groups ? static_cast<double>(summary.complete_groups + summary.partial_groups) /
                                                         summary.recorded_groups
                                                   : 0.0;
  for (const auto& recording : recordings) {
    const Json& blocks = json_member(recording, "blocks");
    if (!blocks.is_array()) continue;
    for (const auto& block : blocks) {
      const Json& entries = json_member(block, "entries");
      // Every entry of every block is counted, whatever its form.
      if (entries.is_array()) summary.audio_rows += static_cast<int>(entries.size());
    }
  }
  // Every comparison row is counted, including one with an empty status.
  for (size_t c = 0; c < compare.rows.size(); ++c) ++summary.comparison_statuses[compare.field(c, "comparison_status")];

  // Decisions are applied last, because their targets need the complete rows.
  detail::apply_review_decisions(bundle);
  return bundle;
}

// ------------------------------------------------------------------ review decisions

namespace detail {

void apply_review_decisions(ResultBundle& bundle) {
  std::vector<ReviewTarget> targets;
  std::vector<DetailRowPtr> rows = bundle.review_rows();
  targets.reserve(rows.size());
  // targets[i] belongs to rows[i]; the loop below relies on this pairing.
  for (const auto& row : rows) targets.push_back(row->review_target());
  const fs::path review_file = bundle.folder / REVIEW_FILENAME;
  std::optional<std::string> digest;
  // The link check, the load and its digest run in one lambda, so each failure is rethrown naming
  // the review file.
  auto [records, version] = [&] {
    try {
      refuse_link_out_of_folder(review_file, "review file");
      return load_review_records_with_version(review_file, &digest);
    } catch (const Error&) {
      rethrow_naming_file(review_file, fmt::format("The review file {} cannot be used", REVIEW_FILENAME));
    }
  }();
  ReviewData data = reconcile_reviews(records, targets);

  std::unordered_map<std::string, DetailRowPtr> by_id;
  std::vector<std::string> id_order;  // first appearance, so automatic confirmation follows row order
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string id = targets[i].row_id();
    // For a repeated id, id_order keeps its first appearance while by_id ends up holding the last
    // row with that id.
    if (by_id.find(id) == by_id.end()) id_order.push_back(id);
    by_id[id] = rows[i];
  }
  // A file in an older format marks the bundle dirty, so the next save rewrites it in the current
  // format.
  bool dirty = version < REVIEW_FORMAT_VERSION;
  std::set<std::string> decided;
  for (const auto& [id, record] : data.matched) {
    DetailRow& row = *by_id.at(id);
    // An automatic record is dropped when the row can no longer be confirmed automatically or the
    // record is more than a plain confirmation; dirty makes the next save remove it, and an
    // eligible row is confirmed again below.
    if (record.review_source == REVIEW_SOURCE_AUTO &&
        (!row.auto_confirmable() || record.status != REVIEW_STATUS_CONFIRMED || !record.corrected.empty() ||
         !record.note.empty())) {
      dirty = true;
      continue;
    }
    row.corrected = record.corrected;
    row.review_status = record.status;
    row.note = record.note;
    row.review_updated_at = record.updated_at;
    row.review_source = record.review_source;
    decided.insert(id);
  }
  // Every undecided row that qualifies is confirmed automatically with the current UTC time, in
  // order of first appearance.
  for (const auto& id : id_order) {
    DetailRow& row = *by_id.at(id);
    if (decided.contains(id) || !row.auto_confirmable()) continue;
    row.review_status = REVIEW_STATUS_CONFIRMED;
    row.review_source = REVIEW_SOURCE_AUTO;
    row.review_updated_at = utc_timestamp();
    dirty = true;
  }
  if (!data.unmatched.empty())
    get_logger("brimvale.gui")
        .warning(fmt::format("{} Review-Einträge konnten nicht eindeutig zugeordnet werden", data.unmatched.size()));
  // Unmatched records are kept, so a save writes them back instead of losing them.
  bundle.unmatched_reviews = std::move(data.unmatched);
  bundle.review_format_version = version;
  bundle.review_dirty = dirty;
  bundle.review_file_sha256 = std::move(digest);
  // Taken last, so the saved decisions equal what the rows hold now.
  remember_saved_decisions(bundle);
}

void reload_review_decisions(ResultBundle& bundle) {
  // Every row is snapshotted, not only the reviewable ones, so a failure can restore all of them.
  std::vector<std::pair<DetailRowPtr, RowDecision>> before;
  for (const auto& group : bundle.groups)
    for (const auto& row : group->details) before.emplace_back(row, RowDecision::of(*row));
  const auto unmatched = bundle.unmatched_reviews;
  const int version = bundle.review_format_version;
  const bool dirty = bundle.review_dirty;
  const auto digest = bundle.review_file_sha256;
  const auto saved = bundle.saved_decisions;
  // Every row is reset to undecided first, so a decision no longer in the file does not survive
  // the reload.
  const RowDecision undecided{{}, std::string(REVIEW_STATUS_OPEN), {}, {}, {}};
  for (const auto& entry : before) undecided.apply_to(*entry.first);
  try {
    apply_review_decisions(bundle);
  } catch (...) {
    for (auto& [row, decision] : before) decision.apply_to(*row);
    bundle.unmatched_reviews = unmatched;
    bundle.review_format_version = version;
    bundle.review_dirty = dirty;
    bundle.review_file_sha256 = digest;
    bundle.saved_decisions = saved;
    throw;
  }
}

}  // namespace detail

namespace {

// One record per row that carries a decision; a corrected text that is no QTC text fails here,
// before anything is written.
std::vector<ReviewRecord> decision_records(const ResultBundle& bundle) {
  std::vector<ReviewRecord> records;
  for (const auto& row : bundle.review_rows()) {
    // Rows without a decision get no record, so a decision that was taken back leaves the file.
    if (!row->carries_decision()) continue;
    records.push_back(ReviewRecord::for_target(
        row->review_target(), row->corrected, row->review_status, row->note,
        row->review_updated_at.empty() ? std::optional<std::string>() : row->review_updated_at,
        row->review_source.empty() ? REVIEW_SOURCE_MANUAL : std::string_view(row->review_source)));
  }
  return records;
}

// Another program (a second window, an editor, a sync tool) wrote the review file since this
// bundle read it. Its decisions are kept; on a row decided in both, this bundle's wins.
void merge_with_changed_review_file(ResultBundle& bundle) {
  std::vector<std::pair<DetailRowPtr, RowDecision>> decided_here;
  for (const auto& row : bundle.review_rows()) {
    const auto saved = bundle.saved_decisions.find(row.get());
    RowDecision now = RowDecision::of(*row);
    // Own changes are rows whose decision differs from the snapshot of the last read or write, or
    // that have no snapshot.
    if (saved == bundle.saved_decisions.end() || saved->second != now)
      decided_here.emplace_back(row, std::move(now));
  }
  detail::reload_review_decisions(bundle);
  // Reapplied after the reload, so on a row decided in both places this bundle's decision wins.
  for (const auto& [row, decision] : decided_here) decision.apply_to(*row);
  get_logger("brimvale.gui")
      .warning(
          fmt::format("{} wurde von einem anderen Programm geändert; neu eingelesen, {} eigene Änderung(en) "
                      "übernommen",
                      REVIEW_FILENAME, decided_here.size()));
}

}  // namespace

fs::path save_bundle_reviews(ResultBundle& bundle) {
  std::vector<ReviewRecord> records = decision_records(bundle);
  const fs::path path = bundle.folder / REVIEW_FILENAME;
  const fs::path backup = bundle.folder / REVIEW_BACKUP_FILENAME;
  std::error_code error;
  // The backup comes first: the comparison below reads the file, which may touch the access
  // time the backup keeps.
  if (bundle.review_format_version < REVIEW_FORMAT_VERSION && fs::exists(path, error) && !fs::exists(backup, error))
    copy_file_keeping_times(path, backup);
  // Equal digests, or no file both when read and now, mean nobody else wrote it; otherwise the
  // file is merged first.
  if (review_file_digest(path) != bundle.review_file_sha256) {
    merge_with_changed_review_file(bundle);
    // Rebuilt, since the merge can bring in decisions from the file.
    records = decision_records(bundle);
  }
  // The digest of what was just written becomes the base for the next comparison.
  bundle.review_file_sha256 = save_review_records(path, records, bundle.unmatched_reviews);
  remember_saved_decisions(bundle);
  // The file now has the current format and holds every decision, so the bundle is no longer
  // dirty.
  bundle.review_format_version = REVIEW_FORMAT_VERSION;
  bundle.review_dirty = false;
  return path;
}

}  // namespace brimvale
