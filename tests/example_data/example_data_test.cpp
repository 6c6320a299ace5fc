/*
 * Tests the example practice data from download to removal. Member names are reduced to one plain
 * component, and the JSON manifest and then the whole ZIP archive are validated against SHA-256
 * digests. A valid archive is installed into a folder, or removed from it, without touching the
 * user's own files. Downloads run against a loopback HTTP or HTTPS server, with progress reports,
 * cancelling and size limits. Packages are built in memory by make_package and make_zip, written
 * to temporary folders and compared byte for byte; the last group checks the committed package
 * against its pinned digest.
 */
#include "brimvale/example_data/example_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "brimvale/example_data/http_stream.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/folder_lock.h"
#include "brimvale/util/sha256.h"
#include "tests/example_data/local_http_server.h"
#include "tests/example_data/test_zip.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::make_manifest;
using testing::make_package;
using testing::make_zip;
using testing::PackageFile;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::ZipEntry;

std::vector<PackageFile> sample_files() {
  // The three trailing NUL bytes are appended as a separate std::string, since a string built from
  // a literal stops at its first NUL. They check that content with embedded zeros survives
  // packing, hashing and extraction.
  return {{"160810_142300.wav", "audio", std::string("RIFF first recording") + std::string(3, '\0')},
          {"160810_143000.wav", "audio", "RIFF second recording"},
          {"EUDX-log.qtc", "qtc", "QTC: 14000 CW 2016-08-10 1423 DL1XYZ 1/1 OK1ABC 1234 DL1ABC 056\n"},
          {"README.txt", "documentation", "Practice data.\n"}};
}

std::vector<std::string> sample_names() {
  // Declaration order, which is the order validation and installation report names in.
  std::vector<std::string> names;
  for (const auto& file : sample_files()) names.push_back(file.name);
  return names;
}

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  // A missing folder reads as empty instead of throwing from directory_iterator, so tests can
  // assert that nothing was created. The set makes comparisons independent of iteration order.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `action`, expecting an exception of type E with exactly `message`.
template <typename E, typename F>
void expect_failure(F&& action, const std::string& message) {
  try {
    // An exception of any other type is not caught here and fails the test on its own.
    action();
    ADD_FAILURE() << "no failure, expected: " << message;
  } catch (const E& error) {
    EXPECT_EQ(error.what(), message);
  }
}

std::string manifest_with(const std::string& files_json) {
  // Only format_version 1 is accepted, as the validation cases show.
  return R"({"format_version": 1, "files": )" + files_json + "}";
}

std::string declaration(const std::string& name, const std::string& role,
                        const std::string& sha = std::string(64, 'a')) {
  // The default digest has the accepted form of 64 hex characters but matches no content;
  // manifest-only checks hash no file.
  return R"({"name": ")" + name + R"(", "role": ")" + role + R"(", "sha256": ")" + sha + R"("})";
}

// ---------------------------------------------------------------------------------------
// Names and manifest

TEST(SafeMemberName, KeepsOnePlainComponentAndRefusesEverythingElse) {
  EXPECT_EQ(_safe_member_name("a.wav"), "a.wav");
  // A leading "./", doubled separators and a trailing "." are dropped.
  EXPECT_EQ(_safe_member_name("./a.wav"), "a.wav");
  EXPECT_EQ(_safe_member_name(".//a.wav/."), "a.wav");
  // Backslash and drive forms are refused on every platform, not only on Windows. The message
  // quotes the name as given, even when it is empty.
  for (const std::string name :
       {"sub/a.wav", "..\\a.wav", "/a.wav", "\\a.wav", "", ".", "..", "./..", "C:\\a.wav", "a/../b.wav"}) {
    expect_failure<ExampleDataError>([&] { _safe_member_name(name); },
                                     "Unsafe path in the example package: '" + name + "'");
  }
}

TEST(ValidateManifest, RefusesEachFaultWithItsMessage) {
  // A valid WAV and QTC pair; the faulty cases add one broken declaration to it or leave one of
  // the two out, so each message names only that fault.
  const std::string a_wav = declaration("a.wav", "audio");
  const std::string log = declaration("log.qtc", "qtc");
  // A byte-order mark before otherwise valid JSON makes the manifest unreadable. format_version
  // must be the number 1, and a string "1" or a missing key is refused as unsupported. A missing
  // name is refused as the unsafe empty name. A missing role prints as (missing), and a non-string
  // role as its JSON text. The last three cases require WAV files and exactly one QTC file.
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + manifest_with("[" + a_wav + "," + log + "]"),
       "The example package manifest is unreadable."},
      {"{\"format_version\": 1, \"files\": [\"\xC3\x28\"]}", "The example package manifest is unreadable."},
      {"{\"format_version\": 1,", "The example package manifest is unreadable."},
      {"[1]", "The example package format is not supported."},
      {R"({"format_version": 2, "files": []})", "The example package format is not supported."},
      {R"({"format_version": "1", "files": [1]})", "The example package format is not supported."},
      {R"({"files": [1]})", "The example package format is not supported."},
      {R"({"format_version": 1, "files": []})", "The example package does not declare any files."},
      {R"({"format_version": 1, "files": {"a": 1}})", "The example package does not declare any files."},
      {manifest_with("[" + a_wav + ", 7]"), "The example package contains an invalid file declaration."},
      {manifest_with("[" + declaration("sub/a.wav", "audio") + "]"),
       "Unsafe path in the example package: 'sub/a.wav'"},
      {manifest_with(R"([{"role": "audio", "sha256": "x"}])"), "Unsafe path in the example package: ''"},
      {manifest_with("[" + declaration("a.mp4", "video") + "]"), "Unsupported example file role: 'video'"},
      {manifest_with(R"([{"name": "a.wav", "sha256": "x"}])"), "Unsupported example file role: (missing)"},
      {manifest_with(R"([{"name": "a.wav", "role": 3}])"), "Unsupported example file role: 3"},
      {manifest_with("[" + declaration("a.wav", "audio", std::string(63, 'a')) + "]"),
       "Invalid checksum for a.wav."},
      {manifest_with(R"([{"name": "a.wav", "role": "audio"}])"), "Invalid checksum for a.wav."},
      {manifest_with("[" + declaration("a.qtc", "audio") + "," + log + "]"),
       "Invalid audio filename in the example package: a.qtc"},
      {manifest_with("[" + a_wav + "," + declaration("log.txt", "qtc") + "]"),
       "Invalid QTC filename in the example package: log.txt"},
      {manifest_with("[" + a_wav + "," + log + "," + a_wav + "]"),
       "Duplicate filename in the example package: a.wav"},
      {manifest_with("[" + a_wav + "," + log + "," + declaration("other.qtc", "qtc") + "]"),
       "The example package must contain WAV files and one QTC file."},
      {manifest_with("[" + log + "]"), "The example package must contain WAV files and one QTC file."},
      {manifest_with("[" + a_wav + "]"), "The example package must contain WAV files and one QTC file."},
  };
  for (const auto& c : cases) {
    // The messages repeat across cases, so the raw manifest is printed with any failure.
    SCOPED_TRACE(c.raw);
    expect_failure<ExampleDataError>([&] { _validate_manifest(c.raw); }, c.message);
  }
}

TEST(ValidateManifest, AcceptsAValidManifestAndReturnsNamesInOrder) {
  // The extra key maker is kept, "./B.WAV" comes back as B.WAV, and the upper-case digest and the
  // .WAV and .QTC extensions are accepted. A documentation file may have any extension.
  const std::string raw = R"({"format_version": 1, "maker": "ignored", "files": [)" +
                          declaration("./B.WAV", "audio", std::string(64, 'F')) + "," +
                          declaration("log.QTC", "qtc") + "," + declaration("a.wav", "audio") + "," +
                          declaration("notes.pdf", "documentation") + "]}";
  const ExampleManifest manifest = _validate_manifest(raw);
  // Names keep declaration order; sorted order would put a.wav second.
  EXPECT_EQ(manifest.names, (std::vector<std::string>{"B.WAV", "log.QTC", "a.wav", "notes.pdf"}));
  EXPECT_EQ(manifest.manifest["maker"], "ignored");
}

// ---------------------------------------------------------------------------------------
// Archive

class ArchiveTest : public ::testing::Test {
 protected:
  // Writes the archive and returns its path; the digest to expect is the file's own.
  fs::path write_archive(const std::string& bytes, const std::string& name = "package.zip") {
    const fs::path path = temp_ / name;
    write_bytes(path, bytes);
    return path;
  }
  ExampleManifest validate(const fs::path& path) {
    // Passing the archive's own digest gets past the pinned-digest check, so each case reaches the
    // later checks.
    return detail::validate_archive(path, sha256_hex(read_bytes(path)));
  }
  TempDir temp_;
};

TEST_F(ArchiveTest, ValidPackagePasses) {
  const ExampleManifest manifest = validate(write_archive(make_package(sample_files())));
  EXPECT_EQ(manifest.names, sample_names());
}

TEST_F(ArchiveTest, PinnedDigestIsTestedFirst) {
  // Not even a ZIP file: the digest test speaks before anything is interpreted.
  const fs::path path = write_archive("not a zip at all");
  // Without a digest argument the pinned digest applies, and these bytes cannot match it.
  expect_failure<ExampleDataError>([&] { _validate_archive(path); },
                                   "The downloaded example package failed its SHA-256 integrity check.");
  expect_failure<ExampleDataError>([&] { detail::validate_archive(path, std::string(64, '0')); },
                                   "The downloaded example package failed its SHA-256 integrity check.");
}

TEST_F(ArchiveTest, RefusesBrokenArchivesWithTheirMessages) {
  const auto files = sample_files();
  std::vector<ZipEntry> good;
  for (const auto& file : files) good.push_back({file.name, file.content});
  const ZipEntry manifest_entry{std::string(EXAMPLE_MANIFEST_FILENAME), make_manifest(files)};
  // Both helpers take the vector by value, so good stays unchanged between cases.
  auto with = [&](std::vector<ZipEntry> entries, const ZipEntry& extra) {
    entries.push_back(extra);
    return entries;
  };
  auto without_first = [&](std::vector<ZipEntry> entries) {
    entries.erase(entries.begin());
    return entries;
  };
  std::vector<ZipEntry> corrupt = good;
  // The second entry's stored CRC is wrong while its bytes are intact, so only the ZIP reader's
  // own check can notice it.
  corrupt[1].wrong_crc = true;
  std::vector<PackageFile> lying = files;
  // Only the manifest is built from these altered bytes; the archive keeps the real content, so
  // the first file's declared digest is wrong.
  lying[0].content = "other bytes";

  // A folder entry counts as an unsafe path, and "./" plus a name clashes with the plain name
  // after the safe-name rule. A CRC failure is reported as an invalid archive. The per-file
  // integrity message comes only from a declared digest that does not match.
  const struct {
    std::string label;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"not a zip", "PK\x03\x04 broken", "The downloaded example package is not a valid ZIP archive."},
      {"traversal entry", make_zip(with(with(good, manifest_entry), {"../evil.wav", "x"})),
       "Unsafe path in the example package: '../evil.wav'"},
      {"folder entry", make_zip(with(with(good, manifest_entry), {"docs/sub/", ""})),
       "Unsafe path in the example package: 'docs/sub/'"},
      {"duplicate entry", make_zip(with(with(good, manifest_entry), good[0])),
       "The example package contains duplicate archive entries."},
      {"same name after the safe-name rule",
       make_zip(with(with(good, manifest_entry), {"./" + good[0].name, "x"})),
       "The example package contains duplicate archive entries."},
      {"no manifest", make_zip(good), "The example package manifest is missing."},
      {"manifest with BOM",
       make_zip(with(good, {manifest_entry.name, "\xEF\xBB\xBF" + manifest_entry.content})),
       "The example package manifest is unreadable."},
      {"extra entry", make_zip(with(with(good, manifest_entry), {"notes.txt", "mine"})),
       "The example package contains undeclared or missing files."},
      {"missing entry", make_zip(with(without_first(good), manifest_entry)),
       "The example package contains undeclared or missing files."},
      {"wrong per-file hash", make_zip(with(good, {manifest_entry.name, make_manifest(lying)})),
       "The integrity check failed for 160810_142300.wav."},
      {"corrupt CRC", make_zip(with(corrupt, manifest_entry)),
       "The downloaded example package is not a valid ZIP archive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same package.zip in the fixture's folder.
    const fs::path path = write_archive(c.bytes);
    expect_failure<ExampleDataError>([&] { validate(path); }, c.message);
  }
}

TEST_F(ArchiveTest, DeclaredDigestsIgnoreLetterCase) {
  const auto files = sample_files();
  std::vector<ZipEntry> entries;
  for (const auto& file : files) entries.push_back({file.name, file.content});
  std::string declarations;
  for (const auto& file : files) {
    // The digests are upper-cased to check that declared digests match regardless of letter case.
    std::string digest = sha256_hex(file.content);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (!declarations.empty()) declarations += ',';
    declarations += declaration(file.name, file.role, digest);
  }
  const std::string manifest = manifest_with("[" + declarations + "]");
  entries.push_back({std::string(EXAMPLE_MANIFEST_FILENAME), manifest});
  EXPECT_EQ(validate(write_archive(make_zip(entries))).names, sample_names());
}

TEST_F(ArchiveTest, MissingArchiveIsNotAValidZip) {
  // The file does not exist, and this digest could not match either. The ZIP message shows that
  // the missing file is refused before any digest comparison.
  expect_failure<ExampleDataError>(
      [&] { detail::validate_archive(temp_ / "gone.zip", std::string(64, '0')); },
      "The downloaded example package is not a valid ZIP archive.");
}

// ---------------------------------------------------------------------------------------
// Installation and removal

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the archive exists at first. parent_ and folder_ are left absent, so the install must
    // create the whole chain. sha_ is the archive's own digest, so validation passes.
    archive_ = temp_ / "package.zip";
    write_bytes(archive_, make_package(sample_files()));
    sha_ = sha256_hex(read_bytes(archive_));
    parent_ = temp_ / "Documents" / "Veltrane";
    folder_ = parent_ / "Example Data";
  }
  ExampleInstallResult install(bool replace) {
    // The detail form takes the digest to check; the public install_example_archive uses the
    // pinned one, as the invalid-archive test shows.
    return detail::install_example_archive(archive_, folder_, replace, sha_);
  }
  TempDir temp_;
  fs::path archive_, parent_, folder_;
  std::string sha_;
};

TEST_F(InstallTest, FreshInstallWritesExactlyTheDeclaredFiles) {
  const ExampleInstallResult result = install(false);
  // The reported folder is canonical and absolute even though folder_ was built from the temporary
  // path.
  EXPECT_EQ(result.folder, fs::canonical(folder_));
  EXPECT_TRUE(result.folder.is_absolute());
  EXPECT_EQ(result.installed_files, sample_names());
  for (const auto& file : sample_files()) EXPECT_EQ(read_bytes(folder_ / file.name), file.content);
  EXPECT_EQ(read_bytes(folder_ / EXAMPLE_MANIFEST_FILENAME), make_manifest(sample_files()));
  // The declared files plus the manifest, and nothing else, not even a lock file.
  EXPECT_EQ(listing(folder_).size(), sample_files().size() + 1);
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});  // no staging left
}

TEST_F(InstallTest, FolderNamedWithATrailingSlashIsTheFolderItself) {
  // The canonical result and the parent listing show that the files went into Example Data itself,
  // not into a sibling or staging folder.
  const ExampleInstallResult result =
      detail::install_example_archive(archive_, folder_.string() + "/", false, sha_);
  EXPECT_EQ(result.folder, fs::canonical(folder_));
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});
  EXPECT_EQ(listing(folder_).size(), sample_files().size() + 1);
}

TEST_F(InstallTest, ExistingFolderIsRefusedWithoutReplace) {
  fs::create_directories(folder_);
  write_bytes(folder_ / "mine.txt", "keep");
  // The folder is refused without replace even when it holds only files the package does not
  // declare. The message gives the path as passed, and the contents stay as they were.
  expect_failure<ExampleFolderExistsError>([&] { install(false); },
                                           "The example data folder already exists: " + folder_.string());
  EXPECT_EQ(listing(folder_), std::set<std::string>{"mine.txt"});
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});
}

TEST_F(InstallTest, ReplaceKeepsUnrelatedFilesAndReplacesDeclaredOnes) {
  fs::create_directories(folder_ / "my notes");
  write_bytes(folder_ / "mine.txt", "keep");
  write_bytes(folder_ / "160810_142300.wav", "old recording");
  write_bytes(folder_ / EXAMPLE_MANIFEST_FILENAME, "old manifest");
  // With replace, undeclared files and subfolders stay, while a declared name and the manifest are
  // overwritten with the package's bytes.
  const ExampleInstallResult result = install(true);
  EXPECT_EQ(result.installed_files, sample_names());
  EXPECT_EQ(read_bytes(folder_ / "mine.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(folder_ / "my notes"));
  EXPECT_EQ(read_bytes(folder_ / "160810_142300.wav"), sample_files()[0].content);
  EXPECT_EQ(read_bytes(folder_ / EXAMPLE_MANIFEST_FILENAME), make_manifest(sample_files()));
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});
}

TEST_F(InstallTest, InvalidArchiveChangesNothingOnDisk) {
  fs::create_directories(folder_);
  write_bytes(folder_ / "160810_142300.wav", "old recording");
  std::vector<ZipEntry> entries{{"160810_142300.wav", "x"}, {std::string(EXAMPLE_MANIFEST_FILENAME), "{}"}};
  write_bytes(archive_, make_zip(entries));
  // This archive matches its own digest, but its manifest "{}" has no format_version, so
  // validation fails on content before any file is touched.
  expect_failure<ExampleDataError>(
      [&] { detail::install_example_archive(archive_, folder_, true, sha256_hex(read_bytes(archive_))); },
      "The example package format is not supported.");
  // The public form checks the pinned digest, which this archive cannot match.
  expect_failure<ExampleDataError>([&] { install_example_archive(archive_, folder_, true); },
                                   "The downloaded example package failed its SHA-256 integrity check.");
  // Neither failure touched the old file or left a staging folder beside it.
  EXPECT_EQ(read_bytes(folder_ / "160810_142300.wav"), "old recording");
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});
}

TEST_F(InstallTest, TargetThatIsAFileIsRefused) {
  fs::create_directories(parent_);
  write_bytes(folder_, "a file");
  try {
    // Even with replace, a regular file is not taken for the folder; the error is an IoError and
    // the file keeps its bytes.
    install(true);
    ADD_FAILURE() << "no failure";
  } catch (const IoError& error) {
    EXPECT_EQ(error.what(), "The example data path is not a folder: " + folder_.string());
  }
  EXPECT_EQ(read_bytes(folder_), "a file");
  EXPECT_EQ(listing(parent_), std::set<std::string>{"Example Data"});
}

TEST_F(InstallTest, RemovalDeletesOnlyDeclaredFilesAndKeepsTheUsersOwn) {
  install(false);
  write_bytes(folder_ / "mine.txt", "keep");
  fs::create_directories(folder_ / "analysis");
  // Removal reads the installed manifest to learn which names belong to the package.
  const ExampleRemovalResult result = remove_installed_example_data(folder_);
  std::vector<std::string> removed = sample_names();
  removed.emplace_back(EXAMPLE_MANIFEST_FILENAME);
  // The result gives the folder as passed, not canonicalised as the install result does.
  EXPECT_EQ(result.folder, folder_);
  // Declared files come in manifest order with the manifest itself last. Retained names are the
  // other entries, without the lock file.
  EXPECT_EQ(result.removed_files, removed);
  EXPECT_EQ(result.retained_files, (std::vector<std::string>{"analysis", "mine.txt"}));
  // The removal held the folder; its lock file stays with the folder like any holder's.
  EXPECT_EQ(listing(folder_),
            (std::set<std::string>{"analysis", "mine.txt", std::string(FOLDER_LOCK_FILENAME)}));
  EXPECT_EQ(read_bytes(folder_ / "mine.txt"), "keep");
}

TEST_F(InstallTest, RemovalOfACleanInstallDeletesTheFolderButNotItsParent) {
  install(false);
  // README.txt is gone, so it is not listed as removed. With nothing of the user's left, the
  // folder goes too, lock file included, while its parent stays.
  fs::remove(folder_ / "README.txt");  // a declared file the user already deleted
  const ExampleRemovalResult result = remove_installed_example_data(folder_);
  EXPECT_EQ(result.removed_files, (std::vector<std::string>{"160810_142300.wav", "160810_143000.wav",
                                                            "EUDX-log.qtc", "veltrane-example.json"}));
  EXPECT_TRUE(result.retained_files.empty());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(fs::is_directory(parent_));
}

TEST_F(InstallTest, RemovalKeepsAFolderThatCarriesADeclaredName) {
  install(false);
  fs::remove(folder_ / "README.txt");
  // A folder carrying a declared file name belongs to the user: it is kept and listed as retained,
  // so the example folder stays as well.
  fs::create_directories(folder_ / "README.txt");
  const ExampleRemovalResult result = remove_installed_example_data(folder_);
  EXPECT_EQ(result.retained_files, std::vector<std::string>{"README.txt"});
  EXPECT_TRUE(fs::is_directory(folder_ / "README.txt"));
}

TEST_F(InstallTest, RemovalRefusesWithoutAValidManifest) {
  install(false);
  const std::set<std::string> before = listing(folder_);
  // A manifest of an unknown format is refused before anything is deleted.
  write_bytes(folder_ / EXAMPLE_MANIFEST_FILENAME, R"({"format_version": 2})");
  expect_failure<ExampleDataError>([&] { remove_installed_example_data(folder_); },
                                   "The example package format is not supported.");
  fs::remove(folder_ / EXAMPLE_MANIFEST_FILENAME);
  // With no manifest at all, removal refuses outright instead of guessing which files belong to
  // the package.
  expect_failure<ExampleDataError>(
      [&] { remove_installed_example_data(folder_); },
      "The example data manifest is missing. No files were removed as a precaution.");
  std::set<std::string> expected = before;
  expected.erase(std::string(EXAMPLE_MANIFEST_FILENAME));
  // Only the manifest the test deleted is gone; the refused removals added nothing, not even a
  // lock file.
  EXPECT_EQ(listing(folder_), expected);
}

TEST_F(InstallTest, RemovalRefusesAFolderAnotherProgramHasOpen) {
  install(false);
  // A helper process takes the folder's lock and answers "held" once it has it. Waiting for that
  // line keeps the removal from racing the lock.
  testing::PipedChildProcess holder({BRIMVALE_FOLDER_HELPER, "hold", folder_.string(), "veltrane"});
  ASSERT_EQ(holder.line().value_or("(no answer)"), "held");
  const std::set<std::string> before = listing(folder_);
  // The other process's lock alone is enough: removal throws FolderInUseError and deletes nothing.
  EXPECT_THROW(remove_installed_example_data(folder_), FolderInUseError);
  EXPECT_EQ(listing(folder_), before);

  holder.kill_and_wait();
  // Once the holder has ended, its lock no longer blocks removal, and the whole folder goes.
  remove_installed_example_data(folder_);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(InstallTest, RemovalOfAMissingFolderChangesNothing) {
  // A missing folder is not an error: the result is empty, and neither the folder nor its parent
  // is created.
  const ExampleRemovalResult result = remove_installed_example_data(folder_);
  EXPECT_EQ(result.folder, folder_);
  EXPECT_TRUE(result.removed_files.empty());
  EXPECT_TRUE(result.retained_files.empty());
  EXPECT_FALSE(fs::exists(parent_));
}

TEST(DefaultFolder, LiesInTheUsersDocuments) {
  // Only the last three path components are fixed; what lies above them depends on the user's
  // system.
  const fs::path folder = default_example_data_folder();
  EXPECT_EQ(folder.filename(), "Example Data");
  EXPECT_EQ(folder.parent_path().filename(), "Veltrane");
  EXPECT_EQ(folder.parent_path().parent_path().filename(), "Documents");
}

// ---------------------------------------------------------------------------------------
// Download against a loopback server

class DownloadTest : public ::testing::Test {
 protected:
  // Resets the time-out and CA file overrides so one test's settings cannot reach the next.
  void TearDown() override { detail::set_http_test_overrides({}); }

  // The downloads folder is not created in advance; listing treats a missing folder as empty.
  fs::path destination() const { return temp_ / "downloads" / "package.zip"; }

  // Downloads and expects the given failure; afterwards nothing is left in the folder.
  template <typename E = ExampleDataError>
  void expect_download_failure(const std::string& url, const std::string& message) {
    expect_failure<E>([&] { download_example_archive(destination(), url); }, message);
    // Neither a partial file nor the destination may remain after a failure.
    EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{});
  }

  TempDir temp_;
};

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  // The bytes vary with their position and include NULs, so a lost, repeated or reordered chunk
  // changes the comparison.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919) % 251);
  return body;
}

TEST_F(DownloadTest, StreamsInChunksWithProgressAndSendsItsName) {
  // 614400 bytes in chunks of 262144 make two full chunks and one of 90112 bytes. That gives three
  // reports, at 262144, 524288 and 614400, each with the announced total.
  const std::string body = body_of(614400);
  testing::LocalHttpServer server([&](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", body));
  });
  std::vector<DownloadProgress> reports;
  // A similarly named file beside the downloads folder must survive the cleanup of partial files.
  write_bytes(temp_ / "downloads.part", "");  // unrelated neighbour
  fs::create_directories(destination().parent_path());
  // A partial file left by an earlier run is overwritten and then gone, since only package.zip
  // remains.
  write_bytes(fs::path(destination().string() + ".part"), "leftover of a crash");
  const fs::path result =
      download_example_archive(destination(), server.url("/downloads/download.php?file=veltrane-examples"),
                               [&](const DownloadProgress& progress) { reports.push_back(progress); });
  EXPECT_EQ(result, destination());
  EXPECT_EQ(read_bytes(destination()), body);
  EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{"package.zip"});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].downloaded, 262144);
  EXPECT_EQ(reports[1].downloaded, 524288);
  EXPECT_EQ(reports[2].downloaded, 614400);
  for (const auto& report : reports) EXPECT_EQ(report.total, 614400);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/downloads/download.php?file=veltrane-examples");
  // This version string follows VERSION, which the discovery test pins.
  EXPECT_EQ(requests[0].header("User-Agent"), "Veltrane/1.5.0");
}

TEST_F(DownloadTest, FollowsRedirectsAndReportsNoTotalWhenNoneIsAnnounced) {
  const std::string body = body_of(300000);
  testing::LocalHttpServer plain(
      [&](const testing::SeenRequest& request, testing::HttpConnection& connection) {
        if (request.target == "/old") {
          // The redirect's own body, "moved", must not reach the file.
          connection.send(testing::http_response(302, "Found", "moved", {"Location: /new"}));
        } else {
          // There is no Content-Length, so the body ends when the server closes and no total can
          // be reported.
          connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
          connection.send(body);
        }
      });
  std::vector<DownloadProgress> reports;
  download_example_archive(destination(), plain.url("/old"),
                           [&](const DownloadProgress& progress) { reports.push_back(progress); });
  EXPECT_EQ(read_bytes(destination()), body);
  // 300000 bytes give one full chunk of 262144 and a second of 37856, hence two reports.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].downloaded, 300000);
  EXPECT_FALSE(reports[0].total.has_value());
  EXPECT_FALSE(reports[1].total.has_value());
  // One request for the redirect and one for its target.
  EXPECT_EQ(plain.requests().size(), 2u);
}

TEST_F(DownloadTest, CancelFlagIsTestedBeforeEveryChunk) {
  const std::string body = body_of(700000);
  testing::LocalHttpServer server([&](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", body));
  });
  std::atomic<bool> cancel{false};
  int reports = 0;
  // The first report sets the flag, so the check before the second chunk cancels. Without it,
  // 700000 bytes would take three chunks.
  expect_failure<ExampleDataCancelled>(
      [&] {
        download_example_archive(
            destination(), server.url("/p"),
            [&](const DownloadProgress&) {
              ++reports;
              cancel = true;
            },
            &cancel);
      },
      "The example download was cancelled.");
  EXPECT_EQ(reports, 1);
  // The cancelled download leaves no partial file behind.
  EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{});

  reports = 0;  // already set before the first chunk: no progress at all
  expect_failure<ExampleDataCancelled>(
      [&] {
        download_example_archive(
            destination(), server.url("/p"), [&](const DownloadProgress&) { ++reports; }, &cancel);
      },
      "The example download was cancelled.");
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{});
}

TEST_F(DownloadTest, BadServersFailCleanly) {
  detail::set_http_test_overrides({1L, {}});  // a time-out test takes a second, not a minute
  testing::LocalHttpServer server(
      [](const testing::SeenRequest& request, testing::HttpConnection& connection) {
        const std::string& target = request.target;
        if (target == "/lying") {
          // Announces 1000 bytes but sends 10 and closes, so 990 are missing.
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly ten b");
        } else if (target == "/announced-too-large") {
          // The announced length is one byte over the 104857600-byte limit, so the header alone
          // refuses the download.
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\nConnection: close\r\n\r\n");
          connection.send(std::string(65536, 'x'));
        } else if (target == "/empty") {
          connection.send(testing::http_response(200, "OK", ""));
        } else if (target == "/silent-close") {
          // closes without a word
        } else if (target == "/loop") {
          // Redirects to itself until libcurl's limit of 10 redirects is reached.
          connection.send(testing::http_response(302, "Found", "", {"Location: /loop"}));
        } else if (target == "/hang") {
          // Sends nothing and waits, so the 1-second time-out set above ends the transfer.
          connection.wait_for_client_to_leave();
        } else if (target == "/ftp") {
          connection.send(testing::http_response(302, "Found", "", {"Location: ftp://127.0.0.1/x"}));
        } else {
          connection.send(testing::http_response(404, "Not Found", "no such file"));
        }
      });
  const std::string prefix = "The example data could not be downloaded: ";
  // Transport errors carry libcurl's own text after the common prefix; the size and empty checks
  // have messages of their own without it.
  expect_download_failure(server.url("/missing"), prefix + "HTTP Error 404: Not Found");
  expect_download_failure(server.url("/announced-too-large"), "The example download is unexpectedly large.");
  expect_download_failure(server.url("/empty"), "The example download was empty.");
  expect_download_failure(server.url("/lying"), prefix + "transfer closed with 990 bytes remaining to read");
  expect_download_failure(server.url("/silent-close"), prefix + "Empty reply from server");
  expect_download_failure(server.url("/loop"), prefix + "Maximum (10) redirects followed");
  // The Windows build's libcurl knows HTTP alone: it refuses the redirect already when parsing
  // the address, in its own words.
#ifdef _WIN32
  expect_download_failure(server.url("/ftp"),
                          prefix + "The redirect target URL could not be parsed: Unsupported URL scheme");
#else
  expect_download_failure(server.url("/ftp"),
                          prefix + "Protocol \"ftp\" not supported or disabled in libcurl");
#endif
  expect_download_failure(
      server.url("/hang"),
      prefix + "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
  // An address with an unknown scheme fails before any connection is made.
  expect_download_failure("notascheme://x",
                          prefix + "Protocol \"notascheme\" not supported or disabled in libcurl");
}

TEST_F(DownloadTest, UnannouncedBodyIsCutAtTheSizeLimit) {
  testing::LocalHttpServer server([](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // 100 blocks of 1 MiB make 104857600 bytes, exactly MAX_DOWNLOAD_BYTES as the check below
    // shows; the final "x" is the byte over.
    const std::string block(1 << 20, 'x');
    // One byte more than the limit, unless the client hangs up first.
    for (int i = 0; i < 100; ++i) {
      // send fails once the client has hung up, which ends the handler early.
      if (!connection.send(block)) return;
    }
    connection.send("x");
  });
  std::int64_t last_report = 0;
  expect_failure<ExampleDataError>(
      [&] {
        download_example_archive(destination(), server.url("/big"), [&](const DownloadProgress& progress) {
          last_report = progress.downloaded;
        });
      },
      "The example download exceeded the size limit.");
  EXPECT_EQ(last_report, MAX_DOWNLOAD_BYTES);  // every byte up to the limit was accepted
  EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{});
}

TEST_F(DownloadTest, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  // A certificate made for this test, which the system's authorities do not know.
  const testing::TestCertificate certificate = testing::make_test_certificate();
  testing::LocalHttpServer server(
      [](const testing::SeenRequest&, testing::HttpConnection& connection) {
        connection.send(testing::http_response(200, "OK", "secure package"));
      },
      certificate);
  // The system's authorities do not know the test certificate: refused. (Wine's Schannel
  // leaves the check against the system's authorities undone and accepts it.)
  if (!testing::running_under_wine()) {
    try {
      download_example_archive(destination(), server.url("/p"));
      ADD_FAILURE() << "an unknown certificate was accepted";
    } catch (const ExampleDataError& error) {
      EXPECT_TRUE(std::string(error.what())
                      .starts_with("The example data could not be downloaded: SSL certificate problem"))
          << error.what();
    }
    EXPECT_EQ(listing(destination().parent_path()), std::set<std::string>{});
  }

  const fs::path ca_file = temp_ / "test-ca.pem";
  write_bytes(ca_file, certificate.certificate_pem);
  // With the test certificate's file added as an authority, the same server is accepted.
  detail::set_http_test_overrides({std::nullopt, ca_file});
  download_example_archive(destination(), server.url("/p"));
  EXPECT_EQ(read_bytes(destination()), "secure package");

  // Trusted authority, but a redirect down to plain HTTP: refused.
  testing::LocalHttpServer plain([](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", "insecure package"));
  });
  testing::LocalHttpServer redirecting(
      [&](const testing::SeenRequest&, testing::HttpConnection& connection) {
        connection.send(testing::http_response(302, "Found", "", {"Location: " + plain.url("/p")}));
      },
      certificate);
  expect_failure<ExampleDataError>(
      [&] { download_example_archive(temp_ / "plain.zip", redirecting.url("/p")); },
      "The example data could not be downloaded: Protocol \"http\" not supported or disabled in libcurl");
  // The plain server saw no request: the redirect was refused before it was followed.
  EXPECT_TRUE(plain.requests().empty());

  // Trusted authority, wrong host name: still refused.
  const std::string by_name =
      "https://localhost:" + server.url("").substr(server.url("").rfind(':') + 1) + "/p";
  // The port is taken after the last ':' of the server's address, and localhost is asked for
  // instead, a name the certificate does not carry.
  try {
    download_example_archive(temp_ / "other.zip", by_name);
    ADD_FAILURE() << "a certificate for another host was accepted";
  } catch (const ExampleDataError& error) {
    // The library's own words: OpenSSL's on Linux, Schannel's on Windows.
#ifdef _WIN32
    const std::string refusal =
        "The example data could not be downloaded: schannel: CertGetNameString() "
        "failed to match connection hostname (localhost)";
#else
    const std::string refusal =
        "The example data could not be downloaded: SSL: no alternative certificate subject name matches";
#endif
    EXPECT_TRUE(std::string(error.what()).starts_with(refusal)) << error.what();
  }
}

TEST_F(DownloadTest, DownloadAndInstallLeavesNoArchiveBehind) {
  const std::string package = make_package(sample_files());
  testing::LocalHttpServer server(
      [&](const testing::SeenRequest& request, testing::HttpConnection& connection) {
        if (request.target == "/package") {
          connection.send(testing::http_response(200, "OK", package));
        } else {
          connection.send(testing::http_response(404, "Not Found", ""));
        }
      });
  const fs::path parent = temp_ / "Documents" / "Veltrane";
  const fs::path folder = parent / "Example Data";
  // The source pairs the address with the digest to check in place of the pinned one.
  detail::ExamplePackageSource source{server.url("/package"), sha256_hex(package)};

  // Failures first: nothing appears, not even the folder.
  expect_failure<ExampleDataError>(
      [&] {
        // The 404 stops the run before any folder is made; the wrong digest then fails after
        // downloading, again leaving nothing.
        detail::download_and_install_example_data(folder, false, {}, nullptr,
                                                  {server.url("/gone"), sha256_hex(package)});
      },
      "The example data could not be downloaded: HTTP Error 404: Not Found");
  expect_failure<ExampleDataError>(
      [&] {
        detail::download_and_install_example_data(folder, false, {}, nullptr,
                                                  {source.url, std::string(64, 'e')});
      },
      "The downloaded example package failed its SHA-256 integrity check.");
  // After both failures the parent is absent or empty.
  EXPECT_EQ(listing(parent), std::set<std::string>{});

  int reports = 0;
  const ExampleInstallResult result = detail::download_and_install_example_data(
      folder, false, [&](const DownloadProgress&) { ++reports; }, nullptr, source);
  // The package is smaller than one chunk, so there is a single report.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(result.installed_files, sample_names());
  EXPECT_EQ(listing(parent), std::set<std::string>{"Example Data"});
}

// ---------------------------------------------------------------------------------------
// The committed practice package

const fs::path kCommittedPackage = BRIMVALE_EXAMPLE_PACKAGE;

TEST(CommittedPackage, MatchesThePinnedDigestAndItsManifest) {
  // _sha256_file hashes the file on disk, and the size bound keeps the committed package under 5
  // MiB.
  EXPECT_EQ(_sha256_file(kCommittedPackage), EXAMPLE_ARCHIVE_SHA256);
  EXPECT_LT(fs::file_size(kCommittedPackage), 5u * 1024 * 1024);
  // Without a digest argument the pinned one applies, so this also proves the committed file is
  // the pinned release.
  const ExampleManifest manifest = _validate_archive(kCommittedPackage);
  EXPECT_EQ(manifest.names,
            (std::vector<std::string>{"250809_142310.wav", "250809_153544.wav", "250810_021205.wav",
                                      "250810_103020.wav", "EUDX-practice-DL1XYZ.qtc", "README.txt"}));
}

TEST(CommittedPackage, LogReadsAsTheContestLoggerWroteIt) {
  TempDir temp;
  const fs::path folder = temp / "Example Data";
  // The public form installs with the pinned digest.
  install_example_archive(kCommittedPackage, folder);
  ASSERT_EQ(find_manual_file(folder), folder / "EUDX-practice-DL1XYZ.qtc");
  std::vector<std::string> series;
  std::size_t lines = 0;
  for (const auto& group : parse_manual_file(folder / "EUDX-practice-DL1XYZ.qtc")) {
    // A group without a count shows as -1, and none of the expected entries has it.
    series.push_back(group->partner + " " + group->group + "/" + std::to_string(group->count.value_or(-1)));
    EXPECT_EQ(group->station, "DL1XYZ");
    lines += group->entries.size();
  }
  EXPECT_EQ(series,
            (std::vector<std::string>{"K1ABC 12/10", "VE3XYZ 3/5", "N2XYZ 5/3", "W6XYZ 7/8", "JA1XYZ 21/6"}));
  // The declared counts 10+5+3+8+6 add up to these 32 entries.
  EXPECT_EQ(lines, 32u);
}

TEST_F(DownloadTest, CommittedPackageInstallsFromAServerAndRemovesCleanly) {
  const std::string package = read_bytes(kCommittedPackage);
  testing::LocalHttpServer server([&](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", package));
  });
  const fs::path folder = temp_ / "Documents" / "Veltrane" / "Example Data";
  fs::create_directories(folder);
  write_bytes(folder / "my-own-notes.txt", "73");
  // The pinned digest of the release, only the address is the loopback server's.
  const detail::ExamplePackageSource source{server.url("/downloads/download.php?file=veltrane-examples")};
  std::vector<DownloadProgress> reports;
  // Replace is needed because the folder already exists with the user's file in it.
  const ExampleInstallResult installed = detail::download_and_install_example_data(
      folder, true, [&](const DownloadProgress& progress) { reports.push_back(progress); }, nullptr, source);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().downloaded, static_cast<std::int64_t>(package.size()));
  // The server announces the length, so the last report's total equals the package size.
  EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(installed.installed_files.size(), 6u);
  EXPECT_EQ(listing(folder).size(), 8u);  // six files, the manifest and the user's own
  EXPECT_EQ(listing(folder.parent_path()), std::set<std::string>{"Example Data"});

  const ExampleRemovalResult removed = remove_installed_example_data(folder);
  // Six files plus the manifest, with the manifest last; the user's file keeps the folder in
  // place.
  EXPECT_EQ(removed.removed_files.size(), 7u);
  EXPECT_EQ(removed.removed_files.back(), EXAMPLE_MANIFEST_FILENAME);
  EXPECT_EQ(removed.retained_files, std::vector<std::string>{"my-own-notes.txt"});
  EXPECT_EQ(read_bytes(folder / "my-own-notes.txt"), "73");
}

}  // namespace
}  // namespace brimvale
