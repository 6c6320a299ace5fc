// Extended decoding on generated recordings of traffic as it is really sent: every line is
// read exactly, and only once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/pipeline/run_pipeline.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A recording of one sender with a realistic noise floor; returns its length in seconds.
double record(const fs::path& path, const std::string& text, std::uint64_t seed) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = 24.0;
  options.tone_hz = 720.0;
  options.snr_db = 24.0;
  options.jitter = 0.04;
  options.seed = seed;
  const synth::SynthResult sent = synth::synthesize(options);
  synth::write_wav(path, sent);
  return sent.duration_sec();
}

// "header: line | line ..." of every block.
std::vector<std::string> blocks_of(const RecordingResult& recording) {
  std::vector<std::string> out;
  for (const BlockPtr& block : recording.blocks) {
    std::string text = block->header() + ":";
    for (const EntryPtr& entry : block->entries)
      text += (text.back() == ':' ? " " : " | ") + entry->display();
    out.push_back(text);
  }
  return out;
}

TEST(TrafficEndToEnd, LineSentAgainAfterAgnIsReadOnce) {
  TempDir dir;
  const fs::path path = dir / "240810_140000.wav";
  record(path, "QTC 12/4 1234 DL1ABC 056 1236 DK2XY 123 AGN? 1236 DK2XY 123 1240 OK1AB 045 1242 SP3XYZ 7 TU",
         3);
  const RecordingResult result = decode_recording(path, 8, true);
  ASSERT_FALSE(result.diagnostics.contains("error"));
  EXPECT_EQ(
      blocks_of(result),
      (std::vector<std::string>{"12/4: 1234 DL1ABC 056 | 1236 DK2XY 123 | 1240 OK1AB 045 | 1242 SP3XYZ 7"}));
}

TEST(TrafficEndToEnd, GroupSplitOverTwoRecordingsIsReadWhole) {
  TempDir dir;
  const double first_sec = record(dir / "240810_140000.wav", "QTC 49/4 1940 OK1AB 17 1942 SP2X 44", 5);
  ASSERT_LT(first_sec, 40.0);  // so the second recording starts 20 to 60 s after it ended
  record(dir / "240810_140100.wav", "1946 DM3ABC 1186 2028 M0XYZ 1155 TU", 6);

  std::vector<std::string> messages;
  const PipelineResult run = run_pipeline(
      dir.path(), dir / "out", std::nullopt, 8, [&](const std::string& m) { messages.push_back(m); }, true);
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(blocks_of(*run.results[0]), (std::vector<std::string>{"49/4: 1940 OK1AB 17 | 1942 SP2X 44"}));
  EXPECT_EQ(blocks_of(*run.results[1]),
            (std::vector<std::string>{"49/4: 1946 DM3ABC 1186 | 2028 M0XYZ 1155"}));
  // Reported at first without a block, then again once it continues the group.
  EXPECT_EQ(messages.back(),
            "    240810_140100.wav: 1 QTC block(s), 2 QTCs, continuing the group of the recording before");
  // The result files hold the continued group too.
  std::ifstream decode(dir / "out" / "qtc_decode.txt");
  const std::string text((std::istreambuf_iterator<char>(decode)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("2028 M0XYZ 1155"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
