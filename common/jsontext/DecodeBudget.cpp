/*
 * Keeps the running totals that a decoder charges for each item it builds, and compares them with
 * bounds fixed when the budget is constructed. The Add methods go through Charge, which feeds two
 * sums: one with text bytes and one without. Sums and bounds saturate instead of wrapping, so a
 * huge length cannot turn into a small number.
 */
#include "common/jsontext/DecodeBudget.h"

#include <atomic>
#include <limits>

namespace nexalis::JSON {

namespace {

constexpr uint64_t kMaxMemoryBytes = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> g_max_items{kMaxItems};

// a + b, saturating: text lengths come from the input.
uint64_t SaturatingPlus(uint64_t a, uint64_t b) { return b > kMaxMemoryBytes - a ? kMaxMemoryBytes : a + b; }

// bytes * per_byte + floor, saturating.
uint64_t Bound(size_t input_bytes, uint64_t per_byte, uint64_t floor) {
  const uint64_t bytes = static_cast<uint64_t>(input_bytes);
  // Divides rather than multiplies, so the test itself cannot overflow. With 32 per byte and a
  // floor of 1048576, 100 bytes give 3200 + 1048576 = 1051776.
  if (bytes > (kMaxMemoryBytes - floor) / per_byte) return kMaxMemoryBytes;
  return bytes * per_byte + floor;
}

}  // namespace

uint64_t MaxItems() { return g_max_items.load(std::memory_order_relaxed); }

// The exchange returns the cap it replaces, so nested scopes restore correctly when they end in
// reverse order.
ScopedMaxItemsForTesting::ScopedMaxItemsForTesting(uint64_t items)
    : previous_(g_max_items.exchange(items, std::memory_order_relaxed)) {}

ScopedMaxItemsForTesting::~ScopedMaxItemsForTesting() { g_max_items.store(previous_, std::memory_order_relaxed); }

// Without a compressed length the item bound is the largest value, which a saturated sum can reach
// but not exceed.
DecodeBudget::DecodeBudget(size_t input_bytes)
    : memory_limit_(MemoryLimit(input_bytes)), item_memory_limit_(kMaxMemoryBytes) {}

DecodeBudget::DecodeBudget(size_t input_bytes, size_t received_bytes)
    : memory_limit_(MemoryLimit(input_bytes)), item_memory_limit_(ReceivedLimit(received_bytes)) {}

uint64_t DecodeBudget::MemoryLimit(size_t input_bytes) {
  return Bound(input_bytes, kMemoryPerInputByte, kMemoryFloorBytes);
}

uint64_t DecodeBudget::ReceivedLimit(size_t received_bytes) {
  return Bound(received_bytes, kMemoryPerReceivedByte, kReceivedMemoryFloorBytes);
}

// The totals only grow, so once a limit is passed every later charge fails too. A three-byte text
// value adds 96 + 32 + 3 = 131 to memory_ but 128 to item_memory_.
bool DecodeBudget::Charge(uint64_t item_bytes, uint64_t text_bytes) {
  item_memory_ = SaturatingPlus(item_memory_, item_bytes);
  memory_ = SaturatingPlus(memory_, SaturatingPlus(item_bytes, text_bytes));
  return !over_items() && !over_memory();
}

bool DecodeBudget::AddValue() {
  ++items_;
  return Charge(kValueCostBytes);
}

bool DecodeBudget::AddName(uint64_t bytes) {
  ++items_;
  return Charge(kTextCostBytes, bytes);
}

// Does not count an item, because AddValue has already counted the value that holds the text.
bool DecodeBudget::AddText(uint64_t bytes) { return Charge(kTextCostBytes, bytes); }

// An empty array costs 96 + 64 = 160 bytes with its AddValue, and counts as one item.
bool DecodeBudget::AddContainer() { return Charge(kContainerCostBytes); }

}  // namespace nexalis::JSON
