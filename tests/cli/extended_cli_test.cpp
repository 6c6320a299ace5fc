// veltrane-cli analyze --extended: the extra candidates reach the result files, with and
// without --output; without the option there are none.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/veltrane-cli/cli.h"
#include "tests/support/temp_dir.h"
#include "tools/synth/synth.h"

namespace brimvale::cli {
namespace {

using brimvale::testing::read_bytes;
using brimvale::testing::TempDir;

// Runs the analyze subcommand in-process through run_cli, with add_analyze_command as the only
// command registered. Standard output and errors go to string streams that are thrown away, so a
// test sees only the exit code.
int analyze(std::vector<std::string> args) {
  std::ostringstream out, err;
  Console console{out, err, false};
  // The subcommand name goes first, ahead of the caller's folder and options.
  args.insert(args.begin(), "analyze");
  return run_cli(args, console, {add_analyze_command});
}

TEST(CliExtended, AddsExtraCandidatesOnlyWhenAskedFor) {
  TempDir dir;
  synth::SynthOptions options;
  options.text = "QTC 3/2 1302 DL5ABC 123 1304 OK1XYZ 87";
  options.wpm = 26.0;
  options.tone_hz = 650.0;
  options.snr_db = 25.0;
  // The file name carries the recording's start stamp, so the analysis accepts it as a recording.
  synth::write_wav(dir / "240810_142000.wav", synth::synthesize(options));
  // An extra candidate shows up as a row of audio_diagnostics.csv containing ",extra,". The lambda
  // only looks for that substring anywhere in the file.
  const auto extra_rows = [](const std::filesystem::path& folder) {
    return read_bytes(folder / "audio_diagnostics.csv").find(",extra,") != std::string::npos;
  };

  ASSERT_EQ(analyze({dir.path().string(), "--output", (dir / "plain").string()}), EXIT_OK);
  EXPECT_FALSE(extra_rows(dir / "plain"));
  ASSERT_EQ(analyze({dir.path().string(), "--output", (dir / "extended").string(), "--extended"}), EXIT_OK);
  EXPECT_TRUE(extra_rows(dir / "extended"));
  // Without --output the result files land in the working folder itself, which is why this check
  // reads dir.path().
  ASSERT_EQ(analyze({dir.path().string(), "--extended", "--plain"}), EXIT_OK);  // installed in place
  EXPECT_TRUE(extra_rows(dir.path()));
}

}  // namespace
}  // namespace brimvale::cli
