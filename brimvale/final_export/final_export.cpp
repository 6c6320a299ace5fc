/*
 * Rewrites the logged QTC lines of a contest log with their reviewed final values and writes the
 * result as a new file. _source_path picks the log, and _export_rows pairs each parsed log group
 * with the bundle's group record of the same position, checks that both agree and builds a plan of
 * line numbers and final texts. export_final_qtc renders each planned line with _render_qtc_line,
 * writes the output to a ".tmp" file beside the target, reads it back with _validate_roundtrip and
 * checks the source's hash before and after moving it into place. final_qtc_review_counts runs the
 * same planning and writes nothing.
 */
#include "brimvale/final_export/final_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "brimvale/manual/manual.h"
#include "brimvale/review/review.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// Null unless set_before_final_checks_hook installs one; export_final_qtc calls it with the
// temporary path after writing and before the round-trip check.
detail::BeforeFinalChecksHook g_before_final_checks = nullptr;

// Whitespace as the log reader sees it.
#define WS "[\\s\\x1c-\\x1f]"
#define NWS "[^\\s\\x1c-\\x1f]"

// time, call, serial
const Regex& separated_tail() {
  // Groups 1, 3 and 5 are time, call and serial and get replaced; groups 2 and 4 are the original
  // whitespace and are copied unchanged, so the column layout survives.
  static const Regex re("^([0-9?]{4})(" WS "+)(" NWS "+)(" WS "+)(" NWS "+)$");
  return re;
}
// partner, time, call, serial: what contest loggers write
const Regex& sender_tail() {
  // Group 1, the partner with its trailing whitespace, is copied verbatim; only time, call and
  // serial are replaced.
  static const Regex re("^(" NWS "+" WS "+)([0-9?]{4})(" WS "+)(" NWS "+)(" WS "+)(" NWS "+)$");
  return re;
}
// partner, payload
const Regex& compact_tail() {
  // The payload is written with no separators: time "1234", call "DL1ABC" and serial "005" become
  // "1234DL1ABC005", cased like the old payload.
  static const Regex re("^(" NWS "+" WS "+)(" NWS "+)$");
  return re;
}

// Upper-case hex digest, used both for the source-unchanged checks and for the hashes reported in
// FinalQtcStats.
std::string sha256_upper(std::string_view bytes) { return ascii_upper(sha256_hex(bytes)); }

// Group "12" with count 10 gives "12/10"; an unknown count gives "12/?". It must equal the
// record's header in _export_rows.
std::string expected_header(const ManualGroup& group) {
  return group.group + "/" + (group.count ? std::to_string(*group.count) : std::string("?"));
}

bool representable_token(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || c == '/';
  });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Used only on the failure path, where the original exception is rethrown, so a second error here
// is dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes the bytes to `path` and forces them to disk.
void write_and_sync(const fs::path& path, std::string_view bytes) {
  std::FILE* file = open_file_for_writing(path);
  // errno is read right after the failed open, before anything else can change it; a non-zero
  // result from write_to_disk_and_close is treated the same way.
  const int error = file == nullptr ? errno : write_to_disk_and_close(file, bytes);
  if (error != 0) throw IoError(fmt::format("Cannot write {}: {}", path.string(), std::strerror(error)));
}

void refuse_existing_target(const fs::path& target, bool overwrite) {
  std::error_code error;
  // The error_code overload of exists() returns false on error, so a target whose existence cannot
  // be checked does not block the export.
  if (!overwrite && fs::exists(target, error))
    throw FinalQtcFileExists(fmt::format("{} already exists.", target.filename().string()));
}

}  // namespace

namespace detail {

void set_before_final_checks_hook(BeforeFinalChecksHook hook) { g_before_final_checks = hook; }

fs::path _source_path(const ResultBundle& bundle, const std::optional<fs::path>& source_path) {
  // Order of choice: the explicit path, then the bundle's log file, then one found in the bundle's
  // folder.
  std::optional<fs::path> source = source_path;
  if (!source) source = bundle.manual_file;
  if (!source) source = find_manual_file(bundle.folder);
  if (!source) throw FinalQtcExportError("No QTC or LOG source file was found.");
  // Canonical form lets export_final_qtc compare source and target as normalized paths.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(*source));
  std::error_code error;
  if (!fs::is_regular_file(resolved, error))
    throw FinalQtcExportError(fmt::format("QTC source file not found: {}", resolved.string()));
  return resolved;
}

FinalExportPlan _export_rows(const ResultBundle& bundle, const fs::path& source) {
  FinalExportPlan plan;
  plan.groups = parse_manual_file(source);
  if (plan.groups.empty()) throw FinalQtcExportError("The source file contains no readable QTC rows.");

  std::unordered_map<int, GroupRecordPtr> records;
  for (const auto& record : bundle.groups) {
    if (!record->manual_position) continue;
    // Records are keyed by their position in the log; two records with the same position, or a
    // count differing from the parsed groups, stop the export before any pairing.
    if (!records.emplace(*record->manual_position, record).second)
      throw FinalQtcExportError(fmt::format("The manual group at position {} is ambiguous.", *record->manual_position));
  }
  if (records.size() != plan.groups.size())
    throw FinalQtcExportError("The source file and loaded results have different group counts.");

  for (const auto& group : plan.groups) {
    const std::string header = expected_header(*group);
    auto found = records.find(group->sequence_index);
    if (found == records.end())
      throw FinalQtcExportError(
          fmt::format("The QTC group at position {} is missing from the results.", group->sequence_index));
    const GroupRecord& record = *found->second;
    if (record.header != header || record.expected != group->count)
      throw FinalQtcExportError(fmt::format("Structure conflict in QTC group {}: group header does not match.", header));
    // Real logs hold partial series (fewer lines than announced, sometimes more): a known
    // count is enough, since every logged line is paired with its own reviewed row below.
    if (!group->count)
      throw FinalQtcExportError(
          fmt::format("Structure conflict in QTC group {}: QTC count is unknown or incomplete.", header));
    // Only rows that carry a manual value take part, in their stored order; the i-th such row
    // pairs with the i-th logged entry.
    std::vector<DetailRowPtr> rows;
    for (const auto& row : record.details)
      if (row->has_manual()) rows.push_back(row);
    if (rows.size() != group->entries.size())
      throw FinalQtcExportError(
          fmt::format("Structure conflict in QTC group {}: manual review row count does not match.", header));

    for (size_t i = 0; i < rows.size(); ++i) {
      const EntryPtr& entry = group->entries[i];
      const DetailRowPtr& row = rows[i];
      // at() throws std::out_of_range if the group lists fewer source lines than entries.
      const int line_number = group->source_lines.at(i);
      if (row->manual != entry->display())
        throw FinalQtcExportError(
            fmt::format("Structure conflict on source line {}: original QTC value does not match.", line_number));
      const std::string final_value = row->final_value();
      std::string final_text;
      // A correction is normalized; otherwise the final value must be exactly three tokens of
      // letters, digits, '?' or '/', rejoined with single spaces.
      if (!row->corrected.empty()) {
        final_text = normalize_qtc_text(row->corrected);
      } else {
        const auto parts = split_whitespace(final_value);
        if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
              return representable_token(part);
            }))
          throw FinalQtcExportError(fmt::format("The final value in QTC group {} cannot be represented.", header));
        final_text = fmt::format("{} {} {}", parts[0], parts[1], parts[2]);
      }
      // Each row is counted once under its final source and once under its review status.
      ++plan.counts[row->final_source()];
      ++plan.counts[row->review_status];
      // The rebuilt text must equal the final value exactly: "1234  DL1ABC 005" with a double
      // blank rebuilds to "1234 DL1ABC 005" and is refused.
      if (final_text != final_value)
        throw FinalQtcExportError(fmt::format("Invalid final value in QTC group {}.", header));
      plan.rows.push_back({line_number, entry, row, std::move(final_text)});
    }
  }
  return plan;
}

std::string _case_like(std::string_view value, std::string_view sample) {
  // Only ASCII letters of the sample decide: "dl1abc" lowers the value, "DL1ABC" raises it, while
  // "Dl1abc" or a sample with no letters such as "0012" leaves it as given.
  bool any_letter = false, all_lower = true, all_upper = true;
  for (char c : sample) {
    if (!is_ascii_letter(c)) continue;
    any_letter = true;
    if (c >= 'A' && c <= 'Z') all_lower = false;
    else all_upper = false;
  }
  if (any_letter && all_lower) return ascii_lower(value);
  if (any_letter && all_upper) return ascii_upper(value);
  return std::string(value);
}

std::string _render_qtc_line(std::string_view line, const QTCEntry& entry, std::string_view final_value) {
  std::string_view ending;
  // "\r\n" is tested first so a CRLF ending is not taken for a bare "\n"; the ending is
  // re-appended unchanged at the end.
  for (std::string_view candidate : {"\r\n", "\n", "\r"}) {
    if (line.ends_with(candidate)) {
      ending = candidate;
      break;
    }
  }
  const std::string_view body = line.substr(0, line.size() - ending.size());
  const std::string_view stripped = lstrip(body);
  // Match offsets are relative to the stripped text, so the indent width is added back when the
  // tail is cut out of the body.
  const size_t indent = body.size() - stripped.size();
  const auto match = line_regex().match(stripped);
  if (!match) throw FinalQtcExportError("A previously read QTC source row could not be recognized again.");
  // The regex check comes first, so even a line kept byte-for-byte must still be recognized by the
  // log reader's pattern.
  if (final_value == entry.display()) return std::string(line);

  const auto parts = split_whitespace(final_value);
  if (parts.size() != 3) throw FinalQtcExportError("Unsupported QTC payload structure in the source file.");
  const std::string_view time = parts[0], call = parts[1], serial = parts[2];
  const std::string_view tail = match->group("tail");
  std::string replacement;
  if (auto m = separated_tail().fullmatch(tail)) {
    replacement = fmt::format("{}{}{}{}{}", time, m->group(2), _case_like(call, m->group(3)), m->group(4), serial);
  } else if (auto m = sender_tail().fullmatch(tail)) {
    replacement = fmt::format("{}{}{}{}{}{}", m->group(1), time, m->group(3), _case_like(call, m->group(4)),
                              m->group(5), serial);
  } else if (auto m = compact_tail().fullmatch(tail)) {
    replacement = fmt::format("{}{}", m->group(1), _case_like(fmt::format("{}{}{}", time, call, serial), m->group(2)));
  } else {
    throw FinalQtcExportError("Unsupported QTC payload structure in the source file.");
  }
  const size_t tail_start = indent + match->start("tail");
  const size_t tail_end = indent + match->end("tail");
  // Everything before and after the tail, including the indent, is copied from the original line.
  std::string out(body.substr(0, tail_start));
  out += replacement;
  out += body.substr(tail_end);
  out += ending;
  return out;
}

// Accepts an exact match, a match after removing plain spaces, or the reader's split of a serial
// ending in '?': expected "1234 DL1AB ?" read back as "1234 DL1AB? ?" has a[1] == "DL1AB" + "?"
// and a[2] == "?".
bool _roundtrip_value_equivalent(std::string_view actual, std::string_view expected) {
  if (actual == expected) return true;
  auto without_blanks = [](std::string_view text) {
    std::string out;
    for (char c : text)
      if (c != ' ') out += c;
    return out;
  };
  if (without_blanks(actual) == without_blanks(expected)) return true;
  const auto a = split_whitespace(actual);
  const auto e = split_whitespace(expected);
  return a.size() == 3 && e.size() == 3 && a[2] == "?" && e[2].ends_with('?') && a[0] == e[0] &&
         a[1] == std::string(e[1]) + std::string(e[2]);
}

void _validate_roundtrip(const fs::path& path, const std::vector<RoundtripGroup>& expected) {
  const auto groups = parse_manual_file(path);
  if (groups.size() != expected.size())
    throw FinalQtcExportError("Parser round trip: generated final QTC file has the wrong group count.");
  for (size_t g = 0; g < groups.size(); ++g) {
    const ManualGroup& actual = *groups[g];
    const RoundtripGroup& meant = expected[g];
    if (actual.group != meant.group || actual.count != meant.count)
      throw FinalQtcExportError(fmt::format("Parser round trip: group header at position {} does not match.", g + 1));
    const size_t n_actual = actual.entries.size();
    const size_t n_meant = meant.finals.size();
    const size_t shared = std::min(n_actual, n_meant);
    std::optional<size_t> bad;
    // Stops at the first mismatch, so only one row is reported.
    for (size_t i = 0; i < shared && !bad; ++i)
      if (!_roundtrip_value_equivalent(actual.entries[i]->display(), meant.finals[i])) bad = i;
    // With 4 read-back entries and 5 expected, all 4 equal, bad becomes 4 and the message shows
    // "MISSING" for the read-back side.
    if (!bad && n_actual != n_meant) bad = shared;
    if (bad) {
      const size_t i = *bad;
      throw FinalQtcExportError(fmt::format(
          "Parser round trip: QTC {} in group {}/{} does not match: {} != {}", i + 1, meant.group,
          meant.count ? std::to_string(*meant.count) : std::string("?"),
          i < n_actual ? actual.entries[i]->display() : std::string("MISSING"),
          i < n_meant ? meant.finals[i] : std::string("MISSING")));
    }
  }
}

}  // namespace detail

FinalQtcReviewCounts final_qtc_review_counts(const ResultBundle& bundle, const std::optional<fs::path>& source_path) {
  return detail::_export_rows(bundle, detail::_source_path(bundle, source_path)).counts;
}

FinalQtcStats export_final_qtc(const ResultBundle& bundle, const std::optional<fs::path>& source_path,
                               const std::optional<fs::path>& path, bool overwrite) {
  const fs::path source = detail::_source_path(bundle, source_path);
  // The default target is FINAL_QTC_FILENAME in the bundle folder; canonicalizing both paths lets
  // the check below catch the same file under different spellings.
  const fs::path target =
      fs::weakly_canonical(fs::absolute(path ? *path : bundle.folder / FINAL_QTC_FILENAME));
  if (source == target) throw FinalQtcExportError("Source and destination paths must be different.");
  refuse_existing_target(target, overwrite);

  // The hash of these bytes is the reference for both later source-unchanged checks.
  const std::string source_bytes = read_file_bytes(source);
  const std::string source_hash = sha256_upper(source_bytes);
  // The output is built by concatenating these pieces with nothing added between them.
  const std::vector<std::string_view> lines = split_log_lines(source_bytes, LineBreaks::Log, true);

  // _export_rows reads the source from disk again; a change between the two reads is caught by the
  // hash checks further down.
  const detail::FinalExportPlan plan = detail::_export_rows(bundle, source);
  std::unordered_map<int, std::string> rendered;  // by line number
  for (const auto& row : plan.rows) {
    // A line number outside the split text means the two reads of the source disagree.
    if (row.line_number < 1 || static_cast<size_t>(row.line_number) > lines.size())
      throw FinalQtcExportError("A previously read QTC source row could not be recognized again.");
    rendered[row.line_number] = detail::_render_qtc_line(lines[row.line_number - 1], *row.entry, row.final_text);
  }

  std::string output;
  output.reserve(source_bytes.size());
  // For a ".log" source, in any letter case, only the rewritten QTC lines go into the output and
  // all other lines are dropped.
  const bool only_qtc_lines = ascii_lower(source.extension().string()) == ".log";
  for (size_t i = 0; i < lines.size(); ++i) {
    auto it = rendered.find(static_cast<int>(i) + 1);
    if (it != rendered.end()) output += it->second;
    else if (!only_qtc_lines) output += lines[i];
  }

  // Expected read-back: the final values per group of a fresh read of the source.
  std::vector<detail::RoundtripGroup> expected;
  {
    std::unordered_map<int, const std::string*> final_by_line;
    for (const auto& row : plan.rows) final_by_line[row.line_number] = &row.final_text;
    // Every source line of every freshly parsed group needs a planned final text; a line without
    // one means the log differs from what was planned.
    for (const auto& group : parse_manual_file(source)) {
      detail::RoundtripGroup g{group->group, group->count, {}};
      for (int line_number : group->source_lines) {
        auto it = final_by_line.find(line_number);
        if (it == final_by_line.end()) throw FinalQtcExportError("The source file changed during export.");
        g.finals.push_back(*it->second);
      }
      expected.push_back(std::move(g));
    }
  }

  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) throw IoError(fmt::format("Cannot create {}: {}", target.parent_path().string(), error.message()));
  // The temporary file lives beside the target, so replace_file moves it within one folder.
  const fs::path temp = fs::path(target) += ".tmp";
  try {
    write_and_sync(temp, output);
    // Runs before the round-trip check, so the hook can alter the written file and the checks
    // still see the result.
    if (g_before_final_checks) g_before_final_checks(temp);
    detail::_validate_roundtrip(temp, expected);
    if (sha256_upper(read_file_bytes(source)) != source_hash)
      throw FinalQtcExportError("The source file changed during export.");
    // Checked again right before the move, since the target may have appeared while the file was
    // written and checked.
    refuse_existing_target(target, overwrite);
    if (const int failure = replace_file(temp, target); failure != 0)
      throw IoError(fmt::format("Cannot replace {}: {}", target.string(), std::strerror(failure)));
  } catch (...) {
    // Any failure in the block, including a failed check, removes the temporary file before the
    // error propagates.
    remove_quietly(temp);
    throw;
  }
  // By now the target has already been replaced; this throw reports the change but leaves the new
  // file in place.
  if (sha256_upper(read_file_bytes(source)) != source_hash)
    throw FinalQtcExportError("The source file changed unexpectedly during export.");

  FinalQtcStats stats;
  stats.path = target;
  stats.source_path = source;
  stats.groups = static_cast<int>(plan.groups.size());
  stats.qtc_rows = static_cast<int>(plan.rows.size());
  // Keys that never occurred count as zero.
  auto count = [&](const char* key) {
    auto it = plan.counts.find(key);
    return it == plan.counts.end() ? 0 : it->second;
  };
  stats.corrected = count("KORRIGIERT");
  stats.audio = count("AUDIO");
  stats.manual = count("MANUELL");
  stats.open_count = count("OFFEN");
  stats.source_sha256 = source_hash;
  stats.output_sha256 = sha256_upper(output);
  return stats;
}

}  // namespace brimvale
