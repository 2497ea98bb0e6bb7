// TLS over a socket that has no descriptor for the TLS library, here a plain
// TCP socket pair on 127.0.0.1 driven only through the IO::Socket interface
// (the UDP path runs it over UDT): both directions at once, a silent peer,
// and a close from another thread.
#include "common/ssl/SSLStreamSocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/io/TCPSocket.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestCASuite.h"
#include "tests/support/TestPKI.h"

namespace nexalis::Testing {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

class SSLStreamSocketTest : public TestCASuite {
 protected:
  void SetUp() override {
    TestCASuite::SetUp();
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(client_, server_));
  }

  // TLS on both sockets of the pair, nodes 11 (server) and 22 (client): the
  // server's handshake on a thread of its own, the client's on this one.
  void Handshake(Net::SSLStreamSocket::Ptr& client, Net::SSLStreamSocket::Ptr& server) {
    serverContext_ = NodeContext(11);
    clientContext_ = NodeContext(22);
    auto atServer = std::async(std::launch::async, [&] {
      return Net::SSLStreamSocket::Create("server", server_, serverContext_.get(), true);
    });
    client = Net::SSLStreamSocket::Create("client", client_, clientContext_.get(), false);
    server = atServer.get();
  }

  IO::TCPSocket::Ptr client_, server_;
  SSL::Context serverContext_, clientContext_;
};

TEST_F(SSLStreamSocketTest, CarriesBothDirectionsAtOnce) {
  Net::SSLStreamSocket::Ptr client, server;
  Handshake(client, server);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->GetType(), IO::Socket::kTypeTLS);
  EXPECT_TRUE(client->IsOpen());

  auto serverTransport = IO::Transport::Create(server);
  auto clientTransport = IO::Transport::Create(client);
  constexpr size_t kBytes = 4 << 20;
  std::string up(kBytes, '\0'), down(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) {
    up[i] = static_cast<char>(i * 3 + 1);
    down[i] = static_cast<char>(i * 5 + 2);
  }
  auto receive = [](const IO::Transport::Ptr& t) {
    auto p = std::make_shared<std::promise<std::string>>();
    t->RecvExact(kBytes, [p](const char* data, size_t length, int) { p->set_value(std::string(data, length)); });
    return p->get_future();
  };
  auto atS = receive(serverTransport), atC = receive(clientTransport);
  EXPECT_TRUE(clientTransport->Send(up.data(), up.size(), [](size_t, int) {}));
  EXPECT_TRUE(serverTransport->Send(down.data(), down.size(), [](size_t, int) {}));
  ASSERT_EQ(atS.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(atC.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(atS.get() == up);
  EXPECT_TRUE(atC.get() == down);

  // A clean close reaches the other side as 54 after the data.
  clientTransport->Shutdown();
  auto closed = std::make_shared<std::promise<int>>();
  serverTransport->Recv(16, [closed](const char*, size_t, int error) { closed->set_value(error); });
  auto future = closed->get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(future.get(), 0);
  serverTransport->Shutdown();
}

TEST_F(SSLStreamSocketTest, SilentPeerEndsTheHandshakeAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto client = Net::SSLStreamSocket::Create("client", client_, NodeContext(22).get(), false, 300);
  EXPECT_FALSE(client);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
  EXPECT_TRUE(Logged("TLS handshake timed out after 300 ms"));
  EXPECT_TRUE(Logged("Failed to perform SSL connect"));
  EXPECT_FALSE(client_->IsOpen());  // the lower socket was closed to end the wait
}

TEST_F(SSLStreamSocketTest, CloseWakesABlockedRead) {
  Net::SSLStreamSocket::Ptr client, server;
  Handshake(client, server);
  ASSERT_TRUE(client && server);
  auto reading = std::async(std::launch::async, [&] {
    char buffer[16];
    int error = 0;
    const int got = client->Read(buffer, sizeof(buffer), &error);
    return std::make_pair(got, error);
  });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client->Close();
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  const auto [got, error] = reading.get();
  EXPECT_LE(got, 0);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(client->IsOpen());
  int writeError = 0;
  EXPECT_LT(client->Write("x", 1, &writeError), 0);
  EXPECT_EQ(writeError, 38);
}

}  // namespace
}  // namespace nexalis::Testing
