// The numbered parcels a USB transport has sent and the peer has not yet
// acknowledged; what is left is sent again after a reconnect. The transport's
// reader thread and its work loop both use it: one mutex guards every call.
#pragma once

#include <cstdint>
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
  size_t Size();

 private:
  std::mutex lock_;
  std::map<uint64_t, nuvo::buffer> parcels_;
};

}  // namespace nexalis::USB
