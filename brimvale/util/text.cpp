/*
 * Gives ASCII-whitespace trimming and splitting that return views into the input, so the input
 * must outlive the results. Padding counts code points through utf8_length instead of bytes. Paths
 * are converted to and from UTF-8 through u8string. finish_report chains join, rstrip and
 * to_platform_newlines to give reports one uniform ending.
 */
#include "brimvale/util/text.h"

#include "brimvale/util/unicode.h"

namespace brimvale {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view lstrip(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

std::string_view rstrip(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && is_space(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

// Leading, trailing and repeated whitespace produce no empty fields. For example, " a  b " yields
// "a" and "b".
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

// For example, "é" at width 3 counts as one code point and gets two blanks, giving four bytes.
std::string ljust(std::string_view text, size_t width) {
  std::string out(text);
  const size_t length = utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string rjust(std::string_view text, size_t width) {
  const size_t length = utf8_length(text);
  std::string out = length < width ? std::string(width - length, ' ') : std::string();
  out += text;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Going through u8string makes the bytes be read as UTF-8, not in the narrow locale encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string_view platform_newline() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

std::string to_platform_newlines(std::string_view text) {
  // Where the newline is already LF, the text is returned unchanged.
  if (platform_newline() == "\n") return std::string(text);
  std::string out;
  for (char c : text) {
    if (c == '\n') out += platform_newline();
    else out += c;
  }
  return out;
}

// For example, lines {"a ", "", ""} join to "a \n\n", strip to "a", and end as "a" plus one line
// break.
std::string finish_report(const std::vector<std::string>& lines) {
  std::string text = join(lines, "\n");
  text.resize(rstrip(text).size());
  text += '\n';
  return to_platform_newlines(text);
}

}  // namespace brimvale
