// Hostile and broken inputs, one table: each case sets up a working folder, runs the program's
// entry point for that kind of file, and expects the exact message (or a successful read) and
// a folder that is exactly as it was before.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <functional>
#include <map>

#include "brimvale/audio/wav.h"
#include "brimvale/discovery/discovery.h"
#include "brimvale/example_data/example_data.h"
#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/updates/updates.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/sound_file_path.h"
#include "brimvale/util/text.h"
#include "tests/example_data/test_zip.h"
#include "tests/hardening/saves.h"
#include "tests/support/temp_dir.h"

namespace brimvale::hardening {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::read_bytes;
using brimvale::testing::TempDir;
using brimvale::testing::write_bytes;

// Recording name in the date_time form that the filename cases below rename into invalid dates.
constexpr std::string_view kRecording = "240810_142000.wav";

// Appends `value` little-endian, low byte first: put(out, 0x1234, 2) appends 0x34 then 0x12.
void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A RIFF WAVE header with one fmt chunk and the start of a data chunk of `declared` bytes.
std::string wav_header(int format_tag, int bits, uint32_t declared, int channels = 1, int rate = 8000) {
  // Bytes per sample frame, with bits rounded up to whole bytes: 40-bit mono gives 5.
  const int block_align = channels * ((bits + 7) / 8);
  std::string out = "RIFF";
  // The RIFF size counts everything after its own field: "WAVE" (4) + fmt chunk (24) + data chunk
  // header (8) = 36, plus the declared data; the whole header is 44 bytes.
  put(out, 36 + uint64_t(declared), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, format_tag, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  // Byte rate: 8000 Hz with a 2-byte frame gives 16000.
  put(out, uint64_t(rate) * block_align, 4);
  put(out, block_align, 2);
  put(out, bits, 2);
  out += "data";
  put(out, declared, 4);
  return out;
}

// Writes 4096 samples of value 1000 through libsndfile in `format` to a scratch file and returns
// its bytes, so the reader sees a real encoder's layout.
std::string encoded_wav(const fs::path& scratch, int format) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = brimvale::open_sound_file(scratch, SFM_WRITE, &info);
  std::vector<short> samples(4096, 1000);
  sf_write_short(file, samples.data(), sf_count_t(samples.size()));
  sf_close(file);
  return read_bytes(scratch);
}

// A file of `size` bytes that starts with `head` and holds no data blocks after it.
void write_sparse(const fs::path& path, std::string_view head, uintmax_t size) {
  write_bytes(path, head);
  fs::resize_file(path, size);
}

// Every entry below `folder`: its bytes (a digest for large files), or its size and time for
// sparse giants, so that a case can prove it changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // The iterator does not follow links, so a link is recorded by its target text and the file it
  // points to is visited only if it also lies below `folder`.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      files[name] = "<dir>";
    } else if (entry.file_size() > (16u << 20)) {
      const auto times = file_times(entry.path());
      files[name] = std::to_string(entry.file_size()) + " " + std::to_string(times ? times->modified_ns : -1);
    } else {
      files[name] = sha256_file_hex(entry.path());
    }
  }
  return files;
}

struct Case {
  std::string name;
  std::function<void(const fs::path& folder)> setup;
  std::function<void(const fs::path& folder)> action;
  // An expected text ending in ": " is matched as a prefix; any other text, including empty, must
  // match exactly.
  std::string expected;  // the failure's message, or empty when the input must be read
};

// The analysis reads a recording.
void read_recording(const fs::path& folder) { _read_pcm(folder / kRecording); }

void load_bundle(const fs::path& folder) { load_result_bundle(folder); }

// The window (and veltrane-cli) loads the results and plays the rows' recordings.
void load_and_play(const fs::path& folder) {
  // Resolving each group's filename is where a recording path leading out of the folder is
  // refused.
  for (const auto& group : load_result_bundle(folder).groups) resolve_wav_path(folder, group->filename);
}

void scan(const fs::path& folder) { scan_working_folder(folder); }

// The contest log must still be read with its three QTC lines.
std::function<void(const fs::path&)> log_reads(std::string bytes) {
  // contest.log is removed so that the bytes written as contest.qtc are the log the scan finds.
  return [bytes](const fs::path& folder) {
    fs::remove(folder / "contest.log");
    write_bytes(folder / "contest.qtc", bytes);
  };
}
void three_lines_read(const fs::path& folder) {
  const FolderInfo info = scan_working_folder(folder);
  // The counts go into the message so that a mismatch shows what was read instead of the expected
  // empty message.
  if (info.manual_header_count != 1)
    throw std::runtime_error("groups: " + std::to_string(info.manual_header_count));
  const auto bundle = load_result_bundle(folder);
  if (bundle.review_rows().size() != 3)
    throw std::runtime_error("rows: " + std::to_string(bundle.review_rows().size()));
}

constexpr std::string_view kLine1 = "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056";
constexpr std::string_view kLine2 = "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123";
constexpr std::string_view kLine3 = "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045";

// Joins the parts with no separator; callers put the line ends in themselves so that each case can
// choose them.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

std::function<void(const fs::path&)> review_file(std::string bytes) {
  return [bytes](const fs::path& folder) { write_bytes(folder / "qtc_review.json", bytes); };
}

std::string record_json(std::string_view fields) {
  // Wraps review entries in a document of format version 4, the version the loader accepts.
  return R"({"format_version": 4, "reviews": [)" + std::string(fields) + "]}";
}

std::function<void(const fs::path&)> archive(std::function<std::string()> bytes) {
  // The bytes are built only when the case's setup runs, inside that case's own folder.
  return [bytes](const fs::path& folder) { write_bytes(folder / "package.zip", bytes()); };
}

// Installation with the archive's own digest, so that its content is what is refused.
void install_own_digest(const fs::path& folder) {
  const fs::path zip = folder / "package.zip";
  // Passing the archive's own SHA-256 makes the digest check pass, so only the package's content
  // can cause the refusal.
  detail::install_example_archive(zip, folder / "Example Data", false, sha256_hex(read_bytes(zip)));
}

std::string package_with(std::vector<testing::ZipEntry> extra, bool with_manifest = true) {
  const std::vector<testing::PackageFile> files = {{"a.wav", "audio", "RIFF"}, {"b.qtc", "qtc", "QTC:"}};
  std::vector<testing::ZipEntry> entries;
  // Every package holds the two listed files and, by default, the manifest describing them;
  // `extra` entries are added after these and are not in the manifest.
  for (const auto& file : files) entries.push_back({file.name, file.content});
  if (with_manifest)
    entries.push_back({std::string(EXAMPLE_MANIFEST_FILENAME), testing::make_manifest(files)});
  for (auto& entry : extra) entries.push_back(std::move(entry));
  return testing::make_zip(entries);
}

// A deflated package whose audio file unpacks to more than the download limit.
std::string package_with_giant_entry(const fs::path& scratch) {
  // One byte over MAX_DOWNLOAD_BYTES, all zeros.
  const std::string giant(static_cast<size_t>(MAX_DOWNLOAD_BYTES) + 1, '\0');
  const std::vector<testing::PackageFile> files = {{"a.wav", "audio", giant}, {"b.qtc", "qtc", "QTC:"}};
  const std::string manifest = testing::make_manifest(files);
  const fs::path path = scratch / "giant.zip";
  int error = 0;
  zip_t* zip = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  auto add = [&](const char* name, const std::string& bytes) {
    // libzip reads these buffers only at zip_close, so `giant`, `files` and `manifest` must stay
    // alive until then; all of them do.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    zip_file_add(zip, name, source, ZIP_FL_OVERWRITE);
  };
  add("a.wav", giant);
  add("b.qtc", files[1].content);
  add("veltrane-example.json", manifest);
  zip_close(zip);
  return read_bytes(path);
}

// The update check reads the document from the network and writes nothing.
std::function<void(const fs::path&)> update_document(std::string bytes) {
  // The folder is ignored: the document is only parsed.
  return [bytes](const fs::path&) { _parse_update_info(bytes); };
}
// Setup for cases that need no change to the working folder.
void nothing(const fs::path&) {}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One working folder is prepared for the whole suite; each case works on a copy of it.
    base_ = new TempDir;
    prepare_working_folder(base_->path() / "wae");
    fs::remove_all(base_->path() / "wae.template");
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  static TempDir* base_;
};
TempDir* BadInput::base_ = nullptr;

TEST_F(BadInput, EveryCaseGivesItsMessageAndChangesNothing) {
  // Ten million characters, far beyond the 65536-character line limit; the case below captures it
  // by reference, which is valid while `cases` lives.
  const std::string long_line(10'000'000, 'x');
  const std::vector<Case> cases = {
      // Recordings.
      {"truncated WAV",
       [](auto& f) { write_bytes(f / kRecording, wav_header(1, 16, 1000) + std::string(10, '\1')); },
       read_recording,
       "Cannot read WAV file 240810_142000.wav: the file is truncated (10 of 1000 data bytes present)"},
      {"header-only WAV", [](auto& f) { write_bytes(f / kRecording, wav_header(1, 16, 0).substr(0, 36)); },
       read_recording, "Cannot read WAV file 240810_142000.wav: "},
      {"odd-width WAV",
       [](auto& f) { write_bytes(f / kRecording, wav_header(1, 40, 10) + std::string(10, '\1')); },
       read_recording, "Unsupported sample width: 40 bit"},
      {"float WAV",
       [](auto& f) {
         write_bytes(f / kRecording, encoded_wav(f / "../float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT));
       },
       read_recording,
       "Cannot read WAV file 240810_142000.wav: 32-bit float samples is not supported, only integer PCM"},
      {"ADPCM WAV",
       [](auto& f) {
         write_bytes(f / kRecording, encoded_wav(f / "../adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM));
       },
       read_recording,
       "Cannot read WAV file 240810_142000.wav: IMA ADPCM compression is not supported, only integer PCM"},
      {"WAV with a 4 GiB data chunk",
       [](auto& f) {
         // The file is sized to the full declared length, so it is not truncated but too long:
         // 0xFFFFFFF0 bytes of 16-bit mono are 2147483640 frames.
         write_sparse(f / kRecording, wav_header(1, 16, 0xFFFFFFF0u), 44 + uint64_t(0xFFFFFFF0u));
       },
       read_recording,
       "Cannot read WAV file 240810_142000.wav: the recording is too long (2147483640 sample frames, 4473 "
       "minutes at 8000 Hz; at most 268435456 sample frames are analysed)"},
      {"WAV name with month 13", [](auto& f) { fs::rename(f / kRecording, f / "241301_120000.wav"); }, scan,
       "Invalid date or time in WAV filename 241301_120000.wav: "},
      {"WAV name with 31 April", [](auto& f) { fs::rename(f / kRecording, f / "240431_120000.wav"); }, scan,
       "Invalid date or time in WAV filename 240431_120000.wav: "},
      {"WAV name with hour 24", [](auto& f) { fs::rename(f / kRecording, f / "240810_240000.wav"); }, scan,
       "Invalid date or time in WAV filename 240810_240000.wav: "},

      // Contest logs.
      {"log with a byte-order mark",
       log_reads(lines({"\xEF\xBB\xBF", kLine1, "\n", kLine2, "\n", kLine3, "\n"})), three_lines_read, ""},
      {"log with NUL bytes where a crash cut it",
       log_reads(lines({kLine1, "\n", kLine2, "\n", kLine3, "\n", std::string(5000, '\0')})),
       three_lines_read, ""},
      {"log with CR line ends", log_reads(lines({kLine1, "\r", kLine2, "\r", kLine3, "\r"})),
       three_lines_read, ""},
      {"log with mixed line ends", log_reads(lines({kLine1, "\r\n", kLine2, "\n", kLine3, "\r"})),
       three_lines_read, ""},
      {"log with invalid UTF-8 outside the QTC lines",
       log_reads(lines({"SOAPBOX: \xC3\x28\xFF\n", kLine1, "\n", kLine2, "\n", kLine3, "\n"})),
       three_lines_read, ""},
      {"log with invalid UTF-8 in a QTC line",
       [](auto& f) {
         write_bytes(f / "contest.log", lines({kLine1, "\n",
                                               "QTC: 14 CW 2024-08-10 14\xFF"
                                               "1 x\n"}));
       },
       scan,
       "The contest log contest.log cannot be read: Unrecognized QTC format on line 2: QTC: 14 CW 2024-08-10 "
       "14\xEF\xBF\xBD"
       "1 x"},
      {"log with a 10 MB line",
       [&](auto& f) {
         write_bytes(f / "contest.log", lines({kLine1, "\n", "SOAPBOX: ", long_line, "\n"}));
       },
       scan, "The contest log contest.log has a line longer than 65536 characters (line 2); it is not read."},
      {"log of 100 MiB",
       [](auto& f) {
         // 100 MiB, over the 64 MiB that are read.
         write_sparse(f / "contest.log", lines({kLine1, "\n"}), 100u << 20);
       },
       scan, "The contest log contest.log is too large (100 MiB; at most 64 MiB are read)."},

      // Review files.
      {"review file of another version", review_file(R"({"format_version": 5, "reviews": []})"), load_bundle,
       "Unsupported qtc_review.json format."},
      {"review file with a row twice",
       review_file(record_json(R"({"row_id": "x", "qtc_index": 1, "note": "first"},)"
                               R"({"row_id": "x", "qtc_index": 1, "note": "second"})")),
       [](auto& f) {
         const auto bundle = load_result_bundle(f);
         // Both entries name the same row, which is not in the results; only the second copy may
         // be kept, as an unmatched review.
         if (bundle.unmatched_reviews.size() != 1 || bundle.unmatched_reviews[0].note != "second")
           throw std::runtime_error("not the last copy of the row");
       },
       ""},
      {"review file with a text index", review_file(record_json(R"({"row_id": "x", "qtc_index": "one"})")),
       load_bundle,
       "The review file qtc_review.json cannot be used: Invalid value of \"qtc_index\" in review entry."},
      {"review file with a number as status",
       review_file(record_json(R"({"row_id": "x", "qtc_index": 1, "status": 5})")), load_bundle,
       "The review file qtc_review.json cannot be used: Unknown review status in review file: 5"},
      {"review file with an object as list", review_file(R"({"format_version": 4, "reviews": {}})"),
       load_bundle, "Invalid qtc_review.json structure."},
      {"review file with invalid UTF-8",
       review_file(record_json("{\"row_id\": \"x\", \"qtc_index\": 1, \"note\": \"\xC3\x28\"}")), load_bundle,
       "qtc_review.json is not valid UTF-8 text."},
      {"review file of 1 GiB", [](auto& f) { write_sparse(f / "qtc_review.json", "{", 1u << 30); },
       load_bundle, "The review file qtc_review.json is too large (1 GiB; at most 64 MiB are read)."},
      {"review file cut short", review_file(record_json(R"({"row_id": "x", "qtc_in)").substr(0, 60)),
       load_bundle,
       "The review file qtc_review.json cannot be used: Unterminated string: line 1 column 60 (char 59)"},

      // Result folders.
      {"result folder without group and decode file",
       [](auto& f) {
         fs::remove(f / "qtc_groups.csv");
         fs::remove(f / "qtc_decode.json");
       },
       load_bundle, "No valid result files were found in the working folder."},
      {"result folder without comparison file", [](auto& f) { fs::remove(f / "qtc_compare.csv"); },
       load_bundle, ""},
      {"decode file cut short",
       [](auto& f) { fs::resize_file(f / "qtc_decode.json", fs::file_size(f / "qtc_decode.json") / 2); },
       load_bundle, "The result file qtc_decode.json is damaged: "},
      {"decode file that is a link out of the folder",
       [](auto& f) {
         // The real file moves next to the working folder and a link takes its place, so the
         // target is outside the folder but inside the snapshot.
         fs::rename(f / "qtc_decode.json", f / ".." / "elsewhere.json");
         fs::create_symlink(f / ".." / "elsewhere.json", f / "qtc_decode.json");
       },
       load_bundle,
       "The result file qtc_decode.json is a link to a file outside the working folder; it is not read."},
      {"review file that is a link out of the folder",
       [](auto& f) {
         fs::rename(f / "qtc_review.json", f / ".." / "elsewhere.json");
         fs::create_symlink(f / ".." / "elsewhere.json", f / "qtc_review.json");
       },
       load_bundle,
       "The review file qtc_review.json is a link to a file outside the working folder; it is not read."},
      {"group file naming a recording with ../",
       [](auto& f) {
         const std::string groups = read_bytes(f / "qtc_groups.csv");
         std::string changed = groups;
         // Each match of the 19-character ",240810_142000.wav," gains "../"; the replacement holds
         // no new match, so the loop ends.
         for (size_t at; (at = changed.find(",240810_142000.wav,")) != std::string::npos;)
           changed.replace(at, 19, ",../240810_142000.wav,");
         write_bytes(f / "qtc_groups.csv", changed);
       },
       load_and_play, "WAV file not found: ../240810_142000.wav"},
      {"comparison file of 300 MiB",
       [](auto& f) { write_sparse(f / "qtc_compare.csv", "filename\r\n", 300u << 20); }, load_bundle,
       "The result file qtc_compare.csv is too large (300 MiB; at most 256 MiB are read)."},

      // Practice packages.
      {"package with a parent step", archive([] {
         // An entry that would unpack into the parent of the target folder.
         return package_with({{"../evil.txt", "x"}});
       }),
       install_own_digest, "Unsafe path in the example package: '../evil.txt'"},
      {"package with an absolute name", archive([] {
         return package_with({{"/etc/evil", "x"}});
       }),
       install_own_digest, "Unsafe path in the example package: '/etc/evil'"},
      {"package with a name twice", archive([] {
         // A second "a.wav" next to the one the package already holds.
         return package_with({{"a.wav", "RIFF"}});
       }),
       install_own_digest, "The example package contains duplicate archive entries."},
      {"package with a file larger than the download",
       [](auto& f) { write_bytes(f / "package.zip", package_with_giant_entry(f / "..")); },
       install_own_digest, "The example package contains a file that is too large: a.wav"},
      {"package with another digest", archive([] { return package_with({}); }),
       [](auto& f) { install_example_archive(f / "package.zip", f / "Example Data"); },
       "The downloaded example package failed its SHA-256 integrity check."},

      // Update documents.
      {"update document with a number as version", nothing,
       update_document(R"({"version": 2, "download_page": ")" + std::string(OFFICIAL_DOWNLOAD_PAGE) + "\"}"),
       "The update information does not contain a version number."},
      {"update document with a list", nothing, update_document("[\"1.6.0\"]"),
       "The update information has an invalid format."},
      {"update document with null as date", nothing,
       update_document(R"({"version": "1.6.0", "download_page": ")" + std::string(OFFICIAL_DOWNLOAD_PAGE) +
                       R"(", "published": null})"),
       "The update publication date is invalid."},
      {"update document with a page on another host", nothing,
       update_document(
           R"({"version": "1.6.0", "download_page": "https://evil.example/downloads/veltrane/"})"),
       "The update information contains an unexpected download page."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Linux only: the Windows build's C++ library can neither make nor recognise a symbolic
    // link (symlink_status is status there), and Windows lets only privileged accounts make one.
    if (c.name.ends_with("a link out of the folder")) {
      std::printf("[ skipped  ] %s: no symbolic links on this system\n", c.name.c_str());
      continue;
    }
#endif
    // A fresh temporary folder per case, with its own copy of the prepared working folder, so no
    // case sees another's changes.
    TempDir dir;
    const fs::path folder = dir / "wae";
    fs::copy(base_->path() / "wae", folder, fs::copy_options::recursive);
    c.setup(folder);
    // The snapshot is taken after setup and covers the whole temporary folder, so files written
    // beside the working folder also count as changes.
    const auto before = snapshot(dir.path());
    std::string message;
    try {
      c.action(folder);
    } catch (const std::exception& error) {
      message = error.what();
    }
    // For example "Cannot read WAV file 240810_142000.wav: " only has to start the message,
    // because libsndfile's text follows it.
    if (c.expected.empty() || !c.expected.ends_with(": ")) {
      EXPECT_EQ(message, c.expected);
    } else {
      // The library's or the parser's own detail follows the part that is ours.
      EXPECT_TRUE(message.starts_with(c.expected)) << message;
    }
    // Whether or not the action failed, it must leave every file, link and folder as it found
    // them.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

}  // namespace
}  // namespace brimvale::hardening
