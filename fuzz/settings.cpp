// The settings file: any content loads (or gives empty settings), and what is saved loads back.
#include "brimvale/gui_services/settings.h"

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const auto folder = fuzz::fresh_folder("settings");
  const SettingsStore store(folder / "settings.json");
  fuzz::write_file(store.path, fuzz::as_text(data, size));
  const Settings values = store.load();
  store.save(values);
  BRIMVALE_FUZZ_CHECK(store.load() == values);
  return 0;
}
