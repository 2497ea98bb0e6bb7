/*
 * Keeps one JSON object of banners behind a mutex: Update checks a message and swaps or merges it
 * in, and Get hands out a copy that can be read without the lock.
 */
#include "daemon/session/BannersInfo.h"

namespace nexalis {

void BannersInfo::Update(const Json::Value& message) {
  if (!message.isObject()) return;
  const Json::Value& banners = message["banners"];
  const bool diff = message["diff"].isBool() && message["diff"].asBool();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!diff) {
    banners_ = banners.isObject() ? banners : Json::Value(Json::objectValue);
    return;
  }
  if (!banners.isObject()) return;
  for (auto it = banners.begin(); it != banners.end(); ++it) {
    // isObject has to come first, since JsonCpp rejects a key lookup on a value such as 7.
    if (it->isObject() && (*it)["valid"].isBool() && (*it)["valid"].asBool()) {
      banners_[it.name()] = *it;
    } else {
      banners_.removeMember(it.name(), nullptr);  // the whole name: it may hold a zero byte
    }
  }
}

Json::Value BannersInfo::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return banners_;
}

}  // namespace nexalis
