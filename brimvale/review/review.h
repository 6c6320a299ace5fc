#pragma once
// The operator's review decisions: the review file "qtc_review.json", the identity of a
// reviewable row, the reconciliation of stored decisions with the rows of new results, and
// the validation of QTC texts typed by the operator.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/util/datetime.h"

namespace brimvale {

inline constexpr std::string_view REVIEW_FILENAME = "qtc_review.json";
inline constexpr std::string_view REVIEW_BACKUP_FILENAME = "qtc_review.backup.json";
inline constexpr std::string_view REVIEW_EXPORT_FILENAME = "qtc_review_export.csv";
inline constexpr int REVIEW_FORMAT_VERSION = 4;
// A review file holds a few hundred bytes per reviewed QTC line; a far larger file is refused
// before it is read.
inline constexpr std::uintmax_t MAX_REVIEW_FILE_BYTES = 64ull * 1024 * 1024;

inline constexpr std::string_view REVIEW_STATUS_OPEN = "OFFEN";
inline constexpr std::string_view REVIEW_STATUS_CONFIRMED = "BESTÄTIGT";
inline constexpr std::array<std::string_view, 2> REVIEW_STATUSES = {REVIEW_STATUS_OPEN,
                                                                    REVIEW_STATUS_CONFIRMED};
inline constexpr std::string_view REVIEW_SOURCE_MANUAL = "manual";
inline constexpr std::string_view REVIEW_SOURCE_AUTO = "auto_exact_match";
inline constexpr std::array<std::string_view, 2> REVIEW_SOURCES = {REVIEW_SOURCE_MANUAL,
                                                                   REVIEW_SOURCE_AUTO};

bool is_review_status(std::string_view status);
bool is_review_source(std::string_view source);

// "HHMM CALL SERIAL" validated and normalised (upper case, single blanks). ValidationError
// with the message for the first token that does not fit.
std::string normalize_qtc_text(std::string_view value);

// Identifies one reviewable row of the current results.
struct ReviewTarget {
  std::string filename;
  std::optional<int> qtc_block_index;
  std::string qtc_group;
  int qtc_index = 0;
  std::string audio;
  std::string manual;
  std::optional<int> manual_group_position;

  // SHA-256 (lower-case hex) of the compact JSON identity list: decoded rows by recording,
  // block, group, index and decoded text; log-only rows by log position, group, index and
  // logged text. Review files store it, so its form never changes.
  std::string row_id() const;
};

// One stored decision. The first eight fields copy the target it was made for.
struct ReviewRecord {
  std::string row_id;
  std::string filename;
  std::optional<int> qtc_block_index;
  std::string qtc_group;
  int qtc_index = 0;
  std::string audio;
  std::string manual;
  std::optional<int> manual_group_position;
  std::string corrected;
  std::string status = std::string(REVIEW_STATUS_OPEN);
  std::string note;
  std::string updated_at;
  std::string review_source = std::string(REVIEW_SOURCE_MANUAL);

  // A new decision for a target. ValueError for an unknown status or source; the
  // corrected text is normalised (its ValidationError propagates). An absent or empty
  // time becomes the current UTC time.
  static ReviewRecord for_target(const ReviewTarget& target, std::string_view corrected = {},
                                 std::string_view status = REVIEW_STATUS_OPEN,
                                 std::string_view note = {},
                                 const std::optional<std::string>& updated_at = std::nullopt,
                                 std::string_view review_source = REVIEW_SOURCE_MANUAL);

  // The same decision moved onto another row.
  ReviewRecord remap(const ReviewTarget& target) const;

  bool operator==(const ReviewRecord&) const = default;
};

// Result of a reconciliation: decisions by the identity of the row they were assigned to
// (in assignment order), and the decisions that fit no single row.
struct ReviewData {
  std::vector<std::pair<std::string, ReviewRecord>> matched;
  std::vector<ReviewRecord> unmatched;
};

// Reads a review file of format version 1 to 4. A missing file gives no records and version
// 4. FileTooLargeError for a file over MAX_REVIEW_FILE_BYTES, FormatError for a file that is not a review
// file, ValidationError for a stored correction that is not a valid QTC text. Each identity is returned once:
// at the place of its first occurrence, with the content of its last. With `sha256`, that
// receives the SHA-256 of the bytes read (absent for a missing file), so that a later save can
// tell whether the file is still the one read.
std::pair<std::vector<ReviewRecord>, int> load_review_records_with_version(
    const std::filesystem::path& path, std::optional<std::string>* sha256 = nullptr);

// Assigns each record (in order) to exactly one target, by stored identity first, then by
// the fallbacks that survive a changed block index, group number or log position. A record
// that fits no single unclaimed row is set aside unchanged.
ReviewData reconcile_reviews(const std::vector<ReviewRecord>& records,
                             const std::vector<ReviewTarget>& targets);

// Writes the review file (format version 4) atomically and returns the SHA-256 of the bytes
// written; the previous file stays untouched when anything fails.
std::string save_review_records(const std::filesystem::path& path, const std::vector<ReviewRecord>& matched,
                                const std::vector<ReviewRecord>& unmatched = {});

namespace detail {
// The compact JSON text that row_id hashes.
std::string row_identity_text(const ReviewTarget& target);
// The file's text for these records, with the given save time.
std::string review_file_text(const std::vector<ReviewRecord>& matched,
                             const std::vector<ReviewRecord>& unmatched, std::string_view updated_at);
}  // namespace detail

}  // namespace brimvale
