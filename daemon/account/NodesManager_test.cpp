#include "daemon/account/NodesManager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Json.h"

namespace nexalis {
namespace {

using Testing::ParseJson;

constexpr const char* kOwnNid = "100001";

// Records what the node table tells the session about connections.
class RecordingDelegate : public Session::NodesManager::Delegate {
 public:
  struct Status {
    std::string cid, server, devid, status;
    bool restore;
    bool operator==(const Status& other) const {
      return cid == other.cid && server == other.server && devid == other.devid && status == other.status &&
             restore == other.restore;
    }
  };

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info;
    info.nodeId = kOwnNid;
    return info;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return nullptr; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return kOwnNid; }
  std::string GetSessionName() override { return "test"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  void NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) override {}
  void NodesManagerUpdatedNodeDevices(const std::string&, const Json::Value&) override {}
  void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid, bool visible) override {
    if (visible) freed.push_back(nid + "/" + devid);
    visibility.push_back(nid + "/" + devid + (visible ? " appeared" : " disappeared"));
  }
  void NodesManagerUpdatedNodeVisibility(const std::string&, bool, bool) override {}
  void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nidServer,
                                           const std::string& devid, const std::string& status,
                                           bool restore) override {
    statuses.push_back({cid, nidServer, devid, status, restore});
  }
  bool NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) override {
    masterInfo[cid] = info;
    return true;
  }
  void NodesManagerUpdatedInviteStatus(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {}
  void NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) override {}
  bool NodesManagerChecksConnectionReconnecting(const std::string& cid) override {
    return waiting.count(cid) != 0;
  }
  bool NodesManagerChecksConnectionActive(const std::string&) override { return false; }
  bool NodesManagerWantsConnectionTransportState(const std::string&) override { return false; }
  void NodesManagerSetsConnectionAttributes(const std::string&, const Json::Value&) override {}
  void NodesManagerAcceptsInvite(const std::string&) override {}

  std::set<std::string> waiting;  // connections whose transport waits for a new link
  Json::Value masterInfo{Json::objectValue};
  std::vector<Status> statuses;
  std::vector<std::string> freed;
  std::vector<std::string> visibility;  // every device visibility report
};

Json::Value Account(const char* conns) { return ParseJson(std::string(R"({"conns": )") + conns + "}"); }

class NodesManagerConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table_.Launch(&delegate_)); }

  RecordingDelegate delegate_;
  Session::NodesManager table_;
};

TEST_F(NodesManagerConnectionsTest, EntriesBecomeMasterInformationWithTheLocalViewOfTheirState) {
  table_.SetAccountEmail("5002", "bob@example.test");
  delegate_.waiting.insert("1002");
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({
      "1001": {"nid_server": "100002", "nid_client": "100001", "uid_client": "5002", "devid": "D1",
               "link": "redirector", "redid": "1", "zip": "lz4", "restore": true, "keepdev": true, "st": "shared"},
      "1002": {"nid_server": "100002", "nid_client": "100001", "devid": "D2", "link": "direct", "zip": "no",
               "st": "shared"},
      "1003": {"nid_server": "100003", "nid_client": "100001", "uid_client": "5009", "devid": "D3",
               "link": "direct", "zip": "no", "st": "connecting"}})")));
  // "uid_client" gives way to the client account's e-mail when it is known;
  // "shared" becomes "reconnecting" while the local side waits for a link.
  EXPECT_EQ(delegate_.masterInfo["1001"], ParseJson(R"({"cid": "1001", "nid_server": "100002",
      "nid_client": "100001", "email_client": "bob@example.test", "devid": "D1", "link": "redirector", "redid": "1",
      "zip": "lz4", "restore": true, "keepdev": true, "st": "shared"})"));
  EXPECT_EQ(delegate_.masterInfo["1002"]["st"].asString(), "reconnecting");
  EXPECT_FALSE(delegate_.masterInfo["1003"].isMember("uid_client"));
  EXPECT_FALSE(delegate_.masterInfo["1003"].isMember("email_client"));
  EXPECT_EQ(delegate_.masterInfo["1003"]["st"].asString(), "connecting");
  const std::vector<RecordingDelegate::Status> statuses = {{"1001", "100002", "D1", "shared", true},
                                                           {"1002", "100002", "D2", "reconnecting", false},
                                                           {"1003", "100003", "D3", "connecting", false}};
  EXPECT_EQ(delegate_.statuses, statuses);

  // The reverse: "reconnecting" from the master server while the local
  // link stands is "shared".
  delegate_.waiting.clear();
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1002": {"st": "reconnecting"}})")));
  EXPECT_EQ(delegate_.masterInfo["1002"]["st"].asString(), "shared");
  EXPECT_EQ(delegate_.masterInfo["1002"]["devid"].asString(), "D2");
}

TEST_F(NodesManagerConnectionsTest, KnownConnectionTakesOnlyItsChangingMembers) {
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"nid_server": "100002", "nid_client": "100001",
      "devid": "D1", "link": "direct", "zip": "lz4", "keepdev": false, "st": "connecting"}})")));
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"nid_server": "100009", "nid_client": "100008",
      "devid": "OTHER", "link": "redirector", "redid": "1", "zip": "no", "keepdev": true, "restore": true,
      "st": "sharing"}})")));
  EXPECT_EQ(delegate_.masterInfo["1001"], ParseJson(R"({"cid": "1001", "nid_server": "100002",
      "nid_client": "100001", "devid": "D1", "link": "redirector", "redid": "1", "zip": "no", "keepdev": true,
      "st": "sharing"})"));
  // Filed where it was first reported.
  EXPECT_EQ(delegate_.statuses.back().server, "100002");
  EXPECT_EQ(delegate_.statuses.back().devid, "D1");
}

TEST_F(NodesManagerConnectionsTest, DeletedConnectionIsForgottenAndItsDeviceFreedUnlessItWasThisNodesOwn) {
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({
      "1001": {"nid_server": "100002", "nid_client": "100001", "devid": "OWN", "link": "direct", "zip": "no",
               "st": "shared"},
      "1002": {"nid_server": "100002", "nid_client": "100001", "devid": "OWNRDP", "link": "rdp", "zip": "no",
               "restore": true, "st": "shared"},
      "1003": {"nid_server": "100002", "nid_client": "100003", "devid": "OTHERS", "link": "direct", "zip": "no",
               "st": "shared"}})")));
  delegate_.masterInfo.clear();
  delegate_.statuses.clear();
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"st": "deleted"}, "1002": {"st": "deleted"},
                                                    "1003": {"st": "deleted"}})")));
  // No master information for an ended connection; each is reported
  // "deleted" under the device it was filed with.
  EXPECT_TRUE(delegate_.masterInfo.empty());
  const std::vector<RecordingDelegate::Status> statuses = {{"1001", "100002", "OWN", "deleted", false},
                                                           {"1002", "100002", "OWNRDP", "deleted", true},
                                                           {"1003", "100002", "OTHERS", "deleted", false}};
  EXPECT_EQ(delegate_.statuses, statuses);
  EXPECT_EQ(delegate_.freed, (std::vector<std::string>{"100002/OTHERS", "100002/OWNRDP"}));

  // Forgotten: a later entry under the id is a new connection.
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"nid_server": "100005", "nid_client": "100001",
      "devid": "NEW", "link": "direct", "zip": "no", "st": "connecting"}})")));
  EXPECT_EQ(delegate_.masterInfo["1001"]["devid"].asString(), "NEW");
}

TEST_F(NodesManagerConnectionsTest, FullCopyForgetsConnectionsAndNothingIsAppliedAfterTerminate) {
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"nid_server": "100002", "nid_client": "100001",
      "devid": "D1", "link": "direct", "zip": "no", "st": "shared"}})")));
  table_.Clear();
  ASSERT_TRUE(table_.UpdateConnections(Account(R"({"1001": {"nid_server": "100004", "devid": "D4", "st": "shared"}})")));
  EXPECT_EQ(delegate_.masterInfo["1001"]["nid_server"].asString(), "100004");

  // Entries that are not objects, and accounts without "conns", change nothing.
  delegate_.statuses.clear();
  EXPECT_TRUE(table_.UpdateConnections(Account(R"({"1005": 7})")));
  EXPECT_TRUE(table_.UpdateConnections(ParseJson(R"({"email": "a@example.test"})")));
  EXPECT_TRUE(delegate_.statuses.empty());

  table_.Terminate();
  EXPECT_FALSE(table_.UpdateConnections(Account(R"({"1006": {"nid_server": "100002", "devid": "D6",
      "st": "shared"}})")));
  EXPECT_FALSE(delegate_.masterInfo.isMember("1006"));
}

TEST_F(NodesManagerConnectionsTest, NodeEntriesKeepNameOwnerAndDevicesAndReportDevicesComingAndGoing) {
  std::map<std::string, Json::Value> changed;
  struct Step {
    const char* owner;
    const char* entry;
    std::vector<std::string> reports;  // device visibility reports of the step
    const char* node;                  // PrepareNodeInfo afterwards
  };
  const Step steps[] = {
      {"bob@example.test", R"({"name": "bob-pc", "st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "A"}},
                                                                    "D2": {"st": "off"}}})",
       {"100002/D1 appeared"},
       R"({"nid": "100002", "name": "bob-pc", "st": "onl", "email": "bob@example.test",
           "devs": {"D1": {"st": "onl", "info": {"name": "A"}}, "D2": {"st": "off"}}})"},
      // A difference merges each device's members; "del" removes the device.
      {"bob@example.test", R"({"devs": {"D1": {"st": "off"}, "D2": {"st": "onl"}, "D3": 7}})",
       {"100002/D1 disappeared", "100002/D2 appeared"},
       R"({"nid": "100002", "name": "bob-pc", "st": "onl", "email": "bob@example.test",
           "devs": {"D1": {"st": "off", "info": {"name": "A"}}, "D2": {"st": "onl"}}})"},
      {"", R"({"name": "renamed", "devs": {"D2": {"st": "del"}}})", {"100002/D2 disappeared"},
       R"({"nid": "100002", "name": "renamed", "st": "onl", "devs": {"D1": {"st": "off", "info": {"name": "A"}}}})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.entry);
    delegate_.visibility.clear();
    ASSERT_TRUE(table_.UpdateNode("100002", step.owner, ParseJson(step.entry), changed));
    EXPECT_EQ(delegate_.visibility, step.reports);
    Json::Value node;
    ASSERT_TRUE(table_.PrepareNodeInfo("100002", node));
    EXPECT_EQ(node, ParseJson(step.node));
  }
  EXPECT_TRUE(table_.NodeEmailIsEmpty("100002"));
  Json::Value device;
  ASSERT_TRUE(table_.GetDeviceInfo("100002", "D1", device));
  EXPECT_EQ(device["st"], "off");
  EXPECT_FALSE(table_.GetDeviceInfo("100002", "D2", device));
  EXPECT_FALSE(table_.PrepareNodeInfo("100009", device));

  table_.Clear();
  EXPECT_FALSE(table_.PrepareNodeInfo("100002", device));
  EXPECT_TRUE(table_.NodeEmailIsEmpty("100002"));
}

TEST_F(NodesManagerConnectionsTest, InvitationsOfADeviceAreFoundWithTheirLatestMembers) {
  for (const char* invid : {"10", "9"}) {
    table_.ApplyInvite(invid, ParseJson(R"({"nid": "100002", "devid": "D1", "touid": "5001", "st": "created"})"),
                       "nid");
  }
  table_.ApplyInvite("11", ParseJson(R"({"nid": "100002", "devid": "D2", "st": "created"})"), "nid");
  // Later differences reach the table through the account's invitations.
  table_.UpdateInvites(ParseJson(R"({"invites": {"9": {"st": "accepted"}, "12": 5}})"));
  Json::Value invites;
  ASSERT_TRUE(table_.GetInviteInfo("100002", "D1", invites));
  EXPECT_EQ(invites, ParseJson(R"({"9": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"},
                                    "10": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "created"}})"));
  EXPECT_FALSE(table_.GetInviteInfo("100003", "D1", invites));
}

}  // namespace
}  // namespace nexalis
