// The extended decoding option: from the settings through the analysis service into the
// result files and the bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "brimvale/gui_services/analysis_service.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The parse accepts only the exact lowercase string "true". An absent key, "TRUE", "1" and the
// empty string all read as off. The second half checks three things: storing the option writes
// "true" or "false" into the given map, the value survives a save and a load through the settings
// file, and unrelated keys such as geometry keep their values.
TEST(AnalysisOptions, AreReadFromAndWrittenToTheSettings) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"true", true}, {"false", false}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const auto& [value, extended] : cases) {
    Settings settings = {{"geometry", "1200x750"}};
    if (value) settings["extended_decoding"] = *value;
    // Streaming the raw value names the failing case, and an absent value is shown as "(absent)".
    EXPECT_EQ(analysis_options(settings).extended_decoding, extended) << value.value_or("(absent)");
  }
  TempDir dir;
  const SettingsStore store(dir / "settings.json");
  Settings settings = {{"geometry", "1200x750"}};
  store_analysis_options(settings, AnalysisOptions{true});
  store.save(settings);
  EXPECT_EQ(store.load().at("extended_decoding"), "true");
  EXPECT_TRUE(analysis_options(store.load()).extended_decoding);
  store_analysis_options(settings, AnalysisOptions{false});
  EXPECT_EQ(settings.at("extended_decoding"), "false");
  EXPECT_EQ(settings.at("geometry"), "1200x750");
}

// The runner records the option it receives and then throws, so each run stops before any real
// work. The thrown IoError must come out of run unchanged for EXPECT_THROW to hold.
TEST(AnalysisOptions, ReachTheRunnerOfEachRun) {
  TempDir dir;
  write_bytes(dir / "240810_142000.wav", "");
  std::vector<bool> seen;
  const OptionsPipelineRunner runner = [&](const std::filesystem::path&, const std::filesystem::path&,
                                           const std::optional<std::filesystem::path>&,
                                           const AnalysisOptions& options,
                                           const std::function<void(const std::string&)>&) {
    seen.push_back(options.extended_decoding);
    throw IoError("stop here");
  };
  const AnalysisService service{runner};
  std::atomic<bool> cancel{false};
  EXPECT_THROW(service.run(dir.path(), cancel, {}, AnalysisOptions{true}), IoError);
  // Without an options argument, run must hand the runner extended decoding off, which is the
  // second entry of seen.
  EXPECT_THROW(service.run(dir.path(), cancel, {}), IoError);
  EXPECT_EQ(seen, std::vector<bool>({true, false}));
}

// A synthetic recording of three entries is written with tight word spacing, next to a manual log
// that carries the same three entries. With extended decoding on, every row must compare OK and
// both result files must name the "extra" threshold mode.
TEST(AnalysisServiceEndToEnd, ExtendedDecodingReachesTheResultFilesAndTheBundle) {
  TempDir dir;
  synth::SynthOptions options;
  options.text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045";
  options.wpm = 26.0;
  options.tone_hz = 650.0;
  options.snr_db = 25.0;
  options.jitter = 0.04;
  options.fist.word_gap_factor = 0.62;  // words the fixed limits run together
  options.lead_sec = 1.5;
  options.tail_sec = 1.5;
  options.seed = 3;
  synth::write_wav(dir / "240810_142000.wav", synth::synthesize(options));
  write_bytes(dir / "contest.qtc",
              "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\n"
              "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XY 123\n"
              "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\n");

  std::atomic<bool> cancel{false};
  // No runner is passed here, so this run goes through the service's default pipeline rather than
  // a test stub.
  const ResultBundle bundle = AnalysisService().run(dir.path(), cancel, {}, AnalysisOptions{true});
  ASSERT_EQ(bundle.groups.size(), 1u);
  ASSERT_EQ(bundle.groups[0]->details.size(), 3u);
  for (const auto& row : bundle.groups[0]->details) EXPECT_EQ(row->status, "OK") << row->audio;
  EXPECT_NE(read_bytes(dir / "qtc_decode.json").find("\"threshold_mode\": \"extra\""), std::string::npos);
  EXPECT_NE(read_bytes(dir / "audio_diagnostics.csv").find(",extra,"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
