// Two sessions share a simulated device on the master server's word, over
// each link path (fixture: tests/session/SessionConnect.h): C's
// "connect_remote_dev" is answered "OK", the master brokers the link, S
// answers "conn_share" and C "conn_add_remote" with "OK" once their USB
// sides are up, and C's host controller enumerates the device and moves
// bulk data through it. "conn_stop" then ends the connection on both sides:
// each reports "disconnected", removes its row, C's hub goes, the master's
// entry ends "deleted", and the device can be shared again.
#include "tests/session/SessionConnect.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/session/ControlClient.h"
#include "tests/support/CutNetns.h"
#include "tests/support/Eventually.h"
#include "tests/support/HostRecorder.h"
#include "tests/support/HostSteps.h"
#include "tests/support/TestBytes.h"

namespace nexalis::Testing {
namespace {

class SessionSharePathTest : public SessionConnectTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void Enumerate() {
    nuvo::testing::Enumerated read;
    ASSERT_NO_FATAL_FAILURE(nuvo::testing::enumerateDevice(*host_, &read));
    ASSERT_EQ(read.device.size(), 18u);
  }
  // C asks for S's device over `link`, kept or not; the master brokers it
  // over that path, and C's host controller enumerates the device.
  void UseDevice(const std::string& link, bool keepdev, std::string* cid) {
    ASSERT_EQ(AskForDevice({link}, keepdev), "OK");
    std::optional<testbed::Broker::Result> served = broker_->WaitServed(1, std::chrono::seconds(60));
    ASSERT_TRUE(served);
    ASSERT_EQ(served->word, "OK");
    EXPECT_EQ(served->path.substr(0, link.size()), link) << served->path;
    *cid = served->id;
    ASSERT_TRUE(AttachHost(*cid));
    ASSERT_NO_FATAL_FAILURE(Enumerate());
  }
  // Both nodes reported the connection "disconnected".
  void ExpectReportedDisconnected(const std::string& cid) {
    for (const std::string& nid : {client_.nid, server_.nid}) {
      EXPECT_TRUE(master_->WaitFor(
          [&](const testbed::Record& r) {
            return r.direction == testbed::Direction::kIn && r.nodeId == nid && r.cmd == "conn_info" &&
                   r.err.empty() && r.message["cid"].asString() == cid &&
                   r.message["st"].asString() == "disconnected";
          },
          kWait))
          << nid;
    }
  }
  // S gave up its claim on the device with its last connection (for the
  // count-th time).
  void ExpectClaimCleared(size_t count = 1) {
    EXPECT_TRUE(LogCapture::Get().WaitFor("Completely clear ownership of device '" + record_->GetDevId() +
                                              "' because no active connections registered by node #" + server_.nid,
                                          count, kWait));
  }
  // The master server pushed the connection's entry in `state` to the node,
  // and the node's session has handled it.
  void WaitEntry(const std::string& nid, const std::string& cid, const std::string& state) {
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) {
          if (r.direction != testbed::Direction::kOut || r.nodeId != nid || r.cmd != "inf_acc") return false;
          const Json::Value& accs = r.message["x_accs"]["accs"];
          return accs.isObject() && accs[server_.uid]["conns"][cid]["st"] == state;
        },
        kWait))
        << nid << " " << state;
    ASSERT_NO_FATAL_FAILURE(Flush(nid));
  }
  // A stopped connection is gone everywhere: both sessions removed its row
  // and its master information, C's hub left the hub registry, and the
  // master server pushed the entry "deleted" to both nodes and keeps it no
  // more.
  void ExpectEnded(const std::string& cid) {
    EXPECT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + cid + " was removed.", 2, kWait));
    for (const auto& session : {clientSession_, serverSession_}) {
      EXPECT_EQ(session->Connections().GetConnectionIds().count(cid), 0u);
    }
    // The hub leaves the registry before the row is told of the
    // transport's end.
    EXPECT_EQ(nuvo::findHub(static_cast<uint32_t>(std::stoul(cid))), nullptr);
    for (const std::string& nid : {client_.nid, server_.nid}) ASSERT_NO_FATAL_FAILURE(WaitEntry(nid, cid, "deleted"));
    for (const auto& session : {clientSession_, serverSession_}) {
      EXPECT_TRUE(session->Connections().GetMasterInfo(cid).isNull());
    }
    EXPECT_EQ(master_->Connections().count(cid), 0u);
    std::optional<testbed::Broker::Connection> ended = broker_->GetConnection(cid);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, "deleted");
  }
  // A ping to the node and its reply: the session has handled everything
  // the master server sent it before.
  void Flush(const std::string& nid) {
    const std::string tag = "flush" + std::to_string(++flushes_);
    Json::Value ping;
    ping["cmd"] = "ping";
    ping["tag"] = tag;
    ASSERT_TRUE(master_->Send(nid, ping));
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) {
          return r.direction == testbed::Direction::kIn && r.nodeId == nid && r.tag == tag && !r.err.empty();
        },
        kWait));
  }
  // The master server tells C the status of a node of the account, and C
  // has handled it.
  void AnnounceStatus(const std::string& nid, const std::string& status) {
    Json::Value message;
    message["cmd"] = "inf_acc";
    Json::Value& accs = message["x_accs"];
    accs["diff"] = true;
    accs["uid"] = client_.uid;
    accs["accs"][client_.uid]["nodes"][nid]["st"] = status;
    ASSERT_TRUE(master_->Send(client_.nid, message));
    ASSERT_NO_FATAL_FAILURE(Flush(client_.nid));
  }
  // Every keep-device retry queued so far on either session has run: they
  // share one delay, and timers of equal delay run in posting order.
  void RunOutKeepdevRetries() {
    for (const auto& [nid, session] : {std::make_pair(client_.nid, clientSession_),
                                       std::make_pair(server_.nid, serverSession_)}) {
      ASSERT_NO_FATAL_FAILURE(Flush(nid));
      auto ran = std::make_shared<std::promise<void>>();
      ASSERT_NE(session->GetWorkLoop()->PerformAfter(keepdevRetryMs_, [ran] { ran->set_value(); }), 0u);
      ASSERT_EQ(ran->get_future().wait_for(kWait), std::future_status::ready);
    }
  }
  int flushes_ = 0;

  void RoundTrip(size_t size, uint32_t seed) { nuvo::testing::loopbackRoundTrip(*host_, Pattern(size, seed)); }
};

TEST_P(SessionSharePathTest, DeviceIsSharedOnTheMastersWordAndUsedFromTheOtherSession) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  if (GetParam() == "rdp") {
    ASSERT_NO_FATAL_FAILURE(JoinRdp());
  }
  ASSERT_EQ(AskForDevice({GetParam()}), "OK");
  std::optional<testbed::Broker::Result> served = broker_->WaitServed(1, std::chrono::seconds(60));
  ASSERT_TRUE(served);
  ASSERT_EQ(served->word, "OK") << "tried " << served->tried.size() << " paths";
  EXPECT_EQ(served->path.substr(0, GetParam().size()), GetParam());
  const std::string cid = served->id;
  EXPECT_EQ(ReplyWord(server_.nid, "conn_share", cid), "OK");
  EXPECT_EQ(ReplyWord(client_.nid, "conn_add_remote", cid), "OK");

  ASSERT_TRUE(AttachHost(cid));
  ASSERT_NO_FATAL_FAILURE(Enumerate());
  for (uint32_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(4096 + 1000 * i, i));

  // Only one node reports a direct link up; both report the end.
  auto connected = [&](const std::string& nid) {
    size_t count = 0;
    for (const Json::Value& info : master_->Messages(nid, "conn_info")) {
      if (info["cid"].asString() == cid && info["st"].asString() == "connected") ++count;
    }
    return count;
  };
  if (GetParam() == "direct") {
    EXPECT_EQ(connected(client_.nid) + connected(server_.nid), 1u);
  } else {
    EXPECT_EQ(connected(client_.nid), 1u);
    EXPECT_EQ(connected(server_.nid), 1u);
  }

  host_.reset();
  ASSERT_TRUE(broker_->Stop(cid));
  ExpectReportedDisconnected(cid);
  ExpectClaimCleared();
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(cid));

  // Nothing of it stands in the way of sharing the device again.
  ASSERT_EQ(AskForDevice({GetParam()}), "OK");
  served = broker_->WaitServed(2, std::chrono::seconds(60));
  ASSERT_TRUE(served);
  ASSERT_EQ(served->word, "OK") << "tried " << served->tried.size() << " paths";
  const std::string again = served->id;
  EXPECT_NE(again, cid);
  ASSERT_TRUE(AttachHost(again));
  ASSERT_NO_FATAL_FAILURE(Enumerate());
  ASSERT_NO_FATAL_FAILURE(RoundTrip(4096, 9));
  host_.reset();
  ASSERT_TRUE(broker_->Stop(again));
  ExpectReportedDisconnected(again);
  ExpectClaimCleared(2);
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(again));
}

// The sharing side's disconnect time-out reaches the using side with the
// device's description, and the using side applies it as the connection's
// idle limit.
TEST_F(SessionSharePathTest, UsingSideAppliesTheDevicesIdleTimeOut) {
  constexpr int kSeconds = 900;  // never waited out: only passed on
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string devid = record_->GetDevId();
  bool changed = false;
  ASSERT_TRUE(serverSession_->GetWorkLoop()->PerformSync(
      [&] { changed = serverSession_->ControlUpdatesDisconnectTimeout(devid, kSeconds); }));
  ASSERT_TRUE(changed);
  // C has the new description before it asks for the device.
  ASSERT_TRUE(master_->WaitFor(
      [&](const testbed::Record& r) {
        if (r.direction != testbed::Direction::kOut || r.nodeId != client_.nid || r.cmd != "inf_acc") return false;
        const Json::Value& device = r.message["x_accs"]["accs"][server_.uid]["nodes"][server_.nid]["devs"][devid];
        const Json::Value& timeout = device["info"]["timeout"];
        return timeout.isIntegral() && timeout.asInt() == kSeconds;
      },
      kWait));
  ASSERT_NO_FATAL_FAILURE(Flush(client_.nid));
  EXPECT_EQ(clientSession_->Nodes().GetIdleTimeoutForDevice(server_.nid, devid), kSeconds);

  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", false, &cid));
  EXPECT_EQ(ReplyWord(client_.nid, "conn_add_remote", cid), "OK");
  EXPECT_TRUE(Logged("Timeout " + std::to_string(kSeconds) + " seconds for device " + devid + " @ node #" +
                     server_.nid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));
  Json::Value stats;
  bool known = false;
  ASSERT_TRUE(clientSession_->GetWorkLoop()->PerformSync(
      [&] { known = clientSession_->ControlWantsConnectionStats(cid, stats); }));
  ASSERT_TRUE(known);
  EXPECT_EQ(stats["idle_timeout"]["seconds"].asInt(), kSeconds);
  host_.reset();
  ASSERT_TRUE(broker_->Stop(cid));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(cid));
}

// Keep-device: the relay cuts the link; both sessions ask for
// "reconnect_dev", the master brokers a channel used as the connection's new
// link, and the device goes on working.
TEST_F(SessionSharePathTest, KeptDeviceSurvivesACutLink) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", true, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));
  relay_->CutPipes();
  ASSERT_TRUE(broker_->WaitReconnected(cid, 1, std::chrono::seconds(40)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("P2P: Connection #" + cid + " updated with new transport.", 2, kWait));
  for (const std::string& nid : {client_.nid, server_.nid}) {
    Json::Value request;
    EXPECT_TRUE(master_->WaitForMessage(nid, "reconnect_dev", kWait, 1, &request)) << nid;
    EXPECT_EQ(request["cid"].asString(), cid);
  }
  for (uint32_t i = 2; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, i));
}

// Without keep-device a cut link ends the connection on both sides: each
// reports it "disconnected", the master server ends it, the entry ends
// "deleted" on both nodes, and the device can be asked for again.
TEST_F(SessionSharePathTest, CutLinkWithoutKeepDeviceEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", false, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));
  host_.reset();
  relay_->CutPipes();
  ExpectReportedDisconnected(cid);
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(cid));
  ExpectClaimCleared();
  EXPECT_EQ(broker_->ReconnectRequests(cid), 0u);

  ASSERT_EQ(AskForDevice({"redirector"}), "OK");
  std::optional<testbed::Broker::Result> again = broker_->WaitServed(2, std::chrono::seconds(60));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->word, "OK");
  ASSERT_TRUE(AttachHost(again->id));
  ASSERT_NO_FATAL_FAILURE(Enumerate());
  host_.reset();
  ASSERT_TRUE(broker_->Stop(again->id));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(again->id));
}

// A control client's "connect_remote_dev" with "restore": the master server
// answers it before it has brokered the connection, and C remembers the
// device for automatic reconnection once the connection is shared.
TEST_F(SessionSharePathTest, RestoreRequestRemembersTheDeviceOnceShared) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string devid = record_->GetDevId();
  // C's node table knows S's device, as a client that picked it does.
  ASSERT_TRUE(Eventually([&] {
    Json::Value device;
    return clientSession_->Nodes().GetDeviceInfo(server_.nid, devid, device);
  }));
  SessionControlClient gui;
  ASSERT_TRUE(clientSession_->AddControlClient(gui.DaemonEnd()));
  Json::Value command;
  command["cmd"] = "connect_remote_dev";
  command["tag"] = "gui-restore";
  command["devid"] = devid;
  command["nid_client"] = client_.nid;
  command["nid_server"] = server_.nid;
  command["zip"] = "lz4";
  command["restore"] = true;
  command["link"].append("redirector");
  const Json::Value reply = gui.Ask(command);
  ASSERT_EQ(reply["err"].asString(), "OK") << reply;
  std::optional<testbed::Broker::Result> served = broker_->WaitServed(1, std::chrono::seconds(60));
  ASSERT_TRUE(served);
  ASSERT_EQ(served->word, "OK");
  const std::string cid = served->id;
  ASSERT_NO_FATAL_FAILURE(WaitEntry(client_.nid, cid, "shared"));
  Json::Value pending;
  client_.user->PendingConnection_GetAll(pending);
  ASSERT_TRUE(pending[server_.nid].isObject()) << pending;
  EXPECT_EQ(pending[server_.nid][devid]["conn_params"]["zip"].asString(), "lz4") << pending;
  EXPECT_FALSE(Logged("There is no connection established with device '" + devid + "'"));
  // Control clients see the remembered, connected device as S offers it,
  // with its connection.
  Json::Value node;
  bool known = false;
  ASSERT_TRUE(clientSession_->GetWorkLoop()->PerformSync(
      [&] { known = clientSession_->ControlWantsNodeInfo(server_.nid, node); }));
  ASSERT_TRUE(known);
  const Json::Value& device = node["devs"][devid];
  EXPECT_EQ(device["st"].asString(), "onl") << node;
  ASSERT_EQ(device["conns"].size(), 1u) << node;
  EXPECT_EQ(device["conns"][0]["cid"].asString(), cid) << node;

  ASSERT_TRUE(AttachHost(cid));
  ASSERT_NO_FATAL_FAILURE(Enumerate());
  host_.reset();
  ASSERT_TRUE(broker_->Stop(cid));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(cid));
}

// The remote-desktop session ends under a connection over it: both sides
// end the connection and report it "disconnected", each session reports
// its RDP channel gone, and the host hears of both RDP connections.
TEST_F(SessionSharePathTest, CutRdpSessionEndsTheConnectionOnBothSides) {
  auto host = std::make_shared<HostRecorder>();
  Session::Host::Set(host);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(JoinRdp(true));
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("rdp", false, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(8192, 3));
  EXPECT_GT(rdpEnd_->IrpBytes(), 8192u);  // the device's bytes crossed the RDP session

  host_.reset();
  rdpEnd_->Cut();
  ExpectReportedDisconnected(cid);
  EXPECT_TRUE(WaitRdpReport(client_.nid, server_.nid, ""));
  EXPECT_TRUE(WaitRdpReport(server_.nid, client_.nid, ""));
  EXPECT_TRUE(host->WaitDisconnected(kClientRdpNumber, 1, kWait));
  EXPECT_TRUE(host->WaitDisconnected(kServerRdpNumber, 1, kWait));
  ExpectClaimCleared();
  // Nothing is left to find for a new channel.
  EXPECT_FALSE(serverSession_->DeviceConnectorWantsRdpConnection(client_.nid, std::to_string(kRdpChannel)));
  EXPECT_FALSE(clientSession_->DeviceConnectorWantsRdpConnection(server_.nid, std::to_string(kRdpChannel)));
}

// Keep-device with the peer online: C's first "reconnect_dev" is refused as
// a failed channel, and C asks again a retry delay later because its node
// table shows S online. Reconnections are held until C's second request is
// in, so S's request alone cannot end the wait first.
TEST_F(SessionSharePathTest, RefusedReconnectIsAskedAgainWhileThePeerIsOnline) {
  // No keep-device retries after activation or a node coming online.
  keepdevRetryMs_ = 600000;
  keepdevReconnectRetryMs_ = 100;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", true, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));

  testbed::MasterServer::ReplyRule refuse;
  refuse.action = testbed::MasterServer::ReplyRule::Action::kError;
  refuse.error = "tcp_error";
  refuse.uses = 1;
  master_->SetReplyRule("reconnect_dev", refuse, client_.nid);
  broker_->HoldReconnections(true);
  relay_->CutPipes();
  ASSERT_TRUE(master_->WaitForMessage(client_.nid, "reconnect_dev", kWait, 2));
  broker_->HoldReconnections(false);
  ASSERT_TRUE(broker_->WaitReconnected(cid, 1, std::chrono::seconds(40)));

  const std::vector<Json::Value> asked = master_->Messages(client_.nid, "reconnect_dev");
  ASSERT_EQ(asked.size(), 2u);
  for (const Json::Value& request : asked) EXPECT_EQ(request["cid"].asString(), cid);
  EXPECT_TRUE(Logged("Connection " + cid + ": Reconnect error: tcp_error"));
  EXPECT_TRUE(Logged("Try to reconnect connection " + cid + " again."));
  EXPECT_EQ(master_->Messages(server_.nid, "reconnect_dev").size(), 1u);
  EXPECT_TRUE(LogCapture::Get().WaitFor("P2P: Connection #" + cid + " updated with new transport.", 2, kWait));
  for (uint32_t i = 2; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, i));
}

// Keep-device with the peer offline: the master server tells C that S went
// offline and refuses C's "reconnect_dev" with "node_offline" (S's own
// request is held), and C does not ask again while its node table shows S
// offline. When the master server reports S online again, C asks again (the
// retry after a node comes online) and the device goes on working.
TEST_F(SessionSharePathTest, RefusedReconnectWaitsUntilThePeerIsOnlineAgain) {
  keepdevRetryMs_ = 200;
  keepdevReconnectRetryMs_ = 100;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", true, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));
  // The keep-device retries that the logins' status reports queued have
  // run (nothing waited for a reconnect then).
  ASSERT_NO_FATAL_FAILURE(RunOutKeepdevRetries());

  const std::string& peer = server_.nid;
  ASSERT_NO_FATAL_FAILURE(AnnounceStatus(peer, "off"));
  testbed::MasterServer::ReplyRule refuse;
  refuse.action = testbed::MasterServer::ReplyRule::Action::kError;
  refuse.error = "node_offline";
  refuse.uses = 1;
  master_->SetReplyRule("reconnect_dev", refuse, client_.nid);
  broker_->HoldReconnections(true);
  relay_->CutPipes();
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connection " + cid + " with node " + peer + ": node is not online (off)", 1,
                                        kWait));
  EXPECT_TRUE(Logged("Connection " + cid + ": Reconnect error: node_offline"));
  EXPECT_EQ(master_->Messages(client_.nid, "reconnect_dev").size(), 1u);

  // S is online again: C asks again, and the held reconnection goes ahead.
  const std::string retry = "collecting connections related to node " + peer + " waiting for reconnect";
  const size_t retries = LoggedCount(retry);
  ASSERT_NO_FATAL_FAILURE(AnnounceStatus(peer, "onl"));
  ASSERT_TRUE(master_->WaitForMessage(client_.nid, "reconnect_dev", kWait, 2));
  EXPECT_EQ(LoggedCount(retry), retries + 1);
  broker_->HoldReconnections(false);
  ASSERT_TRUE(broker_->WaitReconnected(cid, 1, std::chrono::seconds(40)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("P2P: Connection #" + cid + " updated with new transport.", 2, kWait));
  for (uint32_t i = 2; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, i));
  EXPECT_EQ(master_->Messages(client_.nid, "reconnect_dev").size(), 2u);
}

// "conn_stop" of a kept connection whose link is cut and not yet replaced:
// the sharing side closes at once (its delayed close is set far beyond the
// test), and a reason other than "disconnect" leaves automatic
// reconnection on.
TEST_F(SessionSharePathTest, StopWhileTheLinkIsAwaitedClosesTheSharingSideAtOnce) {
  connStopCloseMs_ = 600000;
  keepdevRetryMs_ = 600000;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("redirector", true, &cid));

  broker_->HoldReconnections(true);
  relay_->CutPipes();
  // S asks for a new link: its transport waits for one.
  ASSERT_TRUE(master_->WaitForMessage(server_.nid, "reconnect_dev", kWait));
  host_.reset();
  EXPECT_TRUE(broker_->Stop(cid, "timeout"));
  broker_->HoldReconnections(false);
  EXPECT_FALSE(Logged("Disable auto-reconnect to device"));
  ExpectClaimCleared();
}

// A kept device over the UDP path while every datagram is dropped for
// longer than the dead-link bound of the path's UDT link. The whole fixture
// (master server, relay, probe, both sessions) runs in a network namespace
// of the test's own, on its loopback, where an nftables rule drops every
// UDP datagram (the TCP master links go on). Both sessions notice the dead
// link and ask for "reconnect_dev"; the master server's reconnection over
// UDP fails while the cut lasts, and each session asks again a retry period
// later, as often as it takes. Once the rule is gone a retry brings the
// device back on the same connection. Transfers run on a thread of their
// own all along: the one under way at the cut is held through it and
// completes after the return (its parcels are resent on the new link), and
// every byte reaches the device once; none fails, is lost or is left
// waiting. Skipped where namespaces cannot be made (they need root).
class SessionUdpCutTest : public SessionSharePathTest {
 protected:
  static constexpr int kDeadLinkMs = 4000;  // an idle link's reads ping the peer every quarter of it
  static constexpr int64_t kRetryMs = 300;
  // A transfer's completion: well beyond the cut, which lasts a dead-link
  // bound and a few failed reconnections.
  static constexpr auto kTransferBound = std::chrono::seconds(120);

  void SetUp() override {
    std::string why;
    if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << "network namespaces cannot be made here (" << why << ")";
    ns_ = std::make_unique<CutNetns>("uc");
    ASSERT_TRUE(ns_->ready());
    udtDeadLinkMs_ = kDeadLinkMs;
    keepdevReconnectRetryMs_ = kRetryMs;
    // Threads started from here on inherit the namespace.
    ASSERT_TRUE(ns_->RunInside([this] { SessionSharePathTest::SetUp(); })) << "cannot enter " << ns_->name();
  }
  void TearDown() override {
    if (!ns_) return;
    ns_->Run([this] { SessionSharePathTest::TearDown(); });
    ns_.reset();
  }
  bool Nft(const std::string& command) { return ns_->Nft(command); }

  // Round trips through the loopback device on a thread of their own, each
  // transfer waited for up to kTransferBound; the outcome of each step is
  // kept.
  class Traffic {
   public:
    explicit Traffic(nuvo::testing::HostController& host) : thread_([this, &host] { Run(host); }) {}
    ~Traffic() { Stop(); }
    bool WaitDone(uint32_t count, std::chrono::milliseconds limit) {
      std::unique_lock<std::mutex> lock(mutex_);
      return progressed_.wait_for(lock, limit, [&] { return done_ >= count || !failures_.empty(); });
    }
    uint32_t Done() {
      std::lock_guard<std::mutex> lock(mutex_);
      return done_;
    }
    uint64_t Bytes() {  // moved through the device by the round trips done
      std::lock_guard<std::mutex> lock(mutex_);
      return bytes_;
    }
    std::vector<std::string> Failures() {
      std::lock_guard<std::mutex> lock(mutex_);
      return failures_;
    }
    void Stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    void Run(nuvo::testing::HostController& host) {
      auto transfer = [&host](bool in, uint32_t length, std::span<const uint8_t> data) {
        const uint8_t endpoint = in ? usbsim::BulkLoopback::kBulkIn : usbsim::BulkLoopback::kBulkOut;
        return host.finish(host.submit(nuvo::makeDataMessage(host.nextContext(), host.deviceId(),
                                                             nuvo::pipeWord(nuvo::kTransferBulk, endpoint, in),
                                                             length, data)),
                           false, kTransferBound);
      };
      for (uint32_t i = 0; !stop_; ++i) {
        const std::vector<uint8_t> data = Pattern(64 + (i * 4099) % 20000, 1000 + i);
        const uint32_t length = static_cast<uint32_t>(data.size());
        std::string failure;
        nuvo::testing::Completed out = transfer(false, length, data);
        if (!out.arrived || out->status != 0) {
          failure = "OUT " + std::to_string(i) + (out.arrived ? " status " + std::to_string(out->status) : " hangs");
        } else {
          nuvo::testing::Completed in = transfer(true, length, {});
          if (!in.arrived || in->status != 0) {
            failure = "IN " + std::to_string(i) + (in.arrived ? " status " + std::to_string(in->status) : " hangs");
          } else if (BytesOf(in->data) != data) {
            failure = "IN " + std::to_string(i) + " brought other bytes";
          }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure.empty()) {
          failures_.push_back(failure);
          progressed_.notify_all();
          return;
        }
        ++done_;
        bytes_ += length;
        progressed_.notify_all();
      }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable progressed_;
    uint32_t done_ = 0;
    uint64_t bytes_ = 0;
    std::vector<std::string> failures_;
    std::thread thread_;  // last: it runs on the members above
  };

  std::unique_ptr<CutNetns> ns_;
};

TEST_F(SessionUdpCutTest, KeptDeviceComesBackAfterACutLongerThanTheDeadLinkBound) {
  // The sessions make their threads, and so their sockets, in the namespace.
  ASSERT_TRUE(ns_->RunInside([this] { StartBoth(); }));
  ASSERT_FALSE(HasFatalFailure());
  std::string cid;
  ASSERT_NO_FATAL_FAILURE(UseDevice("udp", true, &cid));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));

  Traffic traffic(*host_);
  ASSERT_TRUE(traffic.WaitDone(2, kWait));
  ASSERT_TRUE(Nft("add rule inet cut out meta l4proto udp drop"));
  const uint32_t atCut = traffic.Done();
  const auto cut = std::chrono::steady_clock::now();
  // Both sessions noticed the dead link and asked for "reconnect_dev".
  for (const std::string& nid : {client_.nid, server_.nid}) {
    EXPECT_TRUE(master_->WaitForMessage(nid, "reconnect_dev", kWait)) << nid;
  }
  // The using side asks again a retry period after each refusal: twice
  // refused while the cut lasts, it has asked a third time.
  auto refusal = [&](int64_t after) {
    return [&, after](const testbed::Record& r) {
      return r.direction == testbed::Direction::kOut && r.nodeId == client_.nid && r.cmd == "reconnect_dev" &&
             r.err == "tcp_error" && r.timeMs > after;
    };
  };
  auto request = [&](int64_t after) {
    return [&, after](const testbed::Record& r) {
      return r.direction == testbed::Direction::kIn && r.nodeId == client_.nid && r.cmd == "reconnect_dev" &&
             r.timeMs > after;
    };
  };
  testbed::Record last;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(master_->WaitFor(refusal(last.timeMs), kTransferBound, 0, &last)) << "refusal " << round;
    ASSERT_TRUE(master_->WaitFor(request(last.timeMs), kWait, 0, &last)) << "request after refusal " << round;
  }
  EXPECT_TRUE(Logged("Connection " + cid + ": Reconnect error: tcp_error"));
  EXPECT_EQ(broker_->GetConnection(cid)->reconnects, 0);
  // The round trip under way when the cut came is held (one more may have
  // had its answer on the way already).
  const uint32_t beforeLift = traffic.Done();
  EXPECT_LE(beforeLift, atCut + 1);
  RecordProperty("cut_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - cut)
                                                .count()));
  RecordProperty("client_reconnect_requests",
                 static_cast<int>(master_->Messages(client_.nid, "reconnect_dev").size()));

  ASSERT_TRUE(Nft("flush chain inet cut out"));
  ASSERT_TRUE(broker_->WaitReconnected(cid, 1, std::chrono::seconds(60)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("P2P: Connection #" + cid + " updated with new transport.", 2, kWait));
  const bool resumed = traffic.WaitDone(beforeLift + 3, kTransferBound);
  traffic.Stop();
  EXPECT_TRUE(traffic.Failures().empty()) << ::testing::PrintToString(traffic.Failures());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(broker_->GetConnection(cid)->state, "shared");
  for (const auto& session : {clientSession_, serverSession_}) {
    EXPECT_TRUE(session->Connections().IsConnectionActive(cid));
    EXPECT_FALSE(session->Connections().IsWaitingReconnect(cid));
  }
  ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, 7));
  // Every byte reached the device once, the ones in flight at the cut too.
  EXPECT_EQ(device_->BytesReceived(), 2048 + traffic.Bytes() + 3000);
  EXPECT_EQ(device_->BytesSent(), 2048 + traffic.Bytes() + 3000);
  host_.reset();
  ASSERT_TRUE(broker_->Stop(cid));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(cid));
}

// The master server's "conns" entries reach each session as the
// connection's master information: the one it holds after the master
// server pushed `state` for the connection and the session handled it.
class SessionMasterLossTest : public SessionSharePathTest {
 protected:
  std::shared_ptr<SessionImpl> SessionOf(const std::string& nid) {
    return nid == client_.nid ? clientSession_ : serverSession_;
  }
  std::string MasterState(const std::string& nid, const std::string& cid) {
    return SessionOf(nid)->Connections().GetMasterInfo(cid)["st"].asString();
  }

  // A running connection over the relay, its entry "shared" on both sides.
  std::string StartShared(bool keepdev) {
    std::string cid;
    [&] {
      ASSERT_NO_FATAL_FAILURE(StartBoth());
      ASSERT_EQ(AskForDevice({"redirector"}, keepdev), "OK");
      std::optional<testbed::Broker::Result> served = broker_->WaitServed(1, std::chrono::seconds(60));
      ASSERT_TRUE(served);
      ASSERT_EQ(served->word, "OK");
      cid = served->id;
      for (const std::string& nid : {client_.nid, server_.nid}) {
        ASSERT_NO_FATAL_FAILURE(WaitEntry(nid, cid, "shared"));
        EXPECT_EQ(MasterState(nid, cid), "shared") << nid;
      }
      ASSERT_TRUE(AttachHost(cid));
      ASSERT_NO_FATAL_FAILURE(Enumerate());
      ASSERT_NO_FATAL_FAILURE(RoundTrip(2048, 1));
    }();
    return cid;
  }

  // One side loses its master link, the device is used while that side is
  // offline, and the side logs in again: the connection runs on, its
  // login lists it, and the master server keeps it.
  enum class Side { kSharing, kUsing };
  void LoseMasterLink(Side side, bool keepdev) {
    const std::string cid = StartShared(keepdev);
    ASSERT_FALSE(cid.empty());
    const std::string nid = side == Side::kSharing ? server_.nid : client_.nid;
    const std::string other = side == Side::kSharing ? client_.nid : server_.nid;
    const size_t deactivated = LoggedCount("Session '" + std::string(kEmail) + "' deactivated.");
    master_->SetRefuseTls(true);
    ASSERT_TRUE(master_->DropLink(nid));
    ASSERT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kEmail) + "' deactivated.", deactivated + 1,
                                          kWait));
    for (uint32_t i = 2; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, i));

    const size_t from = master_->RecordCount();
    master_->SetRefuseTls(false);
    ASSERT_TRUE(master_->WaitForLogin(nid, kWait, 2));
    testbed::Record login;
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) { return r.kind == testbed::Record::Kind::kLogin && r.nodeId == nid; }, kWait,
        from, &login));
    // The login carries the session's copy of the entry.
    const Json::Value& listed = login.message["x_node"]["conns"][cid];
    EXPECT_EQ(listed["st"].asString(), "shared");
    EXPECT_EQ(listed["nid_server"].asString(), server_.nid);
    EXPECT_EQ(listed["nid_client"].asString(), client_.nid);
    EXPECT_EQ(listed["devid"].asString(), record_->GetDevId());
    EXPECT_EQ(listed["link"].asString(), "redirector");
    EXPECT_EQ(listed["redid"].asString(), "1");
    EXPECT_EQ(listed["zip"].asString(), "lz4");
    EXPECT_EQ(listed["keepdev"].asBool(), keepdev);
    // The reply's account data holds the connection, and the session takes
    // it as its master information again.
    testbed::Record reply;
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) {
          return r.direction == testbed::Direction::kOut && r.nodeId == nid && r.cmd == "login" && r.err == "OK";
        },
        kWait, from, &reply));
    const Json::Value& entry = reply.message["x_accs"]["accs"][server_.uid]["conns"][cid];
    EXPECT_EQ(entry["st"].asString(), "shared");
    EXPECT_EQ(entry["uid_client"].asString(), client_.uid);
    EXPECT_EQ(entry["restore"], Json::Value(false));
    ASSERT_NO_FATAL_FAILURE(Flush(nid));
    EXPECT_EQ(MasterState(nid, cid), "shared");

    std::optional<testbed::Broker::Connection> kept = broker_->GetConnection(cid);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state, "shared");
    EXPECT_EQ(master_->Connections().count(cid), 1u);
    EXPECT_FALSE(Logged("incomplete connection #" + cid + " is closing"));
    for (const std::string& node : {nid, other}) {
      EXPECT_TRUE(master_->Messages(node, "conn_stop", testbed::Direction::kOut).empty()) << node;
    }
    for (uint32_t i = 4; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, i));
    EXPECT_EQ(SessionOf(nid)->Connections().GetLiveConnectionIds().count(cid), 1u);
    EXPECT_EQ(SessionOf(other)->Connections().GetLiveConnectionIds().count(cid), 1u);
  }

  void ExpectOfflineView(bool keepdev) {
    const std::string cid = StartShared(keepdev);
    ASSERT_FALSE(cid.empty());
    const size_t deactivated = LoggedCount("Session '" + std::string(kEmail) + "' deactivated.");
    master_->SetRefuseTls(true);
    ASSERT_TRUE(master_->DropLink(client_.nid));
    ASSERT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kEmail) + "' deactivated.", deactivated + 1,
                                          kWait));
    Json::Value node;
    bool known = false;
    ASSERT_TRUE(clientSession_->GetWorkLoop()->PerformSync(
        [&] { known = clientSession_->ControlWantsNodeInfo(server_.nid, node); }));
    ASSERT_TRUE(known);
    EXPECT_EQ(node["st"], "off");
    const Json::Value& device = node["devs"][record_->GetDevId()];
    if (keepdev) {
      ASSERT_TRUE(device.isObject());
      ASSERT_EQ(device["conns"].size(), 1u);
      EXPECT_EQ(device["conns"][0]["cid"], cid);
    } else {
      EXPECT_TRUE(device.isNull());
    }
    EXPECT_EQ(clientSession_->Connections().GetLiveConnectionIds().count(cid), 1u);
    ASSERT_NO_FATAL_FAILURE(RoundTrip(3000, 2));
  }
};

TEST_F(SessionMasterLossTest, KeptConnectionSurvivesTheSharingSidesLostMasterLink) {
  LoseMasterLink(Side::kSharing, true);
}

TEST_F(SessionMasterLossTest, KeptConnectionSurvivesTheUsingSidesLostMasterLink) {
  LoseMasterLink(Side::kUsing, true);
}

// A running connection without keep-device is "shared" too, and survives
// as well: what decides is the entry's state, not the keep-device mark.
TEST_F(SessionMasterLossTest, SharedConnectionWithoutKeepDeviceSurvivesALostMasterLink) {
  LoseMasterLink(Side::kSharing, false);
}

// While the using side has no master server, its node table keeps the
// served device only when its connection can outlive the lost link (the
// transport reconnects): control clients see it under the offline node
// with its connection; otherwise the device is gone from the node, while
// the connection runs on either way.
TEST_F(SessionMasterLossTest, UsingSideShowsTheDeviceOfAKeptConnectionWhileOffline) {
  ExpectOfflineView(true);
}

TEST_F(SessionMasterLossTest, UsingSideDropsTheDeviceOfAConnectionThatCannotReconnectWhileOffline) {
  ExpectOfflineView(false);
}

// A connection whose link stands but whose devices were never started is
// "sharing" in the master server's entry: the sharing side closes it when
// its master link goes.
TEST_F(SessionMasterLossTest, ConnectionNotYetSharedIsClosedOnALostMasterLink) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  testbed::Broker::ConnectRequest request;
  request.client = client_.nid;
  request.server = server_.nid;
  request.devid = record_->GetDevId();
  request.paths = {"redirector"};
  request.startDevices = false;
  const testbed::Broker::Result result = broker_->Connect(request);
  ASSERT_EQ(result.word, "OK");
  const std::string cid = result.id;
  for (const std::string& nid : {client_.nid, server_.nid}) {
    ASSERT_NO_FATAL_FAILURE(WaitEntry(nid, cid, "sharing"));
    EXPECT_EQ(MasterState(nid, cid), "sharing") << nid;
  }
  EXPECT_EQ(serverSession_->Connections().GetLiveConnectionIds().count(cid), 1u);

  ASSERT_TRUE(master_->DropLink(server_.nid));
  EXPECT_TRUE(LogCapture::Get().WaitFor("incomplete connection #" + cid + " is closing", 1, kWait));
  EXPECT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + cid + " was removed.", 1, kWait));
  EXPECT_EQ(serverSession_->Connections().GetConnectionIds().count(cid), 0u);
}

// The sharing computer restarts: its new session's login lists no
// connection, so the master server ends the connection on the other node
// ("conn_stop" "peer_disconnected"), then pushes it "deleted" and forgets it.
// Nobody reports the connection's end before: S loses its master link
// before it stops, and C's kept connection waits for a new link.
TEST_F(SessionMasterLossTest, LoginWithoutTheConnectionEndsItOnTheOtherNode) {
  const std::string cid = StartShared(true);
  ASSERT_FALSE(cid.empty());
  host_.reset();
  const size_t deactivated = LoggedCount("Session '" + std::string(kEmail) + "' deactivated.");
  master_->SetRefuseTls(true);
  ASSERT_TRUE(master_->DropLink(server_.nid));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kEmail) + "' deactivated.", deactivated + 1,
                                        kWait));
  serverSession_->Terminate();
  master_->SetRefuseTls(false);
  serverSession_ = StartSession(server_, ConnectOptions());
  ASSERT_TRUE(serverSession_);
  ASSERT_TRUE(master_->WaitForLogin(server_.nid, kWait, 2));

  Json::Value stop;
  ASSERT_TRUE(master_->WaitForMessage(client_.nid, "conn_stop", kWait, 1, &stop, testbed::Direction::kOut));
  EXPECT_EQ(stop["cid"].asString(), cid);
  EXPECT_EQ(stop["reason"].asString(), "peer_disconnected");
  EXPECT_TRUE(master_->Messages(server_.nid, "conn_stop", testbed::Direction::kOut).empty());
  ASSERT_NO_FATAL_FAILURE(WaitEntry(client_.nid, cid, "deleted"));
  EXPECT_EQ(master_->Connections().count(cid), 0u);
  std::optional<testbed::Broker::Connection> ended = broker_->GetConnection(cid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "deleted");
  // C's row goes once its transport, still waiting for a new link, ended
  // (S's old session removed its own row before).
  EXPECT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + cid + " was removed.", 2, kWait));
  EXPECT_TRUE(clientSession_->Connections().GetMasterInfo(cid).isNull());
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionSharePathTest, ::testing::Values("direct", "redirector", "udp", "rdp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace nexalis::Testing
