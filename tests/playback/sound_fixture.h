#pragma once
// What the tests of a real sound output play: a generated recording (CW at 700 Hz, 48 kHz mono
// 16 bit, "QTC 12/10" at 30 wpm), clips cut from it, and the two plays that end by themselves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "brimvale/playback/playback.h"
#include "tests/playback/fake_backend.h"
#include "tests/playback/wav_fixtures.h"
#include "tools/synth/synth.h"

namespace brimvale::testing {

inline constexpr int kSoundTestRate = 48000;

inline synth::SynthResult write_sound_test_recording(const std::filesystem::path& path) {
  synth::SynthOptions options;
  options.text = "QTC 12/10";
  options.wpm = 30.0;
  options.sample_rate = kSoundTestRate;
  options.amplitude = 0.5;
  synth::SynthResult recording = synth::synthesize(options);
  synth::write_wav(path, recording);
  return recording;
}

// Cuts `range` of `source` into `destination` and returns its samples.
inline std::vector<int16_t> cut_clip(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, PlaybackRange range) {
  _write_clip(source, destination, range);
  std::vector<int16_t> samples;
  for (int32_t value : read_wav(destination).samples) samples.push_back(int16_t(value >> 16));
  return samples;
}

// A play that ends by itself: `range` of `recording` cut by the player, or `clip` (that range
// cut before) played whole.
struct EndingPlay {
  const char* name;
  std::function<void(WavSegmentPlayer&, PlaybackReports&)> play;
};

inline std::vector<EndingPlay> ending_plays(const std::filesystem::path& recording, PlaybackRange range,
                                            const std::filesystem::path& clip) {
  return {
      {"stretch of a recording",
       [=](WavSegmentPlayer& player, PlaybackReports& reports) {
         player.play(recording, range, false, reports.finished(), reports.error());
       }},
      {"whole file",
       [=](WavSegmentPlayer& player, PlaybackReports& reports) {
         player.play_full(clip, false, reports.finished(), reports.error());
       }},
  };
}

}  // namespace brimvale::testing
