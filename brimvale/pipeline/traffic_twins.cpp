#include "brimvale/pipeline/traffic_twins.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "brimvale/qtc/qtc.h"
#include "brimvale/util/unicode.h"

namespace brimvale::detail {
namespace {

// A line and its repeat must be this long (without blanks) before they count as the same
// line: shorter texts resemble each other by chance.
constexpr size_t kMinRepeatCharacters = 8;
constexpr size_t kMaxRepeatEdits = 2;
constexpr size_t kMaxFillerWords = 3;
constexpr size_t kMaxFillerCharacters = 4;
// Words this many units apart or closer are glued by a receiver whose word limit sits near
// the standard 7 units' lower edge; a sender at 0.9 of the standard is already there.
constexpr double kShortWordGapUnits = 6.3;

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

bool is_time(std::string_view word) {
  const auto number = normalize_number(word);
  return number && plausible_time(*number);
}

// A word that may stand between a line and its repeat: "AGN", "R", "QSL", "?".
bool is_filler(std::string_view word) { return word.size() <= kMaxFillerCharacters && !has_digit(word); }

std::string joined(const std::vector<MorseWord>& words, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += words[i].text;
  return text;
}

// The decode of `words` in order: text and offsets as the Morse decoder lays them out.
MorseDecode decode_of(const MorseDecode& source, std::vector<MorseWord> words) {
  MorseDecode decoded = source;
  decoded.text.clear();
  int offset = 0;
  for (MorseWord& word : words) {
    if (!decoded.text.empty()) decoded.text.push_back(' ');
    decoded.text += word.text;
    word.text_start = offset;
    word.text_end = offset + static_cast<int>(word.text.size());
    offset = word.text_end + 1;
  }
  decoded.words = std::move(words);
  return decoded;
}

// Where the repeat of the line words[start, start + length) ends, when one follows from
// `from` on (after at most a few fillers).
std::optional<size_t> repeat_end(const std::vector<MorseWord>& words, size_t start, size_t length,
                                 size_t from) {
  const std::string line = joined(words, start, start + length);
  if (line.size() < kMinRepeatCharacters) return std::nullopt;
  std::optional<size_t> best_end;
  size_t best_edits = kMaxRepeatEdits + 1;
  for (size_t repeat = from; repeat <= from + kMaxFillerWords && repeat < words.size(); ++repeat) {
    // The repeat may be split or glued differently, so it may have a word more or less.
    for (const size_t repeat_length : {length, length - 1, length + 1}) {
      if (repeat_length == 0 || repeat + repeat_length > words.size()) continue;
      const size_t edits = edit_distance(line, joined(words, repeat, repeat + repeat_length));
      if (edits < best_edits) {
        best_edits = edits;
        best_end = repeat + repeat_length;
      }
    }
    if (best_end || !is_filler(words[repeat].text)) break;
  }
  return best_end;
}

}  // namespace

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<MorseDecode> without_repeated_lines(const MorseDecode& decoded) {
  if (!decoded.words) return std::nullopt;
  const std::vector<MorseWord>& words = *decoded.words;
  std::vector<MorseWord> kept;
  bool changed = false;
  size_t i = 0;
  while (i < words.size()) {
    std::optional<size_t> line_length, end;
    if (is_time(words[i].text)) {
      // Time, call and serial; or time and a call with its serial glued on.
      for (const size_t length : {size_t(3), size_t(2)}) {
        if (i + length > words.size() || !has_digit(words[i + length - 1].text)) continue;
        if ((end = repeat_end(words, i, length, i + length))) {
          line_length = length;
          break;
        }
      }
    }
    if (!line_length) {
      kept.push_back(words[i++]);
      continue;
    }
    kept.insert(kept.end(), words.begin() + std::ptrdiff_t(i),
                words.begin() + std::ptrdiff_t(i + *line_length));
    // A line may come a third time.
    while (const auto again = repeat_end(words, i, *line_length, *end)) end = again;
    changed = true;
    i = *end;
  }
  if (!changed) return std::nullopt;
  return decode_of(decoded, std::move(kept));
}

std::optional<MorseDecode> with_glued_serials_split(const MorseDecode& decoded) {
  if (!decoded.words) return std::nullopt;
  const std::vector<MorseWord>& words = *decoded.words;
  std::vector<MorseWord> out;
  bool changed = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const MorseWord& word = words[i];
    const std::string& text = word.text;
    size_t digits_from = text.size();
    while (digits_from > 0 && text[digits_from - 1] >= '0' && text[digits_from - 1] <= '9') --digits_from;
    const size_t serial_length = text.size() - digits_from;
    // Where the next line's time follows (or the traffic ends), the digits after the call's
    // last letter are the serial.
    const bool line_shape =
        i > 0 && is_time(words[i - 1].text) &&
        (i + 1 == words.size() || is_time(words[i + 1].text) || !has_digit(words[i + 1].text));
    const bool glued = serial_length >= 1 && serial_length <= 4 && digits_from > 0 &&
                       is_letter(text[digits_from - 1]) &&
                       plausible_call(std::string_view(text).substr(0, digits_from), false);
    if (!line_shape || !glued) {
      out.push_back(word);
      continue;
    }
    const double split_sec = word.audio_start_sec + (word.audio_end_sec - word.audio_start_sec) *
                                                        double(digits_from) / double(text.size());
    out.push_back({text.substr(0, digits_from), word.audio_start_sec, split_sec, 0, 0});
    out.push_back({text.substr(digits_from), split_sec, word.audio_end_sec, 0, 0});
    changed = true;
  }
  if (!changed) return std::nullopt;
  return decode_of(decoded, std::move(out));
}

bool short_word_gaps(const Json& diagnostics) {
  const auto word_ms = diagnostics.find("word_pause_ms");
  const auto unit_ms = diagnostics.find("estimated_unit_ms");
  if (word_ms == diagnostics.end() || unit_ms == diagnostics.end() || !word_ms->is_number() ||
      !unit_ms->is_number())
    return false;
  const double unit = unit_ms->get<double>();
  return unit > 0.0 && word_ms->get<double>() < kShortWordGapUnits * unit;
}

MorseDecode with_header(const MorseDecode& decoded, std::string_view group, int count) {
  std::vector<MorseWord> words;
  const double at = decoded.words && !decoded.words->empty() ? decoded.words->front().audio_start_sec : 0.0;
  words.push_back({"QTC", at, at, 0, 0});
  words.push_back({fmt::format("{}/{}", group, count), at, at, 0, 0});
  if (decoded.words) words.insert(words.end(), decoded.words->begin(), decoded.words->end());
  return decode_of(decoded, std::move(words));
}

AudioDecodeCandidate twin_of(const AudioDecodeCandidate& source, MorseDecode decoded) {
  AudioDecodeCandidate twin;
  twin.tone_hz = source.tone_hz;
  twin.diagnostics = source.diagnostics;
  twin.decoded = std::move(decoded);
  add_text_keys(twin.diagnostics, twin.decoded);
  return twin;
}

void add_traffic_twins(std::vector<AudioDecodeCandidate>& candidates) {
  std::vector<AudioDecodeCandidate> twins;
  for (const AudioDecodeCandidate& candidate : candidates) {
    std::optional<MorseDecode> split;
    if (short_word_gaps(candidate.diagnostics)) split = with_glued_serials_split(candidate.decoded);
    const MorseDecode& reading = split ? *split : candidate.decoded;
    std::optional<MorseDecode> single = without_repeated_lines(reading);
    if (split) twins.push_back(twin_of(candidate, std::move(*split)));
    if (single) twins.push_back(twin_of(candidate, std::move(*single)));
  }
  for (AudioDecodeCandidate& twin : twins) candidates.push_back(std::move(twin));
}

std::optional<OpenGroup> open_group_at_end(const RecordingResult& recording,
                                           const std::optional<OpenGroup>& continued) {
  const QTCBlock* last = nullptr;
  double last_end = -std::numeric_limits<double>::infinity();
  for (const BlockPtr& block : recording.blocks) {
    const double end = block->audio_end_sec.value_or(-std::numeric_limits<double>::infinity());
    if (!last || end >= last_end) {
      last = block.get();
      last_end = end;
    }
  }
  if (!last || !last->count || last->group.empty() || last->group.find('?') != std::string::npos)
    return std::nullopt;
  const int heard = int(last->entries.size());
  const bool goes_on = continued && continued->group == last->group && continued->count == *last->count;
  const int remaining = (goes_on ? continued->remaining : *last->count) - heard;
  if (remaining <= 0) return std::nullopt;
  return OpenGroup{last->group, *last->count, remaining};
}

std::vector<AudioDecodeCandidate> continuation_twins(const std::vector<AudioDecodeCandidate>& candidates,
                                                     const OpenGroup& open) {
  std::vector<AudioDecodeCandidate> twins;
  std::vector<std::string> texts;
  for (const AudioDecodeCandidate& candidate : candidates) {
    texts.push_back(unicode_upper(candidate.decoded.text));
    if (!header_pattern(false).find_all(texts.back()).empty()) return twins;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const AudioDecodeCandidate& candidate = candidates[i];
    std::vector<std::string> tokens;
    for (const auto& match : token_pattern().find_all(texts[i])) tokens.emplace_back(match.group());
    const size_t lines = _parse_entries(tokens, std::nullopt, 0.85).size();
    if (lines < 2 || lines > size_t(open.remaining)) continue;
    twins.push_back(twin_of(candidate, with_header(candidate.decoded, open.group, open.count)));
  }
  return twins;
}

}  // namespace brimvale::detail
