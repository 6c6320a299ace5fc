/*
 * Reads a folder's audio_diagnostics.csv (capped at kMaxDiagnosticsBytes) and collects each row's
 * tested tone under the file name given in that row, keeping the order in which tones first
 * appear.
 */
#include "brimvale/gui_services/recording_tones.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include "brimvale/gui_services/values.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"

namespace brimvale {

namespace {
// One row per attempt; a contest of a few hundred recordings stays far below this.
constexpr std::uintmax_t kMaxDiagnosticsBytes = std::uintmax_t(64) << 20;
}  // namespace

std::map<std::string, std::vector<TriedTone>> read_tried_tones(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<TriedTone>> tones;
  CsvTable table;
  // Any Error while reading or parsing the file yields the empty map rather than propagating.
  try {
    table = read_csv_table(
        read_file_bytes(folder / "audio_diagnostics.csv", kMaxDiagnosticsBytes, "audio diagnostics file"));
  } catch (const Error&) {
    return tones;
  }
  for (size_t row = 0; row < table.rows.size(); ++row) {
    const std::optional<double> tone_hz = detail::parse_optional_number(table.field(row, "tested_tone_hz"));
    // Rows whose tone is empty, unreadable or not finite are skipped.
    if (!tone_hz || !std::isfinite(*tone_hz)) continue;
    const bool selected = table.field(row, "selected") == "True";
    std::vector<TriedTone>& list = tones[table.field(row, "filename")];
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const TriedTone& tone) { return tone.tone_hz == *tone_hz; });
    if (same == list.end()) {
      list.push_back({*tone_hz, selected});
    } else {
      // Exact equality merges repeats, so rows 700/False then 700/True give one tone 700 marked
      // selected.
      same->selected = same->selected || selected;
    }
  }
  return tones;
}

}  // namespace brimvale
