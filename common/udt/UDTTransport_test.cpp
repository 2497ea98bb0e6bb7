// UDT transports over UDP sockets on 127.0.0.1: two transports made the way
// the peer connector makes them, and a raw UDT peer played by the test where
// a side must misbehave (a silent side, a stranger, a connecting side that
// sent several start-up blocks before it saw the answer).
#include "common/udt/UDTTransport.h"

#include <udt/udt.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/natt/Tools.h"
#include "common/io/TCPSocket.h"
#include "common/udt/UDTSocket.h"
#include "testbed/netns/Loopback.h"
#include "tests/support/LogLines.h"

namespace nexalis::IO {
namespace {

using boost::asio::ip::address_v4;
using Testing::LogCapture;

constexpr auto kBound = std::chrono::seconds(60);
const address_v4 kLoopback = address_v4::loopback();

struct Endpoint {
  int udp = -1;
  unsigned short port = 0;
};

Endpoint Bind() {
  Endpoint e;
  EXPECT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(kLoopback, e.udp, e.port));
  return e;
}

// Two endpoints, the first the higher (the Master's).
std::pair<Endpoint, Endpoint> MasterAndSlave() {
  Endpoint a = Bind(), b = Bind();
  if (a.port < b.port) std::swap(a, b);
  return {a, b};
}

Net::UDTOptions Fast() {
  Net::UDTOptions options;
  options.master_interval_ms = 20;
  options.master_sends = 11;
  options.slave_timeout_ms = 500;
  options.accept_timeout_ms = 5000;
  return options;
}

// Limits that only keep a broken build from hanging, for exchanges that
// must succeed: the default 10 s could run out on a loaded machine.
Net::UDTOptions Patient() {
  Net::UDTOptions options;
  options.master_sends = 300;  // 30 s at the default interval
  options.slave_timeout_ms = 30000;
  options.connect_attempts = 10;  // UDT's connect gives up after about 3 s each
  return options;
}

std::future<Transport::Ptr> Start(const Endpoint& self, const Endpoint& peer,
                                  const Net::UDTOptions& options = Net::UDTOptions{}) {
  return std::async(std::launch::async, [=] {
    return CreateUDTTransport(self.udp, kLoopback, self.port, kLoopback, peer.port, options);
  });
}

// Starts the accepting side and returns once it listens. UDT gives up a
// connect after 3 s, so a connecting side started at the same time would
// fail whenever a loaded machine keeps the accepting side from listening
// that long.
std::future<Transport::Ptr> StartListening(const Endpoint& self, const Endpoint& peer,
                                           const Net::UDTOptions& options = Net::UDTOptions{}) {
  const std::string listening = "Waiting for UDT's incomming connection";
  const size_t before = LogCapture::Get().Find(listening).size();
  auto future = Start(self, peer, options);
  EXPECT_TRUE(LogCapture::Get().WaitFor(listening, before + 1));
  return future;
}

// A UDT socket of the test's own over a UDP socket.
UDTSOCKET RawSocket(int udp) {
  Net::StartUDT();
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(UDT::bind2(s, Net::MoveToUDTChannelRange(udp)), UDT::ERROR);
  return s;
}

// UDT::connect to 127.0.0.1:port; UDT::ERROR or 0.
int ConnectTo(UDTSOCKET s, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return UDT::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// A UDT socket of the test's own listening over a UDP socket, or
// UDT::INVALID_SOCK when it cannot listen.
UDTSOCKET RawListener(int udp) {
  UDTSOCKET s = RawSocket(udp);
  if (UDT::listen(s, 1) == UDT::ERROR) {
    UDT::close(s);
    return UDT::INVALID_SOCK;
  }
  return s;
}

// The next connection the listener accepts, or UDT::INVALID_SOCK.
UDTSOCKET RawAccept(UDTSOCKET listener) {
  sockaddr_storage peer{};
  int length = sizeof(peer);
  return UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
}

UDTSOCKET RawConnect(int udp, unsigned short port) {
  UDTSOCKET s = RawSocket(udp);
  EXPECT_NE(ConnectTo(s, port), UDT::ERROR) << UDT::getlasterror_desc();
  return s;
}

// A connect whose own outcome the test does not look at: when the accepting
// side closes the connection at once, the close can reach this side before
// its connect returns, which then reports a failure.
UDTSOCKET RawKnock(int udp, unsigned short port) {
  UDTSOCKET s = RawSocket(udp);
  ConnectTo(s, port);
  return s;
}

bool RawSend(UDTSOCKET s, const std::string& bytes) {
  return UDT::send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

std::string RawRecv(UDTSOCKET s, size_t length) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    const int got = UDT::recv(s, bytes.data() + done, static_cast<int>(length - done), 0);
    if (got <= 0) return bytes.substr(0, done);
    done += static_cast<size_t>(got);
  }
  return bytes;
}

std::string ReceiveExactly(const Transport::Ptr& transport, size_t length) {
  auto promise = std::make_shared<std::promise<std::string>>();
  transport->RecvExact(length, [promise](const char* data, size_t got, int error) {
    promise->set_value(error == 0 ? std::string(data, got) : "error " + std::to_string(error));
  });
  auto future = promise->get_future();
  if (future.wait_for(kBound) != std::future_status::ready) return "timed out";
  return future.get();
}

// A UDP path the test can cut, between a connecting side A and an accepting
// side B: each sends to a socket of the path, which passes the datagram on
// from its other socket, so each side sees the path's socket as its peer.
// Cut drops every datagram from then on, as a path that blackholes does (no
// reset, no answer).
class CuttablePath {
 public:
  CuttablePath() {
    std::vector<Endpoint> e{Bind(), Bind(), Bind(), Bind()};
    std::sort(e.begin(), e.end(), [](const Endpoint& x, const Endpoint& y) { return x.port < y.port; });
    // A's peer port is below A's own (A connects), B's above B's (B accepts).
    faceA_ = e[0];
    a = e[1];
    b = e[2];
    faceB_ = e[3];
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttablePath() {
    eventfd_write(wake_, 1);
    thread_.join();
    close(faceA_.udp);
    close(faceB_.udp);
    close(wake_);
  }
  void Cut() { cut_ = true; }
  // The peers each side is given.
  Endpoint PeerOfA() const { return {-1, faceA_.port}; }
  Endpoint PeerOfB() const { return {-1, faceB_.port}; }

  Endpoint a, b;  // their sockets go to the transports

 private:
  void Run() {
    std::vector<char> datagram(65536);
    for (;;) {
      pollfd fds[3] = {{faceA_.udp, POLLIN, 0}, {faceB_.udp, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents & POLLIN) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const Endpoint& in = i == 0 ? faceA_ : faceB_;
        const Endpoint& out = i == 0 ? faceB_ : faceA_;
        const unsigned short from = i == 0 ? a.port : b.port;
        const unsigned short to = i == 0 ? b.port : a.port;
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got = recvfrom(in.udp, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0 || cut_ || ntohs(sender.sin_port) != from) continue;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(to);
        sendto(out.udp, datagram.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof(target));
      }
    }
  }

  Endpoint faceA_, faceB_;
  int wake_ = -1;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// Connects A and B over `path` (A connects, B accepts); fatal when either
// side does not come up within the bound.
void ConnectOver(const CuttablePath& path, const Net::UDTOptions& options, Transport::Ptr& a, Transport::Ptr& b) {
  auto atB = StartListening(path.b, path.PeerOfB(), options);
  auto atA = Start(path.a, path.PeerOfA(), options);
  ASSERT_EQ(atA.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atB.wait_for(kBound), std::future_status::ready);
  a = atA.get();
  b = atB.get();
  ASSERT_TRUE(a && b);
}

// The outcome of one receive: its error and when it ended.
struct Ending {
  int error = 0;
  std::chrono::steady_clock::time_point at;
};

std::future<Ending> ReceiveEnding(const Transport::Ptr& transport) {
  auto promise = std::make_shared<std::promise<Ending>>();
  transport->RecvExact(1, [promise](const char*, size_t, int error) {
    promise->set_value(Ending{error, std::chrono::steady_clock::now()});
  });
  return promise->get_future();
}

class UDTTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
};

TEST_F(UDTTransportTest, PairCarriesBytesBothWaysAtOnce) {
  auto [master, slave] = MasterAndSlave();
  auto atSlave = StartListening(slave, master, Patient());
  auto atMaster = Start(master, slave, Patient());
  ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  Transport::Ptr m = atMaster.get(), s = atSlave.get();
  ASSERT_TRUE(m && s);
  EXPECT_EQ(m->GetType(), Socket::kTypeUDT);
  EXPECT_EQ(m->GetDescription(), "127.0.0.1:" + std::to_string(slave.port));
  EXPECT_TRUE(Testing::Logged("Establishing UDT Master connection: 127.0.0.1:" + std::to_string(master.port)));
  EXPECT_TRUE(Testing::Logged("Establishing UDT Slave connection: 127.0.0.1:" + std::to_string(slave.port)));
  EXPECT_TRUE(Testing::Logged("UDT-specific Master handshake complete"));
  EXPECT_TRUE(Testing::Logged("UDT-specific Slave handshake complete"));

  int error = -7;
  char none[1];
  EXPECT_EQ(s->GetSocket()->Read(none, 0, &error), 0);
  EXPECT_EQ(error, -7);

  constexpr size_t kBytes = 4 << 20;
  std::string up(kBytes, '\0'), down(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) {
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 3);
  }
  auto atS = std::async(std::launch::async, [&] { return ReceiveExactly(s, kBytes); });
  auto atM = std::async(std::launch::async, [&] { return ReceiveExactly(m, kBytes); });
  EXPECT_TRUE(m->Send(up.data(), up.size(), [](size_t, int) {}));
  EXPECT_TRUE(s->Send(down.data(), down.size(), [](size_t, int) {}));
  EXPECT_TRUE(atS.get() == up);
  EXPECT_TRUE(atM.get() == down);
  m->Shutdown();
  s->Shutdown();
}

// A side that shuts its link down right after its last send (the peer
// connector after a failed handshake check) hands the peer that send when it
// first waits for the peer's acknowledgement; UDT's close (no linger) drops
// whatever is unacknowledged. A silent path is not waited out past the bound.
TEST_F(UDTTransportTest, ShutdownAfterAcknowledgementHandsThePeerEverythingSent) {
  CuttablePath path;
  Transport::Ptr a, b;
  ASSERT_NO_FATAL_FAILURE(ConnectOver(path, Patient(), a, b));

  // Far more than UDT delivers before a close that follows the send at once.
  const std::string bulk(2 << 20, 'x');
  ASSERT_EQ(a->Send(bulk.data(), bulk.size()), static_cast<int>(bulk.size()));
  EXPECT_TRUE(AwaitAcknowledged(a, 60000));
  a->Shutdown();
  EXPECT_TRUE(ReceiveExactly(b, bulk.size()) == bulk);
  EXPECT_EQ(ReceiveEnding(b).get().error, Net::kUDTErrorConnectionLost);
  // The peer has ended the connection: nothing to wait for.
  EXPECT_FALSE(AwaitAcknowledged(b, 60000));
  b->Shutdown();
}

TEST_F(UDTTransportTest, AwaitingAcknowledgementOverASilentPathEndsAtItsBound) {
  CuttablePath path;
  Transport::Ptr a, b;
  ASSERT_NO_FATAL_FAILURE(ConnectOver(path, Patient(), a, b));

  path.Cut();
  ASSERT_EQ(a->Send("lost", 4), 4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AwaitAcknowledged(a, 200));
  // Not before the bound (less a millisecond: the wait counts whole ones).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(199));
  a->Shutdown();
  b->Shutdown();
}

TEST_F(UDTTransportTest, MasterWithoutAnswerGivesUpAfterItsSends) {
  auto [master, slave] = MasterAndSlave();
  UDTSOCKET listener = RawListener(slave.udp);
  ASSERT_NE(listener, UDT::INVALID_SOCK);
  auto atMaster = Start(master, slave, Fast());
  UDTSOCKET accepted = RawAccept(listener);
  ASSERT_NE(accepted, UDT::INVALID_SOCK);
  ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(atMaster.get());
  EXPECT_TRUE(Testing::Logged("Failed to complete UDT-specific Master handshake in time"));
  // What came is its blocks of 8 zero bytes, 11 at most. How many of the
  // last ones came depends on the machine: the path is closed right after
  // them, and a close drops what UDT had not delivered yet. The exact
  // blocks are checked over a stream that keeps all it was given (below).
  const std::string got = RawRecv(accepted, 100);
  EXPECT_LE(got.size(), 88u);
  EXPECT_EQ(got.size() % 8, 0u);
  EXPECT_EQ(got, std::string(got.size(), '\0'));
  UDT::close(accepted);
  UDT::close(listener);
}

// The exchange itself, on a stream that keeps all it was given: a Master
// that gets no answer sends exactly its blocks, then gives up.
TEST_F(UDTTransportTest, MasterSendsEachOfItsBlocksThenGivesUp) {
  TCPSocket::Ptr self, peer;
  ASSERT_TRUE(TCPSocket::CreateLoopbackPair(self, peer));
  auto transport = Transport::Create(self);
  EXPECT_FALSE(Net::MasterStartup(transport, Fast()));
  EXPECT_TRUE(Testing::Logged("Failed to complete UDT-specific Master handshake in time"));
  transport->Shutdown();
  std::string got(100, 'x');
  int error = 0;
  EXPECT_EQ(ReadExact(peer, got.data(), got.size(), &error), 88u);
  got.resize(88);
  EXPECT_EQ(got, std::string(88, '\0'));
}

// A stream that breaks during the start-up exchange gives no answer: either
// side fails at once instead of handing on a dead transport. (A plain TCP
// pair carries the exchange here: UDT notices a closed peer only after tens
// of seconds.)
TEST_F(UDTTransportTest, StartupFailsWhenTheStreamBreaks) {
  for (const bool master : {true, false}) {
    LogCapture::Get().Clear();
    TCPSocket::Ptr self, peer;
    ASSERT_TRUE(TCPSocket::CreateLoopbackPair(self, peer));
    auto transport = Transport::Create(self);
    Net::UDTOptions patient;
    patient.master_sends = 100000;        // far longer than the test runs
    patient.slave_timeout_ms = 600000;
    auto outcome = std::async(std::launch::async, [&] {
      return master ? Net::MasterStartup(transport, patient) : Net::SlaveStartup(transport, patient);
    });
    peer->Close();
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready) << master;
    EXPECT_FALSE(outcome.get()) << master;
    EXPECT_TRUE(Testing::Logged(master ? "Failed to complete UDT-specific Master handshake in time"
                                       : "Failed to complete UDT-specific Slave handshake in time"));
    transport->Shutdown();
  }
}

TEST_F(UDTTransportTest, SlaveWithoutTheMastersBlockGivesUp) {
  auto [master, slave] = MasterAndSlave();
  auto atSlave = StartListening(slave, master, Fast());
  UDTSOCKET silent = RawKnock(master.udp, slave.port);
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(atSlave.get());
  EXPECT_TRUE(Testing::Logged("Failed to complete UDT-specific Slave handshake in time"));
  UDT::close(silent);
}

TEST_F(UDTTransportTest, SlaveWaitsForItsPeerOnlyUntilItsTimeLimit) {
  auto [master, slave] = MasterAndSlave();
  Net::UDTOptions options = Fast();
  options.accept_timeout_ms = 300;
  auto atSlave = Start(slave, master, options);
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(atSlave.get());
  EXPECT_TRUE(Testing::Logged("UDT::accept() failed: no connection from 127.0.0.1:" + std::to_string(master.port)));
  close(master.udp);
}

// A transport that is not made names the step that failed, for the log of
// the path: the accepting side that no connection reached, the start-up
// exchange that got no answer on either side.
TEST_F(UDTTransportTest, AFailedTransportNamesTheStepThatFailed) {
  auto attempt = [](const Endpoint& self, const Endpoint& peer, const Net::UDTOptions& options) {
    return std::async(std::launch::async, [=] {
      Net::UDTStep step = Net::UDTStep::kNone;
      const bool made = CreateUDTTransport(self.udp, kLoopback, self.port, kLoopback, peer.port, options, &step) !=
                        nullptr;
      return std::make_pair(made, step);
    });
  };
  {
    SCOPED_TRACE("nobody connects");
    auto [master, slave] = MasterAndSlave();
    Net::UDTOptions options = Fast();
    options.accept_timeout_ms = 300;
    auto atSlave = attempt(slave, master, options);
    ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(atSlave.get(), std::make_pair(false, Net::UDTStep::kAccept));
    close(master.udp);
  }
  {
    SCOPED_TRACE("the Master's block never comes");
    auto [master, slave] = MasterAndSlave();
    const std::string listening = "Waiting for UDT's incomming connection";
    const size_t before = LogCapture::Get().Find(listening).size();
    auto atSlave = attempt(slave, master, Fast());
    ASSERT_TRUE(LogCapture::Get().WaitFor(listening, before + 1));
    UDTSOCKET silent = RawKnock(master.udp, slave.port);
    ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(atSlave.get(), std::make_pair(false, Net::UDTStep::kStartup));
    UDT::close(silent);
  }
  {
    SCOPED_TRACE("the Slave never answers");
    auto [master, slave] = MasterAndSlave();
    UDTSOCKET listener = RawListener(slave.udp);
    ASSERT_NE(listener, UDT::INVALID_SOCK);
    auto atMaster = attempt(master, slave, Fast());
    UDTSOCKET accepted = RawAccept(listener);
    ASSERT_NE(accepted, UDT::INVALID_SOCK);
    ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(atMaster.get(), std::make_pair(false, Net::UDTStep::kStartup));
    UDT::close(accepted);
    UDT::close(listener);
  }
  EXPECT_STREQ(Net::DescribeUDTStep(Net::UDTStep::kAccept), "no UDT connection came from the peer in time");
}

// The accepting side takes only the peer the master server named: its
// path's socket reads nothing from any other endpoint, so a stranger's
// connect goes unanswered, and the wait goes on.
TEST_F(UDTTransportTest, SlaveRefusesAStrangerAndKeepsWaitingForItsPeer) {
  auto [master, slave] = MasterAndSlave();
  Endpoint stranger = Bind();
  auto atSlave = StartListening(slave, master, Patient());
  UDTSOCKET intruding = RawSocket(stranger.udp);
  EXPECT_EQ(ConnectTo(intruding, slave.port), UDT::ERROR);  // UDT gives up after about 3 s
  EXPECT_EQ(UDT::getlasterror_code(), Net::kUDTErrorNoServer);
  auto atMaster = Start(master, slave, Patient());
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
  Transport::Ptr s = atSlave.get(), m = atMaster.get();
  ASSERT_TRUE(s && m);
  EXPECT_TRUE(Testing::Logged("Got UDT's incomming connection: 127.0.0.1:" + std::to_string(master.port)));
  EXPECT_TRUE(m->Send("peer", 4) == 4);
  EXPECT_EQ(ReceiveExactly(s, 4), "peer");
  UDT::close(intruding);
  m->Shutdown();
  s->Shutdown();
}

// A connecting side whose round trip exceeds its interval sends several
// start-up blocks before it sees the answer; the accepting side drops them
// before it hands the stream on. A block that is not all zero is delivered
// whole.
TEST_F(UDTTransportTest, StaleStartupBlocksAreDroppedBeforeTheStream) {
  const std::string zeros(8, '\0');
  struct Case {
    const char* name;
    int staleBlocks;
    std::string payload;
  } cases[] = {
      {"TLS record after two stale blocks", 2, std::string("\x16\x03\x01\x00\x05hello", 10)},
      {"no stale block", 0, std::string("\x16\x03\x03", 3)},
      {"handshake header after five", 5, std::string("\x01\x00\x00\x00\x03\x00\x00\x00{}", 10)},
      {"block with one byte set is data", 1, std::string("\0\0\0\0\0\0\0\x01tail", 12)},
  };
  for (const auto& c : cases) {
    LogCapture::Get().Clear();
    auto [master, slave] = MasterAndSlave();
    auto atSlave = StartListening(slave, master, Patient());
    UDTSOCKET raw = RawConnect(master.udp, slave.port);
    std::string sent;
    for (int i = 0; i <= c.staleBlocks; ++i) sent += zeros;  // the first is the real one
    ASSERT_TRUE(RawSend(raw, sent)) << c.name;
    ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready) << c.name;
    Transport::Ptr s = atSlave.get();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(RawRecv(raw, 8), zeros) << c.name;  // the answer
    ASSERT_TRUE(RawSend(raw, c.payload)) << c.name;
    EXPECT_EQ(ReceiveExactly(s, c.payload.size()), c.payload) << c.name;
    auto* socket = static_cast<Net::UDTSocket*>(s->GetSocket().get());
    EXPECT_EQ(socket->DiscardedStartupBlocks(), c.staleBlocks) << c.name;
    s->Shutdown();
    UDT::close(raw);
  }
}

// Mended: the connecting side lost a data packet that arrived right behind
// UDT's handshake answer (UDT's blocking connect registers the connection
// for its receiving thread only after that thread may already have read the
// packet, and drops it), and a lost start-up answer is never sent again
// while the Master's blocks keep coming. Here the accepting side answers as
// soon as it has accepted, so its answer follows the handshake at once; the
// Master must take it every time.
TEST_F(UDTTransportTest, AnAnswerRightBehindTheHandshakeIsNotLost) {
  constexpr int kRounds = 30;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [master, slave] = MasterAndSlave();
    UDTSOCKET listener = RawListener(slave.udp);
    ASSERT_NE(listener, UDT::INVALID_SOCK);
    // A lost answer is never sent again: the Master gives up after its
    // sends. They last long enough for an answer a loaded machine delays.
    Net::UDTOptions options = Fast();
    options.master_sends = 250;
    auto atMaster = Start(master, slave, options);
    UDTSOCKET accepted = RawAccept(listener);
    ASSERT_NE(accepted, UDT::INVALID_SOCK);
    ASSERT_TRUE(RawSend(accepted, std::string(8, '\0')));
    ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
    Transport::Ptr m = atMaster.get();
    failed += m == nullptr;
    if (m) m->Shutdown();
    UDT::close(accepted);
    UDT::close(listener);
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds;
}

// Mended: UDT tells the channels of a process apart by port alone (a
// connection it accepts joins the first channel with its listener's port),
// so two paths whose UDP sockets had one port number on two addresses (two
// addresses of one computer; both sides of a test, whose random ports come
// from the same clock) crossed their datagrams and never carried a byte. A
// port a UDP path socket of the process holds is not handed out again on any
// address: the sides here ask for one port and get two, and carry bytes.
TEST_F(UDTTransportTest, PathsOfOneProcessNeverShareAPort) {
  const address_v4 low = boost::asio::ip::make_address_v4(Testbed::LoopbackText(1));
  const address_v4 high = boost::asio::ip::make_address_v4(Testbed::LoopbackText(2));
  Endpoint slave;
  ASSERT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(low, slave.udp, slave.port));
  Endpoint master;
  master.port = slave.port;
  ASSERT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(high, master.udp, master.port));
  EXPECT_NE(master.port, slave.port);
  Net::UDTOptions options = Patient();
  auto atSlave = std::async(std::launch::async, [&] {
    return CreateUDTTransport(slave.udp, low, slave.port, high, master.port, options);
  });
  ASSERT_TRUE(LogCapture::Get().WaitFor("Waiting for UDT's incomming connection"));
  auto atMaster = std::async(std::launch::async, [&] {
    return CreateUDTTransport(master.udp, high, master.port, low, slave.port, options);
  });
  ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  Transport::Ptr m = atMaster.get(), s = atSlave.get();
  ASSERT_TRUE(m && s);
  EXPECT_TRUE(m->Send("down", 4) == 4);
  EXPECT_EQ(ReceiveExactly(s, 4), "down");
  EXPECT_TRUE(s->Send("up", 2) == 2);
  EXPECT_EQ(ReceiveExactly(m, 2), "up");
  // The slave's channel still holds its port: a third socket cannot have it.
  Endpoint third;
  third.port = slave.port;
  ASSERT_TRUE(Net::NATT::Tools::CreateBoundUDPSocket(high, third.udp, third.port));
  EXPECT_NE(third.port, slave.port);
  close(third.udp);
  m->Shutdown();
  s->Shutdown();
}

// A connect attempt that finds nobody listening fails after UDT's time
// limit (about 3 s) and leaves its UDT socket unable to connect again; the
// next attempt connects with a new UDT socket on the same UDP socket, and
// the pair then carries bytes both ways.
TEST_F(UDTTransportTest, MasterConnectsOnALaterAttemptOnceTheSlaveListens) {
  const std::string attempt = "Performing UDT's connect: 127.0.0.1:";
  auto [master, slave] = MasterAndSlave();
  Net::UDTOptions options = Patient();
  auto atMaster = Start(master, slave, options);
  ASSERT_TRUE(LogCapture::Get().WaitFor(attempt + std::to_string(slave.port), 2));
  auto atSlave = StartListening(slave, master, options);
  ASSERT_EQ(atMaster.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atSlave.wait_for(kBound), std::future_status::ready);
  Transport::Ptr m = atMaster.get(), s = atSlave.get();
  ASSERT_TRUE(m && s);
  EXPECT_FALSE(Testing::Logged("UDT::connect("));  // a time-out is no error
  EXPECT_TRUE(m->Send("down", 4) == 4);
  EXPECT_EQ(ReceiveExactly(s, 4), "down");
  EXPECT_TRUE(s->Send("up", 2) == 2);
  EXPECT_EQ(ReceiveExactly(m, 2), "up");
  m->Shutdown();
  s->Shutdown();
}

// A path that goes silent mid-transfer fails both sides' reads within the
// dead-link bound (UDT itself never gives the peer up), while an idle path
// whose peers still answer lives on past the bound: each side's waiting
// read pings the other's control every quarter of the bound, and hears its
// answer.
TEST_F(UDTTransportTest, SilentPathFailsBothSidesWithinTheDeadLinkBound) {
  constexpr int kDeadLinkMs = 10000;
  CuttablePath path;
  Net::UDTOptions options = Patient();
  options.dead_link_ms = kDeadLinkMs;
  Transport::Ptr a, b;
  ASSERT_NO_FATAL_FAILURE(ConnectOver(path, options, a, b));

  // Idle for longer than the bound with a read waiting on each side.
  auto idleAtA = std::async(std::launch::async, [&] { return ReceiveExactly(a, 4); });
  auto idleAtB = std::async(std::launch::async, [&] { return ReceiveExactly(b, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(kDeadLinkMs + 2000));
  EXPECT_TRUE(a->Send("to B", 4) == 4);
  EXPECT_TRUE(b->Send("to A", 4) == 4);
  EXPECT_EQ(idleAtB.get(), "to B");
  EXPECT_EQ(idleAtA.get(), "to A");
  EXPECT_FALSE(Testing::Logged("Nothing arrived from UDT peer"));

  // The path goes silent; A's data sent then stays unacknowledged.
  auto endAtA = ReceiveEnding(a);
  auto endAtB = ReceiveEnding(b);
  path.Cut();
  const auto cut = std::chrono::steady_clock::now();
  const std::string bulk(256 * 1024, 'x');
  EXPECT_TRUE(a->Send(bulk.data(), bulk.size(), [](size_t, int) {}));
  constexpr auto kNoticed = std::chrono::seconds(30);  // below UDT's own 48 s
  ASSERT_EQ(endAtA.wait_for(kNoticed), std::future_status::ready);
  ASSERT_EQ(endAtB.wait_for(kNoticed), std::future_status::ready);
  for (auto* end : {&endAtA, &endAtB}) {
    const Ending ending = end->get();
    EXPECT_EQ(ending.error, Net::kUDTErrorConnectionLost);
    EXPECT_LT(ending.at - cut, kNoticed);
  }
  EXPECT_TRUE(Testing::Logged("Nothing arrived from UDT peer '127.0.0.1:" + std::to_string(path.PeerOfA().port) +
                              "' for 10000 ms: closing the link"));
  EXPECT_TRUE(Testing::Logged("Nothing arrived from UDT peer '127.0.0.1:" + std::to_string(path.PeerOfB().port) +
                              "' for 10000 ms: closing the link"));
  a->Shutdown();
  b->Shutdown();
}

// UDT closes a channel's descriptor before the thread reading it stops, so
// a channel's number must not be handed out again at once: neither by the
// lowest-free allocation of socket() nor to the next channel.
TEST(UDTChannelRangeTest, ChannelNumbersAreNotHandedOutAgainAtOnce) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int first = Net::MoveToUDTChannelRange(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(first, 0);
  EXPECT_GE(static_cast<rlim_t>(first), std::min<rlim_t>(limit.rlim_cur, 1 << 16) / 2);
  close(first);
  const int ordinary = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(ordinary, first);
  const int second = Net::MoveToUDTChannelRange(ordinary);
  EXPECT_NE(second, first);
  EXPECT_NE(second, ordinary);
  EXPECT_EQ(fcntl(ordinary, F_GETFD), -1);  // the original is closed
  close(second);
}

// UDT is stopped when the process exits, before the library's static state
// goes: its collector thread would otherwise free sockets out of tables
// being destroyed under it (a double free at exit). Here a socket left open
// at exit is gone by the time a handler registered before UDT was started
// runs: the library was stopped, closing it.
UDTSOCKET g_leftOpen = UDT::INVALID_SOCK;
constexpr int kStoppedAtExit = 0;
constexpr int kStillRunningAtExit = 3;

void ReportUDTAtExit() {
  _exit(UDT::getsockstate(g_leftOpen) == NONEXIST ? kStoppedAtExit : kStillRunningAtExit);
}

TEST(UDTLibraryTest, StoppedAtExitWithSocketsStillOpen) {
  // A fresh process, so that UDT starts after the handler is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ReportUDTAtExit);
        Net::StartUDT();
        g_leftOpen = UDT::socket(AF_INET, SOCK_STREAM, 0);
        if (g_leftOpen == UDT::INVALID_SOCK || UDT::getsockstate(g_leftOpen) == NONEXIST) _exit(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kStoppedAtExit), "");
}

}  // namespace
}  // namespace nexalis::IO
