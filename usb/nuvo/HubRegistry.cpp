#include "usb/nuvo/HubRegistry.h"

#include <map>
#include <mutex>

namespace nuvo {

namespace {

struct Registry {
  std::mutex lock;
  std::map<uint32_t, Net*> hubs;
};

Registry& registry() {
  static Registry* instance = new Registry();  // hubs may unregister during exit
  return *instance;
}

}  // namespace

bool registerHub(uint32_t deviceId, Net* hub) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hubs.emplace(deviceId, hub).second;
}

Net* findHub(uint32_t deviceId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.hubs.find(deviceId);
  return it == r.hubs.end() ? nullptr : it->second;
}

bool unregisterHub(uint32_t deviceId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hubs.erase(deviceId) != 0;
}

}  // namespace nuvo
