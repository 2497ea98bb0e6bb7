// Test double: an automatic reconnection that remembers nothing and does
// nothing. Fakes derive from it and override only what their test watches.
#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "daemon/connections/AutoReconnect.h"

namespace nexalis::Testing {

// Gives each override an empty body or a neutral answer and keeps no state, so calls have no
// effect on later ones and a derived fake can replace one method without upsetting the others.
class NullAutoReconnect : public AutoReconnect {
 public:
  void SetFQIDCache(std::shared_ptr<FQIDCache>) override {}
  void SetPendingConnections(std::shared_ptr<Settings::PendingConnections>) override {}
  void UpdateNodeDevices(const NodeId&, const MapDevIdDevInfo&) override {}
  void UpdateNodeDevicesJson(const NodeId&, const Json::Value&) override {}
  void Noop() override {}
  void EnableDevice(const NodeId&, const std::string&, const Json::Value&, const Json::Value&) override {}
  void DisableDevice(const NodeId&, const std::string&) override {}
  void UpdateDeviceInfo(const NodeId&, const std::string&, const Json::Value&) override {}
  void UpdateDeviceParams(const NodeId&, const std::string&, const std::string&) override {}
  // Returns false and leaves the output argument untouched, so whatever the caller had in it is
  // still there.
  bool GetDeviceParams(const NodeId&, const std::string&, Json::Value&) override { return false; }
  // An empty set here and below means there is no device to wait for or to look for.
  DeviceIds GetWaitingDevices(const NodeId&) override { return {}; }
  DeviceIds GetMissingDevices(const NodeId&) override { return {}; }
  void Synchronize() override {}
  int PeekDevice(const NodeId&, const std::string&) override { return 0; }
  int GetReconnectAttempts(const NodeId&, const std::string&) override { return 0; }
  void TouchDevice(const NodeId&, const std::string&) override {}
  int InspectDevice(const NodeId&, const std::string&) override { return 0; }
  // A default Json::Value is JSON null, not an empty object, so isNull() is true for it.
  Json::Value GetDeviceStatus(const NodeId&, const MapDevIdDevInfo&) override { return Json::Value(); }
};

}  // namespace nexalis::Testing
