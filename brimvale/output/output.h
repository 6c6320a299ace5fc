#pragma once
// The result files of an analysis run.
//
// Shared conventions: text reports are UTF-8 without byte-order mark, built from lines joined
// by line feeds, trailing whitespace of the whole text removed, one final line break, stored
// with the platform's line break. CSV files carry a byte-order mark, quote only where needed
// and end every row with CR LF. Fixed decimals round the exact double half to even; reals
// without a fixed form are written as raw reals ("12.0", "1e-05").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/models/models.h"
#include "brimvale/util/datetime.h"

namespace brimvale {

// "qtc_decode.txt", "qtc_decode.csv" and "qtc_decode.json", in this order.
void write_decode_outputs(const std::vector<RecordingPtr>& results,
                          const std::filesystem::path& output_dir);

// "qtc_compare.csv", then "qtc_compare.txt" (organised by the recordings in run order).
void write_compare_outputs(const std::vector<ComparisonRow>& rows,
                           const std::vector<RecordingPtr>& results,
                           const std::filesystem::path& output_dir);

// "qtc_groups.csv", "qtc_groups.txt", "manual_qtc_without_wav.txt" and
// "unmatched_audio_qtc.txt", in this order; always all four.
void write_group_outputs(const std::vector<GroupMatch>& matches,
                         const std::filesystem::path& output_dir);

// "audio_diagnostics.csv" and, in the folder "diagnostics" (always created), one text per
// recording whose result is doubtful.
void write_audio_diagnostics(const std::vector<RecordingPtr>& results,
                             const std::filesystem::path& output_dir);

// "2024-08-10 14:23:05", or "" when absent.
std::string _datetime_text(const std::optional<LocalDateTime>& value);

// "12/10" ("?" for an absent count), or "—" without a log group.
std::string _manual_header(const ManualGroupPtr& group);

namespace detail {
// A diagnostics value in its natural CSV form: raw real, integer, text, True/False, "" for
// null or a missing value.
std::string natural_form(const Json* value);
}  // namespace detail

}  // namespace brimvale
