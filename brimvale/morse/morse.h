#pragma once
// Morse timing and decoding: keying runs -> text with speed, unit and timed words.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale {

// One stretch of the keying: tone on (key down) or off, and its length.
struct KeyingRun {
  bool key_down = false;
  double duration_sec = 0.0;
};

// A decoded word with its time span in the recording and its place in the text.
struct MorseWord {
  std::string text;
  double audio_start_sec = 0.0;
  double audio_end_sec = 0.0;
  int text_start = 0;
  int text_end = 0;
};

struct MorseDecode {
  std::string text;
  double wpm = 0.0;
  double unit_seconds = 0.0;
  double timing_confidence = 0.0;
  std::optional<std::vector<MorseWord>> words;
};

}  // namespace brimvale
