#include "common/multiconn/RulesSet.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

namespace nexalis::multiconn {
namespace {

using nexalis::Testing::ParseJson;

std::vector<std::string> Keys(const RulesSet::Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, rule] : map) keys.push_back(key);
  return keys;
}

// func of the rule found, 0 when none.
int FoundFunc(const RulesSet& set, int vid, int pid, int rev) {
  Rule::Ptr rule = set.FindRule(vid, pid, rev);
  return rule ? rule->GetFunc() : 0;
}

TEST(RulesSetTest, Keys) {
  EXPECT_EQ(make_id(1234, -1, -1), "VID:1234/PID:-1/REV:-1");
  EXPECT_EQ(make_id(0, 0, 0), "VID:0/PID:0/REV:0");
  EXPECT_EQ(make_id(-5, 65535, 7), "VID:-5/PID:65535/REV:7");
  EXPECT_EQ(MakeIdFromJsonRule(ParseJson(R"({"vid": 1234})")), "VID:1234/PID:-1/REV:-1");
  EXPECT_EQ(MakeIdFromJsonRule(ParseJson(R"({"vid": 1, "pid": 2, "rev": 3, "x": 4})")), "VID:1/PID:2/REV:3");
  EXPECT_EQ(MakeIdFromJsonRule(Json::Value()), "VID:0/PID:-1/REV:-1");
  EXPECT_EQ(MakeIdFromJsonRule(ParseJson("[1, 2]")), "VID:0/PID:-1/REV:-1");
}

// Members of the wrong type, or integers that do not fit, count as absent.
TEST(RulesSetTest, WrongTypesCountAsAbsent) {
  struct Case {
    std::string rule;
    std::string key;
    int func;
  };
  const std::vector<Case> cases = {
      {R"({"vid": 1234, "pid": 5, "rev": 6, "func": 7})", "VID:1234/PID:5/REV:6", 7},
      {R"({"vid": "1234"})", "VID:0/PID:-1/REV:-1", 1},
      {R"({"vid": 1234, "pid": "5", "rev": null})", "VID:1234/PID:-1/REV:-1", 1},
      {R"({"vid": 1234, "func": "7"})", "VID:1234/PID:-1/REV:-1", 1},
      {R"({"vid": 1234, "func": [7]})", "VID:1234/PID:-1/REV:-1", 1},
      {R"({"vid": true, "pid": {}})", "VID:0/PID:-1/REV:-1", 1},
      {R"({"vid": 12.5})", "VID:0/PID:-1/REV:-1", 1},
      {R"({"vid": 12.0})", "VID:12/PID:-1/REV:-1", 1},
      {R"({"vid": 1e300, "pid": -1e300})", "VID:0/PID:-1/REV:-1", 1},
      {R"({"vid": 4294967295, "pid": 9223372036854775807, "func": 18446744073709551615})",
       "VID:0/PID:-1/REV:-1", 1},
      {R"({"vid": -2147483648, "pid": 2147483647})", "VID:-2147483648/PID:2147483647/REV:-1", 1},
  };
  for (const Case& c : cases) {
    RulesSet set;
    Json::Value list(Json::arrayValue);
    list.append(ParseJson(c.rule));
    set.SetNewRules(list);
    ASSERT_EQ(set.GetRules().size(), 1u) << c.rule;
    EXPECT_EQ(set.GetRules().begin()->first, c.key) << c.rule;
    EXPECT_EQ(set.GetRules().begin()->second->GetFunc(), c.func) << c.rule;
    EXPECT_EQ(set.GetRules().begin()->second->GetJson(), ParseJson(c.rule)) << c.rule;
  }
}

TEST(RulesSetTest, Matching) {
  RulesSet set;
  set.SetNewRules(ParseJson(R"([{"vid": 1234, "func": 3}, {"vid": 77, "pid": 5, "rev": 2, "func": 4}, {}])"));
  struct Case {
    int vid, pid, rev;
    int func;
  };
  const std::vector<Case> cases = {
      {1234, 1, 1, 3}, {1234, 0, 0, 3}, {1234, 65535, 9, 3},  // every product and revision
      {1235, 1, 1, 0}, {77, 5, 2, 4},   {77, 5, 3, 0},   {77, 6, 2, 0},
      {0, 0, 0, 0},  // vid 0 matches nothing, not even the rule {} (vid 0)
      {0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoundFunc(set, c.vid, c.pid, c.rev), c.func) << c.vid << " " << c.pid << " " << c.rev;
  }
}

TEST(RulesSetTest, FirstMatchInKeyOrderReceivedBeforePredefined) {
  RulesSet set;
  // The wildcard key "VID:1234/PID:-1/..." sorts before "VID:1234/PID:5/...",
  // so the vendor rule wins over the more specific one.
  set.SetNewRules(ParseJson(R"([{"vid": 1234, "pid": 5, "func": 7}, {"vid": 1234, "func": 9},
                                {"vid": 1, "pid": 2, "rev": 3, "func": 5}, {"vid": 1, "pid": 2, "func": 6}])"));
  EXPECT_EQ(Keys(set.GetRules()),
            (std::vector<std::string>{"VID:1/PID:2/REV:-1", "VID:1/PID:2/REV:3", "VID:1234/PID:-1/REV:-1",
                                      "VID:1234/PID:5/REV:-1"}));
  EXPECT_EQ(FoundFunc(set, 1234, 5, 1), 9);
  EXPECT_EQ(FoundFunc(set, 1, 2, 3), 6);

  // Predefined rules come after every received rule, whatever their keys.
  set.AddPredefinedRule(1234, -1, -1, 20);
  set.AddPredefinedRule(1234, 5, -1, 21);
  set.AddPredefinedRule(4321, -1, -1, 22);
  EXPECT_EQ(FoundFunc(set, 1234, 5, 1), 9);
  EXPECT_EQ(FoundFunc(set, 4321, 1, 1), 22);
  set.AddPredefinedRule(4321, -1, -1, 23);  // same key replaces
  EXPECT_EQ(FoundFunc(set, 4321, 1, 1), 23);
  EXPECT_EQ(set.GetPredefined().size(), 3u);
  EXPECT_TRUE(set.GetPredefined().at("VID:4321/PID:-1/REV:-1")->GetJson().isNull());

  set.SetNewRules(Json::Value(Json::arrayValue));
  EXPECT_TRUE(set.GetRules().empty());
  EXPECT_EQ(FoundFunc(set, 1234, 5, 1), 20);  // now the predefined wildcard
}

TEST(RulesSetTest, SetNewRules) {
  RulesSet set;
  set.AddPredefinedRule(9, -1, -1, 1);
  set.SetNewRules(ParseJson(R"([{"vid": 1}, {"vid": 2}])"));

  // A later element of the same key replaces an earlier one; non-objects are skipped.
  set.SetNewRules(ParseJson(R"([{"vid": 3, "func": 1, "a": 1}, 5, "x", null, [], {"vid": 3, "func": 2, "b": 2}])"));
  ASSERT_EQ(Keys(set.GetRules()), std::vector<std::string>{"VID:3/PID:-1/REV:-1"});
  EXPECT_EQ(set.GetRules().begin()->second->GetFunc(), 2);
  EXPECT_EQ(set.GetRules().begin()->second->GetJson(), ParseJson(R"({"vid": 3, "func": 2, "b": 2})"));

  // Any value other than an array changes nothing.
  for (const char* other : {"{}", "null", "5", "\"x\"", R"({"vid": 4})"}) {
    set.SetNewRules(ParseJson(other));
    EXPECT_EQ(Keys(set.GetRules()), std::vector<std::string>{"VID:3/PID:-1/REV:-1"}) << other;
  }
  EXPECT_EQ(set.GetPredefined().size(), 1u);
}

TEST(RulesSetTest, ApplyDiff) {
  RulesSet set;
  set.AddPredefinedRule(5, -1, -1, 8);
  set.SetNewRules(ParseJson(R"([{"vid": 5, "func": 1}, {"vid": 6, "pid": 1, "func": 1, "keep": "me"},
                                {"vid": 7}])"));
  Rule::Ptr six = set.FindRule(6, 1, 0);
  ASSERT_TRUE(six);

  set.ApplyDiff(ParseJson(R"([
      {"vid": 5, "st": "del"},
      {"vid": 6, "pid": 1, "func": 4, "st": "chg", "note": "x"},
      {"vid": 8, "func": 2},
      {"vid": 9, "st": "del"},
      {"vid": 7, "st": 5, "func": 3},
      "garbage", 12, null])"));

  EXPECT_EQ(Keys(set.GetRules()),
            (std::vector<std::string>{"VID:6/PID:1/REV:-1", "VID:7/PID:-1/REV:-1", "VID:8/PID:-1/REV:-1"}));
  // The changed rule is the same object, with new func and JSON without "st".
  EXPECT_EQ(set.FindRule(6, 1, 0), six);
  EXPECT_EQ(six->GetFunc(), 4);
  EXPECT_EQ(six->GetJson(), ParseJson(R"({"vid": 6, "pid": 1, "func": 4, "note": "x"})"));
  // A "st" that is not the text "del" is a change.
  EXPECT_EQ(FoundFunc(set, 7, 0, 0), 3);
  EXPECT_EQ(FoundFunc(set, 8, 0, 0), 2);
  // The deleted received rule no longer hides the predefined one.
  EXPECT_EQ(FoundFunc(set, 5, 0, 0), 8);

  // A change without "func" resets it to 1.
  set.ApplyDiff(ParseJson(R"([{"vid": 8}])"));
  EXPECT_EQ(FoundFunc(set, 8, 0, 0), 1);

  // Values other than an array are ignored.
  for (const char* other : {"{}", "null", R"({"vid": 6, "pid": 1, "st": "del"})", "\"del\""}) {
    set.ApplyDiff(ParseJson(other));
    EXPECT_EQ(set.GetRules().size(), 3u) << other;
  }
}

}  // namespace
}  // namespace nexalis::multiconn
