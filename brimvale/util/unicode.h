#pragma once
// Unicode letter case of UTF-8 text (full mappings: "ß" upper-cases to "SS").
#include <string>
#include <string_view>

namespace brimvale {

std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);
// Full case folding, for comparisons that ignore case.
std::string unicode_casefold(std::string_view utf8);

// ASCII-only variants for text that is ASCII by construction (Morse text, codes).
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// Number of code points of valid UTF-8 text.
size_t utf8_length(std::string_view utf8);

}  // namespace brimvale
