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
                                  std::function<void(uint32_t id)> on_timeout);

  // "get_local_list_dev", at most once per calendar second: a request in
  // the second of the last send is deferred (the controller's deferred-fetch
  // interval, 1500 ms) after the latest such request.
  bool SendCommand_GetLocalListDev(const JSON::Connection::Ptr& connection);
  // "get_proxy_settings"; its answer updates the controller's proxy settings.
  bool SendCommand_GetProxySettings(const JSON::Connection::Ptr& connection, int timeout);

  // Queues the message's handling on the controller's loop, in arrival order.
  void Parse(const JSON::Connection::Ptr& connection, const std::string& text);
  // Routes one message (on the controller's loop).
  void ParseInThread(const JSON::Connection::Ptr& connection, const std::string& text);

  // This computer's node id from "node_info": later tags carry it.
  void RememberNodeId(const std::string& node_id);
  // Ends every waiting command as timed out (each one's OnTimeout once),
  // and drops a deferred local-list fetch.
  void ClearAllWaitingCommands();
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
