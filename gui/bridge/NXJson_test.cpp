/*
 * Runs the JSON helpers with a sink that collects system-log lines, so that a test can check both
 * the returned value and what was reported. The fixture installs the sink before each test and
 * removes it afterwards. The table of owned texts covers success, a null text, text that does not
 * parse and a wrong top-level type.
 */
#include "gui/bridge/NXJson.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using ::nexalis::Testing::ParseJson;

class NXJsonTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // Declared after lines_, so it is destroyed first and the sink never writes to a dead vector.
  NXJson::ScopedSystemLogSink sink_{[this](const std::string& line) { lines_.push_back(line); }};
};

TEST_F(NXJsonTest, JsonIsCompactText) {
  // The keys come out sorted, "a" before "b" whatever the input order, and "/" is not escaped.
  EXPECT_EQ(NXJson::json(ParseJson(R"({"b": [1, "x/y"], "a": {}})")), R"({"a":{},"b":[1,"x/y"]})");
  EXPECT_EQ(NXJson::json(Json::Value("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(NXJsonTest, OwnedTextsParseToTheExpectedTypeOrGiveNothingWithOneSystemLogLine) {
  struct Case {
    const char* text;  // nullptr: the library handed out no text
    Json::ValueType expected;
    bool parses;
    const char* line;
  };
  // "[1] // note" holds a valid array, so it fails only because strict syntax refuses the comment.
  const Case cases[] = {
      {R"([{"event": "x"}])", Json::arrayValue, true, nullptr},
      {R"({"a": 1})", Json::objectValue, true, nullptr},
      {nullptr, Json::arrayValue, false, "NXJson::fromOwnedJson: trying parse NULL as json."},
      {"[1,", Json::arrayValue, false, "Failed to parse JSON: [1,"},
      {"[1] // note", Json::arrayValue, false, "Failed to parse JSON: [1] // note"},
      {R"({"a": 1})", Json::arrayValue, false,
       R"(NXJson::fromOwnedJson: invalid json type. Expected array, got object. Input is: {"a": 1})"},
      {R"("text")", Json::objectValue, false,
       R"(NXJson::fromOwnedJson: invalid json type. Expected object, got string. Input is: "text")"},
  };
  for (const Case& c : cases) {
    // Each case must see only its own line.
    lines_.clear();
    // Allocated as the library allocates; fromOwnedJson frees it (the leak
    // checker holds it to that).
    char* owned = c.text ? strdup(c.text) : nullptr;
    const std::optional<Json::Value> value = NXJson::fromOwnedJson(owned, c.expected);
    EXPECT_EQ(value.has_value(), c.parses) << (c.text ? c.text : "null");
    if (value) {
      EXPECT_EQ(*value, ParseJson(c.text));
    }
    if (c.line) {
      EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
}

}  // namespace
}  // namespace nexalis::gui
