/*
 * Writes the result files of an analysis run: the decode report as text, CSV and JSON, the
 * comparison and group-matching reports, and the per-recording audio diagnostics. Each public
 * writer first creates its folder, then builds each file whole in memory from the shared records
 * and hands it to write_result_file. A failure there throws IoError, and the files after it in the
 * same writer are not written. A missing side of a pairing (no log group, recording or block)
 * shows as an em dash in text reports and as an empty cell in CSV. Diagnostics come from each
 * recording's free-form JSON, read with find_key and rendered by natural_form, so a missing key
 * becomes empty text or a given fallback.
 */
#include "brimvale/output/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"
#include "brimvale/util/numbers.h"
#include "brimvale/util/text.h"

namespace brimvale {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";  // "—", a missing side

// create_directories also succeeds when the folder already exists. The error_code form turns a
// failure into IoError instead of a filesystem exception.
void make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw IoError("Cannot create folder " + folder.string() + ": " + error.message());
}

// Result files are staged and installed as a set by the caller, so a plain write is enough;
// every failure still surfaces as an IoError.
void write_result_file(const fs::path& path, std::string_view bytes) {
  // Each step runs only while the stream is still good, so the first failing step (open, write or
  // close) skips the rest and the final check reports it. The message adds the text of the current
  // errno.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing here flushes the buffered bytes while the state can still be checked, so a failed
  // flush is reported rather than lost in the destructor.
  if (out) out.close();
  if (!out) throw IoError("Cannot write " + path.string() + ": " + std::strerror(errno));
}

// Only the last path component is used. compare_text also uses it as the key that ties comparison
// rows to their recording.
std::string filename_of(const RecordingResult& recording) {
  return recording.path.filename().string();
}

// An absent value gives an empty CSV cell. count_or_question is the form that writes "?" in text
// headers.
std::string optional_int(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string();
}

std::string optional_raw(const std::optional<double>& value) {
  return value ? raw_real(*value) : std::string();
}

std::string count_or_question(const std::optional<int>& count) {
  return count ? std::to_string(*count) : std::string("?");
}

// The first `width` characters (code points) of UTF-8 text.
std::string cut(std::string_view text, size_t width) {
  size_t characters = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (characters == width) return std::string(text.substr(0, i));
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    ++characters;
  }
  return std::string(text);
}

// "%Y-%m-%d %H:%M"
std::string minute_text(const LocalDateTime& value) { return value.iso_text().substr(0, 16); }

// Returns null instead of throwing when the value is not an object or lacks the key, so every
// caller can fall back to a default.
const Json* find_key(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value read as a real; 0 when missing or not a number.
double real_of(const Json* value) {
  // A boolean counts as 1 or 0, so flags can take part in the numeric sorts and percentages below.
  // A string, an array or an object counts as 0.
  if (!value) return 0.0;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return 0.0;
}

}  // namespace

namespace detail {

// Renders a JSON value as report text. Missing or null gives "", a boolean gives "True" or
// "False", a float goes through raw_real, an integer is written in full, a string has no quotes,
// and an array is "[a, b]" with each item rendered the same way. An object is written as compact
// JSON. For example, [1, true, "x"] gives "[1, True, x]". The unsigned check comes before the
// signed one, so unsigned values are read as uint64.
std::string natural_form(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  if (value->is_number_float()) return raw_real(value->get<double>());
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : *value) parts.push_back(natural_form(&item));
    return "[" + join(parts, ", ") + "]";
  }
  return json_dump_compact(*value);
}

}  // namespace detail

std::string _datetime_text(const std::optional<LocalDateTime>& value) {
  return value ? value->iso_text() : std::string();
}

// For example, group "12" with no count gives "12/?", and a null pointer gives the em dash. Unlike
// QTCBlock::header, an empty group stays empty, so "" with count 5 gives "/5".
std::string _manual_header(const ManualGroupPtr& group) {
  if (!group) return std::string(kDash);
  return group->group + "/" + count_or_question(group->count);
}

// ---- Decode files ---------------------------------------------------------------------------

namespace {

// Each recording gets an 88-character "=" rule, its time, file, tone and speed, then its blocks
// with their entries, then the decoded text. A recording without blocks says so instead of listing
// any.
std::string decode_text(const std::vector<RecordingPtr>& results) {
  std::vector<std::string> lines;
  for (const auto& recording_ptr : results) {
    const RecordingResult& recording = *recording_ptr;
    lines.push_back(std::string(88, '='));
    lines.push_back("Aufnahme: " + recording.recorded_at.german_text());
    lines.push_back("Datei: " + filename_of(recording));
    lines.push_back("CW-Ton: " + fixed_text(recording.tone_hz, 1) +
                    " Hz | Geschwindigkeit: " + fixed_text(recording.wpm, 1) + " WPM");
    lines.push_back("");
    if (recording.blocks.empty()) {
      lines.push_back("Keine QTCs erkannt.");
      lines.push_back("");
    }
    for (const auto& block : recording.blocks) {
      lines.push_back("QTC-Block " + std::to_string(block->block_index) + ": QTC " + block->header());
      lines.push_back("Blockstatus: " + block->status +
                      " | Block-Confidence: " + fixed_text(block->block_confidence, 3) +
                      " (Kopf " + fixed_text(block->header_confidence, 3) +
                      ", Qualität " + fixed_text(block->content_confidence, 3) +
                      ", Vollständigkeit " + fixed_text(block->completeness, 3) + ")");
      lines.push_back("Lokale Rescue-Regel: " +
                      (block->rescue_reason.empty() ? std::string("keine") : block->rescue_reason));
      lines.push_back("Nr.  Zeit  Call           Seriennummer  Confidence");
      for (const auto& entry : block->entries) {
        // The padding widths 4, 5, 14 and 13 line the entries up under the column header above.
        std::string line = ljust(std::to_string(entry->index), 4) + " " + ljust(entry->time, 5) +
                           " " + ljust(entry->call, 14) + " " + ljust(entry->serial, 13) + " " +
                           fixed_text(entry->confidence, 3);
        // The audio span is shown only when both ends are known; one end alone counts as unknown.
        if (entry->audio_start_sec && entry->audio_end_sec) {
          line += " | Audio " + fixed_text(*entry->audio_start_sec, 3) + "-" +
                  fixed_text(*entry->audio_end_sec, 3) + " s";
        } else {
          line += " | Audioposition unbekannt";
        }
        lines.push_back(std::move(line));
      }
      if (block->entries.empty())
        lines.push_back("(QTC-Kopf erkannt, aber keine vollständige QTC-Zeile dekodiert)");
      lines.push_back("");
    }
    lines.push_back("Dekodierter CW-Text:");
    lines.push_back(recording.decoded_text.empty() ? "(kein Text dekodiert)" : recording.decoded_text);
    lines.push_back("");
    // natural_form gives "" for a missing or null key and for an empty string, so in each of these
    // cases no "Fehler" line is written.
    const Json* error = find_key(recording.diagnostics, "error");
    const std::string error_text = detail::natural_form(error);
    if (!error_text.empty()) lines.push_back("Fehler: " + error_text);
  }
  return finish_report(lines);
}

// One row per decoded entry, with its block and recording fields repeated. A block without
// entries, or a recording without blocks, adds no row. The block's content_confidence fills the
// block_quality column.
std::string decode_csv(const std::vector<RecordingPtr>& results) {
  static const std::vector<std::string> header = {
      "recording_datetime", "filename",          "qtc_block_index",     "qtc_group",
      "qtc_count",          "block_confidence",  "block_status",        "block_quality",
      "block_completeness", "block_rescue_reason", "qtc_index",         "qtc_time",
      "call",               "serial",            "confidence",          "entry_rescue_reason",
      "audio_start_sec",    "audio_end_sec",     "group_audio_start_sec", "group_audio_end_sec"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& recording : results) {
    for (const auto& block : recording->blocks) {
      for (const auto& entry : block->entries) {
        rows.push_back({_datetime_text(recording->recorded_at), filename_of(*recording),
                        std::to_string(block->block_index), block->group,
                        optional_int(block->count), fixed_text(block->block_confidence, 3),
                        block->status, fixed_text(block->content_confidence, 3),
                        fixed_text(block->completeness, 3), block->rescue_reason,
                        std::to_string(entry->index), entry->time, entry->call, entry->serial,
                        fixed_text(entry->confidence, 3), entry->rescue_reason,
                        optional_raw(entry->audio_start_sec), optional_raw(entry->audio_end_sec),
                        optional_raw(block->audio_start_sec), optional_raw(block->audio_end_sec)});
      }
    }
  }
  return csv_document(header, rows);
}

}  // namespace

// The three files are written in this order. The JSON holds one object per recording, in the order
// of `results`.
void write_decode_outputs(const std::vector<RecordingPtr>& results, const fs::path& output_dir) {
  make_folder(output_dir);
  write_result_file(output_dir / "qtc_decode.txt", decode_text(results));
  write_result_file(output_dir / "qtc_decode.csv", decode_csv(results));
  Json all = Json::array();
  for (const auto& recording : results) all.push_back(recording->as_json());
  write_result_file(output_dir / "qtc_decode.json", json_dump(all, platform_newline()));
}

// ---- Comparison and group files -------------------------------------------------------------

namespace {

// A missing audio or log side leaves that side's cells empty. The score and status are always
// filled.
std::string compare_csv(const std::vector<ComparisonRow>& rows) {
  static const std::vector<std::string> header = {
      "recording_datetime", "filename",         "qtc_block_index", "qtc_group",
      "qtc_count",          "block_confidence", "block_status",    "group_status",
      "block_completeness", "qtc_index",        "audio_time",      "audio_call",
      "audio_serial",       "audio_confidence", "manual_time",     "manual_call",
      "manual_serial",      "match_score",      "comparison_status"};
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) {
    const QTCEntry* audio = row.audio.get();
    const QTCEntry* manual = row.manual.get();
    out.push_back({_datetime_text(row.recording_datetime), row.filename,
                   std::to_string(row.qtc_block_index), row.qtc_group, optional_int(row.qtc_count),
                   fixed_text(row.block_confidence, 3), row.block_status, row.group_status,
                   fixed_text(row.block_completeness, 3), std::to_string(row.qtc_index),
                   audio ? audio->time : "", audio ? audio->call : "", audio ? audio->serial : "",
                   audio ? fixed_text(audio->confidence, 3) : "", manual ? manual->time : "",
                   manual ? manual->call : "", manual ? manual->serial : "",
                   fixed_text(row.match_score, 3), row.status});
  }
  return csv_document(header, out);
}

// Rows belong to a recording when their filename equals its file name. Rows whose filename matches
// no recording appear nowhere in this text.
std::string compare_text(const std::vector<ComparisonRow>& rows,
                         const std::vector<RecordingPtr>& results) {
  std::vector<std::string> lines;
  for (const auto& recording : results) {
    const std::string name = filename_of(*recording);
    lines.push_back(std::string(112, '='));
    lines.push_back("Aufnahme: " + recording->recorded_at.german_text());
    lines.push_back("Datei: " + name);

    // Sections in order of first appearance, keyed by everything their heading shows.
    struct Section {
      const ComparisonRow* first;
      std::vector<const ComparisonRow*> rows;
    };
    std::vector<Section> sections;
    for (const auto& row : rows) {
      if (row.filename != name) continue;
      // Rows share a section only when every heading field is exactly equal, the confidences and
      // completeness included. Two rows of the same block index that differ in block confidence
      // therefore start two sections.
      auto same = [&row](const Section& s) {
        const ComparisonRow& f = *s.first;
        return f.qtc_block_index == row.qtc_block_index && f.qtc_group == row.qtc_group &&
               f.qtc_count == row.qtc_count && f.block_confidence == row.block_confidence &&
               f.block_status == row.block_status && f.group_status == row.group_status &&
               f.block_completeness == row.block_completeness;
      };
      const auto it = std::find_if(sections.begin(), sections.end(), same);
      // `first` and `rows` point into the caller's `rows`, which outlive this function.
      if (it == sections.end()) sections.push_back({&row, {&row}});
      else it->rows.push_back(&row);
    }
    if (sections.empty()) {
      lines.push_back("Keine Audio- oder manuellen QTCs für diese Aufnahme erkannt.");
      // The recording keeps its rule, time and file lines; only the block sections are replaced by
      // this notice.
      continue;
    }
    for (const Section& section : sections) {
      const ComparisonRow& head = *section.first;
      lines.push_back("");
      lines.push_back("QTC-Block " + std::to_string(head.qtc_block_index) + ": QTC " +
                      head.qtc_group + "/" + count_or_question(head.qtc_count));
      lines.push_back("");
      lines.push_back("Gruppenstatus: " + head.group_status + " | Audio-Blockstatus: " +
                      head.block_status + " | Block-Confidence: " +
                      fixed_text(head.block_confidence, 3) +
                      " | Vollständigkeit: " + fixed_text(head.block_completeness, 3));
      lines.push_back(ljust("Nr.", 4) + " " + ljust("AUDIO", 25) + " " + ljust("MANUELL", 25) + " " +
                      ljust("Score", 7) + " VERGLEICH");
      for (const ComparisonRow* row : section.rows) {
        const std::string audio = row->audio ? row->audio->display() : std::string(kDash);
        const std::string manual = row->manual ? row->manual->display() : std::string(kDash);
        // Each side is cut to 25 characters before padding, so a long entry is shortened rather
        // than pushing the next columns out of line.
        lines.push_back(ljust(std::to_string(row->qtc_index), 4) + " " + ljust(cut(audio, 25), 25) +
                        " " + ljust(cut(manual, 25), 25) + " " +
                        ljust(fixed_text(row->match_score, 3), 7) + " " + row->status);
      }
    }
  }
  return finish_report(lines);
}

// Counts the entries that carry a rescue reason; a null block counts 0.
size_t rescued_entries(const BlockPtr& block) {
  if (!block) return 0;
  return static_cast<size_t>(std::count_if(block->entries.begin(), block->entries.end(),
                                           [](const EntryPtr& e) { return !e->rescue_reason.empty(); }));
}

// One row per match, in match order. Without a log group the first five cells stay empty; without
// a block the audio header is empty and recognized_count is 0.
std::string groups_csv(const std::vector<GroupMatch>& matches) {
  static const std::vector<std::string> header = {
      "manual_position",  "manual_received_at", "manual_header",      "expected_count",
      "stored_manual_rows", "filename",         "recording_datetime", "audio_header",
      "recognized_count", "group_status",       "group_match_score",  "header_score",
      "time_score",       "order_score",        "entry_score",        "audio_completeness",
      "reason",           "block_rescue_reason", "rescued_entry_count"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : matches) {
    const ManualGroup* g = m.manual.get();
    rows.push_back({g ? std::to_string(g->sequence_index) : "",
                    g ? _datetime_text(g->received_at) : "",
                    g ? _manual_header(m.manual) : "",
                    g ? optional_int(g->count) : "",
                    g ? std::to_string(g->entries.size()) : "",
                    m.recording ? filename_of(*m.recording) : "",
                    m.recording ? _datetime_text(m.recording->recorded_at) : "",
                    m.block ? m.block->header() : "",
                    std::to_string(m.block ? m.block->entries.size() : 0),
                    m.status,
                    fixed_text(m.match_score, 3),
                    fixed_text(m.header_score, 3),
                    fixed_text(m.time_score, 3),
                    fixed_text(m.order_score, 3),
                    fixed_text(m.entry_score, 3),
                    fixed_text(m.completeness, 3),
                    m.reason,
                    m.block ? m.block->rescue_reason : "",
                    std::to_string(rescued_entries(m.block))});
  }
  return csv_document(header, rows);
}

// One paragraph per match: status, log header with its position and minute, recording, audio
// header with its line count, the scores, the rescue and the reason.
std::string groups_text(const std::vector<GroupMatch>& matches) {
  std::vector<std::string> lines = {
      "QTC-Gruppenzuordnung", std::string(21, '='),
      "Manuelle Header belegen den Empfang; manuelle Datenzeilen bleiben Vergleichsdaten.", ""};
  for (const auto& m : matches) {
    lines.push_back("Status: " + m.status);
    std::string manual = "Manuell: " + _manual_header(m.manual);
    if (m.manual) {
      manual += " (Position " + std::to_string(m.manual->sequence_index) + ", " +
                minute_text(m.manual->received_at) + ")";
    }
    lines.push_back(std::move(manual));
    lines.push_back("WAV: " + (m.recording ? filename_of(*m.recording) : std::string(kDash)));
    std::string audio = "Audio: " + (m.block ? m.block->header() : std::string(kDash)) +
                        " | Zeilen: " + std::to_string(m.block ? m.block->entries.size() : 0);
    // When the log gives a count, the line count reads as recognized over expected, e.g. "Zeilen:
    // 8/10"; otherwise it is only "8".
    if (m.manual && m.manual->count) audio += "/" + std::to_string(*m.manual->count);
    lines.push_back(std::move(audio));
    lines.push_back("Matching: " + fixed_text(m.match_score, 3) + " | Header " +
                    fixed_text(m.header_score, 3) + " | Zeit " + fixed_text(m.time_score, 3) +
                    " | Reihenfolge " + fixed_text(m.order_score, 3) + " | Zeilenevidenz " +
                    fixed_text(m.entry_score, 3));
    lines.push_back("Completeness gegen manuellen Header: " + fixed_text(m.completeness, 3));
    const std::string rescue =
        m.block && !m.block->rescue_reason.empty() ? m.block->rescue_reason : "keine";
    lines.push_back("Rescue: " + rescue + " | Rescue-Zeilen: " + std::to_string(rescued_entries(m.block)));
    lines.push_back("Grund: " + m.reason);
    lines.push_back("");
  }
  return finish_report(lines);
}

// Lists each log group that has no recording. For each, it names the matched groups (log group and
// recording both set) nearest to it by sequence_index.
std::string without_wav_text(const std::vector<GroupMatch>& matches) {
  std::vector<std::string> lines = {"Manuelle QTC-Header ohne zugeordnete WAV", std::string(40, '='), ""};
  std::vector<const GroupMatch*> matched;
  for (const auto& m : matches)
    if (m.manual && m.recording) matched.push_back(&m);
  // Receives only entries from `matched`, whose log group and recording are both set, or null.
  auto neighbour = [](const GroupMatch* m) {
    if (!m) return std::string(kDash);
    return _manual_header(m->manual) + " / " + filename_of(*m->recording);
  };
  bool any = false;
  for (const auto& m : matches) {
    if (!m.manual || m.recording) continue;
    any = true;
    const int position = m.manual->sequence_index;
    const GroupMatch* before = nullptr;
    const GroupMatch* after = nullptr;
    // `before` is the last lower position met and `after` the first higher one, in the order of
    // `matches`. For example, with matched positions 3, 5 and 9 in that order, position 6 gets 5
    // before it and 9 after it.
    for (const GroupMatch* other : matched) {
      if (other->manual->sequence_index < position) before = other;
      if (!after && other->manual->sequence_index > position) after = other;
    }
    lines.push_back("QTC-Header: " + _manual_header(m.manual));
    lines.push_back("Position: " + std::to_string(position));
    lines.push_back("Vorherige gematchte Gruppe: " + neighbour(before));
    lines.push_back("Nächste gematchte Gruppe: " + neighbour(after));
    lines.push_back("Möglicherweise nächstgelegene WAVs:");
    if (m.possible_candidates.empty()) lines.push_back("  - keine plausible");
    for (const auto& candidate : m.possible_candidates) lines.push_back("  - " + candidate);
    lines.push_back("Grund: " + m.reason);
    lines.push_back("");
  }
  if (!any) lines.push_back("Keine manuellen QTC-Header ohne WAV gefunden.");
  return finish_report(lines);
}

// Lists each block that has no log group. It places the block among the log groups by the
// recording's start time.
std::string unmatched_audio_text(const std::vector<GroupMatch>& matches) {
  std::vector<std::string> lines = {"Audio-QTCs ohne manuellen Header", std::string(32, '='), ""};
  std::vector<ManualGroupPtr> by_time;
  for (const auto& m : matches)
    if (m.manual) by_time.push_back(m.manual);
  // The stable sort keeps groups with equal receive times in match order.
  std::stable_sort(by_time.begin(), by_time.end(), [](const ManualGroupPtr& a, const ManualGroupPtr& b) {
    return a->received_at < b->received_at;
  });
  bool any = false;
  for (const auto& m : matches) {
    if (!m.block || m.manual) continue;
    any = true;
    const BlockPtr& block = m.block;
    const std::optional<LocalDateTime> start =
        m.recording ? std::optional<LocalDateTime>(m.recording->recorded_at) : std::nullopt;
    lines.push_back("Status: " + m.status);
    lines.push_back("Datei: " + (m.recording ? filename_of(*m.recording) : std::string()));
    lines.push_back("Aufnahmezeit: " + _datetime_text(start));
    lines.push_back("Audio-Header: " + block->header());
    lines.push_back("Block-Confidence: " + fixed_text(block->block_confidence, 3));
    lines.push_back("Vollständigkeit: " + fixed_text(block->completeness, 3));
    lines.push_back("Erkannte QTC-Zeilen: " + std::to_string(block->entries.size()));
    for (const auto& entry : block->entries) {
      lines.push_back("  " + std::to_string(entry->index) + ": " + entry->display() + " (" +
                      fixed_text(entry->confidence, 3) + ")");
    }
    ManualGroupPtr before;
    ManualGroupPtr after;
    // A group received exactly at the recording start counts as before it. For example, with
    // groups at 10:00, 10:05 and 10:20 and a start at 10:05, the groups before and after are 10:05
    // and 10:20. Without a recording, both stay null and show as the em dash.
    if (start) {
      for (const auto& group : by_time) {
        if (group->received_at <= *start) before = group;
        else if (!after) after = group;
      }
    }
    lines.push_back("Nächster manueller Header davor: " + _manual_header(before));
    lines.push_back("Nächster manueller Header danach: " + _manual_header(after));
    lines.push_back("Mögliche Matching-Kandidaten:");
    if (m.possible_candidates.empty()) lines.push_back("  - keine");
    for (const auto& candidate : m.possible_candidates) lines.push_back("  - " + candidate);
    lines.push_back("");
  }
  if (!any) lines.push_back("Keine Audio-QTCs ohne manuellen Header gefunden.");
  return finish_report(lines);
}

}  // namespace

// The CSV is written before the text, so when the text fails the CSV is already in place.
void write_compare_outputs(const std::vector<ComparisonRow>& rows,
                           const std::vector<RecordingPtr>& results, const fs::path& output_dir) {
  make_folder(output_dir);
  write_result_file(output_dir / "qtc_compare.csv", compare_csv(rows));
  write_result_file(output_dir / "qtc_compare.txt", compare_text(rows, results));
}

// The four files are written in this order; the first failure stops the rest.
void write_group_outputs(const std::vector<GroupMatch>& matches, const fs::path& output_dir) {
  make_folder(output_dir);
  write_result_file(output_dir / "qtc_groups.csv", groups_csv(matches));
  write_result_file(output_dir / "qtc_groups.txt", groups_text(matches));
  write_result_file(output_dir / "manual_qtc_without_wav.txt", without_wav_text(matches));
  write_result_file(output_dir / "unmatched_audio_qtc.txt", unmatched_audio_text(matches));
}

// ---- Audio diagnostics ----------------------------------------------------------------------

namespace {

// The column order matters to write_audio_diagnostics. The first two columns come from the
// recording, the last four from its recording-level diagnostics, and each one between is read from
// an audio attempt under its own name.
const std::vector<std::string>& diagnostics_columns() {
  static const std::vector<std::string> columns = {
      "recording_datetime", "filename", "sample_rate", "channels", "duration_seconds",
      "dominant_tones_hz", "tested_tone_hz", "tone_rank", "filter_bandwidth_hz", "threshold_mode",
      "tone_energy_db", "estimated_snr_db", "key_down_impulses", "raw_run_count", "run_count",
      "dot_length_ms", "dash_length_ms", "dot_dash_ratio", "estimated_unit_ms", "estimated_wpm",
      "intra_pause_ms", "character_pause_ms", "word_pause_ms", "decoded_character_count",
      "unknown_character_fraction", "timing_confidence", "morse_quality", "qtc_candidate_score",
      "qtc_block_count", "qtc_entry_count", "max_block_confidence", "selected",
      "local_rescue_hypothesis", "local_rescue_entries_accepted",
      "local_rescue_hypotheses_rejected", "local_rescue_field_upgrades", "audio_status"};
  return columns;
}

// A diagnostics text is wanted when nothing was found, or when any block is uncertain or
// incomplete.
bool needs_diagnostics_text(const RecordingResult& recording) {
  if (recording.blocks.empty()) return true;
  for (const auto& block : recording.blocks)
    if (block->status == "UNSICHERER_QTC_BLOCK" || block->completeness < 1.0) return true;
  return false;
}

// Differs from natural_form only in that a missing or null value gives `fallback` instead of "".
std::string text_or(const Json* value, const std::string& fallback) {
  if (!value || value->is_null()) return fallback;
  return detail::natural_form(value);
}

// Shows the status, the tested tones and the rejected-candidate count, then at most twelve audio
// attempts, best first.
std::string diagnostics_text(const RecordingResult& recording) {
  const Json& d = recording.diagnostics;
  std::vector<std::string> lines;
  lines.push_back("Datei: " + filename_of(recording));
  lines.push_back("Aufnahme: " + recording.recorded_at.iso_text());
  lines.push_back("Technischer Status: " + text_or(find_key(d, "audio_status"), "UNBEKANNT"));
  std::vector<std::string> tones;
  if (const Json* list = find_key(d, "tone_candidates_hz"); list && list->is_array())
    for (const auto& tone : *list) tones.push_back(detail::natural_form(&tone));
  lines.push_back("Getestete Träger: " + join(tones, ", ") + " Hz");
  lines.push_back("Verworfene QTC-Hypothesen: " + text_or(find_key(d, "rejected_qtc_candidates"), "0"));
  lines.push_back("");
  lines.push_back("Beste Audiohypothesen:");

  std::vector<const Json*> attempts;
  if (const Json* list = find_key(d, "audio_candidates"); list && list->is_array())
    for (const auto& attempt : *list) attempts.push_back(&attempt);
  // Sorts by qtc_candidate_score, highest first, then by morse_quality. A missing score counts as
  // 0, and ties keep their input order.
  std::stable_sort(attempts.begin(), attempts.end(), [](const Json* a, const Json* b) {
    const double score_a = real_of(find_key(*a, "qtc_candidate_score"));
    const double score_b = real_of(find_key(*b, "qtc_candidate_score"));
    if (score_a != score_b) return score_a > score_b;
    return real_of(find_key(*a, "morse_quality")) > real_of(find_key(*b, "morse_quality"));
  });
  if (attempts.size() > 12) attempts.resize(12);
  for (const Json* a : attempts) {
    auto number = [a](const char* key, int decimals) {
      return fixed_text(real_of(find_key(*a, key)), decimals);
    };
    lines.push_back("- " + number("tested_tone_hz", 2) + " Hz, BW " + number("filter_bandwidth_hz", 0) +
                    " Hz, Schwelle " + text_or(find_key(*a, "threshold_mode"), "?") + ": SNR " +
                    number("estimated_snr_db", 1) + " dB, WPM " + number("estimated_wpm", 1) +
                    ", Timing " + number("timing_confidence", 3) + ", unbekannt " +
                    fixed_text(real_of(find_key(*a, "unknown_character_fraction")) * 100.0, 1) +
                    "%, QTC-Score " + number("qtc_candidate_score", 2) + ", Zeilen " +
                    text_or(find_key(*a, "qtc_entry_count"), "0"));
  }
  return finish_report(lines);
}

}  // namespace

// Adds one CSV row per audio attempt across all recordings. A recording without an
// "audio_candidates" array adds no rows but can still get a text file.
void write_audio_diagnostics(const std::vector<RecordingPtr>& results, const fs::path& output_dir) {
  const fs::path folder = output_dir / "diagnostics";
  make_folder(folder);
  std::vector<std::vector<std::string>> rows;
  const auto& columns = diagnostics_columns();
  for (const auto& recording_ptr : results) {
    const RecordingResult& recording = *recording_ptr;
    const Json& d = recording.diagnostics;
    // These four values fill the last four columns in the same order as the column list ends. The
    // counts default to "0" and the status to empty.
    const std::string recording_values[] = {
        text_or(find_key(d, "local_rescue_entries_accepted"), "0"),
        text_or(find_key(d, "local_rescue_hypotheses_rejected"), "0"),
        text_or(find_key(d, "local_rescue_field_upgrades"), "0"),
        text_or(find_key(d, "audio_status"), ""),
    };
    if (const Json* list = find_key(d, "audio_candidates"); list && list->is_array()) {
      for (const auto& attempt : *list) {
        std::vector<std::string> row;
        row.reserve(columns.size());
        row.push_back(_datetime_text(recording.recorded_at));
        row.push_back(filename_of(recording));
        // c runs from just after filename to just before the four recording-level columns.
        for (size_t c = 2; c < columns.size() - 4; ++c) {
          const Json* value = find_key(attempt, columns[c].c_str());
          // The dominant tones go into one cell, joined by ";" at two decimals, e.g. [700, 812.5]
          // gives "700.00;812.50".
          if (columns[c] == "dominant_tones_hz" && value && value->is_array()) {
            std::vector<std::string> tones;
            for (const auto& tone : *value) tones.push_back(fixed_text(real_of(&tone), 2));
            row.push_back(join(tones, ";"));
          } else {
            row.push_back(detail::natural_form(value));
          }
        }
        for (const auto& value : recording_values) row.push_back(value);
        rows.push_back(std::move(row));
      }
    }
    if (needs_diagnostics_text(recording)) {
      // The text file is named after the recording's stem: "rec01.wav" gives
      // diagnostics/rec01.txt.
      write_result_file(folder / (recording.path.stem().string() + ".txt"),
                            diagnostics_text(recording));
    }
  }
  // The CSV goes in output_dir itself, not in the diagnostics folder, and only after every text
  // file has been written.
  write_result_file(output_dir / "audio_diagnostics.csv", csv_document(columns, rows));
}

}  // namespace brimvale
