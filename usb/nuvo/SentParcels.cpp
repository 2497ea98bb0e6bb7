#include "usb/nuvo/SentParcels.h"

namespace nexalis::USB {

void SentParcels::Store(uint64_t number, const nuvo::buffer& parcel) {
  std::lock_guard<std::mutex> guard(lock_);
  parcels_.insert_or_assign(number, parcel);
}

bool SentParcels::Acknowledge(uint64_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  return parcels_.erase(number) != 0;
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
  if (first) first();
  for (const auto& [number, parcel] : parcels_) visit(number, parcel);
}

size_t SentParcels::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return parcels_.size();
}

}  // namespace nexalis::USB
