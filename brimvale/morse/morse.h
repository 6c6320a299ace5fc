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

// Dot-dash pattern ("-..-.") to character: letters, digits and nine signs. A pattern that is
// not listed decodes to '?', the same character as the question mark itself.
extern const std::map<std::string_view, char> MORSE;

// The Morse unit (dot length, seconds) that best fits the 1-3-7 pattern of the given key-down
// and key-up durations, and a timing confidence 0..1. Without a usable key-down duration the
// result is (0.06, 0.0).
std::pair<double, double> estimate_unit(const std::vector<double>& on_durations,
                                        const std::vector<double>& off_durations);

// Decodes alternating keying runs into text, speed and the time span of every word.
MorseDecode decode_runs(const std::vector<KeyingRun>& runs);

namespace detail {

// Where decode_runs divides the runs, in Morse units: a counted mark from `dash_units` on is a
// dash; a gap from `character_gap_units` on ends a character, from `word_gap_units` on a word.
struct RunLimits {
  double dash_units = 2.0;
  double character_gap_units = 2.0;
  double word_gap_units = 5.0;
};

// decode_runs with the unit and timing confidence given and other limits, e.g. ones measured
// from the sender's own timing; with the unit of estimate_unit and the default limits it is
// decode_runs.
MorseDecode decode_runs_with_limits(const std::vector<KeyingRun>& runs, double unit_sec,
                                    double timing_confidence, const RunLimits& limits);

// Normalised squared distance of the durations from the ideal 1/3 (key down) and 1/3/7
// (key up) multiples of `unit`; infinite without key-down durations.
double _timing_cost(double unit, const std::vector<double>& on, const std::vector<double>& off);

}  // namespace detail
}  // namespace brimvale
