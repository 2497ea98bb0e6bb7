// The external-address probe against the probe server double on loopback
// (topology: prober 127.0.0.1, random port -> server 127.0.0.1, port of
// the system's choice), and the bound UDP socket it is made from.
#include "common/natt/Tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "testbed/netns/Loopback.h"
#include "testbed/netns/Netns.h"
#include "testbed/probe/ProbeServer.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Net::NATT {
namespace {

using Testbed::ProbeServer;
using Testing::LogCapture;

// Time limit of a probe nobody answers. A probe that is answered ends at
// its answer, so its limit only keeps a broken build from hanging.
constexpr int kSilentTimeoutMs = 300;
constexpr int kAnsweredTimeoutMs = 20000;

// One request per probe (no resend), so that a test counts its exchanges.
ProbeOptions Loopback(const ProbeServer& server, int timeoutMs) {
  ProbeOptions options;
  options.host = server.Address();
  options.port = server.PortText();
  options.timeout_ms = timeoutMs;
  options.resend_ms = 0;
  return options;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
  const address_v4 local_ = address_v4::loopback();
};

TEST_F(ProbeTest, RequestLayout) {
  uint8_t request[kProbeBytes];
  Tools::MakeProbeRequest(0x1234, request);
  const uint8_t expected[kProbeBytes] = {0x08, 0xE1, 0x34, 0x12, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(request, expected, kProbeBytes));
  unsigned short port = 0;
  uint32_t address = 0;
  const uint8_t reply[9] = {0, 0, 0x88, 0x13, 10, 0, 0, 7, 99};
  EXPECT_FALSE(Tools::ParseProbeReply(reply, 7, port, address));
  ASSERT_TRUE(Tools::ParseProbeReply(reply, 9, port, address));  // longer: its first 8 bytes
  EXPECT_EQ(port, 5000);
  EXPECT_EQ(address, htonl(0x0A000007));
}

TEST_F(ProbeTest, ServerBehaviours) {
  const uint32_t other = htonl(0xC6336407);  // 198.51.100.7
  struct Case {
    const char* name;
    ProbeServer::Behaviour behaviour;
    bool answered;
    bool samePort;
    uint32_t external;  // network order
  } cases[] = {
      {"port kept", ProbeServer::Behaviour::kNormal, true, true, htonl(INADDR_LOOPBACK)},
      {"port changed", ProbeServer::Behaviour::kOtherPort, true, false, htonl(INADDR_LOOPBACK)},
      {"external address", ProbeServer::Behaviour::kOtherAddress, true, true, other},
      {"7-byte reply", ProbeServer::Behaviour::kShortReply, false, false, 0},
      {"silent", ProbeServer::Behaviour::kSilent, false, false, 0},
  };
  auto server = ProbeServer::Start({});
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    server->SetBehaviour(c.behaviour, other);
    address_v4 external = address_v4::broadcast();
    bool samePort = !c.samePort;
    const bool silent = c.behaviour == ProbeServer::Behaviour::kSilent;
    EXPECT_EQ(Tools::PollEIPD(local_, external, samePort,
                              Loopback(*server, silent ? kSilentTimeoutMs : kAnsweredTimeoutMs)),
              c.answered)
        << c.name;
    EXPECT_EQ(samePort, c.samePort) << c.name;
    EXPECT_EQ(htonl(external.to_uint()), c.external) << c.name;
  }
  EXPECT_EQ(server->Requests(), 5u);
}

// Mended: the probe sent one request and waited, so one lost datagram (the
// request or the reply) failed it, and with it the UDP path that needed it.
// The request goes out again every resend interval within the time limit.
TEST_F(ProbeTest, ALostRequestIsSentAgainWithinTheTimeLimit) {
  auto server = ProbeServer::Start({});
  ASSERT_TRUE(server);
  server->LoseRequests(2);
  ProbeOptions options = Loopback(*server, 5000);
  options.resend_ms = 100;
  address_v4 external;
  bool samePort = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Tools::PollEIPD(local_, external, samePort, options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(options.timeout_ms));
  EXPECT_EQ(external, address_v4::loopback());
  EXPECT_TRUE(samePort);
  EXPECT_GE(server->Requests(), 1u);  // the third request, or one after it
}

// Mended: a request the local firewall refused to send (a drop on the output
// hook makes sendto fail with EPERM) ended the probe, so the very loss the
// resends exist for failed it. In a namespace of the test's own, an
// nftables rule on the output hook refuses some of the requests to the
// probe server (the quota counts the bytes of the IPv4 packets, 36 each);
// the server loses the first one that gets through where a case says so.
// Every case is answered within the time limit. Skipped where namespaces
// cannot be made (they need root).
TEST_F(ProbeTest, ARequestTheLocalFirewallRefusesCountsAsLost) {
  std::string why;
  if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << "network namespaces cannot be made here (" << why << ")";
  constexpr int kPacketBytes = 36;  // IPv4 20, UDP 8, request 8
  struct Case {
    const char* name;
    int passedFirst;  // requests sent before the refused ones
    int refused;      // requests refused after those
    size_t lostAtServer;
  } cases[] = {
      {"the first request and a resend refused", 0, 2, 0},
      {"resends refused after a request lost on the way", 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testbed::Netns ns("pr");
    ASSERT_TRUE(ns.ok());
    auto server = ns.Run([] { return ProbeServer::Start({}); });
    ASSERT_TRUE(server);
    server->LoseRequests(c.lostAtServer);
    // "until" matches while the bytes a quota counted stay below its limit,
    // "over" from then on: the first lets the requests before the refused
    // ones pass (half a packet of slack either way).
    std::string rule = "add rule inet refuse out udp dport " + server->PortText();
    if (c.passedFirst > 0) rule += " quota over " + std::to_string(c.passedFirst * kPacketBytes + kPacketBytes / 2) + " bytes";
    rule += " quota until " + std::to_string(c.refused * kPacketBytes + kPacketBytes / 2) + " bytes counter drop";
    for (const std::string& command :
         {std::string("add table inet refuse"),
          std::string("add chain inet refuse out { type filter hook output priority 0 ; policy accept ; }"), rule}) {
      std::vector<std::string> argv{"nft"};
      std::istringstream words(command);
      for (std::string word; words >> word;) argv.push_back(word);
      ASSERT_TRUE(ns.Exec(argv)) << command;
    }
    ProbeOptions options = Loopback(*server, 5000);
    options.resend_ms = 100;
    const auto start = std::chrono::steady_clock::now();
    const bool answered = ns.Run([&] {
      address_v4 external;
      bool samePort = false;
      return Tools::PollEIPD(local_, external, samePort, options) && external == address_v4::loopback() && samePort;
    });
    EXPECT_TRUE(answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(options.timeout_ms));
    std::string listing;
    ASSERT_TRUE(ns.Exec({"nft", "list", "chain", "inet", "refuse", "out"}, &listing));
    EXPECT_NE(listing.find("counter packets " + std::to_string(c.refused) + " "), std::string::npos) << listing;
    server.reset();
  }
}

// Only the server's own reply counts: a datagram from another port of the
// same host could otherwise name any external address.
TEST_F(ProbeTest, ReplyFromAnotherSenderIsIgnored) {
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  const int spoofer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A request that never comes fails the test instead of holding it forever.
  const timeval bound{20, 0};
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
  socklen_t length = sizeof(address);
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  ProbeOptions options;
  options.host = "127.0.0.1";
  options.port = std::to_string(ntohs(address.sin_port));
  options.timeout_ms = kAnsweredTimeoutMs;

  // The spoofed reply comes first, the server's after it.
  std::thread answering([&] {
    uint8_t request[kProbeBytes];
    sockaddr_in prober{};
    socklen_t proberLength = sizeof(prober);
    if (recvfrom(server, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&prober), &proberLength) !=
        static_cast<ssize_t>(sizeof(request))) {
      return;
    }
    uint8_t spoofed[kProbeBytes] = {0x08, 0xE1, request[2], request[3], 6, 6, 6, 6};
    sendto(spoofer, spoofed, sizeof(spoofed), 0, reinterpret_cast<sockaddr*>(&prober), proberLength);
    uint8_t real[kProbeBytes] = {0x08, 0xE1, request[2], request[3], 127, 0, 0, 1};
    sendto(server, real, sizeof(real), 0, reinterpret_cast<sockaddr*>(&prober), proberLength);
  });
  address_v4 external;
  bool samePort = false;
  EXPECT_TRUE(Tools::PollEIPD(local_, external, samePort, options));
  answering.join();
  EXPECT_EQ(external, address_v4::loopback());
  EXPECT_TRUE(samePort);
  EXPECT_TRUE(Testing::Logged("Ignoring UDP NAT-T probe reply from 127.0.0.1:"));
  close(server);
  close(spoofer);
}

TEST_F(ProbeTest, BoundSocketPorts) {
  SOCKET first = -1;
  unsigned short port = 0;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(local_, first, port));
  EXPECT_GE(port, kFirstRandomPort);
  EXPECT_LT(port, kFirstRandomPort + kRandomPorts);

  // A port in use is replaced by a random one, which is reported.
  SOCKET second = -1;
  unsigned short wanted = port;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(local_, second, wanted));
  EXPECT_NE(wanted, port);
  EXPECT_GE(wanted, kFirstRandomPort);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  getsockname(second, reinterpret_cast<sockaddr*>(&bound), &length);
  EXPECT_EQ(ntohs(bound.sin_port), wanted);
  close(first);
  close(second);

  // An address that is not local cannot be bound at all.
  SOCKET none = 0;
  unsigned short any = 0;
  EXPECT_FALSE(Tools::CreateBoundUDPSocket(boost::asio::ip::make_address_v4("192.0.2.1"), none, any));
  EXPECT_EQ(none, -1);
  EXPECT_EQ(any, 0);
  EXPECT_TRUE(Testing::Logged("Failed to bind socket:"));
}

// A port a UDP path socket of this process holds is taken on every address
// (UDT tells a process's channels apart by port alone), also through a copy
// of that socket under another descriptor (the channel UDT reads), until
// every copy is closed.
TEST_F(ProbeTest, APortHeldByThisProcessIsTakenOnEveryAddress) {
  const address_v4 other = boost::asio::ip::make_address_v4(Testbed::LoopbackText(1));
  SOCKET first = -1;
  unsigned short port = 0;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(local_, first, port));
  const int copy = fcntl(first, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(copy, 0);
  Tools::KeepPortTaken(copy);
  close(first);  // the copy holds it now, as a channel holds a moved socket

  SOCKET second = -1;
  unsigned short wanted = port;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(other, second, wanted));
  EXPECT_NE(wanted, port);
  close(second);

  close(copy);
  SOCKET third = -1;
  wanted = port;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(other, third, wanted));
  EXPECT_EQ(wanted, port);
  close(third);
}

class ProbeSettingsTest : public Settings::Testing::TestRoot {};

TEST_F(ProbeSettingsTest, ServerComesFromSettingsUnlessGiven) {
  ProbeOptions defaults = ProbeOptions{}.Resolved();
  EXPECT_EQ(defaults.host, kDefaultProbeHost);
  EXPECT_EQ(defaults.port, "5002");
  Settings::Global::Set(kProbeHostSetting, "127.0.0.9", true);
  Settings::Global::Set(kProbePortSetting, "15002", true);
  ProbeOptions fromSettings = ProbeOptions{}.Resolved();
  EXPECT_EQ(fromSettings.host, "127.0.0.9");
  EXPECT_EQ(fromSettings.port, "15002");
  ProbeOptions given;
  given.host = "127.0.0.8";
  EXPECT_EQ(given.Resolved().host, "127.0.0.8");
  EXPECT_EQ(given.Resolved().port, "15002");
  Settings::Global::Set(kProbeHostSetting, "", true);
  Settings::Global::Set(kProbePortSetting, "", true);
}

}  // namespace
}  // namespace nexalis::Net::NATT
