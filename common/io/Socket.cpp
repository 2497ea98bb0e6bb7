/*
 * Holds what derived sockets share: a fallback gathered write, the query for acknowledged TCP
 * bytes and the traffic reading. Derived classes raise the atomic byte counters; GetStatus
 * compares them with its last reading, kept under a lock, and turns the growth into rates.
 */
#include "common/io/Socket.h"

#include <sys/socket.h>
#ifdef __linux__
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked (not in the C library's copy)
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>

#include "common/core/Tools.h"

namespace nexalis::IO {

namespace {

constexpr size_t kStatusTextBytes = 200;

// kbit/s over the window, cut to an int.
int Kbps(uint64_t grown_bytes, double elapsed_seconds) {
  // Bytes times 8 over 1000 gives kilobits: 125000 bytes in 2 seconds are 500. A wall clock set
  // back makes the time, and so the rate, negative.
  const double rate = static_cast<double>(grown_bytes) * 8 / 1000 / elapsed_seconds;
  if (!(rate > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(rate < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(rate);
}

}  // namespace

Socket::Socket() : last_status_time_(Core::Tools::Time()) {}

Socket::~Socket() = default;

int Socket::WriteGather(const Piece* pieces, size_t count, int* error) {
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].length > 0) return Write(pieces[i].data, pieces[i].length, error);
  }
  if (error != nullptr) *error = 0;
  return 0;
}

std::string Socket::GetDescription() const { return description_; }

uint64_t Socket::TcpBytesAcknowledged(int fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t length = sizeof(info);
  // A kernel that knows a shorter structure reports a shorter length; the field counts only when
  // it lies wholly within what was filled in.
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return 0;
  }
  return info.tcpi_bytes_acked;
#else
  (void)fd;
  return 0;
#endif
}

std::string Socket::GetStatus(uint64_t& received, uint64_t& sent, bool text) {
  const int64_t now = Core::Tools::Time();
  received = GetBytesReceived();
  sent = GetBytesSent();
  std::lock_guard<std::mutex> lock(status_lock_);
  if (now == last_status_time_) return std::string();
  std::string result;
  // The counters were read before the lock, so another thread may have stored newer ones since;
  // the comparisons keep the unsigned differences from wrapping.
  if (text && (received > last_received_ || sent > last_sent_)) {
    const double seconds = static_cast<double>(now - last_status_time_) / 1000.0;
    char buffer[kStatusTextBytes];
    std::snprintf(buffer, sizeof(buffer), "%d/%d kbps",
                  Kbps(received > last_received_ ? received - last_received_ : 0, seconds),
                  Kbps(sent > last_sent_ ? sent - last_sent_ : 0, seconds));
    result = buffer;
  }
  // The window restarts even when no text was asked for, so such a reading shortens the span of
  // the next rate.
  last_received_ = received;
  last_sent_ = sent;
  last_status_time_ = now;
  return result;
}

}  // namespace nexalis::IO
