// The review file loader (format versions 1 to 4), the reconciliation with rows, and the
// round trip through the writer: whatever loads must load again, unchanged, once saved.
#include <algorithm>

#include "brimvale/review/review.h"
#include "brimvale/util/errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const auto folder = fuzz::fresh_folder("review");
  const auto path = folder / REVIEW_FILENAME;
  fuzz::write_file(path, fuzz::as_text(data, size));
  std::vector<ReviewRecord> records;
  try {
    records = load_review_records_with_version(path).first;
  } catch (const Error&) {
    return 0;
  }
  // Rows made from the records themselves, so that stored identities and fallbacks meet.
  std::vector<ReviewTarget> targets;
  for (const auto& r : records)
    targets.push_back({r.filename, r.qtc_block_index, r.qtc_group, r.qtc_index, r.audio, r.manual,
                       r.manual_group_position});
  const ReviewData data_ = reconcile_reviews(records, targets);
  BRIMVALE_FUZZ_CHECK(data_.matched.size() + data_.unmatched.size() == records.size());

  save_review_records(path, records);
  auto again = load_review_records_with_version(path);
  BRIMVALE_FUZZ_CHECK(again.second == REVIEW_FORMAT_VERSION);
  auto by_id = [](const ReviewRecord& a, const ReviewRecord& b) { return a.row_id < b.row_id; };
  std::sort(records.begin(), records.end(), by_id);
  std::sort(again.first.begin(), again.first.end(), by_id);
  BRIMVALE_FUZZ_CHECK(again.first == records);
  return 0;
}
