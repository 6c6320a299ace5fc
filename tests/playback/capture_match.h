#pragma once
// Finding a played clip in a recording of the sound output: where sound starts and ends, and
// how closely the recording matches the clip from a given sample on.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace brimvale::testing
