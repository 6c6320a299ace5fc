// Field rules for one token of decoded QTC traffic.
#include <algorithm>

#include "brimvale/qtc/qtc.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }
// True for exactly the letters cut_number_digit maps: T, O, A, U, V, E, G, D and N.
bool is_cut_letter(char c) { return cut_number_digit(c) != 0; }
bool is_call_char(char c) { return is_letter(c) || is_digit(c) || c == '/' || c == '?'; }

size_t count_of(std::string_view text, char wanted) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), wanted));
}

// Keeps each character not listed in removed, in order; for example without("K?1/A", "?/") gives
// "K1A".
std::string without(std::string_view text, std::string_view removed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (removed.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

// A token made only of digits and cut letters could be a number sent in cut form; it
// passes as a call only with this shape.
bool has_call_shape(std::string_view value, std::string_view certain) {
  size_t letters = 0, digits = 0;
  for (char c : certain) {
    if (is_letter(c)) ++letters;
    if (is_digit(c)) ++digits;
  }
  // Needs at least four characters in all, and at least two letters and one digit that are not '?'
  // or '/'.
  if (value.size() < 4 || letters < 2 || digits < 1) return false;
  // A '?' anywhere or a leading digit is enough; otherwise a digit must sit strictly between the
  // first and last letter: "EA5N" passes, "EA55" fails.
  if (value.find('?') != std::string_view::npos || is_digit(certain.front())) return true;
  const size_t first_letter = certain.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const size_t last_letter = certain.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  for (size_t i = first_letter + 1; i < last_letter; ++i)
    if (is_digit(certain[i])) return true;
  return false;
}

}  // namespace

const Regex& token_pattern() {
  static const Regex pattern{TOKEN};
  return pattern;
}

// Both patterns are built on the first call whatever the flag, then reused.
const Regex& header_pattern(bool allow_rescue) {
  static const Regex rescue{HEADER};
  static const Regex legacy{LEGACY_HEADER};
  return allow_rescue ? rescue : legacy;
}

// Maps a letter that stands for a digit; no letter maps to 4 or 6, and 0 means the letter is not
// one of them.
char cut_number_digit(char letter) {
  switch (letter) {
    case 'T':
    case 'O':
      return '0';
    case 'A':
      return '1';
    case 'U':
      return '2';
    case 'V':
      return '3';
    case 'E':
      return '5';
    case 'G':
      return '7';
    case 'D':
      return '8';
    case 'N':
      return '9';
    default:
      return 0;
  }
}

// Empty text, or any character that is not a digit, '?' or a mapped letter, gives no value; "1TA?"
// becomes "101?".
std::optional<std::string> normalize_number(std::string_view value) {
  std::string text = unicode_upper(strip(value));
  if (text.empty()) return std::nullopt;
  for (char& c : text) {
    if (is_digit(c) || c == '?') continue;
    const char digit = cut_number_digit(c);
    if (digit == 0) return std::nullopt;
    c = digit;
  }
  return text;
}

bool plausible_time(std::string_view value) {
  if (value.size() != 4) return false;
  bool unknown = false;
  for (char c : value) {
    if (c == '?')
      unknown = true;
    else if (!is_digit(c))
      return false;
  }
  // A value with any '?' passes without the range check; otherwise "2360" fails on the minutes.
  if (unknown) return true;
  const int hours = (value[0] - '0') * 10 + (value[1] - '0');
  const int minutes = (value[2] - '0') * 10 + (value[3] - '0');
  return hours <= 23 && minutes <= 59;
}

bool plausible_call(std::string_view value, bool allow_cut_shape) {
  const std::string text = unicode_upper(strip(value));
  if (text.size() < 3) return false;
  // Checked after upper-casing, so any character outside A-Z, 0-9, '/' and '?' (non-ASCII
  // included) rejects the value.
  if (!std::all_of(text.begin(), text.end(), is_call_char)) return false;
  const std::string certain = without(text, "?/");
  const bool only_number_chars = !certain.empty() && std::all_of(certain.begin(), certain.end(), [](char c) {
    return is_digit(c) || is_cut_letter(c);
  });
  // A token of only digits and mapped letters is taken for a number, unless the caller allows the
  // cut shape and has_call_shape accepts it.
  if (only_number_chars && (!allow_cut_shape || !has_call_shape(text, certain))) return false;
  const bool has_letter = std::any_of(certain.begin(), certain.end(), is_letter);
  const bool has_digit = std::any_of(certain.begin(), certain.end(), is_digit);
  // A '?' can stand in for the missing digit, so "K?ABC" passes but "KABC" does not.
  return has_letter && (has_digit || text.find('?') != std::string::npos);
}

// Starts at 1 and subtracts penalties: "K1ABC123" loses 0.06 for its fourth digit and 0.3 for its
// trailing digit pair, scoring 0.64.
double call_quality(std::string_view value) {
  if (!plausible_call(value)) return 0.0;
  const std::string text = unicode_upper(value);
  const std::string certain = without(text, "?");
  const auto unknown = static_cast<double>(count_of(text, '?'));
  const auto length = static_cast<long>(certain.size());
  const auto slashes = static_cast<long>(count_of(text, '/'));
  const auto digits = static_cast<long>(std::count_if(text.begin(), text.end(), is_digit));
  double quality = 1.0;
  // The penalty for unknown characters is capped at 0.35, reached at four '?'.
  quality -= std::min(0.35, 0.1 * unknown);
  if (length - 12 > 0) quality -= 0.025 * static_cast<double>(length - 12);
  if (slashes - 1 > 0) quality -= 0.15 * static_cast<double>(slashes - 1);
  if (digits - 3 > 0) quality -= 0.06 * static_cast<double>(digits - 3);
  // A trailing run of two or more digits is the mark of a serial glued to the call.
  if (certain.size() >= 2 && is_digit(certain[certain.size() - 1]) && is_digit(certain[certain.size() - 2]))
    quality -= 0.3;
  // The floor keeps any plausible call above the 0.0 returned for an implausible one.
  return std::clamp(quality, 0.05, 1.0);
}

CallSerialSplit split_glued_call_serial(std::string_view call, std::string_view serial,
                                        bool allow_cut_shape) {
  CallSerialSplit unchanged{std::string(call), std::string(serial), false};
  // Only a serial read as "0" or "?" may be replaced from digits glued to the call.
  if (serial != "0" && serial != "?") return unchanged;
  const std::string text = unicode_upper(call);
  if (text.empty() || !is_digit(text.back())) return unchanged;
  size_t run_start = text.size();
  while (run_start > 0 && is_digit(text[run_start - 1])) --run_start;
  // A call of digits only has nothing left to split off.
  if (run_start == 0) return unchanged;
  // At most four trailing digits move: "K1ABC123" with serial "0" becomes "K1ABC" and "123", while
  // in "K1AB12345" the call keeps "K1AB1", which ends in a digit and is refused below.
  const size_t serial_length = std::min<size_t>(4, text.size() - run_start);
  std::string candidate_call = text.substr(0, text.size() - serial_length);
  std::string candidate_serial = text.substr(text.size() - serial_length);
  if (!plausible_call(candidate_call, allow_cut_shape)) return unchanged;
  const char last = candidate_call.back();
  if (!is_letter(last) && last != '?') return unchanged;
  // The split must strictly raise the quality; for "K1ABC123" it goes from 0.64 to 1.0.
  if (!(call_quality(candidate_call) > call_quality(call))) return unchanged;
  return {std::move(candidate_call), std::move(candidate_serial), true};
}

namespace detail {

std::string _normalize_header_number(std::string_view value) {
  std::string text = unicode_upper(value);
  std::string out;
  out.reserve(text.size());
  // One output character per input character, also for non-ASCII ones.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 to 0xBF continue a UTF-8 sequence and are dropped, so only each lead byte yields
    // its '?'.
    if (byte >= 0x80) {
      if ((byte & 0xC0) != 0x80) out.push_back('?');
      continue;
    }
    if (is_digit(c) || c == '?')
      out.push_back(c);
    else if (const char digit = cut_number_digit(c))
      out.push_back(digit);
    else
      out.push_back('?');
  }
  return out;
}

// Starts from base minus 0.1 per '?' across all three fields; time "1230", call "K1ABC", serial
// "5?" and base 0.9 give 0.8.
double _entry_confidence(std::string_view time, std::string_view call, std::string_view serial, double base) {
  const auto unknown = static_cast<double>(count_of(time, '?') + count_of(call, '?') + count_of(serial, '?'));
  double confidence = base - 0.1 * unknown;
  if (!plausible_time(time)) confidence -= 0.25;
  if (!plausible_call(call))
    confidence -= 0.25;
  else
    confidence -= 0.25 * (1.0 - call_quality(call));
  const bool serial_ok = !serial.empty() && std::all_of(serial.begin(), serial.end(),
                                                        [](char c) { return is_digit(c) || c == '?'; });
  if (!serial_ok) confidence -= 0.2;
  // The result is clamped to 0.05..0.99 and then passed through round_to with 3.
  return round_to(std::clamp(confidence, 0.05, 0.99), 3);
}

std::vector<std::string> _expand_glued_tokens(const std::vector<std::string>& tokens, bool allow_cut_shape) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    // Splits a token whose first four characters read as a plausible time (mapped letters allowed)
    // and whose rest is a plausible call: "TA30K1ABC" reads "0130" and becomes "TA30" and "K1ABC",
    // the time kept as sent.
    if (token.size() > 4) {
      const auto time = normalize_number(std::string_view(token).substr(0, 4));
      const std::string_view rest = std::string_view(token).substr(4);
      if (time && plausible_time(*time) && plausible_call(rest, allow_cut_shape)) {
        out.push_back(token.substr(0, 4));
        out.emplace_back(rest);
        continue;
      }
    }
    out.push_back(token);
  }
  return out;
}

// Any '?' or an out-of-range time gives no value; "2359" gives 1439.
std::optional<int> _minutes(std::string_view value) {
  if (value.find('?') != std::string_view::npos || !plausible_time(value)) return std::nullopt;
  return ((value[0] - '0') * 10 + (value[1] - '0')) * 60 + (value[2] - '0') * 10 + (value[3] - '0');
}

}  // namespace detail
}  // namespace brimvale
