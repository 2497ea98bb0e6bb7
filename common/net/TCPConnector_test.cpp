// Topology: everything on 127.0.0.1. The connector under test connects to
// scripted servers that play the target or an HTTP, SOCKS4 or SOCKS5 proxy;
// each proxy script asserts the exact request bytes and answers in several
// segments, followed by tunnelled bytes that must reach the caller intact.
#include "common/net/TCPConnector.h"

#include "common/settings/Global.h"

#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/tcp.h>

#include <future>
#include <system_error>

namespace nexalis::Net {
namespace {

using Testing::LogCapture;
using Testing::ReadN;
using Testing::ScriptedServer;
using Testing::SilentPort;
using Testing::WriteAll;

constexpr int kWaitMs = 20000;  // generous bound for results on loopback

struct Result {
  int fd = -1;
  std::string description;
};

// Runs one Connect and waits for its OnConnect.
Result RunConnect(const TCPConnector::Ptr& connector, const TCPConnector::Endpoints& endpoints) {
  // std::function needs a copyable callable and std::promise can only be moved, so the promise
  // sits behind a shared_ptr that the callback copies.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  EXPECT_TRUE(connector->Connect(endpoints, [promise](int fd, const std::string& description) {
    promise->set_value(Result {fd, description});
  }));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  Result result = future.get();
  // The callback runs on the worker thread, so the worker may still be finishing when the future
  // is ready. Waiting for it here lets a test read the log, or use the connector again, with no
  // worker left running.
  connector->Terminate();
  return result;
}

// Builds protocol bytes from ints, so that 0 and values above 127 (187, 0xff) can be listed
// plainly. Appending one char at a time keeps zero bytes, which a C string literal passed to
// std::string would cut off.
std::string Bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// Puts `enabled` into the JSON as it stands, so the caller chooses its type: false gives a
// boolean, while "\"yes\"" with its own quotes gives a string. The port is always written as a
// string and dns as a bare boolean.
std::string ProxySettingsText(const std::string& type, int port, bool dns = true,
                              const std::string& enabled = "true") {
  return R"({"enabled":)" + enabled + R"(,"type":")" + type + R"(","host":"127.0.0.1","port":")" +
         std::to_string(port) + R"(","dns":)" + (dns ? "true" : "false") + "}";
}

// The HTTP script expects this pair as the Basic value of user:pass, SOCKS5 as two length-prefixed
// texts, and SOCKS4 uses the user alone.
constexpr const char* kAuth = R"({"enabled":true,"user":"user","passwd":"pass"})";

class TCPConnectorTest : public ::testing::Test {
 protected:
  // The captured log is shared by all tests, so lines left from an earlier one would upset the
  // exact counts and the checks that something was not logged.
  void SetUp() override { LogCapture::Get().Clear(); }
};

TEST_F(TCPConnectorTest, FirstEndpointRefusedSecondSucceeds) {
  ScriptedServer target([](int fd) { WriteAll(fd, "hi"); });
  const std::string closed = std::to_string(Testing::ClosedPort());
  auto connector = TCPConnector::Create(TCPConnector::ProxyIfEnabled, {});
  Result r = RunConnect(connector, {{"127.0.0.1", closed}, {"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(ReadN(r.fd, 2), "hi");
  // Starts at 0, so a getsockopt call that fails leaves a value the check below rejects.
  int nodelay = 0;
  socklen_t length = sizeof(nodelay);
  getsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_EQ(nodelay, 1);
  int userTimeout = 0;
  // getsockopt and getsockname write the actual size back into length, so it is set again before
  // each call.
  length = sizeof(userTimeout);
  getsockopt(r.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &length);
  // Empty options keep deadLinkMs at its default, so the socket must carry 20000 ms here and not
  // the 10000 of kUserTimeout.
  EXPECT_EQ(userTimeout, TCPConnector::kDeadLinkTimeout);
  sockaddr_in local {};
  length = sizeof(local);
  getsockname(r.fd, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(r.description, "[127.0.0.1]:" + target.PortText() + ":" + std::to_string(ntohs(local.sin_port)));
  close(r.fd);

  // Two endpoints give two direct attempts, with one retry line between them.
  EXPECT_EQ(Testing::LoggedCount("Connecting directly to '127.0.0.1:"), 2u);
  EXPECT_EQ(Testing::LoggedCount("Going to retry another ep..."), 1u);
  // The log must show 61 for a refused connect. Linux's own ECONNREFUSED is 111, so this text
  // cannot be built from errno on that platform.
  EXPECT_TRUE(Testing::Logged("Failed to connect directly to '127.0.0.1:" + closed + "': 61."));
  EXPECT_TRUE(Testing::Logged("Connected to '[127.0.0.1]:" + target.PortText() + "' from local port"));
}

TEST_F(TCPConnectorTest, AllEndpointsRefused) {
  const std::string a = std::to_string(Testing::ClosedPort());
  const std::string b = std::to_string(Testing::ClosedPort());
  Result r = RunConnect(TCPConnector::Create(TCPConnector::DirectOnly, {}), {{"127.0.0.1", a}, {"127.0.0.1", b}});
  EXPECT_EQ(r.fd, -1);
  // When every endpoint fails, the description names the last one tried and has no local port,
  // since no connection exists.
  EXPECT_EQ(r.description, "[127.0.0.1]:" + b);
  // The retry line belongs to the step between two endpoints: with two of them it appears once,
  // and not again after the last failure.
  EXPECT_EQ(Testing::LoggedCount("Going to retry another ep..."), 1u);
}

TEST_F(TCPConnectorTest, BadArguments) {
  auto connector = TCPConnector::Create(TCPConnector::DirectOnly, {});
  EXPECT_FALSE(connector->Connect(TCPConnector::Endpoints {}, [](int, const std::string&) {}));
  EXPECT_TRUE(Testing::Logged("Bad arguments: no endpoints"));
  // This goes through the (host, port) overload, so the callback check is covered there and the
  // empty list by the other overload above.
  EXPECT_FALSE(connector->Connect("127.0.0.1", "1", nullptr));
  EXPECT_TRUE(Testing::Logged("Bad arguments: no callback"));
}

// Mended: a worker thread that cannot be started used to throw out of
// Connect. Now Connect logs it and returns false without calling back; the
// next Connect, with a thread to be had, works.
TEST_F(TCPConnectorTest, NoThreadForTheWorker) {
  ScriptedServer target([](int fd) { WriteAll(fd, "hi"); });
  // The starter is copied into the options and on into std::function objects, so the count is
  // shared through a pointer; a count held by value would be separate in each copy. It starts at
  // 1: the first call sees 1 and throws, the second sees 0 and starts a real thread.
  auto refusals = std::make_shared<int>(1);
  TCPConnector::Options options;
  options.startThread = [refusals](std::function<void()> task) {
    if ((*refusals)-- > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread limit reached");
    return Tools::StartThread(std::move(task));
  };
  auto connector = TCPConnector::Create(TCPConnector::DirectOnly, options);
  bool called = false;
  EXPECT_FALSE(connector->Connect("127.0.0.1", target.PortText(), [&called](int, const std::string&) { called = true; }));
  // The text after the endpoint is what() of the system_error: the message given above, then the
  // system's text for EAGAIN.
  EXPECT_TRUE(Testing::Logged("Unable to start a worker for '[127.0.0.1]:" + target.PortText() +
                              "': thread limit reached: Resource temporarily unavailable"));
  Result r = RunConnect(connector, {{"127.0.0.1", target.PortText()}});
  // Checked only after the second Connect has finished, so a late callback from the refused one
  // would show up too.
  EXPECT_FALSE(called);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(ReadN(r.fd, 2), "hi");
  close(r.fd);
}

// A connect to a silent port neither succeeds nor fails: the guard ends it
// with 60.
TEST_F(TCPConnectorTest, ConnectGuardTimesOut) {
  SilentPort silent;
  TCPConnector::Options options;
  // Replaces the default guard of 30 seconds, which is longer than kWaitMs, so the result arrives
  // within the wait.
  options.connectTimeoutMs = 300;
  Result r = RunConnect(TCPConnector::Create(TCPConnector::DirectOnly, options), {{"127.0.0.1", silent.PortText()}});
  EXPECT_EQ(r.fd, -1);
  EXPECT_TRUE(Testing::Logged("Timed out connecting to '[127.0.0.1]:" + silent.PortText() + "' using TCP"));
  EXPECT_TRUE(Testing::Logged("': 60."));
}

// The endpoints first in the list are silent (their guard is far longer
// than the test); an endpoint found answering meanwhile is dialled at once:
// the present dial gives way, and the worker connects there. Only an
// endpoint of the list is taken, and only while the worker dials.
TEST_F(TCPConnectorTest, DialOfSilentEndpointsGivesWayToOneFoundAnswering) {
  SilentPort silent[3];
  ScriptedServer target([](int fd) { WriteAll(fd, "hi"); });
  TCPConnector::Options options;
  // Ten minutes against a wait of 20 seconds: if the worker reaches the target in time, Prefer
  // moved it on and not the guard.
  options.connectTimeoutMs = 600000;
  auto connector = TCPConnector::Create(TCPConnector::DirectOnly, options);
  EXPECT_FALSE(connector->Prefer("127.0.0.1", target.PortText()));  // no worker yet
  // RunConnect is not used here because it blocks until the result, while Prefer has to be called
  // during the dial.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  ASSERT_TRUE(connector->Connect({{"127.0.0.1", silent[0].PortText()},
                                  {"127.0.0.1", silent[1].PortText()},
                                  {"127.0.0.1", target.PortText()},
                                  {"127.0.0.1", silent[2].PortText()}},
                                 [promise](int fd, const std::string& description) {
                                   promise->set_value(Result {fd, description});
                                 }));
  // Prefer answers differently before the worker dials. Waiting for this log line makes sure that
  // the dial of the first silent endpoint has begun before the calls below.
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connecting directly to '127.0.0.1:" + silent[0].PortText() + "'..."));
  // Not in the list; the one dialled now: nothing changes.
  EXPECT_FALSE(connector->Prefer("127.0.0.1", std::to_string(Testing::ClosedPort())));
  EXPECT_TRUE(connector->Prefer("127.0.0.1", silent[0].PortText()));
  // A zero wait only looks at the state: neither call above may have ended the Connect.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The target is third in the list, so reaching it next means passing over silent[1].
  EXPECT_TRUE(connector->Prefer("127.0.0.1", target.PortText()));
  ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  Result r = future.get();
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(ReadN(r.fd, 2), "hi");
  close(r.fd);
  // rfind with position 0 matches only at the start of the text. The local port that follows
  // differs from run to run, so it is left out.
  EXPECT_EQ(r.description.rfind("[127.0.0.1]:" + target.PortText() + ":", 0), 0u) << r.description;
  EXPECT_TRUE(Testing::Logged("Connecting to '[127.0.0.1]:" + silent[0].PortText() +
                              "' gives way to an endpoint that answers"));
  // The second silent endpoint was never dialled; the worker is done.
  EXPECT_FALSE(Testing::Logged("Connecting directly to '127.0.0.1:" + silent[1].PortText() + "'..."));
  // silent[1] is in the list and was never tried, so the refusal can only come from the worker
  // having stopped dialling.
  EXPECT_FALSE(connector->Prefer("127.0.0.1", silent[1].PortText()));
  connector->Terminate();
}

// One proxy handshake: the settings to build, the host to ask for (always at port 443), the
// proxy's side of the talk, and the expected outcome with a log text that must appear. type is
// used both in the settings and in the expected log lines, so its spelling matters.
struct ProxyCase {
  const char* name;
  std::string type;
  bool dns;
  bool auth;
  std::string host;
  // The script the proxy follows: it asserts what it reads.
  std::function<void(int fd)> script;
  bool ok;
  const char* logText;
};

// The target is never contacted: the proxy script itself sends "tunnel" after its reply. A
// connector that reads past the end of the reply would swallow part of it, and the caller's read
// of six bytes would not match.
std::vector<ProxyCase> ProxyCases() {
  std::vector<ProxyCase> cases;
  cases.push_back({"http with auth", "http", true, true, "target.example", [](int fd) {
                     const std::string expected =
                         "CONNECT target.example:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
                     EXPECT_EQ(ReadN(fd, expected.size()), expected);
                     // The reply is cut inside the status line and again before the blank line, so
                     // the connector has to gather it over several reads.
                     WriteAll(fd, "HTTP/1.0 200 Connection");
                     WriteAll(fd, " established\r\nVia: test\r\n");
                     WriteAll(fd, "\r\ntunnel");  // tunnelled bytes right behind the blank line
                   },
                   true, "Connected via HTTP proxy to '[target.example]:443'."});
  cases.push_back({"http without dns", "http", false, false, "127.0.0.1", [](int fd) {
                     const std::string expected = "CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n";
                     EXPECT_EQ(ReadN(fd, expected.size()), expected);
                     WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\ntunnel");
                   },
                   true, "Connected via HTTP proxy"});
  cases.push_back({"http refused 407", "http", true, true, "target.example", [](int fd) {
                     // The request bytes are asserted in the first case; here they are only read
                     // off, so that the answer follows a complete request.
                     ReadN(fd, std::string("CONNECT target.example:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n").size());
                     WriteAll(fd, "HTTP/1.0 407 Proxy Authentication Required\r\n");
                     WriteAll(fd, "\r\n");
                   },
                   false, "Unable to connect via http proxy."});
  cases.push_back({"http status line without a code", "http", true, false, "target.example", [](int fd) {
                     ReadN(fd, std::string("CONNECT target.example:443 HTTP/1.0\r\n\r\n").size());
                     WriteAll(fd, "HTTP/1.0\r\nX-Code: 200\r\n\r\n");  // a header's blank is not the status line's
                   },
                   false, "Unable to connect via http proxy."});
  cases.push_back({"socks4a with user", "socks4", true, true, "target.example", [](int fd) {
                     const std::string expected = Bytes({4, 1, 1, 187, 0, 0, 0, 1}) + "user" + Bytes({0}) +
                                                  "target.example" + Bytes({0});
                     EXPECT_EQ(ReadN(fd, expected.size()), expected);
                     WriteAll(fd, Bytes({0, 90, 0, 0}));
                     WriteAll(fd, Bytes({0, 0, 0, 0}) + "tunnel");
                   },
                   true, "Connected via SOCKS4 proxy to '[target.example]:443'."});
  cases.push_back({"socks4 local resolution", "socks4", false, false, "127.0.0.1", [](int fd) {
                     // With dns off the real address is sent and no name follows. The last 0 ends
                     // an empty user, as auth is disabled.
                     const std::string expected = Bytes({4, 1, 1, 187, 127, 0, 0, 1, 0});
                     EXPECT_EQ(ReadN(fd, expected.size()), expected);
                     WriteAll(fd, Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "tunnel");
                   },
                   true, "Connected via SOCKS4 proxy"});
  cases.push_back({"socks4 rejected", "socks4", true, false, "target.example", [](int fd) {
                     // 9 is the eight fixed bytes plus the zero ending the empty user; 15 is the
                     // 14 characters of "target.example" plus its zero.
                     ReadN(fd, 9 + 15);
                     WriteAll(fd, Bytes({0, 91}));
                     WriteAll(fd, Bytes({0, 0, 0, 0, 0, 0}));
                   },
                   false, "SOCKS4: request rejected or failed."});
  cases.push_back({"socks4 identd mismatch", "socks4", true, false, "target.example", [](int fd) {
                     ReadN(fd, 9 + 15);
                     WriteAll(fd, Bytes({0, 93, 0, 0, 0, 0, 0, 0}));
                   },
                   false, "SOCKS4: request rejected because the client program and identd report different user-ids."});
  cases.push_back({"socks5 no auth", "socks5", true, false, "target.example", [](int fd) {
                     EXPECT_EQ(ReadN(fd, 3), Bytes({5, 1, 0}));
                     WriteAll(fd, Bytes({5}));
                     WriteAll(fd, Bytes({0}));
                     // Address type 3 is a name with a length byte in front, here 14, and no zero
                     // at the end. The port comes last.
                     const std::string expected = Bytes({5, 1, 0, 3, 14}) + "target.example" + Bytes({1, 187});
                     EXPECT_EQ(ReadN(fd, expected.size()), expected);
                     // The reply is 10 bytes: four fixed, a four-byte address and a two-byte port.
                     // It is cut in the middle of the address.
                     WriteAll(fd, Bytes({5, 0, 0, 1, 10, 0}));
                     WriteAll(fd, Bytes({0, 1, 0x12, 0x34}) + "tunnel");
                   },
                   true, "Connected via SOCKS5 proxy to '[target.example]:443'."});
  cases.push_back({"socks5 user and password, name reply", "socks5", false, true, "127.0.0.1", [](int fd) {
                     // With auth enabled only method 2 (user and password) is offered; method 0 is
                     // not listed beside it.
                     EXPECT_EQ(ReadN(fd, 3), Bytes({5, 1, 2}));
                     WriteAll(fd, Bytes({5, 2}));
                     // 11 bytes: the version, then a length of 4 with "user" and a length of 4
                     // with "pass".
                     EXPECT_EQ(ReadN(fd, 11), Bytes({1, 4}) + "user" + Bytes({4}) + "pass");
                     WriteAll(fd, Bytes({1, 0}));
                     EXPECT_EQ(ReadN(fd, 10), Bytes({5, 1, 0, 1, 127, 0, 0, 1, 1, 187}));
                     // The bound address may be a name, so the length of the reply depends on its
                     // type: 4 fixed bytes, the length byte 5, "proxy" and 2 port bytes make 12.
                     // Taking it for the 10-byte IPv4 form would leave two bytes in front of
                     // "tunnel".
                     WriteAll(fd, Bytes({5, 0, 0, 3, 5}) + "proxy");
                     WriteAll(fd, Bytes({0, 80}) + "tunnel");
                   },
                   true, "Connected via SOCKS5 proxy"});
  cases.push_back({"socks5 asks for auth that is disabled", "socks5", true, false, "t.example", [](int fd) {
                     EXPECT_EQ(ReadN(fd, 3), Bytes({5, 1, 0}));
                     WriteAll(fd, Bytes({5, 2}));
                     // The proxy picks method 2 although only 0 was offered. The connector goes
                     // along with it and sends an empty user and an empty password, both of length
                     // 0; the status 1 below then ends the attempt.
                     EXPECT_EQ(ReadN(fd, 3), Bytes({1, 0, 0}));
                     WriteAll(fd, Bytes({1, 1}));
                   },
                   false, "Unable to authenticate on SOCKS5 proxy server."});
  cases.push_back({"socks5 no acceptable method", "socks5", true, true, "t.example", [](int fd) {
                     EXPECT_EQ(ReadN(fd, 3), Bytes({5, 1, 2}));
                     WriteAll(fd, Bytes({5, 0xff}));
                   },
                   false, "SOCKS5: the proxy accepted no offered authentication method (0xff)."});
  cases.push_back({"socks5 connection refused", "socks5", true, false, "t.example", [](int fd) {
                     ReadN(fd, 3);
                     WriteAll(fd, Bytes({5, 0}));
                     // 7 is the five bytes up to the name's length plus the two port bytes; 9 is
                     // the length of "t.example".
                     ReadN(fd, 7 + 9);
                     // The refusal stops after four bytes, with no address or port. The message
                     // must still come from the second byte, 5.
                     WriteAll(fd, Bytes({5, 5, 0, 1}));
                   },
                   false, "SOCKS5: Connection refused."});
  cases.push_back({"socks5 refusal with another version byte", "socks5", true, false, "t.example", [](int fd) {
                     ReadN(fd, 3);
                     WriteAll(fd, Bytes({5, 0}));
                     ReadN(fd, 7 + 9);
                     // The first byte is 4 instead of 5, yet the code in the second byte still
                     // decides the message.
                     WriteAll(fd, Bytes({4, 4, 0, 1}));
                   },
                   false, "SOCKS5: Host unreachable."});
  cases.push_back({"socks5 proxy closes after request", "socks5", true, false, "t.example", [](int fd) {
                     ReadN(fd, 3);
                     WriteAll(fd, Bytes({5, 0}));
                     ReadN(fd, 7 + 9);
                     // The code says success, but the reply ends after three bytes. That must
                     // count as a failure and not as a connection.
                     WriteAll(fd, Bytes({5, 0, 0}));
                   },
                   false, "SOCKS5: General Failure or Failed to connect destination server."});
  return cases;
}

TEST_F(TCPConnectorTest, ProxyHandshakes) {
  for (auto& c : ProxyCases()) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    ScriptedServer proxy([&c](int fd) { c.script(fd); });
    TCPConnector::Options options;
    options.proxySettings = ProxySettingsText(c.type, proxy.Port(), c.dns);
    if (c.auth) options.proxyAuth = kAuth;
    Result r = RunConnect(TCPConnector::Create(TCPConnector::ProxyIfEnabled, options), {{c.host, "443"}});
    if (c.ok) {
      ASSERT_GE(r.fd, 0);
      EXPECT_EQ(ReadN(r.fd, 6), "tunnel");
      close(r.fd);
    } else {
      EXPECT_EQ(r.fd, -1);
      EXPECT_TRUE(Testing::Logged("via " + c.type + " Proxy '127.0.0.1:" + proxy.PortText() + "'."));
    }
    EXPECT_TRUE(Testing::Logged(c.logText));
    EXPECT_TRUE(Testing::Logged("Connecting to " + c.type + " Proxy '127.0.0.1:" + proxy.PortText()));
    proxy.Stop();
  }
}

// A proxy that never answers is given up after the reply limit.
TEST_F(TCPConnectorTest, ProxyReplyTimeLimit) {
  std::promise<void> done;
  auto finished = done.get_future();
  // The script reads the three greeting bytes and then holds the connection open, so the attempt
  // can end only by the time limit and not by a close.
  ScriptedServer proxy([&](int fd) {
    ReadN(fd, 3);
    finished.wait();
  });
  TCPConnector::Options options;
  options.proxySettings = ProxySettingsText("socks5", proxy.Port());
  options.proxyReplyTimeoutMs = 200;
  Result r = RunConnect(TCPConnector::Create(TCPConnector::ProxyIfEnabled, options), {{"t.example", "443"}});
  // Lets the script return. Without it the script would wait forever on the future.
  done.set_value();
  EXPECT_EQ(r.fd, -1);
  EXPECT_TRUE(Testing::Logged("Timed out waiting for the SOCKS5 proxy's reply"));
}

// Host texts that could change the request never reach the proxy.
TEST_F(TCPConnectorTest, ProxyRefusesUnsafeTargets) {
  // The first host would add a header line to the CONNECT request. 256 characters is one more than
  // a SOCKS5 length byte can hold. The ports lie just outside 1 to 65535 or are not wholly a
  // number.
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>> {
           {"evil\r\nX-Header: 1", "443"}, {std::string(256, 'a'), "443"}, {"ok.example", "0"},
           {"ok.example", "65536"}, {"ok.example", "44x"}}) {
    bool touched = false;
    // Only bytes count: a connection that is opened and closed without sending anything leaves
    // touched false.
    ScriptedServer proxy([&](int fd) { touched = !ReadN(fd, 1).empty(); });
    TCPConnector::Options options;
    options.proxySettings = ProxySettingsText("http", proxy.Port());
    Result r = RunConnect(TCPConnector::Create(TCPConnector::ProxyIfEnabled, options), {{host, port}});
    EXPECT_EQ(r.fd, -1);
    // The script writes touched, so the server is stopped before the value is read.
    proxy.Stop();
    EXPECT_FALSE(touched) << host << ":" << port;
  }
}

// Which way each proxy use goes, with the "enabled" forms of the settings.
TEST_F(TCPConnectorTest, ProxyUse) {
  ScriptedServer target([](int fd) { WriteAll(fd, "tunnel"); });
  int proxyPort = 0;
  int untouched = Testing::ListenLoopback(proxyPort);
  // Nobody accepts on this listener, so a connection made to it stays in its queue and makes the
  // socket readable. A poll with no wait therefore tells whether the proxy port was dialled at
  // all, even if nothing was sent.
  auto pending = [&] {
    pollfd p {untouched, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };

  // These settings enable the proxy, yet DirectOnly must leave it alone.
  TCPConnector::Options direct;
  direct.proxySettings = ProxySettingsText("http", proxyPort);
  Result r = RunConnect(TCPConnector::Create(TCPConnector::DirectOnly, direct), {{"127.0.0.1", target.PortText()}});
  ASSERT_GE(r.fd, 0);
  close(r.fd);
  EXPECT_FALSE(pending());

  // Values that do not enable the proxy, each put into the JSON as written: the string "yes", the
  // boolean false, the number 0 and null. The closed target port makes the direct attempt fail
  // fast, and the log shows which way was taken.
  for (const char* enabled : {R"("yes")", "false", "0", "null"}) {
    LogCapture::Get().Clear();
    TCPConnector::Options off;
    off.proxySettings = ProxySettingsText("http", proxyPort, true, enabled);
    r = RunConnect(TCPConnector::Create(TCPConnector::ProxyIfEnabled, off), {{"127.0.0.1", std::to_string(Testing::ClosedPort())}});
    EXPECT_EQ(r.fd, -1);
    EXPECT_TRUE(Testing::Logged("Connecting directly")) << enabled;
    EXPECT_FALSE(pending()) << enabled;
  }
  // The settings are enabled here, but the type "none" still means a direct connection.
  TCPConnector::Options none;
  none.proxySettings = ProxySettingsText("none", proxyPort);
  r = RunConnect(TCPConnector::Create(TCPConnector::ProxyIfEnabled, none), {{"127.0.0.1", std::to_string(Testing::ClosedPort())}});
  EXPECT_FALSE(pending());
  close(untouched);

  // Direct first, then the proxy ("enabled" as the text "true" counts).
  ScriptedServer proxy([](int fd) {
    ReadN(fd, 3);
    WriteAll(fd, Bytes({5, 0}));
    ReadN(fd, 7 + 9);
    WriteAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "tunnel");
  });
  LogCapture::Get().Clear();
  TCPConnector::Options then;
  then.proxySettings = ProxySettingsText("socks5", proxy.Port(), true, R"("true")");
  // Names under .example are reserved and do not resolve, so the direct attempt fails and the
  // proxy, which gets the name unresolved, takes over.
  r = RunConnect(TCPConnector::Create(TCPConnector::DirectThenProxy, then), {{"t.example", "443"}});
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(ReadN(r.fd, 6), "tunnel");
  close(r.fd);
  EXPECT_TRUE(Testing::Logged("Connecting directly to 't.example:443'..."));
  EXPECT_TRUE(Testing::Logged("Connecting to socks5 Proxy"));
}

TEST_F(TCPConnectorTest, SettingsAreReadAtCreation) {
  ScriptedServer proxy([](int fd) {
    // An offer of method 2 shows that "proxy_auth" was read from the store as well, not only
    // "proxy_settings". The answer 0xff then ends the handshake, hence the -1 below.
    EXPECT_EQ(ReadN(fd, 3), Bytes({5, 1, 2}));
    WriteAll(fd, Bytes({5, 0xff}));
  });
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/nx-connector-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  // Set before the first use of the settings in this test, so that they are written under the
  // fresh directory.
  setenv("TARVELON_ROOT", dir_template, 1);
  Settings::Global::Set("proxy_settings", ProxySettingsText("socks5", proxy.Port()), true);
  Settings::Global::Set("proxy_auth", kAuth, true);
  auto connector = TCPConnector::Create(TCPConnector::ProxyIfEnabled);
  Settings::Global::Set("proxy_settings", "", true);  // later changes do not affect the connector
  Result r = RunConnect(connector, {{"t.example", "443"}});
  EXPECT_EQ(r.fd, -1);
  EXPECT_TRUE(Testing::Logged("Connecting to socks5 Proxy"));
  // The variable goes before the directory does, so later tests do not inherit a path that no
  // longer exists.
  unsetenv("TARVELON_ROOT");
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace nexalis::Net
