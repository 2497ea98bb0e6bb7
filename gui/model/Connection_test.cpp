/*
 * Checks how a Connection reads its two JSON reports, when it lets a repeated status into the log,
 * and how it prints itself. Each test feeds literal JSON to a fresh object and reads the
 * accessors. The reconnect flag has no accessor, so the tests take it from the last character of
 * debugDescription(), 'R' or '.'. The logging tests replace the clock and move it by hand, so no
 * real time passes, and the last test installs a model of its own to control which computer names
 * are known.
 */
#include "gui/model/Connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/testing/TestClock.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using nexalis::Testing::ParseJson;

// An empty text is still returned as an id here; Device::update is what skips it. The array case
// shows that input which is no object gives no id instead of failing.
TEST(Connection, IdFromJsonTakesOnlyAText) {
  EXPECT_EQ(Connection::idFromJson(ParseJson(R"({"id_connection": "c7"})")), std::optional<std::string>("c7"));
  EXPECT_EQ(Connection::idFromJson(ParseJson(R"({"id_connection": ""})")), std::optional<std::string>(""));
  EXPECT_EQ(Connection::idFromJson(ParseJson(R"({"id_connection": 7})")), std::nullopt);
  EXPECT_EQ(Connection::idFromJson(ParseJson(R"({})")), std::nullopt);
  EXPECT_EQ(Connection::idFromJson(ParseJson(R"(["id_connection"])")), std::nullopt);
}

TEST(Connection, StartsEmpty) {
  Connection connection("c1");
  EXPECT_EQ(connection.connId(), "c1");
  EXPECT_EQ(connection.client(), "");
  EXPECT_EQ(connection.server(), "");
  EXPECT_EQ(connection.device(), "");
  EXPECT_EQ(connection.email(), "");
  EXPECT_EQ(connection.status(), "");
  EXPECT_EQ(connection.netMode(), "");
}

TEST(Connection, ConnectInfoEntryFillsTheFields) {
  Connection connection("c1");
  connection.updateFromConnInfo(ParseJson(R"({"id_connection": "c1", "status": "sharing",
      "id_redirector": "r9", "is_udp": "true", "compress": "lz4", "id_comp_client": "n2",
      "email_client": "bob@example.com"})"));
  EXPECT_EQ(connection.status(), "sharing");
  EXPECT_EQ(connection.client(), "n2");
  EXPECT_EQ(connection.server(), "n2");
  EXPECT_EQ(connection.email(), "bob@example.com");
  EXPECT_EQ(connection.netMode(), "[R][U] ");
  // The entry cannot supply a device: that id comes from "connection_status" alone, so it is still
  // empty after a full "connect_info".
  EXPECT_EQ(connection.device(), "");

  // Absent members and members of other types count as empty texts.
  connection.updateFromConnInfo(ParseJson(R"({"status": 3, "id_comp_client": null})"));
  EXPECT_EQ(connection.status(), "");
  EXPECT_EQ(connection.client(), "");
  EXPECT_EQ(connection.server(), "");
  EXPECT_EQ(connection.email(), "");
  EXPECT_EQ(connection.netMode(), "");
}

// The flag is an exact match with the text "true". The JSON boolean true is not a text, reads as
// empty and so does not count, and neither does "TRUE". An empty redirector id means no relay, so
// that case gives "[U] " without "[R]".
TEST(Connection, OnlyTheTextTrueMeansUdp) {
  struct Case {
    const char* entry;
    const char* netMode;
  } cases[] = {
      {R"({"is_udp": "true"})", "[U] "},
      {R"({"is_udp": "false"})", ""},
      {R"({"is_udp": "1"})", ""},
      {R"({"is_udp": true})", ""},
      {R"({"is_udp": "TRUE"})", ""},
      {R"({"id_redirector": "r1"})", "[R] "},
      {R"({"id_redirector": "", "is_udp": "true"})", "[U] "},
  };
  for (const Case& c : cases) {
    Connection connection("c1");
    connection.updateFromConnInfo(ParseJson(c.entry));
    EXPECT_EQ(connection.netMode(), c.netMode) << c.entry;
  }
}

TEST(Connection, FirstStatusTakesTheDeviceAndAnotherDeviceIsRefused) {
  auto& capture = LogCapture::Get();
  Connection connection("c1");
  connection.updateFromConnStatus(ParseJson(R"({"id_connection": "c1", "id_device": "D", "status": "done"})"));
  EXPECT_EQ(connection.device(), "D");
  EXPECT_EQ(connection.status(), "done");

  // This event differs in device, status and reconnect at once, so the checks below show that
  // nothing of a refused event is applied, not just that the device id stays.
  connection.updateFromConnStatus(
      ParseJson(R"({"id_connection": "c1", "id_device": "E", "status": "aborted", "reconnect": true})"));
  EXPECT_EQ(connection.device(), "D");
  EXPECT_EQ(connection.status(), "done");
  EXPECT_EQ(connection.debugDescription().back(), '.');
  auto lines = capture.Find("Invalid connection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Core::Logging::kError);
  EXPECT_EQ(lines[0].text, "Invalid connection: device mismatch. Expected 'D', got 'E'");
}

// The device id is checked before anything else is read, so a usable status and reconnect flag in
// the same event are ignored as well. Both events go to one object, which must still be untouched
// after the second.
TEST(Connection, StatusWithoutADeviceIdChangesNothing) {
  Connection connection("c1");
  for (const char* event : {R"({"status": "done", "reconnect": true})",
                            R"({"id_device": 5, "status": "done", "reconnect": true})"}) {
    connection.updateFromConnStatus(ParseJson(event));
    EXPECT_EQ(connection.device(), "") << event;
    EXPECT_EQ(connection.status(), "") << event;
    EXPECT_EQ(connection.debugDescription().back(), '.') << event;
  }
}

TEST(Connection, StatusKeepsTheOldWordWhenItIsNotAText) {
  Connection connection("c1");
  connection.updateFromConnStatus(ParseJson(R"({"id_device": "D", "status": "connecting"})"));
  // A number and, further down, an absent member both leave the last usable word in place, unlike
  // "connect_info", where they would blank it.
  connection.updateFromConnStatus(ParseJson(R"({"id_device": "D", "status": 1})"));
  EXPECT_EQ(connection.status(), "connecting");
  connection.updateFromConnStatus(ParseJson(R"({"id_device": "D"})"));
  EXPECT_EQ(connection.status(), "connecting");
}

// Numbers count as true unless they are zero, so 2.5 sets the flag. Texts are judged by their
// content: "yes", "T" and " 007" set it, while "no", "-0" and the empty text clear it. An object,
// an array, null or an absent member is no flag at all; those rows have equal before and after
// values because the old flag must survive.
TEST(Connection, ReconnectFlagFromNumbersBooleansAndTexts) {
  struct Case {
    const char* reconnect;  // JSON of the member; nullptr: absent
    bool before;
    bool after;
  } cases[] = {
      {"1", false, true},        {"0", true, false},     {"true", false, true},    {"false", true, false},
      {"2.5", false, true},      {"\"yes\"", false, true}, {"\"no\"", true, false}, {"\"T\"", false, true},
      {"\" 007\"", false, true}, {"\"-0\"", true, false}, {"\"\"", true, false},   {"{}", true, true},
      {"[]", false, false},      {"[1]", false, false},  {"null", true, true},     {nullptr, true, true},
  };
  for (const Case& c : cases) {
    Connection connection("c1");
    // A new connection starts with the flag off, so only the rows that begin with true need an
    // event to set it.
    if (c.before) connection.updateFromConnStatus(ParseJson(R"({"id_device": "D", "reconnect": true})"));
    // Pasted together by hand because the member may be absent: "2.5" gives {"id_device": "D",
    // "reconnect": 2.5}, nullptr gives {"id_device": "D"}.
    std::string event = R"({"id_device": "D")";
    if (c.reconnect != nullptr) event += std::string(R"(, "reconnect": )") + c.reconnect;
    event += "}";
    connection.updateFromConnStatus(ParseJson(event));
    EXPECT_EQ(connection.debugDescription().back(), c.after ? 'R' : '.') << event;
  }
}

TEST(Connection, UnchangedStatusIsLoggedAfterDoublingQuietPeriods) {
  Testing::TestClock clock;
  // Installed before the connection is made, since its constructor already reads the current
  // clock.
  rx::ScopedClock installed(clock);
  const auto start = clock.now();
  // Sets the time counted from the start, not from the previous step.
  auto at = [&](double seconds) {
    clock.set(start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(seconds)));
  };
  Connection connection("c1");
  const Json::Value same = ParseJson(R"({"id_connection": "c1", "id_device": "D", "status": "done"})");
  const Json::Value other = ParseJson(R"({"id_connection": "c1", "id_device": "D", "status": "sharing"})");

  // The repeat at 1.2 s is past the 1 s period and raises it to 2 s, so the next line is due after
  // 3.2 s: 2.0 is silent, 3.3 is logged. The change at 3.4 s is logged at once and resets the
  // period to 1 s, which makes 4.5 s late enough. The event at 4.6 s was seen before, but it
  // differs from the latest one and so counts as a change again.
  struct Step {
    double seconds;
    const Json::Value* event;
    bool logged;
  } steps[] = {
      {0.0, &same, true},  {0.5, &same, false},  {1.2, &same, true},  {2.0, &same, false},
      {3.3, &same, true},  {3.4, &other, true},  {4.0, &other, false}, {4.5, &other, true},
      {4.6, &same, true},  {5.5, &same, false},  {5.7, &same, true},
  };
  for (const Step& step : steps) {
    at(step.seconds);
    EXPECT_EQ(connection.shouldLog(*step.event), step.logged) << "at " << step.seconds << " s";
  }
}

TEST(Connection, QuietPeriodHasNoUpperBound) {
  Testing::TestClock clock;
  rx::ScopedClock installed(clock);
  Connection connection("c1");
  const Json::Value event = ParseJson(R"({"id_device": "D"})");
  // The first event is logged as a change and starts the 1 s period that the loop builds on.
  ASSERT_TRUE(connection.shouldLog(event));
  // Each logged repeat doubles the period: 1, 2, 4, ... 2^19 s.
  double period = 1.0;
  // Each round asks at 0.75 and at 1.25 of the current period after the last logged line. With a
  // period of 2 s that is 1.5 s, refused, and 2.5 s, logged. The refused call must not restart the
  // wait, or the second one would come only half a period later and fail.
  for (int i = 0; i < 20; ++i) {
    clock.advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(period * 0.75)));
    EXPECT_FALSE(connection.shouldLog(event)) << i;
    clock.advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(period * 0.5)));
    EXPECT_TRUE(connection.shouldLog(event)) << i;
    period *= 2;
  }
}

TEST(Connection, DebugDescriptionNamesKnownAndUnknownComputers) {
  ScopedModel scoped;
  Connection connection("c1");
  connection.updateFromConnInfo(ParseJson(R"({"id_comp_client": "n2", "email_client": "bob@example.com"})"));
  connection.updateFromConnStatus(ParseJson(R"({"id_device": "D", "reconnect": 1})"));
  // Two blanks precede the R: one on each side of the net mode, which is empty here.
  EXPECT_EQ(connection.debugDescription(), "Conn #c1 @ 'D' @ bob@example.com/ nil[n2] <> nil[n2]  R");

  // The node gets its name after the connection was filled, and the label still shows it, because
  // names are looked up when the text is built. Device and reconnect flag also survive the second
  // "connect_info" entry.
  scoped.get().node("n2")->update(ParseJson(R"({"comp_name": "Laptop", "status": "online"})"));
  connection.updateFromConnInfo(
      ParseJson(R"({"id_comp_client": "n2", "email_client": "bob@example.com", "id_redirector": "r"})"));
  EXPECT_EQ(connection.debugDescription(), "Conn #c1 @ 'D' @ bob@example.com/ Laptop[n2] <> Laptop[n2] [R]  R");
}

}  // namespace
}  // namespace nexalis::gui
