#include "control/JsonValueText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Json.h"

namespace nexalis::JSON {
namespace {

TEST(JsonValueTextTest, ValueToStringIsCompact) {
  EXPECT_EQ(ValueToString(Testing::ParseJson(R"({ "z": [1, {"y": true, "x": null}], "a": "\u00e9" })")),
            R"({"a":"\u00e9","z":[1,{"x":null,"y":true}]})");
  EXPECT_EQ(ValueToString(Json::Value()), "null");
  EXPECT_EQ(ValueToString(Json::Value("t")), R"("t")");
}

TEST(JsonValueTextTest, StringToValue) {
  struct Row {
    const char* text;
    bool ok;
    const char* expected;  // compact text of the value; "null" on failure
  };
  const std::vector<Row> rows = {
      {R"({"a": 1})", true, R"({"a":1})"},
      {"// note\n{\"a\": /* inline */ 1}", true, R"({"a":1})"},
      {R"({"a": 1} trailing)", true, R"({"a":1})"},
      {R"([1, 2)", false, "null"},
      {"", false, "null"},
      {R"({"a": })", false, "null"},
      {"\"text\"", true, R"("text")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Json::Value value(5);
    EXPECT_EQ(StringToValue(row.text, value), row.ok);
    EXPECT_EQ(ValueToString(value), row.expected);
  }
}

// Text from a caller of the flat functions is bounded like any outside JSON:
// deep nesting is refused instead of exhausting the stack.
TEST(JsonValueTextTest, StringToValueRefusesDeepNesting) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json::Value value;
  EXPECT_FALSE(StringToValue(deep, value));
  EXPECT_TRUE(value.isNull());
}

}  // namespace
}  // namespace nexalis::JSON
