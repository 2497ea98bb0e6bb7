// RC4 as published, a byte at a time: what a peer computes. The reference
// the parcel cipher's test holds it to, and the baseline of its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace nexalis::Testing {

inline void ReferenceRc4(const std::string& key, uint8_t* data, size_t n) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(s[i], s[j]);
  }
  uint8_t x = 0, y = 0;
  for (size_t i = 0; i < n; ++i) {
    x = static_cast<uint8_t>(x + 1);
    y = static_cast<uint8_t>(y + s[x]);
    std::swap(s[x], s[y]);
    data[i] ^= s[static_cast<uint8_t>(s[x] + s[y])];
  }
}

}  // namespace nexalis::Testing
