// A point-to-point IPv4 link between two test namespaces that holds every
// packet for a fixed time in each direction: a TUN device in each namespace
// and one forwarding thread per direction in the test process. It stands in
// for the kernel's delay queueing discipline, which not every kernel has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Packets forwarded and dropped so far, both directions (dropped: beyond
  // the queue's limit; a filter's losses are not counted).
  size_t Forwarded() const;
  size_t Dropped() const;

  // Which way a packet travels on the line.
  enum class Way { kToB, kToA };
  // Decides over every IPv4 packet that enters the line that way: true
  // loses it (a cut, loss, a packet kind the test wants gone). Runs on the
  // line's thread of that way; an empty filter loses nothing.
  using Filter = std::function<bool(const uint8_t* packet, size_t length)>;
  void SetFilter(Way way, Filter filter);

  // The UDP payload of an IPv4 packet; false for anything else.
  static bool UdpPayload(const uint8_t* packet, size_t length, const uint8_t** payload, size_t* payloadLength);

 private:
  struct Direction;
  bool ok_ = false;
  int wake_ = -1;
  std::unique_ptr<Direction> toB_;
  std::unique_ptr<Direction> toA_;
};

}  // namespace nexalis::Testbed
