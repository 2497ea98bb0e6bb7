#include "usb/nuvo/Compression.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"

namespace nuvo {

namespace {

constexpr size_t kNotCompressed = static_cast<size_t>(-1);
// No LZ4 block expands more than 255 times: a larger output never helps a
// body that failed, so a broken body of n bytes costs at most this times n.
constexpr size_t kLz4MostExpansion = 256;
// Nor does a zlib stream expand more than 1032 times (deflate's longest
// match in its shortest code).
constexpr size_t kZlibMostExpansion = 1032;

// What a thread keeps between parcels: the zlib streams (their windows and
// tables are made once, then reset) and the area compressed bodies are
// written into before they take the parcel's place.
class WorkArea {
 public:
  WorkArea() = default;
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  ~WorkArea() {
    if (deflater_ready_) deflateEnd(&deflater_);
    if (inflater_ready_) inflateEnd(&inflater_);
  }

  // A deflate stream at zlib's default level, as its compress() makes one;
  // null when zlib cannot make it (logged).
  z_stream* deflater() {
    int rc = Z_OK;
    if (deflater_ready_) {
      rc = deflateReset(&deflater_);
    } else {
      deflater_ = z_stream{};
      rc = deflateInit(&deflater_, Z_DEFAULT_COMPRESSION);
      deflater_ready_ = rc == Z_OK;
    }
    if (rc == Z_OK) return &deflater_;
    writeLog(kLogError, "%s", zError(rc));
    return nullptr;
  }

  // An inflate stream of the zlib format (header and trailer), as its
  // uncompress() makes one; null when zlib cannot make it (logged).
  z_stream* inflater() {
    int rc = Z_OK;
    if (inflater_ready_) {
      rc = inflateReset(&inflater_);
    } else {
      inflater_ = z_stream{};
      rc = inflateInit(&inflater_);
      inflater_ready_ = rc == Z_OK;
    }
    if (rc == Z_OK) return &inflater_;
    writeLog(kLogError, "%s", zError(rc));
    return nullptr;
  }

  // At least n bytes, grown only past its largest use; not zeroed (what is
  // read from it was written first).
  buffer::vector_type& bytes(size_t n) {
    if (bytes_.size() < n) bytes_.resize(n);
    return bytes_;
  }

  // Gives back an area grown past what a thread keeps.
  void trim() {
    if (bytes_.capacity() > kKeptWorkAreaBytes) buffer::vector_type().swap(bytes_);
  }

 private:
  z_stream deflater_{};
  z_stream inflater_{};
  bool deflater_ready_ = false;
  bool inflater_ready_ = false;
  buffer::vector_type bytes_;
};

WorkArea& workArea() {
  thread_local WorkArea area;
  return area;
}

void countResize(uint64_t* resizes) {
  if (resizes != nullptr) ++*resizes;
}

// The next output size, or 0 when the output is at the cap already.
size_t grow(size_t size) {
  if (size >= kMaxParcelBodyBytes) return 0;
  return std::min(size * 2, kMaxParcelBodyBytes);
}

// zlib's uncompress() as a stream that keeps what it produced: when the
// output is full it doubles (counted) and inflating goes on where it was,
// instead of starting over. The output is made no larger than the most the
// body can expand to, so a small body after large ones does not fill a
// large output first; past that it grows without counting.
buffer uncompressZlib(const buffer& compressed, size_t size, uint64_t* resizes) {
  z_stream* stream = workArea().inflater();
  if (stream == nullptr) return buffer::create();
  const size_t most = static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(compressed.size()) * kZlibMostExpansion, kMaxParcelBodyBytes));
  size_t room = size;  // the output's size as counted: a larger body counts a resize
  buffer out = buffer::create(std::min(room, most));
  stream->next_in = compressed.data();
  stream->avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    const size_t produced = stream->total_out;
    stream->next_out = out.data() + produced;
    stream->avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const int rc = inflate(stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      out.resize(stream->total_out);
      return out;
    }
    // Z_NEED_DICT: a stream this protocol never makes; uncompress() calls it a data error.
    const int error = rc == Z_NEED_DICT ? Z_DATA_ERROR : rc;
    if (error != Z_OK && error != Z_BUF_ERROR) {
      writeLog(kLogError, "%s", zError(error));
      return buffer::create();
    }
    if (stream->avail_out != 0) {
      if (stream->avail_in != 0) continue;
      // All input taken, room left, and no end: a cut stream.
      writeLog(kLogError, "%s", zError(Z_DATA_ERROR));
      return buffer::create();
    }
    if (out.size() < room) {
      out.resize(std::min(room, out.size() * 2));
      continue;
    }
    const size_t next = grow(room);
    if (next == 0) {
      writeLog(kLogError, "%s: body expands past %zu bytes", "zlib_uncompress", kMaxParcelBodyBytes);
      return buffer::create();
    }
    room = next;
    out.resize(room);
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
  // A body never expands past `most`: a larger first output only costs its
  // filling, and gives the same outcome.
  buffer out = buffer::create(std::min(size, most));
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

// Writes the compressed parcel's prefix in front of c compressed bytes.
void writePrefix(uint8_t* parcel, const uint32_t* type, size_t c) {
  std::memset(parcel, 0, 16);
  le::store32(parcel + 16, (type != nullptr ? *type : 0) | kCompressedTypeBit);
  le::store32(parcel + 20, static_cast<uint32_t>(c));
}

// Compresses n bytes into the thread's area after room for the prefix: the
// compressed size, or kNotCompressed when it did not fit in two thirds of n.
size_t compressToArea(int algorithm, const uint8_t* body, size_t n) {
  const size_t cap = 2 * n / 3;
  buffer::vector_type& area = workArea().bytes(cap + kParcelPrefixBytes);
  const size_t produced = do_compress(algorithm, area.data() + kParcelPrefixBytes, body, n, cap);
  if (produced == kNotCompressed || produced > cap || produced > UINT32_MAX) return kNotCompressed;
  return produced;
}

}  // namespace

size_t do_compress(int algorithm, uint8_t* dst, const uint8_t* src, size_t n, size_t capacity) {
  switch (algorithm) {
    case kCompressZlib: {
      if (n > UINT_MAX) return kNotCompressed;
      // zlib's compress() with a stream made once per thread: the same
      // bytes without making and clearing its window and tables each time.
      z_stream* stream = workArea().deflater();
      if (stream == nullptr) return kNotCompressed;
      stream->next_in = const_cast<Bytef*>(src);
      stream->avail_in = static_cast<uInt>(n);
      stream->next_out = dst;
      stream->avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT_MAX));
      const int rc = deflate(stream, Z_FINISH);
      if (rc == Z_STREAM_END) return stream->total_out;
      // Z_OK or Z_BUF_ERROR: the output is full before the end.
      if (rc != Z_OK && rc != Z_BUF_ERROR) writeLog(kLogError, "%s", zError(rc));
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
  const size_t produced = compressToArea(algorithm, body, n);
  if (produced == kNotCompressed) return buffer::create();
  buffer::vector_type& area = workArea().bytes(0);
  writePrefix(area.data(), type, produced);
  // Only the compressed bytes are copied out; the area stays with the thread.
  buffer out = buffer::fromBytes(area.data(), produced + kParcelPrefixBytes);
  workArea().trim();
  return out;
}

bool compressInPlace(int algorithm, const uint32_t* type, buffer& parcel, size_t* copied) {
  if (parcel.size() < kParcelPrefixBytes) return false;
  const size_t n = le::load32(parcel.data() + 20);
  if (n > parcel.size() - kParcelPrefixBytes) return false;
  const size_t produced = compressToArea(algorithm, parcel.data() + kParcelPrefixBytes, n);
  if (produced == kNotCompressed) return false;
  WorkArea& work = workArea();
  buffer::vector_type& area = work.bytes(0);
  writePrefix(area.data(), type, produced);
  buffer::vector_type& bytes = *parcel;
  if (bytes.capacity() >= area.size()) {
    // The parcel takes the area and the thread keeps the parcel's storage,
    // which holds as much as the area was ever asked for: nothing is copied.
    area.resize(produced + kParcelPrefixBytes);
    bytes.swap(area);
  } else {
    // A smaller parcel (the thread keeps its larger area): the compressed
    // bytes, at most two thirds of the body, go back into the parcel.
    std::memcpy(bytes.data(), area.data(), produced + kParcelPrefixBytes);
    bytes.resize(produced + kParcelPrefixBytes);
    if (copied != nullptr) *copied = produced + kParcelPrefixBytes;
  }
  work.trim();
  return true;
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
  if (algorithm == kCompressZlib && compressed.size() > UINT_MAX) {
    writeLog(kLogError, "%s", zError(Z_BUF_ERROR));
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
