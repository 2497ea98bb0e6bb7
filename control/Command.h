// The base of every message the control library exchanges with the daemon
// under the command manager: a request it sends (composed with a tag, kept
// until its answer, its time-out or a pipe reset) or a handler of a
// notification the daemon pushes. Each holds one Timeout, its armed
// time-out task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/json/Connection.h"
#include "control/EventsQueue.h"

namespace nexalis::control {

class CCommandManager;
class CDllController;
class CDllModel;

// Where time-outs and deferred tasks are queued: the library's loop
// "wl:dll" (EventsQueue::MakeWorkLoopTimer), or a test clock.
using Scheduler = EventsQueue::Timer;

// One armed task: the scheduler it is queued on and its id (0: none).
// Thread-safe: a command is armed on the sender's thread and disarmed on
// the library's loop.
class Timeout {
 public:
  Timeout() = default;
  ~Timeout() { Cancel(); }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // Cancels an armed task, then queues function after ms milliseconds.
  void Setup(std::shared_ptr<Scheduler> scheduler, int64_t ms, std::function<void()> function);
  // Cancels the armed task, if any, and sets the id to 0.
  void Cancel();
  bool IsArmed();

 private:
  std::mutex mutex_;
  std::shared_ptr<Scheduler> scheduler_;
  uint64_t id_ = 0;
};

class ICommand {
 public:
  using Ptr = std::shared_ptr<ICommand>;

  ICommand() = default;
  ICommand(const ICommand&) = delete;
  ICommand& operator=(const ICommand&) = delete;
  // Cancels an armed time-out (the Timeout's destructor).
  virtual ~ICommand() = default;

  // The message to send, carrying the given tag.
  virtual Json::Value ComposeCommand(const std::string& tag);
  // A daemon notification with this handler's command word arrived.
  virtual void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message);
  // The answer to this command arrived.
  virtual void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message);
  // The class's time-out in milliseconds; 0: none.
  virtual int GetDefaultTimeoutMs();
  // The time-out expired, or the command was cleared. Runs with the
  // manager's mutex held: it must not call back into the manager.
  virtual void OnTimeout();
  // The pipe the command was sent on dropped, so no answer can come; the
  // command is cleared. A time-out unless the command tells the two apart.
  // Runs with the manager's mutex held, as OnTimeout.
  virtual void OnPipeLost();

  void CancelTimeout() { timeout_.Cancel(); }
  Timeout& GetTimeout() { return timeout_; }

 private:
  Timeout timeout_;
};

// A command made by a manager; it reaches the controller, and through it
// the model, through that manager.
class CCommandWithManager : public ICommand {
 public:
  explicit CCommandWithManager(CCommandManager* manager) : manager_(manager) {}

  // Answers a notification with {"cmd", "tag" (both as received, null when
  // missing), "err": "OK"}; nothing without a connection.
  static void SendOkAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message);

 protected:
  CCommandManager* Manager() const { return manager_; }
  // The manager's controller; null without one.
  CDllController* Controller() const;
  // The controller's model; empty without a controller or a model.
  std::shared_ptr<CDllModel> Model() const;

 private:
  CCommandManager* manager_;  // not owned; outlives its commands
};

// Answers every notification it gets with "OK"; an answer it gets is
// ignored.
class CDefaultHandler : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
};

}  // namespace nexalis::control
