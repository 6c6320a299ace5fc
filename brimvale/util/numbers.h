#pragma once
// The three ways a number becomes text or a rounded value. Every writer uses these.
#include <string>

namespace brimvale {

// Rounds to `decimals` places: the decimal nearest to the exact double, ties to even
// (0.125 -> 0.12; 2.675 -> 2.67 because the stored double lies below the tie).
double round_to(double value, int decimals);

// Fixed-decimal text with exactly `decimals` digits after the point, rounded as round_to.
std::string fixed_text(double value, int decimals);

// The shortest text that reads back to the same double, in the classic scripting form:
// "12.0", "0.0512", "1e-05", "1.5e+16"; non-finite values as "nan", "inf", "-inf".
std::string raw_real(double value);

// The same, but non-finite values as the bare words JSON files use: NaN, Infinity, -Infinity.
std::string raw_real_json(double value);

}  // namespace brimvale
