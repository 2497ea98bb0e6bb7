// The event objects the host fetches: their exact JSON (golden texts in the
// system's compact form), rendered from the state at fetch time, and the ids
// the queue merges them by.
#include "control/EventRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>


#include "control/JsonValueText.h"
#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::FakeEventSource;
using Testing::ParseJson;

// A pending table of one record under id 7 (and 8 with a time-out).
Json::Value PendingRecord(uint32_t id) {
  // The members are listed out of alphabetical order on purpose of the comparison: a JsonCpp
  // object keeps its keys sorted, so the golden text for id 7 shows "id_device" before "timeout"
  // and "result" before "status".
  if (id == 7) {
    return ParseJson(R"({"parameters": {"command": "DisconnectDevice", "timeout": -1, "id_device": "d1"},
                         "status": "finished", "result": {"error": "OK", "id_connection": "44"}})");
  }
  // This record has no "result" member, yet the golden text for id 8 contains "result":{}, so the
  // event has to supply the empty object itself.
  if (id == 8) {
    return ParseJson(R"({"parameters": {"command": "SetProxySettings", "timeout": 30}, "status": "timeout"})");
  }
  // Ids outside the table get an empty object, as the source interface prescribes. The row for id
  // 9 relies on it: "parameters" and "result" are rendered as {}, while "status" is left out
  // altogether.
  return Json::Value(Json::objectValue);
}

// One row of the golden table. A null state leaves the fake source at its defaults, and make
// builds the event inside the loop, after state has run. The json text must match byte for byte,
// so it has sorted keys and no spaces.
struct GoldenCase {
  const char* label;
  std::function<void(FakeEventSource&)> state;  // the controller and model at fetch time
  std::function<IDllEvent::Ptr()> make;
  const char* json;
};

// Each row goes through the same path: prepare a source, build the event, render it against that
// source and compare the text. A renamed, added or missing member therefore fails the row whose
// label is in the trace.
TEST(EventRecordsTest, GoldenJsonPerEventType) {
  const GoldenCase cases[] = {
      {"command finished", nullptr, [] { return CDllEventCommand::Create(7); },
       R"({"event":"command_result","id_cmd":7,"parameters":{"command":"DisconnectDevice","id_device":"d1",)"
       R"("timeout":-1},"result":{"error":"OK","id_connection":"44"},"status":"finished"})"},
      {"command timed out has an empty result", nullptr, [] { return CDllEventCommand::Create(8); },
       R"({"event":"command_result","id_cmd":8,"parameters":{"command":"SetProxySettings","timeout":30},)"
       R"("result":{},"status":"timeout"})"},
      {"command not in the table", nullptr, [] { return CDllEventCommand::Create(9); },
       R"({"event":"command_result","id_cmd":9,"parameters":{},"result":{}})"},
      {"computer held by the model",
       [](FakeEventSource& s) {
         // The tree is filed under the same id the event is created with. The next row asks for
         // "43", which no source holds, and expects "comp_info":{} rather than a missing member.
         s.node_trees["42"] = ParseJson(R"({"name": "desk", "local": true, "status": "online", "devs": {}})");
       },
       [] { return CDllEventComputer::Create("42"); },
       R"({"comp_info":{"devs":{},"local":true,"name":"desk","status":"online"},"event":"computer_changed",)"
       R"("id_comp":"42"})"},
      {"computer the model does not hold", nullptr, [] { return CDllEventComputer::Create("43"); },
       R"({"comp_info":{},"event":"computer_changed","id_comp":"43"})"},
      {"connection status without its command and tag", nullptr,
       [] {
         // The members of this message land beside "event" at the top level, and nested objects
         // such as "stats" pass through whole. The tag is left out of the text although the event
         // may use it as its id.
         return CDllEventConnectionStatus::Create(ParseJson(
             R"({"command": "connection_status", "tag": "t-1", "id_connection": "5", "id_comp": "12",
                 "id_device": "d1", "service_auto_connect": false, "status": "sharing",
                 "stats": {"kbytes_in": 3, "kbytes_out": 4, "idle_timeout": {"started": true, "seconds": 60}}})"));
       },
       R"({"event":"connection_status","id_comp":"12","id_connection":"5","id_device":"d1",)"
       R"("service_auto_connect":false,"stats":{"idle_timeout":{"seconds":60,"started":true},"kbytes_in":3,)"
       R"("kbytes_out":4},"status":"sharing"})"},
      {"a stored member named event replaces the name", nullptr,
       [] { return CDllEventConnectionStatus::Create(ParseJson(R"({"event": "other", "status": "done"})")); },
       R"({"event":"other","status":"done"})"},
      {"banner", nullptr,
       [] {
         // Unlike a connection status, the banner message is nested whole under "x_banners", so
         // its members cannot collide with "event".
         return CDllEventBanner::Create(ParseJson(
             R"({"partial": true, "banners": {"b1": {"text": "hello"}, "b2": {"valid": "false"}}})"));
       },
       R"({"event":"banner","x_banners":{"banners":{"b1":{"text":"hello"},"b2":{"valid":"false"}},"partial":true}})"},
      {"chat message without cmd, tag and err", nullptr,
       [] {
         return IDllChatEvent::CreateEvent_ChatMessage(ParseJson(
             R"({"cmd": "chat_msg", "tag": "daemon-x-1", "err": "OK", "nid": "12",
                 "msg": {"mid": "m1", "text": "hi"}})"));
       },
       R"({"event":"chat_message","msg":{"mid":"m1","text":"hi"},"nid":"12"})"},
      {"chat status with its history", nullptr,
       [] {
         // Here "msg" is an array, whereas the chat message above carries an object; both are
         // passed through in the shape they arrived in.
         return IDllChatEvent::CreateEvent_ChatStatus(
             ParseJson(R"({"cmd": "chat_status", "nid": "12", "status": "open", "msg": [{"mid": "m1"}]})"));
       },
       R"({"event":"chat_status","msg":[{"mid":"m1"}],"nid":"12","status":"open"})"},
      {"login with server error and computer name",
       [](FakeEventSource& s) {
         // Both texts are set here, and the row after this one leaves both at their defaults.
         // Together they show that an empty text drops its member instead of rendering "".
         s.login_server_error = "wrong_password";
         s.default_comp_name = "desk";
       },
       [] { return std::make_shared<CDllEventLogin>(); },
       R"({"comp_name":"desk","event":"login_required","server_error":"wrong_password"})"},
      {"login with neither", nullptr, [] { return std::make_shared<CDllEventLogin>(); },
       R"({"event":"login_required"})"},
      {"status",
       [](FakeEventSource& s) {
         s.daemon_status = ParseJson(
             R"({"pipe": "connected", "server": "login_required", "usb_driver": "OK", "serial_driver": "error"})");
       },
       [] { return std::make_shared<CDllEventStatus>(); },
       R"({"event":"status_changed","status":{"pipe":"connected","serial_driver":"error",)"
       R"("server":"login_required","usb_driver":"OK"}})"},
      {"misc info with nick",
       [](FakeEventSource& s) {
         // The misc info is merged into the event's top level, while the status, multiconn and
         // team rows nest their data under a member of its own.
         s.misc_info = ParseJson(R"({"email": "a@b.c", "server_version": "5.2", "nick": "ann"})");
       },
       [] { return std::make_shared<CDllEventMiscInfo>(); },
       R"({"email":"a@b.c","event":"misc_info","nick":"ann","server_version":"5.2"})"},
      {"misc info empty", [](FakeEventSource& s) { s.misc_info = ParseJson(R"({"email": "", "server_version": ""})"); },
       [] { return std::make_shared<CDllEventMiscInfo>(); },
       R"({"email":"","event":"misc_info","server_version":""})"},
      {"multiconn lists",
       [](FakeEventSource& s) { s.multiconn = ParseJson(R"({"allow": ["1234:*"], "deny": []})"); },
       [] { return std::make_shared<CDllEventMulticonnBwlist>(); },
       R"({"event":"multiconn_bwlist","multiconn":{"allow":["1234:*"],"deny":[]}})"},
      {"multiconn lists not held", nullptr, [] { return std::make_shared<CDllEventMulticonnBwlist>(); },
       R"({"event":"multiconn_bwlist","multiconn":{}})"},
      {"team", [](FakeEventSource& s) { s.team = ParseJson(R"({"name": "ops", "m": {"a@b.c": {"nick": "ann"}}})"); },
       [] { return std::make_shared<CDllEventTeamInfo>(); },
       R"({"event":"team_info","team":{"m":{"a@b.c":{"nick":"ann"}},"name":"ops"}})"},
      {"team not held", nullptr, [] { return std::make_shared<CDllEventTeamInfo>(); },
       R"({"event":"team_info","team":{}})"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new source for each row keeps the state set by one row from reaching the next.
    FakeEventSource source;
    source.pop_cmd_result = PendingRecord;
    // Rows without state hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.state) c.state(source);
    IDllEvent::Ptr event = c.make();
    EXPECT_EQ(JSON::ValueToString(event->GetJson(source)), c.json);
  }
}

// Guards the rule that lets the queue drop duplicates: a queued event holds no snapshot, so the
// one already waiting renders whatever is current when it is fetched.
TEST(EventRecordsTest, EventsRenderTheStateAtFetchTime) {
  FakeEventSource source;
  IDllEvent::Ptr computer = CDllEventComputer::Create("42");
  IDllEvent::Ptr status = std::make_shared<CDllEventStatus>();
  source.daemon_status = ParseJson(R"({"pipe": "connected"})");

  // The tree arrives and the pipe drops after the events were made.
  source.node_trees["42"] = ParseJson(R"({"name": "late"})");
  // This overwrites a value that was set after the event was made. Only "disconnected" may appear
  // in the text, so neither the default nor the first value can have been kept.
  source.daemon_status = ParseJson(R"({"pipe": "disconnected"})");

  EXPECT_EQ(JSON::ValueToString(computer->GetJson(source)),
            R"({"comp_info":{"name":"late"},"event":"computer_changed","id_comp":"42"})");
  EXPECT_EQ(JSON::ValueToString(status->GetJson(source)), R"({"event":"status_changed","status":{"pipe":"disconnected"}})");
}

// Rendering a command result uses up its record: the first GetJson takes it from the table, and a
// second one on the same event finds nothing.
TEST(EventRecordsTest, CommandResultTakesTheRecordOnce) {
  FakeEventSource source;
  Json::Value table = ParseJson(R"({"7": {"parameters": {"command": "X", "timeout": 0}, "status": "finished",
                                         "result": {"error": "OK"}}})");
  // JsonCpp's removeMember moves the found member into record and leaves record untouched when the
  // key is absent. The second call thus returns the empty object, just like a source that does not
  // know the id.
  source.pop_cmd_result = [&table](uint32_t id) {
    Json::Value record(Json::objectValue);
    table.removeMember(std::to_string(id), &record);
    return record;
  };
  IDllEvent::Ptr event = CDllEventCommand::Create(7);
  EXPECT_EQ(event->GetJson(source)["status"].asString(), "finished");
  EXPECT_TRUE(table.empty());
  // With the record gone, "status" disappears and the other two members are empty, the same shape
  // as the golden row for an unknown id.
  EXPECT_EQ(JSON::ValueToString(event->GetJson(source)), R"({"event":"command_result","id_cmd":7,"parameters":{},"result":{}})");
}

TEST(EventRecordsTest, NamesAndIds) {
  // The ids the queue merges by: fixed texts, tags, or fresh counter values.
  EXPECT_EQ(CDllEventCommand::Create(2147483647)->GetId(), "2147483647");
  EXPECT_EQ(CDllEventComputer::Create("42")->GetId(), "42");
  // The explicit conversions give the list a single element type, which a braced range in a for
  // loop needs.
  for (IDllEvent::Ptr singleton :
       {IDllEvent::Ptr(std::make_shared<CDllEventLogin>()), IDllEvent::Ptr(std::make_shared<CDllEventStatus>()),
        IDllEvent::Ptr(std::make_shared<CDllEventMiscInfo>()),
        IDllEvent::Ptr(std::make_shared<CDllEventMulticonnBwlist>()),
        IDllEvent::Ptr(std::make_shared<CDllEventTeamInfo>())}) {
    // An empty id is enough for these types, because the queue compares name and id together: two
    // status events merge, but a status and a team event do not.
    EXPECT_EQ(singleton->GetId(), "") << singleton->GetEvent();
  }

  EXPECT_EQ(CDllEventBanner::Create(ParseJson(R"({"tag": "t-9"})"))->GetId(), "t-9");
  // A numeric tag is accepted too and becomes its decimal text.
  EXPECT_EQ(CDllEventConnectionStatus::Create(ParseJson(R"({"tag": 17})"))->GetId(), "17");

  // Untagged JSON events and chat events each get a new number, from a
  // counter per family.
  std::set<std::string> json_ids;
  std::set<std::string> chat_ids;
  for (int i = 0; i < 3; ++i) {
    json_ids.insert(CDllEventConnectionStatus::Create(ParseJson(R"({"status": "done"})"))->GetId());
    // An empty tag counts as no tag. If it were used as the id, all such banners would share ""
    // and merge in the queue.
    json_ids.insert(CDllEventBanner::Create(ParseJson(R"({"tag": ""})"))->GetId());
    // The three messages carry the same tag and still need different ids, because chat events must
    // not merge even when their tags match.
    chat_ids.insert(IDllChatEvent::CreateEvent_ChatMessage(ParseJson(R"({"tag": "same"})"))->GetId());
  }
  // Three rounds with two untagged events each make 3 * 2 = 6 ids. A set drops repeats, so a size
  // of 6 proves that connection statuses and banners never received the same number.
  EXPECT_EQ(json_ids.size(), 6u);
  EXPECT_EQ(chat_ids.size(), 3u);
  for (const std::set<std::string>& ids : {json_ids, chat_ids}) {
    // Ids are compared within a family only. A number that occurs in both families does no harm,
    // since the event names differ and the queue needs both parts to match.
    for (const std::string& id : ids) EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  }

  // A null message is accepted, and the name comes from the factory that was called, not from the
  // message.
  EXPECT_EQ(IDllChatEvent::CreateEvent_ChatMessage(Json::Value())->GetEvent(), "chat_message");
  EXPECT_EQ(IDllChatEvent::CreateEvent_ChatStatus(Json::Value())->GetEvent(), "chat_status");
}

// Messages that are not objects must still give a valid event with its name, so that a malformed
// one costs its content but not the fetch.
TEST(EventRecordsTest, MessagesOfAnotherTypeRenderNoMembers) {
  FakeEventSource source;
  // Null, a string, an array and a number. JsonCpp refuses to list the members of the last three,
  // so the test passes only when the type is checked before the members are read.
  const Json::Value odd[] = {Json::Value(), Json::Value("text"), ParseJson("[1, 2]"), Json::Value(3)};
  for (const Json::Value& message : odd) {
    SCOPED_TRACE(JSON::ValueToString(message));
    EXPECT_EQ(JSON::ValueToString(CDllEventConnectionStatus::Create(message)->GetJson(source)),
              R"({"event":"connection_status"})");
    EXPECT_EQ(JSON::ValueToString(IDllChatEvent::CreateEvent_ChatStatus(message)->GetJson(source)),
              R"({"event":"chat_status"})");
    // The banner keeps its "x_banners" member even here, as an empty object; the odd value itself
    // is not copied into it.
    EXPECT_EQ(JSON::ValueToString(CDllEventBanner::Create(message)->GetJson(source)), R"({"event":"banner","x_banners":{}})");
  }
}

}  // namespace
}  // namespace nexalis::control
