// The numbered parcels a USB transport has sent and the peer has not yet
// acknowledged; what is left is sent again after a reconnect. The transport's
// reader thread and its work loop both use it: one mutex guards every call.
#pragma once

#include <boost/pool/pool_alloc.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "usb/nuvo/buffer.h"

namespace nexalis::USB {

class SentParcels {
 public:
  // Inserts or replaces the parcel under its number.
  void Store(uint64_t number, const nuvo::buffer& parcel);
  // Removes the number; false when it was not stored.
  bool Acknowledge(uint64_t number);
  // "<empty>", or "[count]: n1, n2, ..." in ascending order.
  std::string Describe();
  // The stored parcels in ascending order, for resending.
  std::vector<std::pair<uint64_t, nuvo::buffer>> Pending();
  // Holding the store's mutex, so nothing is stored meanwhile: runs `first`
  // (when set), then `visit` for every stored parcel in ascending order.
  void ForEach(const std::function<void()>& first,
               const std::function<void(uint64_t number, const nuvo::buffer& parcel)>& visit);
  size_t Size();

 private:
  std::mutex lock_;
  // Nodes come from a pool: a steady stream of parcels allocates nothing.
  using Allocator = boost::fast_pool_allocator<std::pair<const uint64_t, nuvo::buffer>,
                                               boost::default_user_allocator_new_delete, std::mutex>;
  std::map<uint64_t, nuvo::buffer, std::less<uint64_t>, Allocator> parcels_;
};

}  // namespace nexalis::USB
