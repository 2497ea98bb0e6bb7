/*
 * Enciphers or deciphers a buffer in place with RC4: the key shuffles a 256-byte table, which then
 * yields the keystream.
 */
#include "daemon/usb/Rc4.h"

#include <utility>

namespace nexalis::USB {

void Rc4Crypt(std::string_view key, uint8_t* data, size_t n) {
  if (key.empty() || n == 0) return;
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const size_t keyLength = key.size();
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The sum wraps at 256, and a short key repeats: with three key bytes, i = 4 takes k[1].
    j = static_cast<uint8_t>(j + s[i] + k[i % keyLength]);
    std::swap(s[i], s[j]);
  }
  uint8_t x = 0;
  uint8_t y = 0;
  for (size_t i = 0; i < n; ++i) {
    x = static_cast<uint8_t>(x + 1);
    y = static_cast<uint8_t>(y + s[x]);
    std::swap(s[x], s[y]);
    data[i] ^= s[static_cast<uint8_t>(s[x] + s[y])];
  }
}

}  // namespace nexalis::USB
