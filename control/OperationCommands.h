// The requests behind the library's asynchronous operations (connect,
// disconnect, invites, device and computer settings, proxy settings). Each
// holds the values of its message members and the command id of the
// pending operation it completes: its answer, in the library's outward
// layout (OldFormatResponse), becomes the operation's result; its time-out
// (or a pipe reset) marks the operation timed out.
//
//   command word                    class                               default time-out
//   "connect_remote_dev"            CConnectRemoteDevCommand            300000 ms
//   "disconnect_remote_dev"         CDisconnectRemoteDevCommand         120000 ms
//   "change_connection_parameters"  CChangeConnectionParametersCommand   60000 ms
//   "forget_connection"             CForgetConnectionCommand            120000 ms
//   "invite_add"                    CAddInviteCommand                   120000 ms
//   "invite_del"                    CDelInviteCommand                   120000 ms
//   "invite_accept"                 CAcceptInviteCommand                120000 ms
//   "send_email"                    CSendEmailCommand                   120000 ms
//   "node_logout"                   CDelCompCommand                     120000 ms
//   "node_set_name"                 CSetCompNameCommand                  60000 ms
//   "set_dev_name"                  CSetDevNameCommand                   60000 ms
//   "set_access_device"             CSetAccessDeviceCommand              60000 ms
//   "set_disconnect_timeout"        CSetDisconnectTimeoutCommand         60000 ms
//   "set_comport_name"              CSetComportNameCommand               60000 ms
//   "set_proxy_settings"            CSetProxySettingsCommand             60000 ms
//   "disconnect_all"                CDisconnectAllCommand                none
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "control/Command.h"
#include "control/ConnectParameters.h"
#include "control/ProxySettings.h"

namespace nexalis::control {

// Default time-outs of the requests, in milliseconds.
inline constexpr int kConnectTimeoutMs = 300000;
inline constexpr int kLongCommandTimeoutMs = 120000;   // disconnect, forget, invites, e-mail, logout
inline constexpr int kShortCommandTimeoutMs = 60000;   // settings of devices, computers and the proxy

// A request that completes the pending operation of its command id.
class CPendingResultCommand : public CCommandWithManager {
 public:
  CPendingResultCommand(CCommandManager* manager, uint32_t command_id)
      : CCommandWithManager(manager), command_id_(command_id) {}

  // The answer as the operation's result.
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  // The operation timed out.
  void OnTimeout() override;
  // The operation timed out with "error" "service_gone" in its result.
  void OnPipeLost() override;
  uint32_t GetCommandId() const { return command_id_; }

 protected:
  // The message with "cmd" and "tag".
  static Json::Value Compose(const char* word, const std::string& tag);
  // Completes the operation with the converted answer (logged masked).
  void SetResult(const Json::Value& message);

 private:
  uint32_t command_id_;
};

class CConnectRemoteDevCommand : public CPendingResultCommand {
 public:
  CConnectRemoteDevCommand(CCommandManager* manager, ConnectParameters::Ptr parameters, std::string lang,
                           uint32_t command_id)
      : CPendingResultCommand(manager, command_id), parameters_(std::move(parameters)), lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kConnectTimeoutMs; }

 private:
  ConnectParameters::Ptr parameters_;
  std::string lang_;
};

class CDisconnectRemoteDevCommand : public CPendingResultCommand {
 public:
  CDisconnectRemoteDevCommand(CCommandManager* manager, std::string connection_id, std::string lang,
                              uint32_t command_id)
      : CPendingResultCommand(manager, command_id), connection_id_(std::move(connection_id)), lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  std::string connection_id_;
  std::string lang_;
};

// "zip" is the parameters' "compress" member, null when it has none.
class CChangeConnectionParametersCommand : public CPendingResultCommand {
 public:
  CChangeConnectionParametersCommand(CCommandManager* manager, std::string connection_id, Json::Value parameters,
                                     uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        connection_id_(std::move(connection_id)),
        parameters_(std::move(parameters)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string connection_id_;
  Json::Value parameters_;
};

class CForgetConnectionCommand : public CPendingResultCommand {
 public:
  CForgetConnectionCommand(CCommandManager* manager, std::string node_id, std::string device_id, uint32_t command_id)
      : CPendingResultCommand(manager, command_id), node_id_(std::move(node_id)), device_id_(std::move(device_id)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  std::string node_id_;
  std::string device_id_;
};

class CAddInviteCommand : public CPendingResultCommand {
 public:
  CAddInviteCommand(CCommandManager* manager, std::string node_id, std::string device_id, std::string email,
                    std::string lang, uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        node_id_(std::move(node_id)),
        device_id_(std::move(device_id)),
        email_(std::move(email)),
        lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  std::string node_id_;
  std::string device_id_;
  std::string email_;
  std::string lang_;
};

// "invite_del" and "invite_accept": the invite id and the language.
class CInviteIdCommand : public CPendingResultCommand {
 public:
  CInviteIdCommand(CCommandManager* manager, const char* word, std::string invite_id, std::string lang,
                   uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        word_(word),
        invite_id_(std::move(invite_id)),
        lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  const char* word_;
  std::string invite_id_;
  std::string lang_;
};

class CDelInviteCommand : public CInviteIdCommand {
 public:
  CDelInviteCommand(CCommandManager* manager, std::string invite_id, std::string lang, uint32_t command_id);
};

class CAcceptInviteCommand : public CInviteIdCommand {
 public:
  CAcceptInviteCommand(CCommandManager* manager, std::string invite_id, std::string lang, uint32_t command_id);
};

class CSendEmailCommand : public CPendingResultCommand {
 public:
  CSendEmailCommand(CCommandManager* manager, std::string template_name, Json::Value parameters,
                    uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        template_name_(std::move(template_name)),
        parameters_(std::move(parameters)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  std::string template_name_;
  Json::Value parameters_;
};

class CDelCompCommand : public CPendingResultCommand {
 public:
  CDelCompCommand(CCommandManager* manager, std::string node_id, std::string lang, uint32_t command_id)
      : CPendingResultCommand(manager, command_id), node_id_(std::move(node_id)), lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kLongCommandTimeoutMs; }

 private:
  std::string node_id_;
  std::string lang_;
};

// After the result, an "OK" answer renames the computer in the model: the
// answer's "name", or the name sent when the answer has none.
class CSetCompNameCommand : public CPendingResultCommand {
 public:
  CSetCompNameCommand(CCommandManager* manager, std::string node_id, std::string name, std::string lang,
                      uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        node_id_(std::move(node_id)),
        name_(std::move(name)),
        lang_(std::move(lang)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string node_id_;
  std::string name_;
  std::string lang_;
};

// After the result, an "OK" answer fetches the local device list again.
class CSetDevNameCommand : public CPendingResultCommand {
 public:
  CSetDevNameCommand(CCommandManager* manager, std::string device_id, std::string description, uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        device_id_(std::move(device_id)),
        description_(std::move(description)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string device_id_;
  std::string description_;
};

// "multi" only when the mode is not empty: true exactly for "true".
class CSetAccessDeviceCommand : public CPendingResultCommand {
 public:
  CSetAccessDeviceCommand(CCommandManager* manager, std::string device_id, std::string status, std::string mode,
                          uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        device_id_(std::move(device_id)),
        status_(std::move(status)),
        mode_(std::move(mode)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string device_id_;
  std::string status_;
  std::string mode_;
};

class CSetDisconnectTimeoutCommand : public CPendingResultCommand {
 public:
  CSetDisconnectTimeoutCommand(CCommandManager* manager, std::string device_id, int value, uint32_t command_id)
      : CPendingResultCommand(manager, command_id), device_id_(std::move(device_id)), value_(value) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string device_id_;
  int value_;
};

class CSetComportNameCommand : public CPendingResultCommand {
 public:
  CSetComportNameCommand(CCommandManager* manager, std::string node_id, std::string device_id, std::string name,
                         uint32_t command_id)
      : CPendingResultCommand(manager, command_id),
        node_id_(std::move(node_id)),
        device_id_(std::move(device_id)),
        name_(std::move(name)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  std::string node_id_;
  std::string device_id_;
  std::string name_;
};

// The settings in the daemon's form ("settings", "auth") beside "cmd" and "tag".
class CSetProxySettingsCommand : public CPendingResultCommand {
 public:
  CSetProxySettingsCommand(CCommandManager* manager, ProxySettings::Ptr settings, uint32_t command_id)
      : CPendingResultCommand(manager, command_id), settings_(std::move(settings)) {}
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return kShortCommandTimeoutMs; }

 private:
  ProxySettings::Ptr settings_;
};

// No time-out is ever armed: only the answer, or a pipe reset (which marks
// the operation timed out), ends it.
class CDisconnectAllCommand : public CPendingResultCommand {
 public:
  using CPendingResultCommand::CPendingResultCommand;
  Json::Value ComposeCommand(const std::string& tag) override;
  int GetDefaultTimeoutMs() override { return 0; }
};

}  // namespace nexalis::control
