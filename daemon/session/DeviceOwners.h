// The process-wide table of local device owners: device id text -> the node
// id that holds the device for its connections. Every session of the daemon
// claims local devices here in the name of its own node, so a device that
// one local user's node serves cannot be taken by another user's node until
// all its connections have ended.
//
// Lock order: a session's ownership mutex, then this table's mutex, then the
// multi-connection lists' own lock.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace nexalis {

// The connection id under which loopback connections claim their device.
inline constexpr const char* kLocalConnectionId = "local";

class DeviceOwners {
 public:
  // The one table of the process.
  static DeviceOwners& Get();

  DeviceOwners() = default;
  DeviceOwners(const DeviceOwners&) = delete;
  DeviceOwners& operator=(const DeviceOwners&) = delete;

  // The table's mutex, for the claim steps that must see and change it at once.
  std::mutex& Mutex() { return mutex_; }

  // The owner node of the device; empty when it has none.
  std::string GetOwnerLocked(const std::string& devid) const;
  void SetOwnerLocked(const std::string& devid, const std::string& nid) { owners_[devid] = nid; }
  void RemoveOwnerLocked(const std::string& devid) { owners_.erase(devid); }

  // Under the mutex: an owner is recorded and it is not `nid`.
  bool IsOwnedByOtherNode(const std::string& devid, const std::string& nid);
  std::string GetOwner(const std::string& devid);
  // Under the mutex: removes the device's entry only when `nid` owns it.
  bool RemoveOwner(const std::string& devid, const std::string& nid);
  size_t Size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> owners_;
};

}  // namespace nexalis
