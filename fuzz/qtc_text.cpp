// The QTC block parser and the field rules on decoded text, in both modes.
#include <algorithm>
#include <cmath>

#include "brimvale/qtc/qtc.h"
#include "fuzz/fuzz_support.h"

namespace {

// isfinite rejects NaN and the infinities; the range test then keeps values within 0..1.
bool is_confidence(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// In every mode, each block must be numbered from 1, carry one of the two statuses and hold at
// least one entry, and its entries must be numbered 1, 2, 3 in order with confidences in
// 0.05..0.99.
void check_blocks(const std::vector<brimvale::BlockPtr>& blocks) {
  for (const auto& block : blocks) {
    BRIMVALE_FUZZ_CHECK(block->block_index >= 1);
    BRIMVALE_FUZZ_CHECK(block->status == "QTC_BLOCK" || block->status == "UNSICHERER_QTC_BLOCK");
    BRIMVALE_FUZZ_CHECK(is_confidence(block->block_confidence) && is_confidence(block->header_confidence) &&
                        is_confidence(block->content_confidence) && is_confidence(block->completeness));
    BRIMVALE_FUZZ_CHECK(!block->entries.empty());
    for (size_t i = 0; i < block->entries.size(); ++i) {
      const auto& entry = *block->entries[i];
      BRIMVALE_FUZZ_CHECK(entry.index == static_cast<int>(i) + 1);
      BRIMVALE_FUZZ_CHECK(entry.confidence >= 0.05 && entry.confidence <= 0.99);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const std::string_view text = fuzz::as_text(data, size);
  // The same text is parsed with the third argument true and false, and once more with a fourth
  // argument, each time at 0.85.
  check_blocks(parse_qtc_blocks(text, 0.85, true));
  check_blocks(parse_qtc_blocks(text, 0.85, false));
  check_blocks(parse_qtc_blocks(text, 0.85, true, true));

  // The field rules on the tokens of the text.
  std::vector<std::string> tokens;
  // Splits at each space and drops empty pieces: "a  b " gives "a" and "b". Tabs and other
  // whitespace stay inside tokens.
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) tokens.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& token : tokens) {
    if (const auto number = normalize_number(token)) BRIMVALE_FUZZ_CHECK(!number->empty());
    const double quality = call_quality(token);
    BRIMVALE_FUZZ_CHECK(quality == 0.0 || (quality >= 0.05 && quality <= 1.0));
    // The score with the second argument true must never be below the score with it false.
    BRIMVALE_FUZZ_CHECK(plausible_call(token, false) <= plausible_call(token, true));
    // These calls are made only to find crashes; their results are not checked.
    split_glued_call_serial(token, "?");
    detail::_minutes(token);
    // Header numbers are matched ASCII text; one character each, one character out.
    const bool ascii = std::all_of(token.begin(), token.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) BRIMVALE_FUZZ_CHECK(detail::_normalize_header_number(token).size() == token.size());
  }
  // Expands glued tokens across the whole list, also only to find crashes.
  detail::_expand_glued_tokens(tokens, true);
  return 0;
}
