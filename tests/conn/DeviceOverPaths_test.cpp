// One simulated device used across every link path, brokered by the test
// master server between two computers (fixture: tests/conn/Brokered.h),
// with the real parcel transports and hubs in both connection tables:
//
//   S: usbsim bulk loopback device on bus port 1 -> its device record ->
//      conn_share -> parcel transport (server) -> hub -> server translator
//   link: the brokered path (direct TLS, relay TLS, UDP/UDT, RDP channel)
//   C: conn_add_remote -> parcel transport (client) -> hub -> client
//      translator -> driver bridge double (virtual device made at once) ->
//      the test's host controller double
//
// A cut link with keep-device on: both rows ask for "reconnect_dev", show
// "reconnecting", and take the brokered channel's link; every transfer
// reaches the device exactly once. A link that blackholes instead (no reset,
// no answer) is noticed within the dead-link bound and recovers the same way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/netns/Netns.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/conn/Brokered.h"
#include "tests/support/CutNetns.h"
#include "tests/support/HostSteps.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/TestBytes.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using nuvo::testing::HostController;

constexpr uint8_t kPort = 1;
constexpr auto kBound = std::chrono::seconds(40);

class DeviceOverPathsTest : public BrokeredTest {
 protected:
  void SetUp() override {
    bus_ = usbsim::Bus::Create();
    device_ = usbsim::BulkLoopback::Create();
    ASSERT_TRUE(bus_->Plug(kPort, device_));
    record_ = usbsim::SharedDevice::Create(bus_, kPort);
    BrokeredTest::SetUp();
    if (HasFatalFailure()) return;
    server_->AddDevice(record_->GetDevId(), record_);
  }
  void TearDown() override {
    host_.reset();
    BrokeredTest::TearDown();
    EXPECT_FALSE(USB::NuvoLinkHub::Find(record_->GetDevId()));
  }

  Session::DeviceConnections::Options TableOptions(const std::string&) override {
    Session::DeviceConnections::Options options;
    options.makeTransport = [this](uint32_t number, int compression, bool keepDevice, IO::Transport::Ptr io,
                                   USB::Transport::Delegate& delegate,
                                   Core::WorkLoop::Ptr loop) -> USB::Transport::Ptr {
      return USB::NuvoLinkTransport::Create(number, compression, keepDevice, std::move(io), delegate, std::move(loop),
                                            timing_);
    };
    options.terminateWaitMs = 10000;
    return options;
  }

  testbed::Broker::Result ConnectDevice(const std::string& path, bool keepdev = true) {
    testbed::Broker::ConnectRequest request = Request(path);
    request.devid = record_->GetDevId();
    request.keepdev = keepdev;
    request.startDevices = true;
    testbed::Broker::Result result = broker_->Connect(request);
    if (result.word == "OK") {
      const uint32_t id = static_cast<uint32_t>(std::stoul(result.id));
      std::shared_ptr<::Net> hub = nuvo::findHub(id);
      EXPECT_NE(hub, nullptr);
      if (hub != nullptr) host_ = std::make_unique<HostController>(*hub, id);
    }
    return result;
  }

  void Enumerate() { nuvo::testing::enumerateDevice(*host_); }

  // OUT then IN of the same bytes through the loopback device; counts the
  // bytes the device must have seen.
  // Round trips of varied sizes on a thread of their own, counted, until
  // stopped. However the test ends, the thread stops first, so a failed
  // assertion ends the test instead of the process.
  class Traffic {
   public:
    explicit Traffic(DeviceOverPathsTest& test) : thread_([this, &test] { Run(test); }) {}
    ~Traffic() { Stop(); }
    bool WaitDone(uint32_t count) {
      std::unique_lock<std::mutex> lock(mutex_);
      return progressed_.wait_for(lock, kBound, [&] { return done_ >= count; });
    }
    uint32_t Done() {
      std::lock_guard<std::mutex> lock(mutex_);
      return done_;
    }
    void Stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    void Run(DeviceOverPathsTest& test) {
      for (uint32_t i = 0; !stop_; ++i) {
        test.RoundTrip(64 + (i * 4099) % 20000, 1000 + i);
        if (HasFatalFailure()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        progressed_.notify_all();
      }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable progressed_;
    uint32_t done_ = 0;
    std::thread thread_;  // last: it runs on the members above
  };

  // After a reconnection: both rows are active again and neither ended,
  // every byte reached the device once (nothing lost, nothing twice), and
  // the virtual device stayed all along.
  void ExpectResumedWithEveryByteOnce(const std::string& cid) {
    for (PeerNode* node : {client_.get(), server_.get()}) {
      EXPECT_FALSE(node->Table().IsWaitingReconnect(cid));
      EXPECT_TRUE(node->Table().IsConnectionActive(cid));
      EXPECT_EQ(node->CountEvent("terminated:" + cid + ":0"), 0u);
    }
    EXPECT_EQ(device_->BytesReceived(), expectedBytes_);
    EXPECT_EQ(device_->BytesSent(), expectedBytes_);
    EXPECT_EQ(driver_.driver->Created(), 1u);
  }

  void RoundTrip(size_t size, uint32_t seed) {
    SCOPED_TRACE("round trip " + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(nuvo::testing::loopbackRoundTrip(*host_, Pattern(size, seed)));
    expectedBytes_ += size;
  }

  USB::NuvoLinkTransportTiming timing_ = [] {
    USB::NuvoLinkTransportTiming timing;
    timing.reconnectWindowMs = 30000;
    timing.forcedStage2Ms = 2000;
    return timing;
  }();
  USB::testing::ScopedDriver driver_;
  usbsim::Bus::Ptr bus_;
  std::shared_ptr<usbsim::BulkLoopback> device_;
  usbsim::SharedDevice::Ptr record_;
  std::unique_ptr<HostController> host_;
  uint64_t expectedBytes_ = 0;
};

class DevicePathTest : public DeviceOverPathsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DevicePathTest, DeviceWorksAndSurvivesACutLink) {
  const std::string path = GetParam();
  const testbed::Broker::Result result = ConnectDevice(path);
  ASSERT_EQ(result.word, "OK") << path;
  const std::string& cid = result.id;
  ASSERT_TRUE(host_);
  Enumerate();
  for (uint32_t i = 0; i < 20; ++i) {
    RoundTrip(1 + (i * 977) % 16384, i);
    if (HasFatalFailure()) return;
  }
  // Both sides answered their start with "OK"; the connection is shared.
  EXPECT_EQ(broker_->GetConnection(cid)->state, "shared");

  // Traffic runs while the link is cut; the reconnection waits until the
  // rows were seen "reconnecting".
  broker_->HoldReconnections(true);
  Traffic traffic(*this);
  // The cut comes while transfers run.
  ASSERT_TRUE(traffic.WaitDone(2));
  if (path == "redirector") {
    relay_->CutPipes();
  } else {
    ASSERT_TRUE(client_->CutLink(cid));
    ASSERT_TRUE(server_->CutLink(cid));
  }
  ASSERT_TRUE(broker_->WaitReconnectRequests(cid, 2, kBound));
  for (PeerNode* node : {client_.get(), server_.get()}) {
    ASSERT_TRUE(node->WaitEvent("reconnecting:" + cid, kBound));
    EXPECT_TRUE(node->Table().IsWaitingReconnect(cid)) << node->GetNodeId();
    // The node table's view shows it "reconnecting".
    Json::Value attributes;
    attributes["name"] = "loopback";
    node->Table().SetNodeDeviceAttributes(server_->GetNodeId(), {{record_->GetDevId(), attributes}});
    auto infos = node->Table().GetNodeConnectionsInfo(server_->GetNodeId());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos.begin()->second["conns"][0]["st"].asString(), "reconnecting");
  }
  broker_->HoldReconnections(false);
  ASSERT_TRUE(broker_->WaitReconnected(cid, 1, kBound));
  const bool resumed = traffic.WaitDone(traffic.Done() + 3);
  traffic.Stop();
  ASSERT_TRUE(resumed);
  ExpectResumedWithEveryByteOnce(cid);

  // The end, on the master server's word.
  ASSERT_TRUE(broker_->Stop(cid));
  for (PeerNode* node : {client_.get(), server_.get()})
    ASSERT_TRUE(node->WaitEvent("terminated:" + cid + ":0", kBound));
  // The rows leave right after they reported their end.
  ASSERT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + cid + " was removed.", 2, kBound));
  for (PeerNode* node : {client_.get(), server_.get()}) EXPECT_TRUE(node->Table().GetConnectionIds().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, DevicePathTest, ::testing::Values("direct1", "direct2", "redirector", "udp", "rdp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A path that blackholes mid-transfer. The whole fixture (master server,
// relay, probe, both computers) runs in a network namespace of the test's
// own, on its loopback, where an nftables rule drops the path's packets
// without a reset or an answer: those to and from the sharing computer's
// listening port (direct), the relay's port (relay), or every datagram
// (UDP). Both computers notice within the shortened dead-link bound of their
// links and ask for "reconnect_dev"; once the rule is gone the device comes
// back over the new link, every transfer reaching it exactly once. A lossy
// round loses a share of every packet on the way out and again on the way
// in, from before the connection to its end (what the system refuses to
// send, such as a probe request, fails its send). Skipped where namespaces
// cannot be made (they need root).
struct DeadLinkRound {
  std::string path;
  int lossPercent = 0;  // on each of the output and input hooks
};

void PrintTo(const DeadLinkRound& round, std::ostream* out) {
  *out << round.path << " with " << round.lossPercent << " % loss";
}

class DeadLinkTest : public DeviceOverPathsTest, public ::testing::WithParamInterface<DeadLinkRound> {
 protected:
  static constexpr int kTcpDeadLinkMs = 2000;
  // An idle UDT link's waiting reads ping the peer every quarter of it.
  static constexpr int kUdtDeadLinkMs = 10000;
  // Below the system's retransmission limit (about 15 minutes), well above
  // the bounds (UDT itself never gives a silent peer up).
  static constexpr auto kNoticed = std::chrono::seconds(30);

  void SetUp() override {
    std::string why;
    if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << "network namespaces cannot be made here (" << why << ")";
    ns_ = std::make_unique<CutNetns>("dl");
    ASSERT_TRUE(ns_->ready());
    if (const int loss = GetParam().lossPercent; loss > 0) {
      for (const char* hook : {"output", "input"}) {
        const std::string chain = std::string("inet cut loss_") + hook;
        ASSERT_TRUE(Nft("add chain " + chain + " { type filter hook " + hook + " priority 0 ; policy accept ; }"));
        ASSERT_TRUE(Nft("add rule " + chain + " numgen random mod 100 < " + std::to_string(loss) + " drop"));
      }
    }
    // Threads started from here on (loops, connectors, the relay's) inherit
    // the namespace, and every socket is made in it.
    ASSERT_TRUE(ns_->RunInside([this] { DeviceOverPathsTest::SetUp(); })) << "cannot enter " << ns_->name();
  }
  void TearDown() override {
    if (!ns_) return;
    ns_->Run([this] { DeviceOverPathsTest::TearDown(); });
    ns_.reset();
  }

  void ConnectorOptions(Session::DeviceConnector::Options& options) override {
    options.acceptor.deadLinkMs = kTcpDeadLinkMs;
    options.makeConnector = [](Net::TCPConnector::Proxy proxy) {
      Net::TCPConnector::Options connector;
      connector.deadLinkMs = kTcpDeadLinkMs;
      return Net::TCPConnector::Create(proxy, connector);
    };
    options.udt.dead_link_ms = kUdtDeadLinkMs;
  }

  bool Nft(const std::string& command) { return ns_->Nft(command); }
  // The rules that make the path blackhole.
  std::vector<std::string> Blackhole(const std::string& path) {
    if (path == "udp") return {"add rule inet cut out meta l4proto udp drop"};
    const std::string port = std::to_string(path == "redirector" ? relay_->Port() : server_->Port());
    return {"add rule inet cut out tcp dport " + port + " drop", "add rule inet cut out tcp sport " + port + " drop"};
  }

  std::unique_ptr<CutNetns> ns_;
};

TEST_P(DeadLinkTest, BlackholedLinkIsNoticedAndTheDeviceComesBack) {
  const std::string path = GetParam().path;
  const testbed::Broker::Result result = ConnectDevice(path);
  ASSERT_EQ(result.word, "OK") << path;
  const std::string& cid = result.id;
  ASSERT_TRUE(host_);
  Enumerate();
  for (uint32_t i = 0; i < 5; ++i) {
    RoundTrip(1 + (i * 977) % 16384, i);
    if (HasFatalFailure()) return;
  }

  broker_->HoldReconnections(true);
  Traffic traffic(*this);
  // The path goes silent while transfers run.
  ASSERT_TRUE(traffic.WaitDone(2));
  for (const std::string& rule : Blackhole(path)) ASSERT_TRUE(Nft(rule)) << rule;
  const auto silent = std::chrono::steady_clock::now();
  const bool noticed = broker_->WaitReconnectRequests(cid, 2, kNoticed);
  const auto took = std::chrono::steady_clock::now() - silent;
  EXPECT_TRUE(noticed) << "both computers did not notice the dead link within "
                       << std::chrono::duration_cast<std::chrono::seconds>(kNoticed).count() << " s";
  for (PeerNode* node : {client_.get(), server_.get()}) {
    EXPECT_TRUE(node->WaitEvent("reconnecting:" + cid, kBound)) << node->GetNodeId();
  }
  RecordProperty("noticed_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  ASSERT_TRUE(Nft("flush chain inet cut out"));
  broker_->HoldReconnections(false);
  const bool reconnected = broker_->WaitReconnected(cid, 1, kBound);
  const bool resumed = reconnected && traffic.WaitDone(traffic.Done() + 3);
  traffic.Stop();
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(resumed);
  ExpectResumedWithEveryByteOnce(cid);

  ASSERT_TRUE(broker_->Stop(cid));
  for (PeerNode* node : {client_.get(), server_.get()})
    ASSERT_TRUE(node->WaitEvent("terminated:" + cid + ":0", kBound));
}

INSTANTIATE_TEST_SUITE_P(Paths, DeadLinkTest,
                         ::testing::Values(DeadLinkRound{"direct1"}, DeadLinkRound{"redirector"}, DeadLinkRound{"udp"},
                                           DeadLinkRound{"udp", 5}),
                         [](const ::testing::TestParamInfo<DeadLinkRound>& info) {
                           return info.param.path +
                                  (info.param.lossPercent > 0 ? "_loss" + std::to_string(info.param.lossPercent) : "");
                         });

// Without a key, a connection is not started on a path that has no TLS.
TEST_F(DeviceOverPathsTest, NoKeyNoConnectionWithoutTls) {
  for (const char* path : {"udp", "rdp"}) {
    SCOPED_TRACE(path);
    testbed::Broker::ConnectRequest request = Request(path);
    request.devid = record_->GetDevId();
    request.key = "";
    request.startDevices = true;
    const testbed::Broker::Result result = broker_->Connect(request);
    EXPECT_NE(result.word, "OK");
    EXPECT_TRUE(Logged("runs over a link without TLS"));
    for (PeerNode* node : {client_.get(), server_.get()}) EXPECT_TRUE(node->Table().GetConnectionIds().empty());
  }
  // TLS paths need no key.
  testbed::Broker::ConnectRequest request = Request("direct1");
  request.devid = record_->GetDevId();
  request.key = "";
  request.startDevices = true;
  const testbed::Broker::Result result = broker_->Connect(request);
  ASSERT_EQ(result.word, "OK");
  ASSERT_TRUE(host_ == nullptr);
  host_ = std::make_unique<HostController>(*nuvo::findHub(static_cast<uint32_t>(std::stoul(result.id))),
                                           static_cast<uint32_t>(std::stoul(result.id)));
  Enumerate();
  RoundTrip(4096, 7);
}

// A connection without traffic past its inactivity limit is ended by the
// node, which tells the master server with "disconnect_remote_dev".
class InactiveDeviceTest : public DeviceOverPathsTest {
 protected:
  void SetUp() override {
    timing_.inactivityUnitMs = 100;  // one second of the limit
    DeviceOverPathsTest::SetUp();
  }
  int InactivitySeconds() override { return 5; }
};

TEST_F(InactiveDeviceTest, IdleConnectionSendsDisconnectRemoteDev) {
  LogCapture& usbLog = LogCapture::Get(5);  // the parcel transport's channel
  const testbed::Broker::Result result = ConnectDevice("direct1");
  ASSERT_FALSE(result.id.empty());
  Json::Value notice;
  ASSERT_TRUE(master_->WaitFor(
      [&](const testbed::Record& record) {
        return record.direction == testbed::Direction::kIn && record.cmd == "disconnect_remote_dev" &&
               record.message["cid"].asString() == result.id;
      },
      kBound));
  EXPECT_FALSE(usbLog.Find("Terminating connection due to inactivity").empty());
  // That node closed its side at once; the master server stops the other.
  ASSERT_TRUE(broker_->Stop(result.id));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Peer connection #" + result.id + " was removed.", 2, kBound));
  for (PeerNode* node : {client_.get(), server_.get()}) EXPECT_TRUE(node->Table().GetConnectionIds().empty());
}

}  // namespace
}  // namespace nexalis::Testing
