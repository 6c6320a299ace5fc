/*
 * Turns text into keyed Morse audio and writes it as a WAV file. synthesize copies the options,
 * uppercases the main and second-station texts, validates everything, then lays out key-down
 * intervals for the main station, the optional second station and each neighbour with key_text. It
 * sums their tones into one double buffer with render_tone, applying fading to the main station
 * only, then adds static crashes and white noise and quantizes to integer PCM that is repeated on
 * every channel. Each random source is a Random seeded with options.seed XOR its own stream
 * constant, so equal options give equal samples; write_wav then hands the PCM to libsndfile in
 * blocks.
 */
#include "tools/synth/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "brimvale/util/errors.h"
#include "brimvale/util/sound_file_path.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale::synth {
namespace {

// Textbook lengths in units; key_text and validate scale them by the Fist factors and shift them
// by the weight.
constexpr double kDotUnits = 1.0;
constexpr double kDashUnits = 3.0;
constexpr double kElementGapUnits = 1.0;
constexpr double kCharacterGapUnits = 3.0;
constexpr double kWordGapUnits = 7.0;

// Separate, fixed offsets so the three random streams never share a state.
constexpr std::uint64_t kMainJitterStream = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kInterfererJitterStream = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kNoiseStream = 0x94D049BB133111EBULL;
constexpr std::uint64_t kFadingStream = 0xD6E8FEB86659FD93ULL;
constexpr std::uint64_t kCrashStream = 0xA0761D6478BD642FULL;
// synthesize XORs each constant with options.seed; neighbour i uses kNeighbourStream + i, so every
// neighbour gets its own jitter sequence.
constexpr std::uint64_t kNeighbourStream = 0xE7037ED1A0B428DBULL;

// std::mt19937_64 is fully specified; the distributions of <random> are not, so the
// conversions below are written out to keep files identical across standard libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  // Standard normal by the Box-Muller transform.
  double gaussian() {
    // Box-Muller makes two independent normals from one pair of uniforms; the second is kept for
    // the next call, so one engine draw pair serves two calls.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // Adding 1 before scaling shifts the range to (0, 1], so log(u1) stays finite; the smallest
    // u1, 2^-53, gives a radius of about 8.57.
    const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double u2 = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

struct Element {
  double start_sec;
  double end_sec;
};

// Output of key_text: elements feed render_tone, words become the timing table of the result.
struct Keying {
  std::vector<Element> elements;
  std::vector<SentWord> words;
  double end_sec = 0.0;  // end of the last element (or the start time without any)
};

// With the default fist every length below is the textbook one exactly (x * 1.0 and
// x + 0.0 change no bit), so files made before the fist existed come out unchanged.
Keying key_text(const std::string& text, double unit_sec, double start_sec, double jitter, const Fist& fist,
                Random& random) {
  // Each length is scaled by a factor uniform in [1 - jitter, 1 + jitter]; with jitter 0 no number
  // is drawn, so the stream does not advance.
  const auto jittered = [&](double units) {
    const double factor = jitter > 0.0 ? 1.0 + jitter * (2.0 * random.uniform() - 1.0) : 1.0;
    return units * unit_sec * factor;
  };
  // Weight lengthens marks and shortens gaps by the same amount, so a dot plus its following gap
  // keeps its total: weight 0.1 gives a 1.1-unit dot and a 0.9-unit element gap.
  const double dot_units = kDotUnits + fist.weight_units;
  const double dash_units = kDashUnits * fist.dash_factor + fist.weight_units;
  const double element_gap_units = kElementGapUnits * fist.element_gap_factor - fist.weight_units;
  const double character_gap_units = kCharacterGapUnits * fist.character_gap_factor - fist.weight_units;
  const double word_gap_units = kWordGapUnits * fist.word_gap_factor - fist.weight_units;
  Keying keying;
  double t = start_sec;
  bool first_word = true;
  // Any run of whitespace counts as one word gap; text with no words yields no elements and
  // end_sec stays at start_sec.
  for (const std::string_view word : split_whitespace(text)) {
    if (!first_word) t += jittered(word_gap_units);
    first_word = false;
    SentWord sent;
    sent.text = std::string(word);
    for (std::size_t c = 0; c < word.size(); ++c) {
      if (c > 0) t += jittered(character_gap_units);
      // The pattern is never null here, because validate has already rejected every character
      // without one.
      const char* pattern = morse_pattern(word[c]);
      for (std::size_t e = 0; pattern[e] != '\0'; ++e) {
        if (e > 0) t += jittered(element_gap_units);
        const double length = jittered(pattern[e] == '.' ? dot_units : dash_units);
        // A word spans from its first element's start to its last element's end, gaps excluded: at
        // 20 WPM (unit 0.06 s) an unjittered "E" keyed at 1.0 s ends at 1.06 s.
        if (c == 0 && e == 0) sent.start_sec = t;
        keying.elements.push_back({t, t + length});
        t += length;
      }
    }
    sent.end_sec = t;
    keying.words.push_back(std::move(sent));
  }
  keying.end_sec = keying.elements.empty() ? start_sec : t;
  return keying;
}

// Adds amplitude·envelope·sin(2π·tone·n/rate) for every element; the raised-cosine edges of
// length rise_sec are centred on the element's start and end. A `gain` (one factor per
// sample) scales the tone further, e.g. for fading.
void render_tone(std::vector<double>& signal, const Keying& keying, double tone_hz, double amplitude,
                 double rise_sec, int rate, const std::vector<double>* gain = nullptr) {
  const double rate_d = static_cast<double>(rate);
  const double omega = 2.0 * std::numbers::pi * tone_hz / rate_d;
  const auto total = static_cast<std::int64_t>(signal.size());
  const double half = rise_sec / 2.0;
  for (const Element& element : keying.elements) {
    const double from_sec = element.start_sec - half;
    const double to_sec = element.end_sec + half;
    // The first sample is at or after the rising edge's start, the last is exclusive and clamped
    // to the buffer, so elements past the end are cut; rise 5 ms, start 1.0 s, 8000 Hz gives
    // from_sec 0.9975 and first sample 7980.
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(from_sec * rate_d)));
    const auto last = std::min<std::int64_t>(total, static_cast<std::int64_t>(std::ceil(to_sec * rate_d)));
    for (std::int64_t n = first; n < last; ++n) {
      const double t = static_cast<double>(n) / rate_d;
      double envelope = 1.0;
      if (rise_sec > 0.0) {
        // rising and falling grow from 0 at the outer ends of the edges; the clamp holds 1 in the
        // middle, and at element.start_sec rising is 0.5, so the envelope is 0.5 there.
        const double rising = (t - from_sec) / rise_sec;
        const double falling = (to_sec - t) / rise_sec;
        const double edge = std::clamp(std::min(rising, falling), 0.0, 1.0);
        envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
      } else if (t < element.start_sec || t >= element.end_sec) {
        continue;
      }
      // The phase comes from the absolute sample index, so the tone keeps one continuous phase
      // across all elements.
      const double value = amplitude * envelope * std::sin(omega * static_cast<double>(n));
      // Adding rather than assigning lets stations, crashes and noise sum in one buffer; gain is
      // indexed by the same sample.
      signal[static_cast<std::size_t>(n)] += gain ? value * (*gain)[static_cast<std::size_t>(n)] : value;
    }
  }
}

// Level of the main station over time: 0 dB down to -depth_db along two slow cosines.
std::vector<double> fading_gain(const Fading& fading, std::size_t frames, int rate, Random& random) {
  // Random phases start the fades at a different point for each seed.
  const double phase_a = 2.0 * std::numbers::pi * random.uniform();
  const double phase_b = 2.0 * std::numbers::pi * random.uniform();
  // Frequencies are per sample: a period of period_sec seconds lasts period_sec * rate samples.
  const double omega_a = 2.0 * std::numbers::pi / (fading.period_sec * rate);
  const double omega_b = omega_a / 0.61;
  std::vector<double> gain(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const double x = static_cast<double>(n);
    const double wave = 0.7 * std::cos(omega_a * x + phase_a) + 0.3 * std::cos(omega_b * x + phase_b);
    // wave stays within [-1, 1], so the exponent lies between 0 and -depth_db; with depth 6 dB,
    // wave 1 gives gain 1 and wave 0 gives -3 dB, about 0.708.
    gain[n] = std::pow(10.0, -fading.depth_db * (0.5 - 0.5 * wave) / 20.0);
  }
  return gain;
}

// Adds the crashes: Poisson arrival times, each burst white noise under an exponential decay.
void add_static_crashes(std::vector<double>& signal, const StaticCrashes& crashes, double amplitude, int rate,
                        Random& random) {
  const double rate_d = static_cast<double>(rate);
  double t = 0.0;
  const double total_sec = static_cast<double>(signal.size()) / rate_d;
  while (true) {
    // Exponential gaps with mean 1 / rate_per_sec give Poisson arrivals (rate 0.5 means a 2 s mean
    // gap); 1 - uniform() lies in (0, 1], so the log is finite.
    t += -std::log(1.0 - random.uniform()) / crashes.rate_per_sec;
    if (t >= total_sec) break;
    // Each burst decays over 0.5 to 1.5 times duration_ms.
    const double decay_sec = crashes.duration_ms / 1000.0 * (0.5 + random.uniform());
    // The peak varies by up to 6 dB around level_db, relative to the main amplitude; fading does
    // not reach crashes.
    const double peak =
        amplitude * std::pow(10.0, (crashes.level_db + 6.0 * (2.0 * random.uniform() - 1.0)) / 20.0);
    const auto first = static_cast<std::size_t>(t * rate_d);
    // A burst is cut after four decay times, where its envelope is down to about 1.8%; overlapping
    // bursts add.
    const auto last = std::min(signal.size(), first + static_cast<std::size_t>(4.0 * decay_sec * rate_d) + 1);
    for (std::size_t n = first; n < last; ++n) {
      const double age_sec = static_cast<double>(n - first) / rate_d;
      // The Gaussian draws come from the same stream as arrivals, so burst lengths shift later
      // arrival times while staying fixed for a given seed.
      signal[n] += peak * std::exp(-age_sec / decay_sec) * random.gaussian();
    }
  }
}

// validate stops at the first rule that fails, reporting only that one.
void check(bool ok, const std::string& message) {
  if (!ok) throw ValueError(message);
}

void check_station(double tone_hz, double wpm, int rate, const std::string& who) {
  // The tone must stay below half the sample rate: at 8000 Hz, under 4000 Hz.
  check(std::isfinite(wpm) && wpm >= 5.0 && wpm <= 100.0, "Speed of the " + who + " must be 5..100 WPM");
  check(std::isfinite(tone_hz) && tone_hz > 0.0 && tone_hz < rate / 2.0,
        "Tone of the " + who + " must lie between 0 Hz and half the sample rate");
}

void check_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Lowercase letters fail here, since morse_pattern knows only uppercase; synthesize uppercases
    // the main and second-station texts beforehand.
    if (is_space(text[i]) || morse_pattern(text[i]) != nullptr) continue;
    // Quote the whole UTF-8 sequence, not just its first byte.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    throw ValueError("Character cannot be sent in Morse code: '" + text.substr(i, end - i) + "'");
  }
}

void validate(const SynthOptions& o) {
  check(o.sample_rate >= 1000 && o.sample_rate <= 384000, "Sample rate must be 1000..384000 Hz");
  check(o.bits == 8 || o.bits == 16 || o.bits == 24 || o.bits == 32,
        "Sample width must be 8, 16, 24 or 32 bit");
  check(o.channels == 1 || o.channels == 2, "Channels must be 1 or 2");
  check_station(o.tone_hz, o.wpm, o.sample_rate, "station");
  check(std::isfinite(o.amplitude) && o.amplitude > 0.0 && o.amplitude <= 1.0,
        "Amplitude must be above 0 and at most 1");
  check(std::isfinite(o.rise_ms) && o.rise_ms >= 0.0, "Rise time must not be negative");
  // A jitter of at most 0.5 keeps every jittered length at least half its nominal value.
  check(std::isfinite(o.jitter) && o.jitter >= 0.0 && o.jitter <= 0.5, "Jitter must be 0..0.5");
  // An empty snr_db means no noise at all.
  check(!o.snr_db || std::isfinite(*o.snr_db), "SNR must be a finite number of dB");
  check(std::isfinite(o.noise_bandwidth_hz) && o.noise_bandwidth_hz > 0.0 &&
            o.noise_bandwidth_hz <= o.sample_rate / 2.0,
        "Noise bandwidth must lie between 0 Hz and half the sample rate");
  check(std::isfinite(o.lead_sec) && o.lead_sec >= 0.0 && o.lead_sec <= 3600.0 && std::isfinite(o.tail_sec) &&
            o.tail_sec >= 0.0 && o.tail_sec <= 3600.0,
        "Leading and trailing silence must be 0..3600 s");
  check_text(o.text);
  const auto check_other_station = [&](const InterferingStation& s, const std::string& who) {
    check_station(s.tone_hz, s.wpm, o.sample_rate, who);
    check(std::isfinite(s.level_db) && s.level_db <= 40.0, "Level of the " + who + " must be at most 40 dB");
    check(std::isfinite(s.start_sec) && s.start_sec >= 0.0 && s.start_sec <= 3600.0,
          "Start of the " + who + " must be 0..3600 s");
    check_text(s.text);
  };
  // The second station and each neighbour face the same rules, named differently in messages.
  if (o.interferer) check_other_station(*o.interferer, "second station");
  for (const InterferingStation& s : o.neighbours) check_other_station(s, "neighbouring station");
  const Fist& f = o.fist;
  for (const double factor : {f.dash_factor, f.element_gap_factor, f.character_gap_factor, f.word_gap_factor})
    check(std::isfinite(factor) && factor > 0.0 && factor <= 5.0,
          "Fist factors must be above 0 and at most 5");
  check(std::isfinite(f.weight_units) && std::abs(f.weight_units) <= 0.5,
        "Weighting must be -0.5..0.5 units");
  // Every weighted mark and gap keeps at least a tenth of a unit.
  const double shortest_mark = std::min(kDotUnits, kDashUnits * f.dash_factor) + f.weight_units;
  // With weight 0.5 an element gap factor of 0.6 leaves exactly 0.1 units and passes, while 0.55
  // leaves 0.05 and is rejected.
  const double shortest_gap =
      std::min({kElementGapUnits * f.element_gap_factor, kCharacterGapUnits * f.character_gap_factor,
                kWordGapUnits * f.word_gap_factor}) -
      f.weight_units;
  check(shortest_mark >= 0.1 && shortest_gap >= 0.1, "The fist leaves a mark or gap shorter than 0.1 units");
  // Fading and crashes are checked only when present.
  if (o.fading) {
    check(std::isfinite(o.fading->depth_db) && o.fading->depth_db >= 0.0 && o.fading->depth_db <= 60.0,
          "Fading depth must be 0..60 dB");
    check(
        std::isfinite(o.fading->period_sec) && o.fading->period_sec >= 0.1 && o.fading->period_sec <= 3600.0,
        "Fading period must be 0.1..3600 s");
  }
  if (o.static_crashes) {
    const StaticCrashes& c = *o.static_crashes;
    check(std::isfinite(c.rate_per_sec) && c.rate_per_sec > 0.0 && c.rate_per_sec <= 100.0,
          "Static crashes must come 0..100 times per second");
    check(std::isfinite(c.level_db) && c.level_db <= 60.0, "Level of static crashes must be at most 60 dB");
    check(std::isfinite(c.duration_ms) && c.duration_ms > 0.0 && c.duration_ms <= 1000.0,
          "Static crash duration must be above 0 and at most 1000 ms");
  }
}

}  // namespace

// Linear search over the 45 entries; anything else, lowercase letters and space included, yields
// nullptr.
const char* morse_pattern(char character) {
  // International Morse code: letters, digits and nine signs. Kept apart from the decoder's
  // table on purpose, so a mistake in one shows up in the round trip instead of cancelling out.
  static constexpr std::pair<char, const char*> kPatterns[] = {
      {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},      {'F', "..-."},
      {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},   {'K', "-.-"},    {'L', ".-.."},
      {'M', "--"},     {'N', "-."},     {'O', "---"},    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},
      {'S', "..."},    {'T', "-"},      {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},
      {'Y', "-.--"},   {'Z', "--.."},   {'0', "-----"},  {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
      {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},  {'9', "----."},
      {'/', "-..-."},  {'?', "..--.."}, {'.', ".-.-.-"}, {',', "--..--"}, {'-', "-....-"}, {'(', "-.--."},
      {')', "-.--.-"}, {'+', ".-.-."},  {'=', "-...-"},
  };
  for (const auto& [sent, pattern] : kPatterns) {
    if (sent == character) return pattern;
  }
  return nullptr;
}

SynthResult synthesize(const SynthOptions& input) {
  // The caller's options stay untouched; neighbour texts are not uppercased and are checked as
  // given.
  SynthOptions options = input;
  options.text = ascii_upper(options.text);
  if (options.interferer) options.interferer->text = ascii_upper(options.interferer->text);
  validate(options);

  const int rate = options.sample_rate;
  SynthResult result;
  result.sample_rate = rate;
  result.channels = options.channels;
  result.bits = options.bits;
  // A unit lasts 1.2 / wpm seconds: 20 WPM gives 0.06 s.
  result.unit_sec = 1.2 / options.wpm;

  Random main_jitter(options.seed ^ kMainJitterStream);
  const Keying main =
      key_text(options.text, result.unit_sec, options.lead_sec, options.jitter, options.fist, main_jitter);
  double end_sec = main.end_sec;
  Keying second;
  double second_unit_sec = 0.0;
  if (options.interferer) {
    Random second_jitter(options.seed ^ kInterfererJitterStream);
    second_unit_sec = 1.2 / options.interferer->wpm;
    second =
        key_text(options.interferer->text, second_unit_sec, options.lead_sec + options.interferer->start_sec,
                 options.jitter, Fist{}, second_jitter);
    // Only the main and second station decide the length; neighbours do not lengthen the
    // recording, and render_tone drops their samples past the end.
    end_sec = std::max(end_sec, second.end_sec);
  }
  const double rise_sec = options.rise_ms / 1000.0;
  // Half a rise time after the last element lets its falling edge finish before the tail; for 2.5
  // s at 8000 Hz the product may come out a hair above 20000, and the tolerance keeps it at 20000
  // frames.
  const double total_sec = end_sec + rise_sec / 2.0 + options.tail_sec;
  // The tolerance keeps rounding noise of the summed durations from adding a sample.
  const auto frames = static_cast<std::size_t>(std::ceil(total_sec * rate - 1e-6));

  // A RIFF size field has 32 bits; refuse before allocating what could not be written.
  const double data_bytes = static_cast<double>(frames) * options.channels * (options.bits / 8);
  if (data_bytes > 4294967040.0) {
    throw ValueError("The generated audio would exceed the 4 GiB limit of a WAV file");
  }
  std::vector<double> signal(frames, 0.0);
  std::vector<double> fading;
  if (options.fading) {
    Random fading_random(options.seed ^ kFadingStream);
    fading = fading_gain(*options.fading, frames, rate, fading_random);
  }
  // The edge is capped at one unit, so a dot is never shorter than its own edges.
  render_tone(signal, main, options.tone_hz, options.amplitude, std::min(rise_sec, result.unit_sec), rate,
              options.fading ? &fading : nullptr);
  if (options.interferer) {
    // level_db is relative to the main amplitude: -6 dB gives about 0.501 times it.
    const double level = options.amplitude * std::pow(10.0, options.interferer->level_db / 20.0);
    render_tone(signal, second, options.interferer->tone_hz, level, std::min(rise_sec, second_unit_sec),
                rate);
  }
  for (std::size_t i = 0; i < options.neighbours.size(); ++i) {
    const InterferingStation& s = options.neighbours[i];
    Random jitter(options.seed ^ (kNeighbourStream + i));
    const double unit_sec = 1.2 / s.wpm;
    const Keying keying =
        key_text(s.text, unit_sec, options.lead_sec + s.start_sec, options.jitter, Fist{}, jitter);
    const double level = options.amplitude * std::pow(10.0, s.level_db / 20.0);
    render_tone(signal, keying, s.tone_hz, level, std::min(rise_sec, unit_sec), rate);
  }
  if (options.static_crashes) {
    Random crash_random(options.seed ^ kCrashStream);
    add_static_crashes(signal, *options.static_crashes, options.amplitude, rate, crash_random);
  }
  if (options.snr_db) {
    // Tone power is A²/2; white noise spreads its variance over 0..rate/2, so the in-band noise
    // power is scaled up: A 0.04, 20 dB, 8000 Hz, bandwidth 2500 Hz gives variance 0.0000128,
    // sigma about 0.0036.
    const double tone_power = options.amplitude * options.amplitude / 2.0;
    const double band_noise_power = tone_power / std::pow(10.0, *options.snr_db / 10.0);
    const double sigma = std::sqrt(band_noise_power * (rate / 2.0) / options.noise_bandwidth_hz);
    Random noise(options.seed ^ kNoiseStream);
    for (double& value : signal) value += sigma * noise.gaussian();
  }

  // For 16 bits full scale is 32768 and the range -32768..32767, so a signal of exactly 1.0 clips
  // to 32767.
  const double full_scale = std::ldexp(1.0, options.bits - 1);
  const double lowest = -full_scale;
  const double highest = full_scale - 1.0;
  result.pcm.resize(frames * static_cast<std::size_t>(options.channels));
  for (std::size_t n = 0; n < frames; ++n) {
    double value = std::nearbyint(signal[n] * full_scale);
    if (value < lowest || value > highest) {
      value = std::clamp(value, lowest, highest);
      // clipped_samples counts frames, not the copies on each channel.
      ++result.clipped_samples;
    }
    for (int c = 0; c < options.channels; ++c) {
      result.pcm[n * options.channels + c] = static_cast<std::int32_t>(value);
    }
  }
  // Neighbours' word timings are not returned.
  result.words = main.words;
  result.interferer_words = second.words;
  return result;
}

void write_wav(const std::filesystem::path& path, const SynthResult& result) {
  int subtype = 0;
  switch (result.bits) {
    case 8:
      // 8-bit WAV data is unsigned; libsndfile converts from the signed ints written below.
      subtype = SF_FORMAT_PCM_U8;
      break;
    case 16:
      subtype = SF_FORMAT_PCM_16;
      break;
    case 24:
      subtype = SF_FORMAT_PCM_24;
      break;
    case 32:
      subtype = SF_FORMAT_PCM_32;
      break;
    default:
      throw ValueError("Sample width must be 8, 16, 24 or 32 bit");
  }
  if (result.channels < 1 || result.sample_rate < 1 ||
      result.pcm.size() % static_cast<std::size_t>(result.channels) != 0) {
    throw ValueError("Malformed sample data for a WAV file");
  }
  SF_INFO info{};
  info.samplerate = result.sample_rate;
  info.channels = result.channels;
  info.format = SF_FORMAT_WAV | subtype;
  const std::string where = path.string();
  SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
  if (file == nullptr) {
    // With a null handle sf_strerror reports the error of the last failed open.
    throw IoError("Cannot write WAV file " + where + ": " + sf_strerror(nullptr));
  }
  // libsndfile takes full 32-bit integers and drops the low bits for narrower widths, so the
  // values are moved to the top of the word; the narrowing is then exact.
  const int shift = 32 - result.bits;
  std::vector<int> block;
  constexpr std::size_t kBlockSamples = 1 << 16;
  // The block is rounded down to whole frames, since sf_write_int counts samples across channels:
  // with 3 channels it holds 65535.
  const std::size_t block_samples = kBlockSamples - kBlockSamples % static_cast<std::size_t>(result.channels);
  std::string failure;
  // The loop stops at the first short write.
  for (std::size_t at = 0; at < result.pcm.size() && failure.empty(); at += block_samples) {
    const std::size_t count = std::min(block_samples, result.pcm.size() - at);
    block.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Going through uint32 shifts negative values without signed overflow: 16-bit -1 becomes
      // 0xFFFF0000.
      block[i] = static_cast<int>(static_cast<std::uint32_t>(result.pcm[at + i]) << shift);
    }
    if (sf_write_int(file, block.data(), static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
      failure = sf_strerror(file);
    }
  }
  // The file is closed even after a failed write; a failed close is reported only when nothing
  // failed before.
  if (sf_close(file) != 0 && failure.empty()) failure = "closing the file failed";
  if (!failure.empty()) {
    std::error_code ignored;
    // The partial file is removed and any removal error ignored, so the IoError reports the
    // original failure.
    std::filesystem::remove(path, ignored);
    throw IoError("Cannot write WAV file " + where + ": " + failure);
  }
}

}  // namespace brimvale::synth
