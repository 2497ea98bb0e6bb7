// The parcel protocol of a device connection: everything two daemons
// exchange for one device travels as parcels over the connection's byte
// stream. Little-endian throughout; the header is never compressed or
// enciphered.
//
// Parcel:
//   0  u32  type word
//   4  u32  body length L
//   8  L    body
// Type word:
//   bits 0-3  kind: 2 request packet, 3 response packet, 6 RESET, 7 SetCompress
//   bit 4     0x00000010  body compressed with zlib (with bit 31)
//   bit 5     0x00000020  body compressed with LZ4 (with bit 31; wins over bit 4)
//   bit 30    0x40000000  body enciphered with RC4
//   bit 31    0x80000000  body compressed
// Whole type words:
//   6                              RESET, no body: the sharing side's device came back
//   0x7 / 0x80000017 / 0x80000027  SetCompress, no body: the sender now
//                                  compresses with none / zlib / LZ4
//   13  numbered prefix: body u64 number (never 0); the length holds 16 + L
//       of the embedded parcel, whose header and body follow directly (a
//       reader takes exactly 8 bytes of prefix body and ignores the length)
//   14  acknowledgement: N u64 numbers, N >= 1; never numbered
// A numbered parcel on the wire: {13, 16 + L, number}{type, L}{body}.
//
// The writer of a request packet (nuvo::serializeWunp) leaves 16 free bytes
// in front of the parcel header, where the numbered prefix goes; its kind is
// 0 for a request and 1 for a response until the sender maps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usb/nuvo/Compression.h"
#include "usb/nuvo/buffer.h"

namespace nexalis::USB::parcel {

constexpr size_t kHeaderBytes = 8;            // type word, body length
constexpr size_t kFreeBytes = 16;             // in front of the header of a packet buffer
constexpr size_t kNumberBytes = 8;            // the numbered prefix's body
constexpr size_t kNumberedPrefixBytes = 16;   // {13, 16 + L, number}
constexpr size_t kAckBytes = kHeaderBytes + kNumberBytes;  // {14, 8, number}
// Bodies (parcel, acknowledgement, inflated) above this are a protocol
// error: above the largest request packet a peer can legally send.
constexpr size_t kMaxBodyBytes = nuvo::kMaxParcelBodyBytes;  // bytes

constexpr uint32_t kKindMask = 0x0000000F;
constexpr uint32_t kKindRequest = 2;
constexpr uint32_t kKindResponse = 3;
constexpr uint32_t kKindReset = 6;
constexpr uint32_t kKindSetCompress = 7;

constexpr uint32_t kFlagZlib = 0x00000010;
constexpr uint32_t kFlagLz4 = 0x00000020;
constexpr uint32_t kFlagEnciphered = 0x40000000;
constexpr uint32_t kFlagCompressed = 0x80000000;

constexpr uint32_t kTypeReset = 6;
constexpr uint32_t kTypeSetCompressNone = 0x00000007;
constexpr uint32_t kTypeSetCompressZlib = 0x80000017;
constexpr uint32_t kTypeSetCompressLz4 = 0x80000027;
constexpr uint32_t kTypeNumbered = 13;
constexpr uint32_t kTypeAck = 14;

// Bodies shorter than this are never compressed.
constexpr size_t kCompressMinBodyBytes = 160;

// The SetCompress type word of an algorithm (0 none, 1 zlib, 2 LZ4) and back.
uint32_t SetCompressType(int algorithm);
int SetCompressAlgorithm(uint32_t type);
// "zlib", "lz4" or "no".
const char* CompressionName(int algorithm);

// Sending steps 1 to 3 of a request or response packet on its buffer
// (serializeWunp's layout): compression (the buffer may be replaced by a
// compressed one), encipherment in place when the key is not empty, and the
// kind mapping 0 -> 2, 1 -> 3, 2 -> 0, 3 -> 5. False when the kind is 4 or
// more (not sent) or the buffer does not hold its header and body.
bool PreparePacket(nuvo::buffer& parcel, int compression, std::string_view key);
// The kind mapping alone on a packet's head (its free bytes, header and
// first body bytes) whose body goes on in dataBytes of another buffer,
// sent as they are (neither compressed nor enciphered). False as above.
bool PreparePacketHead(nuvo::buffer& head, size_t dataBytes);

// A parcel of 16 free bytes and a header with an empty body (RESET, SetCompress).
nuvo::buffer MakeControlParcel(uint32_t type);

// Writes {13, size - 8, number} into the 16 free bytes.
void WriteNumberedPrefix(nuvo::buffer& parcel, uint64_t number);

// Receiving step 2 on a body read from the wire: deciphered (bit 30) and
// expanded (bit 31) in place or into a new buffer. Empty when expanding
// failed or went over kMaxBodyBytes. sizeHint: the first output size to try.
nuvo::buffer DecodeBody(uint32_t type, nuvo::buffer body, std::string_view key, size_t sizeHint,
                        uint64_t* regrowths);

// Receiving step 3: what a parcel of this type and body is.
enum class Dispatch {
  kPacket,          // kind 2 or 3 with a body
  kReset,           // kind 6 without a body
  kSetCompress,     // kind 7 without a body
  kPacketSizeError,       // "Irp packet size error"
  kResetSizeError,        // "Reset packet size error"
  kSetCompressSizeError,  // "SetCompress packet size error"
  kUnknown,               // "Unknown packet type (0x%x) received."
};
Dispatch Classify(uint32_t type, size_t bodyBytes);

}  // namespace nexalis::USB::parcel
