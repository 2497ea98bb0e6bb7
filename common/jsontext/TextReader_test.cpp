#include "common/jsontext/TextReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "common/jsontext/DecodeBudget.h"

namespace nexalis::JSON {
namespace {

struct Parsed {
  bool ok;
  Json::Value value;
  std::string error;
};

Parsed Parse(const std::string& text, const TextSyntax& syntax = {}) {
  Parsed result;
  result.value = Json::Value("untouched");
  result.ok = ParseText(text, result.value, syntax, &result.error);
  return result;
}

// Arrays and objects in turn, `levels` deep; the deepest holds `inner`.
std::string Nested(int levels, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    const bool array = i % 2 == 0;
    text += array ? "[" : "{";
    if (!array && (i + 1 < levels || !inner.empty())) text += "\"k\":";
  }
  text += inner;
  for (int i = levels - 1; i >= 0; --i) text += (i % 2 == 0) ? "]" : "}";
  return text;
}

std::string Repeat(const std::string& item, size_t count, const std::string& separator = ",") {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += separator;
    text += item;
  }
  return text + "]";
}

const std::string kTooDeep = "nested deeper than 1000 levels";

// Mended: a text nested deeper than the JSON library's stack limit made it
// throw, and the callers let the exception end the process.
TEST(ParseText, NestingIsCappedWithoutThrowing) {
  // 1000 levels, with a value in the deepest, are read.
  for (const std::string& inner : {std::string("0"), std::string("\"x\""), std::string()}) {
    Parsed deepest = Parse(Nested(kMaxNestingDepth, inner));
    EXPECT_TRUE(deepest.ok) << inner << ": " << deepest.error;
  }
  const std::string deeper[] = {
      Nested(kMaxNestingDepth + 1),
      std::string(kMaxNestingDepth + 1, '['),  // the "users" text that ended the process
      std::string(100000, '{'),
      std::string(5000, '['),
      // Structure after texts with escaped quotes and after comments is
      // seen as the reader sees it.
      "[\"\\\\\", \"\\\"[\"," + std::string(kMaxNestingDepth + 1, '['),
      "// a comment ended by a carriage return\r" + std::string(kMaxNestingDepth + 1, '['),
      "/* a comment */" + std::string(kMaxNestingDepth + 1, '{'),
  };
  for (const std::string& text : deeper) {
    Parsed parsed;
    ASSERT_NO_THROW(parsed = Parse(text)) << text.substr(0, 40);
    EXPECT_FALSE(parsed.ok) << text.substr(0, 40);
    EXPECT_EQ(parsed.error, kTooDeep) << text.substr(0, 40);
    EXPECT_TRUE(parsed.value.isNull());
  }
  // Brackets inside texts and comments are no nesting.
  const std::string flat[] = {
      "[\"" + std::string(5000, '[') + "\"]",
      "[1, // " + std::string(5000, '[') + "\n 2]",
      "[1, /* " + std::string(5000, '{') + " */ 2]",
  };
  for (const std::string& text : flat) {
    Parsed parsed = Parse(text);
    EXPECT_TRUE(parsed.ok) << text.substr(0, 20) << ": " << parsed.error;
  }
}

TEST(ParseText, ItemsAreCapped) {
  EXPECT_EQ(MaxItems(), uint64_t{1} << 20);
  // The cap lowered, so that documents at it stay small; the counting is
  // the same at any cap.
  constexpr uint64_t kCap = 4096;
  ScopedMaxItemsForTesting cap(kCap);
  // Padded so that each item is well within the memory bound per byte: only
  // the count can stop these. The array is an item too.
  Parsed most = Parse(Repeat("0", kCap - 1, "   ,"));
  EXPECT_TRUE(most.ok) << most.error;
  EXPECT_EQ(most.value.size(), kCap - 1);
  Parsed more = Parse(Repeat("0", kCap, "   ,"));
  EXPECT_FALSE(more.ok);
  EXPECT_EQ(more.error, "more than 4096 items");
  // Member names count: half the cap of members, with the object, is one
  // item too many.
  std::string members = "{";
  for (uint64_t i = 0; i < kCap / 2; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":    null";
  members += "}";
  Parsed object = Parse(members);
  EXPECT_FALSE(object.ok);
  EXPECT_EQ(object.error, "more than 4096 items");
}

// Mended: a JSON text had no bound at all; 16 MiB of "[0,0,...]" took about
// 750 MB. Items of one or two bytes cost 100 to 160 bytes each, so a text of
// many of them is refused far below the item cap.
TEST(ParseText, MemoryIsBoundedByTheTextLength) {
  const std::string record =
      R"({"id": "USB/VID_1234&PID_5678&REV_0100", "name": "Flash Drive", "vid": 4660, "shared": true})";
  const struct {
    const char* what;
    std::string item;
    bool ok;
  } cases[] = {
      {"zeros", "0", false},
      {"empty arrays", "[]", false},
      {"empty objects", "{}", false},
      {"empty texts", "\"\"", false},
      {"ten-byte texts", "\"abcdefghij\"", true},
      {"device records", record, true},
  };
  const size_t count = 60000;
  for (const auto& c : cases) {
    Parsed parsed = Parse(Repeat(c.item, count));
    EXPECT_EQ(parsed.ok, c.ok) << c.what << ": " << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.value.size(), count) << c.what;
    } else {
      EXPECT_EQ(parsed.error.rfind("values over ", 0), 0u) << c.what << ": " << parsed.error;
    }
  }
  // Small texts stay under the bound's floor whatever their shape.
  EXPECT_TRUE(Parse(Repeat("[]", 4000)).ok);
}

TEST(ParseText, FollowsTheChosenSyntax) {
  const struct {
    const char* text;
    bool library;  // the JSON library's defaults
    bool classic;  // its older reader
    bool strict;   // one value, no comments
  } cases[] = {
      {R"({"a": [1, 2.5, "x", true, null]})", true, true, true},
      {"[1, /* c */ 2] // end", true, true, false},
      {"[1, 2,]", true, false, true},
      {"{\"a\": 1,}", true, false, true},
      {"[1] extra", true, true, false},
      {"\xEF\xBB\xBF[1]", true, false, true},
      {"[1 2]", false, false, false},
      {"", false, false, false},
      {"{\"a\" 1}", false, false, false},
  };
  TextSyntax strict;
  strict.comments = false;
  strict.extra_text = false;
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).ok, c.library) << c.text;
    EXPECT_EQ(Parse(c.text, TextSyntax::ClassicReader()).ok, c.classic) << c.text;
    EXPECT_EQ(Parse(c.text, strict).ok, c.strict) << c.text;
  }
  Parsed parsed = Parse(R"({"b": "\u00e9\"", "a": -1.5e3})");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(Json::FastWriter().write(parsed.value), "{\"a\":-1500.0,\"b\":\"\\u00e9\\\"\"}\n");
}

TEST(ParseText, SyntaxErrorsAreOneLineAndLeaveNull) {
  Parsed parsed = Parse("{\n\"a\": [1,\n 2\n");
  EXPECT_FALSE(parsed.ok);
  EXPECT_TRUE(parsed.value.isNull());
  EXPECT_FALSE(parsed.error.empty());
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  Json::Value value;
  EXPECT_FALSE(ParseText(nullptr, 0, value));
}

// A thread reads texts one after another with the same syntax: what one
// text leaves (its value, its errors) never shows in the next one's answer,
// and threads reading at once get the answers one thread gets.
TEST(ParseText, EachTextIsReadAfresh) {
  const struct {
    const char* text;
    bool ok;
  } texts[] = {
      {"{\"a\": [1,\n 2", false}, {R"({"a": [1, 2]})", true}, {"[1 2]", false},
      {"", false},                  {"[true, null]", true},    {"{\"a\" 1}", false},
  };
  std::vector<Parsed> alone;
  for (const auto& t : texts) alone.push_back(Parse(t.text));
  for (size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_EQ(alone[i].ok, texts[i].ok) << texts[i].text;
    // The same text again, after every other one, answers as it did alone.
    for (const auto& before : texts) {
      Parse(before.text);
      const Parsed again = Parse(texts[i].text);
      EXPECT_EQ(again.ok, alone[i].ok) << before.text << " then " << texts[i].text;
      EXPECT_EQ(again.error, alone[i].error) << before.text << " then " << texts[i].text;
      EXPECT_TRUE(again.value == alone[i].value) << before.text << " then " << texts[i].text;
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> differing{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < std::size(texts); ++i) {
          const Parsed parsed = Parse(texts[i].text);
          if (parsed.ok != alone[i].ok || parsed.error != alone[i].error || !(parsed.value == alone[i].value)) {
            ++differing;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(DecodeBudget, BoundGrowsWithTheInput) {
  EXPECT_EQ(DecodeBudget::MemoryLimit(0), kMemoryFloorBytes);
  EXPECT_EQ(DecodeBudget::MemoryLimit(1000), kMemoryFloorBytes + 1000 * kMemoryPerInputByte);
  EXPECT_EQ(DecodeBudget::MemoryLimit(SIZE_MAX), UINT64_MAX);  // saturates
  DecodeBudget budget(0);
  EXPECT_TRUE(budget.AddText(kMemoryFloorBytes - kTextCostBytes));
  EXPECT_FALSE(budget.AddContainer());
  EXPECT_TRUE(budget.over_memory());
  DecodeBudget names(1 << 30);
  EXPECT_FALSE(names.AddName(UINT64_MAX));  // saturates instead of wrapping
}

// A compressed document's items are bounded by the bytes received as well;
// the bytes of its texts count against its inflated length only.
TEST(DecodeBudget, CompressedInputIsBoundByTheBytesReceived) {
  EXPECT_EQ(DecodeBudget::ReceivedLimit(0), kReceivedMemoryFloorBytes);
  EXPECT_EQ(DecodeBudget::ReceivedLimit(1000), kReceivedMemoryFloorBytes + 1000 * kMemoryPerReceivedByte);
  EXPECT_EQ(DecodeBudget::ReceivedLimit(SIZE_MAX), UINT64_MAX);  // saturates

  constexpr size_t kInflated = 16 << 20;  // bytes
  constexpr size_t kReceived = 16000;     // bytes
  DecodeBudget budget(kInflated, kReceived);
  EXPECT_EQ(budget.memory_limit(), DecodeBudget::MemoryLimit(kInflated));
  EXPECT_EQ(budget.item_memory_limit(), DecodeBudget::ReceivedLimit(kReceived));
  EXPECT_TRUE(budget.AddText(kInflated / 2));  // far beyond the received bound, within the inflated one
  EXPECT_EQ(budget.item_memory(), kTextCostBytes);
  uint64_t values = 0;
  while (budget.AddValue()) ++values;
  EXPECT_TRUE(budget.over_memory());
  EXPECT_FALSE(budget.over_items());
  EXPECT_EQ(values, (budget.item_memory_limit() - kTextCostBytes) / kValueCostBytes);

  // Without compression the input's own bound is the only one.
  DecodeBudget plain(kInflated);
  EXPECT_EQ(plain.item_memory_limit(), UINT64_MAX);
}

}  // namespace
}  // namespace nexalis::JSON
