// The controller's asynchronous operations that send one daemon command
// each. Every operation: (1) its own checks that need no pipe, (2) 0
// without a pipe, a command manager or a model, (3) its derivations and
// checks, (4) a pending operation recorded under a new command id, (5) the
// command sent under that id.
#include "control/DllController.h"

#include <utility>

#include "common/core/Logging.h"
#include "control/ControlProtocolWords.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllModel.h"
#include "control/Mapper.h"
#include "control/RefusalReason.h"
#include "control/SecretMask.h"
#include "control/VComName.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;

namespace outward = control_protocol;
namespace words = protocolv3::daemon;

// Names of the pending operations.
constexpr const char* kOpConnectDevice = "ConnectDevice";
// Recorded by both ways of disconnecting, by device and by connection id; the members of the
// record tell them apart.
constexpr const char* kOpDisconnectDevice = "DisconnectDevice";
constexpr const char* kOpChangeConnectionParameters = "ChangeConnectionParameters";
constexpr const char* kOpForgetConnection = "ForgetConnection";
constexpr const char* kOpAddInvite = "AddInvite";
constexpr const char* kOpDelInvite = "DelInvite";
constexpr const char* kOpAcceptInvite = "AcceptInvite";
constexpr const char* kOpSendEmail = "SendEmail";
constexpr const char* kOpSetDeviceDescription = "SetDeviceDescription";
// Locking sends the same daemon command as SetDeviceStatus but is recorded under its own name, so
// the caller's result names the operation that was called.
constexpr const char* kOpLockDevice = "LockDevice";
constexpr const char* kOpSetDeviceStatus = "SetDeviceStatus";
constexpr const char* kOpSetDisconnectTimeout = "SetDisconnectTimeout";
constexpr const char* kOpSetComportName = "SetComportName";
constexpr const char* kOpSetComputerName = "SetComputerName";
constexpr const char* kOpLogoutComputer = "LogoutComputer";
constexpr const char* kOpSetProxySettings = "SetProxySettings";
constexpr const char* kOpDisconnectAll = "DisconnectAll";

// Members of the pending operations' parameters.
constexpr const char* kParamIdDevice = "id_device";
constexpr const char* kParamIdCompServer = "id_comp_server";
constexpr const char* kParamIdConnection = "id_connection";
constexpr const char* kParamIdComp = "id_comp";
constexpr const char* kParamIdInvite = "id_invite";
constexpr const char* kParamCompress = "compress";
constexpr const char* kParamLang = "lang";
constexpr const char* kParamParams = "params";
constexpr const char* kParamEmail = "email";
constexpr const char* kParamTemplate = "template";
constexpr const char* kParamDescription = "description";
constexpr const char* kParamStatus = "status";
constexpr const char* kParamMulticonnect = "multiconnect";
// Same member name as the operation's own time-out, which matters in SetDisconnectTimeout.
constexpr const char* kParamTimeout = "timeout";
constexpr const char* kParamName = "name";
constexpr const char* kParamCompName = "comp_name";

// Device status words and multi-connection modes.
constexpr const char* kStatusOnline = "onl";
// The status words are compared exactly, so "LOK" is not "lok".
constexpr const char* kStatusLocked = "lok";
constexpr const char* kStatusListed = "lst";
// Modes are texts and not booleans, which leaves the empty text free to mean that no mode was
// given.
constexpr const char* kModeTrue = "true";
constexpr const char* kModeFalse = "false";

Json::Value Object() { return Json::Value(Json::objectValue); }

// An empty language is left out of the record instead of being stored as an empty text.
void SetLang(Json::Value& parameters, const std::string& lang) {
  if (!lang.empty()) parameters[kParamLang] = lang;
}

// Refuses the operation for a reason the caller can show: logs the line and
// keeps it as the reason; 0.
int Refused(const char* line) {
  NX_LOGGER(kLogChannel);
  logger.Info("%s", line);
  SetRefusalReason(line);
  return 0;
}

// Also the reason when a connection exists but belongs to another computer, in
// ChangeConnectionParametersAsync.
constexpr const char* kNotConnected = "error: device is not connected";
constexpr const char* kNoLocalService = "error: no connection to local service";
constexpr const char* kLocalIdUnknown = "error: this computer's id is not known yet";

}  // namespace

// What every operation needs; empty members when the controller has none.
struct CDllController::CommandContext {
  // A snapshot of the controller's three members. The operation works on these copies to its end,
  // so the check in Complete() holds for the very pointers that are used afterwards.
  JSON::Connection::Ptr pipe;
  CCommandManager::Ptr manager;
  std::shared_ptr<CDllModel> model;

  // False, with the refusal's reason, when a member is missing: without a
  // pipe nothing reaches the daemon.
  bool Complete() const {
    // Sets the refusal's reason itself, so a caller has nothing to add and returns 0.
    if (pipe && manager && model) return true;
    Refused(kNoLocalService);
    return false;
  }
};

CDllController::CommandContext CDllController::GetCommandContext() {
  // The lock covers the copying alone. Lookups in the model and the sending happen after it is
  // released, and all three members are taken at one moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return CommandContext{pipe_, command_manager_, model_};
}

std::string CDllController::ResolveNodeId(CDllModel& model, const std::string& node_id) {
  // Only the word for this computer is translated; any other text, the empty one included, comes
  // back unchanged. The result is empty when the local id is not known yet, so callers must test
  // it before sending.
  return node_id == kLocalNodeWord ? model.GetLocalNodeId() : node_id;
}

int CDllController::StartPendingCommand(const std::string& name, int timeout, Json::Value parameters,
                                        const std::function<bool(uint32_t)>& send) {
  // Common end of the daemon operations: record the operation, send under its id, and return that
  // id or 0. The callers do their checks before this point, so a refused operation leaves no
  // record behind.
  NX_LOGGER(kLogChannel);
  // Taken now because the parameters are moved away in the next line, and masked because they can
  // hold passwords, tokens or keys.
  const std::string logged = MaskedText(parameters);
  const uint32_t id = CreateAsyncCommand(name, timeout, std::move(parameters));
  // The record exists before send runs, so an answer that comes at once finds its operation.
  // ConfirmAsyncCommandStarted learns whether the sending worked, and 0 from it means the
  // operation did not start.
  const uint32_t started = ConfirmAsyncCommandStarted(id, send(id));
  if (started != 0) {
    logger.Debug("%s started as #%u (timeout %d): %s", name.c_str(), started, timeout, logged.c_str());
  } else {
    logger.Info("%s not sent: %s", name.c_str(), logged.c_str());
    SetRefusalReason("error: command could not be sent to local service");
  }
  return static_cast<int>(started);
}

int CDllController::ConnectDeviceAsync(const std::string& node_id, const std::string& device_id,
                                       const Json::Value& parameters, const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // Anything that is not an object is treated as no parameters: null or [1,2] leads to the
  // defaults instead of a refusal.
  const Json::Value given = parameters.isObject() ? parameters : Object();

  // The order of choice is the caller's value, then no compression for a serial device, then the
  // default. "COM/ttyS0" without a "compress" gets the no word even if the default is "bestsize",
  // but a caller's "bestsize" is honoured for it.
  std::string compress;
  if (HasMember(given, outward::kCompress)) {
    compress = ValueText(given[outward::kCompress]);
  } else if (device_id.rfind(kSerialDevicePrefix, 0) == 0) {
    compress = words::kNo;
  } else {
    compress = CDllModel::GetDefaultCompress();
  }
  // A given but empty text counts as given and is not replaced by the default; the message then
  // has no "restore" member.
  const std::string reconnect = HasMember(given, outward::kReconnect) ? ValueText(given[outward::kReconnect])
                                                                      : CDllModel::GetDefaultReconnect();
  // The daemon gets the converted word and the record keeps the one chosen above: "bestsize" is
  // sent as "zlib" and recorded as "bestsize".
  const std::string zip = protocol::ConvertCompressAliasToReal(compress);
  ConnectParameters::Ptr connect = ConnectParameters::Create(device_id, node_id, context.model->GetLocalNodeId(),
                                                             zip, kEncryption, reconnect);
  const Json::Value& keepdev = MemberOf(given, protocolv3::daemon::param::kKeepdev);
  // Only a JSON true counts. The text "true" leaves it false, unlike "reconnect", which is read as
  // text.
  connect->keep_device = keepdev.isBool() && keepdev.asBool();
  if (HasMember(given, outward::kLink)) connect->link = given[outward::kLink];

  Json::Value pending = Object();
  pending[kParamIdDevice] = device_id;
  pending[kParamIdCompServer] = node_id;
  pending[kParamCompress] = compress;
  SetLang(pending, lang);
  // The lambda captures locals by reference. That holds because StartPendingCommand calls it
  // before returning; a send put off until later would need copies.
  return StartPendingCommand(kOpConnectDevice, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_Connect(context.pipe, connect, lang, timeout, id);
  });
}

int CDllController::DisconnectDeviceAsync(const std::string& node_id, const std::string& device_id,
                                          const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The daemon ends a connection by its id, so the id is looked up in the model from computer and
  // device. An empty id means the model has no connection to end, and nothing is sent.
  const std::string connection_id = context.model->GetConnectionIdByDevice(node_id, device_id);
  if (connection_id.empty()) return Refused(kNotConnected);
  Json::Value pending = Object();
  pending[kParamIdDevice] = device_id;
  pending[kParamIdCompServer] = node_id;
  pending[kParamIdConnection] = connection_id;
  SetLang(pending, lang);
  return StartPendingCommand(kOpDisconnectDevice, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_Disconnect(context.pipe, connection_id, lang, timeout, id);
  });
}

int CDllController::DisconnectByConnIdAsync(const std::string& connection_id, const std::string& lang,
                                            int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The id is used as given, without a look into the model, so a connection the model does not
  // list can be ended too. The record has no device or computer for the same reason.
  Json::Value pending = Object();
  pending[kParamIdConnection] = connection_id;
  SetLang(pending, lang);
  return StartPendingCommand(kOpDisconnectDevice, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_Disconnect(context.pipe, connection_id, lang, timeout, id);
  });
}

int CDllController::ChangeConnectionParametersAsync(const std::string& node_id, const std::string& device_id,
                                                    const Json::Value& parameters, int timeout) {
  NX_LOGGER(kLogChannel);
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  const std::string connection_id = context.model->GetConnectionIdByDevice(node_id, device_id);
  // Two conditions: the device has a connection, and that connection is this computer's. A device
  // in use by a third computer is refused with the same reason.
  if (connection_id.empty() || !context.model->IsMyConnection(node_id, device_id)) return Refused(kNotConnected);
  // Members are read by name: only an object (or nothing) can be read.
  if (!parameters.isNull() && !parameters.isObject()) {
    // The value is masked even in a refusal, since the caller may have passed anything.
    logger.Info("connection parameters are not an object: %s", MaskedText(parameters).c_str());
    SetRefusalReason("error: connection parameters are not an object");
    return 0;
  }
  // Works on a copy, as the caller's value is const. Here the converted word goes into both the
  // message and the record: "bestspeed" becomes "lz4" in each, whereas ConnectDeviceAsync records
  // the word before conversion.
  Json::Value converted = parameters;
  if (HasMember(converted, outward::kCompress)) {
    converted[outward::kCompress] = protocol::ConvertCompressAliasToReal(ValueText(converted[outward::kCompress]));
  }
  Json::Value pending = Object();
  pending[kParamIdConnection] = connection_id;
  pending[kParamParams] = converted;
  return StartPendingCommand(kOpChangeConnectionParameters, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_ChangeConnectionParameters(context.pipe, connection_id, converted, timeout,
                                                                   id);
  });
}

int CDllController::ForgetConnectionAsync(const std::string& node_id, const std::string& device_id, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // Computer and device are sent as they are. No connection is looked up, so this works for a
  // device that is not connected now.
  Json::Value pending = Object();
  pending[kParamIdCompServer] = node_id;
  pending[kParamIdDevice] = device_id;
  return StartPendingCommand(kOpForgetConnection, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_ForgetConnection(context.pipe, node_id, device_id, timeout, id);
  });
}

int CDllController::MakeInviteAsync(const std::string& node_id, const std::string& device_id,
                                    const std::string& email, const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The daemon needs a real id, so "local" is translated for the message, for example to "100",
  // while the record below keeps the caller's word. An empty computer name comes through unchanged
  // and is refused here too.
  const std::string resolved = ResolveNodeId(*context.model, node_id);
  if (resolved.empty()) return Refused(kLocalIdUnknown);
  Json::Value pending = Object();
  pending[kParamIdComp] = node_id;
  pending[kParamIdDevice] = device_id;
  pending[kParamEmail] = email;
  SetLang(pending, lang);
  return StartPendingCommand(kOpAddInvite, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_AddInvite(context.pipe, resolved, device_id, email, lang, timeout, id);
  });
}

int CDllController::DeleteInviteAsync(const std::string& invite_id, const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The invite id is not checked here; whether it exists is for the daemon to answer.
  Json::Value pending = Object();
  pending[kParamIdInvite] = invite_id;
  SetLang(pending, lang);
  return StartPendingCommand(kOpDelInvite, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_DelInvite(context.pipe, invite_id, lang, timeout, id);
  });
}

int CDllController::AcceptInviteAsync(const std::string& invite_id, const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // Same shape as deleting an invite; the command sent and the recorded name differ.
  Json::Value pending = Object();
  pending[kParamIdInvite] = invite_id;
  SetLang(pending, lang);
  return StartPendingCommand(kOpAcceptInvite, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_AcceptInvite(context.pipe, invite_id, lang, timeout, id);
  });
}

int CDllController::SendEmailAsync(const std::string& template_name, const Json::Value& parameters, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  Json::Value pending = Object();
  pending[kParamTemplate] = template_name;
  // The template's parameters go unchanged into the record and the message; only the log's copy is
  // masked.
  pending[kParamParams] = parameters;
  return StartPendingCommand(kOpSendEmail, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SendEmail(context.pipe, template_name, parameters, timeout, id);
  });
}

int CDllController::SetDeviceDescriptionAsync(const std::string& device_id, const std::string& description,
                                              int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  Json::Value pending = Object();
  pending[kParamIdDevice] = device_id;
  pending[kParamDescription] = description;
  return StartPendingCommand(kOpSetDeviceDescription, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SetDeviceDescription(context.pipe, device_id, description, timeout, id);
  });
}

int CDllController::LockDeviceAsync(const std::string& device_id, bool lock, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // Unlocking sets "onl" whatever the status was before, so a device that was "lst" does not
  // return to it.
  const std::string status = lock ? kStatusLocked : kStatusOnline;
  Json::Value pending = Object();
  pending[kParamIdDevice] = device_id;
  pending[kParamStatus] = status;
  return StartPendingCommand(kOpLockDevice, timeout, std::move(pending), [&](uint32_t id) {
    // The empty mode leaves the multi-connection setting out of the message.
    return context.manager->SendCommand_SetDeviceStatus(context.pipe, device_id, status, "", timeout, id);
  });
}

int CDllController::SetDeviceStatusAsync(const std::string& device_id, const std::string& status,
                                         const std::string& mode, int timeout) {
  NX_LOGGER(kLogChannel);
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // Tested after the context, so without a local service the reason names the service and not the
  // value. The status is looked at before the mode, and the first fault found is the one reported.
  if (status != kStatusOnline && status != kStatusLocked && status != kStatusListed) {
    logger.Error("invalid status value '%s'", status.c_str());
    SetRefusalReason("error: invalid status value '" + status + "'");
    return 0;
  }
  if (!mode.empty() && mode != kModeTrue && mode != kModeFalse) {
    logger.Error("invalid multiconnect mode value: %s", mode.c_str());
    SetRefusalReason("error: invalid multiconnect mode value: " + mode);
    return 0;
  }
  Json::Value pending = Object();
  pending[kParamIdDevice] = device_id;
  pending[kParamStatus] = status;
  // With an empty mode neither the record nor the message mentions multiple connections; "true"
  // and "false" are recorded as text and sent as booleans.
  if (!mode.empty()) pending[kParamMulticonnect] = mode;
  return StartPendingCommand(kOpSetDeviceStatus, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SetDeviceStatus(context.pipe, device_id, status, mode, timeout, id);
  });
}

int CDllController::SetDisconnectTimeout(const std::string& device_id, int value, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The record's "timeout" is the operation's time-out (CreateAsyncCommand
  // writes it last), so the value given here does not survive in it.
  Json::Value pending = Object();
  // Two times are in play: value goes to the daemon in the message, while timeout bounds the wait
  // for its answer. With 900 and -1 the message says 900 and the record ends with -1.
  pending[kParamIdDevice] = device_id;
  pending[kParamTimeout] = value;
  return StartPendingCommand(kOpSetDisconnectTimeout, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SetDisconnectTimeout(context.pipe, device_id, value, timeout, id);
  });
}

int CDllController::SetComportNameAsync(const std::string& node_id, const std::string& device_id,
                                        const std::string& name, int timeout) {
  NX_LOGGER(kLogChannel);
  // IsVComNameValid returns 0 for a usable name. The empty name skips the check and is sent as it
  // is. This comes before the context because it needs no pipe.
  if (!name.empty() && IsVComNameValid(name) != 0) {
    logger.Info("can't set invalid com port name '%s'", name.c_str());
    SetRefusalReason("error: attempt to set_comport_name to invalid name");
    return 0;
  }
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  Json::Value pending = Object();
  pending[kParamIdComp] = node_id;
  pending[kParamIdDevice] = device_id;
  pending[kParamName] = name;
  return StartPendingCommand(kOpSetComportName, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SetComportName(context.pipe, node_id, device_id, name, timeout, id);
  });
}

int CDllController::SetComputerNameAsync(const std::string& node_id, const std::string& name,
                                         const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // As with invites, the message carries the resolved id and the record the caller's word.
  const std::string resolved = ResolveNodeId(*context.model, node_id);
  if (resolved.empty()) return Refused(kLocalIdUnknown);
  Json::Value pending = Object();
  pending[kParamIdComp] = node_id;
  pending[kParamCompName] = name;
  SetLang(pending, lang);
  return StartPendingCommand(kOpSetComputerName, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_SetComputerName(context.pipe, resolved, name, lang, timeout, id);
  });
}

int CDllController::LogoutComputerAsync(const std::string& node_id, const std::string& lang, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  const std::string resolved = ResolveNodeId(*context.model, node_id);
  if (resolved.empty()) return Refused(kLocalIdUnknown);
  Json::Value pending = Object();
  // The caller's word is what the handling of a successful answer sees later: the local id given
  // as such leads to the model being emptied, the word "local" does not.
  pending[kParamIdComp] = node_id;
  SetLang(pending, lang);
  return StartPendingCommand(kOpLogoutComputer, timeout, std::move(pending), [&](uint32_t id) {
    return context.manager->SendCommand_DeleteNode(context.pipe, resolved, lang, timeout, id);
  });
}

int CDllController::SetProxySettingsAsync(const Json::Value& settings, int timeout) {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The outward layout is converted for the daemon before anything is recorded. Settings with no
  // members are accepted and sent as well.
  ProxySettings::Ptr read = ProxySettings::JsonToProxySettings(settings);
  // The record keeps the settings in the caller's layout, password included; the log line is made
  // from masked text.
  return StartPendingCommand(kOpSetProxySettings, timeout, settings, [&](uint32_t id) {
    return context.manager->SendCommand_SetProxySettings(context.pipe, read, timeout, id);
  });
}

int CDllController::DisconnectAll() {
  CommandContext context = GetCommandContext();
  if (!context.Complete()) return 0;
  // The send function takes no time-out, and 0 is recorded. The operation ends with the daemon's
  // answer or with the loss of the pipe.
  return StartPendingCommand(kOpDisconnectAll, 0, Object(), [&](uint32_t id) {
    return context.manager->SendCommand_DisconnectAll(context.pipe, id);
  });
}

}  // namespace nexalis::control
