/*
 * Writes JSON values as text in two layouts and reads JSON text back into values. Writing walks
 * the value recursively: containers emit their punctuation and call back for each member, and
 * scalars share one writer, so both layouts escape strings identically. Reading is done by a
 * cursor over the input that moves only forward. It reports the first fault as a FormatError with
 * line, column and byte offset.
 */
#include "brimvale/util/json.h"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>

#include "brimvale/util/errors.h"
#include "brimvale/util/numbers.h"

namespace brimvale {
namespace {

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Kinds other than the six handled here, such as binary values, are written as null.
void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += raw_real_json(value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    default: out += "null"; break;
  }
}

// indent() writes the line break before each member and before the closing bracket. Worked:
// {"a":[1]} becomes {, newline, two blanks, "a": [, newline, four blanks, 1, newline, two blanks,
// ], newline, }. The output never begins or ends with a line break.
void append_pretty(std::string& out, const Json& value, int depth, std::string_view newline) {
  auto indent = [&](int level) {
    out += newline;
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    // ordered_json keeps insertion order, so members come out in the order they were set or read.
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      append_string(out, key);
      out += ": ";
      append_pretty(out, member, depth + 1, newline);
    }
    indent(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      append_pretty(out, item, depth + 1, newline);
    }
    indent(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

void append_compact(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      append_compact(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_compact(out, item);
    }
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

// A small recursive-descent reader; nlohmann's own parser refuses NaN and Infinity.
class Reader {
 public:
  // text_ is only a view: the caller's text must outlive the Reader. json_parse keeps it alive for
  // the whole call.
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole input must be one value: "1 2" stops with "Extra data" at char 2.
  Json document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw FormatError(fmt::format("{}: line {} column {} (char {})", what, line, column, pos_));
  }

  // Only these four bytes are skipped. A byte-order mark therefore stays in place and fails with
  // "Expecting value".
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Depth grows by one per container, and a value nested deeper than 512 is refused. "-Infinity"
  // is tried before numbers; otherwise its '-' would start a number and fail for lack of digits.
  Json parse_value(int depth) {
    if (depth > 512) fail("Nesting too deep");
    if (pos_ >= text_.size()) fail("Expecting value");
    const char c = text_[pos_];
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') return Json(parse_string());
    if (consume("null")) return Json(nullptr);
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("NaN")) return Json(std::nan(""));
    if (consume("Infinity")) return Json(INFINITY);
    if (consume("-Infinity")) return Json(-INFINITY);
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    // fail() is [[noreturn]], so no return is needed here.
    fail("Expecting value");
  }

  // Entered on '{'. After a ',' a quoted name must follow, so {"a":1,} fails with "Expecting
  // property name enclosed in double quotes".
  Json parse_object(int depth) {
    ++pos_;
    Json object = Json::object();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_space();
      object[key] = parse_value(depth + 1);  // a repeated key keeps its place, last value wins
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return object;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // Entered on '['. A trailing comma, as in [1,], makes parse_value meet ']' and fail with
  // "Expecting value".
  Json parse_array(int depth) {
    ++pos_;
    Json array = Json::array();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      skip_space();
      array.push_back(parse_value(depth + 1));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return array;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // Standard UTF-8 encoding. The largest value it receives comes from a surrogate pair, at most
  // 0x10FFFF, which fits the four-byte branch.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  unsigned parse_hex4() {
    if (pos_ + 4 > text_.size()) fail("Invalid \\uXXXX escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    return value;
  }

  std::string parse_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("Unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("Unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = parse_hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            const unsigned low = parse_hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A surrogate without its partner is no character; UTF-8 cannot hold it, so it
          // reads as U+FFFD and what is saved again can be read again.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        // Steps back so the reported position is the escape letter itself.
        default: --pos_; fail("Invalid \\escape");
      }
    }
  }

  // Follows the JSON number grammar: a lone 0 takes no further digits, so "01" ends after the 0
  // and the caller meets the 1. A token without fraction or exponent tries int64 first, then
  // uint64 for non-negative values, and falls back to double. 18446744073709551616, for example,
  // fits neither integer type.
  Json parse_number() {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      pos_ = start;
      fail("Expecting value");
    }
    bool is_real = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("Expecting digits after the decimal point");
      is_real = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("Expecting exponent digits");
      is_real = true;
    }
    const std::string token(text_.substr(start, pos_ - start));
    if (!is_real) {
      // strtoll sets errno only on a range error, so errno must be cleared beforehand for the test
      // to mean anything.
      errno = 0;
      char* end = nullptr;
      const long long value = std::strtoll(token.c_str(), &end, 10);
      if (errno == 0) return Json(static_cast<std::int64_t>(value));
      errno = 0;
      const unsigned long long big = std::strtoull(token.c_str(), &end, 10);
      // strtoull accepts a minus sign and negates the result without error. -9223372036854775809
      // would otherwise come back as a large unsigned number; here it falls through to strtod.
      if (errno == 0 && token[0] != '-') return Json(static_cast<std::uint64_t>(big));
    }
    // Reached by reals and by integers outside both integer ranges.
    return Json(std::strtod(token.c_str(), nullptr));
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string json_dump(const Json& value, std::string_view newline) {
  std::string out;
  // Starts at depth 0. `newline` is used only where indent() breaks a line.
  append_pretty(out, value, 0, newline);
  return out;
}

std::string json_dump_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// The temporary Reader lives until the end of this full expression, which is long enough for the
// returned value.
Json json_parse(std::string_view text) { return Reader(text).document(); }

}  // namespace brimvale
