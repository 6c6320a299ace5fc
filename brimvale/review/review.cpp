/*
 * Loads, reconciles and saves the review file that stores corrections of QTC entries. Each record
 * is keyed by row_id, the SHA-256 of a compact JSON identity built from a ReviewTarget. Loading
 * accepts format versions 1 to 4, validates each record and keeps one record per row_id, the later
 * one winning. reconcile_reviews then pairs records with the current targets, first by row_id and
 * else by a field fallback, and leaves records without exactly one free target unmatched. Saving
 * sorts both lists, writes the file atomically and returns the SHA-256 of the text written.
 */
#include "brimvale/review/review.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

const Regex& time_re() {
  // Full-field patterns used by normalize_qtc_text for the time, call and serial tokens.
  static const Regex re("^[0-9?]{4}$");
  return re;
}
const Regex& call_re() {
  static const Regex re("^[A-Z0-9/?]+$");
  return re;
}
const Regex& serial_re() {
  static const Regex re("^[0-9?]+$");
  return re;
}

Json optional_int_json(const std::optional<int>& value) {
  // An absent optional is written as JSON null, so it reads back as absent through optional_int.
  return value ? Json(*value) : Json(nullptr);
}

// Text of a stored value: strings as they are, numbers and flags in their JSON form.
std::string value_text(const Json& value) {
  // Example: the number 12 gives "12", and true gives "true".
  if (value.is_string()) return value.get<std::string>();
  return json_dump_compact(value);
}

std::string text_member(const Json& item, std::string_view key, std::string_view fallback) {
  auto it = item.find(std::string(key));
  // A missing or null member yields the fallback. A non-string value is kept as its JSON text
  // rather than rejected.
  if (it == item.end() || it->is_null()) return std::string(fallback);
  return value_text(*it);
}

// An integer of the review file: a JSON number (fraction dropped toward zero) or a text
// holding a decimal integer.
std::optional<int> parse_int_value(const Json& value) {
  // An integer outside the int range gives no value, and the callers turn that into a FormatError.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
      return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    // The fraction is cut toward zero, so 3.9 gives 3 and −2.5 gives −2; NaN and infinities are
    // rejected.
    const double d = std::trunc(value.get<double>());
    if (std::isfinite(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
      return static_cast<int>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    // A text must be a signed or unsigned run of decimal digits after strip: " -7 " gives −7,
    // while "1.0", "" and "+" give no value.
    std::string_view text = strip(value.get_ref<const std::string&>());
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      // The bound is one past int max, so "-2147483648" still parses; checking at each digit keeps
      // the 64-bit sum from overflowing on long texts.
      if (n > std::numeric_limits<int>::max() + std::int64_t{1}) return std::nullopt;
    }
    if (negative) n = -n;
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(n);
  }
  return std::nullopt;
}

// A missing key throws. A null value also throws here, because parse_int_value gives no value for
// null.
int required_int(const Json& item, std::string_view key) {
  auto it = item.find(std::string(key));
  if (it == item.end()) throw FormatError(fmt::format("Review entry without \"{}\".", key));
  auto value = parse_int_value(*it);
  if (!value) throw FormatError(fmt::format("Invalid value of \"{}\" in review entry.", key));
  return *value;
}

std::optional<int> optional_int(const Json& item, std::string_view key) {
  auto it = item.find(std::string(key));
  if (it == item.end() || it->is_null()) return std::nullopt;
  auto value = parse_int_value(*it);
  if (!value) throw FormatError(fmt::format("Invalid value of \"{}\" in review entry.", key));
  return value;
}

ReviewRecord read_record(const Json& item, int version) {
  if (!item.is_object()) throw FormatError("Invalid review entry.");
  ReviewRecord record;
  std::string status = text_member(item, "status", REVIEW_STATUS_OPEN);
  // In files older than version 4, these two statuses are read as the open status instead of
  // failing the status check.
  if (version < 4 && (status == "FRAGLICH" || status == "GEPRÜFT")) status = REVIEW_STATUS_OPEN;
  if (!is_review_status(status))
    throw FormatError(fmt::format("Unknown review status in review file: {}", status));
  std::string source = text_member(item, "review_source", REVIEW_SOURCE_MANUAL);
  if (!is_review_source(source))
    throw FormatError(fmt::format("Unknown review source in review file: {}", source));
  std::string corrected = text_member(item, "corrected", "");
  // A malformed correction ends loading with the ValidationError from normalize_qtc_text, not a
  // FormatError.
  if (!corrected.empty()) corrected = normalize_qtc_text(corrected);

  auto row_id = item.find("row_id");
  if (row_id == item.end() || row_id->is_null()) throw FormatError("Review entry without \"row_id\".");
  // A numeric row_id is accepted as its JSON text. It is not checked against any target here;
  // reconcile_reviews falls back when it names none.
  record.row_id = value_text(*row_id);
  record.filename = text_member(item, "filename", "");
  record.qtc_block_index = optional_int(item, "qtc_block_index");
  record.qtc_group = text_member(item, "qtc_group", "");
  record.qtc_index = required_int(item, "qtc_index");
  record.audio = text_member(item, "audio", "");
  record.manual = text_member(item, "manual", "");
  record.manual_group_position = optional_int(item, "manual_group_position");
  record.corrected = std::move(corrected);
  record.status = std::move(status);
  record.note = text_member(item, "note", "");
  record.updated_at = text_member(item, "updated_at", "");
  record.review_source = std::move(source);
  return record;
}

Json record_json(const ReviewRecord& r) {
  Json object = Json::object();
  object["row_id"] = r.row_id;
  object["filename"] = r.filename;
  object["qtc_block_index"] = optional_int_json(r.qtc_block_index);
  object["qtc_group"] = r.qtc_group;
  object["qtc_index"] = r.qtc_index;
  object["audio"] = r.audio;
  object["manual"] = r.manual;
  object["manual_group_position"] = optional_int_json(r.manual_group_position);
  object["corrected"] = r.corrected;
  object["status"] = r.status;
  object["note"] = r.note;
  object["updated_at"] = r.updated_at;
  object["review_source"] = r.review_source;
  return object;
}

bool format_version_supported(const Json& value, int& version) {
  // Floats count only when they are exactly 1, 2, 3 or 4, so 2.5 or "2" makes the file
  // unsupported.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= 4) {
      version = static_cast<int>(n);
      return true;
    }
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == 1.0 || d == 2.0 || d == 3.0 || d == 4.0) {
      version = static_cast<int>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_review_status(std::string_view status) {
  return std::find(REVIEW_STATUSES.begin(), REVIEW_STATUSES.end(), status) != REVIEW_STATUSES.end();
}

bool is_review_source(std::string_view source) {
  return std::find(REVIEW_SOURCES.begin(), REVIEW_SOURCES.end(), source) != REVIEW_SOURCES.end();
}

std::string normalize_qtc_text(std::string_view value) {
  // Example: " 1234 dl1abc 5 " becomes "1234 DL1ABC 5". Fields are rejoined with single spaces, so
  // spacing never changes the stored text.
  const std::string upper = unicode_upper(strip(value));
  const auto tokens = split_whitespace(upper);
  if (tokens.size() != 3) throw ValidationError("Please use the format HHMM CALL SERIAL.");
  if (!time_re().fullmatch(tokens[0]))
    throw ValidationError("Die Zeit muss aus vier Ziffern beziehungsweise ? bestehen.");
  if (!call_re().fullmatch(tokens[1]))
    throw ValidationError("Das Call darf nur A–Z, 0–9, / und ? enthalten.");
  if (!serial_re().fullmatch(tokens[2]))
    throw ValidationError("Die Seriennummer darf nur Ziffern und ? enthalten.");
  return fmt::format("{} {} {}", tokens[0], tokens[1], tokens[2]);
}

namespace detail {

std::string row_identity_text(const ReviewTarget& target) {
  Json identity = Json::array();
  // Rows with audio text are identified by the case-folded filename, block index, group, index and
  // audio. Other rows get a "manual" tag, the group position, group, index and manual text. A
  // filename that changes only in case keeps its row_id.
  if (!target.audio.empty()) {
    identity.push_back(unicode_casefold(target.filename));
    identity.push_back(optional_int_json(target.qtc_block_index));
    identity.push_back(target.qtc_group);
    identity.push_back(target.qtc_index);
    identity.push_back(target.audio);
  } else {
    identity.push_back("manual");
    identity.push_back(optional_int_json(target.manual_group_position));
    identity.push_back(target.qtc_group);
    identity.push_back(target.qtc_index);
    identity.push_back(target.manual);
  }
  return json_dump_compact(identity);
}

std::string review_file_text(const std::vector<ReviewRecord>& matched,
                             const std::vector<ReviewRecord>& unmatched, std::string_view updated_at) {
  // The case-folded filename is computed once per record instead of once per comparison.
  struct Keyed {
    std::string filename_folded;
    const ReviewRecord* record;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(matched.size());
  for (const auto& r : matched) sorted.push_back({unicode_casefold(r.filename), &r});
  // UTF-8 byte order is code point order.
  auto key = [](const Keyed& k) {
    const ReviewRecord& r = *k.record;
    // An absent position or block index sorts as −1, ahead of values of 0 or more; row_id breaks
    // any remaining tie.
    return std::make_tuple(std::string_view(k.filename_folded), r.manual_group_position.value_or(-1),
                           r.qtc_block_index.value_or(-1), r.qtc_index, std::string_view(r.row_id));
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Keyed& a, const Keyed& b) { return key(a) < key(b); });
  std::vector<const ReviewRecord*> rest;
  rest.reserve(unmatched.size());
  for (const auto& r : unmatched) rest.push_back(&r);
  // Unmatched records have no target, so row_id alone orders them.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const ReviewRecord* a, const ReviewRecord* b) { return a->row_id < b->row_id; });

  Json document = Json::object();
  // The file is always written with the current format version, so saving turns an older file into
  // the current format.
  document["format_version"] = REVIEW_FORMAT_VERSION;
  document["updated_at"] = std::string(updated_at);
  Json reviews = Json::array();
  for (const auto& k : sorted) reviews.push_back(record_json(*k.record));
  Json leftovers = Json::array();
  for (const auto* r : rest) leftovers.push_back(record_json(*r));
  document["reviews"] = std::move(reviews);
  document["unmatched"] = std::move(leftovers);
  return json_dump(document, "\n") + "\n";
}

}  // namespace detail

// Depends only on the identity fields, so records built for equal targets share one row_id.
std::string ReviewTarget::row_id() const { return sha256_hex(detail::row_identity_text(*this)); }

ReviewRecord ReviewRecord::for_target(const ReviewTarget& target, std::string_view corrected,
                                      std::string_view status, std::string_view note,
                                      const std::optional<std::string>& updated_at,
                                      std::string_view review_source) {
  if (!is_review_status(status)) throw ValueError(fmt::format("Unknown review status: {}", status));
  if (!is_review_source(review_source))
    throw ValueError(fmt::format("Unbekannte Review-Herkunft: {}", review_source));
  ReviewRecord record;
  // An empty correction stays empty without validation. remap then fills the identity fields and
  // the row_id from the target.
  record.corrected = corrected.empty() ? std::string() : normalize_qtc_text(corrected);
  record = record.remap(target);
  record.status = std::string(status);
  record.note = std::string(note);
  // An absent or empty timestamp is replaced by the current UTC time.
  record.updated_at = updated_at && !updated_at->empty() ? *updated_at : utc_timestamp();
  record.review_source = std::string(review_source);
  return record;
}

ReviewRecord ReviewRecord::remap(const ReviewTarget& target) const {
  // The correction, status, note, time and source are kept; only the identity fields and the
  // row_id follow the target.
  ReviewRecord copy = *this;
  copy.row_id = target.row_id();
  copy.filename = target.filename;
  copy.qtc_block_index = target.qtc_block_index;
  copy.qtc_group = target.qtc_group;
  copy.qtc_index = target.qtc_index;
  copy.audio = target.audio;
  copy.manual = target.manual;
  copy.manual_group_position = target.manual_group_position;
  return copy;
}

std::pair<std::vector<ReviewRecord>, int> load_review_records_with_version(
    const std::filesystem::path& path, std::optional<std::string>* sha256) {
  std::error_code error;
  // A missing file is not an error: no records, the current version and no hash. Only a failed
  // existence check throws.
  if (!std::filesystem::exists(path, error)) {
    if (error) throw IoError(fmt::format("Cannot read {}: {}", path.string(), error.message()));
    if (sha256) sha256->reset();
    return {{}, REVIEW_FORMAT_VERSION};
  }
  const std::string bytes = read_file_bytes(path, MAX_REVIEW_FILE_BYTES, "review file");
  // The hash covers the raw bytes read, so it matches what save_review_records returned for the
  // same text.
  if (sha256) *sha256 = sha256_hex(bytes);
  // Sanitizing changes invalid UTF-8, so any difference from the raw bytes means the file is not
  // valid UTF-8.
  if (utf8_sanitize(bytes) != bytes)
    throw FormatError(fmt::format("{} is not valid UTF-8 text.", path.filename().string()));
  const Json document = json_parse(bytes);
  int version = 0;
  if (!document.is_object() || !document.contains("format_version") ||
      !format_version_supported(document["format_version"], version))
    throw FormatError("Unsupported qtc_review.json format.");
  const Json empty = Json::array();
  // A missing list counts as empty, but a present list that is not an array fails.
  const Json& reviews = document.contains("reviews") ? document["reviews"] : empty;
  const Json& unmatched = document.contains("unmatched") ? document["unmatched"] : empty;
  if (!reviews.is_array() || !unmatched.is_array()) throw FormatError("Invalid qtc_review.json structure.");

  std::vector<ReviewRecord> records;
  std::unordered_map<std::string, size_t> position;
  auto add = [&](ReviewRecord record) {
    // A repeated row_id replaces the earlier record in its first slot. Unmatched records are read
    // last, so they override reviews with the same id.
    auto [it, inserted] = position.emplace(record.row_id, records.size());
    if (inserted) records.push_back(std::move(record));
    else records[it->second] = std::move(record);
  };
  for (const auto& item : reviews) add(read_record(item, version));
  for (const auto& item : unmatched) add(read_record(item, version));
  return {std::move(records), version};
}

ReviewData reconcile_reviews(const std::vector<ReviewRecord>& records,
                             const std::vector<ReviewTarget>& targets) {
  std::vector<std::string> ids;
  ids.reserve(targets.size());
  std::unordered_map<std::string, std::vector<size_t>> by_id;
  for (size_t i = 0; i < targets.size(); ++i) {
    ids.push_back(targets[i].row_id());
    // One id can map to several targets when their identities are equal; such an id is not used
    // for matching directly.
    by_id[ids.back()].push_back(i);
  }
  // Folded filenames are built once, and only when an audio fallback needs them.
  std::vector<std::string> folded_names;  // filled on first fallback
  auto folded = [&](size_t i) -> const std::string& {
    if (folded_names.empty()) {
      folded_names.reserve(targets.size());
      for (const auto& t : targets) folded_names.push_back(unicode_casefold(t.filename));
    }
    return folded_names[i];
  };

  auto fallback = [&](const ReviewRecord& record) {
    std::vector<size_t> first, second;
    // Manual records look only at targets without audio that share the group, index and manual
    // text, preferring the same group position. Audio records need the same index, audio and
    // case-folded filename, preferring the same group over the same block index.
    if (record.audio.empty()) {
      for (size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (!t.audio.empty() || t.qtc_group != record.qtc_group || t.qtc_index != record.qtc_index ||
            t.manual != record.manual)
          continue;
        second.push_back(i);
        if (t.manual_group_position == record.manual_group_position) first.push_back(i);
      }
    } else {
      const std::string name = unicode_casefold(record.filename);
      for (size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (t.qtc_index != record.qtc_index || t.audio != record.audio || folded(i) != name) continue;
        if (t.qtc_group == record.qtc_group) first.push_back(i);
        if (t.qtc_block_index == record.qtc_block_index) second.push_back(i);
      }
    }
    return first.empty() ? second : first;
  };

  ReviewData data;
  std::set<std::string> claimed;
  for (const auto& record : records) {
    std::vector<size_t> candidates;
    if (auto it = by_id.find(record.row_id); it != by_id.end()) candidates = it->second;
    // The stored row_id is trusted only when it names exactly one target; otherwise the field
    // fallback decides.
    if (candidates.size() != 1) candidates = fallback(record);
    // Each target takes at most one record, so the first in load order wins. A later record for
    // the same target goes unmatched.
    std::erase_if(candidates, [&](size_t i) { return claimed.contains(ids[i]); });
    if (candidates.size() != 1) {
      data.unmatched.push_back(record);
      continue;
    }
    const size_t chosen = candidates.front();
    claimed.insert(ids[chosen]);
    // The record takes the current target's row_id and identity, so the next save stores it under
    // the current identity.
    data.matched.emplace_back(ids[chosen], record.remap(targets[chosen]));
  }
  return data;
}

std::string save_review_records(const std::filesystem::path& path, const std::vector<ReviewRecord>& matched,
                                const std::vector<ReviewRecord>& unmatched) {
  const std::string text = detail::review_file_text(matched, unmatched, utc_timestamp());
  // Missing parent directories are created before the atomic write; failure to create them throws
  // IoError.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
      throw IoError(fmt::format("Cannot create {}: {}", path.parent_path().string(), error.message()));
  }
  write_file_atomically(path, text);
  // The hash of the text handed to the atomic write is returned, in the same hex form
  // load_review_records_with_version reports.
  return sha256_hex(text);
}

}  // namespace brimvale
