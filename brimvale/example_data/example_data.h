#pragma once
// The practice package: download with a size limit and cancellation, verification against a
// pinned digest and the package's own manifest, installation into a per-user folder next to
// whatever the user keeps there, and removal of exactly the installed files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/util/errors.h"
#include "brimvale/util/json.h"

#ifndef BRIMVALE_DOWNLOAD_HOST
#error "BRIMVALE_DOWNLOAD_HOST comes from the example_data module's build settings"
#endif

namespace brimvale {

inline constexpr std::string_view EXAMPLE_DATA_DOWNLOAD_URL =
    "https://" BRIMVALE_DOWNLOAD_HOST "/downloads/download.php?file=veltrane-examples";
// Digest of the one package this release accepts (assets/veltrane-examples.zip).
inline constexpr std::string_view EXAMPLE_ARCHIVE_SHA256 =
    "97230ec192809aa364c16991159bc426006836e102f75d41884425ab4b712d99";
inline constexpr std::string_view EXAMPLE_MANIFEST_FILENAME = "veltrane-example.json";
inline constexpr int EXAMPLE_FORMAT_VERSION = 1;
inline constexpr std::int64_t MAX_DOWNLOAD_BYTES = 104857600;  // 100 MiB
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 262144;     // 256 KiB

// A failure of the practice package whose message is shown to the user. A cancelled
// download is `ExampleDataCancelled` (util/errors.h).
class ExampleDataError : public Error {
 public:
  using Error::Error;
};

// Installing without replace mode into a folder that already exists.
class ExampleFolderExistsError : public IoError {
 public:
  using IoError::IoError;
};

struct DownloadProgress {
  std::int64_t downloaded = 0;
  std::optional<std::int64_t> total;  // absent when the server announced no length
};

struct ExampleInstallResult {
  std::filesystem::path folder;              // absolute, links resolved
  std::vector<std::string> installed_files;  // manifest order, without the manifest
};

struct ExampleRemovalResult {
  std::filesystem::path folder;
  std::vector<std::string> removed_files;   // manifest order, the manifest name last
  std::vector<std::string> retained_files;  // everything left in the folder, by code point
};

// A validated manifest and its declared file names in order.
struct ExampleManifest {
  Json manifest;
  std::vector<std::string> names;
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

// "Example Data" in "Veltrane" in the user's "Documents" folder.
std::filesystem::path default_example_data_folder();

std::filesystem::path download_example_archive(const std::filesystem::path& destination,
                                               std::string_view url = EXAMPLE_DATA_DOWNLOAD_URL,
                                               const DownloadProgressCallback& progress = {},
                                               const std::atomic<bool>* cancel_event = nullptr);

ExampleInstallResult install_example_archive(
    const std::filesystem::path& archive_path,
    const std::filesystem::path& folder = default_example_data_folder(), bool replace = false);

ExampleInstallResult download_and_install_example_data(
    const std::filesystem::path& folder = default_example_data_folder(), bool replace = false,
    const DownloadProgressCallback& progress = {}, const std::atomic<bool>* cancel_event = nullptr);

// FolderInUseError, with nothing removed, when another Veltrane program has the folder open.
ExampleRemovalResult remove_installed_example_data(const std::filesystem::path& folder);

// Steps, reachable for tests.
std::string _sha256_file(const std::filesystem::path& path);
std::string _safe_member_name(std::string_view name);
ExampleManifest _validate_manifest(std::string_view raw);
ExampleManifest _validate_archive(const std::filesystem::path& path);

namespace detail {

// Where the package comes from and which digest it must have. Production always uses the
// defaults; tests point them at a loopback server and at archives they build themselves.
struct ExamplePackageSource {
  std::string url = std::string(EXAMPLE_DATA_DOWNLOAD_URL);
  std::string sha256 = std::string(EXAMPLE_ARCHIVE_SHA256);
};

ExampleManifest validate_archive(const std::filesystem::path& path, std::string_view expected_sha256);
ExampleInstallResult install_example_archive(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& folder, bool replace,
                                             std::string_view expected_sha256);
ExampleInstallResult download_and_install_example_data(const std::filesystem::path& folder, bool replace,
                                                       const DownloadProgressCallback& progress,
                                                       const std::atomic<bool>* cancel_event,
                                                       const ExamplePackageSource& source);

}  // namespace detail
}  // namespace brimvale
