// Recording names (start time from the file name) and the analysis's progress messages.
#include "brimvale/discovery/discovery.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const std::string_view text = fuzz::as_text(data, size);
  const std::filesystem::path path{std::string(text)};
  // Computed before parsing: a date parse error is allowed only for a name that the recording-name
  // test accepts, and other value errors are allowed for any name.
  const bool recording = is_recording_name(path.filename().string());
  try {
    recording_datetime(path);
  } catch (const DateParseError&) {
    BRIMVALE_FUZZ_CHECK(recording);
  } catch (const ValueError&) {
  }
  // Parsing must keep the whole text as the message and never give a negative count.
  const ProgressUpdate update = parse_progress_message(text);
  BRIMVALE_FUZZ_CHECK(update.message == text);
  BRIMVALE_FUZZ_CHECK(update.current >= 0 && update.total >= 0);
  return 0;
}
