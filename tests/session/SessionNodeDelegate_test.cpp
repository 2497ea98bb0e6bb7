// The session as the node table's and the chat manager's delegate, against
// the test master server: whether a remembered device that reappears on
// another node is reconnected at once or once that node is reachable, the
// "direct" report of a reachable node, the invitation requests, and what
// control clients are pushed.
//
//   test master --inf_acc--> session (node table) --decision--> deferred loop
//        ^                                                         |
//        +------------- connect_remote_dev / inf_nod / invite_* ---+
#include <future>
#include <map>

#include "tests/session/ControlClient.h"
#include "tests/session/SessionConnect.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/NullAutoReconnect.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;
using testbed::Record;

constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBobUid = "7101";
constexpr const char* kPeer = "300001";
constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_W1";
// Longer than any test: a deferred reconnection runs only when released.
constexpr int64_t kNeverMs = 600000;

// Remembers the devices of kPeer that wait to be reconnected, with the
// connection parameters a test gives them.
class WaitingDevices : public NullAutoReconnect {
 public:
  void UpdateNodeDevicesJson(const NodeId& nid, const Json::Value& devs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    nodeDevices_[nid] = devs;
  }
  void DisableDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_.push_back(nid + "/" + devid);
    if (nid == kPeer) waiting_.erase(devid);
  }
  bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nid != kPeer || !params_.isMember(devid)) return false;
    params = params_[devid];
    return true;
  }
  DeviceIds GetWaitingDevices(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return nid == kPeer ? waiting_ : DeviceIds();
  }
  DeviceIds GetNodeDeviceIds(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceIds ids;
    if (nid != kPeer) return ids;
    for (const std::string& devid : params_.getMemberNames()) ids.insert(devid);
    return ids;
  }

  // The device waits; `params` null: nothing remembered about it.
  void Wait(const std::string& devid, const Json::Value& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.insert(devid);
    if (!params.isNull()) params_[devid] = params;
  }
  // The device left its node: it no longer waits (it stays remembered).
  void Leave(const std::string& devid) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(devid);
  }
  std::vector<std::string> Disabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disabled_;
  }
  Json::Value NodeDevices(const std::string& nid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodeDevices_[nid];
  }

 private:
  std::mutex mutex_;
  DeviceIds waiting_;
  Json::Value params_{Json::objectValue};
  std::vector<std::string> disabled_;
  std::map<std::string, Json::Value> nodeDevices_;
};

class SessionNodeDelegateTest : public SessionTestbed {
 protected:
  void TearDown() override {
    if (master_) {
      master_->SetRequestHandler("connect_remote_dev", nullptr);
      master_->SetRequestHandler("invite_accept", nullptr);
    }
    session_.reset();
    SessionTestbed::TearDown();
  }

  void StartAlice(SessionImpl::Options options = FastOptions()) {
    alice_ = AddComputer(kAlice);
    options.auto_reconnect_defer_ms = kNeverMs;
    options.make_auto_reconnect = [this] { return devices_; };
    // Each attempt is acknowledged and accepted.
    master_->SetRequestHandler("connect_remote_dev", [this](const std::string& nid, const Json::Value& request) {
      master_->Reply(nid, request, "ACK");
      master_->Reply(nid, request, "OK");
    });
    session_ = StartSession(alice_, options);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(WaitActivated(kAlice));
    ASSERT_TRUE(session_->AddControlClient(client_.DaemonEnd()));
  }

  void Announce(const std::string& text) {
    std::string filled = text;
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"$UID", alice_.uid}, {"$NID", alice_.nid}, {"$BOBUID", kBobUid}, {"$PEER", kPeer}, {"$DEV", kDevid}}) {
      for (size_t at = filled.find(key); at != std::string::npos; at = filled.find(key, at + value.size())) {
        filled.replace(at, key.size(), value);
      }
    }
    ASSERT_TRUE(master_->Send(alice_.nid, ParseJson(filled)));
  }

  // Returns once the session has handled every command sent before, and
  // its deferred loop has run every task posted before.
  void Sync() {
    const std::string tag = "sync-" + std::to_string(++syncs_);
    ASSERT_TRUE(master_->Send(alice_.nid, ParseJson(R"({"cmd": "ping", "tag": ")" + tag + R"("})")));
    ASSERT_TRUE(WaitReply(tag));
    std::promise<void> ran;
    ASSERT_TRUE(session_->PostDeferredTask([&ran](SessionImpl&) { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    // Anything those tasks sent reaches the master before this reply.
    const std::string after = "sync-" + std::to_string(++syncs_);
    ASSERT_TRUE(master_->Send(alice_.nid, ParseJson(R"({"cmd": "ping", "tag": ")" + after + R"("})")));
    ASSERT_TRUE(WaitReply(after));
  }
  bool WaitReply(const std::string& tag) {
    return master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag;
        },
        kWait);
  }

  // Runs an operation on the session work loop, as the node table does.
  void OnSessionLoop(const std::function<void()>& operation) {
    ASSERT_TRUE(session_->GetWorkLoop()->PerformSync(operation));
  }

  // Returns once the client has received every push made before: the
  // session pushes in order on one channel, and this marker comes last.
  void Barrier() {
    const std::string marker = "barrier-" + std::to_string(++syncs_);
    OnSessionLoop([&] { session_->ChatUpdatedStatus(marker, "x"); });
    ASSERT_TRUE(client_.WaitFor([&](const Json::Value& m) { return m["nid"] == marker; }));
  }

  size_t Attempts() { return master_->Messages(alice_.nid, "connect_remote_dev").size(); }

  Computer alice_;
  std::shared_ptr<WaitingDevices> devices_ = std::make_shared<WaitingDevices>();
  std::shared_ptr<SessionImpl> session_;
  SessionControlClient client_;
  int syncs_ = 0;
};

// ---- A device that reappears on another node ---------------------------------

struct ReappearCase {
  const char* name;
  const char* params;   // remembered parameters of the waiting device; null: none
  bool externalIp;      // this node's EXTERNAL_IP status bit
  const char* prelude;  // "accs" of an earlier message (the invitations); null: none
  const char* account;  // the "accs" member that makes the device appear
  const char* outcome;  // "now", "deferred" or the log line that stops the decision; "" stops silently
};

void PrintTo(const ReappearCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kOwnNode =
    R"({"$UID": {"nodes": {"$PEER": {"st": "onl", "devs": {"$DEV": {"st": "onl", "info": {"name": "W"}}}}}}})";
constexpr const char* kOtherNode = R"({"$BOBUID": {"email": "bob@example.test",
    "nodes": {"$PEER": {"st": "onl", "devs": {"$DEV": {"st": "onl", "info": {"name": "W"}}}}}}})";
constexpr const char* kDirectParams = R"({"conn_params": {"zip": "lz4"}})";

class SessionReappearTest : public SessionNodeDelegateTest, public ::testing::WithParamInterface<ReappearCase> {};

TEST_P(SessionReappearTest, WaitingDeviceIsReconnectedAtOnceOrWhenItsNodeTurnsReachable) {
  const ReappearCase& c = GetParam();
  StartAlice();
  devices_->Wait(kDevid, c.params == nullptr ? Json::Value() : ParseJson(c.params));
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, c.externalIp);
  if (c.prelude != nullptr) {
    Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": )") + c.prelude + "}}");
  }
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": )") + c.account + "}}");
  Sync();
  EXPECT_TRUE(Logged("Remote device Appeared: '"));

  const std::string outcome = c.outcome;
  const std::string decided = std::string("Look like we should auto-reconnect device '") + kDevid + "' at Node#" + kPeer;
  if (outcome == "now") {
    EXPECT_TRUE(Logged(std::string("Auto-reconnect of device '") + kDevid + "' at Node#" + kPeer +
                       " will be scheduled."));
    ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait));
    const Json::Value request = master_->Messages(alice_.nid, "connect_remote_dev").front();
    EXPECT_EQ(request["devid"], kDevid);
    EXPECT_EQ(request["nid_server"], kPeer);
    return;
  }
  EXPECT_EQ(Attempts(), 0u);
  if (outcome != "deferred") {
    if (!outcome.empty()) {
      EXPECT_TRUE(Logged(outcome)) << outcome;
    }
    EXPECT_FALSE(Logged(decided));
    return;
  }
  EXPECT_TRUE(Logged(decided));
  EXPECT_TRUE(Logged(std::string("Auto-reconnect of device '") + kDevid + "' at Node#" + kPeer + " will be deferred."));
  // The node turns reachable: the deferred reconnection runs now.
  OnSessionLoop([&] { session_->NodesManagerUpdatedNodeVisibility(kPeer, true, false); });
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait));
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, SessionReappearTest,
    ::testing::Values(
        ReappearCase{"NodeNotReachableDefers", kDirectParams, false, nullptr, kOwnNode, "deferred"},
        ReappearCase{"ExternalEndpointSchedulesAtOnce", kDirectParams, true, nullptr, kOwnNode, "now"},
        ReappearCase{"RedirectorSchedulesAtOnce", R"({"conn_params": {"redid": "r7"}})", false, nullptr, kOwnNode, "now"},
        ReappearCase{"RdpLinkSchedulesAtOnce", R"({"conn_params": {"link": "rdp"}})", false, nullptr, kOwnNode, "now"},
        ReappearCase{"NothingRememberedStops", nullptr, true, nullptr, kOwnNode,
                     "#reconnect no info for node 300001 device USB/VID_1234&PID_5678&REV_0100&SN_W1"},
        ReappearCase{"OtherDeviceIsNoCandidate", kDirectParams, true, nullptr,
                     R"({"$UID": {"nodes": {"$PEER": {"st": "onl", "devs": {"USB/OTHER": {"st": "onl"}}}}}})",
                     "#reconnect node 300001 device USB/OTHER is not in candidates (1)"},
        // A node of another account: only through its first invitation,
        // in invitation id order ("9" before "10"), when it is accepted.
        ReappearCase{"OtherAccountFirstInviteAccepted", kDirectParams, true,
                     R"({"$BOBUID": {"email": "bob@example.test",
                         "invites": {"10": {"nid": "$PEER", "devid": "$DEV", "touid": "$UID", "st": "created"},
                                     "9": {"nid": "$PEER", "devid": "$DEV", "touid": "$UID", "st": "accepted"}}}})",
                     kOtherNode,
                     "now"},
        ReappearCase{"OtherAccountFirstInviteNotAccepted", kDirectParams, true,
                     R"({"$BOBUID": {"email": "bob@example.test",
                         "invites": {"9": {"nid": "$PEER", "devid": "$DEV", "touid": "$UID", "st": "created"},
                                     "10": {"nid": "$PEER", "devid": "$DEV", "touid": "$UID", "st": "accepted"}}}})",
                     kOtherNode,
                     ""},
        ReappearCase{"OtherAccountWithoutInvitesStops", kDirectParams, true, nullptr, kOtherNode, ""}),
    [](const ::testing::TestParamInfo<ReappearCase>& info) { return std::string(info.param.name); });

TEST_F(SessionNodeDelegateTest, DeviceReportsThatCannotLeadToAReconnectionStopEarly) {
  StartAlice();
  devices_->Wait(kDevid, ParseJson(kDirectParams));
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, true);
  struct Case {
    std::string nid;
    bool visible;
    const char* node;    // the node's entry in the account data; null: none
    std::string line;    // the last log line of the decision
  };
  const std::string own = alice_.nid;
  const Case cases[] = {
      {own, true, nullptr, "Local device Appeared: '" + std::string(kDevid) + "' at Node#" + own},
      {kPeer, false, nullptr, "Remote device Disappeared: '" + std::string(kDevid) + "' at Node#" + kPeer},
      {kPeer, true, nullptr,
       "#reconnect NodesManager doesnot know about node 300001 device USB/VID_1234&PID_5678&REV_0100&SN_W1"},
      {kPeer, true, R"({"st": "onl", "devs": {"$DEV": {"st": "off", "info": {"name": "W"}}}})",
       "#reconnect wrong status off of node 300001 device USB/VID_1234&PID_5678&REV_0100&SN_W1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.node != nullptr) {
      Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": )") +
               c.node + "}}}}}");
      Sync();
    }
    const size_t before = LoggedCount(c.line);
    OnSessionLoop([&] { session_->NodesManagerUpdatedDeviceVisibility(c.nid, kDevid, c.visible); });
    Sync();
    EXPECT_EQ(LoggedCount(c.line), before + 1);
  }
  EXPECT_FALSE(Logged("Look like we should auto-reconnect"));
  EXPECT_EQ(Attempts(), 0u);
}

// ---- A connection of this node that ended ------------------------------------

struct EndedCase {
  const char* name;
  const char* devid;      // the device of the connection ($DEV waits to be reconnected)
  const char* server;     // its server node
  const char* deviceSt;   // the device's "st" at its node
  size_t attempts;        // "connect_remote_dev" sent once the connection is deleted
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class SessionEndedConnectionTest : public SessionNodeDelegateTest, public ::testing::WithParamInterface<EndedCase> {};

// The link between this node and the device's node failed: the master
// server ends the connection, which had held (any time counts here), while
// both nodes stay online. A remembered device that its node still offers
// is asked for again by itself, with "restore", at once (the nodes were
// linked until now, though the node is not known to be reachable: its
// reappearance alone is deferred); anything else is left alone.
TEST_P(SessionEndedConnectionTest, RememberedDeviceIsAskedForAgainOnceItsConnectionIsDeleted) {
  const EndedCase& c = GetParam();
  SessionImpl::Options options = FastOptions();
  options.auto_reconnect_held_ms = 0;
  StartAlice(options);
  devices_->Wait(kDevid, ParseJson(kDirectParams));
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, false);
  const std::string devid = std::string(c.devid) == "$DEV" ? kDevid : c.devid;
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"st": "onl",
      "devs": {")") + devid + R"(": {"st": ")" + c.deviceSt + R"(", "info": {"name": "W"}}}}}}}}})");
  const std::string entry = std::string(R"("nid_server": ")") + c.server + R"(", "nid_client": "$NID", "devid": ")" +
                            devid + R"(", "link": "direct", "zip": "lz4", "restore": false)";
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1042": {)") +
           entry + R"(, "st": "shared"}}}}}})");
  Sync();
  // What the device's first report asked for already.
  const size_t before = Attempts();
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1042": {)") +
           entry + R"(, "st": "deleted"}}}}}})");
  Sync();
  ASSERT_EQ(Attempts(), before + c.attempts);
  if (c.attempts == 0) return;
  const Json::Value request = master_->Messages(alice_.nid, "connect_remote_dev").back();
  EXPECT_EQ(request["devid"], kDevid);
  EXPECT_EQ(request["nid_server"], kPeer);
  EXPECT_EQ(request["nid_client"], alice_.nid);
  EXPECT_EQ(request["restore"], true);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndedConnectionTest,
    ::testing::Values(EndedCase{"RememberedDeviceIsAskedForAgain", "$DEV", kPeer, "onl", 1},
                      EndedCase{"DeviceNotRememberedIsLeftAlone", "USB/VID_1234&PID_5678&REV_0100&SN_W2", kPeer, "onl",
                                0},
                      EndedCase{"DeviceItsNodeNoLongerOffersIsLeftAlone", "$DEV", kPeer, "off", 0},
                      EndedCase{"DeviceOfThisNodeIsLeftAlone", "$DEV", "$NID", "onl", 0}),
    [](const ::testing::TestParamInfo<EndedCase>& info) { return std::string(info.param.name); });

// The user lets a remembered device go while its connection is still being
// set up, before the connection has a row in the table, or after it ended:
// the master server's entry, or the ended connection's record, names the
// device, whose reconnection ends at once, so the end of that connection
// asks for nothing, now or later.
TEST_F(SessionNodeDelegateTest, DisconnectDuringSetUpEndsTheDevicesReconnection) {
  StartAlice();
  devices_->Wait(kDevid, ParseJson(kDirectParams));
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, false);
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"st": "onl",
      "devs": {"$DEV": {"st": "onl", "info": {"name": "W"}}}}}}}}})");
  const std::string entry =
      R"("nid_server": "$PEER", "nid_client": "$NID", "devid": "$DEV", "link": "direct", "zip": "lz4", "restore": false)";
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1042": {)") +
           entry + R"(, "st": "connecting"}}}}}})");
  Sync();
  bool disabled = false;
  OnSessionLoop([&] { disabled = session_->ControlDisablesConnectionReconnect("1042"); });
  EXPECT_TRUE(disabled);
  EXPECT_EQ(devices_->Disabled(), std::vector<std::string>{std::string(kPeer) + "/" + kDevid});
  const size_t before = Attempts();
  const std::string considered = std::string("Look like we should auto-reconnect device '") + kDevid + "'";
  const size_t logged = LogCapture::Get().Find(considered).size();
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1042": {)") +
           entry + R"(, "st": "deleted"}}}}}})");
  Sync();
  EXPECT_EQ(Attempts(), before);
  EXPECT_EQ(LogCapture::Get().Find(considered).size(), logged);

  // A disconnect of a connection that ended already (it never linked): the
  // device waiting after it is let go all the same.
  devices_->Wait(kDevid, ParseJson(kDirectParams));
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1043": {)") +
           entry + R"(, "st": "connecting"}}}}}})");
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1043": {)") +
           entry + R"(, "st": "deleted"}}}}}})");
  Sync();
  disabled = false;
  OnSessionLoop([&] { disabled = session_->ControlDisablesConnectionReconnect("1043"); });
  EXPECT_TRUE(disabled);
  EXPECT_EQ(devices_->Disabled().size(), 2U);
  EXPECT_TRUE(devices_->GetWaitingDevices(kPeer).empty());
}

// ---- "auto_connect" of a connection of this node -------------------------------

struct AutoConnectCase {
  const char* name;
  bool remembered;  // the device is remembered for automatic reconnection
  bool restore;     // the connection was made by automatic reconnection
  bool expected;    // "auto_connect"
};

void PrintTo(const AutoConnectCase& c, std::ostream* os) { *os << c.name; }

class SessionAutoConnectTest : public SessionNodeDelegateTest, public ::testing::WithParamInterface<AutoConnectCase> {};

// "connection_status" says whether the connection comes back by itself,
// pushed on a change and told to a client that connects later.
TEST_P(SessionAutoConnectTest, ConnectionStatusFollowsTheReconnectionSetting) {
  const AutoConnectCase& c = GetParam();
  StartAlice();
  if (c.remembered) devices_->Wait(kDevid, ParseJson(kDirectParams));
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"st": "onl",
      "devs": {"$DEV": {"st": "onl", "info": {"name": "W"}}}}}}}}})");
  Sync();
  Barrier();
  const size_t from = client_.Count();
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {"1042": {
      "nid_server": "$PEER", "nid_client": "$NID", "devid": "$DEV", "link": "direct", "zip": "lz4", "restore": )") +
           (c.restore ? "true" : "false") + R"(, "st": "shared"}}}}}})");
  Sync();
  Barrier();
  const std::vector<Json::Value> pushed = client_.Of("connection_status", from);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back()["id_connection"], "1042");
  EXPECT_EQ(pushed.back()["auto_connect"], c.expected);

  SessionControlClient later;
  ASSERT_TRUE(session_->AddControlClient(later.DaemonEnd()));
  ASSERT_TRUE(later.WaitFor([](const Json::Value& m) { return m["cmd"] == "connection_status"; }));
  const Json::Value told = later.Of("connection_status", 0).front();
  EXPECT_EQ(told["id_connection"], "1042");
  EXPECT_EQ(told["auto_connect"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SessionAutoConnectTest,
    ::testing::Values(AutoConnectCase{"ReconnectionOn", true, false, true},
                      AutoConnectCase{"ReconnectionOff", false, false, false},
                      AutoConnectCase{"MadeByAutomaticReconnection", false, true, true}),
    [](const ::testing::TestParamInfo<AutoConnectCase>& info) { return std::string(info.param.name); });

// ---- A connection of this node that never linked -------------------------------

// The cut link's case: both nodes stay online, but every connection the
// master server brokers for the remembered device fails to link and is
// deleted without ever being shared.
class SessionLinkBackoffTest : public SessionNodeDelegateTest {
 protected:
  // Waits far longer than any test: no wait ends by itself.
  static constexpr int64_t kLongMs = 100000;

  // With this node reachable from outside, the device offered is asked
  // for at once; without, its request is deferred (for ever here).
  // A connection holds once it was shared for `heldMs` (0: at once).
  void StartWith(int64_t backoffMs, int64_t longestMs, bool externalIp, int64_t heldMs = 0) {
    StartWith(backoffMs, longestMs, externalIp, kDirectParams, false, heldMs);
  }
  // The device is remembered with `params`; with `reached`, its node says
  // it reaches this computer before it offers the device.
  void StartWith(int64_t backoffMs, int64_t longestMs, bool externalIp, const char* params, bool reached,
                 int64_t heldMs = 0) {
    SessionImpl::Options options = FastOptions();
    options.auto_reconnect_backoff_ms = backoffMs;
    options.auto_reconnect_backoff_max_ms = longestMs;
    options.auto_reconnect_check_ms = kNeverMs;
    options.auto_reconnect_held_ms = heldMs;
    StartAlice(options);
    params_ = params;
    devices_->Wait(kDevid, ParseJson(params_));
    session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, externalIp);
    if (reached) NodeReachesUs();
    OfferDevice("onl");
  }

  // The node reports that it reaches this computer directly.
  void NodeReachesUs() {
    Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {
        "st": "onl", "direct": {"$NID": true}}}}}}})");
    Sync();
  }

  void OfferDevice(const char* st) {
    Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {
        "st": "onl", "devs": {"$DEV": {"st": ")") + st + R"(", "info": {"name": "W"}}}}}}}}})");
    Sync();
  }

  // A connection of this node to the device goes through `states` ("shared"
  // when it linked), the last being "deleted".
  void Connection(const std::vector<std::string>& states) {
    const std::string cid = std::to_string(++cids_);
    for (const std::string& st : states) {
      Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {")" + cid +
               R"(": {"nid_server": "$PEER", "nid_client": "$NID", "devid": "$DEV", "link": "direct", "zip": "lz4",
               "restore": true, "st": ")" + st + R"("}}}}}})");
    }
    Sync();
  }
  void FailedConnection() { Connection({"connecting", "deleted"}); }

  // The node goes away (offline to the master server, its devices not
  // reported); `whileAway` runs then; the node comes back offering the
  // device.
  void AwayAndBack(const std::function<void()>& whileAway = nullptr) {
    devices_->Leave(kDevid);
    Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"st": "off"}}}}}})");
    Sync();
    if (whileAway) whileAway();
    devices_->Wait(kDevid, ParseJson(params_));
    OfferDevice("onl");
  }
  // The device's wait runs out now.
  void EndWait() {
    ASSERT_TRUE(session_->PostDeferredTask([](SessionImpl& session) { session.EndLinkWait(kPeer, kDevid); }));
    Sync();
  }
  void WorkingConnectionEnds() { Connection({"connecting", "shared", "deleted"}); }
  // Returns once the requests of the tasks that those handling the
  // messages sent before posted have reached the master too.
  void Settle() {
    Sync();
    Sync();
  }

  static std::string Waits(int failures, int64_t ms) {
    return std::string("Connection to device '") + kDevid + "' at Node#" + kPeer + " did not link (" +
           std::to_string(failures) + " in a row): asking again in " + std::to_string(ms) + " ms";
  }

  int cids_ = 1100;
  const char* params_ = kDirectParams;
};

// Each connection that never linked adds to the wait before the next
// request (doubled up to the longest) instead of asking again at once; one
// that had been shared is asked for again at once and starts the waits
// from zero, and so does the node turning reachable.
TEST_F(SessionLinkBackoffTest, ConnectionsThatNeverLinkedAreAskedForAgainAfterGrowingWaits) {
  StartWith(kLongMs, 3 * kLongMs, true);
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait));
  Sync();
  const size_t offered = Attempts();
  ASSERT_EQ(offered, 1u);
  // The waits: 1, 2, 3 (the longest), 3 units.
  const int64_t waits[] = {kLongMs, 2 * kLongMs, 3 * kLongMs, 3 * kLongMs};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    FailedConnection();
    EXPECT_EQ(LoggedCount(Waits(n, waits[n - 1])), 1u);
    EXPECT_EQ(Attempts(), offered);
  }
  EXPECT_TRUE(Logged(std::string("Auto-reconnect of device '") + kDevid + "' at Node#" + kPeer +
                     " will be backed off."));

  // A connection that had been shared ends: asked for at once; the next
  // failure waits the first wait again.
  WorkingConnectionEnds();
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait, offered + 1));
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(1, kLongMs)), 2u);
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(2, 2 * kLongMs)), 2u);

  // The node turns reachable: asked for now, the waits from zero.
  OnSessionLoop([&] { session_->NodesManagerUpdatedNodeVisibility(kPeer, true, false); });
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait, offered + 2));
  EXPECT_TRUE(Logged(std::string("Node#") + kPeer + " is reachable: device '" + kDevid + "' is asked for again now"));
  Sync();
  EXPECT_EQ(Attempts(), offered + 2);
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(1, kLongMs)), 3u);
  const Json::Value request = master_->Messages(alice_.nid, "connect_remote_dev").back();
  EXPECT_EQ(request["devid"], kDevid);
  EXPECT_EQ(request["nid_server"], kPeer);
  EXPECT_EQ(request["restore"], true);
}

// A flaky link: each connection links, is shared and dies before it has
// held. It counts as one that never linked: no request at once, and the
// waits grow (a shared connection does not start them from zero); the
// node's status coming again says nothing of the link: no request.
TEST_F(SessionLinkBackoffTest, ConnectionsThatDieSoonAfterTheyLinkedWaitAsIfTheyNeverLinked) {
  StartWith(kLongMs, 3 * kLongMs, true, kLongMs);
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait));
  Sync();
  const size_t offered = Attempts();
  const std::string atOnce =
      std::string("Auto-reconnect of device '") + kDevid + "' at Node#" + kPeer + " will be scheduled.";
  const size_t scheduled = LoggedCount(atOnce);
  const int64_t waits[] = {kLongMs, 2 * kLongMs, 3 * kLongMs, 3 * kLongMs};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    WorkingConnectionEnds();
    EXPECT_EQ(LoggedCount(Waits(n, waits[n - 1])), 1u);
    EXPECT_EQ(Attempts(), offered);
  }
  EXPECT_EQ(LoggedCount(atOnce), scheduled);
  OnSessionLoop([&] { session_->NodesManagerUpdatedNodeStatus(kPeer, "onl"); });
  Sync();
  EXPECT_EQ(Attempts(), offered);
}

// The wait ends with the next request.
TEST_F(SessionLinkBackoffTest, WaitEndsWithTheNextRequest) {
  StartWith(50, 50, false);
  const size_t offered = Attempts();
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    FailedConnection();
    ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "connect_remote_dev", kWait, offered + n));
    EXPECT_EQ(LoggedCount(Waits(static_cast<int>(n), 50)), 1u);
  }
}

// A device that leaves its node, and one the user disconnects (no longer
// remembered), waits no longer: its next failure starts from the first wait.
TEST_F(SessionLinkBackoffTest, DeviceThatLeavesOrIsDisconnectedWaitsNoLonger) {
  StartWith(kLongMs, 4 * kLongMs, false);
  const size_t offered = Attempts();
  const std::function<void()> ends[] = {
      [&] {
        devices_->Leave(kDevid);
        OfferDevice("off");
      },
      [&] { OnSessionLoop([&] { session_->NodesManagerDisablesDeviceReconnect(kDevid, kPeer); }); },
  };
  size_t round = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(round);
    FailedConnection();
    FailedConnection();
    EXPECT_EQ(LoggedCount(Waits(2, 2 * kLongMs)), round + 1);
    end();
    Sync();
    // Remembered and offered again: the waits start from zero.
    devices_->Wait(kDevid, ParseJson(kDirectParams));
    OfferDevice("onl");
    FailedConnection();
    EXPECT_EQ(LoggedCount(Waits(1, kLongMs)), round + 2);
    ++round;
  }
  EXPECT_EQ(Attempts(), offered);
}

// ---- The sharing node comes back to the master server -------------------------

// Why a device its node offers again would be asked for at once: this
// computer has an external address, its node says it reaches this computer,
// or its connections run through a redirector; or nothing (its request is
// deferred, for ever here, and ended by the test).
struct ReturnCase {
  const char* name;
  bool externalIp;
  const char* params;  // the device's remembered parameters
  bool reached;        // the node says it reaches this computer before it offers the device
  bool atOnce;         // the device offered is asked for at once
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class SessionLinkBackoffReturnTest : public SessionLinkBackoffTest,
                                     public ::testing::WithParamInterface<ReturnCase> {
 protected:
  // The device is offered and asked for once; its connection then fails to
  // link, and it waits.
  void StartWaiting() {
    const ReturnCase& c = GetParam();
    StartWith(kLongMs, 4 * kLongMs, c.externalIp, c.params, c.reached);
    if (!c.atOnce) {
      ASSERT_EQ(Attempts(), 0u);
      ASSERT_TRUE(session_->PostDeferredTask([](SessionImpl& session) { session.DoUnDeferAutoReconnect(kPeer); }));
    }
    Settle();
    ASSERT_EQ(Attempts(), 1u);
    FailedConnection();
    ASSERT_EQ(LoggedCount(Waits(1, kLongMs)), 1u);
  }

  static std::string Reachable() { return std::string("Node#") + kPeer + " is reachable"; }
};

// The sharing computer's master link keeps dropping (it logs in again a
// second later) while the link between the nodes stays cut. Its returns
// say nothing of that link: whatever would ask for a device offered again
// at once, none asks for the device before its wait has run out, none says
// the node is reachable, and the device keeps its count, so its next
// failure waits longer. Once the node, back again, says it reaches this
// computer, the device is asked for once, its waits from zero.
TEST_P(SessionLinkBackoffReturnTest, NodeThatKeepsLeavingTheMasterIsAskedForOnlyAsItsWaitsAllow) {
  ASSERT_NO_FATAL_FAILURE(StartWaiting());
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    AwayAndBack();
    Settle();
    EXPECT_EQ(Attempts(), 1u);
  }
  EXPECT_FALSE(Logged(Reachable()));
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(2, 2 * kLongMs)), 1u);
  EXPECT_EQ(Attempts(), 1u);

  AwayAndBack();
  Settle();
  EXPECT_EQ(Attempts(), 1u);
  NodeReachesUs();
  Settle();
  EXPECT_EQ(Attempts(), 2u);
  EXPECT_TRUE(Logged(Reachable() + ": device '" + kDevid + "' is asked for again now"));
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(1, kLongMs)), 2u);
  EXPECT_EQ(Attempts(), 2u);
}

// The sharing computer goes offline to the master server and comes back
// (its whole network was down). While it is away its devices are not
// reported, yet a device that waits after a connection that never linked
// keeps its wait and count; when that wait ran out while the node was
// away, the device is asked for once as soon as its node is back, whatever
// would have asked for it at once or deferred it.
TEST_P(SessionLinkBackoffReturnTest, DeviceWhoseWaitRanOutWhileItsNodeWasAwayIsAskedForOnItsReturn) {
  ASSERT_NO_FATAL_FAILURE(StartWaiting());
  AwayAndBack([&] {
    EndWait();
    EXPECT_TRUE(Logged(std::string("#reconnect the wait of device '") + kDevid + "' at Node#" + kPeer +
                       " ran out while it is not offered"));
    EXPECT_EQ(Attempts(), 1u);
  });
  Settle();
  EXPECT_EQ(Attempts(), 2u);
  EXPECT_EQ(LoggedCount(std::string("Node#") + kPeer + " offers device '" + kDevid +
                        "' again: its wait ran out while it was not offered, it is asked for now"),
            1u);
  EXPECT_FALSE(Logged(Reachable()));
  // Its count stayed.
  FailedConnection();
  EXPECT_EQ(LoggedCount(Waits(2, 2 * kLongMs)), 1u);
  EXPECT_EQ(Attempts(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    AskedAtOnceOrNot, SessionLinkBackoffReturnTest,
    ::testing::Values(ReturnCase{"NodeNotReachable", false, kDirectParams, false, false},
                      ReturnCase{"ExternalAddress", true, kDirectParams, false, true},
                      ReturnCase{"NodeReachesThisComputer", false, kDirectParams, true, true},
                      ReturnCase{"Redirector", false, R"({"conn_params": {"redid": "r7"}})", false, true}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

// ---- One request for a device at a time ---------------------------------------

// What asks for the waiting device.
enum class AskedBy {
  kNodeReturns,    // its node goes away and comes back, its wait having run out meanwhile
  kReturnAnswers,  // its node goes away and comes back, then a check finds it answering
  kDeferralEnds,   // the deferral of a device whose node was not reachable ends
  kWaitEnds,       // the wait after a connection that never linked ends
  kNodeAnswers,    // a reachability check finds the node answering again
};

struct UnderWayCase {
  const char* name;
  AskedBy first;   // sends the request whose connection is still being set up
  AskedBy second;  // asks for the device while it is
};

void PrintTo(const UnderWayCase& c, std::ostream* os) { *os << c.name; }

// The connection the master server sets up for the first request.
constexpr const char* kUnderWay = "1006";

// Counts the refused requests of each device, as the memory of remembered
// devices does: a refusal is retried after that many units.
class CountingDevices : public WaitingDevices {
 public:
  int GetReconnectAttempts(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_[nid + "/" + devid];
  }
  void CountFailedAttempt(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++attempts_[nid + "/" + devid];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> attempts_;
};

class SessionUnderWayTest : public SessionLinkBackoffTest, public ::testing::WithParamInterface<UnderWayCase> {
 protected:
  void Ask(AskedBy by) {
    switch (by) {
      case AskedBy::kNodeReturns:
        AwayAndBack([&] { EndWait(); });
        break;
      case AskedBy::kReturnAnswers:
        AwayAndBack();
        ASSERT_TRUE(session_->PostDeferredTask([](SessionImpl& session) { session.ResumeBackedOff(kPeer); }));
        break;
      case AskedBy::kDeferralEnds:
        ASSERT_TRUE(session_->PostDeferredTask([](SessionImpl& session) { session.DoUnDeferAutoReconnect(kPeer); }));
        break;
      case AskedBy::kWaitEnds:
        break;  // the first wait is a few ms: it ends by itself
      case AskedBy::kNodeAnswers:
        ASSERT_TRUE(session_->PostDeferredTask([](SessionImpl& session) { session.ResumeBackedOff(kPeer); }));
        break;
    }
  }
};

// The master server sets up a connection for the first request but does
// not answer in time (its paths are slow to come up). Whatever asks for the
// device next sends no second request while that connection is under way:
// a master server that refuses the second as "device_busy" would have the
// device forgotten. Once the connection is shared, the device waits no
// longer, and its node is not checked.
TEST_P(SessionUnderWayTest, NoSecondRequestWhileTheFirstConnectionIsSetUp) {
  const UnderWayCase& c = GetParam();
  SessionImpl::Options options = FastOptions();
  // Only the case that waits for the wait's end has a short one.
  const int64_t backoffMs = c.first == AskedBy::kWaitEnds ? 1 : kLongMs;
  options.auto_reconnect_backoff_ms = backoffMs;
  options.auto_reconnect_backoff_max_ms = backoffMs;
  options.auto_reconnect_check_ms = kNeverMs;
  options.auto_reconnect_held_ms = 0;
  // The session gives up waiting for the first answer at once; no retry of
  // that refusal comes within the test.
  options.auto_reconnect_answer_ms = 1;
  options.auto_reconnect_unit_ms = kNeverMs;
  devices_ = std::make_shared<CountingDevices>();
  StartAlice(options);
  // Shared with the handler, which the fixture removes only at its end.
  auto connecting = std::make_shared<std::promise<void>>();
  auto requests = std::make_shared<size_t>(0);
  const std::string uid = alice_.uid;
  master_->SetRequestHandler("connect_remote_dev", [this, connecting, requests, uid](
                                                       const std::string& nid, const Json::Value& request) {
    if (++*requests > 1) {
      master_->Reply(nid, request, "ACK");
      master_->Reply(nid, request, "device_busy");
      return;
    }
    // The connection's entry comes first, then the acknowledgement; the
    // answer never does.
    master_->Send(nid, ParseJson(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {")") + uid +
                                 R"(": {"conns": {")" + kUnderWay + R"(": {"nid_server": ")" + kPeer +
                                 R"(", "nid_client": ")" + nid + R"(", "devid": ")" + kDevid +
                                 R"(", "link": "direct", "zip": "lz4", "restore": true, "st": "connecting"}}}}}})"));
    master_->Reply(nid, request, "ACK");
    connecting->set_value();
  });
  // Its node is not reachable: the device offered is deferred (for ever
  // here); its connection then fails to link, and the device waits.
  devices_->Wait(kDevid, ParseJson(kDirectParams));
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, false);
  OfferDevice("onl");
  ASSERT_EQ(Attempts(), 0u);
  FailedConnection();

  ASSERT_NO_FATAL_FAILURE(Ask(c.first));
  ASSERT_EQ(connecting->get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Server did not acknowledged 'connect_remote_dev' request: no_answer"));
  Sync();
  ASSERT_EQ(Attempts(), 1u);

  // Each trigger has the deferred loop post the device's request there in
  // turn, which may run after a sync's own task: its decision's line is
  // waited for, and a sync after it brings whatever it sent to the master.
  const std::string underWay = std::string("Connection #") + kUnderWay + " to device '" + kDevid + "' at Node#" +
                               kPeer + " is under way: no other request now";
  const size_t decided = LoggedCount(underWay);
  ASSERT_NO_FATAL_FAILURE(Ask(c.second));
  EXPECT_TRUE(LogCapture::Get().WaitFor(underWay, decided + 1)) << LogTail();
  Sync();
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_TRUE(devices_->Disabled().empty());

  // The connection links and is shared.
  Announce(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"conns": {")") + kUnderWay +
           R"(": {"nid_server": "$PEER", "nid_client": "$NID", "devid": "$DEV", "link": "direct", "zip": "lz4",
           "restore": true, "st": "shared"}}}}}})");
  Sync();
  std::promise<bool> waiting;
  ASSERT_TRUE(session_->PostDeferredTask(
      [&waiting](SessionImpl& session) { waiting.set_value(session.HasWaitingBackoff(kPeer)); }));
  std::future<bool> answer = waiting.get_future();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(Attempts(), 1u);
  master_->SetRequestHandler("connect_remote_dev", nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, SessionUnderWayTest,
    ::testing::Values(UnderWayCase{"DeferralEndsAfterTheNodesReturn", AskedBy::kNodeReturns, AskedBy::kDeferralEnds},
                      UnderWayCase{"NodeAnswersAfterTheWait", AskedBy::kWaitEnds, AskedBy::kNodeAnswers},
                      UnderWayCase{"NodeReturnsAfterTheWait", AskedBy::kWaitEnds, AskedBy::kNodeReturns},
                      UnderWayCase{"NodeAnswersAfterItsReturnAfterTheWait", AskedBy::kWaitEnds,
                                   AskedBy::kReturnAnswers},
                      UnderWayCase{"NodeAnswersAfterTheDeferral", AskedBy::kDeferralEnds, AskedBy::kNodeAnswers}),
    [](const ::testing::TestParamInfo<UnderWayCase>& info) { return std::string(info.param.name); });

// ---- Node reachability --------------------------------------------------------

TEST_F(SessionNodeDelegateTest, ReachabilityIsReportedAsDirectWhenAskedAndPushedToClients) {
  StartAlice();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"name": "peer", "st": "onl"}}}}}})");
  Sync();
  struct Step {
    bool visible;
    bool report;
    const char* direct;  // "direct" of the "inf_nod" the master receives; null: none sent
    const char* line;
  };
  const Step steps[] = {
      {true, true, R"({"300001": true})", "Node#300001 is visible"},
      {false, true, R"({"300001": false})", "Node#300001 is unvisible"},
      {true, false, nullptr, "Node#300001 is visible"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    const size_t reports = master_->Messages(alice_.nid, "inf_nod").size();
    const size_t lines = LoggedCount(step.line);
    const size_t from = client_.Count();
    OnSessionLoop([&] { session_->NodesManagerUpdatedNodeVisibility(kPeer, step.visible, step.report); });
    Sync();
    EXPECT_EQ(LoggedCount(step.line), lines + 1);
    const std::vector<Json::Value> sent = master_->Messages(alice_.nid, "inf_nod");
    if (step.direct == nullptr) {
      EXPECT_EQ(sent.size(), reports);
    } else {
      ASSERT_EQ(sent.size(), reports + 1);
      Json::Value report = sent.back();
      report.removeMember("tag");
      EXPECT_EQ(CompactText(report), CompactText(ParseJson(std::string(R"({"cmd": "inf_nod", "x_node": {"diff": true,
          "node": {"direct": )") + step.direct + "}}}")));
    }
    ASSERT_TRUE(client_.WaitFor(
        [](const Json::Value& m) { return m["cmd"] == "notify_list_devs" && m["nid"] == kPeer; }, 1, from));
  }
}

// ---- Connections and invitations ---------------------------------------------

TEST_F(SessionNodeDelegateTest, ConnectionStatusIsPushedWithTheNodesDevices) {
  StartAlice();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"$UID": {"nodes": {"$PEER": {"name": "peer", "st": "onl",
      "devs": {"$DEV": {"st": "onl", "info": {"name": "W"}}}}}}}}})");
  Sync();
  Barrier();
  const size_t from = client_.Count();
  // A connection the master server deleted that this node never set up:
  // nothing to cancel or close; the clients learn of it.
  OnSessionLoop([&] { session_->NodesManagerUpdatedConnectionStatus("5501", kPeer, kDevid, "deleted", true); });
  Barrier();
  std::vector<Json::Value> statuses = client_.Of("connection_status", from);
  ASSERT_EQ(statuses.size(), 1u);
  statuses[0].removeMember("tag");
  EXPECT_EQ(CompactText(statuses[0]), CompactText(ParseJson(R"({"auto_connect": true, "cmd": "connection_status",
      "id_comp": "300001", "id_connection": "5501", "id_device": "USB/VID_1234&PID_5678&REV_0100&SN_W1",
      "status": "deleted"})")));
  const Json::Value devs = client_.Of("notify_list_devs", from).back()["devs"];
  EXPECT_TRUE(devs.isMember(kDevid));
}

TEST_F(SessionNodeDelegateTest, InvitationRequestsReachTheMasterAndItsAnswersAreLogged) {
  StartAlice();
  OnSessionLoop([&] { session_->SendInviteAdd(kDevid, "bob@example.test"); });
  Json::Value add;
  ASSERT_TRUE(master_->WaitForMessage(alice_.nid, "invite_add", kWait, 1, &add));
  add.removeMember("tag");
  EXPECT_EQ(CompactText(add), CompactText(ParseJson(R"({"cmd": "invite_add", "invite3": {
      "devid": "USB/VID_1234&PID_5678&REV_0100&SN_W1", "nid": ")" + alice_.nid + R"(", "to": "bob@example.test"}})")));

  struct Step {
    const char* invid;
    const char* word;  // the master server's answer
    const char* line;
  };
  const Step steps[] = {
      {"77", "OK", "Invite '77' was automatically accepted"},
      {"78", "no_such_invite", "Invite '78' failed to be accepted: no_such_invite"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    const std::string word = step.word;
    master_->SetRequestHandler("invite_accept", [this, word](const std::string& nid, const Json::Value& request) {
      master_->Reply(nid, request, word);
    });
    const size_t sent = master_->Messages(alice_.nid, "invite_accept").size();
    OnSessionLoop([&] { session_->NodesManagerAcceptsInvite(step.invid); });
    ASSERT_TRUE(LogCapture::Get().WaitFor(step.line, 1, kWait));
    const std::vector<Json::Value> accepts = master_->Messages(alice_.nid, "invite_accept");
    ASSERT_EQ(accepts.size(), sent + 1);
    Json::Value accept = accepts.back();
    accept.removeMember("tag");
    EXPECT_EQ(CompactText(accept),
              CompactText(ParseJson(std::string(R"({"cmd": "invite_accept", "invid": ")") + step.invid + "\"}")));
  }
}

TEST_F(SessionNodeDelegateTest, ReconnectionStopAndNodeDevicesGoToTheAutomaticReconnection) {
  StartAlice();
  OnSessionLoop([&] {
    session_->NodesManagerDisablesDeviceReconnect(kDevid, kPeer);
    session_->NodesManagerUpdatedNodeDevices(kPeer, ParseJson(R"({"nid": "300001", "devs": {"D": {"st": "onl"}}})"));
  });
  EXPECT_EQ(devices_->Disabled(), std::vector<std::string>{std::string(kPeer) + "/" + kDevid});
  EXPECT_TRUE(Logged(std::string("Disabled auto reconnect of device '") + kDevid + "' at node #" + kPeer));
  EXPECT_EQ(CompactText(devices_->NodeDevices(kPeer)), R"({"D":{"st":"onl"}})");
}

// ---- Chat ----------------------------------------------------------------------

TEST_F(SessionNodeDelegateTest, ChatSeesNodeStatusesAndItsPushesReachClients) {
  StartAlice();
  Announce(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {
      "$UID": {"nodes": {"300002": {"st": "onl", "devs": {}}}},
      "$BOBUID": {"email": "bob@example.test", "nodes": {"$PEER": {"st": "onl", "devs": {}},
                  "300003": {"st": "onl", "devs": {"D": {"st": "onl", "info": {"name": "Disk"}}}}},
                  "invites": {"9": {"nid": "300003", "devid": "D", "touid": "$UID", "st": "accepted"}}}}}})");
  Sync();
  struct Case {
    const char* nid;
    const char* status;
  };
  const Case cases[] = {
      {"300002", "onl"},  // own account, without devices
      {kPeer, "del"},     // another account's node without devices
      {"300003", "onl"},  // another account's node with an invited device
      {"399999", ""},     // not in the node table
  };
  for (const Case& c : cases) {
    std::string status = "unset";
    OnSessionLoop([&] { status = session_->ChatWantsNodeStatus(c.nid); });
    EXPECT_EQ(status, c.status) << c.nid;
    EXPECT_TRUE(Logged(std::string("#chat wants status of node #") + c.nid));
  }
  bool active = false;
  OnSessionLoop([&] { active = session_->ChatWantsSessionActive(); });
  EXPECT_TRUE(active);

  const size_t from = client_.Count();
  OnSessionLoop([&] {
    session_->ChatUpdatedStatus(kPeer, "onl");
    session_->ChatReceivedMessage(kPeer, ParseJson(R"({"mid": "m1", "text": "hi"})"));
    session_->ChatUpdatedMessageStatus(kPeer, "onl", ParseJson(R"([{"mid": "m1", "st": "read"}])"));
  });
  ASSERT_TRUE(client_.WaitFor([](const Json::Value& m) { return m.isMember("msg") && m["msg"].isArray(); }, 1, from));
  std::vector<std::string> received;
  for (const char* cmd : {"chat_status", "chat_msg"}) {
    for (Json::Value m : client_.Of(cmd, from)) {
      m.removeMember("tag");
      received.push_back(CompactText(m));
    }
  }
  EXPECT_EQ(received, (std::vector<std::string>{
                          R"({"cmd":"chat_status","nid":"300001","status":"onl"})",
                          R"({"cmd":"chat_status","msg":[{"mid":"m1","st":"read"}],"nid":"300001","status":"onl"})",
                          R"({"cmd":"chat_msg","msg":{"mid":"m1","text":"hi"},"nid":"300001"})"}));
}

TEST_F(SessionNodeDelegateTest, ChatRequestWithoutAMasterLinkIsRefused) {
  alice_ = AddComputer(kAlice);
  PointSettingsAt(ClosedPort(), ClosedPort());  // no master server
  session_ = StartSession(alice_);
  ASSERT_TRUE(session_);
  bool sent = true;
  bool active = true;
  OnSessionLoop([&] {
    sent = session_->ChatRequestsMaster(ParseJson(R"({"cmd": "chat_open", "tag": "c1", "nid": "300001"})"), nullptr,
                                        nullptr, nullptr);
    active = session_->ChatWantsSessionActive();
  });
  EXPECT_FALSE(sent);
  EXPECT_FALSE(active);
  EXPECT_TRUE(Logged("#chat sends 'chat_open {c1}' command to Master Server."));
  EXPECT_TRUE(Logged("#chat There is no connection to Master or we're inactive."));
}

// ---- An invitation deleted under a running connection -------------------------

// C uses S's device over a brokered link; the node table then reports
// invitations of that device changing.
class SessionInviteStatusTest : public SessionConnectTest {};

TEST_F(SessionInviteStatusTest, DeletedInvitationOfThisUserClosesItsConnectionOthersDoNot) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(AskForDevice({"direct"}), "OK");
  std::optional<testbed::Broker::Result> served = broker_->WaitServed(1, std::chrono::seconds(60));
  ASSERT_TRUE(served);
  ASSERT_EQ(served->word, "OK");
  const std::string cid = served->id;
  const std::string devid = record_->GetDevId();
  std::string found;
  ASSERT_TRUE(clientSession_->Connections().FindDeviceConnection(server_.nid, devid, found));
  ASSERT_EQ(found, cid);

  struct Report {
    std::string email;
    std::string status;
  };
  // Another user's invitation deleted, or this user's changed otherwise:
  // the connection stays.
  for (const Report& report : {Report{"dave@example.test", "deleted"}, Report{kEmail, "accepted"}}) {
    clientSession_->GetWorkLoop()->PerformSync([&] {
      clientSession_->NodesManagerUpdatedInviteStatus(server_.nid, devid, report.email, report.status);
    });
    Settle(clientSession_);
    EXPECT_TRUE(clientSession_->Connections().IsConnectionActive(cid)) << report.email << " " << report.status;
  }
  // This user's invitation deleted: its connection to the device ends.
  clientSession_->GetWorkLoop()->PerformSync(
      [&] { clientSession_->NodesManagerUpdatedInviteStatus(server_.nid, devid, kEmail, "deleted"); });
  // Both rows go: C's, and S's once the link ends.
  EXPECT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + cid + " was removed.", 2, kWait));
  EXPECT_EQ(clientSession_->Connections().GetConnectionIds().count(cid), 0u);
}

}  // namespace
}  // namespace nexalis::Testing
