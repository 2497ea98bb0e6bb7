// Test helpers for loopback sockets: a listener on 127.0.0.1 with a port of
// the system's choice, blocking exact reads and whole writes, a scripted
// one-connection server running on a thread of its own, and a silent port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Testing {

inline int ListenLoopback(int& port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(fd, backlog);
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port with nothing listening (connects are refused).
inline int ClosedPort() {
  int port = 0;
  close(ListenLoopback(port));
  return port;
}

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes (fewer when the peer closes first).
inline std::string ReadN(int fd, size_t n) {
  std::string data(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, data.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return data;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// Accepts one connection on a loopback listener and runs a script on it.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  explicit ScriptedServer(Script script) {
    listener_ = ListenLoopback(port_);
    thread_ = std::thread([this, script]() {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      script(fd);
      close(fd);
    });
  }
  ~ScriptedServer() { Stop(); }

  // Ends a script still waiting for its client.
  void Stop() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  // Whether a client is waiting that the script has not taken (the script
  // takes its one client, so this is for servers that must stay untouched).
  bool HasPendingClient() const {
    pollfd p {listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port whose accept queue is full: the kernel drops further
// connection requests, so a connect to it neither succeeds nor fails (it is
// retried), as to a peer behind a cut link, until the port goes.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ListenLoopback(port_, 0);
    // A queue of length 0 holds one connection; the second request makes
    // sure it is taken.
    for (int i = 0; i < 2; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
    // The listener's TCP information holds its queue's length and limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QueueFull() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SilentPort() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  bool QueueFull() const {
    tcp_info info {};
    socklen_t length = sizeof(info);
    if (getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_unacked > info.tcpi_sacked;
  }
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  std::string Endpoint() const { return "127.0.0.1:" + PortText(); }

 private:
  int port_ = 0;
  int listener_ = -1;
  std::vector<int> fillers_;
};

}  // namespace nexalis::Testing
