#include "brimvale/gui_services/analysis_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "brimvale/util/logging.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/text.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brimvale {
namespace {

namespace fs = std::filesystem;

detail::MoveHook g_move_hook = nullptr;

const Logger& gui_log() { return get_logger("brimvale.gui"); }

// Renames within one volume, so each single replacement is atomic.
void move_entry(const fs::path& from, const fs::path& to) {
  if (g_move_hook) g_move_hook(from, to);
  std::error_code error;
  fs::rename(from, to, error);
  if (error)
    throw IoError(fmt::format("Cannot move {} to {}: {}", from.string(), to.string(), error.message()));
}

fs::path create_staging_folder(const fs::path& folder) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = folder / fmt::format("{}{:012x}", STAGING_PREFIX, random() & 0xFFFFFFFFFFFFULL);
#ifdef _WIN32
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
    if (error) throw IoError(fmt::format("Cannot create {}: {}", candidate.string(), error.message()));
#else
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST)
      throw IoError(fmt::format("Cannot create {}: {}", candidate.string(), std::strerror(errno)));
#endif
  }
  throw IoError(fmt::format("Cannot create a staging folder in {}", folder.string()));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The staging folders directly inside `folder`, in name order (links are never followed).
std::vector<fs::path> staging_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->path().filename().string().starts_with(STAGING_PREFIX) && it->is_directory(type_error) &&
        !it->is_symlink(type_error))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A roll-back that could not put every previous result back marks its staging folder: what it
// keeps was named to the user in the failure, and the folder is left alone from then on.
constexpr std::string_view kRestoreFailedMarker = "_restore_failed";

// Previous results set aside by an installation that never finished (the process ended).
bool was_interrupted(const fs::path& staging) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(staging / PREVIOUS_RESULTS_FOLDER, error)) &&
         !fs::exists(fs::symlink_status(staging / kRestoreFailedMarker, error));
}

}  // namespace

ProgressUpdate parse_progress_message(std::string_view message) {
  static const Regex progress_re{PROGRESS_RE};
  ProgressUpdate update;
  update.message = std::string(message);
  if (auto match = progress_re.match(strip(message))) {
    // A counter too large for an int is no counter of this program: the message stands alone.
    auto number = [](std::string_view digits) -> std::optional<int> {
      int value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    };
    const auto current = number(match->group(1));
    const auto total = number(match->group(2));
    if (current && total) {
      update.current = *current;
      update.total = *total;
      update.filename = std::string(match->group(3));
    }
  }
  return update;
}

namespace detail {

void set_move_hook(MoveHook hook) { g_move_hook = hook; }

// Removes a staging folder; its previous results are renamed first, so that a removal cut
// short leaves no "_previous_results" behind.
void _remove_staging(const fs::path& staging) {
  std::error_code ignored;
  fs::rename(staging / PREVIOUS_RESULTS_FOLDER, staging / "_replaced_results", ignored);
  fs::remove_all(staging, ignored);
}

std::optional<fs::path> interrupted_installation(const fs::path& folder) {
  for (const auto& staging : staging_folders(folder))
    if (was_interrupted(staging)) return staging / PREVIOUS_RESULTS_FOLDER;
  return std::nullopt;
}

void _discard_installation_leftovers(const fs::path& staging, const fs::path& destination) {
  _remove_staging(staging);
  for (const auto& leftover : staging_folders(destination))
    if (was_interrupted(leftover)) _remove_staging(leftover);
}

void _commit_staged_results(const fs::path& staging, const fs::path& destination,
                            DiagnosticsInstall diagnostics) {
  const fs::path previous = staging / PREVIOUS_RESULTS_FOLDER;
  std::error_code error;
  if (!fs::create_directory(previous, error) || error)
    throw IoError(fmt::format("Cannot create {}: {}", previous.string(),
                              error ? error.message() : std::string("it exists already")));

  // Relative paths: the result files, then the diagnostics folder or each of its files.
  std::vector<std::string> targets;
  for (auto name : RESULT_FILES)
    if (fs::exists(staging / name, error)) targets.emplace_back(name);
  if (fs::is_directory(staging / "diagnostics", error)) {
    if (diagnostics == DiagnosticsInstall::WholeFolder) {
      targets.emplace_back("diagnostics");
    } else {
      // The folder belongs to the result set also when no recording needs a text in it, as
      // it does where the folder is installed whole.
      fs::create_directories(destination / "diagnostics", error);
      if (error)
        throw IoError(
            fmt::format("Cannot create {}: {}", (destination / "diagnostics").string(), error.message()));
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(staging / "diagnostics"))
        files.push_back("diagnostics/" + entry.path().filename().string());
      std::sort(files.begin(), files.end());
      targets.insert(targets.end(), files.begin(), files.end());
    }
  }
  auto make_parent = [](const fs::path& path) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
  };

  std::vector<std::string> backed_up, installed;
  try {
    for (const auto& name : targets) {
      if (!fs::exists(fs::symlink_status(destination / name, error))) continue;
      make_parent(previous / name);
      move_entry(destination / name, previous / name);
      backed_up.push_back(name);
    }
    for (const auto& name : targets) {
      make_parent(destination / name);
      move_entry(staging / name, destination / name);
      installed.push_back(name);
    }
  } catch (const std::exception& failure) {
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) remove_quietly(destination / *it);
    // Every previous result is tried, also after one could not be put back: nothing may be
    // lost, and what stays behind is kept with the staging folder.
    std::vector<std::string> not_restored;
    for (auto it = backed_up.rbegin(); it != backed_up.rend(); ++it) {
      try {
        move_entry(previous / *it, destination / *it);
      } catch (const std::exception& restore_failure) {
        gui_log().error(fmt::format("Rücksicherung fehlgeschlagen: {}", restore_failure.what()));
        not_restored.push_back(*it);
      }
    }
    if (!not_restored.empty()) {
      std::ofstream(staging / kRestoreFailedMarker).put('\n');
      gui_log().warning(fmt::format(
          "Vorherige Ergebnisse konnten nicht vollständig wiederhergestellt werden; sie bleiben in {}: {}",
          previous.string(), join(not_restored, ", ")));
      throw PreviousResultsKept(
          fmt::format("Installing the new results failed ({}), and previous results could not be put back: {}. "
                      "They are kept in {}",
                      failure.what(), join(not_restored, ", "), previous.string()),
          staging);
    }
    throw;
  }
}

}  // namespace detail

AnalysisService::AnalysisService(PipelineRunner runner) : runner_(detail::default_pipeline_runner()) {
  if (runner)
    runner_ = [runner = std::move(runner)](const fs::path& input_dir, const fs::path& output_dir,
                                           const std::optional<fs::path>& manual_path, const AnalysisOptions&,
                                           const std::function<void(const std::string&)>& progress) {
      runner(input_dir, output_dir, manual_path, progress);
    };
}

AnalysisService::AnalysisService(OptionsPipelineRunner runner)
    : runner_(runner ? std::move(runner) : detail::default_pipeline_runner()) {}

ResultBundle AnalysisService::run(const fs::path& folder, const std::atomic<bool>& cancel_event,
                                  const ProgressCallback& progress, const AnalysisOptions& options) const {
  const FolderInfo info = scan_working_folder(folder);
  if (info.wav_count == 0) throw NotFoundError("No WAV files with supported names were found.");
  const fs::path staging = create_staging_folder(info.path);
  gui_log().info(fmt::format("Analysebeginn: folder={} wavs={} manual={}", info.path.string(), info.wav_count,
                             info.manual_file ? info.manual_file->string() : std::string("keine")));
  try {
    runner_(info.path, staging, info.manual_file, options, [&](const std::string& message) {
      if (cancel_event.load()) throw AnalysisCancelled("Analysis cancelled by the user.");
      if (progress) progress(parse_progress_message(message));
    });
    if (cancel_event.load()) throw AnalysisCancelled("Analysis cancelled by the user.");
    if (progress) progress(ProgressUpdate{"Safely installing results …", info.wav_count, info.wav_count, ""});
    detail::_commit_staged_results(staging, info.path);
    // The new results are complete: what they replaced, and what earlier interrupted
    // installations kept, is no longer needed (and would stop the load below).
    detail::_discard_installation_leftovers(staging, info.path);
    ResultBundle bundle = load_result_bundle(info.path);
    gui_log().info(
        fmt::format("Analyseende: groups={} audio_rows={}", bundle.groups.size(), bundle.summary.audio_rows));
    return bundle;
  } catch (const AnalysisCancelled&) {
    gui_log().warning("Analyse abgebrochen");
    detail::_remove_staging(staging);
    throw;
  } catch (const detail::PreviousResultsKept& error) {
    // The staging folder holds previous results that could not be put back: it stays.
    gui_log().exception("Analyse fehlgeschlagen", error);
    throw;
  } catch (const std::exception& error) {
    gui_log().exception("Analyse fehlgeschlagen", error);
    detail::_remove_staging(staging);
    throw;
  }
}

}  // namespace brimvale
