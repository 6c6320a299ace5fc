/*
 * Tests the veltrane-cli command line from the outside: each test builds a temporary folder with
 * synthesized Morse recordings and contest logs, runs `run_cli` against in-memory streams (or the
 * built program as a child process), then checks the exit code, both streams and which files
 * changed. The `run` helper registers only the analyze command; tests of other commands build
 * their own console and command list. The exit codes pinned here are 0 for success, 2 for usage
 * errors, 3 for a missing folder, recording or log, and 1 for a malformed log or a cancelled run.
 * Several tests compare `folder_snapshot` before and after a run to show that failures leave
 * folders untouched.
 */
#include "apps/veltrane-cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "apps/veltrane-cli/progress.h"
#include "apps/veltrane-cli/review_commands.h"
#include "brimvale/util/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tools/synth/synth.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::folder_snapshot;
using brimvale::testing::read_bytes;
using brimvale::testing::TempDir;
using brimvale::testing::write_bytes;

// Result of one in-process run: the exit code and everything written to the output and error
// streams.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// `terminal` sets the Console's terminal flag; `ProgressBarOnATerminal` shows it moves progress
// from plain lines on `out` to a redrawn bar on `err`.
Outcome run(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err, terminal};
  const int code = run_cli(args, console, {add_analyze_command});
  return {code, out.str(), err.str()};
}

// True only if the text is non-empty and its one newline is its last character: "error\n" passes,
// while "error" and "a\nb\n" fail.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// A clean 30 dB recording of the given text, so the decoder is expected to read it exactly; the
// tests name these files YYMMDD_HHMMSS.wav because other names are not picked up.
void record(const fs::path& path, const std::string& text) {
  synth::SynthOptions options;
  options.text = text;
  options.wpm = 26.0;
  options.tone_hz = 650.0;
  options.snr_db = 30.0;
  synth::write_wav(path, synth::synthesize(options));
}

TEST(Cli, HelpSpeaksToTheOperator) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("analyze"), std::string::npos);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  help = run({"analyze", "--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* text : {"FOLDER", "--output", "--log", "--max-tones", "--threads", "--plain",
                           "YYMMDD_HHMMSS.wav", "never changed", "qtc_compare.txt"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // The version text is a literal, so this expectation must follow any change to the program's
  // version string.
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_NE(version.out.find("1.5.0"), std::string::npos);
}

// Cases: no arguments, a misspelled command, a missing folder (with and without `--output`),
// `--max-tones 0`, a non-numeric `--threads` value and an unknown option.
TEST(Cli, UsageErrorsExitWithTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"analyse", dir.path().string()},
      {"analyze"},
      {"analyze", "--output", (dir / "out").string()},
      {"analyze", dir.path().string(), "--output", (dir / "out").string(), "--max-tones", "0"},
      {"analyze", dir.path().string(), "--output", (dir / "out").string(), "--threads", "x"},
      {"analyze", dir.path().string(), "--output", (dir / "out").string(), "--colour"},
  };
  for (const auto& args : cases) {
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 2) << outcome.err;
    EXPECT_TRUE(one_line(outcome.err)) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
  }
  // No case may create the output folder, so all argument checks must finish before anything is
  // written.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, MissingThingsExitWithThree) {
  TempDir dir;
  Outcome outcome = run({"analyze", (dir / "nowhere").string(), "--output", (dir / "out").string()});
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.err, "veltrane-cli: Folder not found: " + (dir / "nowhere").string() + "\n");

  // An empty notes.wav does not count as a recording, because only names like YYMMDD_HHMMSS.wav
  // are supported.
  write_bytes(dir / "notes.wav", "");
  outcome = run({"analyze", dir.path().string(), "--output", (dir / "out").string()});
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.err,
            "veltrane-cli: No WAV files with supported names found in " + dir.path().string() + "\n");

  // Even with a readable recording, a missing `--log` file exits with 3 and creates no output
  // folder.
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  outcome = run({"analyze", dir.path().string(), "--output", (dir / "out").string(), "--log",
                 (dir / "contest.log").string()});
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.err, "veltrane-cli: Log file not found: " + (dir / "contest.log").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, MalformedLogFailsBeforeAnythingIsWritten) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  write_bytes(dir / "contest.log",
              "QSO: 14000 CW 2024-08-10 1400 DL1XYZ 599 001 OK1ABC 599 001\r\n"
              "QTC: 14000 CW 2024-08-10 1421 DL1XYZ 1/1 OK1ABC 1234 DL1ABC 05 6 9\r\n");
  const auto before = folder_snapshot(dir.path());
  // The output goes into the recording folder itself, so the unchanged snapshot shows the log is
  // parsed before any result is written there.
  const Outcome outcome = run({"analyze", dir.path().string(), "--output", dir.path().string()});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err,
            "veltrane-cli: The contest log contest.log cannot be read: Unrecognized QTC format on line 2: "
            "QTC: 14000 CW 2024-08-10 1421 DL1XYZ 1/1 OK1ABC 1234 DL1ABC 05 6 9\n");
  EXPECT_EQ(folder_snapshot(dir.path()), before);
}

TEST(Cli, PlainRunInstallsResultsAndLeavesOtherFilesAlone) {
  TempDir dir;
  const fs::path folder = dir / "wae";
  fs::create_directories(folder);
  // The recording sends serial 123 for DK2XY while the log holds 132, so two QTCs are confirmed
  // and one differs by serial.
  record(folder / "240810_142000.wav", "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045");
  write_bytes(folder / "contest.log",
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1234 DL1ABC 056\n"
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1236 DK2XY 132\n"
              "QTC: 14024 CW 2024-08-10 1421 DL1XYZ 12/3 OK1ABC 1240 OK1AB 045\n");
  const fs::path out = dir / "results";
  fs::create_directories(out / "diagnostics");
  write_bytes(out / "qtc_decode.txt", "old");
  write_bytes(out / "notes.txt", "mine");
  write_bytes(out / "diagnostics" / "other.txt", "mine too");
  const auto folder_before = folder_snapshot(folder);

  // Not a terminal: the run's own messages, verbatim, then the summary.
  const Outcome outcome = run({"analyze", folder.string(), "--output", out.string()});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  // Without a terminal the progress messages are plain lines; "\xE2\x80\xA6" is the UTF-8 ellipsis
  // character.
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find("Analysed")),
            "[1/1] Analyzing 240810_142000.wav \xE2\x80\xA6\n    1 QTC block(s), 3 QTCs\n");
  for (const char* text : {"Analysed 1 recording in ", "Decoded 1 QTC group with 3 QTC lines.",
                           "1 QTC group with 3 lines.", "Results in "}) {
    EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(outcome.out.find("confirmed                             2   OK"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("different time, call or serial        1"), std::string::npos);

  EXPECT_EQ(folder_snapshot(folder), folder_before);
  // Only the result files are replaced; the user's own files in the output folder and in its
  // diagnostics subfolder must survive.
  EXPECT_NE(read_bytes(out / "qtc_decode.txt"), "old");
  EXPECT_EQ(read_bytes(out / "notes.txt"), "mine");
  EXPECT_EQ(read_bytes(out / "diagnostics" / "other.txt"), "mine too");
  EXPECT_NE(read_bytes(out / "qtc_compare.txt").find("ABWEICHUNG_SERIAL"), std::string::npos);
  // Entries starting with ".brimvale-run-" must not remain in the output folder once a run has
  // finished.
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brimvale-run-"));
}

TEST(Cli, CancelledRunKeepsEarlierResults) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  const fs::path out = dir / "results";
  fs::create_directories(out);
  write_bytes(out / "qtc_decode.txt", "old");
  const auto before = folder_snapshot(out);
  // The flag is set before the run starts, so the run must stop with exit code 1 and keep the old
  // qtc_decode.txt.
  interrupt_requested().store(true);
  const Outcome outcome = run({"analyze", dir.path().string(), "--output", out.string()});
  // The interrupt flag is shared across calls, so it is cleared here so that later tests in the
  // same process do not start cancelled.
  interrupt_requested().store(false);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "veltrane-cli: Analysis cancelled by the user.\n");
  EXPECT_EQ(folder_snapshot(out), before);
}

TEST(Cli, ProgressBarOnATerminal) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  record(dir / "240810_143000.wav", "QTC 2/1 1300 DL2ABC 057");
  const Outcome outcome = run({"analyze", dir.path().string(), "--output", (dir / "out").string()}, true);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out.find("Analyzing"), std::string::npos);  // no plain lines
  // Each redraw begins with a carriage return; the first one shows 0% with an elapsed clock, and
  // the last one shows a full bar and "done".
  EXPECT_NE(outcome.err.find("\r[1/2] [....................]   0%  240810_142000.wav  0:0"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("\r[2/2] [####################] 100%  done  "), std::string::npos)
      << outcome.err;
  // The final newline leaves the cursor on a fresh line after the bar.
  EXPECT_EQ(outcome.err.back(), '\n');

  const Outcome plain =
      run({"analyze", dir.path().string(), "--output", (dir / "out").string(), "--plain"}, true);
  EXPECT_NE(plain.out.find("[2/2] Analyzing 240810_143000.wav"), std::string::npos);
  EXPECT_TRUE(plain.err.empty());
}

// A result set is the same wherever it is written: the "diagnostics" folder is part of it also
// when no recording needed a text in it.
TEST(Cli, ResultsHoldTheDiagnosticsFolderInPlaceAndElsewhere) {
  TempDir dir;
  record(dir / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"analyze", dir.path().string(), "--output", (dir / "out").string()},
        std::vector<std::string>{"analyze", dir.path().string()}}) {
    const Outcome outcome = run(args);
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    // Four arguments mean `--output` was given; with two, the results are written into the
    // recording folder itself.
    const fs::path diagnostics = (args.size() == 4 ? dir / "out" : dir.path()) / "diagnostics";
    EXPECT_TRUE(fs::is_directory(diagnostics)) << args.size();
    EXPECT_TRUE(fs::is_empty(diagnostics)) << "the recording needs no text, as it should for this test";
  }
}

// A folder that another Veltrane program has open is written by no command of this one.
TEST(Cli, WritingCommandsRefuseAFolderAnotherProgramHolds) {
  TempDir dir;
  // The canonical path is used so that the folder string handed to the helper matches the one the
  // refusal message prints.
  const fs::path folder = fs::canonical(dir.path());
  record(folder / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  const fs::path other = folder / "other";
  fs::create_directories(other);
  record(other / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  // The helper process holds the folder under the program name "veltrane" and answers "held" once
  // it does; it keeps holding it while `holder` exists.
  testing::PipedChildProcess holder({BRIMVALE_FOLDER_HELPER, "hold", folder.string(), "veltrane"});
  ASSERT_EQ(holder.line().value_or("(no answer)"), "held");
  // Only the start of the message (folder, program and pid) and its ending are checked; the text
  // after " on " is not.
  const std::string refusal = "veltrane-cli: The folder " + folder.string() +
                              " is open in another Veltrane program (veltrane, process " +
                              std::to_string(holder.pid()) + " on ";
  const auto before = folder_snapshot(folder);
#ifdef __linux__
  // The snapshot misses what is made and cleared again; the kernel's change events do not.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
#endif
  // Every writing command is refused: analyze in place, analyze with the held folder as its
  // output, export-csv, and export-final even with `--allow-open`.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"analyze", folder.string()},
        std::vector<std::string>{"analyze", other.string(), "--output", folder.string()},
        std::vector<std::string>{"export-csv", folder.string()},
        std::vector<std::string>{"export-final", folder.string(), "--allow-open"}}) {
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, false};
    const int code =
        run_cli(args, console, {add_analyze_command, add_export_csv_command, add_export_final_command});
    EXPECT_EQ(code, EXIT_FAILED) << args[0];
    EXPECT_TRUE(err.str().starts_with(refusal)) << err.str();
    EXPECT_TRUE(err.str().ends_with("; try again once it has been closed.\n")) << err.str();
  }
  EXPECT_EQ(folder_snapshot(folder), before);
#ifdef __linux__
  alignas(inotify_event) char events[4096];
  // The watch is non-blocking, so a length of zero or less means no file was created, deleted or
  // moved in; otherwise the first event's name is reported.
  const ssize_t length = read(watch, events, sizeof events);
  const std::string first = length > 0 ? reinterpret_cast<const inotify_event*>(events)->name : "";
  EXPECT_LE(length, 0) << "written into the held folder: " << first;
  close(watch);
#endif
}

TEST(Cli, ProgressLineLayout) {
  // Seconds are truncated and hours appear only when needed: 65.9 gives 1:05 and 3723 gives
  // 1:02:03.
  EXPECT_EQ(detail::clock_text(0.0), "0:00");
  EXPECT_EQ(detail::clock_text(65.9), "1:05");
  EXPECT_EQ(detail::clock_text(3723.0), "1:02:03");
  // The index is padded to the width of the total (" 3/20"), the 20-character bar holds 0.25 × 20
  // = 5 '#', and 42 and 126 seconds print as 0:42 and 2:06.
  EXPECT_EQ(detail::progress_line(3, 20, 0.25, "240810_142000.wav", 42.0, 126.0, 100),
            "[ 3/20] [#####...............]  25%  240810_142000.wav  0:42, about 2:06 left");
  // With no remaining-time estimate the line ends with "estimating" instead of a time left.
  EXPECT_EQ(detail::progress_line(1, 2, 0.0, "240810_142000.wav", 1.0, std::nullopt, 100),
            "[1/2] [....................]   0%  240810_142000.wav  0:01, estimating");
  // A narrow terminal shortens the file name first.
  const std::string narrow = detail::progress_line(3, 20, 0.25, "240810_142000.wav", 42.0, 126.0, 60);
  EXPECT_LE(narrow.size(), 60u);
  EXPECT_NE(narrow.find("..."), std::string::npos);
  EXPECT_NE(narrow.find("about 2:06 left"), std::string::npos);
}

// The installed program: exit code and a single line on the error stream.
TEST(Cli, ProgramExitCodes) {
  TempDir dir;
  auto run_program = [](const std::vector<std::string>& arguments) {
    return testing::run_program(VELTRANE_CLI_PATH, arguments, true);
  };
  // Letters outside any ANSI code page in the folder's name: Windows hands main() ANSI text.
  const fs::path work = dir.path() / fs::path(u8"Prüfung_ÆØÅ");
  fs::create_directory(work);
  const std::string folder = path_to_utf8(work);
  const std::string output_folder = path_to_utf8(work / "o");
  // The new folder holds no recordings yet, so the program exits with 3.
  auto [code, output] = run_program({"analyze", folder, "--output", output_folder});
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(one_line(output)) << output;
  std::tie(code, output) = run_program({"frobnicate"});
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(one_line(output)) << output;
  std::tie(code, output) = run_program({"--help"});
  EXPECT_EQ(code, 0);
  record(work / "240810_142000.wav", "QTC 1/1 1234 DL1ABC 056");
  // Once a recording exists the same command succeeds.
  std::tie(code, output) = run_program({"analyze", folder, "--output", output_folder, "--threads", "1"});
  EXPECT_EQ(code, 0) << output;
  // `rfind(..., 0) == 0` checks that the output starts with the plain progress line, because the
  // child's output is not a terminal.
  EXPECT_EQ(output.rfind("[1/1] Analyzing 240810_142000.wav", 0), 0u) << output;  // not a terminal
  EXPECT_TRUE(fs::exists(work / "o" / "qtc_groups.txt"));
}

}  // namespace
}  // namespace brimvale::cli
