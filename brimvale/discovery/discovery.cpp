/*
 * Recognises recording files named as six digits, an underscore, six digits and ".wav", reads each
 * start time from its name, and lists a folder's recordings in start order. is_recording_name is
 * the gate for both of the other functions. discover_wavs parses every accepted name through
 * recording_datetime, so a single name with an impossible date makes the whole listing throw
 * instead of being skipped.
 */
#include "brimvale/discovery/discovery.h"

#include <algorithm>
#include <fmt/format.h>

#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

// Compiled once on first use and shared afterwards; C++ makes the initialisation of a
// function-local static thread-safe.
const Regex& wav_name_pattern() {
  static const Regex pattern(WAV_NAME, Regex::kIgnoreCase);
  return pattern;
}

// Callers pass only names that matched WAV_NAME, so both characters are digits; for "240315_…" at
// 2 this gives 3.
int two_digits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

bool is_recording_name(std::string_view filename) {
  // `$` would also accept a final line break; the name must end with ".wav" itself.
  return !filename.ends_with('\n') && wav_name_pattern().match(filename).has_value();
}

LocalDateTime recording_datetime(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!is_recording_name(name)) throw ValueError(fmt::format("Invalid WAV filename: {}", name));
  const int yy = two_digits(name, 0);
  // The two-digit year pivots at 69, so 69 gives 1969 and 68 gives 2068.
  const int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  try {
    // The date digits sit at 0, 2 and 4, and the time digits at 7, 9 and 11, which skips the
    // underscore at 6.
    return LocalDateTime::checked(year, two_digits(name, 2), two_digits(name, 4), two_digits(name, 7),
                                  two_digits(name, 9), two_digits(name, 11));
  } catch (const DateParseError& error) {
    // The error is rethrown with the file name so that the message points at the offending
    // recording.
    throw DateParseError(fmt::format("Invalid date or time in WAV filename {}: {}", name, error.what()));
  }
}

std::vector<std::filesystem::path> discover_wavs(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) throw IoError(fmt::format("Cannot list the folder {}: {}", folder.string(), ec.message()));
  struct Item {
    LocalDateTime start;
    std::string lower_name;
    std::filesystem::path path;
  };
  std::vector<Item> items;
  // increment(ec) is used instead of ++ so that a failure midway comes back as a code and is
  // reported as IoError naming the folder.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw IoError(fmt::format("Cannot list the folder {}: {}", folder.string(), ec.message()));
    const std::string name = it->path().filename().string();
    if (!is_recording_name(name)) continue;
    // The system would not even say whether it is a file: dropping it would lose a recording
    // without a word.
    if (path_too_long(it->path())) {
      throw IoError(
          fmt::format("The path of the recording {} is too long for this system; move the folder "
                      "to a shorter path.",
                      path_to_utf8(it->path())));
    }
    std::error_code type_ec;
    // A failed type query counts as "not a regular file", so that entry is skipped just like a
    // folder with a recording's name.
    if (!it->is_regular_file(type_ec)) continue;
    items.push_back({recording_datetime(it->path()), unicode_lower(name), it->path()});
  }
  // Equal start times are ordered by lower-cased name, so the result does not depend on the
  // directory's listing order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.lower_name < b.lower_name;
  });
  std::vector<std::filesystem::path> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.path));
  return out;
}

}  // namespace brimvale
