#pragma once
// Working folders for the review screens: result files and a contest log written from a short
// description of the groups, as an analysis and a logger would write them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::gui::testing {

// One QTC row: the decoded and the logged text ("HHMM CALL SERIAL", empty for a missing
// side) and the comparison status.
struct RowSpec {
  std::string audio;
  std::string manual;
  std::string status;
};

// One group. A group with a log position is written to the contest log (its rows with a
// logged side, in order); a group with a recording gets a decoded block with audio positions.
struct GroupSpec {
  std::string number;
  int count = 0;
  std::optional<int> position;
  std::string filename;  // empty: not recorded
  std::string status = "QTC_AUDIO_ERKANNT";
  double completeness = 1.0;
  std::vector<RowSpec> rows;
};

void write_review_folder(const std::filesystem::path& folder, const std::vector<GroupSpec>& groups);

// `groups` logged and recorded groups of `rows_per_group` rows each: most rows exact
// matches, every fourth a call mismatch, every seventh uncertain audio.
std::vector<GroupSpec> generated_groups(int groups, int rows_per_group);

}  // namespace brimvale::gui::testing
