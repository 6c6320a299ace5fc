#pragma once
// Finding a played clip in a recording of the sound output: where sound starts and ends, and
// how closely the recording matches the clip from a given sample on.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace brimvale::testing {

// Well above a sound server's rounding of samples, well below a played CW tone's level.
inline constexpr int kSoundLevel = 400;

inline size_t first_sound(const std::vector<int16_t>& samples, size_t from = 0) {
  for (size_t i = from; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > kSoundLevel) return i;
  }
  return samples.size();
}

inline size_t last_sound(const std::vector<int16_t>& samples) {
  for (size_t i = samples.size(); i > 0; --i) {
    if (std::abs(samples[i - 1]) > kSoundLevel) return i - 1;
  }
  return samples.size();
}

// Correlation of `clip` with the recording at `offset`, the best within a few samples.
inline double match(const std::vector<int16_t>& recorded, size_t offset, const std::vector<int16_t>& clip) {
  double best = 0.0;
  for (long shift = -4; shift <= 4; ++shift) {
    const long start = long(offset) + shift;
    if (start < 0 || size_t(start) + clip.size() > recorded.size()) continue;
    double cross = 0, clip_energy = 0, recorded_energy = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
      const double a = clip[i];
      const double b = recorded[size_t(start) + i];
      cross += a * b;
      clip_energy += a * a;
      recorded_energy += b * b;
    }
    if (clip_energy > 0 && recorded_energy > 0)
      best = std::max(best, cross / std::sqrt(clip_energy * recorded_energy));
  }
  return best;
}

// The stretches of sound in `samples` from `from` on, [begin, end), parted by at least 5 ms of
// silence at 48 kHz (a keyed tone crosses zero far more often than that).
inline std::vector<std::pair<size_t, size_t>> sound_elements(const std::vector<int16_t>& samples, size_t from = 0) {
  constexpr size_t kGap = 240;
  std::vector<std::pair<size_t, size_t>> elements;
  for (size_t i = first_sound(samples, from); i < samples.size();) {
    size_t end = i + 1, quiet = 0;
    for (size_t j = i + 1; j < samples.size() && quiet < kGap; ++j) {
      if (std::abs(samples[j]) > kSoundLevel) {
        end = j + 1;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    elements.emplace_back(i, end);
    i = first_sound(samples, end + kGap);
  }
  return elements;
}

// How closely the recording from `from` on holds the clip's sound `repeats` times over,
// element by element: the lowest correlation of a clip element with the recorded one at the
// same place in the order (0 when an element is missing or differs in length by more than a
// few samples). The silences between elements may differ in length by whatever a sound output
// under Wine adds or drops there; every sample of the sound itself must be there.
inline double element_match(const std::vector<int16_t>& recorded, size_t from, const std::vector<int16_t>& clip,
                            size_t repeats = 1) {
  const auto wanted = sound_elements(clip);
  const auto heard = sound_elements(recorded, from);
  if (wanted.empty() || heard.size() < wanted.size() * repeats) return 0.0;
  double lowest = 1.0;
  for (size_t k = 0; k < wanted.size() * repeats; ++k) {
    const auto [clip_begin, clip_end] = wanted[k % wanted.size()];
    const auto [begin, end] = heard[k];
    const long difference = long(end - begin) - long(clip_end - clip_begin);
    if (difference < -8 || difference > 8) return 0.0;
    const std::vector<int16_t> element(clip.begin() + long(clip_begin), clip.begin() + long(clip_end));
    lowest = std::min(lowest, match(recorded, begin, element));
  }
  return lowest;
}

}  // namespace brimvale::testing
