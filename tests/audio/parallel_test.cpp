#include "brimvale/audio/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace brimvale::detail {
namespace {

// Five first items, each unlocking the second items 3i .. 3i+2 (the last unlocks none):
// every second item runs once, after the first item that unlocks it, on any number of
// threads.
TEST(ParallelTwoStage, RunsEverySecondItemOnceAfterTheFirstThatUnlocksIt) {
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> first_done(5);
    std::vector<std::atomic<int>> runs(12);
    std::atomic<int> early{0};
    parallel_two_stage(
        5, threads,
        [&](size_t i) {
          first_done[i] = 1;
          std::vector<size_t> unlocked;
          if (i < 4)
            for (size_t k = 0; k < 3; ++k) unlocked.push_back(3 * i + k);
          return unlocked;
        },
        [&](size_t j) {
          if (first_done[j / 3] != 1) ++early;
          ++runs[j];
        });
    EXPECT_EQ(early, 0);
    for (size_t j = 0; j < runs.size(); ++j) EXPECT_EQ(runs[j], 1) << j;
  }
}

// A failure in either stage reaches the caller once every thread has ended; items not yet
// started are dropped.
TEST(ParallelTwoStage, RethrowsTheFirstFailureOfEitherStage) {
  for (const bool in_first : {true, false}) {
    SCOPED_TRACE(in_first);
    std::atomic<int> seconds{0};
    EXPECT_THROW(parallel_two_stage(
                     3, 2,
                     [&](size_t i) {
                       if (in_first && i == 1) throw std::runtime_error("first");
                       return std::vector<size_t>{i};
                     },
                     [&](size_t j) {
                       if (!in_first && j == 0) throw std::runtime_error("second");
                       ++seconds;
                     }),
                 std::runtime_error);
    EXPECT_LE(seconds, 2);
  }
}

}  // namespace
}  // namespace brimvale::detail
