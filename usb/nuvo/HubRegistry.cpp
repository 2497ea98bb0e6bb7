/*
 * Maps device ids to hubs for the whole process, under one mutex and through weak references, so
 * being registered does not keep a hub alive.
 */
#include "usb/nuvo/HubRegistry.h"

#include <map>
#include <mutex>

namespace nuvo {

namespace {

struct Registry {
  std::mutex lock;
  std::map<uint32_t, std::weak_ptr<Net>> hubs;
};

Registry& registry() {
  static Registry* instance = new Registry();  // hubs may unregister during exit
  return *instance;
}

}  // namespace

bool registerHub(uint32_t deviceId, const std::shared_ptr<Net>& hub) {
  if (!hub) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::weak_ptr<Net>& entry = r.hubs[deviceId];
  // A new entry starts out expired, so this refuses an id whose hub is still alive but lets a dead
  // hub's id be reused.
  if (!entry.expired()) return false;
  entry = hub;
  return true;
}

std::shared_ptr<Net> findHub(uint32_t deviceId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.hubs.find(deviceId);
  // Gives the caller shared ownership, or null if the hub is already gone.
  return it == r.hubs.end() ? nullptr : it->second.lock();
}

bool unregisterHub(uint32_t deviceId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.hubs.find(deviceId);
  if (it == r.hubs.end()) return false;
  // Read before the erase, which destroys the entry; a dead hub's entry is removed too but
  // reported as false.
  const bool live = !it->second.expired();
  r.hubs.erase(it);
  return live;
}

}  // namespace nuvo
