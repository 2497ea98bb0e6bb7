// The whole UDP path on loopback. Topology: sides A and B on 127.0.0.1
// (random ports), the probe server double on 127.0.0.1, the punchers' decoy
// on this process's loopback address (slot 3, nothing listens). Certificates
// of a test authority made at run time.
#include <gtest/gtest.h>

#include "common/ssl/SSL.h"
#include "tests/natt/UdpPath.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestCASuite.h"
#include "tests/support/TestPKI.h"
#include "testbed/netns/Loopback.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Testing {
namespace {

class UdpPathTest : public TestCASuite {
 protected:
  void SetUp() override {
    TestCASuite::SetUp();
    probe_ = Testbed::ProbeServer::Start({});
    ASSERT_TRUE(probe_);
  }

  PathSide Side(int64_t serial) {
    PathSide side;
    side.local = address_v4::loopback();
    side.puncher.probe.host = probe_->Address();
    side.puncher.probe.port = probe_->PortText();
    side.puncher.decoy = Testbed::LoopbackText(3);
    side.puncher.wait_ms = 300;
    side.context = NodeContext(serial);
    return side;
  }

  std::unique_ptr<Testbed::ProbeServer> probe_;
};

TEST_F(UdpPathTest, PunchedUdtPathCarriesTlsAndTheMessageChannel) {
  auto [a, b] = RunPath(Side(1001), Side(2002));
  ASSERT_TRUE(a.transport) << a.failure;
  ASSERT_TRUE(b.transport) << b.failure;
  EXPECT_EQ(a.serial, 2002);
  EXPECT_EQ(b.serial, 1001);
  EXPECT_EQ(a.transport->GetType(), IO::Socket::kTypeTLS);
  EXPECT_TRUE(Logged("UDT-specific Master handshake complete"));
  EXPECT_TRUE(Logged("UDT-specific Slave handshake complete"));

  // Several megabytes each way at once through TLS over UDT.
  constexpr size_t kBytes = 3 << 20;
  std::string up(kBytes, '\0'), down(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) {
    up[i] = static_cast<char>(i * 11 + 5);
    down[i] = static_cast<char>(i * 17 + 1);
  }
  auto receive = [](const IO::Transport::Ptr& t) {
    auto p = std::make_shared<std::promise<std::string>>();
    t->RecvExact(kBytes, [p](const char* data, size_t length, int) { p->set_value(std::string(data, length)); });
    return p->get_future();
  };
  auto atB = receive(b.transport), atA = receive(a.transport);
  EXPECT_TRUE(a.transport->Send(up.data(), up.size(), [](size_t, int) {}));
  EXPECT_TRUE(b.transport->Send(down.data(), down.size(), [](size_t, int) {}));
  ASSERT_EQ(atB.wait_for(kPathBound), std::future_status::ready);
  ASSERT_EQ(atA.wait_for(kPathBound), std::future_status::ready);
  EXPECT_TRUE(atB.get() == up);
  EXPECT_TRUE(atA.get() == down);

  // Then the message channel, which ends the transports when it is done.
  const bool aServes = a.transport->GetDirection() == IO::Transport::Direction::Incoming;
  ExpectChannelRoundTrips(aServes ? b.transport : a.transport, aServes ? a.transport : b.transport, 20);
}

TEST_F(UdpPathTest, CertificateOfAForeignAuthorityEndsThePathAtTls) {
  TestCA foreign("Foreign Root");
  PathSide stranger = Side(3003);
  stranger.context = NodeContext(foreign, 3003);
  auto [a, b] = RunPath(Side(1001), stranger);
  EXPECT_FALSE(a.transport && b.transport);
  EXPECT_TRUE(a.failure == "tls" || b.failure == "tls") << a.failure << " / " << b.failure;
}

}  // namespace
}  // namespace nexalis::Testing
