#pragma once
// The writes the killed-save tests interrupt, shared by the test and its helper process. Each
// write puts one numbered version of its file(s) on disk; `version_on_disk` reads them back with
// the program's normal readers and tells which complete version is there.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::hardening {

// Install is the analysis service's installation into the working folder; InstallFiles the
// one of veltrane-cli analyze --output, which installs "diagnostics" file by file next to the
// user's own files.
enum class Save { Review, ReviewCsv, FinalQtc, Settings, Install, InstallFiles };

inline constexpr Save ALL_SAVES[] = {Save::Review,   Save::ReviewCsv, Save::FinalQtc,
                                     Save::Settings, Save::Install,   Save::InstallFiles};

inline bool is_installation(Save save) { return save == Save::Install || save == Save::InstallFiles; }

// A file of the user's in the output folder's "diagnostics", which InstallFiles must keep.
inline constexpr std::string_view USER_DIAGNOSTICS_FILE = "diagnostics/mine.txt";

std::string_view save_name(Save save);
std::optional<Save> save_from_name(std::string_view name);

// A working folder (recording, contest log, results of a real analysis and a review file) and,
// beside it in "{folder}.template", the result files that the installations write again and
// again.
void prepare_working_folder(const std::filesystem::path& folder);

// Repeats one save; holds what the save needs between versions (the loaded bundle).
class SaveLoop {
 public:
  SaveLoop(Save save, std::filesystem::path folder);
  ~SaveLoop();
  // Writes version `k` (k >= 1; 0 is the version prepare_working_folder leaves).
  void write(int k);

 private:
  struct State;
  Save save_;
  std::filesystem::path folder_;
  std::unique_ptr<State> state_;
};

// The moves of one installation: the previous results aside, then the new ones into place.
size_t installation_moves(Save save, const std::filesystem::path& folder);

// What a save left on disk, read with the program's readers.
struct DiskState {
  std::optional<int> version;  // the complete version found
  bool interrupted = false;    // an installation was cut short (installations only)
  std::string problem;         // why the files are neither one complete version nor interrupted
};
DiskState version_on_disk(Save save, const std::filesystem::path& folder);

// The version every result file of the installation carries, per file: the working folder's
// files, or those of a "_previous_results" folder.
std::vector<std::pair<std::string, std::optional<int>>> result_versions(const std::filesystem::path& folder);

// Files a save may leave behind when it is killed: temporary files of atomic writes and staging
// folders of the analysis service.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& folder);

}  // namespace brimvale::hardening
