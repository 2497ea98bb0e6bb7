// The memory of remote devices the user wants connected again automatically:
// per node, the remembered devices with their description and connection
// parameters, kept in the user record's pending connections and matched
// against the devices each node reports. The session decides when to ask
// the master server again; it runs that work on its deferred work loop.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <json/value.h>

#include "common/devid/FQIDCache.h"
#include "common/settings/User.h"

namespace nexalis {

using MapDevIdDevInfo = std::map<std::string, Json::Value>;

class AutoReconnect {
 public:
  using Ptr = std::shared_ptr<AutoReconnect>;
  using NodeId = std::string;
  using DeviceIds = std::set<std::string>;

  static Ptr Create();
  virtual ~AutoReconnect() = default;

  virtual void SetFQIDCache(std::shared_ptr<FQIDCache> cache) = 0;
  // Stores the record's pending connections and loads the remembered devices.
  virtual void SetPendingConnections(std::shared_ptr<Settings::PendingConnections> pending) = 0;
  virtual void UpdateNodeDevices(const NodeId& nid, const MapDevIdDevInfo& devices) = 0;
  virtual void UpdateNodeDevicesJson(const NodeId& nid, const Json::Value& devs) = 0;
  virtual void Noop() = 0;
  virtual void EnableDevice(const NodeId& nid, const std::string& devid, const Json::Value& info,
                            const Json::Value& masterInfo) = 0;
  virtual void DisableDevice(const NodeId& nid, const std::string& devid) = 0;
  virtual void UpdateDeviceInfo(const NodeId& nid, const std::string& devid, const Json::Value& info) = 0;
  virtual void UpdateDeviceParams(const NodeId& nid, const std::string& devid, const std::string& zip) = 0;
  virtual bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) = 0;
  virtual DeviceIds GetWaitingDevices(const NodeId& nid) = 0;
  // Every device remembered for the node, whatever its state.
  virtual DeviceIds GetNodeDeviceIds(const NodeId&) { return {}; }
  virtual DeviceIds GetMissingDevices(const NodeId& nid) = 0;
  virtual void Synchronize() = 0;
  virtual int PeekDevice(const NodeId& nid, const std::string& devid) = 0;
  // Refused automatic reconnections of a remembered device since it was
  // remembered or last reconnected (0 for a device that is not remembered).
  // The device is named by its remembered id or by the id of the present
  // device matched to it.
  virtual int GetReconnectAttempts(const NodeId& nid, const std::string& devid) = 0;
  // Counts one refused automatic reconnection of the device (named as for
  // GetReconnectAttempts); nothing for a device that is not remembered.
  virtual void CountFailedAttempt(const NodeId&, const std::string&) {}
  // Starts the count again after an accepted reconnection.
  virtual void ResetReconnectAttempts(const NodeId&, const std::string&) {}
  // The remembered id a present device of the node stands for (its own id
  // when it came back under the id it was remembered with); false when the
  // present device matches no remembered one.
  virtual bool GetPendingId(const NodeId&, const std::string&, std::string&) { return false; }
  virtual void TouchDevice(const NodeId& nid, const std::string& devid) = 0;
  virtual int InspectDevice(const NodeId& nid, const std::string& devid) = 0;
  virtual Json::Value GetDeviceStatus(const NodeId& nid, const MapDevIdDevInfo& devices) = 0;
};

}  // namespace nexalis
