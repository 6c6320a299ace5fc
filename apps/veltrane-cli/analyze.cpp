// veltrane-cli analyze: decodes every recording of a working folder, cross-checks it with the
// contest log and writes the result files into an output folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "apps/veltrane-cli/cli.h"
#include "apps/veltrane-cli/progress.h"
#include "apps/veltrane-cli/review_commands.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/manual/manual.h"
#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/text.h"

namespace brimvale::cli {
namespace fs = std::filesystem;

namespace {

// Options that CLI11 fills in add_analyze_command and run_analyze reads. An empty output selects
// the in-place analysis in the working folder. An empty log means the log is searched for in the
// folder. threads 0 leaves the cores unlimited. Paths stay UTF-8 text until path_from_utf8.
struct AnalyzeOptions {
  std::string folder;
  std::string output;
  std::string log;
  int max_tones = 8;
  unsigned threads = 0;
  bool plain = false;
  bool extended = false;
};

// Message of AnalysisCancelled, thrown from the progress callback and again after the pipeline
// returns.
constexpr std::string_view kCancelled = "Analysis cancelled by the user.";

// Uses the error_code form so that a failure becomes an IoError with the folder's name. The
// is_directory check also rejects a path that is still no folder when no error code was set.
void create_output_folder(const fs::path& output_dir) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error || !fs::is_directory(output_dir))
    throw IoError("Cannot create the output folder " + output_dir.string() +
                  (error ? ": " + error.message() : std::string()));
}

// The run writes into a hidden folder inside the output folder; only a finished run has its
// files moved into place, so a failed or cancelled run leaves earlier results as they were.
class StagingFolder {
 public:
  // Tries up to 100 random names. create_directory returns false with no error code when the name
  // already exists, so only then is another name drawn. A real error stops the search at once and
  // is named in the IoError.
  explicit StagingFolder(const fs::path& output_dir) {
    std::error_code error;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = output_dir / (".brimvale-run-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) {
        path_ = std::move(candidate);
        return;
      }
      if (error) break;
    }
    throw IoError("Cannot create a working folder in " + output_dir.string() +
                  (error ? ": " + error.message() : std::string()));
  }
  // Also runs when the analysis throws or is cancelled, so partial results are removed. keep_
  // leaves the folder in place when its files are still needed after a failed installation.
  ~StagingFolder() {
    if (!keep_) brimvale::detail::_remove_staging(path_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // run_pipeline writes every result file here, never straight into the output folder.
  const fs::path& path() const { return path_; }

  // Moves every staged file into `destination`, replacing files of the same names; files of
  // the "diagnostics" folder go into the destination's "diagnostics" folder one by one. As in
  // the working folder, the replaced files wait in "_previous_results" until all new ones are
  // in place and are put back when a move fails, so that an installation cut short is found
  // by the next load instead of being read as one analysis.
  void install(const fs::path& destination) {
    // Only PreviousResultsKept marks the folder as kept. Any other failure leaves keep_ false, so
    // the destructor still removes the staging folder.
    try {
      brimvale::detail::_commit_staged_results(path_, destination,
                                               brimvale::detail::DiagnosticsInstall::FileByFile);
    } catch (const brimvale::detail::PreviousResultsKept&) {
      keep_ = true;  // what could not be put back is named in the failure
      throw;
    }
    // Reached only after every staged file is in place.
    brimvale::detail::_discard_installation_leftovers(path_, destination);
  }

 private:
  // Set once in the constructor to a folder that this object created.
  fs::path path_;
  bool keep_ = false;
};

// Example: plural(1, "line", "lines") gives "1 line"; plural(0, "line", "lines") gives "0 lines".
std::string plural(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Builds the text printed after a finished run. A recording counts as failed when its diagnostics
// hold an "error" key. Groups and lines are summed over all recordings. Each group match and each
// row is tallied under its status string, and the report lines below add up chosen statuses.
std::string summary(const PipelineResult& run, const std::optional<fs::path>& log_path,
                    const fs::path& output_dir, double seconds) {
  size_t failed = 0;
  size_t blocks = 0;
  size_t entries = 0;
  for (const auto& recording : run.results) {
    if (recording->diagnostics.contains("error")) ++failed;
    blocks += recording->blocks.size();
    for (const auto& block : recording->blocks) entries += block->entries.size();
  }
  size_t log_lines = 0;
  for (const auto& group : run.manual_groups) log_lines += group->entries.size();
  std::map<std::string, size_t> group_status;
  for (const auto& match : run.group_matches) ++group_status[match.status];
  std::map<std::string, size_t> row_status;
  for (const auto& row : run.rows) ++row_status[row.status];

  // Adds the tallies of several status codes; a code that never occurred adds 0. Example: 2
  // AUDIO_QTC_OHNE_MANUELLEN_HEADER and 1 UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER give 3.
  auto count = [](const std::map<std::string, size_t>& counts, std::initializer_list<const char*> codes) {
    size_t n = 0;
    for (const char* code : codes) {
      const auto it = counts.find(code);
      if (it != counts.end()) n += it->second;
    }
    return n;
  };
  // Lays out one report line: the label in 34 columns, the count right-aligned in 5, then the
  // status codes it covers.
  auto line = [](std::string label, size_t n, std::string codes) {
    return "  " + ljust(label, 34) + rjust(std::to_string(n), 5) + "   " + codes;
  };

  std::vector<std::string> lines;
  std::string first = "Analysed " + plural(run.results.size(), "recording", "recordings") + " in " +
                      detail::clock_text(seconds);
  // Only the count of recordings that could not be decoded is given here; their details are in
  // qtc_decode.txt.
  if (failed > 0) first += "; " + std::to_string(failed) + " could not be decoded (see qtc_decode.txt)";
  lines.push_back(first + ".");
  lines.push_back("Decoded " + plural(blocks, "QTC group", "QTC groups") + " with " +
                  plural(entries, "QTC line", "QTC lines") + ".");
  // log_path is empty only when no --log was given and find_manual_file found none in the folder.
  if (log_path) {
    lines.push_back("Contest log: " + log_path->string() + ", " +
                    plural(run.manual_groups.size(), "QTC group", "QTC groups") + " with " +
                    plural(log_lines, "line", "lines") + ".");
  } else {
    lines.push_back("Contest log: none found in the folder; the audio alone was analysed.");
  }
  lines.push_back("QTC groups:");
  lines.push_back(
      line("found in a recording", count(group_status, {"QTC_AUDIO_ERKANNT"}), "QTC_AUDIO_ERKANNT"));
  lines.push_back(line("partly found", count(group_status, {"QTC_AUDIO_PARTIAL"}), "QTC_AUDIO_PARTIAL"));
  lines.push_back(line("recorded, but not decoded", count(group_status, {"WAV_VORHANDEN_QTC_NICHT_ERKANNT"}),
                       "WAV_VORHANDEN_QTC_NICHT_ERKANNT"));
  lines.push_back(line("logged, but no recording",
                       count(group_status, {"QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN"}),
                       "QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN"));
  lines.push_back(line(
      "decoded, but not in the log",
      count(group_status, {"AUDIO_QTC_OHNE_MANUELLEN_HEADER", "UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER"}),
      "(UNSICHERER_)AUDIO_QTC_OHNE_MANUELLEN_HEADER"));
  lines.push_back(line("recordings without QTC", count(group_status, {"WAV_OHNE_QTC"}), "WAV_OHNE_QTC"));
  lines.push_back("QTC lines (log against audio):");
  // The row statuses compare each QTC line of the log with the audio, while the group statuses
  // above are per QTC group.
  lines.push_back(line("confirmed", count(row_status, {"OK"}), "OK"));
  lines.push_back(line(
      "different time, call or serial",
      count(row_status, {"ABWEICHUNG_ZEIT", "ABWEICHUNG_CALL", "ABWEICHUNG_SERIAL", "MEHRERE_ABWEICHUNGEN"}),
      "ABWEICHUNG_*, MEHRERE_ABWEICHUNGEN"));
  lines.push_back(line("uncertain in the audio", count(row_status, {"AUDIO_UNSICHER"}), "AUDIO_UNSICHER"));
  lines.push_back(line("missing in the audio", count(row_status, {"FEHLT_AUDIO"}), "FEHLT_AUDIO"));
  lines.push_back(line("missing in the log", count(row_status, {"FEHLT_MANUELL"}), "FEHLT_MANUELL"));
  lines.push_back("Results in " + output_dir.string() + ":");
  lines.push_back("  qtc_compare.txt   every QTC line: log against audio");
  lines.push_back("  qtc_groups.txt    which recording holds which QTC group");
  lines.push_back("  qtc_decode.txt    what was decoded from each recording");
  lines.push_back("  also manual_qtc_without_wav.txt, unmatched_audio_qtc.txt, the CSV and JSON files");
  lines.push_back("  and diagnostics/ for recordings that gave no or uncertain QTCs");
  return join(lines, "\n") + "\n";
}

// Analyses into a separate output folder when --output is given. The run writes into a staging
// folder under the folder lock and installs its files only after it has finished and was not
// cancelled. Without --output, the run is handed to analyze_in_place.
int run_analyze(const AnalyzeOptions& options, Console& console) {
  // This branch checks neither the folder nor the log here; the in-place analysis reports them
  // itself.
  if (options.output.empty()) {
    // Results go into the working folder itself, installed by the analysis service.
    if (options.threads > 0 && !limit_processor_cores(options.threads))
      console.err << "veltrane-cli: --threads is not supported on this system; using all cores\n";
    return analyze_in_place(
        {path_from_utf8(options.folder),
         options.log.empty() ? std::nullopt : std::optional<fs::path>(path_from_utf8(options.log)),
         options.max_tones, options.plain, options.extended},
        console);
  }
  const fs::path folder = path_from_utf8(options.folder);
  std::error_code error;
  // The error_code form turns an unreadable or missing path into NotFoundError (exit code 3)
  // instead of a filesystem exception.
  if (!fs::is_directory(folder, error)) throw NotFoundError("Folder not found: " + folder.string());
  const std::vector<fs::path> wavs = discover_wavs(folder);
  // Zero recordings is a not-found case, raised before any output folder is created.
  if (wavs.empty()) throw NotFoundError("No WAV files with supported names found in " + folder.string());

  std::optional<fs::path> log_path;
  // A log named with --log must exist. Without one, find_manual_file searches the folder, and
  // finding none means only the audio is analysed.
  if (!options.log.empty()) {
    log_path = path_from_utf8(options.log);
    if (!fs::exists(*log_path, error)) throw NotFoundError("Log file not found: " + log_path->string());
  } else {
    log_path = find_manual_file(folder);
  }
  // A malformed log ends the run anyway; finding out before the long decoding saves the wait.
  if (log_path) {
    try {
      // The parsed result is discarded; the call only checks the log, and run_pipeline reads it
      // again.
      parse_manual_file(*log_path);
    } catch (const Error&) {
      // Turns the parse failure into one naming the log file.
      rethrow_naming_file(*log_path, "The contest log " + log_path->filename().string() + " cannot be read");
    }
  }

  // Applied after all input checks, so a run that fails early does not also print the warning.
  if (options.threads > 0 && !limit_processor_cores(options.threads))
    console.err << "veltrane-cli: --threads is not supported on this system; using all cores\n";

  // Made absolute, so the folder named in the summary and in errors stays valid whatever the
  // current directory is.
  const fs::path output_dir = fs::absolute(path_from_utf8(options.output));
  // The lock comes before anything is written into the folder and goes after the staging
  // folder is cleared away: another program's folder is never touched.
  create_output_folder(output_dir);
  // May be null when the folder cannot be locked here (see lock_for_writing). Declared before the
  // staging folder, so the staging folder is destroyed first and the lock is released last.
  const auto lock = lock_for_writing(output_dir);
  StagingFolder staging(output_dir);

  std::unique_ptr<ProgressBar> bar;
  // The bar is drawn only on a terminal and without --plain. Otherwise each message is printed as
  // its own line.
  const bool show_bar = console.terminal && !options.plain;
  if (show_bar) {
    std::vector<std::uintmax_t> sizes;
    // Sizes are taken in discovery order, the order the bar expects the recordings in.
    for (const auto& wav : wavs) sizes.push_back(fs::file_size(wav, error));
    bar = std::make_unique<ProgressBar>(console.err, std::move(sizes), terminal_width());
  }
  // Every progress message is also a chance to stop. The exception unwinds through run_pipeline,
  // and StagingFolder's destructor then removes the partial results.
  auto progress = [&](const std::string& message) {
    if (interrupt_requested().load()) throw AnalysisCancelled(std::string(kCancelled));
    if (bar) {
      bar->on_message(message);
    } else {
      console.out << message << "\n";
      console.out.flush();
    }
  };

  const auto started = std::chrono::steady_clock::now();
  PipelineResult run =
      run_pipeline(folder, staging.path(), log_path, options.max_tones, progress, options.extended);
  // A Ctrl-C after the last message would otherwise let a cancelled run install its files.
  if (interrupt_requested().load()) throw AnalysisCancelled(std::string(kCancelled));
  // Installed before the bar is finished, so an installation failure ends the run without the bar
  // showing "done".
  staging.install(output_dir);
  if (bar) {
    bar->finish();
    bar.reset();
  }
  // The time shown includes installing the files.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  console.out << summary(run, log_path, output_dir, seconds);
  console.out.flush();
  return EXIT_OK;
}

}  // namespace

// The options live in a shared_ptr that the action's lambda captures, so the storage CLI11 writes
// into outlives this function until the action runs.
Command add_analyze_command(CLI::App& parent) {
  auto options = std::make_shared<AnalyzeOptions>();
  CLI::App* app = parent.add_subcommand(
      "analyze",
      "Decode the QTC recordings of a working folder and compare them with the contest log.\n"
      "\n"
      "FOLDER holds the recordings, each named by its start time as YYMMDD_HHMMSS.wav\n"
      "(240810_142000.wav started on 10 Aug 2024 at 14:20:00, in the time your log uses),\n"
      "and normally the contest log's QTC export: a .qtc or .log file with QTC: lines\n"
      "(Cabrillo). Recordings and log are only read, never changed.");
  app->add_option("FOLDER", options->folder, "Working folder with the recordings and the log")
      ->required()
      ->type_name("");
  app->add_option("-o,--output", options->output,
                  "Folder for the result files (default: FOLDER itself, where they are installed\n"
                  "only when the whole analysis succeeded, so earlier results and review decisions\n"
                  "stay safe); created when missing, result files of the same names are replaced,\n"
                  "other files are left alone")
      ->type_name("DIR");
  app->add_option("--log", options->log,
                  "Contest log or QTC export to compare with (default: the .qtc or .log file\n"
                  "with QTC: lines in FOLDER; without one only the audio is analysed)")
      ->type_name("FILE");
  app->add_option("--max-tones", options->max_tones,
                  "CW tones tried per recording (default 8); fewer is faster, more helps\n"
                  "when several stations are audible")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app->add_option("--threads", options->threads,
                  "Use at most N processor cores (default: all), e.g. to leave one free for\n"
                  "the logging program")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  app->add_flag("--extended", options->extended,
                "Extended decoding: also try a weak-signal decoder (finer tuning, a filter\n"
                "matched to the speed, timing limits measured from the sender) and let the\n"
                "usual scoring choose; reads more lines of weak, fading or badly keyed\n"
                "signals and takes longer");
  app->add_flag("--plain", options->plain,
                "Print the progress as plain lines instead of a progress bar (the default\n"
                "when the output is not a terminal)");
  app->footer(
      "Results: qtc_compare.txt compares every QTC line of the log with the audio,\n"
      "qtc_groups.txt tells which recording holds which QTC group, qtc_decode.txt shows\n"
      "what was decoded; CSV and JSON files carry the same for other programs.\n"
      "Press Ctrl-C to stop after the current recording; earlier results stay as they were.\n"
      "\n"
      "Examples: veltrane-cli analyze ~/WAE-2024       (results installed into the folder)\n"
      "          veltrane-cli analyze ~/WAE-2024 --output ~/WAE-2024/results\n"
      "Then: veltrane-cli summary, export-csv and export-final on the same folder.");
  // The action runs only if run_cli finds this subcommand parsed.
  return {app, [options](Console& console) { return run_analyze(*options, console); }};
}

}  // namespace brimvale::cli
