// The memory of remote devices to connect again automatically.
//
// Per node: the remembered ("pending") devices by the id they had when they
// were remembered, and the node's present devices that stand for one of
// them ("matched"). A device that comes back in another port has another
// id text (its location part) and possibly, on a hub that hides it, no
// serial: present and remembered devices of one kind (the same vendor,
// product and revision) are paired by a score of how much of their serial
// and location agrees, and a device that could stand for two others at
// the same score is left alone rather than guessed at.
//
// The remembered devices live in the user record's pending connections as
// well, so they survive a restart; every change is written through and
// persisted under the one mutex (the record must not call back).
#include "daemon/connections/AutoReconnect.h"

#include <mutex>
#include <vector>

#include "common/core/Logging.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr uint64_t kFQIDCacheEntries = 256;

// Members of a remembered device's parameters and descriptions.
constexpr const char* kDevInfo = "dev_info";
constexpr const char* kConnParams = "conn_params";
constexpr const char* kZip = "zip";
constexpr const char* kUsb = "usb";
constexpr const char* kLoc = "loc";
constexpr const char* kSt = "st";
constexpr const char* kOnl = "onl";
constexpr const char* kInfo = "info";
// Device status and its members (GetDeviceStatus).
constexpr const char* kWaiting = "waiting";
constexpr const char* kStatus = "status";
constexpr const char* kPendingId = "pending_id";
constexpr const char* kMvalue = "mvalue";

// Match scores: 0 (serial and location agree) to 5 (location differs and
// nothing else pins the device).
constexpr int kBestScore = 0;
constexpr int kWorstScore = 5;

// The object member, or null when the value is not an object.
const Json::Value& MemberOf(const Json::Value& value, const char* key) {
  static const Json::Value kNull;
  if (!value.isObject() || !value.isMember(key)) return kNull;
  return value[key];
}

// The description's "usb"."loc" text; empty when absent or not a string.
std::string LocationOf(const Json::Value& info) {
  const Json::Value& loc = MemberOf(MemberOf(info, kUsb), kLoc);
  return loc.isString() ? loc.asString() : std::string();
}

// Score of a present device against a remembered one (see the file comment).
int Score(const UniFQID& present, const UniFQID& remembered) {
  const bool sameExtra = present.GetExtra() == remembered.GetExtra();
  const std::string& serial = remembered.GetSerial();
  if (serial.empty()) return sameExtra ? 4 : kWorstScore;
  if (present.GetSerial() == serial) return sameExtra ? 0 : 2;
  if (present.GetSerial().empty()) return sameExtra ? 1 : kWorstScore;
  return sameExtra ? 3 : kWorstScore;
}

}  // namespace

// A remembered device: its description and connection parameters when it
// was remembered, and the identity of its remembered id.
struct ARDevice {
  ARDevice(Json::Value info, Json::Value params, UniFQID::Ptr id)
      : dev_info(std::move(info)), conn_params(std::move(params)), identity(std::move(id)) {}

  Json::Value dev_info;
  Json::Value conn_params;
  UniFQID::Ptr identity;
  // Refused automatic reconnections since it was remembered or last
  // reconnected.
  int attempts = 0;
};

namespace {

using ARDevicePtr = std::shared_ptr<ARDevice>;

// A present device of a node and the remembered device it stands for.
struct DeviceMatch {
  UniFQID::Ptr identity;
  std::string pending_id;
  int mvalue = kBestScore;
  std::string status = kWaiting;
};

struct PendingNode {
  std::map<std::string, ARDevicePtr> pending;   // remembered id -> device
  std::map<std::string, DeviceMatch> matched;   // present id -> match
};

class AutoReconnectImpl : public AutoReconnect {
 public:
  AutoReconnectImpl() : cache_(FQIDCache::Create(kFQIDCacheEntries)) {}
  AutoReconnectImpl(const AutoReconnectImpl&) = delete;
  AutoReconnectImpl& operator=(const AutoReconnectImpl&) = delete;

  void SetFQIDCache(std::shared_ptr<FQIDCache> cache) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ = cache ? std::move(cache) : FQIDCache::Create(kFQIDCacheEntries);
  }

  void SetPendingConnections(std::shared_ptr<Settings::PendingConnections> pending) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(pending);
    if (pending_) LoadLocked();
  }

  void UpdateNodeDevices(const NodeId& nid, const MapDevIdDevInfo& devices) override {
    ApplyRealDevices(nid, devices);
  }

  void UpdateNodeDevicesJson(const NodeId& nid, const Json::Value& devs) override {
    MapDevIdDevInfo online;
    if (devs.isObject()) {
      for (auto it = devs.begin(); it != devs.end(); ++it) {
        const Json::Value& st = MemberOf(*it, kSt);
        if (st.isString() && st.asString() == kOnl) online[it.name()] = MemberOf(*it, kInfo);
      }
    }
    ApplyRealDevices(nid, online);
  }

  void Noop() override {}

  void EnableDevice(const NodeId& nid, const std::string& devid, const Json::Value& info,
                    const Json::Value& masterInfo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    PendingNode& node = nodes_[nid];
    auto dev = std::make_shared<ARDevice>(info, masterInfo, UniFQID::Create(devid));
    node.pending[devid] = dev;
    // A device just remembered counts as present under its own id.
    node.matched[devid] = DeviceMatch{DeviceIdentityLocked(devid, info), devid, kBestScore, kWaiting};

    // Its twins (same kind, serial and location) are the same device
    // remembered before under another id: they give way.
    const std::string location = LocationKey(*dev);
    std::vector<std::string> twins;
    for (const auto& [otherId, other] : node.pending) {
      if (otherId == devid) continue;
      if (other->identity->GetShortId() == dev->identity->GetShortId() &&
          other->identity->GetSerial() == dev->identity->GetSerial() && LocationKey(*other) == location) {
        twins.push_back(otherId);
      }
    }
    for (const std::string& twin : twins) {
      node.pending.erase(twin);
      for (auto it = node.matched.begin(); it != node.matched.end();) {
        it = it->second.pending_id == twin ? node.matched.erase(it) : std::next(it);
      }
    }
    if (pending_) {
      pending_->PendingConnection_Create(nid, devid, info, masterInfo);
      for (const std::string& twin : twins) pending_->PendingConnection_Delete(nid, twin);
      pending_->Persist();
    }
  }

  void DisableDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(nid);
    if (found == nodes_.end() || found->second.pending.count(devid) == 0) return;
    PendingNode& node = found->second;
    for (auto it = node.matched.begin(); it != node.matched.end(); ++it) {
      if (it->second.pending_id == devid) {
        node.matched.erase(it);
        break;
      }
    }
    if (pending_) {
      pending_->PendingConnection_Delete(nid, devid);
      pending_->Persist();
    }
    node.pending.erase(devid);
    node.matched.erase(devid);
    if (node.pending.empty()) nodes_.erase(found);
  }

  void UpdateDeviceInfo(const NodeId& nid, const std::string& devid, const Json::Value& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindLocked(nid, devid);
    if (!dev) return;
    dev->dev_info = info;
    if (pending_) {
      pending_->PendingConnection_Update(nid, devid, dev->dev_info, dev->conn_params);
      pending_->Persist();
    }
  }

  void UpdateDeviceParams(const NodeId& nid, const std::string& devid, const std::string& zip) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindLocked(nid, devid);
    if (!dev) return;
    const Json::Value& stored = MemberOf(dev->conn_params, kZip);
    if (stored.isString() && stored.asString() == zip) return;
    // Parameters that are no object carry nothing to keep.
    if (!dev->conn_params.isObject()) dev->conn_params = Json::Value(Json::objectValue);
    dev->conn_params[kZip] = zip;
    if (pending_) {
      pending_->PendingConnection_Update(nid, devid, dev->dev_info, dev->conn_params);
      pending_->Persist();
    }
  }

  bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindLocked(nid, devid);
    if (!dev) return false;
    params = Json::Value(Json::objectValue);
    params[kDevInfo] = dev->dev_info;
    params[kConnParams] = dev->conn_params;
    return true;
  }

  DeviceIds GetWaitingDevices(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceIds ids;
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return ids;
    for (const auto& [presentId, match] : found->second.matched) {
      if (match.status == kWaiting) ids.insert(presentId);
    }
    return ids;
  }

  DeviceIds GetNodeDeviceIds(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceIds ids;
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return ids;
    for (const auto& entry : found->second.pending) ids.insert(entry.first);
    return ids;
  }

  DeviceIds GetMissingDevices(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceIds ids;
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return ids;
    for (const auto& entry : found->second.pending) ids.insert(entry.first);
    for (const auto& entry : found->second.matched) {
      if (entry.second.status == kWaiting) ids.erase(entry.second.pending_id);
    }
    return ids;
  }

  void Synchronize() override { std::lock_guard<std::mutex> lock(mutex_); }

  int PeekDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(nid, devid);
    return 0;
  }

  int GetReconnectAttempts(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindRememberedOrMatchedLocked(nid, devid);
    return dev ? dev->attempts : 0;
  }

  void CountFailedAttempt(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindRememberedOrMatchedLocked(nid, devid);
    if (dev) ++dev->attempts;
  }

  void ResetReconnectAttempts(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARDevicePtr dev = FindRememberedOrMatchedLocked(nid, devid);
    if (dev) dev->attempts = 0;
  }

  bool GetPendingId(const NodeId& nid, const std::string& devid, std::string& pendingId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const DeviceMatch* match = FindMatchLocked(nid, devid);
    if (!match) return false;
    pendingId = match->pending_id;
    return true;
  }

  void TouchDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(nid, devid);
  }

  int InspectDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(nid, devid);
    return 0;
  }

  Json::Value GetDeviceStatus(const NodeId& nid, const MapDevIdDevInfo& devices) override {
    Json::Value status(Json::objectValue);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (nodes_.count(nid) == 0) return status;
    }
    ApplyRealDevices(nid, devices);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return status;
    for (const auto& [presentId, match] : found->second.matched) {
      Json::Value& entry = status[presentId];
      entry[kStatus] = match.status;
      entry[kPendingId] = match.pending_id;
      entry[kMvalue] = match.mvalue;
    }
    return status;
  }

  // Pairs the node's present devices with its remembered ones (file
  // comment); the node's earlier matches are dropped.
  void ApplyRealDevices(const NodeId& nid, const MapDevIdDevInfo& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) {
      NX_LOGGER(kLogChannel);
      logger.Debug("#reconnect node %s has no pending devices", nid.c_str());
      return;
    }
    PendingNode& node = found->second;
    node.matched.clear();
    if (devices.empty() || node.pending.empty()) return;

    struct Side {
      std::string id;
      UniFQID::Ptr identity;
    };
    struct Group {
      std::vector<Side> present;
      std::vector<Side> remembered;
    };
    std::map<std::string, Group> groups;  // short id -> devices of that kind
    for (const auto& [rememberedId, dev] : node.pending) {
      UniFQID::Ptr identity = DeviceIdentityLocked(rememberedId, dev->dev_info);
      groups[identity->GetShortId()].remembered.push_back({rememberedId, identity});
    }
    for (const auto& [presentId, info] : devices) {
      UniFQID::Ptr identity = DeviceIdentityLocked(presentId, info);
      groups[identity->GetShortId()].present.push_back({presentId, identity});
    }

    for (const auto& entry : groups) {
      const Group& group = entry.second;
      const size_t presentCount = group.present.size();
      const size_t rememberedCount = group.remembered.size();
      if (presentCount == 0 || rememberedCount == 0) continue;
      auto choose = [&](size_t p, size_t r, int score) {
        node.matched[group.present[p].id] =
            DeviceMatch{group.present[p].identity, group.remembered[r].id, score, kWaiting};
      };
      if (presentCount == 1 && rememberedCount == 1) {
        choose(0, 0, Score(*group.present[0].identity, *group.remembered[0].identity));
        continue;
      }
      std::vector<std::vector<int>> scores(presentCount, std::vector<int>(rememberedCount));
      for (size_t p = 0; p < presentCount; ++p) {
        for (size_t r = 0; r < rememberedCount; ++r) {
          scores[p][r] = Score(*group.present[p].identity, *group.remembered[r].identity);
        }
      }
      // Best scores first. A device with two partners at one score cannot
      // tell them apart: it stays out of the group rather than guess.
      std::vector<bool> presentOut(presentCount, false);
      std::vector<bool> rememberedOut(rememberedCount, false);
      for (int score = kBestScore; score <= kWorstScore; ++score) {
        std::vector<int> presentPartners(presentCount, 0);
        std::vector<int> rememberedPartners(rememberedCount, 0);
        for (size_t p = 0; p < presentCount; ++p) {
          for (size_t r = 0; r < rememberedCount; ++r) {
            if (scores[p][r] != score) continue;
            ++presentPartners[p];
            ++rememberedPartners[r];
          }
        }
        for (size_t p = 0; p < presentCount; ++p) {
          if (presentPartners[p] >= 2) presentOut[p] = true;
        }
        for (size_t r = 0; r < rememberedCount; ++r) {
          if (rememberedPartners[r] >= 2) rememberedOut[r] = true;
        }
        for (size_t p = 0; p < presentCount; ++p) {
          for (size_t r = 0; r < rememberedCount; ++r) {
            if (scores[p][r] != score || presentOut[p] || rememberedOut[r]) continue;
            choose(p, r, score);
            presentOut[p] = true;
            rememberedOut[r] = true;
          }
        }
      }
    }
  }

 private:
  // Identity of a device id with its description: the cached parse of the
  // id, with the description's location as extra part for a USB id.
  UniFQID::Ptr DeviceIdentityLocked(const std::string& devid, const Json::Value& info) {
    UniFQID::Ptr identity = cache_->GetFQID(devid);
    if (identity->GetKind() != UniFQID::kUsb) return identity;
    const std::string location = LocationOf(info);
    return location.empty() ? identity : identity->WithExtra(location);
  }

  // Where a remembered device was: its description's location, else the
  // extra part of its id.
  static std::string LocationKey(const ARDevice& dev) {
    if (dev.identity->GetKind() == UniFQID::kUsb) {
      const std::string location = LocationOf(dev.dev_info);
      if (!location.empty()) return location;
    }
    return dev.identity->GetExtra();
  }

  ARDevicePtr FindLocked(const NodeId& nid, const std::string& devid) {
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return nullptr;
    auto dev = found->second.pending.find(devid);
    return dev == found->second.pending.end() ? nullptr : dev->second;
  }

  const DeviceMatch* FindMatchLocked(const NodeId& nid, const std::string& devid) {
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return nullptr;
    auto match = found->second.matched.find(devid);
    if (match == found->second.matched.end() || match->second.status != kWaiting) return nullptr;
    return &match->second;
  }

  // The remembered device of that id, else the one the present device of
  // that id stands for.
  ARDevicePtr FindRememberedOrMatchedLocked(const NodeId& nid, const std::string& devid) {
    if (ARDevicePtr dev = FindLocked(nid, devid)) return dev;
    const DeviceMatch* match = FindMatchLocked(nid, devid);
    return match ? FindLocked(nid, match->pending_id) : nullptr;
  }

  // Reads the store's records into the nodes, then drops the duplicates of
  // each node (the same kind, serial and location stored twice), keeping
  // the one with the longest id text.
  void LoadLocked() {
    Json::Value all;
    pending_->PendingConnection_GetAll(all);
    if (!all.isObject()) return;
    for (auto nodeIt = all.begin(); nodeIt != all.end(); ++nodeIt) {
      const std::string nid = nodeIt.name();
      if (!nodeIt->isObject()) continue;
      // short id -> the node's devices of that kind, in device id order.
      std::map<std::string, std::map<std::string, ARDevicePtr>> groups;
      for (auto devIt = nodeIt->begin(); devIt != nodeIt->end(); ++devIt) {
        const Json::Value& record = *devIt;
        if (!record.isObject() || !record.isMember(kDevInfo) || !record.isMember(kConnParams)) continue;
        const std::string devid = devIt.name();
        auto dev = std::make_shared<ARDevice>(record[kDevInfo], record[kConnParams], UniFQID::Create(devid));
        nodes_[nid].pending[devid] = dev;
        groups[dev->identity->GetShortId()][devid] = dev;
      }
      std::vector<std::string> dropped;
      for (const auto& entry : groups) {
        std::vector<std::pair<std::string, ARDevicePtr>> group(entry.second.begin(), entry.second.end());
        std::vector<bool> gone(group.size(), false);
        for (size_t a = 0; a < group.size(); ++a) {
          if (gone[a]) continue;
          const ARDevice& first = *group[a].second;
          for (size_t b = a + 1; b < group.size(); ++b) {
            if (gone[b]) continue;
            const ARDevice& second = *group[b].second;
            if (first.identity->GetSerial() != second.identity->GetSerial() ||
                LocationKey(first) != LocationKey(second)) {
              continue;
            }
            if (second.identity->GetFullId().size() < first.identity->GetFullId().size()) {
              gone[b] = true;
              continue;
            }
            gone[a] = true;
            break;
          }
        }
        for (size_t i = 0; i < group.size(); ++i) {
          if (gone[i]) dropped.push_back(group[i].first);
        }
      }
      auto node = nodes_.find(nid);
      for (const std::string& devid : dropped) {
        if (node != nodes_.end()) node->second.pending.erase(devid);
        pending_->PendingConnection_Delete(nid, devid);
      }
      pending_->Persist();
    }
  }

  std::mutex mutex_;
  std::shared_ptr<Settings::PendingConnections> pending_;
  std::shared_ptr<FQIDCache> cache_;
  std::map<NodeId, PendingNode> nodes_;
};

}  // namespace

AutoReconnect::Ptr AutoReconnect::Create() { return std::make_shared<AutoReconnectImpl>(); }

}  // namespace nexalis
