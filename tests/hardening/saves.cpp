/*
 * Builds and checks the interruptible saves that the killed-save tests use. prepare_working_folder
 * makes version 0 of a working folder and copies its analysis results into a sibling ".template"
 * folder. A SaveLoop then writes numbered versions k of one kind of file, and version_on_disk
 * reads back what survived with the program's own readers. Every version stamps k where the
 * matching reader can recover it: row notes, corrected calls, settings values, or a trailing run
 * marker in each result file. Two versions on disk therefore show as more than one entry in the
 * seen set. A SaveLoop for any save but Settings reads from the prepared folder, so
 * prepare_working_folder must run first.
 */
#include "tests/hardening/saves.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <set>

#include "brimvale/final_export/final_export.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/gui_services/settings.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "tools/synth/synth.h"

namespace brimvale::hardening {
namespace fs = std::filesystem;

namespace {

// The file version_on_disk parses to check a FinalQtc save; its entries are compared in number
// with those of contest.log.
constexpr std::string_view kFinalFile = "Veltrane_Final.QTC";
constexpr std::string_view kSettingsFile = "settings.json";
// Settings writes this many numbered keys plus "version", so a complete settings file has exactly
// 41 entries, and version_on_disk checks both counts.
constexpr int kSettingsKeys = 40;

// Returns the integer after prefix only when the rest of text is nothing but that number. With
// prefix "v", "v12" gives 12, while "v12x", "x12" and "v" give nullopt. With an empty prefix the
// whole text must be the number. from_chars takes a leading minus but no plus sign or spaces.
std::optional<int> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For /a/work this gives /a/work.template, a sibling rather than a child, so iterating the working
// folder (leftovers, the installations) never meets it.
fs::path template_folder(const fs::path& folder) {
  return folder.parent_path() / (folder.filename().string() + ".template");
}

// The decision of version k for review row i: every field of it tells k.
std::string corrected_of(int k, size_t i) { return fmt::format("{:04d} K{} {}", 1200 + i, k, i + 1); }
// Odd versions get one status and even ones the other, so a row holding the neighbouring version's
// status fails the check. corrected_of(3, 0) is "1200 K3 1" and corrected_of(3, 12) is "1212 K3
// 13", so each row's decision differs by both k and i.
std::string status_of(int k) { return k % 2 ? "BESTÄTIGT" : "OFFEN"; }

// The version marker of each kind of result file, so that a mix of two runs shows.
std::string with_marker(const std::string& name, std::string bytes, int k) {
  // A CSV gets a final line "#run k" ending in CRLF, which marker_of finds as the last non-empty
  // line.
  if (name.ends_with(".csv")) return bytes + fmt::format("#run {}\r\n", k);
  // Inserts "run": k, right after the first brace, so {"a":1} with k=2 becomes {"run": 2,"a":1};
  // marker_of reads the number up to that comma.
  if (name.ends_with(".json")) return bytes.insert(bytes.find('{') + 1, fmt::format("\"run\": {},", k));
  // Any other file gets a final line "run k".
  return bytes + fmt::format("run {}\n", k);
}

// A folder is judged only by its run.txt. A missing path or anything that is not a regular file
// gives nullopt, as does a file whose marker line is absent or malformed.
std::optional<int> marker_of(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return marker_of(path / "run.txt");
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const std::string bytes = read_file_bytes(path);
  if (path.extension() == ".json") {
    const size_t at = bytes.find("\"run\": ");
    if (at == std::string::npos) return std::nullopt;
    // The slice runs from the key to the next comma, e.g. "run": 7, and the key prefix is then
    // stripped to leave 7.
    return number_after(bytes.substr(at, bytes.find(',', at) - at), "\"run\": ");
  }
  // Trailing CR and LF are dropped first, so the last line is the marker and not the empty text
  // after the final newline. When no newline remains, rfind gives npos and npos + 1 wraps to 0, so
  // the whole text is taken.
  std::string_view text = bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string_view last = text.substr(text.rfind('\n') + 1);
  return number_after(last, path.extension() == ".csv" ? "#run " : "run ");
}

// Truncates and rewrites the file in place, not atomically. A failed open or write leaves the
// stream failed and is raised as IoError.
void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw IoError("cannot write " + path.string());
}

// What the analysis writes into its staging folder, as fast as the files can be written.
void write_install_version(const fs::path& from, const fs::path& to, int k) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      fs::create_directories(to / name);
      // File by file: the Windows build's fs::copy_file refuses to overwrite an existing file
      // ("File exists"), as if every two files on a drive were the same one.
      for (const auto& inner : fs::recursive_directory_iterator(entry.path())) {
        // The target keeps the path below the folder: from/diagnostics/x/y.txt becomes
        // to/diagnostics/x/y.txt.
        const fs::path target = to / name / fs::relative(inner.path(), entry.path());
        if (inner.is_directory())
          fs::create_directories(target);
        else
          write_plain(target, read_file_bytes(inner.path()));
      }
      // Written after the folder's other files, so a copy cut short before this point still
      // carries the previous marker or none.
      write_plain(to / name / "run.txt", fmt::format("run {}\n", k));
    } else {
      write_plain(to / name, with_marker(name, read_file_bytes(entry.path()), k));
    }
  }
}

// settings_value(2, 5) is "Größe 5 of version 2". The non-ASCII letters make any change by the
// store to the text fail the comparison in version_on_disk.
std::string settings_value(int k, int i) { return fmt::format("Größe {} of version {}", i, k); }

}  // namespace

// Gives each save a fixed text name; save_from_name maps the name back.
std::string_view save_name(Save save) {
  switch (save) {
    case Save::Review:
      return "review";
    case Save::ReviewCsv:
      return "review_csv";
    case Save::FinalQtc:
      return "final_qtc";
    case Save::Settings:
      return "settings";
    case Save::Install:
      return "install";
    case Save::InstallFiles:
      return "install_files";
  }
  // Reached only for a value outside the enumerators, e.g. one produced by a cast.
  return "?";
}

// Searches the six saves in ALL_SAVES in order; an unknown name gives nullopt.
std::optional<Save> save_from_name(std::string_view name) {
  for (Save save : ALL_SAVES)
    if (save_name(save) == name) return save;
  return std::nullopt;
}

void prepare_working_folder(const fs::path& folder) {
  fs::create_directories(folder);
  synth::SynthOptions options;
  // The call in the second entry differs from the one in contest.log below, so the analysis has a
  // mismatch to report.
  options.text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045";
  options.wpm = 26.0;
  options.snr_db = 30.0;
  options.seed = 3;
  synth::write_wav(folder / "240810_142000.wav", synth::synthesize(options));
  // The contest log holds the three QTC lines of the recording as the manual log the analysis
  // compares against.
  write_file_atomically(folder / "contest.log",
                        "START-OF-LOG: 3.0\r\n"
                        "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\r\n"
                        "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123\r\n"
                        "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\r\n"
                        "END-OF-LOG:\r\n");
  std::atomic<bool> cancel{false};
  // The cancel flag is never set, so the analysis runs to completion and writes the version-0
  // results that save_bundle_reviews then extends with a review file.
  ResultBundle bundle = AnalysisService().run(folder, cancel, {});
  save_bundle_reviews(bundle);

  const fs::path results = template_folder(folder);
  fs::create_directories(results);
  // copy_file with default options fails when the target exists, so the template folder must not
  // already hold these files.
  for (auto name : RESULT_FILES) fs::copy_file(folder / name, results / name);
  fs::copy(folder / "diagnostics", results / "diagnostics", fs::copy_options::recursive);
}

// bundle serves the three review and export saves. service and install_version serve the
// installations, whose replaced analysis step reads install_version.
struct SaveLoop::State {
  std::optional<ResultBundle> bundle;
  std::unique_ptr<AnalysisService> service;
  int install_version = 0;
};

SaveLoop::SaveLoop(Save save, fs::path folder)
    : save_(save), folder_(std::move(folder)), state_(std::make_unique<State>()) {
  if (save_ == Save::Review || save_ == Save::ReviewCsv || save_ == Save::FinalQtc)
    state_->bundle = load_result_bundle(folder_);
  if (is_installation(save_)) {
    const fs::path results = template_folder(folder_);
    // The lambda captures the heap State rather than this; write() sets install_version before
    // each run so the callback stamps the right k.
    State* state = state_.get();
    state_->service = std::make_unique<AnalysisService>(
        [results, state](const fs::path&, const fs::path& output, const std::optional<fs::path>&,
                         const std::function<void(const std::string&)>&) {
          // Instead of analysing, the service's step copies the template results, stamped with k,
          // into whatever output folder the service hands it.
          write_install_version(results, output, state->install_version);
        });
  }
}

SaveLoop::~SaveLoop() = default;

void SaveLoop::write(int k) {
  switch (save_) {
    case Save::Review: {
      // Every decision field is set from k and the row index so that version_on_disk can check
      // each row against its own note.
      const auto rows = state_->bundle->review_rows();
      for (size_t i = 0; i < rows.size(); ++i) {
        rows[i]->note = fmt::format("v{}", k);
        rows[i]->corrected = corrected_of(k, i);
        rows[i]->review_status = status_of(k);
        rows[i]->review_source = "manual";
        rows[i]->review_updated_at = "2024-08-10T14:00:00Z";
      }
      save_bundle_reviews(*state_->bundle);
      break;
    }
    case Save::ReviewCsv:
      // Only the notes change; version_on_disk reads them back from the CSV's NOTIZ column.
      for (const auto& row : state_->bundle->review_rows()) row->note = fmt::format("v{}", k);
      export_review_csv(*state_->bundle);
      break;
    case Save::FinalQtc:
      for (const auto& row : state_->bundle->review_rows()) {
        // Rows without a manual entry are skipped. The manual text is split into time, call and
        // serial, and the call is replaced by K<k>, so "1234 X 056" with k=4 becomes "1234 K4
        // 056". parts[2] needs at least three fields.
        if (!row->has_manual()) continue;
        const auto parts = split_whitespace(row->manual);
        row->corrected = fmt::format("{} K{} {}", parts[0], k, parts[2]);
      }
      export_final_qtc(*state_->bundle, std::nullopt, std::nullopt, true);
      break;
    case Save::Settings: {
      // A fresh map each time, so the file holds exactly "version" and the 40 numbered keys.
      Settings values{{"version", std::to_string(k)}};
      for (int i = 0; i < kSettingsKeys; ++i) values[fmt::format("key{:02d}", i)] = settings_value(k, i);
      SettingsStore(folder_ / kSettingsFile).save(values);
      break;
    }
    case Save::Install: {
      // Must be set before run, because the callback built in the constructor reads it during the
      // run.
      state_->install_version = k;
      std::atomic<bool> cancel{false};
      state_->service->run(folder_, cancel, {});
      break;
    }
    case Save::InstallFiles: {
      // Named from STAGING_PREFIX and k inside the working folder, so a killed run leaves a folder
      // that leftovers() finds.
      const fs::path staging = folder_ / fmt::format("{}{}", STAGING_PREFIX, k);
      fs::create_directory(staging);
      write_install_version(template_folder(folder_), staging, k);
      // Commits first and discards the staging remains only afterwards; diagnostics are installed
      // file by file.
      detail::_commit_staged_results(staging, folder_, detail::DiagnosticsInstall::FileByFile);
      detail::_discard_installation_leftovers(staging, folder_);
      break;
    }
  }
}

// Each template entry is one target; for InstallFiles a folder instead counts its direct entries
// plus run.txt. Every target moves twice. A template of 3 files and a diagnostics folder of 4
// entries gives 2 * (3 + 5) = 16 for InstallFiles and 2 * 4 = 8 for Install.
size_t installation_moves(Save save, const fs::path& folder) {
  const fs::path results = template_folder(folder);
  size_t targets = 0;
  for (const auto& entry : fs::directory_iterator(results))
    targets +=
        entry.is_directory() && save == Save::InstallFiles
            ? std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()) + 1  // + run.txt
            : 1;
  return 2 * targets;
}

std::vector<std::pair<std::string, std::optional<int>>> result_versions(const fs::path& folder) {
  std::vector<std::pair<std::string, std::optional<int>>> versions;
  // Each result file's marker is read, then the diagnostics folder's marker is read from its
  // run.txt.
  for (auto name : RESULT_FILES) versions.emplace_back(name, marker_of(folder / name));
  versions.emplace_back("diagnostics", marker_of(folder / "diagnostics"));
  return versions;
}

DiskState version_on_disk(Save save, const fs::path& folder) {
  DiskState state;
  std::set<int> seen;
  // A part without a version adds a problem; each version found goes into seen, so two different
  // ones mean a mix.
  auto note = [&](std::optional<int> k, const std::string& where) {
    if (!k)
      state.problem += where + " carries no version; ";
    else
      seen.insert(*k);
  };
  try {
    switch (save) {
      case Save::Review: {
        const auto rows = load_result_bundle(folder).review_rows();
        if (rows.empty()) state.problem += "no review rows; ";
        for (size_t i = 0; i < rows.size(); ++i) {
          const auto k = number_after(rows[i]->note, "v");
          note(k, fmt::format("row {}", i + 1));
          // The row's decision must match the version named by its own note, so a note saved from
          // one version beside fields from another fails.
          if (k && (rows[i]->corrected != corrected_of(*k, i) || rows[i]->review_status != status_of(*k) ||
                    rows[i]->review_source != "manual"))
            state.problem += fmt::format("row {} holds a decision of no version; ", i + 1);
        }
        break;
      }
      case Save::ReviewCsv: {
        const size_t rows = load_result_bundle(folder).review_rows().size();
        const CsvTable table = read_csv_table(read_file_bytes(folder / REVIEW_EXPORT_FILENAME));
        // A row count other than the bundle's means the CSV is cut short or padded.
        if (table.rows.size() != rows)
          state.problem += fmt::format("{} of {} rows; ", table.rows.size(), rows);
        for (size_t r = 0; r < table.rows.size(); ++r)
          note(number_after(table.field(r, "NOTIZ"), "v"), fmt::format("row {}", r + 1));
        break;
      }
      case Save::FinalQtc: {
        const auto groups = parse_manual_file(folder / kFinalFile);
        const auto log = parse_manual_file(folder / "contest.log");
        size_t entries = 0, expected = 0;
        for (const auto& group : log) expected += group->entries.size();
        for (const auto& group : groups)
          for (const auto& entry : group->entries) {
            ++entries;
            // Each final entry's call must read K<k>; the entry count is compared with the log's
            // QTC lines afterwards.
            note(number_after(entry->call, "K"), "entry " + entry->display());
          }
        if (entries != expected) state.problem += fmt::format("{} of {} QTC lines; ", entries, expected);
        break;
      }
      case Save::Settings: {
        const Settings values = SettingsStore(folder / kSettingsFile).load();
        // The empty prefix makes the whole value the number.
        const auto k = values.contains("version") ? number_after(values.at("version"), "") : std::nullopt;
        note(k, "the settings");
        if (k) {
          int complete = 0;
          for (int i = 0; i < kSettingsKeys; ++i) {
            const auto it = values.find(fmt::format("key{:02d}", i));
            complete += it != values.end() && it->second == settings_value(*k, i);
          }
          // The size check catches extra keys, which the per-key count alone would miss.
          if (complete != kSettingsKeys || values.size() != kSettingsKeys + 1)
            state.problem += fmt::format("{} of {} settings of version {}; ", complete, kSettingsKeys, *k);
        }
        break;
      }
      case Save::Install:
      case Save::InstallFiles: {
        // An interrupted installation is a valid outcome only if the normal reader refuses it with
        // InterruptedInstallationError. Any other exception reaches the outer catch, and the early
        // return skips version detection.
        if (detail::interrupted_installation(folder)) {
          state.interrupted = true;
          try {
            load_result_bundle(folder);
            state.problem += "an interrupted installation loaded; ";
          } catch (const InterruptedInstallationError&) {
          }
          return state;
        }
        load_result_bundle(folder);
        for (const auto& [name, k] : result_versions(folder)) note(k, name);
        break;
      }
    }
  } catch (const std::exception& error) {
    // Any reader failure becomes a problem instead of ending the test process.
    state.problem += std::string("the normal reader failed: ") + error.what() + "; ";
  }
  if (seen.size() > 1) state.problem += fmt::format("{} versions mixed; ", seen.size());
  // A version is reported only when no problem was found and exactly one version was seen.
  if (state.problem.empty() && seen.size() == 1) state.version = *seen.begin();
  return state;
}

// Looks only at the folder's direct entries, by name: files ending in .tmp and entries starting
// with STAGING_PREFIX.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.starts_with(STAGING_PREFIX)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace brimvale::hardening
