#include "common/rdp/Frame.h"

#include <cstring>

namespace nexalis::RDP {

namespace {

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
  if (prefixLength) frame.insert(frame.end(), p, p + prefixLength);
  if (length) frame.insert(frame.end(), d, d + length);
  return frame;
}

std::vector<uint8_t> BuildIrpFrame(uint32_t channel, const void* data, size_t length) {
  uint8_t prefix[kChannelBytes];
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(channel >> (8 * i));
  return BuildFrame(kIrp, prefix, sizeof(prefix), data, length);
}

}  // namespace nexalis::RDP
