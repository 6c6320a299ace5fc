/*
 * Serves the review window: it narrows groups and QTC rows by the filter names shown to the
 * operator and by search text, writes the reviewable rows to a CSV export, finds a group's WAV
 * file, and hands files and folders to the desktop. Filter names are display labels. Comparison
 * and review labels are turned back into status codes through comparison_filter_status and
 * review_filter_status, and a name that matches nothing passes everything. Every path is made
 * absolute and weakly canonical before it is checked or opened. On Windows, Explorer or
 * ShellExecuteW does the opening; elsewhere xdg-open is spawned without waiting for it.
 */
#include "brimvale/gui_services/filters.h"

#include <fmt/format.h>
#include <set>
#include <string>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
extern char** environ;
#endif

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// Resolves links and ".." in the parts that exist, so that the parent comparison in
// resolve_wav_path sees both paths in one form.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// The set of row statuses is built before the name is checked, because "Groups with issues only"
// and the comparison labels both need it.
bool group_passes(const GroupRecord& group, std::string_view filter_name) {
  std::set<std::string> statuses;
  for (const auto& row : group.details) statuses.insert(row->status);
  if (filter_name == "All") return true;
  if (filter_name == "Fully decoded only") return group.status == "QTC_AUDIO_ERKANNT";
  if (filter_name == "Partial groups only") return group.status == "QTC_AUDIO_PARTIAL";
  if (filter_name == "Groups with issues only") {
    // A group with no rows counts as all OK. For example, a QTC_AUDIO_ERKANNT group whose rows are
    // {OK, ABWEICHUNG_CALL} has two statuses and passes as a group with issues.
    const bool all_ok = statuses.empty() || (statuses.size() == 1 && *statuses.begin() == "OK");
    return !(group.status == "QTC_AUDIO_ERKANNT" && all_ok);
  }
  if (filter_name == "Rescued rows only") return !group.block_rescue_reason.empty() || group.rescued_entry_count != 0;
  if (auto code = comparison_filter_status(filter_name)) {
    // The "OK" label falls through to pass every group; each other comparison label keeps a group
    // only if at least one of its rows has that code.
    if (*code != "OK") return statuses.contains(*code);
  }
  return true;  // a name not in the table filters nothing
}

// "Edited only" needs just a correction. The other filters also require a reviewable row, so rows
// with neither side are hidden from them.
bool review_passes(const DetailRow& row, std::string_view review_filter) {
  if (review_filter == "Edited only") return row.is_edited();
  if (review_filter == "Unedited only") return row.reviewable() && !row.is_edited();
  // A review label such as "Open" maps to "OFFEN" and is compared with the row's own review
  // status.
  if (auto code = review_filter_status(review_filter)) return row.reviewable() && row.review_status == *code;
  return true;
}

bool comparison_passes(const DetailRow& row, std::string_view comparison_filter) {
  // "All" is checked by name because it is not one of the comparison labels. Unlike the group
  // filter, "OK" does select rows here.
  if (comparison_filter == "All") return true;
  if (auto code = comparison_filter_status(comparison_filter)) return row.status == *code;
  return true;
}

#ifdef _WIN32
// Quoting of one argument as the C runtime splits a command line.
std::wstring quote_argument(const std::wstring& argument) {
  // An argument with no space, tab or quote passes unchanged. An empty one still gets quotes, so
  // it stays a separate argument.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as literal unless a quote follows them. Before a quote they are doubled
    // and one more escapes the quote: a\" becomes a\\\".
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so the closing quote is not escaped: `a b\` becomes `"a
  // b\\"`.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

void start_explorer(const std::vector<std::wstring>& arguments) {
  std::wstring command = L"explorer.exe";
  for (const auto& argument : arguments) command += L" " + quote_argument(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, which is why it gets the string's own writable
  // buffer.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    throw IoError(fmt::format("explorer.exe could not be started (error {}).", GetLastError()));
  // Both handles are closed at once; Explorer is not waited on.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}
#else
// Starts the desktop's opener with an argument vector (no shell) and does not wait for it;
// a detached thread collects its exit status.
void start_desktop_opener(const fs::path& target) {
  const std::string program = "xdg-open";
  const std::string argument = target.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns its error code instead of setting errno, so strerror is
  // given that code.
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) throw IoError(fmt::format("{} could not be started: {}", program, std::strerror(error)));
  // The detached thread reaps the child so that it does not stay a zombie, and it retries waitpid
  // when a signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
#endif

}  // namespace

std::vector<GroupRecordPtr> filter_groups(const std::vector<GroupRecordPtr>& groups, std::string_view filter_name,
                                          std::string_view search) {
  // The query is trimmed and upper-cased like search_text, so the search ignores case. An empty
  // query skips the search step, and the input order is kept.
  const std::string query = unicode_upper(strip(search));
  std::vector<GroupRecordPtr> result;
  for (const auto& group : groups) {
    if (!group_passes(*group, filter_name)) continue;
    if (!query.empty() && group->search_text().find(query) == std::string::npos) continue;
    result.push_back(group);
  }
  return result;
}

std::vector<DetailRowPtr> filter_detail_rows(const std::vector<DetailRowPtr>& rows, std::string_view comparison_filter,
                                             std::string_view review_filter) {
  std::vector<DetailRowPtr> result;
  for (const auto& row : rows)
    if (comparison_passes(*row, comparison_filter) && review_passes(*row, review_filter)) result.push_back(row);
  return result;
}

fs::path export_review_csv(const ResultBundle& bundle, const std::optional<fs::path>& path) {
  const fs::path target = path ? *path : bundle.folder / REVIEW_EXPORT_FILENAME;
  std::vector<std::vector<std::string>> records;
  for (const auto& group : bundle.groups) {
    for (const auto& row : group->details) {
      if (!row->reviewable()) continue;
      records.push_back({group->header, group->filename, row->audio, row->manual, row->corrected, row->final_value(),
                         row->final_source(), row->review_status, row->note});
    }
  }
  // Only reviewable rows go into the file. The German header names are the fixed column names of
  // the export.
  write_file_atomically(target, csv_document({"QTC-Gruppe", "WAV-Datei", "AUDIO", "MANUELL", "KORRIGIERT", "FINAL",
                                              "FINAL_SOURCE", "PRÜFSTATUS", "NOTIZ"},
                                             records));
  return target;
}

fs::path resolve_wav_path(const fs::path& folder, std::string_view filename) {
  const fs::path base = resolved(folder);
  if (filename.empty()) throw NotFoundError("No WAV file is assigned to this group.");
  // The name is read as UTF-8 through u8string instead of the native narrow encoding.
  const fs::path candidate = resolved(base / fs::path(std::u8string(filename.begin(), filename.end())));
  std::error_code error;
  // Only a regular file directly in the folder with a .WAV extension in any case is accepted, so
  // names like "../x.wav" or "sub/x.wav" fail. A filesystem error counts as not found.
  const bool acceptable = candidate.parent_path() == base && fs::is_regular_file(candidate, error) &&
                          ascii_upper(candidate.extension().string()) == ".WAV";
  if (!acceptable) throw NotFoundError(fmt::format("WAV file not found: {}", filename));
  return candidate;
}

void open_with_default_application(const fs::path& path) {
  const fs::path target = resolved(path);
  std::error_code error;
  if (!fs::exists(target, error)) throw NotFoundError(fmt::format("File not found: {}", target.string()));
#ifdef _WIN32
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32 and an error code otherwise.
  if (result <= 32) throw IoError(fmt::format("{} could not be opened (error {}).", target.string(), result));
#else
  start_desktop_opener(target);
#endif
}

void show_in_explorer(const fs::path& path) {
  const fs::path target = resolved(path);
  std::error_code error;
  if (!fs::exists(target, error)) throw NotFoundError(fmt::format("File not found: {}", target.string()));
#ifdef _WIN32
  // "/select," is passed as its own unquoted argument before the path, so Explorer opens the
  // folder with the file selected.
  start_explorer({L"/select,", target.wstring()});
#else
  // The desktop opener cannot select a file; it shows the folder that holds it.
  start_desktop_opener(target.parent_path());
#endif
}

void show_folder_in_explorer(const fs::path& path) {
  const fs::path target = resolved(path);
  std::error_code error;
  if (!fs::is_directory(target, error)) throw NotFoundError(fmt::format("Folder not found: {}", target.string()));
#ifdef _WIN32
  start_explorer({target.wstring()});
#else
  start_desktop_opener(target);
#endif
}

}  // namespace brimvale
