// The control server against a recording delegate: its life cycle, the
// order of the delegate's steps behind each command, and the forwarding to
// the master server (the test plays the master by calling the handlers the
// server gave the delegate).
//
//   SessionControlClient --relay pair--> Control --> RecordingDelegate
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "common/json/QueueBudget.h"
#include "common/settings/Global.h"
#include "daemon/account/Control.h"
#include "tests/session/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Testing {
namespace {

constexpr const char* kOwnNid = "100";

// Records every step the control server asks of the session, in order.
class RecordingDelegate : public Session::Control::Delegate {
 public:
  RecordingDelegate() : loop_(Core::WorkLoop::Create("test:control")) { loop_->Launch(1); }
  ~RecordingDelegate() override { loop_->Terminate(true); }

  // What the next calls answer.
  bool masterLink = true;
  bool closesConnection = false;
  int comportResult = 0;
  int protocolVersion = 5;
  // Read by ControlEnablesDeviceReconnect: what the client end was sent.
  std::function<uint64_t()> bytesToClient;
  uint64_t bytesAtEnable = 0;

  struct Forwarded {
    Json::Value request;
    JSON::Connection::OnAck onAck;
    JSON::Connection::OnResponse onResponse;
    JSON::Connection::OnError onError;
  };

  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // The request forwarded under that tag, waited for; null request when
  // none came in time.
  Forwarded WaitForwarded(const std::string& tag) {
    std::unique_lock<std::mutex> lock(mutex_);
    forwardedChanged_.wait_for(lock, SessionControlClient::kClientWait,
                               [&] { return forwarded_.request["tag"] == tag; });
    return forwarded_.request["tag"] == tag ? forwarded_ : Forwarded();
  }

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info;
    info.nodeId = kOwnNid;
    return info;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return SSL::Context(); }
  std::string GetNodeId() override { return kOwnNid; }
  std::string GetSessionName() override { return "test"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                             JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) override {
    Step("master:" + request["cmd"].asString());
    if (!masterLink) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      forwarded_ = Forwarded{request, onAck, onResponse, onError};
    }
    forwardedChanged_.notify_all();
    return true;
  }
  bool ControlUpdatesDeviceDescription(const std::string& devid, const std::string& name) override {
    return Step("description:" + devid + ":" + name);
  }
  bool ControlUpdatesDeviceStatusEx(const std::string& devid, bool locked, bool listed, bool multi) override {
    return Step("status:" + devid + ":" + Bits({locked, listed, multi}));
  }
  bool ControlUpdatesDisconnectTimeout(const std::string& devid, int32_t seconds) override {
    return Step("timeout:" + devid + ":" + std::to_string(seconds));
  }
  int ControlUpdatesComportVirtualName(const std::string& devid, const std::string& nid,
                                       const std::string& name) override {
    Step("comport:" + devid + ":" + nid + ":" + name);
    return comportResult;
  }
  bool ControlUpdatesConnectionParameters(const std::string& cid, const std::string& zip) override {
    return Step("params:" + cid + ":" + zip);
  }
  bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nidServer,
                                     const std::string& zip) override {
    if (bytesToClient) bytesAtEnable = bytesToClient();
    return Step("enable:" + devid + ":" + nidServer + ":" + zip);
  }
  bool ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nidServer) override {
    return Step("disable:" + devid + ":" + nidServer);
  }
  bool ControlDisablesConnectionReconnect(const std::string& cid) override { return Step("disable_cid:" + cid); }
  bool ControlClosesConnection(const std::string& cid) override {
    Step("close:" + cid);
    return closesConnection;
  }
  bool ControlWantsDisconnectAll() override { return Step("disconnect_all"); }
  bool ControlClosesLocalDeviceConnection(const std::string& devid) override { return Step("close_local:" + devid); }
  bool ControlWantsServerLoginStatus() override { return true; }
  bool ControlWantsServiceStatus(Json::Value&) override { return false; }
  bool ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) override {
    nid = kOwnNid;
    name = "desk";
    devices = ParseJson(R"({"1-2": {"name": "pad"}})");
    return true;
  }
  bool ControlWantsNodeInfo(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsConnectionsInfo(Json::Value&) override { return false; }
  bool ControlWantsConnectionStats(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsBanners(Json::Value&) override { return false; }
  bool ControlWantsToChat(const Json::Value& command) override { return Step("chat_open:" + command["nid"].asString()); }
  bool ControlSendsChatMessage(const Json::Value& command) override {
    return Step("chat_msg:" + command["nid"].asString());
  }
  bool ControlAcknowledgesChatMessage(const Json::Value& command) override {
    return Step("chat_ack:" + command["nid"].asString());
  }
  bool ControlWantsChatHistory(const std::string&, std::string&, Json::Value&) override { return false; }
  void ControlDeletesInvite(const std::string& invid) override { Step("invite_del:" + invid); }
  bool ControlWantsMulticonnBwlist(Json::Value&) override { return false; }
  bool ControlWantsTeamInfo(Json::Value&) override { return false; }
  int ControlWantsProtocolVersion() override { return protocolVersion; }

 private:
  bool Step(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
    return true;
  }
  static std::string Bits(std::initializer_list<bool> bits) {
    std::string text;
    for (bool bit : bits) text += bit ? '1' : '0';
    return text;
  }

  Core::WorkLoop::Ptr loop_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
  std::condition_variable forwardedChanged_;
  Forwarded forwarded_;
};

class ControlTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
    ASSERT_TRUE(control_.Launch(&delegate_));
    ASSERT_TRUE(control_.Add(client_.DaemonEnd()));
  }
  void TearDown() override {
    control_.Terminate();
    TestRoot::TearDown();
  }

  // Sends a command and waits for its reply.
  Json::Value Ask(const std::string& text) { return client_.Ask(ParseJson(text)); }
  // Runs the forwarded request's handler on the delegate's loop, as the
  // master link would.
  template <typename F>
  void AsMaster(F&& answer) {
    ASSERT_TRUE(delegate_.GetWorkLoop()->PerformSync(std::forward<F>(answer)));
  }

  RecordingDelegate delegate_;
  Session::Control control_;
  SessionControlClient client_;
};

TEST_F(ControlTest, LaunchAddAndTerminateRefuseWhatTheyMust) {
  EXPECT_FALSE(control_.Launch(&delegate_));
  EXPECT_EQ(LogCapture::Get().Find("Already launched").size(), 1u);
  Session::Control unlaunched;
  EXPECT_FALSE(unlaunched.Launch(nullptr));
  EXPECT_EQ(LogCapture::Get().Find("Bad arguments").size(), 1u);
  SessionControlClient early;
  EXPECT_FALSE(unlaunched.Add(early.DaemonEnd()));
  EXPECT_EQ(LogCapture::Get().Find("Control is dead.").size(), 1u);
  unlaunched.Terminate();
  EXPECT_TRUE(LogCapture::Get().Find("No control connections.").empty());  // never launched: silent

  SessionControlClient second;
  SessionControlClient third;
  ASSERT_TRUE(control_.Add(second.DaemonEnd()));
  ASSERT_TRUE(control_.Add(third.DaemonEnd()));
  EXPECT_TRUE(control_.HasClients());
  control_.Terminate();
  EXPECT_EQ(LogCapture::Get().Find("Will close 3 control connections.").size(), 1u);
  EXPECT_FALSE(control_.HasClients());
  EXPECT_FALSE(control_.Add(third.DaemonEnd()));
}

// Each command's steps in the session, in order, and its reply word.
TEST_F(ControlTest, CommandsAskTheSessionInOrderAndAnswerItsResult) {
  struct Case {
    const char* command;
    int comportResult;
    std::vector<std::string> steps;
    const char* word;
  };
  const std::vector<Case> cases = {
      {R"({"cmd": "set_access_device", "devid": "1-2", "st": "lok", "multi": true})", 0,
       {"close_local:1-2", "status:1-2:101"}, "OK"},
      {R"({"cmd": "set_access_device", "devid": "1-2", "st": "lst"})", 0, {"close_local:1-2", "status:1-2:110"}, "OK"},
      {R"({"cmd": "set_access_device", "devid": "1-2", "st": "onl"})", 0, {"status:1-2:010"}, "OK"},
      {R"({"cmd": "set_access_device", "devid": "1-2", "st": ""})", 0, {}, "bad_parameter"},
      {R"({"cmd": "set_comport_name", "devid": "1-2", "nid": "100", "name": "COM3"})", 0, {}, "bad_node"},
      {R"({"cmd": "set_comport_name", "devid": "1-2", "nid": "7", "name": "COM3"})", 0, {"comport:1-2:7:COM3"}, "OK"},
      {R"({"cmd": "set_comport_name", "devid": "1-2", "nid": "7", "name": "COM3"})", 16, {"comport:1-2:7:COM3"},
       "device_busy"},
      {R"({"cmd": "set_comport_name", "devid": "1-2", "nid": "7", "name": "COM3"})", 5, {"comport:1-2:7:COM3"},
       "bad_parameter"},
      {R"({"cmd": "set_disconnect_timeout", "devid": "1-2", "timeout": 45})", 0, {"timeout:1-2:45"}, "OK"},
      {R"({"cmd": "set_disconnect_timeout", "devid": "1-2", "timeout": "x"})", 0, {"timeout:1-2:0"}, "OK"},
      {R"({"cmd": "change_connection_parameters", "cid": "3", "zip": "zlib"})", 0, {"params:3:zlib"}, "OK"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": "pad"})", 0, {"description:1-2:pad"}, "OK"},
      {R"({"cmd": "disconnect_all"})", 0, {"disconnect_all"}, "OK"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t before = delegate_.Steps().size();
    delegate_.comportResult = c.comportResult;
    Json::Value command = ParseJson(c.command);
    command["tag"] = "c" + std::to_string(++tag);
    const Json::Value reply = client_.Ask(command);
    EXPECT_EQ(reply["err"], c.word);
    EXPECT_EQ(reply["tag"], command["tag"]);
    const std::vector<std::string> all = delegate_.Steps();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.steps);
  }
  const Json::Value list = Ask(R"({"cmd": "get_local_list_dev", "tag": "l"})");
  EXPECT_EQ(CompactText(list), R"({"cmd":"get_local_list_dev","devs":{"1-2":{"name":"pad"}},"err":"OK",)"
                               R"("name":"desk","nid":"100","tag":"l"})");
}

// The device's reconnection is settled before the client hears "OK"; the
// master's "ACK" never reaches the client, and its members do.
TEST_F(ControlTest, ConnectRequestSettlesReconnectionBeforeTheClientGetsTheMastersAnswer) {
  delegate_.bytesToClient = [this] { return client_.DaemonBytesSent(); };
  client_.Send(ParseJson(R"({"cmd": "connect_remote_dev", "tag": "k1", "devid": "1-2", "nid_server": "9",
      "nid_client": "100", "zip": "lz4", "restore": true, "link": ["relay"]})"));
  const RecordingDelegate::Forwarded forwarded = delegate_.WaitForwarded("k1");
  ASSERT_TRUE(forwarded.onResponse);
  EXPECT_EQ(forwarded.request["restore"], false);
  EXPECT_EQ(CompactText(forwarded.request["link"]), R"(["relay"])");  // the client's own links stay
  Json::Value answer = ParseJson(R"({"cmd": "connect_remote_dev", "tag": "k1", "err": "OK", "cid": "55"})");
  AsMaster([&] {
    forwarded.onAck(ParseJson(R"({"cmd": "connect_remote_dev", "tag": "k1", "err": "ACK"})"));
    forwarded.onResponse(answer);
  });
  const Json::Value reply = client_.ReplyTo("k1");
  EXPECT_EQ(CompactText(reply), R"({"cid":"55","cmd":"connect_remote_dev","err":"OK","tag":"k1"})");
  EXPECT_LT(delegate_.bytesAtEnable, client_.DaemonBytesSent());  // the reply was written after
  EXPECT_EQ(delegate_.Steps().back(), "enable:1-2:9:lz4");

  // Without restore, an error word: the reconnection is left alone and the
  // client gets the master's word and members.
  client_.Send(ParseJson(R"({"cmd": "connect_remote_dev", "tag": "k2", "devid": "1-2", "nid_server": "9",
      "nid_client": "100", "zip": "no"})"));
  const RecordingDelegate::Forwarded second = delegate_.WaitForwarded("k2");
  ASSERT_TRUE(second.onError);
  AsMaster([&] {
    second.onError("device_busy", ParseJson(R"({"cmd": "connect_remote_dev", "tag": "k2", "err": "device_busy",
        "errmsg": "in use"})"));
  });
  EXPECT_EQ(CompactText(client_.ReplyTo("k2")),
            R"({"cmd":"connect_remote_dev","err":"device_busy","errmsg":"in use","tag":"k2"})");
  EXPECT_EQ(delegate_.Steps().back(), "master:connect_remote_dev");
}

// A forwarded request that ends with the master link (no answer of the
// master) sends the client nothing, rather than a reply without its tag.
TEST_F(ControlTest, ForwardedRequestEndedWithTheMasterLinkAnswersNothing) {
  client_.Send(ParseJson(R"({"cmd": "node_logout", "tag": "e1"})"));
  const RecordingDelegate::Forwarded forwarded = delegate_.WaitForwarded("e1");
  ASSERT_TRUE(forwarded.onError);
  const uint64_t before = client_.DaemonBytesSent();
  AsMaster([&] { forwarded.onError("transport is dead", Json::Value(Json::objectValue)); });
  EXPECT_EQ(client_.DaemonBytesSent(), before);
  EXPECT_EQ(LogCapture::Get().Find("No answer from Master to 'node_logout': transport is dead").size(), 1u);
}

TEST_F(ControlTest, ConnectRequestCarriesThePreferredLinksFromVersionFiveOnly) {
  Settings::Global::Set("connect_link", R"(["udp","direct"])", true);
  struct Case {
    int version;
    const char* command;
    const char* link;  // compact text of the forwarded "link"
  };
  const Case cases[] = {
      {5, R"({"cmd": "connect_remote_dev", "devid": "1", "nid_server": "9", "nid_client": "1", "zip": "no"})",
       R"(["udp","direct"])"},
      {5, R"({"cmd": "connect_remote_dev", "devid": "1", "nid_server": "9", "nid_client": "1", "zip": "no",
          "link": ["tcp"]})",
       R"(["tcp"])"},
      {4, R"({"cmd": "connect_remote_dev", "devid": "1", "nid_server": "9", "nid_client": "1", "zip": "no",
          "link": ["tcp"]})",
       "null"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    delegate_.protocolVersion = c.version;
    Json::Value command = ParseJson(c.command);
    command["tag"] = "v" + std::to_string(++tag);
    client_.Send(command);
    EXPECT_EQ(CompactText(delegate_.WaitForwarded(command["tag"].asString()).request["link"]), c.link);
  }
}

// Only the known path words of the stored preferred links reach the master
// server; a stored list without any adds no "link".
TEST_F(ControlTest, ConnectRequestCarriesOnlyKnownPathWordsOfThePreferredLinks) {
  struct Case {
    const char* stored;
    const char* link;  // compact text of the forwarded "link"
  };
  const Case cases[] = {
      {R"(["frob","rdp"])", R"(["rdp"])"},
      {R"([5,"udp","redirector"])", R"(["udp","redirector"])"},
      {R"(["frob","tcp"])", "null"},
      {R"([])", "null"},
      {R"("udp")", "null"},
      {"not json", "null"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Settings::Global::Set("connect_link", c.stored, true);
    Json::Value command =
        ParseJson(R"({"cmd": "connect_remote_dev", "devid": "1", "nid_server": "9", "nid_client": "1", "zip": "no"})");
    command["tag"] = "p" + std::to_string(++tag);
    client_.Send(command);
    EXPECT_EQ(CompactText(delegate_.WaitForwarded(command["tag"].asString()).request["link"]), c.link);
  }
}

// The daemon settings exchanged with clients: read and changed through the
// daemon's rules, the proxy password masked both ways.
TEST_F(ControlTest, AllSettingsAreReadAndChangedUnderTheDaemonsRules) {
  const std::vector<std::pair<const char*, const char*>> exchanges = {
      {R"({"cmd": "get_all_settings", "tag": "a1"})", R"({"cmd":"get_all_settings","err":"OK","tag":"a1"})"},
      {R"({"cmd": "set_all_settings", "tag": "a2", "proxy": {"settings": {"enabled": true, "host": "h",
          "port": "", "type": "http"}}})",
       R"({"cmd":"set_all_settings","err":"bad_parameter","tag":"a2"})"},
      {R"({"cmd": "set_all_settings", "tag": "a3", "connect_dev": {"link": ["udp", 5]}})",
       R"({"cmd":"set_all_settings","err":"bad_parameter","tag":"a3"})"},
      {R"({"cmd": "get_all_settings", "tag": "a4"})", R"({"cmd":"get_all_settings","err":"OK","tag":"a4"})"},
      {R"({"cmd": "set_all_settings", "tag": "a5", "proxy": {"settings": {"enabled": true, "host": "h",
          "port": "8080", "type": "socks5"}, "auth": {"enabled": true, "user": "u", "passwd": "secret"}},
          "connect_dev": {"link": ["udp", "direct"]}})",
       R"({"cmd":"set_all_settings","err":"OK","tag":"a5"})"},
      {R"({"cmd": "get_all_settings", "tag": "a6"})",
       R"({"cmd":"get_all_settings","connect_dev":{"link":["udp","direct"]},"err":"OK",)"
       R"("proxy":{"auth":{"enabled":true,"passwd":"*****","user":"u"},)"
       R"("settings":{"enabled":true,"host":"h","port":"8080","type":"socks5"}},"tag":"a6"})"},
      // The mask sent back keeps the stored password.
      {R"({"cmd": "set_all_settings", "tag": "a7", "proxy": {"settings": {"enabled": false},
          "auth": {"enabled": true, "user": "v", "passwd": "*****"}}})",
       R"({"cmd":"set_all_settings","err":"OK","tag":"a7"})"},
  };
  for (const auto& [command, reply] : exchanges) {
    SCOPED_TRACE(command);
    EXPECT_EQ(CompactText(Ask(command)), reply);
  }
  EXPECT_EQ(Settings::Global::Get("proxy_auth", std::string(), true),
            R"({"enabled":true,"passwd":"secret","user":"v"})");
  EXPECT_EQ(Settings::Global::Get("proxy_settings", std::string(), true), R"({"enabled":false})");
  EXPECT_EQ(Settings::Global::Get("connect_link", std::string(), true), R"(["udp","direct"])");
}

TEST_F(ControlTest, WithoutAMasterLinkForwardedCommandsAnswerOfflineAfterTheirLocalSteps) {
  delegate_.masterLink = false;
  struct Case {
    bool closes;
    const char* command;
    std::vector<std::string> steps;
    const char* word;
  };
  const std::vector<Case> cases = {
      {false, R"({"cmd": "invite_del", "invid": "12"})", {"invite_del:12", "master:invite_del"}, "offline"},
      {false, R"({"cmd": "node_logout"})", {"master:node_logout"}, "offline"},
      {true, R"({"cmd": "disconnect_remote_dev", "cid": "4"})",
       {"disable_cid:4", "master:disconnect_remote_dev", "close:4"}, "OK"},
      {false, R"({"cmd": "disconnect_remote_dev", "cid": "4"})",
       {"disable_cid:4", "master:disconnect_remote_dev", "close:4"}, "offline"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    delegate_.closesConnection = c.closes;
    const size_t before = delegate_.Steps().size();
    Json::Value command = ParseJson(c.command);
    command["tag"] = "f" + std::to_string(++tag);
    EXPECT_EQ(client_.Ask(command)["err"], c.word);
    const std::vector<std::string> all = delegate_.Steps();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.steps);
  }
}

// A computer name or device description nobody could mean is refused with
// "bad_parameter" and a warning before the session or the master hears of
// it; an empty description still clears the description.
TEST_F(ControlTest, NamesNobodyCouldMeanAreRefusedBeforeTheSessionHearsOfThem) {
  delegate_.masterLink = false;
  struct Case {
    const char* command;
    std::vector<std::string> steps;
    const char* word;
    const char* warning;  // null: none
  };
  const std::vector<Case> cases = {
      {R"({"cmd": "node_set_name", "nid": "7", "name": "desk"})", {"master:node_set_name"}, "offline", nullptr},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "tab\there\nnewline"})", {}, "bad_parameter",
       "node_set_name command: name 'tab\\there\\nnewline' refused: a control character"},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "   "})", {}, "bad_parameter",
       "node_set_name command: name '   ' refused: blank"},
      {R"({"cmd": "node_set_name", "nid": "7", "name": ""})", {}, "bad_parameter",
       "node_set_name command: name '' refused: empty"},
      {R"({"cmd": "node_set_name", "nid": "7"})", {}, "bad_parameter", "node_set_name command: name '' refused: empty"},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "line\u2028break"})", {}, "bad_parameter",
       "node_set_name command: name 'line\\xE2\\x80\\xA8break' refused: a control character"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": "pad\r"})", {}, "bad_parameter",
       "set_dev_name command: description 'pad\\r' refused: a control character"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": " \u00a0 "})", {}, "bad_parameter",
       "set_dev_name command: description ' \u00a0 ' refused: blank"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": ""})", {"description:1-2:"}, "OK", nullptr},
      // Names nobody could read: not UTF-8, nothing visible, text that
      // reverses what is shown after it.
      {"{\"cmd\": \"node_set_name\", \"nid\": \"7\", \"name\": \"J\xFCrgen\"}", {}, "bad_parameter",
       "node_set_name command: name 'J\\xFCrgen' refused: not valid UTF-8"},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "\u200d"})", {}, "bad_parameter",
       "node_set_name command: name '\u200d' refused: blank"},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "desk\u202eevil"})", {}, "bad_parameter",
       "node_set_name command: name 'desk\\xE2\\x80\\xAEevil' refused: a control character"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": "\u3164"})", {}, "bad_parameter",
       "set_dev_name command: description '\u3164' refused: blank"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": "pad\u2066"})", {}, "bad_parameter",
       "set_dev_name command: description 'pad\\xE2\\x81\\xA6' refused: a control character"},
      {R"({"cmd": "set_dev_name", "devid": "1-2", "nick": "J\u00fcrgen"})", {"description:1-2:J\u00fcrgen"}, "OK",
       nullptr},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture::ClearAll();
    const size_t before = delegate_.Steps().size();
    Json::Value command = ParseJson(c.command);
    command["tag"] = "n" + std::to_string(++tag);
    EXPECT_EQ(client_.Ask(command)["err"], c.word);
    const std::vector<std::string> all = delegate_.Steps();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.steps);
    if (c.warning != nullptr) {
      const std::vector<LogCapture::Line> lines = LogCapture::Get().Find(c.warning);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, Core::Logging::kWarning);
    }
  }
}

TEST_F(ControlTest, ChatCommandsReachTheSessionWithoutAReplyAndUnknownWordsAreDropped) {
  client_.Send(ParseJson(R"({"cmd": "chat_open", "tag": "h1", "nid": "7"})"));
  client_.Send(ParseJson(R"({"cmd": "chat_msg", "tag": "h2", "nid": "7", "text": "hi"})"));
  client_.Send(ParseJson(R"({"cmd": "chat_ack", "tag": "h3", "nid": "7", "mid": "1"})"));
  client_.Send(ParseJson(R"({"cmd": "Disconnect_All", "tag": "h4"})"));
  EXPECT_EQ(Ask(R"({"cmd": "disconnect_all", "tag": "h5"})")["err"], "OK");
  for (const char* tag : {"h1", "h2", "h3", "h4"}) EXPECT_FALSE(client_.Replied(tag)) << tag;
  EXPECT_EQ(delegate_.Steps(), (std::vector<std::string>{"chat_open:7", "chat_msg:7", "chat_ack:7", "disconnect_all"}));
}

// ---- Paced reports over a real link -------------------------------------

// Letters that compression hardly shrinks.
std::string Noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string noise(bytes, '\0');
  for (char& c : noise) c = static_cast<char>('a' + random() % 26);
  return noise;
}

// An account of many computers, each with a node list of its own size.
class AccountDelegate : public RecordingDelegate {
 public:
  AccountDelegate(size_t nodes, size_t listBytes) : listBytes_(listBytes) {
    for (size_t n = 0; n < nodes; ++n) nids_.insert(std::to_string(200000 + n));
  }

  // Runs on the session loop as the n-th node list (from 1) is asked for.
  std::function<void(size_t)> onList;
  size_t Listed() const { return listed_; }
  std::vector<std::string> Nids() const { return std::vector<std::string>(nids_.begin(), nids_.end()); }

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info = RecordingDelegate::GetSessionInfo();
    info.nodeIds = nids_;
    return info;
  }
  bool ControlWantsNodeInfo(const std::string& nid, Json::Value& node) override {
    const size_t n = ++listed_;
    if (onList) onList(n);
    node["nid"] = nid;
    node["name"] = Noise(listBytes_, static_cast<unsigned>(n));
    return true;
  }

 private:
  std::unordered_set<std::string> nids_;
  const size_t listBytes_;
  std::atomic<size_t> listed_{0};
};

class ControlReportTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
  }

  // The daemon end of a client over loopback TCP, with the send queue of
  // the control endpoint's clients: a bound of its own and a shared one.
  JSON::Connection::Ptr DaemonEnd(const IO::TCPSocket::Ptr& socket, size_t bound,
                                  int64_t answerTimeoutMs = JSON::kAnswerTimeoutMs) {
    JSON::Connection::Options options;
    options.send_queue_bytes = bound;
    options.send_queue_total = budget_;
    options.answer_timeout_ms = answerTimeoutMs;
    options.max_requests_in_flight = 8;
    options.traffic_level = Core::Logging::kDebug;
    return JSON::Connection::Create(IO::Transport::Create(socket), "Control", "daemon-", options);
  }

  // A client over loopback TCP that reads every push and answers as told,
  // with the endpoint's bound of one client.
  struct Linked {
    JSON::Connection::Ptr daemonEnd;
    std::unique_ptr<SessionControlClient> client;
  };
  Linked Link(SessionControlClient::Answers answers, int64_t answerTimeoutMs = JSON::kAnswerTimeoutMs) {
    IO::TCPSocket::Ptr near;
    IO::TCPSocket::Ptr peer;
    EXPECT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, peer));
    Linked linked;
    linked.daemonEnd = DaemonEnd(near, 16 << 20, answerTimeoutMs);
    linked.client = std::make_unique<SessionControlClient>(IO::Transport::Create(peer), answers);
    return linked;
  }

  static bool IsNodeList(const Json::Value& m) { return m["cmd"] == "notify_list_devs"; }

  JSON::QueueBudget::Ptr budget_ = std::make_shared<JSON::QueueBudget>(64 << 20);
};

// A client that leaves while its report is being sent: the report ends
// there (no node list more is even asked for), and the daemon says the end
// in a few lines at any level, none a warning, whatever the account's size.
TEST_F(ControlReportTest, AClientThatLeavesMidReportEndsItInAFewLines) {
  constexpr size_t kNodes = 3000;
  constexpr size_t kLeaveAt = 10;  // the node list being asked for as the client leaves
  constexpr size_t kFewLines = 20;
  AccountDelegate delegate(kNodes, 64);
  Session::Control control;
  ASSERT_TRUE(control.Launch(&delegate));
  IO::TCPSocket::Ptr near;
  IO::TCPSocket::Ptr peer;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, peer));
  JSON::Connection::Ptr daemonEnd = DaemonEnd(near, 16 << 20);
  auto client = std::make_unique<SessionControlClient>(IO::Transport::Create(peer));
  LogCapture& log = LogCapture::Get();
  size_t linesAtLeave = 0;
  delegate.onList = [&](size_t n) {
    if (n != kLeaveAt) return;
    // The client closes its end; the daemon end hears of it before the
    // report goes on.
    client.reset();
    EXPECT_TRUE(log.WaitFor("Transport was marked as inactive"));
    linesAtLeave = log.Lines().size();
  };
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync([&] { EXPECT_TRUE(control.Add(daemonEnd)); }));
  ASSERT_TRUE(Eventually([&] { return !control.HasClients(); }));
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync([] {}));
  EXPECT_EQ(delegate.Listed(), kLeaveAt);

  const std::vector<LogCapture::Line> lines = log.Lines();
  ASSERT_GT(linesAtLeave, 0u);
  std::string after;
  for (size_t i = linesAtLeave; i < lines.size() && i < linesAtLeave + 40; ++i) after += lines[i].text + "\n";
  EXPECT_LE(lines.size() - linesAtLeave, kFewLines) << after;
  for (const LogCapture::Line& line : lines) {
    // The test's client says its own end (a push it answers after closing).
    if (line.thread == "test:control-client") continue;
    EXPECT_GT(line.level, Core::Logging::kWarning) << line.text;
  }
  EXPECT_EQ(log.Find("Control client left").size(), 1u);
}

// Clients that read every push but answer none, and a prompt one, on a
// large account with many pushes: when their queues fill the shared bound,
// silent clients, which hold the most, are dropped, each with one line; the
// prompt one, holding little, is never dropped and gets every push.
TEST_F(ControlReportTest, WhenTheSharedBoundIsFullTheSilentClientsHoldingTheMostAreDroppedNeverAPromptOne) {
  constexpr size_t kNodes = 1000;
  constexpr size_t kSilent = 5;
  constexpr size_t kBanners = 1500;
  constexpr size_t kBannersATask = 100;
  // Room for the silent clients' unanswered reports, not for what follows.
  budget_ = std::make_shared<JSON::QueueBudget>(4 << 20);
  AccountDelegate delegate(kNodes, 64);
  Session::Control control;
  ASSERT_TRUE(control.Launch(&delegate));
  std::vector<Linked> silent;
  for (size_t i = 0; i < kSilent; ++i) silent.push_back(Link(SessionControlClient::Answers::kNone));
  Linked prompt = Link(SessionControlClient::Answers::kAll);
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync([&] {
    for (const Linked& client : silent) EXPECT_TRUE(control.Add(client.daemonEnd));
    EXPECT_TRUE(control.Add(prompt.daemonEnd));
  }));
  ASSERT_TRUE(prompt.client->WaitFor(IsNodeList, kNodes));
  for (const Linked& client : silent) ASSERT_TRUE(client.client->WaitFor(IsNodeList, kNodes));
  EXPECT_LT(budget_->Held(), budget_->Limit());
  const size_t before = prompt.client->Count();

  const Json::Value banners = ParseJson(R"({"banners": {}})");
  for (size_t sent = 0; sent < kBanners; sent += kBannersATask) {
    EXPECT_TRUE(delegate.GetWorkLoop()->Perform([&control, &banners] {
      for (size_t i = 0; i < kBannersATask; ++i) control.SendBannerToAll(banners);
    }));
  }
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync([] {}));
  EXPECT_TRUE(prompt.client->WaitFor([](const Json::Value& m) { return m["cmd"] == "banner"; }, kBanners, before));
  EXPECT_FALSE(prompt.client->Failed());
  // The bound was reached; every client dropped is a silent one, told in
  // one line.
  const size_t dropped = LogCapture::Get().Find("which holds the most of them").size();
  EXPECT_GE(dropped, 1u);
  EXPECT_TRUE(Eventually([&] {
    size_t failed = 0;
    for (const Linked& client : silent) failed += client.client->Failed() ? 1 : 0;
    return failed == dropped;
  }));
  EXPECT_EQ(LogCapture::Get().Find("dropping the link").size() + LogCapture::Get().Find("dropping this link").size(),
            dropped);
}

// A client that reads every push but never answers is dropped with one
// line once it owed answers for its bound, though its report waits at the
// mark far below its queue's own bound; a client that answers late, but
// answers, gets the whole report and then the node list pushed to every
// client meanwhile.
TEST_F(ControlReportTest, ASilentClientIsDroppedWithOneLineAndALateOneGetsTheWholeReport) {
  constexpr size_t kNodes = 3000;
  constexpr int64_t kSilentBound = 300;  // ms
  AccountDelegate delegate(kNodes, 64);
  Session::Control control;
  ASSERT_TRUE(control.Launch(&delegate));
  Linked silent = Link(SessionControlClient::Answers::kNone, kSilentBound);
  // The late one keeps the endpoint's bound, far beyond its wait here.
  Linked late = Link(SessionControlClient::Answers::kHeld);
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync([&] {
    EXPECT_TRUE(control.Add(silent.daemonEnd));
    EXPECT_TRUE(control.Add(late.daemonEnd));
  }));
  const size_t halfMark = Session::Control::kReportQueueBytes / 2 / JSON::kPendingRequestBytes;
  ASSERT_TRUE(late.client->WaitFor(IsNodeList, halfMark));
  // A node list pushed to every client while the reports wait.
  const std::string renamed = delegate.Nids().front();
  ASSERT_TRUE(delegate.GetWorkLoop()->PerformSync(
      [&] { control.SendNotifyListDevsToAll(std::vector<std::string>{renamed}); }));

  EXPECT_TRUE(silent.client->WaitFailed());
  ASSERT_TRUE(LogCapture::Get().WaitFor("none came for 300 ms; dropping the link"));
  late.client->AnswerHeld();
  ASSERT_TRUE(late.client->WaitFor(IsNodeList, kNodes + 1));
  const std::vector<Json::Value> lists = late.client->Of("notify_list_devs");
  std::map<std::string, size_t> got;
  for (const Json::Value& m : lists) ++got[m["nid"].asString()];
  EXPECT_EQ(got.size(), kNodes);
  EXPECT_EQ(got[renamed], 2u);
  EXPECT_EQ(lists.back()["nid"], renamed);
  EXPECT_FALSE(late.client->Failed());
  EXPECT_EQ(LogCapture::Get().Find("dropping the link").size(), 1u);
  // Nothing more is said of the pushes it left unanswered.
  EXPECT_TRUE(LogCapture::Get().Find("Failed to 'notify_list_devs'").empty());
}

}  // namespace
}  // namespace nexalis::Testing
