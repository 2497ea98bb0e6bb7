// The per-address NAT traversal state against the probe server double on
// loopback: how many probes, what is cached, and that a probe of one address
// never makes a caller for another address wait.
#include "common/natt/InterfaceState.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>

#include "tests/support/LogLines.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Net::NATT {
namespace {

using Testbed::ProbeServer;
using Testing::LogCapture;

constexpr auto kBound = std::chrono::seconds(20);
constexpr int kBoundMs = 20000;
// Time limit of a probe the server never answers.
constexpr int kSilentProbeMs = 200;

InterfaceStateCache::Options Against(const ProbeServer& server, int timeoutMs) {
  InterfaceStateCache::Options options;
  options.probe.host = server.Address();
  options.probe.port = server.PortText();
  options.probe.timeout_ms = timeoutMs;
  return options;
}

class InterfaceStateTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
  const address_v4 local_ = address_v4::loopback();
};

TEST_F(InterfaceStateTest, OutcomesByServerBehaviour) {
  const uint32_t other = htonl(0xC6336407);
  struct Case {
    const char* name;
    ProbeServer::Behaviour behaviour;
    size_t probes;
    const char* warning;
    bool compatible;
    bool visible;
    uint32_t external;
  } cases[] = {
      {"port kept: one probe", ProbeServer::Behaviour::kNormal, 1, nullptr, true, true, htonl(INADDR_LOOPBACK)},
      {"behind a NAT that keeps ports", ProbeServer::Behaviour::kOtherAddress, 1, nullptr, true, false, other},
      {"port changed: three probes", ProbeServer::Behaviour::kOtherPort, 3,
       "UDP NAT-Traversal from local '127.0.0.1' is impossible", false, true, htonl(INADDR_LOOPBACK)},
      {"silent: three probes", ProbeServer::Behaviour::kSilent, 3, "UDP NAT-T probing server is unavailable", false,
       false, 0},
  };
  for (const auto& c : cases) {
    LogCapture::Get().Clear();
    auto server = ProbeServer::Start({});
    ASSERT_TRUE(server);
    server->SetBehaviour(c.behaviour, other);
    // An answered probe ends at its answer: only a silent server's time
    // limit is waited out, so only that one is short.
    const bool silent = c.behaviour == ProbeServer::Behaviour::kSilent;
    InterfaceStateCache cache(Against(*server, silent ? kSilentProbeMs : kBoundMs));
    const InterfaceState& state = cache.Get(local_);
    EXPECT_EQ(server->Requests(), c.probes) << c.name;
    EXPECT_EQ(state.natt_compatible, c.compatible) << c.name;
    EXPECT_EQ(state.externally_visible, c.visible) << c.name;
    EXPECT_EQ(state.external_ip, c.external) << c.name;
    EXPECT_EQ(Testing::LoggedCount("Performing UDP NAT-Traversal probe #"), c.probes) << c.name;
    if (c.warning) {
      EXPECT_EQ(Testing::LoggedCount(c.warning), 3u) << c.name;
    }

    // Cached: the second call sends nothing and gives the same entry.
    const InterfaceState& again = cache.Get(local_);
    EXPECT_EQ(&again, &state) << c.name;
    EXPECT_EQ(server->Requests(), c.probes) << c.name;
  }
}

// A probe in progress for one address holds no lock that callers for other
// addresses need; callers for the same address wait for its outcome. The
// server holds the first probe until the test lets it answer, so the probe
// is in progress for exactly as long as the test needs (the probe's time
// limit only keeps a broken build from hanging).
TEST_F(InterfaceStateTest, ProbingOneAddressDoesNotBlockAnother) {
  auto held = ProbeServer::Start({"127.0.0.1", 0, ProbeServer::Behaviour::kHold, 0});
  ASSERT_TRUE(held);
  InterfaceStateCache cache(Against(*held, kBoundMs));
  const address_v4 slow = address_v4::loopback();
  auto slowProbe = std::async(std::launch::async, [&] { return &cache.Get(slow); });
  ASSERT_TRUE(held->WaitRequests(1, kBoundMs));
  auto sameAddress = std::async(std::launch::async, [&] { return &cache.Get(slow); });

  // Another address of the same cache, whose probes fail at once (nothing
  // can be bound there), is answered while the first probe still waits.
  const address_v4 unbindable = boost::asio::ip::make_address_v4("192.0.2.1");
  auto other = std::async(std::launch::async, [&] { return cache.Get(unbindable).natt_compatible; });
  ASSERT_EQ(other.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(other.get());
  EXPECT_EQ(slowProbe.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(sameAddress.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  held->SetBehaviour(ProbeServer::Behaviour::kNormal);  // the held probe is answered
  ASSERT_EQ(slowProbe.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(sameAddress.wait_for(kBound), std::future_status::ready);
  const InterfaceState* state = slowProbe.get();
  EXPECT_EQ(sameAddress.get(), state);
  EXPECT_TRUE(state->natt_compatible);
  EXPECT_EQ(held->Requests(), 1u);
}

}  // namespace
}  // namespace nexalis::Net::NATT
