// Stand-in for the dynamic network configuration the network-interface
// monitor reads: the computer's network interfaces with their hardware and IP
// addresses, the IPv4 router each one reaches the outside through, that
// router's hardware address, and a notification whenever links, addresses or
// routes change.
//
// On Linux the interfaces and addresses come from getifaddrs, the routers
// from the main routing table's default routes (one per outgoing interface,
// the lowest metric winning) and the router's hardware address from the
// neighbour table, both read over a netlink route socket; changes arrive on a
// netlink socket subscribed to link, address and IPv4 route events. Tests
// drive it by changing interfaces inside a network namespace of their own.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nxplatform {

class NetConf {
 public:
  // One IP address of an interface.
  struct Address {
    int family = 0;                   // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};  // network byte order; IPv4 in the first 4
    uint32_t scope_id = 0;            // IPv6 link-local scope (interface index)
  };

  struct Interface {
    unsigned index = 0;       // kernel interface index
    std::string name;         // "eth0"
    std::string mac;          // "02:00:5e:10:00:01"; empty without a hardware address
    bool loopback = false;
    std::vector<Address> addresses;  // in the kernel's order (primary address first)
    uint32_t router = 0;      // IPv4 of the default route's gateway through it, network order; 0 none
    std::string router_mac;   // hardware address of that router; empty when not resolved
  };

  // Every interface of the calling thread's network namespace, ordered by
  // index. Missing routes or neighbours leave router and router_mac empty.
  static std::vector<Interface> ReadInterfaces();

  // "aa:bb:cc:dd:ee:ff" in lowercase; empty for an empty input.
  static std::string HardwareAddressText(const uint8_t* bytes, size_t length);

  // Runs `changed` on a thread of its own after every burst of link,
  // address or IPv4 route changes (also when the kernel dropped events).
  // The socket belongs to the namespace of the thread that calls Start.
  class Watcher {
   public:
    using Callback = std::function<void()>;
    Watcher();
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False when the netlink socket cannot be opened; LastError then holds
    // the errno value.
    bool Start(Callback changed);
    // Ends the thread; no callback runs after Stop returns.
    void Stop();
    int LastError() const { return last_error_; }

   private:
    void Run();

    Callback changed_;
    int socket_ = -1;
    int wake_ = -1;
    int last_error_ = 0;
    struct Thread;
    std::unique_ptr<Thread> thread_;
  };
};

}  // namespace nxplatform
