#pragma once
// Synthetic CW: text keyed as a tone with International Morse timing, optionally with noise
// and a second station, returned as integer PCM with the time span of every word sent.
//
// Timing. unit = 1.2 / wpm seconds; a dot is 1 unit, a dash 3; inside a character the key is
// up for 1 unit, between characters for 3, between words for 7 (any run of whitespace in the
// text is one word gap). Element times are the half-amplitude points of the keying: with a
// rise time, each raised-cosine edge is centred on the nominal on/off instant, so a threshold
// at half the tone's amplitude sees exactly the nominal durations (a rise longer than one
// unit is shortened to one unit).
//
// Jitter. With `jitter` j, every element and every gap lasts its nominal length times
// (1 + j·u), u uniform in [-1, 1), drawn in sending order from a generator seeded by `seed`.
//
// Signal to noise ratio. The signal power is that of the main station's steady tone,
// amplitude²/2 (key down, after the edge). The noise is white Gaussian noise over the whole
// band 0..rate/2 and runs through the whole file, silence included; its power inside a band of
// `noise_bandwidth_hz` (default 500 Hz, e.g. a receiver's CW filter) is
//   P_noise_band = σ² · noise_bandwidth_hz / (rate / 2),
// and snr_db = 10·log10((amplitude² / 2) / P_noise_band). So at a higher sample rate the same
// snr_db means more total noise power (σ² grows with rate) but the same noise around the tone.
//
// Output. Samples are mixed in double, then rounded to the nearest integer step of the chosen
// width (ties to even) and saturated at full scale; clipped frames are counted. Stereo files
// carry the same signal in both channels. Generators are seeded separately for the main
// station's jitter, the second station's jitter and the noise, so the same options give the
// same samples, and switching noise on or off leaves the keying unchanged.
//
// Harder conditions, each off by default and each drawn from a random stream of its own (so
// switching one on changes nothing else): a fist that departs from the 1-3-7 pattern, slow
// fading of the main station, static crashes and further neighbouring stations.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::synth {

// A second station on another tone, e.g. a neighbour in the contest band.
struct InterferingStation {
  std::string text;
  double tone_hz = 850.0;
  double wpm = 22.0;
  double level_db = -6.0;  // its tone amplitude relative to the main station's, dB
  double start_sec = 0.0;  // its first element, seconds after the main station's first element
};

// A sender's hand. Factors scale the nominal lengths (dash 3 units, element gap 1, character
// gap 3, word gap 7); weighting lengthens every mark by `weight_units` and shortens the gap
// after it by as much, so the rhythm keeps its pace. The defaults send textbook Morse.
struct Fist {
  double dash_factor = 1.0;
  double element_gap_factor = 1.0;
  double character_gap_factor = 1.0;
  double word_gap_factor = 1.0;
  double weight_units = 0.0;  // -0.5 .. 0.5
};

// Slow fading of the main station: its level wanders between 0 dB and -depth_db along two
// slow cosines (periods `period_sec` and 0.61 times that, random phases).
struct Fading {
  double depth_db = 10.0;
  double period_sec = 5.0;
};

// Static crashes: short broadband bursts at random times (`rate_per_sec` on average), each
// a white-noise burst decaying over about `duration_ms`, its peak `level_db` (+-6 dB at
// random) against the main station's tone amplitude.
struct StaticCrashes {
  double rate_per_sec = 0.5;
  double level_db = 10.0;
  double duration_ms = 8.0;
};

struct SynthOptions {
  std::string text;  // letters, digits and / ? . , - ( ) + = ; case is ignored
  double wpm = 25.0;
  double tone_hz = 700.0;
  int sample_rate = 8000;
  int bits = 16;                 // 8 (unsigned in the file), 16, 24 or 32
  int channels = 1;              // 1 or 2
  double amplitude = 0.3;        // peak of the main station's tone, full scale = 1.0
  double rise_ms = 4.0;          // raised-cosine keying edge, 0 for hard keying
  double jitter = 0.0;           // 0 .. 0.5, fraction of each element and gap
  std::optional<double> snr_db;  // absent: no noise
  double noise_bandwidth_hz = 500.0;
  std::optional<InterferingStation> interferer;
  Fist fist;                                    // of the main station
  std::optional<Fading> fading;                 // of the main station
  std::optional<StaticCrashes> static_crashes;  // absent: none
  // Further stations, keyed with textbook timing and `jitter`; they never lengthen the file
  // (what they would send after its end is cut).
  std::vector<InterferingStation> neighbours;
  double lead_sec = 0.5;  // silence before the first element
  double tail_sec = 0.5;  // silence after the last element of either station
  std::uint64_t seed = 1;
};

// A word as sent: from the start of its first element to the end of its last element.
struct SentWord {
  std::string text;
  double start_sec = 0.0;
  double end_sec = 0.0;
};

struct SynthResult {
  int sample_rate = 0;
  int channels = 0;
  int bits = 0;
  double unit_sec = 0.0;
  // Interleaved frames as signed integers of the chosen width (-2^(bits-1) .. 2^(bits-1)-1;
  // for 8 bit the file stores value + 128).
  std::vector<std::int32_t> pcm;
  std::vector<SentWord> words;             // main station, in sending order
  std::vector<SentWord> interferer_words;  // second station, empty without one
  std::size_t clipped_samples = 0;         // frames saturated at full scale

  std::size_t frame_count() const { return channels > 0 ? pcm.size() / channels : 0; }
  double duration_sec() const { return static_cast<double>(frame_count()) / sample_rate; }
};

// Renders the options; bad options (unknown character, width, rate below twice the tone, ...)
// fail with ValueError.
SynthResult synthesize(const SynthOptions& options);

// Writes a RIFF WAVE file with integer PCM of the result's width; fails with IoError.
void write_wav(const std::filesystem::path& path, const SynthResult& result);

// The dot-dash pattern of a character (upper case), or nullptr when it cannot be sent.
const char* morse_pattern(char character);

}  // namespace brimvale::synth
