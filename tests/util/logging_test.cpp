/*
 * Tests logging: default_log_path, the line layout produced by configure_logging and get_logger,
 * configuring twice, size-based rotation, and failure when the log folder cannot be made. The
 * fixture resets the logging state with detail::reset_logging_for_tests before and after each
 * test, so no test inherits another's configuration. Each test writes into its own TempDir.
 */
#include "brimvale/util/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "brimvale/util/errors.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/user_folders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class LoggingTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps state from earlier tests out and leaves none behind for later
  // ones.
  void SetUp() override { detail::reset_logging_for_tests(); }
  void TearDown() override { detail::reset_logging_for_tests(); }
  TempDir dir;
};

TEST_F(LoggingTest, DefaultPathUsesLocalAppDataElseHome) {
  // The saved value, possibly absent, is restored at the end so other tests see the original
  // environment.
  const auto saved = testing::environment("LOCALAPPDATA");
  testing::set_environment("LOCALAPPDATA", "/tmp/lad");
  EXPECT_EQ(default_log_path(), std::filesystem::path("/tmp/lad") / "Veltrane" / "brimvale.log");
  testing::set_environment("LOCALAPPDATA", std::nullopt);
  // With LOCALAPPDATA unset, the path falls back to the home folder.
  EXPECT_EQ(default_log_path(), *home_folder() / "Veltrane" / "brimvale.log");
  testing::set_environment("LOCALAPPDATA", saved);
}

TEST_F(LoggingTest, LineLayoutAndLevels) {
  // configure_logging returns the path it writes to, and the test reads the log back from there.
  const auto path = configure_logging(dir / "logs" / "brimvale.log");
  get_logger("brimvale.gui").warning("Abbruch angefordert");
  get_logger("brimvale.playback").error("Playback error");
  try {
    throw IoError("disk full");
  } catch (const std::exception& error) {
    get_logger("brimvale").exception("Analysis failed", error);
  }
  const std::string text = read_bytes(path);
  // A line holds the date, the time with milliseconds after a comma, the level, the logger name, a
  // colon and the message. kMultiline lets ^ and $ match at every line.
  const Regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) [a-z.]+: .*$)",
                   Regex::kMultiline);
  // Four lines match: the start line that configure_logging writes itself, plus the three logged
  // here. The exception's type line below does not begin with a date, so it is not counted.
  EXPECT_EQ(line.find_all(text).size(), 4u) << text;
  EXPECT_NE(text.find(" INFO brimvale: Application start Veltrane version 1.5.0\n"), std::string::npos);
  EXPECT_NE(text.find(" WARNING brimvale.gui: Abbruch angefordert\n"), std::string::npos);
  // exception() writes the message, then on the next line the exception's type name and its what()
  // text.
  EXPECT_NE(text.find(" ERROR brimvale: Analysis failed\nbrimvale::IoError: disk full\n"), std::string::npos);
}

TEST_F(LoggingTest, SecondConfigurationWritesStartLineButAttachesNoSecondFile) {
  const auto path = configure_logging(dir / "brimvale.log");
  configure_logging(dir / "brimvale.log");
  get_logger("brimvale").info("once");
  const std::string text = read_bytes(path);
  // Both calls write a start line, but "once" appears a single time, so the second call attached
  // no second writer to the same file.
  EXPECT_EQ(Regex("Application start").find_all(text).size(), 2u);
  EXPECT_EQ(Regex("once").find_all(text).size(), 1u);
}

TEST_F(LoggingTest, RotatesWhenTheNextLineReachesTheLimitAndKeepsThreeOldFiles) {
  const auto path = dir / "brimvale.log";
  // The +1 counts the line break after the start line.
  const auto start_line_bytes = detail::format_log_line(LogLevel::Info, "brimvale",
                                                        "Application start Veltrane version 1.5.0").size() + 1;
  // Leave room for the start line plus exactly one byte less than the limit needs.
  write_bytes(path, std::string(LOG_MAX_BYTES - start_line_bytes - 1, 'x'));
  configure_logging(path);
  EXPECT_FALSE(std::filesystem::exists(dir / "brimvale.log.1")) << "below the limit: no rotation";
  EXPECT_EQ(std::filesystem::file_size(path), LOG_MAX_BYTES - 1);

  // Any further line brings the size to the limit or past it, so the whole file moves to .1 before
  // the line is written.
  get_logger("brimvale").info("x");  // size + line >= limit: rotate first
  EXPECT_EQ(std::filesystem::file_size(dir / "brimvale.log.1"), LOG_MAX_BYTES - 1);
  EXPECT_LT(std::filesystem::file_size(path), 100u);

  // Exactly at the limit rotates as well.
  write_bytes(path, std::string(LOG_MAX_BYTES - start_line_bytes, 'y'));
  detail::reset_logging_for_tests();
  configure_logging(path);
  EXPECT_EQ(read_bytes(dir / "brimvale.log.1"), std::string(LOG_MAX_BYTES - start_line_bytes, 'y'));
  EXPECT_EQ(std::filesystem::file_size(dir / "brimvale.log.2"), LOG_MAX_BYTES - 1);

  // Trace: after the d pass, .1=d, .2=y, .3=x; after the e pass, .1=e, .2=d, .3=y. Only three old
  // files are kept, so the x file is dropped.
  for (char fill : {'d', 'e'}) {
    write_bytes(path, std::string(LOG_MAX_BYTES, fill));
    detail::reset_logging_for_tests();
    configure_logging(path);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "brimvale.log.4"));
  EXPECT_EQ(read_bytes(dir / "brimvale.log.1")[0], 'e');
  EXPECT_EQ(read_bytes(dir / "brimvale.log.2")[0], 'd');
  EXPECT_EQ(read_bytes(dir / "brimvale.log.3")[0], 'y');  // the oldest (first) old file is gone
}

TEST_F(LoggingTest, UnwritableLogFolderIsAnIoError) {
  // A plain file stands where a folder of the log path must be, so the folders cannot be created.
  write_bytes(dir / "file", "not a folder");
  EXPECT_THROW(configure_logging(dir / "file" / "sub" / "brimvale.log"), IoError);
}

}  // namespace
}  // namespace brimvale
