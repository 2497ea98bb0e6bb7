// A socket of a device connection's link that moves the transfer data
// through a thread or a buffer of its own (the RDP channel socket, the UDT
// socket) counts those hand-offs and copies (common/core/PathCounters.h).
// Which way its writes go depends on the computer: towards the device on
// the using one, back from it on the sharing one. The device-connection
// table, which knows the side, tells the socket; until then writes count
// as towards the device.
#pragma once

#include <atomic>

#include "common/core/PathCounters.h"

namespace nexalis::Net {

class CountedSocket {
 public:
  virtual ~CountedSocket() = default;

  void SetWriteDirection(PathCounters::Direction direction) { write_direction_.store(direction); }
  PathCounters::Direction WriteDirection() const { return write_direction_.load(std::memory_order_relaxed); }
  PathCounters::Direction ReadDirection() const {
    return WriteDirection() == PathCounters::Direction::kOut ? PathCounters::Direction::kIn
                                                             : PathCounters::Direction::kOut;
  }

 private:
  std::atomic<PathCounters::Direction> write_direction_{PathCounters::Direction::kOut};
};

}  // namespace nexalis::Net
