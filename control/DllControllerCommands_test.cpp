// The controller's asynchronous operations against a scripted daemon over
// loopback TLS: the exact message each one composes, the pending operation
// it records, what the daemon's answer (or its silence) turns into in the
// "command_result" event, the follow-ups of successful answers, and the
// refusals. Every wait is for a message or an event, bounded so that a
// fault fails the test instead of hanging it.
#include "control/DllController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ControlDaemonDouble;
using Testing::Eventually;
using Testing::LogCapture;
using Testing::ParseJson;

// The computer ids are repeated as plain text in KnowComputers and in the operation tables, so a
// change here has to be made there too.
constexpr const char* kLocalId = "100";
constexpr const char* kRemoteId = "200";
constexpr const char* kRemoteDevice = "USB/9-1";
constexpr const char* kRemoteConnection = "77";
constexpr const char* kForeignDevice = "USB/9-2";  // shared with a third computer

// The message without its tag, as compact text.
std::string Untagged(Json::Value message) {
  // The tag differs from command to command and would spoil an exact comparison. The message is
  // taken by value, so the caller's copy keeps its tag. JsonCpp keeps an object's members sorted
  // by name, which gives the text a fixed order.
  message.removeMember("tag");
  return JSON::ValueToString(message);
}

// Answers every request except the controller's own with the members and
// the word the test set; the controller's own get the double's defaults.
class ScriptedAnswers {
 public:
  // Applies to the answers that follow and also ends an earlier Silence().
  void Set(const Json::Value& members, const std::string& err) {
    std::lock_guard<std::mutex> lock(mutex_);
    members_ = members;
    err_ = err;
    silent_ = false;
  }
  // Requests still reach the double and can be waited for; they just stay unanswered. The
  // controller's own two requests are answered all the same, so the pipe can still be set up.
  void Silence() {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = true;
  }
  ControlDaemonDouble::Script Script() {
    // The script holds a plain pointer to this object, so the object must outlive the double that
    // runs it.
    return [this](ControlDaemonDouble& daemon, const Json::Value& message) {
      const std::string cmd = ControlDaemonDouble::Word(message, "cmd");
      // A message with "err" is the controller's answer to something the double pushed, not a
      // request. Answering it would be wrong.
      if (message.isMember("err")) return;
      if (cmd == "get_proxy_settings") return (void)daemon.Answer(message, daemon.ProxySettings());
      if (cmd == "get_local_list_dev") return (void)daemon.Answer(message, daemon.LocalList());
      // Taken after the controller's own requests are dealt with. It guards the answer against a
      // test that changes it while the script reads it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!silent_) daemon.Answer(message, members_, err_);
    };
  }

 private:
  std::mutex mutex_;
  Json::Value members_{Json::objectValue};
  // A test that sets nothing gets "OK" with no members for its operations.
  std::string err_ = "OK";
  bool silent_ = false;
};

// Brings up a daemon double, a controller connected to it and a model that knows nothing yet. A
// test then calls KnowComputers if it needs ids and connections, starts operations, and checks
// both ends: the message the double received and the event the controller queued.
class DllControllerCommandsTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log_ = &LogCapture::Get(0);
    daemon_ = std::make_unique<ControlDaemonDouble>(answers_.Script());
    // The double starts first because its port is written into the settings, and these must be in
    // place before the controller starts to connect.
    ASSERT_TRUE(daemon_->Start());
    Settings::Global::Set("gui_host", "127.0.0.1", true);
    Settings::Global::Set("gui_port", daemon_->PortText(), true);
    CDllController::Options options;
    // Short intervals, so that connecting and the deferred list do not slow down each test.
    options.pipe_timer_ms = 10;
    options.deferred_local_list_ms = 20;
    // A new second at every request: the local-list throttle never defers.
    options.clock = [second = std::make_shared<std::atomic<int64_t>>(0)] { return ++*second; };
    controller_ = CDllController::Create(options);
    model_ = CDllModel::Create();
    // Set before Start(). Without a model each operation would return 0 as if the local service
    // were away.
    controller_->SetModel(model_);
    // WaitForResult reads its events from this queue.
    controller_->EnableEventsQueue(true);
    controller_->Start();
    // Two waits for two moments: the request shows that the controller reached the daemon, and
    // GetPipe() that the pipe is there for operations. A test that began before the second could
    // see its first call refused.
    ASSERT_FALSE(daemon_->WaitForRequest("get_proxy_settings").isNull());
    ASSERT_TRUE(Eventually([&] { return controller_->GetPipe() != nullptr; }));
  }
  void TearDown() override {
    // The controller stops while the double is still there, so that ending a test is not taken for
    // a lost daemon. The null test covers a SetUp that failed before the controller was made.
    if (controller_) controller_->Stop();
    controller_.reset();
    daemon_.reset();
    TestRoot::TearDown();
  }

  // This computer is kLocalId; the remote computer shares kRemoteDevice
  // with it under kRemoteConnection, and kForeignDevice with a third one.
  void KnowComputers() {
    // From here on "local" resolves to "100". Before this call the operations that need the local
    // id are refused.
    model_->SetLocalNodeInfo(kLocalId, "desk");
    model_->SetLocalTree(ParseJson(R"({"id_comp":"100","comp_name":"desk","devices":[]})"));
    // The client id tells whose connection it is: "77" belongs to computer 100, this one, and "78"
    // to computer 300. ChangeConnectionParametersAsync accepts the first and refuses the second.
    model_->SetRemoteTree(ParseJson(R"({"id_comp":"200","comp_name":"far","devices":[
        {"id_device":"USB/9-1","connect_info":[{"id_connection":"77","id_comp_client":"100"}]},
        {"id_device":"USB/9-2","connect_info":[{"id_connection":"78","id_comp_client":"300"}]}]})"));
  }

  // The "command_result" event of the command id, once it came.
  Json::Value WaitForResult(int id) {
    // Stays null if the event does not come in time; the caller's comparison of "status" then
    // fails, so the missing result shows up there.
    Json::Value found;
    Eventually([&] {
      // Reading takes events off the queue, and one batch can hold results of several commands.
      // They are kept in results_ by id, so a later call for another id finds a result that came
      // earlier. An empty text means no events and is not parsed.
      const std::string text = controller_->GetEvents(-1);
      for (const Json::Value& event : text.empty() ? Json::Value(Json::arrayValue) : ParseJson(text)) {
        if (event["event"] == "command_result") results_[event["id_cmd"].asInt()] = event;
      }
      auto it = results_.find(id);
      if (it == results_.end()) return false;
      found = it->second;
      return true;
    });
    return found;
  }

  // Follow-ups of an answer (a rename, a refresh) come in the task that
  // hands on its result, after it. Answers are handled in order, so once a
  // later operation's result came, every earlier task has ended.
  void WaitForEarlierAnswersHandled() {
    // The marker gets the answer the test has set, and "finished" is its status for an error word
    // too. After Silence() it would time out, so this cannot be used there.
    const int marker = controller_->DeleteInviteAsync("marker", "", -1);
    ASSERT_GT(marker, 0);
    EXPECT_EQ(WaitForResult(marker)["status"], "finished");
  }

  // Declared before the double, so it is destroyed after it: the script points into this object.
  ScriptedAnswers answers_;
  LogCapture* log_ = nullptr;
  std::unique_ptr<ControlDaemonDouble> daemon_;
  CDllController::Ptr controller_;
  CDllModel::Ptr model_;
  // Results already taken from the queue, by command id.
  std::map<int, Json::Value> results_;
};

// One operation: how it is called, the request it sends (without "tag")
// and the parameters of its pending operation ("command" and "timeout"
// included).
struct OperationCase {
  const char* name;
  // Takes the controller as an argument, so the table can be built without a fixture.
  std::function<int(CDllController&)> call;
  // Compared as text, so it must be compact and have its members in order of name.
  const char* message;
  // Compared as text in the same way as the message.
  const char* parameters;
};

// The rows count on KnowComputers: "local" stands for "100", and the device "USB/9-1" of computer
// "200" has connection "77". Disconnecting and changing parameters get their "cid" from there.
std::vector<OperationCase> Operations() {
  using C = CDllController;
  // The pairs show where message and record differ. Connecting with "bestsize" sends "zip":"zlib"
  // and records "bestsize"; changing parameters with "bestspeed" sends and records "lz4". The
  // invite sends "nid":"100" and records "local". A mode of "true" is sent as a boolean and
  // recorded as text.
  return {
      {"connect", [](C& c) { return c.ConnectDeviceAsync("200", "USB/9-3", ParseJson(R"({"compress":"bestsize",
           "reconnect":"true","keepdev":true,"link":["udp","redirector"]})"), "de", -1); },
       R"({"cmd":"connect_remote_dev","devid":"USB/9-3","keepdev":true,"lang":"de","link":["udp","redirector"],"nid_client":"100","nid_server":"200","restore":true,"zip":"zlib"})",
       R"({"command":"ConnectDevice","compress":"bestsize","id_comp_server":"200","id_device":"USB/9-3","lang":"de","timeout":-1})"},
      {"disconnect", [](C& c) { return c.DisconnectDeviceAsync("200", "USB/9-1", "fr", -1); },
       R"({"cid":"77","cmd":"disconnect_remote_dev","lang":"fr"})",
       R"({"command":"DisconnectDevice","id_comp_server":"200","id_connection":"77","id_device":"USB/9-1","lang":"fr","timeout":-1})"},
      {"disconnect by connection id", [](C& c) { return c.DisconnectByConnIdAsync("78", "", 5000); },
       R"({"cid":"78","cmd":"disconnect_remote_dev"})",
       R"({"command":"DisconnectDevice","id_connection":"78","timeout":5000})"},
      {"change connection parameters",
       [](C& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-1", ParseJson(R"({"compress":"bestspeed"})"), -1); },
       R"({"cid":"77","cmd":"change_connection_parameters","zip":"lz4"})",
       R"({"command":"ChangeConnectionParameters","id_connection":"77","params":{"compress":"lz4"},"timeout":-1})"},
      {"change connection parameters without compress",
       [](C& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-1", Json::Value(Json::objectValue), -1); },
       R"({"cid":"77","cmd":"change_connection_parameters","zip":null})",
       R"({"command":"ChangeConnectionParameters","id_connection":"77","params":{},"timeout":-1})"},
      {"forget connection", [](C& c) { return c.ForgetConnectionAsync("200", "USB/9-1", -1); },
       R"({"cmd":"forget_connection","devid":"USB/9-1","nid_server":"200"})",
       R"({"command":"ForgetConnection","id_comp_server":"200","id_device":"USB/9-1","timeout":-1})"},
      {"invite from this computer", [](C& c) { return c.MakeInviteAsync("local", "USB/1-1", "b@example.com", "en", -1); },
       R"({"cmd":"invite_add","invite3":{"devid":"USB/1-1","nid":"100","to":"b@example.com"},"lang":"en"})",
       R"({"command":"AddInvite","email":"b@example.com","id_comp":"local","id_device":"USB/1-1","lang":"en","timeout":-1})"},
      {"delete invite", [](C& c) { return c.DeleteInviteAsync("inv-5", "", -1); },
       R"({"cmd":"invite_del","invid":"inv-5"})", R"({"command":"DelInvite","id_invite":"inv-5","timeout":-1})"},
      {"accept invite", [](C& c) { return c.AcceptInviteAsync("inv-6", "it", -1); },
       R"({"cmd":"invite_accept","invid":"inv-6","lang":"it"})",
       R"({"command":"AcceptInvite","id_invite":"inv-6","lang":"it","timeout":-1})"},
      {"send e-mail", [](C& c) { return c.SendEmailAsync("welcome", ParseJson(R"({"to":["x@example.com"],"n":2})"), -1); },
       R"({"cmd":"send_email","params":{"n":2,"to":["x@example.com"]},"template":"welcome"})",
       R"({"command":"SendEmail","params":{"n":2,"to":["x@example.com"]},"template":"welcome","timeout":-1})"},
      {"device description", [](C& c) { return c.SetDeviceDescriptionAsync("USB/1-1", "Scanner \"A\"", -1); },
       R"({"cmd":"set_dev_name","devid":"USB/1-1","nick":"Scanner \"A\""})",
       R"({"command":"SetDeviceDescription","description":"Scanner \"A\"","id_device":"USB/1-1","timeout":-1})"},
      {"lock", [](C& c) { return c.LockDeviceAsync("USB/1-1", true, -1); },
       R"({"cmd":"set_access_device","devid":"USB/1-1","st":"lok"})",
       R"({"command":"LockDevice","id_device":"USB/1-1","status":"lok","timeout":-1})"},
      {"unlock", [](C& c) { return c.LockDeviceAsync("USB/1-1", false, -1); },
       R"({"cmd":"set_access_device","devid":"USB/1-1","st":"onl"})",
       R"({"command":"LockDevice","id_device":"USB/1-1","status":"onl","timeout":-1})"},
      {"device status multi", [](C& c) { return c.SetDeviceStatusAsync("USB/1-1", "lst", "true", -1); },
       R"({"cmd":"set_access_device","devid":"USB/1-1","multi":true,"st":"lst"})",
       R"({"command":"SetDeviceStatus","id_device":"USB/1-1","multiconnect":"true","status":"lst","timeout":-1})"},
      {"device status single", [](C& c) { return c.SetDeviceStatusAsync("USB/1-1", "onl", "false", -1); },
       R"({"cmd":"set_access_device","devid":"USB/1-1","multi":false,"st":"onl"})",
       R"({"command":"SetDeviceStatus","id_device":"USB/1-1","multiconnect":"false","status":"onl","timeout":-1})"},
      {"device status without mode", [](C& c) { return c.SetDeviceStatusAsync("USB/1-1", "lok", "", -1); },
       R"({"cmd":"set_access_device","devid":"USB/1-1","st":"lok"})",
       R"({"command":"SetDeviceStatus","id_device":"USB/1-1","status":"lok","timeout":-1})"},
      // The record's "timeout" is the operation's time-out, written last.
      {"disconnect time-out", [](C& c) { return c.SetDisconnectTimeout("USB/1-1", 900, -1); },
       R"({"cmd":"set_disconnect_timeout","devid":"USB/1-1","timeout":900})",
       R"({"command":"SetDisconnectTimeout","id_device":"USB/1-1","timeout":-1})"},
      {"com port name", [](C& c) { return c.SetComportNameAsync("200", "COM/ttyS0", "COM7", -1); },
       R"({"cmd":"set_comport_name","devid":"COM/ttyS0","name":"COM7","nid":"200"})",
       R"({"command":"SetComportName","id_comp":"200","id_device":"COM/ttyS0","name":"COM7","timeout":-1})"},
      {"empty com port name", [](C& c) { return c.SetComportNameAsync("200", "COM/ttyS0", "", -1); },
       R"({"cmd":"set_comport_name","devid":"COM/ttyS0","name":"","nid":"200"})",
       R"({"command":"SetComportName","id_comp":"200","id_device":"COM/ttyS0","name":"","timeout":-1})"},
      {"computer name", [](C& c) { return c.SetComputerNameAsync("local", "Desk 2", "pt", -1); },
       R"({"cmd":"node_set_name","lang":"pt","name":"Desk 2","nid":"100"})",
       R"({"command":"SetComputerName","comp_name":"Desk 2","id_comp":"local","lang":"pt","timeout":-1})"},
      {"log out a computer", [](C& c) { return c.LogoutComputerAsync("200", "", -1); },
       R"({"cmd":"node_logout","nid":"200"})", R"({"command":"LogoutComputer","id_comp":"200","timeout":-1})"},
      {"proxy settings", [](C& c) { return c.SetProxySettingsAsync(ParseJson(R"({
           "proxy_settings":{"enabled":"true","proxy_type":"socks5","proxy_host":"p.example","proxy_port":"1080","proxy_dns":"false"},
           "proxy_auth":{"enabled":"true","proxy_user":"u","proxy_passwd":"pw"}})"), -1); },
       R"({"auth":{"enabled":true,"passwd":"pw","user":"u"},"cmd":"set_proxy_settings","settings":{"dns":false,"enabled":true,"host":"p.example","port":"1080","type":"socks5"}})",
       R"({"command":"SetProxySettings","proxy_auth":{"enabled":"true","proxy_passwd":"pw","proxy_user":"u"},"proxy_settings":{"enabled":"true","proxy_dns":"false","proxy_host":"p.example","proxy_port":"1080","proxy_type":"socks5"},"timeout":-1})"},
      {"disconnect all", [](C& c) { return c.DisconnectAll(); }, R"({"cmd":"disconnect_all"})",
       R"({"command":"DisconnectAll","timeout":0})"},
  };
}

// Each operation sends its exact message under a library tag; the daemon's
// "OK" completes the pending operation with its parameters.
TEST_F(DllControllerCommandsTest, EachOperationComposesItsMessageAndRecordsItsParameters) {
  KnowComputers();
  for (const OperationCase& c : Operations()) {
    SCOPED_TRACE(c.name);
    // The count is taken before the call, so the wait looks only at what arrives after it. Several
    // rows send the same "cmd", for example "set_access_device", and would otherwise match the
    // message of an earlier row.
    const size_t from = daemon_->ReceivedCount();
    const int id = c.call(*controller_);
    ASSERT_GT(id, 0);
    const Json::Value expected = ParseJson(c.message);
    // The command word to wait for is taken from the expected message, so a wrong word shows as a
    // missing request.
    const Json::Value sent = daemon_->WaitForRequest(expected["cmd"].asString(), from);
    ASSERT_FALSE(sent.isNull());
    // rfind with position 0 asks whether the tag begins with "gui-".
    EXPECT_EQ(ControlDaemonDouble::Word(sent, "tag").rfind("gui-", 0), 0u) << sent["tag"];
    // The comparison covers the whole message, so an extra member fails as surely as a missing
    // one.
    EXPECT_EQ(Untagged(sent), c.message);
    const Json::Value result = WaitForResult(id);
    EXPECT_EQ(result["status"], "finished") << JSON::ValueToString(result);
    // The members "command" and "timeout" were added by the controller; the operation itself
    // passes just the others.
    EXPECT_EQ(JSON::ValueToString(result["parameters"]), c.parameters);
    EXPECT_EQ(result["result"]["error"], "OK") << JSON::ValueToString(result);
  }
}

// The remote computer's report of kRemoteDevice listing these connections
// ({"id_connection", "status"}), all of this computer's.
Json::Value RemoteTreeWith(const std::vector<std::pair<std::string, std::string>>& connections) {
  // The tree describes one device of computer 200. The given connections replace its list, also
  // when there are none, in which case the list is empty and not absent.
  Json::Value tree = ParseJson(R"({"id_comp":"200","comp_name":"far","devices":[{"id_device":"USB/9-1"}]})");
  Json::Value& list = tree["devices"][0]["connect_info"];
  list = Json::Value(Json::arrayValue);
  for (const auto& [id, status] : connections) {
    Json::Value entry(Json::objectValue);
    entry["id_connection"] = id;
    // All entries name this computer as the client, so none can be passed over for belonging to
    // another one.
    entry["id_comp_client"] = kLocalId;
    entry["status"] = status;
    list.append(entry);
  }
  return tree;
}

// Quick rounds of connect and disconnect: when each disconnect is asked
// for, the daemon's report of the device still lists the previous round's
// connection. Each disconnect carries the connection its own round's
// connect was answered with, and a connection the daemon reported ended is
// never picked.
TEST_F(DllControllerCommandsTest, EachDisconnectCarriesItsOwnRoundsConnection) {
  KnowComputers();
  // Round 0 has 1028 as the previous connection and 1029 as its own; round 4, the last, has 1032
  // and 1033.
  constexpr int kFirstConnection = 1029;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string previous = std::to_string(kFirstConnection + round - 1);
    const std::string own = std::to_string(kFirstConnection + round);
    // The listing is out of date on purpose: it shows the previous round's connection alone. A
    // lookup that trusted it would disconnect 1028 in round 0 instead of 1029.
    model_->SetRemoteTree(RemoteTreeWith({{previous, "done"}}));
    Json::Value answer(Json::objectValue);
    // The connect answer is the one place where the round's own id appears.
    answer["cid"] = own;
    answers_.Set(answer, "OK");
    const int connect = controller_->ConnectDeviceAsync(kRemoteId, kRemoteDevice, Json::Value(), "", -1);
    ASSERT_GT(connect, 0);
    // The disconnect may be asked for only after this answer was handled, as the id it needs comes
    // with it.
    ASSERT_EQ(WaitForResult(connect)["result"]["error"], "OK");
    const size_t from = daemon_->ReceivedCount();
    const int disconnect = controller_->DisconnectDeviceAsync(kRemoteId, kRemoteDevice, "", -1);
    ASSERT_GT(disconnect, 0);
    const Json::Value sent = daemon_->WaitForRequest("disconnect_remote_dev", from);
    ASSERT_FALSE(sent.isNull());
    // In round 0 this expects 1029, although the model's tree still lists 1028.
    EXPECT_EQ(sent["cid"], own) << JSON::ValueToString(sent);
    // Waits for the end of the round, so its answer cannot mix with the next round's.
    EXPECT_EQ(WaitForResult(disconnect)["result"]["error"], "OK");
  }

  // Without a connect answer of this process: connections the daemon
  // reported ended (the last round's, by a notification as a connection of
  // this computer ends; others by their listed status) are passed over.
  const std::string last = std::to_string(kFirstConnection + kRounds - 1);
  // With five rounds from 1029 the last id is 1033. Both it and 4000, which no connect answer ever
  // named, are reported as deleted.
  for (const std::string& ended : {last, std::string("4000")}) {
    const size_t answered_from = daemon_->ReceivedCount();
    const std::string tag = "daemon-" + ended;
    Json::Value status = ParseJson(R"({"cmd":"connection_status","id_comp":"200","id_device":"USB/9-1",
        "status":"deleted","auto_connect":false})");
    // A tag of its own for each notification, so that the wait below finds the answer to this one.
    status["tag"] = tag;
    status["id_connection"] = ended;
    ASSERT_TRUE(daemon_->Push(status));
    // The controller's answer shows that it has received the notification; the rows below depend
    // on it.
    ASSERT_FALSE(daemon_->WaitForAnswer(tag, answered_from).isNull());
  }
  // An empty picked means that no connection may be chosen. In the last row 1033 and 4000 were
  // ended by notifications and 3000 by its listed status, which leaves 4001, though it stands last
  // and has the same listed status as two of the ended ones.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> listed;
    const char* picked;
  } rows[] = {
      {"only the last round's", {{last, "done"}}, ""},
      {"reported aborted by its status", {{"3000", "aborted"}}, ""},
      {"reported aborted by a notification", {{"4000", "done"}}, ""},
      {"a live one after the ended ones", {{last, "done"}, {"3000", "aborted"}, {"4000", "done"}, {"4001", "done"}},
       "4001"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model_->SetRemoteTree(RemoteTreeWith(row.listed));
    // The model is asked directly first, so a failure tells whether the choice or the sending went
    // wrong.
    EXPECT_EQ(model_->GetConnectionIdByDevice(kRemoteId, kRemoteDevice), row.picked);
    const size_t from = daemon_->ReceivedCount();
    const int id = controller_->DisconnectDeviceAsync(kRemoteId, kRemoteDevice, "", -1);
    // With nothing to choose the operation is refused, and there is no message to wait for.
    if (*row.picked == '\0') {
      EXPECT_EQ(id, 0);
      continue;
    }
    ASSERT_GT(id, 0);
    const Json::Value sent = daemon_->WaitForRequest("disconnect_remote_dev", from);
    EXPECT_EQ(sent["cid"], row.picked) << JSON::ValueToString(sent);
    // Lets the operation finish before the next row replaces the tree.
    WaitForResult(id);
  }
}

// A daemon that goes while commands wait (their own time-outs minutes
// away): each ends as timed out once the pipe they were sent on drops, not
// when a new pipe is made, which no daemon is there for, and its result
// says the local service went away.
TEST_F(DllControllerCommandsTest, WaitingCommandsEndWhenTheirPipeDrops) {
  KnowComputers();
  // Without answers both commands stay pending until the pipe is gone.
  answers_.Silence();
  const size_t from = daemon_->ReceivedCount();
  const int connect = controller_->ConnectDeviceAsync(kRemoteId, "USB/9-3", Json::Value(), "", -1);
  const int disconnect = controller_->DisconnectDeviceAsync(kRemoteId, kRemoteDevice, "", -1);
  ASSERT_GT(connect, 0);
  ASSERT_GT(disconnect, 0);
  // Both requests must have arrived before the daemon stops. A command not yet sent could fail in
  // the sending, which is a different path from losing the pipe while waiting.
  ASSERT_FALSE(daemon_->WaitForRequest("connect_remote_dev", from).isNull());
  ASSERT_FALSE(daemon_->WaitForRequest("disconnect_remote_dev", from).isNull());
  daemon_->Stop();
  for (const int id : {connect, disconnect}) {
    const Json::Value result = WaitForResult(id);
    // The status is the same as for a command that ran out of time; the "service_gone" word in the
    // result is what tells the two apart.
    EXPECT_EQ(result["status"], "timeout") << JSON::ValueToString(result);
    EXPECT_EQ(JSON::ValueToString(result["result"]), R"({"error":"service_gone"})");
  }
  EXPECT_TRUE(log_->WaitFor("pipe failed"));
}

// An operation whose daemon stays silent ends as "timeout" when its own
// time-out passes (disconnect_all arms none: a pipe reset ends it).
TEST_F(DllControllerCommandsTest, SilentDaemonTimesEachOperationOut) {
  KnowComputers();
  answers_.Silence();
  // Each call passes 1 as its time-out. The ids and connections come from KnowComputers, so the
  // calls that look something up get as far as sending.
  const std::vector<std::pair<const char*, std::function<int(CDllController&)>>> calls = {
      {"connect", [](CDllController& c) { return c.ConnectDeviceAsync("200", "USB/9-3", Json::Value(), "", 1); }},
      {"disconnect", [](CDllController& c) { return c.DisconnectDeviceAsync("200", "USB/9-1", "", 1); }},
      {"by id", [](CDllController& c) { return c.DisconnectByConnIdAsync("77", "", 1); }},
      {"parameters", [](CDllController& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-1", Json::Value(), 1); }},
      {"forget", [](CDllController& c) { return c.ForgetConnectionAsync("200", "USB/9-1", 1); }},
      {"invite", [](CDllController& c) { return c.MakeInviteAsync("100", "USB/1-1", "b@example.com", "", 1); }},
      {"delete invite", [](CDllController& c) { return c.DeleteInviteAsync("i", "", 1); }},
      {"accept invite", [](CDllController& c) { return c.AcceptInviteAsync("i", "", 1); }},
      {"e-mail", [](CDllController& c) { return c.SendEmailAsync("t", Json::Value(), 1); }},
      {"description", [](CDllController& c) { return c.SetDeviceDescriptionAsync("USB/1-1", "d", 1); }},
      {"lock", [](CDllController& c) { return c.LockDeviceAsync("USB/1-1", true, 1); }},
      {"status", [](CDllController& c) { return c.SetDeviceStatusAsync("USB/1-1", "onl", "", 1); }},
      {"disconnect time-out", [](CDllController& c) { return c.SetDisconnectTimeout("USB/1-1", 5, 1); }},
      {"com port", [](CDllController& c) { return c.SetComportNameAsync("200", "COM/1", "COM1", 1); }},
      {"computer name", [](CDllController& c) { return c.SetComputerNameAsync("200", "n", "", 1); }},
      {"logout", [](CDllController& c) { return c.LogoutComputerAsync("200", "", 1); }},
      {"proxy", [](CDllController& c) { return c.SetProxySettingsAsync(Json::Value(Json::objectValue), 1); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const int id = call(*controller_);
    // A positive id proves that the operation was started, so the time-out below is that of a
    // pending command and not a refusal.
    ASSERT_GT(id, 0);
    const Json::Value result = WaitForResult(id);
    EXPECT_EQ(result["status"], "timeout") << JSON::ValueToString(result);
    // An empty result marks a plain time-out; the loss of the pipe would have put "service_gone"
    // here.
    EXPECT_EQ(JSON::ValueToString(result["result"]), "{}");
  }
  // Nothing arms a time-out for "disconnect_all"; a pipe reset ends it.
  const size_t from = daemon_->ReceivedCount();
  const int all = controller_->DisconnectAll();
  ASSERT_GT(all, 0);
  // The request has to be on the daemon's side before the connection is cut, so that the command
  // is waiting when the pipe goes.
  ASSERT_FALSE(daemon_->WaitForRequest("disconnect_all", from).isNull());
  // Read before the cut. If it were read afterwards, a quick reconnect could already be counted
  // and the wait below would ask for one connection too many.
  const size_t accepted = daemon_->Accepted();
  daemon_->DropClients();
  // The daemon itself keeps running, so the controller comes back, unlike in the test that stops
  // it.
  ASSERT_TRUE(daemon_->WaitAccepted(accepted + 1));
  const Json::Value result = WaitForResult(all);
  EXPECT_EQ(result["status"], "timeout") << JSON::ValueToString(result);
}

// The daemon's answer in the library's outward layout; members of the
// wrong type are not taken for what they name.
TEST_F(DllControllerCommandsTest, AnswersBecomeTheOperationsResult) {
  KnowComputers();
  struct Case {
    const char* name;
    const char* members;
    // The daemon's own error word, passed on unchanged as "error".
    const char* err;
    const char* result;
  };
  // Forgetting a connection serves as the carrier for all rows. The third row shows the renaming:
  // "cid" becomes "id_connection", "invid" becomes "id_invite" and "nid" becomes "id_comp", while
  // "name" and "errmsg" keep their names. "command" holds the daemon's word, not the operation's.
  const Case cases[] = {
      {"ok", "{}", "OK", R"({"command":"forget_connection","error":"OK"})"},
      {"error word", "{}", "bad_parameter", R"({"command":"forget_connection","error":"bad_parameter"})"},
      {"members", R"({"cid":"9","invid":"i","nid":"5","name":"n","errmsg":"why"})", "offline",
       R"({"command":"forget_connection","errmsg":"why","error":"offline","id_comp":"5","id_connection":"9","id_invite":"i","name":"n"})"},
      {"unknown members dropped", R"({"secret":"x","extra":[1]})", "OK",
       R"({"command":"forget_connection","error":"OK"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.Set(ParseJson(c.members), c.err);
    const int id = controller_->ForgetConnectionAsync("200", "USB/9-1", -1);
    ASSERT_GT(id, 0);
    Json::Value result = WaitForResult(id);
    // An error word still finishes the operation: "timeout" is kept for commands that got no
    // answer.
    EXPECT_EQ(result["status"], "finished");
    // The tag changes with each command, so it is taken out before the texts are compared.
    result["result"].removeMember("tag");
    EXPECT_EQ(JSON::ValueToString(result["result"]), c.result);
  }
}

// Refusals return 0, send nothing and record nothing.
TEST_F(DllControllerCommandsTest, RefusedOperationsSendNothing) {
  struct Case {
    const char* name;
    // False leaves the model empty, which the rows about an unknown local id need.
    bool know_computers;
    std::function<int(CDllController&)> call;
    const char* line;  // the error line, when the refusal has one
  };
  // The rows cover several ways to refuse: an id that cannot be resolved, a device without a
  // connection, a connection of another computer, parameters of the wrong kind, and words outside
  // the allowed ones. Capitals are refused because the words are compared exactly.
  const Case cases[] = {
      {"invite from this computer before its id is known", false,
       [](CDllController& c) { return c.MakeInviteAsync("local", "USB/1-1", "b@example.com", "", -1); }, nullptr},
      {"rename this computer before its id is known", false,
       [](CDllController& c) { return c.SetComputerNameAsync("local", "n", "", -1); }, nullptr},
      {"log out this computer before its id is known", false,
       [](CDllController& c) { return c.LogoutComputerAsync("local", "", -1); }, nullptr},
      {"invite without a computer", true,
       [](CDllController& c) { return c.MakeInviteAsync("", "USB/1-1", "b@example.com", "", -1); }, nullptr},
      {"disconnect without a connection", true,
       [](CDllController& c) { return c.DisconnectDeviceAsync("200", "USB/9-9", "", -1); }, nullptr},
      {"disconnect of an unknown computer", true,
       [](CDllController& c) { return c.DisconnectDeviceAsync("999", "USB/9-1", "", -1); }, nullptr},
      {"parameters of a connection without one", true,
       [](CDllController& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-9", Json::Value(), -1); }, nullptr},
      {"parameters of another computer's connection", true,
       [](CDllController& c) { return c.ChangeConnectionParametersAsync("200", kForeignDevice, Json::Value(), -1); },
       nullptr},
      {"parameters that are an array", true,
       [](CDllController& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-1", ParseJson("[1]"), -1); },
       "connection parameters are not an object: [1]"},
      {"parameters that are a text", true,
       [](CDllController& c) { return c.ChangeConnectionParametersAsync("200", "USB/9-1", Json::Value("lz4"), -1); },
       "connection parameters are not an object"},
      {"unknown device status", true,
       [](CDllController& c) { return c.SetDeviceStatusAsync("USB/1-1", "off", "", -1); },
       "invalid status value 'off'"},
      {"status word in capitals", true,
       [](CDllController& c) { return c.SetDeviceStatusAsync("USB/1-1", "ONL", "", -1); },
       "invalid status value 'ONL'"},
      {"unknown multi-connection mode", true,
       [](CDllController& c) { return c.SetDeviceStatusAsync("USB/1-1", "onl", "yes", -1); },
       "invalid multiconnect mode value: yes"},
      {"mode in capitals", true,
       [](CDllController& c) { return c.SetDeviceStatusAsync("USB/1-1", "onl", "TRUE", -1); },
       "invalid multiconnect mode value: TRUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since the check below expects exactly one matching line.
    LogCapture::ClearAll();
    // Undoes KnowComputers of the row before, so a row's model depends on its own flag and not on
    // its place in the table.
    model_->ForgetAll();
    if (c.know_computers) KnowComputers();
    const size_t from = daemon_->ReceivedCount();
    EXPECT_EQ(c.call(*controller_), 0);
    if (c.line != nullptr) {
      const std::vector<LogCapture::Line> lines = log_->Find(c.line);
      ASSERT_EQ(lines.size(), 1u);
      // The level is chosen by the row's name: rows with "parameters" in it are logged as
      // information, the others that have a line as errors. Renaming a row can therefore change
      // what is checked.
      if (std::string(c.name).find("parameters") == std::string::npos) {
        EXPECT_EQ(lines[0].level, Core::Logging::kError);
      }
    }
    // A later command is the next message the daemon gets.
    const int probe = controller_->DeleteInviteAsync("probe", "", -1);
    ASSERT_GT(probe, 0);
    // Finds the first message after the count that is not an answer. Had the refused operation
    // sent anything, that message would stand before the probe's "invite_del" and be found in its
    // place.
    const Json::Value next = daemon_->WaitFor([](const Json::Value& m) { return !m.isMember("err"); }, from);
    EXPECT_EQ(ControlDaemonDouble::Word(next, "cmd"), "invite_del") << JSON::ValueToString(next);
    // The refused operation left no record: the only result is the probe's.
    EXPECT_EQ(WaitForResult(probe)["status"], "finished");
  }
}

// Without a pipe every operation returns 0.
TEST_F(DllControllerCommandsTest, NoPipeNoOperation) {
  // The ids are known, so the zeros below cannot come from a local id that is missing.
  KnowComputers();
  daemon_->Stop();
  // The controller notices the loss some time after the daemon stops. Until then a call could
  // still get a pipe and return an id.
  ASSERT_TRUE(Eventually([&] { return controller_->GetPipe() == nullptr; }));
  EXPECT_EQ(controller_->ForgetConnectionAsync("200", "USB/9-1", -1), 0);
  EXPECT_EQ(controller_->DisconnectAll(), 0);
  // Returns 0 although "local" could be resolved: the pipe is tested before the name.
  EXPECT_EQ(controller_->SetComputerNameAsync("local", "n", "", -1), 0);
  EXPECT_EQ(controller_->ConnectDeviceAsync("200", "USB/9-3", Json::Value(), "", -1), 0);
}

// The connect parameters: the caller's members, else the settings file's
// defaults (aliases converted); serial ports go uncompressed.
TEST_F(DllControllerCommandsTest, ConnectTakesItsDefaultsFromTheSettingsFile) {
  // Needed for "nid_client", which is this computer's id from the model.
  KnowComputers();
  struct Case {
    const char* name;
    const char* defaults;  // written to the settings file; null: the built-in ones
    const char* device;
    const char* parameters;  // null: no JSON value
    // The whole rest of the message, so a member that should be absent, such as "restore" for an
    // empty reconnect, is checked as well.
    const char* members;     // the members of the message after "devid", "nid_client" and "nid_server"
    const char* compress;    // the pending operation's "compress"
  };
  // A few rows in numbers and words: with no file and no parameters, "bestspeed" is recorded and
  // "lz4" sent. An empty "compress" is recorded as empty and still sent as "lz4", and the unknown
  // "brotli" passes through unchanged. The text "yes" for reconnect gives "restore":false, while
  // an empty text gives no "restore". A "link" that is a text does not get into the message.
  const Case cases[] = {
      {"built-in defaults", nullptr, "USB/1", nullptr, R"({"restore":true,"zip":"lz4"})", "bestspeed"},
      {"file: best size, no reconnect", R"({"compress":"bestsize","reconnect":"false"})", "USB/1", "{}",
       R"({"restore":false,"zip":"zlib"})", "bestsize"},
      {"file: a daemon word", R"({"compress":"no"})", "USB/1", "{}", R"({"restore":true,"zip":"no"})", "no"},
      {"file: empty reconnect", R"({"reconnect":""})", "USB/1", "{}", R"({"zip":"lz4"})", "bestspeed"},
      {"serial port", R"({"compress":"bestsize"})", "COM/ttyS0", "{}", R"({"restore":true,"zip":"no"})", "no"},
      {"serial port with compress", nullptr, "COM/ttyS0", R"({"compress":"bestsize"})",
       R"({"restore":true,"zip":"zlib"})", "bestsize"},
      {"not an object", R"({"compress":"bestsize"})", "USB/1", "[1,2]", R"({"restore":true,"zip":"zlib"})",
       "bestsize"},
      {"empty compress", nullptr, "USB/1", R"({"compress":""})", R"({"restore":true,"zip":"lz4"})", ""},
      {"unknown compress word passes", nullptr, "USB/1", R"({"compress":"brotli"})",
       R"({"restore":true,"zip":"brotli"})", "brotli"},
      {"reconnect false", nullptr, "USB/1", R"({"reconnect":"false"})", R"({"restore":false,"zip":"lz4"})",
       "bestspeed"},
      {"reconnect other text", nullptr, "USB/1", R"({"reconnect":"yes"})", R"({"restore":false,"zip":"lz4"})",
       "bestspeed"},
      {"empty reconnect", nullptr, "USB/1", R"({"reconnect":""})", R"({"zip":"lz4"})", "bestspeed"},
      {"reconnect as boolean", R"({"reconnect":"false"})", "USB/1", R"({"reconnect":true})",
       R"({"restore":true,"zip":"lz4"})", "bestspeed"},
      {"keepdev", nullptr, "USB/1", R"({"keepdev":true})", R"({"keepdev":true,"restore":true,"zip":"lz4"})",
       "bestspeed"},
      {"keepdev as text", nullptr, "USB/1", R"({"keepdev":"true"})", R"({"restore":true,"zip":"lz4"})", "bestspeed"},
      {"keepdev false", nullptr, "USB/1", R"({"keepdev":false})", R"({"restore":true,"zip":"lz4"})", "bestspeed"},
      {"link array", nullptr, "USB/1", R"({"link":["udp"]})", R"({"link":["udp"],"restore":true,"zip":"lz4"})",
       "bestspeed"},
      {"link text", nullptr, "USB/1", R"({"link":"udp"})", R"({"restore":true,"zip":"lz4"})", "bestspeed"},
  };
  const std::string path = CDllModel::GetDllSettingsPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each row, so the defaults of the row before do not carry over and a null really
    // means the built-in ones.
    std::filesystem::remove(path);
    if (c.defaults != nullptr) {
      ASSERT_TRUE(CDllModel::SetDefaultConnectParameters(c.defaults));
    }
    const size_t from = daemon_->ReceivedCount();
    // A null pointer gives a JSON null, which is not the same value as "{}"; both must lead to the
    // defaults.
    const Json::Value parameters = c.parameters != nullptr ? ParseJson(c.parameters) : Json::Value();
    const int id = controller_->ConnectDeviceAsync("200", c.device, parameters, "", -1);
    ASSERT_GT(id, 0);
    Json::Value sent = daemon_->WaitForRequest("connect_remote_dev", from);
    ASSERT_FALSE(sent.isNull());
    EXPECT_EQ(sent["devid"], c.device);
    EXPECT_EQ(sent["nid_client"], "100");
    EXPECT_EQ(sent["nid_server"], "200");
    // These were checked above or vary. What is left is compared in full.
    for (const char* key : {"cmd", "tag", "devid", "nid_client", "nid_server"}) sent.removeMember(key);
    EXPECT_EQ(JSON::ValueToString(sent), c.members);
    // The record shows the word before conversion: "bestsize" here where the message has "zlib".
    EXPECT_EQ(WaitForResult(id)["parameters"]["compress"], c.compress);
  }
}

// "OK" renames the computer in the model (the answer's name, else the name
// sent); another word, or "ok" in lower case, leaves it.
TEST_F(DllControllerCommandsTest, ComputerNameAnswerRenamesTheComputer) {
  KnowComputers();
  struct Case {
    const char* name;
    const char* node;
    const char* members;
    const char* err;
    const char* expected;  // the computer's name afterwards
    const char* computer;  // whose name is checked
  };
  // An answer's name wins only if it is a text that is not empty; otherwise the name sent, "far
  // 2", is taken. The "ok" row shows that the word is compared exactly. The last row asks for
  // "local" and checks computer 100.
  const Case cases[] = {
      {"answer without a name", "200", "{}", "OK", "far 2", "200"},
      {"answer with a name", "200", R"({"name":"Far [2]"})", "OK", "Far [2]", "200"},
      {"answer with an empty name", "200", R"({"name":""})", "OK", "far 2", "200"},
      {"name of the wrong type", "200", R"({"name":{"x":1}})", "OK", "far 2", "200"},
      {"refused", "200", R"({"name":"x"})", "bad_parameter", "far", "200"},
      {"ok in lower case", "200", "{}", "ok", "far", "200"},
      {"this computer", "local", "{}", "OK", "far 2", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names from the row before must go, or a row that expects no change would find the
    // earlier new name.
    model_->ForgetAll();
    KnowComputers();
    answers_.Set(ParseJson(c.members), c.err);
    const int id = controller_->SetComputerNameAsync(c.node, "far 2", "", -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(WaitForResult(id)["status"], "finished");
    // The result alone is not enough to wait for, as the rename comes after it in the same task.
    WaitForEarlierAnswersHandled();
    const Json::Value tree = model_->GetNodeTreeAsJsonValue(c.computer);
    // In the table "far" stands for the old name, whichever computer is checked: for computer 100
    // that would be "desk".
    const std::string before = std::string(c.computer) == "100" ? "desk" : "far";
    const std::string expected = std::string(c.expected) == "far" ? before : c.expected;
    EXPECT_EQ(tree["comp_name"], expected) << JSON::ValueToString(tree);
  }
}

// "OK" to a new description fetches the local device list again; "ok" in
// lower case completes the operation and fetches nothing.
TEST_F(DllControllerCommandsTest, DeviceDescriptionAnswerRefreshesTheLocalList) {
  KnowComputers();
  for (const char* err : {"OK", "ok", "bad_parameter"}) {
    SCOPED_TRACE(err);
    answers_.Set(Json::Value(Json::objectValue), err);
    // The list requests made while the fixture was connecting lie before this count and are left
    // out.
    const size_t from = daemon_->ReceivedCount();
    const int id = controller_->SetDeviceDescriptionAsync("USB/1-1", "Printer", -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(WaitForResult(id)["status"], "finished");
    // A marker sent once the answer's task ended follows the refresh, if
    // any, on the wire.
    WaitForEarlierAnswersHandled();
    // Taken after the first marker, so the search for "invite_del" below stops at the second
    // marker and not at the first.
    const size_t marker_from = daemon_->ReceivedCount();
    ASSERT_GT(controller_->DeleteInviteAsync("marker", "", -1), 0);
    ASSERT_FALSE(daemon_->WaitForRequest("invite_del", marker_from).isNull());
    size_t lists = 0;
    const std::vector<Json::Value> received = daemon_->Received();
    // Counts the list requests between the call and the second marker. The comparison yields 0 or
    // 1 and is added to the count. The marker has arrived already, so the loop ends at it and a
    // later request cannot change the outcome.
    for (size_t i = from; i < received.size(); ++i) {
      if (i >= marker_from && ControlDaemonDouble::Word(received[i], "cmd") == "invite_del") break;
      lists += ControlDaemonDouble::Word(received[i], "cmd") == "get_local_list_dev";
    }
    // Exactly one for "OK": a second fetch would be a failure too.
    EXPECT_EQ(lists, std::string(err) == "OK" ? 1u : 0u);
  }
}

// This computer logged out with "OK" (named by its node id) empties the
// model; another computer, or another answer, leaves it. The proxy settings
// a successful "set_proxy_settings" sent become the controller's.
TEST_F(DllControllerCommandsTest, SuccessfulLogoutAndProxySettingsUpdateTheLibrary) {
  struct Case {
    const char* node;
    const char* err;
    bool forgotten;
  };
  // Only the last row empties the model. It differs from the first in the answer, from the second
  // in the computer, and from the third in how the same computer is named.
  const Case cases[] = {
      {"100", "offline", false},
      {"200", "OK", false},
      // The caller's word, not the resolved id, names what leaves the model.
      {"local", "OK", false},
      {"100", "OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.err);
    // Repeated for each row so that both the local id and the remote tree are present before the
    // logout.
    KnowComputers();
    answers_.Set(Json::Value(Json::objectValue), c.err);
    const int id = controller_->LogoutComputerAsync(c.node, "", -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(WaitForResult(id)["result"]["error"], c.err);
    // Two checks because logging out this computer must remove its own id and also what was known
    // of the others.
    EXPECT_EQ(model_->GetLocalNodeId().empty(), c.forgotten);
    EXPECT_EQ(model_->GetNodeTreeAsJsonValue(kRemoteId).empty(), c.forgotten);
  }

  answers_.Set(Json::Value(Json::objectValue), "OK");
  // The host name is one that appears nowhere else in these tests, so finding it below shows that
  // it came from this call.
  const Json::Value settings = ParseJson(R"({"proxy_settings":{"enabled":"true","proxy_type":"http",
      "proxy_host":"new.example","proxy_port":"8080","proxy_dns":"true"},
      "proxy_auth":{"enabled":"false","proxy_user":"","proxy_passwd":""}})");
  const int id = controller_->SetProxySettingsAsync(settings, -1);
  WaitForResult(id);
  Json::Value now;
  // Asks the controller and not the daemon double's record, as the point is that the controller
  // took over what it had sent.
  ASSERT_TRUE(controller_->GetProxySettingsSync(now, 1));
  EXPECT_EQ(now["proxy_settings"]["proxy_host"], "new.example") << JSON::ValueToString(now);
}

// Passwords, tokens and keys the caller passes never reach the log, though
// the operations log their parameters.
TEST_F(DllControllerCommandsTest, SecretsAreMaskedInTheLog) {
  KnowComputers();
  // The daemon's answer carries a secret as well, so lines about received messages are tested
  // along with those about sent ones.
  answers_.Set(ParseJson(R"({"token":"answer-token-4711"})"), "OK");
  const char* secrets[] = {"proxy-password-4711", "mail-token-4711", "mail-key-4711", "answer-token-4711"};
  int id = controller_->SetProxySettingsAsync(
      ParseJson(R"({"proxy_auth":{"enabled":"true","proxy_user":"u","proxy_passwd":"proxy-password-4711"}})"), -1);
  ASSERT_GT(id, 0);
  WaitForResult(id);
  // The secrets sit one level down and one key is written with a capital, so masking must reach
  // nested members and must not depend on case.
  id = controller_->SendEmailAsync("t", ParseJson(R"({"user":{"token":"mail-token-4711","Key":"mail-key-4711"}})"), -1);
  ASSERT_GT(id, 0);
  WaitForResult(id);
  // Makes sure that the lines with the parameters were written at all. Without them the search
  // below would pass on a log that shows nothing.
  EXPECT_FALSE(log_->Find("SetProxySettings started as").empty());
  EXPECT_FALSE(log_->Find("SendEmail started as").empty());
  for (const LogCapture::Line& line : log_->Lines()) {
    // The daemon double's own channel ("Control") is not the library.
    if (line.name.size() >= 8 && line.name.compare(line.name.size() - 8, 8, ":Control") == 0) continue;
    // Each secret is looked for in each remaining line, whichever operation wrote it.
    for (const char* secret : secrets) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace nexalis::control
