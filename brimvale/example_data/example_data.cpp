/*
 * Fetches a pinned example package (a ZIP), verifies it, installs its declared files into a
 * folder, and can remove them again later. download_and_install_example_data reserves a temporary
 * archive name next to the target. download_example_archive streams into a ".part" file and
 * renames it only when the download is complete. install_example_archive then validates the
 * package in this order: the whole-file SHA-256, the entry names, the manifest, and each file's
 * hash. install_validated unpacks into a staging folder beside the target and renames or moves the
 * files into place. remove_installed_example_data reads the installed manifest, takes the folder
 * lock, deletes the listed files, and deletes the folder only when nothing else is left in it.
 */
#include "brimvale/example_data/example_data.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "brimvale/example_data/http_stream.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/folder_lock.h"
#include "brimvale/util/platform.h"
#include "brimvale/util/sha256.h"
#include "brimvale/util/unicode.h"
#include "brimvale/util/user_folders.h"
#include "brimvale/version/version.h"

namespace brimvale {
namespace fs = std::filesystem;

namespace {

constexpr long kDownloadTimeoutSec = 60;
// A manifest lists a handful of files; a far larger one is not read.
constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;
constexpr const char* kNotZipMessage = "The downloaded example package is not a valid ZIP archive.";

// std::filesystem returns the UTF-8 form as char8_t text, so it is copied byte by byte into a
// plain string for messages.
std::string path_text(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The inverse of path_text: the bytes are taken as UTF-8.
fs::path path_from_text(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// "a/b/" names the folder "a/b"; without this its parent would be the folder itself.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Used in messages so that an empty or space-padded name stays visible.
std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

// Only the last extension counts, ASCII letters only lower-cased: "x.tar.WAV" gives ".wav", and a
// name without a dot gives "".
std::string last_extension_lower(std::string_view name) {
  const auto text = path_from_text(name).extension().u8string();
  return ascii_lower(std::string(text.begin(), text.end()));
}

// Runs a clean-up step when the scope ends, however it ends.
template <typename F>
class Finally {
 public:
  explicit Finally(F action) : action_(std::move(action)) {}
  // The action runs even during stack unwinding, so it must not throw; the lambdas used here pass
  // error_code arguments for that reason.
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F action_;
};

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  // One generator per thread, seeded once from random_device.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // sizeof counts the terminating NUL, so the -2 makes 36 the last index: 37 symbols, eight of
  // them per suffix.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(generator)];
  return suffix;
}

// A new folder `prefix` + unique part inside `parent`; mkdir itself guarantees uniqueness.
fs::path create_unique_folder(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = parent / (std::string(prefix) + random_suffix());
    // create_directory returns false when the name already exists, which means another try; any
    // other failure throws filesystem_error. Giving up after 100 attempts avoids an endless loop.
    if (fs::create_directory(candidate)) return candidate;
  }
  throw IoError("No unique folder name is free in " + path_text(parent));
}

// Reserves a unique file name by creating the file exclusively, then deletes it again.
fs::path reserve_unique_file_name(const fs::path& parent, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = parent / (std::string(prefix) + random_suffix() + std::string(suffix));
    // Only EEXIST means a name collision and leads to another try; any other error stops at once
    // with its reason.
    std::FILE* file = create_new_file(candidate);
    if (file != nullptr) {
      std::fclose(file);
      // Only the name is kept; the empty file is deleted right away and the download writes the
      // file later under this name.
      fs::remove(candidate);
      return candidate;
    }
    if (errno != EEXIST) {
      throw IoError("Cannot create " + path_text(candidate) + ": " + std::strerror(errno));
    }
  }
  throw IoError("No unique file name is free in " + path_text(parent));
}

// An invalid archive, a failed CRC test or a missing entry while reading a ZIP file.
class ZipFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declared noreturn so that callers may use it where a value would otherwise be needed.
[[noreturn]] void throw_too_large(const std::string& name) {
  throw ExampleDataError("The example package contains a file that is too large: " + name);
}

// Owns a read-only libzip handle for its whole lifetime. zip_discard closes the handle without
// writing anything back. Copies are deleted because two owners would free the same handle.
class ZipReader {
 public:
  explicit ZipReader(const fs::path& path) {
    int error = 0;
    // libzip takes the name as UTF-8 on Windows (and as the bytes it is elsewhere).
    archive_ = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_RDONLY, &error);
    // libzip's error code is dropped: every open failure becomes ZipFailure, which callers report
    // as "not a valid ZIP".
    if (archive_ == nullptr) throw ZipFailure("cannot open");
  }
  ~ZipReader() { zip_discard(archive_); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<std::string> names() const {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    // A negative count means libzip could not produce the entry list.
    if (count < 0) throw ZipFailure("no entry list");
    std::vector<std::string> result;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      if (name == nullptr) throw ZipFailure("unnamed entry");
      result.emplace_back(name);
    }
    return result;
  }

  // The uncompressed content of the entry with exactly this name; the CRC is checked.
  // A file larger than the whole download can only come from a compressed bomb: it is refused
  // by its declared size before it is unpacked, and by its real size while it is read.
  std::string read(const std::string& name) const {
    // Flags 0 compare the full stored name, case included, so only a name exactly as the manifest
    // lists it is found.
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0) throw ZipFailure("entry not found");
    zip_stat_t info;
    zip_stat_init(&info);
    // This early check applies only when stat succeeds and reports a size; otherwise the running
    // total in the read loop still enforces the limit.
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &info) == 0 &&
        (info.valid & ZIP_STAT_SIZE) && info.size > static_cast<zip_uint64_t>(MAX_DOWNLOAD_BYTES))
      throw_too_large(name);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) throw ZipFailure("cannot open entry");
    std::string content;
    char block[65536];
    bool failed = false;
    bool too_large = false;
    for (;;) {
      const zip_int64_t got = zip_fread(file, block, sizeof block);
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      // The limit is checked before appending, so content never grows past MAX_DOWNLOAD_BYTES.
      if (content.size() + static_cast<std::size_t>(got) > static_cast<std::size_t>(MAX_DOWNLOAD_BYTES)) {
        too_large = true;
        break;
      }
      content.append(block, static_cast<std::size_t>(got));
    }
    // The entry is closed before any throw. The size error wins over a read or close failure, and
    // a failed close also counts as a failed read.
    const bool closed = zip_fclose(file) == 0;
    if (too_large) throw_too_large(name);
    if (!closed || failed) throw ZipFailure("cannot read entry");
    return content;
  }

 private:
  zip_t* archive_ = nullptr;
};

void write_whole_file(const fs::path& path, std::string_view bytes) {
  std::FILE* file = open_file(path, "wb");
  if (file == nullptr) throw IoError("Cannot write " + path_text(path) + ": " + std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // errno is saved straight after fwrite because fclose may overwrite it. The message uses
  // fwrite's errno for a short write and fclose's otherwise.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    throw IoError("Cannot write " + path_text(path) + ": " + std::strerror(written ? errno : write_errno));
  }
}

// Moves an installed file from staging over its namesake in the target folder. A move keeps
// the staged file's modification time and on one drive replaces the old file in one step; onto
// another drive (the folder a link to one) it is a copy.
void move_over(const fs::path& from, const fs::path& to) {
  if (const int error = move_file(from, to); error != 0) {
    // The errno-style code is wrapped as filesystem_error so that install_example_archive reports
    // it as an IoError.
    throw fs::filesystem_error("cannot move file", from, to, std::error_code(error, std::generic_category()));
  }
}

std::vector<std::string> with_manifest(std::vector<std::string> names) {
  // The manifest is appended last, so it is unpacked and moved into place only after every
  // declared file.
  names.emplace_back(EXAMPLE_MANIFEST_FILENAME);
  return names;
}

// Expects a manifest produced by validate_archive for this same archive.
ExampleInstallResult install_validated(const fs::path& archive_path, const fs::path& target, bool replace,
                                       const ExampleManifest& manifest) {
  const fs::path folder = without_trailing_separator(target);
  // Without replace, an existing folder is refused before anything is written.
  if (fs::exists(folder) && !replace) {
    throw ExampleFolderExistsError("The example data folder already exists: " + path_text(folder));
  }
  // Staging sits in the target's parent, so the final rename or move stays on the same drive
  // unless the target is a link elsewhere.
  const fs::path parent = fs::absolute(folder).parent_path();
  fs::create_directories(parent);
  const fs::path staging = create_unique_folder(parent, "example-data-");
  // Removes staging on every exit. After a successful rename the path no longer exists; after
  // moves it is an empty folder. Errors are ignored.
  Finally remove_staging([&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  });

  const std::vector<std::string> files = with_manifest(manifest.names);
  {
    // Wrapped in optional so that a failure in the constructor is caught by the same handler; the
    // inner scope closes the archive before any file is moved.
    std::optional<ZipReader> archive;
    try {
      archive.emplace(archive_path);
      // Every name has passed _safe_member_name as a single component, so each write stays inside
      // staging.
      for (const auto& name : files) write_whole_file(staging / path_from_text(name), archive->read(name));
    } catch (const ZipFailure&) {
      throw ExampleDataError(kNotZipMessage);
    }
  }

  // An existing folder receives the files one by one over their namesakes and keeps its other
  // files; a new folder is the staging folder renamed as a whole.
  if (fs::exists(folder)) {
    if (!fs::is_directory(folder)) {
      throw IoError("The example data path is not a folder: " + path_text(folder));
    }
    for (const auto& name : files) {
      move_over(staging / path_from_text(name), folder / path_from_text(name));
    }
  } else {
    fs::rename(staging, folder);
  }
  // canonical resolves links and relative parts. The listed names exclude the manifest itself.
  return ExampleInstallResult{fs::canonical(folder), manifest.names};
}

// The "name" of a file declaration after the safe-name rule; a missing name is empty, a
// name that is not text is taken in its JSON form (and then fails a later check).
std::string declared_name(const Json& item) {
  // "./a.wav" becomes "a.wav", while "sub\\a.wav" or a missing name throws the unsafe-path error.
  const auto raw_name = item.find("name");
  std::string name;
  if (raw_name != item.end()) {
    name = raw_name->is_string() ? raw_name->get<std::string>() : json_dump_compact(*raw_name);
  }
  return _safe_member_name(name);
}

}  // namespace

// The folder is home/Documents/Veltrane/Example Data; when no home folder can be found, nothing is
// guessed.
fs::path default_example_data_folder() {
  const auto home = home_folder();
  if (!home) throw ExampleDataError("The home folder could not be determined.");
  return *home / "Documents" / "Veltrane" / "Example Data";
}

std::string _sha256_file(const fs::path& path) { return sha256_file_hex(path); }

// Backslashes count as separators, and empty and "." parts are dropped. Exactly one part must
// remain, it must not be "..", and the name must not start with a slash. "a//" gives "a", while
// "a/b", "/a", "" and "a/./b" throw.
std::string _safe_member_name(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets the loop handle the piece after the last slash, and std::min turns npos into the
  // text's end; start then becomes size+1, which ends the loop.
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    std::string part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (text.starts_with('/') || parts.size() != 1 || parts.front() == "..") {
    throw ExampleDataError("Unsafe path in the example package: " + single_quoted(name));
  }
  return parts.front();
}

ExampleManifest _validate_manifest(std::string_view raw) {
  Json manifest;
  try {
    // Raw text that utf8_sanitize would change is refused before it reaches the JSON parser.
    if (utf8_sanitize(raw) != raw) throw FormatError("not UTF-8");
    manifest = json_parse(raw);
  } catch (const ValueError&) {
    throw ExampleDataError("The example package manifest is unreadable.");
  }
  // find is called only on an object; anything else yields end() and so counts as unsupported.
  const auto format = manifest.is_object() ? manifest.find("format_version") : manifest.end();
  const bool supported =
      format != manifest.end() && format->is_number() && format->get<double>() == EXAMPLE_FORMAT_VERSION;
  if (!manifest.is_object() || !supported) {
    throw ExampleDataError("The example package format is not supported.");
  }
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) {
    throw ExampleDataError("The example package does not declare any files.");
  }

  std::vector<std::string> names;
  int audio_files = 0;
  int qtc_files = 0;
  // Each declaration must be an object with a safe name, a known role and a 64-character sha256
  // string. Only the length is checked here; validate_archive compares the hex value itself.
  for (const Json& item : *files) {
    if (!item.is_object()) {
      throw ExampleDataError("The example package contains an invalid file declaration.");
    }
    std::string name = declared_name(item);

    const auto role_field = item.find("role");
    const std::string role =
        role_field != item.end() && role_field->is_string() ? role_field->get<std::string>() : "";
    // "documentation" has no extension rule, while audio must end in .wav and qtc in .qtc.
    if (role != "qtc" && role != "audio" && role != "documentation") {
      // The message shows "(missing)", the quoted text, or the JSON form of a value that is not a
      // string.
      const std::string shown = role_field == item.end()  ? "(missing)"
                                : role_field->is_string() ? single_quoted(role)
                                                          : json_dump_compact(*role_field);
      throw ExampleDataError("Unsupported example file role: " + shown);
    }
    const auto checksum = item.find("sha256");
    if (checksum == item.end() || !checksum->is_string() || utf8_length(checksum->get<std::string>()) != 64) {
      throw ExampleDataError("Invalid checksum for " + name + ".");
    }
    if (role == "audio") {
      ++audio_files;
      if (last_extension_lower(name) != ".wav") {
        throw ExampleDataError("Invalid audio filename in the example package: " + name);
      }
    } else if (role == "qtc") {
      ++qtc_files;
      if (last_extension_lower(name) != ".qtc") {
        throw ExampleDataError("Invalid QTC filename in the example package: " + name);
      }
    }
    // Names are compared after normalisation, so "a.wav" and "./a.wav" count as duplicates.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      throw ExampleDataError("Duplicate filename in the example package: " + name);
    }
    names.push_back(std::move(name));
  }
  // A package needs at least one audio file and exactly one QTC file.
  if (audio_files < 1 || qtc_files != 1) {
    throw ExampleDataError("The example package must contain WAV files and one QTC file.");
  }
  // The parsed JSON is kept so that validate_archive can look up each file's declared hash.
  return ExampleManifest{std::move(manifest), std::move(names)};
}

ExampleManifest _validate_archive(const fs::path& path) {
  return detail::validate_archive(path, EXAMPLE_ARCHIVE_SHA256);
}

ExampleManifest detail::validate_archive(const fs::path& path, std::string_view expected_sha256) {
  try {
    // Nothing of the file is interpreted before it is known to be the pinned package.
    if (_sha256_file(path) != expected_sha256) {
      throw ExampleDataError("The downloaded example package failed its SHA-256 integrity check.");
    }
    const ZipReader archive(path);
    std::set<std::string> entry_names;
    for (const auto& raw_name : archive.names()) {
      // Entry names are normalised by the same rule as declared names; an unsafe entry throws
      // here, and two entries that normalise alike are refused.
      if (!entry_names.insert(_safe_member_name(raw_name)).second) {
        throw ExampleDataError("The example package contains duplicate archive entries.");
      }
    }
    const std::string manifest_name(EXAMPLE_MANIFEST_FILENAME);
    if (!entry_names.contains(manifest_name)) {
      throw ExampleDataError("The example package manifest is missing.");
    }
    ExampleManifest manifest = _validate_manifest(archive.read(manifest_name));
    std::set<std::string> expected(manifest.names.begin(), manifest.names.end());
    expected.insert(manifest_name);
    // The sets must be equal: every declared file plus the manifest must be present, and nothing
    // else.
    if (expected != entry_names) {
      throw ExampleDataError("The example package contains undeclared or missing files.");
    }
    for (const auto& name : manifest.names) {
      std::string declared;
      // The declaration is found by normalising each name again; names are unique, so the first
      // match is the only one.
      for (const Json& item : manifest.manifest["files"]) {
        if (declared_name(item) == name) {
          declared = item["sha256"].get<std::string>();
          break;
        }
      }
      // Each entry is read in full (bounded by MAX_DOWNLOAD_BYTES) and hashed; the declared hash
      // is lower-cased first, so upper-case hex in the manifest is accepted.
      if (sha256_hex(archive.read(name)) != ascii_lower(declared)) {
        throw ExampleDataError("The integrity check failed for " + name + ".");
      }
    }
    return manifest;
  } catch (const ZipFailure&) {
    throw ExampleDataError(kNotZipMessage);
  } catch (const IoError&) {
    throw ExampleDataError(kNotZipMessage);
  } catch (const fs::filesystem_error&) {
    throw ExampleDataError(kNotZipMessage);
  }
}

fs::path download_example_archive(const fs::path& destination, std::string_view url,
                                  const DownloadProgressCallback& progress,
                                  const std::atomic<bool>* cancel_event) {
  // Data goes into destination + ".part", which is renamed only after a complete, non-empty
  // download.
  fs::path part = destination;
  part += ".part";

  std::FILE* part_file = nullptr;
  // Closes and deletes the partial file; every handler calls it, and it tolerates an already
  // closed file.
  auto discard_part = [&] {
    if (part_file != nullptr) std::fclose(part_file);
    part_file = nullptr;
    std::error_code ignored_error;
    fs::remove(part, ignored_error);
  };
  auto transport_failure = [](const std::string& detail) {
    return ExampleDataError("The example data could not be downloaded: " + detail);
  };

  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    // A stale ".part" from an earlier run is deleted first.
    fs::remove(part);

    detail::HttpRequest request;
    request.url = std::string(url);
    request.headers.push_back("User-Agent: " + std::string(APP_NAME) + "/" + std::string(VERSION));
    request.timeout_sec = kDownloadTimeoutSec;
    request.cancel_event = cancel_event;
    detail::HttpResponseStream response(request);

    std::optional<std::int64_t> total;
    // The announced length is clamped to MAX+1, so the conversion cannot overflow and an oversized
    // announcement is still refused before any data is read.
    if (const auto length = response.announced_length()) {
      total = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*length, static_cast<std::uint64_t>(MAX_DOWNLOAD_BYTES) + 1));
    }
    if (total && *total > MAX_DOWNLOAD_BYTES) {
      throw ExampleDataError("The example download is unexpectedly large.");
    }

    part_file = open_file(part, "wb");
    if (part_file == nullptr) {
      throw IoError("Cannot write " + path_text(part) + ": " + std::strerror(errno));
    }
    std::int64_t downloaded = 0;
    for (;;) {
      // Cancellation is checked before each chunk; the request also carries cancel_event for the
      // transfer itself.
      if (cancel_event != nullptr && cancel_event->load()) {
        throw ExampleDataCancelled("The example download was cancelled.");
      }
      const std::string chunk = response.read(DOWNLOAD_CHUNK_SIZE);
      if (chunk.empty()) break;
      downloaded += static_cast<std::int64_t>(chunk.size());
      // The total is checked before writing, so the file never holds more than MAX_DOWNLOAD_BYTES.
      if (downloaded > MAX_DOWNLOAD_BYTES) {
        throw ExampleDataError("The example download exceeded the size limit.");
      }
      if (std::fwrite(chunk.data(), 1, chunk.size(), part_file) != chunk.size()) {
        throw IoError("Cannot write " + path_text(part) + ": " + std::strerror(errno));
      }
      // Progress is reported after each written chunk; total stays empty when no length was
      // announced.
      if (progress) progress(DownloadProgress{downloaded, total});
    }
    // The fclose result is checked because buffered data can still fail to write at close;
    // clearing part_file keeps discard_part from closing the file twice.
    const int closed = std::fclose(part_file);
    part_file = nullptr;
    if (closed != 0) throw IoError("Cannot write " + path_text(part) + ": " + std::strerror(errno));
    if (downloaded == 0) throw ExampleDataError("The example download was empty.");
    fs::rename(part, destination);
    return destination;
  } catch (const ExampleDataError&) {
    discard_part();
    throw;
  } catch (const ExampleDataCancelled&) {
    discard_part();
    throw;
  } catch (const detail::HttpTransferError& error) {
    discard_part();
    throw transport_failure(error.what());
  } catch (const IoError& error) {
    discard_part();
    throw transport_failure(error.what());
  } catch (const ValueError& error) {
    discard_part();
    throw transport_failure(error.what());
  } catch (const fs::filesystem_error& error) {
    discard_part();
    throw transport_failure(error.code().message());
  } catch (...) {
    discard_part();
    throw;
  }
}

ExampleInstallResult install_example_archive(const fs::path& archive_path, const fs::path& folder,
                                             bool replace) {
  return detail::install_example_archive(archive_path, folder, replace, EXAMPLE_ARCHIVE_SHA256);
}

ExampleInstallResult detail::install_example_archive(const fs::path& archive_path, const fs::path& folder,
                                                     bool replace, std::string_view expected_sha256) {
  // Validation runs outside the try, so its errors are not wrapped again; only filesystem errors
  // raised during installation become IoError.
  const ExampleManifest manifest = detail::validate_archive(archive_path, expected_sha256);
  try {
    return install_validated(archive_path, folder, replace, manifest);
  } catch (const fs::filesystem_error& error) {
    throw IoError(std::string("The example data could not be installed: ") + error.what());
  }
}

ExampleInstallResult download_and_install_example_data(const fs::path& folder, bool replace,
                                                       const DownloadProgressCallback& progress,
                                                       const std::atomic<bool>* cancel_event) {
  return detail::download_and_install_example_data(folder, replace, progress, cancel_event, {});
}

ExampleInstallResult detail::download_and_install_example_data(const fs::path& folder, bool replace,
                                                               const DownloadProgressCallback& progress,
                                                               const std::atomic<bool>* cancel_event,
                                                               const ExamplePackageSource& source) {
  fs::path archive;
  try {
    // The temporary archive goes into the target's parent, the same place where staging is
    // created.
    const fs::path parent = fs::absolute(without_trailing_separator(folder)).parent_path();
    fs::create_directories(parent);
    archive = reserve_unique_file_name(parent, "veltrane-example-", ".zip");
  } catch (const fs::filesystem_error& error) {
    throw IoError(std::string("The example data could not be installed: ") + error.what());
  }
  // Deletes the archive and any leftover ".part" however the installation ends, success included.
  Finally remove_archive([&] {
    fs::path part = archive;
    part += ".part";
    std::error_code ignored;
    fs::remove(archive, ignored);
    fs::remove(part, ignored);
  });
  download_example_archive(archive, source.url, progress, cancel_event);
  return detail::install_example_archive(archive, folder, replace, source.sha256);
}

ExampleRemovalResult remove_installed_example_data(const fs::path& folder) {
  // A folder that does not exist means nothing to remove and is not an error.
  ExampleRemovalResult result{folder, {}, {}};
  if (!fs::exists(folder)) return result;
  const fs::path manifest_path = folder / path_from_text(EXAMPLE_MANIFEST_FILENAME);
  // Without a manifest, nothing is touched.
  if (!fs::is_regular_file(manifest_path)) {
    throw ExampleDataError("The example data manifest is missing. No files were removed as a precaution.");
  }
  std::string raw;
  try {
    // The read is capped at kMaxManifestBytes, and an oversized or unreadable file counts as
    // unreadable.
    raw = read_file_bytes(manifest_path, kMaxManifestBytes, "manifest");
  } catch (const IoError&) {
    throw ExampleDataError("The example package manifest is unreadable.");
  } catch (const FileTooLargeError&) {
    throw ExampleDataError("The example package manifest is unreadable.");
  }
  // The same validation as for a package, so only single safe names are deleted and every removal
  // stays inside the folder.
  const ExampleManifest manifest = _validate_manifest(raw);
  // A program that has the folder open would have its files taken away under it.
  std::shared_ptr<FolderLock> lock;
  try {
    lock = lock_working_folder(folder, "veltrane");
    // A null lock means another program holds the folder.
    if (!lock)
      throw FolderInUseError("The folder " + path_text(folder) +
                             " is open in another Veltrane program. No files were removed.");
  } catch (const IoError&) {
    // No lock can be had here (a read-only medium, a share without locks): the removal
    // reports for itself.
  }
  try {
    for (const auto& name : manifest.names) {
      const fs::path file = folder / path_from_text(name);
      // Only regular files are removed; a missing listed file is skipped and left out of
      // removed_files.
      if (fs::is_regular_file(file)) {
        fs::remove(file);
        result.removed_files.push_back(name);
      }
    }
    // The manifest goes after the listed files, so a failure before this point leaves it in place
    // and the removal can be run again.
    fs::remove(manifest_path);
    result.removed_files.emplace_back(EXAMPLE_MANIFEST_FILENAME);

    // The lock file of the folder's last user is no file of the user's: it does not keep the
    // folder.
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Every other entry stays and is listed by name, sorted.
      if (entry.path().filename() != FOLDER_LOCK_FILENAME)
        result.retained_files.push_back(path_text(entry.path().filename()));
    }
    std::sort(result.retained_files.begin(), result.retained_files.end());
    // The folder itself is removed only when nothing but the lock file is left in it.
    if (result.retained_files.empty()) {
      lock.reset();  // the lock file goes with the folder, and an open file would keep both
      fs::remove(folder / FOLDER_LOCK_FILENAME);
      fs::remove(folder);
    }
  } catch (const fs::filesystem_error& error) {
    // Files removed before the failure stay removed.
    throw IoError(std::string("The example data could not be removed: ") + error.what());
  }
  return result;
}

}  // namespace brimvale
