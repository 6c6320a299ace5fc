// The JSON reader, and the writer's round trip of every document the reader accepts.
#include "brimvale/util/json.h"

#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  Json value;
  try {
    value = json_parse(fuzz::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  const std::string pretty = json_dump(value);
  const std::string compact = json_dump_compact(value);
  // NaN never equals itself, so the texts are compared instead of the values.
  BRIMVALE_FUZZ_CHECK(json_dump(json_parse(pretty)) == pretty);
  BRIMVALE_FUZZ_CHECK(json_dump_compact(json_parse(compact)) == compact);
  return 0;
}
