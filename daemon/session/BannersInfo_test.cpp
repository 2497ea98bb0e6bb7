#include "daemon/session/BannersInfo.h"

#include <gtest/gtest.h>

#include "tests/support/Json.h"

namespace nexalis {
namespace {

using Testing::ParseJson;

TEST(BannersInfoTest, FullCopiesReplaceAndDifferencesAddReplaceOrRemove) {
  struct Step {
    const char* message;
    const char* after;
  };
  const Step steps[] = {
      {R"({"diff": false, "banners": {"a": {"valid": true, "text": "A"}, "b": {"valid": true, "text": "B"}}})",
       R"({"a": {"valid": true, "text": "A"}, "b": {"valid": true, "text": "B"}})"},
      // A difference replaces a banner whole and removes what is not valid.
      {R"({"diff": true, "banners": {"a": {"valid": true, "url": "u"}, "b": {"valid": false}, "c": {"valid": false}}})",
       R"({"a": {"valid": true, "url": "u"}})"},
      // Entries that are no objects are removed, a non-object "banners" of a
      // difference changes nothing.
      {R"({"diff": true, "banners": {"a": 7}})", R"({})"},
      {R"({"diff": true, "banners": 7})", R"({})"},
      {R"({"banners": {"x": {"valid": true}}})", R"({"x": {"valid": true}})"},
      // A name is removed whole, not up to a zero byte in it.
      {R"({"diff": false, "banners": {"a": {"valid": true}, "a\u0000b": {"valid": true}}})",
       R"({"a": {"valid": true}, "a\u0000b": {"valid": true}})"},
      {R"({"diff": true, "banners": {"a\u0000b": {"valid": false}}})", R"({"a": {"valid": true}})"},
      // A full copy without an object empties the store.
      {R"({"diff": false, "banners": [1]})", R"({})"},
      {R"([1, 2])", R"({})"},
  };
  BannersInfo banners;
  for (const Step& step : steps) {
    banners.Update(ParseJson(step.message));
    EXPECT_EQ(banners.Get(), ParseJson(step.after)) << step.message;
  }
}

}  // namespace
}  // namespace nexalis
