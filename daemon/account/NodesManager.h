// The session's table of the account's nodes: their devices, the device
// connections and invitations between them and which nodes this computer
// reaches directly, fed from the master server's account data and reported
// through the delegate.
//
// This build keeps the account e-mails, the invitations, each node's status
// word ("st" of its entries in the account data, reported to the delegate
// when it changes), each node's name, owner e-mail and devices (a device
// whose "st" turns "onl" is reported as appeared, one that leaves "onl" as
// disappeared) and the device connections of the account data ("conns",
// handed to the delegate as each connection's master information); no node
// is reachable directly and every other node query answers "not found".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::NodesManager {
 public:
  using NodeId = std::string;
  using NodeIDs = std::unordered_set<NodeId>;

  class Delegate : public Session::Info {
   public:
    virtual void NodesManagerUpdatedNodeStatus(const NodeId& nid, const std::string& status) = 0;
    virtual void NodesManagerUpdatedNodeDevices(const NodeId& nid, const Json::Value& node) = 0;
    virtual void NodesManagerUpdatedDeviceVisibility(const NodeId& nid, const std::string& devid,
                                                     bool visible) = 0;
    virtual void NodesManagerUpdatedNodeVisibility(const NodeId& nid, bool visible, bool report) = 0;
    virtual void NodesManagerUpdatedConnectionStatus(const std::string& cid, const NodeId& nidServer,
                                                     const std::string& devid, const std::string& status,
                                                     bool restore) = 0;
    virtual bool NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) = 0;
    virtual void NodesManagerUpdatedInviteStatus(const NodeId& nid, const std::string& devid,
                                                 const std::string& email, const std::string& status) = 0;
    virtual void NodesManagerDisablesDeviceReconnect(const std::string& devid, const NodeId& nid) = 0;
    virtual bool NodesManagerChecksConnectionReconnecting(const std::string& cid) = 0;
    virtual bool NodesManagerChecksConnectionActive(const std::string& cid) = 0;
    virtual bool NodesManagerWantsConnectionTransportState(const std::string& cid) = 0;
    virtual void NodesManagerSetsConnectionAttributes(const std::string& cid, const Json::Value& device) = 0;
    virtual void NodesManagerAcceptsInvite(const std::string& invid) = 0;
  };

  NodesManager();
  ~NodesManager();
  NodesManager(const NodesManager&) = delete;
  NodesManager& operator=(const NodesManager&) = delete;

  bool Launch(Delegate* delegate);
  // Stops the prober and empties the tables.
  void Terminate();
  void Clear();
  // Keeps only what still has valid connections; true when something
  // changed, with the changed nodes in `changed`.
  bool SetOfflineMode(std::set<NodeId>& changed);

  bool UpdateNode(const NodeId& nid, const std::string& ownerEmail, const Json::Value& entry,
                  std::map<std::string, Json::Value>& changedDevices);
  void ProcessNetworkInterfaces(const NodeId& nid, const Json::Value& entry);
  void UpdateInvites(const Json::Value& account);
  bool UpdateConnections(const Json::Value& account);
  // Merges one member of an invitation entry (the whole entry for a new
  // invitation) and returns the member's merged value, null when none.
  Json::Value ApplyInvite(const std::string& invid, const Json::Value& entry, const char* member);
  void UpdateConnectionState(const std::string& cid);

  // The table of account e-mails (user id -> e-mail).
  void SetAccountEmail(const std::string& uid, const std::string& email);
  std::string GetAccountEmail(const std::string& uid);

  NodeIDs GetNodeIDs();
  std::string GetNodeStatus(const NodeId& nid);
  bool IsNodeVisible(const NodeId& nid);
  bool NodeEmailIsEmpty(const NodeId& nid);
  Json::Value GetNodeEndpoints(const NodeId& nid);
  int GetIdleTimeoutForDevice(const NodeId& nid, const std::string& devid);
  bool GetDeviceInfo(const NodeId& nid, const std::string& devid, Json::Value& info);
  bool GetInviteInfo(const NodeId& nid, const std::string& devid, Json::Value& info);
  bool GetDevConnectionsArray(const NodeId& nid, const std::string& devid, Json::Value& array);
  std::set<std::string> GetConnectionIds();
  bool GetOneConnectionInfo(const std::string& cid, Json::Value& info);
  bool PrepareNodeInfo(const NodeId& nid, Json::Value& info);

 private:
  std::mutex mutex_;  // every member below
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, Json::Value> invites_;
  std::map<NodeId, std::string> statuses_;
  // Node id -> {"name", "email" (owner, empty for this account), "devs"}.
  std::map<NodeId, Json::Value> nodes_;
  // The connection entries as applied (cid -> entry), filed under the
  // server node and device they were first reported with.
  struct Connection {
    NodeId server;
    std::string devid;
    Json::Value entry;
  };
  std::map<std::string, Connection> connections_;
};

}  // namespace nexalis
