// Entry audio positions: the header and entries of each parsed block found again among the
// timed words of the decode they came from.
#include "brimvale/timing/timing.h"

#include <algorithm>

#include "brimvale/qtc/qtc.h"
#include "brimvale/util/numbers.h"

namespace brimvale {
namespace {

using detail::TimedToken;

// The decoder lays its words out along the text in order; then the overlapping words of a
// range are found by binary search instead of a scan of all words for every token.
bool words_in_text_order(const std::vector<MorseWord>& words) {
  // Both starts and ends must be non-decreasing. span_of's binary search on text_end depends on
  // this. An empty or one-word list counts as ordered.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].text_start < words[i - 1].text_start || words[i].text_end < words[i - 1].text_end)
      return false;
  }
  return true;
}

// Gives the same span as _audio_span for ordered words, found by binary search. Example: with
// words [0,3) [4,7) [8,11) and a token at 4..7, partition_point skips [0,3) because 3 <= 4. The
// loop keeps [4,7) and stops at [8,11) because 8 is not below 7, so the span is the audio of the
// middle word.
std::optional<std::pair<double, double>> span_of(const std::vector<MorseWord>& words, size_t start,
                                                 size_t end, bool in_order) {
  // Without ordering, partition_point's precondition does not hold, so the linear scan is used.
  if (!in_order) return detail::_audio_span(words, start, end);
  const auto first = std::partition_point(words.begin(), words.end(), [start](const MorseWord& w) {
    return static_cast<long>(w.text_end) <= static_cast<long>(start);
  });
  auto last = words.end();
  for (auto it = first; it != words.end() && static_cast<long>(it->text_start) < static_cast<long>(end); ++it)
    last = it;
  // The first word ending after start already begins at or after end, so no word overlaps the
  // range.
  if (last == words.end()) return std::nullopt;
  return std::make_pair(first->audio_start_sec, last->audio_end_sec);
}

// Tokens of text[start, end) with their audio spans. Missing words, an empty range or a start past
// the text give no tokens, and end is clipped to the text. A token that overlaps no word is left
// out, so token indexes count only timed tokens.
std::vector<TimedToken> timed_tokens(const MorseDecode& decoded, size_t start, size_t end, bool in_order) {
  std::vector<TimedToken> tokens;
  const std::string_view text = decoded.text;
  if (!decoded.words || start >= end || start >= text.size()) return tokens;
  end = std::min(end, text.size());
  for (const auto& m : token_pattern().find_all(text.substr(start, end - start))) {
    // Match positions are relative to the substring, so start is added to make them offsets into
    // the whole text.
    const size_t token_start = start + m.start(), token_end = start + m.end();
    const auto span = span_of(*decoded.words, token_start, token_end, in_order);
    if (!span) continue;
    tokens.push_back({std::string(m.group()), token_start, token_end, span->first, span->second});
  }
  return tokens;
}

}  // namespace

namespace detail {

// Two half-open ranges overlap when each starts before the other ends. The span runs from the
// audio start of the first overlapping word to the audio end of the last one, in vector order.
std::optional<std::pair<double, double>> _audio_span(const std::vector<MorseWord>& words, size_t start,
                                                     size_t end) {
  const MorseWord* first = nullptr;
  const MorseWord* last = nullptr;
  for (const auto& word : words) {
    if (static_cast<long>(word.text_start) < static_cast<long>(end) &&
        static_cast<long>(word.text_end) > static_cast<long>(start)) {
      if (!first) first = &word;
      last = &word;
    }
  }
  if (!first) return std::nullopt;
  return std::make_pair(first->audio_start_sec, last->audio_end_sec);
}

std::vector<TimedToken> _tokens(const MorseDecode& decoded, size_t start, size_t end) {
  // Word order is checked once here, so every span lookup for the range can use the same search.
  return timed_tokens(decoded, start, end, decoded.words && words_in_text_order(*decoded.words));
}

// Example: with time "1234", "1234DL1ABC" gives "DL1ABC", provided normalize_number turns the
// first four characters into "1234". A token that is only the time also gives an empty string,
// which is why _is_time tests the whole value separately.
std::string _time_prefix(std::string_view value, std::string_view time) {
  if (value.size() < 4) return {};
  const auto number = normalize_number(value.substr(0, 4));
  if (!number || *number != time) return {};
  return std::string(value.substr(4));
}

bool _is_time(std::string_view value, std::string_view time) {
  const auto number = normalize_number(value);
  // True for a token that is just the time, or the time with text glued on after it.
  return (number && *number == time) || !_time_prefix(value, time).empty();
}

bool _call_token_matches(std::string_view value, const QTCEntry& entry) {
  if (value == entry.call) return true;
  // The token must be longer than the call and start with it. The rest must normalise to the
  // entry's serial, so the call alone followed by junk does not match.
  if (value.size() <= entry.call.size() || value.substr(0, entry.call.size()) != entry.call) return false;
  const auto serial = normalize_number(value.substr(entry.call.size()));
  return serial && *serial == entry.serial;
}

// The search tries every time token from cursor onward. The call is found in this order: glued
// onto the time token; then an exact call within the next 4 tokens; then any plausible call within
// the next 3. A time token with no call is skipped. The serial is taken from the call token, or
// looked for in up to 3 following tokens; when it is not found, the entry ends at the call.
std::optional<LocatedEntry> _locate_entry(const std::vector<TimedToken>& tokens, const QTCEntry& entry,
                                          size_t cursor) {
  const size_t n = tokens.size();
  for (size_t p = cursor; p < n; ++p) {
    if (!_is_time(tokens[p].value, entry.time)) continue;

    const std::string glued_call = _time_prefix(tokens[p].value, entry.time);
    std::optional<size_t> call_position;
    if (!glued_call.empty() && _call_token_matches(glued_call, entry)) call_position = p;
    for (size_t j = p + 1; !call_position && j <= p + 4 && j < n; ++j)
      if (_call_token_matches(tokens[j].value, entry)) call_position = j;
    for (size_t j = p + 1; !call_position && j <= p + 3 && j < n; ++j)
      if (plausible_call(tokens[j].value)) call_position = j;
    if (!call_position) continue;

    size_t end_position = *call_position;
    // When the call is glued to the time, the text after the time is used, not the whole token.
    const std::string_view call_value =
        *call_position == p ? std::string_view(glued_call) : std::string_view(tokens[*call_position].value);
    std::string_view glued_serial;
    // This only matches when call_value starts with the entry's call, so the substr that follows
    // stays in range. An exact call leaves glued_serial empty.
    if (call_value.substr(0, std::min(call_value.size(), entry.call.size())) == entry.call)
      glued_serial = call_value.substr(entry.call.size());
    bool serial_in_call = false;
    if (!glued_serial.empty()) {
      const auto number = normalize_number(glued_serial);
      serial_in_call = number && *number == entry.serial;
    }
    if (!serial_in_call) {
      for (size_t j = *call_position + 1; j <= *call_position + 3 && j < n; ++j) {
        const auto number = normalize_number(tokens[j].value);
        if (number && *number == entry.serial) {
          end_position = j;
          break;
        }
      }
    }
    // The audio runs from the start of the time token to the end of the last token that was
    // matched.
    return LocatedEntry{p, end_position, tokens[p].audio_start, tokens[end_position].audio_end};
  }
  return std::nullopt;
}

}  // namespace detail

void attach_audio_positions(const MorseDecode& decoded, const std::vector<BlockPtr>& blocks,
                            bool allow_rescue) {
  // Without words there is nothing to time, and every block keeps its existing fields.
  if (!decoded.words || decoded.words->empty()) return;
  const auto& words = *decoded.words;
  const bool in_order = words_in_text_order(words);
  // Headers are matched once over the whole text with the same rescue mode as the parse, so match
  // k-1 belongs to block_index k.
  const auto headers = header_pattern(allow_rescue).find_all(decoded.text);

  for (const auto& block : blocks) {
    size_t section_start = 0, section_end = decoded.text.size();
    std::vector<double> starts, ends;
    // A negative block_index is clamped to 0, which fails the index >= 1 test, so that block is
    // searched over the whole text.
    const auto index = static_cast<size_t>(std::max(block->block_index, 0));
    if (block->explicit_header && index >= 1 && index <= headers.size()) {
      const RegexMatch& header = headers[index - 1];
      section_start = header.end();
      // The section runs from the end of this header to the start of the next one, or to the end
      // of the text for the last header.
      section_end = index < headers.size() ? headers[index].start() : decoded.text.size();
      // The header span is rounded to 3 decimals and also counts toward the block's overall span.
      if (const auto span = span_of(words, header.start(), header.end(), in_order)) {
        block->header_audio_start_sec = round_to(span->first, 3);
        block->header_audio_end_sec = round_to(span->second, 3);
        starts.push_back(*block->header_audio_start_sec);
        ends.push_back(*block->header_audio_end_sec);
      }
    }

    const auto tokens = timed_tokens(decoded, section_start, section_end, in_order);
    // Each search starts after the previous located entry, so entries are matched in order and two
    // entries never share a time token.
    size_t cursor = 0;
    for (const auto& entry : block->entries) {
      const auto located = detail::_locate_entry(tokens, *entry, cursor);
      if (!located) continue;  // the next entry is searched from the same point
      entry->audio_start_sec = round_to(located->audio_start, 3);
      entry->audio_end_sec = round_to(located->audio_end, 3);
      cursor = located->end_position + 1;
    }
    // The block spans from the earliest to the latest of the header and every entry whose position
    // is set. This includes positions set before this call.
    for (const auto& entry : block->entries) {
      if (entry->audio_start_sec) starts.push_back(*entry->audio_start_sec);
      if (entry->audio_end_sec) ends.push_back(*entry->audio_end_sec);
    }
    // When nothing was timed, the block's own span is left as it was.
    if (!starts.empty() && !ends.empty()) {
      block->audio_start_sec = *std::min_element(starts.begin(), starts.end());
      block->audio_end_sec = *std::max_element(ends.begin(), ends.end());
    }
  }
}

}  // namespace brimvale
