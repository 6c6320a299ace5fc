// Timing model: a dot lasts one unit, a dash three; inside a character the key is up for one
// unit, between characters for three, between words for seven. The unit is found by a grid
// search over 22..75 ms (about 16..54 WPM) that scores every key-down and key-up duration
// against those multiples; runs are then classified with fixed thresholds relative to it:
// key down below 0.35 units is a spike, below 2.0 a dot, otherwise a dash; key up from 2.0
// units ends a character and from 5.0 units ends a word.
#include "brimvale/morse/morse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "brimvale/util/vector_clones.h"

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

#define BRIMVALE_INLINE inline __attribute__((always_inline))

BRIMVALE_INLINE v4d splat(double v) { return v4d{v, v, v, v}; }
// std::min(a, b) lane by lane: b only where it is smaller.
BRIMVALE_INLINE v4d lane_min(v4d a, v4d b) { return b < a ? b : a; }
BRIMVALE_INLINE v4d squared_relative_errors(v4d ratio, double target) {
  const v4d e = (ratio - splat(target)) / splat(target);
  return e * e;
}

constexpr int kUnitGroups = (kUnitCount + 3) / 4;
constexpr int kPaddedUnits = 4 * kUnitGroups;

// Each distinct value of `durations` once, in order of first appearance, and for every
// duration the place of its value in that list (values found by their bits in a small hash
// table).
void distinct_durations(const std::vector<double>& durations, std::vector<double>& values,
                        std::vector<std::uint32_t>& place, std::vector<std::uint32_t>& slots) {
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  size_t size = 64;
  while (size < 2 * durations.size()) size *= 2;
  const int shift = 64 - std::countr_zero(size);
  slots.assign(size, kEmpty);
  values.clear();
  place.resize(durations.size());
  for (size_t i = 0; i < durations.size(); ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(durations[i]);
    size_t slot = size_t((bits * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slots[slot] != kEmpty && std::bit_cast<std::uint64_t>(values[slots[slot]]) != bits)
      slot = (slot + 1) & (size - 1);
    if (slots[slot] == kEmpty) {
      slots[slot] = std::uint32_t(values.size());
      values.push_back(durations[i]);
    }
    place[i] = slots[slot];
  }
}

// _timing_cost of every unit of the grid (22..75 ms), bit for bit. Durations are whole numbers
// of samples, so few values recur many times: each distinct value's term against every unit
// is computed once (a unit in each vector lane, with the operations _timing_cost uses), and
// each unit's sums then add the terms in the order of the durations, as _timing_cost adds
// them.
BRIMVALE_CLONE_BODY void grid_costs_body(const std::vector<double>& on, const std::vector<double>& off,
                                         double* costs) {
  std::vector<double> values;
  std::vector<std::uint32_t> place, slots;
  std::vector<double> terms;  // kPaddedUnits per distinct value
  // The units of the grid, four to a vector (the last one repeated in the lanes past it).
  v4d units[kUnitGroups];
  for (int g = 0; g < kUnitGroups; ++g)
    for (int k = 0; k < 4; ++k) units[g][k] = std::min(kFirstUnitMs + 4 * g + k, kLastUnitMs) / 1000.0;
  // Sums the terms of `durations` per unit into `sums`; `term` gives the terms of a value
  // against four units (from their ratios).
  const auto sum_terms = [&](const std::vector<double>& durations, double* sums, auto term) {
    distinct_durations(durations, values, place, slots);
    terms.resize(values.size() * kPaddedUnits);
    for (size_t v = 0; v < values.size(); ++v) {
      for (int g = 0; g < kUnitGroups; ++g) {
        const v4d t = term(splat(values[v]) / units[g]);
        std::memcpy(&terms[v * kPaddedUnits + size_t(4 * g)], &t, sizeof t);
      }
    }
    // The sums in registers through the durations.
    v4d sum[kUnitGroups];
    for (v4d& v : sum) v = splat(0.0);
    for (const std::uint32_t p : place) {
      const double* row = &terms[size_t(p) * kPaddedUnits];
      for (int g = 0; g < kUnitGroups; ++g) {
        v4d t;
        std::memcpy(&t, row + 4 * g, sizeof t);
        sum[g] += t;
      }
    }
    std::memcpy(sums, sum, sizeof sum);
  };
  alignas(64) double on_cost[kPaddedUnits], off_cost[kPaddedUnits];
  sum_terms(on, on_cost,
            [](v4d r) __attribute__((always_inline)) {
              return lane_min(squared_relative_errors(r, 1.0), squared_relative_errors(r, 3.0));
            });
  sum_terms(off, off_cost, [](v4d r) __attribute__((always_inline)) {
    // std::min of the list: the first smallest.
    const v4d best = lane_min(lane_min(squared_relative_errors(r, 1.0), squared_relative_errors(r, 3.0)),
                              squared_relative_errors(r, 7.0));
    return lane_min(splat(1.0), best);
  });
  const double on_count = static_cast<double>(on.size());
  const double off_count = static_cast<double>(std::max<std::size_t>(1, off.size()));
  for (int u = 0; u < kUnitCount; ++u)
    costs[u] = on.empty() ? std::numeric_limits<double>::infinity()
                          : (on_cost[u] + kOffWeight * off_cost[u]) / (on_count + kOffWeight * off_count);
}
BRIMVALE_CLONES(void, grid_costs,
                (const std::vector<double>& on, const std::vector<double>& off, double* costs),
                (on, off, costs), "avx2", "avx2")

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
