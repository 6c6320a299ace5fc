#pragma once
// Pure operations of the review workspace on a loaded bundle: the group and row filters, the
// review CSV export, the safe resolution of a group's recording, and the hand-overs to the
// desktop (open a file, show a file or folder in the file manager).
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "brimvale/gui_services/bundle.h"

namespace brimvale {

// Group filters in the order the group filter list offers them; the first is the default.
inline constexpr std::array<std::string_view, 12> FILTERS = {
    "All",
    "Fully decoded only",
    "Partial groups only",
    "Groups with issues only",
    "Uncertain audio",
    "Call mismatch",
    "Serial mismatch",
    "Time mismatch",
    "Multiple mismatches",
    "Missing audio",
    "Missing original QTC",
    "Rescued rows only",
};

inline constexpr std::array<std::string_view, 9> DETAIL_COMPARISON_FILTERS = {
    "All",           "OK",           "Uncertain audio", "Call mismatch",       "Serial mismatch",
    "Time mismatch", "Multiple mismatches", "Missing audio", "Missing original QTC",
};

inline constexpr std::array<std::string_view, 5> REVIEW_FILTERS = {"All", "Open", "Confirmed", "Edited only",
                                                                   "Unedited only"};

// The groups that pass the named filter and whose search text holds the (trimmed,
// upper-cased) search; a filter name not in FILTERS filters nothing.
std::vector<GroupRecordPtr> filter_groups(const std::vector<GroupRecordPtr>& groups,
                                          std::string_view filter_name = "All", std::string_view search = {});

// The rows that pass both the comparison filter and the review filter.
std::vector<DetailRowPtr> filter_detail_rows(const std::vector<DetailRowPtr>& rows,
                                             std::string_view comparison_filter = "All",
                                             std::string_view review_filter = "All");

// Writes every reviewable row of the bundle to a CSV file (default "qtc_review_export.csv"
// in the bundle's folder), atomically; returns the path written.
std::filesystem::path export_review_csv(const ResultBundle& bundle,
                                        const std::optional<std::filesystem::path>& path = std::nullopt);

// The recording of a group as a file lying directly in the working folder. NotFoundError
// "No WAV file is assigned to this group." for an empty name, "WAV file not found: {name}"
// for a missing file, a non-WAV file, and any name leading out of the folder.
std::filesystem::path resolve_wav_path(const std::filesystem::path& folder, std::string_view filename);

// Opens a file with its associated program; NotFoundError "File not found: {path}".
void open_with_default_application(const std::filesystem::path& path);
// Shows a file selected in the file manager; NotFoundError "File not found: {path}".
void show_in_explorer(const std::filesystem::path& path);
// Shows a folder in the file manager; NotFoundError "Folder not found: {path}".
void show_folder_in_explorer(const std::filesystem::path& path);

}  // namespace brimvale
