#pragma once
// The review commands of veltrane-cli, and the analysis run through the analysis service
// (results installed safely into the working folder, Ctrl-C cancels like the window's Cancel).
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/veltrane-cli/cli.h"
#include "brimvale/util/folder_lock.h"

namespace brimvale::cli {

// veltrane-cli summary FOLDER: the overview of the folder's results and the review progress;
// decisions that loading changed (automatic confirmations, a migrated review file) are saved.
Command add_summary_command(CLI::App& parent);

// veltrane-cli export-csv FOLDER [--output FILE]: every reviewable QTC row with its decision.
Command add_export_csv_command(CLI::App& parent);

// veltrane-cli export-final FOLDER [--overwrite] [--allow-open]: "Veltrane_Final.QTC".
Command add_export_final_command(CLI::App& parent);

// The one-writer lock of a folder that a command writes into. FolderInUseError, naming the
// folder and its holder, when another Veltrane program has it; nullptr when the folder cannot
// be locked at all (a read-only folder), whose writes then report for themselves.
std::shared_ptr<FolderLock> lock_for_writing(const std::filesystem::path& folder);

struct InPlaceAnalysis {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> log;  // instead of the log found in the folder
  int max_tones = 8;
  bool plain = false;
  bool extended = false;  // extended decoding
};

// Analyses the folder through the analysis service and installs the results into it. The
// first Ctrl-C requests cancellation (the recording in work is finished, previous results
// stay untouched); a second one ends the process at once.
int analyze_in_place(const InPlaceAnalysis& options, Console& console);

}  // namespace brimvale::cli
