#include "daemon/session/MemberInfo.h"

#include <gtest/gtest.h>

#include "tests/support/Json.h"

namespace nexalis::subacc {
namespace {

using Testing::ParseJson;

TEST(MemberInfoTest, DifferencesMergeRemoveAndRename) {
  MemberInfo team;
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": false, "name": "QA", "m": {
      "m1": {"name": "Alice", "nick": "ali", "email": "alice@example.test", "st": "ok"},
      "m2": {"nick": "bo", "email": "bob@example.test", "st": "ok"}}})")));
  ASSERT_TRUE(team.FindByEmail("alice@example.test"));
  EXPECT_EQ(team.FindByEmail("alice@example.test")->nick, "ali");
  EXPECT_TRUE(team.FindByEmail("alice@example.test")->ok);

  // "st" "ok" on an existing member merges the given fields only.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": true, "m": {"m1": {"nick": "al", "st": "ok"}, "m2": {"nick": "x"}}})")));
  EXPECT_EQ(team.FindByEmail("alice@example.test")->nick, "al");
  EXPECT_EQ(team.FindByEmail("alice@example.test")->name, "Alice");
  EXPECT_FALSE(team.FindByEmail("bob@example.test"));  // an entry without "st" removes the member

  // A difference without "m" changes only the name.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": true, "name": "Ops"})")));
  Json::Value json;
  ASSERT_TRUE(team.ToJson(json));
  EXPECT_EQ(json["name"], "Ops");
  EXPECT_EQ(json["m"].getMemberNames(), std::vector<std::string>{"m1"});

  EXPECT_FALSE(team.Update(ParseJson("[1]")));
  EXPECT_FALSE(team.FindByEmail(""));
}

TEST(MemberInfoTest, FullCopyWhoseMembersAreNoObjectGivesNoTeam) {
  MemberInfo team;
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": false, "m": [1, 2]})")));
  Json::Value json;
  EXPECT_FALSE(team.ToJson(json));
  EXPECT_FALSE(json.isMember("m"));
  EXPECT_FALSE(team.FindByEmail("alice@example.test"));
}

}  // namespace
}  // namespace nexalis::subacc
