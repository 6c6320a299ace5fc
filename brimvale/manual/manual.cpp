/*
 * Reads a folder's hand-kept log of QTC lines into ManualGroup objects. find_manual_file picks the
 * log, probing each candidate with contains_qtc_lines. parse_manual_file then reads it through
 * read_log_bytes, which applies the size and line-length limits. decode_log_text turns each
 * non-ASCII byte into kReplacement, the lines are split on the Log break set, and each QTC line is
 * matched against line_regex. _parse_tail splits a line's tail in one of three forms, and lines
 * sharing a key of their fields are merged into groups, kept in order of first appearance.
 */
#include "brimvale/manual/manual.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <tuple>

#include "brimvale/util/atomic_file.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Universal counts only CR and LF, while the Log set adds five control bytes. Because
// read_log_bytes and parse_manual_file both use Log, they number lines alike and their messages
// point at the same line.
bool is_line_break(char c, LineBreaks breaks) {
  if (c == '\n' || c == '\r') return true;
  if (breaks == LineBreaks::Universal) return false;
  return c == '\x0b' || c == '\x0c' || c == '\x1c' || c == '\x1d' || c == '\x1e';
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t code_point_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_time_field(std::string_view field) {
  return field.size() == 4 && std::all_of(field.begin(), field.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '?';
         });
}

std::string or_question(std::string text) { return text.empty() ? std::string("?") : text; }

int to_int(std::string_view digits) {
  // At most a handful of digits in real logs; saturate rather than overflow on absurd input.
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 1'000'000'000) return 1'000'000'000;
  }
  return static_cast<int>(value);
}

// A line is quoted whole in a message unless it is far longer than any real QTC line.
constexpr size_t kQuotedLineBytes = 200;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string unrecognized(int line_number, std::string_view line) {
  std::string quoted(line);
  if (quoted.size() > kQuotedLineBytes) {
    // Backs up over UTF-8 continuation bytes so that the cut never splits a replacement sequence
    // or other character before the ellipsis is added.
    size_t cut = kQuotedLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    quoted.resize(cut);
    quoted += "…";
  }
  return "Unrecognized QTC format on line " + std::to_string(line_number) + ": " + quoted;
}

class LogFile {
 public:
  explicit LogFile(const fs::path& path) : file_(open_file(path, "rb")) {}
  ~LogFile() {
    if (file_) std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// The bytes of a log, read a block at a time so that a file or a line far beyond any contest
// log is refused before it is taken into memory whole.
std::string read_log_bytes(const fs::path& path) {
  const LogFile file(path);
  if (!file.get()) throw IoError("Cannot read " + path.string() + ": " + std::strerror(errno));
  struct stat info {};
  // The reported size is checked before any reading. If fstat fails this check is skipped, and the
  // running total below still stops the read once it passes MAX_LOG_BYTES.
  if (::fstat(::fileno(file.get()), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > MAX_LOG_BYTES)
    throw_too_large(path, static_cast<std::uintmax_t>(info.st_size), MAX_LOG_BYTES, "contest log");
  std::string bytes;
  char block[65536];
  size_t n = 0;
  size_t line_bytes = 0;
  int line_number = 1;
  bool after_cr = false;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
    if (bytes.size() + n > MAX_LOG_BYTES)
      throw_too_large(path, bytes.size() + n, MAX_LOG_BYTES, "contest log");
    for (size_t i = 0; i < n; ++i) {
      const char c = block[i];
      if (is_line_break(c, LineBreaks::Log)) {
        // CR LF counts as one break because the LF after a CR does not advance the number, while
        // CR CR or LF LF counts two. line_bytes counts bytes, not characters.
        if (!(c == '\n' && after_cr)) ++line_number;  // CR LF ends one line
        after_cr = c == '\r';
        line_bytes = 0;
      } else if (++line_bytes > MAX_LOG_LINE_BYTES) {
        throw FileTooLargeError("The contest log " + path.filename().string() + " has a line longer than " +
                                std::to_string(MAX_LOG_LINE_BYTES) + " characters (line " +
                                std::to_string(line_number) + "); it is not read.");
      } else {
        after_cr = false;
      }
    }
    bytes.append(block, n);
  }
  if (std::ferror(file.get())) throw IoError("Cannot read " + path.string());
  if (bytes.starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
  return bytes;
}

}  // namespace

const Regex& qtc_line_start_regex() {
  static const Regex regex(QTC_LINE_START, Regex::kIgnoreCase);
  return regex;
}

const Regex& line_regex() {
  static const Regex regex(LINE, Regex::kIgnoreCase);
  return regex;
}

bool is_qtc_line(std::string_view line) { return qtc_line_start_regex().match(line).has_value(); }

// Each byte of 0x80 or above becomes one kReplacement, so a two-byte UTF-8 letter turns into two
// replacements and the output can grow to three times the input.
std::string decode_log_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
    else out += kReplacement;
  }
  return out;
}

std::vector<std::string_view> split_log_lines(std::string_view text, LineBreaks breaks,
                                              bool keep_ends) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_line_break(text[i], breaks)) {
      ++i;
      continue;
    }
    const size_t body_end = i;
    size_t next = i + 1;
    // CR LF is one break. Text ending in a break gives no empty last line, and empty text gives no
    // lines; keep_ends leaves the break bytes on each line.
    if (text[i] == '\r' && next < text.size() && text[next] == '\n') ++next;
    lines.push_back(text.substr(start, (keep_ends ? next : body_end) - start));
    start = i = next;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool contains_qtc_lines(const fs::path& path) {
  const LogFile file(path);
  if (!file.get()) return false;
  // The start of the current line is enough to see its marker after any leading blanks.
  constexpr size_t kHeadBytes = 4096;
  std::string head;
  bool first_line = true;
  // Tests the collected head of a line, strips the byte order mark only on the first line, and
  // empties the buffer for the next line. With Universal breaks, the empty line between CR and LF
  // is tested too.
  auto line_ends = [&] {
    std::string_view line = head;
    if (first_line && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    const bool found = is_qtc_line(decode_log_text(line));
    head.clear();
    first_line = false;
    return found;
  };
  char block[65536];
  size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (is_line_break(block[i], LineBreaks::Universal)) {
        if (line_ends()) return true;
      } else if (head.size() < kHeadBytes) {
        head += block[i];
      }
    }
  }
  if (std::ferror(file.get())) return false;
  // An open failure or read error answers false, so such a file is never a candidate; the last
  // line may lack a break and is tested here.
  return line_ends();
}

std::optional<fs::path> find_manual_file(const fs::path& folder) {
  const std::string final_folded = unicode_casefold(FINAL_QTC_FILENAME);
  struct Candidate {
    bool not_eudx;
    bool not_qtc;
    std::string upper_name;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throw IoError("Cannot list folder " + folder.string() + ": " + error.message());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw IoError("Cannot list folder " + folder.string() + ": " + error.message());
    const fs::path& path = it->path();
    std::error_code type_error;
    // An error while checking the type counts as not a regular file, so the entry is skipped,
    // whereas listing errors throw IoError.
    if (!fs::is_regular_file(path, type_error)) continue;
    const std::string name = utf8_sanitize(path.filename().string());
    if (unicode_casefold(name) == final_folded) continue;
    const std::string suffix = unicode_lower(path.extension().string());
    // Only files that pass three tests are ranked: the name differs, case-folded, from
    // FINAL_QTC_FILENAME; the lower-cased extension is in MANUAL_SUFFIXES; and the file holds a
    // QTC line.
    if (std::find(MANUAL_SUFFIXES.begin(), MANUAL_SUFFIXES.end(), suffix) == MANUAL_SUFFIXES.end())
      continue;
    if (!contains_qtc_lines(path)) continue;
    std::string upper = unicode_upper(name);
    const bool eudx = upper.rfind("EUDX", 0) == 0;
    candidates.push_back({!eudx, suffix != ".qtc", std::move(upper), path});
  }
  if (candidates.empty()) return std::nullopt;
  // Since false sorts before true, a name starting with EUDX beats any other even without the .qtc
  // suffix. Next the .qtc suffix wins, then the upper-cased name in alphabetical order, so A.QTC
  // beats B.QTC.
  const auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [](const Candidate& a, const Candidate& b) {
                                       return std::tie(a.not_eudx, a.not_qtc, a.upper_name) <
                                              std::tie(b.not_eudx, b.not_qtc, b.upper_name);
                                     });
  return best->path;
}

EntryPtr _parse_payload(std::string_view payload) {
  const std::string upper = ascii_upper(payload);
  // The first four characters (not bytes: a replaced byte is one character of three bytes).
  size_t time_bytes = 0;
  int characters = 0;
  while (characters < 4 && time_bytes < upper.size()) {
    time_bytes = std::min(upper.size(),
                          time_bytes + code_point_length(static_cast<unsigned char>(upper[time_bytes])));
    ++characters;
  }
  std::string time = upper.substr(0, time_bytes);
  time.append(static_cast<size_t>(4 - characters), '?');
  const std::string_view rest = std::string_view(upper).substr(time_bytes);
  size_t digits_from = rest.size();
  while (digits_from > 0 && rest[digits_from - 1] >= '0' && rest[digits_from - 1] <= '9')
    --digits_from;
  return make_entry(std::move(time), or_question(std::string(rest.substr(0, digits_from))),
                    or_question(std::string(rest.substr(digits_from))), 1.0);
}

ParsedTail _parse_tail(std::string_view tail, std::string_view station) {
  const std::vector<std::string_view> fields = split_whitespace(tail);
  ParsedTail parsed;
  // The field count picks the form. Three fields led by a time field give Separated, with the
  // partner taken from the station. Two fields give Compact, with the second parsed as one
  // payload. Four fields with a time field second give Sender, with the partner first. Anything
  // else throws FormatError, which parse_manual_file replaces with the line-numbered message.
  if (fields.size() == 3 && is_time_field(fields[0])) {
    parsed.form = TailForm::Separated;
    parsed.partner = ascii_upper(station);
    parsed.entry = make_entry(ascii_upper(fields[0]), ascii_upper(fields[1]),
                              ascii_upper(fields[2]), 1.0);
  } else if (fields.size() == 2) {
    parsed.form = TailForm::Compact;
    parsed.partner = ascii_upper(fields[0]);
    parsed.entry = _parse_payload(fields[1]);
  } else if (fields.size() == 4 && is_time_field(fields[1])) {
    parsed.form = TailForm::Sender;
    parsed.partner = ascii_upper(fields[0]);
    parsed.entry = make_entry(ascii_upper(fields[1]), ascii_upper(fields[2]),
                              ascii_upper(fields[3]), 1.0);
  } else {
    throw FormatError("Unrecognized QTC tail: " + std::string(tail));
  }
  return parsed;
}

std::vector<ManualGroupPtr> parse_manual_file(const fs::path& path) {
  const std::string text = decode_log_text(read_log_bytes(path));
  const std::vector<std::string_view> lines = split_log_lines(text, LineBreaks::Log);

  // (sender form?, date, hm, group, count, partner, band); the sender form leaves date and hm
  // empty so that a series keeps together across its lines' minutes.
  using Key = std::tuple<bool, std::string, std::string, std::string, std::string, std::string,
                         std::string>;
  std::map<Key, ManualGroupPtr> by_key;
  std::vector<ManualGroupPtr> groups;

  for (size_t i = 0; i < lines.size(); ++i) {
    const int line_number = static_cast<int>(i) + 1;
    const std::string_view line = lines[i];
    // Blank lines and lines that do not start like a QTC line are skipped silently; only lines
    // that start like one but fail line_regex or _parse_tail stop the parse.
    if (strip(line).empty() || !is_qtc_line(line)) continue;
    const auto match = line_regex().match(lstrip(line));
    if (!match) throw FormatError(unrecognized(line_number, line));
    ParsedTail tail;
    try {
      tail = _parse_tail(match->group("tail"), match->group("station"));
    } catch (const FormatError&) {
      throw FormatError(unrecognized(line_number, line));
    }

    const std::string_view date = match->group("date");
    const std::string_view hm = match->group("hm");
    // The date is read at fixed offsets (four digits, then two at offset 5 and two at offset 8),
    // and hm as two digits plus two; the seconds are always 0.
    const LocalDateTime received_at = LocalDateTime::checked(
        to_int(date.substr(0, 4)), to_int(date.substr(5, 2)), to_int(date.substr(8, 2)),
        to_int(hm.substr(0, 2)), to_int(hm.substr(2, 2)), 0);

    const bool sender = tail.form == TailForm::Sender;
    const std::string group_text(match->group("group"));
    const std::string count_text(match->group("count"));
    const std::string band(match->group("band"));
    // Sender lines leave date and hm empty, so the lines of one series logged in different minutes
    // fall into one group, while the other forms also split groups by minute.
    Key key{sender,
            sender ? std::string() : std::string(date),
            sender ? std::string() : std::string(hm),
            group_text,
            count_text,
            tail.partner,
            band};
    ManualGroupPtr& group = by_key[key];
    if (!group) {
      group = std::make_shared<ManualGroup>();
      group->received_at = received_at;
      group->group = group_text;
      if (count_text != "?") group->count = to_int(count_text);
      group->band = band;
      group->mode = ascii_upper(match->group("mode"));
      group->station = ascii_upper(match->group("station"));
      group->partner = tail.partner;
      // Groups are numbered from 1 in order of first appearance; the vector keeps that order,
      // while the map is only used to find a group.
      group->sequence_index = static_cast<int>(groups.size()) + 1;
      groups.push_back(group);
    } else if (received_at > group->received_at) {
      // A series logged line by line ends at its latest minute.
      group->received_at = received_at;
    }
    // Entries are numbered from 1 within their group, and each line number is pushed alongside, so
    // entries[k] came from source_lines[k].
    tail.entry->index = static_cast<int>(group->entries.size()) + 1;
    tail.entry->confidence = 1.0;
    group->entries.push_back(tail.entry);
    group->source_lines.push_back(line_number);
  }
  return groups;
}

}  // namespace brimvale
