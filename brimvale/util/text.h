#pragma once
// Small text helpers shared by the parsers and the report writers.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// Whitespace as the classic scripting languages see it in ASCII: blank, \t, \n, \v, \f, \r
// (and the information separators \x1c-\x1f).
bool is_space(char c);

std::string_view strip(std::string_view text);
std::string_view rstrip(std::string_view text);
std::string_view lstrip(std::string_view text);

// Fields separated by runs of whitespace; no empty fields.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Pads with blanks on the right up to `width` code points; never cuts.
std::string ljust(std::string_view text, size_t width);
std::string rjust(std::string_view text, size_t width);

// Joins with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The line break of text files on this platform (CR LF on Windows).
std::string_view platform_newline();

// A path from UTF-8 text (a command-line argument, a name in a file) and back. On Windows a
// path made from plain narrow text goes through the C locale and loses every other letter.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// A report from its lines: joined with line feeds, trailing whitespace of the whole text
// removed, one final line feed; line feeds then become the platform's line break.
std::string finish_report(const std::vector<std::string>& lines);

// Replaces every LF with the platform's line break.
std::string to_platform_newlines(std::string_view text);

}  // namespace brimvale
