/*
 * Reads the interfaces with their addresses and IPv4 routers, and watches for changes to them.
 * ReadInterfaces builds one record per kernel index from getifaddrs, then joins two netlink dumps
 * to it: default routes by index, and neighbours by index and gateway. RouteSocket sends each dump
 * and leaves the parsing of the answers to RouteMessages. The Watcher carries no data in its
 * callback, only the news that something changed, so a caller has to read again. Its thread waits
 * on a netlink socket and an eventfd, both of which must stay open until the thread has been
 * joined.
 */
#include "platform/netconf/NetConf.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/netconf/RouteMessages.h"
#include "platform/netlink/MessageFits.h"

namespace nxplatform {

namespace {

constexpr size_t kNetlinkBufferBytes = 64 * 1024;
constexpr int kDumpTimeoutMs = 2000;  // a kernel dump never takes this long

// A netlink route socket that closes itself.
class RouteSocket {
 public:
  RouteSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // Splits milliseconds into seconds and microseconds: 2000 gives {2, 0}, and 2500 would give
    // {2, 500000}.
    timeval tv{kDumpTimeoutMs / 1000, (kDumpTimeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RouteSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Sends a dump request of `type` for `family` and hands every answer
  // message to `each` until the kernel says it is done.
  template <typename Each>
  bool Dump(uint16_t type, unsigned char family, Each each) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A new number for each dump lets ForEachMessage skip late answers to an earlier one:
    // ReadInterfaces sends 1 for routes and 2 for neighbours on the same socket.
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
      return false;
    }
    std::vector<char> buffer(kNetlinkBufferBytes);
    // A dump may arrive in several datagrams, so receiving goes on until its end or an error is
    // seen.
    for (;;) {
      const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      // A receive timeout also ends here, as -1. Messages already handed to the callback keep
      // their effect.
      if (got <= 0) return false;
      switch (RouteMessages::ForEachMessage(buffer.data(), static_cast<int>(got), sequence_, each)) {
        case RouteMessages::DumpPart::kDone:
          return true;
        case RouteMessages::DumpPart::kError:
          return false;
        case RouteMessages::DumpPart::kMore:
          break;
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

}  // namespace

std::string NetConf::HardwareAddressText(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    // High half first, so 0x5E becomes "5e" and 0x0F keeps its leading zero.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::vector<NetConf::Interface> NetConf::ReadInterfaces() {
  std::map<unsigned, Interface> byIndex;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      const unsigned index = if_nametoindex(entry->ifa_name);
      // The interface may have disappeared since getifaddrs listed it; index 0 is no interface.
      if (index == 0) continue;
      // getifaddrs gives one entry per address, so entries of the same interface meet in one
      // record here.
      Interface& record = byIndex[index];
      record.index = index;
      record.name = entry->ifa_name;
      record.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      // An interface without an address still gets its record; only the address part is skipped.
      if (entry->ifa_addr == nullptr) continue;
      const int family = entry->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // The reported length can exceed the 8 bytes that sll_addr holds, so it is capped before
        // the bytes are read.
        const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
        // Loopback reports a hardware address of zeros, which is recorded as no address at all.
        bool zero = true;
        for (size_t i = 0; i < length; ++i) zero = zero && link->sll_addr[i] == 0;
        if (length > 0 && !zero) record.mac = HardwareAddressText(link->sll_addr, length);
      } else if (family == AF_INET) {
        Address address;
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
        record.addresses.push_back(address);
      } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        Address address;
        address.family = AF_INET6;
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        address.scope_id = in6->sin6_scope_id;
        record.addresses.push_back(address);
      }
    }
    freeifaddrs(list);
  }

  RouteSocket socket;
  RouteMessages::DefaultRoutes routes;
  // The result of either dump is ignored on purpose of the join below: what was collected is used,
  // and an interface without a match keeps router 0 or an empty router_mac.
  socket.Dump(RTM_GETROUTE, AF_INET, [&routes](nlmsghdr* message) { RouteMessages::AddDefaultRoutes(message, routes); });
  RouteMessages::Neighbours neighbours;
  socket.Dump(RTM_GETNEIGH, AF_INET,
              [&neighbours](nlmsghdr* message) { RouteMessages::AddNeighbour(message, neighbours); });
  std::vector<Interface> result;
  // The map is sorted by index, which gives the result its promised order.
  for (auto& [index, record] : byIndex) {
    auto route = routes.find(index);
    if (route != routes.end()) {
      record.router = route->second.gateway;
      // Both sides hold the IPv4 address as copied from the kernel, in network order, so the keys
      // compare without conversion.
      auto neighbour = neighbours.find({index, record.router});
      if (neighbour != neighbours.end()) record.router_mac = neighbour->second;
    }
    result.push_back(std::move(record));
  }
  return result;
}

struct NetConf::Watcher::Thread {
  // Has to be joined before it is destroyed, because destroying a joinable std::thread ends the
  // process.
  std::thread thread;
};

NetConf::Watcher::Watcher() = default;

// Defined here because destroying the unique_ptr needs the complete Thread type, which the header
// only declares.
NetConf::Watcher::~Watcher() { Stop(); }

bool NetConf::Watcher::Start(Callback changed) {
  // A second Start keeps the running thread and its first callback; the new callback is dropped.
  if (thread_) return true;
  socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socket_ < 0) {
    last_error_ = errno;
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Neighbour events are not among the groups, so a change of a router's hardware address alone
  // triggers no callback.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || wake_ < 0) {
    // errno is saved before close can overwrite it. Both descriptors go back to -1, so Start can
    // be tried again.
    last_error_ = errno;
    close(socket_);
    socket_ = -1;
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    return false;
  }
  // Set before the thread starts, so Run can read it without a lock.
  changed_ = std::move(changed);
  thread_ = std::make_unique<Thread>();
  thread_->thread = std::thread([this] { Run(); });
  return true;
}

void NetConf::Watcher::Stop() {
  if (!thread_) return;
  eventfd_write(wake_, 1);
  // Waits for a callback in progress, so the callback itself must not call Stop. The descriptors
  // are closed only afterwards, since Run still polls them until it returns.
  thread_->thread.join();
  thread_.reset();
  close(socket_);
  close(wake_);
  socket_ = -1;
  wake_ = -1;
}

void NetConf::Watcher::Run() {
  std::vector<char> buffer(kNetlinkBufferBytes);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over pending events. The eventfd is not read, so a
    // stop signalled during a callback is still seen by the next poll.
    if (fds[1].revents & POLLIN) return;
    bool relevant = false;
    // Drains the non-blocking socket until recv has nothing left, so a burst of events ends in one
    // callback.
    for (;;) {
      const ssize_t got = recv(socket_, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == ENOBUFS) relevant = true;  // events were dropped: read everything again
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;
      }
      if (got == 0) break;
      int length = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NetlinkMessageFits(message, length);
           message = NLMSG_NEXT(message, length)) {
        switch (message->nlmsg_type) {
          case RTM_NEWLINK: case RTM_DELLINK: case RTM_NEWADDR: case RTM_DELADDR:
          case RTM_NEWROUTE: case RTM_DELROUTE:
            relevant = true;
            break;
          default:
            break;
        }
      }
    }
    if (relevant && changed_) changed_();
  }
}

}  // namespace nxplatform
