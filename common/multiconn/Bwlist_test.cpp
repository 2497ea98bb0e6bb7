/*
 * Checks which list answers a lookup, how replacements and differences alter the lists, what
 * malformed input leaves alone and how predefined rules survive. Contents are compared through
 * ToJson, so expected texts hold received rules only, in key order. The last test runs readers
 * against a writer to check that an update shows as one step.
 */
#include "common/multiconn/Bwlist.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::multiconn {
namespace {

using nexalis::Testing::ParseJson;

Json::Value Lists(const Bwlist& lists) {
  Json::Value out;
  lists.ToJson(out);
  return out;
}

// FindRule's result, and the func it wrote (-100 when untouched).
std::pair<int, int> Find(const Bwlist& lists, int vid, int pid, int rev) {
  // No rule in these tests has func -100, so reading it back shows that FindRule did not write
  // through the pointer.
  int func = -100;
  int found = lists.FindRule(vid, pid, rev, &func);
  return {found, func};
}

TEST(BwlistTest, LookupAllowBeforeDeny) {
  Bwlist lists;
  // Vendor 1 is in both lists. Vendor 2 is allowed for product 3 only but denied as a whole, so
  // 2/4 misses the allow rule and falls to the deny wildcard.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({
      "allow": [{"vid": 1, "func": 5}, {"vid": 2, "pid": 3}],
      "deny": [{"vid": 1}, {"vid": 2}, {"vid": 4, "rev": 9}]})")));

  struct Case {
    int vid, pid, rev;
    int found, func;
  };
  const std::vector<Case> cases = {
      {1, 7, 7, Bwlist::kAllowed, 5},    // in both lists: allowed
      {2, 3, 0, Bwlist::kAllowed, 1},    // func defaults to 1
      {2, 4, 0, Bwlist::kDenied, -100},  // func written only when allowed
      {4, 0, 9, Bwlist::kDenied, -100},
      {4, 0, 8, Bwlist::kNotFound, -100},
      {5, 0, 0, Bwlist::kNotFound, -100},
      {0, 0, 0, Bwlist::kNotFound, -100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(lists, c.vid, c.pid, c.rev), std::make_pair(c.found, c.func))
        << c.vid << " " << c.pid << " " << c.rev;
  }
  // A null pointer must be accepted even on an allow match, the one case that would write through
  // it.
  EXPECT_EQ(lists.FindRule(1, 0, 0, nullptr), Bwlist::kAllowed);
}

TEST(BwlistTest, FullReplacementAndDifference) {
  Bwlist lists;
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"allow": [{"vid": 1}], "deny": [{"vid": 5}, {"vid": 6}]})")));

  // A difference changes only the lists it names.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"diff": true, "deny": [{"vid": 5, "st": "del"}]})")));
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [{"vid": 1}], "deny": [{"vid": 6}]})"));

  // Vendor 1 already has a rule, which takes the new func and loses its "st"; 2/9 has a new key
  // and is added.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(
      R"({"diff": true, "allow": [{"vid": 1, "func": 4, "st": "upd"}, {"vid": 2, "pid": 9}]})")));
  EXPECT_EQ(Lists(lists),
            ParseJson(R"({"allow": [{"vid": 1, "func": 4}, {"vid": 2, "pid": 9}], "deny": [{"vid": 6}]})"));
  EXPECT_EQ(Find(lists, 1, 0, 0), std::make_pair(0, 4));

  // A full replacement without "deny" empties the deny list.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"allow": [{"vid": 3}]})")));
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [{"vid": 3}], "deny": []})"));

  // "diff" false, or not a boolean, is a full replacement too.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"diff": "true", "deny": [{"vid": 7}]})")));
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [], "deny": [{"vid": 7}]})"));
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"diff": false})")));
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [], "deny": []})"));
}

TEST(BwlistTest, ValuesThatAreNotListsChangeNothing) {
  Bwlist lists;
  // The extra member "z" shows that ToJson gives back a rule's JSON as it was received.
  const Json::Value before = ParseJson(R"({"allow": [{"vid": 1, "z": [1, {"a": null}]}], "deny": [{"vid": 2}]})");
  ASSERT_TRUE(lists.SetNewBwlist(before));

  for (const char* other : {"[]", R"([{"allow": []}])", "null", "7", "\"allow\"", "true"}) {
    EXPECT_FALSE(lists.SetNewBwlist(ParseJson(other))) << other;
    EXPECT_EQ(Lists(lists), before) << other;
  }
  // A member that is not an array leaves its list as it was.
  for (const char* other : {R"({"allow": 5, "deny": {"vid": 3}})", R"({"allow": null, "deny": "x"})",
                            R"({"diff": true, "allow": {}, "deny": 1})"}) {
    // True because the outer value is an object; each list then ignores its own member.
    EXPECT_TRUE(lists.SetNewBwlist(ParseJson(other))) << other;
    EXPECT_EQ(Lists(lists), before) << other;
  }
}

TEST(BwlistTest, PredefinedRulesStayAndAreNotWritten) {
  Bwlist lists;
  // 0x046d is 1133, the number in the JSON below; -1 for product and revision covers the whole
  // vendor.
  lists.AddPredefinedRule(Bwlist::List::kDeny, 0x046d, -1, -1, 0);
  lists.AddPredefinedRule(Bwlist::List::kAllow, 0x0529, -1, -1, 3);
  EXPECT_EQ(Find(lists, 0x046d, 1, 1).first, Bwlist::kDenied);
  EXPECT_EQ(Find(lists, 0x0529, 1, 1), std::make_pair(0, 3));

  // A received allow rule beats a predefined deny rule.
  ASSERT_TRUE(lists.SetNewBwlist(ParseJson(R"({"allow": [{"vid": 1133, "pid": 1}, {"vid": 1133, "pid": 1}]})")));
  // The func is the default 1. Product 2 misses this allow rule, so it still reaches the
  // predefined deny rule.
  EXPECT_EQ(Find(lists, 0x046d, 1, 1), std::make_pair(0, 1));
  EXPECT_EQ(Find(lists, 0x046d, 2, 1).first, Bwlist::kDenied);
  // The two equal elements share the key "VID:1133/PID:1/REV:-1", so one rule is left.
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [{"vid": 1133, "pid": 1}], "deny": []})"));

  lists.Reset();
  EXPECT_EQ(Lists(lists), ParseJson(R"({"allow": [], "deny": []})"));
  EXPECT_EQ(Find(lists, 0x046d, 1, 1).first, Bwlist::kDenied);
  EXPECT_EQ(Find(lists, 0x0529, 1, 1), std::make_pair(0, 3));
}

// Each update moves vendor 1 from one list to the other in one step; a
// lookup racing with the updates must see it in exactly one list.
TEST(BwlistTest, LookupsNeverSeeHalfAnUpdate) {
  Bwlist lists;
  const Json::Value to_allow = ParseJson(R"({"allow": [{"vid": 1}]})");
  const Json::Value to_deny = ParseJson(R"({"deny": [{"vid": 1}]})");
  ASSERT_TRUE(lists.SetNewBwlist(to_allow));

  constexpr int kUpdates = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (lists.FindRule(1, 0, 0, nullptr) == Bwlist::kNotFound) ++missing;
        Json::Value out;
        lists.ToJson(out);
        // ToJson copies both lists under one lock, so the sizes must add up to 1; 0 or 2 would
        // mean a move of vendor 1 was seen halfway.
        if (out["allow"].size() + out["deny"].size() != 1) ++missing;
      }
    });
  }
  // Starts with to_deny because the lists begin as to_allow, so each update really moves vendor 1.
  for (int n = 0; n < kUpdates; ++n) lists.SetNewBwlist(n % 2 == 0 ? to_deny : to_allow);
  // Must be set before the joins: the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace nexalis::multiconn
