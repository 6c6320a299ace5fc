#pragma once
// Gestalt (Ratcliff/Obershelp) similarity of two texts, compared by Unicode code point.
#include <string_view>

namespace brimvale {

// 2*M / T: T is the sum of both lengths, M the characters in the matching blocks found
// by taking the longest common substring (earliest in `a`, then earliest in `b`) and
// recursing on both sides of it. No character is junk. Two empty texts give 1.0.
double gestalt_similarity(std::string_view a, std::string_view b);

}  // namespace brimvale
