// The greeting a daemon sends to a relay server on its raw TCP link, and the
// relay's answer. Integers little-endian (the machines' own order).
//
// Greeting, 32 bytes:
//   offset 0   u64  always 1
//   offset 8   u64  this node's id
//   offset 16  u64  the peer's node id
//   offset 24  u64  the ticket's id (chid or cid)
// Answer, 32 bytes:
//   offset 0   u16  status: 0 accepted, anything else refused
//   offset 2   u16  master flag: non-zero makes this side the TLS client
//   offset 4   28   peer name: text up to the first zero, at most 27 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nexalis::RelayGreeting {

constexpr size_t kGreetingBytes = 32;
constexpr size_t kAnswerBytes = 32;
constexpr uint64_t kVersion = 1;
constexpr size_t kPeerNameOffset = 4;
constexpr size_t kMaxPeerNameBytes = 27;

using Bytes = std::array<uint8_t, kGreetingBytes>;

// A decimal id text as a number: 0 unless the whole text is decimal digits
// that fit 64 bits.
uint64_t IdNumber(const std::string& text);

Bytes BuildGreeting(const std::string& nodeId, const std::string& peerNodeId, const std::string& ticketId);

struct Answer {
  uint16_t status = 0;
  uint16_t master = 0;
  std::string peerName;
};

// The answer at data (kAnswerBytes bytes).
Answer ParseAnswer(const uint8_t* data);

}  // namespace nexalis::RelayGreeting
