// Frames of the RDP channel (both directions, little-endian):
//   offset 0  u8   type
//   offset 1  u32  payload length n
//   offset 5  n    payload
// The builders and the header parser know no transport, so they are tested
// and fuzzed on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::RDP {

enum FrameType : uint8_t {
  kHello = 0,        // payload: RdpHello (8 bytes)
  kHelloAck = 1,     // payload: RdpHelloAck (8 bytes)
  kIrp = 2,          // payload: u32 channel, then the channel's bytes (none: sender closed it)
  kJson = 3,         // payload: JSON text, no terminating zero
  kCloseNotice = 4,  // payload: u32 channel; received only
};

constexpr size_t kHeaderBytes = 5;
constexpr size_t kChannelBytes = 4;
// Largest payload the reader accepts; a longer announced frame ends the link.
constexpr uint32_t kMaxPayloadBytes = 16u << 20;  // bytes
// Largest part of a channel's bytes one IRP frame carries.
constexpr size_t kMaxIrpDataBytes = kMaxPayloadBytes - kChannelBytes;  // bytes

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

// Header of the 5 bytes at data.
FrameHeader ParseHeader(const uint8_t* data);
// Channel number at the start of a type-2 or type-4 payload; none when the
// payload is shorter than 4 bytes.
std::optional<uint32_t> ParseChannel(const uint8_t* payload, size_t length);

// Whole frame: header and payload (prefix, then data).
std::vector<uint8_t> BuildFrame(uint8_t type, const void* prefix, size_t prefixLength, const void* data,
                                size_t length);
std::vector<uint8_t> BuildIrpFrame(uint32_t channel, const void* data, size_t length);

}  // namespace nexalis::RDP
