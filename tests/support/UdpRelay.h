// Test helper: a UDP relay on loopback between two UDP endpoints A and B,
// each of which is given the relay's port facing it as the peer's: what A
// sends to its port goes on to B from B's port, and the other way. It loses
// A's datagrams that `loseFromA` picks (by number, counted from 1, and
// size); B's all pass. The port facing each side is bound on an address of
// the test's choice, so that a side's peer address can be made higher or
// lower than its own (the UDP path's roles follow from that order).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Testing {

class UdpRelay {
 public:
  struct Endpoint {
    std::string host = "127.0.0.1";  // dotted IPv4
    uint16_t port = 0;
  };
  using Lose = std::function<bool(int number, size_t bytes)>;

  // `facingA` and `facingB`: where the ports facing A and B are bound.
  UdpRelay(Endpoint a, Endpoint b, Lose loseFromA, const std::string& facingA = "127.0.0.1",
           const std::string& facingB = "127.0.0.1")
      : a_(std::move(a)), b_(std::move(b)), lose_(std::move(loseFromA)) {
    forA_ = Bound(facingA, forAPort_);
    forB_ = Bound(facingB, forBPort_);
    if (forA_ >= 0 && forB_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {forA_, forB_}) {
      if (fd >= 0) close(fd);
    }
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ok() const { return thread_.joinable(); }
  uint16_t ForA() const { return forAPort_; }  // the peer's port as A knows it
  uint16_t ForB() const { return forBPort_; }
  int FromA() const { return fromA_; }  // datagrams from A, lost or not
  int LostFromA() const { return lostFromA_; }

 private:
  static int Bound(const std::string& host, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
  }
  static void SendTo(int socket, const char* data, size_t bytes, const Endpoint& to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, to.host.c_str(), &address.sin_addr);
    address.sin_port = htons(to.port);
    sendto(socket, data, bytes, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  void Run() {
    std::vector<char> datagram(65536);
    while (!stop_) {
      pollfd fds[2] = {{forA_, POLLIN, 0}, {forB_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;  // looks at stop_ between waits
      if (fds[0].revents & POLLIN) {
        const ssize_t got = recv(forA_, datagram.data(), datagram.size(), 0);
        if (got >= 0) {
          if (lose_(++fromA_, static_cast<size_t>(got))) {
            ++lostFromA_;
          } else {
            SendTo(forB_, datagram.data(), static_cast<size_t>(got), b_);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t got = recv(forB_, datagram.data(), datagram.size(), 0);
        if (got >= 0) SendTo(forA_, datagram.data(), static_cast<size_t>(got), a_);
      }
    }
  }

  const Endpoint a_, b_;
  const Lose lose_;
  int forA_ = -1, forB_ = -1;
  uint16_t forAPort_ = 0, forBPort_ = 0;
  std::atomic<int> fromA_{0};
  std::atomic<int> lostFromA_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace nexalis::Testing
