// The library's asynchronous operations: each gets a command id when it
// starts and a record in this table; its result or time-out completes the
// record and queues a "command_result" event, which takes the record out
// when the host fetches it. The controller owns one table and forwards its
// operations to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "control/EventsQueue.h"

namespace nexalis::control {

class PendingOperations {
 public:
  // Follow-ups of successful operations (the controller's command classes).
  // Called while the table's guard is held: they must not call back into
  // the table.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // "SetProxySettings" answered "OK": the operation's parameters.
    virtual void OnProxySettingsAnswer(const Json::Value& parameters) = 0;
    // "LogoutComputer" answered "OK": the computer's node id ("id_comp").
    virtual void OnLogoutNode(const std::string& node_id) = 0;
    // "ConnectDevice" answered "OK" with the connection's id.
    virtual void OnConnectAnswer(const std::string& node_id, const std::string& device_id,
                                 const std::string& connection_id) = 0;
    // "DisconnectDevice" answered "OK": the connection is being ended.
    virtual void OnDisconnectAnswer(const std::string& connection_id) = 0;
  };

  static constexpr uint32_t kMaxCmdId = 2147483647;  // ids run 1..kMaxCmdId, then 1 again

  // first_id: where the ids start (1; tests start near the wrap).
  PendingOperations(Delegate& delegate, EventsQueue& events, uint32_t first_id = 1);
  PendingOperations(const PendingOperations&) = delete;
  PendingOperations& operator=(const PendingOperations&) = delete;

  uint32_t GetNextCmdId();
  // Stores {"parameters": parameters + "command" + "timeout"} under a new
  // id and returns the id. Called by every operation before it sends.
  uint32_t CreateAsyncCommand(const std::string& name, int timeout, Json::Value parameters);
  // The id when the operation's command was sent; otherwise the record goes
  // and the result is 0.
  uint32_t ConfirmAsyncCommandStarted(uint32_t id, bool started);
  // Completes the operation with "finished" and the result.
  void SetCmdResult(uint32_t id, const Json::Value& result);
  // Completes the operation with "timeout" unless it already completed; a
  // result object given says why it ended.
  void SetCmdTimeout(uint32_t id, const Json::Value& result = Json::Value());
  // Removes and returns the record; {} when the id is not in the table.
  Json::Value PopCmdResult(uint32_t id);

  size_t GetPendingCount();

 private:
  // Queues the operation's "command_result"; with the queue disabled nobody
  // will fetch it, so the record goes.
  void AnnounceCompletion(uint32_t id);

  Delegate& delegate_;
  EventsQueue& events_;

  std::mutex mutex_;  // the table and the next id
  std::map<uint32_t, Json::Value> table_;
  uint32_t next_id_;
};

}  // namespace nexalis::control
