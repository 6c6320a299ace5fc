/*
 * Implements the summary, export-csv and export-final subcommands, and the in-place analysis that
 * analyze uses when no output folder is given. Each command resolves the working folder and takes
 * the folder lock through lock_for_writing where it will write. It then loads the result bundle,
 * saves any review decisions the load changed, and reports or exports; a failed save turns the
 * exit code into a failure but does not stop the command. The in-place analysis runs the pipeline
 * through AnalysisService, with its own Ctrl-C handler installed for the run by InterruptScope,
 * which sets the cancel flag handed to the service.
 */
#include "apps/veltrane-cli/review_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/veltrane-cli/progress.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/final_export/final_export.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/folder_lock.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;

// A status missing from the review counts shows as 0. Total is the number of review rows, so it
// can exceed Open plus Confirmed.
std::string review_progress(const ResultBundle& bundle) {
  const auto counts = bundle.review_counts();
  auto count = [&](std::string_view status) {
    auto it = counts.find(std::string(status));
    return it == counts.end() ? 0 : it->second;
  };
  return fmt::format("Review progress\nOpen: {}\nConfirmed: {}\nTotal: {}", count(REVIEW_STATUS_OPEN),
                     count(REVIEW_STATUS_CONFIRMED), bundle.review_rows().size());
}

// Saves what loading changed in the decisions. A failure is reported and the command goes on
// (the next successful save writes every decision anyway); the exit code tells it.
bool persist_pending_reviews(ResultBundle& bundle, Console& console) {
  // Nothing to save when loading changed no decision, so such a command writes nothing.
  if (!bundle.review_dirty) return true;
  try {
    save_bundle_reviews(bundle);
    return true;
  } catch (const std::exception& error) {
    console.err << "veltrane-cli: Automatic review data could not be saved: " << error.what() << "\n";
    return false;
  }
}

// Made absolute and canonical, so the lock, the messages and the bundle all name the same resolved
// path. A missing folder is a not-found error with exit code 3.
fs::path working_folder(const fs::path& folder) {
  const fs::path path = fs::weakly_canonical(fs::absolute(folder));
  std::error_code error;
  if (!fs::is_directory(path, error)) throw NotFoundError("Working folder not found: " + path.string());
  return path;
}

// ----------------------------------------------------------------- Ctrl-C during an analysis

std::atomic<bool> g_cancel_requested{false};
// Counts SIGINTs since the current InterruptScope began, so only the first one cancels gently.
std::atomic<int> g_interrupts{0};

extern "C" void on_analysis_interrupt(int) {
  // fetch_add returns the earlier count, so 0 means this is the first Ctrl-C of the run.
  if (g_interrupts.fetch_add(1) == 0) {
    g_cancel_requested.store(true);
    static const char notice[] =
        "\nCancellation requested \xE2\x80\x93 finishing the current WAV safely \xE2\x80\xA6\n";
#ifdef _WIN32
    // The handler is reinstalled, so the second Ctrl-C also reaches this function and ends the
    // process.
    std::signal(SIGINT, on_analysis_interrupt);  // Windows resets the handler on every signal
    _write(2, notice, sizeof notice - 1);
#else
    [[maybe_unused]] const auto written = ::write(2, notice, sizeof notice - 1);
#endif
    return;
  }
  // Ends without running destructors or flushing streams; this is one of the few calls allowed in
  // a signal handler.
  std::_Exit(130);  // a second Ctrl-C ends the process at once
}

// The analysis's own Ctrl-C handling, for the life of one run.
class InterruptScope {
 public:
  // Resets the counter for this run. A Ctrl-C already caught by the command line's handler is
  // carried over into the cancel flag, so the run stops at its first chance.
  InterruptScope() {
    g_interrupts = 0;
    g_cancel_requested = interrupt_requested().load();
    previous_ = std::signal(SIGINT, on_analysis_interrupt);
  }
  // Puts back the handler that was active before, or the default if installing this one failed,
  // once the run ends or throws.
  ~InterruptScope() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace

// Returns null when the folder cannot be locked at all. Throws FolderInUseError when another
// Veltrane program holds the lock, naming that holder when one is known. The caller keeps the
// returned pointer alive for as long as it writes.
std::shared_ptr<FolderLock> lock_for_writing(const fs::path& folder) {
  std::shared_ptr<FolderLock> lock;
  try {
    lock = lock_working_folder(folder, "veltrane-cli");
  } catch (const IoError&) {
    return nullptr;  // nothing to lock with here; the command's own writes report a folder they cannot use
  }
  // A null lock with no exception means another program holds it.
  if (!lock) {
    const std::string holder = folder_lock_holder(folder);
    throw FolderInUseError(
        fmt::format("The folder {} is open in another Veltrane program{}; try again once it "
                    "has been closed.",
                    folder.string(), holder.empty() ? std::string() : " (" + holder + ")"));
  }
  return lock;
}

// Prints the analysis summary and the review progress of a folder. The folder is locked only if
// loading changed decisions that must be saved.
Command add_summary_command(CLI::App& parent) {
  auto folder = std::make_shared<std::string>();
  CLI::App* app = parent.add_subcommand(
      "summary",
      "Show the overview of a folder's analysis results and how far the review has come.\n"
      "Exact matches are confirmed automatically and written to qtc_review.json.");
  app->add_option("FOLDER", *folder, "Working folder with the results of an analysis")->required()->type_name("");
  return {app, [folder](Console& console) {
            ResultBundle bundle = load_result_bundle(working_folder(path_from_utf8(*folder)));
            // The summary only reads, unless loading changed decisions; those are left to the
            // program that has the folder open, which saves them itself.
            bool saved = true;
            try {
              // Declared inside the try, so the lock is released right after saving. A folder in
              // use only skips the save: the summary is still printed and the exit code stays 0.
              const auto lock = bundle.review_dirty ? lock_for_writing(bundle.folder) : nullptr;
              saved = persist_pending_reviews(bundle, console);
            } catch (const FolderInUseError& error) {
              console.err << "veltrane-cli: " << error.what() << " The review file was not updated.\n";
            }
            console.out << bundle.summary.as_text() << "\n\n" << review_progress(bundle) << "\n";
            return saved ? EXIT_OK : EXIT_FAILED;
          }};
}

// Writes the review rows to a CSV file. Without --output, the default name goes into the folder.
Command add_export_csv_command(CLI::App& parent) {
  auto folder = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  CLI::App* app = parent.add_subcommand(
      "export-csv", "Write every reviewable QTC row with its review decision to a CSV file.");
  app->add_option("FOLDER", *folder, "Working folder with the results of an analysis")->required()->type_name("");
  app->add_option("-o,--output", *output, "CSV file to write (default: qtc_review_export.csv in FOLDER)")
      ->type_name("FILE");
  return {app, [folder, output](Console& console) {
            const fs::path path = working_folder(path_from_utf8(*folder));
            // Taken before loading and held until the CSV is written, so no other Veltrane program
            // writes the folder between the load, the save and the export.
            const auto lock = lock_for_writing(path);
            ResultBundle bundle = load_result_bundle(path);
            const bool saved = persist_pending_reviews(bundle, console);
            const fs::path written =
                export_review_csv(bundle, output->empty() ? std::nullopt : std::optional<fs::path>(path_from_utf8(*output)));
            console.out << fmt::format("Review CSV exported: {} ({} QTC rows)\n", written.string(),
                                       bundle.review_rows().size());
            return saved ? EXIT_OK : EXIT_FAILED;
          }};
}

// Writes the final QTC file from the contest log and the review decisions, with the same
// lock-then-load order as export-csv.
Command add_export_final_command(CLI::App& parent) {
  auto folder = std::make_shared<std::string>();
  auto overwrite = std::make_shared<bool>(false);
  auto allow_open = std::make_shared<bool>(false);
  CLI::App* app = parent.add_subcommand(
      "export-final",
      "Write Veltrane_Final.QTC: every QTC line of the contest log with its reviewed value,\n"
      "all other bytes as they were. The log itself is never changed.");
  app->add_option("FOLDER", *folder, "Working folder with the results and the contest log")->required()->type_name("");
  app->add_flag("--overwrite", *overwrite, "Replace an existing Veltrane_Final.QTC");
  app->add_flag("--allow-open", *allow_open,
                std::string("Export although some QTC rows are not confirmed yet.\n") +
                    std::string(OPEN_ROWS_EXPORT_NOTE));
  return {app, [folder, overwrite, allow_open](Console& console) {
            const fs::path path = working_folder(path_from_utf8(*folder));
            const auto lock = lock_for_writing(path);
            ResultBundle bundle = load_result_bundle(path);
            const bool saved = persist_pending_reviews(bundle, console);
            const FinalQtcReviewCounts counts = final_qtc_review_counts(bundle);
            const auto open = counts.find(std::string(REVIEW_STATUS_OPEN));
            const int open_count = open == counts.end() ? 0 : open->second;
            // Decisions loaded are saved before this check, so even a refused export keeps them.
            // The refusal goes to run_cli as a one-line failure.
            if (open_count > 0 && !*allow_open)
              throw ValueError(fmt::format(
                  "{} QTC rows are still open; review them first, or export anyway with --allow-open. {}",
                  open_count, OPEN_ROWS_EXPORT_NOTE));
            // overwrite is passed on as given.
            const FinalQtcStats stats = export_final_qtc(bundle, std::nullopt, std::nullopt, *overwrite);
            console.out << fmt::format(
                "{} created successfully.\n\nPath: {}\nGroups: {}\nQTC rows: {}\nCORRECTED: {}\nAUDIO: {}\n"
                "original QTC: {}\nStill open: {}\nLog SHA-256: {}\nExport SHA-256: {}\n",
                stats.path.filename().string(), stats.path.string(), stats.groups, stats.qtc_rows, stats.corrected,
                stats.audio, stats.manual, stats.open_count, stats.source_sha256, stats.output_sha256);
            return saved ? EXIT_OK : EXIT_FAILED;
          }};
}

// Runs the analysis with results installed in the working folder itself. It locks the folder and
// shows progress like the separate-folder path does, but it hands cancellation to AnalysisService
// through g_cancel_requested. On cancel the run returns exit code 1 with the earlier results kept;
// otherwise it saves changed review decisions and prints the summary.
int analyze_in_place(const InPlaceAnalysis& options, Console& console) {
  // A folder that is missing is reported by the analysis itself, in its own words.
  std::error_code missing;
  // The lock is taken only for an existing folder. A missing one gets no lock here and is reported
  // by the service.
  const auto lock =
      fs::is_directory(options.folder, missing) ? lock_for_writing(working_folder(options.folder)) : nullptr;
  std::unique_ptr<ProgressBar> bar;
  if (console.terminal && !options.plain) {
    std::vector<std::uintmax_t> sizes;
    std::error_code error;
    // A missing folder leaves the size list empty, so the bar stays at 0% with no estimate.
    if (fs::is_directory(options.folder, error))
      for (const auto& wav : discover_wavs(options.folder)) sizes.push_back(fs::file_size(wav, error));
    bar = std::make_unique<ProgressBar>(console.err, std::move(sizes), terminal_width());
  }
  const int max_tones = options.max_tones;
  const std::optional<fs::path> log = options.log;
  const bool extended = options.extended;
  // The options are copied into the lambda. A log named with --log takes precedence over the one
  // the service found in the folder.
  AnalysisService service([max_tones, log, extended](const fs::path& input, const fs::path& output,
                                                     const std::optional<fs::path>& found_log,
                                                     const std::function<void(const std::string&)>& progress) {
    run_pipeline(input, output, log ? log : found_log, max_tones, progress, extended);
  });

  const auto started = std::chrono::steady_clock::now();
  ResultBundle bundle;
  {
    // The analysis's own Ctrl-C handler is active only in this block, and the previous one is back
    // before the results are printed.
    InterruptScope interrupts;
    try {
      bundle = service.run(options.folder, g_cancel_requested, [&](const ProgressUpdate& update) {
        if (bar) {
          bar->on_message(update.message);
        } else {
          console.out << update.message << "\n";
          console.out.flush();
        }
      });
    } catch (const AnalysisCancelled&) {
      // The bar is finished first, so the cancel message starts on a new line.
      if (bar) bar->finish();
      console.err << "Analysis cancelled. Previous results were preserved.\n";
      return EXIT_FAILED;
    } catch (...) {
      if (bar) bar->finish();
      // Rethrown to run_cli, which maps the exception to an exit code.
      throw;
    }
  }
  if (bar) bar->finish();
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  // Saved after the run, so automatic decisions made while loading the new results are kept. A
  // failure only changes the exit code.
  const bool saved = persist_pending_reviews(bundle, console);
  console.out << fmt::format("Analysis complete \xE2\x80\x93 processed {} recorded QTC groups in {} minutes\n",
                             bundle.summary.recorded_groups, fixed_text(minutes, 1))
              << "Results installed in " << bundle.folder.string() << "\n\n"
              << bundle.summary.as_text() << "\n\n"
              << review_progress(bundle) << "\n";
  console.out.flush();
  return saved ? EXIT_OK : EXIT_FAILED;
}

}  // namespace brimvale::cli
