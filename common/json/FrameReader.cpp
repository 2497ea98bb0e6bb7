/*
 * Classifies a frame from its length field alone and, separately, checks the shape of a decoded
 * message, stopping at the first mismatch.
 */
#include "common/json/FrameReader.h"

#include "common/cbor/Converter.h"

namespace nexalis::JSON {

namespace {

// Members that must be texts when present.
constexpr const char* kTextMembers[] = {"tag", "cmd", "err"};

}  // namespace

FrameHeader ReadFrameHeader(const unsigned char* bytes) {
  uint32_t length = 0;
  // Bytes 2C 01 followed by zeros give 0x2C + (0x01 << 8) = 300; the cast comes before the shift
  // so a high byte never lands in a signed int's sign bit.
  for (size_t i = 0; i < kFrameLengthBytes; ++i) length |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  if (length == 0) return {FrameHeader::Kind::kPing, 0};
  if (length > kMaxFrameBytes) return {FrameHeader::Kind::kOversized, length};
  return {FrameHeader::Kind::kBody, length};
}

bool IsChannelMessage(const Json::Value& message, std::string& reason) {
  if (!message.isObject()) {
    reason = "that is not a JSON object";
    return false;
  }
  for (const char* key : kTextMembers) {
    // An absent member yields a null pointer, so the pointer is tested before the value's type;
    // "tag": 7 is refused.
    const Json::Value* value = message.find(key, key + std::char_traits<char>::length(key));
    if (value != nullptr && !value->isNull() && !value->isString()) {
      reason = std::string("whose \"") + key + "\" is not a text";
      return false;
    }
  }
  // On success `reason` keeps whatever the caller had in it.
  return true;
}

}  // namespace nexalis::JSON
