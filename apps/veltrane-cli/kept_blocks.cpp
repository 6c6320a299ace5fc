// The command line's operator new and delete on Windows: freed large blocks are kept and
// handed out again.
//
// Windows' heap hands every block above about half a megabyte straight back to the system, so
// the next recording's samples, envelopes and curves fault the same memory in again, page by
// page: under Wine that was forty times as many page faults as on Linux and a quarter of the
// run. On Linux the allocator is told to keep such memory (tune_allocator_for_recordings);
// Windows' heap has no such setting, so the program keeps it itself. Only the command line
// links this: in the window, Qt's libraries free some objects the program allocated, with
// their own delete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

constexpr size_t kLarge = size_t(1) << 20;           // blocks from this size on are kept
constexpr size_t kAlignment = size_t(1) << 16;       // kept blocks start on these boundaries
constexpr size_t kKeptBytesLimit = size_t(1) << 30;  // unused memory kept, at most
constexpr int kUnusedSlots = 64;
constexpr int kLiveSlots = 4096;

struct Block {
  void* address;
  size_t capacity;
};

// Constant-initialised: operator new may run before any constructor.
std::mutex blocks_mutex;
Block unused_blocks[kUnusedSlots];
int unused_count = 0;
size_t unused_bytes = 0;
Block live_blocks[kLiveSlots];
int live_count = 0;

void* allocate_aligned(size_t capacity) {
#ifdef _WIN32
  return _aligned_malloc(capacity, kAlignment);
#else
  return std::aligned_alloc(kAlignment, capacity);
#endif
}

void free_aligned(void* address) {
#ifdef _WIN32
  _aligned_free(address);
#else
  std::free(address);
#endif
}

// A large block: an unused one that holds `size` without wasting more than a quarter of it,
// else a new one. Nothing when no more blocks can be tracked or the memory is short.
void* take_large(size_t size) {
  const size_t capacity = (size + kAlignment - 1) / kAlignment * kAlignment;
  std::lock_guard lock(blocks_mutex);
  if (live_count == kLiveSlots) return nullptr;
  int best = -1;
  for (int i = 0; i < unused_count; ++i) {
    const size_t c = unused_blocks[i].capacity;
    if (c >= size && c - size <= size / 4 && (best < 0 || c < unused_blocks[best].capacity)) best = i;
  }
  Block block{};
  if (best >= 0) {
    block = unused_blocks[best];
    unused_blocks[best] = unused_blocks[--unused_count];
    unused_bytes -= block.capacity;
  } else {
    block = {allocate_aligned(capacity), capacity};
    if (!block.address) return nullptr;
  }
  live_blocks[live_count++] = block;
  return block.address;
}

// Whether `address` is a live large block; if so it is kept unused (or given back when the
// kept memory would pass its limit).
bool give_back_large(void* address) {
  std::lock_guard lock(blocks_mutex);
  for (int i = 0; i < live_count; ++i) {
    if (live_blocks[i].address != address) continue;
    const Block block = live_blocks[i];
    live_blocks[i] = live_blocks[--live_count];
    if (block.capacity > kKeptBytesLimit) {
      free_aligned(block.address);
      return true;
    }
    // Room for it: kept blocks go back to the system, the oldest of them by and large first.
    while (unused_count == kUnusedSlots || unused_bytes + block.capacity > kKeptBytesLimit) {
      free_aligned(unused_blocks[0].address);
      unused_bytes -= unused_blocks[0].capacity;
      unused_blocks[0] = unused_blocks[--unused_count];
    }
    unused_blocks[unused_count++] = block;
    unused_bytes += block.capacity;
    return true;
  }
  return false;
}

}  // namespace

void* operator new(size_t size) {
  for (;;) {
    void* address = size >= kLarge ? take_large(size) : nullptr;
    if (!address) address = std::malloc(size > 0 ? size : 1);
    if (address) return address;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* address) noexcept {
  if (!address) return;
  // Only a block on a kept block's boundary can be one; the heap's own rarely start there.
  if (reinterpret_cast<uintptr_t>(address) % kAlignment == 0 && give_back_large(address)) return;
  std::free(address);
}

// The array and sized forms, so that each pairs with the two above whatever the library does.
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete[](void* address) noexcept { ::operator delete(address); }
void operator delete(void* address, size_t) noexcept { ::operator delete(address); }
void operator delete[](void* address, size_t) noexcept { ::operator delete(address); }
