#include "daemon/usb/link/Rc4.h"

#include <bit>
#include <cstring>
#include <utility>

namespace nexalis::USB {

namespace {

constexpr size_t kWordBytes = 8;  // keystream bytes combined with the body at once

// The cipher's state in 32-bit cells: a byte table costs a partial-register
// merge on every swap.
struct Rc4State {
  uint32_t s[256];
  uint32_t x = 0;
  uint32_t y = 0;

  explicit Rc4State(std::string_view key) {
    for (uint32_t i = 0; i < 256; ++i) s[i] = i;
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const size_t keyLength = key.size();
    uint32_t j = 0;
    size_t at = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      j = (j + s[i] + k[at]) & 255;
      if (++at == keyLength) at = 0;
      std::swap(s[i], s[j]);
    }
  }

  uint64_t Next() {
    x = (x + 1) & 255;
    const uint32_t sx = s[x];
    y = (y + sx) & 255;
    const uint32_t sy = s[y];
    s[x] = sy;
    s[y] = sx;
    return s[(sx + sy) & 255];
  }
};

}  // namespace

void Rc4Crypt(std::string_view key, uint8_t* data, size_t n) {
  if (key.empty() || n == 0) return;
  Rc4State state(key);
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight keystream bytes into one word, the first in its lowest byte, so
    // the body is read and written a word at a time.
    for (; i + kWordBytes <= n; i += kWordBytes) {
      uint64_t stream = state.Next();
      stream |= state.Next() << 8;
      stream |= state.Next() << 16;
      stream |= state.Next() << 24;
      stream |= state.Next() << 32;
      stream |= state.Next() << 40;
      stream |= state.Next() << 48;
      stream |= state.Next() << 56;
      uint64_t word;
      std::memcpy(&word, data + i, kWordBytes);
      word ^= stream;
      std::memcpy(data + i, &word, kWordBytes);
    }
  }
  for (; i < n; ++i) data[i] ^= static_cast<uint8_t>(state.Next());
}

}  // namespace nexalis::USB
