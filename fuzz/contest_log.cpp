// The contest-log reader and the finder that picks the log of a folder.
#include "brimvale/manual/manual.h"
#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const auto folder = fuzz::fresh_folder("log");
  const auto path = folder / "contest.log";
  fuzz::write_file(path, fuzz::as_text(data, size));
  const bool has_lines = contains_qtc_lines(path);
  BRIMVALE_FUZZ_CHECK(find_manual_file(folder).has_value() == has_lines);
  try {
    const auto groups = parse_manual_file(path);
    int sequence = 0;
    for (const auto& group : groups) {
      BRIMVALE_FUZZ_CHECK(group->sequence_index == ++sequence);
      BRIMVALE_FUZZ_CHECK(group->entries.size() == group->source_lines.size());
      for (size_t i = 0; i < group->entries.size(); ++i)
        BRIMVALE_FUZZ_CHECK(group->entries[i]->index == static_cast<int>(i) + 1);
    }
    // The finder reads lines as a text file does (CR, LF, CR LF); the reader splits the text
    // also at VT, FF and the separators 0x1C-0x1E, so a "QTC:" right after one of those is read
    // from a log that the finder does not pick.
    const bool other_breaks =
        fuzz::as_text(data, size).find_first_of("\x0b\x0c\x1c\x1d\x1e") != std::string_view::npos;
    BRIMVALE_FUZZ_CHECK(groups.empty() || has_lines || other_breaks);
  } catch (const Error&) {
  }
  return 0;
}
