/*
 * Tests for SettingsStore, which finds the settings file from LOCALAPPDATA and a legacy location,
 * reads it as string key/value pairs and saves them back. The first test covers reading: a valid
 * current file is used, an unreadable one falls back to the legacy file, and no file gives empty
 * settings. The second checks the exact bytes written and that a save over an existing file leaves
 * no extra files. The third checks that a broken file is kept as ".bad" once and logged with one
 * warning.
 */
#include "brimvale/gui_services/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "brimvale/util/logging.h"
#include "brimvale/util/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(SettingsStore, CurrentFileThenLegacyFileThenEmpty) {
  TempDir dir;
  const auto saved = testing::environment("LOCALAPPDATA");
  // The store takes its paths from LOCALAPPDATA when it is constructed, so the variable points at
  // the temporary folder only for that moment and is restored on the next line.
  testing::set_environment("LOCALAPPDATA", reinterpret_cast<const char*>(dir.path().u8string().c_str()));
  SettingsStore store;
  testing::set_environment("LOCALAPPDATA", saved);
  EXPECT_EQ(store.path, dir / "Veltrane" / "settings.json");
  ASSERT_TRUE(store.legacy_path);
  EXPECT_EQ(*store.legacy_path, dir / "Brimvale" / "settings.json");
  EXPECT_TRUE(store.load().empty());

  fs::create_directories(store.legacy_path->parent_path());
  write_bytes(*store.legacy_path, R"({"last_folder": "C:/old"})");
  fs::create_directories(store.path.parent_path());
  // The current file exists but is not JSON, so load falls back to the legacy file rather than
  // returning nothing.
  write_bytes(store.path, "{corrupt");
  EXPECT_EQ(store.load(), (Settings{{"last_folder", "C:/old"}}));

  write_bytes(store.path, R"({"last_folder": "D:/new", "max_tones": "8"})");
  EXPECT_EQ(store.load(), (Settings{{"last_folder", "D:/new"}, {"max_tones", "8"}}));
  // A store given an explicit path has no legacy path.
  EXPECT_FALSE(SettingsStore(dir / "x.json").legacy_path);
}

TEST(SettingsStore, SaveWritesTheFileLayoutAtomically) {
  TempDir dir;
  const SettingsStore store(dir / "a" / "b" / "settings.json");
  store.save({{"show_notice", "0"}, {"last_folder", "/Müll/ordner"}});
  // Keys come out sorted with a two-space indent, and the non-ASCII folder name is written as
  // UTF-8 rather than escaped.
  EXPECT_EQ(read_bytes(store.path),
            to_platform_newlines("{\n  \"last_folder\": \"/Müll/ordner\",\n  \"show_notice\": \"0\"\n}"));
  EXPECT_EQ(store.load(), (Settings{{"show_notice", "0"}, {"last_folder", "/Müll/ordner"}}));
  // Saved again over itself (Windows refused to rename over an existing file).
  store.save({{"show_notice", "1"}});
  EXPECT_EQ(store.load(), (Settings{{"show_notice", "1"}}));
  // Exactly one entry left in the folder means the save left no temporary or backup file next to
  // settings.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path.parent_path()), fs::directory_iterator()), 1);
}

// A settings file that is not JSON (or holds no object) reads as no settings and is kept as
// "settings.json.bad" by the first save, with one WARNING; later saves leave the copy alone.
TEST(SettingsStore, BrokenFileIsKeptBeforeTheFirstSave) {
  TempDir dir;
  detail::reset_logging_for_tests();
  configure_logging(dir / "log" / "brimvale.log");
  for (const std::string broken : {R"({"extended_decoding": "true",)", "[1, 2]"}) {
    SCOPED_TRACE(broken);
    const SettingsStore store(dir / "user" / "settings.json");
    fs::create_directories(store.path.parent_path());
    write_bytes(store.path, broken);
    EXPECT_TRUE(store.load().empty());
    store.save({{"geometry", "1200x750"}});
    // The second save must not replace the ".bad" copy made by the first one.
    store.save({{"geometry", "1300x750"}});
    fs::path kept = store.path;
    kept += ".bad";
    EXPECT_EQ(read_bytes(kept), broken);
    EXPECT_EQ(store.load(), (Settings{{"geometry", "1300x750"}}));
    // The folder is removed so that the next broken input again meets a first save, and gets its
    // own warning.
    fs::remove_all(store.path.parent_path());
  }
  const std::string log = read_bytes(dir / "log" / "brimvale.log");
  detail::reset_logging_for_tests();
  size_t warnings = 0;
  for (size_t at = log.find(" WARNING brimvale.gui: The settings file "); at != std::string::npos;
       at = log.find(" WARNING brimvale.gui: The settings file ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u);  // one for each broken file, none for the later saves
  EXPECT_NE(log.find("kept as settings.json.bad"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
