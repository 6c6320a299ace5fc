/*
 * Fetches the program's version document and decides whether a newer release exists.
 * check_for_update first validates its own version, then makes one HTTP request with a timeout and
 * a size cap, and hands the body to _parse_update_info. That parser accepts only UTF-8 JSON
 * objects with a parsable version, a download_page exactly equal to the fixed official page, and
 * an optional string "published". Every failure along this path is reported as UpdateCheckError.
 * update_available later compares the two version triples.
 */
#include "brimvale/updates/updates.h"

#include <algorithm>

#include "brimvale/example_data/http_stream.h"
#include "brimvale/util/json.h"
#include "brimvale/util/regex.h"
#include "brimvale/util/unicode.h"

namespace brimvale {
namespace {

constexpr long kUpdateTimeoutSec = 15;

[[noreturn]] void invalid_version(std::string_view version) {
  throw UpdateCheckError("Invalid version number: '" + std::string(version) + "'");
}

}  // namespace

// Example: "1.10.3" gives {1, 10, 3}. The regex rejects leading zeros such as "01", signs and
// extra parts. Before each step, the check value > (UINT64_MAX - digit) / 10 tests whether value *
// 10 + digit would pass UINT64_MAX, so a part too large to count throws instead of wrapping.
VersionTriple _version_tuple(std::string_view version) {
  static const Regex pattern{VERSION_RE};
  const auto match = pattern.fullmatch(version);
  if (!match) invalid_version(version);
  VersionTriple triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view digits = match->group(i + 1);
    std::uint64_t value = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) invalid_version(version);
      value = value * 10 + digit;
    }
    triple[i] = value;
  }
  return triple;
}

bool UpdateCheckResult::update_available() const {
  // std::array compares element by element, so 1.10.0 is newer than 1.9.9, which a text comparison
  // would get wrong.
  return _version_tuple(latest.version) > _version_tuple(current_version);
}

UpdateInfo _parse_update_info(std::string_view payload) {
  Json document;
  try {
    // A payload that utf8_sanitize would change contains bytes that are not valid UTF-8, and it is
    // refused before JSON parsing.
    if (utf8_sanitize(payload) != payload) throw FormatError("not UTF-8");
    document = json_parse(payload);
  } catch (const ValueError&) {
    throw UpdateCheckError("The update information is unreadable.");
  }
  if (!document.is_object()) throw UpdateCheckError("The update information has an invalid format.");

  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    throw UpdateCheckError("The update information does not contain a version number.");
  }
  // Called only for its check: it throws on a version text that cannot be compared later.
  _version_tuple(version->get<std::string>());

  // Exact string equality with no normalisation: a trailing difference in slash, case or scheme is
  // enough to reject the document.
  const auto page = document.find("download_page");
  if (page == document.end() || !page->is_string() ||
      page->get<std::string>() != OFFICIAL_DOWNLOAD_PAGE) {
    throw UpdateCheckError("The update information contains an unexpected download page.");
  }

  std::string published;
  if (const auto field = document.find("published"); field != document.end()) {
    if (!field->is_string()) throw UpdateCheckError("The update publication date is invalid.");
    published = field->get<std::string>();
  }
  return UpdateInfo{version->get<std::string>(), page->get<std::string>(), published};
}

UpdateCheckResult check_for_update(std::string_view url, std::string_view current_version) {
  _version_tuple(current_version);  // an invalid own version fails before any network access

  std::string payload;
  try {
    detail::HttpRequest request;
    request.url = std::string(url);
    request.headers = {"Accept: application/json",
                       "User-Agent: " + std::string(APP_NAME) + "/" + std::string(current_version)};
    request.timeout_sec = kUpdateTimeoutSec;
    detail::HttpResponseStream response(request);
    if (const auto length = response.announced_length(); length && *length > MAX_UPDATE_INFO_BYTES) {
      throw UpdateCheckError("The update information is unexpectedly large.");
    }
    payload = response.read(MAX_UPDATE_INFO_BYTES + 1);
  } catch (const detail::HttpTransferError& error) {
    throw UpdateCheckError(std::string("The update check could not be completed: ") + error.what());
  }
  if (payload.size() > MAX_UPDATE_INFO_BYTES) {
    throw UpdateCheckError("The update information exceeded the size limit.");
  }
  return UpdateCheckResult{std::string(current_version), _parse_update_info(payload)};
}

}  // namespace brimvale
