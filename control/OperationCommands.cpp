/*
 * Builds the daemon message for each user operation and passes the outcome back to the controller
 * under the operation's command id. A ComposeCommand starts from the shared command word and tag
 * and adds its own members; later an answer, a timeout or a lost pipe is reported through the
 * matching controller call. Two commands do more after a successful answer: a computer rename
 * updates the model, and a device rename asks for a fresh local device list. Optional values are
 * mostly left out of the message when empty.
 */
#include "control/OperationCommands.h"

#include <utility>

#include "common/core/Logging.h"
#include "control/CommandManager.h"
#include "control/ControlProtocolWords.h"
#include "control/Converters.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/Mapper.h"
#include "control/SecretMask.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kTrueText = "true";

namespace words = protocolv3::daemon;
namespace param = protocolv3::daemon::param;
namespace commands = protocolv3::daemon::command;

// A member of an answer when it is text; "" for any other type.
std::string AnswerText(const Json::Value& message, const char* key) {
  // This is stricter than ValueText: a number or boolean gives "" instead of its JSON text, so it
  // can't pass for a word or a name.
  const Json::Value& value = MemberOf(message, key);
  return value.isString() ? value.asString() : std::string();
}

// An answer with no error member, or one that is not text, does not count as success.
bool AnsweredOk(const Json::Value& message) { return AnswerText(message, words::kErr) == param::kOK; }

// Leaves the key out altogether instead of sending an empty text.
void SetIfNotEmpty(Json::Value& message, const char* key, const std::string& value) {
  if (!value.empty()) message[key] = value;
}

}  // namespace

// ---- the common part ----

Json::Value CPendingResultCommand::Compose(const char* word, const std::string& tag) {
  // The command classes in this file start their message here, except the proxy one, which has to
  // begin from its converted settings.
  Json::Value message(Json::objectValue);
  message[words::kCmd] = word;
  message[words::kTag] = tag;
  return message;
}

void CPendingResultCommand::SetResult(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  // The answer is converted once, and the outward form is used for both the log and the
  // controller. The log gets the masked text, while the controller gets the full result; keep
  // MaskedText on any new log line that prints an answer.
  const Json::Value result = OldFormatResponse(message);
  logger.Debug("command #%u answered: %s", command_id_, MaskedText(result).c_str());
  if (CDllController* controller = Controller()) controller->SetCmdResult(command_id_, result);
}

void CPendingResultCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) { SetResult(message); }

// A timeout has its own controller call and no result object, so the controller can tell it from
// an error answered by the daemon.
void CPendingResultCommand::OnTimeout() {
  NX_LOGGER(kLogChannel);
  logger.Debug("command #%u timed out", command_id_);
  if (CDllController* controller = Controller()) controller->SetCmdTimeout(command_id_);
}

void CPendingResultCommand::OnPipeLost() {
  NX_LOGGER(kLogChannel);
  logger.Debug("command #%u ended with its pipe", command_id_);
  if (CDllController* controller = Controller()) controller->SetCmdServiceGone(command_id_);
}

// ---- connections ----

Json::Value CConnectRemoteDevCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kConnectRemoteDev, tag);
  // parameters_ must already point to a parameter set when the command is composed.
  const ConnectParameters& parameters = *parameters_;
  message[param::kDevid] = parameters.device_id;
  message[words::kNidClient] = parameters.client_node_id;
  message[words::kNidServer] = parameters.server_node_id;
  // Compression is always sent: an empty choice becomes the default word rather than a missing
  // member.
  message[words::kZip] =
      parameters.compression.empty() ? words::GetDefaultCompressionAsStr() : parameters.compression;
  // Three cases: empty leaves restore out, "true" sends true, and any other text, such as "yes",
  // sends false.
  if (!parameters.reconnect.empty()) message[words::kRestore] = parameters.reconnect == kTrueText;
  // Sent only when wanted; false is expressed by leaving the member out.
  if (parameters.keep_device) message[param::kKeepdev] = true;
  SetIfNotEmpty(message, param::kLang, lang_);
  // A link that is not an array, such as null, is left out.
  if (parameters.link.isArray()) message[words::kLink] = parameters.link;
  return message;
}

Json::Value CDisconnectRemoteDevCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kDisconnectRemoteDev, tag);
  message[words::kCid] = connection_id_;
  SetIfNotEmpty(message, param::kLang, lang_);
  return message;
}

Json::Value CChangeConnectionParametersCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kChangeConnectionParameters, tag);
  message[words::kCid] = connection_id_;
  // The value is taken over with its JSON type unchanged, and the member is written as null if the
  // parameters have no compression entry.
  message[words::kZip] = MemberOf(parameters_, control_protocol::kCompress);
  return message;
}

Json::Value CForgetConnectionCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kForgetConnection, tag);
  // The connection is named by server node and device here, not by the connection id that the
  // disconnect command uses.
  message[words::kNidServer] = node_id_;
  message[param::kDevid] = device_id_;
  return message;
}

Json::Value CDisconnectAllCommand::ComposeCommand(const std::string& tag) {
  return Compose(commands::kDisconnectAll, tag);
}

// ---- invites and e-mail ----

Json::Value CAddInviteCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kInviteAdd, tag);
  // The node, device and recipient go into a nested object, while the language stays at the top
  // level beside the command word.
  Json::Value invite(Json::objectValue);
  invite[words::kNid] = node_id_;
  invite[param::kDevid] = device_id_;
  invite[words::kTo] = email_;
  message[param::kInvite3] = invite;
  SetIfNotEmpty(message, param::kLang, lang_);
  return message;
}

Json::Value CInviteIdCommand::ComposeCommand(const std::string& tag) {
  // The subclass constructors below supply word_, so deleting and accepting an invite share this
  // one layout.
  Json::Value message = Compose(word_, tag);
  message[words::kInvid] = invite_id_;
  SetIfNotEmpty(message, param::kLang, lang_);
  return message;
}

CDelInviteCommand::CDelInviteCommand(CCommandManager* manager, std::string invite_id, std::string lang,
                                     uint32_t command_id)
    : CInviteIdCommand(manager, commands::kInviteDel, std::move(invite_id), std::move(lang), command_id) {}

CAcceptInviteCommand::CAcceptInviteCommand(CCommandManager* manager, std::string invite_id, std::string lang,
                                           uint32_t command_id)
    : CInviteIdCommand(manager, commands::kInviteAccept, std::move(invite_id), std::move(lang), command_id) {}

Json::Value CSendEmailCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kSendEmail, tag);
  message[param::kTemplate] = template_name_;
  message[param::kParams] = parameters_;
  return message;
}

// ---- computers ----

Json::Value CDelCompCommand::ComposeCommand(const std::string& tag) {
  // Removing a computer is sent to the daemon as a logout of that node.
  Json::Value message = Compose(commands::kNodeLogout, tag);
  message[words::kNid] = node_id_;
  SetIfNotEmpty(message, param::kLang, lang_);
  return message;
}

Json::Value CSetCompNameCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kNodeSetName, tag);
  message[words::kNid] = node_id_;
  message[words::kName] = name_;
  SetIfNotEmpty(message, param::kLang, lang_);
  return message;
}

void CSetCompNameCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  // The result is reported before the checks, so the controller learns of a refusal too; the steps
  // after it are extra work for success.
  SetResult(message);
  if (!AnsweredOk(message)) return;
  std::shared_ptr<CDllModel> model = Model();
  if (!model) return;
  std::string name = AnswerText(message, words::kName);
  // A name in the answer wins over the requested one. If the answer is OK but has no name, or one
  // that is not text, the name that was asked for is stored.
  if (name.empty()) name = name_;
  model->UpdateNodeName(node_id_, name);
}

// ---- devices ----

Json::Value CSetDevNameCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kSetDevName, tag);
  message[param::kDevid] = device_id_;
  message[words::kNick] = description_;
  return message;
}

void CSetDevNameCommand::OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  SetResult(message);
  // The refresh goes out over the connection that brought the answer, so it is skipped when there
  // is none, even after a successful rename.
  if (!AnsweredOk(message) || !connection) return;
  if (CCommandManager* manager = Manager()) manager->SendCommand_GetLocalListDev(connection);
}

Json::Value CSetAccessDeviceCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kSetAccessDevice, tag);
  message[param::kDevid] = device_id_;
  message[words::kSt] = status_;
  // An empty mode leaves the member out; otherwise "true" sends true and any other text false.
  if (!mode_.empty()) message[param::kMulti] = mode_ == kTrueText;
  return message;
}

Json::Value CSetDisconnectTimeoutCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kSetDisconnectTimeout, tag);
  message[param::kDevid] = device_id_;
  message[words::kTimeout] = value_;
  return message;
}

Json::Value CSetComportNameCommand::ComposeCommand(const std::string& tag) {
  Json::Value message = Compose(commands::kSetComportName, tag);
  message[words::kNid] = node_id_;
  message[param::kDevid] = device_id_;
  message[words::kName] = name_;
  return message;
}

// ---- proxy settings ----

Json::Value CSetProxySettingsCommand::ComposeCommand(const std::string& tag) {
  // The settings sit at the top level next to the command word, so the converted object itself
  // becomes the message.
  Json::Value message = NewFormatProxySettings(ProxySettings::ProxySettingsToJson(settings_));
  // Assigning members by name needs an object, as jsoncpp rejects it on an array or a plain value.
  if (!message.isObject()) message = Json::Value(Json::objectValue);
  // The word and tag are written last, so a settings member with the same key cannot replace them.
  message[words::kCmd] = commands::kSetProxySettings;
  message[words::kTag] = tag;
  return message;
}

}  // namespace nexalis::control
