// Proxy replies as the TCP connector reads them: a loopback proxy answers
// the connector's handshake with the input's bytes and a marker, then ends
// its side of the stream. The first byte picks the proxy type (bits 0-1:
// HTTP, SOCKS4, SOCKS5, SOCKS5) and whether authentication is configured
// (bit 2); the rest is the reply, which the marker follows.
//
// A handshake succeeds exactly when the bytes form a success reply of that
// protocol: SOCKS4 reply code 90, SOCKS5 version 5 and reply code 0 (after
// the method choice and, when asked for, an accepted authentication), HTTP
// status 2xx. After a success the socket delivers every byte behind the
// reply: the connector took nothing of the tunnelled stream. Each handshake
// ends without waiting out the reply time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/net/TCPConnector.h"

namespace {

using nexalis::Net::TCPConnector;

constexpr char kMarker[] = "<tunnel-marker>";
constexpr int64_t kReplyTimeoutMs = 60000;  // far beyond any run; reaching it is a hang
constexpr size_t kMaxInput = 16384;         // well inside the loopback socket buffers
constexpr size_t kMaxHttpHead = 4096;       // a head this short must always be read

enum class Type { kHttp, kSocks4, kSocks5 };

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

int Listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("no loopback listener");
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The length of the SOCKS5 exchange's replies when they form a success, else 0.
size_t Socks5SuccessLength(const std::string& r) {
  auto at = [&r](size_t i) { return i < r.size() ? static_cast<uint8_t>(r[i]) : -1; };
  if (at(0) != 5 || (at(1) != 0 && at(1) != 2)) return 0;
  size_t pos = 2;
  if (at(1) == 2) {  // RFC 1929 status: version byte, then 0 for success
    if (at(pos + 1) != 0) return 0;
    pos += 2;
  }
  if (at(pos) != 5 || at(pos + 1) != 0) return 0;
  size_t end = 0;
  switch (at(pos + 3)) {
    case 1: end = pos + 4 + 4 + 2; break;
    case 4: end = pos + 4 + 16 + 2; break;
    case 3:
      if (at(pos + 4) < 0) return 0;
      end = pos + 5 + static_cast<size_t>(at(pos + 4)) + 2;
      break;
    default: return 0;
  }
  return end <= r.size() ? end : 0;
}

// Checks one handshake's outcome against the reply bytes; returns the length
// of the reply the connector must have consumed when it succeeded.
size_t CheckOutcome(Type type, const std::string& r, bool accepted) {
  switch (type) {
    case Type::kSocks4: {
      const bool success = r.size() >= 8 && static_cast<uint8_t>(r[1]) == 0x5A;
      if (accepted != success) Fail("SOCKS4 outcome does not match the reply code");
      return 8;
    }
    case Type::kSocks5: {
      const size_t length = Socks5SuccessLength(r);
      if (accepted != (length != 0)) Fail("SOCKS5 outcome does not match the replies");
      return length;
    }
    case Type::kHttp: {
      const size_t blank = r.find("\r\n\r\n");
      const size_t head = blank == std::string::npos ? 0 : blank + 4;
      const std::string line = r.substr(0, r.find("\r\n"));
      const size_t space = line.find(' ');
      const bool status2xx = space != std::string::npos && space + 1 < line.size() && line[space + 1] == '2';
      if (accepted && (head == 0 || !status2xx)) Fail("HTTP reply accepted without a 2xx status line and head");
      const bool plain200 = line.compare(0, 5, "HTTP/") == 0 && space != std::string::npos &&
                            line.compare(space, 5, " 200 ") == 0;
      if (!accepted && head != 0 && head <= kMaxHttpHead && plain200) Fail("HTTP 200 reply refused");
      return head;
    }
  }
  return 0;
}

struct Result {
  std::mutex mutex;
  bool called = false;
  int fd = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The connector's log lines cost more than the handshake they report.
  static const bool quiet = [] {
    nexalis::Core::Logging::SetLevel(0, 0);
    return true;
  }();
  (void)quiet;
  static int port = 0;
  static const int listener = Listener(port);
  if (size < 1 || size > kMaxInput) return 0;

  static const char* const kTypes[] = {"http", "socks4", "socks5"};
  const Type type = static_cast<Type>((data[0] & 0x3) % 3);
  const bool auth = (data[0] & 0x4) != 0;
  // The proxy's whole stream: a reply shorter than its protocol's takes the
  // marker's bytes as its own, as a real connection would.
  const std::string stream = std::string(reinterpret_cast<const char*>(data) + 1, size - 1) + kMarker;

  TCPConnector::Options options;
  options.proxySettings = std::string(R"({"enabled":true,"type":")") + kTypes[static_cast<int>(type)] +
                          R"(","host":"127.0.0.1","port":")" + std::to_string(port) + R"("})";
  options.proxyAuth = auth ? R"({"enabled":true,"user":"user","passwd":"pass"})" : "";
  options.connectTimeoutMs = kReplyTimeoutMs;
  options.proxyReplyTimeoutMs = kReplyTimeoutMs;
  options.deadLinkMs = 0;
  auto connector = TCPConnector::Create(TCPConnector::ProxyIfEnabled, options);
  Result result;
  const int64_t start = nexalis::Core::Tools::SteadyTime();
  if (!connector->Connect("target.example", "443", [&result](int fd, const std::string&) {
        std::lock_guard<std::mutex> lock(result.mutex);
        result.called = true;
        result.fd = fd;
      })) {
    Fail("no worker started");
  }
  // libFuzzer's time-out alarm interrupts blocking calls of this thread.
  int proxy = -1;
  do {
    proxy = accept(listener, nullptr, nullptr);
  } while (proxy < 0 && errno == EINTR);
  if (proxy < 0) Fail("the connector never reached the proxy");
  if (!WriteAll(proxy, stream)) Fail("could not write the reply");
  shutdown(proxy, SHUT_WR);
  connector->Terminate();
  if (nexalis::Core::Tools::SteadyTime() - start >= kReplyTimeoutMs) Fail("the handshake waited out its time limit");

  std::lock_guard<std::mutex> lock(result.mutex);
  if (!result.called) Fail("no result reported");
  const bool accepted = result.fd >= 0;
  const size_t consumed = CheckOutcome(type, stream, accepted);
  if (accepted) {
    const std::string rest = ReadToEnd(result.fd);
    if (rest != stream.substr(consumed)) Fail("the tunnelled stream lost or gained bytes");
    close(result.fd);
  }
  close(proxy);
  return 0;
}
