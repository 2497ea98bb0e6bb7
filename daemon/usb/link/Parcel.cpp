/*
 * Builds and decodes the parcels of a device link. A sender runs PreparePacket, or
 * PreparePacketHead when the data sits in a second buffer, and WriteNumberedPrefix can then fill
 * the free bytes in front of the header. On the receiving side DecodeBody undoes encipherment and
 * compression, steered by the flag bits of the type word, and Classify judges kind and body size.
 * The functions keep no state between calls.
 */
#include "daemon/usb/link/Parcel.h"

#include "common/core/PathCounters.h"
#include "daemon/usb/link/Rc4.h"
#include "usb/nuvo/LittleEndian.h"

namespace nexalis::USB::parcel {

namespace le = nuvo::le;

uint32_t SetCompressType(int algorithm) {
  switch (algorithm) {
    case nuvo::kCompressZlib:
      return kTypeSetCompressZlib;
    case nuvo::kCompressLz4:
      return kTypeSetCompressLz4;
    default:
      return kTypeSetCompressNone;
  }
}

int SetCompressAlgorithm(uint32_t type) {
  if ((type & kFlagCompressed) == 0) return nuvo::kCompressNone;
  // LZ4 is tested first so that it wins when both algorithm bits are set. 0x80000027 gives LZ4,
  // while 0x00000007 already left above as none.
  if ((type & kFlagLz4) != 0) return nuvo::kCompressLz4;
  if ((type & kFlagZlib) != 0) return nuvo::kCompressZlib;
  return nuvo::kCompressNone;
}

const char* CompressionName(int algorithm) {
  switch (algorithm) {
    case nuvo::kCompressZlib:
      return "zlib";
    case nuvo::kCompressLz4:
      return "lz4";
    default:
      return "no";
  }
}

namespace {

// What a packet's kind becomes on the wire (kinds 0 to 3).
constexpr uint32_t kKindMap[4] = {kKindRequest, kKindResponse, 0, 5};

}  // namespace

bool PreparePacketHead(nuvo::buffer& head, size_t dataBytes) {
  if (head.size() < kFreeBytes + kHeaderBytes) return false;
  const uint32_t type = le::load32(head.data() + kFreeBytes);
  const uint32_t length = le::load32(head.data() + kFreeBytes + 4);
  // The length covers both buffers: a 72-byte head holds 72 - 16 - 8 = 48 body bytes, so with 512
  // data bytes it must be 560.
  if (length != head.size() - kFreeBytes - kHeaderBytes + dataBytes) return false;
  const uint32_t kind = type & kKindMask;
  if (kind >= 4) return false;
  le::store32(head.data() + kFreeBytes, (type & ~kKindMask) | kKindMap[kind]);
  return true;
}

// Call once per buffer: the stored kind is already mapped, and a second pass would map it again (0
// to 2, then 2 to 0) and apply RC4 twice.
bool PreparePacket(nuvo::buffer& parcel, int compression, std::string_view key) {
  if (parcel.size() < kFreeBytes + kHeaderBytes) return false;
  uint32_t type = le::load32(parcel.data() + kFreeBytes);
  const uint32_t length = le::load32(parcel.data() + kFreeBytes + 4);
  if (length > parcel.size() - kFreeBytes - kHeaderBytes) return false;
  const uint32_t kind = type & kKindMask;
  if (kind >= 4) return false;

  if ((compression == nuvo::kCompressZlib || compression == nuvo::kCompressLz4) && length >= kCompressMinBodyBytes) {
    // The compressed body takes the parcel's place in its own buffer
    // (shared with the caller, as the encipherment below is).
    size_t copied = 0;
    if (nuvo::compressInPlace(compression, &type, parcel, &copied)) {
      type |= kFlagCompressed | (compression == nuvo::kCompressLz4 ? kFlagLz4 : kFlagZlib);
      if (copied != 0) PathCounters::Copy(kind == 0 ? PathCounters::Direction::kOut : PathCounters::Direction::kIn, copied);
    }
  }
  // Read again because compression may have changed the body length; RC4 must cover the bytes now
  // present.
  const uint32_t body = le::load32(parcel.data() + kFreeBytes + 4);
  if (!key.empty() && body > 0) {
    Rc4Crypt(key, parcel.data() + kFreeBytes + kHeaderBytes, body);
    type |= kFlagEnciphered;
  }
  type = (type & ~kKindMask) | kKindMap[kind];
  le::store32(parcel.data() + kFreeBytes, type);
  return true;
}

nuvo::buffer MakeControlParcel(uint32_t type) {
  nuvo::buffer parcel = nuvo::buffer::create(kFreeBytes + kHeaderBytes);
  le::store32(parcel.data() + kFreeBytes, type);
  le::store32(parcel.data() + kFreeBytes + 4, 0);
  return parcel;
}

void WriteNumberedPrefix(nuvo::buffer& parcel, uint64_t number) {
  le::store32(parcel.data(), kTypeNumbered);
  // For a 100-byte body the buffer is 124 bytes, giving 116, which is 16 + 100.
  le::store32(parcel.data() + 4, static_cast<uint32_t>(parcel.size() - kHeaderBytes));
  le::store64(parcel.data() + 8, number);
}

nuvo::buffer DecodeBody(uint32_t type, nuvo::buffer body, std::string_view key, size_t sizeHint,
                        uint64_t* regrowths) {
  if (body.empty()) return body;
  // Deciphering comes before expanding, the reverse of PreparePacket. RC4 is symmetric, so the
  // same call serves both directions.
  if ((type & kFlagEnciphered) != 0) Rc4Crypt(key, body.data(), body.size());
  if ((type & kFlagCompressed) == 0) return body;
  int algorithm = nuvo::kCompressNone;
  if ((type & kFlagLz4) != 0) {
    algorithm = nuvo::kCompressLz4;
  } else if ((type & kFlagZlib) != 0) {
    algorithm = nuvo::kCompressZlib;
  }
  if (algorithm == nuvo::kCompressNone) return body;
  return nuvo::uncompress(algorithm, body, sizeHint, regrowths);
}

// Only the low four bits choose the case, so 0x80000027 counts as kind 7. Types 13 and 14 come out
// as kUnknown, so a caller must pick them out beforehand.
Dispatch Classify(uint32_t type, size_t bodyBytes) {
  switch (type & kKindMask) {
    case kKindRequest:
    case kKindResponse:
      return bodyBytes > 0 ? Dispatch::kPacket : Dispatch::kPacketSizeError;
    case kKindReset:
      return bodyBytes == 0 ? Dispatch::kReset : Dispatch::kResetSizeError;
    case kKindSetCompress:
      return bodyBytes == 0 ? Dispatch::kSetCompress : Dispatch::kSetCompressSizeError;
    default:
      return Dispatch::kUnknown;
  }
}

}  // namespace nexalis::USB::parcel
