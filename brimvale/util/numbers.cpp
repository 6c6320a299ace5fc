/*
 * Turns doubles into text and rounded values through std::to_chars. fixed_text prints a set count
 * of decimals, and round_to rounds by printing that text and reading it back. raw_real lays out
 * the shortest round-trip digits in the scripting form, and raw_real_json changes only the words
 * for non-finite values.
 */
#include "brimvale/util/numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace brimvale {

std::string fixed_text(double value, int decimals) {
  // std::to_chars rounds the exact binary value correctly, exact ties to even.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer.data(), end);
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fixed_text(value, decimals);
  double result = 0.0;
  // Reading the fixed text back gives the double nearest that decimal: 2.675 at 2 places prints
  // "2.67" and returns 2.67.
  std::from_chars(text.data(), text.data() + text.size(), result);
  // Keep the sign of a value that rounds to zero, as the exact rounding does.
  if (result == 0.0) return std::signbit(value) ? -0.0 : 0.0;
  return result;
}

std::string raw_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, then laid out like repr().
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<size_t>(end - buffer.data()));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // atoi takes the sign of the exponent text, so "+16" gives 16 and "-05" gives -5.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out = negative ? "-" : "";
  // 1e-05 has exponent -5 and gives "1e-05"; 1.5e16 has digits "15" and gives "1.5e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  // For 0.0512 the digits are "512" at exponent -2, which gives "0." plus one zero plus "512".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // For 12.0 the digits are "12", int_len 2, giving "12.0"; 3.14 has digits "314", int_len 1,
  // giving "3.14".
  const size_t int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

std::string raw_real_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return raw_real(value);
}

}  // namespace brimvale
