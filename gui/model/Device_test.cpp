/*
 * Feeds JSON computer reports into a model through ModelHarness and checks what the resulting
 * Device shows: names, status line, connections, invitations and dongle mode. In most tests
 * local() or remote() reports one computer with the device "d", looks the device up again and
 * reads its properties. Renames run the other way: setName() leads to a call recorded by
 * harness.fake once the queue has run, and answer() then plays the daemon's result back. The model
 * lives for a whole test, so what one report leaves behind can show in the next, and several
 * tables depend on the order of their rows.
 */
#include "gui/model/Device.h"

#include <gtest/gtest.h>

#include "gui/base/Localizer.h"
#include "gui/model/Connection.h"
#include "gui/testing/ModelTesting.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using nexalis::Testing::ParseJson;
using Testing::ModelHarness;

// One device "d" of computer `nodeId` with the given members added.
std::string OneDevice(const std::string& nodeId, const std::string& compMembers, const std::string& deviceMembers) {
  // The members are spliced in as raw text, so the commas are the caller's duty: compMembers is
  // empty or ends with a comma, while deviceMembers has at least one member and no trailing comma.
  // With "N", "" and "status": "onl", the device object ends in "usb_info": {"class": 255},
  // "status": "onl"}.
  return R"({"id_comp": ")" + nodeId + R"(", "status": "online", )" + compMembers +
         R"( "devices": [{"id_device": "d", "kind": "usbdevice", "usb_info": {"class": 255}, )" + deviceMembers + "}]}";
}

// GoogleTest builds a new fixture for each test, so the model, recorded calls and notices start
// fresh per test but carry over between the rows of a table inside one.
class DeviceTest : public ::testing::Test {
 protected:
  // This computer is "L"; the account's other computer is "N".
  void SetUp() override { harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": []})"); }

  // Reports "L" again, this time with the device; the "local" member is repeated and brings the
  // comma OneDevice() needs. The pointer comes straight from the lookup, so callers assert it
  // before use.
  std::shared_ptr<Device> local(const std::string& deviceMembers) {
    harness.report(OneDevice("L", R"("local": true,)", deviceMembers));
    return harness.device("L", "d");
  }
  // The same for "N", whose report has no "local" member; that is what makes the device another
  // computer's.
  std::shared_ptr<Device> remote(const std::string& deviceMembers) {
    harness.report(OneDevice("N", "", deviceMembers));
    return harness.device("N", "d");
  }

  // The id must be the one handed to setNextCommandId() before the rename, so that the result
  // matches that command. `status` is put in quotes here, but `result` goes in as it is and must
  // be a complete JSON value; an empty string would break the event.
  void answer(int commandId, const std::string& status, const std::string& result) {
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId) + R"(, "status": ")" +
                       status + R"(", "parameters": {}, "result": )" + result + "}]");
  }

  // Counts since the start of the test, not since the last case, so compare it with a total.
  size_t renames() { return harness.fake.callsOf("NX_SetDeviceDescriptionAsync").size(); }

  ModelHarness harness;
};

// The description wins if it is a non-empty string. The row with the number 5 follows "Office" on
// purpose: the name becomes "Key", so a description of the wrong type counts as none and does not
// keep the earlier one.
TEST_F(DeviceTest, NameIsTheDescriptionOrTheDevicesOwnName) {
  struct Case {
    const char* members;
    const char* name;
    const char* deviceName;
  };
  const Case cases[] = {
      {R"("status": "onl", "description": "", "name": "Key")", "Key", "Key"},
      {R"("status": "onl", "description": "Office", "name": "Key")", "Office", "Key"},
      {R"("status": "onl", "description": 5, "name": "Key")", "Key", "Key"},
      {R"("status": "onl", "name": "")", "", ""},
      {R"("status": "onl", "name": ["x"])", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto device = remote(c.members);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), c.name);
    EXPECT_EQ(device->deviceName.get(), c.deviceName);
  }
  // The report's names never reach the daemon.
  EXPECT_EQ(renames(), 0u);
}

TEST_F(DeviceTest, NameTypedByTheUserIsSentEvenWhenUnchanged) {
  auto device = local(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(device);
  int writes = 0;
  // Declared after the counter it captures, so it is destroyed first. Subscribing does not call
  // the observer: two setName() calls give exactly two writes.
  rx::ScopedDisposable watch(device->nameProperty().observe([&](const auto&) { ++writes; }));

  device->setName("Office key");
  device->setName("Office key");
  // The fake's calls are read only after the pending work has run.
  harness.queue.runPending();

  auto calls = harness.fake.callsOf("NX_SetDeviceDescriptionAsync");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"L", "d", "Office key", "-1"}));
  EXPECT_EQ(writes, 2);
}

// The typed name shows at once and is taken back when the command fails. A failure is told in one
// place: with "errmsg" as a page notice and no error on the device, without it as the device's
// rename error.
TEST_F(DeviceTest, RenameTheDaemonDidNotMakeShowsTheOldNameAgain) {
  struct Case {
    const char* what;
    const char* status;  // of the command's result; "" for a command the library refused
    const char* result;
    const char* shown;   // the name afterwards
    const char* notice;  // the page notice, "" for none
    bool told;           // the device shows the rename error
  };
  // A "finished" status alone is no success: the empty result {} brings "Key" back just as
  // "device_busy" does, and only the row with "error": "OK" keeps "Office key".
  const Case cases[] = {
      {"done", "finished", R"({"error": "OK"})", "Office key", "", false},
      {"refused by the daemon", "finished", R"({"error": "device_busy"})", "Key", "", true},
      {"refused with a message", "finished", R"({"error": "device_busy", "errmsg": "busy now"})", "Key", "busy now",
       false},
      {"answer without a word", "finished", R"({})", "Key", "", true},
      {"timed out", "timeout", R"({"error": "timeout"})", "Key", "", true},
      {"refused by the library", "", "", "Key", "", true},
  };
  // Gives each answered command its own id, 30 to 34 for the five answered rows; the refused row
  // uses 0 and takes none.
  int nextId = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness.pages.notices.clear();
    // Reporting "Key" again undoes the "Office key" that the successful first row leaves behind.
    auto device = local(R"("status": "onl", "name": "Key")");
    ASSERT_TRUE(device);
    // Clears the error of the previous row, as the notices were cleared above; otherwise a row
    // expecting none could see an old one.
    device->closeError();
    const bool refused = std::string(c.status).empty();
    // An id of 0 stands for the library's refusal, so no result event can follow and the old name
    // must return without one.
    harness.fake.setNextCommandId(refused ? 0 : nextId);
    device->setName("Office key");
    // The command has to be issued, and its id known, before answer() delivers the result for that
    // id.
    harness.queue.runPending();
    if (!refused) answer(nextId++, c.status, c.result);

    EXPECT_EQ(device->name(), c.shown);
    EXPECT_EQ(harness.pages.notices,
              std::string(c.notice).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_EQ(device->error.get(),
              c.told ? std::optional<std::string>(Localizer::localizedStringForKey("device/rename-error"))
                     : std::nullopt);
  }
  // Restoring the old name sent nothing more.
  EXPECT_EQ(renames(), std::size(cases));
}

// With no bridge there is no command and so no failure to undo the typed name.
TEST_F(DeviceTest, RenameWithoutABridgeStaysLocal) {
  auto device = local(R"("status": "onl", "name": "Key")");
  // Taken away after the device exists, so the test also shows that the device does not go on
  // using a bridge it had earlier.
  harness.model().setBridge(nullptr);
  device->setName("Office key");
  harness.queue.runPending();
  EXPECT_EQ(device->name(), "Office key");
  EXPECT_EQ(renames(), 0u);
}

TEST_F(DeviceTest, StatusLineOfThisComputersDevices) {
  struct Case {
    const char* members;
    std::optional<std::string> image;
    std::string text;
    std::optional<uint32_t> colour;
  };
  // "onl" means shared and "lst" waiting, with `multiconnect` choosing the variant of each. Keep a
  // single waiting row last: the loop after the table expects its text and colour to survive other
  // statuses.
  const Case cases[] = {
      {R"("status": "onl", "multiconnect": true)", "dongle_status_shared_multi", "device/status:shared-multi",
       0x21B9F1},
      {R"("status": "onl", "multiconnect": false)", "dongle_status_sharing", "device/status:shared", 0x21B9F1},
      {R"("status": "lst", "multiconnect": true)", std::nullopt, "device/status:waiting-multi", 0x7F7F7F},
      {R"("status": "lst", "multiconnect": false)", std::nullopt, "device/status:waiting", 0x7F7F7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto device = local(c.members);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->statusImage.get(), c.image);
    EXPECT_EQ(device->statusText.get(), c.text);
    EXPECT_EQ(device->statusColor.get(), c.colour);
  }
  // Any other status keeps the last line.
  for (const char* other : {R"("status": "lok")", R"("status": "del")", R"("status": "gone")"}) {
    SCOPED_TRACE(other);
    auto device = local(other);
    EXPECT_EQ(device->statusText.get(), "device/status:waiting");
    EXPECT_EQ(device->statusColor.get(), std::optional<uint32_t>(0x7F7F7F));
  }
}

TEST_F(DeviceTest, StatusLineOfOtherComputersDevices) {
  struct Case {
    const char* what;
    const char* members;
    std::optional<std::string> image;
    std::string text;
    std::optional<uint32_t> colour;
  };
  // The client id decides whose connection it is. In the UDP row the list starts with Q's "c0",
  // yet the line comes from this computer's "c2", so an own connection is found behind others and
  // outranks "busy". A foreign connection makes the device busy only when it is not
  // multi-connection. Rows with connections state `multiconnect` because a report without it keeps
  // the old flag.
  const Case cases[] = {
      {"no connection", R"("status": "onl")", std::nullopt, "device/status:available", 0x7F7F7F},
      {"this computer connects, multi",
       R"("status": "onl", "multiconnect": true,
          "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "connecting"})",
       "dongle_status_connected_multi", "device/status:connecting", 0x751DDF},
      {"this computer over UDP",
       R"("status": "onl", "multiconnect": false,
          "connect_info": [{"id_connection": "c0", "id_comp_client": "Q", "status": "done"},
                           {"id_connection": "c2", "id_comp_client": "L", "status": "done", "is_udp": "true"}])",
       "dongle_status_connected", "[U] device/status:connected", 0x751DDF},
      {"another computer, multi",
       R"("status": "onl", "multiconnect": true, "connect_info": {"id_connection": "c3", "id_comp_client": "Q"})",
       std::nullopt, "device/status:available", 0x7F7F7F},
      {"another computer, single",
       R"("status": "onl", "multiconnect": false, "connect_info": {"id_connection": "c4", "id_comp_client": "Q"})",
       std::nullopt, "device.status:busy", 0xFF3B30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = remote(c.members);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->statusImage.get(), c.image);
    EXPECT_EQ(device->statusText.get(), c.text);
    EXPECT_EQ(device->statusColor.get(), c.colour);
  }
}

// An empty state reads as connected, like "done". A redirector id puts "[R] " before the text
// whatever the state.
TEST_F(DeviceTest, ConnectionStatusTextByState) {
  const std::pair<const char*, const char*> cases[] = {
      {"sharing", "device/status:waiting-dev"},
      {"reconnecting", "device/status:reconnecting"},
      {"connecting", "device/status:connecting"},
      {"disconnecting", "device/status:disconnecting"},
      {"aborted", "device/status:disconnected"},
      {"done", "device/status:connected"},
      {"", "device/status:connected"},
  };
  for (const auto& [state, key] : cases) {
    SCOPED_TRACE(state);
    // A new object per state, so nothing from the previous row can remain.
    Connection direct("c");
    direct.updateFromConnInfo(ParseJson(std::string(R"({"status": ")") + state + R"("})"));
    EXPECT_EQ(Device::getConnectionStatus(direct), key);
    Connection relayed("r");
    relayed.updateFromConnInfo(ParseJson(std::string(R"({"id_redirector": "x", "status": ")") + state + R"("})"));
    EXPECT_EQ(Device::getConnectionStatus(relayed), std::string("[R] ") + key);
  }
}

TEST_F(DeviceTest, ConnectionsOfTheReport) {
  // One object is a list of one; an entry without an id is skipped; a list
  // with anything but objects is no list.
  auto device = remote(R"("status": "onl", "connect_info": {"id_connection": "c1", "status": "done"})");
  // The device holds only ids; the connection objects are in the model's map. Each report replaces
  // the list, so "c1" is gone after the next one.
  EXPECT_EQ(device->connections, std::vector<std::string>{"c1"});
  device = remote(R"("status": "onl", "connect_info": [{"status": "done"}, {"id_connection": "c2"}])");
  EXPECT_EQ(device->connections, std::vector<std::string>{"c2"});
  device = remote(R"("status": "onl", "connect_info": [{"id_connection": "c3"}, 4])");
  // The stray 4 discards "c3" along with it, and the earlier "c2" does not stay either.
  EXPECT_TRUE(device->connections.empty());
  device = remote(R"("status": "onl", "connect_info": "c4")");
  EXPECT_TRUE(device->connections.empty());
  // The map still has "c1" although later reports of the device no longer name it.
  EXPECT_EQ(harness.model().connections.count("c1"), 1u);
}

TEST_F(DeviceTest, ReconnectingWhileOfflineWithALiveConnection) {
  struct Case {
    const char* status;
    const char* entryStatus;
    bool withId;
    bool reconnecting;
  };
  // Both conditions are needed: the device is "off" and the entry is "done", "sharing" or
  // "reconnecting". The third row shows that an entry without an id counts here, though it is
  // skipped in the list of connections. The row after it expects false, so the flag is worked out
  // anew for each report.
  const Case cases[] = {
      {"off", "done", true, true},        {"off", "sharing", true, true},  {"off", "reconnecting", false, true},
      {"off", "connecting", true, false}, {"off", "aborted", true, false}, {"onl", "sharing", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.entryStatus);
    // The other account's computer keeps offline devices in its list.
    harness.report(std::string(R"({"id_comp": "H", "status": "online", "email": "o@example.com", "devices": [)"
                               R"({"id_device": "d", "kind": "usbdevice", "status": ")") +
                   c.status + R"(", "connect_info": {)" + (c.withId ? R"("id_connection": "c", )" : "") +
                   R"("status": ")" + c.entryStatus + R"("}}]})");
    auto device = harness.device("H", "d");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->reconnecting, c.reconnecting);
  }
}

TEST_F(DeviceTest, InvalidInvitationsAreDroppedWithAWarning) {
  LogCapture& log = LogCapture::Get(0);
  auto device = remote(R"("status": "onl", "invites": [
      {"id_invite": "1", "email": "a@example.com", "status": "created"},
      {"email": "b@example.com", "status": "created"},
      {"id_invite": "3", "email": "c@example.com", "status": "deleted"},
      {"id_invite": "4", "email": "d@example.com", "status": "gone"}])");
  // The entry without an id and the one with the unknown status "gone" are dropped, one warning
  // each; "deleted" is a known status and stays.
  ASSERT_EQ(device->invites().size(), 2u);
  EXPECT_EQ(device->invites()[0].json["id_invite"].asString(), "1");
  EXPECT_EQ(device->invites()[1].json["id_invite"].asString(), "3");
  EXPECT_EQ(log.Find("Ignoring invalid invite json: ").size(), 2u);

  device =
      remote(R"("status": "onl", "invites": [{"id_invite": "1", "email": "a@example.com", "status": "created"}, 7])");
  // One entry that is no object discards the whole list, the valid invitation included.
  EXPECT_TRUE(device->invites().empty());
  device = remote(R"("status": "onl", "invites": {"id_invite": "1", "email": "a@example.com", "status": "created"})");
  // Unlike "connect_info", a single object is not taken as a list of one.
  EXPECT_TRUE(device->invites().empty());
}

// Only a JSON boolean changes the flag. A missing member and the string "false" both leave it
// true, although "is_udp" of a connection does accept the string "true".
TEST_F(DeviceTest, MulticonnectIsKeptUntilReportedAsAFlag) {
  auto device = remote(R"("status": "onl", "multiconnect": true)");
  EXPECT_TRUE(device->multiconnect.get());
  device = remote(R"("status": "onl")");
  EXPECT_TRUE(device->multiconnect.get());
  device = remote(R"("status": "onl", "multiconnect": "false")");
  EXPECT_TRUE(device->multiconnect.get());
  device = remote(R"("status": "onl", "multiconnect": false)");
  EXPECT_FALSE(device->multiconnect.get());
}

TEST_F(DeviceTest, ExpandingSwapsTheExpanderImage) {
  auto device = remote(R"("status": "onl")");
  EXPECT_EQ(device->expanderImage.get(), std::optional<std::string>("dongleArrow"));
  int writes = 0;
  rx::ScopedDisposable watch(device->expanderImage.observe([&](const auto&) { ++writes; }));
  device->setExpanded(true);
  EXPECT_EQ(device->expanderImage.get(), std::optional<std::string>("dongleArrowExpand"));
  device->setExpanded(false);
  EXPECT_EQ(device->expanderImage.get(), std::optional<std::string>("dongleArrow"));
  EXPECT_FALSE(device->expanded());
  // One write per change, and none for subscribing.
  EXPECT_EQ(writes, 2);
}

TEST_F(DeviceTest, DescriptionNamesTheComputer) {
  harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "usb_info": {}}]})");
  auto device = harness.device("N", "d");
  EXPECT_EQ(device->description(), "d@N 'laptop'");
  // A device may exist without a computer; description() and isShared() must cope with the null
  // pointer.
  Device orphan("x", nullptr);
  EXPECT_EQ(orphan.description(), "x@<nil>");
  EXPECT_FALSE(orphan.isShared());
}

TEST_F(DeviceTest, PlainDeviceIsNoDongleUnlessSharedForMany) {
  // Built directly and never reported, so its device info is an empty object rather than null.
  auto plain = std::make_shared<Device>("x", harness.model().localNode.get());
  EXPECT_TRUE(plain->deviceInfo().isObject());
  EXPECT_EQ(plain->deviceInfo().size(), 0u);
  plain->updateDongleMode(harness.model().dongleList());
  EXPECT_EQ(plain->dongleMode, DongleMode::notDongle);
  // The mode is stored, so it has to be updated again after the flag changes. With the flag set,
  // StoredDongleMode() answers multiConnection without asking the rules that gave notDongle just
  // before.
  plain->multiconnect.set(true);
  plain->updateDongleMode(harness.model().dongleList());
  EXPECT_EQ(plain->dongleMode, DongleMode::multiConnection);
}

}  // namespace
}  // namespace nexalis::gui
