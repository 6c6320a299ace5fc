// Crash consistency: a helper process repeats one save of a working folder and is killed with
// SIGKILL at random moments. After every kill the file is one complete version (the last one
// the helper reported, or the one it was writing) that the program's normal reader loads, the
// recordings and the contest log are unchanged, and no reported decision is lost. An
// installation of results cut short is never loaded as one analysis.
//
// Trials per save: BRIMVALE_KILL_TRIALS (default 50; scripts/kill-saves runs 300).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "apps/veltrane-cli/cli.h"
#include "apps/veltrane-cli/review_commands.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/util/sha256.h"
#include "tests/hardening/saves.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale::hardening {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::TempDir;
using brimvale::testing::write_bytes;

int trials_per_save() {
  const char* text = std::getenv("BRIMVALE_KILL_TRIALS");
  const int trials = text ? std::atoi(text) : 0;
  return trials > 0 ? trials : 50;
}

// The helper process with its standard output read line by line.
class Helper : public testing::ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  // The next line, and in `reported` the version it reports, if it reports one.
  std::optional<std::string> line_noting(int& reported) {
    auto text = line();
    if (text && !text->empty() && text->find_first_not_of("0123456789") == std::string::npos)
      reported = std::stoi(*text);
    return text;
  }

  // The last version the helper reported, reading its output to the end.
  int last_reported(int before) {
    while (line_noting(before)) {
    }
    return before;
  }
};

// The files no save may ever change.
std::map<std::string, std::string> protected_digests(const fs::path& folder, Save save) {
  std::map<std::string, std::string> digests;
  for (const char* name : {"240810_142000.wav", "contest.log"})
    digests[name] = sha256_file_hex(folder / name);
  if (save != Save::Review) digests["qtc_review.json"] = sha256_file_hex(folder / "qtc_review.json");
  if (save == Save::InstallFiles)
    digests[std::string(USER_DIAGNOSTICS_FILE)] = sha256_file_hex(folder / USER_DIAGNOSTICS_FILE);
  return digests;
}

class KilledSaves : public ::testing::TestWithParam<Save> {
 protected:
  static void SetUpTestSuite() {
    base_ = new TempDir;
    prepare_working_folder(base_->path() / "wae");
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  // A fresh copy of the prepared working folder (and its result template) holding version 0.
  fs::path working_folder(Save save) {
    const fs::path folder = dir_ / "wae";
    for (const char* name : {"wae", "wae.template"})
      fs::copy(base_->path() / name, dir_ / name, fs::copy_options::recursive);
    if (save == Save::InstallFiles) write_bytes(folder / USER_DIAGNOSTICS_FILE, "my own notes");
    SaveLoop(save, folder).write(0);
    return folder;
  }

  std::vector<std::string> helper_args(Save save, const fs::path& folder, int first) {
    return {BRIMVALE_KILL_HELPER, std::string(save_name(save)), folder.string(), std::to_string(first)};
  }

  // After an installation was cut short: loading refuses with the message, the results it
  // replaced are all kept (in the folder or in "_previous_results"), and a new installation
  // resolves it. Returns the version then on disk.
  int check_interrupted_and_run_again(Save save, const fs::path& folder, int previous, int next) {
    const auto kept = detail::interrupted_installation(folder);
    EXPECT_TRUE(kept.has_value());
    if (!kept) return previous;
    try {
      load_result_bundle(folder);
      ADD_FAILURE() << "an interrupted installation loaded";
    } catch (const InterruptedInstallationError& error) {
      EXPECT_EQ(
          std::string(error.what()),
          "An earlier analysis of this folder was interrupted while it installed its results, so the result "
          "files may come from two different analyses. Please run the analysis again. The previous results "
          "are kept in " +
              kept->string() + ".");
    }
    const auto here = result_versions(folder);
    const auto aside = result_versions(kept->parent_path() / PREVIOUS_RESULTS_FOLDER);
    for (size_t i = 0; i < here.size(); ++i)
      EXPECT_TRUE(here[i].second == previous || aside[i].second == previous)
          << here[i].first << " of version " << previous << " is lost";

    SaveLoop(save, folder).write(next);
    const DiskState after = version_on_disk(save, folder);
    EXPECT_EQ(after.version, next) << after.problem;
    EXPECT_FALSE(after.interrupted);
    return next;
  }

  static TempDir* base_;
  TempDir dir_;
};

TempDir* KilledSaves::base_ = nullptr;

TEST_P(KilledSaves, EveryKillLeavesOneCompleteVersion) {
  const Save save = GetParam();
  const fs::path folder = working_folder(save);
  const auto digests = protected_digests(folder, save);
  std::mt19937_64 random(std::random_device{}());

  // How long one save takes, so that the kills spread over every phase of it.
  double save_sec = 0.0;
  int on_disk = 0;
  {
    Helper helper(helper_args(save, folder, 1));
    ASSERT_EQ(helper.line(), "ready");
    const auto start = std::chrono::steady_clock::now();
    int reported = 0;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(helper.line_noting(reported).has_value());
    save_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 5;
    helper.kill_and_wait();
    reported = helper.last_reported(reported);
    const DiskState state = version_on_disk(save, folder);
    // This kill too can land inside an installation, as those of the trials below.
    if (state.interrupted) {
      on_disk = check_interrupted_and_run_again(save, folder, reported, reported + 2);
    } else {
      ASSERT_TRUE(state.version.has_value()) << state.problem;
      on_disk = *state.version;
    }
  }

  std::map<std::string, int> seen;
  size_t left_behind = 0;
  const int trials = trials_per_save();
  for (int trial = 1; trial <= trials; ++trial) {
    const size_t leftovers_before = leftovers(folder).size();
    Helper helper(helper_args(save, folder, on_disk + 1));
    ASSERT_EQ(helper.line(), "ready");
    std::uniform_real_distribution<double> delay(0.0, 3.0 * save_sec);
    // The moment of the kill is the point of the test: a random one within the next saves.
    std::this_thread::sleep_for(std::chrono::duration<double>(delay(random)));
    helper.kill_and_wait();
    const int reported = helper.last_reported(on_disk);

    const DiskState state = version_on_disk(save, folder);
    EXPECT_TRUE(state.problem.empty()) << "trial " << trial << ": " << state.problem;
    if (state.interrupted) {
      ++seen["interrupted"];
      on_disk = check_interrupted_and_run_again(save, folder, reported, reported + 2);
    } else {
      ASSERT_TRUE(state.version.has_value()) << "trial " << trial << ": " << state.problem;
      EXPECT_TRUE(*state.version == reported || *state.version == reported + 1)
          << "trial " << trial << ": version " << *state.version << " on disk, " << reported << " reported";
      ++seen[*state.version == reported ? "reported" : "being written"];
      on_disk = *state.version;
    }
    EXPECT_EQ(protected_digests(folder, save), digests) << "trial " << trial;
    const size_t leftovers_after = leftovers(folder).size();
    if (leftovers_after > leftovers_before) left_behind += leftovers_after - leftovers_before;
  }

  // A later save of the same file works whatever the kills left.
  SaveLoop(save, folder).write(on_disk + 1);
  EXPECT_EQ(version_on_disk(save, folder).version, on_disk + 1);

  std::string states;
  for (const auto& [name, count] : seen) states += " " + name + " " + std::to_string(count) + ",";
  std::printf("[ killed   ] %s: %d trials;%s temporary files left %zu (one save takes %.1f ms)\n",
              std::string(save_name(save)).c_str(), trials, states.c_str(), left_behind, save_sec * 1000.0);
  RecordProperty("trials", trials);
  RecordProperty("temporary_files_left", static_cast<int>(left_behind));
}

INSTANTIATE_TEST_SUITE_P(Saves, KilledSaves, ::testing::ValuesIn(ALL_SAVES),
                         [](const auto& info) { return std::string(save_name(info.param)); });

// Every step of an installation killed: before each move of the previous results aside and of
// the new results into place.
class KilledInstallations : public KilledSaves {};

TEST_P(KilledInstallations, EveryStepIsDetectedAndResolvedByTheNextRun) {
  const Save save = GetParam();
  const fs::path folder = working_folder(save);
  const auto digests = protected_digests(folder, save);
  const size_t moves = installation_moves(save, folder);
  int on_disk = 0;
  for (size_t move = 1; move <= moves; ++move) {
    auto args = helper_args(save, folder, on_disk + 1);
    args.push_back(std::to_string(move));
    Helper helper(args);
    ASSERT_EQ(helper.line(), "ready");
    ASSERT_TRUE(helper.wait_was_killed()) << "move " << move;
    EXPECT_TRUE(version_on_disk(save, folder).interrupted) << "move " << move;
    on_disk = check_interrupted_and_run_again(save, folder, on_disk, on_disk + 2);
    EXPECT_EQ(protected_digests(folder, save), digests) << "move " << move;
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, KilledInstallations, ::testing::Values(Save::Install, Save::InstallFiles),
                         [](const auto& info) { return std::string(save_name(info.param)); });

// The command line tells the same as the window: the message comes from loading the results.
TEST_F(KilledSaves, SummaryOfAnInterruptedInstallationAsksForANewAnalysis) {
  const fs::path folder = working_folder(Save::Install);
  Helper helper({BRIMVALE_KILL_HELPER, "install", folder.string(), "1", "5"});
  ASSERT_EQ(helper.line(), "ready");
  helper.wait_was_killed();
  const auto kept = detail::interrupted_installation(folder);
  ASSERT_TRUE(kept.has_value());

  std::ostringstream out, err;
  cli::Console console{out, err, false};
  EXPECT_EQ(cli::run_cli({"summary", folder.string()}, console, {cli::add_summary_command}), 1);
  EXPECT_EQ(
      err.str(),
      "veltrane-cli: An earlier analysis of this folder was interrupted while it installed its results, so "
      "the result files may come from two different analyses. Please run the analysis again. The previous "
      "results are kept in " +
          kept->string() + ".\n");
  EXPECT_TRUE(fs::is_directory(*kept));
}

}  // namespace
}  // namespace brimvale::hardening
