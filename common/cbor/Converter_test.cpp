#include "common/cbor/Converter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <json/writer.h>

#include "common/cbor/Cbor.h"
#include "common/core/Logging.h"
#include "common/jsontext/DecodeBudget.h"
#include "tests/support/HeapPeak.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nexalis::JSON::kMaxFrameBytes;

// Collects the error lines of logging channel 0.
class CaptureWriter : public nexalis::Core::Logging::Writer {
 public:
  static CaptureWriter& Get() {
    // Writers live to the end of the process once added.
    static CaptureWriter* writer = [] {
      auto* w = new CaptureWriter;
      nexalis::Core::Logging::AddWriter(w, 0);
      return w;
    }();
    // Levels go back after each test: error lines are needed at each use.
    if (nexalis::Core::Logging::GetLevel(0) < nexalis::Core::Logging::kError) {
      nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kError, 0);
    }
    return *writer;
  }
  void VLog(int level, const char*, const char* format, va_list args) override {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    if (level == nexalis::Core::Logging::kError) lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string Compact(const Json::Value& value) {
  std::string text = Json::FastWriter().write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Bytes Zlib(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), data.size()), Z_OK);
  out.resize(size);
  return out;
}

Bytes Cbor(const Json::Value& value) {
  Bytes out;
  cbor::encode(value, out);
  return out;
}

const char* Chars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

struct DecoderResult {
  bool ok;
  std::string json;
  std::string error;
};

template <class F>
DecoderResult RunDecoder(F decoder, const Bytes& bytes) {
  Json::Value value;
  std::string error;
  bool ok = decoder(Chars(bytes), bytes.size(), value, error);
  return {ok, ok ? Compact(value) : "", error};
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(JsonDecoder, ParsesTextAndNamesItsFailure) {
  DecoderResult ok = RunDecoder(nexalis::JSON::JsonDecoder, Text("{\"cmd\": \"ping\", // comment\n \"n\": [1, 2.5]}"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "{\"cmd\":\"ping\",\"n\":[1,2.5]}");
  for (const std::string& bad : {std::string(""), std::string("{"), std::string("{\"a\":}"),
                                 std::string(5000, '['), std::string(5000, '{')}) {
    DecoderResult result = RunDecoder(nexalis::JSON::JsonDecoder, Text(bad));
    EXPECT_FALSE(result.ok) << bad.substr(0, 20);
    EXPECT_EQ(result.error, "JSON parsing error");
  }
}

// Mended: JSON-text bodies had no bound (16 MiB of "[0,0,...]" took about
// 750 MB); they are decoded under the depth, item and memory limits of CBOR.
TEST(JsonDecoder, TextIsDecodedUnderTheLimitsOfCbor) {
  auto Array = [](const std::string& item, size_t count) {
    std::string text = "{\"cmd\":\"x\",\"list\":[";
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]}";
  };
  const std::string record = R"({"id":"USB/VID_1234&PID_5678&REV_0100","name":"Flash Drive","vid":4660})";
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"1000 levels", std::string(1000, '[') + std::string(1000, ']'), true},
      {"1001 levels", std::string(1001, '[') + std::string(1001, ']'), false},
      {"more items than CBOR takes", Array("0", cbor::kMaxItems + 1), false},
      {"values far larger than the text", Array("[]", 100000), false},
      {"many records", Array(record, 20000), true},
  };
  for (const auto& c : cases) {
    DecoderResult result = RunDecoder(nexalis::JSON::JsonDecoder, Text(c.text));
    EXPECT_EQ(result.ok, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(result.error, "JSON parsing error") << c.what;
    }
  }
}

TEST(CborDecoder, GivesTheCodecsText) {
  DecoderResult ok = RunDecoder(nexalis::JSON::CborDecoder, Bytes{0xA1, 0x61, 0x61, 0x01});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "{\"a\":1}");
  DecoderResult bad = RunDecoder(nexalis::JSON::CborDecoder, Bytes{0xF6, 0x00});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "extra bytes after data");
}

TEST(ZborDecoder, InflatesAndDecodes) {
  Json::Value message;
  message["cmd"] = "inf_nod";
  message["blob"] = std::string(100000, 'z');  // many growth rounds from 2x input
  DecoderResult ok = RunDecoder(nexalis::JSON::ZborDecoder, Zlib(Cbor(message)));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.json, Compact(message));
}

TEST(ZborDecoder, RefusesBrokenStreams) {
  Bytes good = Zlib(Cbor(Json::Value("hello hello hello")));
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes corrupt_check = good;
  corrupt_check.back() ^= 0xFF;
  Bytes raw_deflate(good.begin() + 2, good.end());
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"empty", Bytes(), ""},
      {"truncated", truncated, ""},
      {"bad header", Text("not zlib at all"), "incorrect header check"},
      {"raw deflate", raw_deflate, "incorrect header check"},
      {"bad checksum", corrupt_check, "incorrect data check"},
      {"CBOR inside is broken", Zlib(Bytes{0x82, 0x01}), "incomplete data"},
  };
  for (const auto& c : cases) {
    DecoderResult result = RunDecoder(nexalis::JSON::ZborDecoder, c.input);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
  }
}

// Text that zlib packs to about half its length: letters of a 16-letter
// alphabet in a random order.
std::string HalfCompressibleText(size_t length) {
  std::mt19937 random(11);
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 16);
  return text;
}

TEST(ZborDecoder, CapsTheInflatedSize) {
  // A text item whose encoding is exactly the cap, then one byte more.
  for (size_t extra : {0, 1}) {
    size_t text = kMaxFrameBytes - 5 + extra;  // head 7A + 4-byte length
    Bytes cbor_bytes = Cbor(Json::Value(HalfCompressibleText(text)));
    ASSERT_EQ(cbor_bytes.size(), kMaxFrameBytes + extra);
    Bytes packed = Zlib(cbor_bytes);
    ASSERT_LT(packed.size(), kMaxFrameBytes * 2 / 3);
    Json::Value value;
    std::string error;
    bool ok = nexalis::JSON::ZborDecoder(Chars(packed), packed.size(), value, error);
    if (extra == 0) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(value.asString().size(), text);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "inflated data exceeds 16777216 bytes");
    }
  }
}

// Mended: a frame could inflate to 16 MiB whatever it took to send, so 16 KB
// held about 25 MB while it was refused. A frame now inflates to at most 64
// bytes per byte received plus a megabyte: ordinary messages, and any
// message of up to a megabyte, still pass.
TEST(ZborDecoder, InflatedSizeFollowsTheBytesReceived) {
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"a megabyte of one letter", std::string((1 << 20) - 16, 'a'), true},
      {"8 MiB of text that packs to half", HalfCompressibleText(8 << 20), true},
      {"2 MiB of one letter", std::string(2 << 20, 'a'), false},
      {"16 MiB of one letter", std::string(kMaxFrameBytes - 5, 'a'), false},
  };
  for (const auto& c : cases) {
    const Bytes packed = Zlib(Cbor(Json::Value(c.text)));
    Json::Value value;
    std::string error;
    const bool ok = nexalis::JSON::ZborDecoder(Chars(packed), packed.size(), value, error);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
    if (c.ok) {
      EXPECT_EQ(value.asString().size(), c.text.size()) << c.what;
      continue;
    }
    // Refused at a cap of one to three megabytes for these few kilobytes.
    const std::string prefix = "inflated data exceeds ";
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << c.what << ": " << error;
    const unsigned long long cap = std::stoull(error.substr(prefix.size()));
    EXPECT_GT(cap, 1u << 20) << c.what;
    EXPECT_LT(cap, 3u << 20) << c.what;
  }
}

TEST(ZborDecoder, SmallFrameOfManyItemsIsRefused) {
  // 16 KB of zlib that inflates to 16 MiB of empty arrays: decoded in full
  // it would take gigabytes; it is refused before it is decoded.
  Bytes cbor_bytes = {0x9A, 0x00, 0xFF, 0xFF, 0xF0};
  cbor_bytes.resize(5 + 0xFFFFF0, 0x80);
  Bytes packed = Zlib(cbor_bytes);
  ASSERT_LT(packed.size(), 20000u);
  DecoderResult result = RunDecoder(nexalis::JSON::ZborDecoder, packed);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind("inflated data exceeds ", 0), 0u) << result.error;
}

// Mended: a frame of about 1 KB of zlib that inflates to a megabyte of empty
// arrays, one item short of the item cap, used to be decoded in full (about
// 170 MB of values). Values may cost at most a small multiple of the
// inflated length, so it is refused.
TEST(ZborDecoder, SmallFrameCannotBuildMoreThanItsBudget) {
  Bytes cbor_bytes = {0x9A, 0x00, 0x0F, 0xFF, 0xFF};
  cbor_bytes.resize(5 + 0xFFFFF, 0x80);
  Bytes packed = Zlib(cbor_bytes);
  ASSERT_LT(packed.size(), 1100u);
  DecoderResult result = RunDecoder(nexalis::JSON::ZborDecoder, packed);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "unsupported type");
}

// One CBOR array of `count` empty arrays.
Bytes EmptyArrays(uint32_t count) {
  Bytes bytes = {0x9A, static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                 static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  bytes.resize(5 + count, 0x80);
  return bytes;
}

// Mended: what a compressed frame could build grew with its inflated length,
// so 15.5 KB of zlib inflating to 16 MiB of empty arrays held about 170 MB
// before it was refused (eight such frames at once, 1.4 GB), and once its
// values were bounded, the inflater's buffer alone still took 25 MB. Such a
// frame now costs a few megabytes at most.
TEST(ZborDecoder, CompressedFrameBuildsNoMoreThanItsBytesAllow) {
  constexpr uint64_t kMostHeapBytes = 8 << 20;  // for any of these frames of under 20 KB
  Bytes maps = EmptyArrays(0xFFFFF0);
  std::fill(maps.begin() + 5, maps.end(), 0xA0);  // empty maps instead
  const struct {
    const char* what;
    Bytes cbor;
  } cases[] = {
      {"16 MiB of empty arrays", EmptyArrays(0xFFFFF0)},
      {"16 MiB of empty maps", maps},
      {"1 MiB of empty arrays", EmptyArrays(0xFFFFF)},
  };
  for (const auto& c : cases) {
    const Bytes packed = Zlib(c.cbor);
    ASSERT_LT(packed.size(), 20000u) << c.what;
    Json::Value value;
    std::string error;
    uint64_t peak = 0;
    bool ok;
    {
      nexalis::Testing::HeapPeak heap;
      ok = nexalis::JSON::ZborDecoder(Chars(packed), packed.size(), value, error);
      peak = heap.Bytes();
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_LE(peak, kMostHeapBytes) << c.what << ": " << packed.size() << " bytes received";
  }
}

// Large frames of ordinary messages still decode, also those whose items
// cost more than the floor of the received bytes' bound.
TEST(ZborDecoder, LargeOrdinaryFramesStillDecode) {
  std::mt19937 random(7);
  auto hex = [&random](int digits) {
    std::string text;
    for (int i = 0; i < digits; ++i) text += "0123456789abcdef"[random() % 16];
    return text;
  };
  // An account snapshot: 300 computers of 10 devices each.
  Json::Value snapshot;
  snapshot["cmd"] = "inf_acc";
  Json::Value& nodes = snapshot["x_accs"]["accs"][hex(8)]["nodes"];
  for (int n = 0; n < 300; ++n) {
    Json::Value& node = nodes[std::to_string(100000 + n)];
    node["name"] = "computer-" + std::to_string(n);
    node["st"] = "onl";
    node["eip"] = "192.0.2." + std::to_string(n % 250);
    for (int d = 0; d < 10; ++d) {
      Json::Value& device = node["devs"][hex(16)];
      device["st"] = "onl";
      Json::Value& info = device["info"];
      info["name"] = "USB Device " + std::to_string(d);
      info["vid"] = 1234;
      info["pid"] = 5678 + d;
      info["serial"] = hex(12);
      info["timeout"] = 0;
      info["hub"] = "1-2";
      info["port"] = d;
    }
  }
  // A list of identical small objects, which compresses far better.
  Json::Value same;
  same["cmd"] = "list";
  Json::Value item;
  item["st"] = "onl";
  item["a"] = 1;
  item["b"] = true;
  for (int i = 0; i < 3000; ++i) same["items"][std::to_string(i)] = item;
  for (const Json::Value* message : {&snapshot, &same}) {
    std::vector<unsigned char> frame;
    ASSERT_TRUE(nexalis::JSON::EncodeFrame(*message, frame));
    ASSERT_EQ(frame[nexalis::JSON::kFrameLengthBytes], nexalis::JSON::kFrameTypeZbor);
    const Json::Value decoded = nexalis::JSON::DecodeFrameBody(frame.data() + nexalis::JSON::kFrameLengthBytes,
                                                               frame.size() - nexalis::JSON::kFrameLengthBytes);
    EXPECT_TRUE(Compact(decoded) == Compact(*message)) << (*message)["cmd"].asString();
  }
  // The snapshot's items pass the floor: the bound per received byte counts.
  const Bytes cbor_bytes = Cbor(snapshot);
  const Bytes packed = Zlib(cbor_bytes);
  cbor::Decoder decoder(cbor_bytes.data(), cbor_bytes.size(), packed.size());
  Json::Value value;
  ASSERT_TRUE(decoder.decodeOneValue(value));
  EXPECT_GT(decoder.budget().item_memory(), nexalis::JSON::kReceivedMemoryFloorBytes);
}

TEST(Converters, PickByTypeAndLogFailures) {
  CaptureWriter& log = CaptureWriter::Get();
  log.Take();
  Json::Value message;
  message["cmd"] = "hello";
  Bytes cbor_bytes = Cbor(message);
  Bytes zbor_bytes = Zlib(cbor_bytes);

  Bytes body = {nexalis::JSON::kFrameTypeCbor};
  body.insert(body.end(), cbor_bytes.begin(), cbor_bytes.end());
  EXPECT_EQ(Compact(nexalis::JSON::DecodeFrameBody(body.data(), body.size())), "{\"cmd\":\"hello\"}");
  body = {nexalis::JSON::kFrameTypeZbor};
  body.insert(body.end(), zbor_bytes.begin(), zbor_bytes.end());
  EXPECT_EQ(Compact(nexalis::JSON::DecodeFrameBody(body.data(), body.size())), "{\"cmd\":\"hello\"}");
  for (unsigned char type : {0, 1, 2, 5, int('{'), 255}) {
    body = {type};
    Bytes text = Text("{\"cmd\":\"hello\"}");
    body.insert(body.end(), text.begin(), text.end());
    EXPECT_EQ(Compact(nexalis::JSON::DecodeFrameBody(body.data(), body.size())), "{\"cmd\":\"hello\"}") << int(type);
  }
  EXPECT_TRUE(log.Take().empty());

  // A body of the type byte alone, and broken bodies, give null after one
  // error line each.
  const struct {
    Bytes body;
    const char* line;
  } failures[] = {
      {{3}, "CborDecoder failed: incomplete data"},
      {{3, 0x40}, "CborDecoder failed: unsupported type"},
      {{4}, "ZborDecoder failed: "},
      {{4, 'x', 'y'}, "ZborDecoder failed: incorrect header check"},
      {{0}, "JsonDecoder failed: JSON parsing error"},
      {{'{', '{'}, "JsonDecoder failed: JSON parsing error"},
  };
  for (const auto& f : failures) {
    Json::Value value = nexalis::JSON::DecodeFrameBody(f.body.data(), f.body.size());
    EXPECT_TRUE(value.isNull());
    std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], f.line);
  }
}

// A message whose whole frame is `frame_bytes` long before compression:
// {"d": text} is A1 61 64, a 3-byte text head for 256..65535 bytes, and the
// text, behind the 5-byte header.
Json::Value MessageOfFrameSize(size_t frame_bytes) {
  Json::Value message;
  message["d"] = std::string(frame_bytes - 5 - 3 - 3, 'q');
  return message;
}

uint32_t LengthField(const Bytes& frame) {
  return uint32_t(frame[0]) | uint32_t(frame[1]) << 8 | uint32_t(frame[2]) << 16 | uint32_t(frame[3]) << 24;
}

TEST(EncodeFrame, CompressesFromTheBoundary) {
  Bytes frame;
  Json::Value below = MessageOfFrameSize(2053);
  ASSERT_TRUE(nexalis::JSON::EncodeFrame(below, frame));
  ASSERT_EQ(frame.size(), 2053u);
  EXPECT_EQ(LengthField(frame), 2049u);
  EXPECT_EQ(frame[4], 3);
  Bytes expected(5, 0);
  cbor::encode(below, expected);
  EXPECT_TRUE(std::equal(frame.begin() + 5, frame.end(), expected.begin() + 5));
  EXPECT_EQ(Compact(nexalis::JSON::DecodeFrameBody(frame.data() + 4, frame.size() - 4)), Compact(below));

  Json::Value at = MessageOfFrameSize(2054);
  ASSERT_TRUE(nexalis::JSON::EncodeFrame(at, frame));
  EXPECT_EQ(frame[4], 4);
  EXPECT_LT(frame.size(), 100u);
  EXPECT_EQ(LengthField(frame), frame.size() - 4);
  EXPECT_EQ(Compact(nexalis::JSON::DecodeFrameBody(frame.data() + 4, frame.size() - 4)), Compact(at));
}

TEST(EncodeFrame, PayloadIsWhatZlibCompressWrites) {
  // The frame writer keeps its deflate state between frames; each payload
  // must still be exactly compress()'s output for that CBOR alone.
  for (size_t size : {2054, 5000, 2100, 70000}) {
    Json::Value message = MessageOfFrameSize(std::min<size_t>(size, 60000));
    message["n"] = static_cast<Json::UInt64>(size);
    Bytes frame;
    ASSERT_TRUE(nexalis::JSON::EncodeFrame(message, frame));
    ASSERT_EQ(frame[4], 4);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.end()), Zlib(Cbor(message))) << size;
  }
}

// A body that compresses better than a receiver lets a compressed frame
// inflate goes uncompressed, so the receiver takes it.
TEST(EncodeFrame, BodyBeyondTheInflateBoundGoesUncompressed) {
  struct Case {
    size_t bytes;
    unsigned char type;
  };
  for (const Case& c : {Case{1 << 20, 4}, Case{2 << 20, 3}, Case{8 << 20, 3}}) {
    Json::Value message;
    message["cmd"] = "chat_status";
    message["text"] = std::string(c.bytes, 'a');
    Bytes frame;
    ASSERT_TRUE(nexalis::JSON::EncodeFrame(message, frame));
    EXPECT_EQ(frame[4], c.type) << c.bytes;
    EXPECT_EQ(LengthField(frame), frame.size() - 4);
    EXPECT_EQ(nexalis::JSON::DecodeFrameBody(frame.data() + 4, frame.size() - 4)["text"].asString().size(), c.bytes)
        << c.bytes;
  }
}

TEST(EncodeFrame, CompressesEvenWhenItDoesNotShrink) {
  std::mt19937 random(7);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Json::Value message;
  message["d"] = noise;
  Bytes frame;
  ASSERT_TRUE(nexalis::JSON::EncodeFrame(message, frame));
  EXPECT_EQ(frame[4], 4);
  EXPECT_GT(frame.size(), 3000u + 11u);
  EXPECT_EQ(LengthField(frame), frame.size() - 4);
  EXPECT_EQ(nexalis::JSON::DecodeFrameBody(frame.data() + 4, frame.size() - 4)["d"].asString(), noise);
}

TEST(EncodeFrame, SmallMessagesAndReuse) {
  Bytes frame = {9, 9, 9};
  ASSERT_TRUE(nexalis::JSON::EncodeFrame(Json::Value(Json::objectValue), frame));
  EXPECT_EQ(frame, (Bytes{2, 0, 0, 0, 3, 0xA0}));
  ASSERT_TRUE(nexalis::JSON::EncodeFrame(Json::Value(), frame));
  EXPECT_EQ(frame, (Bytes{2, 0, 0, 0, 3, 0xF6}));
}

TEST(EncodeFrame, RefusesFramesNoReceiverTakes) {
  std::mt19937 random(11);
  std::string noise(kMaxFrameBytes, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Json::Value message(noise);
  Bytes frame;
  EXPECT_FALSE(nexalis::JSON::EncodeFrame(message, frame));
  EXPECT_TRUE(frame.empty());
}

}  // namespace
