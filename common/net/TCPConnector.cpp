/*
 * Dials a list of TCP endpoints on a worker thread, directly or through a SOCKS4, SOCKS5 or HTTP
 * proxy, and hands the connected descriptor to a callback. Connect starts the worker, which takes
 * endpoints from a shared Dial until one connects or none is left. DoConnect opens the socket to
 * the peer or to the proxy, and in the second case DoConnectViaProxy then asks the proxy for a
 * tunnel over it. Prefer changes the order while the worker runs and interrupts a direct connect
 * through a pipe. Terminate waits for the latest worker, and the destructor calls it.
 */
#include "common/net/TCPConnector.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nexalis::Net {

namespace {

// SOCKS4 request: ver(1)=0x04 cmd(1)=0x01 port(2, BE) ipv4(4, BE; 0.0.0.1 for
// a name) userid(n) 0x00 [name(m) 0x00 when the proxy resolves].
constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks4Connect = 0x01;
constexpr uint8_t kSocks4Granted = 90;  // reply: vn(1)=0 cd(1) port(2) ip(4)
constexpr size_t kSocks4ReplyBytes = 8;
// SOCKS5 (RFC 1928): offer ver(1)=5 n(1)=1 method(1); choice ver(1) method(1);
// RFC 1929 auth 0x01 ulen(1) user plen(1) pass, reply ver(1) status(1)=0;
// request ver(1)=5 cmd(1)=1 rsv(1)=0 atyp(1) addr port(2, BE); reply
// ver(1) rep(1) rsv(1) atyp(1) addr(4 | 1+len | 16) port(2).
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks5NoAuth = 0x00;
constexpr uint8_t kSocks5UserPass = 0x02;
constexpr uint8_t kSocks5AuthVersion = 0x01;
constexpr uint8_t kSocks5Connect = 0x01;
constexpr uint8_t kSocks5IPv4 = 0x01;
constexpr uint8_t kSocks5Name = 0x03;
constexpr uint8_t kSocks5IPv6 = 0x04;
constexpr size_t kSocks5MaxField = 255;  // bytes of a user, password or name
// IsSafeHost enforces this, so a host length also fits the one-byte length field of a SOCKS5 name.
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxHttpReplyBytes = 8192;  // status line and headers

// Settings may hold a flag as a boolean, a number or a string. Of strings only the exact text
// "true" counts, so "1" and "True" are false, as is a missing (null) value.
bool SafeBool(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  if (value.isString()) return value.asString() == "true";
  return false;
}

// Gives an empty string for a missing key, an array or an object. Numbers are turned into text, so
// a port stored as 1080 reads the same as one stored as "1080".
std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return (value.isString() || value.isNumeric() || value.isBool()) ? value.asString() : std::string();
}

// Host texts that may go into a proxy request.
bool IsSafeHost(const std::string& host) {
  // Blanks, line ends and NUL bytes are refused because they would end a field early in the HTTP
  // request line or the SOCKS4 request. The colon is let through for IPv6 literals.
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  }
  return true;
}

// Returns 0 for a text that is not a port from 1 to 65535, so callers test for 0. The limit of
// five characters keeps the sum at 99999 or below, which cannot overflow: "443" gives 443, "70000"
// and "80a" give 0.
int ParsePort(const std::string& port) {
  if (port.empty() || port.size() > 5) return 0;
  int value = 0;
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// kClosed stands for socket and poll errors as well as for an orderly close by the peer.
enum class Reply { kOk, kClosed, kTimedOut };

// Reads exactly `size` bytes before the monotonic deadline.
Reply RecvExact(int fd, uint8_t* buffer, size_t size, int64_t deadline) {
  size_t got = 0;
  while (got < size) {
    // The remaining time is measured anew on each pass, so interruptions and replies that trickle
    // in do not extend the total wait.
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) return Reply::kTimedOut;
    pollfd p {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Reply::kClosed;
    // Not yet reported as a timeout: the check at the top of the loop decides by the clock.
    if (ready == 0) continue;
    // The descriptor is in blocking mode here, and poll can report data that is then not there.
    // MSG_DONTWAIT keeps such a case from blocking past the deadline; it comes back as EAGAIN and
    // is polled again.
    const ssize_t n = recv(fd, buffer + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Reply::kClosed;
    got += static_cast<size_t>(n);
  }
  return Reply::kOk;
}

// Must be owned by a shared_ptr, because Connect calls shared_from_this. Each worker holds a
// reference, so the object outlives its callers' pointers for as long as a worker runs, and the
// last reference may be dropped on the worker's own thread.
class TCPConnectorImpl : public TCPConnector, public std::enable_shared_from_this<TCPConnectorImpl> {
 public:
  TCPConnectorImpl(Proxy proxy, const Options& options);
  ~TCPConnectorImpl() override { Terminate(); }

  bool Connect(const std::string& host, const std::string& port, OnConnect onConnect) override;
  bool Connect(const Endpoints& endpoints, OnConnect onConnect) override;
  bool Prefer(const std::string& host, const std::string& port) override;
  void Terminate() override;

 private:
  using Endpoint = std::pair<std::string, std::string>;
  // What a worker has yet to dial, shared with Prefer.
  struct Dial {
    Dial() {
      // Both ends are non-blocking: GivesWay reads until the pipe is empty, and Prefer must not
      // hang on a full one. Without a pipe Prefer still reorders the endpoints, but the change
      // waits until the current attempt ends.
      if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = Tools::kNoSocket;
    }
    ~Dial() {
      for (int fd : wake) {
        if (fd != Tools::kNoSocket) close(fd);
      }
    }
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;
    // The next endpoint to dial, the preferred one first; false when none
    // is left.
    bool Next(Endpoint& next);
    // Whether the dial of `current` gives way (an endpoint was preferred
    // since it began); empties the wake pipe.
    bool GivesWay();

    // Guards left, current, preferred and running, which the worker and callers of Prefer both
    // use.
    std::mutex mutex;
    Endpoints left;             // yet to dial, in order
    Endpoint current;           // dialled now
    // Also stays in `left` until Next takes it, so a later Prefer can replace it without losing
    // the endpoint.
    std::optional<Endpoint> preferred;
    // Becomes false once a connection is made or the list is used up; from then on Prefer refuses.
    bool running = true;
    int wake[2] = {Tools::kNoSocket, Tools::kNoSocket};  // written by Prefer
  };

  void Worker(const std::shared_ptr<Dial>& dial, OnConnect onConnect);
  // `dial`: the worker's, whose Prefer ends a connect in progress; null:
  // none can.
  int DoConnect(const std::string& host, const std::string& port, std::string& localPort, int& error,
                Dial* dial = nullptr);
  bool DoConnectViaProxy(int fd, const std::string& host, const std::string& port);
  bool InitSOCKS4(int fd, const std::string& host, int port, const std::string& description);
  bool InitSOCKS5(int fd, const std::string& host, int port, const std::string& description);
  bool InitHTTP(int fd, const std::string& host, int port, const std::string& description);
  bool ResolveIPv4(const std::string& host, const std::string& port, const std::string& description,
                   in_addr& address);
  bool ReadReply(int fd, uint8_t* buffer, size_t size, int64_t deadline, const char* kind);

  const Proxy proxy_;
  const Options options_;
  // Parsed from options_.proxySettings; a null value when that text is empty, malformed or not an
  // object.
  Json::Value settings_;
  Json::Value auth_;
  bool proxyEnabled_ = false;
  bool authEnabled_ = false;
  // Guards worker_ and dial_. It is not held while a Dial's mutex is taken or while a thread is
  // joined.
  std::mutex workerMutex_;
  std::thread worker_;
  std::shared_ptr<Dial> dial_;  // the most recent worker's
};

bool TCPConnectorImpl::Dial::Next(Endpoint& next) {
  std::lock_guard<std::mutex> lock(mutex);
  if (preferred) {
    next = *preferred;
    preferred.reset();
    // Removes each entry equal to the preferred one, so duplicates of it are not dialled again
    // later.
    left.erase(std::remove(left.begin(), left.end(), next), left.end());
  } else if (left.empty()) {
    running = false;
    return false;
  } else {
    next = left.front();
    left.pop_front();
  }
  current = next;
  return true;
}

bool TCPConnectorImpl::Dial::GivesWay() {
  char bytes[16];
  // Empty the pipe before looking at `preferred`. Prefer sets the endpoint first and writes its
  // byte afterwards, so a request that comes after the check below leaves a new byte and wakes
  // poll again. In the reverse order that byte could be swallowed and the request overlooked.
  while (read(wake[0], bytes, sizeof(bytes)) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex);
  // A byte can be left over from a request that Next has already served; then nothing is preferred
  // and the connect goes on.
  if (!preferred || *preferred == current) return false;
  // The endpoint given up is tried again after the others.
  left.push_back(current);
  return true;
}

TCPConnectorImpl::TCPConnectorImpl(Proxy proxy, const Options& options) : proxy_(proxy), options_(options) {
  auto parse = [](const std::string& text, Json::Value& out) {
    if (!text.empty() && Settings::JsonText::Parse(text, out) && out.isObject()) return true;
    out = Json::Value();
    return false;
  };
  if (parse(options.proxySettings, settings_)) {
    // The type "none" switches the proxy off even when "enabled" is set. An unknown type keeps it
    // on, and DoConnectViaProxy then fails for each endpoint.
    proxyEnabled_ = SafeBool(settings_["enabled"]) && Text(settings_, "type") != "none";
  }
  if (parse(options.proxyAuth, auth_)) authEnabled_ = SafeBool(auth_["enabled"]);
}

bool TCPConnectorImpl::Connect(const std::string& host, const std::string& port, OnConnect onConnect) {
  return Connect(Endpoints {{host, port}}, std::move(onConnect));
}

// Returns true once the worker is running, not once a connection exists. The result comes through
// onConnect on the worker's thread, possibly before this method has returned.
bool TCPConnectorImpl::Connect(const Endpoints& endpoints, OnConnect onConnect) {
  NX_LOGGER(0);
  if (endpoints.empty()) {
    logger.Error("Bad arguments: no endpoints");
    return false;
  }
  if (!onConnect) {
    logger.Error("Bad arguments: no callback");
    return false;
  }
  // Shared with the thread: Signal may still be inside the semaphore when
  // Wait returns here.
  auto started = std::make_shared<Core::Semaphore>();
  auto self = shared_from_this();
  auto dial = std::make_shared<Dial>();
  // Filled without the lock because no other thread knows this Dial until the worker starts.
  dial->left = endpoints;
  auto task = [self, started, dial, onConnect]() mutable {
    auto keep = self;
    started->Signal();
    keep->Worker(dial, std::move(onConnect));
  };
  std::thread thread;
  try {
    thread = options_.startThread ? options_.startThread(task) : Tools::StartThread(task);
  } catch (const std::exception& e) {
    logger.Error("Unable to start a worker for '[%s]:%s': %s", endpoints.front().first.c_str(),
                 endpoints.front().second.c_str(), e.what());
  }
  // Covers both a failed start, where the exception left `thread` empty, and a startThread option
  // that gave back no running thread. An earlier worker and its Dial stay in place.
  if (!thread.joinable()) return false;
  started->Wait();
  std::lock_guard<std::mutex> lock(workerMutex_);
  // Assigning to a std::thread that is still joinable would end the process, so the old handle
  // must be given up first.
  if (worker_.joinable()) worker_.detach();  // an earlier worker finishes on its own
  worker_ = std::move(thread);
  dial_ = dial;
  return true;
}

// Moves an endpoint of the running list to the front. False when there is no worker, it has
// finished, or the endpoint is neither being dialled nor still waiting, for instance because it
// has already failed.
bool TCPConnectorImpl::Prefer(const std::string& host, const std::string& port) {
  NX_LOGGER(0);
  std::shared_ptr<Dial> dial;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    // The copied pointer keeps the Dial and its pipe open until the write below is done, even if
    // the worker ends or Connect replaces dial_ meanwhile.
    dial = dial_;
  }
  if (!dial) return false;
  const Endpoint endpoint {host, port};
  {
    std::lock_guard<std::mutex> lock(dial->mutex);
    if (!dial->running) return false;
    if (dial->current == endpoint) return true;
    if (std::find(dial->left.begin(), dial->left.end(), endpoint) == dial->left.end()) return false;
    dial->preferred = endpoint;
  }
  logger.Info("'[%s]:%s' answers: dialled next", host.c_str(), port.c_str());
  const char byte = 1;
  // EAGAIN means the pipe is full, so unread bytes are there to wake the worker anyway.
  if (dial->wake[1] != Tools::kNoSocket && write(dial->wake[1], &byte, 1) < 0 && errno != EAGAIN) {
    logger.Error("Failed to wake the worker: %d", Compat::ToWire(errno));
  }
  return true;
}

// Does not cut an attempt short: the join lasts until the latest worker has gone through its
// endpoints and its callback has returned. Calling it again is harmless, as worker_ is then empty.
void TCPConnectorImpl::Terminate() {
  NX_LOGGER(0);
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    // Taken out under the lock but joined outside it, so Connect and Prefer are not held up for
    // the length of the join.
    thread = std::move(worker_);
  }
  if (thread.joinable()) {
    // Happens when the callback calls Terminate, or when the worker drops the last reference and
    // so runs the destructor. A thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  logger.Debug("Terminated.");
}

// Calls onConnect once, after the loop, with a connected descriptor that the callback then owns,
// or with kNoSocket when each endpoint failed.
void TCPConnectorImpl::Worker(const std::shared_ptr<Dial>& dial, OnConnect onConnect) {
  NX_LOGGER(0);
  int fd = Tools::kNoSocket;
  std::string description;
  std::string localPort;
  const std::string type = Text(settings_, "type");
  const std::string proxyHost = Text(settings_, "host");
  const std::string proxyPort = Text(settings_, "port");
  Endpoint next;
  while (dial->Next(next)) {
    const auto [host, port] = next;
    description = "[" + host + "]:" + port;
    Core::Tools::SetThreadName(("c:" + description).c_str());

    // Stays true only where the direct attempt is skipped, that is, for a proxy-only mode with the
    // proxy enabled. With the proxy disabled, each mode dials directly. After a direct failure the
    // proxy is tried just for DirectThenProxy.
    bool viaProxy = true;
    if (proxy_ == DirectThenProxy || proxy_ == DirectOnly || !proxyEnabled_) {
      logger.Info("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
      int error = 0;
      fd = DoConnect(host, port, localPort, error, dial.get());
      if (fd != Tools::kNoSocket) {
        viaProxy = false;
      } else {
        logger.Error("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), error);
        viaProxy = proxyEnabled_ && proxy_ == DirectThenProxy;
      }
    }
    if (viaProxy) {
      logger.Info("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxyHost.c_str(), proxyPort.c_str());
      int error = 0;
      // No Dial is passed, so Prefer does not interrupt a connect to the proxy; the request is
      // served by the following Next.
      fd = DoConnect(proxyHost, proxyPort, localPort, error);
      if (fd == Tools::kNoSocket) {
        logger.Error("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxyHost.c_str(),
                     proxyPort.c_str(), error);
      } else if (!DoConnectViaProxy(fd, host, port)) {
        // The Init methods leave the descriptor open on failure, so it is closed here. Resetting
        // fd keeps the closed number from being taken for a connection below.
        close(fd);
        fd = Tools::kNoSocket;
        logger.Warning("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(), port.c_str(),
                       type.c_str(), proxyHost.c_str(), proxyPort.c_str());
      }
    }
    if (fd != Tools::kNoSocket) {
      logger.Info("Connected to '%s' from local port %s.", description.c_str(), localPort.c_str());
      std::lock_guard<std::mutex> lock(dial->mutex);
      // From here Prefer returns false, as there is nothing left to reorder.
      dial->running = false;
      break;
    }
    std::lock_guard<std::mutex> lock(dial->mutex);
    if (!dial->left.empty() || dial->preferred) logger.Info("Going to retry another ep...");
  }
  // Host "a.example", port 443 and local port 51000 give "[a.example]:443:51000". DoConnect clears
  // localPort at its start, so a port from an earlier endpoint does not get in.
  if (!localPort.empty()) description += ":" + localPort;
  onConnect(fd, description);
}

// Returns a blocking, connected descriptor that the caller must close, or kNoSocket. After a
// failed name lookup `error` is still 0, so 0 does not mean success; the return value decides.
int TCPConnectorImpl::DoConnect(const std::string& host, const std::string& port, std::string& localPort,
                                int& error, Dial* dial) {
  NX_LOGGER(0);
  const std::string description = "[" + host + "]:" + port;
  localPort.clear();
  error = 0;
  auto address = Tools::GetAddrInfoPtr(host, port);
  if (!address) {
    logger.Error("Failed to resolve address of remote peer '%s'", description.c_str());
    return Tools::kNoSocket;
  }
  const int fd = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    error = Compat::ToWire(errno);
    logger.Error("Failed to create socket: %d", error);
    return Tools::kNoSocket;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  // Non-blocking connect bounded by poll: the attempt ends at the deadline
  // without another thread touching the descriptor.
  bool timedOut = false;
  bool gaveWay = false;
  int result = -1;
  if (Tools::SetSocketBlocking(fd, false)) {
    result = connect(fd, address->ai_addr, address->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      // One deadline for the whole attempt; wake-ups and interrupted polls do not restart it.
      const int64_t deadline = Core::Tools::SteadyTime() + options_.connectTimeoutMs;
      const int wake = dial != nullptr ? dial->wake[0] : Tools::kNoSocket;
      for (;;) {
        const int64_t left = deadline - Core::Tools::SteadyTime();
        if (left <= 0) {
          timedOut = true;
          break;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = poll(p, wake != Tools::kNoSocket ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // When the socket and the pipe are ready together, the socket's result wins, so a finished
        // connect is not thrown away. Getting here means the pipe was polled, hence `dial` is not
        // null.
        if (ready > 0 && p[0].revents == 0) {
          // Only the wake pipe: another endpoint answers.
          if (dial->GivesWay()) {
            gaveWay = true;
            break;
          }
          continue;
        }
        if (ready == 0) continue;
        // poll reports the socket ready for a refused connect as well as for a successful one;
        // SO_ERROR tells them apart. If poll itself failed, getsockopt is skipped and poll's errno
        // is used.
        int soError = 0;
        socklen_t length = sizeof(soError);
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
        // Put back into errno so that the error report below reads one place, whether connect
        // failed at once or later.
        errno = soError;
        result = soError == 0 ? 0 : -1;
        break;
      }
    }
  }
  if (gaveWay) {
    logger.Info("Connecting to '%s' gives way to an endpoint that answers", description.c_str());
    error = Compat::kETIMEDOUT;
  } else if (timedOut) {
    logger.Error("Timed out connecting to '%s' using TCP", description.c_str());
    error = Compat::kETIMEDOUT;
  } else if (result != 0) {
    error = Compat::ToWire(errno);
    logger.Error("Failed to connect to '%s' using TCP: %d", description.c_str(), error);
  }
  // Back to blocking mode, which SendAll relies on: it treats EAGAIN as a failure.
  if (gaveWay || timedOut || result != 0 || !Tools::SetSocketBlocking(fd, true)) {
    close(fd);
    return Tools::kNoSocket;
  }

  int on = 1;
  // Failing to set an option or to read the local address is logged but does not give up the
  // connection; at worst localPort stays empty.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", Compat::ToWire(errno));
  }
  Tools::SetSocketKeepAlive(fd, kKeepAliveIdle, kKeepAliveInterval);
  Tools::SetSocketUserTimeout(fd, kUserTimeout);
  Tools::SetSocketDeadLinkTimeout(fd, options_.deadLinkMs);

  sockaddr_storage local {};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    logger.Error("getsockname() failed: %d", Compat::ToWire(errno));
  } else {
    std::string localHost;
    Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), length, localHost, localPort);
  }
  return fd;
}

// Wraps RecvExact for the handshakes and logs why a read failed. Callers pass the same deadline to
// each read, so it limits the handshake as a whole rather than each step.
bool TCPConnectorImpl::ReadReply(int fd, uint8_t* buffer, size_t size, int64_t deadline, const char* kind) {
  NX_LOGGER(0);
  const Reply reply = RecvExact(fd, buffer, size, deadline);
  if (reply == Reply::kTimedOut) logger.Error("Timed out waiting for the %s proxy's reply", kind);
  if (reply == Reply::kClosed) logger.Error("The %s proxy closed the connection during the handshake", kind);
  return reply == Reply::kOk;
}

// For proxies told not to resolve names. Another address family is refused because the SOCKS
// requests have room for exactly four address bytes; they are already in network order and are
// copied as they are.
bool TCPConnectorImpl::ResolveIPv4(const std::string& host, const std::string& port,
                                   const std::string& description, in_addr& address) {
  NX_LOGGER(0);
  auto result = Tools::GetAddrInfoPtr(host, port);
  if (!result || result->ai_family != AF_INET) {
    logger.Error("Failed to resolve address of remote peer '%s'", description.c_str());
    return false;
  }
  address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  return true;
}

bool TCPConnectorImpl::DoConnectViaProxy(int fd, const std::string& host, const std::string& port) {
  NX_LOGGER(0);
  const std::string description = "[" + host + "]:" + port;
  const int portNumber = ParsePort(port);
  // Checked once here for all three protocols, which put the host into their requests without
  // further tests.
  if (!IsSafeHost(host) || portNumber == 0) {
    logger.Error("Refusing to send '%s' to the proxy: bad host or port", description.c_str());
    return false;
  }
  const std::string type = Text(settings_, "type");
  if (type == "socks4") return InitSOCKS4(fd, host, portNumber, description);
  if (type == "socks5") return InitSOCKS5(fd, host, portNumber, description);
  if (type == "http") return InitHTTP(fd, host, portNumber, description);
  return false;
}

bool TCPConnectorImpl::InitSOCKS4(int fd, const std::string& host, int port, const std::string& description) {
  NX_LOGGER(0);
  // Name resolution is left to the proxy unless the settings say otherwise.
  const bool dns = settings_.isMember("dns") ? SafeBool(settings_["dns"]) : true;
  in_addr address {};
  if (dns) {
    address.s_addr = htonl(1);  // 0.0.0.1: the proxy resolves the name (SOCKS4a)
  } else if (!ResolveIPv4(host, std::to_string(port), description, address)) {
    return false;
  }
  std::string request;
  request += static_cast<char>(kSocks4Version);
  request += static_cast<char>(kSocks4Connect);
  // High byte first: port 443 is sent as 0x01 0xbb.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  if (authEnabled_) request += Text(auth_, "user");
  // The user id's terminator is sent even without a user, since the proxy reads up to it.
  // Appending a char, not a C string, is what keeps the zero byte.
  request += '\0';
  if (dns) {
    request += host;
    request += '\0';
  }
  uint8_t reply[kSocks4ReplyBytes] = {};
  const int64_t deadline = Core::Tools::SteadyTime() + options_.proxyReplyTimeoutMs;
  const bool sent = SendAll(fd, request);
  if (sent && ReadReply(fd, reply, sizeof(reply), deadline, "SOCKS4") && reply[1] == kSocks4Granted) {
    logger.Debug("Connected via SOCKS4 proxy to '%s'.", description.c_str());
    return true;
  }
  // The buffer starts zeroed, so when no reply arrived the code is 0 and the general message is
  // logged.
  switch (reply[1]) {
    case 93: logger.Error("SOCKS4: request rejected because the client program and identd report different user-ids."); break;
    case 92: logger.Error("SOCKS4: request rejected because SOCKS server cannot connect to identd on the client."); break;
    case 91: logger.Error("SOCKS4: request rejected or failed."); break;
    default: logger.Error("SOCKS4: General Failure or Failed to connect destination server."); break;
  }
  return false;
}

bool TCPConnectorImpl::InitSOCKS5(int fd, const std::string& host, int port, const std::string& description) {
  NX_LOGGER(0);
  const bool dns = settings_.isMember("dns") ? SafeBool(settings_["dns"]) : true;
  // Covers the replies of all steps: method choice, authentication and the connect request.
  const int64_t deadline = Core::Tools::SteadyTime() + options_.proxyReplyTimeoutMs;
  const char* general = "SOCKS5: General Failure or Failed to connect destination server.";

  std::string offer {static_cast<char>(kSocks5Version), 1,
                     static_cast<char>(authEnabled_ ? kSocks5UserPass : kSocks5NoAuth)};
  uint8_t choice[2] = {};
  if (!SendAll(fd, offer) || !ReadReply(fd, choice, sizeof(choice), deadline, "SOCKS5")) return false;
  if (choice[0] != kSocks5Version || (choice[1] != kSocks5NoAuth && choice[1] != kSocks5UserPass)) {
    logger.Error("SOCKS5: the proxy accepted no offered authentication method (0x%02x).", choice[1]);
    return false;
  }
  if (choice[1] == kSocks5UserPass) {
    const std::string user = authEnabled_ ? Text(auth_, "user") : std::string();
    const std::string passwd = authEnabled_ ? Text(auth_, "passwd") : std::string();
    // Starts as a failure, since 0 is the status for success.
    uint8_t status[2] = {0xff, 0xff};
    // Each length is sent in one byte. A user of 300 bytes would be announced as 44 and the proxy
    // would misread the rest, so it is refused before anything is sent.
    bool ok = user.size() <= kSocks5MaxField && passwd.size() <= kSocks5MaxField;
    if (ok) {
      std::string request;
      request += static_cast<char>(kSocks5AuthVersion);
      request += static_cast<char>(user.size());
      request += user;
      request += static_cast<char>(passwd.size());
      request += passwd;
      ok = SendAll(fd, request) && ReadReply(fd, status, sizeof(status), deadline, "SOCKS5") && status[1] == 0;
    }
    if (!ok) {
      logger.Error("Unable to authenticate on SOCKS5 proxy server.");
      return false;
    }
  }

  // The braces build a string of exactly three bytes, including the zero reserved byte.
  std::string request {static_cast<char>(kSocks5Version), static_cast<char>(kSocks5Connect), 0};
  if (dns) {
    request += static_cast<char>(kSocks5Name);
    // Fits one byte because DoConnectViaProxy has limited the host to 255 bytes.
    request += static_cast<char>(host.size());
    request += host;
  } else {
    in_addr address {};
    if (!ResolveIPv4(host, std::to_string(port), description, address)) return false;
    request += static_cast<char>(kSocks5IPv4);
    request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  }
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (!SendAll(fd, request)) {
    logger.Error("%s", general);
    return false;
  }
  // The reply's length depends on the address type in its fourth byte, so these four bytes are
  // read first.
  uint8_t head[4] = {};
  if (!ReadReply(fd, head, sizeof(head), deadline, "SOCKS5")) {
    logger.Error("%s", general);
    return false;
  }
  if (head[0] != kSocks5Version || head[1] != 0) {
    static const char* const kReasons[] = {
        nullptr,
        "SOCKS5: general SOCKS server failure.",
        "SOCKS5: connection not allowed by ruleset.",
        "SOCKS5: Network unreachable.",
        "SOCKS5: Host unreachable.",
        "SOCKS5: Connection refused.",
        "SOCKS: TTL expired.",
        "SOCKS5: Command not supported.",
        "SOCKS5: Address type not supported.",
        "SOCKS5: to X'FF' unassigned.",
    };
    // The reply code names the reason whatever the version byte says.
    const bool known = head[1] >= 1 && head[1] <= 9;
    logger.Error("%s", known ? kReasons[head[1]] : general);
    return false;
  }
  // The rest of the reply: the bound address by its type, then the port.
  size_t rest = 0;
  if (head[3] == kSocks5IPv4) rest = 4 + 2;
  if (head[3] == kSocks5IPv6) rest = 16 + 2;
  if (head[3] == kSocks5Name) {
    uint8_t length = 0;
    if (!ReadReply(fd, &length, 1, deadline, "SOCKS5")) return false;
    rest = length + 2u;
  }
  std::vector<uint8_t> bound(rest);
  if (rest == 0 || !ReadReply(fd, bound.data(), rest, deadline, "SOCKS5")) {
    logger.Error("%s", general);
    return false;
  }
  logger.Debug("Connected via SOCKS5 proxy to '%s'.", description.c_str());
  return true;
}

bool TCPConnectorImpl::InitHTTP(int fd, const std::string& host, int port, const std::string& description) {
  NX_LOGGER(0);
  const bool dns = settings_.isMember("dns") ? SafeBool(settings_["dns"]) : true;
  std::string target = host;
  if (!dns) {
    in_addr address {};
    if (!ResolveIPv4(host, std::to_string(port), description, address)) return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    // With "dns" off the proxy sees the resolved IPv4 address in place of the name.
    target = text;
  }
  std::string request = "CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (authEnabled_) {
    const std::string credentials = Text(auth_, "user") + ":" + Text(auth_, "passwd");
    std::string encoded;
    Core::Tools::Base64::Encode(std::vector<unsigned char>(credentials.begin(), credentials.end()), encoded);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  const int64_t deadline = Core::Tools::SteadyTime() + options_.proxyReplyTimeoutMs;
  // The reply is read byte by byte up to the blank line, so no byte of the
  // tunnelled stream is taken from the socket.
  std::string reply;
  bool complete = SendAll(fd, request);
  // The size limit stops a proxy that never sends the blank line; the deadline stops one that
  // sends it too slowly.
  while (complete && reply.size() < kMaxHttpReplyBytes) {
    uint8_t byte = 0;
    if (!ReadReply(fd, &byte, 1, deadline, "http")) {
      complete = false;
      break;
    }
    reply += static_cast<char>(byte);
    if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  // The code follows the first blank of the status line; a blank in a later
  // header line would take that header's value for the status.
  const size_t blank = reply.find(' ');
  // For "HTTP/1.0 200 OK" the blank is at 8 and the code is compared from 9. Without a blank, find
  // gives npos, which is not below the line end, so the reply is refused. A reply that reaches the
  // size limit is refused too, as its end may not have been seen.
  if (complete && reply.size() < kMaxHttpReplyBytes && blank < reply.find("\r\n") &&
      reply.compare(blank + 1, 3, "200") == 0) {
    logger.Debug("Connected via HTTP proxy to '%s'.", description.c_str());
    return true;
  }
  logger.Error("Unable to connect via http proxy.");
  return false;
}

}  // namespace

// Reads the global proxy settings once, here; a connector keeps the values it was created with,
// and later changes reach only new ones.
TCPConnector::Ptr TCPConnector::Create(Proxy proxy) {
  Options options;
  options.proxySettings = Settings::Global::Get("proxy_settings", std::string(), true);
  options.proxyAuth = Settings::Global::Get("proxy_auth", std::string(), true);
  return Create(proxy, options);
}

TCPConnector::Ptr TCPConnector::Create(Proxy proxy, const Options& options) {
  // make_shared sets up the shared ownership that shared_from_this in Connect needs.
  return std::make_shared<TCPConnectorImpl>(proxy, options);
}

}  // namespace nexalis::Net
