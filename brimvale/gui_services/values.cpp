/*
 * Number readers for the review model. Text numbers are trimmed, may take one sign, and must be
 * consumed whole; any failure gives an empty optional, which the value_or variants turn into 0.0.
 * The JSON readers take either a JSON number or a text, and texts go through the same parsers.
 */
#include "brimvale/gui_services/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "brimvale/util/text.h"

namespace brimvale::detail {

std::optional<int> parse_integer(std::string_view text) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Capping at INT_MAX + 1 keeps long long from overflowing on long digit runs while still
    // letting "-2147483648" through; "2147483648" passes this loop but fails the range check
    // below.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<double> parse_optional_number(std::string_view text) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // std::from_chars takes no leading '+', so the sign is removed by hand, and a second sign
  // ("+-3") is refused here.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() && error != std::errc::result_out_of_range) return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

double parse_number(std::string_view text) { return parse_optional_number(text).value_or(0.0); }

const Json& json_member(const Json& object, std::string_view key) {
  // A static null lets a missing member be returned by a reference that outlives the call.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it == object.end() ? null_value : *it;
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_dump_compact(value);
}

std::optional<int> json_integer(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    // Fractions are cut toward zero (3.9 gives 3, -3.9 gives -3), and NaN, infinities and values
    // outside int are absent. The text "3.0" is refused by parse_integer, whereas the number 3.0
    // is accepted.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(d);
  }
  if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> json_optional_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_optional_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

double json_number(const Json& value) { return json_optional_number(value).value_or(0.0); }

}  // namespace brimvale::detail
