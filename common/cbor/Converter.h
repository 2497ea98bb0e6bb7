// Frame body codecs of the message channel (nexalis::JSON::Connection).
//
// Wire frame, both directions:
//   offset 0, 4 bytes: length, unsigned 32-bit little-endian, of what follows
//   offset 4, 1 byte:  type: 3 CBOR, 4 zlib-compressed CBOR, other JSON text
//   offset 5:          payload, length - 1 bytes
// Length 0 (4 zero bytes, nothing else) is a ping or a pong.
//
// Receivers pick a converter by the type byte (ConverterForType) and parse the
// payload; senders build whole frames with EncodeFrame, which writes CBOR and
// compresses it when the whole frame reaches kCompressFromBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace nexalis::JSON {

constexpr size_t kFrameLengthBytes = 4;         // little-endian length field
constexpr size_t kFrameHeaderBytes = 5;         // length field and type byte
constexpr unsigned char kFrameTypeCbor = 3;     // payload: one CBOR item
constexpr unsigned char kFrameTypeZbor = 4;     // payload: zlib stream of one CBOR item
constexpr size_t kCompressFromBytes = 2054;     // whole frame, header included
// Largest value of the length field a receiver accepts, and the largest
// output the zlib inflater produces (bytes).
constexpr size_t kMaxFrameBytes = 16 << 20;
// A compressed frame inflates to at most this many bytes per compressed
// byte plus the floor (and never beyond kMaxFrameBytes), so what a frame
// costs follows what was sent. Ordinary messages compress far less than
// that; any message up to the floor passes whatever its ratio.
constexpr size_t kMaxInflatedBytesPerCompressedByte = 64;  // bytes per byte
constexpr size_t kInflatedFloorBytes = 1 << 20;             // bytes

// The channel's three body decoders. Each returns false with a text in
// `error` when the bytes do not hold one JSON value, or when the value would
// pass the decoding limits (common/jsontext/DecodeBudget.h: nesting depth,
// items, memory for the input's length).
// JSON text with the JSON library's older reader syntax (comments allowed),
// scanned against the limits first; error "JSON parsing error".
bool JsonDecoder(const char* data, size_t length, Json::Value& value, std::string& error);
// One CBOR item (cbor::decode); error: the CBOR decoder's text.
bool CborDecoder(const char* data, size_t length, Json::Value& value, std::string& error);
// A zlib stream holding one CBOR item. The inflated size is capped at
// kMaxFrameBytes and at kMaxInflatedBytesPerCompressedByte times `length`
// plus kInflatedFloorBytes (error "inflated data exceeds <cap> bytes");
// the item is decoded under the bound of the `length` compressed bytes as
// well (DecodeBudget::ReceivedLimit).
bool ZborDecoder(const char* data, size_t length, Json::Value& value, std::string& error);

// A stateless parser of one frame payload; the channel shares one instance
// of each kind across all its connections and threads.
class BaseConverter {
 public:
  virtual ~BaseConverter() = default;
  // The decoded value, or null after logging the failure at error level.
  virtual Json::Value parse(const char* data, size_t size) const = 0;
};

class JsonConverter : public BaseConverter {
 public:
  Json::Value parse(const char* data, size_t size) const override;
};

class CborConverter : public BaseConverter {
 public:
  Json::Value parse(const char* data, size_t size) const override;
};

class ZborConverter : public BaseConverter {
 public:
  Json::Value parse(const char* data, size_t size) const override;
};

// The shared converter for a frame type byte: 3 CBOR, 4 zlib CBOR, any other
// JSON text.
const BaseConverter& ConverterForType(unsigned char type);

// Decodes a frame body (the type byte and the payload, `count` >= 1 bytes,
// as the length field announced them). A body that fails to decode gives a
// null value after the converter's error log.
Json::Value DecodeFrameBody(const unsigned char* body, size_t count);

// Builds one whole frame for `message` into `frame` (replacing its content):
// the CBOR encoding behind a 5-byte header of type 3; when the frame is
// kCompressFromBytes or longer and zlib's compress succeeds, the compressed
// CBOR with type 4 instead (whatever its size), unless the CBOR is larger
// than a receiver lets that many compressed bytes inflate to (a long run of
// repeated text): that body goes uncompressed. The length field is filled.
// Returns false, with `frame` emptied, when the length field would exceed
// kMaxFrameBytes: no receiver would take that frame.
bool EncodeFrame(const Json::Value& message, std::vector<unsigned char>& frame);

}  // namespace nexalis::JSON
