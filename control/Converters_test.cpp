/*
 * Checks the converters with tables of JSON texts. A row gives a name, an input and the whole
 * expected output, and ExpectConversions parses both texts, runs the converter and compares the
 * two values, so an extra member fails as surely as a missing one. The connection rows are
 * fragments that are first wrapped into a complete node. ConnectInfoEntries returns a vector
 * rather than JSON, so it has its own loop, and the last test chains it behind OldFormatNodeInfo.
 */
#include "control/Converters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/JsonValueText.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::ParseJson;

// Holds bare pointers and owns nothing. Texts built at run time must outlive the table that points
// to them, as in the Connections test.
struct Case {
  const char* name;
  const char* input;     // daemon JSON
  const char* expected;  // outward JSON, compared whole
};

// A throwing conversion ends the whole table, because ASSERT_NO_THROW returns from this function;
// a wrong result is only recorded and the next row still runs. The trace adds the row's name to
// either failure.
void ExpectConversions(const std::function<Json::Value(const Json::Value&)>& convert, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the macro because the comparison below still needs it after the macro's
    // statement has ended.
    Json::Value output;
    ASSERT_NO_THROW(output = convert(ParseJson(c.input)));
    // Json::Value equality also compares types, so 5 and "5" differ. The order of members inside
    // an object does not matter, but the order of array elements does.
    EXPECT_EQ(output, ParseJson(c.expected)) << JSON::ValueToString(output);
  }
}

// Besides the renaming, the rows fix how "eip" is read: true, the text "true" and the number 1
// give "confirmed", while false and another text such as "yes" give "none". Members copied without
// a word map keep any type, so a numeric "nid" stays a number. Every expected output has
// "devices", even for an empty input.
TEST(OldFormatNodeInfo, ComputerMembers) {
  ExpectConversions(OldFormatNodeInfo, {
      {"online, address confirmed, no devices",
       R"({"nid": "100001", "name": "desk", "st": "onl", "eip": true, "email": "a@b.c"})",
       R"({"id_comp": "100001", "comp_name": "desk", "status": "online", "external_ip": "confirmed",
           "email": "a@b.c", "devices": []})"},
      {"offline, address unknown", R"({"nid": "7", "st": "off", "eip": false})",
       R"({"id_comp": "7", "status": "offline", "external_ip": "none", "devices": []})"},
      {"deleted, eip as text", R"({"st": "del", "eip": "true"})",
       R"({"status": "deleted", "external_ip": "confirmed", "devices": []})"},
      {"eip as another text", R"({"eip": "yes"})", R"({"external_ip": "none", "devices": []})"},
      {"eip as number", R"({"eip": 1})", R"({"external_ip": "confirmed", "devices": []})"},
      {"node status word outside the map", R"({"nid": "1", "st": "busy"})", R"({"id_comp": "1", "devices": []})"},
      {"members kept whatever their type", R"({"nid": 5, "name": ["x"]})",
       R"({"id_comp": 5, "comp_name": ["x"], "devices": []})"},
      {"nothing", "{}", R"({"devices": []})"},
  });
}

// The first row lists "b" before "a" in the input and expects "a" first, since devices come out in
// the byte order of their ids. Two rows break the class triple, by length and by element type, and
// expect its three members to vanish together while "id_vendor" survives. In the invites row,
// "pending" is outside the status map, so that invite keeps only its id.
TEST(OldFormatNodeInfo, Devices) {
  ExpectConversions(OldFormatNodeInfo, {
      {"usb device with every member, in id order",
       R"({"devs": {
            "b": {"st": "onl"},
            "a": {"st": "lok", "info": {"nick": "my key", "name": "Dongle", "timeout": 30, "mkn": true,
                  "kind": "usb", "usb": {"cls": [3, 1, 2], "vid": 1234, "pid": 5678, "rev": 256, "loc": "1-2"}}}}})",
       R"({"devices": [
            {"id_device": "a", "status": "lok", "description": "my key", "name": "Dongle", "timeout": 30,
             "multiconnect": true, "kind": "usbdevice",
             "usb_info": {"class": 3, "sub_class": 1, "protocol": 2, "id_vendor": 1234, "id_product": 5678,
                          "id_revision": 256, "usb_port": "1-2"}},
            {"id_device": "b", "status": "onl"}]})"},
      {"serial port", R"({"devs": {"COM/1": {"info": {"kind": "ser", "name": "ttyV0", "com": {"original_name": "ttyS0"}}}}})",
       R"({"devices": [{"id_device": "COM/1", "kind": "comport", "name": "ttyV0", "com_info": {"original_name": "ttyS0"}}]})"},
      {"cls of two elements", R"({"devs": {"d": {"info": {"usb": {"cls": [3, 1], "vid": 1}}}}})",
       R"({"devices": [{"id_device": "d", "usb_info": {"id_vendor": 1}}]})"},
      {"cls with a text element", R"({"devs": {"d": {"info": {"usb": {"cls": [3, "1", 2]}}}}})",
       R"({"devices": [{"id_device": "d", "usb_info": {}}]})"},
      {"unknown kind", R"({"devs": {"d": {"info": {"kind": "hid"}}}})", R"({"devices": [{"id_device": "d"}]})"},
      {"invites", R"({"devs": {"d": {"invites": [{"invid": "9", "to": "x@y.z", "st": "accepted"},
                                                   {"invid": "8", "st": "pending"}]}}})",
       R"({"devices": [{"id_device": "d", "invites": [{"id_invite": "9", "email": "x@y.z", "status": "accepted"},
                                                      {"id_invite": "8"}]}]})"},
  });
}

// Each row describes just the value of "conns" and the expected "connect_info"; the lambdas add
// the surrounding node and device.
TEST(OldFormatNodeInfo, Connections) {
  // Closes three objects: device("[]") gives {"devs": {"d": {"conns": []}}}.
  auto device = [](const std::string& conns) { return R"({"devs": {"d": {"conns": )" + conns + "}}}"; };
  // Closes the device, the array and the root: out("[]") gives {"devices": [{"id_device": "d",
  // "connect_info": []}]}.
  auto out = [](const std::string& connect_info) {
    return R"({"devices": [{"id_device": "d", "connect_info": )" + connect_info + "}]}";
  };
  // Carries the daemon members of a connection except "redid", which would be ignored here because
  // the link is "udp".
  const std::string full = device(
      R"([{"cid": "11", "nid_server": "1", "nid_client": "2", "email_client": "c@d.e", "restore": true,
           "zip": "zlib", "st": "shared", "link": "udp"}])");
  // Three members change their value and not just their key: true becomes "true", "shared" becomes
  // "done", and the link word also yields "is_udp".
  const std::string full_out = out(
      R"([{"id_connection": "11", "id_comp_server": "1", "id_comp_client": "2", "email_client": "c@d.e",
           "reconnect": "true", "compress": "zlib", "status": "done", "link": "udp", "is_udp": "true"}])");
  // Uses std::string where Case has pointers, since the fragments are joined to other text before
  // they are parsed.
  struct Row {
    const char* name;
    std::string conns;
    std::string connect_info;
  };
  // The first three rows pin down the link rules. "redid" is passed on for "redirector" and
  // dropped for "direct", and without a link neither "is_udp" nor "id_redirector" appears. For
  // "restore", the text must be exactly "true": "TRUE" and the array [true] both read as "false".
  // The last rows cover the shape of the list itself, where a text gives an empty array and not a
  // missing member.
  const std::vector<Row> rows = {
      {"redirector link", R"([{"link": "redirector", "redid": "r1"}])",
       R"([{"link": "redirector", "is_udp": "false", "id_redirector": "r1"}])"},
      {"direct link", R"([{"link": "direct", "redid": "r1"}])", R"([{"link": "direct", "is_udp": "false"}])"},
      {"no link", R"([{"redid": "r1", "st": "deleted"}])", R"([{"status": "aborted"}])"},
      {"restore as text true", R"([{"restore": "true"}])", R"([{"reconnect": "true"}])"},
      {"restore as number 1", R"([{"restore": 1}])", R"([{"reconnect": "true"}])"},
      {"restore as other text", R"([{"restore": "TRUE"}])", R"([{"reconnect": "false"}])"},
      {"restore as array", R"([{"restore": [true]}])", R"([{"reconnect": "false"}])"},
      {"compression aliases are not daemon words", R"([{"zip": "bestsize"}, {"zip": "no"}])",
       R"([{}, {"compress": "no"}])"},
      {"every connection state",
       R"([{"st": "connecting"}, {"st": "sharing"}, {"st": "reconnecting"}, {"st": "disconnecting"}, {"st": "x"}])",
       R"([{"status": "connecting"}, {"status": "sharing"}, {"status": "reconnecting"},
           {"status": "disconnecting"}, {}])"},
      {"one object is a list of one", R"({"cid": "5", "st": "sharing"})",
       R"([{"id_connection": "5", "status": "sharing"}])"},
      {"elements of other types give empty entries", R"(["5", null])", R"([{}, {}])"},
      {"a text is no list", R"("5")", "[]"},
      {"empty array", "[]", "[]"},
  };
  std::vector<Case> cases = {{"full connection", full.c_str(), full_out.c_str()}};
  // Owns the wrapped texts, two per row: the input at index 2 * i and the expected output at 2 * i
  // + 1. It must live until ExpectConversions returns.
  std::vector<std::string> texts;
  texts.reserve(rows.size() * 2);
  for (const Row& row : rows) {
    texts.push_back(device(row.conns));
    texts.push_back(out(row.connect_info));
  }
  // The pointers are taken in a second loop, once `texts` has stopped growing, because a
  // reallocation could move the strings and leave earlier pointers dangling. Row 1, for example,
  // uses texts[2] and texts[3].
  for (size_t i = 0; i < rows.size(); ++i) cases.push_back({rows[i].name, texts[2 * i].c_str(), texts[2 * i + 1].c_str()});
  ExpectConversions(OldFormatNodeInfo, cases);
}

// The daemon's JSON is read member by member with its type checked: a
// value of the wrong type is never indexed, it only goes missing.
TEST(OldFormatNodeInfo, MembersOfTheWrongTypeAreSkipped) {
  // The expected outputs show what "missing" means at each level. A wrong "usb", "com" or
  // "invites" still leaves its empty child, because the key was present. A wrong "info" leaves no
  // trace, as its members would have landed in the device itself. A value that needs a word map,
  // such as a numeric "st" or "zip", is dropped, while "link" is copied as it is and merely
  // compares unequal to "udp".
  ExpectConversions(OldFormatNodeInfo, {
      {"root is an array", R"([1, 2])", R"({"devices": []})"},
      {"root is a text", R"("node")", R"({"devices": []})"},
      {"root is null", "null", R"({"devices": []})"},
      {"devs is an array", R"({"devs": [{"st": "onl"}]})", R"({"devices": []})"},
      {"devs is a text", R"({"devs": "a"})", R"({"devices": []})"},
      {"device is a text", R"({"devs": {"a": "onl"}})", R"({"devices": [{"id_device": "a"}]})"},
      {"info is a text", R"({"devs": {"a": {"info": "x"}}})", R"({"devices": [{"id_device": "a"}]})"},
      {"info is an array", R"({"devs": {"a": {"info": [{"name": "n"}]}}})", R"({"devices": [{"id_device": "a"}]})"},
      {"usb is a number", R"({"devs": {"a": {"info": {"usb": 5}}}})",
       R"({"devices": [{"id_device": "a", "usb_info": {}}]})"},
      {"cls is an object", R"({"devs": {"a": {"info": {"usb": {"cls": {"0": 1, "1": 2, "2": 3}}}}}})",
       R"({"devices": [{"id_device": "a", "usb_info": {}}]})"},
      {"cls of three floats", R"({"devs": {"a": {"info": {"usb": {"cls": [3.5, 1, 2]}}}}})",
       R"({"devices": [{"id_device": "a", "usb_info": {}}]})"},
      {"com is a text", R"({"devs": {"a": {"info": {"com": "x"}}}})",
       R"({"devices": [{"id_device": "a", "com_info": {}}]})"},
      {"kind is an object", R"({"devs": {"a": {"info": {"kind": {"usb": 1}}}}})",
       R"({"devices": [{"id_device": "a"}]})"},
      {"invites is an object", R"({"devs": {"a": {"invites": {"invid": "1"}}}})",
       R"({"devices": [{"id_device": "a", "invites": []}]})"},
      {"invite is a text", R"({"devs": {"a": {"invites": ["1"]}}})",
       R"({"devices": [{"id_device": "a", "invites": [{}]}]})"},
      {"link is an array", R"({"devs": {"a": {"conns": [{"link": ["udp"], "redid": "r"}]}}})",
       R"({"devices": [{"id_device": "a", "connect_info": [{"link": ["udp"], "is_udp": "false"}]}]})"},
      {"st is a number", R"({"st": 1, "devs": {"a": {"conns": [{"st": 2, "zip": 0}]}}})",
       R"({"devices": [{"id_device": "a", "connect_info": [{}]}]})"},
  });
}

// The full row includes a counter named "other" and the message's "cmd", and expects neither in
// the output. The timer row shows that a push without "status" produces no status, so a reader
// must not take its absence for a state. Inside "idle_timeout", "started" stays a boolean, whereas
// "auto_connect" becomes a text.
TEST(OldFormatConnectionStatus, Members) {
  ExpectConversions(OldFormatConnectionStatus, {
      {"full status",
       R"({"cmd": "connection_status", "id_connection": "11", "id_comp": "1", "id_device": "d", "auto_connect": false,
           "status": "shared", "stats": {"kbytes_in": 10, "kbytes_out": 20, "other": 1,
           "idle_timeout": {"started": true, "seconds": 30}}})",
       R"({"id_connection": "11", "id_comp": "1", "id_device": "d", "service_auto_connect": "false",
           "status": "done", "stats": {"kbytes_in": 10, "kbytes_out": 20,
           "idle_timeout": {"started": true, "seconds": 30}}})"},
      {"deleted is aborted, stats without idle time-out", R"({"status": "deleted", "stats": {"kbytes_in": 1}})",
       R"({"status": "aborted", "stats": {"kbytes_in": 1}})"},
      {"statistics timer push: no status", R"({"id_connection": "3", "auto_connect": false})",
       R"({"id_connection": "3", "service_auto_connect": "false"})"},
      {"auto connect as text", R"({"auto_connect": "true"})", R"({"service_auto_connect": "true"})"},
      {"stats is a text", R"({"stats": "x"})", R"({"stats": {}})"},
      {"idle_timeout is an array", R"({"stats": {"idle_timeout": [1]}})", R"({"stats": {"idle_timeout": {}}})"},
      {"message is an array", "[]", "{}"},
  });
}

// The first row adds "devs" to an answer and expects it to be left out. An answer that is not an
// object gives an empty object and no error member, so a reader has to cope with a result without
// "error".
TEST(OldFormatResponse, Members) {
  ExpectConversions(OldFormatResponse, {
      {"every member",
       R"({"cmd": "invite_add", "tag": "gui-1-2-3", "err": "OK", "cid": "4", "invid": "5", "nid": "6",
           "name": "n", "errmsg": "m", "devs": {}})",
       R"({"command": "invite_add", "tag": "gui-1-2-3", "error": "OK", "id_connection": "4", "id_invite": "5",
           "id_comp": "6", "name": "n", "errmsg": "m"})"},
      {"error word only", R"({"err": "bad_parameter"})", R"({"error": "bad_parameter"})"},
      {"answer is a text", R"("OK")", "{}"},
  });
}

// The port is a text and stays one. A type word outside the map, "socks6", is dropped while the
// "proxy_settings" object around it remains, and a part is written only if its daemon counterpart
// was present.
TEST(ProxySettingsFormat, DaemonToOutward) {
  ExpectConversions(OldFormatProxySettings, {
      {"both parts",
       R"({"settings": {"enabled": true, "host": "proxy", "port": "3128", "type": "http", "dns": false},
           "auth": {"enabled": false, "user": "u", "passwd": "p"}})",
       R"({"proxy_settings": {"enabled": "true", "proxy_host": "proxy", "proxy_port": "3128", "proxy_type": "http",
                              "proxy_dns": "false"},
           "proxy_auth": {"enabled": "false", "proxy_user": "u", "proxy_passwd": "p"}})"},
      {"unknown type", R"({"settings": {"type": "socks6"}})", R"({"proxy_settings": {}})"},
      {"settings only", R"({"settings": {"type": "socks5"}})", R"({"proxy_settings": {"proxy_type": "socks5"}})"},
      {"auth is a text", R"({"auth": "x"})", R"({"proxy_auth": {}})"},
      {"neither", R"({"other": 1})", "{}"},
  });
}

// The reverse direction has to produce real booleans. In the second row "TRUE" gives false, yet
// the boolean true under "proxy_dns" gives true, since it is compared by its text. An unknown type
// is dropped here as well, leaving "settings" without a "type".
TEST(ProxySettingsFormat, OutwardToDaemon) {
  ExpectConversions(NewFormatProxySettings, {
      {"both parts",
       R"({"proxy_settings": {"enabled": "true", "proxy_host": "proxy", "proxy_port": "3128", "proxy_type": "socks4",
                              "proxy_dns": "false"},
           "proxy_auth": {"enabled": "true", "proxy_user": "u", "proxy_passwd": "p"}})",
       R"({"settings": {"enabled": true, "host": "proxy", "port": "3128", "type": "socks4", "dns": false},
           "auth": {"enabled": true, "user": "u", "passwd": "p"}})"},
      {"only the exact text true counts", R"({"proxy_settings": {"enabled": "TRUE", "proxy_dns": true}})",
       R"({"settings": {"enabled": false, "dns": true}})"},
      {"a boolean reads as its text", R"({"proxy_auth": {"enabled": true}})", R"({"auth": {"enabled": true}})"},
      {"unknown type", R"({"proxy_settings": {"proxy_type": "ftp"}})", R"({"settings": {}})"},
      {"neither", "{}", "{}"},
  });
}

// Only the ids are compared, which is enough to prove the number and the order of the entries
// found.
TEST(ConnectInfoEntries, OneObjectOrAnArray) {
  struct Row {
    const char* name;
    const char* device;
    std::vector<std::string> ids;
  };
  // In the third row just one of four elements is an object, so the others are skipped and leave
  // no empty entries, unlike in OldFormatNodeInfo. The last row passes an array as the device and
  // expects no entry and no exception.
  const std::vector<Row> rows = {
      {"array", R"({"connect_info": [{"id_connection": "1"}, {"id_connection": "2"}]})", {"1", "2"}},
      {"one object", R"({"connect_info": {"id_connection": "3"}})", {"3"}},
      {"non-objects skipped", R"({"connect_info": [1, "x", {"id_connection": "4"}, null]})", {"4"}},
      {"a text", R"({"connect_info": "1"})", {}},
      {"missing", R"({"id_device": "d"})", {}},
      {"device is an array", R"([{"connect_info": []}])", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> ids;
    // The parsed device is a temporary that may be gone before the loop body runs. This works
    // because the returned entries are copies and the loop keeps the returned vector alive.
    for (const Json::Value& entry : ConnectInfoEntries(ParseJson(row.device))) {
      ids.push_back(entry["id_connection"].asString());
    }
    EXPECT_EQ(ids, row.ids);
  }
}

// What the daemon sends is what the model stores: a local list answer goes
// through the converter and its connection entries are found again.
TEST(OldFormatNodeInfo, ConnectionEntriesReadBack) {
  // Device "d" has a single object as "conns" and "e" has an array, so both input shapes pass
  // through the two functions in turn. "d" sorts before "e", which makes it element 0.
  const Json::Value tree = OldFormatNodeInfo(ParseJson(
      R"({"nid": "1", "devs": {"d": {"conns": {"cid": "9", "nid_client": "2"}}, "e": {"conns": [{"cid": "8"}]}}})"));
  ASSERT_EQ(tree["devices"].size(), 2u);
  const auto first = ConnectInfoEntries(tree["devices"][0]);
  // Has to stop the test on failure, because indexing an empty vector in the next line would be
  // undefined behaviour.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id_comp_client"], "2");
  // Here at() does the same duty as the size check above: with no entry it throws, and the test
  // fails without reading past the end.
  EXPECT_EQ(ConnectInfoEntries(tree["devices"][1]).at(0)["id_connection"], "8");
}

}  // namespace
}  // namespace nexalis::control
