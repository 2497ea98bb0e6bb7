/*
 * Hands out numbers round-robin under one mutex: a cursor walks the range and passes over numbers
 * that are live or have a hub.
 */
#include "daemon/session/LoopbackIds.h"

#include "usb/nuvo/HubRegistry.h"

namespace nexalis {

LoopbackIds& LoopbackIds::Get() {
  static LoopbackIds* table = new LoopbackIds();  // never destroyed: sessions may end after static destruction began
  return *table;
}

LoopbackIds::LoopbackIds(uint32_t first, uint32_t last) : first_(first), last_(last), next_(first) {}

uint32_t LoopbackIds::Acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted in 64 bits because a full 32-bit range holds 2^32 numbers, which a uint32_t would wrap
  // to 0.
  const uint64_t size = static_cast<uint64_t>(last_) - first_ + 1;
  for (uint64_t tried = 0; tried < size; ++tried) {
    const uint32_t id = next_;
    // The end is tested before adding, so last_ = 0xFFFFFFFF does not overflow.
    next_ = id == last_ ? first_ : id + 1;
    if (live_.count(id) != 0 || nuvo::findHub(id) != nullptr) continue;
    live_.insert(id);
    return id;
  }
  return 0;
}

void LoopbackIds::Release(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(id);
}

}  // namespace nexalis
