// Parcel body compression with zlib or LZ4, used by the USB transport for
// whole parcel bodies and by nuvo::serializeWunp.
//
// Compressed parcel (same prefix layout as any parcel):
//   0  16 bytes  reserved (0) for the transport's numbered prefix
//   16 u32 LE    type word | kCompressedTypeBit
//   20 u32 LE    compressed length c
//   24 c bytes   zlib stream with header (algorithm 1) or raw LZ4 block (2)
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/nuvo/buffer.h"

namespace nuvo {

enum CompressionAlgorithm : int { kCompressNone = 0, kCompressZlib = 1, kCompressLz4 = 2 };

constexpr size_t kParcelPrefixBytes = 24;           // reserved 16 + type word + length word
constexpr uint32_t kCompressedTypeBit = 0x80000000;  // set in the type word of a compressed parcel
// The largest parcel body the transport accepts, and so the most that a
// compressed body may expand to; anything larger is a broken parcel.
constexpr size_t kMaxParcelBodyBytes = 16u << 20;  // bytes
constexpr int kMaxUncompressDoublings = 16;         // output growths before giving up

// Compresses a parcel body of n bytes into a new parcel whose type word is
// *type | kCompressedTypeBit. Empty when the compressed form would not fit in
// two thirds of n, or the algorithm is unknown (logged).
buffer compress(int algorithm, const uint32_t* type, const uint8_t* body, size_t n);

// The same on a whole parcel in place: its body (the length word's bytes
// from kParcelPrefixBytes) is compressed and, when kept, the parcel becomes
// the compressed parcel (16 zero bytes, *type | kCompressedTypeBit, the
// compressed length, the compressed bytes) and true is returned. The
// parcel's storage is traded with the calling thread's work area, so a
// steady stream of parcels neither allocates nor copies (a parcel smaller
// than the area gets the compressed bytes copied in: *copied, when given,
// says how many). False leaves the parcel as it was (not compressed, or the
// length word is past its end).
bool compressInPlace(int algorithm, const uint32_t* type, buffer& parcel, size_t* copied = nullptr);

// Compresses n bytes into dst of `capacity` bytes: the compressed size, or
// (size_t)-1 when it did not fit or failed.
size_t do_compress(int algorithm, uint8_t* dst, const uint8_t* src, size_t n, size_t capacity);

// Expands a compressed body. The output starts at max(2 x compressed size,
// sizeHint) and doubles (counted in *resizes) while it is too small, never
// beyond kMaxParcelBodyBytes, nor (LZ4) beyond the most its compressed
// size can expand to. Empty on any failure (logged at level 3), including a
// body that would expand past the cap.
buffer uncompress(int algorithm, const buffer& compressed, size_t sizeHint, uint64_t* resizes);

// Work areas of the calling thread larger than this are given back after
// use, so a thread keeps at most this much (bytes) for the next parcel.
constexpr size_t kKeptWorkAreaBytes = 4u << 20;

}  // namespace nuvo
