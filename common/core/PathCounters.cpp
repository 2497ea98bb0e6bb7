#include "common/core/PathCounters.h"

#include <atomic>

namespace nexalis::PathCounters {
namespace {

// One cache line per counter, so threads counting different things do not
// contend.
struct alignas(64) Slot {
  std::atomic<uint64_t> value{0};
};

Slot slots[kDirections][kCounters];

Slot& At(Direction direction, Counter counter) {
  return slots[static_cast<int>(direction)][static_cast<int>(counter)];
}

}  // namespace

void Add(Direction direction, Counter counter, uint64_t amount) {
  At(direction, counter).value.fetch_add(amount, std::memory_order_relaxed);
}

uint64_t Read(Direction direction, Counter counter) {
  return At(direction, counter).value.load(std::memory_order_relaxed);
}

void Reset() {
  for (auto& row : slots)
    for (auto& slot : row) slot.value.store(0, std::memory_order_relaxed);
}

}  // namespace nexalis::PathCounters
