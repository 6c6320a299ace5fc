#include "tools/synth/synth.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale::synth {
namespace {

constexpr double kDotUnits = 1.0;
constexpr double kDashUnits = 3.0;
constexpr double kElementGapUnits = 1.0;
constexpr double kCharacterGapUnits = 3.0;
constexpr double kWordGapUnits = 7.0;

// Separate, fixed offsets so the three random streams never share a state.
constexpr std::uint64_t kMainJitterStream = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kInterfererJitterStream = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kNoiseStream = 0x94D049BB133111EBULL;

// std::mt19937_64 is fully specified; the distributions of <random> are not, so the
// conversions below are written out to keep files identical across standard libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  // Standard normal by the Box-Muller transform.
  double gaussian() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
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

struct Keying {
  std::vector<Element> elements;
  std::vector<SentWord> words;
  double end_sec = 0.0;  // end of the last element (or the start time without any)
};

Keying key_text(const std::string& text, double unit_sec, double start_sec, double jitter, Random& random) {
  const auto jittered = [&](double units) {
    const double factor = jitter > 0.0 ? 1.0 + jitter * (2.0 * random.uniform() - 1.0) : 1.0;
    return units * unit_sec * factor;
  };
  Keying keying;
  double t = start_sec;
  bool first_word = true;
  for (const std::string_view word : split_whitespace(text)) {
    if (!first_word) t += jittered(kWordGapUnits);
    first_word = false;
    SentWord sent;
    sent.text = std::string(word);
    for (std::size_t c = 0; c < word.size(); ++c) {
      if (c > 0) t += jittered(kCharacterGapUnits);
      const char* pattern = morse_pattern(word[c]);
      for (std::size_t e = 0; pattern[e] != '\0'; ++e) {
        if (e > 0) t += jittered(kElementGapUnits);
        const double length = jittered(pattern[e] == '.' ? kDotUnits : kDashUnits);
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
// length rise_sec are centred on the element's start and end.
void render_tone(std::vector<double>& signal, const Keying& keying, double tone_hz, double amplitude,
                 double rise_sec, int rate) {
  const double rate_d = static_cast<double>(rate);
  const double omega = 2.0 * std::numbers::pi * tone_hz / rate_d;
  const auto total = static_cast<std::int64_t>(signal.size());
  const double half = rise_sec / 2.0;
  for (const Element& element : keying.elements) {
    const double from_sec = element.start_sec - half;
    const double to_sec = element.end_sec + half;
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(from_sec * rate_d)));
    const auto last = std::min<std::int64_t>(total, static_cast<std::int64_t>(std::ceil(to_sec * rate_d)));
    for (std::int64_t n = first; n < last; ++n) {
      const double t = static_cast<double>(n) / rate_d;
      double envelope = 1.0;
      if (rise_sec > 0.0) {
        const double rising = (t - from_sec) / rise_sec;
        const double falling = (to_sec - t) / rise_sec;
        const double edge = std::clamp(std::min(rising, falling), 0.0, 1.0);
        envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
      } else if (t < element.start_sec || t >= element.end_sec) {
        continue;
      }
      signal[static_cast<std::size_t>(n)] += amplitude * envelope * std::sin(omega * static_cast<double>(n));
    }
  }
}

void check(bool ok, const std::string& message) {
  if (!ok) throw ValueError(message);
}

void check_station(double tone_hz, double wpm, int rate, const std::string& who) {
  check(std::isfinite(wpm) && wpm >= 5.0 && wpm <= 100.0, "Speed of the " + who + " must be 5..100 WPM");
  check(std::isfinite(tone_hz) && tone_hz > 0.0 && tone_hz < rate / 2.0,
        "Tone of the " + who + " must lie between 0 Hz and half the sample rate");
}

void check_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  check(std::isfinite(o.jitter) && o.jitter >= 0.0 && o.jitter <= 0.5, "Jitter must be 0..0.5");
  check(!o.snr_db || std::isfinite(*o.snr_db), "SNR must be a finite number of dB");
  check(std::isfinite(o.noise_bandwidth_hz) && o.noise_bandwidth_hz > 0.0 &&
            o.noise_bandwidth_hz <= o.sample_rate / 2.0,
        "Noise bandwidth must lie between 0 Hz and half the sample rate");
  check(std::isfinite(o.lead_sec) && o.lead_sec >= 0.0 && o.lead_sec <= 3600.0 && std::isfinite(o.tail_sec) &&
            o.tail_sec >= 0.0 && o.tail_sec <= 3600.0,
        "Leading and trailing silence must be 0..3600 s");
  check_text(o.text);
  if (o.interferer) {
    const InterferingStation& s = *o.interferer;
    check_station(s.tone_hz, s.wpm, o.sample_rate, "second station");
    check(std::isfinite(s.level_db) && s.level_db <= 40.0,
          "Level of the second station must be at most 40 dB");
    check(std::isfinite(s.start_sec) && s.start_sec >= 0.0 && s.start_sec <= 3600.0,
          "Start of the second station must be 0..3600 s");
    check_text(s.text);
  }
}

}  // namespace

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
  SynthOptions options = input;
  options.text = ascii_upper(options.text);
  if (options.interferer) options.interferer->text = ascii_upper(options.interferer->text);
  validate(options);

  const int rate = options.sample_rate;
  SynthResult result;
  result.sample_rate = rate;
  result.channels = options.channels;
  result.bits = options.bits;
  result.unit_sec = 1.2 / options.wpm;

  Random main_jitter(options.seed ^ kMainJitterStream);
  const Keying main = key_text(options.text, result.unit_sec, options.lead_sec, options.jitter, main_jitter);
  double end_sec = main.end_sec;
  Keying second;
  double second_unit_sec = 0.0;
  if (options.interferer) {
    Random second_jitter(options.seed ^ kInterfererJitterStream);
    second_unit_sec = 1.2 / options.interferer->wpm;
    second = key_text(options.interferer->text, second_unit_sec,
                      options.lead_sec + options.interferer->start_sec, options.jitter, second_jitter);
    end_sec = std::max(end_sec, second.end_sec);
  }
  const double rise_sec = options.rise_ms / 1000.0;
  const double total_sec = end_sec + rise_sec / 2.0 + options.tail_sec;
  // The tolerance keeps rounding noise of the summed durations from adding a sample.
  const auto frames = static_cast<std::size_t>(std::ceil(total_sec * rate - 1e-6));

  // A RIFF size field has 32 bits; refuse before allocating what could not be written.
  const double data_bytes = static_cast<double>(frames) * options.channels * (options.bits / 8);
  if (data_bytes > 4294967040.0) {
    throw ValueError("The generated audio would exceed the 4 GiB limit of a WAV file");
  }
  std::vector<double> signal(frames, 0.0);
  render_tone(signal, main, options.tone_hz, options.amplitude, std::min(rise_sec, result.unit_sec), rate);
  if (options.interferer) {
    const double level = options.amplitude * std::pow(10.0, options.interferer->level_db / 20.0);
    render_tone(signal, second, options.interferer->tone_hz, level, std::min(rise_sec, second_unit_sec),
                rate);
  }
  if (options.snr_db) {
    const double tone_power = options.amplitude * options.amplitude / 2.0;
    const double band_noise_power = tone_power / std::pow(10.0, *options.snr_db / 10.0);
    const double sigma = std::sqrt(band_noise_power * (rate / 2.0) / options.noise_bandwidth_hz);
    Random noise(options.seed ^ kNoiseStream);
    for (double& value : signal) value += sigma * noise.gaussian();
  }

  const double full_scale = std::ldexp(1.0, options.bits - 1);
  const double lowest = -full_scale;
  const double highest = full_scale - 1.0;
  result.pcm.resize(frames * static_cast<std::size_t>(options.channels));
  for (std::size_t n = 0; n < frames; ++n) {
    double value = std::nearbyint(signal[n] * full_scale);
    if (value < lowest || value > highest) {
      value = std::clamp(value, lowest, highest);
      ++result.clipped_samples;
    }
    for (int c = 0; c < options.channels; ++c) {
      result.pcm[n * options.channels + c] = static_cast<std::int32_t>(value);
    }
  }
  result.words = main.words;
  result.interferer_words = second.words;
  return result;
}

void write_wav(const std::filesystem::path& path, const SynthResult& result) {
  int subtype = 0;
  switch (result.bits) {
    case 8:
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
  SNDFILE* file = sf_open(where.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    throw IoError("Cannot write WAV file " + where + ": " + sf_strerror(nullptr));
  }
  // libsndfile takes full 32-bit integers and drops the low bits for narrower widths, so the
  // values are moved to the top of the word; the narrowing is then exact.
  const int shift = 32 - result.bits;
  std::vector<int> block;
  constexpr std::size_t kBlockSamples = 1 << 16;
  const std::size_t block_samples = kBlockSamples - kBlockSamples % static_cast<std::size_t>(result.channels);
  std::string failure;
  for (std::size_t at = 0; at < result.pcm.size() && failure.empty(); at += block_samples) {
    const std::size_t count = std::min(block_samples, result.pcm.size() - at);
    block.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      block[i] = static_cast<int>(static_cast<std::uint32_t>(result.pcm[at + i]) << shift);
    }
    if (sf_write_int(file, block.data(), static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
      failure = sf_strerror(file);
    }
  }
  if (sf_close(file) != 0 && failure.empty()) failure = "closing the file failed";
  if (!failure.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw IoError("Cannot write WAV file " + where + ": " + failure);
  }
}

}  // namespace brimvale::synth
