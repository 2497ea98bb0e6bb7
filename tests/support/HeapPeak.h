// Measures the most heap memory the calling thread held at once while a
// HeapPeak lives, by replacing the global operator new and delete. Include it
// in exactly one file of a test program. Blocks of the C library's malloc
// (zlib's state, the JSON library's texts) are not counted; blocks freed on
// another thread count as held.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nexalis::Testing {

namespace heap_peak {

// Constant-initialised, so reading them needs no set-up in any thread.
inline thread_local bool t_metering = false;
inline thread_local int64_t t_held = 0;  // bytes, since the meter started
inline thread_local int64_t t_peak = 0;  // bytes

inline void Allocated(void* block) {
  if (!t_metering || block == nullptr) return;
  t_held += static_cast<int64_t>(malloc_usable_size(block));
  t_peak = std::max(t_peak, t_held);
}

inline void Freeing(void* block) {
  if (t_metering && block != nullptr) t_held -= static_cast<int64_t>(malloc_usable_size(block));
}

}  // namespace heap_peak

class HeapPeak {
 public:
  HeapPeak() {
    heap_peak::t_held = heap_peak::t_peak = 0;
    heap_peak::t_metering = true;
  }
  ~HeapPeak() { heap_peak::t_metering = false; }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The most bytes held at once so far.
  uint64_t Bytes() const { return static_cast<uint64_t>(heap_peak::t_peak); }
};

}  // namespace nexalis::Testing

void* operator new(std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  nexalis::Testing::heap_peak::Allocated(block);
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size ? size : 1);
  nexalis::Testing::heap_peak::Allocated(block);
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* block) noexcept {
  nexalis::Testing::heap_peak::Freeing(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
