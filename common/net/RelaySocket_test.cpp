/*
 * Checks the in-process byte pipe, first on bare socket ends and then through transports. The
 * fixture links two open ends, and the helpers turn a read into a result with its count, error and
 * bytes. Where a test is about waking a reader, BlockedRead first parks a read on another thread,
 * so the write, close or destruction that follows is what ends the wait. The remaining tests cover
 * unlinked ends, the release of a pair with its owners, and sockets of another kind.
 */
#include "common/net/RelaySocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "common/core/Errno.h"
#include "common/io/TCPSocket.h"
#include "tests/support/ThreadState.h"

namespace nexalis::Net {
namespace {

// Limit for waits that another step of the test is meant to end, so a passing run does not sit it
// out.
constexpr auto kBound = std::chrono::seconds(20);

struct Result {
  int n;
  int error;
  std::string bytes;
};

// The error starts at -1 so that a read which never sets it differs from one reporting 0. The text
// is cut to the bytes read and is empty when the read fails.
Result Read(const RelaySocket::Ptr& socket, size_t size) {
  std::string buffer(size, '\0');
  int error = -1;
  const int n = socket->Read(buffer.data(), size, &error);
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return {n, error, buffer};
}

// A Read on another thread, started and seen waiting inside the socket
// before the caller goes on.
struct BlockedRead {
  // The thread publishes its id before it reads, and the constructor then waits until that thread
  // is seen in the semaphore. The lambda holds its own reference to the socket being read, but
  // none to the peer. The future comes from std::async, so its destructor waits for the thread: a
  // test has to wake the read before this object goes out of scope.
  BlockedRead(const RelaySocket::Ptr& socket, size_t size) {
    auto tid = std::make_shared<std::promise<pid_t>>();
    result = std::async(std::launch::async, [socket, size, tid] {
      tid->set_value(Testing::CurrentThreadId());
      return Read(socket, size);
    });
    blocked = Testing::WaitUntilBlockedIn(tid->get_future().get(), Testing::kInSemaphore);
  }
  bool blocked = false;
  std::future<Result> result;
};

// A failed ASSERT leaves only this helper; the calling test goes on.
void Write(const RelaySocket::Ptr& socket, const std::string& bytes) {
  int error = -1;
  ASSERT_EQ(socket->Write(bytes.data(), bytes.size(), &error), static_cast<int>(bytes.size()));
  ASSERT_EQ(error, 0);
}

class RelaySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = RelaySocket::Create("server", 0);
    b_ = RelaySocket::Create("client", 0);
    RelaySocket::Link(a_, b_);
  }
  RelaySocket::Ptr a_, b_;
};

TEST_F(RelaySocketTest, BufferedBytesAreReadAtOnceInAnySplit) {
  Write(a_, "0123456789");
  EXPECT_EQ(Read(b_, 4).bytes, "0123");
  // The first read left the offset at 4, so this one takes the remaining 6 bytes and empties the
  // buffer. The received count is 4 + 6 = 10.
  EXPECT_EQ(Read(b_, 6).bytes, "456789");
  EXPECT_EQ(a_->GetBytesSent(), 10u);
  EXPECT_EQ(b_->GetBytesReceived(), 10u);
  EXPECT_EQ(a_->GetType(), IO::Socket::kTypeRelay);
  // A read of size 0 returns before the wait loop, so it does not block on the empty buffer.
  EXPECT_EQ(Read(b_, 0).n, 0);
}

TEST_F(RelaySocketTest, ReadWaitsForTheWholeSize) {
  Write(a_, "0123456789");
  // Only 10 of the 16 bytes are buffered, so the read waits instead of returning a part. The 6
  // bytes written below complete it.
  BlockedRead read(b_, 16);
  EXPECT_TRUE(read.blocked);
  auto& pending = read.result;
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Write(a_, "abcdef");
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending.get().bytes, "0123456789abcdef");
}

// Mended: bytes written before a close are still delivered, then the end of
// the stream (54).
TEST_F(RelaySocketTest, PeerCloseDeliversBufferedBytesBeforeTheEnd) {
  Write(a_, "0123456789");
  BlockedRead read(b_, 16);
  EXPECT_TRUE(read.blocked);
  auto& pending = read.result;
  // Close signals the peer's semaphore too. The woken reader finds the other end closed and
  // returns the 10 bytes it has instead of waiting for 16.
  a_->Close();
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending.get().bytes, "0123456789");
  Result r = Read(b_, 16);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.error, Compat::kECONNRESET);
}

TEST_F(RelaySocketTest, BytesBufferedWhenThePeerWasAlreadyClosedAreRead) {
  Write(a_, "tail");
  a_->Close();
  // The peer is closed before the read starts, so the wait loop is not entered and 4 of the 100
  // bytes come back at once.
  EXPECT_EQ(Read(b_, 100).bytes, "tail");
  EXPECT_EQ(Read(b_, 100).error, Compat::kECONNRESET);
}

TEST_F(RelaySocketTest, ClosedEndRefusesReadsAndWrites) {
  b_->Close();
  EXPECT_FALSE(b_->IsOpen());
  Result r = Read(b_, 1);
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.error, Compat::kENOTSOCK);
  int error = 0;
  EXPECT_EQ(b_->Write("x", 1, &error), -1);
  EXPECT_EQ(error, Compat::kENOTSOCK);
  // The open end still writes into the closed end's buffer.
  EXPECT_EQ(a_->Write("x", 1, &error), 1);
}

TEST(RelaySocketAloneTest, UnlinkedEndCannotWrite) {
  auto end = RelaySocket::Create("server", 0);
  int error = 0;
  EXPECT_EQ(end->Write("x", 1, &error), -1);
  EXPECT_EQ(error, Compat::kENOTSOCK);
}

// Mended: neither end keeps the other alive, closed or not.
TEST(RelaySocketAloneTest, PairIsReleasedWithItsOwners) {
  for (bool close : {false, true}) {
    std::weak_ptr<RelaySocket> weak_a, weak_b;
    {
      auto a = RelaySocket::Create("server", 0);
      auto b = RelaySocket::Create("client", 0);
      RelaySocket::Link(a, b);
      // Leaves bytes in b's buffer, so the release is also shown not to depend on the pipe being
      // drained.
      Write(a, "unread");
      weak_a = a;
      weak_b = b;
      if (close) a->Close();
    }
    EXPECT_TRUE(weak_a.expired());
    EXPECT_TRUE(weak_b.expired());
  }
}

TEST(RelaySocketAloneTest, ReaderWakesWhenThePeerIsDestroyed) {
  auto a = RelaySocket::Create("server", 0);
  auto b = RelaySocket::Create("client", 0);
  RelaySocket::Link(a, b);
  Write(a, "ab");
  BlockedRead read(b, 8);
  EXPECT_TRUE(read.blocked);
  auto& pending = read.result;
  // Drops the last reference to this end. Its destructor calls Close, which signals b, and b's
  // weak link no longer yields a peer, so the read ends with the 2 bytes buffered.
  a.reset();
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending.get().bytes, "ab");
  EXPECT_EQ(Read(b, 8).error, Compat::kECONNRESET);
}

TEST(RelayTransportTest, PairCarriesBytesBothWaysAndReleasesOnShutdown) {
  std::weak_ptr<IO::Socket> weak_server, weak_client;
  {
    auto server = CreateRelayTransport("server", 0, nullptr);
    // The first transport was made with no other socket and is unlinked until this call, which
    // joins both ends.
    auto client = CreateRelayTransport("client", 0, server->GetSocket());
    EXPECT_EQ(server->GetType(), IO::Socket::kTypeRelay);
    EXPECT_EQ(client->GetDescription(), "client");
    weak_server = server->GetSocket();
    weak_client = client->GetSocket();

    std::promise<std::string> got;
    ASSERT_TRUE(server->RecvExact(5, [&got](const char* data, size_t n, int error) {
      got.set_value(error == 0 ? std::string(data, n) : "error");
    }));
    EXPECT_EQ(client->Send("hello", 5), 5);
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(future.get(), "hello");

    // A read still waiting when the far end shuts down ends with 54.
    std::promise<int> failed;
    // Nothing was sent towards the client, so its buffer is empty and the shutdown gives the
    // reader an error instead of data.
    ASSERT_TRUE(client->RecvExact(1, [&failed](const char*, size_t, int error) { failed.set_value(error); }));
    server->Shutdown();
    auto failure = failed.get_future();
    ASSERT_EQ(failure.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(failure.get(), Compat::kECONNRESET);
    client->Shutdown();
  }
  EXPECT_TRUE(weak_server.expired());
  EXPECT_TRUE(weak_client.expired());
}

// A socket of another kind is not linked to: the new end stays unlinked and
// the other socket is left alone.
TEST(RelayTransportTest, NonRelaySocketIsIgnored) {
  IO::TCPSocket::Ptr tcp, peer;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(tcp, peer));
  auto transport = CreateRelayTransport("client", 0, tcp);
  int error = 0;
  // The transport reports 0 bytes sent where the socket's own Write returns -1; the error code
  // still reaches the caller.
  EXPECT_EQ(transport->Send("x", 1, error), 0);
  EXPECT_EQ(error, Compat::kENOTSOCK);
  EXPECT_TRUE(tcp->IsOpen());
  EXPECT_EQ(tcp->GetBytesSent() + tcp->GetBytesReceived(), 0u);
  // Both TCP ends still carry bytes.
  EXPECT_EQ(tcp->Write("ok", 2, &error), 2);
  char buffer[2];
  EXPECT_EQ(IO::ReadExact(peer, buffer, 2, &error), 2u);
  transport->Shutdown();
}

}  // namespace
}  // namespace nexalis::Net
