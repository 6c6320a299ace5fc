// The practice package's manifest validation.
#include "brimvale/example_data/example_data.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  try {
    const ExampleManifest manifest = _validate_manifest(fuzz::as_text(data, size));
    // Every name that a validated manifest keeps must already be in the form that the member-name
    // check returns unchanged.
    for (const auto& name : manifest.names) BRIMVALE_FUZZ_CHECK(_safe_member_name(name) == name);
  } catch (const ExampleDataError&) {
  }
  return 0;
}
