// A point-to-point IPv4 link between two test namespaces that holds every
// packet for a fixed time in each direction: a TUN device in each namespace
// and one forwarding thread per direction in the test process. It stands in
// for the kernel's delay queueing discipline, which not every kernel has.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "testbed/netns/Netns.h"

namespace nexalis::Testbed {

class DelayLine {
 public:
  // Packets beyond this many in flight in one direction are dropped, as a
  // router's queue would.
  static constexpr size_t kDefaultLimitPackets = 20000;

  // addressA and addressB are plain IPv4 addresses ("10.99.0.1"); each
  // namespace gets a route to the other's address over the line.
  DelayLine(Netns& a, const std::string& addressA, Netns& b, const std::string& addressB, int oneWayMs,
            size_t limitPackets = kDefaultLimitPackets);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  bool ok() const { return ok_; }
  // Packets forwarded and dropped so far, both directions.
  size_t Forwarded() const;
  size_t Dropped() const;

 private:
  struct Direction;
  bool ok_ = false;
  int wake_ = -1;
  std::unique_ptr<Direction> toB_;
  std::unique_ptr<Direction> toA_;
};

}  // namespace nexalis::Testbed
