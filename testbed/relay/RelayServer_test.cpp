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
#include <cstdint>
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

// A receiver that stops reading holds up only its own direction: the relay
// still carries what it sends, and everything backed up arrives in order
// once it reads again.
TEST(RelayServerTest, DirectionsRunIndependently) {
  std::unique_ptr<RelayServer> relay = RelayServer::Start({});
  ASSERT_NE(relay, nullptr);
  Daemon first(relay->Port(), kFirstNode, kSecondNode);
  // The second's small receive buffer fills at once and stays full.
  Daemon second(relay->Port(), kSecondNode, kFirstNode, kSmallReceiveBytes);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_EQ(first.Answer(), RelayServer::kAccepted);
  ASSERT_EQ(second.Answer(), RelayServer::kAccepted);

  // The first writes until every buffer towards the second is full: it can
  // write no more and the relay moves no more.
  size_t backedUp = 0;
  uint64_t piped = UINT64_MAX;
  for (int round = 0; round < kFillRounds; ++round) {
    const size_t written = first.FillPipe();
    backedUp += written;
    const uint64_t now = relay->PipedBytes();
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

}  // namespace
}  // namespace nexalis::testbed
