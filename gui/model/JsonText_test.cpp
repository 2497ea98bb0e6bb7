/*
 * Checks the JSON readers on literal documents parsed by ParseJson, with most of the weight on
 * what they must refuse. A refusal is compared with nullopt, so a reader that fell back to 0,
 * false or the empty text would fail here.
 */
#include "gui/model/JsonText.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

TEST(JsonText, PrintsOnOneLine) {
  // The input has b before a: Json::Value keeps its members sorted by key, so the printed order
  // does not follow the source text.
  EXPECT_EQ(JsonText(ParseJson(R"({"b": [1, 2], "a": {"c": "x"}})")), R"({"a":{"c":"x"},"b":[1,2]})");
  EXPECT_EQ(JsonText(Json::Value()), "null");
}

TEST(JsonText, UnsignedReadsOnlyNumbersThatFit) {
  const Json::Value object = ParseJson(
      R"({"byte": 255, "big": 256, "neg": -1, "frac": 1.5, "whole": 3.0, "text": "7", "flag": true})");
  // The limit itself is allowed: 255 passes 0xFF, while 256 needs the wider 0xFFFF.
  EXPECT_EQ(JsonUnsigned(object, "byte", 0xFF), std::optional<uint64_t>(255));
  EXPECT_EQ(JsonUnsigned(object, "big", 0xFF), std::nullopt);
  EXPECT_EQ(JsonUnsigned(object, "big", 0xFFFF), std::optional<uint64_t>(256));
  EXPECT_EQ(JsonUnsigned(object, "neg", 0xFF), std::nullopt);
  EXPECT_EQ(JsonUnsigned(object, "frac", 0xFF), std::nullopt);
  EXPECT_EQ(JsonUnsigned(object, "whole", 0xFF), std::optional<uint64_t>(3));
  EXPECT_EQ(JsonUnsigned(object, "text", 0xFF), std::nullopt);
  EXPECT_EQ(JsonUnsigned(object, "flag", 0xFF), std::nullopt);
  EXPECT_EQ(JsonUnsigned(object, "absent", 0xFF), std::nullopt);
  // An array is refused as a whole, so "0" is not taken as an index.
  EXPECT_EQ(JsonUnsigned(ParseJson("[1]"), "0", 0xFF), std::nullopt);
}

TEST(JsonText, StringReadsOnlyTexts) {
  const Json::Value object = ParseJson(R"({"s": "x", "n": 1, "e": ""})");
  EXPECT_EQ(JsonString(object, "s"), std::optional<std::string>("x"));
  // An empty text that is present differs from an absent one here; JsonStringOrEmpty gives up that
  // difference.
  EXPECT_EQ(JsonString(object, "e"), std::optional<std::string>(""));
  EXPECT_EQ(JsonString(object, "n"), std::nullopt);
  EXPECT_EQ(JsonString(object, "absent"), std::nullopt);
  EXPECT_EQ(JsonString(ParseJson(R"("s")"), "s"), std::nullopt);
  EXPECT_EQ(JsonStringOrEmpty(object, "n"), "");
}

TEST(JsonText, FlagReadsTheWayThePlatformReadsOne) {
  // An empty optional marks values that are no flag at all, as opposed to false. The JSON source
  // is printed on failure to tell which row broke.
  struct Case {
    const char* json;
    std::optional<bool> flag;
  } cases[] = {
      {"true", true},       {"false", false},     {"1", true},         {"0", false},       {"-3", true},
      {"0.0", false},       {"\"YES\"", true},    {"\"yes\"", true},   {"\"true\"", true}, {"\"t\"", true},
      {"\"no\"", false},    {"\"false\"", false}, {"\"\"", false},     {"\"  12\"", true}, {"\"+0009\"", true},
      {"\"-00\"", false},   {"\"0x1\"", false},   {"\"1abc\"", true},  {"null", std::nullopt},
      {"{}", std::nullopt}, {"[true]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonFlag(ParseJson(c.json)), c.flag) << c.json;
  }
}

}  // namespace
}  // namespace nexalis::gui
