// Whether a local IPv4 address can take part in UDP NAT traversal: the
// external address the probe server sees it as, and whether the NAT in front
// of it keeps UDP source ports. Each address is probed once per process (at
// most three probes, stopping at the first that shows the port kept) and the
// outcome is cached for the life of the process, also when every probe
// failed.
//
// The session asks for every IPv4 address of the interface lists it gets
// from the network-interface monitor and reports the outcome to the master
// server. The cache's mutex is never held during a probe: callers for other
// addresses go on at once, callers for the same address wait for its
// outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/natt/Tools.h"

namespace nexalis::Net::NATT {

class InterfaceState {
 public:
  virtual ~InterfaceState() = default;

  uint32_t external_ip = 0;  // network byte order; 0 until a probe was answered
  bool externally_visible = false;  // the external address is the local one
  bool natt_compatible = false;     // the server saw the local port unchanged
};

class InterfaceStateCache {
 public:
  static constexpr int kProbes = 3;

  struct Options {
    ProbeOptions probe;
    int probes = kProbes;
  };

  InterfaceStateCache();
  explicit InterfaceStateCache(const Options& options);
  InterfaceStateCache(const InterfaceStateCache&) = delete;
  InterfaceStateCache& operator=(const InterfaceStateCache&) = delete;

  // The outcome for the address, probing on first use. The reference stays
  // valid, and its values unchanged, for the cache's life.
  const InterfaceState& Get(const address_v4& local);

 private:
  struct Entry {
    InterfaceState state;
    bool done = false;
  };

  InterfaceState Probe(const address_v4& local) const;

  Options options_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<uint32_t, Entry> entries_;  // by the address's numeric value
};

// The process's cache (probe server from the settings).
const InterfaceState& LocalInterfaceState(const address_v4& local);

}  // namespace nexalis::Net::NATT
