/*
 * Tests the command schemas by damaging valid messages. Each table-driven test hands RunCases a
 * schema, one valid JSON text and a list of patches; RunCases first proves that the text passes,
 * then applies each patch to a fresh copy and compares the report lines with the expected ones.
 * The lines are compared as exact texts, so a change to a name, a path or the order of members in
 * a schema shows up here. The last test runs one schema from several threads at once.
 */
#include "common/protocol/Schemas.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

namespace {

using Lines = std::vector<std::string>;
using Patch = std::function<void(Json::Value&)>;

using nexalis::Testing::ParseJson;

// The root is empty, so each path begins with "/" and the schema's name. A new report per call
// matters, because lines left over from an earlier run would keep values from being checked.
Lines Check(const nxp_v::Cmd& schema, const Json::Value& message) {
  nxp_v::Report report("");
  // The result is dropped because it says no more than whether lines is empty.
  nxp_v::CheckObject(schema, message, report);
  return report.lines;
}

// One change to a valid message and the lines it must cause, in order. An empty list means that
// the changed message still passes.
struct Case {
  const char* what;
  Patch patch;
  Lines lines;
};

void RunCases(const nxp_v::Cmd& schema, const char* valid, const std::vector<Case>& cases) {
  // If the untouched message already gave lines, the cases below could not show that their patch
  // was the cause.
  EXPECT_EQ(Check(schema, ParseJson(valid)), Lines{}) << "the valid message";
  for (const auto& c : cases) {
    // Parsed anew for each case, so that a patch does not build on the one before it.
    Json::Value message = ParseJson(valid);
    c.patch(message);
    // Whole lists are compared, so an extra, absent or reordered line fails the case. EXPECT lets
    // the remaining cases run after a failure.
    EXPECT_EQ(Check(schema, message), c.lines) << c.what;
  }
}

// A removed reason fails the presence check and an empty one the String check, hence two different
// texts. In the third case the reason is present, so the wrong command stays the only line.
TEST(Schemas, Goodbye) {
  RunCases(nxp_v::goodbye_schema, R"({"cmd": "goodbye", "tag": "t1", "reason": "update"})",
           {
               {"no reason", [](Json::Value& m) { m.removeMember("reason"); },
                {"/goodbye: reason is missing (key 'reason')"}},
               {"empty reason", [](Json::Value& m) { m["reason"] = ""; }, {"/goodbye: reason is empty"}},
               {"other command", [](Json::Value& m) { m["cmd"] = "inf_nod"; }, {"/goodbye: wrong command inf_nod"}},
           });
}

TEST(Schemas, Hello) {
  const char* ok = R"({"cmd": "hello", "tag": "t1", "err": "OK"})";
  // ReadMeta reports an absent "err" before either set is looked at, which is why both hello
  // schemas give the same line for it.
  RunCases(nxp_v::hello_ok_schema, ok,
           {
               {"no err", [](Json::Value& m) { m.removeMember("err"); }, {"/hello: missing meta <err>"}},
               {"failure word", [](Json::Value& m) { m["err"] = "denied"; },
                {"/hello: error is not in valid set: denied"}},
           });
  // The word "denied" is listed in no schema. It passes because the valid set is empty here and
  // the invalid set holds only "OK".
  RunCases(nxp_v::hello_failed_schema, R"({"cmd": "hello", "tag": "t1", "err": "denied"})",
           {
               {"OK", [](Json::Value& m) { m["err"] = "OK"; }, {"/hello: error is in invalid set: OK"}},
               {"no err", [](Json::Value& m) { m.removeMember("err"); }, {"/hello: missing meta <err>"}},
           });
}

// Holds every member that the request and its nested objects name, so that a case can remove or
// spoil just one. The empty "devs" and "direct" maps show that these two may be empty.
const char* kLoginRequest = R"({"cmd": "login", "tag": "t1", "email": "ann@example.org", "hid": "H-1",
  "app_ver": "5.4.0", "os": {"name": "OSX", "ver": "14.1", "bits": 64}, "proto": 3,
  "x_node": {"diff": false, "node": {"st": "onl", "name": "studio", "addr": {"10.0.0.2:20005": true},
  "devs": {}, "udp": true, "eip": false, "ssl_crt_no": "12", "direct": {}}},
  "supported": ["chandev"]})";

// The number that ends a wrong type line is the JSON kind of the value found, not of the one
// wanted: 4 for the text "3" in "proto", 5 for the boolean in "direct".
TEST(Schemas, LoginRequest) {
  // A real such as 3.0 has no fraction and counts as the integer 3, so that case expects no line.
  // The list "supported" starts with one word, so the appended empty text sits at index 1 and is
  // reported as "#1". An empty os gives a single line instead of one for each required member.
  RunCases(nxp_v::login_request_schema, kLoginRequest,
           {
               {"proto 4", [](Json::Value& m) { m["proto"] = 4; }, {"/login: protocol maxValue violation: 4 > 3"}},
               {"proto 2", [](Json::Value& m) { m["proto"] = 2; }, {"/login: protocol minValue violation: 2 < 3"}},
               {"proto 3.0", [](Json::Value& m) { m["proto"] = 3.0; }, {}},
               {"proto text", [](Json::Value& m) { m["proto"] = "3"; }, {"/login: protocol has wrong type: 4"}},
               {"bits 16", [](Json::Value& m) { m["os"]["bits"] = 16; }, {"/login/os: bits has invalid value: 16"}},
               {"os name", [](Json::Value& m) { m["os"]["name"] = "osx"; }, {"/login/os: name has invalid value: osx"}},
               {"os without ver", [](Json::Value& m) { m["os"].removeMember("ver"); },
                {"/login/os: version is missing (key 'ver')"}},
               {"os empty", [](Json::Value& m) { m["os"] = Json::Value(Json::objectValue); },
                {"/login: os is empty object (os)"}},
               {"supported with empty word", [](Json::Value& m) { m["supported"].append(""); },
                {"/login/supported: #1 is empty"}},
               {"supported empty", [](Json::Value& m) { m["supported"] = Json::Value(Json::arrayValue); }, {}},
               {"supported absent", [](Json::Value& m) { m.removeMember("supported"); }, {}},
               {"supported text", [](Json::Value& m) { m["supported"] = "chandev"; },
                {"/login: supported has wrong type: 4"}},
               {"no email, no hid",
                [](Json::Value& m) {
                  // Both absences are reported, since presence is tested even after the report has
                  // a line. The lines follow the order of the parameters in the schema.
                  m.removeMember("email");
                  m.removeMember("hid");
                },
                {"/login: email is missing (key 'email')", "/login: hid is missing (key 'hid')"}},
               {"x_node empty", [](Json::Value& m) { m["x_node"] = Json::Value(Json::objectValue); },
                {"/login: x_node is empty object (x_node)"}},
               {"x_node diff only", [](Json::Value& m) { m["x_node"].removeMember("node"); }, {}},
               {"node status", [](Json::Value& m) { m["x_node"]["node"]["st"] = "away"; },
                {"/login/x_node/node: status has invalid value: away"}},
               {"direct not a map", [](Json::Value& m) { m["x_node"]["node"]["direct"] = true; },
                {"/login/x_node/node: direct has wrong type: 5"}},
               {"extra member", [](Json::Value& m) { m["x_extra"] = Json::Value(Json::arrayValue); }, {}},
           });
}

// The node has an empty address map, which is accepted, and invites already holds one entry, so an
// appended one gets index 1.
const char* kLoginOk = R"({"cmd": "login", "tag": "t1", "err": "OK", "nid": "n1", "server": "m1",
  "time": 1700000000, "x_accs": {"uid": "u1", "diff": false, "accs": {"a1": {"rev": 4,
  "email": "ann@example.org", "lvl": 2, "nodes": {"n1": {"st": "onl", "addr": {}}},
  "invites": [{"from": "bob@example.org"}]}}}, "x_banners": {"b1": {"text": "hi"}}})";

// The paths show how names add up. A map or array contributes its member name and an object its
// schema name, so an error inside node n1 of account a1 is found under
// "/accounts/account/nodes/node", without the keys themselves.
TEST(Schemas, LoginReply) {
  // Leaving "x_banners" out passes while an empty object does not: optional covers absence only.
  // The text "ok" fails because words are compared with their case.
  RunCases(nxp_v::login_ok_schema, kLoginOk,
           {
               {"err ok", [](Json::Value& m) { m["err"] = "ok"; }, {"/login: error is not in valid set: ok"}},
               {"x_banners empty", [](Json::Value& m) { m["x_banners"] = Json::Value(Json::objectValue); },
                {"/login: x_banners is empty object (x_banners)"}},
               {"x_banners absent", [](Json::Value& m) { m.removeMember("x_banners"); }, {}},
               {"nodes empty",
                [](Json::Value& m) { m["x_accs"]["accs"]["a1"]["nodes"] = Json::Value(Json::objectValue); },
                {"/login/x_accs/accounts/account: nodes is empty"}},
               {"accounts empty", [](Json::Value& m) { m["x_accs"]["accs"] = Json::Value(Json::objectValue); },
                {"/login/x_accs: accounts is empty"}},
               {"invite empty",
                [](Json::Value& m) { m["x_accs"]["accs"]["a1"]["invites"].append(Json::Value(Json::objectValue)); },
                {"/login/x_accs/accounts/account/invites: #1 is empty object (invite)"}},
               {"node without addr",
                [](Json::Value& m) { m["x_accs"]["accs"]["a1"]["nodes"]["n1"].removeMember("addr"); },
                {"/login/x_accs/accounts/account/nodes/node: net_addr is missing (key 'addr')"}},
               {"account lacks rev and lvl",
                [](Json::Value& m) {
                  // Two members go from the same account, and the printed names differ from the
                  // keys: "api_level" is the name in the line, "lvl" the key that was looked up.
                  m["x_accs"]["accs"]["a1"].removeMember("rev");
                  m["x_accs"]["accs"]["a1"].removeMember("lvl");
                },
                {"/login/x_accs/accounts/account: rev is missing (key 'rev')",
                 "/login/x_accs/accounts/account: api_level is missing (key 'lvl')"}},
               {"time real", [](Json::Value& m) { m["time"] = 1.5; }, {"/login: time has wrong type: 3"}},
               {"no uid", [](Json::Value& m) { m["x_accs"].removeMember("uid"); },
                {"/login/x_accs: user_id is missing (key 'uid')"}},
           });
  // As with hello, "bad_pass" passes without being listed. This reply has no "nid" or "x_accs",
  // which this schema does not ask for.
  RunCases(nxp_v::login_failed_schema, R"({"cmd": "login", "tag": "t1", "err": "bad_pass", "server": "m1", "time": 5})",
           {
               {"err OK", [](Json::Value& m) { m["err"] = "OK"; }, {"/login: error is in invalid set: OK"}},
               {"no server", [](Json::Value& m) { m.removeMember("server"); },
                {"/login: server is missing (key 'server')"}},
           });
}

// Reaches down to the usb object, with an empty "nick" to show that this text may be empty. "diff"
// is left out as optional.
const char* kNodeInfo = R"({"cmd": "inf_nod", "tag": "t7", "x_node": {"node": {"st": "onl",
  "addr": {"10.0.0.2:20005": true}, "devs": {"3": {"st": "onl", "info": {"name": "Dongle", "nick": "",
  "timeout": 30, "kind": "usb", "usb": {"loc": "1-2", "cls": [9, 0, 0], "vid": 1234, "pid": 5, "rev": 256}}}}}}})";

// Returns a reference into the message, so patches change or replace the device in place. The
// non-const operator[] inserts absent members, so a wrong key here would add an empty entry
// instead of failing.
Json::Value& Device(Json::Value& m) { return m["x_node"]["node"]["devs"]["3"]; }

// Array faults are met in stages: an empty "cls" gets only the empty line, two elements only the
// size line, and the range of each element is tested once the size is right, as in [9, 0, 300],
// where index 2 is over 255.
TEST(Schemas, NodeInfo) {
  // The "ser" case keeps its usb object and still expects no line, as kind and usb_info are
  // checked apart from each other. The device without a name gives one line, because its other
  // absent members are optional.
  RunCases(nxp_v::node_info_schema, kNodeInfo,
           {
               {"device empty", [](Json::Value& m) { Device(m) = Json::Value(Json::objectValue); },
                {"/node info/x_node/node/devices: key: 3 is empty object (device)"}},
               {"device without name", [](Json::Value& m) { Device(m) = ParseJson(R"({"st": "onl", "info": {"kind": "usb"}})"); },
                {"/node info/x_node/node/devices/device/dev_info: name is missing (key 'name')"}},
               {"cls short", [](Json::Value& m) { Device(m)["info"]["usb"]["cls"] = ParseJson("[9, 0]"); },
                {"/node info/x_node/node/devices/device/dev_info/usb_info: cls should be size of 3"}},
               {"cls 300", [](Json::Value& m) { Device(m)["info"]["usb"]["cls"] = ParseJson("[9, 0, 300]"); },
                {"/node info/x_node/node/devices/device/dev_info/usb_info/cls: #2 maxValue violation: 300 > 255"}},
               {"cls empty", [](Json::Value& m) { Device(m)["info"]["usb"]["cls"] = Json::Value(Json::arrayValue); },
                {"/node info/x_node/node/devices/device/dev_info/usb_info: cls is empty"}},
               {"node only status", [](Json::Value& m) { m["x_node"]["node"] = ParseJson(R"({"st": "onl"})"); },
                {"/node info/x_node/node: net_addr is missing (key 'addr')"}},
               {"node empty", [](Json::Value& m) { m["x_node"]["node"] = Json::Value(Json::objectValue); },
                {"/node info/x_node: node is empty object (node)"}},
               {"address not bool", [](Json::Value& m) { m["x_node"]["node"]["addr"]["10.0.0.3:1"] = "yes"; },
                {"/node info/x_node/node/net_addr: key: 10.0.0.3:1 has wrong type: 4"}},
               {"serial kind", [](Json::Value& m) { Device(m)["info"]["kind"] = "ser"; }, {}},
               {"other kind", [](Json::Value& m) { Device(m)["info"]["kind"] = "hid"; },
                {"/node info/x_node/node/devices/device/dev_info: kind has invalid value: hid"}},
               {"device status", [](Json::Value& m) { Device(m)["st"] = "gone"; },
                {"/node info/x_node/node/devices/device: status has invalid value: gone"}},
               {"usb empty", [](Json::Value& m) { Device(m)["info"]["usb"] = Json::Value(Json::objectValue); },
                {"/node info/x_node/node/devices/device/dev_info: usb_info is empty object (usb_info)"}},
               {"no x_node", [](Json::Value& m) { m.removeMember("x_node"); },
                {"/node info: x_node is missing (key 'x_node')"}},
               {"wrong command", [](Json::Value& m) { m["cmd"] = "inf_acc"; }, {"/node info: wrong command inf_acc"}},
           });
}

// The valid message has no "accs", which the schema allows.
TEST(Schemas, AccountInfo) {
  // When "x_accs" is a text, its type is reported and the check goes no deeper, so no line about
  // an absent user_id follows.
  RunCases(nxp_v::account_info_schema, R"({"cmd": "inf_acc", "tag": "t2", "x_accs": {"uid": "u1", "diff": true}})",
           {
               {"no x_accs", [](Json::Value& m) { m.removeMember("x_accs"); },
                {"/account info: x_accs is missing (key 'x_accs')"}},
               {"x_accs text", [](Json::Value& m) { m["x_accs"] = "u1"; }, {"/account info: x_accs has wrong type: 4"}},
               {"diff text", [](Json::Value& m) { m["x_accs"]["diff"] = "yes"; },
                {"/account info/x_accs: diff has wrong type: 4"}},
           });
}

// Backs the rule that a check writes to its report and nowhere else, which is what allows schemas
// to be shared.
TEST(Schemas, SharedByManyThreads) {
  Json::Value bad = ParseJson(kNodeInfo);
  // A faulty message is used because it exercises the path and the formatting. State shared
  // between runs could then show as a mixed path or as extra lines.
  Device(bad)["info"]["usb"]["cls"] = ParseJson("[9, 0, 300]");
  const Lines expected = {"/node info/x_node/node/devices/device/dev_info/usb_info/cls: #2 maxValue violation: 300 > 255"};
  std::vector<std::thread> threads;
  // One counter for each thread, so the increments need no lock. The size has to match the number
  // of threads started below.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run. The other names are references to
    // locals, which outlive the threads thanks to the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Counting here turns up to 200 failures per thread into a single comparison at the end.
        if (Check(nxp_v::node_info_schema, bad) != expected) ++mismatches[t];
      }
    });
  }
  // Joining must come before mismatches is read, and before the vector goes, as destroying a
  // joinable std::thread ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
