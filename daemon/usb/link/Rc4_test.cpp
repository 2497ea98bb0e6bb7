#include "daemon/usb/link/Rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/Rc4Reference.h"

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

// Bodies of every length around the word the body is combined in, and a
// large one, with keys of several lengths (the master server's keys decode
// to 24 bytes), give the published cipher's bytes.
TEST(Rc4, EveryLengthAndKeyGivesThePublishedCiphersBytes) {
  std::string longKey;
  for (int i = 0; i < 300; ++i) longKey += static_cast<char>(i * 7 + 3);
  const std::string keys[] = {"k", std::string("\x01\x02\x03\x04\x05", 5), "0123456789abcdef",
                              std::string("0123456789abcdef\0\0\0\0\0\0\0\0", 24), longKey};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back((1 << 20) + 3);
  for (const std::string& key : keys) {
    for (size_t n : lengths) {
      std::vector<uint8_t> body(n);
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 131 + n);
      std::vector<uint8_t> expected = body;
      Testing::ReferenceRc4(key, expected.data(), n);
      Rc4Crypt(key, body.data(), n);
      ASSERT_EQ(body, expected) << "key of " << key.size() << " bytes, body of " << n;
    }
  }
}

}  // namespace
}  // namespace nexalis::USB
