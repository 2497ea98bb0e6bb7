/*
 * Checks how user records and logout reasons are cached, saved and read back. A typical case
 * changes a record got from UserDb::GetUser or built directly as a UserImpl, saves it, then
 * compares either the raw JSON in the setting or a second record loaded by Reload, which goes past
 * the cache. The cases work on one process-wide store and cache through a key taken from the
 * test's name. Several expect that key to be the only one stored, so each must start with no users
 * left by another. Damaged and wrongly typed settings are written straight through Global or
 * Preferences.
 */
#include "common/settings/UserDb.h"

#include "tests/support/Json.h"

#include "common/platform/Platform.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserImpl.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using nexalis::Settings::Global;
using nexalis::Settings::User;
using nexalis::Settings::UserDb;
using nexalis::Settings::UserImpl;
namespace JsonText = nexalis::Settings::JsonText;

// The two device ids differ only in their last digit, so a value that shows up under the other id
// means the whole id was not used as the key.
constexpr const char* kUsb = "USB/VID_1234&PID_5678&REV_0100&SN_42";
constexpr const char* kUsb2 = "USB/VID_1234&PID_5678&REV_0100&SN_43";

using nexalis::Testing::ParseJson;

class UserDbTest : public nexalis::Settings::Testing::TestRoot {
 protected:
  // The base fixture is set up before its TestName() is asked for the key.
  void SetUp() override {
    TestRoot::SetUp();
    key_ = TestName();
  }

  // Reads the any-user setting with the same "{}" default as UserDb, so a setting that was never
  // written parses as an empty object.
  static std::string UsersText() { return Global::Get("users", "{}", true); }
  // Parses the setting directly, without UserDb's salvage of damaged text and without its mutex;
  // the threaded cases call it only after joining their threads.
  static Json::Value Users() { return ParseJson(UsersText()); }
  // A record loaded afresh from the store, bypassing the cache.
  User::Ptr Reload(const std::string& email = "") const { return std::make_shared<UserImpl>(key_, email); }

  // Spliced unescaped into JSON literals below, so it must hold no character that JSON would need
  // escaped.
  std::string key_;
};

// The host name and the "[]" that the getters return are defaults: the comparison of the whole
// stored object below fails if either is written, or if any other optional member is.
TEST_F(UserDbTest, NewKeyGivesAnEmptyRecordSavedWithoutOptionalMembers) {
  User::Ptr user = UserDb::GetUser(key_, "a@test");
  EXPECT_EQ(user->GetKey(), key_);
  EXPECT_EQ(user->GetEmail(), "a@test");
  EXPECT_EQ(user->GetUserId(), "");
  EXPECT_EQ(user->GetIdent(), "");
  EXPECT_EQ(user->GetP2pPort(), 0);
  EXPECT_FALSE(user->GetActivity());
  EXPECT_EQ(user->GetMappingsDb(), "[]");
  EXPECT_EQ(user->GetLocalNodeName(), nexalis::Platform::GetHostName());
  user->Save();

  std::string text = UsersText();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Parsing the text and compacting it again must give the same bytes, which shows that Save wrote
  // the compact form.
  EXPECT_EQ(text, JsonText::Compact(ParseJson(text)));
  EXPECT_EQ(Users(), ParseJson(R"({")" + key_ + R"(": {"email": "a@test", "a@test":
      {"email": "a@test", "id_user": "", "p2p_port": 0, "activity": false, "node_id": ""}}})"));
  EXPECT_THAT(UserDb::GetUserKeys(), ::testing::ElementsAre(key_));
}

// The record keeps a bounded number of node names, each of bounded length:
// a master server naming thousands of nodes cannot grow it without end.
TEST_F(UserDbTest, NodeNamesAreBounded) {
  User::Ptr user = UserDb::GetUser(key_, "a@test");
  // Goes 500 past the limit. The ids start at "1000", so the id "9" used below never meets one of
  // them.
  const size_t offered = User::kMaxNodeNames + 500;
  for (size_t i = 0; i < offered; ++i) user->SetNodeName(std::to_string(1000 + i), "computer " + std::to_string(i));
  EXPECT_FALSE(user->SetNodeName("9", std::string(User::kMaxNodeNameBytes + 1, 'n')));
  // A full table refuses new ids but still takes a new name for an id it holds, and a name of
  // exactly the maximum length is accepted.
  EXPECT_TRUE(user->SetNodeName("1000", std::string(User::kMaxNodeNameBytes, 'n')));  // a kept node renamed
  user->Save();
  User::Ptr loaded = Reload("a@test");
  size_t kept = 0;
  // A name that was not kept reads as "", so this counts the offered ids that survived the save.
  for (size_t i = 0; i < offered; ++i) kept += loaded->GetNodeName(std::to_string(1000 + i)).empty() ? 0 : 1;
  EXPECT_EQ(kept, User::kMaxNodeNames);
  // The last id offered has no name while the first, "1000", still has one: names that come too
  // late are refused and do not push out earlier ones.
  EXPECT_EQ(loaded->GetNodeName(std::to_string(1000 + offered - 1)), "");
  EXPECT_EQ(loaded->GetNodeName("9"), "");
  EXPECT_EQ(loaded->GetNodeName("1000"), std::string(User::kMaxNodeNameBytes, 'n'));
}

// Names refused in a flood are logged once, with their count said once
// the flood is over (here: as the record goes), not once each.
TEST_F(UserDbTest, NodeNamesRefusedInAFloodAreLoggedOnce) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get();
  constexpr size_t kRefused = 300;
  {
    // Built directly and not through GetUser, because the cache would hold a second reference and
    // the record would outlive this block; its destruction is what writes the summary line.
    auto user = std::make_shared<UserImpl>(key_, "a@test");
    for (size_t i = 0; i < User::kMaxNodeNames + kRefused; ++i) {
      user->SetNodeName(std::to_string(1000 + i), "computer " + std::to_string(i));
    }
    EXPECT_EQ(log.Find("Name of node ").size(), 1u);
  }
  // The first refusal had a line of its own, so the summary counts the other 299 of 300.
  EXPECT_EQ(log.Find("Node names not stored: " + std::to_string(kRefused - 1) + " more within ").size(), 1u);
  EXPECT_EQ(log.Find("Name of node ").size(), 1u);
}

TEST_F(UserDbTest, EveryFieldIsSavedAndReloaded) {
  User::Ptr user = UserDb::GetUser(key_, "a@test");
  user->SetUserId("u-1");
  user->SetHid("HID-1");
  user->SetLocalNodeName("Studio Mac");
  user->SetKind("mac");
  user->SetIdent("-----BEGIN CERTIFICATE-----\nMII...\n");
  // The highest port number; a stored 70000 is read as 0 in MembersOfTheWrongTypeCountAsAbsent.
  user->SetP2pPort(65535);
  user->SetActivity(true);
  user->SetNodeId("n-1");
  user->SetTeamNick("team");
  user->SetMappingsDb(R"([{"port":1}])");
  user->SetDeviceLocked(kUsb, true, false);
  user->SetDeviceShared(kUsb, true);
  // A device counts as multi by default, so only a stored false can show that this flag is saved.
  user->SetDeviceMulti(kUsb, false);
  user->SetDeviceDescription(kUsb, "Dongle");
  EXPECT_EQ(user->GetDeviceDescription(kUsb2), "");  // leaves an empty entry behind
  user->SetDisconnectTimeout(kUsb, 30);
  user->SetComPortName("COM/ttyS0", "n-2", "Modem");
  user->SetInvite("n-2", "i-1", ParseJson(R"({"invid": "i-1", "to": "b@test", "st": "new"})"));
  EXPECT_TRUE(user->SetNodeName("n-2", "Office PC"));
  user->PendingConnection_Create("n-2", kUsb, ParseJson(R"({"name": "Dongle"})"), ParseJson(R"({"zip": "fast"})"));
  user->Save();

  const Json::Value stored = Users()[key_]["a@test"];
  // Only the described device is stored: the empty entry that the lookup of the second one left in
  // memory is not saved.
  EXPECT_EQ(stored["device_descriptions"], ParseJson(std::string(R"({")") + kUsb + R"(": "Dongle"})"));
  // The mappings are stored as a JSON string holding the text, not as a nested array.
  EXPECT_EQ(stored["mappings_db"], R"([{"port":1}])");
  // The stored form is flat, with "zip" beside "info", "devid" and "nid_server";
  // PendingConnection_Get at the end of this case returns the same data split into "dev_info" and
  // "conn_params".
  EXPECT_EQ(stored["pending_connections"]["n-2"][kUsb],
            ParseJson(std::string(R"({"info": {"name": "Dongle"}, "devid": ")") + kUsb +
                  R"(", "nid_server": "n-2", "zip": "fast"})"));

  // No address is given, so the record has to find its account through the key's stored "email".
  User::Ptr loaded = Reload();
  EXPECT_EQ(loaded->GetEmail(), "a@test");
  EXPECT_EQ(loaded->GetUserId(), "u-1");
  EXPECT_EQ(loaded->GetHid(), "HID-1");
  EXPECT_EQ(loaded->GetLocalNodeName(), "Studio Mac");
  EXPECT_EQ(loaded->GetKind(), "mac");
  EXPECT_EQ(loaded->GetIdent(), "-----BEGIN CERTIFICATE-----\nMII...\n");
  EXPECT_EQ(loaded->GetP2pPort(), 65535);
  EXPECT_TRUE(loaded->GetActivity());
  EXPECT_EQ(loaded->GetNodeId(), "n-1");
  EXPECT_EQ(loaded->GetTeamNick(), "team");
  EXPECT_EQ(loaded->GetMappingsDb(), R"([{"port":1}])");
  EXPECT_TRUE(loaded->IsDeviceLocked(kUsb));
  EXPECT_TRUE(loaded->IsDeviceShared(kUsb));
  EXPECT_FALSE(loaded->IsDeviceMulti(kUsb));
  EXPECT_EQ(loaded->GetDeviceDescription(kUsb), "Dongle");
  EXPECT_EQ(loaded->GetDisconnectTimeout(kUsb), 30);
  EXPECT_EQ(loaded->GetComPortName("COM/ttyS0", "n-2"), "Modem");
  EXPECT_EQ(loaded->GetNodeName("n-2"), "Office PC");
  // Loading names from the store does not count as changing them.
  EXPECT_FALSE(loaded->AreNodeNamesChanged());
  EXPECT_EQ(loaded->GetInvites()["n-2"]["i-1"]["to"], "b@test");
  Json::Value pending;
  ASSERT_TRUE(loaded->PendingConnection_Get("n-2", kUsb, pending));
  EXPECT_EQ(pending, ParseJson(R"({"dev_info": {"name": "Dongle"}, "conn_params": {"zip": "fast"}})"));
}

TEST_F(UserDbTest, AccountsOfOneKey) {
  User::Ptr a = UserDb::GetUser(key_, "a@test");
  EXPECT_EQ(UserDb::GetUser(key_, "a@test"), a);
  EXPECT_EQ(UserDb::GetUser(key_, ""), a);
  a->SetUserId("A");
  a->Save();

  // Asking for another address replaces the cached record, so from here an empty address gives b
  // and not a.
  User::Ptr b = UserDb::GetUser(key_, "b@test");
  EXPECT_NE(b, a);
  EXPECT_EQ(b->GetUserId(), "");
  b->SetUserId("B");
  b->Save();
  EXPECT_EQ(UserDb::GetUser(key_, ""), b);
  Json::Value entry = Users()[key_];
  // Both accounts lie side by side under the key, and "email" names the one saved last.
  EXPECT_EQ(entry["email"], "b@test");
  EXPECT_EQ(entry["a@test"]["id_user"], "A");
  EXPECT_EQ(entry["b@test"]["id_user"], "B");
  EXPECT_EQ(Reload()->GetUserId(), "B");  // the current account

  // A record replaced in the cache stays usable; saving it makes it current.
  User::Ptr a2 = UserDb::GetUser(key_, "a@test");
  // The cache held b, so this record was loaded from the store and shows the id that a saved.
  EXPECT_EQ(a2->GetUserId(), "A");
  b->Save();
  EXPECT_EQ(Users()[key_]["email"], "b@test");

  // Remove drops the current account's record; the key and "email" stay.
  b->Remove();
  entry = Users()[key_];
  EXPECT_EQ(entry["email"], "b@test");
  EXPECT_FALSE(entry.isMember("b@test"));
  EXPECT_TRUE(entry.isMember("a@test"));
  // GetUserKeys only asks that the key's entry be an object, so the key is still listed with its
  // current account's record gone.
  EXPECT_THAT(UserDb::GetUserKeys(), ::testing::ElementsAre(key_));
}

TEST_F(UserDbTest, DeviceListsAndTheirDefaults) {
  User::Ptr user = Reload("a@test");
  EXPECT_FALSE(user->IsDeviceLocked(kUsb));
  EXPECT_FALSE(user->IsDeviceShared(kUsb));
  EXPECT_TRUE(user->IsDeviceMulti(kUsb));
  EXPECT_EQ(user->GetDisconnectTimeout(kUsb), 0);
  EXPECT_EQ(user->GetDeviceDescription(kUsb), "");

  user->SetDeviceLocked(kUsb, false, false);
  // The third argument means "only if absent", and a stored false counts as present. The second
  // device has no entry yet, so the same call takes effect for it below.
  user->SetDeviceLocked(kUsb, true, true);  // only if absent: stays false
  EXPECT_FALSE(user->IsDeviceLocked(kUsb));
  user->SetDeviceLocked(kUsb2, true, true);
  EXPECT_TRUE(user->IsDeviceLocked(kUsb2));
  user->SetDeviceLocked(kUsb, true, false);
  EXPECT_TRUE(user->IsDeviceLocked(kUsb));

  // Serial-port names: the stored one, else the port's own name.
  EXPECT_EQ(user->GetComPortName("COM/ttyUSB0", "n-1"), "ttyUSB0");
  // Only a "COM/" id carries a name of its own: "COM/ttyUSB0" gives "ttyUSB0", while a USB id
  // gives an empty string.
  EXPECT_EQ(user->GetComPortName(kUsb, "n-1"), "");
  user->SetComPortName("COM/ttyUSB0", "n-1", "Scale");
  EXPECT_EQ(user->GetComPortName("COM/ttyUSB0", "n-1"), "Scale");
  // Names are kept per node, so the one set for n-1 does not show for n-2.
  EXPECT_EQ(user->GetComPortName("COM/ttyUSB0", "n-2"), "ttyUSB0");
  user->SetComPortName("COM/ttyUSB0", "n-1", "");
  EXPECT_EQ(user->GetComPortName("COM/ttyUSB0", "n-1"), "ttyUSB0");
  user->Save();
  // An empty name removes the stored one, and once the last name is gone the whole member is left
  // out of the record.
  EXPECT_FALSE(Users()[key_]["a@test"].isMember("comport_virtual_names"));
}

TEST_F(UserDbTest, PendingConnections) {
  User::Ptr user = UserDb::GetUser(key_, "a@test");
  Json::Value info = ParseJson(R"({"name": "Dongle", "vid": 4660})");
  user->PendingConnection_Create("n-1", kUsb, info, ParseJson(R"({"zip": "best", "redid": 7, "keepdev": true})"));
  // A null in place of the parameters is accepted: "zip" then comes back as null, and "redid" and
  // "keepdev" do not appear.
  user->PendingConnection_Create("n-1", kUsb2, info, Json::Value());
  Json::Value record;
  ASSERT_TRUE(user->PendingConnection_Get("n-1", kUsb, record));
  EXPECT_EQ(record, ParseJson(R"({"dev_info": {"name": "Dongle", "vid": 4660},
                              "conn_params": {"zip": "best", "redid": 7, "keepdev": true}})"));
  ASSERT_TRUE(user->PendingConnection_Get("n-1", kUsb2, record));
  EXPECT_EQ(record["conn_params"], ParseJson(R"({"zip": null})"));
  // A marker value: a lookup that fails must return false and leave its output argument as it was.
  record = "unchanged";
  EXPECT_FALSE(user->PendingConnection_Get("n-2", kUsb, record));
  EXPECT_EQ(record, "unchanged");

  // Persist saves only after a pending-connection change.
  user->Persist();
  EXPECT_TRUE(Users()[key_]["a@test"]["pending_connections"]["n-1"].isMember(kUsb));
  // Setting the user id does not mark the pending connections as changed, so the next Persist
  // writes nothing and the stored id stays empty.
  user->SetUserId("not saved by Persist");
  user->Persist();
  EXPECT_EQ(Users()[key_]["a@test"]["id_user"], "");

  // Update replaces info and zip, drops "redid" and "keepdev" the parameters
  // lack, and keeps "devid" and "nid_server".
  EXPECT_TRUE(user->PendingConnection_Update("n-1", kUsb, ParseJson(R"({"name": "New"})"), ParseJson(R"({"zip": "none"})")));
  // Updating a connection that does not exist reports false; it does not create one.
  EXPECT_FALSE(user->PendingConnection_Update("n-9", kUsb, info, Json::Value()));
  user->Persist();
  Json::Value stored = Users()[key_]["a@test"]["pending_connections"]["n-1"][kUsb];
  EXPECT_EQ(stored, ParseJson(std::string(R"({"info": {"name": "New"}, "devid": ")") + kUsb +
                          R"(", "nid_server": "n-1", "zip": "none"})"));

  // Deleting the node's last record removes the node.
  EXPECT_TRUE(user->PendingConnection_Delete("n-1", kUsb));
  EXPECT_FALSE(user->PendingConnection_Delete("n-1", kUsb));
  Json::Value all;
  user->PendingConnection_GetAll(all);
  // The node is still listed because its second device has a record; only deleting that one as
  // well removes "n-1".
  EXPECT_EQ(all.getMemberNames(), std::vector<std::string>{"n-1"});
  EXPECT_TRUE(user->PendingConnection_Delete("n-1", kUsb2));
  // The same variable still holds "n-1" from the call before, so it also shows that GetAll
  // replaces the old content.
  user->PendingConnection_GetAll(all);
  EXPECT_TRUE(all.isObject() && all.empty());
  user->Persist();
  // Deleting counts as a pending-connection change, so Persist did write, and the emptied member
  // is left out.
  EXPECT_FALSE(Users()[key_]["a@test"].isMember("pending_connections"));
}

TEST_F(UserDbTest, NodeNamesChangeOnlyWhenNew) {
  User::Ptr user = Reload("a@test");
  EXPECT_EQ(user->GetNodeName("n-1"), "");
  EXPECT_TRUE(user->SetNodeName("n-1", "Office"));
  EXPECT_TRUE(user->AreNodeNamesChanged());
  user->Save();
  EXPECT_FALSE(user->AreNodeNamesChanged());
  // Giving a node the name it already has returns false and leaves the changed flag down, which
  // Save had cleared.
  EXPECT_FALSE(user->SetNodeName("n-1", "Office"));
  EXPECT_FALSE(user->AreNodeNamesChanged());
  EXPECT_TRUE(user->SetNodeName("n-1", "Lab"));
  EXPECT_EQ(user->GetNodeName("n-1"), "Lab");
}

TEST_F(UserDbTest, Invites) {
  User::Ptr user = Reload("a@test");
  user->SetInvite("o-1", "i-1", ParseJson(R"({"invid": "i-1", "to": "b@test", "st": "new"})"));
  user->SetInvite("o-1", "i-2", ParseJson(R"({"invid": 7, "to": "c@test"})"));
  user->SetInvite("o-2", "i-3", ParseJson(R"({"to": "d@test"})"));
  // This "invid" is an object, so it matches neither the text "7" nor the empty text below, and
  // the invite stays until it is removed by its own key.
  user->SetInvite("o-2", "i-4", ParseJson(R"({"invid": {"nested": 1}})"));

  // A deleted invite is kept with "st" set to "deleted": it leaves GetInvites and appears in
  // GetDeletedInvites, also after a reload.
  user->MarkInviteDeleted("i-1");
  auto invites = user->GetInvites();
  EXPECT_FALSE(invites["o-1"].count("i-1"));
  EXPECT_TRUE(invites["o-1"].count("i-2"));
  auto deleted = user->GetDeletedInvites("o-1");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted["i-1"]["st"], "deleted");
  EXPECT_TRUE(user->GetDeletedInvites("o-9").empty());

  user->RemoveInviteById("7");  // a number compares by its text
  EXPECT_FALSE(user->GetInvites()["o-1"].count("i-2"));
  user->RemoveInviteById("");  // a missing "invid" counts as empty
  invites = user->GetInvites();
  EXPECT_FALSE(invites["o-2"].count("i-3"));
  EXPECT_TRUE(invites["o-2"].count("i-4"));
  user->RemoveInvite("o-2", "i-4");
  user->Save();
  EXPECT_EQ(Reload()->GetDeletedInvites("o-1").size(), 1u);
  // i-3 and i-4 were the only invites under "o-2", so the emptied entry is not stored.
  EXPECT_FALSE(Users()[key_]["a@test"]["invites"].isMember("o-2"));
}

TEST_F(UserDbTest, LogoutReasonsAreTakenOnce) {
  User::Ptr user = Reload("a@test");
  user->SetLogoutReason("session expired");
  // An empty reason clears the stored one, even through another record of the same key: reasons
  // belong to the key, and they reach the setting without a Save.
  Reload("a@test")->SetLogoutReason("");  // another key would keep its own
  EXPECT_EQ(UserDb::TakeLogoutReason(key_), "");

  user->SetLogoutReason("session expired");
  EXPECT_EQ(ParseJson(Global::Get("logout_reasons", "", true))[key_], "session expired");
  EXPECT_EQ(UserDb::TakeLogoutReason(key_), "session expired");
  EXPECT_EQ(UserDb::TakeLogoutReason(key_), "");

  // A reason that is a number or an object, a text that does not parse and a top-level array all
  // give an empty reason, on the first take and on the second.
  for (const char* stored : {R"({"K": 5})", R"({"K": {"text": "x"}})", "{broken", "[1]"}) {
    std::string text = std::string(stored);
    size_t at = text.find('K');
    // Only the first two texts hold the placeholder K; the others are stored as they are.
    if (at != std::string::npos) text.replace(at, 1, key_);
    Global::Set("logout_reasons", text, true);
    EXPECT_EQ(UserDb::TakeLogoutReason(key_), "") << stored;
    EXPECT_EQ(UserDb::TakeLogoutReason(key_), "") << stored;
  }
}

// A reason looked at stays stored; it goes only when the reason looked at
// is forgotten, and a newer one stays.
TEST_F(UserDbTest, LogoutReasonLookedAtStaysUntilForgotten) {
  User::Ptr user = Reload("a@test");
  EXPECT_EQ(UserDb::PeekLogoutReason(key_), "");
  user->SetLogoutReason("session expired");
  EXPECT_EQ(UserDb::PeekLogoutReason(key_), "session expired");
  EXPECT_EQ(UserDb::PeekLogoutReason(key_), "session expired");
  user->SetLogoutReason("account removed");
  // The comparison with the stored text protects the newer reason: a caller that has delivered the
  // old one cannot remove what it has not seen.
  UserDb::ForgetLogoutReason(key_, "session expired");  // no longer the stored one
  EXPECT_EQ(UserDb::PeekLogoutReason(key_), "account removed");
  UserDb::ForgetLogoutReason(key_, "account removed");
  EXPECT_EQ(UserDb::PeekLogoutReason(key_), "");
  EXPECT_FALSE(ParseJson(Global::Get("logout_reasons", "{}", true)).isMember(key_));
}

// A key holding a zero byte (a JSON "\u0000") is a key like any other: its
// reason, once taken or cleared, is gone, and the other keys' reasons stay.
TEST_F(UserDbTest, LogoutReasonOfAKeyWithAZeroByteIsTakenOnce) {
  // The zero byte is built by count, since a "\0" literal taken as a C string would be empty.
  const std::string key = key_ + std::string(1, '\0') + "tail";
  const std::string stored = R"({")" + key_ + R"(\u0000tail": "expired", ")" + key_ + R"(": "other"})";
  Global::Set("logout_reasons", stored, true);
  EXPECT_EQ(UserDb::TakeLogoutReason(key), "expired");
  EXPECT_EQ(UserDb::TakeLogoutReason(key), "");
  EXPECT_EQ(ParseJson(Global::Get("logout_reasons", "", true))[key_], "other");

  Global::Set("logout_reasons", stored, true);
  // Clearing with an empty reason is a second way to remove a member, so it is checked with the
  // same pair of keys.
  UserDb::GetUser(key, "a@test")->SetLogoutReason("");
  EXPECT_EQ(UserDb::TakeLogoutReason(key), "");
  EXPECT_EQ(UserDb::TakeLogoutReason(key_), "other");
}

TEST_F(UserDbTest, RemovingAnAddressWithAZeroByteLeavesTheAddressBeforeIt) {
  User::Ptr a = UserDb::GetUser(key_, "a@test");
  a->SetUserId("A");
  a->Save();
  // The length 8 counts six characters, the zero byte and "x"; without it the string would end at
  // the zero byte and equal "a@test".
  User::Ptr odd = UserDb::GetUser(key_, std::string("a@test\0x", 8));
  odd->SetUserId("odd");
  odd->Save();
  odd->Remove();
  Json::Value entry = Users()[key_];
  EXPECT_FALSE(entry.isMember(std::string("a@test\0x", 8)));
  ASSERT_TRUE(entry.isMember("a@test"));
  EXPECT_EQ(entry["a@test"]["id_user"], "A");
}

TEST_F(UserDbTest, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      std::string key = key_ + "-" + std::to_string(t);
      User::Ptr user = UserDb::GetUser(key, "u" + std::to_string(t) + "@test");
      for (int round = 0; round < kRounds; ++round) {
        user->SetUserId(std::to_string(round));
        user->SetDisconnectTimeout(kUsb, round);
        user->Save();
      }
      // A second account of the same key saved from another record.
      User::Ptr other = std::make_shared<UserImpl>(key, "other@test");
      other->SetUserId("other");
      other->Save();
    });
  }
  for (auto& thread : threads) thread.join();

  Json::Value users = Users();
  for (int t = 0; t < kThreads; ++t) {
    std::string key = key_ + "-" + std::to_string(t);
    const Json::Value& entry = users[key];
    EXPECT_EQ(entry["email"], "other@test") << key;
    // Rounds run from 0 to 19, so 19 is the last value saved; a lost write would leave a smaller
    // one or none.
    EXPECT_EQ(entry["u" + std::to_string(t) + "@test"]["id_user"], std::to_string(kRounds - 1)) << key;
    EXPECT_EQ(entry["u" + std::to_string(t) + "@test"]["disconnect_timeouts"][kUsb], kRounds - 1) << key;
    EXPECT_EQ(entry["other@test"]["id_user"], "other") << key;
  }
  // Every thread has its own key but all rewrite the same setting, so a save based on an old copy
  // would drop other threads' keys and leave fewer than 8.
  EXPECT_EQ(UserDb::GetUserKeys().size(), static_cast<size_t>(kThreads));
}

TEST_F(UserDbTest, ConcurrentSavesOfOneRecordWriteItsLatestState) {
  // Two loops change different parts of one record and save it. Whichever
  // save is written last must hold both loops' last changes: a save may not
  // write a copy of the record taken before a change another save has
  // already written.
  constexpr int kTrials = 20;
  constexpr int kRounds = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    User::Ptr user = std::make_shared<UserImpl>(key_, "a@test");
    // Each thread adds one and spins until it sees 2, so both begin their rounds together and
    // their saves overlap.
    std::atomic<int> ready{0};
    auto loop = [&](auto change) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int round = 1; round <= kRounds; ++round) {
        change(round);
        user->Save();
      }
    };
    // The values go on rising from trial to trial: trial 2 writes 41 to 60 and must end at (2 + 1)
    // * 20 = 60. A value left in the store by an earlier trial therefore cannot pass. The lambdas
    // hold references to locals, which is sound because both threads are joined within the trial.
    std::thread a(loop, [&](int round) { user->SetDisconnectTimeout(kUsb, trial * kRounds + round); });
    std::thread b(loop, [&](int round) { user->SetNodeId(std::to_string(trial * kRounds + round)); });
    a.join();
    b.join();
    const Json::Value stored = Users()[key_]["a@test"];
    ASSERT_EQ(stored["disconnect_timeouts"][kUsb], (trial + 1) * kRounds) << "trial " << trial;
    ASSERT_EQ(stored["node_id"], std::to_string((trial + 1) * kRounds)) << "trial " << trial;
  }
}

TEST_F(UserDbTest, RecordSavedByAnotherProcessIsLoaded) {
  std::string key = key_;
  // The key is copied to a local so that the child's lambda holds a value and not the fixture.
  // This process must not have asked for the key before, since GetUser would then return the
  // cached record without reading the store.
  ASSERT_TRUE(InChildProcess([key] {
    User::Ptr user = UserDb::GetUser(key, "a@test");
    user->SetUserId("from-child");
    user->SetP2pPort(4000);
    user->Save();
    return true;
  }));
  User::Ptr user = UserDb::GetUser(key_, "");
  EXPECT_EQ(user->GetEmail(), "a@test");
  EXPECT_EQ(user->GetUserId(), "from-child");
  EXPECT_EQ(user->GetP2pPort(), 4000);
}

// Mended too: a text nested deeper than the JSON library's stack limit made
// it throw, which ended the process.
TEST_F(UserDbTest, MalformedUsersIsTreatedAsEmpty) {
  // The array, the number and the string are valid JSON but no objects. In the text with something
  // after the object, "a" holds a number, which GetUserKeys passes over. 1001 brackets go one
  // level past the 1000 that jsoncpp's reader allows by default.
  const std::string texts[] = {"{not json", "[1, 2]", "5", "\"text\"", "", "{\"a\": 1} extra",
                               std::string(1001, '['), "{\"k\":" + std::string(5000, '{')};
  for (const std::string& text : texts) {
    Global::Set("users", text, true);
    EXPECT_TRUE(UserDb::GetUserKeys().empty()) << text.substr(0, 20);
    User::Ptr user = Reload();
    EXPECT_EQ(user->GetUserId(), "") << text.substr(0, 20);
    // With no stored account and no address given, the record has none until it is set here.
    user->SetEmail("a@test");
    user->Save();
    EXPECT_EQ(Users()[key_]["email"], "a@test") << text.substr(0, 20);
  }
  // A number where the text should be.
  nxplatform::Preferences::SetValue("users", Json::Value(42), Global::GetDomain(),
                                    nxplatform::Preferences::Scope::kAnyUser);
  // Global::Set takes only text, so the number was put in through Preferences directly.
  ASSERT_TRUE(nxplatform::Preferences::Synchronize(Global::GetDomain(), nxplatform::Preferences::Scope::kAnyUser));
  EXPECT_TRUE(UserDb::GetUserKeys().empty());
  Reload("a@test")->Save();
  EXPECT_TRUE(Users().isMember(key_));
}

// Mended: "users" cut short read as empty, with no log line, and the next
// save wrote over it: the computer's identity was gone for good. What stands
// whole is read, the store holding the damaged text is kept beside it, and
// one error line says so (once, however often it is read).
TEST_F(UserDbTest, UsersCutShortAreReadAsFarAsTheyStandWhole) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get();
  const std::string whole = R"({")" + key_ + R"(":{"email":"a@test","a@test":{"email":"a@test",)" +
                            R"("ident":"IDENT-1","node_id":"node-1","id_user":"u-1"}}})";
  // Keeping 8 characters from the match leaves "id_user without its closing quote, so the text
  // ends inside a member's name: "ident" and "node_id" before it are whole, and the user id is
  // lost.
  const std::string cut = whole.substr(0, whole.find("\"id_user\"") + 8);
  Global::Set("users", cut, true);
  // Repeated reads of the same text, and the one by Reload below, find its hash already recorded
  // and add no further log line.
  for (int i = 0; i < 3; ++i) EXPECT_THAT(UserDb::GetUserKeys(), ::testing::ElementsAre(key_));
  User::Ptr user = Reload();
  EXPECT_EQ(user->GetEmail(), "a@test");
  EXPECT_EQ(user->GetIdent(), "IDENT-1");
  EXPECT_EQ(user->GetNodeId(), "node-1");
  EXPECT_EQ(user->GetUserId(), "");
  const auto lines = log.Find("Stored users cannot be read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().level, nexalis::Core::Logging::kError);
  const std::string prefix = "the store is kept as ";
  const size_t at = lines.front().text.find(prefix);
  ASSERT_NE(at, std::string::npos) << lines.front().text;
  const std::string kept = lines.front().text.substr(at + prefix.size());
  std::ifstream in(kept);
  std::stringstream text;
  text << in.rdbuf();
  // The store holds the setting as a JSON string, so the damaged text is looked for in its quoted
  // and escaped form.
  EXPECT_NE(text.str().find(JsonText::Compact(Json::Value(cut))), std::string::npos) << text.str();
  // A save writes what was read, whole again.
  user->Save();
  EXPECT_EQ(Users()[key_]["a@test"]["ident"], "IDENT-1");
  // The same damage after that write is a new one: kept and logged again.
  Global::Set("users", cut, true);
  // The save above went through WriteUsersLocked, which forgets the damages seen; Global::Set
  // alone does not.
  EXPECT_THAT(UserDb::GetUserKeys(), ::testing::ElementsAre(key_));
  EXPECT_EQ(log.Find("Stored users cannot be read").size(), 2u);
}

TEST_F(UserDbTest, MembersOfTheWrongTypeCountAsAbsent) {
  Json::Value users = ParseJson(R"({
    "not-an-object": "x",
    "K": {"email": "a@test", "a@test": {
      "email": 1, "id_user": ["u"], "hid": 5, "nodename": {}, "p2p_port": 70000, "activity": "yes",
      "node_id": null, "mappings_db": [{"port": 1}],
      "locked_devices": {"D1": "yes", "D2": true}, "shared_devices": [true], "multi_devices": 3,
      "device_descriptions": {"D1": 5, "D2": "Scale"}, "disconnect_timeouts": {"D1": "9", "D2": 1.5, "D3": 4},
      "pending_connections": {"n-1": "text", "n-2": {"D1": 5, "D2": {"info": {}, "zip": 1}}},
      "comport_virtual_names": {"n-1": {"COM/a": 5, "COM/b": "B"}},
      "invites": {"o-1": {"i-1": "text", "i-2": {"invid": "i-2"}}, "o-2": 5},
      "node_names": {"n-1": 5, "n-2": "Two"}}}})");
  std::string text = JsonText::Compact(users);
  // The quotes are part of the match, so three characters are replaced by the quoted key.
  text.replace(text.find("\"K\""), 3, "\"" + key_ + "\"");
  Global::Set("users", text, true);

  EXPECT_THAT(UserDb::GetUserKeys(), ::testing::ElementsAre(key_));
  User::Ptr user = Reload();
  // The account comes from the "email" beside the records; the number in the record's own "email"
  // is ignored.
  EXPECT_EQ(user->GetEmail(), "a@test");
  EXPECT_EQ(user->GetUserId(), "");
  EXPECT_EQ(user->GetHid(), "");
  EXPECT_EQ(user->GetP2pPort(), 0);
  EXPECT_FALSE(user->GetActivity());
  // An array is accepted here besides a string and is returned as its compact text.
  EXPECT_EQ(user->GetMappingsDb(), R"([{"port":1}])");
  // Entries are judged one by one: "D1" with a text is dropped, while "D2" beside it is kept.
  EXPECT_FALSE(user->IsDeviceLocked("D1"));
  EXPECT_TRUE(user->IsDeviceLocked("D2"));
  EXPECT_TRUE(user->IsDeviceMulti("D1"));
  EXPECT_EQ(user->GetDeviceDescription("D1"), "");
  EXPECT_EQ(user->GetDeviceDescription("D2"), "Scale");
  EXPECT_EQ(user->GetDisconnectTimeout("D1"), 0);
  // 1.5 is not a whole number, so it counts as absent and gives the default 0.
  EXPECT_EQ(user->GetDisconnectTimeout("D2"), 0);
  EXPECT_EQ(user->GetDisconnectTimeout("D3"), 4);
  Json::Value all;
  user->PendingConnection_GetAll(all);
  // The node holding a text and the device holding a number are dropped. Inside a kept record
  // "zip" is passed on as it is, here the number 1.
  EXPECT_EQ(all, ParseJson(R"({"n-2": {"D2": {"dev_info": {}, "conn_params": {"zip": 1}}}})"));
  EXPECT_EQ(user->GetComPortName("COM/a", "n-1"), "a");
  EXPECT_EQ(user->GetComPortName("COM/b", "n-1"), "B");
  auto invites = user->GetInvites();
  // "o-2" is not an object and goes entirely; "o-1" keeps only i-2, because i-1 is a text.
  EXPECT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites["o-1"].size(), 1u);
  EXPECT_EQ(user->GetNodeName("n-1"), "");
  EXPECT_EQ(user->GetNodeName("n-2"), "Two");
  user->Save();  // and the record is written back in its proper types
  EXPECT_EQ(Users()[key_]["a@test"]["p2p_port"], 0);
}

}  // namespace
