/*
 * Checks the directory's conversions, how a member takes its fields from JSON, and two helpers of
 * the model objects: change notifications by key and withObjectForKey(). Tests that need members
 * put them into a TeamInfo of their own, because the shared directory outlives each test and one
 * test expects it to be empty.
 */
#include "gui/model/TeamInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

TEST(TeamInfo, TheSharedDirectoryIsEmptyAndGivesItsInputBack) {
  TeamInfo& team = TeamInfo::teamInfo();
  EXPECT_EQ(&team, &TeamInfo::teamInfo());
  team.updateFromJson(ParseJson(R"({"members": {"u1": {"nick": "ann", "email": "ann@example.com"}}})"));
  // The report above names a complete member, yet none is added, because updateFromJson() ignores
  // its argument.
  EXPECT_TRUE(team.members.empty());
  EXPECT_EQ(team.emailToNick("ann@example.com"), "ann@example.com");
  EXPECT_EQ(team.nickToEmail("@ann"), "@ann");
  EXPECT_EQ(team.nickToEmail("ann"), "ann");
  EXPECT_TRUE(team.nicks().empty());
}

TEST(TeamInfo, OneMemberConvertsBothWays) {
  TeamInfo team;
  team.members["u1"] =
      std::make_shared<MemberInfo>("u1", ParseJson(R"({"nick": "ann", "email": "ann@example.com"})"));
  EXPECT_EQ(team.emailToNick("ann@example.com"), "@ann");
  EXPECT_EQ(team.emailToNick("bob@example.com"), "bob@example.com");
  EXPECT_EQ(team.nickToEmail("ann"), "ann@example.com");
  EXPECT_EQ(team.nickToEmail("@ann"), "ann@example.com");
  EXPECT_EQ(team.nickToEmail("@bob"), "@bob");
  // Only one leading at sign is removed.
  EXPECT_EQ(team.nickToEmail("@@ann"), "@@ann");
  // Exact, case-sensitive matches.
  EXPECT_EQ(team.emailToNick("Ann@example.com"), "Ann@example.com");
  EXPECT_EQ(team.nicks(), std::vector<std::string>{"@ann"});
  EXPECT_EQ(team.memberByEmail("ann@example.com"), team.members["u1"]);
  EXPECT_EQ(team.memberByNick("ann"), team.members["u1"]);
}

TEST(TeamInfo, AMemberWithoutANickIsNeverNamedByTheEmptyNick) {
  TeamInfo team;
  // u1 has an address but no nick, and u2 a nick but no address.
  team.members["u1"] = std::make_shared<MemberInfo>("u1", ParseJson(R"({"email": "ann@example.com"})"));
  team.members["u2"] = std::make_shared<MemberInfo>("u2", ParseJson(R"({"nick": "bob"})"));
  EXPECT_EQ(team.emailToNick("ann@example.com"), "ann@example.com");
  // Dropping the sign leaves the empty nick, which memberByNick() refuses. Without that refusal it
  // would match u1, whose nick is empty, and return that member's address.
  EXPECT_EQ(team.nickToEmail("@"), "@");
  EXPECT_EQ(team.nickToEmail(""), "");
  EXPECT_EQ(team.memberByEmail(""), nullptr);
  EXPECT_EQ(team.nicks(), std::vector<std::string>{"@bob"});
}

TEST(MemberInfo, UpdateTakesPresentTextsAndKeepsTheRest) {
  MemberInfo member("u1", ParseJson(R"({"nick": "ann", "email": "ann@example.com", "status": "online"})"));
  EXPECT_EQ(member.userId, "u1");
  // The JSON has a status, but the update does not read it.
  EXPECT_EQ(member.status, "");
  member.updateFromJson(ParseJson(R"({"nick": "anna"})"));
  EXPECT_EQ(member.nick, "anna");
  EXPECT_EQ(member.email, "ann@example.com");
  member.updateFromJson(ParseJson(R"({"email": 5, "nick": null})"));
  EXPECT_EQ(member.nick, "anna");
  EXPECT_EQ(member.email, "ann@example.com");
  // An array has no member by these names, so both blocks are skipped.
  member.updateFromJson(ParseJson("[]"));
  EXPECT_EQ(member.nick, "anna");
}

TEST(ModelObject, ChangeIsBracketedByNotificationsToTheKeysObservers) {
  TeamInfo team;
  std::vector<std::string> seen;
  // Records the name as it stands at the moment of the call, which shows on which side of the
  // change each notification falls: empty before, "Team" after.
  rx::Disposable nameObserver = team.observeKey("name", [&](const std::string& key, ModelObject::Change change) {
    seen.push_back(key + (change == ModelObject::Change::willChange ? ":will " : ":did ") + team.name);
  });
  // Watches another key and must add nothing to seen.
  rx::Disposable otherObserver =
      team.observeKey("members", [&](const std::string& key, ModelObject::Change) { seen.push_back(key); });
  team.changeValueForKey("name", [&] { team.name = "Team"; });
  EXPECT_EQ(seen, (std::vector<std::string>{"name:will ", "name:did Team"}));

  seen.clear();
  // Without a block nothing changes, but both notifications still go out.
  team.changeValueForKey("name");
  EXPECT_EQ(seen, (std::vector<std::string>{"name:will Team", "name:did Team"}));

  seen.clear();
  nameObserver.dispose();
  team.changeValueForKey("name", [&] { team.name = "Other"; });
  // The disposed observer hears nothing, while the change itself is still made.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(team.name, "Other");
}

TEST(WithObjectForKey, CallsTheBlockOnlyWhenTheKeyIsPresent) {
  const Json::Value dictionary = ParseJson(R"({"a": 1, "n": null})");
  std::vector<std::pair<std::string, Json::Value>> calls;
  auto record = [&](const std::string& key) {
    return withObjectForKey(dictionary, key, [&](const Json::Value& value) { calls.emplace_back(key, value); });
  };
  EXPECT_TRUE(record("a"));
  // A null value counts as present, so the block is called with it.
  EXPECT_TRUE(record("n"));
  EXPECT_FALSE(record("b"));
  // An array is not searched, even though "0" could pass for an index.
  EXPECT_FALSE(withObjectForKey(ParseJson("[1]"), "0", [&](const Json::Value&) { calls.emplace_back("x", 0); }));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, Json::Value(1));
  EXPECT_TRUE(calls[1].second.isNull());
}

}  // namespace
}  // namespace nexalis::gui
