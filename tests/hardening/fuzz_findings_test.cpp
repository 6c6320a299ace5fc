// Inputs the fuzz targets (fuzz/) found a fault with, kept as files in fuzz_findings/, each
// read again through the entry point that failed on it.
#include <gtest/gtest.h>

#include "brimvale/gui_services/analysis_service.h"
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

}  // namespace
}  // namespace brimvale::hardening
