// Two hole punchers on loopback. Topology: punchers A and B on 127.0.0.1
// (random ports), the probe server double on 127.0.0.1, the decoy on this
// process's own loopback address (nothing listens there).
#include "common/natt/UDPHolePuncher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/core/Logging.h"
#include "common/natt/Tools.h"

#include "tests/support/LogLines.h"
#include "tests/support/UdpRelay.h"
#include "testbed/netns/Loopback.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Net::NATT {
namespace {

using Testbed::ProbeServer;
using Testing::LogCapture;

constexpr auto kBound = std::chrono::seconds(30);
// Time limit of a wait that is answered in the end (the probe server's
// reply, the peer's knock): it only keeps a broken build from hanging.
constexpr int kAnsweredMs = 20000;

struct Outcome {
  int socket = -1;
  std::string peer;
};

// A completion that records its call.
struct Done {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  UDPHolePuncher::Completion Completion() {
    return [this](int socket, std::string peer) { promise.set_value(Outcome{socket, peer}); };
  }
};

class PuncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    server_ = ProbeServer::Start({});
    ASSERT_TRUE(server_);
  }

  UDPHolePuncher::Options Options(int waitMs = 200, int timeoutMs = 300) {
    UDPHolePuncher::Options options;
    options.probe.host = server_->Address();
    options.probe.port = server_->PortText();
    options.probe.timeout_ms = kAnsweredMs;
    options.decoy = Testbed::LoopbackText(3);
    options.wait_ms = waitMs;
    options.timeout_ms = timeoutMs;
    return options;
  }

  // A bound puncher and its announced port.
  UDPHolePuncher::Ptr Bound(const UDPHolePuncher::Options& options, unsigned short& port) {
    auto puncher = UDPHolePuncher::Create(local_, 0, options);
    EXPECT_TRUE(puncher);
    if (!puncher) return nullptr;
    address_v4 external;
    EXPECT_TRUE(puncher->Bind(external, port));
    EXPECT_EQ(external, local_);
    EXPECT_GE(port, kFirstRandomPort);
    return puncher;
  }

  std::unique_ptr<ProbeServer> server_;
  const address_v4 local_ = address_v4::loopback();
};

std::string Peer(unsigned short port) { return "[127.0.0.1]:" + std::to_string(port); }

// Reads datagrams on a punched socket until one other than the 4-byte
// punching datagrams arrives.
std::string ReadPayload(int socket) {
  for (int i = 0; i < 50; ++i) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return {};
    char buffer[64];
    const ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
    if (got > static_cast<ssize_t>(kPunchBytes)) return std::string(buffer, static_cast<size_t>(got));
  }
  return {};
}

void SendTo(int socket, const std::string& text, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Runs a test's action on the thread that logs a line containing a
// fragment, before that thread goes on: whatever the action does lands
// exactly between two steps of the code under test. Writers live to the end
// of the process, so it is made once and armed per test (at most once per
// arming); the action must not log on that thread.
class LineHook : public Core::Logging::Writer {
 public:
  static LineHook& Get() {
    static LineHook* hook = [] {
      auto* made = new LineHook();
      Core::Logging::AddWriter(made, 0);
      return made;
    }();
    return *hook;
  }
  void Arm(const std::string& fragment, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    fragment_ = fragment;
    action_ = std::move(action);
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = nullptr;
  }
  void VLog(int, const char*, const char* format, va_list args) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!action_) return;
      char line[Core::Logging::kLineBufferBytes];
      std::vsnprintf(line, sizeof(line), format, args);
      if (std::string(line).find(fragment_) == std::string::npos) return;
      action.swap(action_);
    }
    action();
  }

 private:
  std::mutex mutex_;
  std::string fragment_;
  std::function<void()> action_;
};

// Disarms the hook when the test ends, however it ends.
struct ArmedHook {
  ArmedHook(const std::string& fragment, std::function<void()> action) {
    LineHook::Get().Arm(fragment, std::move(action));
  }
  ~ArmedHook() { LineHook::Get().Disarm(); }
};

// Both completions called within the bound, each with a punched socket.
void ExpectBothPunched(Done& doneA, Done& doneB, Outcome& atA, Outcome& atB) {
  ASSERT_EQ(doneA.future.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(doneB.future.wait_for(kBound), std::future_status::ready);
  atA = doneA.future.get();
  atB = doneB.future.get();
  ASSERT_GE(atA.socket, 0);
  ASSERT_GE(atB.socket, 0);
}

TEST_F(PuncherTest, PairPunchesAtTheFirstAttempt) {
  unsigned short portA = 0, portB = 0;
  // The first to knock waits for the other's knock as long as it takes.
  auto a = Bound(Options(200, kAnsweredMs), portA);
  auto b = Bound(Options(200, kAnsweredMs), portB);
  ASSERT_TRUE(a && b);
  Done doneA, doneB;
  a->Launch("127.0.0.1", std::to_string(portB), doneA.Completion());
  b->Launch("127.0.0.1", std::to_string(portA), doneB.Completion());
  Outcome atA, atB;
  ASSERT_NO_FATAL_FAILURE(ExpectBothPunched(doneA, doneB, atA, atB));
  EXPECT_EQ(atA.peer, Peer(portB));
  EXPECT_EQ(atB.peer, Peer(portA));
  EXPECT_EQ(Testing::LoggedCount("at 1 retry"), 2u);
  EXPECT_TRUE(Testing::Logged("Punching UDP hole to '127.0.0.1:" + std::to_string(portB) + "'"));
  // The sockets handed over carry the path.
  SendTo(atA.socket, "from A to B", portB);
  EXPECT_EQ(ReadPayload(atB.socket), "from A to B");
  close(atA.socket);
  close(atB.socket);
  a->Shutdown();
  b->Shutdown();
}

// Mended: the side that heard its peer first answered once and moved on,
// so a peer that had lost both its knock and that one answer went on
// knocking at a socket nobody punched any more, and failed. Here the relay
// loses A's first two datagrams (the knock, and the answer A sends when B's
// knock comes): A answers again within its attempt, and both punch at
// the first attempt, A sending a few datagrams, not a stream.
TEST_F(PuncherTest, PeerThatLostTheKnockAndTheFirstAnswerStillPunches) {
  constexpr int kWaitMs = 1000;  // roomy: A's later datagrams come well inside B's first attempt
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(kWaitMs, kWaitMs), portA);
  auto b = Bound(Options(kWaitMs, kWaitMs), portB);
  ASSERT_TRUE(a && b);
  Testing::UdpRelay relay({"127.0.0.1", portA}, {"127.0.0.1", portB}, [](int number, size_t) { return number <= 2; });
  ASSERT_TRUE(relay.ok());
  Done doneA, doneB;
  a->Launch("127.0.0.1", std::to_string(relay.ForA()), doneA.Completion());
  b->Launch("127.0.0.1", std::to_string(relay.ForB()), doneB.Completion());
  Outcome atA, atB;
  ASSERT_NO_FATAL_FAILURE(ExpectBothPunched(doneA, doneB, atA, atB));
  EXPECT_EQ(Testing::LoggedCount("at 1 retry"), 2u);
  EXPECT_GT(relay.FromA(), 2);
  // One datagram at most every resend interval over an attempt of at most
  // two seconds, the first answer aside: a few, not a stream.
  EXPECT_LE(relay.FromA(), 2 * kWaitMs / UDPHolePuncher::kResendMs + 2);
  close(atA.socket);
  close(atB.socket);
}

// A's first two attempts hear nothing (B is bound but silent) and fail; B
// is launched from the line A logs for its third attempt, and A goes on only
// once B has punched, so B's knock (and answer) wait in A's socket when A's
// third attempt listens.
TEST_F(PuncherTest, PeerThatStartsLateIsReachedAtTheThirdAttempt) {
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(50, 100), portA);
  auto b = Bound(Options(50, kAnsweredMs), portB);
  ASSERT_TRUE(a && b);
  Done doneA, doneB;
  std::promise<void> third;
  ArmedHook hook("Trying UDP with 127.0.0.1:" + std::to_string(portB) + " (#3 retry)", [&] {
    third.set_value();
    doneB.future.wait_for(kBound);
  });
  a->Launch("127.0.0.1", std::to_string(portB), doneA.Completion());
  ASSERT_EQ(third.get_future().wait_for(kBound), std::future_status::ready);
  b->Launch("127.0.0.1", std::to_string(portA), doneB.Completion());
  Outcome atA, atB;
  ASSERT_NO_FATAL_FAILURE(ExpectBothPunched(doneA, doneB, atA, atB));
  EXPECT_TRUE(Testing::Logged("UDP hole punched with 127.0.0.1:" + std::to_string(portB) + " at 3 retry"));
  EXPECT_TRUE(Testing::Logged("UDP hole punched with 127.0.0.1:" + std::to_string(portA) + " at 1 retry"));
  SendTo(atB.socket, "from B to A", portA);
  EXPECT_EQ(ReadPayload(atA.socket), "from B to A");
  close(atA.socket);
  close(atB.socket);
}

// Datagrams of a stranger queued ahead of the peer's knock are skipped: the
// first attempt reaches the knock behind them, and the stranger gets no
// answer.
TEST_F(PuncherTest, StrangerAheadOfThePeersKnockIsSkipped) {
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(200, kAnsweredMs), portA);
  auto b = Bound(Options(200, kAnsweredMs), portB);
  ASSERT_TRUE(a && b);
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  // Loopback delivers at once: these are in A's socket before B's knock.
  for (const std::string& datagram : {std::string(kPunchBytes, '\0'), std::string("x"), std::string(64, 's'),
                                      std::string(kPunchBytes, '\0'), std::string(kPunchBytes, '\0')}) {
    SendTo(stranger, datagram, portA);
  }
  Done doneA, doneB;
  b->Launch("127.0.0.1", std::to_string(portA), doneB.Completion());
  a->Launch("127.0.0.1", std::to_string(portB), doneA.Completion());
  Outcome atA, atB;
  ASSERT_NO_FATAL_FAILURE(ExpectBothPunched(doneA, doneB, atA, atB));
  EXPECT_EQ(Testing::LoggedCount("at 1 retry"), 2u);
  EXPECT_TRUE(Testing::Logged("Skipped 5 datagrams from others than 127.0.0.1:" + std::to_string(portB)));
  SendTo(atB.socket, "from B to A", portA);
  EXPECT_EQ(ReadPayload(atA.socket), "from B to A");
  pollfd p{stranger, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the stranger was answered";
  close(atA.socket);
  close(atB.socket);
  close(stranger);
}

// Mended: the puncher did not read while it waited for the peer's knock, so
// a stranger sending a few hundred small datagrams a second filled its
// socket's receive buffer and the kernel dropped the knock. It now reads
// and skips them while it waits: the knock that comes in the middle of the
// wait is answered at the first attempt. The peer is played by a plain
// socket that knocks once.
TEST_F(PuncherTest, SteadyStrangerDuringTheWaitDoesNotCrowdOutTheKnock) {
  constexpr int kWaitMs = 2000;
  constexpr auto kStrangerPause = std::chrono::milliseconds(10);
  constexpr int kStrangerBurst = 20;  // 2000 datagrams a second
  unsigned short portA = 0;
  auto a = Bound(Options(kWaitMs, kAnsweredMs), portA);
  ASSERT_TRUE(a);
  int peer = -1, stranger = -1;
  unsigned short peerPort = 0, strangerPort = 0;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(local_, peer, peerPort));
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(local_, stranger, strangerPort));
  Done done;
  a->Launch("127.0.0.1", std::to_string(peerPort), done.Completion());
  // A's knock: A waits from now on.
  pollfd knocked{peer, POLLIN, 0};
  ASSERT_EQ(poll(&knocked, 1, kAnsweredMs), 1);
  char knock[16];
  ASSERT_EQ(recv(peer, knock, sizeof(knock), 0), static_cast<ssize_t>(kPunchBytes));

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      for (int i = 0; i < kStrangerBurst; ++i) SendTo(stranger, std::string(kPunchBytes, '\0'), portA);
      std::this_thread::sleep_for(kStrangerPause);
    }
  });
  // Well inside A's wait, with the stranger going since long enough to
  // fill a receive buffer nobody reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs / 4));
  SendTo(peer, std::string(kPunchBytes, '\0'), portA);
  ASSERT_EQ(done.future.wait_for(kBound), std::future_status::ready);
  stop = true;
  flood.join();
  const Outcome outcome = done.future.get();
  EXPECT_GE(outcome.socket, 0);
  EXPECT_TRUE(Testing::Logged("UDP hole punched with 127.0.0.1:" + std::to_string(peerPort) + " at 1 retry"));
  EXPECT_TRUE(Testing::Logged("datagrams from others than 127.0.0.1:" + std::to_string(peerPort)));
  // A answered the peer's knock, and nothing else.
  pollfd answer{peer, POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, kAnsweredMs), 1);
  EXPECT_EQ(recv(peer, knock, sizeof(knock), 0), static_cast<ssize_t>(kPunchBytes));
  pollfd none{stranger, POLLIN, 0};
  EXPECT_EQ(poll(&none, 1, 0), 0) << "the stranger was answered";
  if (outcome.socket >= 0) close(outcome.socket);
  close(peer);
  close(stranger);
}

// A datagram from the peer's address but another port is no answer: it is
// skipped, every attempt without the peer's own fails, and the sender gets
// nothing back.
TEST_F(PuncherTest, DatagramFromAnotherPortDoesNotCount) {
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(100, 200), portA);
  auto b = Bound(Options(), portB);  // bound, never launched: it stays silent
  ASSERT_TRUE(a && b);
  const int intruder = socket(AF_INET, SOCK_DGRAM, 0);
  std::atomic<bool> stop{false};
  std::thread knocking([&] {
    while (!stop) {
      SendTo(intruder, std::string(kPunchBytes, '\0'), portA);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Done done;
  a->Launch("127.0.0.1", std::to_string(portB), done.Completion());
  ASSERT_EQ(done.future.wait_for(kBound), std::future_status::ready);
  stop = true;
  knocking.join();
  const Outcome outcome = done.future.get();
  EXPECT_EQ(outcome.socket, -1);
  EXPECT_EQ(outcome.peer, Peer(portB));
  EXPECT_EQ(Testing::LoggedCount("Trying UDP with"), 3u);
  EXPECT_TRUE(Testing::Logged("Failed to punch UDP hole to 127.0.0.1:" + std::to_string(portB)));
  pollfd p{intruder, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the intruder was answered";
  close(intruder);
}

TEST_F(PuncherTest, ShutdownEndsThePunchingAndReportsFailureFirst) {
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(60000, 60000), portA);
  auto b = Bound(Options(), portB);
  ASSERT_TRUE(a && b);
  std::atomic<bool> reported{false};
  std::promise<int> socket;
  a->Launch("127.0.0.1", std::to_string(portB), [&](int s, std::string) {
    socket.set_value(s);
    reported = true;
  });
  ASSERT_TRUE(LogCapture::Get().WaitFor("Trying UDP with"));
  a->Shutdown();
  EXPECT_TRUE(reported);
  EXPECT_EQ(socket.get_future().get(), -1);
  EXPECT_TRUE(Testing::Logged("Terminated."));
}

TEST_F(PuncherTest, CompletionMayShutTheOwnPuncherDown) {
  unsigned short portA = 0, portB = 0;
  auto a = Bound(Options(50, 50), portA);
  auto b = Bound(Options(), portB);
  ASSERT_TRUE(a && b);
  std::promise<void> done;
  a->Launch("127.0.0.1", std::to_string(portB), [&](int, std::string) {
    a->Shutdown();  // on the puncher's own thread: must not wait for itself
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
}

TEST_F(PuncherTest, DestroyingAnUnlaunchedPuncherClosesItsSocket) {
  unsigned short port = 0;
  {
    auto a = Bound(Options(), port);
    ASSERT_TRUE(a);
  }
  EXPECT_TRUE(Testing::Logged("Terminating..."));
  EXPECT_TRUE(Testing::Logged("Terminated."));
  // The port is free again.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(probe);
}

// Mended: one lost probe datagram left the path without a puncher.
TEST_F(PuncherTest, APuncherIsMadeWhenOneProbeDatagramIsLost) {
  server_->LoseRequests(1);
  auto options = Options();
  options.probe.timeout_ms = 3000;
  options.probe.resend_ms = 200;
  EXPECT_TRUE(UDPHolePuncher::Create(local_, 0, options));
  EXPECT_GE(server_->Requests(), 1u);  // one after the lost one was answered
}

TEST_F(PuncherTest, NoPuncherWhereTheNatChangesPortsOrNobodyAnswers) {
  server_->SetBehaviour(ProbeServer::Behaviour::kOtherPort);
  EXPECT_FALSE(UDPHolePuncher::Create(local_, 0, Options()));
  server_->SetBehaviour(ProbeServer::Behaviour::kSilent);
  auto silent = Options();
  silent.probe.timeout_ms = 200;
  EXPECT_FALSE(UDPHolePuncher::Create(local_, 0, silent));
  server_->SetBehaviour(ProbeServer::Behaviour::kNormal);
  EXPECT_TRUE(UDPHolePuncher::Create(local_, 0, Options()));
}

}  // namespace
}  // namespace nexalis::Net::NATT
