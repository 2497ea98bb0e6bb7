// The numbered parcels a USB transport has sent and the peer has not yet
// acknowledged; what is left is sent again after a reconnect. The transport's
// reader thread, its senders and its work loop all use it: one mutex guards
// every call.
//
// The store can be bounded (parcels and bytes): Store always takes a parcel,
// and a sender that must stay under the bound asks HasRoom or waits with
// WaitForRoom, which acknowledgements end.
#pragma once

#include <boost/pool/pool_alloc.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "usb/nuvo/buffer.h"

namespace nexalis::USB {

class SentParcels {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // The bound HasRoom and WaitForRoom keep to (unbounded until set).
  void SetLimits(size_t maxParcels, size_t maxBytes);
  // Inserts or replaces the parcel under its number.
  void Store(uint64_t number, const nuvo::buffer& parcel);
  // Removes the number; false when it was not stored.
  bool Acknowledge(uint64_t number);
  // Whether a parcel of `bytes` fits under the bound now: below both limits
  // after it, or the store is empty (a parcel larger than the byte limit
  // goes alone).
  bool HasRoom(size_t bytes);
  // Waits until a parcel of `bytes` fits, waitMs passes or Wake has been
  // called since Wakes returned `wakes`; whether it fits.
  bool WaitForRoom(size_t bytes, int64_t waitMs, uint64_t wakes);
  // Ends every WaitForRoom now (the stream changed, the transport ends).
  void Wake();
  // Calls of Wake so far: read before the state a waiter looks at.
  uint64_t Wakes();
  // Numbers acknowledged since the store was made.
  uint64_t AcknowledgedCount();
  // "<empty>", or "[count]: n1, n2, ..." in ascending order.
  std::string Describe();
  // The stored parcels in ascending order, for resending.
  std::vector<std::pair<uint64_t, nuvo::buffer>> Pending();
  // Holding the store's mutex, so nothing is stored meanwhile: runs `first`
  // (when set), then `visit` for every stored parcel in ascending order.
  void ForEach(const std::function<void()>& first,
               const std::function<void(uint64_t number, const nuvo::buffer& parcel)>& visit);
  size_t Size();
  // Bytes of the stored parcels.
  size_t Bytes();

 private:
  bool HasRoomLocked(size_t bytes) const;

  std::mutex lock_;
  std::condition_variable changed_;  // an acknowledgement or Wake
  // Nodes come from a pool: a steady stream of parcels allocates nothing.
  using Allocator = boost::fast_pool_allocator<std::pair<const uint64_t, nuvo::buffer>,
                                               boost::default_user_allocator_new_delete, std::mutex>;
  std::map<uint64_t, nuvo::buffer, std::less<uint64_t>, Allocator> parcels_;
  size_t bytes_ = 0;
  size_t max_parcels_ = kUnbounded;
  size_t max_bytes_ = kUnbounded;
  uint64_t acknowledged_ = 0;
  uint64_t wakes_ = 0;
  size_t waiters_ = 0;  // threads inside WaitForRoom
};

}  // namespace nexalis::USB
