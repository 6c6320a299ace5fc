#pragma once
// A small working folder with hand-written result files and a contest log.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brimvale::testing {

// Columns of the result CSV files, written as an analysis writes them.
inline constexpr std::string_view GROUPS_HEADER =
    "manual_position,manual_received_at,manual_header,expected_count,stored_manual_rows,filename,"
    "recording_datetime,audio_header,recognized_count,group_status,group_match_score,header_score,"
    "time_score,order_score,entry_score,audio_completeness,reason,block_rescue_reason,rescued_entry_count";
inline constexpr std::string_view COMPARE_HEADER =
    "recording_datetime,filename,qtc_block_index,qtc_group,qtc_count,block_confidence,block_status,"
    "group_status,block_completeness,qtc_index,audio_time,audio_call,audio_serial,audio_confidence,"
    "manual_time,manual_call,manual_serial,match_score,comparison_status";

// A CSV file with byte-order mark and CR LF rows: the header, then the given rows.
std::string csv_text(std::string_view header, std::initializer_list<std::string_view> rows);

// Writes the standard fixture into `folder`:
//   recordings 240810_142000.wav (block 12/3, three entries), 240810_150000.wav (block 99/2 that no
//   log group claims) and 240810_160000.wav (no blocks);
//   log groups 12/3 (position 1, matched, rows OK / call mismatch / missing audio) and 13/2
//   (position 2, no recording), in "contest.log".
void write_bundle_fixture(const std::filesystem::path& folder);

// The same folder's comparison file with the first row's status replaced.
void rewrite_first_comparison_status(const std::filesystem::path& folder, std::string_view status);

// The same folder's decode file with the tone attempts (a JSON array of mappings as the analysis
// writes them) in the diagnostics of recording 240810_142000.wav.
void write_tone_attempts(const std::filesystem::path& folder, std::string_view attempts_json);

// The message of the failure an action raises, or "(no failure)".
inline std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// The contest log of the fixture.
std::string fixture_log_text();

}  // namespace brimvale::testing
