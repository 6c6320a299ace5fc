#pragma once
// JSON in the layout of the result and review files.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brimvale {

using Json = nlohmann::ordered_json;

// Pretty-printed JSON: two blanks per level, ": " after keys, "," ending every member but
// the last, [] and {} for empty containers, non-ASCII text as it is, reals as raw reals,
// non-finite reals as the bare words NaN, Infinity and -Infinity. Lines are joined with
// `newline`. No final line break.
std::string json_dump(const Json& value, std::string_view newline = "\n");

// The compact form: no blanks at all, ',' and ':' as separators, otherwise as json_dump.
std::string json_dump_compact(const Json& value);

// Reads one JSON document (leading byte-order mark refused, trailing whitespace allowed).
// Also accepts the bare NaN, Infinity and -Infinity that json_dump writes. Throws
// FormatError with the position of the first fault.
Json json_parse(std::string_view text);

}  // namespace brimvale
