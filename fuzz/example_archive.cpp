// The practice package's archive: validation with the input's own digest (so that the content
// is reached, not only the digest test), then installation and removal in a scratch folder.
#include "brimvale/example_data/example_data.h"
#include "brimvale/util/sha256.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto folder = fuzz::fresh_folder("package");
  const auto archive = folder / "veltrane-example.zip";
  fuzz::write_file(archive, bytes);
  const auto target = folder / "Example Data";
  try {
    const auto installed = detail::install_example_archive(archive, target, false, sha256_hex(bytes));
    const auto removed = remove_installed_example_data(installed.folder);
    BRIMVALE_FUZZ_CHECK(removed.removed_files.size() == installed.installed_files.size() + 1);
    BRIMVALE_FUZZ_CHECK(removed.retained_files.empty());
  } catch (const ExampleDataError&) {
  }
  return 0;
}
