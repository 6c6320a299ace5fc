// veltrane-synth: writes a WAV file of synthetic CW and prints the time span of every word.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/util/errors.h"
#include "brimvale/util/numbers.h"
#include "tools/synth/synth.h"

namespace {

// TONE:WPM:LEVEL_DB:START:TEXT; the text may not hold a colon (no Morse character is one).
std::optional<brimvale::synth::InterferingStation> parse_neighbour(const std::string& spec) {
  // Fills tone, WPM, level and start in that order; each of the four numbers must be followed by a
  // colon, and the rest is the text.
  brimvale::synth::InterferingStation station;
  // Pointers let one loop parse the four numeric fields in order.
  double* const numbers[] = {&station.tone_hz, &station.wpm, &station.level_db, &station.start_sec};
  size_t start = 0;
  for (double* number : numbers) {
    // A missing colon means fewer than five fields, so the spec is rejected.
    const size_t colon = spec.find(':', start);
    if (colon == std::string::npos) return std::nullopt;
    const std::string field = spec.substr(start, colon - start);
    char* end = nullptr;
    *number = std::strtod(field.c_str(), &end);
    // An empty field is rejected because strtod would read it as 0, and a stop short of the end
    // rejects trailing junk such as "12x"; infinities and NaN pass here but validate rejects them.
    if (field.empty() || *end != '\0') return std::nullopt;
    start = colon + 1;
  }
  // "700:25:-6:0.5:CQ TEST" gives tone 700, WPM 25, level -6 dB, start 0.5 s and text "CQ TEST"; a
  // further colon in the text rejects the spec.
  station.text = spec.substr(start);
  if (station.text.empty() || station.text.find(':') != std::string::npos) return std::nullopt;
  return station;
}

}  // namespace

// Parses the command line into SynthOptions, synthesizes, writes the WAV and prints each
// main-station word span; returns 2 for a bad --neighbour spec, 1 for a brimvale::Error, 0
// otherwise, and CLI11 returns its own code on a parse error or help.
int main(int argc, char** argv) {
  using brimvale::synth::InterferingStation;
  using brimvale::synth::StaticCrashes;
  using brimvale::synth::SynthOptions;

  CLI::App app{"Synthetic CW generator: text to a keyed tone in a WAV file"};
  SynthOptions options;
  std::string output;
  // Kept apart from options.snr_db, which is optional: --no-noise leaves it empty.
  double snr_db = 40.0;
  bool no_noise = false;
  // Gathers the --second-* values; it becomes the interferer only when --second-text is non-empty.
  InterferingStation second;
  std::string second_text;
  bool quiet = false;

  // Character checks happen in synthesize after uppercasing, so lowercase text is accepted.
  app.add_option("text", options.text, "Text to send (letters, digits, / ? . , - ( ) + =)")->required();
  app.add_option("-o,--output", output, "WAV file to write")->required();
  // capture_default_str shows the SynthOptions defaults in the help text.
  app.add_option("--wpm", options.wpm, "Speed in words per minute (unit = 1.2 / wpm s)")
      ->capture_default_str();
  app.add_option("--tone", options.tone_hz, "Tone frequency, Hz")->capture_default_str();
  app.add_option("--rate", options.sample_rate, "Sample rate, Hz")->capture_default_str();
  app.add_option("--bits", options.bits, "Sample width: 8, 16, 24 or 32")->capture_default_str();
  app.add_option("--channels", options.channels, "1 (mono) or 2 (stereo)")->capture_default_str();
  app.add_option("--amplitude", options.amplitude, "Peak tone amplitude, full scale 1.0")
      ->capture_default_str();
  app.add_option("--rise-ms", options.rise_ms, "Raised-cosine keying edge, ms")->capture_default_str();
  app.add_option("--jitter", options.jitter, "Random timing fraction of each element and gap")
      ->capture_default_str();
  app.add_option("--snr-db", snr_db, "Tone power against the noise power in the noise bandwidth")
      ->capture_default_str();
  app.add_flag("--no-noise", no_noise, "Leave the noise out");
  app.add_option("--noise-bandwidth", options.noise_bandwidth_hz, "Bandwidth the SNR refers to, Hz")
      ->capture_default_str();
  app.add_option("--lead", options.lead_sec, "Silence before the first element, s")->capture_default_str();
  app.add_option("--tail", options.tail_sec, "Silence after the last element, s")->capture_default_str();
  app.add_option("--seed", options.seed, "Seed of jitter and noise")->capture_default_str();
  app.add_option("--second-text", second_text, "Text of a second, interfering station");
  app.add_option("--second-tone", second.tone_hz, "Its tone, Hz")->capture_default_str();
  app.add_option("--second-wpm", second.wpm, "Its speed, WPM")->capture_default_str();
  app.add_option("--second-level-db", second.level_db, "Its level against the main tone, dB")
      ->capture_default_str();
  app.add_option("--second-start", second.start_sec,
                 "Its first element, s after the main station's first element")
      ->capture_default_str();
  app.add_option("--dash-factor", options.fist.dash_factor, "Sender's dash length against 3 units")
      ->capture_default_str();
  app.add_option("--element-gap-factor", options.fist.element_gap_factor,
                 "Sender's gap inside a character against 1 unit")
      ->capture_default_str();
  app.add_option("--character-gap-factor", options.fist.character_gap_factor,
                 "Sender's gap between characters against 3 units")
      ->capture_default_str();
  app.add_option("--word-gap-factor", options.fist.word_gap_factor,
                 "Sender's gap between words against 7 units")
      ->capture_default_str();
  app.add_option("--weight", options.fist.weight_units, "Units added to every mark and taken from every gap")
      ->capture_default_str();
  // A depth of 0 means no fading; the period matters only when the depth is positive.
  double fading_db = 0.0;
  double fading_period_sec = 5.0;
  app.add_option("--fading-db", fading_db, "Depth of slow fading of the station, dB (0: none)")
      ->capture_default_str();
  app.add_option("--fading-period", fading_period_sec, "Period of the fading, s")->capture_default_str();
  double crash_rate = 0.0;
  // The crash duration keeps its SynthOptions default, as no option sets it.
  StaticCrashes crashes;
  app.add_option("--crash-rate", crash_rate, "Static crashes per second (0: none)")->capture_default_str();
  app.add_option("--crash-level-db", crashes.level_db, "Their peak against the station's tone, dB")
      ->capture_default_str();
  std::vector<std::string> neighbour_specs;
  app.add_option("--neighbour", neighbour_specs,
                 "A further station as TONE:WPM:LEVEL_DB:START:TEXT (level against the main\n"
                 "tone, start in s after its first element); may be repeated")
      ->type_name("SPEC");
  app.add_flag("-q,--quiet", quiet, "Print nothing on success");
  // Returns from main on a parse error or after printing help.
  CLI11_PARSE(app, argc, argv);

  // Only a positive depth sets options.fading, so zero or negative depths mean no fading.
  if (fading_db > 0.0) options.fading = brimvale::synth::Fading{fading_db, fading_period_sec};
  if (crash_rate > 0.0) {
    crashes.rate_per_sec = crash_rate;
    options.static_crashes = crashes;
  }

  // The first bad spec ends the run before anything is synthesized or written.
  for (const std::string& spec : neighbour_specs) {
    const auto neighbour = parse_neighbour(spec);
    if (!neighbour) {
      std::cerr << "error: --neighbour wants TONE:WPM:LEVEL_DB:START:TEXT, not \"" << spec << "\"\n";
      return 2;
    }
    options.neighbours.push_back(*neighbour);
  }
  if (!no_noise) options.snr_db = snr_db;
  // Without --second-text every other --second-* value is ignored.
  if (!second_text.empty()) {
    second.text = second_text;
    options.interferer = second;
  }
  try {
    // Throws ValueError for invalid options and IoError when the file cannot be written.
    const auto result = brimvale::synth::synthesize(options);
    brimvale::synth::write_wav(output, result);
    // Clipping only warns: the file is already written and the exit code stays 0.
    if (result.clipped_samples > 0) {
      std::cerr << "warning: " << result.clipped_samples
                << " samples clipped at full scale; lower --amplitude\n";
    }
    if (!quiet) {
      // Tab-separated table; times are seconds from the file start, so they include the leading
      // silence.
      std::cout << "word\tstart_sec\tend_sec\n";
      for (const auto& word : result.words) {
        std::cout << word.text << '\t' << brimvale::fixed_text(word.start_sec, 6) << '\t'
                  << brimvale::fixed_text(word.end_sec, 6) << '\n';
      }
    }
  } catch (const brimvale::Error& error) {
    std::cerr << "error: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
