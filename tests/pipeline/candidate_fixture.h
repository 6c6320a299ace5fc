#pragma once
// Hand-made decoding candidates and blocks for the selection tests.
#include <optional>
#include <string>
#include <vector>

#include "brimvale/audio/candidates.h"
#include "brimvale/models/models.h"

namespace brimvale::testing {

// A candidate whose words are laid out as the Morse decoder does it; word i is sent from
// offset_sec + i to offset_sec + i + 0.5 seconds. Base confidence of its parse is
// min(timing, max(0.35, separation / 30)) = 0.85 with the defaults.
inline AudioDecodeCandidate make_candidate(const std::string& text, double tone_hz = 700.0,
                                           double morse_quality = 0.9, double offset_sec = 0.0,
                                           double timing_confidence = 0.85) {
  AudioDecodeCandidate candidate;
  candidate.tone_hz = tone_hz;
  candidate.decoded.text = text;
  candidate.decoded.wpm = 24.0;
  candidate.decoded.unit_seconds = 0.05;
  candidate.decoded.timing_confidence = timing_confidence;
  candidate.decoded.words.emplace();
  size_t start = 0;
  int index = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    candidate.decoded.words->push_back({text.substr(start, end - start), offset_sec + index,
                                        offset_sec + index + 0.5, static_cast<int>(start),
                                        static_cast<int>(end)});
    ++index;
    start = end + 1;
  }
  candidate.diagnostics["envelope_separation_db"] = 30.0;
  candidate.diagnostics["key_down_impulses"] = 200;
  candidate.diagnostics["decoded_character_count"] = 40;
  candidate.diagnostics["unknown_character_fraction"] = 0.0;
  candidate.diagnostics["morse_quality"] = morse_quality;
  return candidate;
}

// A block with the given group, count and entries ("HHMM CALL SERIAL" texts), confidence
// `entry_confidence` each, indexes 1..n.
inline BlockPtr make_block(const std::string& group, std::optional<int> count,
                           const std::vector<std::string>& lines, double entry_confidence = 0.85,
                           double block_confidence = 0.9, const std::string& status = "QTC_BLOCK") {
  auto block = std::make_shared<QTCBlock>();
  block->group = group;
  block->count = count;
  block->block_confidence = block_confidence;
  block->status = status;
  int index = 0;
  for (const std::string& line : lines) {
    const size_t a = line.find(' '), b = line.rfind(' ');
    block->entries.push_back(make_entry(line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1),
                                        entry_confidence, ++index));
  }
  return block;
}

// The keys of a diagnostics mapping in their order.
inline std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace brimvale::testing
