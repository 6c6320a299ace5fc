// A folder decoded with recordings overlapping on several cores gives the result files and
// messages of a one-core run, and stops at any progress message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "brimvale/pipeline/decode_recording.h"
#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A QTC sender with two neighbours, so that each recording has several tones to decode.
void record_on_air(const fs::path& path, const std::string& text, double tone_hz, std::uint64_t seed) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = 27.0;
  options.tone_hz = tone_hz;
  options.snr_db = 20.0;
  options.jitter = 0.05;
  options.seed = seed;
  options.neighbours = {{"CQ TEST OH2XYZ OH2XYZ TEST CQ TEST OH2XYZ", tone_hz + 310.0, 22.0, -8.0, 0.5},
                        {"DL1AB 5NN 123 TU DL1AB 5NN 124 TU", tone_hz - 240.0, 31.0, 6.0, 1.5}};
  synth::write_wav(path, synth::synthesize(options));
}

// A working folder of four recordings (one of them broken) and a log.
void fill_folder(const TempDir& dir) {
  record_on_air(dir / "240810_141000.wav", "QTC 3/3 1402 DL1ABC 56 1404 OK1XY 123 1407 G4ABC 9", 640.0, 1);
  record_on_air(dir / "240810_142000.wav", "QTC 4/2 1410 SP9XYZ 302 1411 HA1ABC 134", 720.0, 2);
  write_bytes(dir / "240810_143000.wav", "RIFF, but not a wave file");
  record_on_air(dir / "240810_144000.wav", "QTC 5/2 1420 EA3ABC 244 1421 PA0XYZ 131", 580.0, 3);
  write_bytes(dir / "contest.log",
              "QTC: 14024 CW 2024-08-10 1412 DL1XYZ 3/3 N4XYZ 1402 DL1ABC 056\n"
              "QTC: 14024 CW 2024-08-10 1412 DL1XYZ 3/3 N4XYZ 1404 OK1XY 0123\n"
              "QTC: 14024 CW 2024-08-10 1412 DL1XYZ 3/3 N4XYZ 1407 G4ABC 0009\n"
              "QTC: 14024 CW 2024-08-10 1422 DL1XYZ 4/2 K5ABC 1410 SP9XYZ 0302\n");
}

// The installed program's exit code and standard output, up to the summary's first line
// (which names the time taken).
std::pair<int, std::string> analyze(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "analyze");
  arguments.push_back("--plain");
  auto [code, output] = testing::run_program(VELTRANE_CLI_PATH, arguments, false);
  return {code, output.substr(0, output.find("Analysed "))};
}


TEST(ParallelRun, OneCoreAndAllCoresWriteTheSameFilesAndMessages) {
  TempDir dir;
  fill_folder(dir);
  const std::string folder = path_to_utf8(dir.path());
  const auto [one_code, one_messages] =
      analyze({folder, "--output", path_to_utf8(dir / "one"), "--threads", "1"});
  const auto [all_code, all_messages] = analyze({folder, "--output", path_to_utf8(dir / "all")});
  ASSERT_EQ(one_code, 0) << one_messages;
  ASSERT_EQ(all_code, 0) << all_messages;
  EXPECT_EQ(all_messages, one_messages);
  EXPECT_NE(one_messages.find("[3/4] Analyzing 240810_143000.wav"), std::string::npos) << one_messages;
  const auto one = folder_snapshot(dir / "one");
  EXPECT_EQ(folder_snapshot(dir / "all"), one);
  // The run did decode: QTC lines of the log were confirmed from the audio.
  EXPECT_NE(read_bytes(dir / "one" / "qtc_compare.txt").find("1410"), std::string::npos);
  EXPECT_GE(one.size(), 10u);
}

struct Stop {};

// Whatever the progress callback throws ends the run there, with the recording decoded
// ahead abandoned and nothing written.
TEST(ParallelRun, ThrowingAtAnyMessageEndsTheRun) {
  TempDir dir;
  record_on_air(dir / "240810_141000.wav", "QTC 3/1 1402 DL1ABC 56", 640.0, 1);
  record_on_air(dir / "240810_142000.wav", "QTC 4/1 1410 SP9XYZ 302", 720.0, 2);
  record_on_air(dir / "240810_143000.wav", "QTC 5/1 1420 EA3ABC 244", 580.0, 3);
  for (size_t stop_at : {0u, 1u, 2u, 3u, 5u}) {
    std::vector<std::string> messages;
    const fs::path out = dir / ("out" + std::to_string(stop_at));
    EXPECT_THROW(run_pipeline(dir.path(), out, std::nullopt, 8,
                              [&](const std::string& message) {
                                messages.push_back(message);
                                if (messages.size() == stop_at + 1) throw Stop{};
                              }),
                 Stop);
    EXPECT_EQ(messages.size(), stop_at + 1);
    EXPECT_FALSE(fs::exists(out)) << stop_at;
  }
}

TEST(ParallelRun, ACancelledDecodeGivesNoResult) {
  TempDir dir;
  record_on_air(dir / "240810_141000.wav", "QTC 3/1 1402 DL1ABC 56", 640.0, 1);
  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(detail::decode_recording(dir / "240810_141000.wav", 8, false, &cancelled), AnalysisCancelled);
  const std::atomic<bool> going_on{false};
  EXPECT_FALSE(detail::decode_recording(dir / "240810_141000.wav", 8, false, &going_on).blocks.empty());
}

}  // namespace
}  // namespace brimvale
