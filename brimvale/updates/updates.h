#pragma once
// The update check: reads the maker's small version document on request and tells whether a
// newer release is published. It never downloads or runs a program file, and the only page
// it will ever offer to open is the fixed official download page.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brimvale/example_data/example_data.h"
#include "brimvale/util/errors.h"
#include "brimvale/version/version.h"

namespace brimvale {

inline constexpr std::string_view UPDATE_INFO_URL =
    "https://" BRIMVALE_DOWNLOAD_HOST "/downloads/veltrane/latest.json";
// The one download page an update document may name; the window's manual-download hint
// shows the same address.
inline constexpr std::string_view OFFICIAL_DOWNLOAD_PAGE =
    "https://" BRIMVALE_DOWNLOAD_HOST "/downloads/veltrane/";
inline constexpr std::size_t MAX_UPDATE_INFO_BYTES = 65536;
inline constexpr std::string_view VERSION_RE =
    R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)";

// The update information is missing, unreadable or not trustworthy.
class UpdateCheckError : public Error {
 public:
  using Error::Error;
};

struct UpdateInfo {
  std::string version;
  std::string download_page;
  std::string published;  // not interpreted; empty when the document has none
};

using VersionTriple = std::array<std::uint64_t, 3>;

struct UpdateCheckResult {
  std::string current_version;
  UpdateInfo latest;

  // The published version is newer than ours (major, minor, patch compared as numbers).
  bool update_available() const;
};

UpdateCheckResult check_for_update(std::string_view url = UPDATE_INFO_URL,
                                   std::string_view current_version = VERSION);

// Major, minor and patch of a version text; UpdateCheckError "Invalid version number: '…'"
// otherwise (also for a part too large to count).
VersionTriple _version_tuple(std::string_view version);
UpdateInfo _parse_update_info(std::string_view payload);

}  // namespace brimvale
