// The control library's end of the local control protocol's message layer.
// It turns commands into tagged messages on the daemon pipe, keeps every
// sent command under its tag until its answer, its time-out or a pipe
// reset, and routes every message from the daemon either to the waiting
// command (an answer: it has "err") or to the handler of its command word
// (a notification), answering each handled notification with "OK".
//
// One manager per controller, made by the controller's Start. It does not
// own the pipe: each operation takes the connection to send on. Messages,
// answers, notifications and time-outs are handled on the controller's
// loop "wl:dll", one at a time. Lock order: the manager's mutex before the
// controller's.
//
// Tags: "gui-" + this computer's node id + "-" + the time the library was
// loaded (Unix seconds) + "-" + a process-wide counter from 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <json/value.h>

#include "common/json/Connection.h"
#include "control/Command.h"
#include "control/ConnectParameters.h"
#include "control/ProxySettings.h"

namespace nexalis::control {

class CDllController;

class CCommandManager : public std::enable_shared_from_this<CCommandManager> {
 public:
  using Ptr = std::shared_ptr<CCommandManager>;

  // The controller must outlive the manager.
  static Ptr Create(CDllController* controller);
  ~CCommandManager();
  CCommandManager(const CCommandManager&) = delete;
  CCommandManager& operator=(const CCommandManager&) = delete;

  // Registers the command under a new tag, arms its time-out (negative:
  // the class's default; 0: none) and sends it. Nothing without a
  // connection.
  void SendCommand(const JSON::Connection::Ptr& connection, const ICommand::Ptr& command, int timeout);
  // "set_certificate" under the login's command id; its answer (in the
  // library's form) and its time-out go to the callbacks. False without a
  // connection.
  bool SendCommand_SetCertificate(const JSON::Connection::Ptr& connection, const std::string& email,
                                  const std::string& certificate, const std::string& kind, int timeout, uint32_t id,
                                  std::function<void(uint32_t id, const Json::Value& answer)> on_answer,
                                  std::function<void(uint32_t id, bool pipe_lost)> on_timeout);

  // "get_local_list_dev", at most once per calendar second: a request in
  // the second of the last send is deferred (the controller's deferred-fetch
  // interval, 1500 ms) after the latest such request.
  bool SendCommand_GetLocalListDev(const JSON::Connection::Ptr& connection);
  // "get_proxy_settings"; its answer updates the controller's proxy settings.
  bool SendCommand_GetProxySettings(const JSON::Connection::Ptr& connection, int timeout);

  // ---- the requests behind the library's operations ----
  // Each makes its request with the values and the command id of the
  // pending operation it completes, and sends it with the time-out
  // (negative: the request's default; 0: none). Each returns true.
  bool SendCommand_Connect(const JSON::Connection::Ptr& connection, const ConnectParameters::Ptr& parameters,
                           const std::string& lang, int timeout, uint32_t command_id);
  bool SendCommand_Disconnect(const JSON::Connection::Ptr& connection, const std::string& connection_id,
                              const std::string& lang, int timeout, uint32_t command_id);
  bool SendCommand_ChangeConnectionParameters(const JSON::Connection::Ptr& connection,
                                              const std::string& connection_id, const Json::Value& parameters,
                                              int timeout, uint32_t command_id);
  bool SendCommand_ForgetConnection(const JSON::Connection::Ptr& connection, const std::string& node_id,
                                    const std::string& device_id, int timeout, uint32_t command_id);
  bool SendCommand_AddInvite(const JSON::Connection::Ptr& connection, const std::string& node_id,
                             const std::string& device_id, const std::string& email, const std::string& lang,
                             int timeout, uint32_t command_id);
  bool SendCommand_DelInvite(const JSON::Connection::Ptr& connection, const std::string& invite_id,
                             const std::string& lang, int timeout, uint32_t command_id);
  bool SendCommand_AcceptInvite(const JSON::Connection::Ptr& connection, const std::string& invite_id,
                                const std::string& lang, int timeout, uint32_t command_id);
  bool SendCommand_SendEmail(const JSON::Connection::Ptr& connection, const std::string& template_name,
                             const Json::Value& parameters, int timeout, uint32_t command_id);
  bool SendCommand_SetDeviceDescription(const JSON::Connection::Ptr& connection, const std::string& device_id,
                                        const std::string& description, int timeout, uint32_t command_id);
  bool SendCommand_SetDeviceStatus(const JSON::Connection::Ptr& connection, const std::string& device_id,
                                   const std::string& status, const std::string& mode, int timeout,
                                   uint32_t command_id);
  bool SendCommand_SetDisconnectTimeout(const JSON::Connection::Ptr& connection, const std::string& device_id,
                                        int value, int timeout, uint32_t command_id);
  bool SendCommand_SetComportName(const JSON::Connection::Ptr& connection, const std::string& node_id,
                                  const std::string& device_id, const std::string& name, int timeout,
                                  uint32_t command_id);
  bool SendCommand_SetComputerName(const JSON::Connection::Ptr& connection, const std::string& node_id,
                                   const std::string& name, const std::string& lang, int timeout,
                                   uint32_t command_id);
  bool SendCommand_DeleteNode(const JSON::Connection::Ptr& connection, const std::string& node_id,
                              const std::string& lang, int timeout, uint32_t command_id);
  bool SendCommand_SetProxySettings(const JSON::Connection::Ptr& connection, const ProxySettings::Ptr& settings,
                                    int timeout, uint32_t command_id);
  // No time-out is armed: the answer or a pipe reset ends it.
  bool SendCommand_DisconnectAll(const JSON::Connection::Ptr& connection, uint32_t command_id);
  // ---- end of the requests behind the library's operations ----

  // Queues the message's handling on the controller's loop, in arrival order.
  void Parse(const JSON::Connection::Ptr& connection, const std::string& text);
  // Routes one message (on the controller's loop).
  void ParseInThread(const JSON::Connection::Ptr& connection, const std::string& text);

  // This computer's node id from "node_info": later tags carry it.
  void RememberNodeId(const std::string& node_id);
  // Why the waiting commands are cleared.
  enum class EWaitEnd {
    kTimedOut,  // the controller stops, or a new pipe replaces the old one
    kPipeLost,  // the pipe they were sent on dropped
  };
  // Ends every waiting command (each one's OnTimeout, or OnPipeLost, once)
  // and drops a deferred local-list fetch.
  void ClearAllWaitingCommands(EWaitEnd end = EWaitEnd::kTimedOut);
  // A command's time-out fired.
  void OnCommandTimeout(const std::string& tag);

  std::string NextTag();
  std::string GetTagPrefix();

  CDllController* GetController() const { return controller_; }
  // Whether a command waits under the tag; how many wait.
  bool IsWaiting(const std::string& tag);
  size_t GetWaitingCount();

 private:
  explicit CCommandManager(CDllController* controller);
  void BuildHandlersMap();
  std::shared_ptr<Scheduler> GetScheduler() const;

  std::mutex mutex_;  // waiting_, tag_prefix_, node_id_, the local-list throttle
  std::unordered_map<std::string, ICommand::Ptr> waiting_;
  CDllController* const controller_;
  std::string tag_prefix_;
  std::string node_id_;

  // Filled by the constructor, only read afterwards.
  std::unordered_map<std::string, ICommand::Ptr> notification_handlers_;
  ICommand::Ptr default_notification_handler_;
  ICommand::Ptr default_answer_handler_;

  int64_t last_local_list_second_ = 0;
  Timeout deferred_local_list_;

  static std::atomic<uint64_t> m_tagCounter;
  static const int64_t m_launchTime;
};

}  // namespace nexalis::control
