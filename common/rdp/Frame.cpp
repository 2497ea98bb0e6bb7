/*
 * Packs bytes into length-prefixed frames and cuts a received byte stream back into them. The
 * builders lay out what ParseHeader and ParseChannel take apart, and ReadFrames runs the loop of
 * header, length check, payload and handler. No state lasts between calls, and the stream is
 * reached only through the functions passed in.
 */
#include "common/rdp/Frame.h"

#include "common/core/Logging.h"

#include <algorithm>
#include <cstring>

namespace nexalis::RDP {

namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int. Bytes 01 02 00 00 give 513.
uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

FrameHeader ParseHeader(const uint8_t* data) { return FrameHeader {data[0], ReadLE32(data + 1)}; }

std::optional<uint32_t> ParseChannel(const uint8_t* payload, size_t length) {
  if (length < kChannelBytes) return std::nullopt;
  return ReadLE32(payload);
}

std::vector<uint8_t> BuildFrame(uint8_t type, const void* prefix, size_t prefixLength, const void* data,
                                size_t length) {
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderBytes + prefixLength + length);
  frame.push_back(type);
  AppendLE32(frame, static_cast<uint32_t>(prefixLength + length));
  const auto* p = static_cast<const uint8_t*>(prefix);
  const auto* d = static_cast<const uint8_t*>(data);
  // A part of length 0 is not touched, so its pointer may be null.
  if (prefixLength) frame.insert(frame.end(), p, p + prefixLength);
  if (length) frame.insert(frame.end(), d, d + length);
  return frame;
}

std::vector<uint8_t> BuildIrpFrame(uint32_t channel, const void* data, size_t length) {
  std::vector<uint8_t> frame;
  BuildIrpFrameInto(frame, channel, data, length);
  return frame;
}

void BuildIrpFrameInto(std::vector<uint8_t>& frame, uint32_t channel, const void* data, size_t length) {
  // Every byte of the resized buffer is written below, so what a reused frame held before does not
  // matter. Three data bytes make a 12-byte frame that announces a payload of 7.
  frame.resize(kHeaderBytes + kChannelBytes + length);
  uint8_t* out = frame.data();
  out[0] = kIrp;
  const auto payload = static_cast<uint32_t>(kChannelBytes + length);
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<uint8_t>(payload >> (8 * i));
    out[kHeaderBytes + i] = static_cast<uint8_t>(channel >> (8 * i));
  }
  if (length > 0) std::memcpy(out + kHeaderBytes + kChannelBytes, data, length);
}

FramesEnd ReadFrames(const ReadExactFn& readExact, const ReadOnFn& readOn, const OnFrameFn& onFrame) {
  NX_LOGGER(0);
  std::vector<uint8_t> payload;
  while (readOn()) {
    uint8_t header[kHeaderBytes];
    if (!readExact(header, sizeof(header))) return FramesEnd::kEnded;
    const FrameHeader frame = ParseHeader(header);
    logger.Debug("received header (type %d, len %d)", frame.type, static_cast<int>(frame.length));
    if (frame.length == 0) continue;
    if (frame.length > kMaxPayloadBytes) {
      logger.Error("Frame of %u bytes is larger than %u; closing the connection", frame.length, kMaxPayloadBytes);
      return FramesEnd::kTooLarge;
    }
    // The handler may have moved the buffer away; clear gives the vector a known, empty state
    // again.
    payload.clear();
    // A payload of 150000 bytes is read as 65536, 65536 and 18928 bytes.
    while (payload.size() < frame.length) {
      const size_t offset = payload.size();
      payload.resize(offset + std::min<size_t>(frame.length - offset, kPayloadPieceBytes));
      if (!readExact(payload.data() + offset, payload.size() - offset)) return FramesEnd::kEnded;
    }
    logger.Debug("received data (len %d)", static_cast<int>(frame.length));
    if (!onFrame(frame.type, payload)) return FramesEnd::kStopped;
    // Clearing would keep the capacity for the rest of the connection; swapping with an empty
    // vector frees it.
    if (payload.capacity() > kPayloadPieceBytes) std::vector<uint8_t>().swap(payload);  // a large frame's buffer goes
  }
  return FramesEnd::kStopped;
}

}  // namespace nexalis::RDP
