/*
 * Keeps weak references in two maps under one mutex, one by channel and one by observer address,
 * and turns received frames into observer calls. A reference is made strong under the mutex and
 * used after its release, so an observer stays alive through its call and may change the table
 * from inside it. Route leaves the entries in place, while CloseAll removes them.
 */
#include "common/rdp/ObserverTable.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/rdp/Frame.h"

namespace nexalis::RDP {

void ObserverTable::Add(uint32_t channel, std::weak_ptr<DataObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_[channel] = std::move(observer);
}

void ObserverTable::Remove(uint32_t channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.erase(channel);
}

bool ObserverTable::Has(uint32_t channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.count(channel) != 0;
}

void ObserverTable::AddJson(std::weak_ptr<DataObserver> observer) {
  // The address serves as the key, so an expired observer is not added. Being declared before the
  // lock, this reference is dropped after the mutex is released; should it be the last one, the
  // destructor can still call into the table.
  auto strong = observer.lock();
  if (!strong) return;
  std::lock_guard<std::mutex> lock(mutex_);
  json_[strong.get()] = std::move(observer);
}

void ObserverTable::RemoveJson(const DataObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  json_.erase(observer);
}

bool ObserverTable::HasJson(const DataObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return json_.count(observer) != 0;
}

std::shared_ptr<DataObserver> ObserverTable::FindChannel(uint32_t channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channel);
  // An expired observer gives null here, though its entry stays, and Has still counts it, until it
  // is removed.
  return it == channels_.end() ? nullptr : it->second.lock();
}

bool ObserverTable::Route(uint8_t type, std::vector<uint8_t>& payload) {
  NX_LOGGER(0);
  switch (type) {
    case kIrp: {
      const auto channel = ParseChannel(payload.data(), payload.size());
      if (!channel) {
        logger.Warning("IRP frame of %zu bytes has no channel; dropped", payload.size());
        return true;
      }
      if (auto observer = FindChannel(*channel)) {
        // A payload of just the 4 channel bytes leaves nothing after the offset, which is how the
        // peer's close reaches the observer.
        observer->OnPayload(payload, kChannelBytes);
      }
      return true;
    }
    case kJson: {
      std::vector<std::shared_ptr<DataObserver>> observers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, weak] : json_) {
          if (auto strong = weak.lock()) observers.push_back(strong);
        }
      }
      for (auto& observer : observers) observer->OnData(payload.data(), payload.size());
      return true;
    }
    case kCloseNotice: {
      const auto channel = ParseChannel(payload.data(), payload.size());
      if (!channel) return true;
      if (auto observer = FindChannel(*channel)) observer->OnClose(Compat::kECONNRESET);
      return true;
    }
    default:
      return false;
  }
}

void ObserverTable::CloseAll(int error) {
  for (;;) {
    std::shared_ptr<DataObserver> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The mutex is taken anew each round because OnClose may add or remove entries. Erasing
      // before the call makes each round shrink the map and keeps an observer from being closed
      // twice for one entry.
      if (channels_.empty()) break;
      observer = channels_.begin()->second.lock();
      channels_.erase(channels_.begin());
    }
    if (observer) observer->OnClose(error);
  }
  for (;;) {
    std::shared_ptr<DataObserver> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (json_.empty()) break;
      observer = json_.begin()->second.lock();
      json_.erase(json_.begin());
    }
    if (observer) observer->OnClose(error);
  }
}

}  // namespace nexalis::RDP
