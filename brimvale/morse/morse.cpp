// Timing model: a dot lasts one unit, a dash three; inside a character the key is up for one
// unit, between characters for three, between words for seven. The unit is found by a grid
// search over 22..75 ms (about 16..54 WPM) that scores every key-down and key-up duration
// against those multiples; runs are then classified with fixed thresholds relative to it:
// key down below 0.35 units is a spike, below 2.0 a dot, otherwise a dash; key up from 2.0
// units ends a character and from 5.0 units ends a word.
#include "brimvale/morse/morse.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace brimvale {

const std::map<std::string_view, char> MORSE = {
    {".-", 'A'},     {"-...", 'B'},   {"-.-.", 'C'},   {"-..", 'D'},    {".", 'E'},      {"..-.", 'F'},
    {"--.", 'G'},    {"....", 'H'},   {"..", 'I'},     {".---", 'J'},   {"-.-", 'K'},    {".-..", 'L'},
    {"--", 'M'},     {"-.", 'N'},     {"---", 'O'},    {".--.", 'P'},   {"--.-", 'Q'},   {".-.", 'R'},
    {"...", 'S'},    {"-", 'T'},      {"..-", 'U'},    {"...-", 'V'},   {".--", 'W'},    {"-..-", 'X'},
    {"-.--", 'Y'},   {"--..", 'Z'},   {"-----", '0'},  {".----", '1'},  {"..---", '2'},  {"...--", '3'},
    {"....-", '4'},  {".....", '5'},  {"-....", '6'},  {"--...", '7'},  {"---..", '8'},  {"----.", '9'},
    {"-..-.", '/'},  {"..--..", '?'}, {".-.-.-", '.'}, {"--..--", ','}, {"-....-", '-'}, {"-.--.", '('},
    {"-.--.-", ')'}, {".-.-.", '+'},  {"-...-", '='},
};

namespace {

constexpr double kMinOnSec = 0.008;
constexpr double kMaxOnSec = 0.25;
constexpr double kMinOffSec = 0.006;
constexpr double kMaxOffSec = 0.6;
constexpr int kFirstUnitMs = 22;
constexpr int kLastUnitMs = 75;
constexpr double kDefaultUnitSec = 0.06;
constexpr double kOffWeight = 0.45;
constexpr double kConfidenceSlope = 2.2;

constexpr double kSpikeUnits = 0.35;

double squared_relative_error(double ratio, double target) {
  const double e = (ratio - target) / target;
  return e * e;
}

}  // namespace

namespace detail {

double _timing_cost(double unit, const std::vector<double>& on, const std::vector<double>& off) {
  if (on.empty()) return std::numeric_limits<double>::infinity();
  double on_cost = 0.0;
  for (const double d : on) {
    const double r = d / unit;
    on_cost += std::min(squared_relative_error(r, 1.0), squared_relative_error(r, 3.0));
  }
  double off_cost = 0.0;
  for (const double d : off) {
    const double r = d / unit;
    const double best = std::min(
        {squared_relative_error(r, 1.0), squared_relative_error(r, 3.0), squared_relative_error(r, 7.0)});
    // A long pause between transmissions costs no more than a badly timed gap.
    off_cost += std::min(1.0, best);
  }
  const double on_count = static_cast<double>(on.size());
  const double off_count = static_cast<double>(std::max<std::size_t>(1, off.size()));
  return (on_cost + kOffWeight * off_cost) / (on_count + kOffWeight * off_count);
}

}  // namespace detail

namespace {

// The vector helpers below are always inlined, so the ABI note about passing AVX vectors
// between functions compiled for different targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double v4d __attribute__((vector_size(32)));

constexpr int kUnitCount = kLastUnitMs - kFirstUnitMs + 1;
constexpr int kUnitsPerPass = 8;  // two vectors, so that two sums advance at once

#define BRIMVALE_INLINE inline __attribute__((always_inline))

BRIMVALE_INLINE v4d splat(double v) { return v4d{v, v, v, v}; }
// std::min(a, b) lane by lane: b only where it is smaller.
BRIMVALE_INLINE v4d lane_min(v4d a, v4d b) { return b < a ? b : a; }
BRIMVALE_INLINE v4d squared_relative_errors(v4d ratio, double target) {
  const v4d e = (ratio - splat(target)) / splat(target);
  return e * e;
}

// _timing_cost of every unit of the grid (22..75 ms), eight units per pass with a unit in
// each vector lane: a lane adds its terms in the order _timing_cost does, so every cost is
// bit for bit the one _timing_cost gives, for a fraction of the time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void grid_costs(const std::vector<double>& on, const std::vector<double>& off, double* costs) {
  const double on_count = static_cast<double>(on.size());
  const double off_count = static_cast<double>(std::max<std::size_t>(1, off.size()));
  for (int first = 0; first < kUnitCount; first += kUnitsPerPass) {
    v4d unit[2] = {};
    for (int h = 0; h < 2; ++h)
      for (int k = 0; k < 4; ++k)
        unit[h][k] = std::min(kFirstUnitMs + first + 4 * h + k, kLastUnitMs) / 1000.0;
    v4d on_cost[2] = {splat(0.0), splat(0.0)};
    for (const double d : on) {
      for (int h = 0; h < 2; ++h) {
        const v4d r = splat(d) / unit[h];
        on_cost[h] += lane_min(squared_relative_errors(r, 1.0), squared_relative_errors(r, 3.0));
      }
    }
    v4d off_cost[2] = {splat(0.0), splat(0.0)};
    for (const double d : off) {
      for (int h = 0; h < 2; ++h) {
        const v4d r = splat(d) / unit[h];
        // std::min of the list: the first smallest.
        const v4d best = lane_min(lane_min(squared_relative_errors(r, 1.0), squared_relative_errors(r, 3.0)),
                                  squared_relative_errors(r, 7.0));
        off_cost[h] += lane_min(splat(1.0), best);
      }
    }
    for (int h = 0; h < 2; ++h)
      for (int k = 0; k < 4; ++k) {
        const int index = first + 4 * h + k;
        if (index >= kUnitCount) break;
        costs[index] =
            on.empty() ? std::numeric_limits<double>::infinity()
                       : (on_cost[h][k] + kOffWeight * off_cost[h][k]) / (on_count + kOffWeight * off_count);
      }
  }
}

}  // namespace

std::pair<double, double> estimate_unit(const std::vector<double>& on_durations,
                                        const std::vector<double>& off_durations) {
  std::vector<double> on;
  std::vector<double> off;
  for (const double d : on_durations) {
    if (d >= kMinOnSec && d <= kMaxOnSec) on.push_back(d);
  }
  if (on.empty()) return {kDefaultUnitSec, 0.0};
  for (const double d : off_durations) {
    if (d >= kMinOffSec && d <= kMaxOffSec) off.push_back(d);
  }
  std::array<double, kUnitCount> costs;
  grid_costs(on, off, costs.data());
  double best_unit = 0.0;
  double best_cost = std::numeric_limits<double>::infinity();
  bool have_best = false;
  for (int ms = kFirstUnitMs; ms <= kLastUnitMs; ++ms) {
    const double unit = ms / 1000.0;
    const double cost = costs[size_t(ms - kFirstUnitMs)];
    // Strictly lower only: among equal costs the smaller unit stays.
    if (!have_best || cost < best_cost) {
      best_unit = unit;
      best_cost = cost;
      have_best = true;
    }
  }
  const double confidence = std::clamp(1.0 - kConfidenceSlope * best_cost, 0.0, 1.0);
  return {best_unit, confidence};
}

MorseDecode decode_runs(const std::vector<KeyingRun>& runs) {
  std::vector<double> on;
  std::vector<double> off;
  for (const KeyingRun& run : runs) {
    (run.key_down ? on : off).push_back(run.duration_sec);
  }
  const auto [unit, confidence] = estimate_unit(on, off);
  return detail::decode_runs_with_limits(runs, unit, confidence, {});
}

MorseDecode detail::decode_runs_with_limits(const std::vector<KeyingRun>& runs, double unit,
                                            double confidence, const RunLimits& limits) {
  std::vector<MorseWord> words;
  std::string pattern;
  std::string word;
  std::optional<double> word_start_sec;
  double word_end_sec = 0.0;

  const auto finish_character = [&] {
    if (pattern.empty()) return;
    const auto found = MORSE.find(pattern);
    word.push_back(found == MORSE.end() ? '?' : found->second);
    pattern.clear();
  };
  const auto finish_word = [&] {
    finish_character();
    if (!word.empty()) {
      MorseWord decoded;
      decoded.text = word;
      decoded.audio_start_sec = word_start_sec.value_or(0.0);
      decoded.audio_end_sec = word_end_sec;
      words.push_back(std::move(decoded));
    }
    word.clear();
    word_start_sec.reset();
    word_end_sec = 0.0;
  };

  double elapsed_sec = 0.0;
  for (const KeyingRun& run : runs) {
    const double r = run.duration_sec / unit;
    if (run.key_down) {
      if (r >= kSpikeUnits) {
        if (!word_start_sec) word_start_sec = elapsed_sec;
        word_end_sec = elapsed_sec + run.duration_sec;
        pattern.push_back(r < limits.dash_units ? '.' : '-');
      }
    } else if (r >= limits.word_gap_units) {
      finish_word();
    } else if (r >= limits.character_gap_units) {
      finish_character();
    }
    elapsed_sec += run.duration_sec;
  }
  finish_word();

  std::string text;
  int offset = 0;
  for (MorseWord& w : words) {
    if (!text.empty()) text.push_back(' ');
    text += w.text;
    w.text_start = offset;
    w.text_end = offset + static_cast<int>(w.text.size());
    offset = w.text_end + 1;
  }

  MorseDecode result;
  result.text = std::move(text);
  result.wpm = 1.2 / unit;
  result.unit_seconds = unit;
  result.timing_confidence = confidence;
  result.words = std::move(words);
  return result;
}

}  // namespace brimvale
