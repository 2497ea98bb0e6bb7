#include "common/net/TCPAcceptor.h"

#include "common/core/Errno.h"
#include "common/core/LogBurst.h"
#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nexalis::Net {

namespace {

// State of one listening period, shared with its accept thread so that a
// relaunch never confuses the old thread with the new socket.
struct Listening {
  std::atomic<bool> stopping {false};
  Core::Semaphore wake;  // cuts a retry pause short
};

class TCPAcceptorImpl : public TCPAcceptor, public std::enable_shared_from_this<TCPAcceptorImpl> {
 public:
  explicit TCPAcceptorImpl(const Options& options)
      : options_(options),
        accepts_(0, Core::Logging::kInfo, "Net::TCPAcceptorImpl::Complete", "Connections",
                 Core::Logging::LogBurst::Options::Every(options.logSummaryMs)),
        crowded_(0, Core::Logging::kWarning, "Net::TCPAcceptorImpl::HandOver",
                 "Connections closed for too many in progress",
                 Core::Logging::LogBurst::Options::Every(options.logSummaryMs)),
        silent_(0, Core::Logging::kWarning, "Net::TCPAcceptorImpl::AwaitFirstBytes", "Clients that sent nothing",
                Core::Logging::LogBurst::Options::Every(options.logSummaryMs)) {}
  ~TCPAcceptorImpl() override { Terminate(); }

  bool Launch(OnAccept onAccept, const std::string& host, const std::string& port, bool reuse) override;
  void Terminate() override;
  std::string GetPort() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
  }

 private:
  void Worker(int fd, std::string name, std::shared_ptr<Listening> state);
  // Hands the client over on a thread of its own; false when the client was
  // closed instead (too many hand-overs, or no thread to be had).
  bool HandOver(int client, const std::string& address, const std::string& description);
  // Takes one of the address's hand-overs; false when it has them all.
  bool TakeAddressSlot(const std::string& address);
  void ReleaseAddressSlot(const std::string& address);
  // Whether the client sent something (or went away) within the first-bytes
  // limit; always true without one.
  // `address` is the client's address or admit key.
  bool AwaitFirstBytes(int fd, const std::string& address, const std::string& description);
  // `address` is the client's address or admit key.
  void Complete(int fd, const std::string& address, const std::string& description);
  std::thread StartThread(std::function<void()> task) {
    return options_.startThread ? options_.startThread(std::move(task)) : Tools::StartThread(std::move(task));
  }

  const Options options_;
  // The lines every client of an address (or key) may make, each kind
  // logged for its first client, then counted.
  Core::Logging::LogBurst accepts_;  // "Connection from"
  Core::Logging::LogBurst crowded_;  // closed for the address's hand-overs
  Core::Logging::LogBurst silent_;   // closed for sending nothing in time
  std::atomic<size_t> handOvers_ {0};  // hand-overs running
  std::mutex addressMutex_;
  std::map<std::string, size_t> addressHandOvers_;  // hand-overs running per client address
  mutable std::mutex mutex_;
  OnAccept onAccept_;
  int fd_ = Tools::kNoSocket;
  std::string port_;
  std::thread thread_;
  std::shared_ptr<Listening> state_;
};

bool TCPAcceptorImpl::Launch(OnAccept onAccept, const std::string& host, const std::string& port, bool reuse) {
  NX_LOGGER(0);
  bool listening = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listening = fd_ != Tools::kNoSocket;
  }
  if (listening) Terminate();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onAccept_ = std::move(onAccept);
  }
  auto address = Tools::GetAddrInfoPtr(host, port);
  if (!address) {
    Terminate();
    return false;
  }
  const int fd = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    logger.Error("socket() error: %d", Compat::ToWire(errno));
    Terminate();
    return false;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (address->ai_family == AF_INET6) {
    // An IPv6 listener takes IPv6 only, so that it can share its port with
    // the IPv4 listener of the same owner (Linux refuses the second bind of a
    // dual-stack socket).
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  if (reuse) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      logger.Error("setsockopt(SO_REUSEADDR): %d", Compat::ToWire(errno));
    }
    if (options_.sharePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      logger.Error("setsockopt(SO_REUSEPORT): %d", Compat::ToWire(errno));
    }
  }
  bool ok = true;
  if (bind(fd, address->ai_addr, address->ai_addrlen) < 0) {
    logger.Error("bind(): %d", Compat::ToWire(errno));
    ok = false;
  } else if (listen(fd, kBacklog) < 0) {
    logger.Error("listen(): %d", Compat::ToWire(errno));
    ok = false;
  }
  if (!ok) {
    close(fd);
    Terminate();
    return false;
  }
  sockaddr_storage bound {};
  socklen_t length = sizeof(bound);
  std::string boundHost, boundPort;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&bound), length, boundHost, boundPort);
  }

  auto state = std::make_shared<Listening>();
  auto started = std::make_shared<Core::Semaphore>();
  auto self = shared_from_this();
  std::string name = "accept:" + host + ":" + port;
  std::thread thread;
  try {
    thread = StartThread([self, fd, name, state, started]() {
      auto keep = self;
      started->Signal();
      keep->Worker(fd, name, state);
    });
  } catch (const std::exception& e) {
    logger.Error("Unable to start the accept thread: %s", e.what());
  }
  if (!thread.joinable()) {
    close(fd);
    Terminate();
    return false;
  }
  started->Wait();
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  port_ = boundPort;
  state_ = state;
  thread_ = std::move(thread);
  return true;
}

void TCPAcceptorImpl::Terminate() {
  NX_LOGGER(0);
  logger.Debug("Terminating...");
  int fd = Tools::kNoSocket;
  std::thread thread;
  std::shared_ptr<Listening> state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_;
    fd_ = Tools::kNoSocket;
    port_.clear();
    thread = std::move(thread_);
    state = std::move(state_);
  }
  if (state) {
    state->stopping = true;
    state->wake.Signal();
  }
  // shutdown wakes a blocked accept; the descriptor is closed only once the
  // accept thread is gone, so its number cannot be reused under it.
  if (fd != Tools::kNoSocket) shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      logger.Debug("Waiting for thread...");
      thread.join();
    }
  }
  if (fd != Tools::kNoSocket) close(fd);
  logger.Debug("Terminated.");
}

void TCPAcceptorImpl::Worker(int fd, std::string name, std::shared_ptr<Listening> state) {
  NX_LOGGER(0);
  Core::Tools::SetThreadName(name.c_str());
  logger.Debug("Thread started");
  while (!state->stopping) {
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    const int client = accept(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (client < 0) {
      const int error = errno;
      const int wire = Compat::ToWire(error);
      if (state->stopping) {
        logger.Debug("accept() failed: %d; we're terminating", wire);
        break;
      }
      if (error == ENOENT || error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        logger.Warning("accept() failed: %d; retry in a second", wire);
        state->wake.Wait(options_.retryIntervalMs);
        continue;
      }
      // A client that went away before being accepted, or a network error
      // reported for that client: the listening socket itself is fine.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
          error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
          error == EOPNOTSUPP || error == ENETUNREACH || error == ECONNRESET) {
        logger.Warning("accept() failed: %d; client gone, going on", wire);
        continue;
      }
      logger.Error("accept() failed: %d; we'll break loop", wire);
      break;
    }
    fcntl(client, F_SETFD, FD_CLOEXEC);
    std::string host, port;
    std::string description = "[0.0.0.0]:0";
    if (Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&address), length, host, port)) {
      description = "[" + host + "]:" + port;
    }
    std::string key = host;
    if (options_.admit) {
      std::optional<std::string> admitted = options_.admit(client, description);
      if (!admitted) {
        close(client);  // refused before it can hold a hand-over
        continue;
      }
      key = std::move(*admitted);
    }
    if (!HandOver(client, key, description) && !state->stopping) {
      // Threads are short-lived: give the running ones time to end.
      state->wake.Wait(options_.retryIntervalMs);
    }
  }
  logger.Debug("Thread stopped");
}

bool TCPAcceptorImpl::HandOver(int client, const std::string& address, const std::string& description) {
  NX_LOGGER(0);
  if (handOvers_.fetch_add(1) >= options_.maxHandOvers) {
    handOvers_.fetch_sub(1);
    logger.Warning("Too many connections in progress (%zu); closing '%s'", options_.maxHandOvers,
                   description.c_str());
    close(client);
    return true;  // nothing to wait for: the running hand-overs end on their own
  }
  if (!TakeAddressSlot(address)) {
    handOvers_.fetch_sub(1);
    if (crowded_.Count("from '" + address + "'")) {
      logger.Warning("Too many connections in progress from '%s' (%zu); closing '%s'", address.c_str(),
                     options_.maxHandOversPerAddress, description.c_str());
    }
    close(client);
    return true;  // clients of other addresses are still served
  }
  auto self = shared_from_this();
  std::thread thread;
  try {
    thread = StartThread([self, client, address, description]() {
      struct Done {
        TCPAcceptorImpl& acceptor;
        const std::string& address;
        ~Done() {
          acceptor.ReleaseAddressSlot(address);
          acceptor.handOvers_.fetch_sub(1);
        }
      } done {*self, address};
      self->Complete(client, address, description);
    });
  } catch (const std::exception& e) {
    logger.Error("Unable to start a thread for '%s': %s; closing it", description.c_str(), e.what());
  }
  if (!thread.joinable()) {
    ReleaseAddressSlot(address);
    handOvers_.fetch_sub(1);
    close(client);
    return false;
  }
  thread.detach();
  return true;
}

bool TCPAcceptorImpl::TakeAddressSlot(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  size_t& running = addressHandOvers_[address];
  if (running >= options_.maxHandOversPerAddress) {
    if (running == 0) addressHandOvers_.erase(address);
    return false;
  }
  ++running;
  return true;
}

void TCPAcceptorImpl::ReleaseAddressSlot(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  auto found = addressHandOvers_.find(address);
  if (found == addressHandOvers_.end()) return;
  if (--found->second == 0) addressHandOvers_.erase(found);
}

bool TCPAcceptorImpl::AwaitFirstBytes(int fd, const std::string& address, const std::string& description) {
  NX_LOGGER(0);
  const int64_t limit = options_.firstBytesTimeoutMs;
  if (limit <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    pollfd wait {fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (ready > 0) return true;  // bytes, or an end the owner's first read reports
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      logger.Error("poll() for '%s' failed: %d", description.c_str(), Compat::ToWire(errno));
      return true;  // the owner's own reads report it
    }
    if (silent_.Count("from '" + address + "'")) {
      logger.Warning("'%s' sent nothing within %lld ms; closing it", description.c_str(),
                     static_cast<long long>(limit));
    }
    return false;
  }
}

void TCPAcceptorImpl::Complete(int fd, const std::string& address, const std::string& description) {
  NX_LOGGER(0);
  if (accepts_.Count("from '" + address + "'")) logger.Info("Connection from '%s'", description.c_str());
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", Compat::ToWire(errno));
  }
  Tools::SetSocketKeepAlive(fd, kKeepAliveIdle, kKeepAliveInterval);
  Tools::SetSocketUserTimeout(fd, kUserTimeout);
  Tools::SetSocketDeadLinkTimeout(fd, options_.deadLinkMs);
  if (!AwaitFirstBytes(fd, address, description)) {
    close(fd);
    return;
  }
  OnAccept callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = onAccept_;
  }
  if (callback) {
    callback(fd, description);
  } else {
    close(fd);  // nobody takes it
  }
}

}  // namespace

TCPAcceptor::Ptr TCPAcceptor::Create() { return Create(Options {}); }
TCPAcceptor::Ptr TCPAcceptor::Create(const Options& options) { return std::make_shared<TCPAcceptorImpl>(options); }

}  // namespace nexalis::Net
