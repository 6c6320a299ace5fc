#include "brimvale/pipeline/traffic_twins.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

std::vector<std::string> line_shape_parts(std::string_view word) {
  std::vector<std::string> parts;
  // A glued header: "QTC12/5" and maybe the first time after it.
  std::string body(word);
  if (body.size() > 3 && body.compare(0, 3, "QTC") == 0) {
    const size_t slash = body.find('/');
    size_t group_end = 3;
    while (group_end < body.size() && group_end - 3 < 3 &&
           std::isdigit(static_cast<unsigned char>(body[group_end])))
      ++group_end;
    if (slash != group_end || group_end == 3) return {};
    size_t digits_end = slash + 1;
    while (digits_end < body.size() && std::isdigit(static_cast<unsigned char>(body[digits_end])))
      ++digits_end;
    const std::string digits = body.substr(slash + 1, digits_end - slash - 1);
    // The count is one or two digits (a group holds at most ten lines); what follows it
    // starts with the first line's time.
    size_t count_length = 0;
    for (const size_t length : {size_t(2), size_t(1)}) {
      if (digits.size() < length || std::stoi(digits.substr(0, length)) < 1 ||
          std::stoi(digits.substr(0, length)) > 10)
        continue;
      if (digits.size() == length || (digits.size() >= length + 4 && is_time(digits.substr(length, 4)))) {
        count_length = length;
        break;
      }
    }
    if (count_length == 0) return {};
    parts.push_back("QTC");
    parts.push_back(body.substr(3, slash + 1 + count_length - 3));
    body = body.substr(slash + 1 + count_length);
    if (body.empty()) return parts;
  }

  // The rest as runs of digits and of letters; a call is letters, one or two digits, letters
  // (with maybe a digit before, taken from the run of digits in front of it).
  struct Run {
    std::string text;
    bool digits;
  };
  std::vector<Run> runs;
  for (const char c : body) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !is_letter(c)) return {};
    if (runs.empty() || runs.back().digits != digit) runs.push_back({"", digit});
    runs.back().text.push_back(c);
  }
  const auto call_at = [&](size_t k) {
    return k + 2 < runs.size() && !runs[k].digits && runs[k].text.size() <= 3 &&
           runs[k + 1].text.size() <= 2 && runs[k + 2].text.size() <= 4;
  };
  bool after_call = false;
  std::string lead;  // a digit that starts the next call
  for (size_t k = 0; k < runs.size();) {
    if (call_at(k)) {
      parts.push_back(lead + runs[k].text + runs[k + 1].text + runs[k + 2].text);
      if (!plausible_call(parts.back())) return {};
      lead.clear();
      after_call = true;
      k += 3;
      continue;
    }
    const std::string& text = runs[k].text;
    if (!runs[k].digits) {
      // Letters after the last line ("TU", "K").
      if (k + 1 != runs.size() || parts.empty()) return {};
      parts.push_back(text);
      break;
    }
    const bool before_call = call_at(k + 1);
    if (!before_call) {
      // The serial of the last line.
      if (!after_call || text.size() > 4) return {};
      parts.push_back(text);
      after_call = false;
      ++k;
      continue;
    }
    // [serial] time [first digit of the call]: most calls start with a letter.
    bool found = false;
    for (const size_t lead_length : {size_t(0), size_t(1)}) {
      if (text.size() < 4 + lead_length) continue;
      const size_t rest = text.size() - 4 - lead_length;
      if ((after_call && (rest < 1 || rest > 4)) || (!after_call && rest != 0)) continue;
      if (!is_time(text.substr(rest, 4))) continue;
      if (rest > 0) parts.push_back(text.substr(0, rest));
      parts.push_back(text.substr(rest, 4));
      lead = text.substr(rest + 4);
      found = true;
      break;
    }
    if (!found) return {};
    after_call = false;
    ++k;
  }
  return parts;
}

std::optional<MorseDecode> with_glued_words_divided(const MorseDecode& decoded) {
  if (!decoded.words) return std::nullopt;
  const std::vector<MorseWord>& words = *decoded.words;
  std::vector<MorseWord> out;
  bool changed = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const MorseWord& word = words[i];
    std::vector<std::string> parts = line_shape_parts(word.text);
    // A call and its serial alone need the line around them: a time before, and the next
    // line's time (or the end of the traffic) after.
    const bool call_and_serial =
        parts.size() == 2 && parts[0] != "QTC" && !is_time(parts[0]) &&
        std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool line_shape =
        i > 0 && is_time(words[i - 1].text) &&
        (i + 1 == words.size() || is_time(words[i + 1].text) || !has_digit(words[i + 1].text));
    if (parts.size() < 2 || (call_and_serial && !line_shape)) {
      out.push_back(word);
      continue;
    }
    // The word's span is shared by the parts' lengths.
    const double per_character = (word.audio_end_sec - word.audio_start_sec) / double(word.text.size());
    double at = word.audio_start_sec;
    for (std::string& part : parts) {
      const double end = at + per_character * double(part.size());
      out.push_back({std::move(part), at, end, 0, 0});
      at = end;
    }
    out.back().audio_end_sec = word.audio_end_sec;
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
    std::optional<MorseDecode> divided;
    if (short_word_gaps(candidate.diagnostics)) divided = with_glued_words_divided(candidate.decoded);
    const MorseDecode& reading = divided ? *divided : candidate.decoded;
    std::optional<MorseDecode> single = without_repeated_lines(reading);
    if (divided) twins.push_back(twin_of(candidate, std::move(*divided)));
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

bool has_qtc_header(const std::vector<AudioDecodeCandidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const AudioDecodeCandidate& candidate) {
    const std::string text = unicode_upper(candidate.decoded.text);
    return !header_pattern(false).find_all(text).empty();
  });
}

std::vector<AudioDecodeCandidate> continuation_twins(const std::vector<AudioDecodeCandidate>& candidates,
                                                     const OpenGroup& open) {
  std::vector<AudioDecodeCandidate> twins;
  if (has_qtc_header(candidates)) return twins;
  for (const AudioDecodeCandidate& candidate : candidates) {
    const std::string text = unicode_upper(candidate.decoded.text);
    std::vector<std::string> tokens;
    for (const auto& match : token_pattern().find_all(text)) tokens.emplace_back(match.group());
    const size_t lines = _parse_entries(tokens, std::nullopt, 0.85).size();
    // One line is the group's rest only when the group has exactly one line left.
    if (lines == 0 || lines > size_t(open.remaining) || (lines == 1 && open.remaining != 1)) continue;
    twins.push_back(twin_of(candidate, with_header(candidate.decoded, open.group, open.count)));
  }
  return twins;
}

}  // namespace brimvale::detail
