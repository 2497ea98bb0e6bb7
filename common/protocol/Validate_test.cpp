/*
 * Table-driven tests pin down the exact text, order and number of the lines that schema checks add
 * to a report for a JSON message. Each table row pairs JSON text, or an error word, with the
 * complete list of lines expected, and an empty list means the value must pass. Whole messages run
 * through Check and single value types through CheckValue; both also verify that the returned bool
 * agrees with the report and that the path is back where it began. Because whole vectors are
 * compared, an additional, missing or reordered line fails a row just as a changed word does.
 */
#include "common/protocol/Validate.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>

namespace {

using Lines = std::vector<std::string>;
using namespace nexalis::protocolv3::validate;

using nexalis::Testing::ParseJson;

// The schema is built on the first call and shared by reference afterwards. In WithParam the first
// string is the label used in messages, the second the JSON key, and the final false makes the
// parameter required, so leaving it out is reported.
const Cmd& Goodbye() {
  static const Cmd schema = Cmd("goodbye", "goodbye").WithParam("reason", "reason", String(false), false);
  return schema;
}

// Runs a whole-message check and returns the report's lines for comparison. The two expectations
// inside hold for every message passed in, so each table row also tests that the result is true
// exactly when no line was added.
Lines Check(const Cmd& schema, const Json::Value& message, const std::string& root = "") {
  Report report(root);
  bool clean = CheckObject(schema, message, report);
  EXPECT_EQ(clean, report.lines.empty());
  EXPECT_EQ(report.path, root);  // every scope was left
  return report.lines;
}

// An empty list of lines marks a message that must pass.
struct MessageCase {
  const char* message;
  Lines lines;
};

// Both cmd and tag are checked even if the first fails, as the last row shows, but a parameter's
// value is looked at only while nothing has been reported. With tag missing, a reason of 7
// therefore adds no line, whereas a missing reason still does. The number after "wrong type" is
// JsonCpp's ValueType: 0 null, 1 int, 2 unsigned, 3 real, 4 string, 5 boolean, 6 array, 7 object.
TEST(CheckObject, GoodbyeMessages) {
  const MessageCase cases[] = {
      {R"({"cmd": "goodbye", "tag": "t1", "reason": "x"})", {}},
      {R"({"cmd": "goodbye", "tag": "t1"})", {"/goodbye: reason is missing (key 'reason')"}},
      {R"({"cmd": "goodbye", "tag": "t1", "reason": ""})", {"/goodbye: reason is empty"}},
      {R"({"cmd": "goodbye", "tag": "t1", "reason": 7})", {"/goodbye: reason has wrong type: 1"}},
      {R"({"cmd": "goodbye", "tag": "t1", "reason": null})", {"/goodbye: reason has wrong type: 0"}},
      {R"({"cmd": "goodbye", "reason": 7})", {"/goodbye: missing meta <tag>"}},
      {R"({"cmd": "goodbye"})", {"/goodbye: missing meta <tag>", "/goodbye: reason is missing (key 'reason')"}},
      {R"({})", {"/goodbye: empty object"}},
      {R"(null)", {"/goodbye: empty object"}},
      {R"([1, 2])", {"/goodbye: empty object"}},
      {R"("goodbye")", {"/goodbye: empty object"}},
      {R"(17)", {"/goodbye: empty object"}},
      {R"({"cmd": "hello", "tag": "t1", "reason": "x"})", {"/goodbye: wrong command hello"}},
      {R"({"cmd": "Goodbye", "tag": "t1", "reason": "x"})", {"/goodbye: wrong command Goodbye"}},
      {R"({"cmd": 5, "tag": "t1", "reason": "x"})", {"/goodbye: cmd has wrong type: 1"}},
      {R"({"cmd": "", "tag": "t1", "reason": "x"})", {"/goodbye: cmd is empty"}},
      {R"({"tag": "t1", "reason": "x"})", {"/goodbye: missing meta <cmd>"}},
      {R"({"cmd": "goodbye", "tag": [], "reason": "x"})", {"/goodbye: tag has wrong type: 6"}},
      {R"({"cmd": "goodbye", "tag": "", "reason": "x"})", {"/goodbye: tag is empty"}},
      {R"({"cmd": "goodbye", "tag": "t1", "reason": "x", "extra": [1, 2]})", {}},
      {R"({"cmd": "hello", "tag": {}, "reason": {}})",
       {"/goodbye: wrong command hello", "/goodbye: tag has wrong type: 7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(Goodbye(), ParseJson(c.message)), c.lines) << c.message;
  }
}

// The command's own segment is appended to the root, so "/master" and "goodbye" give
// "/master/goodbye" in each line.
TEST(CheckObject, RootPathPrefixesEveryLine) {
  EXPECT_EQ(Check(Goodbye(), ParseJson(R"({"cmd": "goodbye"})"), "/master"),
            (Lines{"/master/goodbye: missing meta <tag>", "/master/goodbye: reason is missing (key 'reason')"}));
}

// Runs one value check under the path "/t".
Lines CheckValue(const Type& type, const char* name, const Json::Value& value) {
  Report report("/t");
  bool clean = type.Check(name, value, report);
  EXPECT_EQ(clean, report.lines.empty());
  EXPECT_EQ(report.path, "/t");
  return report.lines;
}

// The type is a borrowed pointer, so the schema objects must be locals that outlive the table.
struct ValueCase {
  const Type* type;
  const char* value;
  Lines lines;
};

TEST(ValueChecks, Table) {
  const String nonEmpty(false);
  const String anyText(true);
  // Without bounds, whole numbers pass in any JSON form, 3.0 and 18446744073709551615 included.
  // 3.5 and 1e30 are refused as reals.
  const Int anyInt;
  // Each bool switches on the bound that follows it, and bounds are inclusive: 3 passes, 2 and 4
  // do not. The large rows catch narrowing: 4294967299 is 2^32 + 3 and would become 3 in 32 bits,
  // and 18446744073709551615 would turn into -1 as a signed 64-bit value and be reported against
  // the minimum instead.
  const Int three(true, 3, true, 3);
  const Int byte(true, 0, true, 255);
  const Bool flag;
  // Words match exactly, so a different case or a trailing space is refused. The empty string is
  // reported as an invalid value, not as empty.
  const StringEnum os({"Windows", "Linux", "OSX"});
  // An empty list admits nothing; it does not mean that any word is allowed.
  const StringEnum noWords({});
  // 4294967328 is 2^32 + 32, which would pass as 32 if the value were cut to 32 bits before the
  // comparison.
  const IntEnum bits({32, 64});
  const IntEnum noValues({});
  const ValueCase cases[] = {
      {&nonEmpty, R"("a")", {}},
      {&nonEmpty, R"("")", {"/t: v is empty"}},
      {&anyText, R"("")", {}},
      {&nonEmpty, R"(1)", {"/t: v has wrong type: 1"}},
      {&nonEmpty, R"(-4294967296)", {"/t: v has wrong type: 1"}},
      {&nonEmpty, R"(18446744073709551615)", {"/t: v has wrong type: 2"}},
      {&nonEmpty, R"(1.5)", {"/t: v has wrong type: 3"}},
      {&nonEmpty, R"(true)", {"/t: v has wrong type: 5"}},
      {&nonEmpty, R"([])", {"/t: v has wrong type: 6"}},
      {&nonEmpty, R"({})", {"/t: v has wrong type: 7"}},
      {&nonEmpty, R"(null)", {"/t: v has wrong type: 0"}},

      {&anyInt, R"(-7)", {}},
      {&anyInt, R"(3.0)", {}},
      {&anyInt, R"(18446744073709551615)", {}},
      {&anyInt, R"(3.5)", {"/t: v has wrong type: 3"}},
      {&anyInt, R"(1e30)", {"/t: v has wrong type: 3"}},
      {&anyInt, R"("3")", {"/t: v has wrong type: 4"}},
      {&anyInt, R"(false)", {"/t: v has wrong type: 5"}},
      {&three, R"(3)", {}},
      {&three, R"(3.0)", {}},
      {&three, R"(4)", {"/t: v maxValue violation: 4 > 3"}},
      {&three, R"(2)", {"/t: v minValue violation: 2 < 3"}},
      {&three, R"(-2147483649)", {"/t: v minValue violation: -2147483649 < 3"}},
      {&three, R"(4294967299)", {"/t: v maxValue violation: 4294967299 > 3"}},
      {&three, R"(18446744073709551615)", {"/t: v maxValue violation: 18446744073709551615 > 3"}},
      {&three, R"(1e19)", {"/t: v maxValue violation: 10000000000000000000 > 3"}},
      {&byte, R"(255)", {}},
      {&byte, R"(256)", {"/t: v maxValue violation: 256 > 255"}},
      {&byte, R"(-1)", {"/t: v minValue violation: -1 < 0"}},

      {&flag, R"(true)", {}},
      {&flag, R"(1)", {"/t: v has wrong type: 1"}},
      {&flag, R"("true")", {"/t: v has wrong type: 4"}},

      {&os, R"("OSX")", {}},
      {&os, R"("osx")", {"/t: v has invalid value: osx"}},
      {&os, R"("OSX ")", {"/t: v has invalid value: OSX "}},
      {&os, R"("")", {"/t: v has invalid value: "}},
      {&os, R"(3)", {"/t: v has wrong type: 1"}},
      {&noWords, R"("OSX")", {"/t: v has invalid value: OSX"}},

      {&bits, R"(64)", {}},
      {&bits, R"(32.0)", {}},
      {&bits, R"(16)", {"/t: v has invalid value: 16"}},
      {&bits, R"(4294967328)", {"/t: v has invalid value: 4294967328"}},
      {&bits, R"("32")", {"/t: v has wrong type: 4"}},
      {&bits, R"(32.5)", {"/t: v has wrong type: 3"}},
      {&noValues, R"(32)", {"/t: v has invalid value: 32"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValue(*c.type, "v", ParseJson(c.value)), c.lines) << c.value;
  }
}

TEST(ValueChecks, Arrays) {
  // The arguments are the element type, whether an empty array is allowed, and the exact size.
  // Emptiness is reported ahead of size, so [] gives "is empty" rather than the size line. Once
  // the size fits, a bad element does not stop the others: [-1, "a", 300] yields three lines,
  // indexed from 0.
  const Array<Int> cls(Int(true, 0, true, 255), false, 3);
  const Array<String> words(String(false), true, kAnySize);
  // An empty element is reported with its index by the array, while a missing member is reported
  // from inside the object, whose path holds the type name "item" but no index.
  const Array<Object> items(Object("item").WithMember("id", "id", Int(), false), true, kAnySize);
  const ValueCase cases[] = {
      {&cls, R"([9, 0, 255])", {}},
      {&cls, R"([9, 0])", {"/t: cls should be size of 3"}},
      {&cls, R"([9, 0, 300, 1])", {"/t: cls should be size of 3"}},  // elements not visited
      {&cls, R"([])", {"/t: cls is empty"}},
      {&cls, R"({"0": 1})", {"/t: cls has wrong type: 7"}},
      {&cls, R"([9, 0, 300])", {"/t/cls: #2 maxValue violation: 300 > 255"}},
      {&cls, R"([-1, "a", 300])",
       {"/t/cls: #0 minValue violation: -1 < 0", "/t/cls: #1 has wrong type: 4", "/t/cls: #2 maxValue violation: 300 > 255"}},
      {&words, R"([])", {}},
      {&words, R"(["chandev", ""])", {"/t/cls: #1 is empty"}},
      {&items, R"([{"id": 1}, {}, {"x": 1}])",
       {"/t/cls: #1 is empty object (item)", "/t/cls/item: id is missing (key 'id')"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValue(*c.type, "cls", ParseJson(c.value)), c.lines) << c.value;
  }
}

TEST(ValueChecks, Maps) {
  // The second argument allows an empty map. Keys are visited in JsonCpp's sorted order, not in
  // the order of the text, so the row written as b, a, c expects the line for a first.
  const Map<Bool> addresses(Bool(), true);
  const Map<Bool> required(Bool(), false);
  // In the last row, key 3 lacks "st" and has already put a line in the report, so the empty "st"
  // under key 4 adds none.
  const Map<Object> devices(Object("device").WithMember("status", "st", String(false), false), true);
  const ValueCase cases[] = {
      {&addresses, R"({})", {}},
      {&required, R"({})", {"/t: m is empty"}},
      {&addresses, R"([])", {"/t: m has wrong type: 6"}},
      {&addresses, R"(null)", {"/t: m has wrong type: 0"}},
      {&addresses, R"({"b": 1, "a": "x", "c": true})", {"/t/m: key: a has wrong type: 4", "/t/m: key: b has wrong type: 1"}},
      {&devices, R"({"3": {}})", {"/t/m: key: 3 is empty object (device)"}},
      {&devices, R"({"3": {"x": 1}, "4": {"st": ""}})", {"/t/m/device: status is missing (key 'st')"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValue(*c.type, "m", ParseJson(c.value)), c.lines) << c.value;
  }
}

// Presence comes first for all members, then values until the first failure. With {"name": 5} only
// the missing status is reported, and with three wrong values only the first declared one. The
// optional count may be absent, but its value is still checked when present.
TEST(ValueChecks, ObjectsCheckPresenceOfEveryMemberButValuesOnlyWhileClean) {
  const Object device = Object("device")
                            .WithMember("status", "st", String(false), false)
                            .WithMember("name", "name", String(false), false)
                            .WithMember("count", "n", Int(), true);
  const ValueCase cases[] = {
      {&device, R"({"st": "onl", "name": "x"})", {}},
      {&device, R"({"st": "onl", "name": "x", "other": []})", {}},
      {&device, R"({})", {"/t: d is empty object (device)"}},
      {&device, R"([])", {"/t: d has wrong type: 6"}},
      {&device, R"({"n": 1})", {"/t/device: status is missing (key 'st')", "/t/device: name is missing (key 'name')"}},
      {&device, R"({"st": 5, "name": 5, "n": "x"})", {"/t/device: status has wrong type: 1"}},
      {&device, R"({"name": 5})", {"/t/device: status is missing (key 'st')"}},
      {&device, R"({"st": "onl", "name": "x", "n": 1.5})", {"/t/device: count has wrong type: 3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckValue(*c.type, "d", ParseJson(c.value)), c.lines) << c.value;
  }
}

TEST(ErrorCheck, ValidAndInvalidSets) {
  // The first set lists the accepted words and the second the refused ones. An empty first set
  // accepts any word not refused, and comparison is case-sensitive, so "ok" fails here yet passes
  // mustNotBeOk.
  const Cmd mustBeOk = Cmd("r", "r").WithError({"OK"}, {});
  const Cmd mustNotBeOk = Cmd("r", "r").WithError({}, {"OK"});
  // With both sets empty any word passes, but err must still be a non-empty string.
  const Cmd anyWord = Cmd("r", "r").WithError({}, {});
  const struct {
    const Cmd* schema;
    const char* err;  // nullptr: absent
    Lines lines;
  } cases[] = {
      {&mustBeOk, "OK", {}},
      {&mustBeOk, "ok", {"/r: error is not in valid set: ok"}},
      {&mustBeOk, nullptr, {"/r: missing meta <err>"}},
      {&mustBeOk, "", {"/r: err is empty"}},
      {&mustNotBeOk, "denied", {}},
      {&mustNotBeOk, "ok", {}},
      {&mustNotBeOk, "OK", {"/r: error is in invalid set: OK"}},
      {&anyWord, "whatever", {}},
      {&anyWord, "", {"/r: err is empty"}},
  };
  for (const auto& c : cases) {
    Json::Value message;
    message["cmd"] = "r";
    message["tag"] = "t";
    // The key is set only for a real string, which keeps an absent err distinct from an empty one.
    if (c.err != nullptr) message["err"] = c.err;
    EXPECT_EQ(Check(*c.schema, message), c.lines) << (c.err ? c.err : "(absent)");
  }
  // The table holds err as text, so a numeric err needs its own message.
  Json::Value numeric = ParseJson(R"({"cmd": "r", "tag": "t", "err": 0})");
  EXPECT_EQ(Check(mustBeOk, numeric), (Lines{"/r: err has wrong type: 1"}));
}

// A word in both sets could be neither accepted nor refused consistently, so the constructor
// throws. FAIL covers the case where it returns normally.
TEST(ErrorCheck, OverlappingSetsAreRefused) {
  try {
    Error error({"OK", "ACK"}, {"ACK"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "valid and invalid sets overlap");
  }
}

// The error check takes its place among the parameters in the order of the With calls, and a
// missing item does not stop the checks after it.
TEST(CheckObject, ChecksRunInTheOrderTheyWereAdded) {
  const Cmd schema = Cmd("op", "op")
                         .WithParam("b", "b", String(false), false)
                         .WithError({"OK"}, {})
                         .WithParam("a", "a", Int(), false);
  EXPECT_EQ(Check(schema, ParseJson(R"({"cmd": "op", "tag": "t"})")),
            (Lines{"/op: b is missing (key 'b')", "/op: missing meta <err>", "/op: a is missing (key 'a')"}));
}

// JsonCpp throws when a value is accessed as a type it does not have, so each check has to test
// the type before reading. Only the absence of exceptions matters here, not which lines are
// reported.
TEST(CheckObject, NoJsonTypeThrows) {
  // Every check meets every kind of value where objects are expected.
  const Cmd schema = Cmd("all", "all")
                         .WithError({"OK"}, {})
                         .WithParam("o", "o", Object("o").WithMember("m", "m", Map<Bool>(Bool(), false), false), false)
                         .WithParam("a", "a", Array<Object>(Object("e").WithMember("k", "k", Int(), false), false, 2), false)
                         .WithParam("s", "s", Array<String>(String(false), false, kAnySize), true);
  const char* kinds[] = {"null", "1", "-1", "18446744073709551615", "1.5", "\"x\"", "true", "[1, {}]", "{\"m\": 1}"};
  for (const char* cmd : kinds) {
    for (const char* member : kinds) {
      // One kind fills five members at once while cmd varies separately, giving 9 x 9 = 81
      // messages.
      std::string text = std::string(R"({"cmd": )") + cmd + R"(, "tag": )" + member + R"(, "err": )" + member +
                         R"(, "o": )" + member + R"(, "a": )" + member + R"(, "s": )" + member + "}";
      Json::Value message = ParseJson(text);
      EXPECT_NO_THROW(Check(schema, message)) << text;
      for (const char* kind : kinds) {
        // Here the bare value stands in place of the whole message, with a new report each time so
        // that no earlier line influences the check.
        Report report;
        EXPECT_NO_THROW(CheckObject(schema, ParseJson(kind), report)) << kind;
      }
    }
  }
}

}  // namespace
