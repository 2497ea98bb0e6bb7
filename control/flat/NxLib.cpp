#include "control/flat/NxLib.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <json/value.h>

#include "common/core/EmailAddress.h"
#include "common/core/Logging.h"
#include "common/core/NameText.h"
#include "control/FlatText.h"
#include "control/JsonValueText.h"
#include "control/RefusalReason.h"
#include "control/VComName.h"
#include "control/flat/NxLibState.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;

// Argument limits.
constexpr size_t kMaxDescriptionBytes = NX_MAX_DESCRIPTION_BYTES;  // a device description
constexpr size_t kMaxEmailBytes = 255;                              // an invited user's e-mail address
constexpr size_t kMaxComputerNameBytes = 255;                       // a computer name
constexpr size_t kMaxLoginEmailBytes = NX_MAX_LOGIN_EMAIL_BYTES;    // the account's e-mail address at login
constexpr size_t kMaxPasswordBytes = 128;       // the account's password
constexpr size_t kMaxTokenBytes = 128;          // an access key

constexpr const char* kLocalWord = "local";
constexpr const char* kModeTrue = "true";
constexpr const char* kModeFalse = "false";

// Refusals shared by several functions.
constexpr const char* kNoComputer = "error: computer id is empty.";
constexpr const char* kNoEmailOrPassword = "error: email or password is empty.";

std::mutex state_mutex;  // the two pointers below
std::shared_ptr<CDllModel> pModel;
std::shared_ptr<CDllController> pController;

pid_t started_process = 0;  // the process that registered EndAtExit

// A forked child's copy of its parent's library. Its controller's threads
// stayed in the parent, and its link to the daemon is the socket the two
// share: stopping it would wait for threads the child does not have, and
// closing the link would send the daemon the end of the parent's TLS
// session. The child lets go of the controller and the model instead: they
// are kept here, never stopped or destroyed, and the two pointers' own
// destructors at the exit find nothing to release. No other thread of the
// child uses the library, and the guard of the two pointers may have been
// held by one of the parent's threads at the fork, so it is not taken.
void LetGoInForkedChild() {
  static auto* const kept = new std::pair<std::shared_ptr<CDllModel>, std::shared_ptr<CDllController>>();
  kept->first = std::move(pModel);
  kept->second = std::move(pController);
}

// A program may end without DeinitNexalisLib. The library then ends at its
// exit, before the TLS library's own exit clean-up frees what the link to the
// daemon still uses: exit handlers run in the reverse order of their
// registration, and this one is registered after the controller's first
// start, which initialised the TLS library (registering its clean-up) and
// made the library's other process-wide state. A forked child that exits
// leaves its parent's library alone.
void EndAtExit() {
  if (getpid() == started_process) {
    DeinitNexalisLib();
  } else {
    LetGoInForkedChild();
  }
}

void EndAtExitOnce() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    started_process = getpid();
    std::atexit(EndAtExit);
  });
}

// The controller when the start rule lets the call go on. A call starts
// here, so the reason of an earlier refusal is forgotten.
std::shared_ptr<CDllController> Working() {
  ClearRefusalReason();
  std::shared_ptr<CDllController> controller = GetFlatController();
  if (!controller) return nullptr;
  if (!controller->IsStarted()) {
    controller->Start();
    EndAtExitOnce();
  }
  return controller;
}

// A JSON text argument: empty gives null; false when it is not JSON.
bool ParseJsonArgument(const std::string& text, Json::Value& value) {
  NX_LOGGER(kLogChannel);
  value = Json::Value();
  if (text.empty()) return true;
  if (JSON::StringToValue(text, value)) return true;
  // The text is not logged: it may hold a password.
  logger.Info("error: parameters are not valid JSON (%zu bytes).", text.size());
  SetRefusalReason("error: parameters are not valid JSON");
  return false;
}

// "local" or this computer's node id.
bool IsLocal(CDllController& controller, const std::string& computer) {
  if (computer == kLocalWord) return true;
  std::shared_ptr<CDllModel> model = controller.GetModel();
  return model && model->IsLocalNodeId(computer);
}

// A copy the caller frees with free(); false when out is null or the copy
// cannot be made.
bool HandOut(const std::string& text, char** out) {
  const char* copy = nullptr;
  if (out == nullptr || !copy_result(text, &copy)) return false;
  *out = const_cast<char*>(copy);
  return true;
}

int Refuse(const char* line) {
  NX_LOGGER(kLogChannel);
  logger.Info("%s", line);
  SetRefusalReason(line);
  return 0;
}

// A computer's new name: 0 with the reason for one nobody could mean, 1
// otherwise. Names already stored or heard from peers are not judged here.
int ComputerNameAccepted(const std::string& name) {
  switch (Core::NameText::Check(name)) {
    case Core::NameText::Problem::kEmpty:
      return Refuse("error: new computer name is empty.");
    case Core::NameText::Problem::kInvalid:
      return Refuse("error: new computer name is not valid UTF-8.");
    case Core::NameText::Problem::kBlank:
      return Refuse("error: new computer name is blank.");
    case Core::NameText::Problem::kControl:
      return Refuse("error: new computer name holds control characters.");
    case Core::NameText::Problem::kNone:
      break;
  }
  return 1;
}

// A device's new description; an empty one clears it.
int DescriptionAccepted(const std::string& description) {
  switch (Core::NameText::Check(description)) {
    case Core::NameText::Problem::kBlank:
      return Refuse("error: new device description is blank.");
    case Core::NameText::Problem::kInvalid:
      return Refuse("error: new device description is not valid UTF-8.");
    case Core::NameText::Problem::kControl:
      return Refuse("error: new device description holds control characters.");
    case Core::NameText::Problem::kEmpty:
    case Core::NameText::Problem::kNone:
      break;
  }
  return 1;
}

}  // namespace

std::shared_ptr<CDllModel> GetFlatModel() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return pModel;
}

std::shared_ptr<CDllController> GetFlatController() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return pController;
}

bool EnsureWorking() { return Working() != nullptr; }

int report_cmd_result(int result) { return result < 0 ? 0 : result; }

}  // namespace nexalis::control

using namespace nexalis::control;

// ---- library ----

void InitNexalisLib(void) {
  std::shared_ptr<CDllModel> model = CDllModel::Create();
  std::shared_ptr<CDllController> controller = CDllController::Create();
  controller->SetModel(model);
  std::shared_ptr<CDllModel> old_model;
  std::shared_ptr<CDllController> old_controller;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    old_model = std::exchange(pModel, std::move(model));
    old_controller = std::exchange(pController, std::move(controller));
  }
  // Released outside the guard: a started controller stops in its
  // destructor, and its loop may be inside a flat function meanwhile.
  old_controller.reset();
  old_model.reset();
}

void DeinitNexalisLib(void) {
  std::shared_ptr<CDllModel> model;
  std::shared_ptr<CDllController> controller;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    model = std::move(pModel);
    controller = std::move(pController);
  }
  if (controller) controller->Stop();
  controller.reset();
  model.reset();
}

// ---- events ----

int NX_SetEventCallback(NX_EventCallback callback) {
  std::shared_ptr<CDllController> controller = GetFlatController();
  if (!controller) return 0;
  controller->SetEventCallback(callback != nullptr ? EventsQueue::Callback([callback] { callback(); }) : nullptr);
  Working();
  return 1;
}

int NX_EnableEventsQueue(NX_BOOL on) {
  std::shared_ptr<CDllController> controller = GetFlatController();
  if (!controller) return 0;
  controller->EnableEventsQueue(on != 0);
  Working();
  return 1;
}

NX_BOOL NX_GetEvents(int count, char** out) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string text = controller->GetEvents(count);
  if (text.empty()) return 0;
  if (out != nullptr && !HandOut(text, out)) return 0;
  return 1;
}

// ---- connections and devices ----

int NX_ConnectDeviceLangAsync(const char* computer, const char* device, const char* parameters, const char* lang,
                              int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  Json::Value value;
  if (!ParseJsonArgument(nxs_to_utf8(parameters), value)) return 0;
  return report_cmd_result(controller->ConnectDeviceAsync(nxs_to_ascii(computer), nxs_to_utf8(device), value,
                                                          nxs_to_ascii(lang), timeout));
}

int NX_DisconnectDeviceLangAsync(const char* computer, const char* device, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(
      controller->DisconnectDeviceAsync(nxs_to_ascii(computer), nxs_to_utf8(device), nxs_to_ascii(lang), timeout));
}

int NX_DisconnectByConnIdLangAsync(const char* connection, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(
      controller->DisconnectByConnIdAsync(nxs_to_ascii(connection), nxs_to_ascii(lang), timeout));
}

int NX_ChangeExistingConnectionParametersAsync(const char* computer, const char* device, const char* parameters,
                                               int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  Json::Value value;
  if (!ParseJsonArgument(nxs_to_utf8(parameters), value)) return 0;
  return report_cmd_result(
      controller->ChangeConnectionParametersAsync(nxs_to_ascii(computer), nxs_to_utf8(device), value, timeout));
}

int NX_ForgetConnectionAsync(const char* computer, const char* device, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(controller->ForgetConnectionAsync(nxs_to_ascii(computer), nxs_to_utf8(device), timeout));
}

int NX_DisconnectAll(void) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(controller->DisconnectAll());
}

int NX_SetDeviceDescriptionAsync(const char* computer, const char* device, const char* description, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string text = nxs_to_utf8(description);
  if (!IsLocal(*controller, nxs_to_ascii(computer))) {
    return Refuse("error: attempt to change device description for non-local device");
  }
  if (text.size() > kMaxDescriptionBytes) return Refuse("error: new device description is too long.");
  if (!DescriptionAccepted(text)) return 0;
  return report_cmd_result(controller->SetDeviceDescriptionAsync(nxs_to_utf8(device), text, timeout));
}

int NX_LockDeviceAsync(const char* computer, const char* device, NX_BOOL lock, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  if (!IsLocal(*controller, nxs_to_ascii(computer))) {
    return Refuse("error: attempt to lock/unlock device for non-local device");
  }
  return report_cmd_result(controller->LockDeviceAsync(nxs_to_utf8(device), lock != 0, timeout));
}

int NX_SetDeviceStatusAsync(const char* computer, const char* device, const char* status, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  if (!IsLocal(*controller, nxs_to_ascii(computer))) {
    return Refuse("error: attempt to set device status for non-local device");
  }
  return report_cmd_result(controller->SetDeviceStatusAsync(nxs_to_utf8(device), nxs_to_ascii(status), "", timeout));
}

int NX_SetDeviceStatusExAsync(const char* computer, const char* device, const char* status, NX_BOOL multiconnect,
                              int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  if (!IsLocal(*controller, nxs_to_ascii(computer))) {
    return Refuse("error: attempt to set device status for non-local device");
  }
  return report_cmd_result(controller->SetDeviceStatusAsync(nxs_to_utf8(device), nxs_to_ascii(status),
                                                            multiconnect != 0 ? kModeTrue : kModeFalse, timeout));
}

int NX_SetDisconnectTimeoutAsync(const char* computer, const char* device, int disconnect_timeout, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  if (!IsLocal(*controller, nxs_to_ascii(computer))) {
    return Refuse("error: attempt to set disconnect timeout for non-local device");
  }
  return report_cmd_result(controller->SetDisconnectTimeout(nxs_to_utf8(device), disconnect_timeout, timeout));
}

int NX_SetComportNameAsync(const char* computer, const char* device, const char* name, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string id = nxs_to_ascii(computer);
  const std::string port = nxs_to_utf8(name);
  if (IsLocal(*controller, id)) return Refuse("error: attempt to set_comport_name for local device");
  if (!port.empty() && nexalis::IsVComNameValid(port) != 0) {
    return Refuse("error: attempt to set_comport_name to invalid name");
  }
  return report_cmd_result(controller->SetComportNameAsync(id, nxs_to_utf8(device), port, timeout));
}

// ---- invites and e-mail ----

int NX_MakeInviteLangAsync(const char* computer, const char* device, const char* email, const char* lang,
                           int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string address = nxs_to_utf8(email);
  if (address.empty()) return Refuse("empty email");
  if (address.size() > kMaxEmailBytes) return Refuse("error: email is too long.");
  if (!nexalis::Core::IsEmailAddress(address)) return Refuse("error: not a valid email address.");
  return report_cmd_result(controller->MakeInviteAsync(nxs_to_ascii(computer), nxs_to_utf8(device), address,
                                                       nxs_to_ascii(lang), timeout));
}

int NX_DeleteInviteLangAsync(const char* invite, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(controller->DeleteInviteAsync(nxs_to_ascii(invite), nxs_to_ascii(lang), timeout));
}

int NX_AcceptInviteLangAsync(const char* invite, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(controller->AcceptInviteAsync(nxs_to_ascii(invite), nxs_to_ascii(lang), timeout));
}

int NX_SendEmailAsync(const char* template_name, const char* parameters, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  Json::Value value;
  if (!ParseJsonArgument(nxs_to_utf8(parameters), value)) return 0;
  return report_cmd_result(controller->SendEmailAsync(nxs_to_utf8(template_name), value, timeout));
}

// ---- computers ----

int NX_SetComputerNameLangAsync(const char* computer, const char* name, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string id = nxs_to_ascii(computer);
  const std::string text = nxs_to_utf8(name);
  if (id.empty()) return Refuse(kNoComputer);
  if (text.empty()) return Refuse("error: new computer name is empty.");
  if (text.size() > kMaxComputerNameBytes) return Refuse("error: new computer name is too long.");
  if (!ComputerNameAccepted(text)) return 0;
  return report_cmd_result(controller->SetComputerNameAsync(id, text, nxs_to_ascii(lang), timeout));
}

int NX_LogoutComputerLangAsync(const char* computer, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string id = nxs_to_ascii(computer);
  if (id.empty()) return Refuse(kNoComputer);
  return report_cmd_result(controller->LogoutComputerAsync(id, nxs_to_ascii(lang), timeout));
}

// ---- the account ----

int NX_LoginComputerLangAsync(const char* email, const char* password, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string address = nxs_to_utf8(email);
  const std::string secret = nxs_to_utf8(password);
  if (address.empty() || secret.empty()) return Refuse(kNoEmailOrPassword);
  if (address.size() > kMaxLoginEmailBytes || secret.size() > kMaxPasswordBytes) {
    return Refuse("error: email or password is too long.");
  }
  return static_cast<int>(controller->LoginComputerAsync(address, secret, "", nxs_to_ascii(lang), timeout));
}

// An access key: an empty or long one is refused with its reason (a long
// one with its length, never the key itself).
static bool TokenAccepted(const std::string& token) {
  if (token.empty()) return Refuse("error: token key is empty.") != 0;
  if (token.size() > kMaxTokenBytes) {
    const std::string line = "error: token key is too long (" + std::to_string(token.size()) + ").";
    return Refuse(line.c_str()) != 0;
  }
  return true;
}

int NX_LoginComputerByTokenLangAsync(const char* token, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string key = nxs_to_ascii(token);
  if (!TokenAccepted(key)) return 0;
  return static_cast<int>(controller->LoginComputerByTokenAsync(key, "", nxs_to_ascii(lang), timeout));
}

int NX_ResetAllComputersLangAsync(const char* email, const char* password, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string address = nxs_to_utf8(email);
  const std::string secret = nxs_to_utf8(password);
  if (address.empty() || secret.empty()) return Refuse(kNoEmailOrPassword);
  return report_cmd_result(controller->ResetAllNodesAsync(address, secret, nxs_to_ascii(lang), timeout));
}

int NX_ResetAllComputersByTokenLangAsync(const char* token, const char* lang, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string key = nxs_to_ascii(token);
  if (!TokenAccepted(key)) return 0;
  return report_cmd_result(controller->ResetAllNodesByTokenAsync(key, nxs_to_ascii(lang), timeout));
}

int NX_GetServerVersionAsync(int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  return report_cmd_result(controller->GetServerVersionAsync(timeout));
}

// ---- settings ----

int NX_SetProxySettingsAsync(const char* settings, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  const std::string text = nxs_to_utf8(settings);
  Json::Value value;
  if (text.empty()) return Refuse("error: proxy settings are empty.");
  if (!ParseJsonArgument(text, value)) return 0;
  return report_cmd_result(controller->SetProxySettingsAsync(value, timeout));
}

int NX_GetProxySettings(char** out, int timeout) {
  std::shared_ptr<CDllController> controller = Working();
  if (!controller) return 0;
  Json::Value settings;
  if (!controller->GetProxySettingsSync(settings, timeout)) return 0;
  return HandOut(nexalis::JSON::ValueToString(settings), out) ? 1 : 0;
}

int NX_SetDefaultConnectParameters(const char* parameters) {
  if (!Working()) return 0;
  return CDllModel::SetDefaultConnectParameters(nxs_to_utf8(parameters)) ? 1 : 0;
}

int NX_GetDefaultConnectParameters(char** out) {
  if (!Working()) return 0;
  const std::string text = CDllModel::GetDefaultConnectParameters();
  if (text.empty()) return 0;
  return HandOut(text, out) ? 1 : 0;
}

int NX_GetRefusalReason(char** out) {
  const std::string& reason = GetRefusalReason();
  if (reason.empty()) return 0;
  return HandOut(reason, out) ? 1 : 0;
}

// ---- the command-line tool's forms, without a language ----

int NX_ConnectDeviceAsync(const char* computer, const char* device, const char* parameters, int timeout) {
  return NX_ConnectDeviceLangAsync(computer, device, parameters, "", timeout);
}

int NX_DisconnectDeviceAsync(const char* computer, const char* device, int timeout) {
  return NX_DisconnectDeviceLangAsync(computer, device, "", timeout);
}

int NX_MakeInviteAsync(const char* computer, const char* device, const char* email, int timeout) {
  return NX_MakeInviteLangAsync(computer, device, email, "", timeout);
}

int NX_DeleteInviteAsync(const char* invite, int timeout) { return NX_DeleteInviteLangAsync(invite, "", timeout); }

int NX_AcceptInviteAsync(const char* invite, int timeout) { return NX_AcceptInviteLangAsync(invite, "", timeout); }

int NX_SetComputerNameAsync(const char* computer, const char* name, int timeout) {
  return NX_SetComputerNameLangAsync(computer, name, "", timeout);
}

int NX_LogoutComputerAsync(const char* computer, int timeout) {
  return NX_LogoutComputerLangAsync(computer, "", timeout);
}

int NX_LoginComputerAsync(const char* email, const char* password, int timeout) {
  return NX_LoginComputerLangAsync(email, password, "", timeout);
}

int NX_ResetAllComputersAsync(const char* email, const char* password, int timeout) {
  return NX_ResetAllComputersLangAsync(email, password, "", timeout);
}
