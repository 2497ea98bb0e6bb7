// The process-wide numbers of loopback connections. A loopback's number is
// the connection id of its two USB transports, under which its client hub
// registers in the process-wide hub registry (usb/nuvo/HubRegistry.h) and
// the driver bridge presents its virtual device, beside the hubs of every
// other session's loopbacks and of the master server's device connections.
// So the sessions of all local users draw loopback numbers from this one
// table, from a range of their own.
//
// The range is the top 2^24 numbers below 2^31. A master connection id
// ("cid") may be any 32-bit number, but the master server numbers its
// connections upward from small numbers and would need over two billion of
// them to get there; a number held by a hub when it is drawn (a master
// connection's, should one get there after all) is skipped anyway. Staying
// below 2^31 keeps every number positive where a connection id is an int
// or logged with "%d".
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace nexalis {

class LoopbackIds {
 public:
  static constexpr uint32_t kFirst = 0x7F000000;  // 2130706432
  static constexpr uint32_t kLast = 0x7FFFFFFF;   // 2147483647

  // The one table of the process.
  static LoopbackIds& Get();

  explicit LoopbackIds(uint32_t first = kFirst, uint32_t last = kLast);
  LoopbackIds(const LoopbackIds&) = delete;
  LoopbackIds& operator=(const LoopbackIds&) = delete;

  // The next number of the range, after the last one drawn and wrapping,
  // that no live loopback holds and no hub is registered under; 0 when there
  // is none.
  uint32_t Acquire();
  // The loopback of the number has ended (both its transports).
  void Release(uint32_t id);

 private:
  const uint32_t first_;
  const uint32_t last_;
  std::mutex mutex_;
  uint32_t next_;
  std::set<uint32_t> live_;
};

}  // namespace nexalis
