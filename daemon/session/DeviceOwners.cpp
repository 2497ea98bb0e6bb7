/*
 * Looks up and removes device owners in one map shared by the whole process, under its own mutex.
 * GetOwnerLocked takes no lock, so a claim can hold Mutex() across its check and its change.
 * std::mutex is not recursive: a thread holding Mutex() must keep to the Locked methods.
 */
#include "daemon/session/DeviceOwners.h"

namespace nexalis {

DeviceOwners& DeviceOwners::Get() {
  static DeviceOwners* table = new DeviceOwners();  // never destroyed: sessions may end after static destruction began
  return *table;
}

std::string DeviceOwners::GetOwnerLocked(const std::string& devid) const {
  auto found = owners_.find(devid);
  return found == owners_.end() ? std::string() : found->second;
}

bool DeviceOwners::IsOwnedByOtherNode(const std::string& devid, const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(devid);
  return found != owners_.end() && found->second != nid;
}

std::string DeviceOwners::GetOwner(const std::string& devid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return GetOwnerLocked(devid);
}

bool DeviceOwners::RemoveOwner(const std::string& devid, const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(devid);
  // The owner test and the erase share one lock, so a node cannot remove an entry that has passed
  // to another.
  if (found == owners_.end() || found->second != nid) return false;
  owners_.erase(found);
  return true;
}

size_t DeviceOwners::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.size();
}

}  // namespace nexalis
