// The sequence numbers a USB transport has received, kept as ascending,
// disjoint, non-adjacent ranges [first, last], so a parcel the peer sends
// again after a reconnect is recognised. One mutex guards every call.
//
// Senders number their parcels from 1 without gaps, and parcels arrive in
// order but for a few overtaken by concurrent senders, so a number is
// recorded only within kMaxNumbersAhead of the first number still missing.
// That bounds the ranges a peer can make to half the window; each add costs
// O(log ranges).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nexalis::USB {

class ReceivedParcels {
 public:
  using Range = std::pair<uint64_t, uint64_t>;  // first, last

  // Numbers recorded ahead of the first missing one (the window's size).
  static constexpr uint64_t kMaxNumbersAhead = uint64_t{1} << 16;

  enum class Outcome {
    kNew,       // recorded now
    kRepeated,  // received before
    kRefused,   // 0, or kMaxNumbersAhead or more past the first missing number (logged, not recorded)
  };
  // Records a received number.
  Outcome Record(uint64_t number);
  // What Record would answer now, without recording anything or logging.
  Outcome Check(uint64_t number);
  // Record(number) == kNew.
  bool Add(uint64_t number) { return Record(number) == Outcome::kNew; }
  // "<empty>", or "{[first,last], ...}" in ascending order.
  std::string Describe();
  std::vector<Range> Ranges();

 private:
  // The smallest number not received yet; 0 once every number was.
  uint64_t FirstMissingLocked() const;
  void LogRefusalLocked(uint64_t number, uint64_t firstMissing);

  std::mutex lock_;
  std::map<uint64_t, uint64_t> ranges_;  // first -> last
  uint64_t refused_ = 0;
};

}  // namespace nexalis::USB
