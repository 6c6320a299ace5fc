/*
 * Turns the groups and QTC rows of a result bundle into what the two review tables show: cell
 * texts, row tags with their background colours, sort keys with a stable sort, and the searches
 * for the next row to review. Sorting computes each group's key once, pairs it with the group and
 * stable-sorts the pairs with key_less. Both searches take the current group's shown rows as
 * given, but re-filter every other group's details with filter_detail_rows, since only the current
 * group's rows are passed in. The Overview text and the time tooltips are built from the bundle
 * and a row, and no state is kept between calls.
 */
#include "brimvale/gui/review_logic.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

#include "brimvale/gui_services/filters.h"
#include "brimvale/qtc/qtc.h"
#include "brimvale/util/text.h"

namespace brimvale::gui {
namespace {

// A whole number as the group number of a header is written: blanks around it, an optional
// sign, digits with single underscores between them. Absent for anything else; a number too
// large for the key saturates, so it still sorts after every real group number.
std::optional<long long> parse_whole_number(std::string_view text) {
  // The sign is read after the blanks are stripped, so " -12 " gives -12; "- 3" fails because the
  // blank after the sign reaches the digit loop.
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // An underscore may only stand between digits: "1_000" gives 1000, while "_1" and "1_" fail here
  // and "1__0" fails in the loop.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  long long value = 0;
  bool saturated = false;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      // value * 10 + digit stays within LLONG_MAX exactly when value <= (LLONG_MAX - digit) / 10
      // in integer division, so the check comes before the multiplication. After saturation, later
      // characters are still validated but no longer added.
      if (value > (LLONG_MAX - (c - '0')) / 10) saturated = true;
      if (!saturated) value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  // A saturated negative number becomes -LLONG_MAX, which is representable, so it sorts before
  // every real group number.
  if (saturated) value = LLONG_MAX;
  return negative ? -value : value;
}

// The first `count` code points of UTF-8 text starting at code point `first`.
std::string utf8_slice(std::string_view text, size_t first, size_t count) {
  size_t index = 0;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    // The length comes from the lead byte alone, so a stray continuation byte (0x80..0xBF) counts
    // as a code point of its own.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    // A sequence cut off at the end of the text is shortened, so substr never reaches past the
    // text.
    length = std::min(length, text.size() - i);
    // Characters 5 to 15 of "YYYY-MM-DD hh:mm:ss" give "MM-DD hh:mm", which group_time_text then
    // turns into "MM.DD hh:mm".
    if (index >= first && index < first + count) out.append(text.substr(i, length));
    ++index;
    i += length;
  }
  return out;
}

std::string or_dash(const std::string& text) { return text.empty() ? std::string(MISSING_SIDE) : text; }

// Total order of the completeness key: a value that is no number sorts first instead of
// breaking the sort.
bool key_less(const GroupSortValue& a, const GroupSortValue& b) {
  // A double key implies a double on the other side, because each column yields one kind of key;
  // std::get would throw on a mix. NaN compares below every number and equal to another NaN, which
  // keeps the order a strict weak ordering.
  if (const auto* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    if (std::isnan(*x)) return !std::isnan(y);
    return !std::isnan(y) && *x < y;
  }
  return a < b;
}

// The items after `current`, then, wrapping around, those before it; all items when
// `current` is not among them.
template <typename T>
std::vector<T> after_wrapping(const std::vector<T>& items, const T& current) {
  // With [A, B, C, D] and current C the result is [D, A, B]; the current item itself is never
  // included.
  const auto at = std::find(items.begin(), items.end(), current);
  if (at == items.end()) return items;
  std::vector<T> order(at + 1, items.end());
  order.insert(order.end(), items.begin(), at);
  return order;
}

bool is_open_reviewable(const DetailRow& row) {
  return row.reviewable() && row.review_status == REVIEW_STATUS_OPEN;
}

}  // namespace

std::string_view group_row_tag(std::string_view group_status) {
  if (group_status == "QTC_AUDIO_ERKANNT") return "complete";
  if (group_status == "QTC_AUDIO_PARTIAL") return "partial";
  if (group_status == "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN") return "neutral";
  return "problem";
}

std::string_view detail_row_tag(std::string_view comparison_status) {
  if (comparison_status == "OK") return "OK";
  if (comparison_status == "AUDIO_UNSICHER") return "AUDIO_UNSICHER";
  return "problem";
}

std::string_view tag_background(std::string_view tag) {
  if (tag == "complete" || tag == "OK") return "#e8f3ea";
  if (tag == "partial" || tag == "AUDIO_UNSICHER") return "#fff5d9";
  if (tag == "neutral") return "#f2f2f2";
  return "#fbe7e7";
}

GroupSortValue _group_sort_value(const GroupRecord& group, std::string_view column) {
  if (column == "header") {
    // Only the text before the first '/' counts, and '?' becomes '9', so "1?/10" sorts as 19; a
    // header that does not parse sorts as 9999.
    std::string number = group.header.substr(0, group.header.find('/'));
    std::replace(number.begin(), number.end(), '?', '9');
    return parse_whole_number(number).value_or(9999);
  }
  if (column == "time") return group.recorded_at;
  if (column == "filename") return group.filename;
  if (column == "status") return group.status;
  if (column == "recognized") return static_cast<long long>(group.recognized);
  // A group without an expected count sorts as 999.
  if (column == "expected") return static_cast<long long>(group.expected.value_or(999));
  if (column == "completeness") return group.completeness;
  // An unknown column name, INITIAL_SORT_COLUMN among them, sorts by manual position; a missing or
  // zero position becomes 9999, after every positioned group.
  const int position = group.manual_position.value_or(0);
  return static_cast<long long>(position == 0 ? 9999 : position);
}

std::vector<GroupRecordPtr> sort_group_list(std::vector<GroupRecordPtr> groups, std::string_view column,
                                            bool reverse) {
  std::vector<std::pair<GroupSortValue, GroupRecordPtr>> keyed;
  keyed.reserve(groups.size());
  // The groups are moved out into the pairs and moved back after the sort, so each pointer is held
  // exactly once.
  for (auto& group : groups) keyed.emplace_back(_group_sort_value(*group, column), std::move(group));
  // A stable sort with the comparison turned around keeps equal keys in their given order
  // also when descending (reversing an ascending sort would reverse the ties too).
  if (reverse)
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return key_less(b.first, a.first); });
  else
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  groups.clear();
  for (auto& [key, group] : keyed) groups.push_back(std::move(group));
  return groups;
}

std::string group_time_text(std::string_view recorded_at) {
  if (recorded_at.empty()) return std::string(MISSING_SIDE);
  std::string text = utf8_slice(recorded_at, 5, 11);
  std::replace(text.begin(), text.end(), '-', '.');
  return text;
}

std::string completeness_text(double completeness) {
  // With 0.125 the product 12.5 becomes 12, not 13.
  const double percent = std::nearbyint(completeness * 100.0);  // ties to even in the default mode
  // NaN, infinity and magnitudes beyond 1e15 show the dash, which also keeps the cast to long long
  // in range.
  if (!std::isfinite(percent) || std::fabs(percent) > 1e15) return std::string(MISSING_SIDE);
  return fmt::format("{}%", static_cast<long long>(percent));
}

std::array<std::string, 7> group_row_texts(const GroupRecord& group) {
  return {group.header,
          group_time_text(group.recorded_at),
          or_dash(group.filename),
          status_label(group.status),
          std::to_string(group.recognized),
          group.expected ? std::to_string(*group.expected) : "?",
          completeness_text(group.completeness)};
}

std::array<std::string, 7> detail_row_texts(const DetailRow& row, int number) {
  // A row that is not reviewable shows the dash instead of a review label.
  return {std::to_string(number),
          row.audio,
          row.manual,
          or_dash(row.corrected),
          comparison_label(row.status),
          row.reviewable() ? review_label(row.review_status) : std::string(MISSING_SIDE),
          or_dash(row.note)};
}

std::string detail_title_text(const GroupRecord& group) {
  return fmt::format("QTC {} \u2013 {} \u2013 {}", group.header, status_label(group.status),
                     group.filename.empty() ? std::string("no WAV") : group.filename);
}

std::optional<ReviewPick> _next_visible_unconfirmed_target(const GroupRecordPtr& current_group,
                                                           const DetailRowPtr& current_row,
                                                           const std::vector<DetailRowPtr>& shown_rows,
                                                           const std::vector<GroupRecordPtr>& shown_groups,
                                                           std::string_view comparison_filter,
                                                           std::string_view review_filter) {
  // With no current group nothing is searched, whereas _next_row_to_check then starts at the first
  // shown group.
  if (!current_group) return std::nullopt;
  // Wrapping means rows before the current one are searched too, and the current row is skipped; a
  // current row that is not shown makes all shown rows candidates.
  for (const auto& row : after_wrapping(shown_rows, current_row))
    if (is_open_reviewable(*row)) return ReviewPick{current_group, row};
  for (const auto& group : after_wrapping(shown_groups, current_group)) {
    if (group == current_group) continue;
    // Other groups are searched from their first filtered row, in detail order.
    for (const auto& row : filter_detail_rows(group->details, comparison_filter, review_filter))
      if (is_open_reviewable(*row)) return ReviewPick{group, row};
  }
  return std::nullopt;
}

bool needs_a_look(const DetailRow& row) { return is_open_reviewable(row) && row.status != "OK"; }

std::optional<ReviewPick> _next_row_to_check(const GroupRecordPtr& current_group,
                                             const DetailRowPtr& current_row,
                                             const std::vector<DetailRowPtr>& shown_rows,
                                             const std::vector<GroupRecordPtr>& shown_groups,
                                             std::string_view comparison_filter,
                                             std::string_view review_filter) {
  auto first_in = [](auto begin, auto end) {
    const auto found = std::find_if(begin, end, [](const DetailRowPtr& row) { return needs_a_look(*row); });
    return found == end ? DetailRowPtr() : *found;
  };
  // Without a current group there are no shown rows of it to search before or after.
  const auto at = std::find(shown_rows.begin(), shown_rows.end(), current_row);
  if (current_group) {
    const auto after = at == shown_rows.end() ? shown_rows.begin() : at + 1;
    if (DetailRowPtr row = first_in(after, shown_rows.end())) return ReviewPick{current_group, row};
  }
  // With a null current group, after_wrapping finds no match and returns every shown group.
  for (const auto& group : after_wrapping(shown_groups, current_group)) {
    if (group == current_group) continue;
    const auto rows = filter_detail_rows(group->details, comparison_filter, review_filter);
    if (DetailRowPtr row = first_in(rows.begin(), rows.end())) return ReviewPick{group, row};
  }
  if (current_group)
    if (DetailRowPtr row = first_in(shown_rows.begin(), at)) return ReviewPick{current_group, row};
  return std::nullopt;
}

namespace {

// "HHMM" of four digits that is no time of day: hours above 23 or minutes above 59.
bool is_impossible_time(std::string_view qtc_text) {
  // Only the text up to the first blank is checked, and only when it is exactly four digits; "2561
  // ..." warns because its hours exceed 23, while "95" or "12a4" never warn.
  const std::string_view time = qtc_text.substr(0, qtc_text.find(' '));
  return time.size() == 4 && time.find_first_not_of("0123456789") == std::string_view::npos &&
         !plausible_time(time);
}

}  // namespace

std::string invalid_time_warnings(const DetailRow& row) {
  std::string text;
  const std::pair<std::string_view, const std::string*> sides[] = {
      {"AUDIO", &row.audio}, {"original QTC", &row.manual}, {"CORRECTED", &row.corrected}};
  for (const auto& [label, value] : sides) {
    if (!is_impossible_time(*value)) continue;
    if (!text.empty()) text += '\n';
    // Just the four digits are quoted, not the rest of the side's text.
    text += fmt::format("{}: {} is not a valid UTC time (0000 to 2359).", label, value->substr(0, 4));
  }
  return text;
}

std::string overview_summary_text(const ResultBundle& bundle) {
  std::string text = bundle.summary.as_text();
  // The heading goes right after the newline that precedes the first comparison label, so it gets
  // a line of its own above the counts; without that line nothing is inserted.
  const std::string first_count = fmt::format("\n{}: ", COMPARISON_LABELS.front().second);
  if (const size_t at = text.find(first_count); at != std::string::npos)
    text.insert(at + 1, "Compared QTC rows (groups with a recording):\n");
  int unrecorded = 0;
  // Only groups without a filename count, and only their rows with status FEHLT_AUDIO, which the
  // comparison counts above leave out.
  for (const auto& group : bundle.groups)
    if (group->filename.empty())
      unrecorded += static_cast<int>(
          std::count_if(group->details.begin(), group->details.end(),
                        [](const DetailRowPtr& row) { return row->status == "FEHLT_AUDIO"; }));
  text += fmt::format("\nLogged QTC rows of groups without a recording: {} (shown as \"{}\" in QTC rows)",
                      unrecorded, comparison_label("FEHLT_AUDIO"));
  return text;
}

void reapply_current_review_file(ResultBundle& bundle) { detail::reload_review_decisions(bundle); }

}  // namespace brimvale::gui
