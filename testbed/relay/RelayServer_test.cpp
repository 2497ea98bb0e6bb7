#include "testbed/relay/RelayServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace nexalis::testbed {
namespace {

constexpr uint64_t kTicket = 77;
constexpr uint64_t kFirstNode = 100001;
constexpr uint64_t kSecondNode = 100002;
constexpr int kAnswerWaitMs = 10000;
// Longest wait for the pipe to take no more bytes from a writer whose
// receiver does not read; a pipe that still takes some after it only makes
// the test weaker, never wrong.
constexpr int kFullWaitMs = 300;
constexpr int kFillRounds = 100;
constexpr int kSmallReceiveBytes = 4096;

// A daemon's end of a relayed link: connected, greeted and answered.
class Daemon {
 public:
  // receiveBytes: the socket's receive buffer, 0 for the system's.
  Daemon(int port, uint64_t node, uint64_t peer, int receiveBytes = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    uint8_t greeting[RelayServer::kGreetingBytes] = {};
    const uint64_t words[4] = {1, node, peer, kTicket};
    for (int w = 0; w < 4; ++w) {
      for (int i = 0; i < 8; ++i) greeting[w * 8 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    }
    connected_ = connected_ && send(fd_, greeting, sizeof(greeting), MSG_NOSIGNAL) == sizeof(greeting);
  }
  ~Daemon() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // The relay's 32-byte answer; its status, or -1 when it did not come.
  int Answer() {
    uint8_t answer[RelayServer::kAnswerBytes];
    return Read(answer, sizeof(answer), kAnswerWaitMs) ? answer[0] | (answer[1] << 8) : -1;
  }

  // Exactly length bytes within the bound.
  bool Read(uint8_t* buffer, size_t length, int boundMs) {
    size_t got = 0;
    while (got < length) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, boundMs) <= 0) return false;
      const ssize_t n = recv(fd_, buffer + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Writes without blocking until the pipe takes nothing more for a while;
  // the bytes written.
  size_t FillPipe() {
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    size_t written = 0;
    for (;;) {
      const ssize_t n = send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return written;
      pollfd entry{fd_, POLLOUT, 0};
      if (poll(&entry, 1, kFullWaitMs) <= 0) return written;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A relay and two daemons it joined (the second with that receive buffer).
struct JoinedPair {
  explicit JoinedPair(int secondReceiveBytes = 0)
      : relay(RelayServer::Start({})),
        first(relay ? relay->Port() : 0, kFirstNode, kSecondNode),
        second(relay ? relay->Port() : 0, kSecondNode, kFirstNode, secondReceiveBytes) {}
  // Whether the relay runs and accepted both.
  bool Joined() {
    return relay && first.Answer() == RelayServer::kAccepted && second.Answer() == RelayServer::kAccepted;
  }
  std::unique_ptr<RelayServer> relay;
  Daemon first;
  Daemon second;
};

// A receiver that stops reading holds up only its own direction: the relay
// still carries what it sends, and everything backed up arrives in order
// once it reads again.
TEST(RelayServerTest, DirectionsRunIndependently) {
  // The second's small receive buffer fills at once and stays full.
  JoinedPair pair(kSmallReceiveBytes);
  ASSERT_TRUE(pair.Joined());
  RelayServer& relay = *pair.relay;
  Daemon& first = pair.first;
  Daemon& second = pair.second;

  // The first writes until every buffer towards the second is full: it can
  // write no more and the relay moves no more.
  size_t backedUp = 0;
  uint64_t piped = UINT64_MAX;
  for (int round = 0; round < kFillRounds; ++round) {
    const size_t written = first.FillPipe();
    backedUp += written;
    const uint64_t now = relay.PipedBytes();
    if (written == 0 && now == piped) break;
    piped = now;
  }
  ASSERT_GT(backedUp, 0u);

  // The second's bytes still reach the first.
  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(send(second.fd(), ping, sizeof(ping), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ping)));
  uint8_t got[sizeof(ping)] = {};
  ASSERT_TRUE(first.Read(got, sizeof(got), kAnswerWaitMs)) << "the relay held one direction up behind the other";
  EXPECT_EQ(std::memcmp(got, ping, sizeof(ping)), 0);

  // The backed-up bytes arrive whole once the second reads.
  std::vector<uint8_t> received(backedUp);
  ASSERT_TRUE(second.Read(received.data(), received.size(), kAnswerWaitMs));
  EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Either side closing ends the pipe for both.
TEST(RelayServerTest, CloseOfOneSideEndsTheOther) {
  std::unique_ptr<RelayServer> relay = RelayServer::Start({});
  ASSERT_NE(relay, nullptr);
  auto first = std::make_unique<Daemon>(relay->Port(), kFirstNode, kSecondNode);
  Daemon second(relay->Port(), kSecondNode, kFirstNode);
  ASSERT_EQ(first->Answer(), RelayServer::kAccepted);
  ASSERT_EQ(second.Answer(), RelayServer::kAccepted);
  first.reset();
  pollfd entry{second.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, kAnswerWaitMs), 1);
  uint8_t byte = 0;
  EXPECT_LE(recv(second.fd(), &byte, 1, 0), 0);
}

// Both daemons write and read at once: each receives the other's bytes
// whole and in order, one thread serving both ways. Each side writes pieces
// of varying size, so that pieces arrive both while the relay is busy with
// the other way and while it waits.
TEST(RelayServerTest, BothWaysAtOnceArriveWholeAndInOrder) {
  constexpr size_t kBytesEachWay = 2 << 20;
  JoinedPair pair;
  ASSERT_TRUE(pair.Joined());
  Daemon& first = pair.first;
  Daemon& second = pair.second;
  // The byte at offset i of a side's stream.
  auto byteAt = [](uint8_t seed, size_t i) { return static_cast<uint8_t>(seed + i * 7 + (i >> 11)); };
  auto writeAll = [&byteAt](int fd, uint8_t seed) {
    std::vector<uint8_t> piece;
    size_t sent = 0;
    for (size_t round = 0; sent < kBytesEachWay; ++round) {
      // 1 byte up to 64 KiB, the sizes of a round trip's pieces and a bulk body.
      const size_t size = std::min(kBytesEachWay - sent, size_t{1} << (round % 17));
      piece.resize(size);
      for (size_t i = 0; i < size; ++i) piece[i] = byteAt(seed, sent + i);
      size_t done = 0;
      while (done < size) {
        const ssize_t n = send(fd, piece.data() + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      sent += size;
      if (round % 5 == 0) std::this_thread::yield();
    }
    return true;
  };
  // The first offset whose byte is wrong or missing; kBytesEachWay when all came.
  auto readAll = [&byteAt](Daemon& daemon, uint8_t seed) {
    std::vector<uint8_t> buffer(kBytesEachWay);
    if (!daemon.Read(buffer.data(), buffer.size(), kAnswerWaitMs)) return size_t{0};
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] != byteAt(seed, i)) return i;
    }
    return kBytesEachWay;
  };
  std::atomic<bool> firstWrote{false};
  std::atomic<bool> secondWrote{false};
  size_t firstGot = 0;
  size_t secondGot = 0;
  std::thread firstWriter([&] { firstWrote = writeAll(first.fd(), 0x11); });
  std::thread secondWriter([&] { secondWrote = writeAll(second.fd(), 0x77); });
  std::thread firstReader([&] { firstGot = readAll(first, 0x77); });
  secondGot = readAll(second, 0x11);
  firstWriter.join();
  secondWriter.join();
  firstReader.join();
  EXPECT_TRUE(firstWrote);
  EXPECT_TRUE(secondWrote);
  EXPECT_EQ(secondGot, kBytesEachWay) << "first to second: wrong or missing from this offset on";
  EXPECT_EQ(firstGot, kBytesEachWay) << "second to first: wrong or missing from this offset on";
}

// A cut while both ways carry bytes ends the link for both daemons.
TEST(RelayServerTest, CutDuringTransferEndsBothSides) {
  JoinedPair pair;
  ASSERT_TRUE(pair.Joined());
  RelayServer& relay = *pair.relay;
  Daemon& first = pair.first;
  Daemon& second = pair.second;
  // Each side writes small pieces and drains what comes until its link
  // ends (true), or gives up after the bound (false).
  auto traffic = [](int fd, std::atomic<bool>& ended) {
    uint8_t out[512] = {};
    uint8_t in[64 * 1024];
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (std::chrono::steady_clock::now() < bound) {
      if (send(fd, out, sizeof(out), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ended = true;
        return;
      }
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 1) > 0 && recv(fd, in, sizeof(in), MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
        ended = true;
        return;
      }
    }
  };
  std::atomic<bool> firstEnded{false};
  std::atomic<bool> secondEnded{false};
  std::thread firstTraffic(traffic, first.fd(), std::ref(firstEnded));
  std::thread secondTraffic(traffic, second.fd(), std::ref(secondEnded));
  // Some bytes went through before the cut.
  for (int i = 0; i < kAnswerWaitMs && relay.PipedBytes() < 64 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(relay.PipedBytes(), 64u * 1024);
  relay.CutPipes();
  firstTraffic.join();
  secondTraffic.join();
  EXPECT_TRUE(firstEnded) << "the first daemon's link outlived the cut";
  EXPECT_TRUE(secondEnded) << "the second daemon's link outlived the cut";
}

}  // namespace
}  // namespace nexalis::testbed
