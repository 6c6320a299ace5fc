// Inputs the fuzz targets (fuzz/) found a fault with, kept as files in fuzz_findings/, each
// read again through the entry point that failed on it.
#include <gtest/gtest.h>

#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/review/review.h"
#include "tests/support/temp_dir.h"

namespace brimvale::hardening {
namespace {

std::string finding(std::string_view name) {
  return testing::read_bytes(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "tests/hardening/fuzz_findings" /
                             name);
}

// "[0/999999999991] Analysiere …": a counter beyond int made the progress parser throw
// std::out_of_range out of the analysis thread's callback.
TEST(FuzzFindings, ProgressCounterBeyondIntIsNoCounter) {
  const std::string message = finding("progress_counter_overflow.txt");
  const ProgressUpdate update = parse_progress_message(message);
  EXPECT_EQ(update.message, message);
  EXPECT_EQ(update.current, 0);
  EXPECT_EQ(update.total, 0);
  EXPECT_EQ(update.filename, "");
  EXPECT_EQ(parse_progress_message("[2147483647/2147483647] Analyzing a.wav").current, 2147483647);
}

// "\\udb07" without its low half: the JSON reader wrote it into the text as an encoded
// surrogate, so the review file loaded once, and after the next save it was "not valid UTF-8
// text" and the operator's decisions could no longer be read.
TEST(FuzzFindings, LoneSurrogateEscapeInReviewFileSurvivesASave) {
  testing::TempDir dir;
  const auto path = dir / REVIEW_FILENAME;
  testing::write_bytes(path, finding("review_lone_surrogate.json"));
  const auto first = load_review_records_with_version(path).first;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].row_id, "228e62e0e46\xEF\xBF\xBD" "03c879f98494dbc0282f308e17e1866fc51ca13c4a8e8ee");
  EXPECT_EQ(first[0].note, "checked \xEF\xBF\xBD");

  save_review_records(path, first);
  const auto again = load_review_records_with_version(path).first;
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace brimvale::hardening
