// The UDP path over a link with a round trip of 300 ms, longer than the
// connecting side's 100 ms start-up interval, in test namespaces (skipped
// where they cannot be made). Topology:
//
//   A 10.99.0.1 (probe server :5002) ==== delay line, 150 ms each way ==== B 10.99.0.2
//
// The connecting side sends several start-up blocks before the answer comes
// back; the accepting side must drop them, or TLS would read zeros.
#include <gtest/gtest.h>

#include "common/ssl/SSL.h"
#include "tests/natt/UdpPath.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestCASuite.h"
#include "tests/support/TestPKI.h"
#include "testbed/netns/DelayLine.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Testing {
namespace {

using Testbed::Netns;

constexpr int kOneWayMs = 150;

using DelayedUdpPathTest = TestCASuite;

TEST_F(DelayedUdpPathTest, LongRoundTripStillGivesTlsOverUdt) {
  NX_REQUIRE_NAMESPACES();
  Netns a("dA"), b("dB");
  ASSERT_TRUE(a.ok() && b.ok());
  Testbed::DelayLine line(a, "10.99.0.1", b, "10.99.0.2", kOneWayMs);
  ASSERT_TRUE(line.ok());
  auto probe = a.Run([] {
    Testbed::ProbeServer::Options options;
    options.address = "10.99.0.1";
    options.port = Testbed::ProbeServer::kDefaultPort;
    return Testbed::ProbeServer::Start(options);
  });
  ASSERT_TRUE(probe);

  auto side = [](const char* local, int64_t serial, Netns* ns) {
    PathSide s;
    s.local = boost::asio::ip::make_address_v4(local);
    s.puncher.probe.host = "10.99.0.1";
    s.puncher.probe.port = "5002";
    s.puncher.decoy = "10.99.0.3";  // no route: the decoy goes nowhere
    s.context = NodeContext(serial);
    s.ns = ns;
    return s;
  };
  auto [atA, atB] = RunPath(side("10.99.0.1", 1001, &a), side("10.99.0.2", 2002, &b));
  ASSERT_TRUE(atA.transport) << atA.failure;
  ASSERT_TRUE(atB.transport) << atB.failure;
  EXPECT_EQ(atA.serial, 2002);
  EXPECT_EQ(atB.serial, 1001);
  // B (10.99.0.2) is the higher endpoint: it connects, A accepts and drops
  // the blocks B sent while its first one was on the way.
  EXPECT_TRUE(Logged("Establishing UDT Master connection: 10.99.0.2:"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("stale UDT start-up blocks of '10.99.0.2:"));
  const bool aServes = atA.transport->GetDirection() == IO::Transport::Direction::Incoming;
  EXPECT_TRUE(aServes);
  ExpectChannelRoundTrips(atB.transport, atA.transport, 5);
  atA.transport->Shutdown();
  atB.transport->Shutdown();
  probe.reset();
}

}  // namespace
}  // namespace nexalis::Testing
