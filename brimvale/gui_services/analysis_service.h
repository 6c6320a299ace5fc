#pragma once
// One analysis of a working folder without ever leaving its results half replaced: the run
// writes into a hidden staging folder, and only a run that ends without cancellation has its
// result files moved into the working folder, with a roll-back that restores the previous ones.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/util/errors.h"

namespace brimvale {

struct ProgressUpdate {
  std::string message;
  int current = 0;
  int total = 0;
  std::string filename;
};

// A counter message of the analysis: "[3/12] Analyzing 240315_140233.wav …" (also with the
// German verb).
inline constexpr std::string_view PROGRESS_RE = R"(^\[(\d+)/(\d+)\]\s+(?:Analyzing|Analysiere)\s+([^\s]+))";

ProgressUpdate parse_progress_message(std::string_view message);

inline constexpr std::string_view STAGING_PREFIX = ".brimvale-run-";
inline constexpr std::string_view PREVIOUS_RESULTS_FOLDER = "_previous_results";

using ProgressCallback = std::function<void(const ProgressUpdate&)>;

// Runs the analysis of `input_dir` into `output_dir`, reporting every progress message to
// `progress`; an error raised by `progress` ends the run.
using PipelineRunner =
    std::function<void(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                       const std::optional<std::filesystem::path>& manual_path,
                       const std::function<void(const std::string&)>& progress)>;

// What the user chose for one analysis.
struct AnalysisOptions {
  // Extended decoding: the weak-signal path's candidates join every recording's selection.
  bool extended_decoding = false;
};

// The window keeps the choice of its "Extended decoding" check box in the settings under this
// key: "true" turns it on; "false", any other text or no entry leaves it off.
inline constexpr std::string_view EXTENDED_DECODING_SETTING = "extended_decoding";

// The options the settings hold, and the settings with the options written in ("true"/"false").
AnalysisOptions analysis_options(const Settings& settings);
void store_analysis_options(Settings& settings, const AnalysisOptions& options);

// A runner that is also told the options of the run.
using OptionsPipelineRunner = std::function<void(
    const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& manual_path, const AnalysisOptions& options,
    const std::function<void(const std::string&)>& progress)>;

class AnalysisService {
 public:
  // Without a runner the service runs the program's analysis. A PipelineRunner decides on
  // its own what to run and is not told the options.
  explicit AnalysisService(PipelineRunner runner = {});
  explicit AnalysisService(OptionsPipelineRunner runner);

  // Analyses the folder, installs the new results and returns the bundle loaded from them.
  // AnalysisCancelled "Analysis cancelled by the user." when `cancel_event` was set; any other
  // failure after an ERROR log line. The staging folder is removed however the run ends,
  // except when previous results could not all be put back (their place is then named in the
  // failure).
  ResultBundle run(const std::filesystem::path& folder, const std::atomic<bool>& cancel_event,
                   const ProgressCallback& progress, const AnalysisOptions& options = {}) const;

 private:
  OptionsPipelineRunner runner_;
};

namespace detail {

// Moving back a previous result failed during a roll-back: the staging folder is kept, since
// its "_previous_results" holds what could not be restored.
class PreviousResultsKept : public IoError {
 public:
  PreviousResultsKept(const std::string& message, std::filesystem::path staging)
      : IoError(message), staging_(std::move(staging)) {}
  const std::filesystem::path& staging() const { return staging_; }

 private:
  std::filesystem::path staging_;
};

// How "diagnostics" is installed: as a whole (the working folder's analysis), or file by file
// next to other files of an output folder the user keeps there (veltrane-cli analyze --output).
enum class DiagnosticsInstall { WholeFolder, FileByFile };

// Installs the staged result files (and "diagnostics") into `destination`, keeping the
// replaced ones in "_previous_results" and restoring them when any move fails.
void _commit_staged_results(const std::filesystem::path& staging, const std::filesystem::path& destination,
                            DiagnosticsInstall diagnostics = DiagnosticsInstall::WholeFolder);

// Removes a staging folder that did not install (or whose installation was rolled back).
void _remove_staging(const std::filesystem::path& staging);

// After a successful installation into `destination`: the staging folder and the results it
// replaced are removed, and so are the staging folders of installations that were interrupted
// earlier (their previous results are superseded by the complete new set). The replaced
// results are renamed away before anything is deleted, so that a removal cut short never
// looks like an interrupted installation. Failures to remove are ignored.
void _discard_installation_leftovers(const std::filesystem::path& staging,
                                     const std::filesystem::path& destination);

// The "_previous_results" folder of a staging folder in `folder` whose installation was cut
// short (the process ended in the middle of it), or absent when there is none. The folder a
// failed roll-back kept (named in its failure) does not count.
std::optional<std::filesystem::path> interrupted_installation(const std::filesystem::path& folder);

// Test seam: called before every move of the installation; throwing makes that move fail.
using MoveHook = void (*)(const std::filesystem::path& from, const std::filesystem::path& to);
void set_move_hook(MoveHook hook);

// The analysis run of the program (the default runner).
OptionsPipelineRunner default_pipeline_runner(int max_tones = 8);

}  // namespace detail

}  // namespace brimvale
