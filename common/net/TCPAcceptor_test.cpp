// Topology: the acceptor listens on 127.0.0.1 (port of the system's choice);
// plain clients connect to it from the test thread.
#include "common/net/TCPAcceptor.h"

#include "common/core/Semaphore.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <future>
#include <mutex>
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
  EXPECT_TRUE(Testing::WriteAll(fd, "ok"));
  EXPECT_EQ(Testing::ReadN(client, 2), "ok");
  close(client);
  EXPECT_TRUE(Testing::Logged("Connection from '[127.0.0.1]:"));
  acceptor->Terminate();
}

// A client that resets before or right after being accepted does not stop
// the acceptor; Terminate ends the accept thread by the acceptor's own state.
TEST_F(TCPAcceptorTest, SurvivesResetClientAndEndsOnTerminate) {
  Inbox inbox;
  auto acceptor = TCPAcceptor::Create();
  ASSERT_TRUE(acceptor->Launch(inbox.Callback(), "127.0.0.1", "0", false));
  const int port = std::stoi(acceptor->GetPort());
  for (int i = 0; i < 5; ++i) {
    int reset = Testing::ConnectLoopback(port);
    ASSERT_GE(reset, 0);
    linger hard {1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(reset);  // RST
  }
  int good = Testing::ConnectLoopback(port);
  ASSERT_GE(good, 0);
  Testing::WriteAll(good, "x");
  // Every client is handed over (the reset ones as dead sockets); the last
  // one is alive.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(inbox.arrived.Wait(kWaitMs));
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    bool found = false;
    for (auto& c : inbox.clients) {
      char byte = 0;
      if (recv(c.first, &byte, 1, MSG_DONTWAIT) == 1 && byte == 'x') found = true;
    }
    EXPECT_TRUE(found);
  }
  close(good);
  acceptor->Terminate();
  EXPECT_TRUE(Testing::Logged("accept() failed: "));
  EXPECT_TRUE(Testing::Logged("; we're terminating"));
  EXPECT_TRUE(Testing::Logged("Thread stopped"));
  EXPECT_TRUE(Testing::Logged("Terminated."));
  EXPECT_LT(Testing::ConnectLoopback(port), 0);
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

}  // namespace
}  // namespace nexalis::Net
