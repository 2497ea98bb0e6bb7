// The session control server's commands from an identified client, carried
// out by the real session: each input is a sequence of lines, one command
// each, handed to a session's control client as its channel hands a request
// on (on the session's work loop). The session (fuzz/SessionWorld.h) is
// logged in with an account of two computers and a shared device, its master
// link a recording double; each input starts with an empty user store and a
// fresh user record, and the session is made anew every 256 inputs.
// A line is
//   <selector byte> <behaviour byte> <JSON body text>
// The selector picks a word of the dispatch table, or ('*') takes the word
// from the body text up to its first space. The behaviour byte says what
// the master link does (bits 0-1: missing, final "OK", an error word (bits
// 4-5 pick it), link ended) and which master protocol the session speaks
// (bit 2: 4, else 5).
//
// Oracles:
//   - every command gets exactly one reply under its own "cmd" and "tag" with
//     a non-empty reply word (none for the chat words, words outside the
//     table and forwarded commands whose master link ended); a forwarded
//     command's reply carries the master's word and members;
//   - the master server never sees "restore" true nor a "link" under
//     protocol 4;
//   - a device setting the session accepted is in the user record as sent
//     (description, lock, list and multi-connect flags, disconnect time-out,
//     COM port name), one it refused leaves the record as it was, and the
//     record read again from the users store is the one the session holds
//     (checked while every text of the input is UTF-8: the JSON writers put
//     U+FFFD for anything else);
//   - a refused settings change leaves the settings as they were, and the
//     settings clients see stay within their bounds (no password leaves,
//     texts within their lengths);
//   - every message the session sends its client or the master server
//     frames and reads back unchanged.
#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserImpl.h"
#include "daemon/process/DaemonSettings.h"
#include "daemon/session/SessionImpl.h"
#include "fuzz/ChannelCommands.h"
#include "fuzz/RecordingClient.h"
#include "fuzz/SessionWorld.h"
#include "fuzz/Utf8Text.h"

namespace {

using namespace nexalis;

constexpr const char* kOwnNid = "100001";
// Inputs one session serves before it is made anew.
constexpr int kInputsPerSession = 256;

// The dispatch table's words.
const std::vector<std::string> kWords = {
    "get_local_list_dev", "change_connection_parameters", "set_dev_name", "set_access_device",
    "set_disconnect_timeout", "set_comport_name", "set_proxy_settings", "get_proxy_settings",
    "get_all_settings", "set_all_settings", "connect_remote_dev", "disconnect_remote_dev",
    "forget_connection", "disconnect_all", "node_set_name", "node_logout",
    "invite_add", "invite_del", "invite_accept", "send_email",
    "chat_open", "chat_msg", "chat_ack"};
const std::set<std::string> kSilentWords = {"chat_open", "chat_msg", "chat_ack"};
const std::set<std::string> kSettingChanges = {"set_proxy_settings", "set_all_settings"};
const std::set<std::string> kDeviceSettings = {"set_dev_name", "set_access_device", "set_disconnect_timeout",
                                               "set_comport_name"};
// The control server's own reply words.
const std::set<std::string> kReplyWords = {"OK",      "bad_parameter", "not_supported",
                                           "device_busy", "bad_node",  "offline"};
// Words the master server double fails a request with.
const std::vector<std::string> kMasterErrors = {"bad_parameter", "no_access", "@timeout", "bad_node"};
// Limits of the settings clients see.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxUserBytes = 256;
constexpr size_t kMaxLinkWords = 16;
constexpr size_t kMaxLinkWordBytes = 32;

// The account the session logs in with: this computer with a device of its
// own, a peer computer sharing a device, and another account's computer.
const char* const kLoginAccounts = R"({"diff": false, "uid": "5001", "accs": {
    "5001": {"email": "fuzz@example.test", "nodes": {
        "100001": {"name": "desk", "st": "onl", "devs": {"USB/VID_1234&PID_0001&REV_0100": {"st": "off",
                    "info": {"kind": "usb", "name": "Key"}}}},
        "100002": {"name": "lab", "st": "onl", "devs": {
            "USB/VID_0781&PID_5567&REV_0100&SN_1": {"st": "onl", "info": {"kind": "usb", "name": "Disk"}},
            "COM/ttyS0": {"st": "onl", "info": {"kind": "ser", "name": "Serial"}}}}}},
    "5002": {"email": "friend@example.test", "nodes": {
        "300001": {"name": "theirs", "st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "Pad"}}}}},
        "invites": {"9": {"nid": "300001", "devid": "D1", "touid": "5001", "st": "accepted"}}}}})";

// What the master server does with a forwarded request.
enum class Master { kOffline, kAnswers, kFails, kLinkEnds };

Master MasterDoes(uint8_t behaviour) { return static_cast<Master>(behaviour & 3); }
int ProtocolVersion(uint8_t behaviour) { return (behaviour & 4) != 0 ? 4 : 5; }

// A member as the control server reads it: a text as it is, missing or null
// as "", anything else as its compact JSON text.
std::string Text(const Json::Value& command, const char* key) {
  const Json::Value& value = Settings::JsonText::Member(command, key);
  if (value.isString()) return value.asString();
  if (value.isNull()) return std::string();
  return Settings::JsonText::Compact(value);
}

// A member as a clamped 32-bit number, 0 when it is none.
int32_t Int32(const Json::Value& command, const char* key) {
  const Json::Value& value = Settings::JsonText::Member(command, key);
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (!value.isNumeric()) return 0;
  const double number = value.asDouble();
  if (number >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (number <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(number);
}

// One device's settings in a user record.
struct DeviceRecord {
  bool locked = false;
  bool shared = false;
  bool multi = false;
  std::string description;
  int timeout = 0;
  std::string comport;
  bool operator==(const DeviceRecord&) const = default;
};

DeviceRecord RecordOf(Settings::User& user, const std::string& devid, const std::string& nid) {
  DeviceRecord record;
  record.locked = user.IsDeviceLocked(devid);
  record.shared = user.IsDeviceShared(devid);
  record.multi = user.IsDeviceMulti(devid);
  record.description = user.GetDeviceDescription(devid);
  record.timeout = user.GetDisconnectTimeout(devid);
  record.comport = user.GetComPortName(devid, nid);
  return record;
}

[[noreturn]] void Fail(const std::string& word, const char* what) {
  std::fprintf(stderr, "'%s': %s\n", word.c_str(), what);
  std::abort();
}

bool IsBoundedText(const Json::Value& value, size_t maxBytes) {
  return value.isNull() || (value.isString() && value.asString().size() <= maxBytes);
}

void CheckSettings(const Json::Value& all, const Json::Value& proxy) {
  if (!all.isObject() || !proxy.isObject()) std::abort();
  if (all.isMember("proxy")) {
    const Json::Value& settings = all["proxy"]["settings"];
    const Json::Value& auth = all["proxy"]["auth"];
    if (!settings.isObject() || !IsBoundedText(settings["host"], kMaxHostBytes)) std::abort();
    if (!auth.isNull() && (!auth.isObject() || !IsBoundedText(auth["user"], kMaxUserBytes))) std::abort();
    fuzzing::CheckMasked(auth);
  }
  if (all.isMember("connect_dev")) {
    const Json::Value& link = all["connect_dev"]["link"];
    if (!link.isArray() || link.empty() || link.size() > kMaxLinkWords) std::abort();
    for (const Json::Value& word : link) {
      if (!word.isString() || word.asString().size() > kMaxLinkWordBytes) std::abort();
    }
  }
  fuzzing::CheckMasked(proxy["auth"]);
  const Json::Value link = Settings::Daemon::GetConnectLink();
  if (!link.isNull() && (!link.isArray() || link.size() > kMaxLinkWords)) std::abort();
  static const std::set<std::string> known = {"direct", "direct1", "direct2", "rdp", "udp", "redirector"};
  for (const Json::Value& word : link) {
    if (!word.isString() || known.count(word.asString()) == 0) std::abort();
  }
}

// A reply as the channel would send it frames and reads back unchanged.
void CheckFrames(const fuzzing::RecordingClient::Reply& reply) {
  Json::Value message = reply.members.isObject() ? reply.members : Json::Value(Json::objectValue);
  message["cmd"] = reply.cmd;
  message["tag"] = reply.tag;
  message["err"] = reply.err;
  fuzzing::CheckFrames(message);
}

// Every push to the client frames; a node's description has a "devs" object.
void CheckPushed(fuzzing::RecordingClient& client) {
  for (const fuzzing::RecordingClient::Sent& sent : client.TakeSent()) {
    if (!sent.message.isObject() || !sent.message["cmd"].isString()) std::abort();
    if (sent.message["cmd"] == "notify_list_devs" && !sent.message["devs"].isObject()) {
      Fail("notify_list_devs", "a node's description without a \"devs\" object");
    }
    fuzzing::CheckFrames(sent.message);
  }
}

// The device settings the command asks for, when the session takes them.
void CheckDeviceSetting(const std::string& word, const Json::Value& body, const std::string& reply,
                        const DeviceRecord& before, const DeviceRecord& after) {
  if (reply != "OK") {
    if (!(after == before)) Fail(word, "a refused device setting changed the user record");
    return;
  }
  if (word == "set_dev_name") {
    if (after.description != Text(body, "nick")) Fail(word, "the description is not the one sent");
  } else if (word == "set_access_device") {
    const std::string st = Text(body, "st");
    const bool multi = body.isObject() && body["multi"].isConvertibleTo(Json::booleanValue) && body["multi"].asBool();
    if (after.locked != (st != "onl") || after.shared != (st != "lok")) Fail(word, "the access is not the one sent");
    if (body.isObject() && body["multi"].isBool() && after.multi != multi) Fail(word, "multi-connect not as sent");
  } else if (word == "set_disconnect_timeout") {
    if (after.timeout != Int32(body, "timeout")) Fail(word, "the time-out is not the one sent");
  } else if (word == "set_comport_name") {
    const std::string name = Text(body, "name");
    if (!name.empty() && after.comport != name) Fail(word, "the COM port name is not the one sent");
  }
}

struct Input {
  fuzzing::SessionWorld& world;
  std::shared_ptr<fuzzing::RecordingClient> master;
  bool unicode = true;
  // Devices (server node, device id) of the input's "connect_remote_dev".
  std::set<std::pair<std::string, std::string>> reconnects;
};

void RunCommand(Input& input, uint8_t selector, uint8_t behaviour, const char* text, size_t size, uint64_t serial) {
  fuzzing::Command command;
  if (!fuzzing::ReadCommand(selector, kWords, text, size, serial, command)) return;  // the channel drops it
  const std::string& word = command.word;
  const std::string& tag = command.tag;
  input.unicode = input.unicode && fuzzing::IsUnicode(command.body);
  SessionImpl& session = *input.world.session;
  fuzzing::RecordingClient& client = *input.world.client;

  session.SetProtocolVersion(ProtocolVersion(behaviour));
  session.SetMasterConnection(MasterDoes(behaviour) == Master::kOffline ? nullptr : input.master);
  const Json::Value allBefore = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyBefore = Settings::Daemon::ProxySettingsForGui();
  const std::string devid = Text(command.body, "devid");
  const std::string nid = Text(command.body, "nid");
  if (word == "connect_remote_dev") input.reconnects.insert({Text(command.body, "nid_server"), devid});
  Settings::User& user = *session.GetUser();
  const DeviceRecord deviceBefore = RecordOf(user, devid, nid);

  const JSON::Connection::OnRequest deliver = client.RequestHandler();
  session.GetWorkLoop()->PerformSync([&] { deliver(word, tag, command.body); });

  // The master server answers after the command was handled, as its link
  // does, on the session's loop.
  const std::string masterError = kMasterErrors[(behaviour >> 4) % kMasterErrors.size()];
  bool forwarded = false;
  for (const fuzzing::RecordingClient::Sent& sent : input.master->TakeSent()) {
    fuzzing::CheckFrames(sent.message);
    if (sent.message["tag"] != tag) continue;  // the session's own reports
    forwarded = true;
    if (sent.message["cmd"] != word) Fail(word, "forwarded under another word");
    if (word == "connect_remote_dev") {
      if (sent.message["restore"] != false) Fail(word, "the master saw \"restore\" other than false");
      if (ProtocolVersion(behaviour) < 5 && sent.message.isMember("link")) Fail(word, "\"link\" under protocol 4");
    }
    Json::Value answer(Json::objectValue);
    answer["cmd"] = word;
    answer["tag"] = tag;
    answer["cid"] = "c" + std::to_string(serial);
    session.GetWorkLoop()->PerformSync([&] {
      switch (MasterDoes(behaviour)) {
        case Master::kAnswers:
          answer["err"] = "OK";
          if (sent.onResponse) sent.onResponse(answer);
          break;
        case Master::kFails:
          answer["err"] = masterError;
          if (sent.onError) sent.onError(masterError, answer);
          break;
        case Master::kLinkEnds:
          if (sent.onError) sent.onError("transport is dead", Json::Value());
          break;
        case Master::kOffline:
          Fail(word, "forwarded without a master link");
      }
    });
  }
  session.GetWorkLoop()->PerformSync([] {});  // what the answers queued

  const std::vector<fuzzing::RecordingClient::Reply> replies = client.TakeReplies();
  const bool known = std::find(kWords.begin(), kWords.end(), word) != kWords.end();
  const bool silent =
      !known || kSilentWords.count(word) != 0 || (forwarded && MasterDoes(behaviour) == Master::kLinkEnds);
  if (replies.size() != (silent ? 0U : 1U)) Fail(word, "not exactly one reply");
  for (const fuzzing::RecordingClient::Reply& reply : replies) {
    if (reply.cmd != word || reply.tag != tag || reply.err.empty()) Fail(word, "a reply under another word or tag");
    if (forwarded) {
      const std::string expected = MasterDoes(behaviour) == Master::kAnswers ? "OK" : masterError;
      if (reply.err != expected || reply.members["cid"] != "c" + std::to_string(serial)) {
        Fail(word, "a forwarded reply without the master's word and members");
      }
    } else if (kReplyWords.count(reply.err) == 0) {
      Fail(word, "an unknown reply word");
    }
    CheckFrames(reply);
  }
  CheckPushed(client);

  const Json::Value allAfter = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyAfter = Settings::Daemon::ProxySettingsForGui();
  if (kSettingChanges.count(word) == 0 || replies.empty() || replies.front().err != "OK") {
    if (allAfter != allBefore || proxyAfter != proxyBefore) Fail(word, "the settings changed");
  }
  CheckSettings(allAfter, proxyAfter);

  if (kDeviceSettings.count(word) != 0 && !replies.empty()) {
    const DeviceRecord deviceAfter = RecordOf(user, devid, nid);
    CheckDeviceSetting(word, command.body, replies.front().err, deviceBefore, deviceAfter);
    if (input.unicode) {
      Settings::UserImpl stored(user.GetKey(), "");
      if (!(RecordOf(stored, devid, nid) == deviceAfter)) Fail(word, "the user record did not read back from the store");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::SessionWorld* world = [] {
    Core::Logging::SetLevel(0, 0);  // log lines cost more than the commands
    auto* made = new fuzzing::SessionWorld(kOwnNid);
    std::atexit([] { delete world; });
    return made;
  }();
  static const Json::Value reply = [] {
    Json::Value accounts;
    std::string error;
    if (!JSON::JsonDecoder(kLoginAccounts, std::char_traits<char>::length(kLoginAccounts), accounts, error)) {
      std::abort();
    }
    Json::Value made(Json::objectValue);
    made[master::kXAccs] = accounts;
    return made;
  }();
  static uint64_t serial = 0;
  // Each input starts from no daemon settings and an empty user record.
  for (const char* key : {"proxy_settings", "proxy_auth", "connect_link"}) Settings::Global::Set(key, "", true);
  world->Begin(reply, kInputsPerSession);
  Input input{*world, std::make_shared<fuzzing::RecordingClient>(), true, {}};
  fuzzing::ForEachLine(data, size, [&](uint8_t selector, uint8_t behaviour, const char* text, size_t length) {
    RunCommand(input, selector, behaviour, text, length, ++serial);
  });
  // What a command asked to remember for later connections goes with it.
  world->session->SetMasterConnection(nullptr);
  for (const auto& [nid, devid] : input.reconnects) world->session->ForgetReconnectOnShare(nid, devid);
  return 0;
}
