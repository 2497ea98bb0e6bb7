// Network namespaces made by a test: the test's own little network (hosts,
// NAT routers, a wide-area segment, links with added delay), so that traffic
// between simulated computers never leaves the machine and tests running in
// parallel do not see each other.
//
// Names are "nx<pid>-<tag><n>", unique per test process; every namespace is
// deleted by its destructor, and namespaces left behind by test processes
// that no longer run are swept away the first time Available is asked.
// Needs root and iproute2; tests skip when Available says no.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nexalis::Testbed {

// Runs a program (searched on PATH, then /usr/sbin and /sbin) and waits for
// it. True when it exited with 0; output gets its standard output and error.
bool RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

class Netns {
 public:
  // Whether this process can make namespaces; why gets the reason otherwise.
  static bool Available(std::string* why);

  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // "ip -n <name> <args...>"; failures are logged to the test's output.
  bool Ip(const std::vector<std::string>& args);
  // "ip netns exec <name> <argv...>".
  bool Exec(const std::vector<std::string>& argv, std::string* output = nullptr);
  // Turns IPv4 forwarding on (for routers).
  bool EnableForwarding();
  // Source NAT for everything leaving through `device`: "masquerade" keeps
  // source ports where it can, `randomPorts` picks a new port per mapping
  // (a NAT that breaks UDP hole punching).
  bool Masquerade(const std::string& device, bool randomPorts = false);

  // Moves the calling thread into the namespace for good: sockets it makes
  // and threads it starts belong to the namespace.
  bool Enter() const;

  // Runs fn on a new thread inside the namespace and returns its result.
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    using Result = decltype(fn());
    if constexpr (std::is_void_v<Result>) {
      std::thread thread([&] {
        if (Enter()) fn();
      });
      thread.join();
    } else {
      Result result{};
      std::thread thread([&] {
        if (Enter()) result = fn();
      });
      thread.join();
      return result;
    }
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair between two namespaces, each end up with one IPv4 address
// ("10.1.0.2/24"; empty for none). Deleted with its namespaces.
bool Connect(Netns& a, const std::string& deviceA, const std::string& addressA, Netns& b,
             const std::string& deviceB, const std::string& addressB);

}  // namespace nexalis::Testbed
