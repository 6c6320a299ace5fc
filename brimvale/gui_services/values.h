#pragma once
// How the review model reads the values of the result files: forgiving conversions where an
// unreadable field counts as missing instead of stopping the load.
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/util/json.h"

namespace brimvale::detail {

// A whole decimal number ("12", " -3 "); absent for an empty or unreadable text ("3.0", "x").
std::optional<int> parse_integer(std::string_view text);
// A real number ("0.85", "1e-05", "nan"); absent for an empty or unreadable text.
std::optional<double> parse_optional_number(std::string_view text);
// The same with 0.0 for an empty or unreadable text.
double parse_number(std::string_view text);

// A member of an object; a null value when the object lacks it (or is no object).
const Json& json_member(const Json& object, std::string_view key);
// Text of a value: strings as they are, null as "", anything else in its JSON form.
std::string json_text(const Json& value);
// A whole number from a JSON number (fraction dropped) or a text; absent otherwise.
std::optional<int> json_integer(const Json& value);
// A real from a JSON number or a text; absent when missing or unreadable.
std::optional<double> json_optional_number(const Json& value);
double json_number(const Json& value);

}  // namespace brimvale::detail
