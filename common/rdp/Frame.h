// Frames of the RDP channel (both directions, little-endian):
//   offset 0  u8   type
//   offset 1  u32  payload length n
//   offset 5  n    payload
// The builders, the header parser and the frame reader know no transport, so
// they are tested and fuzzed on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// A payload is read in pieces of at most this size, its buffer growing as
// they arrive: an announced length costs memory only once it is sent.
constexpr size_t kPayloadPieceBytes = 64u << 10;  // bytes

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
// The same frame in `frame`, whose buffer is reused.
void BuildIrpFrameInto(std::vector<uint8_t>& frame, uint32_t channel, const void* data, size_t length);

// Fills the buffer with exactly `size` bytes of the stream; false when the
// stream ended or failed first.
using ReadExactFn = std::function<bool(uint8_t* buffer, size_t size)>;
// Asked before each frame: whether to read on.
using ReadOnFn = std::function<bool()>;
// A frame with a payload; false stops reading.
using OnFrameFn = std::function<bool(uint8_t type, std::vector<uint8_t>& payload)>;

enum class FramesEnd {
  kStopped,   // readOn or onFrame said stop
  kEnded,     // the stream ended or failed, between or inside frames
  kTooLarge,  // a frame announced more than kMaxPayloadBytes
};

// The reader of an RDP connection: reads frames until told to stop, the
// stream ends or a frame is too large. Frames of length 0 deliver nothing.
FramesEnd ReadFrames(const ReadExactFn& readExact, const ReadOnFn& readOn, const OnFrameFn& onFrame);

}  // namespace nexalis::RDP
