// The session's table of established device connections: one USB transport
// per connection, started as the sharing or the using side on the master
// server's word, with the queries the session and its node table ask.
//
// This build keeps no rows yet: an established link is refused, so the
// session closes it and tells the master server.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include <json/value.h>

#include "common/devid/BaseDevice.h"
#include "common/io/Transport.h"
#include "daemon/session/Session.h"

namespace nexalis {

// Nested in Session, so Session.h has to be included in full before this definition. The order of
// use is Launch, the other calls, then Terminate, which the destructor runs as well. Outcomes come
// back as a bool, an empty collection or one of the codes below.
class Session::DeviceConnections {
 public:
  using ConnectionId = std::string;
  using NodeId = std::string;
  using ConnectionIds = std::set<ConnectionId>;

  // Results of the device-side starts.
  static constexpr int kStarted = 0;
  static constexpr int kBusy = 16;
  // Returned by both start methods while the table is launched, because no row matches the cid.
  static constexpr int kNotRegistered = 19;
  static constexpr int kRefused = 22;
  // Returned by both start methods before Launch and after Terminate; the launched flag is tested
  // first, so this takes precedence over kNotRegistered.
  static constexpr int kTerminated = 89;

  // The table keeps a plain pointer to its delegate and does not delete it, so the owner must keep
  // the object alive until Terminate has cleared that pointer.
  class Delegate : public Session::Info {
   public:
    virtual void DeviceConnectionParametersUpdated(const ConnectionId& cid, const NodeId& nidServer,
                                                   const std::string& devid, const Json::Value& update) = 0;
    virtual void DeviceConnectionWasLaunched(const ConnectionId& cid, const Json::Value& startCommand,
                                             int status) = 0;
    virtual void DeviceConnectionWasTerminated(const ConnectionId& cid, const std::string& devid,
                                               const NodeId& nidServer, const std::string& phase, int error,
                                               time_t seconds) = 0;
    virtual void DeviceConnectionIsReconnecting(const ConnectionId& cid) = 0;
    virtual void DeviceConnectionWantsDisconnect(const ConnectionId& cid) = 0;
    virtual bool DeviceConnectionWantsComportName(const std::string& devid, const NodeId& nidServer,
                                                  std::string& name) = 0;
    virtual bool DeviceConnectionWantsReconnect(const ConnectionId& cid) = 0;
    virtual int DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr& device) = 0;
  };

  DeviceConnections();
  ~DeviceConnections();
  // A copy would carry the same delegate under a second launched flag.
  DeviceConnections(const DeviceConnections&) = delete;
  DeviceConnections& operator=(const DeviceConnections&) = delete;

  // Returns false and keeps the current delegate when already launched; after Terminate it can be
  // called again, with another delegate too.
  bool Launch(Delegate* delegate);
  // Ends every connection and waits until all are gone.
  void Terminate();

  // False means that no row was made for the link, so later calls with this cid find nothing.
  bool Add(const ConnectionId& cid, const Json::Value& parameters, IO::Transport::Ptr transport);
  // The result is one of the codes above, not a bool: kStarted is 0, so a plain truth test would
  // read success as failure.
  int StartDeviceServer(const ConnectionId& cid, const std::string& phase, BaseDevice::Ptr device,
                        int disconnectTimeout, const Json::Value& command);
  int StartDeviceClient(const ConnectionId& cid, const std::string& phase, int idleTimeout,
                        const Json::Value& command);
  bool SetIoTransport(const ConnectionId& cid, IO::Transport::Ptr transport, const std::string& key);
  bool Close(const ConnectionId& cid);
  void CancelIncomplete();

  bool GetConnectionInfo(const ConnectionId& cid, Json::Value& info);
  Json::Value GetMasterInfo(const ConnectionId& cid);
  bool SetMasterInfo(const ConnectionId& cid, const Json::Value& info);
  // Returned by value, so a caller can walk the set without holding anything of the table.
  ConnectionIds GetConnectionIds();
  ConnectionIds GetLiveConnectionIds();
  bool IsConnectionActive(const ConnectionId& cid);
  // Here cid is an output; it stays as passed when the result is false.
  bool FindDeviceConnection(const NodeId& nidServer, const std::string& devid, ConnectionId& cid);
  ConnectionIds GetDeviceConnectionIds(const NodeId& nidServer, const std::string& devid);
  bool GetDevConnectionsArray(const NodeId& nidServer, const std::string& devid, Json::Value& array);
  std::map<std::string, Json::Value> GetNodeConnectionsInfo(const NodeId& nidServer);
  NodeId GetConnectionPeerNode(const ConnectionId& cid);
  bool GetConnectionStats(const ConnectionId& cid, Json::Value& stats);
  bool IsWaitingReconnect(const ConnectionId& cid);
  bool DisableKeepdev(const ConnectionId& cid);
  void OnKeepdevReconnectAgain();
  void OnKeepdevReconnectToNode(const NodeId& nid);
  bool SetCompression(const ConnectionId& cid, const std::string& zip);
  bool SetComportName(const NodeId& nidServer, const std::string& devid, const std::string& name);
  bool GetTransportState(const ConnectionId& cid);
  void SetConnectionAttributes(const ConnectionId& cid, const Json::Value& attributes);
  void UpdateNodeDeviceInfo(const NodeId& nid, const std::map<std::string, Json::Value>& devices);

 private:
  // Atomic because the methods test it without a lock.
  std::atomic<bool> launched_{false};
  // Not owned; null before Launch and after Terminate.
  std::atomic<Delegate*> delegate_{nullptr};
};

}  // namespace nexalis
