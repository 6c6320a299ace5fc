#pragma once
// Where in the recording each QTC header and entry was sent, at word resolution: found in the
// decoded text and the time spans of its Morse words, without changing what the parser read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/models/models.h"
#include "brimvale/morse/morse.h"

namespace brimvale {

// Fills the audio positions of the blocks parsed from `decoded.text` (and of their entries) in
// place. `allow_rescue` is the mode of that parse, so that the k-th header match is the header
// of the block with block_index k.
void attach_audio_positions(const MorseDecode& decoded, const std::vector<BlockPtr>& blocks,
                            bool allow_rescue);

namespace detail {

// One token of the decoded text with its character range (end exclusive) and audio span.
struct TimedToken {
  std::string value;
  size_t start = 0;
  size_t end = 0;
  double audio_start = 0.0;
  double audio_end = 0.0;
};

// Span from the first to the last word overlapping the characters start..end.
std::optional<std::pair<double, double>> _audio_span(const std::vector<MorseWord>& words, size_t start,
                                                     size_t end);

// Token matches inside start..end of the text that overlap at least one word.
std::vector<TimedToken> _tokens(const MorseDecode& decoded, size_t start, size_t end);

// The rest of a token whose first four characters are the time `time`; empty otherwise.
std::string _time_prefix(std::string_view value, std::string_view time);
bool _is_time(std::string_view value, std::string_view time);
// The token is the entry's call, or the call with the entry's serial glued on.
bool _call_token_matches(std::string_view value, const QTCEntry& entry);

struct LocatedEntry {
  size_t time_position = 0;
  size_t end_position = 0;
  double audio_start = 0.0;
  double audio_end = 0.0;
};

// First place at or after `cursor` where the entry's time, call (and serial) were sent.
std::optional<LocatedEntry> _locate_entry(const std::vector<TimedToken>& tokens, const QTCEntry& entry,
                                          size_t cursor);

}  // namespace detail
}  // namespace brimvale
