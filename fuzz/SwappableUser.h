// A user record for fuzz targets that keep one session for many inputs:
// every call goes to the record now installed (a real one of the users
// store), and the target installs a fresh record between inputs, so that
// each input's settings start from an empty record while the session stays.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/settings/User.h"

namespace nexalis::fuzzing {

// Forwards the whole user interface to a replaceable record, so code holding this object keeps a
// valid user while the settings behind it change. Each forwarder asks Record() for the current
// pointer, which is copied under mutex_, then makes the call with the mutex already released. A
// call that overlaps Install() therefore finishes on the record it started with, and the next one
// sees the new record. No settings are kept here, so nothing carries over from one record to the
// next.
class SwappableUser final : public Settings::User {
 public:
  // The record must not be null, here or in Install(): the forwarders dereference it without a
  // check.
  explicit SwappableUser(Settings::User::Ptr record) : record_(std::move(record)) {}

  // Calls made from now on go to the new record.
  void Install(Settings::User::Ptr record) {
    // The lock covers just the pointer swap. It does not wait for forwarded calls still running on
    // the previous record, so those may still change that record after Install() returns.
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = std::move(record);
  }
  Settings::User::Ptr Record() {
    // Returns a copy made under the lock, so a concurrent Install() cannot change the pointer
    // while it is being read.
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }

  // The temporary pointer from Record() lives until the end of the full expression, so it is held
  // for the whole forwarded call. The other forwarders rely on this too.
  void Persist() override { Record()->Persist(); }
  void PendingConnection_Create(const Settings::NodeId& node, const Settings::DevId& dev, const Json::Value& info,
                                const Json::Value& params) override {
    Record()->PendingConnection_Create(node, dev, info, params);
  }
  void PendingConnection_GetAll(Json::Value& all) override { Record()->PendingConnection_GetAll(all); }
  // The record fills the caller's object directly; the result and the output come from the same
  // record because both belong to one call.
  bool PendingConnection_Get(const Settings::NodeId& node, const Settings::DevId& dev, Json::Value& record) override {
    return Record()->PendingConnection_Get(node, dev, record);
  }
  bool PendingConnection_Update(const Settings::NodeId& node, const Settings::DevId& dev, const Json::Value& info,
                                const Json::Value& params) override {
    return Record()->PendingConnection_Update(node, dev, info, params);
  }
  bool PendingConnection_Delete(const Settings::NodeId& node, const Settings::DevId& dev) override {
    return Record()->PendingConnection_Delete(node, dev);
  }
  // Acts on the record installed at this moment: settings made before an Install() are in the
  // earlier record and are not saved by a call made after it.
  void Save() override { Record()->Save(); }
  std::string GetKey() override { return Record()->GetKey(); }
  std::string GetEmail() override { return Record()->GetEmail(); }
  void SetEmail(const std::string& email) override { Record()->SetEmail(email); }
  std::string GetUserId() override { return Record()->GetUserId(); }
  void SetUserId(const std::string& id) override { Record()->SetUserId(id); }
  std::string GetTeamNick() override { return Record()->GetTeamNick(); }
  void SetTeamNick(const std::string& nick) override { Record()->SetTeamNick(nick); }
  std::string GetNodeName(const Settings::NodeId& node) override { return Record()->GetNodeName(node); }
  // Separate calls are not tied together: if Install() runs between SetNodeName() and
  // GetNodeName(), the name is set in the old record and looked up in the new one.
  bool SetNodeName(const Settings::NodeId& node, const std::string& name) override {
    return Record()->SetNodeName(node, name);
  }
  bool AreNodeNamesChanged() override { return Record()->AreNodeNamesChanged(); }
  std::string GetNodeId() override { return Record()->GetNodeId(); }
  void SetNodeId(const std::string& id) override { Record()->SetNodeId(id); }
  std::string GetLocalNodeName() override { return Record()->GetLocalNodeName(); }
  void SetLocalNodeName(const std::string& name) override { Record()->SetLocalNodeName(name); }
  std::string GetHid() override { return Record()->GetHid(); }
  void SetHid(const std::string& hid) override { Record()->SetHid(hid); }
  std::string GetKind() override { return Record()->GetKind(); }
  void SetKind(const std::string& kind) override { Record()->SetKind(kind); }
  std::string GetIdent() override { return Record()->GetIdent(); }
  void SetIdent(const std::string& ident) override { Record()->SetIdent(ident); }
  bool GetActivity() override { return Record()->GetActivity(); }
  void SetActivity(bool activity) override { Record()->SetActivity(activity); }
  uint16_t GetP2pPort() override { return Record()->GetP2pPort(); }
  void SetP2pPort(uint16_t port) override { Record()->SetP2pPort(port); }
  std::string GetMappingsDb() override { return Record()->GetMappingsDb(); }
  void SetMappingsDb(const std::string& mappings) override { Record()->SetMappingsDb(mappings); }
  void SetLogoutReason(const std::string& reason) override { Record()->SetLogoutReason(reason); }
  bool IsDeviceLocked(const Settings::DevId& dev) override { return Record()->IsDeviceLocked(dev); }
  // onlyIfAbsent is passed on, not evaluated here, so one call reaches one record. Calling
  // IsDeviceLocked() first and then setting could span two records.
  void SetDeviceLocked(const Settings::DevId& dev, bool locked, bool onlyIfAbsent) override {
    Record()->SetDeviceLocked(dev, locked, onlyIfAbsent);
  }
  std::string GetDeviceDescription(const Settings::DevId& dev) override { return Record()->GetDeviceDescription(dev); }
  void SetDeviceDescription(const Settings::DevId& dev, const std::string& description) override {
    Record()->SetDeviceDescription(dev, description);
  }
  int GetDisconnectTimeout(const Settings::DevId& dev) override { return Record()->GetDisconnectTimeout(dev); }
  void SetDisconnectTimeout(const Settings::DevId& dev, int timeout) override {
    Record()->SetDisconnectTimeout(dev, timeout);
  }
  bool IsDeviceShared(const Settings::DevId& dev) override { return Record()->IsDeviceShared(dev); }
  void SetDeviceShared(const Settings::DevId& dev, bool shared) override { Record()->SetDeviceShared(dev, shared); }
  bool IsDeviceMulti(const Settings::DevId& dev) override { return Record()->IsDeviceMulti(dev); }
  void SetDeviceMulti(const Settings::DevId& dev, bool multi) override { Record()->SetDeviceMulti(dev, multi); }
  std::string GetComPortName(const Settings::DevId& port, const Settings::NodeId& node) override {
    return Record()->GetComPortName(port, node);
  }
  void SetComPortName(const Settings::DevId& port, const Settings::NodeId& node, const std::string& name) override {
    Record()->SetComPortName(port, node, name);
  }
  void SetInvite(const std::string& outer, const std::string& inner, const Json::Value& invite) override {
    Record()->SetInvite(outer, inner, invite);
  }
  void RemoveInvite(const std::string& outer, const std::string& inner) override {
    Record()->RemoveInvite(outer, inner);
  }
  void RemoveInviteById(const std::string& id) override { Record()->RemoveInviteById(id); }
  void MarkInviteDeleted(const std::string& id) override { Record()->MarkInviteDeleted(id); }
  Settings::Invites GetInvites() override { return Record()->GetInvites(); }
  Settings::InviteMap GetDeletedInvites(const std::string& outer) override {
    return Record()->GetDeletedInvites(outer);
  }
  // Forwards the removal but leaves record_ in place, so later calls still reach the same record
  // until Install() replaces it.
  void Remove() override { Record()->Remove(); }

 private:
  // Guards the pointer, not the record's contents: concurrent forwarded calls are not serialized
  // here. It is not recursive, so Record() must not be called while it is held.
  std::mutex mutex_;
  Settings::User::Ptr record_;
};

}  // namespace nexalis::fuzzing
