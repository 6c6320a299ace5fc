#pragma once
// A small data-parallel loop for the decoder: results go into slots chosen by index, so they
// never depend on which thread finished first.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace brimvale::detail {

// Processor cores this process may run on: the affinity mask where the system has one (so a
// limit set with --threads counts), else the hardware's count; at least 1.
inline unsigned available_cores() {
#ifdef __linux__
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return unsigned(std::max(1, CPU_COUNT(&cores)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `work(index)` for index 0..count-1 on up to `threads` threads; the first failure is
// rethrown after all threads have ended.
template <typename Work>
void parallel_for(size_t count, unsigned threads, Work work) {
  const unsigned used = unsigned(std::min<size_t>(std::max(1u, threads), count));
  if (used <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < used; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::detail
