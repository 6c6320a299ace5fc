/*
 * Provides case conversion with ASCII fast paths and ICU for other text. map_case first sanitizes
 * its input, then calls an ICU UTF-8 case function with an estimated buffer and retries once with
 * the size ICU reports. utf8_sanitize replaces ill-formed sequences with a fixed replacement, and
 * utf8_length counts code points by their lead bytes.
 */
#include "brimvale/util/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "brimvale/util/errors.h"

namespace brimvale {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view utf8, CaseFunction function, uint32_t options) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", options, &status);
  if (U_FAILURE(status)) throw ValueError("Unicode case mapping is unavailable");
  const std::string source = utf8_sanitize(utf8);
  // The first buffer is a guess of three output bytes per input byte plus four. On overflow ICU
  // returns the length it needs.
  std::string out(source.size() * 3 + 4, '\0');
  // Reset because ICU functions do nothing when handed a status that already shows failure.
  status = U_ZERO_ERROR;
  int32_t length = function(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                            static_cast<int32_t>(source.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = function(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                      static_cast<int32_t>(source.size()), &status);
  }
  // Closed before any throw below, so the case map is released on every path.
  ucasemap_close(map);
  if (U_FAILURE(status)) throw ValueError("Unicode case mapping failed");
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

// Only a-z change. Bytes from 0x80 up are untouched, so UTF-8 text keeps its multi-byte sequences.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_upper(std::string_view utf8) {
  // Pure ASCII skips opening an ICU case map.
  if (is_ascii(utf8)) return ascii_upper(utf8);
  return map_case(utf8, ucasemap_utf8ToUpper, U_FOLD_CASE_DEFAULT);
}

std::string unicode_lower(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  return map_case(utf8, ucasemap_utf8ToLower, U_FOLD_CASE_DEFAULT);
}

std::string unicode_casefold(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  return map_case(
      utf8,
      [](const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
         UErrorCode* status) { return ucasemap_utf8FoldCase(map, dest, capacity, src, length, status); },
      U_FOLD_CASE_DEFAULT);
}

std::string utf8_sanitize(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one sequence, or past an ill-formed prefix, and sets c negative when
    // the bytes are ill-formed. For example, "a\xFFb" becomes a, the three-byte replacement, then
    // b.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + begin, static_cast<size_t>(i - begin));
    }
  }
  return out;
}

size_t utf8_length(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace brimvale
