// Extended decoding through the whole recording analysis: senders whose timing breaks the
// fixed 2/2/5-unit limits are read line for line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/pipeline/decode_recording.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

const std::vector<std::string> kLines = {"1302 DL5ABC 123", "1304 OK1XYZ 87", "1305 G4ABC 211",
                                         "1307 F5XYZ 45"};

std::string qtc_text() {
  std::string text = "QTC 7/4";
  for (const std::string& line : kLines) text += " " + line;
  return text + " TU";
}

// The decoded lines ("time call serial") of the block of group 7.
std::vector<std::string> group_lines(const RecordingResult& result) {
  std::vector<std::string> lines;
  for (const BlockPtr& block : result.blocks)
    if (block->group == "7")
      for (const EntryPtr& entry : block->entries) lines.push_back(entry->display());
  return lines;
}

struct FistCase {
  const char* name;
  synth::Fist fist;
  double wpm;
};

class ExtendedRoundTrip : public ::testing::TestWithParam<FistCase> {};

TEST_P(ExtendedRoundTrip, ReadsEveryLineOfAFistThatBreaksTheFixedLimits) {
  const FistCase& c = GetParam();
  synth::SynthOptions o;
  o.text = qtc_text();
  o.wpm = c.wpm;
  o.tone_hz = 650.0;
  o.sample_rate = 8000;
  o.amplitude = 0.25;
  o.rise_ms = 5.0;
  o.jitter = 0.04;
  o.snr_db = 25.0;
  o.fist = c.fist;
  o.lead_sec = 1.5;
  o.tail_sec = 1.5;
  o.seed = 21;
  testing::TempDir dir;
  const auto path = dir / "240810_142035.wav";
  synth::write_wav(path, synth::synthesize(o));

  EXPECT_EQ(group_lines(decode_recording(path, 8, true)), kLines);
  // The same recording through the fixed limits alone does not read the group.
  EXPECT_NE(group_lines(decode_recording(path, 8, false)), kLines);
}

// Factors scale the textbook lengths (dash 3 units, character gap 3, word gap 7); weighting
// adds to every mark and takes from every gap.
INSTANTIATE_TEST_SUITE_P(
    Fists, ExtendedRoundTrip,
    ::testing::Values(FistCase{"short_word_gaps", {1.0, 1.0, 1.0, 0.62, 0.0}, 26.0},
                      FistCase{"long_character_gaps_short_word_gaps", {1.0, 1.0, 1.3, 0.7, 0.0}, 24.0},
                      FistCase{"weighted_short_words", {1.0, 1.0, 1.0, 0.7, 0.1}, 28.0},
                      FistCase{"long_dashes_long_characters_weighted", {1.25, 1.0, 1.4, 0.7, 0.1}, 22.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimvale
