// A UDT connection over a line between two test namespaces (fixture:
// tests/support/UdtLine.h) that dies, goes idle or meets a stranger: how
// long a close takes, and when the dead-link bound ends the link.
#include "common/udt/UDTSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/UdtLine.h"

namespace nexalis::Testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A close or a failure that must come at once; far beyond a loaded
// machine's scheduling, far below UDT's linger (180 s).
constexpr milliseconds kPrompt(5000);
constexpr int kDeadLinkMs = 2000;
// A dead link is noticed within its bound plus a slice and scheduling.
constexpr milliseconds kNoticed(kDeadLinkMs + 8000);

// The outcome of one receive: its error and when it ended.
struct Ending {
  int error = 0;
  steady_clock::time_point at;
};

std::future<Ending> ReceiveEnding(const IO::Transport::Ptr& transport) {
  auto promise = std::make_shared<std::promise<Ending>>();
  transport->RecvExact(1, [promise](const char*, size_t, int error) {
    promise->set_value(Ending{error, steady_clock::now()});
  });
  return promise->get_future();
}

std::string ReceiveExactly(const IO::Transport::Ptr& transport, size_t length) {
  auto promise = std::make_shared<std::promise<std::string>>();
  transport->RecvExact(length, [promise](const char* data, size_t got, int error) {
    promise->set_value(error == 0 ? std::string(data, got) : "error " + std::to_string(error));
  });
  auto future = promise->get_future();
  if (future.wait_for(kLineBound) != std::future_status::ready) return "timed out";
  return future.get();
}

// Runs the call on a thread of its own and says whether it returned within
// the bound (a close that lingers must fail the test, not hold it).
template <typename F>
bool ReturnsWithin(milliseconds bound, F call) {
  auto done = std::make_shared<std::promise<void>>();
  std::thread([done, call]() mutable {
    call();
    done->set_value();
  }).detach();
  return done->get_future().wait_for(bound) == std::future_status::ready;
}

using UDTSocketTest = UdtLineTest;

// Mended: UDT's default linger held a close for up to 180 s while
// unacknowledged data waited: on a dead path (or one whose peer closed
// first) that is always. A close now returns at once, and wakes a sender
// blocked on the full send buffer.
TEST_F(UDTSocketTest, ClosingADeadPathReturnsAtOnceWhateverItsSenderDoes) {
  struct Case {
    const char* name;
    bool blocked;  // the sender fills the send buffer and waits for room
  } cases[] = {{"data waiting unacknowledged", false}, {"a sender blocked on the full buffer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    ASSERT_NO_FATAL_FAILURE(Line(1));
    ASSERT_NO_FATAL_FAILURE(Connect(Patient(Net::UDTOptions::kDeadLink)));
    Cut();
    std::unique_ptr<BlockedWriter> writer;
    if (c.blocked) {
      writer = std::make_unique<BlockedWriter>(ends_.b->GetSocket());
      ASSERT_TRUE(writer->WaitBlocked(Net::kUDTBufferBytes / 2));
    } else {
      const std::string unsent(256 * 1024, 'u');
      ASSERT_EQ(ends_.b->Send(unsent.data(), unsent.size()), static_cast<int>(unsent.size()));
    }
    IO::Transport::Ptr b = ends_.b;
    EXPECT_TRUE(ReturnsWithin(kPrompt, [b] { b->Shutdown(); }));
    if (writer) {
      EXPECT_TRUE(writer->WaitEnded(kPrompt));
      EXPECT_NE(writer->Error(), 0);
    }
    IO::Transport::Ptr a = ends_.a;
    EXPECT_TRUE(ReturnsWithin(kPrompt, [a] { a->Shutdown(); }));
    ends_ = {};
    line_.reset();
  }
}

// Mended: the dead-link check set UDT's linger off when it found the peer
// silent, and UDT's setsockopt waits for the send lock, which a sender
// blocked on the full buffer holds: the reader, the writer and every close
// of the link stayed blocked for good. The link now fails both ways within
// the bound and closes at once.
TEST_F(UDTSocketTest, ADeadLinkWithABlockedSenderFailsBothWaysWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(Line(1));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(kDeadLinkMs)));
  auto endAtB = ReceiveEnding(ends_.b);
  Cut();
  const auto cut = steady_clock::now();
  BlockedWriter writer(ends_.b->GetSocket());
  ASSERT_EQ(endAtB.wait_for(kNoticed), std::future_status::ready);
  const Ending ending = endAtB.get();
  EXPECT_EQ(ending.error, Net::kUDTErrorConnectionLost);
  EXPECT_LT(ending.at - cut, kNoticed);
  ASSERT_TRUE(writer.WaitEnded(kPrompt));
  EXPECT_EQ(writer.Error(), Net::kUDTErrorConnectionLost);
  EXPECT_TRUE(Logged("Nothing arrived from UDT peer '" + std::string(kLineA) + ":" + std::to_string(ends_.aPort) +
                     "' for 2000 ms: closing the link"));
  IO::Transport::Ptr b = ends_.b;
  EXPECT_TRUE(ReturnsWithin(kPrompt, [b] { b->Shutdown(); }));
}

// Mended: the dead-link bound counted every datagram that reached the UDP
// socket, so a stranger sending to its port kept a dead path alive for
// good. Only what the peer's connection sends counts.
TEST_F(UDTSocketTest, AStrangerDoesNotKeepADeadPathAlive) {
  ASSERT_NO_FATAL_FAILURE(Line(1));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(kDeadLinkMs)));
  auto endAtA = ReceiveEnding(ends_.a);
  Cut();
  const auto cut = steady_clock::now();
  // The stranger sits beside A and sends it a byte every 100 ms.
  std::atomic<bool> stop{false};
  const unsigned short port = ends_.aPort;
  std::thread stranger([this, &stop, port] {
    if (!a_->Enter()) return;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kLineA, &to.sin_addr);
    while (!stop) {
      sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      std::this_thread::sleep_for(milliseconds(100));  // the stranger's pace
    }
    close(s);
  });
  const bool ended = endAtA.wait_for(kNoticed) == std::future_status::ready;
  stop = true;
  stranger.join();
  ASSERT_TRUE(ended) << "a stranger's datagrams kept the dead path alive";
  const Ending ending = endAtA.get();
  EXPECT_EQ(ending.error, Net::kUDTErrorConnectionLost);
  EXPECT_LT(ending.at - cut, kNoticed);
}

// Mended: an idle path lived on UDT's keep-alives, which only the side whose
// expiry timer runs out first sends, and which restart the other side's
// timer: one direction could stay silent past the bound (on a loaded
// machine, for good), and an idle, healthy path was cut. Here the line
// loses every keep-alive, and the idle path still lives past three bounds:
// each side's waiting read sends the other heartbeats.
TEST_F(UDTSocketTest, AnIdlePathLivesOnWithoutUDTKeepAlives) {
  ASSERT_NO_FATAL_FAILURE(Line(1));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(kDeadLinkMs)));
  // Heartbeats seen each way (the line's threads count them).
  auto heartbeats = std::make_shared<std::array<std::atomic<size_t>, 2>>();
  auto filter = [heartbeats](int way) {
    return [heartbeats, way](const uint8_t* packet, size_t length) {
      const uint8_t* payload = nullptr;
      size_t bytes = 0;
      if (Testbed::DelayLine::UdpPayload(packet, length, &payload, &bytes) &&
          bytes == Net::UDTSocket::kHeartbeatBytes) {
        ++(*heartbeats)[static_cast<size_t>(way)];
      }
      UdtHeader header;
      return UdtHeader::Read(packet, length, header) && header.control && header.type == kUdtKeepAlive;
    };
  };
  line_->SetFilter(Testbed::DelayLine::Way::kToB, filter(0));
  line_->SetFilter(Testbed::DelayLine::Way::kToA, filter(1));
  auto idleAtA = std::async(std::launch::async, [&] { return ReceiveExactly(ends_.a, 4); });
  auto idleAtB = std::async(std::launch::async, [&] { return ReceiveExactly(ends_.b, 4); });
  std::this_thread::sleep_for(milliseconds(3 * kDeadLinkMs));  // idle for longer than the bound: the point here
  EXPECT_EQ(ends_.a->Send("to B", 4), 4);
  EXPECT_EQ(ends_.b->Send("to A", 4), 4);
  EXPECT_EQ(idleAtB.get(), "to B");
  EXPECT_EQ(idleAtA.get(), "to A");
  EXPECT_FALSE(Logged("Nothing arrived from UDT peer"));
  EXPECT_GT((*heartbeats)[0].load(), 0u);
  EXPECT_GT((*heartbeats)[1].load(), 0u);
}

}  // namespace
}  // namespace nexalis::Testing
