/*
 * Feeds team messages to MemberInfo and checks the outcome through its lookups and its JSON form.
 * The cases cover merging, removal, renaming, malformed member tables and the rebuilding of the
 * e-mail index. Lookups between two updates matter: they build the index, so a later lookup shows
 * whether the update made it stale.
 */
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
  // The lookups above had already built the index, so the new nick shows that the difference
  // discarded it.
  EXPECT_EQ(team.FindByEmail("alice@example.test")->nick, "al");
  // The difference gave no "name" for m1, so the stored one must survive the merge.
  EXPECT_EQ(team.FindByEmail("alice@example.test")->name, "Alice");
  EXPECT_FALSE(team.FindByEmail("bob@example.test"));  // an entry without "st" removes the member

  // A difference without "m" changes only the name.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": true, "name": "Ops"})")));
  Json::Value json;
  ASSERT_TRUE(team.ToJson(json));
  EXPECT_EQ(json["name"], "Ops");
  // m2 must be gone from the JSON as well, not only from the index.
  EXPECT_EQ(json["m"].getMemberNames(), std::vector<std::string>{"m1"});

  // An array is no object, so the whole message is refused.
  EXPECT_FALSE(team.Update(ParseJson("[1]")));
  EXPECT_FALSE(team.FindByEmail(""));
}

TEST(MemberInfoTest, RemovingANameWithAZeroByteLeavesTheNameBeforeIt) {
  MemberInfo team;
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": false, "m": {
      "m1": {"email": "alice@example.test", "st": "ok"},
      "m1\u0000x": {"email": "bob@example.test", "st": "ok"}}})")));
  // A removal that took the key as a C string would stop at the zero byte, read "m1" and delete
  // Alice instead of Bob.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": true, "m": {"m1\u0000x": {"st": "del"}}})")));
  EXPECT_TRUE(team.FindByEmail("alice@example.test"));
  EXPECT_FALSE(team.FindByEmail("bob@example.test"));
}

TEST(MemberInfoTest, FullCopyWhoseMembersAreNoObjectGivesNoTeam) {
  MemberInfo team;
  // Update accepts the message although its "m" is an array; only the readers treat the result as
  // no team.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": false, "m": [1, 2]})")));
  Json::Value json;
  EXPECT_FALSE(team.ToJson(json));
  EXPECT_FALSE(json.isMember("m"));
  EXPECT_FALSE(team.FindByEmail("alice@example.test"));
}

TEST(MemberInfoTest, DifferenceOnMembersThatAreNoObjectStartsAnEmptyTeam) {
  MemberInfo team;
  // The array leaves members_ as a non-object, which the next difference has to replace before it
  // can touch a member by name.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": false, "name": "QA", "m": [1, 2]})")));
  // Removing from and adding to members that are no object must not throw.
  ASSERT_TRUE(team.Update(ParseJson(R"({"diff": true, "m": {"gone": {"st": "del"},
      "m1": {"nick": "ali", "email": "alice@example.test", "st": "ok"}}})")));
  Json::Value json;
  ASSERT_TRUE(team.ToJson(json));
  EXPECT_EQ(json, ParseJson(R"({"name": "QA", "m": {"m1": {"nick": "ali", "email": "alice@example.test", "st": "ok"}}})"));
  ASSERT_TRUE(team.FindByEmail("alice@example.test"));
  EXPECT_EQ(team.FindByEmail("alice@example.test")->key, "m1");
}

TEST(MemberInfoTest, LookupsSkipBadEntriesAndTakeTheLastMemberOfAnEmail) {
  MemberInfo team;
  // Without "diff" the message counts as a full copy. The entry with the empty key and the one
  // that is a string stay in the JSON but get no index record.
  ASSERT_TRUE(team.Update(ParseJson(R"({"m": {
      "": {"nick": "nobody", "email": "empty@example.test", "st": "ok"},
      "a": {"nick": "first", "email": "same@example.test", "st": "inv"},
      "b": {"nick": "second", "email": "same@example.test", "name": "B", "st": "ok"},
      "c": "not a member"}})")));
  EXPECT_FALSE(team.FindByEmail("empty@example.test"));
  Member::Ptr member = team.FindByEmail("same@example.test");
  ASSERT_TRUE(member);
  // Both "a" and "b" use the address; "b" is indexed later in key order and replaces "a".
  EXPECT_EQ(member->key, "b");
  EXPECT_EQ(member->nick, "second");
  EXPECT_EQ(member->name, "B");
  EXPECT_TRUE(member->ok);
  // A later full copy rebuilds the index.
  ASSERT_TRUE(team.Update(ParseJson(R"({"m": {"a": {"nick": "first", "email": "same@example.test", "st": "inv"}}})")));
  member = team.FindByEmail("same@example.test");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->key, "a");
  EXPECT_FALSE(member->ok);
  // The rebuild makes new records, so the name "B" of the earlier holder does not leak into this
  // one.
  EXPECT_TRUE(member->name.empty());
}

}  // namespace
}  // namespace nexalis::subacc
