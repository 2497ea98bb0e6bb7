// What the master server announces to a logged-in session ("banner",
// "multiconn", "team", "inf_acc") as the session keeps it and as its local
// control clients see it; and the differences that arrive before the login
// reply, which are dropped.
//
//   test master --announcements--> session --pushes--> control client (test)
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "common/json/QueueBudget.h"

#include "tests/session/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;
using testbed::Record;

constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBob = "bob@example.test";
constexpr const char* kCarol = "carol@example.test";
constexpr const char* kBobUid = "7101";
constexpr const char* kCarolUid = "7102";
constexpr const char* kPeer = "300001";  // a node of Bob's account
constexpr const char* kDevA = "USB/VID_0781&PID_5567&REV_0100&SN_OFF1";

// Replaces each "$NAME" of the text by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "$" + name;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

class SessionAnnouncementsTest : public SessionTestbed {
 protected:
  // Starts Alice's session, logged in, with a control client.
  void StartAlice() {
    alice_ = AddComputer(kAlice);
    session_ = StartSession(alice_);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(WaitActivated(kAlice));
    ASSERT_TRUE(session_->AddControlClient(client_.DaemonEnd()));
    // What the adoption pushed is in before a test counts pushes.
    Barrier();
  }

  void TearDown() override {
    session_.reset();
    SessionTestbed::TearDown();
  }

  // Sends a command of the master server, "$UID" and "$NID" being Alice's.
  void Announce(const std::string& text) {
    ASSERT_TRUE(master_->Send(alice_.nid, ParseJson(Fill(text, Values()))));
  }
  std::map<std::string, std::string> Values() const {
    return {{"UID", alice_.uid}, {"NID", alice_.nid}, {"BOBUID", kBobUid}, {"CAROLUID", kCarolUid},
            {"PEER", kPeer},     {"DEVA", kDevA}};
  }

  // Returns once the session has handled every command sent before: it
  // handles them in order, and answers the "ping" sent last.
  void Sync() {
    const std::string tag = "sync-" + std::to_string(++syncs_);
    ASSERT_TRUE(master_->Send(alice_.nid, ParseJson(R"({"cmd": "ping", "tag": ")" + tag + R"("})")));
    ASSERT_TRUE(master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag;
        },
        kWait));
  }

  // Returns once the client has received every push made before: the
  // session pushes in order on one channel, and this marker comes last.
  void Barrier() {
    Sync();
    const std::string marker = "barrier-" + std::to_string(++barriers_);
    session_->GetWorkLoop()->PerformSync([&] { session_->ChatUpdatedStatus(marker, "x"); });
    ASSERT_TRUE(client_.WaitFor([&](const Json::Value& m) { return m["nid"] == marker; }));
  }

  Json::Value Banners() {
    Json::Value banners;
    session_->GetWorkLoop()->PerformSync([&] { session_->ControlWantsBanners(banners); });
    return banners;
  }

  Computer alice_;
  std::shared_ptr<SessionImpl> session_;
  SessionControlClient client_;
  int syncs_ = 0;
  int barriers_ = 0;
};

// ---- Banners ------------------------------------------------------------------

TEST_F(SessionAnnouncementsTest, BannerDifferencesAddValidBannersWholeAndRemoveTheRest) {
  master_->SetBanners(ParseJson(R"({"welcome": {"valid": true, "severity": 1, "text": "hi"}})"));
  StartAlice();
  struct Step {
    const char* xBanners;  // the command's "x_banners"
    const char* store;     // the store afterwards, as pushed
  };
  const Step steps[] = {
      // "valid" true adds; false removes a stored key and ignores one not stored.
      {R"({"diff": true, "banners": {"maint": {"valid": true, "severity": 0, "text": "tonight"},
                                      "welcome": {"valid": false}, "ghost": {"valid": false}}})",
       R"({"maint": {"severity": 0, "text": "tonight", "valid": true}})"},
      // A valid banner replaces the earlier version of its key whole.
      {R"({"diff": true, "banners": {"maint": {"valid": true, "url": "https://status.example.test"}}})",
       R"({"maint": {"url": "https://status.example.test", "valid": true}})"},
      // A difference whose "banners" is no object changes nothing.
      {R"({"diff": true, "banners": [1]})", R"({"maint": {"url": "https://status.example.test", "valid": true}})"},
      // A full copy replaces the store; one without an object empties it.
      {R"({"diff": false, "banners": {"b": {"valid": true}}})", R"({"b": {"valid": true}})"},
      {R"({"banners": "none"})", R"({})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.xBanners);
    const size_t from = client_.Count();
    Announce(std::string(R"({"cmd": "banner", "x_banners": )") + step.xBanners + "}");
    Barrier();
    EXPECT_EQ(CompactText(Banners()), CompactText(ParseJson(step.store)));
    const std::vector<Json::Value> pushes = client_.Of("banner", from);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(CompactText(pushes.front()["x_banners"]), CompactText(ParseJson(std::string(R"({"banners": )") +
                                                                         step.store + "}")));
  }
  // A "x_banners" that is no object is ignored: no push.
  const size_t from = client_.Count();
  Announce(R"({"cmd": "banner", "x_banners": 5})");
  Barrier();
  EXPECT_TRUE(client_.Of("banner", from).empty());
}

// ---- Team ---------------------------------------------------------------------

TEST_F(SessionAnnouncementsTest, TeamMergesRemovesAndKeepsThisUsersNick) {
  directory_.SetAccountTeam(directory_.AddAccount(kAlice), ParseJson(R"({"diff": false, "name": "QA", "m": {
      "m1": {"name": "Alice A.", "nick": "ali", "email": "alice@example.test", "st": "ok"},
      "m2": {"nick": "bo", "email": "bob@example.test", "st": "ok"}}})"));
  StartAlice();
  EXPECT_EQ(alice_.user->GetTeamNick(), "ali");
  struct Step {
    const char* team;    // the command's "team"
    const char* pushed;  // "team" of the push; null: none
    const char* nick;    // the stored team nick afterwards
  };
  const Step steps[] = {
      // "st" "ok" on a known member merges the given fields; no "st" removes.
      {R"({"diff": true, "m": {"m1": {"nick": "al", "st": "ok"}, "m2": {"nick": "x"}}})",
       R"({"m": {"m1": {"email": "alice@example.test", "name": "Alice A.", "nick": "al", "st": "ok"}}, "name": "QA"})",
       "al"},
      // A new member is stored as it comes; entries that are no objects are skipped.
      {R"({"diff": true, "m": {"m3": {"nick": "cc", "email": "carol@example.test", "st": "inv"}, "m4": 7}})",
       R"({"m": {"m1": {"email": "alice@example.test", "name": "Alice A.", "nick": "al", "st": "ok"},
                 "m3": {"email": "carol@example.test", "nick": "cc", "st": "inv"}}, "name": "QA"})",
       "al"},
      // Without "m" only the name changes.
      {R"({"diff": true, "name": "Ops"})",
       R"({"m": {"m1": {"email": "alice@example.test", "name": "Alice A.", "nick": "al", "st": "ok"},
                 "m3": {"email": "carol@example.test", "nick": "cc", "st": "inv"}}, "name": "Ops"})",
       "al"},
      // Removing this user's own entry leaves the stored nick as it was.
      {R"({"diff": true, "m": {"m1": {"st": "del"}}})",
       R"({"m": {"m3": {"email": "carol@example.test", "nick": "cc", "st": "inv"}}, "name": "Ops"})", "al"},
      // A full copy whose "m" is no object is kept, and no team is pushed.
      {R"({"diff": false, "m": [1]})", nullptr, "al"},
      {R"({"diff": false, "name": "New", "m": {"k": {"nick": "A2", "email": "alice@example.test", "st": "ok"}}})",
       R"({"m": {"k": {"email": "alice@example.test", "nick": "A2", "st": "ok"}}, "name": "New"})", "A2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.team);
    const size_t from = client_.Count();
    Announce(std::string(R"({"cmd": "team", "team": )") + step.team + "}");
    Barrier();
    const std::vector<Json::Value> pushes = client_.Of("team", from);
    if (step.pushed == nullptr) {
      EXPECT_TRUE(pushes.empty());
      EXPECT_TRUE(Logged("Unable to get team info"));
    } else {
      ASSERT_EQ(pushes.size(), 1u);
      EXPECT_EQ(CompactText(pushes[0]["team"]), CompactText(ParseJson(step.pushed)));
    }
    EXPECT_EQ(alice_.user->GetTeamNick(), step.nick);
  }
  // A team that is no object pushes nothing.
  const size_t from = client_.Count();
  Announce(R"({"cmd": "team", "team": "QA"})");
  Barrier();
  EXPECT_TRUE(client_.Of("team", from).empty());
}

// ---- Before login -------------------------------------------------------------

TEST_F(SessionAnnouncementsTest, DifferencesBeforeTheLoginReplyAreDroppedFullCopiesApplied) {
  alice_ = AddComputer(kAlice);
  MasterServer::ReplyRule silent;
  silent.action = MasterServer::ReplyRule::Action::kNoReply;
  master_->SetReplyRule("login", silent);
  session_ = StartSession(alice_);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "login", kWait));
  ASSERT_TRUE(session_->AddControlClient(client_.DaemonEnd()));
  Barrier();
  const size_t adopted = client_.Count();

  const char* differences[] = {
      R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {"d": {"valid": true}}}})",
      R"({"cmd": "multiconn", "multiconn": {"diff": true, "allow": [{"vid": 1, "pid": 2}]}})",
      R"({"cmd": "team", "team": {"diff": true, "name": "T", "m": {"m1": {"nick": "n", "email": "alice@example.test", "st": "ok"}}}})",
      R"({"cmd": "inf_acc", "x_accs": {"diff": true, "uid": "$UID", "accs": {"$UID": {"email": "x@example.test", "lvl": 9}}}})",
  };
  const size_t warnings = LoggedCount("diff before login");
  for (const char* text : differences) Announce(text);
  Barrier();
  EXPECT_EQ(LoggedCount("diff before login"), warnings + 4);
  EXPECT_EQ(CompactText(Banners()), "{}");
  Json::Value team;
  session_->GetWorkLoop()->PerformSync([&] { session_->ControlWantsTeamInfo(team); });
  EXPECT_EQ(CompactText(team), R"({"m":{}})");
  EXPECT_EQ(alice_.user->GetEmail(), kAlice);
  EXPECT_EQ(session_->GetSessionInfo().level, 0u);
  EXPECT_TRUE(client_.Of("banner", adopted).empty());
  EXPECT_TRUE(client_.Of("team", adopted).empty());

  // A full copy is applied before the login all the same.
  Announce(R"({"cmd": "banner", "x_banners": {"diff": false, "banners": {"f": {"valid": true}}}})");
  Barrier();
  EXPECT_EQ(CompactText(Banners()), R"({"f":{"valid":true}})");
}

// ---- Account data -------------------------------------------------------------

TEST_F(SessionAnnouncementsTest, FullAccountDataWithoutAccountsEmptiesTheNodeTable) {
  StartAlice();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {
      "$BOBUID": {"email": "bob@example.test", "nodes": {"$PEER": {"name": "bob-pc", "st": "onl",
                  "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}}}}}}}}})");
  Sync();
  Json::Value node;
  ASSERT_TRUE(session_->Nodes().PrepareNodeInfo(kPeer, node));
  EXPECT_EQ(node["email"], kBob);
  EXPECT_EQ(session_->Nodes().GetNodeStatus(kPeer), "onl");

  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": false}})");
  Sync();
  EXPECT_FALSE(session_->Nodes().PrepareNodeInfo(kPeer, node));
  EXPECT_EQ(session_->Nodes().GetNodeStatus(kPeer), "");
  // The account e-mails stay: the full report that follows names the same
  // accounts again.
  EXPECT_EQ(session_->Nodes().GetAccountEmail(kBobUid), kBob);
}

// The account data as control clients see it: each node's JSON with its
// shown devices and their invitations; a pending invitation from another
// account is accepted at once.
TEST_F(SessionAnnouncementsTest, AccountDataReachesClientsAsNodeJson) {
  StartAlice();
  const size_t from = client_.Count();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {
      "$UID": {"email": "alice@example.test", "nodes": {"300002": {"name": "lab", "st": "onl", "devs": {
          "D1": {"st": "onl", "info": {"kind": "usb", "name": "Scope"}},
          "D2": {"st": "off", "info": {"kind": "usb", "name": "Spare"}}}}}},
      "$BOBUID": {"email": "bob@example.test", "nodes": {"$PEER": {"name": "bob-pc", "st": "onl", "devs": {
          "D1": {"st": "onl", "info": {"name": "Disk"}}, "D2": {"st": "onl", "info": {"name": "Cam"}},
          "D3": {"st": "onl", "info": {"name": "Pad"}}}}},
          "invites": {"9": {"nid": "$PEER", "devid": "D1", "touid": "$UID", "st": "accepted"},
                      "10": {"nid": "$PEER", "devid": "D2", "touid": "$UID", "st": "created"}}}}}})");
  Barrier();
  auto last = [&](const std::string& nid) {
    Json::Value found;
    for (const Json::Value& m : client_.Of("notify_list_devs", from)) {
      if (m["nid"] == nid) found = m;
    }
    found.removeMember("tag");
    return found;
  };
  EXPECT_EQ(last("300002"), ParseJson(R"({"cmd": "notify_list_devs", "nid": "300002", "name": "lab", "st": "onl",
      "eip": false, "devs": {"D1": {"st": "onl", "info": {"kind": "usb", "name": "Scope"}}}})"));
  EXPECT_EQ(last(kPeer), ParseJson(R"({"cmd": "notify_list_devs", "nid": "300001", "name": "bob-pc", "st": "onl",
      "eip": false, "email": "bob@example.test", "devs": {
          "D1": {"st": "onl", "info": {"name": "Disk"},
                 "invites": [{"invid": "9", "to": "alice@example.test", "st": "accepted"}]},
          "D2": {"st": "onl", "info": {"name": "Cam"},
                 "invites": [{"invid": "10", "to": "alice@example.test", "st": "created"}]}}})"));
  Json::Value accept;
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "invite_accept", kWait, 1, &accept));
  EXPECT_EQ(accept["invid"], "10");
  EXPECT_EQ(master_->Messages(alice_.nid, "invite_accept").size(), 1u);
  EXPECT_TRUE(Logged("Accepting invitation 10 to device 'D2' at node #300001 from bob@example.test"));
  // The session's node list names the own account's nodes and Bob's node.
  const Session::NodesManager::NodeIDs ids = session_->GetSessionInfo().nodeIds;
  EXPECT_EQ(ids.count("300002"), 1u);
  EXPECT_EQ(ids.count(kPeer), 1u);
}

// A lost master link: every node that was online, or lost devices, is shown
// to control clients again, offline and without the devices that had no
// live connection.
TEST_F(SessionAnnouncementsTest, LostMasterLinkShowsClientsTheNodesOffline) {
  StartAlice();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {
      "$UID": {"nodes": {"300002": {"name": "lab", "st": "onl", "devs": {
                             "D1": {"st": "onl", "info": {"kind": "usb", "name": "Scope"}}}},
                         "300003": {"name": "spare", "st": "off"}}},
      "$BOBUID": {"email": "bob@example.test", "nodes": {"$PEER": {"name": "bob-pc", "st": "onl", "devs": {
          "D1": {"st": "onl", "info": {"name": "Disk"}}}}},
          "invites": {"9": {"nid": "$PEER", "devid": "D1", "touid": "$UID", "st": "accepted"}}}}}})");
  Barrier();
  const size_t from = client_.Count();

  // No login afterwards: the session stays without its master server.
  MasterServer::ReplyRule silent;
  silent.action = MasterServer::ReplyRule::Action::kNoReply;
  master_->SetReplyRule("login", silent);
  ASSERT_TRUE(master_->DropLink(alice_.nid));
  auto offline = [](const char* nid) {
    return [nid](const Json::Value& m) { return m["cmd"] == "notify_list_devs" && m["nid"] == nid; };
  };
  ASSERT_TRUE(client_.WaitFor(offline("300002"), 1, from));
  ASSERT_TRUE(client_.WaitFor(offline(kPeer), 1, from));
  ASSERT_TRUE(client_.WaitFor(offline(alice_.nid.c_str()), 1, from));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kAlice) + "' deactivated.", 1, kWait));
  std::map<std::string, Json::Value> shown;
  for (Json::Value m : client_.Of("notify_list_devs", from)) {
    m.removeMember("tag");
    shown[m["nid"].asString()] = m;
  }
  EXPECT_EQ(shown["300002"], ParseJson(R"({"cmd": "notify_list_devs", "nid": "300002", "name": "lab", "st": "off",
                                           "eip": false, "devs": {}})"));
  // Another account's node that shows nothing any more is dropped.
  EXPECT_EQ(shown[kPeer], ParseJson(R"({"cmd": "notify_list_devs", "nid": "300001", "name": "bob-pc", "st": "del",
                                        "eip": false, "email": "bob@example.test", "devs": {}})"));
  // A node that was offline already and had nothing to lose is not pushed.
  EXPECT_EQ(shown.count("300003"), 0u);
  EXPECT_TRUE(Logged("switch to offline mode"));
  EXPECT_EQ(session_->Nodes().GetNodeStatus("300002"), "off");
}

TEST_F(SessionAnnouncementsTest, OwnAccountSetsEmailLevelTeamAndNodeName) {
  StartAlice();
  const std::string name = alice_.user->GetLocalNodeName();
  ASSERT_FALSE(name.empty());
  // An own node entry with an empty name leaves the local name as it is.
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"lvl": 3,
      "nodes": {"$NID": {"name": ""}}}}}})");
  Sync();
  EXPECT_EQ(alice_.user->GetLocalNodeName(), name);
  EXPECT_EQ(session_->GetSessionInfo().level, 3u);

  const size_t from = client_.Count();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"email": "alice@example.test",
      "team": {"diff": false, "name": "T", "m": {"a": {"nick": "A", "email": "alice@example.test", "st": "ok"}}},
      "nodes": {"$NID": {"name": "Desk"}}}}}})");
  Barrier();
  EXPECT_EQ(alice_.user->GetLocalNodeName(), "Desk");
  EXPECT_EQ(alice_.user->GetTeamNick(), "A");
  const std::vector<Json::Value> infos = client_.Of("node_info", from);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back()["name"], "Desk");
  EXPECT_EQ(infos.back()["level"].asInt(), 3);
  EXPECT_EQ(client_.Of("team", from).size(), 1u);
}

TEST_F(SessionAnnouncementsTest, InvitationsOfAnOfflineDeviceFollowTheirStatusUntilTheLastIsDeleted) {
  StartAlice();
  // The device is known to the master server but not attached here.
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {
      "$BOBUID": {"email": "bob@example.test"}, "$CAROLUID": {"email": "carol@example.test"},
      "$UID": {"nodes": {"$NID": {"devs": {"$DEVA": {"st": "off", "info": {"name": "Stick"}}}}}}}}})");
  Sync();
  ASSERT_TRUE(session_->GetOfflineDevices().isMember(kDevA));

  struct Step {
    const char* invites;  // the own account's "invites"
    const char* shown;    // "invites" of the offline entry; null: the entry is gone
    const char* stored;   // the user record's invitations of the device (recipient -> status)
  };
  const Step steps[] = {
      {R"({"9": {"nid": "$NID", "devid": "$DEVA", "touid": "$BOBUID", "st": "created"},
           "10": {"nid": "$NID", "devid": "$DEVA", "touid": "$CAROLUID", "st": "created"}})",
       R"([{"invid": "9", "st": "created", "to": "bob@example.test"},
           {"invid": "10", "st": "created", "to": "carol@example.test"}])",
       R"({"bob@example.test": "created", "carol@example.test": "created"})"},
      // A status change lists the invitation once, with its new status.
      {R"({"10": {"st": "accepted"}})",
       R"([{"invid": "9", "st": "created", "to": "bob@example.test"},
           {"invid": "10", "st": "accepted", "to": "carol@example.test"}])",
       R"({"bob@example.test": "created", "carol@example.test": "accepted"})"},
      {R"({"9": {"st": "deleted"}})", R"([{"invid": "10", "st": "accepted", "to": "carol@example.test"}])",
       R"({"carol@example.test": "accepted"})"},
      // The last recipient gone, so is the offline entry.
      {R"({"10": {"st": "deleted"}})", nullptr, R"({})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.invites);
    const size_t from = client_.Count();
    Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"invites": )") +
             step.invites + "}}}}");
    Barrier();
    const Json::Value offline = session_->GetOfflineDevices();
    if (step.shown == nullptr) {
      EXPECT_FALSE(offline.isMember(kDevA));
    } else {
      ASSERT_TRUE(offline.isMember(kDevA));
      EXPECT_EQ(CompactText(offline[kDevA]["invites"]), CompactText(ParseJson(step.shown)));
    }
    Json::Value stored(Json::objectValue);
    const Settings::Invites invites = alice_.user->GetInvites();
    auto device = invites.find(kDevA);
    if (device != invites.end()) {
      for (const auto& [email, invite] : device->second) stored[email] = invite["st"];
    }
    EXPECT_EQ(CompactText(stored), CompactText(ParseJson(step.stored)));
    // The node of the invitations is pushed to the clients.
    EXPECT_TRUE(client_.WaitFor([&](const Json::Value& m) { return m["cmd"] == "notify_list_devs"; }, 1, from));
  }
  // Deleted invitations stay in the record marked so; activation does not
  // send them again.
  EXPECT_EQ(alice_.user->GetDeletedInvites(kDevA).size(), 2u);
}

TEST_F(SessionAnnouncementsTest, MulticonnListsOfTheCommandAndOfTheOwnAccountAreApplied) {
  StartAlice();
  struct Step {
    const char* command;
    const char* lists;  // what control clients are given afterwards
  };
  const Step steps[] = {
      {R"({"cmd": "multiconn", "multiconn": {"diff": false, "allow": [{"vid": 4660, "pid": 22136, "func": 1}]}})",
       R"({"allow": [{"func": 1, "pid": 22136, "vid": 4660}], "deny": []})"},
      {R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"multiconn": {"diff": false,
           "deny": [{"vid": 1, "pid": 2}]}}}}})",
       R"({"allow": [], "deny": [{"pid": 2, "vid": 1}]})"},
      // A value that is no object changes nothing.
      {R"({"cmd": "multiconn", "multiconn": [1]})", R"({"allow": [], "deny": [{"pid": 2, "vid": 1}]})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    Announce(step.command);
    Sync();
    Json::Value lists;
    session_->GetWorkLoop()->PerformSync([&] { session_->ControlWantsMulticonnBwlist(lists); });
    EXPECT_EQ(CompactText(lists), CompactText(ParseJson(step.lists)));
  }
}

// Devices whose multi-connection class the lists change are reported to the
// master server as changed, when attached here and unlocked.
TEST_F(SessionAnnouncementsTest, DevicesWhoseMulticonnClassChangesAreReportedUnlessLocked) {
  StartAlice();
  auto make = [](uint16_t productId) {
    auto device = USB::testing::PaperDevice::Create(productId);
    device->vendorId = 0x1234;
    device->productName = "Key";
    device->vendorName = "Acme";
    return device;
  };
  BaseDevice::Ptr open = make(1);
  BaseDevice::Ptr locked = make(2);
  alice_.user->SetDeviceLocked(open->GetDevId(), false, false);
  alice_.user->Save();
  Devices devices;
  devices[open->GetDevId()] = open;
  devices[locked->GetDevId()] = locked;
  session_->UpdateDevices(devices);
  Settle(session_);
  Sync();

  const char* commands[] = {
      R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"multiconn": {"diff": false,
          "deny": [{"vid": 4660}]}}}}})",
      R"({"cmd": "multiconn", "multiconn": {"diff": false, "allow": [{"vid": 4660, "func": 1}]}})",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const size_t before = master_->Messages(alice_.nid, "inf_nod").size();
    Announce(command);
    Sync();
    const std::vector<Json::Value> reports = master_->Messages(alice_.nid, "inf_nod");
    ASSERT_EQ(reports.size(), before + 1);
    const Json::Value devs = reports.back()["x_node"]["node"]["devs"];
    EXPECT_EQ(devs.getMemberNames(), std::vector<std::string>{open->GetDevId()});
  }
  // Lists that change no device's class report nothing.
  const size_t before = master_->Messages(alice_.nid, "inf_nod").size();
  Announce(R"({"cmd": "multiconn", "multiconn": {"diff": false, "allow": [{"vid": 4660, "func": 1}]}})");
  Sync();
  EXPECT_EQ(master_->Messages(alice_.nid, "inf_nod").size(), before);
}

// ---- Whole accounts and clients that read slowly ------------------------------

class SessionWholeAccountTest : public SessionAnnouncementsTest {
 protected:
  static constexpr size_t kNodes = 1500;
  // Going offline: lists of the same size that pass the client's bound
  // when pushed at once behind a report waiting at its mark.
  static constexpr size_t kOfflineNodes = 600;
  static constexpr size_t kNameBytes = 3000;  // a node list of about 3 KB that compression hardly shrinks
  static constexpr size_t kClientBound = 3 << 19;  // 1.5 MiB: less than the whole account, more than the report's mark

  // The daemon end of a client that reads only once the test makes it
  // (Read): small socket buffers (a loopback segment still fits), so what it
  // does not read stays with the daemon, and the bound of kClientBound.
  JSON::Connection::Ptr SlowReaderEnd() {
    constexpr int kSocketBuffer = 64 << 10;
    IO::TCPSocket::Ptr near;
    EXPECT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, peer_));
    for (const IO::TCPSocket::Ptr& socket : {near, peer_}) {
      for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        EXPECT_EQ(setsockopt(socket->GetFd(), SOL_SOCKET, option, &kSocketBuffer, sizeof(kSocketBuffer)), 0);
      }
    }
    JSON::Connection::Options options;
    options.send_queue_bytes = kClientBound;
    options.send_queue_total = std::make_shared<JSON::QueueBudget>(64 << 20);
    options.max_requests_in_flight = 8;
    options.traffic_level = Core::Logging::kDebug;
    return JSON::Connection::Create(IO::Transport::Create(near), "Control", "daemon-late-", options);
  }
  // The slow reader's client, which reads and answers each push from now.
  std::unique_ptr<SessionControlClient> Read() {
    return std::make_unique<SessionControlClient>(IO::Transport::Create(peer_));
  }

  // Alice's own account of that many computers, each online with a device,
  // announced whole; computers_ names them.
  void AnnounceLargeAccount(size_t nodes) {
    Json::Value account = ParseJson(Fill(R"({"cmd": "inf_acc", "x_accs": {"uid": "$UID", "accs": {
        "$UID": {"email": "alice@example.test", "nodes": {"$NID": {"st": "onl"}}}}}})",
                                         Values()));
    std::mt19937 random(7);
    for (size_t n = 0; n < nodes; ++n) {
      const std::string nid = std::to_string(400000 + n);
      std::string name(kNameBytes, 'a');
      for (char& c : name) c = static_cast<char>('a' + random() % 26);
      Json::Value& node = account["x_accs"]["accs"][alice_.uid]["nodes"][nid];
      node["name"] = name;
      node["st"] = "onl";
      node["devs"]["D1"] = ParseJson(R"({"st": "onl", "info": {"kind": "usb", "name": "Disk"}})");
      computers_.insert(nid);
    }
    ASSERT_TRUE(master_->Send(alice_.nid, account));
    Sync();
  }
  bool IsComputersList(const Json::Value& m) {
    return m["cmd"] == "notify_list_devs" && computers_.count(m["nid"].asString()) > 0;
  }

  IO::TCPSocket::Ptr peer_;
  std::set<std::string> computers_;
};

// A whole account announced again (as at a new login) goes to a client at
// the pace it reads, as its first report does: a client whose send queue
// cannot hold the whole account at once is not dropped, and gets every node
// list once it reads.
TEST_F(SessionWholeAccountTest, AWholeAccountGoesToEachClientAtThePaceItReads) {
  StartAlice();
  JSON::Connection::Ptr daemonEnd = SlowReaderEnd();
  ASSERT_TRUE(session_->AddControlClient(daemonEnd));
  AnnounceLargeAccount(kNodes);

  // The client reads only now, and answers each push.
  std::unique_ptr<SessionControlClient> late = Read();
  auto listed = [&](const Json::Value& m) { return IsComputersList(m); };
  EXPECT_TRUE(late->WaitFor(listed, kNodes)) << late->Of("notify_list_devs").size() << " node lists";
  EXPECT_FALSE(late->Failed());
  EXPECT_TRUE(LogCapture::Get().Find("dropping the link").empty());
  std::set<std::string> got;
  for (const Json::Value& m : late->Of("notify_list_devs")) {
    if (listed(m)) got.insert(m["nid"].asString());
  }
  EXPECT_EQ(got, computers_);
  daemonEnd->Terminate();
}

// A lost master link shows a whole account offline to a client at the pace
// it reads, as the account's announcement is: a client whose send queue
// cannot hold the account at once is not dropped, and ends with every
// computer offline.
TEST_F(SessionWholeAccountTest, AWholeAccountGoingOfflineGoesToEachClientAtThePaceItReads) {
  StartAlice();
  JSON::Connection::Ptr daemonEnd = SlowReaderEnd();
  ASSERT_TRUE(session_->AddControlClient(daemonEnd));
  AnnounceLargeAccount(kOfflineNodes);
  // No login afterwards: the session stays without its master server.
  MasterServer::ReplyRule silent;
  silent.action = MasterServer::ReplyRule::Action::kNoReply;
  master_->SetReplyRule("login", silent);
  ASSERT_TRUE(master_->DropLink(alice_.nid));
  // The computers are offline, and the session loop pushed them.
  ASSERT_TRUE(Eventually([&] { return session_->Nodes().GetNodeStatus(*computers_.rbegin()) == "off"; }));
  ASSERT_TRUE(session_->GetWorkLoop()->PerformSync([] {}));

  // The client reads only now, and answers each push: the announcement
  // (from the node that was next as the link went, offline) and then the
  // whole account offline.
  std::unique_ptr<SessionControlClient> late = Read();
  auto listed = [&](const Json::Value& m) { return IsComputersList(m); };
  EXPECT_TRUE(late->WaitFor(listed, 2 * kOfflineNodes)) << late->Of("notify_list_devs").size() << " node lists";
  std::map<std::string, Json::Value> last;
  for (const Json::Value& m : late->Of("notify_list_devs")) {
    if (listed(m)) last[m["nid"].asString()] = m;
  }
  EXPECT_EQ(last.size(), kOfflineNodes);
  EXPECT_FALSE(late->Failed());
  EXPECT_TRUE(LogCapture::Get().Find("dropping the link").empty());
  for (const auto& [nid, m] : last) {
    EXPECT_EQ(m["st"], "off") << nid;
    EXPECT_TRUE(m["devs"].empty()) << nid;
  }
  daemonEnd->Terminate();
}

}  // namespace
}  // namespace nexalis::Testing
