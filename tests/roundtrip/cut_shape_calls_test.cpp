// QTC groups whose calls are written only in digits and cut-number letters (9A1A, UA3A, DA0T,
// E74A, OT4A), sent cleanly and analysed end to end: every line must reach qtc_decode.json as
// it was sent, in place, with the audio span of its own words, and match the log typed from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/json.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

struct SentGroup {
  const char* stamp;  // recording name without ".wav", and the log's date and time
  const char* log_time;
  const char* group;  // "group/count" as in the log
  const char* text;
  double wpm;
  double tone_hz;
};

// Cut-shape calls with four-digit serials that read as times, at the start and at the end of a
// group, and two in a row.
const SentGroup kGroups[] = {
    {"240810_140000", "1401", "7/5",
     "QTC 7/5 0012 DL1ABC 1001 0015 OK1AB 17 0021 9A1A 1002 0025 YU1EA 14 0031 SP3XYZ 33", 24, 650},
    {"240810_141000", "1411", "3/4", "QTC 3/4 1402 UA3A 1017 1404 DL1ABC 22 1407 OE1DA 1130 1409 SP9XCN 4",
     28, 700},
    {"240810_142000", "1421", "22/4", "QTC 22/4 1501 DA0T 1411 1502 F5IN 1948 1504 UA9AA 2130 1506 G4BUO 12",
     32, 750},
    {"240810_143000", "1431", "9/5",
     "QTC 9/5 1300 E74A 1002 1301 DD2D 1003 1302 DL1ABC 5 1303 DK2XY 6 1305 OT4A 1500", 26, 800},
};

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool is_cut_shape(const std::string& call) {
  return call.find_first_not_of("0123456789TOAUVEGDN") == std::string::npos;
}

TEST(CutShapeCallRoundTrip, EveryLineDecodesAsSentAndMatchesTheLog) {
  testing::TempDir dir;
  std::vector<synth::SynthResult> sent;
  std::string log;
  for (const SentGroup& g : kGroups) {
    synth::SynthOptions options;
    options.text = g.text;
    options.wpm = g.wpm;
    options.tone_hz = g.tone_hz;
    options.snr_db = 40.0;
    options.lead_sec = 1.0;
    options.tail_sec = 1.0;
    sent.push_back(synth::synthesize(options));
    synth::write_wav(dir / (std::string(g.stamp) + ".wav"), sent.back());
    const auto words = words_of(g.text);
    for (size_t w = 2; w + 2 < words.size(); w += 3) {
      log += std::string("QTC: 14024 CW 2024-08-10 ") + g.log_time + " DL1XYZ " + g.group + " OK1ABC " +
             words[w] + " " + words[w + 1] + " " + words[w + 2] + "\n";
    }
  }
  testing::write_bytes(dir / "contest.log", log);

  const PipelineResult run = run_pipeline(dir.path(), dir / "out");
  const Json recordings = json_parse(testing::read_bytes(dir / "out" / "qtc_decode.json"));
  ASSERT_EQ(recordings.size(), std::size(kGroups));

  for (size_t r = 0; r < std::size(kGroups); ++r) {
    const SentGroup& g = kGroups[r];
    SCOPED_TRACE(g.text);
    const Json& recording = recordings[r];
    ASSERT_EQ(recording["decoded_text"], g.text);
    EXPECT_EQ(recording["diagnostics"]["audio_status"], "QTC_FOUND");
    ASSERT_EQ(recording["blocks"].size(), 1u);
    const Json& block = recording["blocks"][0];
    EXPECT_EQ(block["group"].get<std::string>() + "/" + std::to_string(block["count"].get<int>()), g.group);
    EXPECT_EQ(block["status"], "QTC_BLOCK");

    // Sent words: QTC, group/count, then time, call and serial of every line.
    const auto words = words_of(g.text);
    const std::vector<synth::SentWord>& spans = sent[r].words;
    std::vector<std::string> want;
    for (size_t w = 2; w + 2 < words.size(); w += 3)
      want.push_back(words[w] + " " + words[w + 1] + " " + words[w + 2]);
    std::vector<std::string> got;
    for (const Json& entry : block["entries"]) {
      got.push_back(entry["time"].get<std::string>() + " " + entry["call"].get<std::string>() + " " +
                    entry["serial"].get<std::string>());
    }
    ASSERT_EQ(got, want);

    for (size_t i = 0; i < want.size(); ++i) {
      const Json& entry = block["entries"][i];
      const std::string call = entry["call"];
      EXPECT_EQ(entry["index"], static_cast<int>(i) + 1);
      EXPECT_EQ(entry["rescue_reason"], is_cut_shape(call) ? "CUT_NUMBER_CALL_SHAPE" : "") << call;
      // From the start of the time word to the end of the serial word, within the decoder's
      // word resolution.
      ASSERT_TRUE(entry["audio_start_sec"].is_number()) << call;
      EXPECT_NEAR(entry["audio_start_sec"].get<double>(), spans[2 + 3 * i].start_sec, 0.02) << call;
      EXPECT_NEAR(entry["audio_end_sec"].get<double>(), spans[4 + 3 * i].end_sec, 0.035) << call;
    }
  }

  // The operator typed every line correctly, so nothing may be graded as a mismatch.
  ASSERT_FALSE(run.rows.empty());
  for (const auto& row : run.rows) EXPECT_EQ(row.status, "OK") << row.status;
}

}  // namespace
}  // namespace brimvale
