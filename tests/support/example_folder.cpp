/*
 * Builds the example working folder from the table in the source tree's scripts/example-folder. It
 * marks the folder, runs veltrane-synth once for each recording line of recordings.txt, then
 * copies the log file in. Blank lines and lines starting with '#' are skipped, and an "options "
 * line sets the arguments shared by every later recording. Any other line must have exactly four
 * '|' fields. Any problem adds a test failure and returns false at once, leaving the files already
 * written in place.
 */
#include "tests/support/example_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Keeps empty fields, so a line has one more field than it has bars: "a||b|" gives "a", "", "b"
// and "".
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
    out.push_back(line.substr(start, bar - start));
  out.push_back(line.substr(start));
  return out;
}

}  // namespace

bool make_example_folder(const std::string& synth, const fs::path& folder) {
  const fs::path data = fs::path(BRIMVALE_SOURCE_DIR) / "scripts" / "example-folder";
  fs::create_directories(folder);
  write_bytes(folder / ".veltrane-example-folder", "");
  std::ifstream table(data / "recordings.txt");
  if (!table) {
    ADD_FAILURE() << "cannot read " << (data / "recordings.txt").string();
    return false;
  }
  std::vector<std::string> common;
  int recordings = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    // Replaces the shared options rather than adding to them, so each "options " line counts only
    // for the lines below it; substr(8) drops the eight-character prefix.
    if (line.starts_with("options ")) {
      common = words(line.substr(8));
      continue;
    }
    const std::vector<std::string> parts = fields(line);
    if (parts.size() != 4) {
      ADD_FAILURE() << "not a recording line: " << line;
      return false;
    }
    // Argument order: the third field first, then the output path built from the first field, the
    // shared options, this line's own options, and --second-text only when the fourth field is not
    // empty.
    std::vector<std::string> arguments = {parts[2], "-o", (folder / parts[0]).string()};
    arguments.insert(arguments.end(), common.begin(), common.end());
    for (const std::string& option : words(parts[1])) arguments.push_back(option);
    if (!parts[3].empty()) arguments.insert(arguments.end(), {"--second-text", parts[3]});
    const auto [code, output] = run_program(synth, arguments, true);
    if (code != 0) {
      ADD_FAILURE() << parts[0] << ": veltrane-synth ended with " << code << ": " << output;
      return false;
    }
    ++recordings;
  }
  write_bytes(folder / "DL9VEL-WAE-CW-2024.log", read_bytes(data / "DL9VEL-WAE-CW-2024.log"));
  // A table with no recording lines also counts as a failure.
  EXPECT_GT(recordings, 0);
  return recordings > 0;
}

}  // namespace brimvale::testing
