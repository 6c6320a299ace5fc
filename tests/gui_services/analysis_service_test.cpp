#include "brimvale/gui_services/analysis_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "brimvale/util/errors.h"
#include "brimvale/util/logging.h"
#include "tests/gui_services/bundle_fixture.h"
#include "tests/support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::message_of;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A non-empty result after a run means a staging folder was left behind.
std::vector<fs::path> staging_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".brimvale-run-")) found.push_back(entry.path());
  return found;
}

// All result files and "diagnostics" with recognisable contents.
void write_results(const fs::path& folder, std::string_view tag) {
  // Starts from the bundle fixture and drops its log, so only results remain. Any result file the
  // fixture does not write is filled with the tag and its own name.
  testing::write_bundle_fixture(folder);
  fs::remove(folder / "contest.log");
  for (auto name : RESULT_FILES)
    if (!fs::exists(folder / name)) write_bytes(folder / name, std::string(tag) + " " + std::string(name));
  fs::create_directories(folder / "diagnostics");
  // The tag in this text tells old diagnostics from new ones.
  write_bytes(folder / "diagnostics" / "240810_150000.txt", std::string(tag) + " diagnostics");
}

// A working folder with three recordings, a log, results of an earlier run and a review file.
struct WorkingFolder {
  TempDir dir;
  WorkingFolder() {
    for (auto name : {"240810_142000.wav", "240810_150000.wav", "240810_160000.wav"})
      write_bytes(dir / name, "RIFF");
    write_results(dir.path(), "old");
    write_bytes(dir / "contest.log", testing::fixture_log_text());
    write_bytes(dir / "qtc_review.json", R"({"format_version": 4, "reviews": [], "unmatched": []})");
  }
  const fs::path& path() const { return dir.path(); }
};

// Stands in for the analysis: the progress messages of three recordings, then new result files.
struct FakeRun {
  // Defaults to every result file; a test removes names to act as a run that writes fewer.
  std::vector<std::string> produce{RESULT_FILES.begin(), RESULT_FILES.end()};
  bool fail = false;
  std::optional<fs::path> seen_manual;
  fs::path seen_output;

  // Records the log path and staging folder it was given and emits two lines per recording. It
  // then throws, or moves fresh results into the staging folder.
  PipelineRunner runner() {
    return [this](const fs::path&, const fs::path& output, const std::optional<fs::path>& manual,
                  const std::function<void(const std::string&)>& progress) {
      seen_manual = manual;
      seen_output = output;
      const char* names[] = {"240810_142000.wav", "240810_150000.wav", "240810_160000.wav"};
      for (int i = 0; i < 3; ++i) {
        progress(fmt::format("[{}/3] Analyzing {} …", i + 1, names[i]));
        progress("    1 QTC block(s), 3 QTCs");
      }
      // The failure comes only after every progress line has been sent.
      if (fail) throw IoError("disk full");
      // Results are built in a separate scratch folder and renamed in, so output holds exactly the
      // names in produce plus diagnostics.
      TempDir scratch;
      write_results(scratch.path(), "new");
      for (const auto& name : produce) fs::rename(scratch / name, output / name);
      fs::rename(scratch / "diagnostics", output / "diagnostics");
    };
  }
};

// A line counts as a counter message after optional leading spaces, whatever word follows the
// counter. It fills current, total and the file name. Every other line keeps its text, with zeros
// and no name. The fourth case has no space after the counter and no ending, and is not a counter
// message.
TEST(ParseProgressMessage, CounterMessagesAndOthers) {
  struct Case {
    const char* message;
    int current, total;
    const char* filename;
  };
  const Case cases[] = {
      {"[3/12] Analyzing 240315_140233.wav …", 3, 12, "240315_140233.wav"},
      {"  [3/12] Analysiere 240315_140233.wav …", 3, 12, "240315_140233.wav"},
      {"    2 QTC block(s), 20 QTCs", 0, 0, ""},
      {"[3/12]Analyzing x.wav", 0, 0, ""},
      {"Safely installing results …", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgressUpdate update = parse_progress_message(c.message);
    EXPECT_EQ(update.message, c.message);
    EXPECT_EQ(update.current, c.current);
    EXPECT_EQ(update.total, c.total);
    EXPECT_EQ(update.filename, c.filename);
  }
}

// Since unmatched_audio_qtc.txt is not produced, the old one must remain. Only files the run wrote
// replace their earlier versions.
TEST(AnalysisService, InstallsNewResultsAndKeepsEverythingElse) {
  WorkingFolder work;
  write_bytes(work.dir / "qtc_review_export.csv", "export");
  FakeRun fake;
  fake.produce.pop_back();  // this run writes no "unmatched_audio_qtc.txt"
  std::vector<ProgressUpdate> updates;
  std::atomic<bool> cancel{false};
  const ResultBundle bundle =
      AnalysisService(fake.runner()).run(work.path(), cancel, [&](const ProgressUpdate& u) {
        updates.push_back(u);
      });

  EXPECT_EQ(bundle.groups.size(), 3u);
  EXPECT_EQ(bundle.folder, fs::canonical(work.path()));
  // The service finds the log in the folder and passes its canonical path.
  EXPECT_EQ(fake.seen_manual, fs::canonical(work.path()) / "contest.log");
  EXPECT_EQ(fake.seen_output.parent_path(), fs::canonical(work.path()));
  EXPECT_TRUE(fake.seen_output.filename().string().starts_with(".brimvale-run-"));
  EXPECT_EQ(read_bytes(work.dir / "qtc_decode.txt"), "new qtc_decode.txt");
  EXPECT_EQ(read_bytes(work.dir / "diagnostics" / "240810_150000.txt"), "new diagnostics");
  EXPECT_EQ(read_bytes(work.dir / "unmatched_audio_qtc.txt"), "old unmatched_audio_qtc.txt");
  EXPECT_EQ(read_bytes(work.dir / "qtc_review.json"),
            R"({"format_version": 4, "reviews": [], "unmatched": []})");
  EXPECT_EQ(read_bytes(work.dir / "qtc_review_export.csv"), "export");
  EXPECT_EQ(read_bytes(work.dir / "contest.log"), testing::fixture_log_text());
  EXPECT_TRUE(staging_folders(work.path()).empty());

  // Six runner lines plus the install message, which repeats the last counter, 3 of 3.
  ASSERT_EQ(updates.size(), 7u);
  EXPECT_EQ(updates[0].current, 1);
  EXPECT_EQ(updates[0].total, 3);
  EXPECT_EQ(updates[1].message, "    1 QTC block(s), 3 QTCs");
  EXPECT_EQ(updates[6].message, "Safely installing results …");
  EXPECT_EQ(updates[6].current, 3);
  EXPECT_EQ(updates[6].total, 3);
}

// Cancel is set from inside the callback at the 3/3 counter message. The service must throw before
// it delivers any further update.
TEST(AnalysisService, CancelDuringTheLastRecordingLeavesResultsByteIdentical) {
  WorkingFolder work;
  const auto before = folder_snapshot(work.path());
  FakeRun fake;
  std::atomic<bool> cancel{false};
  int updates_after_request = 0;
  EXPECT_EQ(message_of([&] {
              AnalysisService(fake.runner()).run(work.path(), cancel, [&](const ProgressUpdate& u) {
                if (cancel) ++updates_after_request;
                if (u.current == 3) cancel = true;  // the user presses Cancel while 3/3 runs
              });
            }),
            "Analysis cancelled by the user.");
  EXPECT_EQ(updates_after_request, 0);  // cancelled at that recording's count message
  EXPECT_EQ(folder_snapshot(work.path()), before);

  // With cancel set before the call, the run stops and the folder stays as it was.
  cancel = true;
  EXPECT_THROW(AnalysisService(fake.runner()).run(work.path(), cancel, {}), AnalysisCancelled);
  EXPECT_EQ(folder_snapshot(work.path()), before);
}

// A runner failure surfaces with the runner's own message, and the staging folder is removed.
TEST(AnalysisService, FailuresInstallNothingAndRemoveTheStagingFolder) {
  WorkingFolder work;
  const auto before = folder_snapshot(work.path());
  FakeRun fake;
  fake.fail = true;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(message_of([&] { AnalysisService(fake.runner()).run(work.path(), cancel, {}); }), "disk full");
  EXPECT_EQ(folder_snapshot(work.path()), before);

  // A folder without supported WAV names fails before the runner and keeps its single file. A
  // folder that does not exist raises NotFoundError.
  TempDir empty;
  write_bytes(empty / "notes.txt", "x");
  EXPECT_EQ(message_of([&] { AnalysisService(fake.runner()).run(empty.path(), cancel, {}); }),
            "No WAV files with supported names were found.");
  EXPECT_EQ(folder_snapshot(empty.path()).size(), 1u);
  EXPECT_THROW(AnalysisService(fake.runner()).run(empty / "missing", cancel, {}), NotFoundError);
}

// Install moves come straight from the staging folder; backups and restores do not.
int g_install_moves = 0;
int g_restore_moves = 0;
// Failure points count from 1, so a value of 0 never matches and never fails.
int g_fail_install_at = 0;
int g_fail_restore_at = 0;

// A move out of _previous_results counts as a restore. A move whose source lies directly in a
// staging folder, and whose target lies neither in one nor in _previous_results, counts as an
// install. Backups from the working folder match neither branch and pass uncounted. A thrown error
// propagates out of the commit.
void failing_moves(const fs::path& from, const fs::path& to) {
  if (from.parent_path().filename() == "_previous_results") {
    if (++g_restore_moves == g_fail_restore_at) throw IoError("restore refused");
  } else if (from.parent_path().filename().string().starts_with(".brimvale-run-") &&
             !to.parent_path().filename().string().starts_with(".brimvale-run-")) {
    if (to.parent_path().filename() != "_previous_results" && ++g_install_moves == g_fail_install_at)
      throw IoError("move refused");
  }
}

// Installs the hook for one scope and removes it in the destructor, so later tests run without
// failing moves.
struct MoveFailures {
  MoveFailures(int install_at, int restore_at) {
    g_install_moves = g_restore_moves = 0;
    g_fail_install_at = install_at;
    g_fail_restore_at = restore_at;
    detail::set_move_hook(failing_moves);
  }
  ~MoveFailures() { detail::set_move_hook(nullptr); }
};

// With the fifth install refused, all eleven backups are moved back. Once the staging folder is
// removed, the working folder matches the snapshot taken before.
TEST(CommitStagedResults, MoveFailingAtTheFifthTargetRollsEverythingBack) {
  WorkingFolder work;
  const auto before = folder_snapshot(work.path());
  const fs::path staging = work.dir / ".brimvale-run-test";
  fs::create_directory(staging);
  write_results(staging, "new");
  {
    MoveFailures failures(5, 0);
    EXPECT_EQ(message_of([&] { detail::_commit_staged_results(staging, work.path()); }), "move refused");
    EXPECT_EQ(g_install_moves, 5);
    EXPECT_EQ(g_restore_moves, 11);  // ten result files and "diagnostics" were backed up
  }
  fs::remove_all(staging);
  EXPECT_EQ(folder_snapshot(work.path()), before);

  // A second installation into the same staging folder is refused.
  fs::create_directories(staging / "_previous_results");
  // The commit refuses with IoError when _previous_results already exists in the staging folder.
  EXPECT_THROW(detail::_commit_staged_results(staging, work.path()), IoError);
}

// Both the fifth install and the fifth restore fail. Every other file comes back, while
// qtc_groups.csv stays in _previous_results. The error message and the log warning both name that
// folder, and the staging folder is kept.
TEST(CommitStagedResults, RestoreFailureKeepsThePreviousResultsAndNamesTheirPlace) {
  WorkingFolder work;
  const std::string old_groups = read_bytes(work.dir / "qtc_groups.csv");
  TempDir log_dir;
  // Logging goes to a file of this test so the warning and error lines can be read back; it is
  // reset again before the later run.
  detail::reset_logging_for_tests();
  configure_logging(log_dir / "brimvale.log");
  FakeRun fake;
  std::atomic<bool> cancel{false};
  std::string message;
  {
    // Restores run in reverse order: the fifth is "qtc_groups.csv" (7th of 11 targets).
    MoveFailures failures(5, 5);
    message = message_of([&] { AnalysisService(fake.runner()).run(work.path(), cancel, {}); });
  }
  const auto kept = staging_folders(work.path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path previous = kept[0] / "_previous_results";
  EXPECT_NE(message.find("move refused"), std::string::npos);
  EXPECT_NE(message.find(previous.string()), std::string::npos) << message;
  EXPECT_EQ(read_bytes(previous / "qtc_groups.csv"), old_groups);
  EXPECT_FALSE(fs::exists(work.dir / "qtc_groups.csv"));
  EXPECT_EQ(read_bytes(work.dir / "qtc_decode.txt"), "old qtc_decode.txt");  // the others are back
  const std::string log = read_bytes(log_dir / "brimvale.log");
  EXPECT_NE(log.find("WARNING brimvale.gui: Vorherige Ergebnisse"), std::string::npos);
  EXPECT_NE(log.find(previous.string()), std::string::npos);
  EXPECT_NE(log.find("ERROR brimvale.gui: Analyse fehlgeschlagen"), std::string::npos);
  detail::reset_logging_for_tests();

  // A later run leaves the kept staging folder alone.
  AnalysisService(fake.runner()).run(work.path(), cancel, {});
  // Compared by path: the later run neither removed nor reused the kept folder.
  EXPECT_EQ(staging_folders(work.path()), kept);
  EXPECT_EQ(read_bytes(previous / "qtc_groups.csv"), old_groups);
}

}  // namespace
}  // namespace brimvale
