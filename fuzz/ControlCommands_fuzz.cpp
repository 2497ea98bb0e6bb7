// The session control server's commands from an identified client: each
// input is a sequence of lines, one command each, dispatched to one control
// server launched once over a session double that plays the master server
// too. A line is
//   <selector byte> <behaviour byte> <JSON body text>
// The selector picks a word of the dispatch table, or ('*') takes the word
// from the body text up to its first space. The behaviour byte says what the
// session and the master server answer (master link missing, final "OK",
// an error word, link ended; the session's own results).
//
// Every command gets exactly one reply under its own "cmd" and "tag" with a
// non-empty reply word (none for the chat words, words outside the table and
// forwarded commands whose master link ended), the reply frames and reads
// back unchanged, the master server never sees "restore" true nor a "link"
// under protocol 4, a refused settings change leaves the settings as they
// were, and the settings clients see stay within their bounds (no password
// leaves, texts within their lengths).
#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "daemon/account/Control.h"
#include "common/settings/Global.h"
#include "daemon/process/DaemonSettings.h"
#include "fuzz/ChannelCommands.h"
#include "fuzz/OwnFolder.h"

namespace {

using namespace nexalis;

constexpr const char* kOwnNid = "100";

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

// What the master server does with a forwarded request.
enum class Master { kOffline, kAnswers, kFails, kLinkEnds };

// The client end: records every reply.
class RecordingClient : public JSON::Connection {
 public:
  struct Reply {
    std::string cmd;
    std::string tag;
    std::string err;
    Json::Value members;
  };
  std::vector<Reply> replies;

  bool Launch(OnRequest, OnFailure, Core::WorkLoop::Ptr) override { return false; }
  void Terminate() override {}
  bool Send(const Json::Value&) override { return false; }
  void Ping(int64_t, bool) override {}
  void Request(const Json::Value&, OnResponse, OnError) override {}
  void Request(const Json::Value&, OnAck, OnResponse, OnError) override {}
  void Response(const std::string& cmd, const std::string& tag, const std::string& error,
                const JSON::Object& members) override {
    replies.push_back(Reply{cmd, tag, error, members});
  }
};

// The session and its master link; what it answers comes from the
// behaviour byte. Holds at most the last forwarded request.
class SessionDouble : public Session::Control::Delegate {
 public:
  uint8_t behaviour = 0;
  bool forwarded = false;
  Json::Value request;
  JSON::Connection::OnResponse onResponse;
  JSON::Connection::OnError onError;

  Master MasterDoes() const { return static_cast<Master>(behaviour & 3); }
  int ProtocolVersion() const { return (behaviour & 4) != 0 ? 4 : 5; }

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info;
    info.nodeId = kOwnNid;
    return info;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return nullptr; }
  nexalis::SSL::Context GetSSLContext() override { return nexalis::SSL::Context(); }
  std::string GetNodeId() override { return kOwnNid; }
  std::string GetSessionName() override { return "fuzz"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  bool ControlRequestsMaster(const Json::Value& message, JSON::Connection::OnAck, JSON::Connection::OnResponse response,
                             JSON::Connection::OnError error) override {
    if (MasterDoes() == Master::kOffline) return false;
    forwarded = true;
    request = message;
    onResponse = std::move(response);
    onError = std::move(error);
    return true;
  }
  bool ControlUpdatesDeviceDescription(const std::string&, const std::string&) override { return Bit(3); }
  bool ControlUpdatesDeviceStatusEx(const std::string&, bool, bool, bool) override { return Bit(3); }
  bool ControlUpdatesDisconnectTimeout(const std::string&, int32_t) override { return Bit(3); }
  int ControlUpdatesComportVirtualName(const std::string&, const std::string&, const std::string&) override {
    static const int results[] = {0, 16, 1, -1};
    return results[(behaviour >> 4) & 3];
  }
  bool ControlUpdatesConnectionParameters(const std::string&, const std::string&) override { return Bit(6); }
  bool ControlEnablesDeviceReconnect(const std::string&, const std::string&, const std::string&) override {
    return Bit(7);
  }
  bool ControlDisablesDeviceReconnect(const std::string&, const std::string&) override { return Bit(7); }
  bool ControlDisablesConnectionReconnect(const std::string&) override { return Bit(7); }
  bool ControlClosesConnection(const std::string&) override { return Bit(6); }
  bool ControlWantsDisconnectAll() override { return Bit(3); }
  bool ControlClosesLocalDeviceConnection(const std::string&) override { return Bit(3); }
  bool ControlWantsServerLoginStatus() override { return true; }
  bool ControlWantsServiceStatus(Json::Value&) override { return false; }
  bool ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) override {
    nid = kOwnNid;
    name = "desk";
    devices = Json::Value(Json::arrayValue);
    devices.append("1-2");
    return true;
  }
  bool ControlWantsNodeInfo(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsConnectionsInfo(Json::Value&) override { return false; }
  bool ControlWantsConnectionStats(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsBanners(Json::Value&) override { return false; }
  bool ControlWantsToChat(const Json::Value&) override { return true; }
  bool ControlSendsChatMessage(const Json::Value&) override { return true; }
  bool ControlAcknowledgesChatMessage(const Json::Value&) override { return true; }
  bool ControlWantsChatHistory(const std::string&, std::string&, Json::Value&) override { return false; }
  void ControlDeletesInvite(const std::string&) override {}
  bool ControlWantsMulticonnBwlist(Json::Value&) override { return false; }
  bool ControlWantsTeamInfo(Json::Value&) override { return false; }
  int ControlWantsProtocolVersion() override { return ProtocolVersion(); }

 private:
  bool Bit(int bit) const { return ((behaviour >> bit) & 1) != 0; }
};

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

// The reply as the channel would send it frames and reads back unchanged.
void CheckFrames(const RecordingClient::Reply& reply) {
  Json::Value message = reply.members.isObject() ? reply.members : Json::Value(Json::objectValue);
  message["cmd"] = reply.cmd;
  message["tag"] = reply.tag;
  message["err"] = reply.err;
  fuzzing::CheckFrames(message);
}

void RunCommand(Session::Control& control, SessionDouble& session, uint8_t selector, uint8_t behaviour,
                const char* text, size_t size, uint64_t serial) {
  fuzzing::Command command;
  if (!fuzzing::ReadCommand(selector, kWords, text, size, serial, command)) return;  // the channel drops it
  const std::string& word = command.word;
  const std::string& tag = command.tag;

  session.behaviour = behaviour;
  session.forwarded = false;
  session.request = Json::Value();
  session.onResponse = nullptr;
  session.onError = nullptr;
  const Json::Value allBefore = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyBefore = Settings::Daemon::ProxySettingsForGui();

  auto client = std::make_shared<RecordingClient>();
  control.OnCommand(client, word, tag, command.body);

  // The master server answers after the command was handled, as its link does.
  const std::string masterError = kMasterErrors[(behaviour >> 4) % kMasterErrors.size()];
  if (session.forwarded) {
    const Json::Value& sent = session.request;
    if (sent["tag"] != tag || sent["cmd"] != word) std::abort();
    if (word == "connect_remote_dev") {
      if (sent["restore"] != false) std::abort();
      if (session.ProtocolVersion() < 5 && sent.isMember("link")) std::abort();
    }
    Json::Value answer(Json::objectValue);
    answer["cmd"] = word;
    answer["tag"] = tag;
    answer["cid"] = "c" + std::to_string(serial);
    switch (session.MasterDoes()) {
      case Master::kAnswers:
        answer["err"] = "OK";
        if (session.onResponse) session.onResponse(answer);
        break;
      case Master::kFails:
        answer["err"] = masterError;
        if (session.onError) session.onError(masterError, answer);
        break;
      case Master::kLinkEnds:
        if (session.onError) session.onError("transport is dead", Json::Value());
        break;
      case Master::kOffline:
        std::abort();  // never forwarded
    }
  }

  const bool known = std::find(kWords.begin(), kWords.end(), word) != kWords.end();
  const bool silent = !known || kSilentWords.count(word) != 0 ||
                      (session.forwarded && session.MasterDoes() == Master::kLinkEnds);
  if (client->replies.size() != (silent ? 0U : 1U)) std::abort();
  for (const RecordingClient::Reply& reply : client->replies) {
    if (reply.cmd != word || reply.tag != tag || reply.err.empty()) std::abort();
    if (session.forwarded) {
      const std::string expected = session.MasterDoes() == Master::kAnswers ? "OK" : masterError;
      if (reply.err != expected || reply.members["cid"] != "c" + std::to_string(serial)) std::abort();
    } else if (kReplyWords.count(reply.err) == 0) {
      std::abort();
    }
    CheckFrames(reply);
  }

  const Json::Value allAfter = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyAfter = Settings::Daemon::ProxySettingsForGui();
  if (kSettingChanges.count(word) == 0 || client->replies.front().err != "OK") {
    if (allAfter != allBefore || proxyAfter != proxyBefore) std::abort();
  }
  CheckSettings(allAfter, proxyAfter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One control server for the whole run; it keeps no state per command.
  static SessionDouble* session = new SessionDouble();
  static Session::Control* control = [] {
    Core::Logging::SetLevel(0, 0);  // log lines cost more than the commands
    fuzzing::UseOwnSystemRoot();
    auto* made = new Session::Control();
    if (!made->Launch(session)) std::abort();
    return made;
  }();
  static uint64_t serial = 0;
  // Each input starts from no daemon settings, so that it runs alike alone.
  for (const char* key : {"proxy_settings", "proxy_auth", "connect_link"}) Settings::Global::Set(key, "", true);

  fuzzing::ForEachLine(data, size, [&](uint8_t selector, uint8_t behaviour, const char* text, size_t length) {
    RunCommand(*control, *session, selector, behaviour, text, length, ++serial);
  });
  return 0;
}
