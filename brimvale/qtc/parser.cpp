// QTC block parser: headers, entries, confidences, completeness and status.
#include <algorithm>
#include <map>

#include "brimvale/qtc/qtc.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

constexpr const char* kDamagedMarker = "DAMAGED_QTC_MARKER";
constexpr const char* kShortGroup = "SHORT_GROUP_COUNT_1";
constexpr const char* kCutNumberCall = "CUT_NUMBER_CALL_SHAPE";
constexpr const char* kLastLineAlone = "SINGLE_LAST_LINE";

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> tokens_between(const std::string& text, size_t start, size_t end) {
  std::vector<std::string> tokens;
  for (const auto& m : token_pattern().find_all(std::string_view(text).substr(start, end - start)))
    tokens.emplace_back(m.group());
  return tokens;
}

// The call, without "?" and "/", is written only in digits and cut-number letters.
bool is_cut_number_call(std::string_view call) {
  // The flag stays false for an empty call or one made only of "?" and "/", so such a call never
  // gets the cut-number rescue reason.
  bool any = false;
  for (char c : call) {
    if (c == '?' || c == '/') continue;
    if (!((c >= '0' && c <= '9') || cut_number_digit(c) != 0)) return false;
    any = true;
  }
  return any;
}

// The token's normalised time, when it is a plausible one.
std::optional<std::string> plausible_time_token(std::string_view token) {
  // Cut letters become digits before the check, so a time sent partly in cut letters still counts
  // as a time; a token that holds any other letter is never a time.
  auto time = normalize_number(token);
  if (time && plausible_time(*time)) return time;
  return std::nullopt;
}

}  // namespace

std::vector<BlockPtr> parse_qtc_blocks(std::string_view text, double base_confidence, bool allow_rescue,
                                       bool allow_last_line_alone) {
  // Header matches and token slices both index this one upper-cased copy, so the match offsets can
  // be passed straight to tokens_between.
  const std::string upper = unicode_upper(text);
  const auto headers = header_pattern(allow_rescue).find_all(upper);
  std::vector<BlockPtr> accepted;

  for (size_t k = 0; k < headers.size(); ++k) {
    const RegexMatch& match = headers[k];
    const std::string group = detail::_normalize_header_number(match.group("group"));
    const std::string count_text = detail::_normalize_header_number(match.group("count"));
    std::optional<int> count;
    // A count with "?" stays absent: the entries are then read without limit, and the header
    // confidence drops by 0.2.
    if (count_text.find('?') == std::string::npos) count = std::stoi(count_text);

    // Only the rescue pattern can match a marker other than "QTC", so in legacy mode no header is
    // ever damaged.
    const bool damaged = allow_rescue && match.group("marker") != "QTC";
    // A skipped header still ends the region of the header before it.
    if (damaged && !(all_digits(group) && count && *count >= 1 && *count <= 10)) continue;

    // The region ends at the next header match even when that header is skipped or rejected later,
    // so no token is read by two blocks.
    const size_t region_end = k + 1 < headers.size() ? headers[k + 1].start() : upper.size();
    const std::vector<std::string> tokens = tokens_between(upper, match.end(), region_end);
    // Entries of this region only, and at most `count` of them when the count is readable.
    auto entries = detail::_parse_entries(tokens, count, base_confidence, allow_rescue);
    // The recording ended after the group's first line: nothing after it holds a digit.
    const bool last_line_alone =
        allow_rescue && allow_last_line_alone && !damaged && k + 1 == headers.size() && count &&
        *count >= 2 && entries.size() == 1 && entries.front()->serial != "?" &&
        std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return has_digit(t); }) <= 3;

    // Penalties add up: base 0.85 with "?" in the group and a damaged marker gives 0.85 − 0.2 −
    // 0.18 = 0.47. That is below the 0.7 a one-entry block needs in _finalize_block.
    double header_confidence = base_confidence;
    if (group.find('?') != std::string::npos || !count) header_confidence -= 0.2;
    if (damaged) header_confidence -= 0.18;

    auto block = std::make_shared<QTCBlock>();
    block->group = group;
    block->count = count;
    block->entries = std::move(entries);
    // The index counts every header found, skipped ones included, so accepted blocks can have gaps
    // in block_index.
    block->block_index = static_cast<int>(k + 1);
    block->header_confidence = round_to(std::max(0.05, header_confidence), 3);
    block->explicit_header = true;
    if (damaged) block->rescue_reason = kDamagedMarker;
    if (last_line_alone) block->rescue_reason = kLastLineAlone;

    BlockPtr finished = detail::_finalize_block(block, allow_rescue);
    // A damaged block must reach 0.72, above the 0.68 status line, so every accepted damaged block
    // has the status "QTC_BLOCK".
    if (finished && (!damaged || finished->block_confidence >= 0.72)) accepted.push_back(finished);
  }

  // Only when no header yields a block, the whole text (header tokens included) is read as one
  // group with no count. It needs at least four entries, and its header confidence is the base
  // minus 0.25 (0.85 gives 0.6).
  if (accepted.empty()) {
    auto entries = detail::_parse_entries(tokens_between(upper, 0, upper.size()), std::nullopt,
                                          base_confidence, allow_rescue);
    if (entries.size() >= 4) {
      auto block = std::make_shared<QTCBlock>();
      block->group = "?";
      block->count = std::nullopt;
      block->entries = std::move(entries);
      block->block_index = 1;
      block->header_confidence = round_to(std::max(0.05, base_confidence - 0.25), 3);
      block->explicit_header = false;
      if (BlockPtr finished = detail::_finalize_block(block, allow_rescue)) accepted.push_back(finished);
    }
  }
  return accepted;
}

namespace detail {

std::vector<EntryPtr> _parse_entries(const std::vector<std::string>& tokens, std::optional<int> count,
                                     double base_confidence, bool allow_rescue) {
  // Glued time-call tokens are split first, so every position below indexes the expanded list, not
  // `tokens`.
  const std::vector<std::string> expanded = _expand_glued_tokens(tokens, allow_rescue);
  const size_t n = expanded.size();
  std::vector<EntryPtr> entries;
  size_t cursor = 0;
  // Reading stops once `count` entries exist; a count of 0 reads none.
  while (cursor < n && (!count || static_cast<long>(entries.size()) < *count)) {
    auto time = plausible_time_token(expanded[cursor]);
    if (!time) {
      ++cursor;
      continue;
    }
    size_t call_position = 0;
    bool found_call = false;
    // Only the three tokens after the time are searched, and the first plausible call wins; a time
    // with no call in reach is dropped and the scan moves one token on.
    for (size_t j = cursor + 1; j <= cursor + 3 && j < n; ++j) {
      if (plausible_call(expanded[j], allow_rescue)) {
        call_position = j;
        found_call = true;
        break;
      }
    }
    if (!found_call) {
      ++cursor;
      continue;
    }
    // The time of a line stands right before its call. A plausible time between the cursor and
    // the call means the cursor sits on the leftovers of a line the call rules rejected (a
    // cut-number call reads as a time, UA3A as 21:31, and so does a four-digit serial), so the
    // last such time is this line's; the tokens skipped are not used.
    for (size_t j = cursor + 1; j < call_position; ++j) {
      if (auto later = plausible_time_token(expanded[j])) time = std::move(later);
    }
    // The first number token after the call is the serial; a four-digit one qualifies too,
    // so a missing serial takes the next entry's time.
    std::string serial = "?";
    // When no serial is found, the position stays on the call, so the cursor resumes right after
    // the call.
    size_t serial_position = call_position;
    for (size_t j = call_position + 1; j <= call_position + 3 && j < n; ++j) {
      const auto number = normalize_number(expanded[j]);
      if (number && number->size() >= 1 && number->size() <= 4) {
        serial = *number;
        serial_position = j;
        break;
      }
    }
    // The split may move digits glued to the call into the serial. A repaired entry gains 0.04 up
    // to 0.97: 0.90 becomes 0.94, and 0.95 becomes 0.97.
    CallSerialSplit split = split_glued_call_serial(expanded[call_position], serial, allow_rescue);
    double confidence = _entry_confidence(*time, split.call, split.serial, base_confidence);
    if (split.repaired) confidence = round_to(std::min(0.97, confidence + 0.04), 3);

    auto entry = std::make_shared<QTCEntry>();
    entry->time = *time;
    entry->call = std::move(split.call);
    entry->serial = std::move(split.serial);
    entry->confidence = confidence;
    // 1-based index in reading order within this token list.
    entry->index = static_cast<int>(entries.size()) + 1;
    if (allow_rescue && is_cut_number_call(entry->call)) entry->rescue_reason = kCutNumberCall;
    entries.push_back(std::move(entry));
    // The cursor jumps past the serial (or past the call), so tokens between the time and the call
    // are never reread.
    cursor = std::max(serial_position + 1, cursor + 1);
  }
  return entries;
}

double _content_confidence(const std::vector<EntryPtr>& entries) {
  if (entries.empty()) return 0.0;
  const auto n = static_cast<double>(entries.size());

  double confidence_sum = 0.0;
  for (const auto& entry : entries) confidence_sum += entry->confidence;
  const double quality = confidence_sum / n;

  std::vector<int> minutes;
  // Times with "?" or implausible times take no part in the chronology score.
  for (const auto& entry : entries)
    if (auto value = _minutes(entry->time)) minutes.push_back(*value);
  // With fewer than two readable times, chronology takes the neutral value 0.35.
  double chronology = 0.35;
  if (minutes.size() >= 2) {
    // A step backwards in time counts as a step of almost a day.
    double score_sum = 0.0;
    // Worked example: 2350 then 0005 gives minutes 1430 and 5, and (5 − 1430) mod 1440 = 15, which
    // scores 1.0. A step from 1200 to 1150 gives 1390, which scores 0.
    for (size_t i = 1; i < minutes.size(); ++i) {
      const int step = ((minutes[i] - minutes[i - 1]) % 1440 + 1440) % 1440;
      score_sum += step <= 30 ? 1.0 : step <= 120 ? 0.5 : 0.0;
    }
    chronology = score_sum / static_cast<double>(minutes.size() - 1);
  }

  std::map<std::string, int> occurrences;
  for (const auto& entry : entries) {
    // Dropping "?" makes calls that differ only in where "?" stands count as the same call.
    std::string call;
    for (char c : entry->call)
      if (c != '?') call.push_back(c);
    ++occurrences[call];
  }
  int most = 0;
  for (const auto& [call, times] : occurrences) most = std::max(most, times);
  const double diversity = static_cast<double>(occurrences.size()) / n;
  const double largest_repeat = static_cast<double>(most) / n;
  const double length_score = std::min(1.0, n / 5.0);

  // Example: five distinct calls with mean confidence 0.9 and steps of at most 30 minutes give
  // 0.405 + 0.25 + 0.2 + 0.1 = 0.955.
  double confidence = 0.45 * quality + 0.25 * chronology + 0.2 * diversity + 0.1 * length_score;
  // Example: five entries where one call appears three times give a repeat share of 0.6, so the
  // result is capped at 0.24.
  if (entries.size() >= 4) {
    // One call repeated over most lines is a stuck decode, not a QTC group.
    if (largest_repeat >= 0.6)
      confidence = std::min(confidence, 0.24);
    else if (largest_repeat >= 0.4)
      confidence = std::min(confidence, 0.38);
  }
  return round_to(std::clamp(confidence, 0.0, 0.99), 3);
}

BlockPtr _finalize_block(const BlockPtr& block, bool allow_short_group) {
  const size_t n = block->entries.size();
  block->content_confidence = _content_confidence(block->entries);
  // Example: count 5 with 3 entries gives 0.6. With no count or a count of 0, five entries count
  // as complete.
  const double completeness = block->count && *block->count != 0
                                  ? std::min(1.0, static_cast<double>(n) / static_cast<double>(*block->count))
                                  : std::min(1.0, static_cast<double>(n) / 5.0);
  block->completeness = round_to(completeness, 3);

  double minimum = 0.0;
  if (block->explicit_header) {
    // A header with fewer than two entries survives only with exactly one confident entry. That
    // entry needs a count of 1 or the SINGLE_LAST_LINE reason; zero entries are always rejected
    // here.
    if (n < 2) {
      const bool confident =
          n == 1 && block->header_confidence >= 0.7 && block->entries.front()->confidence >= 0.68;
      const bool short_group = allow_short_group && block->count == 1 && confident;
      const bool last_line_alone = allow_short_group && block->rescue_reason == kLastLineAlone && confident;
      if (!short_group && !last_line_alone) return nullptr;
      if (short_group) block->rescue_reason = kShortGroup;
    }
    // Example: header 0.85, content 0.8 and completeness 1.0 give 0.187 + 0.544 + 0.1 = 0.831.
    block->block_confidence =
        round_to(0.22 * block->header_confidence + 0.68 * block->content_confidence + 0.1 * completeness, 3);
    minimum = 0.42;
  } else {
    if (n < 4) return nullptr;
    // A headerless block must reach 0.68, so its content confidence must be at least about 0.756.
    block->block_confidence = round_to(0.9 * block->content_confidence, 3);
    minimum = 0.68;
  }
  if (n == 0 || block->block_confidence < minimum) return nullptr;

  // Entries are shared pointers, so capping them in an uncertain block changes the entries the
  // caller holds. Each is capped at 0.64 and at the block confidence.
  if (block->block_confidence >= 0.68) {
    block->status = "QTC_BLOCK";
  } else {
    block->status = "UNSICHERER_QTC_BLOCK";
    for (const auto& entry : block->entries)
      entry->confidence = std::min({entry->confidence, 0.64, block->block_confidence});
  }
  return block;
}

}  // namespace detail
}  // namespace brimvale
