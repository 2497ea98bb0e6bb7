// RC4, the published stream cipher, as the parcel protocol uses it: the key
// schedule runs afresh with the whole key for every parcel body, and the
// keystream is combined with the body from its first byte. Kept bit-exact for
// the peer's sake; it is no security boundary (every peer path runs inside
// TLS). No state survives a call and nothing is allocated; the keystream is
// combined with the body eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nexalis::USB {

// Enciphers (or deciphers: the same operation) n bytes in place with a fresh
// keystream of `key`. An empty key leaves the bytes unchanged.
void Rc4Crypt(std::string_view key, uint8_t* data, size_t n);

}  // namespace nexalis::USB
