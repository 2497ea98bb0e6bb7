// Test fixture: peer connectors of two (or three) computers joined over every link path,
// with the test playing the master server's part. Topology, all in this
// process:
//
//   C 100001 (uses the device)      S 100002 (shares it)     X 100003 (a
//   connector on 127.0.0.1/::1      connector on 127.0.0.1   stranger of the
//                                                            same authority)
//   direct: C dials S's listener (or S dials C)
//   relay:  both dial the relay double on 127.0.0.1 (testbed/relay)
//   UDP:    punchers on 127.0.0.1, probe double on 127.0.0.1, decoy on this
//           process's own loopback address (nothing listens there)
//   RDP:    two RDP connections joined by the channel-end double (testbed/rdp)
//
// Certificates come from a test authority made for the suite.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "common/net/TCPConnector.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "daemon/connections/DeviceConnector.h"
#include "daemon/connections/PeerHandshake.h"
#include "daemon/connections/RelayGreeting.h"
#include "testbed/master/Authority.h"
#include "testbed/netns/Loopback.h"
#include "testbed/probe/ProbeServer.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "testbed/relay/RelayServer.h"
#include "tests/support/ConnectorDelegate.h"
#include "tests/support/LogLines.h"

namespace nexalis::Testing {

using Event = ConnectorDelegate::Event;
using Connector = Session::DeviceConnector;

// Upper bound for one wait on a link. It exceeds the longest single timeout in FastOptions, the 20
// s handshakeWaitMs, so a connector's own timeout can report first.
inline constexpr auto kLinkWait = std::chrono::seconds(40);
inline const char* const kClient = "100001";
inline const char* const kServer = "100002";
inline const char* const kStranger = "100003";
inline const char* const kDevice = "USB/VID_1234&PID_5678&REV_0100&SN_00042";

// The two relay values differ in which computer's number the relay double is given as master. kRdp
// must be driven with channel set, because Link issues chan_rdp for it whatever the flag says.
enum class Path { kDirect, kRelayClientIsMaster, kRelayServerIsMaster, kUdp, kRdp };

// The result becomes part of a gtest parameter name, so keep each text unique and limited to
// letters, digits and underscores.
inline std::string PathName(Path path) {
  switch (path) {
    case Path::kDirect:
      return "direct";
    case Path::kRelayClientIsMaster:
      return "relay_client_master";
    case Path::kRelayServerIsMaster:
      return "relay_server_master";
    case Path::kUdp:
      return "udp";
    case Path::kRdp:
      return "rdp";
  }
  return "?";
}

// One simulated node. The destructor and the unique_ptr members leave this type neither copyable
// nor movable, so it is held by pointer.
struct Computer {
  std::string nid;
  testbed::Authority::Issued identity;
  std::unique_ptr<ConnectorDelegate> delegate;
  std::unique_ptr<Connector> connector;
  // Given to Launch by Add; Endpoint later builds the address to dial from whatever it holds then.
  uint16_t port = 0;

  ~Computer() {
    // The connector goes before the delegate it reports to.
    connector.reset();
    delegate.reset();
  }
};

// A test adds its computers, calls Link, then waits on each delegate for the outcome: Link returns
// once the path is started, not once it is up. ExpectJoined can then check the transports that the
// events carried. The authority and the issued identities are shared by the suite's tests, while
// the doubles and computers belong to a single test.
class PeerLinksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    authority_ = new testbed::Authority();
    // The stranger's certificate comes from the same authority, so its serial is a real one that
    // simply belongs to neither end of the link.
    for (const char* nid : {kClient, kServer, kStranger}) {
      (*identities_)[nid] = authority_->IssueNode(nid, std::string("HW-") + nid);
    }
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
    // The map is emptied but stays allocated, so another suite built on this fixture can fill it
    // again.
    identities_->clear();
    SSL::Cleanup();
  }

  void SetUp() override {
    // Saved before the first assertion: TearDown runs even when SetUp fails, and it puts this
    // value back.
    rootCA_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_->Pem());
    // Tests search the captured log for messages, and lines left by an earlier test would satisfy
    // them wrongly.
    LogCapture::Get().Clear();
    // The probe has to be running before Add, which copies its address and port into each
    // connector's options.
    probe_ = Testbed::ProbeServer::Start({});
    ASSERT_TRUE(probe_);
    relay_ = testbed::RelayServer::Start({});
    ASSERT_TRUE(relay_);
  }

  void TearDown() override {
    // Connectors go first, while the RDP session, relay and probe they may be using still exist.
    computers_.clear();
    rdp_.Close();
    relay_.reset();
    probe_.reset();
    SSL::SetRootCA(rootCA_);
  }

  // Returned by value, so a test can adjust a copy, such as its handshakePreamble, before passing
  // it to Add.
  static Connector::Options FastOptions() {
    Connector::Options options;
    options.ipv4Host = "127.0.0.1";
    options.ipv6Host = "::1";
    options.dummyWaitMs = 5000;
    options.relayAnswerTimeoutMs = 10000;
    options.tlsHandshakeTimeoutMs = 10000;
    options.handshakeWaitMs = 20000;
    options.puncher.wait_ms = 200;
    options.puncher.timeout_ms = 200;
    options.udt.accept_timeout_ms = 10000;
    return options;
  }

  Computer& Add(const std::string& nid, Connector::Options options = FastOptions(), uint16_t port = 0) {
    auto computer = std::make_unique<Computer>();
    computer->nid = nid;
    // The nid must be one issued in SetUpTestSuite; for an unknown one, operator[] would insert
    // and return a blank identity.
    computer->identity = (*identities_)[nid];
    // These fields overwrite whatever the caller set. The options are a by-value copy, so the same
    // object can be passed for several computers.
    options.puncher.probe.host = probe_->Address();
    options.puncher.probe.port = probe_->PortText();
    options.puncher.decoy = Testbed::LoopbackText(3);
    computer->delegate = std::make_unique<ConnectorDelegate>(nid);
    computer->connector = std::make_unique<Connector>(options);
    computer->port = port;
    // An ASSERT cannot be used in a function that returns a value, so a failed launch is recorded
    // and the test runs on.
    EXPECT_TRUE(computer->connector->Launch(computer->delegate.get(), computer->port));
    EXPECT_TRUE(computer->connector->SetSSLContext(SSL::CreateContext(computer->identity.identity, "", true)));
    computers_.push_back(std::move(computer));
    // The reference survives later Add calls: the vector may move its pointers, but the Computer
    // itself stays put.
    return *computers_.back();
  }

  static std::string Serial(const std::string& nid) { return (*identities_)[nid].serialHex; }
  static std::string Endpoint(const Computer& computer) { return "127.0.0.1:" + std::to_string(computer.port); }

  // A connection command as the master server sends it to `to`: the same
  // members for both nodes, the other node's serial.
  static Json::Value ConnCommand(const std::string& cmd, const std::string& cid, const std::string& to) {
    Json::Value command;
    command["cmd"] = cmd;
    command["tag"] = "m-" + cid;
    command["cid"] = cid;
    command["devid"] = kDevice;
    command["nid_client"] = kClient;
    command["nid_server"] = kServer;
    command["phase"] = "1";
    // For C (100001) this is the serial of S, and for any other node the serial of C. The
    // nid_client and nid_server members stay the same whichever node receives the command.
    command["ssl_crt_other"] = Serial(to == kClient ? kServer : kClient);
    command["zip"] = "lz4";
    command["restore"] = false;
    command["keepdev"] = true;
    command["symmetric_key"] = "q83vEjRWeJq83vEjRWeJqw==";
    command["link"] = "direct";
    command["redid"] = "";
    return command;
  }
  // Takes the other node's nid, whereas ConnCommand takes the receiver's.
  static Json::Value ChanCommand(const std::string& cmd, const std::string& chid, const std::string& peer) {
    Json::Value command;
    command["cmd"] = cmd;
    command["tag"] = "m-" + chid;
    command["chid"] = chid;
    command["peer_nid"] = peer;
    command["peer_crt"] = Serial(peer);
    command["phase"] = "1";
    return command;
  }
  static Json::Value Addresses(const std::string& endpoint) {
    Json::Value addresses(Json::arrayValue);
    addresses.append(endpoint);
    return addresses;
  }

  // Drives one path for a ticket between two computers, as the master
  // server does; `changes` are merged into the command of each side.
  void Link(Path path, const std::string& id, bool channel, Computer& first, Computer& second,
            const Json::Value& firstChanges = Json::Value(), const Json::Value& secondChanges = Json::Value()) {
    // The assertions below leave only Link when they fail, so the calling test continues to its
    // own checks.
    auto command = [&](const std::string& cmd, Computer& to, Computer& other, const Json::Value& changes) {
      Json::Value result = channel ? ChanCommand(cmd, id, other.nid) : ConnCommand(cmd, id, to.nid);
      if (changes.isObject()) {
        // Replaces or adds top-level members. The default null Value changes nothing, and members
        // the path sets afterwards, such as tcp_addr, win over these changes.
        for (const std::string& name : changes.getMemberNames()) result[name] = changes[name];
      }
      return result;
    };
    auto registerTicket = [&](Computer& to, const Json::Value& cmd) {
      return channel ? to.connector->RegisterChannel(id, cmd) : to.connector->RegisterConnection(id, cmd);
    };
    switch (path) {
      case Path::kDirect: {
        // The acceptor's ticket stands before the dialler's handshake comes.
        ASSERT_TRUE(
            registerTicket(second, command(channel ? "chan_accept" : "conn_accept", second, first, secondChanges)));
        Json::Value dial = command(channel ? "chan_tcp" : "conn_tcp", first, second, firstChanges);
        dial["tcp_addr"] = Addresses(Endpoint(second));
        ASSERT_TRUE(registerTicket(first, dial));
        ASSERT_TRUE(first.connector->ConnectWithTCP(id, dial["tcp_addr"], ""));
        break;
      }
      case Path::kRelayClientIsMaster:
      case Path::kRelayServerIsMaster: {
        Computer& master = path == Path::kRelayClientIsMaster ? first : second;
        // The relay must know the ticket and its master before either side dials. For ticket 1042
        // with kRelayServerIsMaster and S as second, it gets 1042 and 100002.
        relay_->Expect(RelayGreeting::IdNumber(id), RelayGreeting::IdNumber(master.nid));
        // Neither side listens here, so both get a dialling command, each with its own changes and
        // the other's nid or serial.
        for (Computer* side : {&first, &second}) {
          Computer& other = side == &first ? second : first;
          Json::Value dial =
              command(channel ? "chan_tcp" : "conn_tcp", *side, other, side == &first ? firstChanges : secondChanges);
          dial["redid"] = "1";
          dial["link"] = "redirector";
          dial["tcp_addr"] = Addresses(relay_->Endpoint());
          ASSERT_TRUE(registerTicket(*side, dial));
          ASSERT_TRUE(side->connector->ConnectWithTCP(id, dial["tcp_addr"], "1"));
        }
        break;
      }
      case Path::kUdp: {
        const Connector::IPv4 loopback{127, 0, 0, 1};
        // Both sides must be prepared before either connects, since each needs the address that
        // the other announces in its "udp" event.
        for (Computer* side : {&first, &second}) {
          Computer& other = side == &first ? second : first;
          ASSERT_TRUE(registerTicket(*side, command(channel ? "chan_udp_start" : "conn_udp", *side, other,
                                                    side == &first ? firstChanges : secondChanges)));
          ASSERT_TRUE(side->connector->PrepareUDP2(id, loopback, !channel));
        }
        // Each side learns the endpoint the other announced.
        Event one, two;
        ASSERT_TRUE(first.delegate->WaitFor("udp", id, &one));
        ASSERT_TRUE(second.delegate->WaitFor("udp", id, &two));
        EXPECT_EQ(one.isConnection, !channel);
        // The events are crossed on purpose: first punches towards the endpoint second announced,
        // and the reverse.
        ASSERT_TRUE(first.connector->ConnectWithUDP(id, two.address, two.port));
        ASSERT_TRUE(second.connector->ConnectWithUDP(id, one.address, one.port));
        break;
      }
      case Path::kRdp: {
        // The session is opened on first use and kept until TearDown, so further links in the same
        // test share it.
        if (!rdp_.first) {
          ASSERT_TRUE(rdp_.Open());
        }
        // Each daemon knows the other's RDP connection by its own number.
        second.delegate->SetRdp(first.nid, "7", rdp_.first);
        first.delegate->SetRdp(second.nid, "9", rdp_.second);
        ASSERT_TRUE(registerTicket(second, command("chan_rdp", second, first, secondChanges)));
        // The number must match the one registered with this side's delegate: second knows first
        // as 7, first knows second as 9. The accepting side is started before the other.
        ASSERT_TRUE(second.connector->ConnectWithRDP(id, "7", true));
        ASSERT_TRUE(registerTicket(first, command("chan_rdp", first, second, firstChanges)));
        ASSERT_TRUE(first.connector->ConnectWithRDP(id, "9", false));
        break;
      }
    }
  }

  // Bytes written on one end arrive on the other, both ways.
  static void ExpectJoined(const IO::Transport::Ptr& a, const IO::Transport::Ptr& b) {
    ASSERT_TRUE(a && b);
    // A promise can be fulfilled once, so each direction gets its own, along with a text naming
    // the sending transport.
    for (auto [from, to] : {std::make_pair(a, b), std::make_pair(b, a)}) {
      const std::string text = "ping through " + from->GetDescription();
      std::promise<std::string> got;
      // The read is posted before the send and asks for exactly the text's length.
      ASSERT_TRUE(to->RecvExact(
          text.size(), [&got](const char* data, size_t length, int) { got.set_value(std::string(data, length)); }));
      ASSERT_EQ(from->Send(text.data(), text.size()), static_cast<int>(text.size()));
      // Taking the future after the send is fine even if the callback has already run, because the
      // promise keeps its value.
      auto future = got.get_future();
      ASSERT_EQ(future.wait_for(kLinkWait), std::future_status::ready);
      EXPECT_EQ(future.get(), text);
    }
  }

  static inline testbed::Authority* authority_ = nullptr;
  static inline std::map<std::string, testbed::Authority::Issued>* identities_ =
      new std::map<std::string, testbed::Authority::Issued>();
  std::string rootCA_;
  std::unique_ptr<Testbed::ProbeServer> probe_;
  std::unique_ptr<testbed::RelayServer> relay_;
  testbed::RdpSession rdp_;
  // Cleared first in TearDown, which also destroys each delegate after its connector.
  std::vector<std::unique_ptr<Computer>> computers_;
};

}  // namespace nexalis::Testing
