#pragma once
// Reading the contest log's QTC lines into log groups.
//
// A QTC line is "QTC: band mode date hm station group/count tail". The tail comes in three
// forms, told apart by its field count:
//   separated  "time call serial"                 partner = the station field
//   compact    "partner payload"                  payload = time, call and serial run together
//   sender     "partner time call serial"         what contest loggers write (Cabrillo)
// Lines of the first two forms group by (date, hm, group, count, partner, band). Loggers write
// the sender form with each line's own minute, so its lines group by the series alone
// (group, count, partner, band), wherever they stand in the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/models/models.h"
#include "brimvale/util/regex.h"

namespace brimvale {

// A line is a QTC line when, after optional leading whitespace, it starts with "QTC:" in any
// letter case. Whitespace here is that of the classic scripting languages in ASCII, which
// includes the information separators 0x1C-0x1F.
inline constexpr std::string_view QTC_LINE_START = R"(^[\s\x1c-\x1f]*QTC:)";

// The grammar of a QTC line without its leading whitespace (case-insensitive).
inline constexpr std::string_view LINE =
    R"(^QTC:[\s\x1c-\x1f]+(?P<band>\d+)[\s\x1c-\x1f]+(?P<mode>[^\s\x1c-\x1f]+))"
    R"([\s\x1c-\x1f]+(?P<date>\d{4}-\d{2}-\d{2})[\s\x1c-\x1f]+(?P<hm>\d{4}))"
    R"([\s\x1c-\x1f]+(?P<station>[^\s\x1c-\x1f]+)[\s\x1c-\x1f]+(?P<group>\d+|\?)/(?P<count>\d+|\?))"
    R"([\s\x1c-\x1f]+(?P<tail>[^\s\x1c-\x1f](?:.*[^\s\x1c-\x1f])?)[\s\x1c-\x1f]*$)";

inline constexpr std::array<std::string_view, 2> MANUAL_SUFFIXES = {".qtc", ".log"};

// A whole contest's log is well below a megabyte and its lines below a hundred and fifty
// characters; files and lines far beyond these are refused before they are read whole.
inline constexpr std::uintmax_t MAX_LOG_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 65536;

// The corrected copy the final export writes; the finder never picks it.
inline constexpr std::string_view FINAL_QTC_FILENAME = "Veltrane_Final.QTC";

// The compiled patterns (compiled once).
const Regex& qtc_line_start_regex();
const Regex& line_regex();

// True when `line` (as read, leading whitespace included) is a QTC line.
bool is_qtc_line(std::string_view line);

// Log bytes read as ASCII: every byte outside ASCII becomes U+FFFD.
std::string decode_log_text(std::string_view bytes);

// Which characters end a line: CR LF, LF and CR always; the log reader and the final export
// also end lines at VT, FF, FS, GS and RS.
enum class LineBreaks { Universal, Log };

// The lines of a text (or of raw bytes: every break character is ASCII). With `keep_ends` each
// line keeps its ending. A final ending does not start another line; "" has no lines. Line n
// of the result (from 1) is line n of the log reader.
std::vector<std::string_view> split_log_lines(std::string_view text, LineBreaks breaks,
                                              bool keep_ends = false);

// Path of the most likely QTC export in `folder`, or absent. IoError when the folder cannot
// be listed.
std::optional<std::filesystem::path> find_manual_file(const std::filesystem::path& folder);

// True when the file holds at least one QTC line; false also when it cannot be read. Reads
// only as far as the first QTC line, a block at a time.
bool contains_qtc_lines(const std::filesystem::path& path);

// The log groups in order of first appearance. FormatError "Unrecognized QTC format on line
// {n}: {line}" for a QTC line of no known form (a line of more than 200 characters is quoted
// cut short), DateParseError for an impossible date or time, IoError when the file cannot be
// read, FileTooLargeError for a file over MAX_LOG_BYTES or a line over MAX_LOG_LINE_BYTES.
// A UTF-8 byte-order mark at the start of the file is skipped.
std::vector<ManualGroupPtr> parse_manual_file(const std::filesystem::path& path);

enum class TailForm { Separated, Compact, Sender };

struct ParsedTail {
  std::string partner;
  EntryPtr entry;
  TailForm form = TailForm::Separated;
};

// Splits a tail into the group's partner and the entry. FormatError for a tail of no known
// form (the caller reports the whole line).
ParsedTail _parse_tail(std::string_view tail, std::string_view station);

// The entry of a compact payload: the first four characters are the time (padded with "?"),
// the trailing digits the serial, the rest between them the call; "?" for an empty call or
// serial. Confidence 1.0.
EntryPtr _parse_payload(std::string_view payload);

}  // namespace brimvale
