/*
 * Sorts each received number into new, repeated or refused by looking at no more than the two
 * ranges next to it in an ordered map. Record and Check make the same tests in the same order, but
 * only Record changes the map or logs, so a changed rule has to go into both. The methods whose
 * names end in Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "usb/nuvo/ReceivedParcels.h"

#include <iterator>
#include <limits>

#include "usb/nuvo/Log.h"

namespace nexalis::USB {

namespace {

constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// n == last + 1 without wrapping past the largest number.
bool follows(uint64_t n, uint64_t last) { return last != kLast && n == last + 1; }

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

uint64_t ReceivedParcels::FirstMissingLocked() const {
  // A set that does not begin at 1 still lacks 1, however much it holds: {[5,5]} gives 1, {[1,3],
  // [5,5]} gives 4.
  if (ranges_.empty() || ranges_.begin()->first != 1) return 1;
  const uint64_t last = ranges_.begin()->second;
  return last == kLast ? 0 : last + 1;
}

void ReceivedParcels::LogRefusalLocked(uint64_t number, uint64_t firstMissing) {
  // A broken peer may send many: the first refusal and each power of two.
  ++refused_;
  // Clearing the lowest set bit leaves zero just for powers of two, so refusals 1, 2, 4 and 8 are
  // logged and 3, 5, 6 and 7 are not.
  if ((refused_ & (refused_ - 1)) != 0) return;
  nuvo::writeLog(nuvo::kLogWarning,
                 "received parcel number %llu is not recorded: the first missing number is %llu, "
                 "at most %llu ahead are kept (%llu refused)",
                 ull(number), ull(firstMissing), ull(kMaxNumbersAhead), ull(refused_));
}

ReceivedParcels::Outcome ReceivedParcels::Record(uint64_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t firstMissing = FirstMissingLocked();
  if (n == 0) {
    LogRefusalLocked(n, firstMissing);
    return Outcome::kRefused;  // 0 is never a parcel number
  }
  if (firstMissing == 0) return Outcome::kRepeated;  // every number was received
  // The first comparison keeps the unsigned subtraction from wrapping. With 3 missing, 65538 is
  // 65535 ahead and accepted; 65539 is refused.
  if (n >= firstMissing && n - firstMissing >= kMaxNumbersAhead) {
    LogRefusalLocked(n, firstMissing);
    return Outcome::kRefused;
  }

  auto after = ranges_.upper_bound(n);  // the first range that starts above n
  auto before = after == ranges_.begin() ? ranges_.end() : std::prev(after);
  if (before != ranges_.end() && n <= before->second) return Outcome::kRepeated;
  const bool joinsBefore = before != ranges_.end() && follows(n, before->second);
  const bool joinsAfter = after != ranges_.end() && follows(after->first, n);
  if (joinsBefore && joinsAfter) {
    before->second = after->second;
    ranges_.erase(after);
  } else if (joinsBefore) {
    before->second = n;
  } else if (joinsAfter) {
    const uint64_t last = after->second;
    // A map key cannot change, so a range that grows downwards is erased and inserted under its
    // new start. Its end is copied first because erase invalidates the iterator.
    ranges_.emplace_hint(ranges_.erase(after), n, last);
  } else {
    ranges_.emplace_hint(after, n, n);
  }
  return Outcome::kNew;
}

ReceivedParcels::Outcome ReceivedParcels::Check(uint64_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t firstMissing = FirstMissingLocked();
  if (n == 0) return Outcome::kRefused;
  if (firstMissing == 0) return Outcome::kRepeated;
  if (n >= firstMissing && n - firstMissing >= kMaxNumbersAhead) return Outcome::kRefused;
  auto after = ranges_.upper_bound(n);
  if (after != ranges_.begin() && n <= std::prev(after)->second) return Outcome::kRepeated;
  return Outcome::kNew;
}

std::string ReceivedParcels::Describe() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ranges_.empty()) return "<empty>";
  std::string text = "{";
  for (const auto& [first, last] : ranges_) {
    if (text.size() > 1) text += ", ";
    text += "[" + std::to_string(first) + "," + std::to_string(last) + "]";
  }
  return text + "}";
}

std::vector<ReceivedParcels::Range> ReceivedParcels::Ranges() {
  std::lock_guard<std::mutex> guard(lock_);
  return {ranges_.begin(), ranges_.end()};
}

}  // namespace nexalis::USB
