/*
 * Computes the Ratcliff/Obershelp ratio over code points. The UTF-8 text is first decoded
 * leniently. Then each pending pair of ranges gives up its longest common block: the block's
 * length is added, and the ranges left and right of it are stacked until no pair shares a
 * character.
 */
#include "brimvale/util/gestalt.h"

#include <string>
#include <vector>

namespace brimvale {
namespace {

std::u32string decode_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = lead;
    if (lead >= 0xF0) { extra = 3; cp = lead & 0x07; }
    else if (lead >= 0xE0) { extra = 2; cp = lead & 0x0F; }
    else if (lead >= 0xC0) { extra = 1; cp = lead & 0x1F; }
    // A lead byte whose sequence would run past the end, such as 0xE2 as the last byte, becomes a
    // code point of its own. Continuation bytes are not checked; only their low six bits are
    // taken.
    if (i + static_cast<size_t>(extra) >= text.size()) {
      extra = 0;  // truncated sequence: the byte counts on its own
      cp = lead;
    }
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

struct Span {
  size_t a_lo, a_hi, b_lo, b_hi;
};

// Sum of matching-block sizes, iteratively over the pending ranges.
size_t matching_characters(const std::u32string& a, const std::u32string& b) {
  size_t total = 0;
  std::vector<Span> pending{{0, a.size(), 0, b.size()}};
  // Two rows of the common-suffix table, sized once for all of b. previous is zeroed for each
  // span, and current is written before it is read.
  std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
  while (!pending.empty()) {
    const Span s = pending.back();
    pending.pop_back();
    if (s.a_lo >= s.a_hi || s.b_lo >= s.b_hi) continue;
    size_t best_i = s.a_lo, best_j = s.b_lo, best_k = 0;
    std::fill(previous.begin(), previous.end(), 0);
    for (size_t i = s.a_lo; i < s.a_hi; ++i) {
      for (size_t j = s.b_lo; j < s.b_hi; ++j) {
        // Worked: a="xab", b="ab" gives k=1 at i=1, j=0, then k=2 at i=2, j=1. So best_i=1,
        // best_j=0 and best_k=2.
        const size_t k = a[i] == b[j] ? (j > s.b_lo ? previous[j - 1] : 0) + 1 : 0;
        current[j] = k;
        // Strictly longer only: the first found (earliest end in a, then in b) wins,
        // and for equal lengths an earlier end is an earlier start.
        if (k > best_k) {
          best_k = k;
          best_i = i + 1 - k;
          best_j = j + 1 - k;
        }
      }
      std::swap(previous, current);
    }
    if (best_k == 0) continue;
    total += best_k;
    pending.push_back({s.a_lo, best_i, s.b_lo, best_j});
    pending.push_back({best_i + best_k, s.a_hi, best_j + best_k, s.b_hi});
  }
  return total;
}

}  // namespace

double gestalt_similarity(std::string_view a, std::string_view b) {
  const std::u32string ua = decode_code_points(a);
  const std::u32string ub = decode_code_points(b);
  const size_t total = ua.size() + ub.size();
  // Two empty texts count as equal instead of dividing by zero.
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matching_characters(ua, ub)) / static_cast<double>(total);
}

}  // namespace brimvale
