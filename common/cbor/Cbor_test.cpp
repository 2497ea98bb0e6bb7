/*
 * Tests the codec against exact bytes, against the failure texts, and by round trips. Most tests
 * write CBOR as hex text: Hex and FromHex translate it, while Encode and Decode wrap the library
 * calls so that a test can compare plain values. Tables of cases run in loops that print the
 * failing input. Nested and ArrayOf build inputs too large to write out, which probe the limits on
 * depth, item count and memory. Those limits share the text "unsupported type", so these tests
 * shape their input to make one particular limit the cause.
 */
#include "common/cbor/Cbor.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encode(const Json::Value& value) {
  Bytes out;
  cbor::encode(value, out);
  return out;
}

// Puts the space before each byte but the first, so the text has no trailing space and compares
// directly with the literals in the tables.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

Bytes FromHex(const std::string& text) {
  Bytes bytes;
  // Steps by three characters, two digits and one separator, so the input must have exactly one
  // space between bytes: "18 05" is read at offsets 0 and 3.
  for (size_t i = 0; i < text.size(); i += 3) bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The error stays empty after a success, because decode writes the failure pointer only when it
// fails.
struct Decoded {
  bool ok;
  Json::Value value;
  std::string error;
};

Decoded Decode(const Bytes& bytes) {
  Decoded result;
  const char* error = nullptr;
  result.ok = cbor::decode(bytes.data(), bytes.size(), result.value, &error);
  if (error != nullptr) result.error = error;
  return result;
}

using nexalis::Testing::ParseJson;

struct EncodeCase {
  Json::Value value;
  const char* hex;
};

TEST(CborEncode, WritesShortestHeadsAndFixedDoubles) {
  // The integers sit on both sides of each change of width: 23 and 24, 255 and 256, 65535 and
  // 65536, 4294967295 and 4294967296. Negative numbers change one later in magnitude, since the
  // argument is -1 - n: -24 still fits the head as 37, and -25 becomes 38 18.
  const EncodeCase cases[] = {
      {Json::Value(), "F6"},
      {Json::Value(false), "F4"},
      {Json::Value(true), "F5"},
      {Json::Value(0), "00"},
      {Json::Value(23), "17"},
      {Json::Value(24), "18 18"},
      {Json::Value(255), "18 FF"},
      {Json::Value(256), "19 01 00"},
      {Json::Value(65535), "19 FF FF"},
      {Json::Value(65536), "1A 00 01 00 00"},
      {Json::Value(Json::UInt64(4294967295u)), "1A FF FF FF FF"},
      {Json::Value(Json::Int64(4294967296)), "1B 00 00 00 01 00 00 00 00"},
      {Json::Value(Json::UInt64(4294967296u)), "1B 00 00 00 01 00 00 00 00"},
      {Json::Value(std::numeric_limits<Json::UInt64>::max()), "1B FF FF FF FF FF FF FF FF"},
      {Json::Value(23u), "17"},
      {Json::Value(-1), "20"},
      {Json::Value(-24), "37"},
      {Json::Value(-25), "38 18"},
      {Json::Value(-256), "38 FF"},
      {Json::Value(-257), "39 01 00"},
      {Json::Value(Json::Int64(-2147483649)), "3A 80 00 00 00"},
      {Json::Value(Json::Int64(-4294967297)), "3B 00 00 00 01 00 00 00 00"},
      {Json::Value(std::numeric_limits<Json::Int64>::min()), "3B 7F FF FF FF FF FF FF FF"},
      {Json::Value(1.5), "FB 3F F8 00 00 00 00 00 00"},
      {Json::Value(2.0), "FB 40 00 00 00 00 00 00 00"},
      {Json::Value(0.0), "FB 00 00 00 00 00 00 00 00"},
      {Json::Value(-0.5), "FB BF E0 00 00 00 00 00 00"},
      {Json::Value(""), "60"},
      {Json::Value("a"), "61 61"},
      {Json::Value(std::string("a\0b", 3)), "63 61 00 62"},
      {Json::Value("\xC3\xA9"), "62 C3 A9"},
      {Json::Value(Json::arrayValue), "80"},
      {Json::Value(Json::objectValue), "A0"},
      {ParseJson("[1,[2,3],null]"), "83 01 82 02 03 F6"},
      {ParseJson("{\"a\":true,\"bb\":[]}"), "A2 61 61 F5 62 62 62 80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Encode(c.value)), c.hex) << Json::FastWriter().write(c.value);
  }
}

TEST(CborEncode, LongTextAndArrayHeadsCountBytesAndItems) {
  Bytes short_text = Encode(Json::Value(std::string(24, 'x')));
  // Two head bytes plus 24 characters; 24 is the first length that no longer fits in the head.
  ASSERT_EQ(short_text.size(), 26u);
  EXPECT_EQ(Hex(Bytes(short_text.begin(), short_text.begin() + 2)), "78 18");
  Bytes text = Encode(Json::Value(std::string(300, 'x')));
  ASSERT_EQ(text.size(), 303u);
  // 300 is 0x012C, so the head is 79 with a two-byte length.
  EXPECT_EQ(Hex(Bytes(text.begin(), text.begin() + 3)), "79 01 2C");
  Json::Value array(Json::arrayValue);
  // 70000 is 0x00011170, above 65535, which forces the four-byte count. Each null adds one byte,
  // hence 5 + 70000 in total.
  for (int i = 0; i < 70000; ++i) array.append(Json::Value());
  Bytes items = Encode(array);
  ASSERT_EQ(items.size(), 5u + 70000u);
  EXPECT_EQ(Hex(Bytes(items.begin(), items.begin() + 5)), "9A 00 01 11 70");
}

TEST(CborEncode, ObjectMembersInNameOrder) {
  Json::Value object(Json::objectValue);
  // Inserted in reverse, so the expected bytes show that the order comes from the names and not
  // from the insertion.
  object["b"] = 2;
  object["a"] = 1;
  EXPECT_EQ(Hex(Encode(object)), "A2 61 61 01 61 62 02");
}

TEST(CborEncode, SparseArrayFillsMissingElementsWithNull) {
  Json::Value array(Json::arrayValue);
  // Setting index 2 of an empty array makes its size 3 and leaves elements 0 and 1 unset; they
  // must appear as F6.
  array[2] = 7;
  EXPECT_EQ(array.size(), 3u);
  EXPECT_EQ(Hex(Encode(array)), "83 F6 F6 07");
}

TEST(CborEncode, AppendsBehindExistingBytes) {
  Bytes out = {1, 2, 3, 4, 5};
  cbor::encode(Json::Value(24), out);
  EXPECT_EQ(Hex(out), "01 02 03 04 05 18 18");
}

// The type is compared apart from the text because the text alone cannot tell a signed 5 from an
// unsigned one.
struct DecodeCase {
  const char* hex;
  const char* json;  // expected value as compact JSON text
  Json::ValueType type;
};

TEST(CborDecode, AcceptsEveryArgumentWidth) {
  // The value 5 appears in each argument width, although the encoder would write only 05. The
  // negative cases cover both sides of the 32-bit limit and the smallest 64-bit number.
  const DecodeCase cases[] = {
      {"17", "23", Json::uintValue},
      {"18 05", "5", Json::uintValue},
      {"19 00 05", "5", Json::uintValue},
      {"1A 00 00 00 05", "5", Json::uintValue},
      {"1B 00 00 00 00 00 00 00 05", "5", Json::uintValue},
      {"1B FF FF FF FF FF FF FF FF", "18446744073709551615", Json::uintValue},
      {"20", "-1", Json::intValue},
      {"38 18", "-25", Json::intValue},
      {"3A 7F FF FF FF", "-2147483648", Json::intValue},
      {"3A 80 00 00 00", "-2147483649", Json::intValue},
      {"3B 7F FF FF FF FF FF FF FF", "-9223372036854775808", Json::intValue},
      {"3B 00 00 00 00 00 00 00 00", "-1", Json::intValue},
      {"FB 3F F8 00 00 00 00 00 00", "1.5", Json::realValue},
      {"F4", "false", Json::booleanValue},
      {"F5", "true", Json::booleanValue},
      {"F6", "null", Json::nullValue},
      {"60", "\"\"", Json::stringValue},
      {"78 01 61", "\"a\"", Json::stringValue},
      {"80", "[]", Json::arrayValue},
      {"98 02 01 02", "[1,2]", Json::arrayValue},
      {"A0", "{}", Json::objectValue},
      {"B8 01 61 61 01", "{\"a\":1}", Json::objectValue},
      {"A2 61 61 01 61 61 02", "{\"a\":2}", Json::objectValue},  // later pair wins
      {"A1 63 61 00 62 01", "{\"a\":1}", Json::objectValue},     // name ends at zero
  };
  for (const auto& c : cases) {
    Decoded d = Decode(FromHex(c.hex));
    ASSERT_TRUE(d.ok) << c.hex << ": " << d.error;
    Json::FastWriter writer;
    std::string text = writer.write(d.value);
    // FastWriter ends its output with a newline, which the expected texts do not have.
    text.pop_back();
    EXPECT_EQ(text, c.json) << c.hex;
    EXPECT_EQ(d.value.type(), c.type) << c.hex;
  }
}

TEST(CborDecode, ShortArgumentsGiveThirtyTwoBitValues) {
  Decoded small = Decode(FromHex("1A FF FF FF FF"));
  ASSERT_TRUE(small.ok);
  // FF FF FF FF is the largest four-byte argument and still fits an unsigned 32-bit integer.
  EXPECT_TRUE(small.value.isUInt());
  Decoded negative = Decode(FromHex("39 01 00"));
  ASSERT_TRUE(negative.ok);
  EXPECT_TRUE(negative.value.isInt());
  // The argument 01 00 is 256, and -1 - 256 is -257.
  EXPECT_EQ(negative.value.asInt(), -257);
}

struct ErrorCase {
  const char* hex;
  const char* error;
};

TEST(CborDecode, FailuresCarryTheirTexts) {
  // Where two failures are possible, the expected text fixes which is found first. A1 40 02 fails
  // while the key is read, before its type is judged. The lengths of eight FF bytes check that the
  // comparison with the remaining input does not wrap.
  const ErrorCase cases[] = {
      {"BF", "unexpected additional info"},
      {"9F", "unexpected additional info"},
      {"7F", "unexpected additional info"},
      {"1C", "unexpected additional info"},
      {"1F", "unexpected additional info"},
      {"40", "unsupported type"},
      {"C1 00", "unsupported type"},
      {"F9 00 00", "unsupported type"},
      {"FA 00 00 00 00", "unsupported type"},
      {"F7", "unsupported type"},
      {"F8 20", "unsupported type"},
      {"E0", "unsupported type"},
      {"FF", "unsupported type"},
      {"A1 01 02", "object key should be string"},
      {"A1 80 02", "object key should be string"},
      {"A1 40 02", "unsupported type"},
      {"F6 00", "extra bytes after data"},
      {"80 80", "extra bytes after data"},
      {"62 61", "incomplete data"},
      {"", "incomplete data"},
      {"18", "incomplete data"},
      {"19 01", "incomplete data"},
      {"1A 01 02 03", "incomplete data"},
      {"1B 01 02 03 04 05 06 07", "incomplete data"},
      {"FB 3F F8 00", "incomplete data"},
      {"82 01", "incomplete data"},
      {"A1 61 61", "incomplete data"},
      {"A1", "incomplete data"},
      {"A1 62 61", "incomplete data"},
      {"7B FF FF FF FF FF FF FF FF 61", "incomplete data"},
      {"9B FF FF FF FF FF FF FF FF 01", "incomplete data"},
      {"82 01 40", "unsupported type"},  // the first failing item fails the array
      // -1 - 2^63 does not fit the JSON library's integers.
      {"3B 80 00 00 00 00 00 00 00", "unsupported type"},
      {"3B FF FF FF FF FF FF FF FF", "unsupported type"},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.hex[0] ? FromHex(c.hex) : Bytes());
    EXPECT_FALSE(d.ok) << c.hex;
    EXPECT_EQ(d.error, c.error) << c.hex;
  }
}

TEST(CborDecode, ErrorPointerIsOptionalAndValueUntouchedOnFailure) {
  // Announces two items but holds one, so decoding fails after the first element has already been
  // built. The caller's value must not show that partial array.
  Bytes bytes = FromHex("82 01");
  Json::Value value("kept");
  EXPECT_FALSE(cbor::decode(bytes.data(), bytes.size(), value, nullptr));
  EXPECT_EQ(value.asString(), "kept");
}

Bytes Nested(int levels, unsigned char head) {
  Bytes bytes;
  // Writes all levels but the innermost as containers with one entry, then closes with an empty
  // one: three levels of arrays are 81 81 80, and of maps A1 60 A1 60 A0.
  for (int i = 0; i < levels - 1; ++i) {
    bytes.push_back(head);
    if (head == 0xA1) bytes.push_back(0x60);  // key ""
  }
  bytes.push_back(head == 0xA1 ? 0xA0 : 0x80);
  return bytes;
}

TEST(CborDecode, NestingDepthIsCapped) {
  for (unsigned char head : {0x81, 0xA1}) {
    // The innermost container counts as a level, so this input reaches the cap exactly and the
    // next one exceeds it by one.
    Decoded deepest = Decode(Nested(cbor::kMaxNestingDepth, head));
    EXPECT_TRUE(deepest.ok) << deepest.error;
    Decoded deeper = Decode(Nested(cbor::kMaxNestingDepth + 1, head));
    EXPECT_FALSE(deeper.ok);
    EXPECT_EQ(deeper.error, "unsupported type");
  }
  // Far beyond the cap the decoder fails the same way instead of
  // exhausting the stack.
  Decoded huge = Decode(Bytes(1 << 20, 0x81));
  EXPECT_FALSE(huge.ok);
  // The input also ends before the innermost array gets its item. This text, and not "incomplete
  // data", shows that a limit stopped the decoder before the bytes ran out.
  EXPECT_EQ(huge.error, "unsupported type");
}

// An array head with a 4-byte count, then the items.
Bytes ArrayOf(uint32_t count, const Bytes& item) {
  // Uses the four-byte count even for small arrays, which the decoder accepts, so the head is five
  // bytes for any count.
  Bytes bytes = {0x9A, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  // Widens the count before multiplying, so that the product is not computed in 32 bits.
  bytes.reserve(bytes.size() + size_t(count) * item.size());
  for (uint32_t i = 0; i < count; ++i) bytes.insert(bytes.end(), item.begin(), item.end());
  return bytes;
}

// A text item of five bytes: six bytes of input, well within the memory
// bound per byte, so only the item count can stop a document of them.
const Bytes kText5 = {0x65, 'a', 'b', 'c', 'd', 'e'};

TEST(CborDecode, ItemCountIsCapped) {
  // Compared before the cap is lowered below, so this checks the normal limit.
  EXPECT_EQ(nexalis::JSON::MaxItems(), cbor::kMaxItems);
  // The cap lowered, so that documents at it stay small; the counting is
  // the same at any cap.
  constexpr uint32_t kCap = 4096;
  nexalis::JSON::ScopedMaxItemsForTesting cap(kCap);
  // The array itself and its elements are items.
  Decoded most = Decode(ArrayOf(kCap - 1, kText5));
  // 4095 texts and the array around them are 4096 items, exactly the cap.
  EXPECT_TRUE(most.ok) << most.error;
  EXPECT_EQ(most.value.size(), kCap - 1);
  Decoded more = Decode(ArrayOf(kCap, kText5));
  // One more text makes 4097 items.
  EXPECT_FALSE(more.ok);
  EXPECT_EQ(more.error, "unsupported type");
  // Map keys count too: {"abcde": null} pairs are two items each, and half
  // the cap of them, with the map, is one item too many.
  Bytes pairs = {0xBA, 0, 0, 0, 0};
  // 2048 pairs are 4096 items, and the map itself is the 4097th.
  uint32_t count = kCap / 2;
  // Fills in the big-endian count behind the head byte: 2048 becomes 00 00 08 00.
  for (int i = 0; i < 4; ++i) pairs[1 + i] = uint8_t(count >> (24 - 8 * i));
  for (uint32_t i = 0; i < count; ++i) {
    // The same key is repeated in each pair, so an object built from them would have a single
    // member. The refusal shows that items are counted as they are read, not as they are kept.
    pairs.insert(pairs.end(), kText5.begin(), kText5.end());
    pairs.push_back(0xF6);
  }
  Decoded map = Decode(pairs);
  EXPECT_FALSE(map.ok);
  EXPECT_EQ(map.error, "unsupported type");
}

// Mended: the values a document builds may cost at most a small multiple of
// its length. Items of one or two bytes cost the JSON library 100 to 160
// bytes each; far below the item cap, 40,000 of them used to be decoded.
TEST(CborDecode, MemoryIsBoundedByTheInputLength) {
  const uint32_t count = 40000;
  const Bytes record = Encode(ParseJson(
      R"({"id": "USB/VID_1234&PID_5678&REV_0100", "name": "Flash Drive", "vid": 4660, "shared": true})"));
  // The first four kinds take one byte each and must be refused; the last two carry enough input
  // bytes per item to stay within the bound.
  const struct {
    const char* what;
    Bytes item;
    bool ok;
  } cases[] = {
      {"empty arrays", {0x80}, false},
      {"empty maps", {0xA0}, false},
      {"small integers", {0x01}, false},
      {"empty texts", {0x60}, false},
      {"five-byte texts", kText5, true},
      {"device records", record, true},
  };
  for (const auto& c : cases) {
    const Bytes bytes = ArrayOf(count, c.item);
    // Exceeding the item cap gives the same failure text, so the count has to stay below it for a
    // refusal here to point to the memory bound.
    ASSERT_LT(count, cbor::kMaxItems);
    Decoded d = Decode(bytes);
    EXPECT_EQ(d.ok, c.ok) << c.what << ": " << d.error;
    if (c.ok) {
      EXPECT_EQ(d.value.size(), count) << c.what;
    } else {
      EXPECT_EQ(d.error, "unsupported type") << c.what;
    }
  }
  // Small documents stay under the bound's floor whatever their shape.
  Decoded small = Decode(ArrayOf(4000, {0x80}));
  // The same item that is refused 40000 times above is accepted 4000 times.
  EXPECT_TRUE(small.ok) << small.error;
}

TEST(CborRoundTrip, ValuesComeBackEqual) {
  // The integers again cross the width limits in both directions. The nested documents cover empty
  // containers, empty names and text outside ASCII.
  const char* documents[] = {
      "null",
      "[0, 23, 24, 255, 256, 65535, 65536, 4294967295, 4294967296, 18446744073709551615]",
      "[-1, -24, -25, -256, -257, -65536, -65537, -2147483648, -2147483649, -9223372036854775808]",
      "[1.5, -0.25, 1e300, 2.0, 3.141592653589793]",
      "{\"cmd\": \"inf_nod\", \"tag\": \"c17\", \"x_node\": {\"diff\": false, \"node\": {\"st\": \"onl\","
      " \"addr\": {\"10.0.0.5:20005\": true}, \"devs\": {\"3\": {\"st\": \"onl\", \"info\": {\"name\":"
      " \"Dongle \\u00e9\", \"kind\": \"usb\", \"usb\": {\"cls\": [9, 0, 255], \"vid\": 1234}}}}}}}",
      "[[], {}, \"\", [[[]]], {\"\": {\"\": null}}]",
  };
  for (const char* document : documents) {
    Json::Value value = ParseJson(document);
    Bytes bytes = Encode(value);
    Decoded d = Decode(bytes);
    ASSERT_TRUE(d.ok) << document << ": " << d.error;
    // Non-negative integers come back unsigned, so compare as JSON text.
    EXPECT_EQ(Json::FastWriter().write(d.value), Json::FastWriter().write(value)) << document;
    // Encoding the decoded value again must give identical bytes, even though a signed 23 has come
    // back unsigned: both kinds share the same shortest form.
    EXPECT_EQ(Encode(d.value), bytes) << document;
  }
}

TEST(CborRoundTrip, SpecialDoublesKeepTheirBits) {
  for (double real : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::denorm_min(), -0.0}) {
    Decoded d = Decode(Encode(Json::Value(real)));
    ASSERT_TRUE(d.ok);
    // The sign is compared separately because -0.0 == 0.0 is true, so the equality below would not
    // notice a lost sign.
    EXPECT_EQ(std::signbit(d.value.asDouble()), std::signbit(real));
    EXPECT_EQ(d.value.asDouble(), real);
  }
  // NaN is unequal even to itself, so it cannot join the loop above and is checked with isnan.
  Decoded nan = Decode(Encode(Json::Value(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(nan.ok);
  EXPECT_TRUE(std::isnan(nan.value.asDouble()));
}

}  // namespace
