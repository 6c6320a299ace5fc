#pragma once
// Extended decoding: twin candidates that read a decoded text the way QTC traffic is really
// sent. A twin keeps its source's word times, timing confidence and keying diagnostics and
// changes only how the words become lines; the regular selection then chooses among sources
// and twins alike, so a twin that reads worse simply loses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/models/models.h"

namespace brimvale::detail {

// Levenshtein distance of two short texts.
size_t edit_distance(std::string_view a, std::string_view b);

// The decode without lines sent again: a line (a time and the one or two words after it)
// followed, after at most three short words without digits ("AGN", "R", "?"), by the same
// line within two character edits loses the filler and the repeat. Absent when nothing repeats.
std::optional<MorseDecode> without_repeated_lines(const MorseDecode& decoded);

// A word of glued fields divided by the QTC line's shape (time of four digits, call, serial
// of up to four): "QTC12/51922ES7YFE9111924LZ1DEP119TU" gives QTC, 12/5, 1922, ES7YFE, 911,
// 1924, LZ1DEP, 119, TU. Empty when the word does not divide that way.
std::vector<std::string> line_shape_parts(std::string_view word);

// The decode with its glued words divided by line_shape_parts, each part taking its share of
// the word's span by length. A call glued only to its serial ("DK7XY517") is divided only
// after a time and before the next line's time (or the end of the traffic). Absent when
// nothing is glued.
std::optional<MorseDecode> with_glued_words_divided(const MorseDecode& decoded);

// The sender's word gaps, measured in its own units, are short enough to glue words.
bool short_word_gaps(const Json& diagnostics);

// The decode with "QTC group/count" before its first word, sent at that word's start.
MorseDecode with_header(const MorseDecode& decoded, std::string_view group, int count);

// A candidate with the same tone and keying as `source` but another reading of its words.
AudioDecodeCandidate twin_of(const AudioDecodeCandidate& source, MorseDecode decoded);

// Appends, after all candidates, per candidate a twin with its glued words divided (only
// where its word gaps are short) and one without its repeated lines (of the divided reading
// where there is one), each only when it reads differently.
void add_traffic_twins(std::vector<AudioDecodeCandidate>& candidates);

// --- Groups that go on in the next recording ---

// The group a recording leaves unfinished: the header of its last block in the audio when
// that block has a numeric group and count and fewer entries than its count. `continued`: the
// open group this recording itself continued, whose lines heard before it count too.
struct OpenGroup {
  std::string group;
  int count = 0;
  int remaining = 0;  // lines not heard yet
};
std::optional<OpenGroup> open_group_at_end(const RecordingResult& recording,
                                           const std::optional<OpenGroup>& continued = std::nullopt);

// Whether any candidate's text holds a "QTC" header (such a recording starts groups of its own).
bool has_qtc_header(const std::vector<AudioDecodeCandidate>& candidates);

// Twins of `candidates` that continue `open`: for a recording without any candidate holding a
// "QTC" header, one per candidate whose text yields at least two lines and no more than the
// group has left, with the group's header put before it. Empty otherwise.
std::vector<AudioDecodeCandidate> continuation_twins(const std::vector<AudioDecodeCandidate>& candidates,
                                                     const OpenGroup& open);

}  // namespace brimvale::detail
