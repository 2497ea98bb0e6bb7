/*
 * Checks the socket helpers against real sockets and the system resolver, and the proxy settings
 * against small JSON records. Socket options are set through Tools and read back with getsockopt
 * or fcntl, so the kernel's view is tested and not just the return value. Failure cases also
 * compare log texts through the process-wide log capture, which is why they clear it before the
 * calls whose lines they look for.
 */
#include "common/net/Tools.h"

#include "common/net/ProxySettings.h"
#include "tests/support/LogLines.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <unistd.h>

namespace nexalis::Net {
namespace {

TEST(ToolsTest, SplitHostPort) {
  // In "[::1]" nothing follows the ']', so the bracket branch is passed over and the first ':' at
  // index 1 splits it into "[" and ":1]".
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"[::1]:8080", "::1", "8080"},
      {"master.example:80", "master.example", "80"},
      {"12345", "unchanged", "12345"},
      {"[::1]", "[", ":1]"},  // no "]:" after the bracket: split at the first ':'
      {"host:", "host", ""},
  };
  for (const auto& c : cases) {
    // The preset host shows that a text without ':' leaves it alone; an empty start could not tell
    // that from clearing.
    std::string host = "unchanged", port;
    EXPECT_TRUE(Tools::SplitHostPort(c.text, host, port));
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(ToolsTest, GetAddrInfoPtrFamilies) {
  auto v4 = Tools::GetAddrInfoPtr("127.0.0.1", "80");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ai_family, AF_INET);
  auto v6 = Tools::GetAddrInfoPtr("::1", "80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ai_family, AF_INET6);
  // A name has no ':', so only IPv4 is asked for, even where localhost also has an IPv6 address.
  auto name = Tools::GetAddrInfoPtr("localhost", "80");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->ai_family, AF_INET);
  // Drops earlier lines, so that the match below can only come from this lookup. The first Get()
  // also registers the writer, so it has to come before the logging call.
  Testing::LogCapture::Get().Clear();
  // The .invalid domain is reserved and never resolves. The expected text stops before the error
  // code, which depends on the resolver.
  EXPECT_FALSE(Tools::GetAddrInfoPtr("no-such-host.invalid", "80"));
  EXPECT_TRUE(Testing::Logged("getaddrinfo(no-such-host.invalid, 80) failed: "));
}

TEST(ToolsTest, SocketOptions) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Tools::SetSocketKeepAlive(fd, 10000, 1000));
  auto option = [fd](int level, int name) {
    // Stays -1 if getsockopt fails, which matches no expected value.
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);

  EXPECT_TRUE(Tools::SetSocketTimeouts(fd, 1500));
  timeval tv {};
  socklen_t length = sizeof(tv);
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  EXPECT_TRUE(Tools::SetSocketBlocking(fd, false));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(Tools::SetSocketBlocking(fd, true));
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(Tools::SetSocketUserTimeout(fd, 10000));
  // The number in fd is used again below as a closed descriptor. Nothing may open a descriptor in
  // between, or the system could hand out the same number and the failures would not occur.
  close(fd);

  // -1 is "no socket"; a closed descriptor fails with the texts.
  Testing::LogCapture::Get().Clear();
  EXPECT_FALSE(Tools::SetSocketKeepAlive(-1, 10000, 1000));
  EXPECT_FALSE(Tools::SetSocketBlocking(fd, true));
  EXPECT_TRUE(Testing::Logged("Failed to clear non-blocking flags on socket"));
  EXPECT_FALSE(Tools::SetSocketTimeouts(fd, 1000));
  // 9 is EBADF, the error for a descriptor that is not open.
  EXPECT_TRUE(Testing::Logged("setsockopt(SO_RCVTIMEO) failed: 9\n"));
  EXPECT_FALSE(Tools::SetSocketUserTimeout(fd, 10000));
}

// The dead-link bound: TCP_USER_TIMEOUT, and keep-alive probes that start
// no later than half of it (never above the keep-alive already set).
TEST(ToolsTest, DeadLinkTimeoutBoundsUserTimeoutAndKeepAlive) {
  // Each row starts from an idle time of 10 s and an interval of 1 s. For 6000 the limit is 3 s,
  // so idle drops to 3 and the interval stays at 1; for 20000 the limit is 10 s and neither
  // changes.
  struct Case {
    int ms;
    int userTimeout, idle, interval;
  } cases[] = {
      {20000, 20000, 10, 1},  // the connector's and acceptor's default: keep-alive as set
      {6000, 6000, 3, 1},
      {2000, 2000, 1, 1},
      {500, 500, 1, 1},  // a second is the options' unit
      {0, 0, 10, 1},     // off: the socket is left as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    // A fresh socket for each row: the user time-out of 500 from one row would otherwise still be
    // there in the row that expects 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Tools::SetSocketKeepAlive(fd, 10000, 1000));
    EXPECT_TRUE(Tools::SetSocketDeadLinkTimeout(fd, c.ms));
    auto option = [fd](int name) {
      int value = -1;
      socklen_t length = sizeof(value);
      getsockopt(fd, IPPROTO_TCP, name, &value, &length);
      return value;
    };
    EXPECT_EQ(option(TCP_USER_TIMEOUT), c.userTimeout);
    EXPECT_EQ(option(TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(option(TCP_KEEPINTVL), c.interval);
    close(fd);
  }
  // The time-out must be positive here, since 0 or less returns true before the descriptor is
  // looked at.
  EXPECT_FALSE(Tools::SetSocketDeadLinkTimeout(-1, 2000));
}

TEST(ToolsTest, SockAddrToString) {
  sockaddr_in6 address {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(4433);
  std::string host, port;
  EXPECT_TRUE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "4433");
  // Filled beforehand to prove that a failure clears both outputs. A length of 3 is too short for
  // an IPv6 address, so getnameinfo refuses it.
  host = port = "x";
  EXPECT_FALSE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&address), 3, host, port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, "");
}

// The parse result is not checked, so the texts passed in must be valid JSON.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// The rows pin which checks apply when. A disabled proxy may have an unknown type, but enabled
// authentication needs a user even then, while an empty password is accepted. The number 1 counts
// as enabled; a wrongly typed field makes the record invalid and also reads as disabled.
TEST(ProxySettingsTest, ReadAndValidity) {
  struct Case {
    const char* json;
    bool valid;
    bool enabled;
  } cases[] = {
      {R"({})", true, false},
      {R"({"settings":{"enabled":true,"type":"socks5","host":"p","port":"1080"}})", true, true},
      {R"({"settings":{"enabled":1,"type":"http","host":"p","port":"3128"}})", true, true},
      {R"({"settings":{"enabled":true,"type":"ftp","host":"p","port":"21"}})", false, true},
      {R"({"settings":{"enabled":true,"type":"http","host":"","port":"1"}})", false, true},
      {R"({"settings":{"enabled":true,"type":"http","host":"p"}})", false, true},
      {R"({"settings":{"enabled":false,"type":"ftp"}})", true, false},
      {R"({"settings":{"enabled":false},"auth":{"enabled":true,"user":"","passwd":"x"}})", false, false},
      {R"({"settings":{"enabled":false},"auth":{"enabled":true,"user":"u","passwd":""}})", true, false},
      // A text "enabled" is a malformed record, not an exception.
      {R"({"settings":{"enabled":"true","type":"http","host":"p","port":"1"}})", false, false},
      {R"({"settings":{"enabled":true,"type":{},"host":"p","port":"1"}})", false, false},
      {R"({"settings":[1]})", false, false},
  };
  for (const auto& c : cases) {
    ProxySettings settings(Parse(c.json));
    EXPECT_EQ(settings.IsValid(), c.valid) << c.json;
    EXPECT_EQ(settings.enabled, c.enabled) << c.json;
  }
  ProxySettings full(Parse(
      R"({"settings":{"enabled":true,"type":"socks4","host":"h","port":"1080","dns":false},)"
      R"("auth":{"enabled":true,"user":"u","passwd":"p"}})"));
  EXPECT_EQ(full.type, "socks4");
  EXPECT_EQ(full.host, "h");
  EXPECT_EQ(full.port, "1080");
  EXPECT_FALSE(full.dns);
  EXPECT_TRUE(full.authEnabled);
  EXPECT_EQ(full.user, "u");
  EXPECT_EQ(full.passwd, "p");
  // Without a "dns" member the setting defaults to true, so the false above must have come from
  // the record.
  EXPECT_TRUE(ProxySettings(Parse(R"({"settings":{"enabled":false}})")).dns);
}

}  // namespace
}  // namespace nexalis::Net
