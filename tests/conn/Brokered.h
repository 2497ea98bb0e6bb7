// Test fixture: two computers of one account logged in to the test master
// server, which brokers their device connections and channels. Topology,
// all in this process:
//
//   test master 127.0.0.1 (TLS)  <-- C 100001 (uses devices), S 100002 (shares)
//   C and S listen for direct links on 127.0.0.1 (and ::1)
//   relay double on 127.0.0.1; probe double on 127.0.0.1; punchers' decoy on
//   this process's loopback address; an RDP session (channel-end double)
//   joining C's and S's RDP connections (S knows C's as "7", C S's as "9")
//
// The computers are session doubles (tests/support/PeerNode.h) driving the
// real peer connector and connection table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/ssl/SSL.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Broker.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "testbed/probe/ProbeServer.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "testbed/relay/RelayServer.h"
#include "tests/support/FakeUsbTransport.h"
#include "tests/support/LogLines.h"
#include "tests/support/PeerNode.h"

namespace nexalis::Testing {

class BrokeredTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "alice@example.test";
  static constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_00042";

  static void SetUpTestSuite() {
    SSL::Initialize();
    authority_ = new testbed::Authority();
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
    SSL::Cleanup();
  }

  void SetUp() override {
    rootCA_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_->Pem());
    LogCapture::Get().Clear();
    testbed::MasterServer::Options options;
    master_ = std::make_unique<testbed::MasterServer>(*authority_, directory_, options);
    ASSERT_TRUE(master_->Start());
    probe_ = Testbed::ProbeServer::Start({});
    ASSERT_TRUE(probe_);
    relay_ = testbed::RelayServer::Start({});
    ASSERT_TRUE(relay_);
    testbed::Broker::Options brokerOptions = BrokerOptions();
    brokerOptions.relay = relay_.get();
    broker_ = std::make_unique<testbed::Broker>(*master_, brokerOptions);
    uid_ = directory_.AddAccount(kEmail);
    client_ = StartNode(directory_.AddNode(uid_, "client"));
    server_ = StartNode(directory_.AddNode(uid_, "server"));
    ASSERT_TRUE(client_ && server_);
    broker_->SetEndpoints(client_->GetNodeId(), {client_->Endpoint()});
    broker_->SetEndpoints(server_->GetNodeId(), {server_->Endpoint()});
    ASSERT_TRUE(rdp_.Open());
    server_->SetRdp(client_->GetNodeId(), "7", rdp_.first);
    client_->SetRdp(server_->GetNodeId(), "9", rdp_.second);
    broker_->SetRdpNumber(server_->GetNodeId(), client_->GetNodeId(), "7");
    broker_->SetRdpNumber(client_->GetNodeId(), server_->GetNodeId(), "9");
  }

  void TearDown() override {
    broker_.reset();
    client_.reset();
    server_.reset();
    rdp_.Close();
    relay_.reset();
    probe_.reset();
    if (master_) master_->Stop();
    master_.reset();
    SSL::SetRootCA(rootCA_);
  }

  virtual testbed::Broker::Options BrokerOptions() {
    testbed::Broker::Options options;
    options.linkAttemptMs = 30000;
    return options;
  }
  // The table's options of both computers (the tests of device traffic give
  // the real transport's shortened timing).
  virtual Session::DeviceConnections::Options TableOptions(const std::string& nid) {
    Session::DeviceConnections::Options options;
    auto& transports = transports_[nid];
    transports = std::make_unique<FakeUsbTransports>();
    options.makeTransport = transports->Factory();
    options.terminateWaitMs = 5000;
    return options;
  }

  // The inactivity limit both computers give their device sides.
  virtual int InactivitySeconds() { return 0; }

  // Changes to both computers' peer-connector options.
  virtual void ConnectorOptions(Session::DeviceConnector::Options&) {}

  std::unique_ptr<PeerNode> StartNode(const std::string& nid) {
    PeerNode::Setup setup = PeerNode::LoopbackSetup(*master_, *probe_, nid, kEmail, 200);
    setup.connector.udt.accept_timeout_ms = 10000;
    setup.connector.dummyWaitMs = 5000;
    ConnectorOptions(setup.connector);
    setup.table = TableOptions(nid);
    setup.inactivitySeconds = InactivitySeconds();
    auto node = std::make_unique<PeerNode>(setup);
    if (!node->Start()) return nullptr;
    return node;
  }

  testbed::Broker::ConnectRequest Request(const std::string& path) {
    testbed::Broker::ConnectRequest request;
    request.client = client_->GetNodeId();
    request.server = server_->GetNodeId();
    request.devid = kDevid;
    request.paths = {path};
    request.startDevices = false;
    return request;
  }

  static inline testbed::Authority* authority_ = nullptr;
  std::string rootCA_;
  testbed::Directory directory_;
  std::unique_ptr<testbed::MasterServer> master_;
  std::unique_ptr<Testbed::ProbeServer> probe_;
  std::unique_ptr<testbed::RelayServer> relay_;
  std::unique_ptr<testbed::Broker> broker_;
  testbed::RdpSession rdp_;
  // The fake USB transports of each computer's table (unless a test makes
  // real ones).
  std::map<std::string, std::unique_ptr<FakeUsbTransports>> transports_;
  std::string uid_;
  std::unique_ptr<PeerNode> client_;
  std::unique_ptr<PeerNode> server_;
};

}  // namespace nexalis::Testing
