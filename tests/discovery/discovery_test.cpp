/*
 * Checks how recordings are dated and gathered. recording_datetime reads a start time from a name
 * shaped like YYMMDD_HHMMSS.wav, and discover_wavs lists a folder's direct recordings sorted by
 * that time. A name that misses the pattern is skipped by discovery but raises ValueError when
 * parsed directly. A name that fits the pattern but gives an impossible date raises DateParseError
 * in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "brimvale/discovery/discovery.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/text.h"
#include "brimvale/version/version.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(Discovery, RecordingDatetimeFromTheName) {
  struct Case {
    const char* name;
    const char* iso;
  };
  const Case cases[] = {
      {"240810_140322.wav", "2024-08-10 14:03:22"},
      {"240810_140322.WAV", "2024-08-10 14:03:22"},
      {"680101_000000.wav", "2068-01-01 00:00:00"},
      {"690101_000000.wav", "1969-01-01 00:00:00"},
      {"991231_235959.wav", "1999-12-31 23:59:59"},
      {"000229_120000.wav", "2000-02-29 12:00:00"},
  };
  // Only the file name is read. The cases put the century turn between 68 (2068) and 69 (1969),
  // and they accept an upper-case extension.
  for (const auto& c : cases) EXPECT_EQ(recording_datetime(std::filesystem::path("/x") / c.name).iso_text(), c.iso);
}

TEST(Discovery, BadNamesAndImpossibleStamps) {
  // Each name misses the exact pattern in one place: an extra suffix, a five-digit date, a
  // trailing extension or newline, a leading character, or a dash. The message quotes the name
  // unchanged.
  for (const char* name : {"240810_140322_b.wav", "24081_140322.wav", "240810_140322.wav.bak",
                           "x240810_140322.wav", "240810-140322.wav", "240810_140322.wav\n"}) {
    try {
      recording_datetime(name);
      FAIL() << name;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid WAV filename: ") + name);
    }
  }
  // These fit the pattern but name no real moment: month 13, 31 April, hour 24, minute 60, second
  // 60, and 29 February 2023, which is not a leap year, unlike 2000 above.
  for (const char* name : {"241301_120000.wav", "240431_120000.wav", "240101_240000.wav",
                           "240101_126000.wav", "240101_120060.wav", "230229_120000.wav"}) {
    EXPECT_THROW(recording_datetime(name), DateParseError) << name;
  }
}

TEST(Discovery, FindsDirectRecordingsInStartTimeOrder) {
  TempDir dir;
  for (const char* name : {"000101_000000.wav", "991231_235959.wav", "240810_140322.WAV",
                           "240810_140322_b.wav", "24081_140322.wav", "notes.txt"}) {
    write_bytes(dir / name, "");
  }
  // Start-time order, not name order: 991231 is 1999, so it comes before 000101 (2000). Malformed
  // names and notes.txt are skipped without error.
  std::vector<std::string> expected = {"991231_235959.wav", "000101_000000.wav", "240810_140322.WAV"};
  // Two names that differ only in letter case are one file where the file system ignores case
  // (Windows); elsewhere both are recordings, in name order.
  if (!std::filesystem::exists(dir / "240810_140322.wav")) {
    write_bytes(dir / "240810_140322.wav", "");
    // Same stamp as the upper-case name, so it follows that name, as 'W' sorts before 'w'.
    expected.push_back("240810_140322.wav");
  }
  std::filesystem::create_directory(dir / "sub");
  // Only direct entries count, so this file in a subfolder must not appear.
  write_bytes(dir / "sub" / "240101_000000.wav", "");
  std::filesystem::create_directory(dir / "240101_000001.wav");  // a folder, not a recording

  std::vector<std::string> names;
  for (const auto& path : discover_wavs(dir.path())) names.push_back(path.filename().string());
  EXPECT_EQ(names, expected);
}

TEST(Discovery, ImpossibleStampFailsDiscoveryAndMissingFolderIsAnIoError) {
  TempDir dir;
  write_bytes(dir / "241301_120000.wav", "");
  // A well-formed name with an impossible date is not skipped like a malformed one; it stops the
  // whole discovery.
  EXPECT_THROW(discover_wavs(dir.path()), DateParseError);
  EXPECT_THROW(discover_wavs(dir / "absent"), IoError);
}

// Windows' ordinary file calls stop at MAX_PATH (260 characters): a recording past it must not
// vanish from the list; it is found where the system takes the path, else named in the error.
TEST(Discovery, RecordingPastTheWindowsPathLimitIsFoundOrNamed) {
  TempDir dir;
  std::filesystem::path folder = std::filesystem::absolute(dir.path());
  // Adds segments of at most 40 characters, capped so the folder stays under 250. From 245 on, the
  // separator and the 17-character name bring the full path to at least 263.
  while (folder.native().size() < 245)
    folder /= std::string(std::min<size_t>(40, 250 - folder.native().size()), 'f');
  std::filesystem::create_directories(folder);
  const std::string name = "240810_140322.wav";
  ASSERT_GE((folder / name).native().size(), 260u);
  write_bytes(testing::any_length_form(folder / name), "");

  if (!path_too_long(folder / name)) {
    const auto found = discover_wavs(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().filename().string(), name);
    return;
  }
  try {
    discover_wavs(folder);
    FAIL() << "a recording past the path limit was left out without a word";
  } catch (const IoError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The path of the recording " + path_to_utf8(folder / name) +
                  " is too long for this system; move the folder to a shorter path.");
  }
}

// The download test expects this same version in its User-Agent header.
TEST(Version, Text) { EXPECT_EQ(VERSION, "1.5.0"); }

}  // namespace
}  // namespace brimvale
