// The process-wide daemon object: logging set-up, the start and stop of the
// daemon's services in a fixed order, one session per logged-in account, and
// the hand-over of new local control and RDP channel connections from the
// endpoints to the right session. It keeps the last list of local USB devices
// and passes every new list to all sessions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/devid/BaseDevice.h"
#include "common/json/Connection.h"
#include "common/settings/User.h"
#include "daemon/session/Session.h"

namespace nexalis {

namespace RDP {
class Connection;
}

class Daemon {
 public:
  using RdpConnectionPtr = std::shared_ptr<RDP::Connection>;

  static Daemon& Instance();

  bool Init();
  bool Start();
  void Stop();

  unsigned StartSessions();
  Session::Ptr StartSession(Settings::User::Ptr user);
  Session::Ptr FindSession(const Settings::User::Ptr& user);
  void ClearSessions();
  void SessionLoggedOut(Settings::User::Ptr user, const std::string& reason,
                        const Session::RdpConnections& rdp);

  // Endpoint callbacks: each only posts its work to the loop "main".
  void ControlClientConnected(Settings::User::Ptr user, JSON::Connection::Ptr connection);
  void RdpChannelConnected(Settings::User::Ptr user, RdpConnectionPtr connection);
  void RdpChannelDisconnected(uint32_t id);

  // The USB device watcher's subscriber.
  void OnDevicesUpdated(const Devices& devices);

  bool IsUpgradeRequired() const;
  void SetUpgradeRequired(bool required);

 private:
  Daemon() = default;
};

}  // namespace nexalis
