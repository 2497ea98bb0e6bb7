// Device settings from control clients: description, lock / list /
// multi-connect status, disconnect time-out, virtual COM port name,
// compression of a connection and the automatic reconnection of remote
// devices. Each change is stored in the user record and saved, then told to
// whoever depends on it: the master server (device and connection reports),
// the control clients ("notify_list_devs"), the connection table, the
// auto-reconnect and the loopback connection that keeps a shared
// multi-connect device usable here.
//
// Every operation runs on the session work loop; nothing waits for the
// master server. Loopback starts and stops are posted, never run inline.
#include "common/core/Logging.h"
#include "common/devid/DevId.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Answers of the COM port rename.
constexpr int kComportDone = 0;
constexpr int kComportBusy = 16;
constexpr int kComportNoName = 22;

using JSON::TextOf;

bool IsCompressionWord(const std::string& zip) { return zip == "no" || zip == "lz4" || zip == "zlib"; }

}  // namespace

bool SessionImpl::ControlUpdatesDeviceDescription(const std::string& devid, const std::string& description) {
  NX_LOGGER(kLogChannel);
  const std::string old = user_->GetDeviceDescription(devid);
  if (old == description) {
    logger.Warning("Description of device '%s' was not updated.", Core::Logging::Excerpt(devid).c_str());
    return false;
  }
  user_->SetDeviceDescription(devid, description);
  user_->Save();
  logger.Info("Description of device '%s' changed from '%s' to '%s'", Core::Logging::Excerpt(devid).c_str(),
              Core::Logging::Excerpt(old).c_str(), Core::Logging::Excerpt(description).c_str());
  BaseDevice::Ptr device = FindLocalDevice(devid);
  if (device && !user_->IsDeviceLocked(devid)) {
    const Devices changed{{devid, device}};
    SendDevicesDiff(&changed, nullptr);
  }
  return true;
}

bool SessionImpl::ControlUpdatesDeviceStatusEx(const std::string& devid, bool locked, bool listed, bool multi) {
  NX_LOGGER(kLogChannel);
  // Multi-connect first, so that a command setting it together with
  // "listed" starts the loopback connection below.
  if (user_->IsDeviceMulti(devid) != multi) {
    user_->SetDeviceMulti(devid, multi);
    user_->Save();
  }

  if (user_->IsDeviceLocked(devid) != locked) {
    user_->SetDeviceLocked(devid, locked, false);
    user_->Save();
    logger.Info("Device '%s' became '%s'", devid.c_str(), locked ? "Locked" : "Unlocked");
    if (BaseDevice::Ptr device = FindLocalDevice(devid)) {
      const Devices one{{devid, device}};
      if (locked) {
        SendDevicesDiff(nullptr, &one);
      } else {
        SendDevicesDiff(&one, nullptr);
      }
      const int kind = ClassifyMulticonnDevice(device);
      if (kind != kClassNotUsb) {
        if (locked && kind != kClassMulti) {
          logger.Debug("Device '%s' is locked and not multi-connect. Drop local connection.", devid.c_str());
          PostTask([devid](SessionImpl& session) { session.DropLoopbackConnection(devid); });
        } else if (!locked && kind == kClassMulti) {
          logger.Debug("Device '%s' is unlocked and multi-connect. Maybe start local connection.", devid.c_str());
          PostTask([devid](SessionImpl& session) { session.MaybeStartLoopbackConnection(devid); });
        }
      }
    }
  }

  if (user_->IsDeviceShared(devid) != listed) {
    user_->SetDeviceShared(devid, listed);
    user_->Save();
    logger.Info("Device '%s' became '%s'", devid.c_str(), listed ? "Listed" : "Unlisted");
    control_->SendNotifyListDevsToAll(GetNodeId());
    if (BaseDevice::Ptr device = FindLocalDevice(devid)) {
      if (listed) {
        if (IsMulticonnAllowed(device) && user_->IsDeviceMulti(devid)) MakeLoopbackConnection(devid);
      } else {
        DropLoopbackConnection(devid);
      }
    }
  }
  return true;
}

bool SessionImpl::ControlUpdatesDisconnectTimeout(const std::string& devid, int32_t seconds) {
  NX_LOGGER(kLogChannel);
  if (user_->GetDisconnectTimeout(devid) == seconds) {
    logger.Warning("Status of device '%s' was not changed.", devid.c_str());
    return false;
  }
  user_->SetDisconnectTimeout(devid, seconds);
  user_->Save();
  // Reported even while the device is locked, unlike its description.
  if (BaseDevice::Ptr device = FindLocalDevice(devid)) {
    const Devices changed{{devid, device}};
    SendDevicesDiff(&changed, nullptr);
  }
  return true;
}

int SessionImpl::ControlUpdatesComportVirtualName(const std::string& devid, const std::string& nid,
                                                  const std::string& requested) {
  NX_LOGGER(kLogChannel);
  const std::string stored = user_->GetComPortName(devid, nid);
  std::string name = requested;
  if (name.empty()) {
    Json::Value device;
    if (nodes_->GetDeviceInfo(nid, devid, device) && device.isObject() && device[master::kInfo].isObject()) {
      name = TextOf(device[master::kInfo], master::kName);
    } else {
      name = DevId::MakeComId(devid);
    }
  }
  // A name is in use when another port this computer uses has it. The port
  // being renamed is not another port: its own name is no conflict.
  const std::string self = GetNodeId();
  for (const std::string& cid : connections_->GetConnectionIds()) {
    Json::Value info;
    if (!connections_->GetConnectionInfo(cid, info) || TextOf(info, master::kNidClient) != self) continue;
    const std::string server = TextOf(info, master::kNidServer);
    const std::string used = TextOf(info, master::kDevid);
    if (server == nid && used == devid) continue;
    if (user_->GetComPortName(used, server) == name) return kComportBusy;
  }
  if (name.empty()) return kComportNoName;
  if (name == stored) return kComportDone;
  user_->SetComPortName(devid, nid, name);
  user_->Save();
  logger.Info("COM port '%s' on node '%s' became '%s'", Core::Logging::Excerpt(devid).c_str(),
              Core::Logging::Excerpt(nid).c_str(), Core::Logging::Excerpt(name).c_str());
  control_->SendNotifyListDevsToAll(nid);
  PostTask([nid, devid, name](SessionImpl& session) { session.connections_->SetComportName(nid, devid, name); });
  return kComportDone;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string& cid, const std::string& zip) {
  NX_LOGGER(kLogChannel);
  if (!IsCompressionWord(zip)) {
    logger.Error("Parameter 'compress' is invalid: '%s'", Core::Logging::Excerpt(zip).c_str());
    return false;
  }
  logger.Info("Compression of connection #%s will be changed to: %s", Core::Logging::Excerpt(cid).c_str(),
              zip.c_str());
  Json::Value info;
  if (!connections_->GetConnectionInfo(cid, info)) {
    logger.Error("Unable to find connection #%s", Core::Logging::Excerpt(cid).c_str());
    return false;
  }
  const bool changed = connections_->SetCompression(cid, zip);
  autoReconnect_->UpdateDeviceParams(TextOf(info, master::kNidServer), TextOf(info, master::kDevid), zip);
  SendConnectionDiff(cid, zip);
  return changed;
}

bool SessionImpl::ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nidServer,
                                                const std::string&) {
  NX_LOGGER(kLogChannel);
  logger.Info("Control enables reconnect of '%s' at node #%s", Core::Logging::Excerpt(devid).c_str(),
              Core::Logging::Excerpt(nidServer).c_str());
  // The master server accepts a "connect_remote_dev" before it has brokered
  // the connection: the device is then remembered once the connection is
  // shared, with the connection's master information.
  std::string cid;
  const bool established =
      connections_->FindDeviceConnection(nidServer, devid, cid) && !connections_->GetMasterInfo(cid).empty();
  Json::Value device;
  if (!established && nodes_->GetDeviceInfo(nidServer, devid, device)) {
    {
      std::lock_guard<std::mutex> lock(reconnectOnShareMutex_);
      reconnectOnShare_.insert({nidServer, devid});
    }
    logger.Debug("Auto-reconnect of device '%s' at node #%s will be enabled once its connection is shared",
                 devid.c_str(), nidServer.c_str());
    return false;
  }
  ForgetReconnectOnShare(nidServer, devid);
  return EnableAutoReconnect(devid, nidServer);
}

void SessionImpl::EnableAutoReconnectOnShare(const std::string& cid, const std::string& nid,
                                             const std::string& devid) {
  {
    std::lock_guard<std::mutex> lock(reconnectOnShareMutex_);
    if (reconnectOnShare_.count({nid, devid}) == 0) return;
  }
  // Only this node's own connection to the device.
  std::string found;
  if (!connections_->FindDeviceConnection(nid, devid, found) || found != cid) return;
  if (EnableAutoReconnect(devid, nid)) ForgetReconnectOnShare(nid, devid);
}

void SessionImpl::ForgetReconnectOnShare(const std::string& nid, const std::string& devid) {
  std::lock_guard<std::mutex> lock(reconnectOnShareMutex_);
  reconnectOnShare_.erase({nid, devid});
}

bool SessionImpl::ReconnectsAutomatically(const std::string& nid, const std::string& devid) {
  if (nid.empty() || devid.empty() || nid == GetNodeId()) return false;
  {
    std::lock_guard<std::mutex> lock(reconnectOnShareMutex_);
    if (reconnectOnShare_.count({nid, devid}) != 0) return true;
  }
  return autoReconnect_ && autoReconnect_->GetNodeDeviceIds(nid).count(devid) != 0;
}

bool SessionImpl::EnableAutoReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  Json::Value device;
  if (!nodes_->GetDeviceInfo(nid, devid, device)) {
    logger.Error("Unable to get information about device '%s' at node #%s", devid.c_str(), nid.c_str());
    return false;
  }
  std::string cid;
  Json::Value masterInfo;
  if (connections_->FindDeviceConnection(nid, devid, cid)) masterInfo = connections_->GetMasterInfo(cid);
  if (masterInfo.isNull() || masterInfo.empty()) {
    logger.Error("There is no connection established with device '%s' at node #%s; so we won't store this connection.",
                 devid.c_str(), nid.c_str());
    return false;
  }
  autoReconnect_->EnableDevice(nid, devid, device.isObject() ? device[master::kInfo] : Json::Value(), masterInfo);
  logger.Debug("Enabled auto-reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
  return true;
}

bool SessionImpl::ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nidServer) {
  NX_LOGGER(kLogChannel);
  // DisableAutoReconnect writes the info line of the request.
  DisableAutoReconnect(devid, nidServer);
  logger.Debug("Disabled auto reconnect of device '%s' at node #%s", devid.c_str(), nidServer.c_str());
  control_->SendNotifyListDevsToAll(nidServer);
  return true;
}

bool SessionImpl::ControlDisablesConnectionReconnect(const std::string& cid) {
  Json::Value info;
  const bool held = connections_->DisableKeepdev(cid) && connections_->GetConnectionInfo(cid, info);
  // A connection still being set up has no row yet: the master server's
  // entry names its device, which must not come back once the connection
  // it waits for ends. One that ended already is remembered with its device.
  std::string server;
  std::string devid;
  if (!held && !nodes_->GetOneConnectionInfo(cid, info)) {
    if (!GetEndedConnectionDevice(cid, server, devid) || server == GetNodeId()) return false;
    DisableAutoReconnect(devid, server);
    return true;
  }
  devid = TextOf(info, master::kDevid);
  server = TextOf(info, master::kNidServer);
  // Only a device this node uses is reconnected automatically.
  if (TextOf(info, master::kNidClient) != GetNodeId() || devid.empty() || server.empty()) return false;
  DisableAutoReconnect(devid, server);
  return true;
}

}  // namespace nexalis
