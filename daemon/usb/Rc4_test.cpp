#include "daemon/usb/Rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nexalis::USB {
namespace {

std::vector<uint8_t> Crypt(const std::string& key, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  Rc4Crypt(key, bytes.data(), bytes.size());
  return bytes;
}

// The published test vectors of the cipher.
TEST(Rc4, MatchesThePublishedVectors) {
  EXPECT_EQ(Crypt("Key", "Plaintext"), (std::vector<uint8_t>{0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}));
  EXPECT_EQ(Crypt("Wiki", "pedia"), (std::vector<uint8_t>{0x10, 0x21, 0xBF, 0x04, 0x20}));
  EXPECT_EQ(Crypt("Secret", "Attack at dawn"), (std::vector<uint8_t>{0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38,
                                                                     0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}));
  // A 40-bit key of RFC 6229, keystream bytes 0-15 (enciphering zeros shows it).
  const std::string key("\x01\x02\x03\x04\x05", 5);
  EXPECT_EQ(Crypt(key, std::string(16, '\0')),
            (std::vector<uint8_t>{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11,
                                  0x18, 0xa8}));
}

// Every call starts a fresh keystream: two parcels with the same body and key
// are enciphered alike, and enciphering twice gives the body back.
TEST(Rc4, EveryCallStartsAFreshKeystream) {
  EXPECT_EQ(Crypt("k", "same body"), Crypt("k", "same body"));
  std::vector<uint8_t> bytes = Crypt("a longer key of 33 bytes ........", "round trip");
  Rc4Crypt("a longer key of 33 bytes ........", bytes.data(), bytes.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "round trip");
  std::vector<uint8_t> untouched{1, 2, 3};
  Rc4Crypt("", untouched.data(), untouched.size());
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace nexalis::USB
