#pragma once
// The corrected copy of the contest log's QTC lines, "Veltrane_Final.QTC": every logged QTC line
// rewritten in place with its reviewed final value, every other byte kept, and the result read
// back with the log reader before it takes its name.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/models/models.h"
#include "brimvale/util/errors.h"

namespace brimvale {

// Every refusal of the export.
class FinalQtcExportError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The target exists and replacing it was not allowed.
class FinalQtcFileExists : public IoError {
 public:
  using IoError::IoError;
};

// What an export does with rows still open, told to the operator before such an export.
inline constexpr std::string_view OPEN_ROWS_EXPORT_NOTE =
    "Open rows are exported with the decoded value where the audio was read completely, else with the log's "
    "value.";

struct FinalQtcStats {
  std::filesystem::path path;
  std::filesystem::path source_path;
  int groups = 0;
  int qtc_rows = 0;
  int corrected = 0;
  int audio = 0;
  int manual = 0;
  int open_count = 0;
  std::string source_sha256;  // 64 upper-case hexadecimal digits
  std::string output_sha256;
};

// Count per final source ("KORRIGIERT", "AUDIO", "MANUELL") and per review status ("OFFEN",
// "BESTÄTIGT") of the entries the export writes; each entry counted once under each.
using FinalQtcReviewCounts = std::map<std::string, int>;

// Writes the corrected QTC file (default "Veltrane_Final.QTC" in the bundle's folder) from the
// log file (default: the bundle's log file, else the one found in its folder).
FinalQtcStats export_final_qtc(const ResultBundle& bundle,
                               const std::optional<std::filesystem::path>& source_path = std::nullopt,
                               const std::optional<std::filesystem::path>& path = std::nullopt,
                               bool overwrite = false);

// The review counts of the entries the export would write, after the same checks; writes
// nothing.
FinalQtcReviewCounts final_qtc_review_counts(const ResultBundle& bundle,
                                             const std::optional<std::filesystem::path>& source_path = std::nullopt);

namespace detail {

// One logged entry and the reviewed row it is exported from.
struct FinalExportRow {
  int line_number = 0;
  EntryPtr entry;
  DetailRowPtr row;
  std::string final_text;
};

struct FinalExportPlan {
  std::vector<ManualGroupPtr> groups;
  std::vector<FinalExportRow> rows;  // log order
  FinalQtcReviewCounts counts;
};

std::filesystem::path _source_path(const ResultBundle& bundle, const std::optional<std::filesystem::path>& source_path);
FinalExportPlan _export_rows(const ResultBundle& bundle, const std::filesystem::path& source);
// One source line (with its ending) rewritten for a final value.
std::string _render_qtc_line(std::string_view line, const QTCEntry& entry, std::string_view final_value);
std::string _case_like(std::string_view value, std::string_view sample);
bool _roundtrip_value_equivalent(std::string_view actual, std::string_view expected);

struct RoundtripGroup {
  std::string group;
  std::optional<int> count;
  std::vector<std::string> finals;
};
void _validate_roundtrip(const std::filesystem::path& path, const std::vector<RoundtripGroup>& expected);

// Test seam: called after the temporary file is written, before it is checked and moved.
using BeforeFinalChecksHook = void (*)(const std::filesystem::path& temp_path);
void set_before_final_checks_hook(BeforeFinalChecksHook hook);

}  // namespace detail

}  // namespace brimvale
