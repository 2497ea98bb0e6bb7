#include "common/natt/Tools.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/settings/Global.h"

namespace nexalis::Net::NATT {

ProbeOptions ProbeOptions::Resolved() const {
  ProbeOptions resolved = *this;
  if (resolved.host.empty()) resolved.host = Settings::Global::Get(kProbeHostSetting, kDefaultProbeHost, true);
  if (resolved.port.empty()) resolved.port = Settings::Global::Get(kProbePortSetting, kDefaultProbePort, true);
  if (resolved.host.empty()) resolved.host = kDefaultProbeHost;
  if (resolved.port.empty()) resolved.port = kDefaultProbePort;
  return resolved;
}

namespace Tools {

namespace {

// A datagram refused for a passing reason: dropped by the local firewall
// (EPERM), no buffer or queue room, the send time-out, a signal. Any other
// error (a bad socket or address) comes back on every send.
bool LostOnTheWayOut(int error) {
  return error == EPERM || error == ENOBUFS || error == ENOMEM || error == EAGAIN || error == EWOULDBLOCK ||
         error == EINTR;
}

unsigned short RandomPort() {
  return static_cast<unsigned short>(kFirstRandomPort + Core::Tools::Random() % kRandomPorts);
}

// The UDP sockets of this process bound here, by port, each as a descriptor
// and the socket's inode: a port is taken while one of them is open. UDT
// tells the channels of a process apart by port alone (a connection it
// accepts joins the first channel with its listener's port), so two UDP
// paths of one process must not share a port even on two local addresses
// (or in two network namespaces): one's traffic would go out through the
// other's socket.
struct PathPorts {
  struct Entry {
    int fd;
    ino_t inode;
  };
  std::mutex mutex;
  std::multimap<unsigned short, Entry> entries;
};

PathPorts& Ports() {
  static auto* const ports = new PathPorts;  // lives to the end: channels close late
  return *ports;
}

bool IsOpen(const PathPorts::Entry& entry) {
  struct stat status {};
  return fstat(entry.fd, &status) == 0 && status.st_ino == entry.inode;
}

// Whether an open socket holds the port; forgets the closed ones.
bool TakenLocked(PathPorts& ports, unsigned short port) {
  bool taken = false;
  auto [it, end] = ports.entries.equal_range(port);
  while (it != end) {
    if (IsOpen(it->second)) {
      taken = true;
      ++it;
    } else {
      it = ports.entries.erase(it);
    }
  }
  return taken;
}

// Adds a descriptor, forgetting every closed one (the table stays as small
// as the sockets that are open).
void AddLocked(PathPorts& ports, unsigned short port, int fd) {
  for (auto it = ports.entries.begin(); it != ports.entries.end();) {
    it = IsOpen(it->second) ? std::next(it) : ports.entries.erase(it);
  }
  struct stat status {};
  if (fstat(fd, &status) == 0) ports.entries.emplace(port, PathPorts::Entry{fd, status.st_ino});
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool CreateBoundUDPSocket(const address_v4& local, SOCKET& sock, unsigned short& port) {
  NX_LOGGER(0);
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0) {
    logger.Error("Failed to create socket");
    sock = Net::Tools::kNoSocket;
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(local.to_uint());
  PathPorts& ports = Ports();
  std::lock_guard<std::mutex> lock(ports.mutex);
  for (int attempt = 0;; ++attempt) {
    if (port == 0) port = RandomPort();
    address.sin_port = htons(port);
    int error = EADDRINUSE;  // another socket of this process holds the port
    if (!TakenLocked(ports, port)) {
      if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        AddLocked(ports, port, sock);
        return true;
      }
      error = errno;
    }
    port = 0;
    if ((error != EACCES && error != EADDRINUSE) || attempt + 1 >= kMaxBindAttempts) {
      logger.Error("Failed to bind socket: %d", Compat::ToWire(error));
      close(sock);
      sock = Net::Tools::kNoSocket;
      return false;
    }
  }
}

void KeepPortTaken(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return;
  }
  PathPorts& ports = Ports();
  std::lock_guard<std::mutex> lock(ports.mutex);
  AddLocked(ports, ntohs(address.sin_port), fd);
}

void MakeProbeRequest(unsigned short localPort, uint8_t out[kProbeBytes]) {
  std::memset(out, 0, kProbeBytes);
  out[0] = kProbeMagic[0];
  out[1] = kProbeMagic[1];
  out[2] = static_cast<uint8_t>(localPort & 0xFF);
  out[3] = static_cast<uint8_t>(localPort >> 8);
}

bool ParseProbeReply(const uint8_t* data, size_t length, unsigned short& port, uint32_t& address) {
  if (data == nullptr || length < kProbeBytes) return false;
  port = static_cast<unsigned short>(data[2] | (data[3] << 8));
  std::memcpy(&address, data + 4, 4);
  return true;
}

bool PollEIPD(const address_v4& local, address_v4& external, bool& same_port) {
  return PollEIPD(local, external, same_port, ProbeOptions{});
}

bool PollEIPD(const address_v4& local, address_v4& external, bool& same_port, const ProbeOptions& options) {
  NX_LOGGER(0);
  external = address_v4();
  same_port = false;
  const ProbeOptions server = options.Resolved();
  SOCKET sock = Net::Tools::kNoSocket;
  unsigned short port = 0;
  if (!CreateBoundUDPSocket(local, sock, port)) {
    logger.Error("Unable to create UDP socket");
    return false;
  }
  struct Closer {
    SOCKET fd;
    ~Closer() { close(fd); }
  } closer{sock};
  if (!Net::Tools::SetSocketTimeouts(sock, server.timeout_ms)) {
    logger.Error("Unable to set UDP socket timeouts");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    logger.Error("getaddrinfo(%s,%s) failed: %d", server.host.c_str(), server.port.c_str(),
                 Compat::ToWire(errno));
    return false;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, std::min<size_t>(sizeof(target), found->ai_addrlen));

  uint8_t request[kProbeBytes];
  MakeProbeRequest(port, request);
  // True when the request went out or was lost on its way out, which the
  // wait and the resends deal with as with any loss; false when the socket
  // cannot send it at all.
  auto send = [&] {
    const ssize_t sent =
        sendto(sock, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    return sent == static_cast<ssize_t>(sizeof(request)) || (sent < 0 && LostOnTheWayOut(errno));
  };
  if (!send()) return false;

  // Only the server's answer counts: a datagram from anyone else to this
  // port could otherwise name any external address.
  const int64_t deadline = Core::Tools::SteadyTime() + server.timeout_ms;
  const bool resends = server.resend_ms > 0 && server.resend_ms < server.timeout_ms;
  int64_t nextSend = resends ? Core::Tools::SteadyTime() + server.resend_ms : deadline;
  for (;;) {
    const int64_t now = Core::Tools::SteadyTime();
    if (now >= deadline) {
      // A network or a set-up without the probe server is no error of this
      // computer's; the path that needed the address says its own failure.
      logger.Info("No reply from the UDP NAT-T probe server %s:%s within %d ms", server.host.c_str(),
                   server.port.c_str(), server.timeout_ms);
      return false;
    }
    if (now >= nextSend) {
      // Nothing came back: the request or its reply may be lost.
      if (!send()) return false;
      nextSend = std::min(now + server.resend_ms, deadline);
      continue;
    }
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min(deadline, nextSend) - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    uint8_t reply[kProbeBytes];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t got =
        recvfrom(sock, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) return false;
    if (!SameEndpoint(sender, target)) {
      char host[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &sender.sin_addr, host, sizeof(host));
      logger.Warning("Ignoring UDP NAT-T probe reply from %s:%d", host, ntohs(sender.sin_port));
      continue;
    }
    unsigned short seenPort = 0;
    uint32_t seenAddress = 0;
    if (!ParseProbeReply(reply, static_cast<size_t>(got), seenPort, seenAddress)) return false;
    external = address_v4(ntohl(seenAddress));
    same_port = seenPort == port;
    return true;
  }
}

}  // namespace Tools

}  // namespace nexalis::Net::NATT
