#include "common/jsontext/DecodeBudget.h"

#include <limits>

namespace nexalis::JSON {

namespace {

constexpr uint64_t kMaxMemoryBytes = std::numeric_limits<uint64_t>::max();

// a + b, saturating: text lengths come from the input.
uint64_t SaturatingPlus(uint64_t a, uint64_t b) { return b > kMaxMemoryBytes - a ? kMaxMemoryBytes : a + b; }

}  // namespace

DecodeBudget::DecodeBudget(size_t input_bytes) : memory_limit_(MemoryLimit(input_bytes)) {}

uint64_t DecodeBudget::MemoryLimit(size_t input_bytes) {
  const uint64_t bytes = static_cast<uint64_t>(input_bytes);
  if (bytes > (kMaxMemoryBytes - kMemoryFloorBytes) / kMemoryPerInputByte) return kMaxMemoryBytes;
  return bytes * kMemoryPerInputByte + kMemoryFloorBytes;
}

bool DecodeBudget::Charge(uint64_t bytes) {
  memory_ = SaturatingPlus(memory_, bytes);
  return !over_items() && !over_memory();
}

bool DecodeBudget::AddValue() {
  ++items_;
  return Charge(kValueCostBytes);
}

bool DecodeBudget::AddName(uint64_t bytes) {
  ++items_;
  return Charge(SaturatingPlus(kTextCostBytes, bytes));
}

bool DecodeBudget::AddText(uint64_t bytes) { return Charge(SaturatingPlus(kTextCostBytes, bytes)); }

bool DecodeBudget::AddContainer() { return Charge(kContainerCostBytes); }

}  // namespace nexalis::JSON
