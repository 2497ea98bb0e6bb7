// CBOR (RFC 8949) codec for the subset that represents a JSON document, used
// for the message channel's frame bodies. Nothing else of the system uses it.
//
// Written and read:
//   null F6 | false F4 | true F5
//   integer >= 0: major 0 | negative integer n: major 1, argument -1 - n
//   real: FB + 8 bytes IEEE 754 double, most significant first
//   text: major 3, byte length, bytes | array: major 4, count, items
//   object: major 5, member count, (text name, value) pairs in name order
// Head byte: major type in bits 7-5, additional information in bits 4-0;
// arguments big-endian, written in the shortest form (<= 23 in the head,
// then 24: 1 byte, 25: 2 bytes, 26: 4 bytes, 27: 8 bytes). Only definite
// lengths are written.
//
// The decoder also accepts any argument width, and refuses byte strings
// (major 2), tags (major 6), half and single floats, undefined, other simple
// values and additional information 28-31 (indefinite lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <json/value.h>

#include "common/jsontext/DecodeBudget.h"

namespace cbor {

constexpr uint8_t kMajorUnsigned = 0 << 5;  // argument: the value
constexpr uint8_t kMajorNegative = 1 << 5;  // argument: -1 - value
constexpr uint8_t kMajorBytes = 2 << 5;     // refused
constexpr uint8_t kMajorText = 3 << 5;      // argument: byte length, then UTF-8
constexpr uint8_t kMajorArray = 4 << 5;     // argument: item count
constexpr uint8_t kMajorMap = 5 << 5;       // argument: pair count
constexpr uint8_t kMajorTag = 6 << 5;       // refused
constexpr uint8_t kMajorSimple = 7 << 5;    // false, true, null, double

constexpr uint8_t kFalse = 0xF4;
constexpr uint8_t kTrue = 0xF5;
constexpr uint8_t kNull = 0xF6;
constexpr uint8_t kDouble = 0xFB;  // + 8 bytes, big-endian bit pattern

constexpr uint8_t kInfoMaxImmediate = 23;  // values up to 23 sit in the head
constexpr uint8_t kInfo1Byte = 24;
constexpr uint8_t kInfo2Bytes = 25;
constexpr uint8_t kInfo4Bytes = 26;
constexpr uint8_t kInfo8Bytes = 27;

// The decoder works under the limits of every JSON document from outside
// (common/jsontext/DecodeBudget.h): arrays and maps nest at most
// kMaxNestingDepth levels (it recurses once per level), a document holds at
// most kMaxItems items (values and map keys), and the estimated memory of
// the values stays within a small multiple of the input's length. Each item
// costs the JSON library about 100 bytes, whatever its encoded size: without
// these bounds, a 1 KB zlib frame inflating to a megabyte of empty arrays
// would take 170 MB. An item inflated from compressed input is decoded under
// the bound of the bytes received as well (DecodeBudget::ReceivedLimit). A
// deeper or larger input fails like any other unsupported input.
constexpr int kMaxNestingDepth = nexalis::JSON::kMaxNestingDepth;
constexpr uint64_t kMaxItems = nexalis::JSON::kMaxItems;

// Failure texts of the decoder.
extern const char* const kIncompleteData;           // "incomplete data"
extern const char* const kUnsupportedType;          // "unsupported type"
extern const char* const kUnexpectedAdditionalInfo; // "unexpected additional info"
extern const char* const kKeyNotString;             // "object key should be string"
extern const char* const kExtraBytes;               // "extra bytes after data"

// Appends encodings to a caller's vector in one pass.
class Encoder {
 public:
  explicit Encoder(std::vector<unsigned char>& out) : out_(out) {}

  void encodeValue(const Json::Value& value);
  void int2cbor(int64_t value);
  void text2cbor(const char* data, size_t length);
  // Writes a head: `major` is already shifted into the top 3 bits;
  // `forcedWidth` 8 forces the 8-byte argument, 0 picks the shortest.
  void mtv(uint8_t major, uint64_t argument, int forcedWidth = 0);

 private:
  std::vector<unsigned char>& out_;
};

// Decodes one item from a byte range; keeps the first failure's text.
class Decoder {
 public:
  Decoder(const unsigned char* data, size_t length) : data_(data), length_(length), budget_(length) {}
  // For an item inflated from received_bytes of compressed input.
  Decoder(const unsigned char* data, size_t length, size_t received_bytes)
      : data_(data), length_(length), budget_(length, received_bytes) {}

  bool decodeOneValue(Json::Value& value);
  size_t position() const { return pos_; }
  size_t length() const { return length_; }
  const char* error() const { return error_; }
  const nexalis::JSON::DecodeBudget& budget() const { return budget_; }

 private:
  bool fail(const char* text);
  bool readNumber(uint8_t info, uint64_t& value, int& width);
  bool decodeValue(Json::Value& value, int depth);
  bool decodePosInt(uint8_t info, Json::Value& value);
  bool decodeNegInt(uint8_t info, Json::Value& value);
  bool decodeDouble(Json::Value& value);
  bool decodeUtf8(uint8_t info, Json::Value& value);
  bool decodeArray(uint8_t info, Json::Value& value, int depth);
  bool decodeMap(uint8_t info, Json::Value& value, int depth);

  const unsigned char* data_;
  size_t length_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
  nexalis::JSON::DecodeBudget budget_;
};

// Appends the encoding of `value` to `out` (bytes already there stay in
// front). Cannot fail.
void encode(const Json::Value& value, std::vector<unsigned char>& out);

// Decodes exactly one item that fills the whole input. On failure returns
// false and, when `error` is given, stores the failure text there.
bool decode(const unsigned char* data, size_t length, Json::Value& value, const char** error);
// The same for an item inflated from received_bytes of compressed input.
bool decode(const unsigned char* data, size_t length, size_t received_bytes, Json::Value& value,
            const char** error);

}  // namespace cbor
