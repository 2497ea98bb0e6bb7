/*
 * Keeps one scheduler task per Timeout behind a mutex, gives commands neutral default behaviour,
 * and builds the plain "OK" reply to a notification. Commands reach the controller, and from it
 * the model, through the manager that made them; a missing link yields null rather than a crash.
 */
#include "control/Command.h"

#include <utility>

#include "control/CommandManager.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllController.h"

namespace nexalis::control {

namespace words = protocolv3::daemon;

void Timeout::Setup(std::shared_ptr<Scheduler> scheduler, int64_t ms, std::function<void()> function) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old id belongs to the old scheduler, so it is cancelled there before the pointer is
  // replaced.
  if (scheduler_ && id_ != 0) scheduler_->Cancel(id_);
  scheduler_ = std::move(scheduler);
  id_ = scheduler_ ? scheduler_->Schedule(ms, std::move(function)) : 0;
}

void Timeout::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scheduler_ && id_ != 0) scheduler_->Cancel(id_);
  id_ = 0;
}

// A task that has already run still counts as armed until Cancel or Setup resets the id.
bool Timeout::IsArmed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_ != 0;
}

Json::Value ICommand::ComposeCommand(const std::string&) { return Json::Value(Json::objectValue); }
void ICommand::OnCommand(const JSON::Connection::Ptr&, const Json::Value&) {}
void ICommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value&) {}
int ICommand::GetDefaultTimeoutMs() { return 0; }
void ICommand::OnTimeout() {}

// A command that does not override this treats a lost pipe as its time-out.
void ICommand::OnPipeLost() { OnTimeout(); }

void CCommandWithManager::SendOkAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  if (!connection) return;
  Json::Value answer(Json::objectValue);
  // Copied as they came (the channel lets only texts and null through);
  // missing members go out as null.
  answer[words::kCmd] = message.isObject() ? message[words::kCmd] : Json::Value();
  // Indexing a JSON value that is neither object nor null is an error in jsoncpp, hence the check.
  answer[words::kTag] = message.isObject() ? message[words::kTag] : Json::Value();
  answer[words::kErr] = words::param::kOK;
  connection->Send(answer);
}

CDllController* CCommandWithManager::Controller() const {
  return manager_ != nullptr ? manager_->GetController() : nullptr;
}

std::shared_ptr<CDllModel> CCommandWithManager::Model() const {
  CDllController* controller = Controller();
  return controller != nullptr ? controller->GetModel() : nullptr;
}

void CDefaultHandler::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  SendOkAnswer(connection, message);
}

}  // namespace nexalis::control
