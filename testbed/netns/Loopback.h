// Loopback addresses of a test process: 127.X.Y.Z made from the process id,
// so that doubles bound to a fixed port (NAT-PMP's 5351, SSDP's 1900) in
// tests running in parallel never meet. Each process has four slots. And
// sockets bound to 127.0.0.1 at a port of the system's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace nexalis::Testbed {

constexpr int kLoopbackSlots = 4;

// Host-order value of the process's address in slot 0..3.
inline uint32_t LoopbackAddress(int slot) {
  const uint32_t pid = static_cast<uint32_t>(getpid()) & 0x3FFFFF;  // 22 bits
  uint32_t unique = (static_cast<uint32_t>(slot & 3) << 22) | pid;
  // Never 127.0.x.y, where other tests and services live (a clash needs two
  // live processes whose ids differ by exactly 2^21).
  if ((unique >> 16) == 0) unique |= 1u << 21;
  return (127u << 24) | unique;
}

inline std::string LoopbackText(int slot) {
  const uint32_t a = LoopbackAddress(slot);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, with any socket flags)
// bound to 127.0.0.1 at a port of the system's choice, which is stored in
// `port`; -1 when it cannot be had, errno telling why.
inline int BindLoopback(int type, uint16_t& port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace nexalis::Testbed
