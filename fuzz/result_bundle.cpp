// The result bundle loader on a folder of result files (group CSV, comparison CSV, decode
// JSON, review file and contest log, cut from one input). A bundle that loads must save its
// decisions, load again, and export every reviewable row.
#include "brimvale/gui_services/bundle.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/util/atomic_file.h"
#include "brimvale/util/csv.h"
#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  static constexpr std::string_view kFiles[] = {"qtc_groups.csv", "qtc_compare.csv", "qtc_decode.json",
                                                "qtc_review.json", "contest.log"};
  const auto folder = fuzz::fresh_folder("bundle");
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), std::size(kFiles));
  for (size_t i = 0; i < parts.size(); ++i) fuzz::write_file(folder / kFiles[i], parts[i]);

  ResultBundle bundle;
  try {
    bundle = load_result_bundle(folder);
  } catch (const Error&) {
    return 0;
  }
  for (const auto& group : bundle.groups) {
    group->search_text();
    group->fully_confirmed();
  }
  bundle.summary.as_text();
  filter_groups(bundle.groups, "Groups with issues only", "OK");

  save_bundle_reviews(bundle);
  const ResultBundle again = load_result_bundle(folder);
  BRIMVALE_FUZZ_CHECK(again.review_rows().size() == bundle.review_rows().size());

  const auto exported = export_review_csv(bundle);
  const CsvTable table = read_csv_table(read_file_bytes(exported));
  BRIMVALE_FUZZ_CHECK(table.header.size() == 9);
  return 0;
}
