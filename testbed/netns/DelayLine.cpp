/*
 * Carries raw IP packets between two network namespaces through a pair of TUN descriptors, holding
 * each packet for a fixed time. The constructor opens both devices, gives them addresses and
 * starts two threads; each thread reads one descriptor, queues what its filter lets through, and
 * writes a packet to the other descriptor once it is due. The threads share the two descriptors
 * and one eventfd, which the destructor signals before it joins them and closes the descriptors.
 */
#include "testbed/netns/DelayLine.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace nexalis::Testbed {

namespace {

constexpr const char* kDevice = "nxd0";
constexpr size_t kMaxPacketBytes = 65536;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Opens the TUN device kDevice inside the namespace (on a thread that entered it).
int OpenTun(Netns& ns) {
  // The thread that entered the namespace ends with Run, but the descriptor belongs to the whole
  // process, so the forwarding threads can use it from outside.
  return ns.Run([] {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq request{};
    // IFF_NO_PI leaves out the 4-byte prefix, so a read starts at the IP header, which UdpPayload
    // relies on.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

}  // namespace

struct DelayLine::Direction {
  int in = -1;
  int out = -1;
  int delayMs = 0;
  size_t limit = 0;
  std::atomic<size_t> forwarded{0};
  std::atomic<size_t> dropped{0};
  std::mutex filter_lock;
  Filter filter;
  std::thread thread;

  bool Lose(const uint8_t* packet, size_t length) {
    std::lock_guard<std::mutex> lock(filter_lock);
    return filter && filter(packet, length);
  }

  void Run(int wake) {
    struct Packet {
      int64_t due;
      std::vector<char> bytes;
    };
    std::deque<Packet> queue;
    std::vector<char> buffer(kMaxPacketBytes);
    for (;;) {
      int timeout = -1;
      // Packets in one direction all wait equally long, so the front is due first. With delayMs
      // 50, a packet read at 1000 is due at 1050, and at 1020 poll sleeps at most 30 ms.
      if (!queue.empty()) timeout = static_cast<int>(std::max<int64_t>(0, queue.front().due - NowMs()));
      pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      // The eventfd is never read, so one write keeps it readable for both threads. Packets still
      // queued are discarded.
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & POLLIN) {
        for (;;) {
          const ssize_t got = read(in, buffer.data(), buffer.size());
          if (got <= 0) break;
          if (Lose(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got))) continue;
          // Filtered packets do not reach this check, so they take no queue space and do not count
          // as dropped.
          if (queue.size() >= limit) {
            ++dropped;
            continue;
          }
          queue.push_back(Packet{NowMs() + delayMs, std::vector<char>(buffer.data(), buffer.data() + got)});
        }
      }
      const int64_t now = NowMs();
      while (!queue.empty() && queue.front().due <= now) {
        if (write(out, queue.front().bytes.data(), queue.front().bytes.size()) > 0) ++forwarded;
        queue.pop_front();
      }
    }
  }
};

DelayLine::DelayLine(Netns& a, const std::string& addressA, Netns& b, const std::string& addressB, int oneWayMs,
                     size_t limitPackets) {
  const int tunA = OpenTun(a);
  const int tunB = OpenTun(b);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tunA < 0 || tunB < 0 || wake_ < 0) {
    if (tunA >= 0) close(tunA);
    if (tunB >= 0) close(tunB);
    return;
  }
  ok_ = a.Ip({"addr", "add", addressA, "peer", addressB + "/32", "dev", kDevice}) &&
        b.Ip({"addr", "add", addressB, "peer", addressA + "/32", "dev", kDevice}) &&
        a.Ip({"link", "set", kDevice, "up"}) && b.Ip({"link", "set", kDevice, "up"});
  toB_ = std::make_unique<Direction>();
  toA_ = std::make_unique<Direction>();
  toB_->in = tunA;
  toB_->out = tunB;
  toA_->in = tunB;
  toA_->out = tunA;
  for (Direction* d : {toB_.get(), toA_.get()}) {
    d->delayMs = oneWayMs;
    d->limit = limitPackets;
    d->thread = std::thread([d, wake = wake_] { d->Run(wake); });
  }
}

DelayLine::~DelayLine() {
  if (wake_ >= 0) eventfd_write(wake_, 1);
  for (Direction* d : {toB_.get(), toA_.get()}) {
    if (d && d->thread.joinable()) d->thread.join();
  }
  // Each direction's out is the other's in, so closing the two in descriptors covers both devices.
  // The threads must have ended first, as both use them.
  if (toB_) {
    close(toB_->in);
    close(toA_->in);
  }
  if (wake_ >= 0) close(wake_);
}

size_t DelayLine::Forwarded() const { return toB_ ? toB_->forwarded + toA_->forwarded : 0; }
size_t DelayLine::Dropped() const { return toB_ ? toB_->dropped + toA_->dropped : 0; }

void DelayLine::SetFilter(Way way, Filter filter) {
  Direction* d = way == Way::kToB ? toB_.get() : toA_.get();
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(d->filter_lock);
  d->filter = std::move(filter);
}

bool DelayLine::UdpPayload(const uint8_t* packet, size_t length, const uint8_t** payload, size_t* payloadLength) {
  constexpr size_t kUdpHeaderBytes = 8;
  constexpr uint8_t kUdp = 17;
  if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != kUdp) return false;
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, so the payload starts at 28 and a
  // 36-byte packet has 8 payload bytes.
  const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (header < 20 || length < header + kUdpHeaderBytes) return false;
  *payload = packet + header + kUdpHeaderBytes;
  *payloadLength = length - header - kUdpHeaderBytes;
  return true;
}

}  // namespace nexalis::Testbed
