// The analysis service with the program's own analysis run, on a generated recording.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "brimvale/gui_services/analysis_service.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs the real analysis on one synthesized recording. Its text differs from the log only in the
// second call, so one row matches exactly and one is a call mismatch.
TEST(AnalysisServiceEndToEnd, AnalysesInstallsAndKeepsTheReviewFile) {
  TempDir dir;
  synth::SynthOptions options;
  options.text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045";
  options.wpm = 26.0;
  options.tone_hz = 650.0;
  options.snr_db = 30.0;
  options.seed = 3;
  synth::write_wav(dir / "240810_142000.wav", synth::synthesize(options));
  const std::string log =
      "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\n"
      "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123\n"
      "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\n";
  write_bytes(dir / "contest.qtc", log);

  std::atomic<bool> cancel{false};
  std::vector<ProgressUpdate> updates;
  ResultBundle bundle =
      AnalysisService().run(dir.path(), cancel, [&](const ProgressUpdate& u) { updates.push_back(u); });
  // The first update names the recording and the last is the install step.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].filename, "240810_142000.wav");
  EXPECT_EQ(updates[2].message, "Safely installing results …");
  for (auto name : RESULT_FILES) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "diagnostics"));
  // The log file is left byte-identical by the analysis.
  EXPECT_EQ(read_bytes(dir / "contest.qtc"), log);

  ASSERT_EQ(bundle.groups.size(), 1u);
  const GroupRecord& group = *bundle.groups[0];
  EXPECT_EQ(group.status, "QTC_AUDIO_ERKANNT");
  ASSERT_EQ(group.details.size(), 3u);
  EXPECT_EQ(group.details[1]->status, "ABWEICHUNG_CALL");
  EXPECT_EQ(group.details[1]->audio, "1236 DK2XY 123");
  // The exact match is confirmed automatically and the mismatch stays open. That automatic
  // decision marks the bundle dirty until it is saved.
  EXPECT_EQ(group.details[0]->review_status, "BESTÄTIGT");
  EXPECT_EQ(group.details[1]->review_status, "OFFEN");
  EXPECT_TRUE(bundle.review_dirty);
  save_bundle_reviews(bundle);
  const std::string review = read_bytes(dir / "qtc_review.json");

  // A second analysis replaces the results and leaves the review file alone.
  const ResultBundle again = AnalysisService().run(dir.path(), cancel, {});
  EXPECT_EQ(read_bytes(dir / "qtc_review.json"), review);
  EXPECT_FALSE(again.review_dirty);
  // The confirmation now comes from the saved review file, so this second bundle is clean.
  EXPECT_EQ(again.groups[0]->details[0]->review_source, "auto_exact_match");
  // A successful run leaves no staging folder behind.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brimvale-run-")) << entry.path();
}

}  // namespace
}  // namespace brimvale
