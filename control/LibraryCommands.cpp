/*
 * Builds two daemon requests and routes their answers. Both messages come from Compose, which sets
 * just the command word and the tag. The device list ends up in the model and the proxy settings
 * in the controller, the tree and the settings after an OldFormat conversion. Time-outs are read
 * from the controller's options when asked for.
 */
#include "control/LibraryCommands.h"

#include <climits>

#include "control/CommandManager.h"
#include "control/Converters.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/Mapper.h"

namespace nexalis::control {

namespace {

namespace words = protocolv3::daemon;
namespace commands = protocolv3::daemon::command;

Json::Value Compose(const char* word, const std::string& tag) {
  Json::Value message(Json::objectValue);
  message[words::kCmd] = word;
  message[words::kTag] = tag;
  return message;
}

// Narrows 64-bit milliseconds to int without wrapping: 3000000000 becomes INT_MAX, -5 becomes 0.
int ClampMs(int64_t ms) { return ms > INT_MAX ? INT_MAX : ms < 0 ? 0 : static_cast<int>(ms); }

}  // namespace

Json::Value CGetLocalListDevCommand::ComposeCommand(const std::string& tag) {
  return Compose(commands::kGetLocalListDev, tag);
}

void CGetLocalListDevCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  std::shared_ptr<CDllModel> model = Model();
  // With no model the answer is dropped; the shared_ptr keeps the model alive through both
  // setters.
  if (!model) return;
  model->SetLocalNodeInfo(ValueText(MemberOf(message, words::kNid)), ValueText(MemberOf(message, words::kName)));
  model->SetLocalTree(OldFormatNodeInfo(message));
}

int CGetLocalListDevCommand::GetDefaultTimeoutMs() {
  CDllController* controller = Controller();
  // Without a controller the built-in constant stands in for the option, and either value is
  // clamped.
  return ClampMs(controller != nullptr ? controller->GetOptions().local_list_timeout_ms
                                       : CDllController::kLocalListTimeoutMs);
}

void CGetLocalListDevCommand::OnTimeout() {
  if (CDllController* controller = Controller()) controller->OnServiceTalking(CDllController::ETK_answer, false);
}

Json::Value CGetProxySettingsCommand::ComposeCommand(const std::string& tag) {
  return Compose(commands::kGetProxySettings, tag);
}

void CGetProxySettingsCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  // With no controller the answer is ignored.
  if (CDllController* controller = Controller()) controller->OnProxySettingsAnswer(OldFormatProxySettings(message));
}

int CGetProxySettingsCommand::GetDefaultTimeoutMs() {
  CDllController* controller = Controller();
  return ClampMs(controller != nullptr ? controller->GetOptions().proxy_settings_timeout_ms
                                       : CDllController::kProxySettingsTimeoutMs);
}

}  // namespace nexalis::control
