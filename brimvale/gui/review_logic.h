#pragma once
// What the two review tables show and in which order, free of any widget: column keys, labels,
// row tags, the group sort keys and their stable sort, the cell texts, the search for the next
// open row, and the re-application of the review file to a bundle that an analysis delivers.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brimvale/gui/constants.h"
#include "brimvale/gui_services/bundle.h"

namespace brimvale::gui {

inline constexpr std::array<std::string_view, 7> GROUP_COLUMNS = {
    "header", "time", "filename", "status", "recognized", "expected", "completeness"};
inline constexpr std::array<std::string_view, 7> DETAIL_COLUMNS = {
    "index", "audio", "manual", "corrected", "status", "review_status", "note"};

// The initial sort column of the group table: the order of the contest log.
inline constexpr std::string_view INITIAL_SORT_COLUMN = "manual_position";

// Row tags and their colours.
std::string_view group_row_tag(std::string_view group_status);
std::string_view detail_row_tag(std::string_view comparison_status);
inline constexpr std::string_view EDITED_TAG = "edited";
// Background colour of a tag of either table ("#rrggbb").
std::string_view tag_background(std::string_view tag);
inline constexpr std::string_view EDITED_FOREGROUND = "#17365d";
inline constexpr int EDITED_POINT_SIZE = 9;
inline constexpr std::string_view CHECK_MARK_COLOR = "#16883c";
// Top-left pixels of the twelve 2 x 2 squares of the 16 x 16 check mark.
inline constexpr std::array<std::pair<int, int>, 12> CHECK_MARK_SQUARES = {
    {{2, 8}, {3, 9}, {4, 10}, {5, 11}, {6, 10}, {7, 9}, {8, 8}, {9, 7}, {10, 6}, {11, 5}, {12, 4}, {13, 3}}};

// Sort key of a group for a column; each column has one kind of key.
using GroupSortValue = std::variant<long long, double, std::string>;
GroupSortValue _group_sort_value(const GroupRecord& group, std::string_view column);

// The groups sorted by a column's key; equal keys keep the given order in both directions.
std::vector<GroupRecordPtr> sort_group_list(std::vector<GroupRecordPtr> groups, std::string_view column,
                                            bool reverse);

// Cell texts of the group table.
std::string group_time_text(std::string_view recorded_at);
std::string completeness_text(double completeness);
// The seven texts of a group row, in the order of GROUP_COLUMNS.
std::array<std::string, 7> group_row_texts(const GroupRecord& group);
// The seven texts of a QTC row, in the order of DETAIL_COLUMNS; `number` is the row's place in
// its group counted from 1 before any filter.
std::array<std::string, 7> detail_row_texts(const DetailRow& row, int number);
// "QTC {header} – {status label} – {filename or "no WAV"}".
std::string detail_title_text(const GroupRecord& group);

// A QTC row and the group it is shown in.
struct ReviewPick {
  GroupRecordPtr group;
  DetailRowPtr row;
};

// The next open reviewable row the operator can see: first in the shown rows of the current
// group after the current row (wrapping around), then in the shown groups after the current
// one (wrapping around), each filtered by the two row filters.
std::optional<ReviewPick> _next_visible_unconfirmed_target(const GroupRecordPtr& current_group,
                                                           const DetailRowPtr& current_row,
                                                           const std::vector<DetailRowPtr>& shown_rows,
                                                           const std::vector<GroupRecordPtr>& shown_groups,
                                                           std::string_view comparison_filter,
                                                           std::string_view review_filter);

// Letter keys of the QTC rows table besides c (confirm), lower case only.
inline constexpr std::string_view ROW_KEY_USE_AUDIO = "a";
inline constexpr std::string_view ROW_KEY_USE_ORIGINAL_QTC = "o";
inline constexpr std::string_view ROW_KEY_NOTE = "n";

// A row that needs a look: reviewable, open, and not an exact match of the two sides.
bool needs_a_look(const DetailRow& row);

// The next row that needs a look, in reading order: the shown rows of the current group after
// the current row, then the shown groups after the current one (wrapping around), each
// filtered by the two row filters, and last the shown rows of the current group before the
// current row. Without a current group the search starts at the first shown group.
std::optional<ReviewPick> _next_row_to_check(const GroupRecordPtr& current_group,
                                             const DetailRowPtr& current_row,
                                             const std::vector<DetailRowPtr>& shown_rows,
                                             const std::vector<GroupRecordPtr>& shown_groups,
                                             std::string_view comparison_filter,
                                             std::string_view review_filter);

// Warnings for a row's tooltip, one line per side (AUDIO, original QTC, CORRECTED) whose time
// is four digits but no time of day in UTC, such as 2561; empty when there is none. The
// validation of a correction accepts any four digits.
std::string invalid_time_warnings(const DetailRow& row);

// The Overview text of a bundle: the summary with its comparison counts named as the counts of
// the compared rows, and the logged rows of groups without recording, which the QTC rows tab
// shows as "Missing audio" but no comparison counted.
std::string overview_summary_text(const ResultBundle& bundle);

// Sets every row's review fields back to "no decision" and applies the folder's review file
// as it stands now. An analysis reads the file once near its end; decisions the operator saved
// after that read would otherwise be missing from the delivered bundle and overwritten by the
// save that follows its adoption. A failure to read the file propagates and leaves the bundle
// as it was delivered.
void reapply_current_review_file(ResultBundle& bundle);

}  // namespace brimvale::gui
