// The command line's operator new and delete, linked into this test program as into
// veltrane-cli on Windows.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(KeptBlocks, AFreedLargeBlockServesTheNextOfNearlyItsSizeOnly) {
  constexpr size_t kMiB = size_t(1) << 20;
  auto address = [](const char* block) { return reinterpret_cast<uintptr_t>(block); };
  char* first_block = new char[3 * kMiB];
  for (size_t i = 0; i < 3 * kMiB; i += 4096) first_block[i] = 'k';
  const uintptr_t first = address(first_block);
  delete[] first_block;
  char* again = new char[3 * kMiB - 4096];  // within a quarter: the same block
  EXPECT_EQ(address(again), first);
  // Kept, not handed back to the system: a fresh mapping would read as zeros.
  size_t kept_pages = 0;
  for (size_t i = 0; i < 3 * kMiB - 4096; i += 4096) kept_pages += again[i] == 'k' ? 1 : 0;
  EXPECT_EQ(kept_pages, 3 * kMiB / 4096 - 1);
  delete[] again;
  char* smaller = new char[kMiB];  // a third of it: a block of its own
  EXPECT_NE(address(smaller), first);
  char* same = new char[3 * kMiB];
  EXPECT_EQ(address(same), first);
  delete[] smaller;
  delete[] same;
}

// Threads allocating and freeing small and large blocks at once: every block keeps what its
// owner wrote until the owner frees it.
TEST(KeptBlocks, BlocksStayTheirOwnersAcrossThreads) {
  constexpr int kThreads = 4;
  std::vector<int> damaged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &damaged] {
      uint32_t state = 12345u + uint32_t(t);
      std::vector<std::vector<uint32_t>> held(6);
      for (int round = 0; round < 300; ++round) {
        state = state * 1664525u + 1013904223u;
        std::vector<uint32_t>& slot = held[state % held.size()];
        for (size_t i = 0; i < slot.size(); i += 997) damaged[size_t(t)] += slot[i] != uint32_t(t) ? 1 : 0;
        // Between 64 bytes and 4 MiB, most of them large.
        const size_t count =
            (state >> 8) % 4 == 0 ? 16 : (size_t(1) << 18) + (state >> 12) % (size_t(3) << 18);
        slot.assign(count, uint32_t(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[size_t(t)], 0) << "thread " << t;
}

}  // namespace
