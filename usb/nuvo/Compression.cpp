#include "usb/nuvo/Compression.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"

namespace nuvo {

namespace {

constexpr size_t kNotCompressed = static_cast<size_t>(-1);
// No LZ4 block expands more than 255 times: a larger output never helps a
// body that failed, so a broken body of n bytes costs at most this times n.
constexpr size_t kLz4MostExpansion = 256;

void countResize(uint64_t* resizes) {
  if (resizes != nullptr) ++*resizes;
}

// The next output size, or 0 when the output is at the cap already.
size_t grow(size_t size) {
  if (size >= kMaxParcelBodyBytes) return 0;
  return std::min(size * 2, kMaxParcelBodyBytes);
}

buffer uncompressZlib(const buffer& compressed, size_t size, uint64_t* resizes) {
  buffer out = buffer::create(size);
  for (;;) {
    uLongf produced = out.size();
    const int rc = ::uncompress(out.data(), &produced, compressed.data(), compressed.size());
    if (rc == Z_OK) {
      out.resize(produced);
      return out;
    }
    if (rc != Z_BUF_ERROR) {
      writeLog(kLogError, "%s", zError(rc));
      return buffer::create();
    }
    const size_t next = grow(out.size());
    if (next == 0) {
      writeLog(kLogError, "%s: body expands past %zu bytes", "zlib_uncompress", kMaxParcelBodyBytes);
      return buffer::create();
    }
    out.resize(next);
    countResize(resizes);
  }
}

buffer uncompressLz4(const buffer& compressed, size_t size, uint64_t* resizes) {
  if (compressed.size() > static_cast<size_t>(INT_MAX)) {
    writeLog(kLogError, "%s: lz4 error", "lz4_uncompress");
    return buffer::create();
  }
  const size_t most = static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(compressed.size()) * kLz4MostExpansion, kMaxParcelBodyBytes));
  buffer out = buffer::create(size);
  for (int doublings = 0;; ++doublings) {
    const int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                       reinterpret_cast<char*>(out.data()), static_cast<int>(compressed.size()),
                                       static_cast<int>(out.size()));
    if (rc >= 0) {
      out.resize(static_cast<size_t>(rc));
      return out;
    }
    // LZ4 does not tell a short output from a broken block: grow and retry,
    // up to the most the body can expand to.
    if (out.size() >= most) break;
    const size_t next = std::min(grow(out.size()), most);
    if (next == 0 || doublings >= kMaxUncompressDoublings) break;
    out.resize(next);
    countResize(resizes);
  }
  writeLog(kLogError, "%s: lz4 error", "lz4_uncompress");
  return buffer::create();
}

}  // namespace

size_t do_compress(int algorithm, uint8_t* dst, const uint8_t* src, size_t n, size_t capacity) {
  switch (algorithm) {
    case kCompressZlib: {
      uLongf produced = capacity;
      const int rc = ::compress(dst, &produced, src, n);
      if (rc == Z_OK) return produced;
      if (rc != Z_BUF_ERROR) writeLog(kLogError, "%s", zError(rc));
      return kNotCompressed;
    }
    case kCompressLz4: {
      if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return kNotCompressed;
      const int cap = static_cast<int>(std::min(capacity, static_cast<size_t>(INT_MAX)));
      const int rc = LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                          static_cast<int>(n), cap);
      return rc > 0 ? static_cast<size_t>(rc) : kNotCompressed;
    }
    default:
      writeLog(kLogError, "%s: bad compression algorithm #%d", "do_compress", algorithm);
      return kNotCompressed;
  }
}

buffer compress(int algorithm, const uint32_t* type, const uint8_t* body, size_t n) {
  const size_t cap = 2 * n / 3;
  buffer out = buffer::create(cap + kParcelPrefixBytes);
  const size_t produced = do_compress(algorithm, out.data() + kParcelPrefixBytes, body, n, cap);
  if (produced == kNotCompressed || produced > cap || produced > UINT32_MAX) {
    out.clear();
    return out;
  }
  out.resize(produced + kParcelPrefixBytes);
  le::store32(out.data() + 16, (type != nullptr ? *type : 0) | kCompressedTypeBit);
  le::store32(out.data() + 20, static_cast<uint32_t>(produced));
  return out;
}

buffer uncompress(int algorithm, const buffer& compressed, size_t sizeHint, uint64_t* resizes) {
  if (algorithm != kCompressZlib && algorithm != kCompressLz4) {
    writeLog(kLogError, "%s: bad uncompression algorithm #%d", "uncompress", algorithm);
    return buffer::create();
  }
  if (compressed.empty()) {
    writeLog(kLogError, "%s: empty body", "uncompress");
    return buffer::create();
  }
  // 64-bit arithmetic on the peer's sizes, and never past the cap.
  const uint64_t doubled = static_cast<uint64_t>(compressed.size()) * 2;
  const size_t start = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(doubled, sizeHint), kMaxParcelBodyBytes));
  return algorithm == kCompressZlib ? uncompressZlib(compressed, start, resizes)
                                    : uncompressLz4(compressed, start, resizes);
}

}  // namespace nuvo
