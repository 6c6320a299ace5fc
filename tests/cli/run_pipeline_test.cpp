/*
 * Runs run_pipeline over folders of synthesized recordings and hand-written logs. Each test checks
 * the progress messages, the returned results, manual groups, group matches and comparison rows,
 * and the files written. Failures are judged by the exception and by what is left on disk. An
 * empty or undatable folder, or a throwing callback, leaves no output folder at all. A malformed
 * log fails only after the decode files exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/errors.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A recording of CW text with a realistic noise floor.
void record(const fs::path& path, const std::string& text, double wpm = 26.0, double tone_hz = 650.0,
            std::uint64_t seed = 1) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = wpm;
  options.tone_hz = tone_hz;
  // Every recording here has the same 30 dB SNR and 5% timing jitter. Only the text, speed, tone
  // and seed vary between calls.
  options.snr_db = 30.0;
  options.jitter = 0.05;
  options.seed = seed;
  synth::write_wav(path, synth::synthesize(options));
}

// Flattens the results in recording, block, entry order into display strings such as "1234 DL1ABC
// 056". One comparison then covers every decoded entry of a run.
std::vector<std::string> entries_of(const std::vector<RecordingPtr>& results) {
  std::vector<std::string> out;
  for (const auto& recording : results)
    for (const auto& block : recording->blocks)
      for (const auto& entry : block->entries) out.push_back(entry->display());
  return out;
}

// The ten files written into the output folder. LogChoiceAndAudioOnlyRuns shows they are all
// written even when the named log does not exist.
const std::vector<std::string> kResultFiles = {
    "qtc_decode.txt",  "qtc_decode.csv",  "qtc_decode.json", "audio_diagnostics.csv",
    "qtc_compare.csv", "qtc_compare.txt", "qtc_groups.csv",  "qtc_groups.txt",
    "manual_qtc_without_wav.txt", "unmatched_audio_qtc.txt"};

TEST(RunPipeline, ProgressAlternatesAndAFailedRecordingDoesNotStopTheRun) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045");
  // The broken file still gets its pair of messages and a result of its own; it does not stop the
  // run.
  write_bytes(dir / "240810_143000.wav", "not a wave file");  // decoding fails
  // The upper-case extension is still accepted. Its stamp is the earliest of the three, so it is
  // analysed first, as [1/3].
  record(dir / "240810_141000.WAV", "CQ TEST DL1XYZ", 22.0, 700.0, 2);
  write_bytes(dir / "contest.log",
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1234 DL1ABC 056\n"
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1236 DK2XY 123\n"
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1240 OK1AB 045\n");

  std::vector<std::string> messages;
  // With std::nullopt as the log, the log is looked for in the working folder, where contest.log
  // sits.
  const PipelineResult run = run_pipeline(dir.path(), dir / "out", std::nullopt, 8,
                                          [&](const std::string& m) { messages.push_back(m); });

  // There is one result per recording, including the one that failed to decode.
  ASSERT_EQ(run.results.size(), 3u);
  const std::vector<std::string> expected = {
      "[1/3] Analyzing 240810_141000.WAV \xE2\x80\xA6",
      "    0 QTC block(s), 0 QTCs",
      "[2/3] Analyzing 240810_142000.wav \xE2\x80\xA6",
      "    1 QTC block(s), 3 QTCs",
      "[3/3] Analyzing 240810_143000.wav \xE2\x80\xA6",
      "    0 QTC block(s), 0 QTCs",
  };
  EXPECT_EQ(messages, expected);
  // results follow the same order as the messages, so index 2 is the broken file; its diagnostics
  // record the error.
  EXPECT_TRUE(run.results[2]->diagnostics.contains("error"));
  EXPECT_EQ(entries_of(run.results),
            (std::vector<std::string>{"1234 DL1ABC 056", "1236 DK2XY 123", "1240 OK1AB 045"}));

  // The three log lines share the header 12/3 and form one group. The group is assigned to the
  // recording starting at 14:20:00, which covers its 14:21 log time.
  ASSERT_EQ(run.manual_groups.size(), 1u);
  EXPECT_EQ(run.manual_groups[0]->recording_filename, "240810_142000.wav");
  EXPECT_EQ(run.manual_groups[0]->sequence_index, 1);
  // There are three matches: the log group with the decoded block, plus one WAV_OHNE_QTC for each
  // recording left without a group.
  ASSERT_EQ(run.group_matches.size(), 3u);
  EXPECT_EQ(run.group_matches[0].status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(run.group_matches[1].status, "WAV_OHNE_QTC");
  EXPECT_EQ(run.group_matches[2].status, "WAV_OHNE_QTC");
  // There is one row per log entry, all OK because the decoded entries equal the log's.
  ASSERT_EQ(run.rows.size(), 3u);
  for (const auto& row : run.rows) EXPECT_EQ(row.status, "OK");

  for (const auto& name : kResultFiles) EXPECT_TRUE(fs::is_regular_file(dir / "out" / name)) << name;
  // The failed recording gets its own diagnostics file named after its stem, and the decode text
  // reports it with "Fehler: ".
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "diagnostics" / "240810_143000.txt"));
  EXPECT_NE(read_bytes(dir / "out" / "qtc_decode.txt").find("Fehler: "), std::string::npos);
}

TEST(RunPipeline, NoRecordingsOrAnImpossibleStampWriteNothing) {
  TempDir dir;
  write_bytes(dir / "contest.log", "QTC: 14 CW 2024-08-10 1423 OK1ABC 12/10 1234 DL1ABC 056\n");
  // A suffix after the stamp makes this an unsupported name. The folder therefore counts as
  // holding no recordings, even though a log is present.
  write_bytes(dir / "240810_142000_b.wav", "");
  try {
    run_pipeline(dir.path(), dir / "out");
    FAIL();
  } catch (const NotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "No WAV files with supported names found in " + dir.path().string());
  }
  // Month 13: the name has the supported shape, so the run gets as far as reading the stamp and
  // fails there.
  write_bytes(dir / "241301_120000.wav", "");
  EXPECT_THROW(run_pipeline(dir.path(), dir / "out"), DateParseError);
  // Neither failure creates the output folder.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RunPipeline, LogChoiceAndAudioOnlyRuns) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045");
  // The log is looked for in the working folder only, never in the output folder.
  fs::create_directories(dir / "out");
  write_bytes(dir / "out" / "contest.log", "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\n");
  // No log in the working folder means an audio-only run.
  PipelineResult run = run_pipeline(dir.path(), dir / "out");
  EXPECT_TRUE(run.manual_groups.empty());
  EXPECT_TRUE(run.rows.empty());
  ASSERT_EQ(run.group_matches.size(), 1u);
  // With no log group to pair with, the decoded block stands alone.
  EXPECT_EQ(run.group_matches[0].status, "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER");  // 3 lines only

  // A named log that does not exist: audio only, but every result file is written.
  run = run_pipeline(dir.path(), dir / "out2", dir / "missing.qtc");
  EXPECT_TRUE(run.manual_groups.empty());
  for (const auto& name : kResultFiles) EXPECT_TRUE(fs::is_regular_file(dir / "out2" / name)) << name;
  // The first CRLF ends the file.
  EXPECT_EQ(read_bytes(dir / "out2" / "qtc_compare.csv").find("\r\n") + 2,
            read_bytes(dir / "out2" / "qtc_compare.csv").size());  // the header row only

  // A named log elsewhere is used.
  run = run_pipeline(dir.path(), dir / "out3", dir / "out" / "contest.log");
  ASSERT_EQ(run.manual_groups.size(), 1u);
  EXPECT_EQ(run.group_matches[0].status, "QTC_AUDIO_ERKANNT");  // 3 decoded lines for count 3
  ASSERT_EQ(run.rows.size(), 3u);
  EXPECT_EQ(run.rows[0].status, "OK");
  // The log's single line pairs with the first decoded entry. The other two decoded entries have
  // no log line and so show FEHLT_MANUELL.
  EXPECT_EQ(run.rows[1].status, "FEHLT_MANUELL");
  EXPECT_EQ(run.rows[2].status, "FEHLT_MANUELL");
}

// The log's second line has a field too many. The error names that line number and repeats its
// text.
TEST(RunPipeline, MalformedLogEndsTheRunAfterTheDecodeFiles) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  write_bytes(dir / "contest.qtc",
              "START-OF-LOG: 3.0\n"
              "QTC: 14 CW 2024-08-10 1421 OK1ABC 1/1 1234 DL1ABC 056 EXTRA FIELD\n");
  try {
    run_pipeline(dir.path(), dir / "out");
    FAIL();
  } catch (const FormatError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unrecognized QTC format on line 2: "
              "QTC: 14 CW 2024-08-10 1421 OK1ABC 1/1 1234 DL1ABC 056 EXTRA FIELD");
  }
  // The decode results are already on disk when the log fails. The comparison and group files,
  // which need the log, are never written.
  EXPECT_TRUE(fs::exists(dir / "out" / "qtc_decode.json"));
  EXPECT_TRUE(fs::exists(dir / "out" / "audio_diagnostics.csv"));
  EXPECT_FALSE(fs::exists(dir / "out" / "qtc_compare.csv"));
  EXPECT_FALSE(fs::exists(dir / "out" / "qtc_groups.csv"));
}

TEST(RunPipeline, AnErrorFromTheCallbackStopsTheRunUnchanged) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  record(dir / "240810_143000.wav", "QTC 2/1 1300 DL2ABC 057");
  record(dir / "240810_144000.wav", "QTC 3/1 1310 DL3ABC 058");
  std::vector<std::string> messages;
  EXPECT_THROW(run_pipeline(dir.path(), dir / "out", std::nullopt, 8,
                            [&](const std::string& m) {
                              messages.push_back(m);
                              // The fourth message is the second recording's summary line, so the
                              // throw comes before the third recording's start message.
                              if (messages.size() == 4) throw AnalysisCancelled("Analysis cancelled by the user.");
                            }),
               AnalysisCancelled);
  // The callback's own exception type comes out of run_pipeline unchanged.
  EXPECT_EQ(messages.size(), 4u);  // the third recording was never started
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A series from a real contest log, written by its logger one line per minute, matches the
// recording of that series as one group.
TEST(RunPipeline, RealLogSeriesMatchesItsRecording) {
  BRIMVALE_REQUIRE_REALDATA();
  TempDir dir;
  // The copied log keeps the .log extension, so it is found in the working folder without being
  // named.
  fs::copy_file(testing::realdata_dir() / "logs" / "kd4d_2025_wae-cw_OM2VL.log", dir / "OM2VL.log");
  // Series 1/10 from WA4JUK, logged at 00:28 and 00:29; the recording starts at 00:28:00.
  record(dir / "250809_002800.wav",
         "QTC 1/10 0015 S53M 47 0016 DD2ML 28 0018 II2S 50 0019 OG3B 24 0020 IZ4DYX 26 "
         "0021 EI5KF 42 0021 IO3T 52 0022 TM7A 32 0022 YU2M 42 0023 HA8WZ 34",
         28.0, 600.0, 7);
  const PipelineResult run = run_pipeline(dir.path(), dir / "out");
  // Every series of the log becomes a group, not only those near the recording's time.
  ASSERT_EQ(run.manual_groups.size(), 336u);
  const GroupMatch* found = nullptr;
  // The last match that holds a block is the one checked, and it must be paired with a log group.
  for (const auto& match : run.group_matches)
    if (match.block) found = &match;
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->manual);
  EXPECT_EQ(found->manual->partner, "WA4JUK");
  EXPECT_EQ(found->manual->group, "1");
  EXPECT_EQ(found->status, "QTC_AUDIO_ERKANNT");
  EXPECT_EQ(found->manual->recording_filename, "250809_002800.wav");
  // Its ten lines are confirmed; the next series (1/10 from K4BAI, logged shortly after the
  // recording ended) is plausible for the recording too and shows its lines as missing audio.
  size_t confirmed = 0;
  // Rows of any group not recognised in audio must all report the audio as missing.
  for (const auto& row : run.rows) {
    if (row.group_status != "QTC_AUDIO_ERKANNT") {
      EXPECT_EQ(row.status, "FEHLT_AUDIO");
      continue;
    }
    EXPECT_EQ(row.status, "OK") << row.manual->display();
    ++confirmed;
  }
  // Exactly the ten lines of series 1/10 are confirmed.
  EXPECT_EQ(confirmed, 10u);
}

}  // namespace
}  // namespace brimvale
