// Test helpers for the bytes tests move through devices: a reproducible
// pseudo-random payload, a copy of a received span, and the setup packet of
// a control transfer built from its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usbhost/Types.h"

namespace nexalis::Testing {

// n bytes from a linear congruential sequence: the same seed gives the same
// bytes, different seeds give different ones.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::vector<uint8_t> BytesOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

inline usbhost::DeviceRequest Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                      uint16_t length) {
  usbhost::DeviceRequest r;
  r.bmRequestType = type;
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  r.wLength = length;
  return r;
}

}  // namespace nexalis::Testing
