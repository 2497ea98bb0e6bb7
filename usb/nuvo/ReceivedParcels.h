// The sequence numbers a USB transport has received, kept as ascending,
// disjoint, non-adjacent ranges [first, last], so a parcel the peer sends
// again after a reconnect is recognised. One mutex guards every call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nexalis::USB {

class ReceivedParcels {
 public:
  using Range = std::pair<uint64_t, uint64_t>;  // first, last

  // True when the number is new (and records it); false when received before.
  bool Add(uint64_t number);
  // "<empty>", or "{[first,last], ...}" in ascending order.
  std::string Describe();
  std::vector<Range> Ranges();

 private:
  // Merges the first pair of ranges that touch; the count drops by one.
  void MergeFirstAdjacentLocked();

  std::mutex lock_;
  std::vector<Range> ranges_;
};

}  // namespace nexalis::USB
