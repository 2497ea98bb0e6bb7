#include "common/cbor/Converter.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "common/cbor/Cbor.h"
#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"

namespace nexalis::JSON {

namespace {

constexpr int kLogChannel = 0;
constexpr size_t kInflateGrowthFactor = 3;

// The most a frame of `length` compressed bytes may inflate to.
size_t InflateCap(size_t length) {
  const uint64_t cap = static_cast<uint64_t>(length) * kMaxInflatedBytesPerCompressedByte + kInflatedFloorBytes;
  return static_cast<size_t>(std::min<uint64_t>(cap, kMaxFrameBytes));
}

void AppendZlibMessage(const z_stream& stream, std::string& error) {
  if (stream.msg != nullptr) error += stream.msg;
}

// zlib's compress() at the default level, with the deflate state (about
// 256 KiB) kept per thread: allocating and clearing it for every frame cost
// far more than compressing a small frame. The output is the same.
class Deflater {
 public:
  Deflater() { ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  static bool Compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    thread_local Deflater deflater;
    if (!deflater.ready_ || sourceLen > UINT_MAX || *destLen > UINT_MAX) {
      return compress(dest, destLen, source, sourceLen) == Z_OK;
    }
    z_stream& stream = deflater.stream_;
    if (deflateReset(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = static_cast<uInt>(sourceLen);
    stream.next_out = dest;
    stream.avail_out = static_cast<uInt>(*destLen);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return false;
    *destLen = stream.total_out;
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool JsonDecoder(const char* data, size_t length, Json::Value& value, std::string& error) {
  // The older reader's syntax, under the limits of CBOR bodies.
  if (!ParseText(data, length, value, TextSyntax::ClassicReader())) {
    error = "JSON parsing error";
    return false;
  }
  return true;
}

bool CborDecoder(const char* data, size_t length, Json::Value& value, std::string& error) {
  const char* failure = nullptr;
  if (!cbor::decode(reinterpret_cast<const unsigned char*>(data), length, value, &failure)) {
    error = failure != nullptr ? failure : "";
    return false;
  }
  return true;
}

namespace {

// CborDecoder for an item inflated from `received` bytes: what it may build
// follows what the peer sent, not what the inflater made of it.
bool InflatedCborDecoder(const unsigned char* data, size_t length, size_t received, Json::Value& value,
                         std::string& error) {
  const char* failure = nullptr;
  if (!cbor::decode(data, length, received, value, &failure)) {
    error = failure != nullptr ? failure : "";
    return false;
  }
  return true;
}

}  // namespace

bool ZborDecoder(const char* data, size_t length, Json::Value& value, std::string& error) {
  error.clear();
  if (length > UINT_MAX) return false;  // beyond one zlib call; no frame is this long
  // The buffer grows with the output, up to one byte past the cap, which
  // tells an output of exactly the cap from a longer one.
  const size_t cap = InflateCap(length);
  std::vector<unsigned char> out(std::min(2 * length, cap + 1));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(length);
  size_t produced = 0;
  for (;;) {
    if (stream.avail_in == 0) {
      AppendZlibMessage(stream, error);
      inflateEnd(&stream);
      return false;
    }
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    int result = inflate(&stream, Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    if (produced > cap) {
      inflateEnd(&stream);
      error = "inflated data exceeds " + std::to_string(cap) + " bytes";
      return false;
    }
    if (result == Z_OK) {
      out.resize(std::min(out.size() * kInflateGrowthFactor, cap + 1));
    } else if (result == Z_STREAM_END) {
      inflateEnd(&stream);
      out.resize(produced);
      return InflatedCborDecoder(out.data(), out.size(), length, value, error);
    } else {
      AppendZlibMessage(stream, error);
      inflateEnd(&stream);
      return false;
    }
  }
}

Json::Value JsonConverter::parse(const char* data, size_t size) const {
  Json::Value value;
  std::string error;
  if (!JsonDecoder(data, size, value, error)) {
    NX_LOGGER(kLogChannel);
    logger.Error("JsonDecoder failed: %s", error.c_str());
    return Json::Value();
  }
  return value;
}

Json::Value CborConverter::parse(const char* data, size_t size) const {
  Json::Value value;
  std::string error;
  if (!CborDecoder(data, size, value, error)) {
    NX_LOGGER(kLogChannel);
    logger.Error("CborDecoder failed: %s", error.c_str());
    return Json::Value();
  }
  return value;
}

Json::Value ZborConverter::parse(const char* data, size_t size) const {
  Json::Value value;
  std::string error;
  if (!ZborDecoder(data, size, value, error)) {
    NX_LOGGER(kLogChannel);
    logger.Error("ZborDecoder failed: %s", error.c_str());
    return Json::Value();
  }
  return value;
}

const BaseConverter& ConverterForType(unsigned char type) {
  static const JsonConverter json;
  static const CborConverter cbor;
  static const ZborConverter zbor;
  switch (type) {
    case kFrameTypeCbor: return cbor;
    case kFrameTypeZbor: return zbor;
    default: return json;
  }
}

Json::Value DecodeFrameBody(const unsigned char* body, size_t count) {
  if (body == nullptr || count == 0) return Json::Value();
  return ConverterForType(body[0]).parse(reinterpret_cast<const char*>(body + 1), count - 1);
}

bool EncodeFrame(const Json::Value& message, std::vector<unsigned char>& frame) {
  frame.assign(kFrameHeaderBytes, 0);
  frame[kFrameLengthBytes] = kFrameTypeCbor;
  cbor::encode(message, frame);
  if (frame.size() >= kCompressFromBytes) {
    uLongf size = 2 * frame.size() + 12;
    std::unique_ptr<Bytef[]> packed(new Bytef[size]);
    const size_t raw = frame.size() - kFrameHeaderBytes;
    // A body that inflates past what its compressed length allows a
    // receiver goes uncompressed, so every receiver takes it.
    if (Deflater::Compress(packed.get(), &size, frame.data() + kFrameHeaderBytes, raw) && raw <= InflateCap(size)) {
      frame.resize(kFrameHeaderBytes + size);
      std::memcpy(frame.data() + kFrameHeaderBytes, packed.get(), size);
      frame[kFrameLengthBytes] = kFrameTypeZbor;
    }
  }
  size_t length = frame.size() - kFrameLengthBytes;
  if (length > kMaxFrameBytes) {
    frame.clear();
    return false;
  }
  for (size_t i = 0; i < kFrameLengthBytes; ++i) frame[i] = static_cast<unsigned char>(length >> (8 * i));
  return true;
}

}  // namespace nexalis::JSON
