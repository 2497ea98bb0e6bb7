// Topology: the acceptor listens on 127.0.0.1 (port of the system's choice);
// plain clients connect to it from the test thread, from 127.0.0.1 unless a
// test binds them to another loopback address (127.0.0.2 for a legitimate
// client beside a flood).
#include "common/net/TCPAcceptor.h"

#include "common/core/Semaphore.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ThreadState.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nexalis::Net {
namespace {

using Testing::LogCapture;

constexpr long long kWaitMs = 20000;

// Collects handed-over clients.
struct Inbox {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> clients;
  Core::Semaphore arrived;

  TCPAcceptor::OnAccept Callback() {
    return [this](int fd, const std::string& description) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        clients.emplace_back(fd, description);
      }
      arrived.Signal();
    };
  }
  ~Inbox() {
    for (auto& c : clients) close(c.first);
  }
};

class TCPAcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
};

TEST_F(TCPAcceptorTest, HandsOverClientsWithOptions) {
  Inbox inbox;
  auto acceptor = TCPAcceptor::Create();
  ASSERT_TRUE(acceptor->Launch(inbox.Callback(), "127.0.0.1", "0", true));
  const int port = std::stoi(acceptor->GetPort());
  int client = Testing::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(inbox.arrived.Wait(kWaitMs));

  sockaddr_in local {};
  socklen_t length = sizeof(local);
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  std::lock_guard<std::mutex> lock(inbox.mutex);
  ASSERT_EQ(inbox.clients.size(), 1u);
  const int fd = inbox.clients[0].first;
  EXPECT_EQ(inbox.clients[0].second, "[127.0.0.1]:" + std::to_string(ntohs(local.sin_port)));
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    getsockopt(fd, level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), TCPAcceptor::kDeadLinkTimeout);
  EXPECT_TRUE(Testing::WriteAll(fd, "ok"));
  EXPECT_EQ(Testing::ReadN(client, 2), "ok");
  close(client);
  EXPECT_TRUE(Testing::Logged("Connection from '[127.0.0.1]:"));
  acceptor->Terminate();
}

// A shorter dead-link bound reaches the accepted sockets, keep-alive with it.
TEST_F(TCPAcceptorTest, DeadLinkBoundIsAnOption) {
  Inbox inbox;
  TCPAcceptor::Options options;
  options.deadLinkMs = 4000;
  auto acceptor = TCPAcceptor::Create(options);
  ASSERT_TRUE(acceptor->Launch(inbox.Callback(), "127.0.0.1", "0", true));
  int client = Testing::ConnectLoopback(std::stoi(acceptor->GetPort()));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(inbox.arrived.Wait(kWaitMs));
  std::lock_guard<std::mutex> lock(inbox.mutex);
  ASSERT_EQ(inbox.clients.size(), 1u);
  const int fd = inbox.clients[0].first;
  auto option = [fd](int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    getsockopt(fd, IPPROTO_TCP, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(TCP_USER_TIMEOUT), 4000);
  EXPECT_EQ(option(TCP_KEEPIDLE), 2);
  close(client);
  acceptor->Terminate();
}

// A thread starter with a thread limit of its own: like the system under a
// process thread limit, it refuses (EAGAIN) to start a thread while `limit`
// of the threads it started are running. It can also hold the caller of one
// start (the accept thread, for a hand-over) until the test lets it go.
class Threads : public std::enable_shared_from_this<Threads> {
 public:
  explicit Threads(size_t limit = SIZE_MAX) : limit_(limit) {}

  Tools::ThreadStarter Starter() {
    auto self = shared_from_this();
    return [self](std::function<void()> task) {
      std::unique_lock<std::mutex> lock(self->mutex_);
      if (++self->starts_ == self->holdAt_) {
        self->held_ = true;
        self->cond_.notify_all();
        self->cond_.wait(lock, [&] { return !self->held_; });
      }
      if (self->running_ >= self->limit_) {
        ++self->refused_;
        self->cond_.notify_all();
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit reached");
      }
      ++self->running_;
      return std::thread([self, task = std::move(task), start = self->starts_]() {
        {
          std::lock_guard<std::mutex> guard(self->mutex_);
          self->tids_[start] = Testing::CurrentThreadId();
          self->cond_.notify_all();
        }
        task();
        std::lock_guard<std::mutex> guard(self->mutex_);
        --self->running_;
        self->cond_.notify_all();
      });
    };
  }
  // The n-th start (counting from 1) waits until Release.
  void HoldStart(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAt_ = n;
  }
  bool WaitHeld() { return WaitUntil([this] { return held_; }); }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cond_.notify_all();
  }
  bool WaitRunning(size_t n) { return WaitUntil([this, n] { return running_ == n; }); }
  size_t Refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  // Kernel id of the thread of the n-th start (counting from 1), once it runs;
  // 0 when it does not.
  pid_t Tid(size_t n) {
    pid_t tid = 0;
    WaitUntil([&] { return tids_.count(n) != 0 && (tid = tids_[n]) != 0; });
    return tid;
  }

 private:
  template <typename Condition>
  bool WaitUntil(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kWaitMs), condition);
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable cond_;
  size_t running_ = 0;
  size_t refused_ = 0;
  size_t starts_ = 0;
  size_t holdAt_ = 0;
  bool held_ = false;
  std::map<size_t, pid_t> tids_;  // by start
};

// Hand-overs that wait, as a TLS handshake with a silent client does, until
// the test opens the gate; then each client gets "ok" and is closed.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  TCPAcceptor::OnAccept Callback() {
    auto self = shared_from_this();
    return [self](int fd, const std::string&) {
      {
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->most_ = std::max(self->most_, ++self->waiting_);
        self->cond_.notify_all();
        self->cond_.wait(lock, [&] { return self->open_; });
        --self->waiting_;
      }
      Testing::WriteAll(fd, "ok");
      close(fd);
    };
  }
  bool WaitWaiting(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return waiting_ == n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  size_t Most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  size_t waiting_ = 0;
  size_t most_ = 0;
};

// Waits until `count` of the clients see the end of the stream (closed by
// the acceptor without a word).
bool WaitClosed(const std::vector<int>& clients, size_t count) {
  std::vector<bool> closed(clients.size(), false);
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!closed[i]) fds.push_back({clients[i], POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      char byte = 0;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        for (size_t i = 0; i < clients.size(); ++i) {
          if (clients[i] == p.fd) closed[i] = true;
        }
        ++seen;
      }
    }
  }
  return seen == count;
}

constexpr int kSilentClients = 40;

// Connects kSilentClients clients that say nothing, each once the acceptor
// dealt with the one before (so the backlog never overflows into SYN
// retries): the first `held` wait in the gate, every later one must be
// closed.
bool Flood(int port, size_t held, Gate& gate, std::vector<int>& clients) {
  for (int i = 0; i < kSilentClients; ++i) {
    const int fd = Testing::ConnectLoopback(port);
    if (fd < 0) return false;
    clients.push_back(fd);
    const size_t n = clients.size();
    if (!(n <= held ? gate.WaitWaiting(n) : WaitClosed({fd}, 1))) {
      ADD_FAILURE() << "client " << n << " was neither handed over nor closed";
      return false;
    }
  }
  return true;
}

// A legitimate client is handed over and answered.
void ExpectServed(int port) {
  int client = Testing::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(Testing::ReadN(client, 3), "ok");  // "ok", then the end of the stream
  close(client);
}

// Mended: a flood of silent clients no longer gets one thread each. Beyond
// the hand-overs in progress the clients are closed with a line each, and a
// legitimate client is served once the hand-overs end.
TEST_F(TCPAcceptorTest, FloodOfSilentClientsIsCappedAndServingGoesOn) {
  constexpr size_t kCap = 3;
  auto gate = std::make_shared<Gate>();
  auto threads = std::make_shared<Threads>();
  TCPAcceptor::Options options;
  options.maxHandOvers = kCap;
  options.startThread = threads->Starter();
  auto acceptor = TCPAcceptor::Create(options);
  ASSERT_TRUE(acceptor->Launch(gate->Callback(), "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());

  std::vector<int> silent;
  ASSERT_TRUE(Flood(port, kCap, *gate, silent));
  EXPECT_TRUE(gate->WaitWaiting(kCap));
  EXPECT_EQ(gate->Most(), kCap);
  EXPECT_EQ(Testing::LoggedCount("Too many connections in progress (3); closing '[127.0.0.1]:"),
            static_cast<size_t>(kSilentClients) - kCap);

  gate->Open();  // the held hand-overs end (their handshakes time out)
  ASSERT_TRUE(threads->WaitRunning(1));  // the accept thread alone
  ExpectServed(port);
  for (int fd : silent) close(fd);
  acceptor->Terminate();
  EXPECT_TRUE(threads->WaitRunning(0));
}

// Mended: a thread that cannot be started used to throw out of the accept
// loop and end the process. Now the client is closed with a line, the loop
// pauses and goes on.
TEST_F(TCPAcceptorTest, ThreadLimitClosesClientsAndServingGoesOn) {
  constexpr size_t kLimit = 3;  // the accept thread and two hand-overs
  auto gate = std::make_shared<Gate>();
  auto threads = std::make_shared<Threads>(kLimit);
  TCPAcceptor::Options options;
  options.retryIntervalMs = 1;
  options.startThread = threads->Starter();
  auto acceptor = TCPAcceptor::Create(options);
  ASSERT_TRUE(acceptor->Launch(gate->Callback(), "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());

  std::vector<int> silent;
  ASSERT_TRUE(Flood(port, kLimit - 1, *gate, silent));
  EXPECT_TRUE(gate->WaitWaiting(kLimit - 1));
  EXPECT_EQ(threads->Refused(), static_cast<size_t>(kSilentClients) - (kLimit - 1));
  EXPECT_EQ(Testing::LoggedCount("Unable to start a thread for '[127.0.0.1]:"),
            static_cast<size_t>(kSilentClients) - (kLimit - 1));
  EXPECT_TRUE(Testing::Logged("': thread limit reached: Resource temporarily unavailable; closing it"));

  gate->Open();
  ASSERT_TRUE(threads->WaitRunning(1));
  ExpectServed(port);
  for (int fd : silent) close(fd);
  acceptor->Terminate();
  EXPECT_TRUE(threads->WaitRunning(0));
}

// Clients that reset while they wait in the backlog still reach the acceptor
// (Linux hands them over as reset sockets); it goes on and serves the next
// client. The accept thread is held in its first hand-over until every reset
// has been sent, so each reset client really is reset when it is accepted.
TEST_F(TCPAcceptorTest, SurvivesResetClientAndEndsOnTerminate) {
  constexpr int kReset = 5;
  auto threads = std::make_shared<Threads>();
  threads->HoldStart(2);  // 1: the accept thread; 2: the first hand-over
  TCPAcceptor::Options options;
  options.startThread = threads->Starter();
  auto acceptor = TCPAcceptor::Create(options);

  // What each hand-over finds on its socket: the first byte, or "reset".
  std::mutex mutex;
  std::vector<std::string> found;
  Core::Semaphore arrived;
  ASSERT_TRUE(acceptor->Launch(
      [&](int fd, const std::string&) {
        pollfd p {fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(kWaitMs));
        char byte = 0;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        const int error = errno;
        if (n == 1) Testing::WriteAll(fd, "ok");
        close(fd);
        {
          std::lock_guard<std::mutex> lock(mutex);
          found.push_back(n == 1 ? std::string(1, byte) : n < 0 && error == ECONNRESET ? "reset" : "other");
        }
        arrived.Signal();
      },
      "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());

  int first = Testing::ConnectLoopback(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Testing::WriteAll(first, "a"));
  ASSERT_TRUE(threads->WaitHeld());
  for (int i = 0; i < kReset; ++i) {
    int reset = Testing::ConnectLoopback(port);
    ASSERT_GE(reset, 0);
    linger hard {1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(reset);  // RST while still in the backlog
  }
  int good = Testing::ConnectLoopback(port);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(Testing::WriteAll(good, "z"));
  threads->Release();

  for (int i = 0; i < kReset + 2; ++i) ASSERT_TRUE(arrived.Wait(kWaitMs));
  EXPECT_EQ(Testing::ReadN(good, 3), "ok");
  EXPECT_EQ(Testing::ReadN(first, 3), "ok");
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> expected {"a", "z"};
    expected.insert(expected.end(), kReset, "reset");
    std::sort(found.begin(), found.end());  // hand-overs run side by side
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
  close(good);
  close(first);
  // Terminate must wake the accept thread inside accept(): it gets there only
  // after the last hand-over started.
  ASSERT_TRUE(Testing::WaitUntilBlockedIn(threads->Tid(1), {SYS_accept, SYS_accept4}));
  acceptor->Terminate();
  EXPECT_TRUE(Testing::Logged("accept() failed: "));
  EXPECT_TRUE(Testing::Logged("; we're terminating"));
  EXPECT_TRUE(Testing::Logged("Thread stopped"));
  EXPECT_TRUE(Testing::Logged("Terminated."));
  EXPECT_LT(Testing::ConnectLoopback(port), 0);
  EXPECT_TRUE(threads->WaitRunning(0));
}

// Connects to 127.0.0.1:port from the loopback address `source`; -1 on
// failure.
int ConnectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote {};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Hand-overs that behave like a TLS server's handshake: a client that speaks
// is answered "ok" at once; a silent one is held until the test ends the
// handshakes (as their time limit would).
class Handshakes : public std::enable_shared_from_this<Handshakes> {
 public:
  Handshakes() : end_(eventfd(0, EFD_CLOEXEC)) {}
  ~Handshakes() { close(end_); }

  TCPAcceptor::OnAccept Callback() {
    auto self = shared_from_this();
    return [self](int fd, const std::string&) {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->waiting_;
        ++self->handed_;
        self->cond_.notify_all();
      }
      pollfd wait[2] = {{fd, POLLIN, 0}, {self->end_, POLLIN, 0}};
      while (poll(wait, 2, -1) < 0 && errno == EINTR) {
      }
      char byte = 0;
      if ((wait[0].revents & POLLIN) && recv(fd, &byte, 1, 0) == 1) Testing::WriteAll(fd, "ok");
      close(fd);
      std::lock_guard<std::mutex> lock(self->mutex_);
      --self->waiting_;
      self->cond_.notify_all();
    };
  }
  bool WaitWaiting(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return waiting_ == n; });
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  // Whether n clients were handed over in all, within `ms`.
  bool WaitHanded(size_t n, long long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return handed_ >= n; });
  }
  void EndAll() {
    const uint64_t one = 1;
    (void)!write(end_, &one, sizeof(one));
  }

 private:
  const int end_;
  std::mutex mutex_;
  std::condition_variable cond_;
  size_t waiting_ = 0;
  size_t handed_ = 0;
};

// Whether the acceptor closed the client without a word, seen at once.
bool ClosedNow(int fd) {
  pollfd p {fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Mended: silent clients from one address held every hand-over (each for a
// TLS handshake's time limit), so no other client got in while they were
// renewed. One address now holds at most kMaxHandOversPerAddress of them;
// a legitimate client from another address is served while they wait.
TEST_F(TCPAcceptorTest, SilentFloodFromOneAddressLeavesOthersServed) {
  constexpr size_t kPerAddress = TCPAcceptor::kMaxHandOversPerAddress;
  auto handshakes = std::make_shared<Handshakes>();
  auto acceptor = TCPAcceptor::Create();  // the daemon's limits
  ASSERT_TRUE(acceptor->Launch(handshakes->Callback(), "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());

  // As many silent clients as there are hand-overs, each connected once the
  // acceptor dealt with the one before (handed it over or closed it).
  std::vector<int> silent;
  size_t closed = 0;
  for (size_t i = 0; i < TCPAcceptor::kMaxHandOvers; ++i) {
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    bool dealt = false;
    while (!dealt && std::chrono::steady_clock::now() < deadline) {
      if (ClosedNow(fd)) {
        ++closed;
        dealt = true;
      } else {
        dealt = handshakes->WaitHanded(silent.size() - closed, 1);
      }
    }
    ASSERT_TRUE(dealt) << "client " << silent.size() << " was neither handed over nor closed";
  }
  EXPECT_EQ(handshakes->Waiting(), kPerAddress);
  EXPECT_EQ(closed, TCPAcceptor::kMaxHandOvers - kPerAddress);
  // The address's first client closed is told, the others counted.
  EXPECT_EQ(Testing::LoggedCount("Too many connections in progress from '127.0.0.1' (" + std::to_string(kPerAddress) +
                                  "); closing '[127.0.0.1]:"),
            1u);

  // During the flood: its hand-overs still wait.
  const int client = ConnectFrom("127.0.0.2", port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Testing::WriteAll(client, "hi"));
  EXPECT_EQ(Testing::ReadN(client, 3), "ok");  // "ok", then the end of the stream
  close(client);
  EXPECT_TRUE(handshakes->WaitWaiting(kPerAddress));  // only the flood's: nothing ends them before EndAll

  handshakes->EndAll();
  EXPECT_TRUE(handshakes->WaitWaiting(0));
  for (int fd : silent) close(fd);
  acceptor->Terminate();
}

// With a limit for the first bytes, a client that says nothing is closed
// before its hand-over reaches the owner; one that speaks is handed over
// with its bytes unread.
TEST_F(TCPAcceptorTest, ClientSilentPastTheFirstBytesLimitIsClosed) {
  constexpr int64_t kLimitMs = 50;
  Inbox inbox;
  TCPAcceptor::Options options;
  options.firstBytesTimeoutMs = kLimitMs;
  auto acceptor = TCPAcceptor::Create(options);
  ASSERT_TRUE(acceptor->Launch(inbox.Callback(), "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());

  const int quiet = Testing::ConnectLoopback(port);
  ASSERT_GE(quiet, 0);
  EXPECT_TRUE(WaitClosed({quiet}, 1));
  EXPECT_TRUE(Testing::Logged("' sent nothing within 50 ms; closing it"));
  close(quiet);

  const int speaking = Testing::ConnectLoopback(port);
  ASSERT_GE(speaking, 0);
  ASSERT_TRUE(Testing::WriteAll(speaking, "a"));
  ASSERT_TRUE(inbox.arrived.Wait(kWaitMs));
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    ASSERT_EQ(inbox.clients.size(), 1u);  // the quiet client never got there
    EXPECT_EQ(Testing::ReadN(inbox.clients[0].first, 1), "a");
  }
  close(speaking);
  acceptor->Terminate();
}

TEST_F(TCPAcceptorTest, LaunchFailures) {
  auto acceptor = TCPAcceptor::Create();
  EXPECT_FALSE(acceptor->Launch([](int, const std::string&) {}, "no-such-host.invalid", "0", false));
  EXPECT_EQ(acceptor->GetPort(), "");

  int port = 0;
  int busy = Testing::ListenLoopback(port);
  LogCapture::Get().Clear();
  EXPECT_FALSE(acceptor->Launch([](int, const std::string&) {}, "127.0.0.1", std::to_string(port), false));
  EXPECT_TRUE(Testing::Logged("bind(): 48"));
  close(busy);

  // No thread for the accept loop: nothing is left listening.
  TCPAcceptor::Options options;
  options.startThread = std::make_shared<Threads>(0)->Starter();
  auto starved = TCPAcceptor::Create(options);
  LogCapture::Get().Clear();
  EXPECT_FALSE(starved->Launch([](int, const std::string&) {}, "127.0.0.1", "0", false));
  EXPECT_TRUE(Testing::Logged("Unable to start the accept thread: thread limit reached"));
  EXPECT_EQ(starved->GetPort(), "");
}

// With reuse, a port already listened on is shared only when the options
// say so; otherwise the second Launch fails and leaves nothing open.
TEST_F(TCPAcceptorTest, ListenedPortIsTakenAgainOnlyWhenShared) {
  auto first = TCPAcceptor::Create();
  ASSERT_TRUE(first->Launch([](int fd, const std::string&) { close(fd); }, "127.0.0.1", "0", true));
  const std::string port = first->GetPort();
  for (const bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared" : "exclusive");
    TCPAcceptor::Options options;
    options.sharePort = share;
    auto second = TCPAcceptor::Create(options);
    EXPECT_EQ(second->Launch([](int fd, const std::string&) { close(fd); }, "127.0.0.1", port, true), share);
    EXPECT_EQ(second->GetPort(), share ? port : "");
    second->Terminate();
  }
  first->Terminate();
}

// A second Launch closes the first socket and thread before opening the new.
TEST_F(TCPAcceptorTest, RelaunchAndTerminateFromCallback) {
  auto acceptor = TCPAcceptor::Create();
  Inbox first;
  ASSERT_TRUE(acceptor->Launch(first.Callback(), "127.0.0.1", "0", true));
  const int oldPort = std::stoi(acceptor->GetPort());

  auto terminated = std::make_shared<std::promise<void>>();
  std::weak_ptr<TCPAcceptor> weak = acceptor;
  ASSERT_TRUE(acceptor->Launch(
      [weak, terminated](int fd, const std::string&) {
        if (auto self = weak.lock()) self->Terminate();
        close(fd);
        terminated->set_value();
      },
      "::1", "0", true));
  EXPECT_LT(Testing::ConnectLoopback(oldPort), 0);

  const int port = std::stoi(acceptor->GetPort());
  int client = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto future = terminated->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(acceptor->GetPort(), "");
  EXPECT_TRUE(Testing::Logged("Connection from '[::1]:"));
  close(client);
}

// A client that connects in a loop writes no line per connection: the
// first of each address is logged, the rest are counted and said in one
// line (here when the acceptor goes, the interval being longer than the
// test), each address apart.
TEST_F(TCPAcceptorTest, ConnectionsOfOneAddressAreLoggedOnceThenCounted) {
  constexpr int kClients = 300;
  const std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2"};
  Inbox inbox;
  TCPAcceptor::Options options;
  options.logSummaryMs = 600000;
  auto acceptor = TCPAcceptor::Create(options);
  ASSERT_TRUE(acceptor->Launch(inbox.Callback(), "127.0.0.1", "0", true));
  const int port = std::stoi(acceptor->GetPort());
  for (int i = 0; i < kClients; ++i) {
    for (const std::string& source : sources) {
      const int fd = ConnectFrom(source.c_str(), port);
      ASSERT_GE(fd, 0) << source << " client " << i;
      ASSERT_TRUE(inbox.arrived.Wait(kWaitMs)) << source << " client " << i;
      close(fd);
    }
  }
  for (const std::string& source : sources) {
    EXPECT_EQ(Testing::LoggedCount("Connection from '[" + source + "]:"), 1u) << source;
  }
  // The hand-over threads hold the acceptor until they end.
  std::weak_ptr<TCPAcceptor> gone = acceptor;
  acceptor->Terminate();
  acceptor.reset();
  ASSERT_TRUE(Testing::Eventually([&] { return gone.expired(); }));
  for (const std::string& source : sources) {
    const std::string counted = "Connections from '" + source + "': " + std::to_string(kClients - 1) + " more within ";
    EXPECT_EQ(Testing::LoggedCount(counted), 1u) << source << "\n" << Testing::LogTail();
  }
}

}  // namespace
}  // namespace nexalis::Net
