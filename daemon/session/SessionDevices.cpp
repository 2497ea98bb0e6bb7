// The session's list of local USB devices: the lists the device watcher
// delivers (through the daemon), and the device-list JSON that control
// clients get in full and the master server gets in short form, at login and
// as differences.
//
// Device entry: {"st", "info", "conns" (full form), "invites" (full form)};
// "st" is "onl" (unlocked), "lok" (locked), "lst" (locked and shared, full
// form only), "del" (removed) or "off" (offline entry).
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/DeviceOwners.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"
#include "daemon/usb/local/UsbVendors.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis {

namespace {

// Holds the local USB devices and turns them into device-list JSON. UpdateDevices receives a
// complete list, works out by id what came and went, keeps offline entries for removed devices
// that have invites, replaces localDevices_ and, in an active session, reports the difference
// through SendDevicesDiff. MakeDevlistInfo builds the entries for both the full and the short
// form. localDevices_ is replaced on the session loop under ownershipMutex_, so code on the loop
// may read it without the lock while other threads need it.
constexpr int kLogChannel = 0;

// "st" of a locked device that is listed for sharing (full form only).
constexpr const char* kLockedShared = "lst";
// "kind" of a USB device's "info".
constexpr const char* kKindUsb = "usb";
// Master protocol version from which "info" carries "mkn".
constexpr int kMultiConnectVersion = 4;

// Ids in `a` that `b` does not hold.
Devices Difference(const Devices& a, const Devices& b) {
  Devices result;
  for (const auto& entry : a) {
    // Only ids are compared. A device that returns with the same id but a new object counts as
    // neither added nor removed, although UpdateDevices still stores the new object.
    if (b.count(entry.first) == 0) result.insert(entry);
  }
  return result;
}

}  // namespace

Devices SessionImpl::GetLocalDevices() {
  if (workLoop_ && workLoop_->IsInWorkerThread()) return localDevices_;  // its only writer runs here
  // The result is a copy, so a caller on another thread can walk it while the loop installs a new
  // list.
  std::lock_guard<std::mutex> ownership(ownershipMutex_);
  return localDevices_;
}

Json::Value SessionImpl::GetOfflineDevices() {
  Json::Value entries(Json::objectValue);
  auto copy = [this, &entries] {
    for (const auto& entry : offlineDevices_) entries[entry.first] = entry.second;
  };
  // Only the session loop touches the entries.
  if (!workLoop_ || workLoop_->IsInWorkerThread()) {
    // Called directly when already on the loop, where a synchronous post would wait for itself,
    // and when there is no loop to post to.
    copy();
  } else {
    workLoop_->PerformSync(copy);
  }
  return entries;
}

bool SessionImpl::IsDeviceOwnedByOtherNode(const std::string& devid, const std::string& nid) {
  return DeviceOwners::Get().IsOwnedByOtherNode(devid, nid);
}

void SessionImpl::UpdateDevices(const Devices& devices) {
  if (workLoop_ && !workLoop_->IsInWorkerThread()) {
    // Holds the session: the daemon's caller may drop its reference meanwhile.
    std::shared_ptr<SessionImpl> self = weak_from_this().lock();
    // `devices` is captured by reference, which is valid only because PerformSync returns after
    // the task has run. A plain post here would leave the reference dangling.
    workLoop_->PerformSync([self, this, &devices] { UpdateDevices(devices); });
    return;
  }
  NX_LOGGER(kLogChannel);
  logger.Info("Updating list of devices...");
  Devices fresh(devices.begin(), devices.end());
  for (const auto& entry : fresh) user_->SetDeviceLocked(entry.first, true, true);

  // With {A, B} held and {B, C} delivered, added is {C}, removed is {A}, and B is in neither. Both
  // must be computed before localDevices_ is replaced, or they would come out empty.
  const Devices added = Difference(fresh, localDevices_);
  const Devices removed = Difference(localDevices_, fresh);
  // A device that is back must not be listed as offline as well.
  for (const auto& entry : added) offlineDevices_.erase(entry.first);

  // The full form gives the offline entry its name and numbers while the removed device objects
  // are still at hand. Devices owned by another node are skipped there and so get no offline
  // entry.
  const Json::Value offline = MakeDevlistInfo(&removed, nullptr, true);
  for (auto it = offline.begin(); it != offline.end(); ++it) {
    Json::Value entry = *it;
    // Replaces the online or locked status that MakeDevlistInfo has just written.
    entry[master::kSt] = master::kOff;
    auto invites = deviceInvites_.find(it.name());
    if (invites != deviceInvites_.end() && !invites->second.empty()) offlineDevices_[it.name()] = entry;
  }
  {
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    localDevices_ = fresh;
  }

  // Runs after the new list is in place, so a loopback connection is started for a device the
  // session already holds.
  if (active_) {
    for (const auto& entry : added) {
      const std::string& devid = entry.first;
      if (user_->IsDeviceShared(devid) && IsMulticonnAllowed(entry.second) && user_->IsDeviceMulti(devid)) {
        logger.Debug("Try to make loop back connection for device %s", devid.c_str());
        MakeLoopbackConnection(devid);
      }
    }
  }

  if (added.empty() && removed.empty()) {
    logger.Info("Devices list is not changed.");
  } else if (active_) {
    logger.Info("Notifying Central Server about new devices...");
    SendDevicesDiff(&added, &removed);
  } else if (GetMasterConnection()) {
    logger.Info("Send devices list on login");
    // A master connection exists but the session is not active yet, so no difference goes out now;
    // the flag records that the list has changed.
    resendDevices_ = true;
  } else {
    logger.Info("Postpone notification to central server about devices");
  }
  logger.Info("Complete updating devices list.");
}

// Either pointer may be null. The short form leaves out locked devices, while `deleted` is not
// filtered and gives a bare status per id in both forms.
Json::Value SessionImpl::MakeDevlistInfo(const Devices* devices, const Devices* deleted, bool full) {
  NX_LOGGER(kLogChannel);
  Json::Value list(Json::objectValue);
  const std::string nid = GetNodeId();
  const bool withMkn = protocolVersion_ >= kMultiConnectVersion;
  const bool active = active_;
  Settings::Invites stored;
  if (full && devices != nullptr && !devices->empty()) stored = user_->GetInvites();

  if (devices != nullptr) {
    for (const auto& entry : *devices) {
      if (!entry.second) continue;
      const std::string devid = entry.second->GetDevId();
      if (IsDeviceOwnedByOtherNode(devid, nid)) {
        logger.Debug("Skipping device owned by another session '%s'", devid.c_str());
        continue;
      }
      const bool locked = user_->IsDeviceLocked(devid);
      if (locked && !full) {
        logger.Verbose("Skipping locked device '%s'", devid.c_str());
        continue;
      }
      // Indexing creates the entry, so it has to come after the checks above; otherwise a skipped
      // device would leave an empty one behind.
      Json::Value& device = list[devid];
      if (!locked) {
        device[master::kSt] = master::kOnl;
      } else {
        device[master::kSt] = full && user_->IsDeviceShared(devid) ? kLockedShared : master::kLok;
      }

      Json::Value& info = device[master::kInfo];
      const auto* usb = dynamic_cast<const USB::Device*>(entry.second.get());
      std::string name;
      // The name falls back from the product string to the vendor string, then to a lookup by
      // vendor id. It stays empty if all of these give nothing or the device is not a USB::Device.
      if (usb != nullptr) {
        name = usb->productName;
        if (name.empty()) name = usb->vendorName;
        if (name.empty() && usb->vendorId != 0) name = USB::UsbVendorName(usb->vendorId);
      }
      info[master::kName] = name;
      info[master::kNick] = user_->GetDeviceDescription(devid);
      info[master::kKind] = kKindUsb;
      Json::Value& numbers = info[master::kUsb];
      Json::Value cls(Json::arrayValue);
      if (usb != nullptr) {
        cls.append(usb->deviceClass);
        cls.append(usb->deviceSubClass);
        cls.append(usb->deviceProtocol);
        numbers[master::kCls] = cls;
        numbers[master::kVid] = usb->vendorId;
        numbers[master::kPid] = usb->productId;
        numbers[master::kRev] = usb->release;
        numbers[master::kLoc] = usb->locationSuffix;
      } else {
        // Makes the field an empty object instead of null.
        numbers = Json::Value(Json::objectValue);
      }
      info[master::kTimeout] = user_->GetDisconnectTimeout(devid);
      // At protocol version 3 the key is absent altogether, not false.
      if (withMkn) info[master::kMkn] = IsMulticonnAllowed(entry.second) && user_->IsDeviceMulti(devid);

      if (!full) continue;
      Json::Value connections(Json::arrayValue);
      // The node table is asked first. The connection table is used when that fails or gives no
      // rows, and the array is reset so nothing from the first attempt remains.
      if (!nodes_->GetDevConnectionsArray(nid, devid, connections) || !connections.isArray() ||
          connections.empty()) {
        connections = Json::Value(Json::arrayValue);
        connections_->GetDevConnectionsArray(nid, devid, connections);
      }
      Json::Value kept(Json::arrayValue);
      if (connections.isArray()) {
        for (const Json::Value& connection : connections) {
          const std::string cid = JSON::MaybeGetStringFromJson(connection, master::kCid, "");
          // An active session lists every connection found. An inactive one lists only those that
          // pass both checks, so rows of connections that have ended do not show.
          if (active || (NodesManagerChecksConnectionActive(cid) && NodesManagerWantsConnectionTransportState(cid))) {
            kept.append(connection);
          }
        }
      }
      if (!kept.empty()) device[master::kConns] = kept;

      Json::Value invites(Json::arrayValue);
      auto known = deviceInvites_.find(devid);
      if (known != deviceInvites_.end()) {
        for (const auto& invitee : known->second) {
          Json::Value invite;
          invite[master::kInvid] = invitee.second.get(master::kInvid, "");
          invite[master::kTo] = invitee.first;
          invite[master::kSt] = invitee.second.get(master::kSt, "");
          invites.append(invite);
        }
      }
      auto own = stored.find(devid);
      if (own != stored.end()) {
        for (const auto& invitee : own->second) {
          // The master server's word on an invitee is listed once, above.
          if (known != deviceInvites_.end() && known->second.count(invitee.first) != 0) continue;
          Json::Value invite;
          invite[master::kInvid] = invitee.second.get(master::kInvid, "");
          invite[master::kTo] = invitee.first;
          invite[master::kSt] = invitee.second.get(master::kSt, "");
          invites.append(invite);
        }
      }
      if (!invites.empty()) device[master::kInvites] = invites;
    }
  }
  if (deleted != nullptr) {
    // Written last, so an id present in both lists ends with the status "del".
    for (const auto& entry : *deleted) list[entry.first][master::kSt] = master::kDel;
  }
  return list;
}

void SessionImpl::SendDevicesDiff(const Devices* added, const Devices* removed) {
  NX_LOGGER(kLogChannel);
  const Json::Value devs = MakeDevlistInfo(added, removed, false);
  logger.Verbose("Sending 'list_dev' to Master with %d devices.", static_cast<int>(devs.size()));
  // The short form can empty the delta: if the only change is a new locked device, nothing goes to
  // the master server.
  if (devs.empty() || !GetMasterConnection()) {
    logger.Warning("no connection to Master or empty delta");
  } else {
    Json::Value request;
    request[master::kCmd] = master::kInfNod;
    Json::Value& node = request[master::kXNode];
    // Marks the entries as changes to the list rather than the whole list.
    node[master::kDiff] = true;
    node[master::kNode][master::kDevs] = devs;
    SendMasterRequest(request, nullptr, nullptr);
  }
  // Outside the branch above, so control clients are told even when the master server was sent
  // nothing; their full form does show locked devices.
  control_->SendNotifyListDevsToAll(GetNodeId());
}

}  // namespace nexalis
