// The update document and version numbers.
#include "brimvale/updates/updates.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const std::string_view text = fuzz::as_text(data, size);
  try {
    const UpdateInfo info = _parse_update_info(text);
    // A parsed document must point at the official download page; any other page must end in an
    // UpdateCheckError.
    BRIMVALE_FUZZ_CHECK(info.download_page == OFFICIAL_DOWNLOAD_PAGE);
    UpdateCheckResult{std::string(VERSION), info}.update_available();
  } catch (const UpdateCheckError&) {
  }
  try {
    // The whole input is also tried as a version number.
    _version_tuple(text);
  } catch (const UpdateCheckError&) {
  }
  return 0;
}
