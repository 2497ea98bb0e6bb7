/*
 * Converts Json::Value trees to CBOR bytes and back. Encoding walks the tree recursively and
 * appends to the caller's vector, and mtv picks the width of each head that carries an argument.
 * Decoding moves one cursor, pos_, through the input: decodeValue reads a head byte and dispatches
 * on its major type, and arrays and maps call it again one level deeper. Each item is charged to
 * budget_ before it is built. A failure records its text and returns false up through the
 * recursion, and DecodeWhole hands over a result only if the item ended exactly at the end of the
 * input.
 */
#include "common/cbor/Cbor.h"

#include <cstring>
#include <limits>

namespace cbor {

// The decoder stores and returns these pointers without copying the text, so they must point to
// static storage: a caller still holds one after the decoder is gone.
const char* const kIncompleteData = "incomplete data";
const char* const kUnsupportedType = "unsupported type";
const char* const kUnexpectedAdditionalInfo = "unexpected additional info";
const char* const kKeyNotString = "object key should be string";
const char* const kExtraBytes = "extra bytes after data";

namespace {

constexpr uint8_t kMajorMask = 0xE0;
constexpr uint8_t kInfoMask = 0x1F;

}  // namespace

// ---------------------------------------------------------------- encoding

void Encoder::mtv(uint8_t major, uint64_t argument, int forcedWidth) {
  // Room for the longest head: one byte for major type and width code, then eight argument bytes.
  unsigned char head[9];
  size_t size;
  // Doubles need the forced width. The bit pattern of 0.0 is zero, so the shortest form would
  // shrink it to the single byte E0, which decodeValue refuses.
  if (forcedWidth == 8 || argument > 0xFFFFFFFFull) {
    head[0] = major + kInfo8Bytes;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(argument >> (56 - 8 * i));
    size = 9;
  } else if (argument > 0xFFFF) {
    head[0] = major + kInfo4Bytes;
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<unsigned char>(argument >> (24 - 8 * i));
    size = 5;
  } else if (argument > 0xFF) {
    head[0] = major + kInfo2Bytes;
    head[1] = static_cast<unsigned char>(argument >> 8);
    head[2] = static_cast<unsigned char>(argument);
    size = 3;
  } else if (argument > kInfoMaxImmediate) {
    // Arguments 24 to 255 need their own byte because 24 to 27 in the low bits are width codes: 24
    // becomes 18 18.
    head[0] = major + kInfo1Byte;
    head[1] = static_cast<unsigned char>(argument);
    size = 2;
  } else {
    head[0] = static_cast<unsigned char>(major + argument);
    size = 1;
  }
  out_.insert(out_.end(), head, head + size);
}

void Encoder::int2cbor(int64_t value) {
  if (value < 0) {
    // -1 - n is the bitwise complement, which cannot overflow.
    mtv(kMajorNegative, ~static_cast<uint64_t>(value));
  } else {
    // Gives the same bytes as the uintValue case of encodeValue, so signed 5 and unsigned 5 encode
    // alike.
    mtv(kMajorUnsigned, static_cast<uint64_t>(value));
  }
}

void Encoder::text2cbor(const char* data, size_t length) {
  mtv(kMajorText, length);
  out_.insert(out_.end(), data, data + length);
}

void Encoder::encodeValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      out_.push_back(kNull);
      break;
    case Json::booleanValue:
      out_.push_back(value.asBool() ? kTrue : kFalse);
      break;
    case Json::intValue:
      int2cbor(value.asInt64());
      break;
    case Json::uintValue:
      mtv(kMajorUnsigned, value.asUInt64());
      break;
    case Json::realValue: {
      double real = value.asDouble();
      uint64_t bits;
      // Copies the bit pattern into an integer, which mtv then writes by shifting, so the output
      // does not depend on the byte order of the host. E0 plus width code 27 gives the head FB.
      std::memcpy(&bits, &real, sizeof bits);
      mtv(kMajorSimple, bits, 8);
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Takes the text as a begin and end pair, so zero bytes inside it are counted and written.
      if (value.getString(&begin, &end)) {
        text2cbor(begin, static_cast<size_t>(end - begin));
      } else {
        text2cbor("", 0);
      }
      break;
    }
    case Json::arrayValue: {
      // The library may hold an array sparsely (an element set by index
      // past the end); the missing elements read as null, as its writers
      // print them.
      Json::ArrayIndex count = value.size();
      // The count goes out before the items, so the two loops below must together emit exactly
      // that many. With only index 2 set, count is 3: two nulls, then the element.
      mtv(kMajorArray, count);
      Json::ArrayIndex next = 0;
      for (auto it = value.begin(); it != value.end(); ++it) {
        for (; next < it.index(); ++next) out_.push_back(kNull);
        encodeValue(*it);
        ++next;
      }
      for (; next < count; ++next) out_.push_back(kNull);
      break;
    }
    case Json::objectValue: {
      mtv(kMajorMap, value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        text2cbor(name, static_cast<size_t>(end - name));
        encodeValue(*it);
      }
      break;
    }
  }
}

void encode(const Json::Value& value, std::vector<unsigned char>& out) {
  Encoder(out).encodeValue(value);
}

// ---------------------------------------------------------------- decoding

bool Decoder::fail(const char* text) {
  // The first text wins, so a later call cannot hide the original cause. Returning false lets
  // callers write return fail(...).
  if (error_ == nullptr) error_ = text;
  return false;
}

// Expects pos_ to be just behind the head byte. Width is 1 both for a value held in the head and
// for a one-byte argument; callers only tell 8 from the rest.
bool Decoder::readNumber(uint8_t info, uint64_t& value, int& width) {
  if (info <= kInfoMaxImmediate) {
    value = info;
    width = 1;
    return true;
  }
  switch (info) {
    case kInfo1Byte: width = 1; break;
    case kInfo2Bytes: width = 2; break;
    case kInfo4Bytes: width = 4; break;
    case kInfo8Bytes: width = 8; break;
    default: return fail(kUnexpectedAdditionalInfo);
  }
  // pos_ never passes length_, so the subtraction cannot wrap. No argument byte is consumed unless
  // all of them are there.
  if (length_ - pos_ < static_cast<size_t>(width)) return fail(kIncompleteData);
  value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | data_[pos_++];
  return true;
}

bool Decoder::decodePosInt(uint8_t info, Json::Value& value) {
  uint64_t argument;
  int width;
  if (!readNumber(info, argument, width)) return false;
  if (width == 8) {
    value = Json::Value(static_cast<Json::UInt64>(argument));
  } else {
    value = Json::Value(static_cast<Json::UInt>(argument));
  }
  return true;
}

bool Decoder::decodeNegInt(uint8_t info, Json::Value& value) {
  uint64_t argument;
  int width;
  if (!readNumber(info, argument, width)) return false;
  // -1 - argument must fit a signed 64-bit number: the JSON library has no
  // wider integer, and the encoder never writes one.
  if (argument > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(kUnsupportedType);
  // The largest argument let through, 2^63 - 1, gives exactly the smallest int64_t, so this cannot
  // overflow.
  int64_t number = -1 - static_cast<int64_t>(argument);
  // A short width alone does not prove a 32-bit result: 3A 80 00 00 00 has a four-byte argument
  // but means -2147483649.
  if (width != 8 && number >= std::numeric_limits<int32_t>::min()) {
    value = Json::Value(static_cast<Json::Int>(number));
  } else {
    value = Json::Value(static_cast<Json::Int64>(number));
  }
  return true;
}

bool Decoder::decodeDouble(Json::Value& value) {
  if (length_ - pos_ < 8) return fail(kIncompleteData);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_++];
  double real;
  std::memcpy(&real, &bits, sizeof real);
  value = Json::Value(real);
  return true;
}

bool Decoder::decodeUtf8(uint8_t info, Json::Value& value) {
  uint64_t size;
  int width;
  if (!readNumber(info, size, width)) return false;
  // Compares with the bytes left instead of adding to pos_, so a length near 2^64 cannot wrap past
  // the check. It also has to come before the pointers are formed.
  if (size > length_ - pos_) return fail(kIncompleteData);
  if (!budget_.AddText(size)) return fail(kUnsupportedType);
  const char* begin = reinterpret_cast<const char*>(data_ + pos_);
  value = Json::Value(begin, begin + size);
  pos_ += size;
  return true;
}

bool Decoder::decodeArray(uint8_t info, Json::Value& value, int depth) {
  uint64_t count;
  int width;
  if (!readNumber(info, count, width)) return false;
  // The outermost item has depth 0, so containers at depths 0 to kMaxNestingDepth - 1 pass. The
  // check stands before the recursion, which bounds the stack used.
  if (depth >= kMaxNestingDepth || !budget_.AddContainer()) return fail(kUnsupportedType);
  value = Json::Value(Json::arrayValue);
  // Each item takes at least one byte, so a huge count runs out of input
  // after at most as many rounds as there are bytes.
  for (uint64_t i = 0; i < count; ++i) {
    // Decodes straight into the appended element. A failure leaves a half-built array behind,
    // which DecodeWhole throws away.
    if (!decodeValue(value.append(Json::Value()), depth + 1)) return false;
  }
  return true;
}

bool Decoder::decodeMap(uint8_t info, Json::Value& value, int depth) {
  uint64_t count;
  int width;
  if (!readNumber(info, count, width)) return false;
  if (depth >= kMaxNestingDepth || !budget_.AddContainer()) return fail(kUnsupportedType);
  value = Json::Value(Json::objectValue);
  for (uint64_t i = 0; i < count; ++i) {
    if (pos_ >= length_) return fail(kIncompleteData);
    const char* name;
    size_t size;
    // Only peeks at the head, so that a key of another type can still be read from its first byte
    // by decodeValue.
    uint8_t head = data_[pos_];
    if ((head & kMajorMask) == kMajorText) {
      // Usual case: read the name in place, without a temporary value.
      ++pos_;
      uint64_t length;
      if (!readNumber(head & kInfoMask, length, width)) return false;
      if (length > length_ - pos_) return fail(kIncompleteData);
      if (!budget_.AddName(length)) return fail(kUnsupportedType);
      name = reinterpret_cast<const char*>(data_ + pos_);
      size = length;
      // Moves by the encoded length before the name is cut at a zero byte below, so the value is
      // read from the right place.
      pos_ += length;
    } else {
      Json::Value key;
      // The key is decoded first so that its own failure is the one reported: A1 40 gives
      // "unsupported type", while A1 01 gives "object key should be string".
      if (!decodeValue(key, depth + 1)) return false;
      return fail(kKeyNotString);
    }
    // The name ends at its first zero byte.
    if (const void* zero = std::memchr(name, 0, size)) size = static_cast<size_t>(static_cast<const char*>(zero) - name);
    // Decoded in place; a repeated name overwrites the earlier value.
    if (!decodeValue(*value.demand(name, name + size), depth + 1)) return false;
  }
  return true;
}

bool Decoder::decodeValue(Json::Value& value, int depth) {
  if (pos_ >= length_) return fail(kIncompleteData);
  if (!budget_.AddValue()) return fail(kUnsupportedType);
  uint8_t head = data_[pos_++];
  uint8_t info = head & kInfoMask;
  switch (head & kMajorMask) {
    case kMajorUnsigned: return decodePosInt(info, value);
    case kMajorNegative: return decodeNegInt(info, value);
    case kMajorText: return decodeUtf8(info, value);
    case kMajorArray: return decodeArray(info, value, depth);
    case kMajorMap: return decodeMap(info, value, depth);
    case kMajorSimple:
      // Switches on the whole head byte, so other simple values and the half and single floats, F9
      // and FA, fall to the default.
      switch (head) {
        case kFalse: value = Json::Value(false); return true;
        case kTrue: value = Json::Value(true); return true;
        case kNull: value = Json::Value(); return true;
        case kDouble: return decodeDouble(value);
        default: return fail(kUnsupportedType);
      }
    default:  // byte strings and tags
      return fail(kUnsupportedType);
  }
}

bool Decoder::decodeOneValue(Json::Value& value) {
  return decodeValue(value, 0);
}

namespace {

bool DecodeWhole(Decoder& decoder, Json::Value& value, const char** error) {
  const size_t length = decoder.length();
  // Decoding goes into a local value, so the caller's value keeps its content on failure. The swap
  // at the end hands the tree over without copying it.
  Json::Value result;
  const char* failure = nullptr;
  if (!decoder.decodeOneValue(result)) {
    failure = decoder.error();
  } else if (decoder.position() != length) {
    failure = kExtraBytes;
  }
  if (failure != nullptr) {
    if (error != nullptr) *error = failure;
    return false;
  }
  value.swap(result);
  return true;
}

}  // namespace

bool decode(const unsigned char* data, size_t length, Json::Value& value, const char** error) {
  Decoder decoder(data, length);
  return DecodeWhole(decoder, value, error);
}

bool decode(const unsigned char* data, size_t length, size_t received_bytes, Json::Value& value,
            const char** error) {
  Decoder decoder(data, length, received_bytes);
  return DecodeWhole(decoder, value, error);
}

}  // namespace cbor
