// Test fixture: two sessions of one account on this machine, logged in to
// the test master server, which brokers their device connections. All in
// this process, all on loopback:
//
//   test master 127.0.0.1 (TLS) <-- session C (uses devices)
//                               <-- session S (shares a usbsim device)
//   C and S listen for peer links on 127.0.0.1 / ::1; relay double and
//   probe double on 127.0.0.1; the punchers' decoy on a loopback address
//
// On the RDP path a remote-desktop session (the channel-end double) joins
// an RDP connection of each session; S's connection has its channel value
// fixed, C's learns it from S's hello.
//
// S's device: usbsim bulk loopback on bus port 1, its device record handed
// to S as a local device. C's virtual device goes to the driver bridge
// double; the test drives it as a host controller.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "common/rdp/Connection.h"
#include "common/udt/UDTTransport.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/master/Broker.h"
#include "testbed/netns/Loopback.h"
#include "testbed/probe/ProbeServer.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "testbed/relay/RelayServer.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/FakeUsbTransport.h"
#include "tests/support/LogLines.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {

class SessionConnectTest : public SessionTestbed {
 protected:
  static constexpr const char* kEmail = "carol@example.test";
  static constexpr uint8_t kBusPort = 1;

  void SetUp() override {
    SessionTestbed::SetUp();
    if (HasFatalFailure()) return;
    bus_ = usbsim::Bus::Create();
    device_ = usbsim::BulkLoopback::Create();
    ASSERT_TRUE(bus_->Plug(kBusPort, device_));
    record_ = usbsim::SharedDevice::Create(bus_, kBusPort);
    probe_ = Testbed::ProbeServer::Start({});
    ASSERT_TRUE(probe_);
    relay_ = testbed::RelayServer::Start({});
    ASSERT_TRUE(relay_);
    testbed::Broker::Options options;
    options.linkAttemptMs = 30000;
    options.relay = relay_.get();
    broker_ = std::make_unique<testbed::Broker>(*master_, options);
  }

  void TearDown() override {
    host_.reset();
    broker_.reset();
    // The RDP connections' observers hold their sessions until they close.
    rdpEnd_.reset();
    for (const RDP::Connection::Ptr& connection : {clientRdp_, serverRdp_}) {
      if (connection) connection->Shutdown();
    }
    clientRdp_.reset();
    serverRdp_.reset();
    // The base ends the sessions and waits until they are destroyed.
    clientSession_.reset();
    serverSession_.reset();
    SessionTestbed::TearDown();
    relay_.reset();
    probe_.reset();
    if (HasFailure() && std::getenv("NX_DUMP_LOG") != nullptr) {
      for (const auto& line : LogCapture::Get().Lines()) {
        std::printf("%d %s [%s] %s\n", line.level, line.thread.c_str(), line.name.c_str(), line.text.c_str());
      }
    }
    if (record_) {
      EXPECT_FALSE(USB::NuvoLinkHub::Find(record_->GetDevId()));
    }
  }

  SessionImpl::Options ConnectOptions(FakeUsbTransports* fakes = nullptr) {
    SessionImpl::Options options = FastOptions();
    options.connector.puncher.probe.host = probe_->Address();
    options.connector.puncher.probe.port = probe_->PortText();
    options.connector.puncher.decoy = Testbed::LoopbackText(3);
    options.connector.puncher.wait_ms = 200;
    options.connector.puncher.timeout_ms = 200;
    options.connector.udt.accept_timeout_ms = 10000;
    options.connector.udt.dead_link_ms = udtDeadLinkMs_;
    options.connector.dummyWaitMs = 5000;
    options.connections.makeTransport = [this](uint32_t number, int compression, bool keepDevice,
                                               IO::Transport::Ptr io, USB::Transport::Delegate& delegate,
                                               Core::WorkLoop::Ptr loop) -> USB::Transport::Ptr {
      return USB::NuvoLinkTransport::Create(number, compression, keepDevice, std::move(io), delegate,
                                            std::move(loop), timing_);
    };
    if (fakes != nullptr) options.connections.makeTransport = fakes->Factory();
    options.connections.terminateWaitMs = 10000;
    options.local_udp_address = {127, 0, 0, 1};
    options.conn_stop_close_ms = connStopCloseMs_;
    options.keepdev_retry_ms = keepdevRetryMs_;
    options.keepdev_reconnect_retry_ms = keepdevReconnectRetryMs_;
    return options;
  }

  // Both computers logged in, S with the device attached and unlocked.
  void StartBoth() {
    client_ = AddComputer(kEmail);
    server_ = AddComputer(kEmail);
    server_.user->SetDeviceLocked(record_->GetDevId(), false, false);
    server_.user->Save();
    if (fakes_) clientFakes_ = std::make_unique<FakeUsbTransports>();
    clientSession_ = StartSession(client_, ConnectOptions(clientFakes_.get()));
    serverSession_ = StartSession(server_, ConnectOptions(fakes_.get()));
    ASSERT_TRUE(clientSession_ && serverSession_);
    ASSERT_TRUE(WaitActivated(kEmail, 2));
    broker_->SetEndpoints(client_.nid, {"127.0.0.1:" + std::to_string(client_.user->GetP2pPort())});
    broker_->SetEndpoints(server_.nid, {"127.0.0.1:" + std::to_string(server_.user->GetP2pPort())});
    Devices devices;
    devices[record_->GetDevId()] = record_;
    serverSession_->UpdateDevices(devices);
    Settle(serverSession_);
  }

  // A remote-desktop session between C and S: each session adopts its end
  // as an RDP connection, the hellos cross, and the master server hears
  // from both the channel value they agree on.
  // With `fixedChannel`, S's connection keeps channel value kRdpChannel;
  // otherwise, as the daemon's RDP endpoint makes them, nobody fixes it and
  // both sides keep -1.
  void JoinRdp(bool fixedChannel = false) {
    testbed::RdpChannelEnd::Link c;
    testbed::RdpChannelEnd::Link s;
    ASSERT_TRUE(testbed::RdpChannelEnd::MakeLink(c));
    ASSERT_TRUE(testbed::RdpChannelEnd::MakeLink(s));
    clientRdp_ = RDP::Connection::Create(c.daemonSide, kClientRdpNumber, client_.user->GetKey(), false);
    serverRdp_ = RDP::Connection::Create(s.daemonSide, kServerRdpNumber, server_.user->GetKey(), fixedChannel);
    if (fixedChannel) serverRdp_->SetPeerId(kRdpChannel);
    ASSERT_TRUE(clientSession_->AddRdpConnection(clientRdp_));
    ASSERT_TRUE(serverSession_->AddRdpConnection(serverRdp_));
    rdpEnd_ = testbed::RdpChannelEnd::Join(c.farSide, s.farSide);
    ASSERT_TRUE(rdpEnd_);
    const std::string channel = fixedChannel ? std::to_string(kRdpChannel) : "-1";
    ASSERT_TRUE(WaitRdpReport(client_.nid, server_.nid, channel));
    ASSERT_TRUE(WaitRdpReport(server_.nid, client_.nid, channel));
  }

  // The node reported to the master server its RDP channel with the peer as
  // `value` ("" when it closed).
  bool WaitRdpReport(const std::string& nid, const std::string& peer, const std::string& value) {
    return master_->WaitFor(
        [&](const testbed::Record& r) {
          if (r.kind != testbed::Record::Kind::kFrame || r.direction != testbed::Direction::kIn ||
              r.nodeId != nid || r.cmd != "inf_nod") {
            return false;
          }
          const Json::Value& rdp = r.message["x_node"]["node"]["rdp"];
          return rdp.isObject() && rdp[peer].isString() && rdp[peer].asString() == value;
        },
        kWait);
  }

  // C asks the master server for S's device, as a control client's request
  // would; the word of the request's answer.
  std::string AskForDevice(const std::vector<std::string>& link, bool keepdev = false) {
    Json::Value request;
    request["cmd"] = "connect_remote_dev";
    request["tag"] = "gui-1";
    request["devid"] = record_->GetDevId();
    request["nid_client"] = client_.nid;
    request["nid_server"] = server_.nid;
    request["zip"] = "lz4";
    request["keepdev"] = keepdev;
    for (const std::string& word : link) request["link"].append(word);
    auto answer = std::make_shared<std::promise<std::string>>();
    EXPECT_TRUE(clientSession_->ControlRequestsMaster(
        request, [](const Json::Value&) {}, [answer](const Json::Value&) { answer->set_value("OK"); },
        [answer](const std::string& error, const Json::Value&) { answer->set_value(error); }));
    auto future = answer->get_future();
    if (future.wait_for(kWait) != std::future_status::ready) return "no answer";
    return future.get();
  }

  // The host controller on C's hub of the connection.
  bool AttachHost(const std::string& cid) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(cid));
    std::shared_ptr<::Net> hub = nuvo::findHub(id);
    if (hub == nullptr) return false;
    host_ = std::make_unique<nuvo::testing::HostController>(*hub, id);
    return true;
  }

  // The reply word a node gave to the broker's command of that word and cid.
  std::string ReplyWord(const std::string& nid, const std::string& cmd, const std::string& cid) {
    testbed::Record found;
    const bool ok = master_->WaitFor(
        [&](const testbed::Record& r) {
          return r.kind == testbed::Record::Kind::kFrame && r.direction == testbed::Direction::kIn &&
                 r.nodeId == nid && r.cmd == cmd && !r.err.empty() && r.err != "ACK" &&
                 r.message["cid"].asString() == cid;
        },
        kWait, 0, &found);
    return ok ? found.err : std::string("none");
  }

  USB::NuvoLinkTransportTiming timing_ = [] {
    USB::NuvoLinkTransportTiming timing;
    timing.reconnectWindowMs = 30000;
    timing.forcedStage2Ms = 2000;
    return timing;
  }();
  static constexpr int kClientRdpNumber = 1;
  static constexpr int kServerRdpNumber = 2;
  static constexpr int kRdpChannel = 7;
  RDP::Connection::Ptr clientRdp_;
  RDP::Connection::Ptr serverRdp_;
  std::unique_ptr<testbed::RdpChannelEnd> rdpEnd_;
  int64_t connStopCloseMs_ = 300;
  // A UDP path's link that hears nothing from the peer for this long fails.
  int udtDeadLinkMs_ = Net::UDTOptions::kDeadLink;
  // Keep-device retries after an activation or a node coming online, and
  // after a refused "reconnect_dev".
  int64_t keepdevRetryMs_ = SessionImpl::kKeepdevRetryDelay;
  int64_t keepdevReconnectRetryMs_ = SessionImpl::kKeepdevReconnectRetry;
  // When set, the sessions' rows get fake transports instead of real ones
  // (S's are these).
  std::unique_ptr<FakeUsbTransports> fakes_;
  std::unique_ptr<FakeUsbTransports> clientFakes_;
  USB::testing::ScopedDriver driver_;
  usbsim::Bus::Ptr bus_;
  std::shared_ptr<usbsim::BulkLoopback> device_;
  usbsim::SharedDevice::Ptr record_;
  std::unique_ptr<Testbed::ProbeServer> probe_;
  std::unique_ptr<testbed::RelayServer> relay_;
  std::unique_ptr<testbed::Broker> broker_;
  std::unique_ptr<nuvo::testing::HostController> host_;
  Computer client_;
  Computer server_;
  std::shared_ptr<SessionImpl> clientSession_;
  std::shared_ptr<SessionImpl> serverSession_;
};

}  // namespace nexalis::Testing
