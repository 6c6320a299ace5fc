/*
 * Builds a review folder on disk from group descriptions: write_review_folder turns each GroupSpec
 * into lines of two CSV tables, one JSON decode list and one contest log, and writes the four
 * files at the end, while generated_groups makes many such specs for bulk tests. Whether a group
 * has a manual position and a filename decides which of the four files mention it, so one spec can
 * describe a logged-only, recorded-only or matched group.
 */
#include "tests/gui/review_fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "brimvale/util/text.h"

namespace brimvale::gui::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view GROUPS_HEADER =
    "manual_position,manual_received_at,manual_header,expected_count,stored_manual_rows,filename,"
    "recording_datetime,audio_header,recognized_count,group_status,group_match_score,header_score,"
    "time_score,order_score,entry_score,audio_completeness,reason,block_rescue_reason,rescued_entry_count";
constexpr std::string_view COMPARE_HEADER =
    "recording_datetime,filename,qtc_block_index,qtc_group,qtc_count,block_confidence,block_status,"
    "group_status,block_completeness,qtc_index,audio_time,audio_call,audio_serial,audio_confidence,"
    "manual_time,manual_call,manual_serial,match_score,comparison_status";

// "1402 N0CALL 123" as its three comma-separated fields; empty fields for a missing side.
std::string qtc_fields(const std::string& text) {
  // Keeps the three columns present for a side that has no text, so every compare line has the
  // same column count.
  if (text.empty()) return ",,";
  const auto parts = split_whitespace(text);
  // Any text that does not split into exactly three words is rejected rather than shifting later
  // columns.
  if (parts.size() != 3) throw std::invalid_argument("not a QTC text: " + text);
  return fmt::format("{},{},{}", parts[0], parts[1], parts[2]);
}

// The start time a recording's name gives ("240810_142035.wav" -> "2024-08-10 14:20:35").
std::string recording_datetime(const std::string& filename) {
  if (filename.size() < 13) return "";
  return fmt::format("20{}-{}-{} {}:{}:{}", filename.substr(0, 2), filename.substr(2, 2),
                     filename.substr(4, 2), filename.substr(7, 2), filename.substr(9, 2),
                     filename.substr(11, 2));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void write_review_folder(const fs::path& folder, const std::vector<GroupSpec>& groups) {
  // Both CSVs begin with the same three prefix bytes and use CRLF line ends, matching the log.
  std::string groups_csv = "\xEF\xBB\xBF" + std::string(GROUPS_HEADER) + "\r\n";
  std::string compare_csv = "\xEF\xBB\xBF" + std::string(COMPARE_HEADER) + "\r\n";
  std::string decode_json = "[\n";
  std::string log = "START-OF-LOG: 3.0\r\nCONTEST: WAEDC\r\nCALLSIGN: DL9VEL\r\n";
  bool first_recording = true;
  // Advances only for groups with a position, giving each logged group its own time from 1400:
  // minute 60 becomes hour 15, written as "1500".
  int minute = 0;
  for (const GroupSpec& group : groups) {
    const std::string header = fmt::format("{}/{}", group.number, group.count);
    // Without a position the manual columns stay blank, so the group appears only through its
    // recording.
    const std::string position = group.position ? std::to_string(*group.position) : "";
    const std::string recorded_at = recording_datetime(group.filename);
    int recognized = 0;
    // A row counts as recognized only when it has audio text.
    for (const auto& row : group.rows) recognized += row.audio.empty() ? 0 : 1;
    groups_csv += fmt::format(
        "{},{},{},{},{},{},{},{},{},{},1.000,1.000,1.000,1.000,1.000,{:.3f},generated,,0\r\n", position,
        group.position ? "2024-08-10 14:21:00" : "", group.position ? header : "",
        group.position ? std::to_string(group.count) : "", group.rows.size(), group.filename, recorded_at,
        group.filename.empty() ? "" : header, recognized, group.status, group.completeness);
    // A group without a filename gets no compare lines and no decode entry, only its groups line
    // and log lines.
    if (!group.filename.empty()) {
      std::string entries;
      for (size_t i = 0; i < group.rows.size(); ++i) {
        const RowSpec& row = group.rows[i];
        compare_csv +=
            fmt::format("{},{},1,{},{},0.900,QTC_BLOCK,{},1.000,{},{},{},{},{},{}\r\n", recorded_at,
                        group.filename, group.number, group.count, group.status, i + 1, qtc_fields(row.audio),
                        row.audio.empty() ? "" : "0.900", qtc_fields(row.manual),
                        row.audio.empty() || row.manual.empty() ? "0.000" : "1.000", row.status);
        // Rows without audio still get a compare line with empty audio fields but no JSON entry,
        // so indexes in the JSON can skip numbers.
        if (row.audio.empty()) continue;
        const auto parts = split_whitespace(row.audio);
        if (!entries.empty()) entries += ",\n";
        // Row i spans 2.0+2i to 3.5+2i seconds, so the third row (i = 2) is at 6.0..7.5 s. The
        // block ends at 4.0+2n, after the last row's end of 1.5+2n.
        entries += fmt::format(
            R"(        {{"index": {}, "time": "{}", "call": "{}", "serial": "{}", "confidence": 0.9, )"
            R"("rescue_reason": "", "audio_start_sec": {:.1f}, "audio_end_sec": {:.1f}}})",
            i + 1, parts[0], parts[1], parts[2], 2.0 + 2.0 * static_cast<double>(i),
            3.5 + 2.0 * static_cast<double>(i));
      }
      // Separates recordings with a comma; the flag stops one from being written before the first.
      if (!first_recording) decode_json += ",\n";
      first_recording = false;
      decode_json += fmt::format(
          "  {{\"filename\": \"{}\", \"tone_hz\": 650.0, \"wpm\": 24.0, \"diagnostics\": {{\"audio_status\": "
          "\"OK_AUDIO\"}},\n"
          "   \"blocks\": [{{\"block_index\": 1, \"group\": \"{}\", \"count\": {}, \"block_confidence\": "
          "0.9,\n"
          "     \"rescue_reason\": \"\", \"audio_start_sec\": 0.5, \"audio_end_sec\": {:.1f}, \"entries\": "
          "[\n{}\n]}}]}}",
          group.filename, group.number, group.count, 4.0 + 2.0 * static_cast<double>(group.rows.size()),
          entries);
    }
    if (group.position) {
      const int hour = 14 + minute / 60;
      const std::string hm = fmt::format("{:02}{:02}", hour % 24, minute % 60);
      ++minute;
      // Only rows with manual text produce log lines, all under the group's shared time.
      for (const auto& row : group.rows)
        if (!row.manual.empty())
          log += fmt::format("QTC: 14024 CW 2024-08-10 {} DL9VEL {} N4XYZ {}\r\n", hm, header, row.manual);
    }
  }
  decode_json += "\n]\n";
  log += "END-OF-LOG:\r\n";
  write_text(folder / "qtc_groups.csv", groups_csv);
  write_text(folder / "qtc_compare.csv", compare_csv);
  write_text(folder / "qtc_decode.json", decode_json);
  write_text(folder / "contest.log", log);
}

std::vector<GroupSpec> generated_groups(int groups, int rows_per_group) {
  std::vector<GroupSpec> result;
  result.reserve(groups);
  for (int g = 0; g < groups; ++g) {
    GroupSpec group;
    group.number = std::to_string(g + 1);
    group.count = rows_per_group;
    group.position = g + 1;
    // Ten groups share each hour in 5-minute steps, and g = 240 moves to day 11. For example, g =
    // 23 gives "240810_021500.wav".
    group.filename = fmt::format("2408{:02}_{:02}{:02}00.wav", 10 + g / 240, (g / 10) % 24, (g % 10) * 5);
    for (int r = 0; r < rows_per_group; ++r) {
      const std::string time = fmt::format("{:02}{:02}", (g / 10) % 24, (r * 5 + g) % 60);
      const std::string call = fmt::format("DL{}X{}", g % 10, static_cast<char>('A' + r % 26));
      const std::string serial = std::to_string(g * rows_per_group + r + 1);
      const std::string manual = fmt::format("{} {} {}", time, call, serial);
      // Both QTC texts start equal, so the row is an exact match unless a branch below changes it.
      RowSpec row{manual, manual, "OK"};
      // The first branch wins when both apply: r = 17 gets the altered call, while r = 3 and r =
      // 10 get the uncertain-audio status.
      if (r % 4 == 1) {
        row.audio = fmt::format("{} {}Q {}", time, call, serial);
        row.status = "ABWEICHUNG_CALL";
      } else if (r % 7 == 3) {
        row.status = "AUDIO_UNSICHER";
      }
      group.rows.push_back(row);
    }
    result.push_back(std::move(group));
  }
  return result;
}

}  // namespace brimvale::gui::testing
