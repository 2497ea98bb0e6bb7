// Fuzzes the decompressor with a peer's body: byte 0 picks the algorithm
// (zlib or LZ4), byte 1 the size hint in KiB, the rest is the body. The
// result is empty or at most the largest parcel body, and a successful
// expansion compresses back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/NuvoInput.h"
#include "usb/nuvo/Compression.h"
#include "usb/nuvo/buffer.h"

namespace {

int fuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int algorithm = (data[0] & 1) != 0 ? nuvo::kCompressLz4 : nuvo::kCompressZlib;
  const size_t hint = static_cast<size_t>(data[1]) * 1024;
  nuvo::buffer body = nuvo::buffer::fromBytes(data + 2, size - 2);
  uint64_t resizes = 0;
  nuvo::buffer plain = nuvo::uncompress(algorithm, body, hint, &resizes);
  if (plain.size() > nuvo::kMaxParcelBodyBytes) std::abort();
  if (resizes > nuvo::kMaxUncompressDoublings + 1u) std::abort();
  if (!plain) return 0;
  const uint32_t type = 2;
  nuvo::buffer again = nuvo::compress(algorithm, &type, plain.data(), plain.size());
  if (!again) return 0;
  nuvo::buffer back = nuvo::uncompress(algorithm, nuvo::buffer::fromBytes(again.data() + nuvo::kParcelPrefixBytes,
                                                                          again.size() - nuvo::kParcelPrefixBytes),
                                       plain.size(), nullptr);
  if (*back != *plain) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nuvo::fuzzing::RunInput(fuzzOne, data, size);
}
