// One local user's record in the user store: the account the operating-system
// user logged in with and everything the daemon remembers for it. Records are
// made by UserDb::GetUser and shared by pointer; changes stay in memory until
// Save (or Persist after pending-connection changes) writes them to "users".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace nexalis::Settings {

using NodeId = std::string;  // a node id text
using DevId = std::string;   // a device id text

// Outer key -> inner key -> invite object.
using InviteMap = std::map<std::string, Json::Value>;
using Invites = std::map<std::string, InviteMap>;

class UserDbAction {
 public:
  // Saves the record when a pending-connection operation changed it.
  virtual void Persist() = 0;

 protected:
  ~UserDbAction() = default;
};

// Connections to restore after a restart, per node id and device id text.
// Handed out as {"dev_info": info, "conn_params": {"zip", "redid", "keepdev"}}.
class PendingConnections : public UserDbAction {
 public:
  virtual void PendingConnection_Create(const NodeId& node, const DevId& dev, const Json::Value& info,
                                        const Json::Value& params) = 0;
  // Node id -> device id text -> handed-out form, for every node with records.
  virtual void PendingConnection_GetAll(Json::Value& all) = 0;
  // False (and record unchanged) when there is none.
  virtual bool PendingConnection_Get(const NodeId& node, const DevId& dev, Json::Value& record) = 0;
  virtual bool PendingConnection_Update(const NodeId& node, const DevId& dev, const Json::Value& info,
                                        const Json::Value& params) = 0;
  virtual bool PendingConnection_Delete(const NodeId& node, const DevId& dev) = 0;

 protected:
  ~PendingConnections() = default;
};

class User : public PendingConnections {
 public:
  using Ptr = std::shared_ptr<User>;

  virtual ~User() = default;

  // Writes the record into "users" as the key's current account.
  virtual void Save() = 0;
  virtual std::string GetKey() = 0;
  virtual std::string GetEmail() = 0;
  virtual void SetEmail(const std::string& email) = 0;
  virtual std::string GetUserId() = 0;
  virtual void SetUserId(const std::string& id) = 0;
  virtual std::string GetTeamNick() = 0;
  virtual void SetTeamNick(const std::string& nick) = 0;
  // The stored name of another node; empty when none.
  virtual std::string GetNodeName(const NodeId& node) = 0;
  // Names of other nodes kept in the record, and the longest name kept; the
  // master server's reports decide what comes, so the record is bounded.
  static constexpr size_t kMaxNodeNames = 1000;
  static constexpr size_t kMaxNodeNameBytes = 256;  // bytes
  // True when the name was new or different (node names then count as
  // changed). False, with the record unchanged, for a name longer than
  // kMaxNodeNameBytes or a new node once kMaxNodeNames are kept.
  virtual bool SetNodeName(const NodeId& node, const std::string& name) = 0;
  virtual bool AreNodeNamesChanged() = 0;
  virtual std::string GetNodeId() = 0;
  virtual void SetNodeId(const std::string& id) = 0;
  // This computer's stored node name, else the host name.
  virtual std::string GetLocalNodeName() = 0;
  virtual void SetLocalNodeName(const std::string& name) = 0;
  virtual std::string GetHid() = 0;
  virtual void SetHid(const std::string& hid) = 0;
  virtual std::string GetKind() = 0;
  virtual void SetKind(const std::string& kind) = 0;
  virtual std::string GetIdent() = 0;
  virtual void SetIdent(const std::string& ident) = 0;
  virtual bool GetActivity() = 0;
  virtual void SetActivity(bool activity) = 0;
  virtual uint16_t GetP2pPort() = 0;
  virtual void SetP2pPort(uint16_t port) = 0;
  virtual std::string GetMappingsDb() = 0;
  virtual void SetMappingsDb(const std::string& mappings) = 0;
  // Stores (or with an empty text removes) this key's last logout reason.
  virtual void SetLogoutReason(const std::string& reason) = 0;
  virtual bool IsDeviceLocked(const DevId& dev) = 0;
  virtual void SetDeviceLocked(const DevId& dev, bool locked, bool onlyIfAbsent) = 0;
  virtual std::string GetDeviceDescription(const DevId& dev) = 0;
  virtual void SetDeviceDescription(const DevId& dev, const std::string& description) = 0;
  virtual int GetDisconnectTimeout(const DevId& dev) = 0;
  virtual void SetDisconnectTimeout(const DevId& dev, int timeout) = 0;
  virtual bool IsDeviceShared(const DevId& dev) = 0;
  virtual void SetDeviceShared(const DevId& dev, bool shared) = 0;
  // True for a device that is not listed.
  virtual bool IsDeviceMulti(const DevId& dev) = 0;
  virtual void SetDeviceMulti(const DevId& dev, bool multi) = 0;
  // The stored virtual name of a node's serial port, else the port's own name.
  virtual std::string GetComPortName(const DevId& port, const NodeId& node) = 0;
  // Stores the name; an empty name removes the stored one.
  virtual void SetComPortName(const DevId& port, const NodeId& node, const std::string& name) = 0;
  virtual void SetInvite(const std::string& outer, const std::string& inner, const Json::Value& invite) = 0;
  virtual void RemoveInvite(const std::string& outer, const std::string& inner) = 0;
  // Removes the first invite, in key order, whose "invid" as text equals id.
  virtual void RemoveInviteById(const std::string& id) = 0;
  // Sets "st" to "deleted" in the first invite whose "invid" equals id.
  virtual void MarkInviteDeleted(const std::string& id) = 0;
  // All invites whose "st" is not "deleted".
  virtual Invites GetInvites() = 0;
  // The outer key's invites whose "st" is "deleted".
  virtual InviteMap GetDeletedInvites(const std::string& outer) = 0;
  // Removes the key's current account record from "users".
  virtual void Remove() = 0;
};

}  // namespace nexalis::Settings
