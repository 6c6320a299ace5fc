#pragma once
// A small data-parallel loop for the decoder: results go into slots chosen by index, so they
// never depend on which thread finished first.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "brimvale/util/platform.h"

namespace brimvale::detail {

// Runs `worker` on the calling thread and on threads - 1 more, and returns when all have
// ended. The worker keeps its own failures: it must not throw.
template <typename Worker>
void run_on_threads(unsigned threads, Worker worker) {
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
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
  run_on_threads(used, worker);
  if (failure) std::rethrow_exception(failure);
}

// Runs `first(i)` for i in 0..first_count-1 and `second(j)` for every j that a first item
// unlocks (its return value, a std::vector<size_t>), on up to `threads` threads. First items
// are taken before second ones, and a second item starts as soon as the first item that
// unlocks it has ended, so a thread whose first item ends early goes on with second items
// instead of waiting for the slowest first item. Every unlocked item runs once; the first
// failure is rethrown after all threads have ended, the items not yet started are dropped.
template <typename First, typename Second>
void parallel_two_stage(size_t first_count, unsigned threads, First first, Second second) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t next_first = 0, firsts_done = 0;
  std::vector<size_t> ready;  // unlocked second items not yet started
  std::exception_ptr failure;
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (failure) return;
      try {
        if (next_first < first_count) {
          const size_t i = next_first++;
          lock.unlock();
          std::vector<size_t> unlocked = first(i);
          lock.lock();
          ready.insert(ready.end(), unlocked.begin(), unlocked.end());
          ++firsts_done;
          changed.notify_all();
        } else if (!ready.empty()) {
          const size_t j = ready.back();
          ready.pop_back();
          lock.unlock();
          second(j);
          lock.lock();
        } else if (firsts_done == first_count) {
          return;
        } else {
          changed.wait(lock);
        }
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        if (!failure) failure = std::current_exception();
        changed.notify_all();
        return;
      }
    }
  };
  run_on_threads(threads, worker);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::detail
