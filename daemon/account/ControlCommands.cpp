// The commands of the local control clients: dispatch by word, the
// commands the session carries out and answers at once, the proxy settings,
// and the commands forwarded to the master server, whose final reply the
// client gets under its own tag (the interim "ACK" stays here).
//
//   client --cmd,tag--> Control --(session: ControlRequestsMaster)--> master
//   client <--master's members, cmd, tag, err-- Control <--final reply-- master
#include <limits>

#include "common/core/Logging.h"
#include "common/core/NameText.h"
#include "common/json/Helpers.h"
#include "common/settings/JsonText.h"
#include "daemon/account/Control.h"
#include "daemon/process/DaemonSettings.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Frame keys.
constexpr const char* kCmd = "cmd";
constexpr const char* kTag = "tag";
constexpr const char* kErr = "err";

// Command words.
constexpr const char* kGetLocalListDev = "get_local_list_dev";
constexpr const char* kChangeConnectionParameters = "change_connection_parameters";
constexpr const char* kSetDevName = "set_dev_name";
constexpr const char* kSetAccessDevice = "set_access_device";
constexpr const char* kSetDisconnectTimeout = "set_disconnect_timeout";
constexpr const char* kSetComportName = "set_comport_name";
constexpr const char* kSetProxySettings = "set_proxy_settings";
constexpr const char* kGetProxySettings = "get_proxy_settings";
constexpr const char* kGetAllSettings = "get_all_settings";
constexpr const char* kSetAllSettings = "set_all_settings";
constexpr const char* kConnectRemoteDev = "connect_remote_dev";
constexpr const char* kDisconnectRemoteDev = "disconnect_remote_dev";
constexpr const char* kForgetConnection = "forget_connection";
constexpr const char* kDisconnectAll = "disconnect_all";
constexpr const char* kNodeSetName = "node_set_name";
constexpr const char* kNodeLogout = "node_logout";
constexpr const char* kInviteAdd = "invite_add";
constexpr const char* kInviteDel = "invite_del";
constexpr const char* kInviteAccept = "invite_accept";
constexpr const char* kSendEmail = "send_email";
constexpr const char* kChatOpen = "chat_open";
constexpr const char* kChatMsg = "chat_msg";
constexpr const char* kChatAck = "chat_ack";

// Reply words.
constexpr const char* kOK = "OK";
constexpr const char* kBadParameter = "bad_parameter";
// Answers a "change_connection_parameters" without a "zip" member. A "zip" that is there but
// refused by the delegate gets "bad_parameter" instead, so a client can tell the two apart.
constexpr const char* kNotSupported = "not_supported";
constexpr const char* kDeviceBusy = "device_busy";
constexpr const char* kBadNode = "bad_node";
// The reply when Forward returns false and no local step could stand in for the master's answer.
constexpr const char* kOffline = "offline";

// Member keys.
constexpr const char* kNid = "nid";
constexpr const char* kName = "name";
constexpr const char* kDevs = "devs";
constexpr const char* kDevid = "devid";
constexpr const char* kSt = "st";
constexpr const char* kMulti = "multi";
constexpr const char* kTimeout = "timeout";
constexpr const char* kCid = "cid";
constexpr const char* kNidServer = "nid_server";
constexpr const char* kNidClient = "nid_client";
constexpr const char* kZip = "zip";
constexpr const char* kRestore = "restore";
constexpr const char* kLink = "link";
constexpr const char* kInvid = "invid";
constexpr const char* kNick = "nick";

// Values.
constexpr const char* kLocked = "lok";
constexpr const char* kListed = "lst";
constexpr const char* kOnline = "onl";
constexpr const char* kZipNone = "no";
constexpr const char* kZipLz4 = "lz4";
constexpr const char* kZipZlib = "zlib";

// "set_comport_name" results of the session.
constexpr int kComportDone = 0;
constexpr int kComportBusy = 16;
// Master protocol version from which "connect_remote_dev" carries "link".
constexpr int kFirstLinkProtocolVersion = 5;

// An empty object for replies that carry nothing beyond the command word, the tag and the result
// word.
const Json::Value kNoParameters(Json::objectValue);

// A member as text: missing or null gives "", an object or array its
// compact JSON text, a number or boolean its JSON text.
std::string Text(const Json::Value& command, const char* key) {
  const Json::Value& value = Settings::JsonText::Member(command, key);
  // Strings are returned before the JSON text is made, because that text would put quotes around
  // them. The number 12 and the string "12" therefore both give 12, and ids compare equal
  // whichever way a client writes them.
  if (value.isString()) return value.asString();
  if (value.isNull()) return std::string();
  return Settings::JsonText::Compact(value);
}

bool Flag(const Json::Value& command, const char* key) { return JSON::MaybeGetBoolFromJson(command, key, false); }

// A member as a 32-bit integer: 0 when missing or not a number; clamped.
int32_t Int32(const Json::Value& command, const char* key) {
  const Json::Value& value = Settings::JsonText::Member(command, key);
  // Booleans are settled before the numeric test, so true gives 1 and false gives 0 however
  // isNumeric treats them.
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (!value.isNumeric()) return 0;
  const double number = value.asDouble();
  // The range is checked before the cast, because casting a double outside the int32_t range is
  // undefined behaviour. For example, 3000000000 becomes 2147483647.
  if (number >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (number <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(number);
}

// An exact, case-sensitive match: "" and "LZ4" both fail. "connect_remote_dev" relies on it, while
// "change_connection_parameters" hands its word to the delegate unchecked and answers by the
// delegate's result.
bool IsCompressionWord(const std::string& zip) { return zip == kZipNone || zip == kZipLz4 || zip == kZipZlib; }

// The reason words for the warnings about refused names. The switch has no default, so a compiler
// that warns about unhandled enumerators can point here when Problem gains a value.
const char* ProblemText(Core::NameText::Problem problem) {
  switch (problem) {
    case Core::NameText::Problem::kEmpty:
      return "empty";
    case Core::NameText::Problem::kInvalid:
      return "not valid UTF-8";
    case Core::NameText::Problem::kBlank:
      return "blank";
    case Core::NameText::Problem::kControl:
      return "a control character";
    case Core::NameText::Problem::kNone:
      break;
  }
  return "none";
}

}  // namespace

// Compares the word case-sensitively and runs the one matching handler. A word that matches
// nothing falls off the end: no reply, no log line. A new command therefore needs both its
// constant and a line here, and its handler has to see to the reply itself.
void Session::Control::OnCommand(Client connection, const std::string& cmd, const std::string&,
                                 const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  // Without an active delegate a command is dropped with no reply, whatever its word. That
  // includes the settings commands, whose own handlers do not ask for a delegate.
  if (delegate == nullptr) return;
  if (cmd == kGetLocalListDev) return OnCommand_GetLocalListDev(connection, command);
  if (cmd == kChangeConnectionParameters) return OnCommand_ChangeConnectionParameters(connection, command);
  if (cmd == kSetDevName) return OnCommand_SetDevName(connection, command);
  if (cmd == kSetAccessDevice) return OnCommand_SetAccessDevice(connection, command);
  if (cmd == kSetDisconnectTimeout) return OnCommand_SetDisconnectTimeout(connection, command);
  if (cmd == kSetComportName) return OnCommand_SetComportName(connection, command);
  if (cmd == kSetProxySettings) return OnCommand_SetProxySettings(connection, command);
  if (cmd == kGetProxySettings) return OnCommand_GetProxySettings(connection, command);
  if (cmd == kGetAllSettings) return OnCommand_GetAllSettings(connection, command);
  if (cmd == kSetAllSettings) return OnCommand_SetAllSettings(connection, command);
  if (cmd == kConnectRemoteDev) return OnCommand_ConnectRemoteDev(connection, command);
  if (cmd == kDisconnectRemoteDev) return OnCommand_DisconnectRemoteDev(connection, command);
  if (cmd == kForgetConnection) return OnCommand_ForgetConnection(connection, command);
  if (cmd == kDisconnectAll) return OnCommand_DisconnectAll(connection, command);
  if (cmd == kNodeSetName) return OnCommand_NodeSetName(connection, command);
  // These words need no check and no local step, so the client's message goes to the master as it
  // came. "node_set_name" is kept apart because its name is checked first.
  if (cmd == kNodeLogout || cmd == kInviteAdd || cmd == kInviteAccept || cmd == kSendEmail) {
    return OnCommand_GenericForward(connection, command, cmd);
  }
  if (cmd == kInviteDel) {
    // The session drops the invite before the master is asked, so this step happens even when the
    // link is down. With "invid" "12" and no link, the delegate is told to delete 12 and the
    // client then gets "offline".
    delegate->ControlDeletesInvite(Text(command, kInvid));
    return OnCommand_GenericForward(connection, command, cmd);
  }
  // The chat commands go to the delegate whole and get no reply from here, not even an "OK".
  if (cmd == kChatOpen) {
    delegate->ControlWantsToChat(command);
  } else if (cmd == kChatMsg) {
    delegate->ControlSendsChatMessage(command);
  } else if (cmd == kChatAck) {
    delegate->ControlAcknowledgesChatMessage(command);
  }
}

// Takes the command word and the tag from the message given as request. That is the client's own
// command for a local answer, or the master's reply for a forwarded one; either has to carry the
// tag the client is waiting for.
void Session::Control::Respond(const Client& connection, const Json::Value& request, const std::string& word,
                               const JSON::Connection::Parameters& parameters) {
  NX_LOGGER(kLogChannel);
  const std::string cmd = Text(request, kCmd);
  // Checked before the connection is used below; the answer is given up with an error line instead
  // of a null dereference.
  if (!connection) {
    logger.Error("No connection to send the answer to command '%s' to.", Core::Logging::Excerpt(cmd).c_str());
    return;
  }
  // An empty word stands for the "err" member of the request, so an error reported without a word
  // still passes on what the master's reply says.
  connection->Response(cmd, Text(request, kTag), word.empty() ? Text(request, kErr) : word, parameters);
}

// Hands the request to the delegate and returns at once; the answer comes later through the
// handlers built here. True means those handlers own the reply, so a caller that also responded
// would answer twice. False means that there was no delegate or that it refused the request;
// nothing has been sent to the client then, and the caller has to answer.
bool Session::Control::Forward(const Client& connection, const Json::Value& request, JSON::Connection::OnAck onAck,
                               JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return false;
  // Logs excerpts of the command word and the tag, not the members of the request.
  logger.Debug("Forwarding packet to Master: '%s {%s}'", Core::Logging::Excerpt(Text(request, kCmd)).c_str(),
               Core::Logging::Excerpt(Text(request, kTag), Core::Logging::kTagExcerptChars).c_str());
  auto ack = [onAck = std::move(onAck), connection](const Json::Value& message) {
    // Callers pass nullptr for handlers they do not need, and calling an empty std::function
    // throws, hence this test here and in the two handlers below.
    if (onAck) onAck(message);
  };
  auto response = [this, onResponse = std::move(onResponse), connection](const Json::Value& reply) {
    // The caller's handler runs before the client is answered, so a client that hears "OK" can
    // count on the local effects being in place. "connect_remote_dev" depends on this order to
    // settle the reconnection first.
    if (onResponse) onResponse(reply);
    // The reply serves twice: as the source of the command word and the tag, and as the members to
    // send. A "cid" of "55" from the master thus reaches the client unchanged.
    Respond(connection, reply, kOK, reply);
  };
  // Copied for the error handler's log line, since a request that ended with the link may come
  // back with an empty object that no longer names its command.
  const std::string cmd = Text(request, kCmd);
  auto error = [this, onError = std::move(onError), connection, cmd](const std::string& word,
                                                                      const Json::Value& reply) {
    // Runs ahead of the tag check, so the caller's handler also hears of requests that ended
    // without an answer from the master.
    if (onError) onError(word, reply);
    // A request that ended with the master link carries no answer of the
    // master to pass on; the client's own time-out ends its wait.
    if (!reply.isObject() || !reply.isMember(kTag)) {
      // The handler can run after Forward has returned, so it sets up a logger of its own.
      NX_LOGGER(kLogChannel);
      logger.Debug("No answer from Master to '%s': %s", cmd.c_str(), word.c_str());
      return;
    }
    Respond(connection, reply, word, reply);
  };
  // The delegate's result is Forward's result; a delegate without a master link can return false
  // here.
  return delegate->ControlRequestsMaster(request, ack, response, error);
}

void Session::Control::OnCommand_GetLocalListDev(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  std::string nid;
  std::string name;
  Json::Value devices(Json::arrayValue);
  // Fills the three variables through references. Whatever it leaves untouched goes out with its
  // initial value: "" for the id and the name, [] for the devices.
  delegate->ControlWantsLocalDevices(nid, name, devices);
  Json::Value parameters(Json::objectValue);
  parameters[kNid] = nid;
  parameters[kName] = name;
  parameters[kDevs] = devices;
  Respond(connection, command, kOK, parameters);
}

void Session::Control::OnCommand_ChangeConnectionParameters(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  // The object test comes first because JsonCpp's isMember expects an object.
  if (!command.isObject() || !command.isMember(kZip)) return Respond(connection, command, kNotSupported, kNoParameters);
  const bool changed = delegate->ControlUpdatesConnectionParameters(Text(command, kCid), Text(command, kZip));
  Respond(connection, command, changed ? kOK : kBadParameter, kNoParameters);
}

void Session::Control::OnCommand_SetDevName(const Client& connection, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const std::string nick = Text(command, kNick);
  // An empty description clears it; a blank one, one with a control
  // character or one that is not UTF-8 is no description anybody could mean
  // or read.
  const Core::NameText::Problem problem = Core::NameText::Check(nick);
  // kEmpty is let through here, unlike in OnCommand_NodeSetName, because an empty text has a
  // meaning for a description.
  if (problem != Core::NameText::Problem::kNone && problem != Core::NameText::Problem::kEmpty) {
    // OneLine escapes control characters, so a refused text cannot break the log line: "pad"
    // followed by a carriage return is logged as pad\r.
    logger.Warning("set_dev_name command: description '%s' refused: %s", Core::NameText::OneLine(nick).c_str(),
                   ProblemText(problem));
    return Respond(connection, command, kBadParameter, kNoParameters);
  }
  delegate->ControlUpdatesDeviceDescription(Text(command, kDevid), nick);
  Respond(connection, command, kOK, kNoParameters);
}

void Session::Control::OnCommand_SetAccessDevice(const Client& connection, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const std::string devid = Text(command, kDevid);
  const std::string st = Text(command, kSt);
  // A missing "multi" counts as false, so a client that wants it kept on has to send it with each
  // status change.
  const bool multi = Flag(command, kMulti);
  // Both words first close the device's local connection and then set the new status; they differ
  // in the third argument. "lok" with "multi" true gives (true, false, true), and "lst" without
  // "multi" gives (true, true, false).
  if (st == kLocked || st == kListed) {
    delegate->ControlClosesLocalDeviceConnection(devid);
    delegate->ControlUpdatesDeviceStatusEx(devid, true, st == kListed, multi);
  } else if (st == kOnline) {
    // Opening a device up leaves its present connection alone; for a device without "multi" the
    // status becomes (false, true, false).
    delegate->ControlUpdatesDeviceStatusEx(devid, false, true, multi);
  } else {
    logger.Warning("set_access_device command: wrong status value: %s", Core::Logging::Excerpt(st).c_str());
    return Respond(connection, command, kBadParameter, kNoParameters);
  }
  Respond(connection, command, kOK, kNoParameters);
}

void Session::Control::OnCommand_SetDisconnectTimeout(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  // A missing or non-numeric "timeout" is passed on as 0 and not refused. The "OK" below does not
  // depend on what the delegate returns.
  delegate->ControlUpdatesDisconnectTimeout(Text(command, kDevid), Int32(command, kTimeout));
  Respond(connection, command, kOK, kNoParameters);
}

void Session::Control::OnCommand_SetComportName(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const std::string nid = Text(command, kNid);
  // The node's own id is refused before the delegate is asked. On node 100, "nid" "100" gives
  // "bad_node" with no step taken, while "7" goes on.
  if (nid == delegate->GetSessionInfo().nodeId) return Respond(connection, command, kBadNode, kNoParameters);
  const int result = delegate->ControlUpdatesComportVirtualName(Text(command, kDevid), nid, Text(command, kName));
  // Results other than 0 and 16 share one word: 0 gives "OK", 16 gives "device_busy", and 5, for
  // example, gives "bad_parameter".
  const char* word = result == kComportDone ? kOK : result == kComportBusy ? kDeviceBusy : kBadParameter;
  Respond(connection, command, word, kNoParameters);
}

// The daemon settings exchanged with clients; every client of the control
// server passed the endpoint's identification check.
void Session::Control::OnCommand_SetProxySettings(const Client& connection, const Json::Value& command) {
  // Works on the daemon's settings and not on the session, so no delegate is needed here. A false
  // result becomes "bad_parameter".
  const bool applied = Settings::Daemon::ApplyProxySettingsFromGui(command, Settings::Daemon::Client::kChecked);
  Respond(connection, command, applied ? kOK : kBadParameter, kNoParameters);
}

void Session::Control::OnCommand_GetProxySettings(const Client& connection, const Json::Value& command) {
  Respond(connection, command, kOK, Settings::Daemon::ProxySettingsForGui());
}

void Session::Control::OnCommand_GetAllSettings(const Client& connection, const Json::Value& command) {
  // The settings become members of the reply itself, so "proxy" and "connect_dev" stand beside
  // "cmd", "err" and "tag" and not under a key of their own.
  Respond(connection, command, kOK, Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags));
}

void Session::Control::OnCommand_SetAllSettings(const Client& connection, const Json::Value& command) {
  const bool applied = Settings::Daemon::ApplySettingsFromGui(command, Settings::Daemon::Client::kChecked);
  Respond(connection, command, applied ? kOK : kBadParameter, kNoParameters);
}

// Checks the command, adapts a copy for the master and forwards it. Whether the device is
// reconnected later is decided when the master accepts; an error answer changes nothing about it.
void Session::Control::OnCommand_ConnectRemoteDev(const Client& connection, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const std::string devid = Text(command, kDevid);
  const std::string nidServer = Text(command, kNidServer);
  const std::string zip = Text(command, kZip);
  // Read before the copy below has its "restore" overwritten; the handler needs the client's own
  // value.
  const bool restore = Flag(command, kRestore);
  // All three ids must be non-empty and "zip" a known word. The object test also protects the
  // member writes below, which JsonCpp allows on objects and null values alone.
  if (!command.isObject() || devid.empty() || nidServer.empty() || Text(command, kNidClient).empty() ||
      !IsCompressionWord(zip)) {
    return Respond(connection, command, kBadParameter, kNoParameters);
  }
  // A copy, because the client's command is const and is still needed unchanged for the "offline"
  // answer.
  Json::Value request = command;
  // At version 5 or later a "link" the client sent wins over the stored one. At version 4 the
  // member is removed even if the client sent it.
  if (delegate->ControlWantsProtocolVersion() >= kFirstLinkProtocolVersion) {
    if (!request.isMember(kLink)) {
      // The stored preferred links, only the known path words.
      const Json::Value link = Settings::Daemon::GetConnectLink();
      // An empty or unusable stored list adds no "link" at all, so the master does not receive an
      // empty array as a preference.
      if (link.isArray() && !link.empty()) request[kLink] = link;
    }
  } else {
    request.removeMember(kLink);
  }
  // The master server never sees the client's restore request: the daemon
  // keeps it and acts on the final answer.
  request[kRestore] = false;
  // Runs when the master's answer arrives, long after this call may have returned, so the strings
  // are captured by value. The delegate is looked up again instead of captured, because the
  // control server may have ended meanwhile.
  auto onResponse = [this, devid, nidServer, zip, restore](const Json::Value&) {
    Delegate* current = ActiveDelegate();
    if (current == nullptr) return;
    if (restore) {
      current->ControlEnablesDeviceReconnect(devid, nidServer, zip);
    } else {
      // A connect without "restore" also cancels a reconnection set up earlier for the same device
      // and server.
      current->ControlDisablesDeviceReconnect(devid, nidServer);
    }
  };
  if (!Forward(connection, request, nullptr, onResponse, nullptr)) {
    logger.Debug("unable to send connect request to master, it seems we're offline.");
    Respond(connection, command, kOffline, kNoParameters);
  }
}

void Session::Control::OnCommand_DisconnectRemoteDev(const Client& connection, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const std::string cid = Text(command, kCid);
  // Comes before anything that ends the connection, so that the coming disconnect does not count
  // as a loss to be repaired. It holds whether or not the master can be reached.
  delegate->ControlDisablesConnectionReconnect(cid);
  if (Forward(connection, command, nullptr, nullptr, nullptr)) return;
  logger.Debug("unable to send disconnect request to master, it seems we're offline.");
  // Forward can only fail once the control server ended; ask the delegate
  // taken above, which outlives this call.
  const bool closed = delegate->ControlClosesConnection(cid);
  if (closed) logger.Debug("Break connection %s", cid.c_str());
  Respond(connection, command, closed ? kOK : kOffline, kNoParameters);
}

void Session::Control::OnCommand_ForgetConnection(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  // A purely local step: the master is not told, and "bad_parameter" means the delegate returned
  // false for this device and server.
  const bool forgotten = delegate->ControlDisablesDeviceReconnect(Text(command, kDevid), Text(command, kNidServer));
  Respond(connection, command, forgotten ? kOK : kBadParameter, kNoParameters);
}

void Session::Control::OnCommand_DisconnectAll(const Client& connection, const Json::Value& command) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  delegate->ControlWantsDisconnectAll();
  Respond(connection, command, kOK, kNoParameters);
}

void Session::Control::OnCommand_NodeSetName(const Client& connection, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string name = Text(command, kName);
  const Core::NameText::Problem problem = Core::NameText::Check(name);
  // Empty is refused too, and a missing "name" reads as empty, so neither reaches the master.
  if (problem != Core::NameText::Problem::kNone) {
    logger.Warning("node_set_name command: name '%s' refused: %s", Core::NameText::OneLine(name).c_str(),
                   ProblemText(problem));
    return Respond(connection, command, kBadParameter, kNoParameters);
  }
  OnCommand_GenericForward(connection, command, kNodeSetName);
}

// Forwards the command unchanged and answers "offline" when that fails. The cmd argument is used
// for the log line alone; the word the master sees is the one inside the command.
void Session::Control::OnCommand_GenericForward(const Client& connection, const Json::Value& command,
                                                const std::string& cmd) {
  NX_LOGGER(kLogChannel);
  if (Forward(connection, command, nullptr, nullptr, nullptr)) return;
  logger.Debug("unable to forward %s request to master, it seems we're offline.", cmd.c_str());
  Respond(connection, command, kOffline, kNoParameters);
}

}  // namespace nexalis
