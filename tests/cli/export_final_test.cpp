// The final QTC file of the example folder, written by the command-line tool after `summary`
// confirmed the exact matches: it must differ from the contest log only where the log holds
// one of its deliberate typing errors, and the counts the tool prints must describe it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/veltrane-cli/cli.h"
#include "apps/veltrane-cli/review_commands.h"
#include "brimvale/gui_services/bundle.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/text.h"
#include "tests/support/example_folder.h"
#include "tests/support/temp_dir.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::read_bytes;
using brimvale::testing::TempDir;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err, false};
  const int code =
      run_cli(args, console, {add_analyze_command, add_summary_command, add_export_final_command});
  return {code, out.str(), err.str()};
}

// The QTC lines of a file, each with its ending.
std::vector<std::string> qtc_lines(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::vector<std::string> lines;
  for (std::string_view line : split_log_lines(bytes, LineBreaks::Log, true))
    if (line.starts_with("QTC:")) lines.emplace_back(line);
  return lines;
}

// The number after "{label}: " on a line of the tool's report.
int reported(const std::string& out, const std::string& label) {
  const size_t at = out.find("\n" + label + ": ");
  if (at == std::string::npos) return -1;
  return std::stoi(out.substr(at + label.size() + 3));
}

// Equal under the comparison rules of a read-complete decoded text: serials without their
// leading zeros.
bool same_qtc(const std::string& a, const std::string& b) {
  const auto x = split_whitespace(a);
  const auto y = split_whitespace(b);
  auto serial = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return std::string(s);
  };
  return x.size() == 3 && y.size() == 3 && x[0] == y[0] && x[1] == y[1] && serial(x[2]) == serial(y[2]);
}

// Where the value in the final file came from, judged by the file alone: the operator's
// correction, the decoded text (possibly in the log's spelling), or the logged line kept as is.
std::map<std::string, int> sources_in_file(const fs::path& folder, const fs::path& log,
                                           const fs::path& final_file) {
  const ResultBundle bundle = load_result_bundle(folder);
  const auto logged = parse_manual_file(log);
  const auto written = parse_manual_file(final_file);
  EXPECT_EQ(logged.size(), written.size());
  std::map<std::string, int> sources;
  for (size_t g = 0; g < std::min(logged.size(), written.size()); ++g) {
    std::vector<DetailRowPtr> rows;
    for (const auto& record : bundle.groups)
      if (record->manual_position == logged[g]->sequence_index)
        for (const auto& row : record->details)
          if (row->has_manual()) rows.push_back(row);
    EXPECT_EQ(rows.size(), written[g]->entries.size());
    for (size_t i = 0; i < std::min(rows.size(), written[g]->entries.size()); ++i) {
      const DetailRow& row = *rows[i];
      const std::string value = written[g]->entries[i]->display();
      if (!row.corrected.empty() && value == row.corrected)
        ++sources["KORRIGIERT"];
      else if (row.has_audio() && same_qtc(value, row.audio))
        ++sources["AUDIO"];
      else if (value == logged[g]->entries[i]->display())
        ++sources["MANUELL"];
      else
        ADD_FAILURE() << "group " << written[g]->group << " QTC " << i + 1 << ": " << value;
    }
  }
  return sources;
}

TEST(ExportFinalCommand, ExampleFolderKeepsEveryLoggedLineButItsTypingErrors) {
  TempDir dir;
  const fs::path folder = dir / "example";
  ASSERT_TRUE(testing::make_example_folder(VELTRANE_SYNTH_PATH, folder));
  const fs::path log = folder / "DL9VEL-WAE-CW-2024.log";
  const std::string log_before = read_bytes(log);

  Outcome outcome = run({"analyze", folder.string(), "--plain"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  outcome = run({"summary", folder.string()});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  outcome = run({"export-final", folder.string(), "--allow-open"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const fs::path final_file = folder / "Veltrane_Final.QTC";

  // Line for line: the logged QTC lines, but the three typing errors written as they were sent.
  const std::vector<std::string> before = qtc_lines(log);
  const std::vector<std::string> after = qtc_lines(final_file);
  ASSERT_EQ(before.size(), 41u);
  ASSERT_EQ(after.size(), before.size());
  std::string joined;
  for (const auto& line : after) joined += line;
  EXPECT_EQ(read_bytes(final_file), joined);  // a ".log" source yields its QTC lines only
  const std::map<std::string, std::string> typing_errors = {
      {"1312 HA1ABC        0143", "1312 HA1ABC        134"},
      {"1451 OH6YX         0102", "1451 OH6XY         102"},
      {"2025 OZ1ABC        0145", "2052 OZ1ABC        145"},
  };
  int changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    bool expected = false;
    for (const auto& [logged, sent] : typing_errors) {
      const size_t at = before[i].find(logged);
      if (at == std::string::npos) continue;
      std::string corrected = before[i];
      corrected.replace(at, logged.size(), sent);
      EXPECT_EQ(after[i], corrected);
      expected = true;
    }
    EXPECT_TRUE(expected) << "rewritten: " << before[i] << "  ->  " << after[i];
  }
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(read_bytes(log), log_before);

  // The printed counts describe the file just written.
  const auto sources = sources_in_file(folder, log, final_file);
  auto in_file = [&](const char* source) {
    auto it = sources.find(source);
    return it == sources.end() ? 0 : it->second;
  };
  EXPECT_EQ(reported(outcome.out, "QTC rows"), static_cast<int>(after.size()));
  EXPECT_EQ(reported(outcome.out, "CORRECTED"), in_file("KORRIGIERT"));
  EXPECT_EQ(reported(outcome.out, "AUDIO"), in_file("AUDIO"));
  EXPECT_EQ(reported(outcome.out, "original QTC"), in_file("MANUELL"));
  EXPECT_EQ(reported(outcome.out, "Groups"), 5);
}

}  // namespace
}  // namespace brimvale::cli
