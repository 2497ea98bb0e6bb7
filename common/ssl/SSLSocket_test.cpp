// Topology: one TCPAcceptor on 127.0.0.1 (port 0) and one TCPConnector per
// link, both in this process. The accepting side runs the server handshake on
// the acceptor's hand-over thread, the connecting side the client handshake
// on the connector's worker, as the daemon and its peers do.
#include "common/ssl/SSLSocket.h"

#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/json/Connection.h"
#include "common/net/TCPAcceptor.h"
#include "common/net/TCPConnector.h"
#include "tests/support/EchoChannels.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCASuite.h"
#include "tests/support/TestPKI.h"
#include "tests/support/ThreadState.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <limits>
#include <thread>

namespace nexalis::SSL {
namespace {

using Testing::CertSpec;
using Testing::LogCapture;
using Testing::TestCA;

constexpr auto kWait = std::chrono::seconds(20);

CertSpec Node(int64_t serial, const std::string& cn) {
  CertSpec spec;
  spec.serial = serial;
  spec.commonName = cn;
  return spec;
}

struct Side {
  IO::Transport::Ptr transport;
  int64_t serial = -1;
};

struct Link {
  Side server;
  Side client;
};

// Accepts one client and connects to it; each side wraps its descriptor in
// TLS with its own context. A failed handshake leaves that side empty.
Link MakeLink(const Context& serverCtx, const Context& clientCtx) {
  auto server = std::make_shared<std::promise<Side>>();
  auto client = std::make_shared<std::promise<Side>>();
  auto acceptor = Net::TCPAcceptor::Create();
  EXPECT_TRUE(acceptor->Launch(
      [server, serverCtx](int fd, const std::string& description) {
        Side side;
        side.transport = IO::CreateSSLTransport(description, fd, serverCtx, true, &side.serial);
        if (!side.transport) close(fd);
        server->set_value(side);
      },
      "127.0.0.1", "0", true));
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly, {});
  EXPECT_TRUE(connector->Connect("127.0.0.1", acceptor->GetPort(), [client, clientCtx](int fd, const std::string& d) {
    Side side;
    if (fd >= 0) {
      side.transport = IO::CreateSSLTransport(d, fd, clientCtx, false, &side.serial);
      if (!side.transport) close(fd);
    }
    client->set_value(side);
  }));
  auto s = server->get_future();
  auto c = client->get_future();
  EXPECT_EQ(s.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(c.wait_for(kWait), std::future_status::ready);
  Link link {s.get(), c.get()};
  connector->Terminate();
  acceptor->Terminate();
  return link;
}

// A request from the client, answered by the server, over message channels
// on both ends of the link.
void ExpectRoundTrip(const Link& link) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) texts.emplace_back(100 + i * 5000, 'a' + i);  // the larger ones are compressed
  Testing::ExpectEchoedRequests(link.client.transport, link.server.transport, "Control", texts, kWait);
}

// Both ends write a few megabytes while reading the other's: one TLS object
// is read and written by two threads at once.
void ExpectFullDuplex(const Link& link) {
  constexpr size_t kBytes = 4 << 20;
  std::string a(kBytes, '\0'), b(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) {
    a[i] = static_cast<char>(i * 7);
    b[i] = static_cast<char>(i * 13 + 1);
  }
  auto got = [](const IO::Transport::Ptr& t) {
    auto p = std::make_shared<std::promise<std::string>>();
    t->RecvExact(kBytes, [p](const char* data, size_t length, int) { p->set_value(std::string(data, length)); });
    return p->get_future();
  };
  auto atServer = got(link.server.transport);
  auto atClient = got(link.client.transport);
  std::promise<void> sent1, sent2;
  EXPECT_TRUE(link.client.transport->Send(a.data(), a.size(), [&](size_t, int) { sent1.set_value(); }));
  EXPECT_TRUE(link.server.transport->Send(b.data(), b.size(), [&](size_t, int) { sent2.set_value(); }));
  ASSERT_EQ(atServer.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(atClient.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(atServer.get() == a);
  EXPECT_TRUE(atClient.get() == b);
  sent1.get_future().wait();
  sent2.get_future().wait();
}

class SSLSocketTest : public Testing::TestCASuite {
 protected:
  // A server context whose certificate names a DNS name and an IP address
  // (either may be empty).
  static Context ServerWithAltNames(int64_t serial, const std::string& dns, const std::string& ip,
                                    bool verify = true) {
    CertSpec spec = Node(serial, std::to_string(serial));
    spec.dnsName = dns;
    spec.ipAddress = ip;
    return CreateContext(ca_->Identity(spec), "", verify);
  }
};

TEST_F(SSLSocketTest, CertificateContextsCarryMessageChannel) {
  Context server = CreateContext(ca_->Identity(Node(1001, "1001")), "", true);
  Context client = CreateContext(ca_->Identity(Node(2002, "node 2002")), "", true);
  ASSERT_TRUE(server && client);
  Link link = MakeLink(server, client);
  ASSERT_TRUE(link.server.transport && link.client.transport);
  EXPECT_EQ(link.server.serial, 2002);
  EXPECT_EQ(link.client.serial, 1001);
  EXPECT_EQ(link.server.transport->GetType(), IO::Socket::kTypeTLS);
  EXPECT_EQ(link.server.transport->GetDirection(), IO::Transport::Direction::Incoming);
  EXPECT_EQ(link.client.transport->GetDirection(), IO::Transport::Direction::Outgoing);
  EXPECT_TRUE(Testing::Logged("Cert serial of '[127.0.0.1]:"));
  ExpectFullDuplex(link);
  ExpectRoundTrip(link);
}

TEST_F(SSLSocketTest, AnonymousDiffieHellmanCarriesMessageChannel) {
  Link link = MakeLink(CreateContextDH(1024), CreateContextDH(-1));
  ASSERT_TRUE(link.server.transport && link.client.transport);
  EXPECT_EQ(link.server.serial, 0);
  EXPECT_EQ(link.client.serial, 0);
  ExpectFullDuplex(link);
  ExpectRoundTrip(link);
}

TEST_F(SSLSocketTest, HandshakeRefusals) {
  TestCA foreign("Foreign Root");
  Context server = CreateContext(ca_->Identity(Node(1001, "1001")), "", true);
  struct Case {
    const char* name;
    Context serverCtx;
    Context clientCtx;
    bool ok;
    const char* text;
    const char* detail;  // why the refusing side refused
  } cases[] = {
      {"client without certificate", server, CreateContextDH(-1), false, "Failed to perform SSL accept",
       "TLS handshake error: no shared cipher"},
      {"client of a foreign root", server, CreateContext(foreign.Identity(Node(5, "5")), "", true), false,
       "Failed to perform SSL accept", "Peer certificate refused: self-signed certificate in certificate chain (19)"},
      {"server without parameters", CreateContextDH(0), CreateContextDH(-1), false, "Failed to perform SSL accept",
       "TLS handshake error: no shared cipher"},
      {"expected server name missing", server,
       CreateContext(ca_->Identity(Node(6, "6")), "", true, "master.example.test"), false,
       "Failed to perform SSL connect", "Peer certificate refused: hostname mismatch (62)"},
      {"expected server name present",
       [] {
         CertSpec spec = Node(7, "7");
         spec.dnsName = "master.example.test";
         return CreateContext(ca_->Identity(spec), "", true);
       }(),
       CreateContext(ca_->Identity(Node(8, "8")), "", true, "master.example.test"), true,
       "X509_check_host result = 1", nullptr},
      // Mended: a server named by its address was checked as a host name,
      // which never matches the certificate's IP addresses.
      {"expected server address present", ServerWithAltNames(13, "", "127.0.0.1"),
       CreateContext(ca_->Identity(Node(14, "14")), "", true, "127.0.0.1"), true, "X509_check_ip_asc result = 1",
       nullptr},
      {"expected IPv6 server address present", ServerWithAltNames(15, "", "::1"),
       CreateContext(ca_->Identity(Node(16, "16")), "", true, "::1"), true, "X509_check_ip_asc result = 1", nullptr},
      {"expected server address, other address", ServerWithAltNames(17, "", "127.0.0.2"),
       CreateContext(ca_->Identity(Node(18, "18")), "", true, "127.0.0.1"), false, "X509_check_ip_asc result = 0",
       "Peer certificate refused: IP address mismatch (64)"},
      {"expected server address, only as a DNS name", ServerWithAltNames(19, "127.0.0.1", ""),
       CreateContext(ca_->Identity(Node(20, "20")), "", true, "127.0.0.1"), false, "X509_check_ip_asc result = 0",
       "Peer certificate refused: IP address mismatch (64)"},
      {"host-checking client, matching address", ServerWithAltNames(21, "", "127.0.0.1", false),
       CreateContext("", "127.0.0.1", true), true, "X509_check_ip_asc result = 1", nullptr},
      {"host-checking client, matching name",
       [] {
         CertSpec spec = Node(11, "11");
         spec.dnsName = "accounts.example.test";
         return CreateContext(ca_->Identity(spec), "", false);
       }(),
       CreateContext("", "accounts.example.test", true), true, "X509_check_host result = 1", nullptr},
      {"host-checking client, other name", CreateContext(ca_->Identity(Node(12, "12")), "", false),
       CreateContext("", "accounts.example.test", true), false, "X509_check_host result = 0",
       "Peer certificate refused: hostname mismatch (62)"},
      {"serial beyond 64 bits",
       [] {
         CertSpec spec = Node(1, "9");
         spec.serialDecimal = "18446744073709551617";
         return CreateContext(ca_->Identity(spec), "", true);
       }(),
       CreateContext(ca_->Identity(Node(10, "10")), "", true), false, "is not usable; refusing the peer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    Link link = MakeLink(c.serverCtx, c.clientCtx);
    // With TLS 1.3 a client may finish before the server refuses it, so the
    // side that refuses is the one checked.
    const bool serverRefuses = std::string(c.text) == "Failed to perform SSL accept";
    const Side& checked = serverRefuses ? link.server : link.client;
    EXPECT_EQ(checked.transport != nullptr, c.ok);
    EXPECT_EQ(link.server.transport && link.client.transport, c.ok);
    EXPECT_TRUE(Testing::Logged(c.text));
    if (c.detail) {
      EXPECT_TRUE(Testing::Logged(c.detail)) << c.detail;
    }
    if (!c.ok && std::string(c.text).find("refusing") == std::string::npos) {
      EXPECT_TRUE(Testing::Logged("Failed to create SSL object"));
    }
    for (Side* side : {&link.server, &link.client}) {
      if (side->transport) side->transport->Shutdown();
    }
  }
}

// A peer that connects but never speaks holds neither side's handshake past
// its time limit; the descriptor comes back in the blocking mode it had.
TEST_F(SSLSocketTest, SilentPeerEndsTheHandshakeAtItsLimit) {
  constexpr int kLimitMs = 200;
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  const int silentClient = Testing::ConnectLoopback(port);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto server = std::async(std::launch::async, [&] {
    return IO::CreateSSLTransport("silent", accepted, CreateContextDH(1024), true, nullptr, kLimitMs);
  });
  ASSERT_EQ(server.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(server.get());
  EXPECT_TRUE(Testing::Logged("TLS handshake timed out after 200 ms"));
  EXPECT_TRUE(Testing::Logged("Failed to perform SSL accept"));
  EXPECT_EQ(fcntl(accepted, F_GETFL, 0) & O_NONBLOCK, 0);

  // The connecting side, towards a listener that never accepts.
  LogCapture::Get().Clear();
  const int connecting = Testing::ConnectLoopback(port);
  auto probe = std::async(std::launch::async, [&] {
    uint64_t serial = 1, node = 1;
    return ProbePeer(connecting, CreateContextDH(-1), serial, node, 5000, kLimitMs);
  });
  ASSERT_EQ(probe.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(probe.get());
  EXPECT_TRUE(Testing::Logged("TLS handshake timed out after 200 ms"));
  EXPECT_TRUE(Testing::Logged("Failed to perform SSL connect"));
  EXPECT_TRUE(Testing::Logged("Failed to create SSL."));
  for (int fd : {connecting, accepted, silentClient, listener}) close(fd);
}

// A server that completes the handshake and answers the close alert.
class ProbeServer {
 public:
  explicit ProbeServer(Context ctx) {
    listener_ = Testing::ListenLoopback(port_);
    thread_ = std::thread([this, ctx]() {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ::SSL* ssl = Net::CreateSSL(fd, ctx.get(), true);
      if (ssl) {
        char byte;
        while (SSL_read(ssl, &byte, 1) > 0) {
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ERR_clear_error();
      close(fd);
    });
  }
  ~ProbeServer() {
    thread_.join();
    close(listener_);
  }
  int port_ = 0;

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(SSLSocketTest, ProbePeerReadsSerialAndNode) {
  Context client = CreateContext(ca_->Identity(Node(3, "3")), "", true);
  struct Case {
    int64_t serial;
    const char* cn;
    bool ok;
    uint64_t node;
    const char* text;
  } cases[] = {
      {77, "4711", true, 4711, nullptr},
      {78, "node 4711", true, 4711, nullptr},
      {79, "peer 4711", false, 0, "Unable to parse CN: 'peer 4711'"},
      {80, "4711abc", true, 4711, nullptr},
      {81, "abc", false, 0, "Unable to parse CN: 'abc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    LogCapture::Get().Clear();
    ProbeServer server(CreateContext(ca_->Identity(Node(c.serial, c.cn)), "", true));
    int fd = Testing::ConnectLoopback(server.port_);
    uint64_t serial = 1, node = 1;
    EXPECT_EQ(ProbePeer(fd, client, serial, node, 5000), c.ok);
    EXPECT_EQ(serial, static_cast<uint64_t>(c.serial));
    EXPECT_EQ(node, c.node);
    if (c.text) {
      EXPECT_TRUE(Testing::Logged(c.text));
    }
    close(fd);
  }
  // Serial 0 makes the probe fail even with a node number.
  ProbeServer zero(CreateContext(ca_->Identity(Node(0, "12")), "", true));
  int fd = Testing::ConnectLoopback(zero.port_);
  uint64_t serial = 1, node = 0;
  EXPECT_FALSE(ProbePeer(fd, client, serial, node, 5000));
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(node, 12u);
  close(fd);
  EXPECT_EQ(ParseNodeNumber("node  15"), 15u);
  EXPECT_EQ(ParseNodeNumber("99999999999999999999999"), 0u);
}

TEST_F(SSLSocketTest, SocketReadWriteClose) {
  Link link = MakeLink(CreateContextDH(1024), CreateContextDH(-1));
  ASSERT_TRUE(link.server.transport && link.client.transport);
  auto server = link.server.transport->GetSocket();
  auto client = link.client.transport->GetSocket();
  int error = 12345;
  char buffer[16];
  EXPECT_EQ(server->Read(buffer, 0, &error), 0);
  EXPECT_EQ(error, 12345);

  // A Read blocked in another thread (seen waiting for the descriptor) is
  // ended by the peer's bytes; the peer's clean close ends the next with 54.
  auto readerTid = std::make_shared<std::promise<pid_t>>();
  auto blocked = std::async(std::launch::async, [&, readerTid] {
    readerTid->set_value(Testing::CurrentThreadId());
    int e = 0;
    int n = server->Read(buffer, sizeof(buffer), &e);
    return std::make_pair(n, e);
  });
  EXPECT_TRUE(Testing::WaitUntilBlockedIn(readerTid->get_future().get(), Testing::kInPoll));
  EXPECT_EQ(client->Write("ab", 2, &error), 2);
  auto first = blocked.get();
  EXPECT_EQ(first.first, 2);
  client->Close();
  client->Close();
  EXPECT_FALSE(client->IsOpen());
  EXPECT_EQ(client->Write("x", 1, &error), -1);
  EXPECT_EQ(error, 38);
  EXPECT_EQ(server->Read(buffer, sizeof(buffer), &error), 0);
  EXPECT_EQ(error, 54);
  EXPECT_FALSE(server->IsOpen());

  // Close wakes a Read blocked on a silent peer.
  Link second = MakeLink(CreateContextDH(1024), CreateContextDH(-1));
  ASSERT_TRUE(second.server.transport && second.client.transport);
  auto waiting = second.server.transport->GetSocket();
  auto waitingTid = std::make_shared<std::promise<pid_t>>();
  auto woken = std::async(std::launch::async, [&, waitingTid] {
    waitingTid->set_value(Testing::CurrentThreadId());
    int e = 0;
    return std::make_pair(waiting->Read(buffer, sizeof(buffer), &e), e);
  });
  EXPECT_TRUE(Testing::WaitUntilBlockedIn(waitingTid->get_future().get(), Testing::kInPoll));
  waiting->Close();
  auto result = woken.get();
  EXPECT_LE(result.first, 0);
  EXPECT_EQ(result.second, 38);
  for (Link* l : {&link, &second}) {
    l->server.transport->Shutdown();
    l->client.transport->Shutdown();
  }
}

// Two TLS sockets over a connected AF_UNIX stream pair, where a write has
// reached the peer's descriptor when it returns; with the raw TLS objects
// (used only while no socket call runs on them).
struct SocketPair {
  Net::SSLSocket::Ptr server;
  Net::SSLSocket::Ptr client;
  ::SSL* clientSsl = nullptr;
  int clientFd = -1;  // the client's descriptor, owned by its socket
};

SocketPair MakeSocketPair(const Context& serverCtx, const Context& clientCtx) {
  SocketPair pair;
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return pair;
  auto accepted = std::async(std::launch::async, [&] { return Net::CreateSSL(fds[0], serverCtx.get(), true); });
  ::SSL* client = Net::CreateSSL(fds[1], clientCtx.get(), false);
  ::SSL* server = accepted.get();
  if (server != nullptr) pair.server = Net::SSLSocket::Create("server", server);
  if (client != nullptr) pair.client = Net::SSLSocket::Create("client", client);
  if (!pair.server) {
    if (server != nullptr) SSL_free(server);
    close(fds[0]);
  }
  if (!pair.client) {
    if (client != nullptr) SSL_free(client);
    close(fds[1]);
  }
  pair.clientSsl = pair.client ? client : nullptr;
  pair.clientFd = pair.client ? fds[1] : -1;
  return pair;
}

// Reads exactly `size` bytes.
std::string ReadAll(const IO::Socket::Ptr& socket, size_t size) {
  std::string got(size, '\0');
  size_t done = 0;
  while (done < size) {
    int error = 0;
    const int n = socket->Read(got.data() + done, size - done, &error);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  got.resize(done);
  return got;
}

class SSLSocketPairTest : public SSLSocketTest {
 protected:
  void SetUp() override {
    SSLSocketTest::SetUp();
    pair_ = MakeSocketPair(CreateContext(ca_->Identity(Node(1001, "1001")), "", true),
                           CreateContext(ca_->Identity(Node(2002, "node 2002")), "", true));
    ASSERT_TRUE(pair_.server && pair_.client);
  }
  SocketPair pair_;
};

// Records that have all come are taken by one Read, not one record a call.
TEST_F(SSLSocketPairTest, AReadTakesEveryRecordThatHasCome) {
  constexpr size_t kRecords = 3;
  const std::string data(kRecords * 16384, 'r');
  int error = 0;
  ASSERT_EQ(pair_.client->Write(data.data(), data.size(), &error), static_cast<int>(data.size()));
  std::string got(4 * 16384, '\0');
  EXPECT_EQ(pair_.server->Read(got.data(), got.size(), &error), static_cast<int>(data.size()));
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
}

// Writers on two threads at once: each write reaches the peer whole, in one
// piece of the stream.
TEST_F(SSLSocketPairTest, ConcurrentWritesArriveWhole) {
  constexpr size_t kBlocks = 60;
  constexpr size_t kBlockBytes = 40000;
  auto writer = [&](char first) {
    return std::async(std::launch::async, [&, first] {
      for (size_t i = 0; i < kBlocks; ++i) {
        const std::string block(kBlockBytes, static_cast<char>(first + i % 20));
        int error = 0;
        if (pair_.client->Write(block.data(), block.size(), &error) != static_cast<int>(block.size())) return false;
      }
      return true;
    });
  };
  auto a = writer('A');
  auto b = writer('a');
  const std::string got = ReadAll(pair_.server, 2 * kBlocks * kBlockBytes);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_EQ(got.size(), 2 * kBlocks * kBlockBytes);
  size_t upper = 0, lower = 0;
  for (size_t at = 0; at < got.size(); at += kBlockBytes) {
    ASSERT_EQ(got.find_first_not_of(got[at], at), at + kBlockBytes < got.size() ? at + kBlockBytes : std::string::npos)
        << "block at " << at << " is cut";
    size_t& next = got[at] >= 'a' ? lower : upper;
    EXPECT_EQ(got[at], static_cast<char>((got[at] >= 'a' ? 'a' : 'A') + next % 20)) << "out of order at " << at;
    ++next;
  }
  EXPECT_EQ(upper, kBlocks);
  EXPECT_EQ(lower, kBlocks);
}

// The peer asks for a key update while this side's writer is sending: the
// answer the reader makes goes out between whole records, and the peer reads
// everything that follows with the new key.
TEST_F(SSLSocketPairTest, AKeyUpdateAnsweredWhileWritingKeepsTheStream) {
  constexpr size_t kBlocks = 200;
  constexpr size_t kBlockBytes = 20000;
  auto sent = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kBlocks; ++i) {
      const std::string block(kBlockBytes, static_cast<char>('0' + i % 10));
      int error = 0;
      if (pair_.server->Write(block.data(), block.size(), &error) != static_cast<int>(block.size())) return false;
    }
    return true;
  });
  auto taken = std::async(std::launch::async, [&] { return ReadAll(pair_.server, 1); });
  std::string got = ReadAll(pair_.client, kBlockBytes);
  // The client's socket is idle between its calls: its TLS object is free.
  ASSERT_EQ(SSL_key_update(pair_.clientSsl, SSL_KEY_UPDATE_REQUESTED), 1);
  int error = 0;
  ASSERT_EQ(pair_.client->Write("k", 1, &error), 1);
  EXPECT_EQ(taken.get(), "k");
  got += ReadAll(pair_.client, (kBlocks - 1) * kBlockBytes);
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(got.size(), kBlocks * kBlockBytes);
  for (size_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(got.find_first_not_of(static_cast<char>('0' + i % 10), i * kBlockBytes),
              i + 1 < kBlocks ? (i + 1) * kBlockBytes : std::string::npos)
        << "block " << i;
  }
  // The client now reads with the server's new key: one more round.
  ASSERT_EQ(pair_.server->Write("z", 1, &error), 1);
  EXPECT_EQ(ReadAll(pair_.client, 1), "z");
}

// Close while a writer encrypts and sends long writes and the peer reads
// them: the writer ends with 38, the peer's reads end, and what the peer got
// is a whole prefix of what was written, in order.
TEST_F(SSLSocketPairTest, CloseDuringLongWritesLeavesTheStreamWhole) {
  constexpr size_t kBlockBytes = 3 * Net::SSLSocket::kWritePieceBytes / 2;
  auto byteAt = [](size_t at) { return static_cast<char>(at % 251); };
  auto writer = std::async(std::launch::async, [&] {
    std::string block(kBlockBytes, '\0');
    for (size_t sent = 0;;) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = byteAt(sent + i);
      for (size_t done = 0; done < block.size();) {
        int error = 0;
        const int n = pair_.client->Write(block.data() + done, block.size() - done, &error);
        if (n <= 0) return error;
        done += static_cast<size_t>(n);
      }
      sent += block.size();
    }
  });
  std::string got;
  std::vector<char> buffer(64 * 1024);
  bool closed = false;
  for (;;) {
    int error = 0;
    const int n = pair_.server->Read(buffer.data(), buffer.size(), &error);
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<size_t>(n));
    if (!closed && got.size() >= 4 * kBlockBytes) {
      pair_.client->Close();
      closed = true;
    }
  }
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(writer.get(), 38);
  EXPECT_GE(got.size(), 4 * kBlockBytes);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], byteAt(i)) << "at " << i;
}

// Two stream pairs joined by a thread that passes the bytes across in slices
// of a few bytes each, so every record reaches the far socket in pieces: a
// Read finds part of a record, or the descriptor emptied by the last recv.
// CutTowardsServer ends the server's side after that many more bytes.
class SlicingRelay {
 public:
  SlicingRelay() {
    int server[2] = {-1, -1};
    int client[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server) != 0) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0) return;
    serverFd = server[0];
    towardsServer_ = server[1];
    clientFd = client[0];
    towardsClient_ = client[1];
    thread_ = std::thread([this] { Run(); });
  }
  ~SlicingRelay() {
    shutdown(towardsServer_, SHUT_RDWR);
    shutdown(towardsClient_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(towardsServer_);
    close(towardsClient_);
  }
  void CutTowardsServer(size_t after) { cutAt_ = passedToServer_.load() + after; }

  int serverFd = -1;  // the sockets' own ends, closed by them
  int clientFd = -1;

 private:
  void Run() {
    static constexpr size_t kSlices[] = {1, 3, 5, 16, 29, 2};
    size_t slice = 0;
    bool serverOpen = true;
    bool clientOpen = true;
    char buffer[4096];
    while (serverOpen || clientOpen) {
      pollfd fds[2] = {{towardsServer_, static_cast<short>(serverOpen ? POLLIN : 0), 0},
                       {towardsClient_, static_cast<short>(clientOpen ? POLLIN : 0), 0}};
      if (poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const int from = fds[i].fd;
        const int to = from == towardsServer_ ? towardsClient_ : towardsServer_;
        const ssize_t got = read(from, buffer, sizeof(buffer));
        if (got <= 0) {
          (from == towardsServer_ ? serverOpen : clientOpen) = false;
          shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t at = 0; at < got;) {
          size_t n = std::min<size_t>(kSlices[slice++ % std::size(kSlices)], static_cast<size_t>(got - at));
          if (to == towardsServer_) {
            const size_t passed = passedToServer_.load();
            if (passed >= cutAt_) {
              shutdown(to, SHUT_WR);
              break;
            }
            n = std::min(n, cutAt_.load() - passed);
            passedToServer_ += n;
          }
          if (send(to, buffer + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
          at += static_cast<ssize_t>(n);
        }
      }
    }
  }

  int towardsServer_ = -1;
  int towardsClient_ = -1;
  std::atomic<size_t> passedToServer_{0};
  std::atomic<size_t> cutAt_{std::numeric_limits<size_t>::max()};
  std::thread thread_;
};

// Records that come a few bytes at a time are read whole each way; a peer
// that ends in the middle of a record ends the Read waiting for the rest.
TEST_F(SSLSocketTest, RecordsThatComeInSlicesAreReadWhole) {
  SlicingRelay relay;
  ASSERT_GE(relay.clientFd, 0);
  const Context serverCtx = CreateContext(ca_->Identity(Node(1001, "1001")), "", true);
  const Context clientCtx = CreateContext(ca_->Identity(Node(2002, "node 2002")), "", true);
  auto accepted = std::async(std::launch::async, [&] { return Net::CreateSSL(relay.serverFd, serverCtx.get(), true); });
  ::SSL* clientSsl = Net::CreateSSL(relay.clientFd, clientCtx.get(), false);
  ::SSL* serverSsl = accepted.get();
  ASSERT_TRUE(clientSsl != nullptr && serverSsl != nullptr);
  const Net::SSLSocket::Ptr server = Net::SSLSocket::Create("server", serverSsl);
  const Net::SSLSocket::Ptr client = Net::SSLSocket::Create("client", clientSsl);
  ASSERT_TRUE(server && client);

  std::string data(3 * 16384 + 100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  int error = 0;
  for (int round = 0; round < 3; ++round) {
    auto read = std::async(std::launch::async, [&] { return ReadAll(server, data.size()); });
    ASSERT_EQ(client->Write(data.data(), data.size(), &error), static_cast<int>(data.size()));
    EXPECT_TRUE(read.get() == data) << "round " << round;
    ASSERT_EQ(server->Write("answer", 6, &error), 6);
    EXPECT_EQ(ReadAll(client, 6), "answer");
  }

  relay.CutTowardsServer(20);
  auto cut = std::async(std::launch::async, [&] { return ReadAll(server, 1000); });
  ASSERT_EQ(client->Write(data.data(), 1000, &error), 1000);
  ASSERT_EQ(cut.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(cut.get(), "");
  client->Close();
  server->Close();
}

// A peer that leaves (with its close alert, or cutting the link without
// one) is a link's end for the writes that follow the read that found it:
// they fail with the wire codes that say so (32, 54), which the transport and
// the channel log as an ordinary end, never with the TLS library's own code
// (5, read as "Input/output error").
TEST_F(SSLSocketTest, WritesAfterThePeerLeftReportTheLinksEnd) {
  const struct {
    const char* name;
    bool alert;
  } cases[] = {{"closed with its alert", true}, {"cut without an alert", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair = MakeSocketPair(CreateContext(ca_->Identity(Node(1001, "1001")), "", true),
                                     CreateContext(ca_->Identity(Node(2002, "node 2002")), "", true));
    ASSERT_TRUE(pair.server && pair.client);
    if (c.alert) {
      pair.client->Close();
    } else {
      ASSERT_EQ(shutdown(pair.clientFd, SHUT_RDWR), 0);
    }
    char byte = 0;
    int error = 0;
    EXPECT_LE(pair.server->Read(&byte, 1, &error), 0);
    EXPECT_EQ(error, 54);
    const std::string reply(206, 'r');
    error = 0;
    for (int i = 0; i < 100 && error == 0; ++i) {
      if (pair.server->Write(reply.data(), reply.size(), &error) <= 0 && error == 0) error = -1;
    }
    EXPECT_TRUE(error == 32 || error == 54) << error;
  }
}

// A control client over loopback TCP and TLS with anonymous Diffie-Hellman,
// as the daemon's control endpoint takes them, that sends a request and
// leaves at once: it resets the link (SO_LINGER 0), closes it without the
// close alert, or closes it with the alert. The server end (a transport, as
// the daemon's) writes its replies either after its read found the end or
// while it only writes, so that the reset comes under a write. Every way,
// the replies fail as a link's end (54 or 32) and nothing is logged at ERR.
// A client that sends a forged record instead is a real error: its read is
// logged at ERR.
TEST_F(SSLSocketTest, RepliesToAClientThatLeftEndAsAClosedLink) {
  enum class Leave { Reset, CloseWithoutAlert, CloseWithAlert, ForgedRecord };
  const struct {
    const char* name;
    Leave leave;
    bool readFirst;
  } cases[] = {
      {"reset, read first", Leave::Reset, true},
      {"reset, only writes", Leave::Reset, false},
      {"closed without alert, read first", Leave::CloseWithoutAlert, true},
      {"closed without alert, only writes", Leave::CloseWithoutAlert, false},
      {"closed with alert, read first", Leave::CloseWithAlert, true},
      {"closed with alert, only writes", Leave::CloseWithAlert, false},
      {"forged record, read first", Leave::ForgedRecord, true},
  };
  Testing::LogCapture& capture = Testing::LogCapture::Get();
  const std::string request(206, 'q');
  const std::string reply(206, 'r');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    auto accepted = std::make_shared<std::promise<IO::Transport::Ptr>>();
    const Context serverCtx = CreateContextDH(1024);
    auto acceptor = Net::TCPAcceptor::Create();
    ASSERT_TRUE(acceptor->Launch(
        [accepted, serverCtx](int fd, const std::string& description) {
          auto transport = IO::CreateSSLTransport(description, fd, serverCtx, true, nullptr);
          if (!transport) close(fd);
          accepted->set_value(transport);
        },
        "127.0.0.1", "0", true));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(acceptor->GetPort())));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const Context clientCtx = CreateContextDH(-1);
    ::SSL* client = Net::CreateSSL(fd, clientCtx.get(), false);
    auto serverFuture = accepted->get_future();
    ASSERT_EQ(serverFuture.wait_for(kWait), std::future_status::ready);
    IO::Transport::Ptr server = serverFuture.get();
    acceptor->Terminate();
    ASSERT_TRUE(client != nullptr && server);

    // The request, then the client leaves at once.
    ASSERT_EQ(SSL_write(client, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    if (c.leave == Leave::CloseWithAlert) SSL_shutdown(client);
    if (c.leave == Leave::ForgedRecord) {
      // Application data the server cannot decrypt, then the client goes.
      std::string record = {0x17, 0x03, 0x03, 0x00, 0x20};
      record.append(0x20, '\xab');
      ASSERT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
    }
    if (c.leave == Leave::Reset) {
      const linger abort {1, 0};
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    }
    SSL_free(client);
    close(fd);

    if (c.readFirst) {
      auto got = std::make_shared<std::promise<std::string>>();
      ASSERT_TRUE(server->RecvExact(request.size(), [got](const char* data, size_t length, int) {
        got->set_value(std::string(data, length));
      }));
      auto gotFuture = got->get_future();
      ASSERT_EQ(gotFuture.wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(gotFuture.get(), request);
      auto end = std::make_shared<std::promise<int>>();
      ASSERT_TRUE(server->RecvExact(1, [end](const char*, size_t, int error) { end->set_value(error); }));
      auto endFuture = end->get_future();
      ASSERT_EQ(endFuture.wait_for(kWait), std::future_status::ready);
      const int readError = endFuture.get();
      if (c.leave == Leave::ForgedRecord) {
        EXPECT_TRUE(readError != 0 && readError != 54 && readError != 32) << readError;
      } else {
        EXPECT_TRUE(readError == 54 || readError == 32) << readError;
      }
    }
    // Replies one after the other until one fails: the client's TCP answers
    // the first that reaches it with a reset.
    int error = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (error == 0 && std::chrono::steady_clock::now() < deadline) {
      auto sent = std::make_shared<std::promise<int>>();
      ASSERT_TRUE(server->Send(reply.data(), reply.size(), [sent](size_t, int e) { sent->set_value(e); }));
      auto sentFuture = sent->get_future();
      ASSERT_EQ(sentFuture.wait_for(kWait), std::future_status::ready);
      error = sentFuture.get();
    }
    server->Shutdown();
    if (c.leave == Leave::ForgedRecord) {
      EXPECT_NE(error, 0);
      bool errorLogged = false;
      for (const auto& line : capture.Lines()) errorLogged |= line.level == Core::Logging::kError;
      EXPECT_TRUE(errorLogged) << Testing::LogTail();
      continue;
    }
    EXPECT_TRUE(error == 54 || error == 32) << error;
    for (const auto& line : capture.Lines()) {
      EXPECT_GT(line.level, Core::Logging::kError) << line.name << ": " << line.text;
    }
  }
}

// A write blocked on a peer that reads nothing is ended by Close.
TEST_F(SSLSocketPairTest, CloseEndsAWriteBlockedOnAFullLink) {
  auto writerTid = std::make_shared<std::promise<pid_t>>();
  auto blocked = std::async(std::launch::async, [&, writerTid] {
    writerTid->set_value(Testing::CurrentThreadId());
    const std::string block(64 * 1024, 'w');
    int error = 0;
    for (;;) {
      const int n = pair_.client->Write(block.data(), block.size(), &error);
      if (n <= 0) return std::make_pair(n, error);
    }
  });
  ASSERT_TRUE(Testing::WaitUntilBlockedIn(writerTid->get_future().get(), Testing::kInPoll));
  pair_.client->Close();
  auto result = blocked.get();
  EXPECT_LE(result.first, 0);
  EXPECT_EQ(result.second, 38);
}

// A socket's write progress grows while one write call is still blocked,
// for plain TCP and TLS over TCP alike: bytes the peer reads move it (the
// write watch of a link relies on this to tell a slow stream from a
// stalled one). The writer's call is far larger than what the peer reads.
TEST_F(SSLSocketTest, WriteProgressGrowsWithinABlockedWriteCall) {
  constexpr int kBufferBytes = 4096;
  constexpr size_t kPeerReads = 32 * 1024;
  const Context serverCtx = CreateContext(ca_->Identity(Node(1001, "1001")), "", true);
  const Context clientCtx = CreateContext(ca_->Identity(Node(2002, "node 2002")), "", true);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    IO::TCPSocket::Ptr writerTcp, readerTcp;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(writerTcp, readerTcp));
    for (const auto& [fd, option] : {std::make_pair(writerTcp->GetFd(), SO_SNDBUF),
                                     std::make_pair(readerTcp->GetFd(), SO_RCVBUF)}) {
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &kBufferBytes, sizeof kBufferBytes), 0);
    }
    IO::Socket::Ptr writer = writerTcp, reader = readerTcp;
    size_t callBytes = 4 << 20;
    if (tls) {
      const int writerFd = dup(writerTcp->GetFd()), readerFd = dup(readerTcp->GetFd());
      auto accepted = std::async(std::launch::async, [&] { return Net::CreateSSL(readerFd, serverCtx.get(), true); });
      ::SSL* client = Net::CreateSSL(writerFd, clientCtx.get(), false);
      ::SSL* server = accepted.get();
      ASSERT_TRUE(client && server);
      writer = Net::SSLSocket::Create("writer", client);
      reader = Net::SSLSocket::Create("reader", server);
      ASSERT_TRUE(writer && reader);
      callBytes = Net::SSLSocket::kWritePieceBytes;
    }
    ASSERT_GT(callBytes, kPeerReads + 16 * kBufferBytes);  // the call cannot end within the test's reads
    const std::string data(callBytes, 'p');
    auto writerTid = std::make_shared<std::promise<pid_t>>();
    auto written = std::async(std::launch::async, [&, writerTid] {
      writerTid->set_value(Testing::CurrentThreadId());
      int error = 0;
      return writer->Write(data.data(), data.size(), &error);
    });
    ASSERT_TRUE(Testing::WaitUntilBlockedIn(writerTid->get_future().get(),
                                            tls ? Testing::kInPoll : std::vector<long>{SYS_sendto, SYS_write}));
    const uint64_t before = writer->GetWriteProgress();
    EXPECT_EQ(ReadAll(reader, kPeerReads).size(), kPeerReads);
    EXPECT_TRUE(Testing::Eventually([&] { return writer->GetWriteProgress() > before; }));
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the call ended";
    writer->Close();
    reader->Close();
    written.wait();
  }
}

}  // namespace
}  // namespace nexalis::SSL
