// The library's model: the status object the host sees, the trees the
// daemon pushes (made by the protocol adapter's converter, as the handlers
// do), the invites index built from them, the announced computers, banners,
// what a pipe drop forgets, reads of the daemon's JSON that never throw, the
// guards under host threads, and the settings file with the default
// connection parameters.
#include "control/DllModel.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"
#include "common/settings/Paths.h"
#include "control/Converters.h"
#include "control/JsonValueText.h"
#include "tests/support/Json.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ParseJson;

constexpr const char* kLocalId = "100001";
constexpr const char* kOwnRemoteId = "100002";   // another computer of this account
constexpr const char* kOtherAccountId = "200001";  // a computer of another account
constexpr const char* kEmail = "me@a.com";

// The trees as the notification handlers store them: the daemon's node JSON
// through the protocol adapter's converter.
Json::Value Tree(const std::string& daemon_node) { return OldFormatNodeInfo(ParseJson(daemon_node)); }

Json::Value LocalTree() {
  return Tree(R"({"nid": "100001", "name": "desk", "st": "onl", "eip": false, "tag": "t1", "devs": {
      "d1": {"st": "onl", "invites": [{"invid": "i1", "to": "friend@b.com", "st": "created"}]},
      "d2": {"st": "onl", "conns": [{"cid": "11", "nid_server": "100001", "nid_client": "100002"}]}}})");
}

Json::Value OwnRemoteTree(const std::string& name = "laptop") {
  return Tree(R"({"nid": "100002", "name": ")" + name + R"(", "st": "onl", "devs": {
      "r1": {"st": "onl", "invites": [{"invid": "i2", "to": "pal@c.com", "st": "accepted"}]}}})");
}

Json::Value OtherAccountTree() {
  return Tree(R"({"nid": "200001", "name": "their pc", "st": "onl", "email": "other@x.com", "devs": {
      "s1": {"st": "onl", "invites": [{"invid": "i3", "to": "me@a.com", "st": "created"}]}}})");
}

// A model with callbacks that record what they were told.
class DllModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_->SetStatusChangedCallback([this] { ++status_fired_; });
    model_->SetNodeChangedCallback([this](const std::string& id) { nodes_fired_.push_back(id); });
  }

  // This computer's node id, the account's e-mail and the trees of the
  // three computers.
  void AdoptAll() {
    model_->SetLocalNodeInfo(kLocalId, "desk");
    model_->SetAccountEmail(kEmail);
    model_->SetLocalTree(LocalTree());
    model_->SetRemoteTree(OwnRemoteTree());
    model_->SetRemoteTree(OtherAccountTree());
  }

  std::vector<std::string> TakeNodesFired() { return std::exchange(nodes_fired_, {}); }

  CDllModel::Ptr model_ = CDllModel::Create();
  int status_fired_ = 0;
  std::vector<std::string> nodes_fired_;
};

// ---- status ----

TEST_F(DllModelTest, StatusObjectFollowsEachSetterAndFiresOnlyOnChange) {
  struct Step {
    const char* label;
    std::function<void(CDllModel&)> act;
    const char* status;  // the whole "status" object afterwards
    int fired;           // status callbacks fired by the step
  };
  const std::vector<Step> steps = {
      {"initial", [](CDllModel&) {},
       R"({"pipe": "disconnected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 0},
      {"pipe up", [](CDllModel& m) { m.OnPipeConnected(true); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"pipe up again", [](CDllModel& m) { m.OnPipeConnected(true); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 0},
      {"daemon silent", [](CDllModel& m) { m.SetPipeBroken(true); },
       R"({"pipe": "broken", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"still silent", [](CDllModel& m) { m.SetPipeBroken(true); },
       R"({"pipe": "broken", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 0},
      {"busy clears the broken mark", [](CDllModel& m) { m.SetNewPipeStatus(CDllModel::EPS_busy); },
       R"({"pipe": "busy", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"pipe up from busy", [](CDllModel& m) { m.OnPipeConnected(true); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"login required", [](CDllModel& m) { m.SetRequestLogin(); },
       R"({"pipe": "connected", "server": "login_required", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"login required fires every time", [](CDllModel& m) { m.SetRequestLogin(); },
       R"({"pipe": "connected", "server": "login_required", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"online", [](CDllModel& m) { m.SetLocalNodeOnline(true); },
       R"({"pipe": "connected", "server": "connected", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"online again", [](CDllModel& m) { m.SetLocalNodeOnline(true); },
       R"({"pipe": "connected", "server": "connected", "usb_driver": "OK", "serial_driver": "OK"})", 0},
      {"offline", [](CDllModel& m) { m.SetLocalNodeOnline(false); },
       R"({"pipe": "connected", "server": "disconnected", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"upgrade required", [](CDllModel& m) { m.SetRequiredSoftwareUpgrade(); },
       R"({"pipe": "connected", "server": "server_upgrade_required", "usb_driver": "OK", "serial_driver": "OK"})",
       1},
      {"offline keeps upgrade required", [](CDllModel& m) { m.SetLocalNodeOnline(false); },
       R"({"pipe": "connected", "server": "server_upgrade_required", "usb_driver": "OK", "serial_driver": "OK"})",
       0},
      {"unknown", [](CDllModel& m) { m.SetUnknownServerStatus(); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 1},
      {"unknown again", [](CDllModel& m) { m.SetUnknownServerStatus(); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "OK", "serial_driver": "OK"})", 0},
      {"usb driver fails", [](CDllModel& m) { m.SetUsbDriverOk(false); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "error", "serial_driver": "OK"})", 1},
      {"usb driver still failing", [](CDllModel& m) { m.SetUsbDriverOk(false); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "error", "serial_driver": "OK"})", 0},
      {"serial driver fails", [](CDllModel& m) { m.SetSerialDriverOk(false); },
       R"({"pipe": "connected", "server": "waiting", "usb_driver": "error", "serial_driver": "error"})", 1},
      {"pipe down keeps the server and driver states", [](CDllModel& m) { m.OnPipeConnected(false); },
       R"({"pipe": "disconnected", "server": "waiting", "usb_driver": "error", "serial_driver": "error"})", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const int before = status_fired_;
    step.act(*model_);
    EXPECT_EQ(model_->GetDaemonStatusAsJsonValue(), ParseJson(step.status));
    EXPECT_EQ(status_fired_ - before, step.fired);
  }
}

TEST_F(DllModelTest, StatusEventsAreSetForTheQueriesThatWaitOnThem) {
  EXPECT_FALSE(model_->PipeStatusEvent().IsSet());
  model_->OnPipeConnected(true);
  EXPECT_TRUE(model_->PipeStatusEvent().IsSet());
  model_->PipeStatusEvent().Update(false);
  model_->OnPipeConnected(true);  // the same status sets it again
  EXPECT_TRUE(model_->PipeStatusEvent().IsSet());

  EXPECT_FALSE(model_->ServerStatusEvent().IsSet());
  model_->SetLocalNodeOnline(false);  // offline sets no event
  EXPECT_FALSE(model_->ServerStatusEvent().IsSet());
  model_->SetLocalNodeOnline(true);
  EXPECT_TRUE(model_->ServerStatusEvent().IsSet());
  model_->ServerStatusEvent().Update(false);
  model_->SetLocalNodeOnline(true);  // unchanged and online: set again
  EXPECT_TRUE(model_->ServerStatusEvent().IsSet());
}

// An offline report while the server wants an upgrade keeps that status,
// but this computer's tree still goes offline and loses its invites.
TEST_F(DllModelTest, OfflineWhileUpgradeRequiredKeepsTheStatusAndMarksTheLocalTreeOffline) {
  AdoptAll();
  model_->SetRequiredSoftwareUpgrade();
  model_->SetLocalNodeOnline(false);
  EXPECT_EQ(model_->GetServerStatus(), CDllModel::ESS_upgrade_required);
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kLocalId)["status"], "offline");
  EXPECT_FALSE(model_->GetInvitesIndexAsJsonValue().isMember(kLocalId));
}

TEST_F(DllModelTest, GoingOnlineForgetsTheRemoteTreesGoingOfflineMarksTheLocalTree) {
  AdoptAll();
  model_->SetLocalNodeOnline(false);
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kLocalId)["status"], "offline");
  EXPECT_EQ(model_->GetNodeIds(), (std::vector<std::string>{kLocalId, kOwnRemoteId, kOtherAccountId}));
  model_->SetLocalNodeOnline(true);
  EXPECT_EQ(model_->GetNodeIds(), std::vector<std::string>{kLocalId});
}

// ---- trees ----

TEST_F(DllModelTest, LocalTreeGetsItsMarkersAndLosesItsTag) {
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetLocalNodeExtIp(true);
  model_->SetLocalTree(LocalTree());
  Json::Value expected = LocalTree();
  expected.removeMember("tag");
  expected["local"] = true;
  expected["status"] = "online";
  expected["external_ip"] = "confirmed";
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kLocalId), expected);
  EXPECT_TRUE(model_->LocalTreeEvent().IsSet());
  EXPECT_TRUE(model_->LocalNodeInfoEvent().IsSet());
  EXPECT_EQ(model_->GetLocalCompName(), "desk");
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue("nobody"), Json::Value(Json::objectValue));
}

// Own computers invite others; another account's computer invites this
// account; this computer's invites come from the account's e-mail.
TEST_F(DllModelTest, InvitesIndexFromTheTrees) {
  AdoptAll();
  EXPECT_EQ(model_->GetInvitesIndexAsJsonValue(), ParseJson(R"({
      "100001": {"i1": {"from": "me@a.com", "to": "friend@b.com", "id_comp": "100001", "id_device": "d1",
                        "status": "created"}},
      "100002": {"i2": {"from": "me@a.com", "to": "pal@c.com", "id_comp": "100002", "id_device": "r1",
                        "status": "accepted"}},
      "200001": {"i3": {"from": "other@x.com", "to": "me@a.com", "id_comp": "200001", "id_device": "s1",
                        "status": "created"}}})"));

  // Without the e-mail a remote tree drops its index; this computer's tree
  // gives an empty one.
  model_->SetAccountEmail("");
  model_->SetRemoteTree(OwnRemoteTree());
  model_->SetLocalTree(LocalTree());
  EXPECT_EQ(model_->GetInvitesIndexAsJsonValue(),
            ParseJson(R"({"100001": {}, "200001": {"i3": {"from": "other@x.com", "to": "me@a.com",
                          "id_comp": "200001", "id_device": "s1", "status": "created"}}})"));
}

TEST_F(DllModelTest, LocalTreeAfterRemoteTreesAnnouncesEveryRemoteComputer) {
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetRemoteTree(OwnRemoteTree());
  model_->SetRemoteTree(OtherAccountTree());
  EXPECT_TRUE(TakeNodesFired().empty()) << "no remote computer is told before the local tree";

  model_->SetLocalTree(LocalTree());
  EXPECT_EQ(TakeNodesFired(), (std::vector<std::string>{kLocalId, kOwnRemoteId, kOtherAccountId}));

  model_->SetLocalTree(LocalTree());
  model_->SetRemoteTree(OwnRemoteTree());
  EXPECT_TRUE(TakeNodesFired().empty()) << "unchanged trees are not told";

  model_->SetRemoteTree(OwnRemoteTree("renamed"));
  EXPECT_EQ(TakeNodesFired(), std::vector<std::string>{kOwnRemoteId});
}

TEST_F(DllModelTest, TreeOfThisComputerAsRemoteIsIgnored) {
  model_->SetRemoteTree(OwnRemoteTree());
  model_->SetLocalNodeInfo(kOwnRemoteId, "laptop");  // the stored remote tree was this computer's
  EXPECT_TRUE(model_->GetNodeIds().empty());

  model_->SetRemoteTree(OwnRemoteTree());
  EXPECT_TRUE(model_->GetNodeIds().empty());
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kOwnRemoteId), Json::Value(Json::objectValue));
  EXPECT_TRUE(TakeNodesFired().empty());
}

TEST_F(DllModelTest, KnownNodesEventOnceEveryAnnouncedComputerHasATree) {
  struct Row {
    const char* label;
    const char* announced;
    bool set_at_once;
  };
  const std::vector<Row> rows = {
      {"only this computer and stored trees", R"(["100001", "100002"])", true},
      {"one computer without a tree", R"(["100001", "100002", "300001"])", false},
      {"not a list", R"({"100002": 1})", true},
      {"ids that are not texts are skipped", R"([100003, null, ["x"], ""])", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CDllModel::Ptr model = CDllModel::Create();
    model->SetLocalNodeInfo(kLocalId, "desk");
    model->SetRemoteTree(OwnRemoteTree());
    model->SetKnownNodesIds(ParseJson(row.announced));
    EXPECT_EQ(model->KnownNodesEvent().IsSet(), row.set_at_once);
    if (!row.set_at_once) {
      model->SetRemoteTree(Tree(R"({"nid": "300001", "name": "third"})"));
      EXPECT_TRUE(model->KnownNodesEvent().IsSet());
    }
  }

  CDllModel::Ptr model = CDllModel::Create();
  model->SetKnownNodesIds(ParseJson(R"(["300001", "300002"])"));
  model->UpdateKnownNodesIds("300001");
  EXPECT_FALSE(model->KnownNodesEvent().IsSet());
  model->UpdateKnownNodesIds("300002");
  EXPECT_TRUE(model->KnownNodesEvent().IsSet());
}

// A one-shot client asks about the account right after the status says it
// is online: while online, the status text (and the logged-in test) waits
// until every announced computer has its tree and the account's e-mail is
// known; offline it does not wait.
TEST_F(DllModelTest, StatusWaitsWhileOnlineForTheAnnouncedComputersTrees) {
  constexpr int64_t kLongWait = 600000;  // a status that waited for nothing would hang the test
  model_->SetQueryWaits({CDllModel::kStatusWaitMs, CDllModel::kDataWaitMs, kLongWait});
  model_->OnPipeConnected(true);
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetKnownNodesIds(ParseJson(R"(["100001", "100002"])"));
  model_->SetLocalTree(LocalTree());
  EXPECT_NE(model_->GetDaemonStatusAsJson(), "");  // offline: at once

  model_->SetLocalNodeOnline(true);
  // The library's thread hands over the other computer's tree and the
  // account's e-mail meanwhile.
  std::thread library([this] {
    model_->SetRemoteTree(OwnRemoteTree());
    model_->SetAccountEmail(kEmail);
  });
  EXPECT_NE(model_->GetDaemonStatusAsJson(), "");
  std::string ids;
  EXPECT_EQ(model_->GetNodesAsJson("remote", ids), 1);
  EXPECT_EQ(ids, R"(["100002"])");
  EXPECT_EQ(model_->GetAccountEmail(), kEmail);
  library.join();
}

// Without a pipe no server status can come: the status text and the
// logged-in test do not wait for one, so a caller's polls keep their pace.
TEST_F(DllModelTest, NoPipeDoesNotWaitForTheServerStatus) {
  constexpr auto kLongWait = std::chrono::milliseconds(20000);  // the status wait; nothing here may take it
  model_->SetQueryWaits({kLongWait.count(), CDllModel::kDataWaitMs, CDllModel::kAccountWaitMs});
  model_->OnPipeConnected(false);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["pipe"], "disconnected");
  EXPECT_FALSE(model_->IsLoggedIn());
  EXPECT_FALSE(model_->WaitForData());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongWait);
}

// While the pipe's TLS link is set up, the queries wait for its outcome:
// told by the library's thread, the outcome ends the wait at once. Once
// the pipe is up, the outcome is the daemon's first server status, which
// it sends a new client first thing.
TEST_F(DllModelTest, PipeSetUpIsWaitedForUntilItsOutcome) {
  constexpr auto kLimit = std::chrono::milliseconds(60000);  // the set-up's and the first status's limit
  model_->SetQueryWaits({CDllModel::kStatusWaitMs, CDllModel::kDataWaitMs, CDllModel::kAccountWaitMs, kLimit.count()});
  struct Case {
    const char* name;
    std::function<void(CDllModel&)> outcome;
    const char* pipe;
    const char* server;
  };
  const Case cases[] = {
      {"TLS up, a login asked for",
       [](CDllModel& m) {
         m.OnPipeConnected(true);
         m.SetRequestLogin();
       },
       "connected", "login_required"},
      {"TLS up, the server offline",
       [](CDllModel& m) {
         m.OnPipeConnected(true);
         m.SetLocalNodeOnline(false);
       },
       "connected", "disconnected"},
      {"TLS up, the server online",
       [](CDllModel& m) {
         m.OnPipeConnected(true);
         m.SetLocalNodeOnline(true);
       },
       "connected", "connected"},
      {"TLS failed", [](CDllModel& m) { m.OnPipeConnected(false); }, "disconnected", nullptr},
      {"the controller stopped", [](CDllModel& m) { m.EndPipeSetUp(); }, "disconnected", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->OnPipeSettingUp(kLimit.count());
    EXPECT_TRUE(model_->IsPipeSettingUp());
    EXPECT_EQ(model_->GetDaemonStatusAsJsonValue()["pipe"], "disconnected");
    const auto started = std::chrono::steady_clock::now();
    std::thread library([&] { c.outcome(*model_); });
    const Json::Value status = ParseJson(model_->GetDaemonStatusAsJson());
    EXPECT_EQ(status["pipe"], c.pipe);
    if (c.server != nullptr) {
      EXPECT_EQ(status["server"], c.server);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit / 2);
    EXPECT_FALSE(model_->IsPipeSettingUp());
    library.join();
  }
}

// A pipe that came up but whose daemon tells no status (its acceptors work,
// its main loop hangs) is waited for up to the first-status wait from the
// moment it came up, not to the set-up's whole limit, whether the query
// began to wait before the pipe came up or after; the daemon is then told
// as the local service not answering, not as one without a central server.
TEST_F(DllModelTest, FirstStatusIsWaitedForOnlyToItsOwnLimit) {
  constexpr auto kFirstStatus = std::chrono::milliseconds(1500);
  constexpr auto kSetUpLimit = std::chrono::milliseconds(20000);
  // How long the query waits before the pipe comes up, in the order where it
  // does; a shorter head start only makes the case the other order.
  constexpr auto kHeadStart = std::chrono::milliseconds(300);
  for (const bool query_first : {false, true}) {
    SCOPED_TRACE(query_first ? "the query waits before the pipe comes up" : "the pipe is up before the query");
    model_ = CDllModel::Create();
    model_->SetQueryWaits({CDllModel::kStatusWaitMs, CDllModel::kDataWaitMs, CDllModel::kAccountWaitMs,
                           kFirstStatus.count()});
    model_->OnPipeSettingUp(kSetUpLimit.count());
    std::chrono::steady_clock::time_point connected;
    std::chrono::steady_clock::time_point answered;
    bool logged_in = true;
    std::thread query([&] {
      logged_in = model_->IsLoggedIn();
      answered = std::chrono::steady_clock::now();
    });
    if (query_first) std::this_thread::sleep_for(kHeadStart);
    connected = std::chrono::steady_clock::now();
    model_->OnPipeConnected(true);
    query.join();
    EXPECT_FALSE(logged_in);
    EXPECT_GE(answered - connected, kFirstStatus - std::chrono::milliseconds(1));
    EXPECT_LT(answered - connected, kSetUpLimit / 2);
    const Json::Value status = ParseJson(model_->GetDaemonStatusAsJson());
    EXPECT_EQ(status["pipe"], "disconnected") << JSON::ValueToString(status);
    // The status, once told, is the daemon's again.
    model_->SetRequestLogin();
    EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["pipe"], "connected");
  }
}

// A set-up whose outcome never comes is waited for up to its limit from its
// start, not again by every later query.
TEST_F(DllModelTest, PipeSetUpWithoutOutcomeIsWaitedForOnlyToItsLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(1500);
  model_->OnPipeSettingUp(kLimit.count());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(model_->IsLoggedIn());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["pipe"], "disconnected");
  EXPECT_LT(std::chrono::steady_clock::now() - again, kLimit);
}

// Before the daemon has told the server's status, the status text says
// the server is not connected (a client polls again); the daemon's own
// "waiting" is told as it is.
TEST_F(DllModelTest, ServerStatusNotToldYetReadsAsDisconnected) {
  model_->SetQueryWaits({0, 0, 0, 0, 0});
  model_->OnPipeConnected(true);
  EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["server"], "disconnected");
  model_->SetRequestLogin();
  EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["server"], "login_required");
  model_->SetUnknownServerStatus();
  EXPECT_EQ(ParseJson(model_->GetDaemonStatusAsJson())["server"], "waiting");
}

TEST_F(DllModelTest, NodeNameUpdatesTheTreeAndToldOnlyWhenItChanged) {
  AdoptAll();
  TakeNodesFired();
  model_->UpdateNodeName(kLocalId, "new desk");
  EXPECT_EQ(model_->GetLocalCompName(), "new desk");
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kLocalId)["comp_name"], "new desk");
  model_->UpdateNodeName(kLocalId, "new desk");
  model_->UpdateNodeName(kOwnRemoteId, "laptop");  // unchanged
  model_->UpdateNodeName(kOtherAccountId, "their new pc");
  model_->UpdateNodeName("300001", "unknown");
  model_->UpdateNodeName("", "empty id");
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kOtherAccountId)["comp_name"], "their new pc");
  EXPECT_EQ(TakeNodesFired(), (std::vector<std::string>{kLocalId, kOtherAccountId}));
}

// The controller reads the model from its callbacks: they come after the
// tree guard is released and see the new state.
TEST_F(DllModelTest, NodeChangedCallbackMayReadTheModel) {
  std::vector<Json::Value> seen;
  model_->SetNodeChangedCallback([this, &seen](const std::string& id) {
    seen.push_back(model_->GetNodeTreeAsJsonValue(id));
    model_->GetNodeIds();
    model_->GetInvitesIndexAsJsonValue();
  });
  model_->SetStatusChangedCallback([this] { model_->GetNodeTreeAsJsonValue(kLocalId); });
  AdoptAll();
  model_->UpdateNodeName(kOwnRemoteId, "renamed");
  model_->SetLocalNodeOnline(false);
  model_->SetLocalNodeOnline(true);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["id_comp"], kLocalId);
  EXPECT_EQ(seen[1]["id_comp"], kOwnRemoteId);
  EXPECT_EQ(seen[3]["comp_name"], "renamed");
}

// A pipe drop (and the removal of this computer) forgets what the daemon
// said, but not the banners and the status fields.
TEST_F(DllModelTest, ForgettingKeepsBannersAndStatus) {
  const std::vector<std::pair<const char*, std::function<void(CDllModel&)>>> forgets = {
      {"pipe down", [](CDllModel& m) { m.OnPipeConnected(false); }},
      {"this computer removed", [](CDllModel& m) { m.RemoveNode(kLocalId); }},
  };
  for (const auto& [label, forget] : forgets) {
    SCOPED_TRACE(label);
    CDllModel::Ptr model = CDllModel::Create();
    model->OnPipeConnected(true);
    model->SetLocalNodeOnline(true);
    model->SetLocalNodeInfo(kLocalId, "desk");
    model->SetAccountEmail(kEmail);
    model->SetLocalTree(LocalTree());
    model->SetRemoteTree(OwnRemoteTree());
    model->SetKnownNodesIds(ParseJson(R"(["300001"])"));
    model->UpdateKnownNodesIds("300001");
    model->ResetBanners(ParseJson(R"({"promo": {"text": "hello"}})"));
    model->SetMulticonnBwlist(ParseJson(R"({"allow": ["x"]})"));
    model->SetTeamInfo(ParseJson(R"({"team": "t"})"));

    model->RemoveNode(kOwnRemoteId);  // another computer's removal is ignored
    EXPECT_EQ(model->GetNodeIds().size(), 2u);

    forget(*model);
    EXPECT_TRUE(model->GetNodeIds().empty());
    EXPECT_EQ(model->GetLocalNodeId(), "");
    EXPECT_EQ(model->GetLocalCompName(), "");
    EXPECT_EQ(model->GetAccountEmail(), "");
    EXPECT_EQ(model->GetInvitesIndexAsJsonValue(), Json::Value(Json::objectValue));
    EXPECT_EQ(model->GetMutliconnBwlistAsJsonValue(), Json::Value(Json::objectValue));
    EXPECT_EQ(model->GetTeamInfoAsJsonValue(), Json::Value(Json::objectValue));
    EXPECT_FALSE(model->LocalNodeInfoEvent().IsSet());
    EXPECT_FALSE(model->LocalTreeEvent().IsSet());
    EXPECT_FALSE(model->KnownNodesEvent().IsSet());
    EXPECT_EQ(model->GetBanners(), ParseJson(R"({"promo": {"text": "hello"}})"));
    EXPECT_EQ(model->GetServerStatus(), CDllModel::ESS_online);

    // The external address is unknown again for the next tree.
    model->SetLocalNodeInfo(kLocalId, "desk");
    model->SetLocalTree(LocalTree());
    EXPECT_EQ(model->GetNodeTreeAsJsonValue(kLocalId)["external_ip"], "none");
  }
}

// "connect_info" comes as one object or as an array.
TEST_F(DllModelTest, ConnectionsOfADeviceWithConnectInfoAsObjectOrArray) {
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetLocalTree(LocalTree());
  model_->SetRemoteTree(ParseJson(R"({"id_comp": "100002", "devices": [
      {"id_device": "object", "connect_info": {"id_connection": "5", "id_comp_client": "100001"}},
      {"id_device": "array", "connect_info": [{"id_connection": "6", "id_comp_client": "100003"},
                                              {"id_connection": "7", "id_comp_client": "100001"}]},
      {"id_device": "others", "connect_info": [{"id_connection": "8", "id_comp_client": "100003"}]},
      {"id_device": "none"},
      {"id_device": "text", "connect_info": "5"},
      {"id_device": "numbers", "connect_info": [{"id_connection": 9, "id_comp_client": 100001}]},
      "not a device"]})"));
  struct Row {
    const char* node;
    const char* device;
    bool mine;
    const char* connection;
  };
  const std::vector<Row> rows = {
      {kOwnRemoteId, "object", true, "5"},
      {kOwnRemoteId, "array", true, "7"},  // this computer's connection first
      {kOwnRemoteId, "others", false, "8"},
      {kOwnRemoteId, "none", false, ""},
      {kOwnRemoteId, "text", false, ""},
      {kOwnRemoteId, "numbers", false, ""},
      {kOwnRemoteId, "missing", false, ""},
      {"300001", "object", false, ""},
      {kLocalId, "d2", true, "11"},
      {kLocalId, "d1", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.node) + "/" + row.device);
    EXPECT_EQ(model_->IsMyConnection(row.node, row.device), row.mine);
    EXPECT_EQ(model_->GetConnectionIdByDevice(row.node, row.device), row.connection);
  }
}

// Whatever the trees hold, reading them never throws: a member of the
// wrong type reads as missing.
TEST_F(DllModelTest, TreesOfUnexpectedShapesNeverThrow) {
  const std::vector<const char*> trees = {
      R"([1, 2])",
      R"("text")",
      R"({"id_comp": 100002, "tag": 5})",
      R"({"id_comp": "100002", "devices": {"id_device": "x"}})",
      R"({"id_comp": "100002", "email": 5, "devices": ["x", 5, null, {"id_device": 7, "invites": "x"}]})",
      R"({"id_comp": "100002", "devices": [{"id_device": "r", "invites": [1, {"id_invite": 5}, {"email": []},
          {"id_invite": "ok", "email": 3, "status": {}}], "connect_info": 7}]})",
      R"({"id_comp": "100001", "comp_name": 5, "devices": [{"connect_info": [null, 1, {"id_comp_client": []}]}]})",
  };
  for (const char* text : trees) {
    SCOPED_TRACE(text);
    CDllModel::Ptr model = CDllModel::Create();
    model->SetLocalNodeInfo(kLocalId, "desk");
    model->SetAccountEmail(kEmail);
    const Json::Value tree = ParseJson(text);
    ASSERT_NO_THROW({
      model->SetRemoteTree(tree);
      model->SetLocalTree(tree);
      model->UpdateNodeName(kLocalId, "");
      model->UpdateNodeName(kOwnRemoteId, "x");
      model->IsMyConnection(kOwnRemoteId, "r");
      model->GetConnectionIdByDevice(kOwnRemoteId, "r");
      model->GetConnectionIdByDevice(kLocalId, "r");
      model->GetInvitesIndexAsJsonValue();
      model->SetLocalTreeOffline();
      model->SetLocalNodeOnline(false);
      model->GetNodeTreeAsJsonValue(kLocalId);
    });
  }

  // Such a local tree is kept as it is, without markers.
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetLocalTree(ParseJson("[1, 2]"));
  EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kLocalId), ParseJson("[1, 2]"));

  // A text invite id of an odd invite still makes a record, with the odd
  // members empty.
  model_->SetAccountEmail(kEmail);
  model_->SetRemoteTree(ParseJson(trees[5]));
  EXPECT_EQ(model_->GetInvitesIndexAsJsonValue()[kOwnRemoteId],
            ParseJson(R"({"ok": {"from": "me@a.com", "to": "", "id_comp": "100002", "id_device": "r",
                                 "status": ""}})"));
}

// ---- banners, lists, team ----

TEST_F(DllModelTest, BannersResetAndMerge) {
  struct Step {
    const char* label;
    const char* notification;
    const char* changed;  // what UpdateBanners returns
    const char* stored;   // the banners afterwards
  };
  const std::vector<Step> steps = {
      {"first reset", R"({"banners": {"a": {"text": "A"}, "b": {"text": "B"}}})",
       R"({"a": {"text": "A"}, "b": {"text": "B"}})", R"({"a": {"text": "A"}, "b": {"text": "B"}})"},
      {"reset without a: a reported invalid", R"({"partial": "false", "banners": {"b": {"text": "B2"}}})",
       R"({"a": {"text": "A", "valid": "false"}, "b": {"text": "B2"}})", R"({"b": {"text": "B2"}})"},
      {"merge repeating the stored banners", R"({"partial": "true", "banners": {"b": {"text": "B2"}}})", "{}",
       R"({"b": {"text": "B2"}})"},
      {"merge adding one (partial as a boolean)", R"({"partial": true, "banners": {"c": {"text": "C"}}})",
       R"({"c": {"text": "C"}})", R"({"b": {"text": "B2"}, "c": {"text": "C"}})"},
      {"merge with null for a missing banner", R"({"partial": "true", "banners": {"d": null}})", "{}",
       R"({"b": {"text": "B2"}, "c": {"text": "C"}})"},
      {"merge of a non-object", R"({"partial": "true", "banners": [1]})", "{}",
       R"({"b": {"text": "B2"}, "c": {"text": "C"}})"},
      {"reset of a non-object drops all", R"({"banners": "none"})",
       R"({"b": {"text": "B2", "valid": "false"}, "c": {"text": "C", "valid": "false"}})", "{}"},
      {"reset of a text banner", R"({"banners": {"t": "plain"}})", R"({"t": "plain"})", R"({"t": "plain"})"},
      {"a gone text banner is reported as a mark", R"({"banners": {}})", R"({"t": {"valid": "false"}})", "{}"},
      {"notification that is not an object", R"([1])", "{}", "{}"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    Json::Value changed;
    ASSERT_NO_THROW(changed = model_->UpdateBanners(ParseJson(step.notification)));
    EXPECT_EQ(changed, ParseJson(step.changed)) << JSON::ValueToString(changed);
    EXPECT_EQ(model_->GetBanners(), ParseJson(step.stored));
  }
}

TEST_F(DllModelTest, MulticonnListsAndTeamAreObjects) {
  EXPECT_EQ(model_->GetMutliconnBwlistAsJsonValue(), Json::Value(Json::objectValue));
  model_->SetMulticonnBwlist(ParseJson(R"({"white": ["a"], "black": []})"));
  EXPECT_EQ(model_->GetMutliconnBwlistAsJsonValue(), ParseJson(R"({"white": ["a"], "black": []})"));
  model_->SetMulticonnBwlist(ParseJson("[1]"));
  EXPECT_EQ(model_->GetMutliconnBwlistAsJsonValue(), Json::Value(Json::objectValue));
  model_->SetMulticonnBwlist(ParseJson(R"({"white": []})"));
  model_->ClearMulticonnBwlist();
  EXPECT_EQ(model_->GetMutliconnBwlistAsJsonValue(), Json::Value(Json::objectValue));

  model_->SetTeamInfo(ParseJson(R"({"name": "crew"})"));
  EXPECT_EQ(model_->GetTeamInfoAsJsonValue(), ParseJson(R"({"name": "crew"})"));
  model_->SetTeamInfo(ParseJson("\"crew\""));
  EXPECT_EQ(model_->GetTeamInfoAsJsonValue(), Json::Value(Json::objectValue));
  model_->SetTeamInfo(ParseJson(R"({"name": "crew"})"));
  model_->ClearTeamInfo();
  EXPECT_EQ(model_->GetTeamInfoAsJsonValue(), Json::Value(Json::objectValue));
}

// ---- host threads ----

// Host threads read the status, the banners, the e-mail and the trees (as
// the events do when fetched) while the library's loop writes them. Under
// the sanitizer build an unguarded field shows as a use of freed memory; the
// readers also check that each value they see is whole.
TEST_F(DllModelTest, HostThreadsReadWhileTheLoopWrites) {
  constexpr int kWrites = 2000;
  constexpr int kReaders = 3;
  const Json::Value banners[2] = {ParseJson(R"({"a": {"n": "1"}, "b": {"n": "1"}})"),
                                  ParseJson(R"({"a": {"n": "2222222222222222"}, "b": {"n": "2222222222222222"}})")};
  const std::string emails[2] = {"first@example.com", "a-much-longer-second-address@example.com"};
  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetStatusChangedCallback([this] { model_->GetDaemonStatusAsJsonValue(); });
  model_->SetNodeChangedCallback([this](const std::string& id) { model_->GetNodeTreeAsJsonValue(id); });
  model_->SetAccountEmail(emails[0]);
  model_->ResetBanners(banners[0]);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Json::Value status = model_->GetDaemonStatusAsJsonValue();
        if (status.size() != 4) ++torn;
        const Json::Value seen = model_->GetBanners();
        if (seen != banners[0] && seen != banners[1]) ++torn;
        const std::string email = model_->GetAccountEmail();
        if (!email.empty() && email != emails[0] && email != emails[1]) ++torn;  // "": the pipe dropped
        model_->GetNodeTreeAsJsonValue(kLocalId);
        model_->GetInvitesIndexAsJsonValue();
        model_->GetNodeIds();
        model_->IsMyConnection(kOwnRemoteId, "r1");
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    const int k = i % 2;
    model_->OnPipeConnected(k == 0);
    model_->SetPipeBroken(k == 1);
    model_->SetLocalNodeOnline(k == 0);
    model_->SetUsbDriverOk(k == 0);
    model_->ResetBanners(banners[k]);
    model_->SetAccountEmail(emails[k]);
    model_->SetLocalNodeInfo(kLocalId, "desk");
    model_->SetLocalTree(LocalTree());
    model_->SetRemoteTree(OwnRemoteTree(k == 0 ? "laptop" : "renamed laptop"));
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- the settings file ----

TEST(ConvertCompressAliasToReal, AliasesAndOtherWords) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"bestsize", "zlib"}, {"bestspeed", "lz4"}, {"zlib", "zlib"}, {"lz4", "lz4"},
      {"no", "no"},         {"", ""},             {"BestSize", "BestSize"},
  };
  for (const auto& [alias, real] : rows) EXPECT_EQ(protocol::ConvertCompressAliasToReal(alias), real) << alias;
}

// A temporary directory for the settings file, which the model is pointed
// at for the test and away from afterwards.
class DllSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxcfg.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    path_ = (directory_ / "nexalis.cfg").string();
    CDllModel::SetDllSettingsPathForTest(path_);
  }

  void TearDown() override {
    CDllModel::SetDllSettingsPathForTest("");
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  void WriteText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string ReadText() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static Json::Value Defaults() { return ParseJson(CDllModel::GetDefaultConnectParameters()); }

  std::filesystem::path directory_;
  std::string path_;
};

TEST_F(DllSettingsTest, NoFileGivesTheDefaults) {
  EXPECT_EQ(CDllModel::GetDllSettingsPath(), path_);
  EXPECT_EQ(CDllModel::DefaultDefaultConnectParameters(), R"({"compress":"bestspeed","reconnect":"true"})");
  EXPECT_EQ(CDllModel::GetDefaultConnectParameters(), CDllModel::DefaultDefaultConnectParameters());
  EXPECT_EQ(CDllModel::GetDefaultCompress(), "bestspeed");
  EXPECT_EQ(CDllModel::GetDefaultReconnect(), "true");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(DllSettingsTest, StoredParametersAreMergedAndPrettyPrinted) {
  ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"compress": "bestsize"})"));
  EXPECT_EQ(ReadText(), "{\n   \"compress\" : \"bestsize\",\n   \"reconnect\" : \"true\"\n}\n");
  EXPECT_EQ(Defaults(), ParseJson(R"({"compress": "bestsize", "reconnect": "true"})"));
  EXPECT_EQ(CDllModel::GetDefaultCompress(), "bestsize");
  EXPECT_EQ(protocol::ConvertCompressAliasToReal(CDllModel::GetDefaultCompress()), "zlib");

  // Other keys stay; a boolean reconnect reads as its text.
  ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"theme": {"dark": 1}})"));
  ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"reconnect": false})"));
  EXPECT_EQ(Defaults(), ParseJson(R"({"compress": "bestsize", "reconnect": false, "theme": {"dark": 1}})"));
  EXPECT_EQ(CDllModel::GetDefaultReconnect(), "false");
}

TEST_F(DllSettingsTest, FileWithoutTheDefaultKeysGetsThemOnReading) {
  WriteText(R"({"theme": "dark"})");
  EXPECT_EQ(Defaults(), ParseJson(R"({"compress": "bestspeed", "reconnect": "true", "theme": "dark"})"));
  EXPECT_EQ(ReadText(), R"({"theme": "dark"})") << "reading does not write";
}

TEST_F(DllSettingsTest, MemberNamesWithANulComeBackWhole) {
  const std::string cut("compress\0x", 10);
  const struct {
    const char* file;  // member names with a NUL, written as "\u0000"
    const char* compress;
  } rows[] = {
      {R"({"compress\u0000x": "zlib"})", "bestspeed"},
      {R"({"compress\u0000x": "zlib", "compress": "no"})", "no"},
      {R"({"compress": "no", "theme": {"a\u0000b": [{"\u0000": 1}]}})", "no"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    WriteText(row.file);
    const Json::Value file = ParseJson(row.file);
    Json::Value expected = file;
    for (const char* key : {"compress", "reconnect"}) {
      if (!expected.isMember(key)) expected[key] = ParseJson(CDllModel::DefaultDefaultConnectParameters())[key];
    }
    EXPECT_EQ(Defaults(), expected);
    EXPECT_EQ(CDllModel::GetDefaultCompress(), row.compress);
    // Written back and read again, the names stay whole.
    ASSERT_TRUE(CDllModel::SetDefaultConnectParameters("{}"));
    EXPECT_EQ(ParseJson(ReadText()), file);
    EXPECT_EQ(Defaults(), expected);
    EXPECT_NE(ReadText().find(R"(\u0000)"), std::string::npos) << ReadText();
  }
  // Parameters stored with such a name keep it too.
  WriteText("{}");
  ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"compress\u0000x": "zlib"})"));
  EXPECT_TRUE(ParseJson(ReadText()).isMember(cut)) << ReadText();
  EXPECT_FALSE(ParseJson(ReadText()).isMember("compress")) << ReadText();
  EXPECT_EQ(CDllModel::GetDefaultCompress(), "bestspeed");
}

TEST_F(DllSettingsTest, DamagedFileGivesTheDefaultsAndIsWrittenAnew) {
  for (const char* damaged : {"{\"compress\": ", "[1, 2]", "\"bestsize\"", "", "\x01\xff"}) {
    SCOPED_TRACE(damaged);
    WriteText(damaged);
    EXPECT_EQ(CDllModel::GetDefaultConnectParameters(), CDllModel::DefaultDefaultConnectParameters());
    EXPECT_EQ(CDllModel::GetDefaultCompress(), "bestspeed");
    ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"reconnect": "false"})"));
    EXPECT_EQ(Defaults(), ParseJson(R"({"compress": "bestspeed", "reconnect": "false"})"));
  }
}

TEST_F(DllSettingsTest, ParametersThatAreNotAnObjectAreRefused) {
  ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(R"({"compress": "no", "extra": [1]})"));
  const std::string before = ReadText();
  for (const char* parameters : {"", "[]", "\"bestsize\"", "7", "{\"compress\": ", "null"}) {
    SCOPED_TRACE(parameters);
    EXPECT_FALSE(CDllModel::SetDefaultConnectParameters(parameters));
    EXPECT_EQ(ReadText(), before);
  }
}

TEST_F(DllSettingsTest, UnwritableFileIsAFailure) {
  CDllModel::SetDllSettingsPathForTest((directory_ / "missing" / "nexalis.cfg").string());
  EXPECT_FALSE(CDllModel::SetDefaultConnectParameters(R"({"compress": "no"})"));
  EXPECT_EQ(CDllModel::GetDefaultCompress(), "bestspeed");
  // A directory where the file should be cannot be read as one.
  std::filesystem::create_directories(directory_ / "dir.cfg");
  CDllModel::SetDllSettingsPathForTest((directory_ / "dir.cfg").string());
  EXPECT_EQ(CDllModel::GetDefaultConnectParameters(), CDllModel::DefaultDefaultConnectParameters());
  EXPECT_FALSE(CDllModel::SetDefaultConnectParameters(R"({"compress": "no"})"));
}

TEST_F(DllSettingsTest, ConfigFileReadsAndWritesWhole) {
  CConfigFile file(path_);
  std::string text = "kept";
  EXPECT_FALSE(file.ReadFile(&text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(file.ReadFile(nullptr));

  ASSERT_TRUE(file.WriteFile(""));
  EXPECT_TRUE(file.ReadFile(&text));
  EXPECT_EQ(text, "");

  const std::string binary("a\0b\n", 4);
  ASSERT_TRUE(file.WriteFile(binary));
  EXPECT_TRUE(file.ReadFile(&text));
  EXPECT_EQ(text, binary);
  ASSERT_TRUE(file.WriteFile("x"));  // truncates
  EXPECT_TRUE(file.ReadFile(&text));
  EXPECT_EQ(text, "x");

  EXPECT_FALSE(CConfigFile((directory_ / "missing" / "f").string()).WriteFile("x"));
  EXPECT_FALSE(CConfigFile(directory_.string()).ReadFile(&text));
  EXPECT_EQ(text, "x");
}

// Without a test path the file is in the data directory of the process's
// user (here under a test root).
class DllSettingsPathTest : public Settings::Testing::TestRoot {};

TEST_F(DllSettingsPathTest, DataDirectoryOfTheProcess) {
  CDllModel::SetDllSettingsPathForTest("");
  const std::string expected =
      (std::filesystem::path(Settings::Paths::GetData(Platform::IsLaunchedAsRoot())) / "nexalis.cfg").string();
  EXPECT_EQ(CDllModel::GetDllSettingsPath(), expected);
  EXPECT_EQ(expected.rfind(root_.string(), 0), 0u) << expected;
}

}  // namespace
}  // namespace nexalis::control
