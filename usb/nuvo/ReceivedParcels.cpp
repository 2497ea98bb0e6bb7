#include "usb/nuvo/ReceivedParcels.h"

#include <limits>

namespace nexalis::USB {

namespace {

constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// n == last + 1 without wrapping past the largest number.
bool follows(uint64_t n, uint64_t last) { return last != kLast && n == last + 1; }

}  // namespace

bool ReceivedParcels::Add(uint64_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < ranges_.size(); ++i) {
    Range& range = ranges_[i];
    if (range.first > n) {
      if (follows(range.first, n)) {
        range.first = n;
      } else {
        ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i), Range{n, n});
      }
      MergeFirstAdjacentLocked();
      return true;
    }
    if (n <= range.second) return false;
    if (follows(n, range.second)) {
      range.second = n;
      MergeFirstAdjacentLocked();
      return true;
    }
  }
  ranges_.push_back(Range{n, n});
  return true;
}

void ReceivedParcels::MergeFirstAdjacentLocked() {
  for (size_t i = 0; i + 1 < ranges_.size(); ++i) {
    if (follows(ranges_[i + 1].first, ranges_[i].second)) {
      ranges_[i].second = ranges_[i + 1].second;
      ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return;
    }
  }
}

std::string ReceivedParcels::Describe() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ranges_.empty()) return "<empty>";
  std::string text = "{";
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0) text += ", ";
    text += "[" + std::to_string(ranges_[i].first) + "," + std::to_string(ranges_[i].second) + "]";
  }
  return text + "}";
}

std::vector<ReceivedParcels::Range> ReceivedParcels::Ranges() {
  std::lock_guard<std::mutex> guard(lock_);
  return ranges_;
}

}  // namespace nexalis::USB
