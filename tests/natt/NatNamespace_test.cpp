// The UDP path through two NAT routers, in network namespaces the test makes
// (skipped where namespaces cannot be made). Topology:
//
//   hostA 10.1.0.2 -- natA 10.1.0.1 | 198.18.0.1 --+
//                                                  +-- wan (bridge) 198.18.0.254: probe server :5002
//   hostB 10.2.0.2 -- natB 10.2.0.1 | 198.18.0.2 --+   decoy 198.18.0.99 (nobody)
//
// Each NAT masquerades what leaves through its WAN side and, as home routers
// do, drops unsolicited traffic for itself from there.
#include <gtest/gtest.h>

#include "common/natt/InterfaceState.h"
#include "common/ssl/SSL.h"
#include "tests/natt/UdpPath.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestCASuite.h"
#include "tests/support/TestPKI.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Testing {
namespace {

using Testbed::Netns;

// Two private LANs, each behind its own NAT router, joined by a bridged WAN that holds the probe
// server. Building stops at the first step that fails and leaves ok false, so a test must check ok
// before it uses the network.
struct NatTopology {
  explicit NatTopology(bool randomPortsAtA) {
    ok = Build(randomPortsAtA);
  }

  bool Build(bool randomPortsAtA) {
    if (!hostA.ok() || !natA.ok() || !wan.ok() || !natB.ok() || !hostB.ok()) return false;
    // The WAN ends wa and wb get no address because they become ports of br0 below, which carries
    // the WAN's own address.
    if (!Testbed::Connect(hostA, "a0", "10.1.0.2/24", natA, "a1", "10.1.0.1/24") ||
        !Testbed::Connect(hostB, "b0", "10.2.0.2/24", natB, "b1", "10.2.0.1/24") ||
        !Testbed::Connect(natA, "w0", "198.18.0.1/24", wan, "wa", "") ||
        !Testbed::Connect(natB, "w0", "198.18.0.2/24", wan, "wb", "")) {
      return false;
    }
    if (!wan.Ip({"link", "add", "br0", "type", "bridge"}) || !wan.Ip({"link", "set", "wa", "master", "br0"}) ||
        !wan.Ip({"link", "set", "wb", "master", "br0"}) || !wan.Ip({"addr", "add", "198.18.0.254/24", "dev", "br0"}) ||
        !wan.Ip({"link", "set", "br0", "up"})) {
      return false;
    }
    for (Netns* host : {&hostA, &hostB}) {
      if (!host->Ip({"route", "add", "default", "via", host == &hostA ? "10.1.0.1" : "10.2.0.1"})) return false;
    }
    for (Netns* nat : {&natA, &natB}) {
      const bool random = nat == &natA && randomPortsAtA;
      // The input hook sees only packets for the router itself; replies to a masqueraded flow are
      // translated back first and take the forward path. Dropping the rest also keeps connection
      // tracking from recording a peer's early packet, an entry that could clash with the host's
      // own later flow and make masquerading pick another port.
      if (!nat->EnableForwarding() || !nat->Masquerade("w0", random) ||
          !nat->Exec({"nft", "add", "table", "ip", "filter"}) ||
          !nat->Exec({"nft", "add", "chain", "ip", "filter", "input",
                      "{ type filter hook input priority 0; policy accept; }"}) ||
          !nat->Exec({"nft", "add", "rule", "ip", "filter", "input", "iifname", "w0", "drop"})) {
        return false;
      }
    }
    // Started through wan.Run so that its socket is opened in the WAN namespace, where both NATs
    // can reach it.
    probe = wan.Run([] {
      Testbed::ProbeServer::Options options;
      options.address = "198.18.0.254";
      options.port = Testbed::ProbeServer::kDefaultPort;
      return Testbed::ProbeServer::Start(options);
    });
    return probe != nullptr;
  }

  Net::NATT::UDPHolePuncher::Options Puncher() const {
    Net::NATT::UDPHolePuncher::Options options;
    options.probe.host = "198.18.0.254";
    options.probe.port = "5002";
    // The decoy lies in the WAN's subnet but belongs to no namespace, so a packet for it crosses
    // the sender's NAT and reaches nobody.
    options.decoy = "198.18.0.99";
    return options;
  }

  // Declared first, destroyed last: the probe server's socket lives in wan.
  Netns hostA{"hA"}, natA{"nA"}, wan{"wan"}, natB{"nB"}, hostB{"hB"};
  std::unique_ptr<Testbed::ProbeServer> probe;
  bool ok = false;
};

using NatNamespaceTest = TestCASuite;

TEST_F(NatNamespaceTest, HolePunchedThroughTwoNatsCarriesTlsAndTheChannel) {
  NX_REQUIRE_NAMESPACES();
  NatTopology net(false);
  ASSERT_TRUE(net.ok);
  PathSide a{boost::asio::ip::make_address_v4("10.1.0.2"), net.Puncher(), {}, NodeContext(1001), &net.hostA};
  PathSide b{boost::asio::ip::make_address_v4("10.2.0.2"), net.Puncher(), {}, NodeContext(2002), &net.hostB};
  auto [atA, atB] = RunPath(a, b);
  ASSERT_TRUE(atA.transport) << atA.failure << "\n" << LogTail();
  ASSERT_TRUE(atB.transport) << atB.failure << "\n" << LogTail();
  // Each side announced its NAT's address with the port it bound.
  EXPECT_EQ(atA.external.address.to_string(), "198.18.0.1");
  EXPECT_EQ(atB.external.address.to_string(), "198.18.0.2");
  // Each side reports the serial of its peer's certificate, hence the crossed values: A, with
  // 1001, sees 2002.
  EXPECT_EQ(atA.serial, 2002);
  EXPECT_EQ(atB.serial, 1001);
  // The address stops before its last digit because either NAT's side may be the one that accepts.
  EXPECT_TRUE(Logged("Got UDT's incomming connection: 198.18.0."));
  const bool aServes = atA.transport->GetDirection() == IO::Transport::Direction::Incoming;
  // The connecting side goes first and the accepting side second, whichever way the roles fell.
  ExpectChannelRoundTrips(aServes ? atB.transport : atA.transport, aServes ? atA.transport : atB.transport, 10);
  atA.transport->Shutdown();
  atB.transport->Shutdown();
}

// Only natA randomizes ports, so the same checks must fail behind it and succeed behind natB.
TEST_F(NatNamespaceTest, NatThatChangesPortsIsNotCompatible) {
  NX_REQUIRE_NAMESPACES();
  NatTopology net(true);
  ASSERT_TRUE(net.ok);
  const auto local = boost::asio::ip::make_address_v4("10.1.0.2");
  net.hostA.Run([&] {
    EXPECT_FALSE(Net::NATT::UDPHolePuncher::Create(local, 0, net.Puncher()));
    Net::NATT::InterfaceStateCache::Options options;
    options.probe = net.Puncher().probe;
    Net::NATT::InterfaceStateCache cache(options);
    const auto& state = cache.Get(local);
    EXPECT_FALSE(state.natt_compatible);
    EXPECT_FALSE(state.externally_visible);
    // The external address is still learned, so the probe did answer: the path is refused for its
    // changed port, not for an unreachable server. The field is in network byte order, hence
    // ntohl.
    EXPECT_EQ(boost::asio::ip::address_v4(ntohl(state.external_ip)).to_string(), "198.18.0.1");
  });
  EXPECT_EQ(LoggedCount("UDP NAT-Traversal from local '10.1.0.2' is impossible"), 3u);
  // The other side's NAT keeps ports.
  net.hostB.Run([&] {
    EXPECT_TRUE(Net::NATT::UDPHolePuncher::Create(boost::asio::ip::make_address_v4("10.2.0.2"), 0, net.Puncher()));
  });
}

}  // namespace
}  // namespace nexalis::Testing
