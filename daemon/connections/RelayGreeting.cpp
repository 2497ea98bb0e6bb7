/*
 * Turns decimal ids into the relay's fixed 32-byte greeting and its answer back into fields, one
 * byte at a time, so the buffer's alignment does not matter.
 */
#include "daemon/connections/RelayGreeting.h"

#include <cstring>

namespace nexalis::RelayGreeting {

namespace {

void WriteU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

uint64_t IdNumber(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since the product could wrap. After 1844674407370955161 a digit
    // 5 still fits, but a digit 6 lowers the bound to 1844674407370955160 and gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

Bytes BuildGreeting(const std::string& nodeId, const std::string& peerNodeId, const std::string& ticketId) {
  Bytes bytes{};
  WriteU64(bytes.data(), kVersion);
  // An id that IdNumber refuses goes out as 0; no error is reported here.
  WriteU64(bytes.data() + 8, IdNumber(nodeId));
  WriteU64(bytes.data() + 16, IdNumber(peerNodeId));
  WriteU64(bytes.data() + 24, IdNumber(ticketId));
  return bytes;
}

Answer ParseAnswer(const uint8_t* data) {
  Answer answer;
  answer.status = static_cast<uint16_t>(data[0] | (data[1] << 8));
  answer.master = static_cast<uint16_t>(data[2] | (data[3] << 8));
  const char* name = reinterpret_cast<const char*>(data + kPeerNameOffset);
  answer.peerName.assign(name, strnlen(name, kMaxPeerNameBytes));
  return answer;
}

}  // namespace nexalis::RelayGreeting
