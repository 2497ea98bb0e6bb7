// The in-memory record of one local user key and account (see User.h and
// UserDb.h). Each scalar field is read and written under the main lock;
// each collection under its own mutex. Save copies the record while it holds
// the store's "users" mutex, taking those locks one at a time; nothing takes
// the "users" mutex while holding one of them. The setters and device
// operations do not mark the record modified: their callers call Save
// themselves.
#pragma once

#include "common/core/LogBurst.h"
#include "common/core/Logging.h"
#include "common/settings/User.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace nexalis::Settings {

class UserImpl final : public User {
 public:
  // Loads the record of the key's account: the given address, or the key's
  // current account when it is empty.
  UserImpl(const std::string& key, const std::string& email);
  // The same from a given "users" document (an object; anything else reads
  // as empty).
  UserImpl(const std::string& key, const std::string& email, const Json::Value& users);
  ~UserImpl() override = default;
  UserImpl(const UserImpl&) = delete;
  UserImpl& operator=(const UserImpl&) = delete;

  void Persist() override;
  void PendingConnection_Create(const NodeId& node, const DevId& dev, const Json::Value& info,
                                const Json::Value& params) override;
  void PendingConnection_GetAll(Json::Value& all) override;
  bool PendingConnection_Get(const NodeId& node, const DevId& dev, Json::Value& record) override;
  bool PendingConnection_Update(const NodeId& node, const DevId& dev, const Json::Value& info,
                                const Json::Value& params) override;
  bool PendingConnection_Delete(const NodeId& node, const DevId& dev) override;

  void Save() override;
  std::string GetKey() override { return key_; }
  std::string GetEmail() override;
  void SetEmail(const std::string& email) override;
  std::string GetUserId() override;
  void SetUserId(const std::string& id) override;
  std::string GetTeamNick() override;
  void SetTeamNick(const std::string& nick) override;
  std::string GetNodeName(const NodeId& node) override;
  bool SetNodeName(const NodeId& node, const std::string& name) override;
  bool AreNodeNamesChanged() override;
  std::string GetNodeId() override;
  void SetNodeId(const std::string& id) override;
  std::string GetLocalNodeName() override;
  void SetLocalNodeName(const std::string& name) override;
  std::string GetHid() override;
  void SetHid(const std::string& hid) override;
  std::string GetKind() override;
  void SetKind(const std::string& kind) override;
  std::string GetIdent() override;
  void SetIdent(const std::string& ident) override;
  bool GetActivity() override;
  void SetActivity(bool activity) override;
  uint16_t GetP2pPort() override;
  void SetP2pPort(uint16_t port) override;
  std::string GetMappingsDb() override;
  void SetMappingsDb(const std::string& mappings) override;
  void SetLogoutReason(const std::string& reason) override;
  bool IsDeviceLocked(const DevId& dev) override;
  void SetDeviceLocked(const DevId& dev, bool locked, bool onlyIfAbsent) override;
  std::string GetDeviceDescription(const DevId& dev) override;
  void SetDeviceDescription(const DevId& dev, const std::string& description) override;
  int GetDisconnectTimeout(const DevId& dev) override;
  void SetDisconnectTimeout(const DevId& dev, int timeout) override;
  bool IsDeviceShared(const DevId& dev) override;
  void SetDeviceShared(const DevId& dev, bool shared) override;
  bool IsDeviceMulti(const DevId& dev) override;
  void SetDeviceMulti(const DevId& dev, bool multi) override;
  std::string GetComPortName(const DevId& port, const NodeId& node) override;
  void SetComPortName(const DevId& port, const NodeId& node, const std::string& name) override;
  void SetInvite(const std::string& outer, const std::string& inner, const Json::Value& invite) override;
  void RemoveInvite(const std::string& outer, const std::string& inner) override;
  void RemoveInviteById(const std::string& id) override;
  void MarkInviteDeleted(const std::string& id) override;
  Invites GetInvites() override;
  InviteMap GetDeletedInvites(const std::string& outer) override;
  void Remove() override;

 private:
  // "users" read under the store's mutex.
  static Json::Value ReadUsers();
  void Load(const Json::Value& record);
  Json::Value BuildRecord();

  const std::string key_;

  std::mutex main_;
  std::string nodename_;
  std::string email_;
  std::string id_user_;
  std::string hid_;
  std::string kind_;
  std::string ident_;
  uint16_t p2p_port_ = 0;
  bool activity_ = false;
  std::string node_id_;
  std::string mappings_db_;
  std::string team_nick_;

  std::atomic<bool> modified_{false};

  std::mutex invites_mutex_;
  Invites invites_;
  std::mutex locked_mutex_;
  std::map<DevId, bool> locked_devices_;
  std::mutex shared_devices_mutex_;
  std::map<DevId, bool> shared_devices_;
  std::mutex multi_mutex_;
  std::map<DevId, bool> multi_devices_;
  std::mutex descriptions_mutex_;
  std::map<DevId, std::string> descriptions_;
  std::mutex timeouts_mutex_;
  std::map<DevId, int> disconnect_timeouts_;
  std::mutex pending_mutex_;
  std::map<NodeId, std::map<DevId, Json::Value>> pending_;
  std::mutex comports_mutex_;
  std::map<NodeId, std::map<DevId, std::string>> comport_names_;
  std::mutex node_names_mutex_;
  std::map<NodeId, std::string> node_names_;
  bool node_names_changed_ = false;
  // Names refused in a flood (a node list of a hostile master) are logged
  // once per burst.
  Core::Logging::LogBurst refused_names_{0, Core::Logging::kWarning, "UserImpl::SetNodeName", "Node names not stored"};
};

}  // namespace nexalis::Settings
