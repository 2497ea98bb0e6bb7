// The session of one stored local user that has an identity: its link to the
// master server, its login and certificate, its peer connections, its local
// control clients, its chats and its view of the account's nodes.
//
// The daemon makes one session per such user with Create, hands it new local
// device lists, identified control clients and RDP channel-control
// connections, terminates it before dropping it, and drops it once the
// session reported its logout. Every component of a session reports back
// through a delegate interface nested in the component, each derived from
// Session::Info.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "common/core/WorkLoop.h"
#include "common/devid/BaseDevice.h"
#include "common/json/Connection.h"
#include "common/settings/User.h"
#include "common/ssl/SSL.h"

namespace nexalis {

namespace RDP {
class Connection;
}

class Session {
 public:
  using Ptr = std::shared_ptr<Session>;
  using RdpConnection = std::shared_ptr<RDP::Connection>;
  using RdpConnections = std::set<RdpConnection>;
  // Called once, on the loop "main", when the session logged itself out:
  // (user record, reason (may be empty), the RDP channel-control connections
  // the session held, handed back to the daemon).
  using OnLogout =
      std::function<void(Settings::User::Ptr user, const std::string& reason, const RdpConnections& rdp)>;

  // What the session tells its components about itself.
  struct InfoRecord {
    std::string nodeId;
    std::string nodeName;
    std::string server;
    std::string email;
    uint32_t level = 0;
    std::unordered_set<std::string> nodeIds;
    std::string nick;
  };

  class Info;
  // Components of a session (each with its nested Delegate).
  class Control;
  class ChatManager;
  class NodesManager;
  class DeviceConnector;
  class DeviceConnections;
  // What the session needs of the daemon process, and its registrations with
  // the process's network services.
  class Host;
  class Network;

  // A running session that has queued its first connection to the master
  // server; empty when the identity is not usable or nothing could be queued.
  static Ptr Create(Settings::User::Ptr user, OnLogout onLogout);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends every component; no reconnection or master command afterwards.
  virtual void Terminate() = 0;
  virtual Settings::User::Ptr GetUser() = 0;
  // New list of local USB devices.
  virtual void UpdateDevices(const Devices& devices) = 0;
  // Adopts an identified control client of this session's user: the
  // hand-over is queued on the session's loop and the call returns at once
  // (true when it was queued; a client that the session's control server
  // then refuses is closed there, with a log line). Called on the session's
  // loop, it adopts the client before it returns (false: refused).
  virtual bool AddControlClient(JSON::Connection::Ptr connection) = 0;
  // Adopts an RDP channel-control connection of this session's user.
  virtual bool AddRdpConnection(RdpConnection connection) = 0;
  virtual ~Session() = default;

 protected:
  Session() = default;
};

// The session's accessors for its components; answered identically through
// every delegate interface.
class Session::Info {
 public:
  virtual ~Info() = default;
  virtual InfoRecord GetSessionInfo() = 0;
  // The session work loop, on which the components deliver their callbacks.
  virtual Core::WorkLoop::Ptr GetWorkLoop() = 0;
  // The TLS context of the session's identity; empty before one was set up.
  virtual SSL::Context GetSSLContext() = 0;
  // This computer's node id; "0" until the first accepted login.
  virtual std::string GetNodeId() = 0;
  // The user record's key, used in the components' work-loop names.
  virtual std::string GetSessionName() = 0;
  virtual Settings::User::Ptr GetUserSettings() = 0;
};

}  // namespace nexalis
