// Topology: a loopback TCP pair on 127.0.0.1. The near end runs a transport
// and the RDP connection under test; the far end is either raw bytes written
// and read by the test (to assert exact frames) or a second RDP connection
// (to carry IRP channels with transports and message channels on top).
#include "common/rdp/Connection.h"

#include "common/core/Errno.h"
#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/json/Connection.h"
#include "tests/support/LogLines.h"
#include "tests/support/ThreadState.h"
#include "common/rdp/Frame.h"
#include "common/rdp/RdpIRPSocket.h"
#include "common/net/TCPAcceptor.h"
#include "common/net/TCPConnector.h"
#include "common/ssl/SSLSocket.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace nexalis::RDP {
namespace {

using Testing::LogCapture;

constexpr auto kWait = std::chrono::seconds(20);

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string Frame(uint8_t type, const std::string& payload) {
  auto frame = BuildFrame(type, nullptr, 0, payload.data(), payload.size());
  return std::string(frame.begin(), frame.end());
}

std::string Channel(uint32_t channel) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(channel >> (8 * i));
  return text;
}

// Records what an observer receives.
class Recorder : public DataObserver {
 public:
  void OnData(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.emplace_back(reinterpret_cast<const char*>(data), length);
    arrived.Signal();
  }
  void OnClose(int error) override {
    std::lock_guard<std::mutex> lock(mutex);
    closes.push_back(error);
    arrived.Signal();
  }
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<int> closes;
  Core::Semaphore arrived;
};

class RdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    IO::TCPSocket::Ptr near;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(far_, near));
    connection_ = Connection::Create(IO::Transport::Create(near), 7, "alice", false);
  }
  void TearDown() override {
    if (connection_) connection_->Shutdown();
  }

  bool Launch() {
    return connection_->Launch(
        [this](uint8_t type, const std::vector<uint8_t>& payload) {
          std::lock_guard<std::mutex> lock(mutex_);
          commands_.emplace_back(type, std::string(payload.begin(), payload.end()));
          commandArrived_.Signal();
        },
        [this](int error) {
          // OnClose may run on the reader, which a later Shutdown does not
          // wait for: the signal is the last touch of the fixture, so the
          // test may end (and the fixture go) as soon as it is seen.
          {
            std::lock_guard<std::mutex> lock(mutex_);
            closes_.push_back(error);
          }
          closed_.Signal();
        });
  }
  // Bytes the far end reads.
  std::string FarRead(size_t n) {
    std::string data(n, '\0');
    int error = 0;
    data.resize(IO::ReadExact(far_, data.data(), n, &error));
    return data;
  }
  void FarWrite(const std::string& bytes) {
    int error = 0;
    size_t sent = 0;
    while (sent < bytes.size()) {
      int n = far_->Write(bytes.data() + sent, bytes.size() - sent, &error);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }

  IO::TCPSocket::Ptr far_;
  Connection::Ptr connection_;
  std::mutex mutex_;
  std::vector<std::pair<uint8_t, std::string>> commands_;
  std::vector<int> closes_;
  Core::Semaphore commandArrived_;
  Core::Semaphore closed_;
};

TEST(RdpFrameTest, HeaderAndChannel) {
  const uint8_t header[] = {2, 0x10, 0x20, 0x30, 0x40};
  FrameHeader h = ParseHeader(header);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.length, 0x40302010u);
  const uint8_t payload[] = {1, 2, 0, 0, 9};
  EXPECT_EQ(ParseChannel(payload, 5), 0x201u);
  EXPECT_FALSE(ParseChannel(payload, 3));
}

// The reader's unframing on bytes alone: frames are delivered whole, empty
// ones deliver nothing, an announced length above the limit ends reading,
// and a payload is asked for in pieces, so a peer that announces 16 MiB and
// sends nothing more costs no 16 MiB buffer.
TEST(RdpFrameTest, ReadFramesOnBytes) {
  struct Case {
    const char* name;
    std::string stream;
    FramesEnd end;
    std::vector<std::string> frames;  // type digit, then the payload
  };
  std::string huge(1, '\2');
  for (int i = 0; i < 4; ++i) huge += static_cast<char>(kMaxPayloadBytes >> (8 * i));
  std::string tooLarge(1, '\2');
  for (int i = 0; i < 4; ++i) tooLarge += static_cast<char>((kMaxPayloadBytes + 1) >> (8 * i));
  const std::string big(kPayloadPieceBytes * 2 + 10, 'b');
  const Case cases[] = {
      {"frames", Frame(7, "abc") + Frame(9, "") + Frame(2, Channel(1) + "x"), FramesEnd::kEnded,
       {"7abc", "2" + Channel(1) + "x"}},
      {"frame across pieces", Frame(3, big), FramesEnd::kEnded, {"3" + big}},
      {"cut in the header", Frame(7, "abc") + "\2\1", FramesEnd::kEnded, {"7abc"}},
      {"announced, never sent", huge + "tail", FramesEnd::kEnded, {}},
      {"too large", tooLarge + "more", FramesEnd::kTooLarge, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t offset = 0, largestAsk = 0;
    std::vector<std::string> frames;
    const FramesEnd end = ReadFrames(
        [&](uint8_t* buffer, size_t size) {
          largestAsk = std::max(largestAsk, size);
          if (c.stream.size() - offset < size) return false;
          std::memcpy(buffer, c.stream.data() + offset, size);
          offset += size;
          return true;
        },
        [] { return true; },
        [&](uint8_t type, std::vector<uint8_t>& payload) {
          frames.push_back(std::to_string(type) + std::string(payload.begin(), payload.end()));
          return true;
        });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(frames, c.frames);
    EXPECT_LE(largestAsk, kPayloadPieceBytes);
  }
}

TEST_F(RdpTest, SentFramesAreExact) {
  ASSERT_TRUE(Launch());
  EXPECT_EQ(connection_->GetSessionId(), 7);
  EXPECT_EQ(connection_->GetUserName(), "alice");
  EXPECT_FALSE(connection_->GetFlag());
  EXPECT_EQ(connection_->GetPeerId(), -1);
  connection_->SetPeerId(12);
  EXPECT_EQ(connection_->GetPeerId(), 12);

  protocolv3::daemon::Rdp::RdpHello hello {1, 0x01020304};
  EXPECT_TRUE(connection_->SendHello(hello));
  EXPECT_EQ(Hex(FarRead(13)), "00" "08000000" "01000000" "04030201");
  EXPECT_TRUE(connection_->SendHelloAck({5, 6}));
  EXPECT_EQ(Hex(FarRead(13)), "01" "08000000" "05000000" "06000000");
  EXPECT_TRUE(connection_->SendIrp(0x0a0b0c0d, "abc", 3));
  EXPECT_EQ(Hex(FarRead(12)), "02" "07000000" "0d0c0b0a" "616263");
  EXPECT_TRUE(connection_->SendJson("{}", 2));
  EXPECT_EQ(Hex(FarRead(7)), "03" "02000000" "7b7d");
  EXPECT_TRUE(connection_->SendDisconnect(9));
  EXPECT_EQ(Hex(FarRead(9)), "02" "04000000" "09000000");
}

TEST_F(RdpTest, ReceivedFramesAreDispatched) {
  ASSERT_TRUE(Launch());
  auto json = std::make_shared<Recorder>();
  auto channel = std::make_shared<Recorder>();
  connection_->AddJsonObserver(json);
  connection_->AddObserver(3, channel);
  EXPECT_TRUE(connection_->HasJsonObserver(json.get()));
  EXPECT_TRUE(connection_->HasObserver(3));

  FarWrite(Frame(2, Channel(4) + "lost"));  // no observer: dropped
  FarWrite(Frame(9, ""));                    // length 0: nothing delivered
  FarWrite(Frame(2, "ab"));                  // too short for a channel: dropped
  FarWrite(Frame(7, "xyz"));
  ASSERT_TRUE(commandArrived_.Wait(20000));
  FarWrite(Frame(2, Channel(3) + "data"));
  ASSERT_TRUE(channel->arrived.Wait(20000));
  FarWrite(Frame(3, R"({"cmd":"x"})"));
  ASSERT_TRUE(json->arrived.Wait(20000));
  FarWrite(Frame(0, "12345678"));
  ASSERT_TRUE(commandArrived_.Wait(20000));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(commands_.size(), 2u);
    EXPECT_EQ(commands_[0].first, 7);
    EXPECT_EQ(commands_[0].second, "xyz");
    EXPECT_EQ(commands_[1].first, 0);
    EXPECT_EQ(commands_[1].second, "12345678");
  }
  EXPECT_EQ(channel->received, std::vector<std::string> {"data"});
  EXPECT_EQ(json->received, std::vector<std::string> {R"({"cmd":"x"})"});

  // A destroyed observer is never called again.
  auto gone = std::make_shared<Recorder>();
  connection_->AddObserver(5, gone);
  gone.reset();
  FarWrite(Frame(2, Channel(5) + "late"));
  FarWrite(Frame(4, Channel(3)));
  ASSERT_TRUE(channel->arrived.Wait(20000));
  EXPECT_EQ(channel->closes, std::vector<int> {54});
}

// The peer's empty IRP frame and its close notice close a channel: buffered
// bytes are still read, then Read fails with 32 and the socket answers with
// its own disconnect frame.
TEST_F(RdpTest, CloseNoticesEndChannels) {
  ASSERT_TRUE(Launch());
  auto a = Net::RdpIRPSocket::Create(connection_, 1);
  auto b = Net::RdpIRPSocket::Create(connection_, 2);
  EXPECT_TRUE(a->IsOpen());
  EXPECT_EQ(a->GetType(), 5);

  FarWrite(Frame(2, Channel(1) + "hello"));
  FarWrite(Frame(2, Channel(1)));
  EXPECT_EQ(Hex(FarRead(9)), "02" "04000000" "01000000");
  char buffer[16];
  int error = 0;
  EXPECT_EQ(a->Read(buffer, sizeof(buffer), &error), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(a->Read(buffer, sizeof(buffer), &error), -1);
  EXPECT_EQ(error, 32);
  EXPECT_FALSE(a->IsOpen());

  auto readerTid = std::make_shared<std::promise<pid_t>>();
  auto blocked = std::async(std::launch::async, [&, readerTid] {
    readerTid->set_value(Testing::CurrentThreadId());
    int e = 0;
    int n = b->Read(buffer, sizeof(buffer), &e);
    return std::make_pair(n, e);
  });
  // The notice comes once the Read waits for bytes.
  EXPECT_TRUE(Testing::WaitUntilBlockedIn(readerTid->get_future().get(), Testing::kInSemaphore));
  FarWrite(Frame(4, Channel(2)));
  auto result = blocked.get();
  EXPECT_EQ(result.first, -1);
  EXPECT_EQ(result.second, 32);
  EXPECT_EQ(Hex(FarRead(9)), "02" "04000000" "02000000");

  // Closing or destroying again sends nothing more.
  b->Close();
  b.reset();
  a.reset();
  EXPECT_TRUE(connection_->SendDisconnect(99));
  EXPECT_EQ(Hex(FarRead(9)), "02" "04000000" "63000000");
}

TEST_F(RdpTest, OversizedFrameEndsTheConnection) {
  ASSERT_TRUE(Launch());
  auto socket = Net::RdpIRPSocket::Create(connection_, 1);
  std::string header(1, '\2');
  const uint32_t length = kMaxPayloadBytes + 1;
  for (int i = 0; i < 4; ++i) header += static_cast<char>(length >> (8 * i));
  FarWrite(header);
  ASSERT_TRUE(closed_.Wait(20000));
  EXPECT_TRUE(Testing::Logged("Frame of 16777217 bytes is larger than 16777216; closing the connection"));
  char buffer[4];
  int error = 0;
  EXPECT_EQ(socket->Read(buffer, sizeof(buffer), &error), -1);
  EXPECT_EQ(error, 32);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(closes_, std::vector<int> {54});
}

TEST_F(RdpTest, PeerCloseEndsTheConnectionOnce) {
  ASSERT_TRUE(Launch());
  auto observer = std::make_shared<Recorder>();
  connection_->AddObserver(1, observer);
  far_->Close();
  ASSERT_TRUE(closed_.Wait(20000));
  EXPECT_EQ(observer->closes, std::vector<int> {54});
  connection_->Shutdown();
  connection_->Shutdown();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(closes_, std::vector<int> {54});
  EXPECT_EQ(observer->closes, std::vector<int> {54});
}

// An owner that holds its lock across Shutdown, with callbacks that take
// that lock (recursive, as OnClose may run inside Shutdown).
struct LockingOwner {
  std::recursive_timed_mutex lock;
  std::mutex mutex;
  std::vector<std::thread::id> tookOn;  // thread of each callback that got the lock
  int missed = 0;                       // callbacks that could not get it
  pid_t waiting = 0;                    // the thread that last waited for the lock in a callback
  Core::Semaphore entered;
  Core::Semaphore done;

  // The body of every locking callback.
  void Take() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      waiting = Testing::CurrentThreadId();
    }
    entered.Signal();
    const bool got = lock.try_lock_for(std::chrono::seconds(10));
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (got) {
        tookOn.push_back(std::this_thread::get_id());
      } else {
        ++missed;
      }
    }
    if (got) lock.unlock();
    done.Signal();  // the last touch: the owner may go once it is seen
  }
  Connection::OnClose Callback() {
    return [this](int) { Take(); };
  }
};

// An observer whose OnData (or, with onClose, whose OnClose) takes the
// owner's lock.
class LockingObserver : public DataObserver {
 public:
  LockingObserver(LockingOwner& owner, bool onClose) : owner_(owner), onClose_(onClose) {}
  void OnData(const uint8_t*, size_t) override {
    if (!onClose_) owner_.Take();
  }
  void OnClose(int) override {
    if (onClose_) owner_.Take();
  }

 private:
  LockingOwner& owner_;
  const bool onClose_;
};

// Mended: the reader, failing its read once Shutdown had shut the transport
// down, ran the shutdown and OnClose itself while Shutdown waited to join
// it, so an OnClose waiting for the owner's lock deadlocked against the
// owner. Only the side that clears the active state ends the link: here
// Shutdown, which calls OnClose once, on its own thread.
TEST_F(RdpTest, OwnerHoldingItsLockAcrossShutdown) {
  LockingOwner owner;
  auto reader = std::make_shared<std::promise<pid_t>>();
  ASSERT_TRUE(connection_->Launch(
      [reader](uint8_t, const std::vector<uint8_t>&) { reader->set_value(Testing::CurrentThreadId()); },
      owner.Callback()));
  auto observer = std::make_shared<Recorder>();
  connection_->AddObserver(1, observer);
  // A command shows which thread reads; Shutdown comes once it waits in its
  // next read, so the shutdown really breaks a read under way.
  FarWrite(Frame(7, "x"));
  auto tid = reader->get_future();
  ASSERT_EQ(tid.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(Testing::WaitUntilBlockedIn(tid.get(), Testing::kInSocketRead));
  {
    std::lock_guard<std::recursive_timed_mutex> hold(owner.lock);
    connection_->Shutdown();
  }
  connection_->Shutdown();
  std::lock_guard<std::mutex> guard(owner.mutex);
  EXPECT_EQ(owner.missed, 0);
  EXPECT_EQ(owner.tookOn, std::vector<std::thread::id> {std::this_thread::get_id()});
  EXPECT_EQ(observer->closes, std::vector<int> {54});
}

// When the peer ends the link first, the reader ends it and calls OnClose.
// A Shutdown made meanwhile under the owner's lock does not wait for that
// OnClose (which waits for the lock), and OnClose still runs once.
TEST_F(RdpTest, PeerCloseWhileTheOwnerHoldsItsLock) {
  LockingOwner owner;
  ASSERT_TRUE(connection_->Launch(nullptr, owner.Callback()));
  {
    std::lock_guard<std::recursive_timed_mutex> hold(owner.lock);
    far_->Close();
    // The reader ends the link and waits in OnClose for the lock held here.
    ASSERT_TRUE(owner.entered.Wait(20000));
    pid_t reader = 0;
    {
      std::lock_guard<std::mutex> guard(owner.mutex);
      reader = owner.waiting;
    }
    ASSERT_TRUE(Testing::WaitUntilBlockedIn(reader, Testing::kInSemaphore));
    connection_->Shutdown();
  }
  ASSERT_TRUE(owner.done.Wait(20000));
  connection_->Shutdown();
  std::lock_guard<std::mutex> guard(owner.mutex);
  EXPECT_EQ(owner.missed, 0);
  EXPECT_EQ(owner.tookOn.size(), 1u);
  EXPECT_NE(owner.tookOn[0], std::this_thread::get_id());
}

// Every other callback the reader makes for a frame (a command, a
// channel's data, JSON, a channel's close notice) may take the owner's lock
// too: a Shutdown under that lock does not wait for it, and the callback
// gets the lock once the owner lets it go.
TEST_F(RdpTest, CallbacksOfFramesWhileTheOwnerHoldsItsLockAcrossShutdown) {
  enum class Kind { kCommand, kChannelData, kJson, kCloseNotice };
  struct Case {
    const char* what;
    Kind kind;
    std::string frame;
  };
  const Case cases[] = {
      {"command", Kind::kCommand, Frame(7, "abc")},
      {"channel data", Kind::kChannelData, Frame(kIrp, Channel(1) + "data")},
      {"JSON", Kind::kJson, Frame(kJson, "{}")},
      {"channel close notice", Kind::kCloseNotice, Frame(kCloseNotice, Channel(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IO::TCPSocket::Ptr far;
    IO::TCPSocket::Ptr near;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(far, near));
    auto connection = Connection::Create(IO::Transport::Create(near), 7, "alice", false);
    LockingOwner owner;
    auto closes = std::make_shared<std::atomic<int>>(0);
    Connection::OnCommand onCommand;
    if (c.kind == Kind::kCommand) {
      onCommand = [&owner](uint8_t, const std::vector<uint8_t>&) { owner.Take(); };
    }
    ASSERT_TRUE(connection->Launch(onCommand, [closes](int) { ++*closes; }));
    auto observer = std::make_shared<LockingObserver>(owner, c.kind == Kind::kCloseNotice);
    if (c.kind == Kind::kJson) {
      connection->AddJsonObserver(observer);
    } else {
      connection->AddObserver(1, observer);
    }
    {
      std::lock_guard<std::recursive_timed_mutex> hold(owner.lock);
      int error = 0;
      ASSERT_EQ(far->Write(c.frame.data(), c.frame.size(), &error), static_cast<int>(c.frame.size()));
      // The reader waits in the callback for the lock held here.
      ASSERT_TRUE(owner.entered.Wait(20000));
      pid_t reader = 0;
      {
        std::lock_guard<std::mutex> guard(owner.mutex);
        reader = owner.waiting;
      }
      ASSERT_TRUE(Testing::WaitUntilBlockedIn(reader, Testing::kInSemaphore));
      connection->Shutdown();
    }
    // The reader's callback takes the lock once Shutdown has returned. A
    // channel's observer is closed by Shutdown as well, on this thread (the
    // close notice's observer takes the lock there too).
    const size_t calls = c.kind == Kind::kCloseNotice ? 2u : 1u;
    for (size_t i = 0; i < calls; ++i) ASSERT_TRUE(owner.done.Wait(20000));
    connection->Shutdown();
    EXPECT_EQ(closes->load(), 1);
    std::lock_guard<std::mutex> guard(owner.mutex);
    EXPECT_EQ(owner.missed, 0);
    EXPECT_EQ(owner.tookOn.size(), calls);
    EXPECT_EQ(std::count(owner.tookOn.begin(), owner.tookOn.end(), std::this_thread::get_id()),
              static_cast<long>(calls - 1));
  }
}

// The same when the peer ends the link: the reader ends it and closes the
// channel observers; one whose OnClose takes the owner's lock is not waited
// for by a Shutdown made meanwhile under that lock.
TEST_F(RdpTest, PeerCloseWhileTheOwnerHoldsTheLockAnObserverTakes) {
  LockingOwner owner;
  auto closes = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(connection_->Launch(nullptr, [closes](int) { ++*closes; }));
  auto observer = std::make_shared<LockingObserver>(owner, true);
  connection_->AddObserver(1, observer);
  {
    std::lock_guard<std::recursive_timed_mutex> hold(owner.lock);
    far_->Close();
    ASSERT_TRUE(owner.entered.Wait(20000));
    pid_t reader = 0;
    {
      std::lock_guard<std::mutex> guard(owner.mutex);
      reader = owner.waiting;
    }
    ASSERT_TRUE(Testing::WaitUntilBlockedIn(reader, Testing::kInSemaphore));
    connection_->Shutdown();
  }
  ASSERT_TRUE(owner.done.Wait(20000));
  connection_->Shutdown();
  std::lock_guard<std::mutex> guard(owner.mutex);
  EXPECT_EQ(owner.missed, 0);
  ASSERT_EQ(owner.tookOn.size(), 1u);
  EXPECT_NE(owner.tookOn[0], std::this_thread::get_id());
}

TEST_F(RdpTest, InactiveConnection) {
  EXPECT_FALSE(connection_->SendIrp(1, "x", 1));
  EXPECT_TRUE(Testing::Logged("Connection is not activated."));
  auto socket = Net::RdpIRPSocket::Create(connection_, 1);
  EXPECT_FALSE(socket->IsOpen());
  char buffer[4];
  int error = 0;
  EXPECT_EQ(socket->Read(buffer, sizeof(buffer), &error), -1);
  EXPECT_EQ(error, 32);
  EXPECT_EQ(socket->Write("x", 1, &error), -1);
  EXPECT_EQ(error, 32);
  connection_->Shutdown();
  LogCapture::Get().Clear();
  EXPECT_FALSE(Launch());
  EXPECT_TRUE(Testing::Logged("No Transport"));
}

// A Launch racing a Shutdown either comes first, and Shutdown ends the
// reader it started, or comes second and is refused: the link ends once,
// with one OnClose at most, and no reader is left on the closed transport.
TEST(RdpLaunchRace, LaunchRacingShutdownNeverStartsASecondReader) {
  for (int round = 0; round < 200; ++round) {
    IO::TCPSocket::Ptr far;
    IO::TCPSocket::Ptr near;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(far, near));
    auto connection = Connection::Create(IO::Transport::Create(near), round, "alice", false);
    std::atomic<int> closes{0};
    std::atomic<bool> go{false};
    std::atomic<bool> launched{false};
    std::thread launcher([&] {
      while (!go) std::this_thread::yield();
      launched = connection->Launch(nullptr, [&closes](int) { ++closes; });
    });
    go = true;
    connection->Shutdown();
    launcher.join();
    // Whatever the order, the link is down now and nothing runs on it.
    connection->Shutdown();
    // A launch after the end is refused and keeps nothing its handlers hold.
    auto held = std::make_shared<int>(round);
    EXPECT_FALSE(connection->Launch(nullptr, [held](int) {}));
    EXPECT_EQ(held.use_count(), 1) << "round " << round;
    EXPECT_LE(closes.load(), 1) << "round " << round;
    if (launched) {
      EXPECT_EQ(closes.load(), 1) << "round " << round;
    }
    far->Close();
    connection.reset();
    EXPECT_LE(closes.load(), 1) << "round " << round;
  }
}

// Several IRP channels between two RDP connections, each channel carrying
// its own transport and message channel.
TEST_F(RdpTest, SeveralChannelsCarryMessageChannels) {
  ASSERT_TRUE(Launch());
  auto remote = Connection::Create(IO::Transport::Create(far_), 8, "bob", false);
  ASSERT_TRUE(remote->Launch(nullptr, nullptr));
  auto loop = Core::WorkLoop::Create("rdp-test");
  loop->Launch();

  constexpr int kChannels = 3;
  std::vector<JSON::Connection::Ptr> servers, clients;
  for (uint32_t ch = 1; ch <= kChannels; ++ch) {
    auto serverSide = IO::Transport::Create(Net::RdpIRPSocket::Create(connection_, ch));
    auto clientSide = IO::Transport::Create(Net::RdpIRPSocket::Create(remote, ch));
    auto server = JSON::Connection::Create(serverSide, "Chan", "s");
    auto client = JSON::Connection::Create(clientSide, "Chan", "c");
    JSON::Connection* answering = server.get();
    ASSERT_TRUE(server->Launch(
        [answering, ch](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          Json::Value members;
          members["echo"] = message["text"].asString() + "@" + std::to_string(ch);
          answering->Response(cmd, tag, "OK", members);
        },
        [](const std::error_code&) {}, loop));
    ASSERT_TRUE(client->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                               [](const std::error_code&) {}, loop));
    servers.push_back(server);
    clients.push_back(client);
  }
  std::vector<std::future<std::string>> replies;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kChannels; ++i) {
      auto reply = std::make_shared<std::promise<std::string>>();
      replies.push_back(reply->get_future());
      Json::Value request;
      request["cmd"] = "echo";
      request["text"] = std::string(static_cast<size_t>(10 + round * 3000), static_cast<char>('a' + i));
      clients[static_cast<size_t>(i)]->Request(
          request, [reply](const Json::Value& r) { reply->set_value(r["echo"].asString()); },
          [reply](const std::string& e, const Json::Value&) { reply->set_value("error " + e); });
    }
  }
  size_t k = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kChannels; ++i, ++k) {
      ASSERT_EQ(replies[k].wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(replies[k].get(), std::string(static_cast<size_t>(10 + round * 3000), static_cast<char>('a' + i)) +
                                      "@" + std::to_string(i + 1));
    }
  }
  for (auto& c : clients) c->Terminate();
  for (auto& s : servers) s->Terminate();
  remote->Shutdown();
  // The far end going ends this side on its reader, whose close callback
  // touches the fixture: it must have run before the fixture goes.
  ASSERT_TRUE(closed_.Wait(20000));
  loop->Terminate();
}

// Senders on several channels write their frames on their own threads at
// once (as the USB transports of several device connections do): every
// channel's bytes arrive whole and in order, whatever the sizes.
TEST_F(RdpTest, ConcurrentChannelWritesArriveWholeAndInOrder) {
  ASSERT_TRUE(Launch());
  auto remote = Connection::Create(IO::Transport::Create(far_), 8, "bob", false);
  ASSERT_TRUE(remote->Launch(nullptr, nullptr));
  constexpr uint32_t kChannels = 4;
  constexpr int kMessages = 60;
  std::vector<Net::RdpIRPSocket::Ptr> senders, receivers;
  for (uint32_t ch = 1; ch <= kChannels; ++ch) {
    senders.push_back(Net::RdpIRPSocket::Create(connection_, ch));
    receivers.push_back(Net::RdpIRPSocket::Create(remote, ch));
  }
  // Message i of channel ch: a size from a spread of 1 byte to 96 KiB, each
  // byte a function of the channel and its offset in the channel's stream.
  auto size = [](int i) { return static_cast<size_t>(1 + (i * 7919) % (96 << 10)); };
  auto byte = [](uint32_t ch, size_t offset) { return static_cast<uint8_t>(ch * 31 + offset * 7 + offset / 251); };
  size_t total = 0;
  for (int i = 0; i < kMessages; ++i) total += size(i);

  std::vector<std::thread> writers;
  std::atomic<int> failedWrites{0};
  for (uint32_t ch = 1; ch <= kChannels; ++ch) {
    writers.emplace_back([&, ch] {
      size_t offset = 0;
      for (int i = 0; i < kMessages; ++i) {
        std::vector<uint8_t> message(size(i));
        for (auto& b : message) b = byte(ch, offset++);
        size_t done = 0;
        while (done < message.size()) {
          int error = 0;
          const int n = senders[ch - 1]->Write(message.data() + done, message.size() - done, &error);
          if (n <= 0) {
            ++failedWrites;
            return;
          }
          done += static_cast<size_t>(n);
        }
      }
    });
  }
  for (uint32_t ch = 1; ch <= kChannels; ++ch) {
    std::vector<uint8_t> stream(total);
    int error = 0;
    ASSERT_EQ(IO::ReadExact(receivers[ch - 1], stream.data(), stream.size(), &error), total) << "channel " << ch;
    size_t wrong = 0;
    for (size_t offset = 0; offset < total; ++offset) wrong += stream[offset] != byte(ch, offset) ? 1 : 0;
    EXPECT_EQ(wrong, 0u) << "channel " << ch;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failedWrites, 0);
  remote->Shutdown();
  ASSERT_TRUE(closed_.Wait(20000));
}

// Reads take a channel's bytes in any piece size across frames, and what
// arrived before the peer closed the channel is still read; then the read
// fails.
TEST_F(RdpTest, ChannelReadsCrossFramesAndDrainBeforeTheClose) {
  ASSERT_TRUE(Launch());
  auto socket = Net::RdpIRPSocket::Create(connection_, 5);
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    const std::string piece(static_cast<size_t>(1 + i * 1000), static_cast<char>('a' + i));
    sent += piece;
    FarWrite(Frame(kIrp, Channel(5) + piece));
  }
  FarWrite(Frame(kIrp, Channel(5)));  // the peer closed the channel
  std::string got;
  for (size_t want : {3u, 1u, 1500u, 7u, 100000u}) {
    std::string chunk(want, '\0');
    int error = 0;
    const int n = socket->Read(chunk.data(), chunk.size(), &error);
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  while (got.size() < sent.size()) {
    char chunk[4096];
    int error = 0;
    const int n = socket->Read(chunk, sizeof(chunk), &error);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
  char byte = 0;
  int error = 0;
  EXPECT_EQ(socket->Read(&byte, 1, &error), -1);
  EXPECT_EQ(error, Compat::kEPIPE);
}

// A frame write that blocks because the far end stops reading is woken by
// Shutdown: it fails, and Shutdown returns.
TEST_F(RdpTest, ShutdownWakesAWriteThePeerDoesNotRead) {
  ASSERT_TRUE(Launch());
  std::promise<pid_t> writerTid;
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    writerTid.set_value(Testing::CurrentThreadId());
    const std::vector<uint8_t> data(1 << 20, 0x42);
    while (connection_->SendIrp(3, data.data(), data.size())) {
    }
    failed = true;
  });
  ASSERT_TRUE(Testing::WaitUntilBlockedIn(writerTid.get_future().get(),
                                          {SYS_sendto, SYS_write, SYS_poll, SYS_ppoll}));
  connection_->Shutdown();
  writer.join();
  EXPECT_TRUE(failed);
  ASSERT_TRUE(closed_.Wait(20000));
}

// The daemon's RDP endpoint as it runs: an acceptor on 127.0.0.1, the
// server handshake with anonymous Diffie-Hellman, an RDP connection over the
// TLS transport; the far end connects with a connector and runs its own RDP
// connection. One IRP channel carries a message channel across.
TEST(RdpEndpointTest, ChannelOverTlsFromTheAcceptor) {
  const std::set<std::string> threadsBefore = Testing::ThreadIds();
  SSL::Initialize();
  auto serverCtx = SSL::CreateContextDH(1024);
  auto clientCtx = SSL::CreateContextDH(-1);
  auto accepted = std::make_shared<std::promise<Connection::Ptr>>();
  auto acceptor = Net::TCPAcceptor::Create();
  ASSERT_TRUE(acceptor->Launch(
      [accepted, serverCtx](int fd, const std::string& description) {
        auto transport = IO::CreateSSLTransport(description, fd, serverCtx, true);
        if (!transport) close(fd);
        auto connection = transport ? Connection::Create(transport, 3, "carol", false) : nullptr;
        if (connection) connection->Launch(nullptr, nullptr);
        accepted->set_value(connection);
      },
      "127.0.0.1", "0", true));
  auto connected = std::make_shared<std::promise<Connection::Ptr>>();
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly, {});
  ASSERT_TRUE(connector->Connect("127.0.0.1", acceptor->GetPort(), [connected, clientCtx](int fd, const std::string& d) {
    auto transport = fd >= 0 ? IO::CreateSSLTransport(d, fd, clientCtx, false) : nullptr;
    if (!transport && fd >= 0) close(fd);
    auto connection = transport ? Connection::Create(transport, 4, "dave", false) : nullptr;
    if (connection) connection->Launch(nullptr, nullptr);
    connected->set_value(connection);
  }));
  auto serverFuture = accepted->get_future();
  auto clientFuture = connected->get_future();
  ASSERT_EQ(serverFuture.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(clientFuture.wait_for(kWait), std::future_status::ready);
  Connection::Ptr server = serverFuture.get();
  Connection::Ptr client = clientFuture.get();
  ASSERT_TRUE(server && client);
  connector->Terminate();
  acceptor->Terminate();

  auto loop = Core::WorkLoop::Create("rdp-tls-test");
  loop->Launch();
  auto answering = JSON::Connection::Create(IO::Transport::Create(Net::RdpIRPSocket::Create(server, 42)), "Dev", "s");
  auto asking = JSON::Connection::Create(IO::Transport::Create(Net::RdpIRPSocket::Create(client, 42)), "Dev", "c");
  JSON::Connection* raw = answering.get();
  ASSERT_TRUE(answering->Launch(
      [raw](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        Json::Value members;
        members["echo"] = message["text"];
        raw->Response(cmd, tag, "OK", members);
      },
      [](const std::error_code&) {}, loop));
  ASSERT_TRUE(asking->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                             [](const std::error_code&) {}, loop));
  auto reply = std::make_shared<std::promise<std::string>>();
  Json::Value request;
  request["cmd"] = "echo";
  request["text"] = "over tls";
  asking->Request(
      request, [reply](const Json::Value& r) { reply->set_value(r["echo"].asString()); },
      [reply](const std::string& e, const Json::Value&) { reply->set_value("error " + e); });
  auto future = reply->get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), "over tls");
  asking->Terminate();
  answering->Terminate();
  client->Shutdown();
  server->Shutdown();
  loop->Terminate();
  // A reader that was closing the channel's other end when its connection
  // was shut down finishes on its own: every thread of the test ends before
  // the program does (and the TLS library with it).
  asking.reset();
  answering.reset();
  client.reset();
  server.reset();
  connector.reset();
  acceptor.reset();
  EXPECT_TRUE(Testing::WaitUntilThreadsEnd(threadsBefore));
  SSL::Cleanup();
}

}  // namespace
}  // namespace nexalis::RDP
