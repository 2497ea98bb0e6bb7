// The command manager with the controller and the model as the library
// wires them, on a test clock: the daemon's messages are handed to it as
// the library's loop would, and what it sends is recorded on a channel
// double.
#include "control/CommandManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Json.h"
#include "tests/support/RecordingConnection.h"

namespace nexalis::control {
namespace {

using Testing::ManualTimer;
using Testing::ParseJson;
using Testing::RecordingConnection;

// The manager's clock reads this value through Harness::second, so time only passes for the
// once-per-second throttle when a test assigns a new second.
constexpr int64_t kSecond = 1700000000;  // the test clock's calendar second

// A request of the test's own: counts its answers and time-outs.
class ProbeCommand : public CCommandWithManager {
 public:
  // default_ms comes back from GetDefaultTimeoutMs, which counts only when SendCommand is given a
  // negative time-out; 0 here means the class has no default.
  ProbeCommand(CCommandManager* manager, int default_ms) : CCommandWithManager(manager), default_ms_(default_ms) {}
  // The tag must be copied into the message: Harness::Send reads it back from the recorded text,
  // and the tests build their answers with it.
  Json::Value ComposeCommand(const std::string& tag) override {
    Json::Value message(Json::objectValue);
    message["cmd"] = "probe";
    message["tag"] = tag;
    return message;
  }
  void OnAnswer(const JSON::Connection::Ptr&, const Json::Value&) override { ++answers; }
  int GetDefaultTimeoutMs() override { return default_ms_; }
  // Counts more than expired timers: ClearAllWaitingCommands with its default reason ends a
  // waiting command through this call too.
  void OnTimeout() override { ++timeouts; }

  int answers = 0;
  int timeouts = 0;

 private:
  int default_ms_;
};

// A controller that is not started (no pipe, no loop running), its model,
// and a manager whose time-outs and deferred fetch run on a test clock.
struct Harness {
  // The timer, the clock value and the pipe have member initializers, so they exist before this
  // body uses them. The options are complete before the controller is created, and the controller
  // comes before the manager, which keeps a bare pointer to it.
  Harness() {
    CDllController::Options options;
    options.scheduler = timer;
    // The lambda holds this harness's address and reads the value at each call, so a later
    // assignment to second takes effect at once. The harness must therefore stay where it was
    // built; its atomic member already rules out copying.
    options.clock = [this] { return second.load(); };
    controller = CDllController::Create(options);
    model = CDllModel::Create();
    controller->SetModel(model);
    controller->EnableEventsQueue(true);
    manager = CCommandManager::Create(controller.get());
  }
  // The manager is released first because the controller has to outlive it. The controller follows
  // while second, which its clock lambda reads, is still alive.
  ~Harness() {
    manager.reset();
    controller.reset();
  }

  // One message from the daemon, handled as on the library's loop.
  void Receive(const std::string& text) { manager->ParseInThread(pipe, text); }

  // Sends a probe and optionally reports the tag the manager gave it. The returned pointer shares
  // ownership, so the counters stay readable after the manager has dropped the command from its
  // waiting map.
  std::shared_ptr<ProbeCommand> Send(int timeout, int default_ms, std::string* tag = nullptr) {
    auto command = std::make_shared<ProbeCommand>(manager.get(), default_ms);
    manager->SendCommand(pipe, command, timeout);
    // The tag is made inside SendCommand, so the last recorded message is where the test learns
    // it. This relies on the probe being the latest thing sent.
    if (tag != nullptr) *tag = pipe->Sent().back()["tag"].asString();
    return command;
  }

  // The queued events of that name.
  std::vector<Json::Value> Events(const std::string& name) {
    std::vector<Json::Value> found;
    const std::string text = controller->GetEvents(-1);
    // An empty text is not a JSON document, so it is taken as "no events" before parsing.
    if (text.empty()) return found;
    for (const Json::Value& event : ParseJson(text)) {
      if (event["event"].asString() == name) found.push_back(event);
    }
    return found;
  }

  // The same timer object goes into the controller's options, so Advance drives both command
  // time-outs and the deferred local-list fetch.
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  // Independent of the timer: advancing the timer by 2000 ms leaves this second unchanged. A test
  // of the throttle has to move both.
  std::atomic<int64_t> second{kSecond};
  // Records requests and "OK" answers in one list, so tests tell them apart by command word or by
  // the presence of "err".
  std::shared_ptr<RecordingConnection> pipe = std::make_shared<RecordingConnection>();
  CDllController::Ptr controller;
  CDllModel::Ptr model;
  CCommandManager::Ptr manager;
};

class CommandManagerTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so waiting commands, the node id and
  // the throttle start fresh; the tag counter does not, as it belongs to the process.
  Harness h_;
};

// Before "node_info" the node id is empty, which leaves two dashes in a row, as in
// "gui--1700000000-0"; afterwards the same tag start reads "gui-4711-1700000000-".
TEST_F(CommandManagerTest, TagsCarryTheNodeIdOnceNodeInfoNamedIt) {
  std::string before;
  h_.Send(0, 0, &before);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(before, parts, std::regex("gui--([0-9]+)-([0-9]+)"))) << before;
  // Copied out because parts is matched again below, and a match result only points into the
  // string it was made from.
  const std::string launch = parts[1];
  const uint64_t first = std::stoull(parts[2]);

  h_.Receive(R"({"cmd": "node_info", "tag": "daemon-1", "nid": "4711", "name": "box"})");
  std::string after;
  h_.Send(0, 0, &after);
  ASSERT_TRUE(std::regex_match(after, parts, std::regex("gui-4711-([0-9]+)-([0-9]+)"))) << after;
  EXPECT_EQ(parts[1], launch);
  // Greater, not exactly one more: handling "node_info" also sends a local-list request, which
  // takes a tag from the same counter.
  EXPECT_GT(std::stoull(parts[2]), first);

  // Every manager of the process draws from the one counter.
  Harness other;
  std::string elsewhere;
  other.Send(0, 0, &elsewhere);
  EXPECT_NE(elsewhere, before);
  EXPECT_NE(elsewhere, after);
  // The counter is whatever follows the last dash, so this works with an empty node id as well.
  // parts still refers to the tag in after, the latest one from the first manager.
  EXPECT_GT(std::stoull(elsewhere.substr(elsewhere.rfind('-') + 1)), std::stoull(parts[2]));
}

// Walks the three meanings of the time-out argument, and checks the armed ones to the millisecond.
TEST_F(CommandManagerTest, TimeOutArgumentSelectsDefaultNoneOrItsOwn) {
  struct Case {
    const char* name;
    int timeout;     // SendCommand's argument
    int default_ms;  // the class's
    int64_t fires;   // ms until OnTimeout; 0: never armed
  };
  const Case cases[] = {
      {"negative takes the class default", -1, 700, 700},
      {"negative with no class default arms nothing", -1, 0, 0},
      {"zero arms nothing", 0, 700, 0},
      {"positive is taken as given", 250, 700, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps a command left waiting by one case, and the time already
    // advanced, out of the next.
    Harness h;
    std::string tag;
    auto command = h.Send(c.timeout, c.default_ms, &tag);
    EXPECT_EQ(command->GetTimeout().IsArmed(), c.fires > 0);
    if (c.fires > 0) {
      // Stops one millisecond short. With a default of 700, nothing may have fired at 699 and the
      // command still waits; the single step below reaches 700 and ends it.
      h.timer->Advance(c.fires - 1);
      EXPECT_EQ(command->timeouts, 0);
      EXPECT_TRUE(h.manager->IsWaiting(tag));
      h.timer->Advance(1);
      EXPECT_EQ(command->timeouts, 1);
      EXPECT_FALSE(h.manager->IsWaiting(tag));
    } else {
      // A full day, 86,400,000 ms, stands for "never". Without a time-out the command stays
      // registered until an answer or a clearing of the waiting commands.
      h.timer->Advance(24 * 3600 * 1000);
      EXPECT_EQ(command->timeouts, 0);
      EXPECT_TRUE(h.manager->IsWaiting(tag));
    }
  }
}

TEST_F(CommandManagerTest, AnswerEndsTheWaitAndOneAfterTheTimeOutIsIgnored) {
  std::string answered_tag;
  auto answered = h_.Send(-1, 100, &answered_tag);
  // The first raw string ends with the tag's opening quote and the second begins with its closing
  // quote. The "err" member is what makes this an answer and not a notification.
  h_.Receive(R"({"cmd": "probe", "tag": ")" + answered_tag + R"(", "err": "OK"})");
  EXPECT_EQ(answered->answers, 1);
  EXPECT_FALSE(answered->GetTimeout().IsArmed());
  // Reaches the moment the time-out would have fired, which shows that the answer disarmed it and
  // did not merely remove the command from the map.
  h_.timer->Advance(100);
  EXPECT_EQ(answered->timeouts, 0);

  std::string late_tag;
  auto late = h_.Send(-1, 100, &late_tag);
  h_.timer->Advance(100);
  EXPECT_EQ(late->timeouts, 1);
  // Drops the recorded request, so the emptiness check below concerns only the reaction to the
  // late answer.
  h_.pipe->Clear();
  h_.Receive(R"({"cmd": "probe", "tag": ")" + late_tag + R"(", "err": "OK"})");
  EXPECT_EQ(late->answers, 0);
  EXPECT_TRUE(h_.pipe->Sent().empty());  // an answer is never answered
  EXPECT_EQ(h_.manager->GetWaitingCount(), 0u);
}

// The daemon sent a message with a waiting command's tag but without "err":
// it is a notification (answered "OK" by its handler) and the command keeps
// waiting for its answer, or for its time-out.
TEST_F(CommandManagerTest, TagOfAWaitingCommandWithoutErrIsANotificationAndTheCommandStaysWaiting) {
  std::string tag;
  auto command = h_.Send(-1, 500, &tag);
  // Forgets the request itself, so the notification's "OK" is the only message that can be
  // recorded next.
  h_.pipe->Clear();
  h_.Receive(R"({"cmd": "probe_push", "tag": ")" + tag + R"("})");
  EXPECT_TRUE(h_.manager->IsWaiting(tag));
  EXPECT_TRUE(command->GetTimeout().IsArmed());
  ASSERT_EQ(h_.pipe->Sent().size(), 1u);
  // The members are compared in alphabetical order, which is how the JSON library keeps an
  // object's names, whatever order the handler set them in.
  EXPECT_EQ(JSON::ValueToString(h_.pipe->Sent()[0]), R"({"cmd":"probe_push","err":"OK","tag":")" + tag + R"("})");
  // The same tag now comes with "err", so it reaches the command that the notification left in
  // place.
  h_.Receive(R"({"cmd": "probe", "tag": ")" + tag + R"(", "err": "OK"})");
  EXPECT_EQ(command->answers, 1);
  EXPECT_FALSE(h_.manager->IsWaiting(tag));

  // The other way for the wait to end: a notification under the tag must not cancel the time-out
  // either.
  std::string other_tag;
  auto other = h_.Send(-1, 500, &other_tag);
  h_.Receive(R"({"cmd": "probe_push", "tag": ")" + other_tag + R"("})");
  h_.timer->Advance(500);
  EXPECT_EQ(other->timeouts, 1);
  EXPECT_EQ(other->answers, 0);
}

// With the 1500 ms interval, requests come at 0, 100 and 200 ms. The first is sent, the second
// sets the deferred fetch for 1600, and the third moves it to 1700.
TEST_F(CommandManagerTest, LocalListIsFetchedOncePerSecondAndOnceMoreAfterTheBurst) {
  const int64_t deferred = h_.controller->GetOptions().deferred_local_list_ms;
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);
  h_.timer->Advance(100);
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);
  h_.timer->Advance(100);
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 1u);

  // Now at 1699 ms, past the 1600 at which the second request's fetch would have run. Still one
  // message means that the third request replaced that deferral and did not add another.
  h_.timer->Advance(deferred - 1);
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 1u);
  // The calendar second has to change before the deferred fetch falls due, because a request in
  // the second of the last send is put off and not sent.
  h_.second = kSecond + 2;
  h_.timer->Advance(1);  // deferred after the third request
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 2u);
  // Ten further intervals without another message: the burst leaves one deferred fetch, not one
  // for each held-back request.
  h_.timer->Advance(10 * deferred);
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 2u);
}

TEST_F(CommandManagerTest, ClearingEndsEveryWaitingCommandOnceAndDropsTheDeferredFetch) {
  // Two probes with armed time-outs and one with none, since clearing must end a command whether
  // or not a timer would ever have done so.
  std::vector<std::shared_ptr<ProbeCommand>> commands = {h_.Send(-1, 100), h_.Send(-1, 200), h_.Send(0, 0)};
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);  // deferred
  // Three probes plus the local-list request that was sent. The deferred one has no tag yet and
  // does not count as waiting.
  EXPECT_EQ(h_.manager->GetWaitingCount(), 4u);

  h_.manager->ClearAllWaitingCommands();
  EXPECT_EQ(h_.manager->GetWaitingCount(), 0u);
  for (const auto& command : commands) {
    EXPECT_EQ(command->timeouts, 1);
    EXPECT_FALSE(command->GetTimeout().IsArmed());
  }
  // Moves the clock past the throttled second, so a deferred fetch that survived the clearing
  // would really be sent and be noticed below.
  h_.second = kSecond + 5;
  // Far beyond the 100 and 200 ms time-outs and the deferral, so a timer left armed would raise a
  // count to 2 or add a second fetch.
  h_.timer->Advance(60000);
  for (const auto& command : commands) EXPECT_EQ(command->timeouts, 1);
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 1u);
}

// Each notification word: what its handler does, and whether it answers.
// Members of unexpected types read as missing or as their JSON text and
// never end the handling.
TEST_F(CommandManagerTest, NotificationHandlers) {
  // Each case is one message to a fresh harness, the exact "OK" text expected, and a check of what
  // the handler left in the model, the event queue or the pipe.
  struct Case {
    const char* name;
    const char* message;
    const char* answer;  // the "OK" answer expected; nullptr: none
    std::function<void(Harness&)> check;
  };
  const Case cases[] = {
      {"node_info", R"({"cmd":"node_info","tag":"d1","nid":"4711","name":"box","nodes":["4711","12"],
                        "email":"a@example.com","server":"5.1","nick":"al"})",
       R"({"cmd":"node_info","err":"OK","tag":"d1"})",
       [](Harness& h) {
         EXPECT_EQ(h.model->GetLocalNodeId(), "4711");
         EXPECT_EQ(h.model->GetLocalCompName(), "box");
         // Learning the node id sets off a fetch of this computer's own device list.
         EXPECT_EQ(h.pipe->SentWith("get_local_list_dev").size(), 1u);
         const auto misc = h.Events("misc_info");
         ASSERT_EQ(misc.size(), 1u);
         // The exact text shows that the daemon's "server" is passed on as "server_version", and
         // that the node id and name stay out of this event.
         EXPECT_EQ(JSON::ValueToString(misc[0]),
                   R"({"email":"a@example.com","event":"misc_info","nick":"al","server_version":"5.1"})");
       }},
      {"node_info with members of other types", R"({"cmd":"node_info","tag":"d2","nid":4711,"name":["box"],
                        "nodes":"4711","email":{"a":1},"server":null,"nick":true})",
       R"({"cmd":"node_info","err":"OK","tag":"d2"})",
       [](Harness& h) {
         // The numeric id 4711 is read as its JSON text, so it equals the string form and the
         // fetch still goes out.
         EXPECT_EQ(h.model->GetLocalNodeId(), "4711");
         EXPECT_EQ(h.pipe->SentWith("get_local_list_dev").size(), 1u);
       }},
      {"notify_list_devs of another computer", R"({"cmd":"notify_list_devs","tag":"d3","nid":"12","name":"far",
                        "st":"onl","devs":{}})",
       R"({"cmd":"notify_list_devs","err":"OK","tag":"d3"})",
       [](Harness& h) {
         // An unknown node would give an empty object, so a difference means a tree was stored,
         // even though "devs" was empty.
         EXPECT_NE(h.model->GetNodeTreeAsJsonValue("12"), Json::Value(Json::objectValue));
         // The local list is refetched only for this computer's own notification; node 12 is not
         // the local one here.
         EXPECT_TRUE(h.pipe->SentWith("get_local_list_dev").empty());
       }},
      {"notify_list_devs with devices of another type", R"({"cmd":"notify_list_devs","tag":"d4","nid":"12",
                        "devs":"none","eip":"yes"})",
       R"({"cmd":"notify_list_devs","err":"OK","tag":"d4"})", [](Harness&) {}},
      {"banner", R"({"cmd":"banner","tag":"d5","x_banners":{"partial":"true","banners":{"k1":{"text":"hi"}}}})",
       R"({"cmd":"banner","err":"OK","tag":"d5"})",
       [](Harness& h) {
         const auto banners = h.Events("banner");
         ASSERT_EQ(banners.size(), 1u);
         EXPECT_EQ(banners[0]["x_banners"]["banners"]["k1"]["text"], "hi");
       }},
      {"banner of another type", R"({"cmd":"banner","tag":"d6","x_banners":"k1"})",
       R"({"cmd":"banner","err":"OK","tag":"d6"})", [](Harness&) {}},
      {"request_login", R"({"cmd":"request_login","tag":"d7","name":"box","platform":"OSX","hid":"H","csr":"C",
                        "server_error":"expired"})",
       R"({"cmd":"request_login","err":"OK","tag":"d7"})",
       [](Harness& h) {
         EXPECT_EQ(h.model->GetServerStatus(), CDllModel::ESS_login_required);
         EXPECT_EQ(h.controller->GetDefaultCompName(), "box");
         const auto login = h.Events("login_required");
         ASSERT_EQ(login.size(), 1u);
         // Only the computer name and the server error reach the event; "platform", "hid" and
         // "csr" are in the message but not in this text.
         EXPECT_EQ(JSON::ValueToString(login[0]),
                   R"({"comp_name":"box","event":"login_required","server_error":"expired"})");
       }},
      {"required_software_upgrade", R"({"cmd":"required_software_upgrade","tag":"d8"})",
       R"({"cmd":"required_software_upgrade","err":"OK","tag":"d8"})",
       [](Harness& h) { EXPECT_EQ(h.model->GetServerStatus(), CDllModel::ESS_upgrade_required); }},
      {"service_status", R"({"cmd":"service_status","tag":"d9","status":{
                        "ssl":{"crt_exists":true,"crt_valid":true},"server":{"connected":true,"logged":true},
                        "usb":{"driver_usb_ok":true,"driver_serial_ok":false}}})",
       R"({"cmd":"service_status","err":"OK","tag":"d9"})",
       [](Harness& h) {
         // The report has the certificate present and valid and the server both connected and
         // logged in, which together read as online.
         EXPECT_EQ(h.model->GetServerStatus(), CDllModel::ESS_online);
         const Json::Value status = h.model->GetDaemonStatusAsJsonValue();
         EXPECT_EQ(status["usb_driver"], "OK");
         EXPECT_EQ(status["serial_driver"], "error");
       }},
      {"service_status of other types", R"({"cmd":"service_status","tag":"d10","status":{"ssl":"yes",
                        "server":[true],"usb":{"driver_usb_ok":"true"}}})",
       R"({"cmd":"service_status","err":"OK","tag":"d10"})",
       [](Harness& h) {
         // "ssl" as a string and "server" as an array count as missing, so the status stays at
         // waiting instead of failing.
         EXPECT_EQ(h.model->GetServerStatus(), CDllModel::ESS_waiting);
         // The string "true" is not the boolean true, so the driver is reported as "error".
         EXPECT_EQ(h.model->GetDaemonStatusAsJsonValue()["usb_driver"], "error");
       }},
      {"connection_status", R"({"cmd":"connection_status","tag":"d11","id_connection":"7","id_comp":"12",
                        "id_device":"1-2","status":"shared","auto_connect":false})",
       R"({"cmd":"connection_status","err":"OK","tag":"d11"})",
       [](Harness& h) {
         const auto status = h.Events("connection_status");
         ASSERT_EQ(status.size(), 1u);
         EXPECT_EQ(status[0]["id_connection"], "7");
       }},
      {"chat_msg", R"({"cmd":"chat_msg","tag":"d12","nid":"12","msg":{"text":"hi"}})",
       R"({"cmd":"chat_msg","err":"OK","tag":"d12"})",
       [](Harness& h) {
         const auto chat = h.Events("chat_message");
         ASSERT_EQ(chat.size(), 1u);
         EXPECT_EQ(JSON::ValueToString(chat[0]), R"({"event":"chat_message","msg":{"text":"hi"},"nid":"12"})");
       }},
      {"chat_status", R"({"cmd":"chat_status","tag":"d13","nid":"12","status":"open"})",
       R"({"cmd":"chat_status","err":"OK","tag":"d13"})",
       [](Harness& h) { EXPECT_EQ(h.Events("chat_status").size(), 1u); }},
      {"multiconn_bwlist", R"({"cmd":"multiconn_bwlist","tag":"d14","multiconn":{"allow":["a"],"deny":[]}})",
       R"({"cmd":"multiconn_bwlist","err":"OK","tag":"d14"})",
       [](Harness& h) {
         const auto lists = h.Events("multiconn_bwlist");
         ASSERT_EQ(lists.size(), 1u);
         EXPECT_EQ(lists[0]["multiconn"]["allow"][0], "a");
       }},
      {"team", R"({"cmd":"team","tag":"d15","team":{"name":"crew","m":{}}})",
       R"({"cmd":"team","err":"OK","tag":"d15"})",
       [](Harness& h) {
         // The event is named "team_info", unlike the daemon's word "team", and carries the "team"
         // object under its own name.
         const auto team = h.Events("team_info");
         ASSERT_EQ(team.size(), 1u);
         EXPECT_EQ(team[0]["team"]["name"], "crew");
       }},
      {"a word without a handler", R"({"cmd":"something_new","tag":"d16","x":1})",
       R"({"cmd":"something_new","err":"OK","tag":"d16"})", [](Harness&) {}},
      {"an empty object", R"({})", R"({"cmd":null,"err":"OK","tag":null})", [](Harness&) {}},
      {"a text that is not JSON", R"(not json)", nullptr, [](Harness&) {}},
      {"an empty text", "", nullptr, [](Harness&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Receive(c.message);
    std::vector<Json::Value> answers;
    // A handler may also send requests, as "node_info" does with its list fetch. Those have no
    // "err", so this filter leaves just the answers.
    for (const Json::Value& sent : h.pipe->Sent()) {
      if (sent.isMember("err")) answers.push_back(sent);
    }
    if (c.answer == nullptr) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      // Compares the whole text, so the word and tag must be echoed exactly. For an empty object
      // both come back as null, while a text that does not parse gets no answer at all.
      EXPECT_EQ(JSON::ValueToString(answers[0]), c.answer);
    }
    // An ASSERT inside a check returns only from its lambda, so the remaining cases still run; the
    // ASSERT above leaves the whole test.
    c.check(h);
  }
}

// A service status report is stored whole before its server status shows:
// whoever reads the model as soon as it tells the server (a query that
// waited for the daemon's first status) reads the drivers of the same
// report, not the defaults.
TEST_F(CommandManagerTest, AServiceStatusShowsItsDriversNoLaterThanItsServerStatus) {
  std::vector<std::pair<int32_t, std::string>> seen;  // server status and serial driver at each change
  // Reads the model from within the callback, at the moment of the change, because a look after
  // Receive could not show the order in which the values were stored.
  h_.model->SetStatusChangedCallback([this, &seen] {
    seen.emplace_back(h_.model->GetServerStatus(), h_.model->GetDaemonStatusAsJsonValue()["serial_driver"].asString());
  });
  h_.Receive(R"({"cmd":"service_status","tag":"d1","status":{"ssl":{"crt_exists":true,"crt_valid":true},
                 "server":{"connected":true,"logged":true},"usb":{"driver_usb_ok":true,"driver_serial_ok":false}}})");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, CDllModel::ESS_online);
  // A change seen before the server status turned online may show any driver value. From online
  // on, the serial driver must be "error", which is what driver_serial_ok false in this report
  // gives.
  for (const auto& [server, serial] : seen) {
    if (server == CDllModel::ESS_online) {
      EXPECT_EQ(serial, "error");
    }
  }
  // The callback refers to the local vector seen, while the model lives on in the fixture after
  // this body ends.
  h_.model->SetStatusChangedCallback(nullptr);
}

// This computer's own "notify_list_devs" is not taken as a tree: the
// library fetches the whole local list instead.
TEST_F(CommandManagerTest, OwnNotifyListDevsFetchesTheLocalList) {
  h_.Receive(R"({"cmd":"node_info","tag":"d1","nid":"4711","name":"box"})");
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 1u);
  // Without a new second, the fetch caused by the next message would be deferred and the count
  // would stay at 1.
  h_.second = kSecond + 1;
  h_.Receive(R"({"cmd":"notify_list_devs","tag":"d2","nid":"4711","eip":true,"devs":{"1-1":{"name":"pad"}}})");
  EXPECT_EQ(h_.pipe->SentWith("get_local_list_dev").size(), 2u);
  EXPECT_TRUE(h_.model->GetNodeTreeAsJsonValue("4711").empty());  // no tree until the list comes
  EXPECT_EQ(h_.pipe->SentWith("notify_list_devs").size(), 1u);   // its "OK"
}

TEST_F(CommandManagerTest, RequestsComposeTheirWordsAndHandTheirAnswers) {
  h_.manager->SendCommand_GetProxySettings(h_.pipe, -1);
  h_.manager->SendCommand_GetLocalListDev(h_.pipe);
  const auto proxy = h_.pipe->SentWith("get_proxy_settings");
  const auto list = h_.pipe->SentWith("get_local_list_dev");
  ASSERT_EQ(proxy.size(), 1u);
  ASSERT_EQ(list.size(), 1u);
  // Member names come back sorted, so this exact list proves that the request carries nothing
  // besides its word and tag.
  EXPECT_EQ(proxy[0].getMemberNames(), (std::vector<std::string>{"cmd", "tag"}));
  EXPECT_EQ(list[0].getMemberNames(), (std::vector<std::string>{"cmd", "tag"}));

  // The tag is taken from the recorded request, since only a matching tag leads an answer to the
  // command that waits for it.
  h_.Receive(R"({"cmd":"get_proxy_settings","tag":")" + proxy[0]["tag"].asString() +
             R"(","err":"OK","settings":{"enabled":true,"type":"socks5","host":"p","port":"1080"},"auth":7})");
  h_.Receive(R"({"cmd":"get_local_list_dev","tag":")" + list[0]["tag"].asString() +
             R"(","err":"OK","nid":"4711","name":"box","devs":{}})");
  // No "node_info" arrives in this test, so the node id can only have come from the list answer.
  EXPECT_EQ(h_.model->GetLocalNodeId(), "4711");
  // The tree exists even though the answer lists no devices, unlike the empty result for a node
  // whose list has not come.
  EXPECT_FALSE(h_.model->GetNodeTreeAsJsonValue("4711").empty());
}

}  // namespace
}  // namespace nexalis::control
