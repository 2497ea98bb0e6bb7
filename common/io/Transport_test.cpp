#include "common/io/Transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "common/core/Errno.h"
#include "common/core/Tools.h"
#include "common/io/TCPSocket.h"
#include "common/io/TransportImpl.h"
#include "tests/support/ThreadState.h"

namespace nexalis::IO {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// What a receive callback saw.
struct Received {
  std::string bytes;
  bool has_data = false;
  int error = -1;
};

// Queues a receive through `queue` and waits for its callback.
template <typename Queue>
Received Await(Queue queue, std::chrono::seconds bound = kBound) {
  auto promise = std::make_shared<std::promise<Received>>();
  auto future = promise->get_future();
  const bool queued = queue([promise](const char* data, size_t length, int error) {
    Received r;
    r.has_data = data != nullptr;
    if (data) r.bytes.assign(data, length);
    r.error = error;
    promise->set_value(r);
  });
  EXPECT_TRUE(queued);
  if (!queued) return {};
  EXPECT_EQ(future.wait_for(bound), std::future_status::ready);
  return future.get();
}

// Plain TCP over loopback: `peer` is the far end, driven directly.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TCPSocket::Ptr near;
    ASSERT_TRUE(TCPSocket::CreateLoopbackPair(near, peer_));
    transport_ = Transport::Create(near);
  }
  void TearDown() override {
    if (transport_) transport_->Shutdown();
  }
  void PeerWrite(const std::string& bytes) {
    int error = 0;
    ASSERT_EQ(peer_->Write(bytes.data(), bytes.size(), &error), static_cast<int>(bytes.size()));
  }
  std::string PeerRead(size_t length) {
    std::string out(length, '\0');
    int error = 0;
    const uint32_t n = ReadExact(peer_, out.data(), length, &error);
    EXPECT_EQ(error, 0);
    out.resize(n);
    return out;
  }

  TCPSocket::Ptr peer_;
  Transport::Ptr transport_;
};

TEST_F(TransportTest, DescribesItsSocket) {
  EXPECT_EQ(transport_->GetDescription(), "tcp:client");
  EXPECT_EQ(transport_->GetType(), Socket::kTypeTCP);
  EXPECT_TRUE(transport_->IsOpen());
  transport_->SetDirection(Transport::Direction::Outgoing);
  EXPECT_EQ(transport_->GetDirection(), Transport::Direction::Outgoing);
}

TEST_F(TransportTest, SendsSynchronouslyAndAsynchronouslyInQueueOrder) {
  std::promise<std::pair<size_t, int>> sent;
  std::string first = "first-";
  ASSERT_TRUE(transport_->Send(first.data(), first.size(), [&sent](size_t n, int error) {
    sent.set_value({n, error});
  }));
  first.assign("XXXXXX");  // the async send took a copy
  int error = -1;
  EXPECT_EQ(transport_->Send("second", 6, error), 6);
  EXPECT_EQ(error, 0);
  auto future = sent.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<size_t, int>{6, 0}));
  EXPECT_EQ(PeerRead(12), "first-second");

  uint64_t received = 0, bytes_sent = 0;
  transport_->GetStatistics(received, bytes_sent);
  EXPECT_EQ(bytes_sent, 12u);
}

// The copies of asynchronous sends are recycled: a reused copy carries only
// its own send's bytes, whatever larger send used it before, and copies too
// large to keep are not reused.
TEST_F(TransportTest, RecycledSendCopiesCarryOnlyTheirOwnBytes) {
  const size_t lengths[] = {70000, 3, 65536, 1, 5000, 4096, 0, 2, 200000, 7};
  std::string expected;
  std::atomic<size_t> callbacks{0};
  std::promise<void> all_sent;
  const size_t sends = std::size(lengths);
  char fill = 'a';
  for (const size_t length : lengths) {
    const std::string bytes(length, fill++);
    expected += bytes;
    ASSERT_TRUE(transport_->Send(bytes.data(), bytes.size(), [&, length](size_t n, int error) {
      EXPECT_EQ(n, length);
      EXPECT_EQ(error, 0);
      if (++callbacks == sends) all_sent.set_value();
    }));
  }
  EXPECT_EQ(PeerRead(expected.size()), expected);
  EXPECT_EQ(all_sent.get_future().wait_for(kBound), std::future_status::ready);
}

TEST_F(TransportTest, SynchronousSendFromTheSendLoopIsRefused) {
  std::promise<int> nested;
  Transport* transport = transport_.get();
  ASSERT_TRUE(transport_->Send("a", 1, [transport, &nested](size_t, int) {
    nested.set_value(transport->Send("b", 1));  // would wait for itself
  }));
  auto future = nested.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), -1);
  EXPECT_EQ(PeerRead(1), "a");
}

TEST_F(TransportTest, ZeroLengthOperationsDoNotTouchTheSocket) {
  int error = -1;
  EXPECT_EQ(transport_->Send("", 0, error), 0);
  EXPECT_EQ(error, 0);
  std::promise<std::pair<size_t, int>> sent;
  ASSERT_TRUE(transport_->Send("", 0, [&sent](size_t n, int e) { sent.set_value({n, e}); }));
  EXPECT_EQ(sent.get_future().get(), (std::pair<size_t, int>{0, 0}));

  for (bool exact : {false, true}) {
    Received r = Await([&](Transport::OnRecv cb) {
      return exact ? transport_->RecvExact(0, cb) : transport_->Recv(0, cb);
    });
    EXPECT_TRUE(r.has_data);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(r.error, 0);
  }
  EXPECT_EQ(transport_->GetSocket()->GetBytesSent(), 0u);
}

TEST_F(TransportTest, ShortExactReadReportsTheSocketCode) {
  PeerWrite("abc");
  peer_->Close();
  Received r = Await([&](Transport::OnRecv cb) { return transport_->RecvExact(8, cb); });
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_EQ(r.error, Compat::kECONNRESET);  // the peer's close, as a wire value
}

TEST_F(TransportTest, RecvDeliversWhatOneReadReturnedThenTheEndOfStream) {
  PeerWrite("abc");
  Received r = Await([&](Transport::OnRecv cb) { return transport_->Recv(8, cb); });
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_EQ(r.error, 0);
  peer_->Close();
  r = Await([&](Transport::OnRecv cb) { return transport_->Recv(8, cb); });
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(r.error, Compat::kECONNRESET);
}

TEST_F(TransportTest, UntilReadsStopAfterTheDelimiter) {
  PeerWrite("ab\ncd\n");
  Received r = Await([&](Transport::OnRecv cb) { return transport_->RecvUntil('\n', cb); });
  EXPECT_EQ(r.bytes, "ab\n");
  EXPECT_EQ(r.error, 0);
  r = Await([&](Transport::OnRecv cb) { return transport_->RecvUntil('\n', cb); });
  EXPECT_EQ(r.bytes, "cd\n");

  PeerWrite("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody");
  r = Await([&](Transport::OnRecv cb) { return transport_->RecvUntilChars("\r\n\r\n", cb); });
  EXPECT_EQ(r.bytes, "HTTP/1.0 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(r.error, 0);
  r = Await([&](Transport::OnRecv cb) { return transport_->RecvExact(4, cb); });
  EXPECT_EQ(r.bytes, "body");

  PeerWrite("xy");
  r = Await([&](Transport::OnRecv cb) { return transport_->RecvUntilChars("", cb); });
  EXPECT_EQ(r.bytes, "x");  // an empty delimiter matches after one byte
}

TEST_F(TransportTest, FailedUntilReadDropsTheBytesReadBefore) {
  PeerWrite("partial");
  peer_->Close();
  Received r = Await([&](Transport::OnRecv cb) { return transport_->RecvUntil('\n', cb); });
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(r.error, Compat::kECONNRESET);
}

// Hands everything to another socket and tells which thread reads.
class ObservedSocket : public Socket {
 public:
  explicit ObservedSocket(Socket::Ptr inner) : inner_(std::move(inner)) {}
  int Read(void* buffer, size_t length, int* error) override {
    std::call_once(first_, [this] { reader_.set_value(Testing::CurrentThreadId()); });
    return inner_->Read(buffer, length, error);
  }
  int Write(const void* data, size_t length, int* error) override { return inner_->Write(data, length, error); }
  bool IsOpen() override { return inner_->IsOpen(); }
  void Close() override { inner_->Close(); }
  int GetType() override { return inner_->GetType(); }
  // The thread of the first Read.
  std::future<pid_t> Reader() { return reader_.get_future(); }

 private:
  Socket::Ptr inner_;
  std::once_flag first_;
  std::promise<pid_t> reader_;
};

TEST_F(TransportTest, ShutdownEndsABlockedReadAndRefusesEverythingAfter) {
  transport_->Shutdown();
  TCPSocket::Ptr near, far;
  ASSERT_TRUE(TCPSocket::CreateLoopbackPair(near, far));
  auto observed = std::make_shared<ObservedSocket>(near);
  auto reader = observed->Reader();
  transport_ = Transport::Create(observed);
  auto promise = std::make_shared<std::promise<Received>>();
  ASSERT_TRUE(transport_->RecvExact(4, [promise](const char*, size_t n, int error) {
    promise->set_value(Received{std::string(n, '?'), true, error});
  }));
  // The receive loop waits inside the socket's read when Shutdown comes.
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(Testing::WaitUntilBlockedIn(reader.get(), Testing::kInSocketRead));
  transport_->Shutdown();  // returns once the blocked read has called back
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get().error, Compat::kENOTSOCK);  // the socket is gone

  EXPECT_FALSE(transport_->IsOpen());
  int error = 0;
  EXPECT_EQ(transport_->Send("a", 1), -1);
  EXPECT_EQ(transport_->Send("a", 1, error), -1);
  bool called = false;
  EXPECT_FALSE(transport_->Send("a", 1, [&called](size_t, int) { called = true; }));
  auto recv = [&called](const char*, size_t, int) { called = true; };
  EXPECT_FALSE(transport_->Recv(1, recv));
  EXPECT_FALSE(transport_->RecvExact(1, recv));
  EXPECT_FALSE(transport_->RecvUntil('\n', recv));
  EXPECT_FALSE(transport_->RecvUntilChars("\n", recv));
  EXPECT_FALSE(called);
}

TEST_F(TransportTest, WriteToAClosedPeerFailsWithAWireCode) {
  peer_.reset();  // closes the descriptor: the kernel resets what arrives next
  const std::string chunk(65536, 'w');
  int error = 0;
  // The first writes may still land in the kernel buffer; a later one fails.
  for (int i = 0; i < 1000 && error == 0; ++i) transport_->Send(chunk.data(), chunk.size(), error);
  EXPECT_TRUE(error == Compat::kEPIPE || error == Compat::kECONNRESET) << error;
}

// A socket whose reads follow a script: (result, code, bytes).
class ScriptedSocket : public Socket {
 public:
  struct Step {
    int result;
    int code;
    std::string bytes;
  };
  explicit ScriptedSocket(std::deque<Step> steps) : steps_(std::move(steps)) {}
  int Read(void* buffer, size_t length, int* error) override {
    ++reads;
    if (steps_.empty()) {
      *error = Compat::kECONNRESET;
      return 0;
    }
    Step step = steps_.front();
    steps_.pop_front();
    *error = step.code;
    const size_t n = std::min(length, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    if (step.result > 0) AddBytesReceived(static_cast<uint64_t>(step.result));
    return step.result;
  }
  int Write(const void*, size_t length, int*) override {
    AddBytesSent(length);
    return static_cast<int>(length);
  }
  bool IsOpen() override { return true; }
  void Close() override {}
  int GetType() override { return kTypeTCP; }

  int reads = 0;

 private:
  std::deque<Step> steps_;
};

// A socket whose first write fails with `code` and whose later writes
// would succeed; it counts the writes.
class FirstWriteFailsSocket : public Socket {
 public:
  explicit FirstWriteFailsSocket(int code) : code_(code) {}
  int Read(void*, size_t, int* error) override {
    *error = Compat::kECONNRESET;
    return 0;
  }
  int Write(const void*, size_t length, int* error) override {
    if (writes++ == 0) {
      *error = code_;
      return -1;
    }
    AddBytesSent(length);
    return static_cast<int>(length);
  }
  bool IsOpen() override { return true; }
  void Close() override {}
  int GetType() override { return kTypeTCP; }

  std::atomic<int> writes{0};

 private:
  const int code_;
};

// A queued send that fails leaves the stream broken: the sends queued behind
// it fail with its error without writing (no byte of a later frame lands
// after half of an earlier one, and no error line per frame).
TEST(TransportQueuedSendTest, SendsBehindAFailedOneFailWithItsErrorUnwritten) {
  auto socket = std::make_shared<FirstWriteFailsSocket>(Compat::kETIMEDOUT);
  Transport::Ptr transport = Transport::Create(socket);
  constexpr int kSends = 5;
  std::vector<std::promise<std::pair<size_t, int>>> sent(kSends);
  for (int i = 0; i < kSends; ++i) {
    ASSERT_TRUE(transport->Send("frame", 5, [&sent, i](size_t n, int error) { sent[i].set_value({n, error}); }));
  }
  for (int i = 0; i < kSends; ++i) {
    auto future = sent[i].get_future();
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair<size_t, int>{0, Compat::kETIMEDOUT})) << i;
  }
  EXPECT_EQ(socket->writes.load(), 1);
  transport->Shutdown();
}

// A socket that serves a text in reads of at most `per_read` bytes, then
// reports the peer's close; it records the length of every read.
class ChunkSocket : public Socket {
 public:
  ChunkSocket(std::string data, size_t per_read) : data_(std::move(data)), per_read_(per_read) {}
  int Read(void* buffer, size_t length, int* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(length);
    const size_t n = std::min({length, per_read_, data_.size() - served_});
    if (n == 0) {
      *error = Compat::kECONNRESET;
      return 0;
    }
    std::memcpy(buffer, data_.data() + served_, n);
    served_ += n;
    AddBytesReceived(n);
    *error = 0;
    return static_cast<int>(n);
  }
  int Write(const void*, size_t length, int*) override { return static_cast<int>(length); }
  bool IsOpen() override { return true; }
  void Close() override {}
  int GetType() override { return kTypeTCP; }
  std::vector<size_t> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  const std::string data_;
  const size_t per_read_;
  size_t served_ = 0;
  std::vector<size_t> asked_;
};

// Serves a text from memory, one read after another, then reports the
// peer's close; counts the reads.
class MemorySocket : public Socket {
 public:
  explicit MemorySocket(std::string data) : data_(std::move(data)) {}
  int Read(void* buffer, size_t length, int* error) override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    const size_t n = std::min(length, data_.size() - served_);
    *error = n == 0 ? Compat::kECONNRESET : 0;
    std::memcpy(buffer, data_.data() + served_, n);
    served_ += n;
    return static_cast<int>(n);
  }
  int Write(const void*, size_t length, int*) override { return static_cast<int>(length); }
  bool IsOpen() override { return true; }
  void Close() override {}
  int GetType() override { return kTypeTCP; }
  size_t Reads() const { return reads_.load(); }

 private:
  const std::string data_;
  size_t served_ = 0;  // the receive loop's thread only
  std::atomic<size_t> reads_{0};
};

// An until-read takes one byte per socket read, so the limit costs a million
// reads: served from memory (a million loopback reads took over 20 s on a
// loaded machine), and with a bound of two minutes.
TEST(TransportUntilTest, DelimiterNotFoundWithinTheLimitGives32) {
  auto socket = std::make_shared<MemorySocket>(std::string(kMaxRecvUntilBytes, 'z') + "\n");
  Transport::Ptr transport = Transport::Create(socket);
  Received r =
      Await([&](Transport::OnRecv cb) { return transport->RecvUntil('\n', cb); }, std::chrono::seconds(120));
  EXPECT_EQ(r.bytes.size(), kMaxRecvUntilBytes);
  EXPECT_EQ(r.error, Compat::kEPIPE);
  EXPECT_EQ(socket->Reads(), kMaxRecvUntilBytes);  // the delimiter after the limit is left unread
  transport->Shutdown();
}

// Mended: the receive buffer was resized and zero-filled to the announced
// length before a byte of it arrived, so a peer announcing 16 MiB and
// staying silent held 16 MiB. It grows as the bytes come, and no read asks
// for more than the bytes still wanted.
TEST(TransportBufferTest, BufferGrowsAsBytesArrive) {
  auto socket = std::make_shared<ChunkSocket>(std::string(5000, 'b'), 1000);
  Transport::Ptr transport = Transport::Create(socket);
  auto* impl = dynamic_cast<TransportImpl*>(transport.get());
  ASSERT_NE(impl, nullptr);
  constexpr size_t kAnnounced = 16 << 20;
  size_t held = 0;
  Received r = Await([&](Transport::OnRecv cb) {
    return transport->RecvExact(kAnnounced, [&held, impl, cb](const char* data, size_t n, int error) {
      held = impl->GetReceiveBufferBytes();
      cb(data, n, error);
    });
  });
  EXPECT_EQ(r.bytes, std::string(5000, 'b'));
  EXPECT_EQ(r.error, Compat::kECONNRESET);
  EXPECT_LE(held, 2 * kInitialRecvBufferBytes);
  size_t wanted = kAnnounced;
  for (size_t asked : socket->Asked()) {
    EXPECT_LE(asked, wanted);
    wanted -= std::min<size_t>({asked, 1000, wanted});
  }
  transport->Shutdown();
}

// Mended: the buffer never shrank. After a large read, the next small one
// cuts it back. (16 MiB over loopback took up to 10 s on a loaded machine:
// the bound of that read is a minute.)
TEST_F(TransportTest, BufferReturnsToASmallSizeAfterALargeRead) {
  auto* impl = dynamic_cast<TransportImpl*>(transport_.get());
  ASSERT_NE(impl, nullptr);
  constexpr size_t kLarge = 16 << 20;
  std::string payload(kLarge, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  std::thread writer([&] {
    int error = 0;
    for (size_t done = 0; done < payload.size();) {
      const int n = peer_->Write(payload.data() + done, payload.size() - done, &error);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  size_t held = 0;
  Received r = Await(
      [&](Transport::OnRecv cb) {
        return transport_->RecvExact(kLarge, [&held, impl, cb](const char* data, size_t n, int error) {
          held = impl->GetReceiveBufferBytes();
          cb(data, n, error);
        });
      },
      std::chrono::seconds(60));
  writer.join();
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(r.bytes == payload);
  EXPECT_EQ(held, kLarge);

  PeerWrite("next");
  r = Await([&](Transport::OnRecv cb) { return transport_->RecvExact(4, cb); });
  EXPECT_EQ(r.bytes, "next");
  EXPECT_EQ(impl->GetReceiveBufferBytes(), kRetainedRecvBufferBytes);
}

TEST(ReadExactTest, RetriesTryAgainAtOnce) {
  auto socket = std::make_shared<ScriptedSocket>(std::deque<ScriptedSocket::Step>{
      {-1, Compat::kEAGAIN, ""}, {0, Compat::kEAGAIN, ""}, {-1, Compat::kEAGAIN, ""}, {3, 0, "abc"}, {2, 0, "de"}});
  char buffer[5];
  int error = -1;
  EXPECT_EQ(ReadExact(socket, buffer, 5, &error), 5u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_EQ(socket->reads, 5);
}

TEST(ReadExactTest, ShortReadReportsTheCodeOr32) {
  struct Case {
    ScriptedSocket::Step last;
    int expected;
  };
  for (const Case& c : {Case{{0, Compat::kECONNRESET, ""}, Compat::kECONNRESET}, Case{{0, 0, ""}, Compat::kEPIPE}}) {
    auto socket = std::make_shared<ScriptedSocket>(std::deque<ScriptedSocket::Step>{{2, 0, "ab"}, c.last});
    char buffer[4];
    int error = -1;
    EXPECT_EQ(ReadExact(socket, buffer, 4, &error), 2u);
    EXPECT_EQ(error, c.expected);
  }
  char buffer[1];
  EXPECT_EQ(ReadExact(nullptr, buffer, 1, nullptr), 0u);
  int error = -1;
  EXPECT_EQ(ReadExact(nullptr, buffer, 0, &error), 0u);
  EXPECT_EQ(error, 0);
}

TEST(SocketStatusTest, ReportsCountersAndTheRateSinceTheLastReading) {
  auto socket = std::make_shared<ScriptedSocket>(std::deque<ScriptedSocket::Step>{{4, 0, "abcd"}});
  char buffer[4];
  int error = 0;
  ASSERT_EQ(socket->Read(buffer, 4, &error), 4);
  ASSERT_EQ(socket->Write("0123456789", 10, &error), 10);
  // Let the wall clock move on, so the reading is not in the same millisecond.
  const int64_t start = Core::Tools::Time();
  while (Core::Tools::Time() == start) std::this_thread::yield();
  uint64_t received = 0, sent = 0;
  const std::string text = socket->GetStatus(received, sent, true);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(sent, 10u);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+/[0-9]+ kbps"))) << text;
  // No traffic since: empty text whether or not the clock moved.
  EXPECT_EQ(socket->GetStatus(received, sent, true), "");
  EXPECT_EQ(received, 4u);
}

}  // namespace
}  // namespace nexalis::IO
