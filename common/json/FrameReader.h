// Reading the message channel's frames, apart from any transport: the
// channel's frame readers run these on the bytes its transport delivers, and
// the fuzz target runs them on bytes of its own. Frame layout and body
// decoders: common/cbor/Converter.h.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace nexalis::JSON {

// What a frame's length field announces.
struct FrameHeader {
  enum class Kind {
    kPing,       // length 0: a ping or a pong, nothing follows
    kBody,       // length bytes follow: the type byte and the payload
    kOversized,  // over kMaxFrameBytes: refused before anything is read
  };
  Kind kind;
  uint32_t length;
};

// Reads the little-endian length field (kFrameLengthBytes bytes).
FrameHeader ReadFrameHeader(const unsigned char* bytes);

// Whether the channel handles a decoded message: an object whose "tag",
// "cmd" and "err" are texts when present (null counts as absent). When not,
// `reason` completes the log line "dropping a message ...".
bool IsChannelMessage(const Json::Value& message, std::string& reason);

}  // namespace nexalis::JSON
