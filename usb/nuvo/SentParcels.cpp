/*
 * Keeps a running byte total beside an ordered map of parcels, so room can be judged without
 * walking the map. Store and Acknowledge adjust the total under the mutex, and Acknowledge and
 * Wake signal the waiting senders. Finding room reserves nothing, because the check and the later
 * Store take the mutex separately.
 */
#include "usb/nuvo/SentParcels.h"

#include <chrono>

namespace nexalis::USB {

void SentParcels::SetLimits(size_t maxParcels, size_t maxBytes) {
  std::lock_guard<std::mutex> guard(lock_);
  max_parcels_ = maxParcels;
  max_bytes_ = maxBytes;
}

void SentParcels::Store(uint64_t number, const nuvo::buffer& parcel) {
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, inserted] = parcels_.try_emplace(number, parcel);
  if (!inserted) {
    // The replaced parcel's size comes off first, or its number would be counted twice: replacing
    // 3 bytes by 5 raises the total by 2.
    bytes_ -= it->second.size();
    it->second = parcel;
  }
  bytes_ += parcel.size();
}

bool SentParcels::Acknowledge(uint64_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = parcels_.find(number);
  if (it == parcels_.end()) return false;
  bytes_ -= it->second.size();
  parcels_.erase(it);
  ++acknowledged_;
  if (waiters_ != 0) changed_.notify_all();
  return true;
}

bool SentParcels::HasRoomLocked(size_t bytes) const {
  if (parcels_.empty()) return true;
  // Testing bytes against the limit first keeps the subtraction from wrapping. With a limit of 100
  // and 70 stored, 30 fit and 31 do not.
  return parcels_.size() < max_parcels_ && bytes <= max_bytes_ && bytes_ <= max_bytes_ - bytes;
}

bool SentParcels::HasRoom(size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return HasRoomLocked(bytes);
}

bool SentParcels::WaitForRoom(size_t bytes, int64_t waitMs, uint64_t wakes) {
  std::unique_lock<std::mutex> guard(lock_);
  ++waiters_;
  // Comparing counts also catches a Wake that came before the wait began, which a notification
  // alone would lose.
  changed_.wait_for(guard, std::chrono::milliseconds(waitMs),
                    [&] { return HasRoomLocked(bytes) || wakes_ != wakes; });
  --waiters_;
  return HasRoomLocked(bytes);
}

void SentParcels::Wake() {
  std::lock_guard<std::mutex> guard(lock_);
  ++wakes_;
  changed_.notify_all();
}

uint64_t SentParcels::Wakes() {
  std::lock_guard<std::mutex> guard(lock_);
  return wakes_;
}

uint64_t SentParcels::AcknowledgedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return acknowledged_;
}

std::string SentParcels::Describe() {
  std::lock_guard<std::mutex> guard(lock_);
  if (parcels_.empty()) return "<empty>";
  std::string text = "[" + std::to_string(parcels_.size()) + "]: ";
  bool first = true;
  for (const auto& [number, parcel] : parcels_) {
    if (!first) text += ", ";
    text += std::to_string(number);
    first = false;
  }
  return text;
}

std::vector<std::pair<uint64_t, nuvo::buffer>> SentParcels::Pending() {
  std::lock_guard<std::mutex> guard(lock_);
  return {parcels_.begin(), parcels_.end()};
}

void SentParcels::ForEach(const std::function<void()>& first,
                          const std::function<void(uint64_t number, const nuvo::buffer& parcel)>& visit) {
  std::lock_guard<std::mutex> guard(lock_);
  // Neither callback may call this store's methods: the mutex is held and not recursive.
  if (first) first();
  for (const auto& [number, parcel] : parcels_) visit(number, parcel);
}

size_t SentParcels::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return parcels_.size();
}

size_t SentParcels::Bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

}  // namespace nexalis::USB
