// Handlers of the notifications the daemon pushes on the control link. Each
// passes what it read to the model or the controller and answers "OK"
// (some only when the controller, or the model, exists). No member's type
// is trusted: a text of another type reads as its JSON text, a flag that is
// neither a boolean nor a number as false, a list or object of another type
// as missing.
#pragma once

#include "control/Command.h"

namespace nexalis::control {

// "node_info": this computer's node id and name, the account's node ids,
// the misc info; then a fresh local device list.
class CNodeInfoCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "notify_list_devs": a remote computer's tree, or for this computer its
// external-address state and a fresh local device list.
class CNotifyListDevsCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "banner": "x_banners" merged into the model's banners.
class CNotifyBannerCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "request_login": the daemon needs this computer's login.
class CRequestLoginCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "required_software_upgrade".
class CRequiredSoftwareUpgradeCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "service_status": the master link's and the drivers' state.
class CServiceStatusCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "connection_status": one device connection's status, as an event.
class CConnectionStatusCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "chat_msg" and "chat_status", as events.
class CChatNotifyMessage : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

class CChatNotifyStatus : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

// "multiconn_bwlist" and "team": stored in the model, then an event.
class CMulticonnBwlistCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

class CTeamInfoCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

}  // namespace nexalis::control
