// The peer connector's listeners, tickets, channel use, cancellation and
// refusals, between computers of the fixture (tests/conn/PeerLinks.h).
#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>

#include "common/io/TCPSocket.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/rdp/RdpIRPSocket.h"
#include "tests/conn/PeerLinks.h"
#include "tests/support/UdpRelay.h"

namespace nexalis::Testing {
namespace {

// A listening socket on 127.0.0.1 (port 0: chosen by the system).
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const char* host = "127.0.0.1", uint16_t wanted = 0) {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(wanted);
      inet_pton(AF_INET6, host, &address->sin6_addr);
      int on = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(wanted);
      inet_pton(AF_INET, host, &address->sin_addr);
      length = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A connector that takes the client's ticket (its delegate calls itself
// 100001 while registering) and then makes its links as the stranger 100003
// with the stranger's certificate.
class Pretender : public ConnectorDelegate {
 public:
  Pretender() : ConnectorDelegate(kStranger) {}
  std::string GetNodeId() override { return registering ? kClient : kStranger; }
  std::atomic<bool> registering{true};
};

class PeerConnectorTest : public PeerLinksTest {
 protected:
  // Registers the client's ticket `dial` in the pretender's connector and
  // dials.
  void DialAsStranger(Pretender& pretender, Connector& connector, const Json::Value& dial) {
    uint16_t port = 0;
    ASSERT_TRUE(connector.Launch(&pretender, port));
    connector.SetSSLContext(SSL::CreateContext((*identities_)[kStranger].identity, "", true));
    ASSERT_TRUE(connector.RegisterConnection(dial["cid"].asString(), dial));
    pretender.registering = false;
    ASSERT_TRUE(connector.ConnectWithTCP(dial["cid"].asString(), dial["tcp_addr"], ""));
  }
};

// ---- Listeners ----------------------------------------------------------------------------

TEST_F(PeerConnectorTest, LaunchMovesPastATakenPortAndAnnouncesTheOneBound) {
  Listener taken;
  ASSERT_GE(taken.fd, 0);
  Computer& computer = Add(kServer, FastOptions(), taken.port);
  EXPECT_GT(computer.port, taken.port);
  EXPECT_LE(computer.port, taken.port + 100 * 2);  // never far: 1 to 100 per step
  EXPECT_TRUE(Logged("Failed to open IPv4:TCP port: " + std::to_string(taken.port)));
  EXPECT_TRUE(Logged("Succesfully opened IPv4:TCP port: " + std::to_string(computer.port)));
  // The announced port is the one listening.
  Listener probe("127.0.0.1", computer.port);
  EXPECT_LT(probe.fd, 0);
}

TEST_F(PeerConnectorTest, LaunchRefusals) {
  Computer& computer = Add(kServer);
  uint16_t port = 0;
  EXPECT_FALSE(computer.connector->Launch(computer.delegate.get(), port));
  EXPECT_TRUE(Logged("Allready launched"));
  Connector other(FastOptions());
  port = 0;
  EXPECT_FALSE(other.Launch(nullptr, port));
  EXPECT_TRUE(Logged("Bad arguments"));
  // Port 0 means the default.
  EXPECT_EQ(port, Connector::kDefaultPort);
}

TEST_F(PeerConnectorTest, IPv6ListenerThatCannotOpenLeavesIPv4) {
  Listener taken6("::1");
  if (taken6.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  Connector::Options options = FastOptions();
  // IPv4 at the port IPv6 cannot have.
  Computer& computer = Add(kServer, options, taken6.port);
  if (computer.port != taken6.port) GTEST_SKIP() << "the IPv4 port was taken too";
  EXPECT_TRUE(Logged("Failed to open IPv6:TCP port: " + std::to_string(taken6.port)));
}

TEST_F(PeerConnectorTest, DirectLinkOverIPv6) {
  Listener probe6("::1");
  if (probe6.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  Computer& client = Add(kClient);
  // The IPv6 listener takes the IPv4 listener's port number, which another
  // program may hold on ::1: servers are added until one has both.
  Computer* opened = nullptr;
  for (int attempt = 0; attempt < 20 && opened == nullptr; ++attempt) {
    Computer& candidate = Add(kServer);
    if (Logged("Succesfully opened IPv6:TCP port: " + std::to_string(candidate.port))) opened = &candidate;
  }
  ASSERT_NE(opened, nullptr);
  Computer& server = *opened;
  ASSERT_TRUE(server.connector->RegisterConnection("1042", ConnCommand("conn_accept", "1042", kServer)));
  Json::Value dial = ConnCommand("conn_tcp", "1042", kClient);
  dial["tcp_addr"] = Addresses("[::1]:" + std::to_string(server.port));
  ASSERT_TRUE(client.connector->RegisterConnection("1042", dial));
  ASSERT_TRUE(client.connector->ConnectWithTCP("1042", dial["tcp_addr"], ""));
  Event a, b;
  ASSERT_TRUE(client.delegate->WaitFor("connection", "1042", &a, kLinkWait));
  ASSERT_TRUE(server.delegate->WaitFor("connection", "1042", &b, kLinkWait));
  ExpectJoined(a.transport, b.transport);
}

// ---- Tickets --------------------------------------------------------------------------------

TEST_F(PeerConnectorTest, TicketRegistration) {
  Computer& client = Add(kClient);
  Connector& connector = *client.connector;
  Json::Value command = ConnCommand("conn_accept", "1042", kClient);
  LogCapture::Get().Clear();
  EXPECT_FALSE(connector.RegisterConnection("1043", command));  // differs from "cid"
  EXPECT_FALSE(connector.RegisterConnection("", command));
  EXPECT_TRUE(LogCapture::Get().Find("1043").empty());
  ASSERT_TRUE(connector.RegisterConnection("1042", command));
  EXPECT_TRUE(Logged("Connection #1042 is registered (peer: 100002)"));
  Json::Value changed = command;
  changed["phase"] = "9";
  EXPECT_FALSE(connector.RegisterConnection("1042", changed));
  EXPECT_TRUE(Logged("Connection 1042 is already registered"));
  std::string phase;
  ASSERT_TRUE(connector.GetTicketPhase("1042", phase));
  EXPECT_EQ(phase, "1");  // the first ticket stays

  Json::Value foreign = ConnCommand("conn_accept", "1044", kClient);
  foreign["nid_client"] = "100007";
  foreign["nid_server"] = "100008";
  EXPECT_FALSE(connector.RegisterConnection("1044", foreign));
  EXPECT_TRUE(Logged("Connection 1044 is not related to my node"));
  Json::Value both = ConnCommand("conn_accept", "1045", kClient);
  both["nid_server"] = kClient;
  ASSERT_TRUE(connector.RegisterConnection("1045", both));
  EXPECT_TRUE(Logged("Connection #1045 is registered (peer: 100001)"));

  Json::Value channel = ChanCommand("chan_accept", "1046", kServer);
  EXPECT_FALSE(connector.RegisterChannel("1047", channel));
  ASSERT_TRUE(connector.RegisterChannel("1046", channel));
  EXPECT_FALSE(connector.RegisterChannel("1046", channel));
  EXPECT_TRUE(Logged("Channel 1046 is already registered"));
  EXPECT_FALSE(connector.GetTicketPhase("1099", phase));
}

TEST_F(PeerConnectorTest, CancelReportsErrorZero) {
  Computer& client = Add(kClient);
  ASSERT_TRUE(client.connector->RegisterConnection("1042", ConnCommand("conn_accept", "1042", kClient)));
  ASSERT_TRUE(client.connector->RegisterChannel("1043", ChanCommand("chan_accept", "1043", kServer)));
  EXPECT_FALSE(client.connector->Cancel("1099"));
  EXPECT_TRUE(Logged("Channel 1099 not found"));
  client.connector->CancelAll();
  Event connection, channel;
  ASSERT_TRUE(client.delegate->WaitFor("connection_failed", "1042", &connection));
  ASSERT_TRUE(client.delegate->WaitFor("channel_failed", "1043", &channel));
  EXPECT_EQ(connection.error, 0);
  EXPECT_EQ(connection.devid, kDevice);
  EXPECT_EQ(connection.phase, "1");
  EXPECT_TRUE(connection.onLoop);
  EXPECT_EQ(channel.error, 0);
  EXPECT_FALSE(client.connector->Cancel("1042"));
}

// A link being made when its ticket is cancelled finds no ticket when it
// ends: one report (error 0), nothing else.
TEST_F(PeerConnectorTest, CancelWhileTheLinkIsMade) {
  Computer& client = Add(kClient);
  Computer& server = Add(kServer);
  relay_->HoldAnswers(true);
  Link(Path::kRelayClientIsMaster, "1042", false, client, server);
  // Both greetings are in; the relay holds its answers.
  ASSERT_TRUE(relay_->WaitGreetings(2, kLinkWait));
  EXPECT_TRUE(client.connector->Cancel("1042"));
  EXPECT_TRUE(server.connector->Cancel("1042"));
  relay_->HoldAnswers(false);
  // The client (TLS client) finds no ticket for its handshake; the server
  // waits for one that never comes.
  ASSERT_TRUE(LogCapture::Get().WaitFor("but channel 1042 was canceled. Shutting down...", 1, kLinkWait));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Incomming Transport with '", 1, kLinkWait));
  client.delegate->Settle();
  server.delegate->Settle();
  for (Computer* side : {&client, &server}) {
    EXPECT_EQ(side->delegate->Count("connection_failed", "1042"), 1u);
    EXPECT_EQ(side->delegate->Count("connection", "1042"), 0u);
    Event event;
    ASSERT_TRUE(side->delegate->WaitFor("connection_failed", "1042", &event));
    EXPECT_EQ(event.error, 0);
  }
}

TEST_F(PeerConnectorTest, TerminateWhileLinksRunReportsNothing) {
  Computer& client = Add(kClient);
  Computer& server = Add(kServer);
  relay_->HoldAnswers(true);
  Link(Path::kRelayClientIsMaster, "1042", false, client, server);
  ASSERT_TRUE(relay_->WaitGreetings(2, kLinkWait));
  client.connector->Terminate();
  server.connector->Terminate();
  relay_->HoldAnswers(false);
  // Without a context or tickets the links end where they are.
  ASSERT_TRUE(LogCapture::Get().WaitFor("No channel/connection with ID #1042 ?!", 2, kLinkWait));
  client.delegate->Settle();
  server.delegate->Settle();
  EXPECT_TRUE(client.delegate->Events().empty());
  EXPECT_TRUE(server.delegate->Events().empty());
}

// ---- Safe forms of the accepting side ----------------------------------------------------------

// A third computer of the same authority, with every handshake value right,
// dials the server in the client's place: refused for its certificate.
TEST_F(PeerConnectorTest, StrangerWithTheRightHandshakeIsRefusedByTheAcceptor) {
  Computer& server = Add(kServer);
  ASSERT_TRUE(server.connector->RegisterConnection("1042", ConnCommand("conn_accept", "1042", kServer)));
  Connector connector(FastOptions());
  Json::Value dial = ConnCommand("conn_tcp", "1042", kClient);
  dial["tcp_addr"] = Addresses(Endpoint(server));
  // It even sends "nid" 100001.
  class Liar : public Pretender {
   public:
    std::string GetNodeId() override { return kClient; }
  } liar;
  DialAsStranger(liar, connector, dial);
  Event refused;
  ASSERT_TRUE(server.delegate->WaitFor("connection_failed", "1042", &refused, kLinkWait));
  EXPECT_EQ(refused.error, -1);
  EXPECT_TRUE(Logged("Certificate mismatch (expected #" + std::to_string((*identities_)[kClient].serial) + ", got " +
                     std::to_string((*identities_)[kStranger].serial) + ")"));
  server.delegate->Settle();
  EXPECT_EQ(server.delegate->Count("connection", "1042"), 0u);
  connector.Terminate();
}

// Without a serial in the ticket, the handshake's sender must still be the
// ticket's peer node.
TEST_F(PeerConnectorTest, AcceptorChecksTheSendingNode) {
  Computer& server = Add(kServer);
  Json::Value accept = ConnCommand("conn_accept", "1042", kServer);
  accept["ssl_crt_other"] = "";
  ASSERT_TRUE(server.connector->RegisterConnection("1042", accept));
  // Every compared member matches; "nid" says 100003.
  Pretender pretender;
  Connector connector(FastOptions());
  Json::Value dial = ConnCommand("conn_tcp", "1042", kClient);
  dial["tcp_addr"] = Addresses(Endpoint(server));
  DialAsStranger(pretender, connector, dial);
  Event refused;
  ASSERT_TRUE(server.delegate->WaitFor("connection_failed", "1042", &refused, kLinkWait));
  EXPECT_EQ(refused.error, -1);
  EXPECT_TRUE(Logged("Handshake of #1042 from node '100003', but the ticket's peer is 100001"));
  connector.Terminate();
}

// A handshake that names another ticket than the one its link was made for
// takes nothing.
TEST_F(PeerConnectorTest, LinkCannotTakeAnotherTicket) {
  Computer& client = Add(kClient);
  Computer& server = Add(kServer);
  // The server holds two tickets; the client dials for 1042 but its ticket
  // 1042 carries cid 1050 in its handshake parameters.
  ASSERT_TRUE(server.connector->RegisterConnection("1050", ConnCommand("conn_accept", "1050", kServer)));
  Json::Value dial = ConnCommand("conn_tcp", "1050", kClient);
  dial["tcp_addr"] = Addresses(Endpoint(server));
  ASSERT_TRUE(client.connector->RegisterConnection("1050", dial));
  ASSERT_TRUE(client.connector->ConnectWithTCP("1050", dial["tcp_addr"], ""));
  Event a, b;
  ASSERT_TRUE(client.delegate->WaitFor("connection", "1050", &a, kLinkWait));
  ASSERT_TRUE(server.delegate->WaitFor("connection", "1050", &b, kLinkWait));
  // Relay TLS server side and RDP accept side know their ticket: a handshake
  // for another one fails that ticket.
  ASSERT_TRUE(server.connector->RegisterChannel("1060", ChanCommand("chan_rdp", "1060", kClient)));
  ASSERT_TRUE(server.connector->RegisterChannel("1061", ChanCommand("chan_rdp", "1061", kClient)));
  ASSERT_TRUE(rdp_.Open());
  server.delegate->SetRdp(kClient, "7", rdp_.first);
  client.delegate->SetRdp(kServer, "9", rdp_.second);
  ASSERT_TRUE(server.connector->ConnectWithRDP("1060", "7", true));
  // The client sends on channel 1060 a handshake for 1061.
  ASSERT_TRUE(client.connector->RegisterChannel("1061", ChanCommand("chan_rdp", "1061", kServer)));
  IO::Socket::Ptr socket = Net::RdpIRPSocket::Create(rdp_.second, 1060);
  IO::Transport::Ptr raw = IO::Transport::Create(socket);
  const auto packet =
      PeerHandshake::BuildPacket(PeerHandshake::Text(PeerHandshake::ChannelHandshake(kClient, "1061", "1")));
  ASSERT_EQ(raw->Send(packet.data(), packet.size()), static_cast<int>(packet.size()));
  Event failed;
  ASSERT_TRUE(server.delegate->WaitFor("channel_failed", "1060", &failed, kLinkWait));
  EXPECT_EQ(failed.error, -1);
  EXPECT_TRUE(Logged("The link of #1060 named #1061"));
  std::string phase;
  EXPECT_TRUE(server.connector->GetTicketPhase("1061", phase));
  raw->Shutdown();
}

TEST_F(PeerConnectorTest, OversizedHandshakeFailsTheLink) {
  Connector::Options options = FastOptions();
  // A header announcing 70000 bytes ahead of the real handshake.
  options.handshakePreamble = std::string("\x01\0\0\0\x70\x11\x01\0", 8);
  Computer& client = Add(kClient, options);
  Computer& server = Add(kServer);
  Link(Path::kUdp, "1042", false, client, server);
  Event failed;
  ASSERT_TRUE(server.delegate->WaitFor("connection_failed", "1042", &failed, kLinkWait));
  EXPECT_EQ(failed.error, -1);
  EXPECT_TRUE(Logged("Handshake of 70000 bytes announced by"));
  EXPECT_TRUE(Logged("above the limit of 65536 bytes"));
}

// A peer that connects and stays silent is cut after the handshake limit.
TEST_F(PeerConnectorTest, SilentPeerIsCutAfterTheHandshakeLimit) {
  Connector::Options options = FastOptions();
  options.handshakeWaitMs = 300;
  Computer& server = Add(kServer, options);
  // TLS with a valid certificate, then nothing.
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly);
  std::promise<int> dialled;
  ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(server.port),
                                 [&dialled](int socket, const std::string&) { dialled.set_value(socket); }));
  const int socket = dialled.get_future().get();
  ASSERT_GE(socket, 0);
  auto silent =
      IO::CreateSSLTransport("silent", socket, SSL::CreateContext((*identities_)[kClient].identity, "", true), false);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(LogCapture::Get().WaitFor("No handshake from '", 1, kLinkWait));
  EXPECT_TRUE(Logged("within 300 ms; shutting the link down"));
  // The link is gone on the silent side too.
  std::promise<int> ended;
  ASSERT_TRUE(silent->RecvExact(1, [&ended](const char*, size_t, int error) { ended.set_value(error); }));
  EXPECT_NE(ended.get_future().get(), 0);
  silent->Shutdown();
  connector->Terminate();
}

// ---- Relay specifics ------------------------------------------------------------------------

TEST_F(PeerConnectorTest, RelayAnswerInTwoPiecesIsReadWhole) {
  relay_->SetSplitAnswer(true, 100);
  Computer& client = Add(kClient);
  Computer& server = Add(kServer);
  Link(Path::kRelayClientIsMaster, "1042", false, client, server);
  Event a, b;
  ASSERT_TRUE(client.delegate->WaitFor("connection", "1042", &a, kLinkWait));
  ASSERT_TRUE(server.delegate->WaitFor("connection", "1042", &b, kLinkWait));
  ExpectJoined(a.transport, b.transport);
  EXPECT_TRUE(Logged("Handshake with Redirector complete (Peer: '127.0.0.1:"));
}

TEST_F(PeerConnectorTest, RelayRefusalFailsBothSides) {
  relay_->SetRefusal(testbed::RelayServer::kNoPartner);
  Computer& client = Add(kClient);
  Computer& server = Add(kServer);
  Link(Path::kRelayClientIsMaster, "1042", false, client, server);
  for (Computer* side : {&client, &server}) {
    Event failed;
    ASSERT_TRUE(side->delegate->WaitFor("connection_failed", "1042", &failed, kLinkWait));
    EXPECT_EQ(failed.error, -1);
  }
  EXPECT_TRUE(Logged("Handhake with redirector #1 failed"));
}

// The relay's TLS server side never sends its 8 zero bytes: the client gives
// up after its (shortened) wait.
TEST_F(PeerConnectorTest, RelayPeerThatNeverSendsTheDummyFailsAfterTheLimit) {
  Connector::Options options = FastOptions();
  options.dummyWaitMs = 300;
  Computer& client = Add(kClient, options);
  relay_->Expect(1042, RelayGreeting::IdNumber(kClient));
  Json::Value dial = ConnCommand("conn_tcp", "1042", kClient);
  dial["redid"] = "1";
  dial["tcp_addr"] = Addresses(relay_->Endpoint());
  ASSERT_TRUE(client.connector->RegisterConnection("1042", dial));
  ASSERT_TRUE(client.connector->ConnectWithTCP("1042", dial["tcp_addr"], "1"));
  // The server's part, played by hand: greeting, TLS server, then silence.
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly);
  std::promise<int> dialled;
  std::string host, port;
  Net::Tools::SplitHostPort(relay_->Endpoint(), host, port);
  ASSERT_TRUE(
      connector->Connect(host, port, [&dialled](int socket, const std::string&) { dialled.set_value(socket); }));
  const int socket = dialled.get_future().get();
  ASSERT_GE(socket, 0);
  const auto greeting = RelayGreeting::BuildGreeting(kServer, kClient, "1042");
  ASSERT_EQ(send(socket, greeting.data(), greeting.size(), MSG_NOSIGNAL), 32);
  uint8_t answer[32];
  ASSERT_EQ(recv(socket, answer, sizeof(answer), MSG_WAITALL), 32);
  EXPECT_EQ(RelayGreeting::ParseAnswer(answer).master, 0);
  auto silent =
      IO::CreateSSLTransport("silent", socket, SSL::CreateContext((*identities_)[kServer].identity, "", true), true);
  ASSERT_TRUE(silent);
  Event failed;
  ASSERT_TRUE(client.delegate->WaitFor("connection_failed", "1042", &failed, kLinkWait));
  EXPECT_EQ(failed.error, -1);
  EXPECT_TRUE(Logged("Failed to recv dummy SSL handshake"));
  silent->Shutdown();
  connector->Terminate();
}

// ---- UDP specifics ---------------------------------------------------------------------------

TEST_F(PeerConnectorTest, UdpPreparationOrder) {
  Computer& client = Add(kClient);
  const Connector::IPv4 loopback{127, 0, 0, 1};
  EXPECT_FALSE(client.connector->ConnectWithUDP("1042", loopback, 4000));
  EXPECT_TRUE(Logged("No puncher for UDP #1042"));
  ASSERT_TRUE(client.connector->RegisterConnection("1042", ConnCommand("conn_udp", "1042", kClient)));
  ASSERT_TRUE(client.connector->PrepareUDP2("1042", loopback, true));
  EXPECT_FALSE(client.connector->PrepareUDP2("1042", loopback, true));
  EXPECT_TRUE(Logged("Puncher of channel #1042 already exists"));
  Event bound;
  ASSERT_TRUE(client.delegate->WaitFor("udp", "1042", &bound));
  EXPECT_EQ(bound.address, loopback);
  EXPECT_GT(bound.port, 0);
  EXPECT_FALSE(bound.onLoop);  // on the caller's thread
  // The probe server stays silent: no puncher, no announcement.
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kSilent);
  ASSERT_TRUE(client.connector->RegisterConnection("1043", ConnCommand("conn_udp", "1043", kClient)));
  EXPECT_FALSE(client.connector->PrepareUDP2("1043", loopback, true));
  EXPECT_EQ(client.delegate->Count("udp", "1043"), 0u);
}

// A punch towards a peer that never answers announces a new endpoint and
// keeps the ticket; cancelling then stops the puncher for good.
TEST_F(PeerConnectorTest, FailedPunchAnnouncesANewEndpoint) {
  Connector::Options options = FastOptions();
  options.puncher.attempts = 1;
  options.puncher.wait_ms = 50;
  Computer& client = Add(kClient, options);
  const Connector::IPv4 loopback{127, 0, 0, 1};
  ASSERT_TRUE(client.connector->RegisterConnection("1042", ConnCommand("conn_udp", "1042", kClient)));
  ASSERT_TRUE(client.connector->PrepareUDP2("1042", loopback, true));
  // A UDP port where nothing answers.
  const int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_TRUE(client.connector->ConnectWithUDP("1042", loopback, ntohs(address.sin_port)));
  Event again;
  ASSERT_TRUE(client.delegate->WaitFor("udp", "1042", &again, kLinkWait, 2));
  std::string phase;
  EXPECT_TRUE(client.connector->GetTicketPhase("1042", phase));
  EXPECT_TRUE(client.connector->Cancel("1042"));
  EXPECT_TRUE(Logged("Canceling udp connection #1042"));
  client.delegate->Settle();
  EXPECT_EQ(client.delegate->Count("udp", "1042"), 2u);
  close(quiet);
}

// Two devices over UDP between the same computers. The first's path loses
// everything the using computer sends but the punch, so the sharing
// computer, which accepts UDT there (its peer address, the relay's, is the
// higher; the using computer's own is the higher on its side, so it
// connects), waits its whole accept limit. The second device's UDP path is
// set up meanwhile and works while that accept still waits; then the first
// fails at the accept step.
TEST_F(PeerConnectorTest, UdpPathIsSetUpWhileAnotherPathsAcceptWaits) {
  constexpr int kAcceptLimitMs = 15000;
  Connector::Options options = FastOptions();
  options.udt.accept_timeout_ms = kAcceptLimitMs;
  options.udt.connect_attempts = 1;
  Computer& client = Add(kClient, options);
  Computer& server = Add(kServer, options);
  auto address = [](uint32_t host) {
    return Connector::IPv4{static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                           static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  };
  const Connector::IPv4 clientAddress = address(Testbed::LoopbackAddress(2));
  const Connector::IPv4 loopback{127, 0, 0, 1};
  for (Computer* side : {&client, &server}) {
    ASSERT_TRUE(side->connector->RegisterConnection("1042", ConnCommand("conn_udp", "1042", side->nid)));
  }
  ASSERT_TRUE(client.connector->PrepareUDP2("1042", clientAddress, true));
  ASSERT_TRUE(server.connector->PrepareUDP2("1042", loopback, true));
  Event atClient, atServer;
  ASSERT_TRUE(client.delegate->WaitFor("udp", "1042", &atClient));
  ASSERT_TRUE(server.delegate->WaitFor("udp", "1042", &atServer));
  ASSERT_EQ(atClient.address, clientAddress);
  UdpRelay relay({Testbed::LoopbackText(2), atClient.port}, {"127.0.0.1", atServer.port},
                 [](int, size_t bytes) { return bytes > Net::NATT::kPunchBytes; }, "127.0.0.1",
                 Testbed::LoopbackText(1));
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(client.connector->ConnectWithUDP("1042", loopback, relay.ForA()));
  ASSERT_TRUE(server.connector->ConnectWithUDP("1042", address(Testbed::LoopbackAddress(1)), relay.ForB()));
  // The sharing computer's accept of the first path has begun.
  ASSERT_TRUE(LogCapture::Get().WaitFor(
      "Establishing UDT Slave connection: 127.0.0.1:" + std::to_string(atServer.port), 1, kLinkWait));
  const std::string acceptFailed = "UDT::accept() failed: no connection from " + Testbed::LoopbackText(1);

  Json::Value second;
  second["devid"] = "USB/VID_1234&PID_5678&REV_0100&SN_00043";
  ASSERT_NO_FATAL_FAILURE(Link(Path::kUdp, "1043", false, client, server, second, second));
  Event a, b;
  ASSERT_TRUE(client.delegate->WaitFor("connection", "1043", &a, kLinkWait));
  ASSERT_TRUE(server.delegate->WaitFor("connection", "1043", &b, kLinkWait));
  EXPECT_FALSE(Logged(acceptFailed)) << "the second path waited for the first path's accept";
  EXPECT_EQ(server.delegate->Count("connection_failed", "1042"), 0u);
  ExpectJoined(a.transport, b.transport);

  // The first path ends at its accept limit, on its own.
  Event failed;
  ASSERT_TRUE(server.delegate->WaitFor("connection_failed", "1042", &failed, kLinkWait));
  EXPECT_EQ(failed.error, -1);
  EXPECT_TRUE(Logged(acceptFailed));
  EXPECT_TRUE(Logged("UDP path of #1042 failed: no UDT connection came from the peer in time"));
  EXPECT_GT(relay.LostFromA(), 0);
}

// ---- RDP specifics ---------------------------------------------------------------------------

TEST_F(PeerConnectorTest, RdpWithoutAConnectionLeavesTheTicket) {
  Computer& server = Add(kServer);
  ASSERT_TRUE(server.connector->RegisterChannel("1042", ChanCommand("chan_rdp", "1042", kClient)));
  EXPECT_FALSE(server.connector->ConnectWithRDP("1042", "7", true));
  std::string phase;
  EXPECT_TRUE(server.connector->GetTicketPhase("1042", phase));
}

// ---- Channel use -----------------------------------------------------------------------------

class ChannelUseTest : public PeerLinksTest {
 protected:
  // A direct channel up on both sides.
  void Open(const std::string& chid) {
    Link(Path::kDirect, chid, true, *client_, *server_);
    ASSERT_TRUE(client_->delegate->WaitFor("channel", chid, nullptr, kLinkWait));
    ASSERT_TRUE(server_->delegate->WaitFor("channel", chid, nullptr, kLinkWait));
  }
  static Json::Value Use(const Json::Value& chid, const std::string& use, const Json::Value& params = Json::Value()) {
    Json::Value command;
    command["cmd"] = "chan_use";
    command["chid"] = chid;
    command["use"] = use;
    if (!params.isNull()) command["params"] = params;
    return command;
  }
  void SetUp() override {
    PeerLinksTest::SetUp();
    client_ = &Add(kClient);
    server_ = &Add(kServer, ServerOptions());
  }
  virtual Connector::Options ServerOptions() { return FastOptions(); }
  Computer* client_ = nullptr;
  Computer* server_ = nullptr;
};

TEST_F(ChannelUseTest, DeviceUseHandsTheLinkOnUnderTheConnectionId) {
  Open("1043");
  Json::Value params = ConnCommand("conn_tcp", "1042", kClient);
  params.removeMember("cmd");
  for (Computer* side : {client_, server_}) ASSERT_TRUE(side->connector->UseChannel(Use("1043", "dev", params)));
  Event a, b;
  ASSERT_TRUE(client_->delegate->WaitFor("connection", "1042", &a));
  ASSERT_TRUE(server_->delegate->WaitFor("connection", "1042", &b));
  EXPECT_EQ(a.parameters["zip"].asString(), "lz4");
  EXPECT_TRUE(a.onLoop);
  ExpectJoined(a.transport, b.transport);
  std::string phase;
  EXPECT_FALSE(client_->connector->GetTicketPhase("1043", phase));
  EXPECT_TRUE(Logged("Using channel #1043 for device connection #1042"));
}

TEST_F(ChannelUseTest, ChatAndReconnectUses) {
  Open("1043");
  ASSERT_TRUE(client_->connector->UseChannel(Use("1043", "chat")));
  Event chat;
  ASSERT_TRUE(client_->delegate->WaitFor("chat", kServer, &chat));
  EXPECT_TRUE(chat.transport);
  EXPECT_TRUE(Logged("Using channel #1043 for chat with node 100002"));

  Open("1044");
  Json::Value params;
  params["cid"] = "1042";
  params["symmetric_key"] = "q83vEjRWeJq83vEjRWeJqw==";
  ASSERT_TRUE(client_->connector->UseChannel(Use("1044", "reconnect_dev", params)));
  Event reconnect;
  ASSERT_TRUE(client_->delegate->WaitFor("reconnect", "1042", &reconnect));
  EXPECT_EQ(reconnect.key, "q83vEjRWeJq83vEjRWeJqw==");
  params["symmetric_key"] = 5;  // not text: no key
  ASSERT_TRUE(server_->connector->UseChannel(Use("1044", "reconnect_dev", params)));
  ASSERT_TRUE(server_->delegate->WaitFor("reconnect", "1042", &reconnect));
  EXPECT_EQ(reconnect.key, "");
  // The key is not logged.
  EXPECT_FALSE(Logged("q83vEjRWeJq83vEjRWeJqw=="));
}

TEST_F(ChannelUseTest, BadUsesReleaseTheChannel) {
  struct Case {
    const char* what;
    Json::Value command;
    const char* logged;
  };
  Json::Value list(Json::arrayValue);
  list.append("1043");
  list.append("1044");
  Json::Value noCid;
  noCid["zip"] = "lz4";
  const Case cases[] = {
      {"unknown use", Use("1043", "print"), "Unsupported channel use 'print'"},
      {"list of channels", Use(list, "dev", noCid), "Using channel for device, expected scalar channel id"},
      {"dev without params", Use("1043", "dev"), "expected params object with connection settings"},
      {"dev without cid", Use("1043", "dev", noCid), "Using channel for device: no conn_id specified!"},
      {"reconnect without cid", Use("1043", "reconnect_dev", noCid),
       "Using channel for reconnecting device: no conn_id specified!"},
      {"chat with a list", Use(list, "chat"), "Using channel for chat, expected scalar channel id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open("1043");
    Open("1044");
    LogCapture::Get().Clear();
    EXPECT_FALSE(client_->connector->UseChannel(c.command));
    EXPECT_TRUE(Logged(c.logged));
    Event failed;
    ASSERT_TRUE(client_->delegate->WaitFor("channel_failed", "1043", &failed));
    EXPECT_EQ(failed.error, -1);
    std::string phase;
    EXPECT_FALSE(client_->connector->GetTicketPhase("1043", phase));
    const bool listed = c.command["chid"].isArray();
    EXPECT_EQ(client_->connector->GetTicketPhase("1044", phase), !listed);
    // The next round starts from fresh tickets on both sides.
    for (Computer* side : {client_, server_}) {
      side->connector->Cancel("1043");
      side->connector->Cancel("1044");
      side->delegate->Settle();
    }
    client_->delegate.reset(new ConnectorDelegate(kClient));
    client_->connector.reset();
    client_->connector = std::make_unique<Connector>(FastOptions());
    client_->port = 0;
    ASSERT_TRUE(client_->connector->Launch(client_->delegate.get(), client_->port));
    client_->connector->SetSSLContext(SSL::CreateContext(client_->identity.identity, "", true));
    server_->delegate.reset(new ConnectorDelegate(kServer));
    server_->connector.reset();
    server_->connector = std::make_unique<Connector>(FastOptions());
    server_->port = 0;
    ASSERT_TRUE(server_->connector->Launch(server_->delegate.get(), server_->port));
    server_->connector->SetSSLContext(SSL::CreateContext(server_->identity.identity, "", true));
  }
  EXPECT_FALSE(client_->connector->UseChannel(Use(Json::Value(7), "dev")));
  EXPECT_TRUE(Logged("Unsupported channel id parameter"));
}

TEST_F(ChannelUseTest, UseBeforeTheLinkKeepsTheTicket) {
  ASSERT_TRUE(client_->connector->RegisterChannel("1043", ChanCommand("chan_accept", "1043", kServer)));
  Json::Value params;
  params["cid"] = "1042";
  EXPECT_FALSE(client_->connector->UseChannel(Use("1043", "dev", params)));
  EXPECT_TRUE(Logged("Channel #1043 has no link yet; its use 'dev' is refused"));
  std::string phase;
  EXPECT_TRUE(client_->connector->GetTicketPhase("1043", phase));
  client_->delegate->Settle();
  EXPECT_TRUE(client_->delegate->Events().empty());
  EXPECT_FALSE(client_->connector->UseChannel(Use("1099", "dev", params)));
  EXPECT_TRUE(Logged("Channel #1099 not found"));
}

// The acceptor of a direct channel (S) stops after its answer to the
// peer's handshake, before its own completion of the link, until the test
// lets it go: the ordering of a loaded machine, where the dialler reads the
// answer, reports the channel up and the master server's "chan_use" reaches
// S before S's link thread went on.
class AnsweringChannelUseTest : public ChannelUseTest {
 protected:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool released = false;
  };
  Connector::Options ServerOptions() override {
    Connector::Options options = FastOptions();
    options.afterAnswer = [gate = gate_](const std::string&) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->answered = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, kLinkWait, [&] { return gate->released; });
    };
    return options;
  }
  bool WaitAnswered() {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    return gate_->changed.wait_for(lock, kLinkWait, [&] { return gate_->answered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }
  void TearDown() override {
    Release();
    ChannelUseTest::TearDown();
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(AnsweringChannelUseTest, UseThatComesWhileTheAcceptorAnswersWaitsForTheLink) {
  Link(Path::kDirect, "1043", true, *client_, *server_);
  // The dialler read the answer: its side of the channel is up.
  ASSERT_TRUE(client_->delegate->WaitFor("channel", "1043", nullptr, kLinkWait));
  ASSERT_TRUE(WaitAnswered());
  Json::Value params = ConnCommand("conn_tcp", "1042", kServer);
  params.removeMember("cmd");
  auto used = std::async(std::launch::async, [&] { return server_->connector->UseChannel(Use("1043", "dev", params)); });
  // The use found the link being answered and waits for it; only then does
  // the acceptor go on.
  const bool waits =
      LogCapture::Get().WaitFor("Channel #1043 is answering its peer; its use 'dev' waits for the link", 1, kLinkWait);
  Release();
  EXPECT_TRUE(waits);
  ASSERT_EQ(used.wait_for(kLinkWait), std::future_status::ready);
  EXPECT_TRUE(used.get());
  ASSERT_TRUE(client_->connector->UseChannel(Use("1043", "dev", params)));
  Event a, b;
  ASSERT_TRUE(client_->delegate->WaitFor("connection", "1042", &a));
  ASSERT_TRUE(server_->delegate->WaitFor("connection", "1042", &b));
  ExpectJoined(a.transport, b.transport);
  EXPECT_FALSE(Logged("has no link yet"));
}

// A channel holds one link: a second one for it, whether the peer dials
// again with a matching handshake or a stranger dials with a wrong one, is
// shut down alone and reported to nobody; the first link stays the
// channel's, carries bytes and is the one "chan_use" hands on.
TEST_F(ChannelUseTest, SecondLinkOfAChannelIsShutDownAndTheFirstKept) {
  struct Case {
    const char* what;
    const char* chid;
    bool stranger;
  };
  for (const Case& c : {Case{"the peer dials again", "1043", false}, Case{"a stranger dials", "1044", true}}) {
    SCOPED_TRACE(c.what);
    const std::string chid = c.chid;
    ASSERT_NO_FATAL_FAILURE(Open(chid));
    Event clientUp;
    Event serverUp;
    ASSERT_TRUE(client_->delegate->WaitFor("channel", chid, &clientUp));
    ASSERT_TRUE(server_->delegate->WaitFor("channel", chid, &serverUp));
    const std::string refused = "Channel #" + chid + " already holds a link; another one";
    Pretender pretender;
    Connector stranger(FastOptions());
    if (c.stranger) {
      uint16_t port = 0;
      ASSERT_TRUE(stranger.Launch(&pretender, port));
      stranger.SetSSLContext(SSL::CreateContext((*identities_)[kStranger].identity, "", true));
      Json::Value dial = ChanCommand("chan_tcp", chid, kServer);
      ASSERT_TRUE(stranger.RegisterChannel(chid, dial));
      pretender.registering = false;
      ASSERT_TRUE(stranger.ConnectWithTCP(chid, Addresses(Endpoint(*server_)), ""));
      // The server refuses the link; the stranger's own ticket fails.
      EXPECT_TRUE(LogCapture::Get().WaitFor(refused, 1, kLinkWait));
      ASSERT_TRUE(pretender.WaitFor("channel_failed", chid, nullptr, kLinkWait));
    } else {
      ASSERT_TRUE(client_->connector->ConnectWithTCP(chid, Addresses(Endpoint(*server_)), ""));
      // Both ends refuse the second link.
      EXPECT_TRUE(LogCapture::Get().WaitFor(refused, 2, kLinkWait));
    }
    stranger.Terminate();
    for (Computer* side : {client_, server_}) {
      side->delegate->Settle();
      EXPECT_EQ(side->delegate->Count("channel", chid), 1u) << side->nid;
      EXPECT_EQ(side->delegate->Count("channel_failed", chid), 0u) << side->nid;
      std::string phase;
      EXPECT_TRUE(side->connector->GetTicketPhase(chid, phase)) << side->nid;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectJoined(clientUp.transport, serverUp.transport));
    for (Computer* side : {client_, server_}) {
      ASSERT_TRUE(side->connector->UseChannel(Use(chid, "chat")));
      Event chat;
      ASSERT_TRUE(side->delegate->WaitFor("chat", side == client_ ? kServer : kClient, &chat, kLinkWait,
                                          side->delegate->Count("chat", side == client_ ? kServer : kClient)));
      EXPECT_EQ(chat.transport, side == client_ ? clientUp.transport : serverUp.transport) << side->nid;
    }
  }
}

TEST_F(ChannelUseTest, CancelOfAnEstablishedChannelShutsItsLinkDown) {
  Open("1043");
  Event up;
  ASSERT_TRUE(client_->delegate->WaitFor("channel", "1043", &up));
  EXPECT_TRUE(client_->connector->Cancel("1043"));
  Event failed;
  ASSERT_TRUE(client_->delegate->WaitFor("channel_failed", "1043", &failed));
  EXPECT_EQ(failed.error, 0);
  EXPECT_FALSE(up.transport->IsOpen());
}

}  // namespace
}  // namespace nexalis::Testing
