// The relay server's answer to a daemon's greeting, and the id texts the
// greeting carries.
//
// Input: the first 32 bytes are the answer as the relay sent it (shorter
// inputs are padded with zeros, as the reader's buffer starts); the rest is
// an id text for the greeting.
//
// Oracles:
//   - the answer's status and master flag are its first two little-endian
//     16-bit words, and its peer name is the text from offset 4 up to the
//     first zero byte, at most 27 bytes: never past the answer, never
//     holding a zero;
//   - an id text is its number exactly when it is all decimal digits that
//     fit 64 bits (0 otherwise), and the greeting
//     carries version 1 and the three ids little-endian at offsets 0, 8, 16
//     and 24.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/connections/RelayGreeting.h"

namespace {

namespace RelayGreeting = nexalis::RelayGreeting;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "RelayAnswer_fuzz: %s\n", what);
  std::abort();
}

uint64_t Load64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

void Answer(const uint8_t* bytes) {
  const RelayGreeting::Answer answer = RelayGreeting::ParseAnswer(bytes);
  if (answer.status != (bytes[0] | bytes[1] << 8)) Fail("status is not the first word");
  if (answer.master != (bytes[2] | bytes[3] << 8)) Fail("master flag is not the second word");
  size_t length = 0;
  while (length < RelayGreeting::kMaxPeerNameBytes && bytes[RelayGreeting::kPeerNameOffset + length] != 0) ++length;
  if (answer.peerName.size() != length) Fail("peer name of another length");
  if (std::memcmp(answer.peerName.data(), bytes + RelayGreeting::kPeerNameOffset, length) != 0) {
    Fail("peer name of other bytes");
  }
}

void Id(const std::string& text) {
  uint64_t expected = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size()) expected = parsed;
  }
  if (RelayGreeting::IdNumber(text) != expected) Fail("id text read as another number");
  const RelayGreeting::Bytes greeting = RelayGreeting::BuildGreeting(text, "18446744073709551615", text);
  if (Load64(greeting.data()) != RelayGreeting::kVersion || Load64(greeting.data() + 8) != expected ||
      Load64(greeting.data() + 16) != UINT64_MAX || Load64(greeting.data() + 24) != expected) {
    Fail("greeting of another layout");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t answer[RelayGreeting::kAnswerBytes] = {};
  const size_t taken = size < sizeof answer ? size : sizeof answer;
  std::memcpy(answer, data, taken);
  Answer(answer);
  Id(std::string(reinterpret_cast<const char*>(data) + taken, size - taken));
  return 0;
}
