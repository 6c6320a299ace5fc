#pragma once
// QTC recognition in decoded CW text: the field rules for one token (cut numbers, times,
// calls, entry confidence) and the block parser built on them.
//
// Every rule exists in two modes. Rescue mode (flag true, the default) also accepts a call
// written only in digits and cut-number letters when it has a call shape, a header whose
// "QTC" marker lost its first letter, and a single-line group of count 1; legacy mode
// (flag false) accepts none of these.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/models/models.h"
#include "brimvale/util/regex.h"

namespace brimvale {

// A token: a maximal run of upper-case ASCII letters, digits, "?" and "/".
inline constexpr std::string_view TOKEN = "[A-Z0-9?/]+";
// Marker, group "/" count. "QTC" is tried before the one-letter-plus-"TC" form.
inline constexpr std::string_view HEADER =
    R"((?P<marker>QTC|[A-Z?]TC)\s*(?P<group>[A-Z0-9?]{1,3})\s*/\s*(?P<count>[A-Z0-9?]{1,2}))";
inline constexpr std::string_view LEGACY_HEADER =
    R"((?P<marker>QTC)\s*(?P<group>[A-Z0-9?]{1,3})\s*/\s*(?P<count>[A-Z0-9?]{1,2}))";

// The patterns compiled once. Matches are found left to right without overlap and with
// backtracking; the texts searched are upper case already.
const Regex& token_pattern();
const Regex& header_pattern(bool allow_rescue);

// Digit sent as a cut-number letter (T O A U V E G D N), or 0 for any other character.
char cut_number_digit(char letter);

// Digits and "?" of the same length, cut letters turned into digits; absent when the
// trimmed value is empty or holds anything but digits, "?" and cut letters.
std::optional<std::string> normalize_number(std::string_view value);

// Four characters of digits and "?"; without "?" a real time 0000..2359.
bool plausible_time(std::string_view value);

// Whether a token can be a call sign (at least 3 call characters, a letter, and a digit or a
// "?"). A token made only of digits and cut letters needs a call shape and rescue mode.
bool plausible_call(std::string_view value, bool allow_cut_shape = true);

// 0.0 for an implausible call, else 0.05..1.0; lower for "?", long or multi-"/" calls, many
// digits and a trailing run of digits.
double call_quality(std::string_view value);

struct CallSerialSplit {
  std::string call;
  std::string serial;
  bool repaired = false;
};

// Moves a serial that was glued to the end of the call into a placeholder serial ("0" or
// "?") when that raises the call's quality; otherwise returns the inputs unchanged.
CallSerialSplit split_glued_call_serial(std::string_view call, std::string_view serial,
                                        bool allow_cut_shape = true);

// The QTC groups of one decoded text, in text order (possibly none). With
// `allow_last_line_alone` (extended decoding, rescue mode only) the last header followed by
// one confident line and nothing else with a digit, where the recording ended, is a block of
// one entry with the rescue reason "SINGLE_LAST_LINE".
std::vector<BlockPtr> parse_qtc_blocks(std::string_view text, double base_confidence = 0.85,
                                       bool allow_rescue = true, bool allow_last_line_alone = false);

namespace detail {

// Group or count text of a header: cut letters to digits, other non-digits to "?".
std::string _normalize_header_number(std::string_view value);

// Confidence of one entry, 0.05..0.99, three decimals.
double _entry_confidence(std::string_view time, std::string_view call, std::string_view serial, double base);

// Splits tokens of a plausible time glued to a plausible call into two tokens.
std::vector<std::string> _expand_glued_tokens(const std::vector<std::string>& tokens,
                                              bool allow_cut_shape = true);

// Minute of the day, absent for a time with "?" or an implausible one.
std::optional<int> _minutes(std::string_view value);

// Entries read from a token list; `count` limits how many are read.
std::vector<EntryPtr> _parse_entries(const std::vector<std::string>& tokens, std::optional<int> count,
                                     double base_confidence, bool allow_rescue = true);

// Confidence of the entries taken together, 0.0..0.99, three decimals.
double _content_confidence(const std::vector<EntryPtr>& entries);

// Completes the confidences, completeness and status of a parsed block; null when the block
// is rejected.
BlockPtr _finalize_block(const BlockPtr& block, bool allow_short_group = true);

}  // namespace detail
}  // namespace brimvale
