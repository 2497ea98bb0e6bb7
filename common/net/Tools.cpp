/*
 * Wraps the system's socket, resolver and thread calls for callers that hold a plain descriptor.
 * The helpers keep no state between calls and never close a descriptor, so ownership stays with
 * the caller. Failures that end a helper come back as false or an empty pointer, while StartThread
 * lets the exception through. Order matters for one pair: SetSocketDeadLinkTimeout lowers the
 * probe times that SetSocketKeepAlive sets, so calling them the other way round would overwrite
 * the lowered values.
 */
#include "common/net/Tools.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace nexalis::Net::Tools {

namespace {
// Reads errno, so it must run straight after the failing call, before another call can change it.
int WireErrno() { return Compat::ToWire(errno); }
}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The bracket form counts only when "]:" follows directly. In "[::1]:8080" the ']' is at 4, so
    // host is the 3 characters from 1 and port starts at 6.
    if (close != std::string::npos && text.compare(close, 2, "]:") == 0) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      return true;
    }
  }
  // Splits at the first ':', so an IPv6 address needs brackets: a bare "::1" gives an empty host
  // and the port ":1".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return true;
}

std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port) {
  NX_LOGGER(0);
  addrinfo hints {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  addrinfo* result = nullptr;
  // An empty host is passed as null, which together with AI_PASSIVE yields the wildcard address
  // for listening.
  const int code = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &result);
  if (code != 0 || result == nullptr) {
    logger.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), code);
    return {};
  }
  return std::shared_ptr<addrinfo>(result, freeaddrinfo);
}

bool SetSocketTimeouts(int descriptor, int ms) {
  NX_LOGGER(0);
  timeval tv {};
  tv.tv_sec = ms / 1000;
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us. With 0 ms both fields
  // are zero, which the system takes as no time-out.
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    logger.Error("setsockopt(SO_RCVTIMEO) failed: %d\n", WireErrno());
    return false;
  }
  if (setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    logger.Error("setsockopt(SO_SNDTIMEO) failed: %d\n", WireErrno());
    return false;
  }
  return true;
}

bool SetSocketBlocking(int descriptor, bool blocking) {
  NX_LOGGER(0);
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags != -1) {
    // Changes only O_NONBLOCK in the flags just read, so the other status flags survive.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(descriptor, F_SETFL, flags) == 0) return true;
  }
  logger.Error("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
  return false;
}

bool SetSocketKeepAlive(int descriptor, int idleMs, int intervalMs) {
  NX_LOGGER(0);
  if (descriptor < 0) return false;
  int on = 1;
  int result = setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  if (result != 0) {
    logger.Error("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", result);
    return false;
  }
  // The TCP options take whole seconds, so 10000 ms becomes 10. From here on a refused option does
  // not change the result: keep-alive itself is already on.
  int idle = idleMs / 1000;
  result = setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  if (result != 0) logger.Error("setsockopt(IPPROTO_TCP, TCP_KEEPALIVE): %d", result);
  int count = kKeepAliveProbes;
  setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  int interval = intervalMs / 1000;
  result = setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  if (result != 0) logger.Error("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): %d", result);
  return true;
}

bool SetSocketUserTimeout(int descriptor, int) {
  NX_LOGGER(0);
  // F_GETFD changes nothing and fails on a closed descriptor, which makes it a cheap check that
  // the number is open.
  if (descriptor < 0 || fcntl(descriptor, F_GETFD) == -1) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_CONNECTIONTIMEOUT): %d", -1);
    return false;
  }
  return true;
}

bool SetSocketDeadLinkTimeout(int descriptor, int ms) {
  NX_LOGGER(0);
  // Comes before the descriptor check, so a switched-off bound succeeds even for kNoSocket.
  if (ms <= 0) return true;
  if (descriptor < 0) return false;
#ifdef TCP_USER_TIMEOUT
  const unsigned int timeout = static_cast<unsigned int>(ms);
  if (setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout)) != 0) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT): %d", WireErrno());
    return false;
  }
  // 6000 ms gives 3 s; 500 ms would give 0 and is raised to 1.
  const int latest = std::max(1, ms / 2 / 1000);  // seconds, the options' unit
  for (const int option : {TCP_KEEPIDLE, TCP_KEEPINTVL}) {
    int seconds = 0;
    socklen_t length = sizeof(seconds);
    // A value already low enough is kept, so the bound never lengthens a shorter probe time. If
    // reading fails, the option is set anyway.
    if (getsockopt(descriptor, IPPROTO_TCP, option, &seconds, &length) == 0 && seconds <= latest) continue;
    if (setsockopt(descriptor, IPPROTO_TCP, option, &latest, sizeof(latest)) != 0) {
      logger.Error("setsockopt(IPPROTO_TCP, %s): %d", option == TCP_KEEPIDLE ? "TCP_KEEPIDLE" : "TCP_KEEPINTVL",
                   WireErrno());
      return false;
    }
  }
  return true;
#else
  logger.Error("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT): not supported");
  return false;
#endif
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port) {
  NX_LOGGER(0);
  char hostText[kHostTextBytes] = {};
  char serviceText[kServiceTextBytes] = {};
  // The numeric flags keep this from doing a name or service lookup, which could block.
  const int code = getnameinfo(address, length, hostText, sizeof(hostText), serviceText, sizeof(serviceText),
                               NI_NUMERICHOST | NI_NUMERICSERV);
  if (code != 0) {
    logger.Error("getnameinfo() failed: %s", gai_strerror(code));
    host.clear();
    port.clear();
    return false;
  }
  host = hostText;
  port = serviceText;
  return true;
}

// The caller must join or detach the returned thread before it is destroyed, or std::terminate
// runs.
std::thread StartThread(std::function<void()> task) { return std::thread(std::move(task)); }

}  // namespace nexalis::Net::Tools
