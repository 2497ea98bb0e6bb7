// Recorded event streams, as the control library delivers them, replayed
// through the bridge's handler table into the model: the shared-device
// order, each device's status line, connections, child rows and actions.
//
// The computers of the streams:
//   L1 "desk"      this computer ("local": true)
//   N2 "laptop"    another computer of the account (no "email")
//   H3 "their pc"  a computer of another account ("email" owner@example.com)
//   F9             a computer of an invited user (never reported)
#include <gtest/gtest.h>

#include "gui/model/Connection.h"
#include "gui/testing/DeviceRowsText.h"
#include "gui/testing/ModelTesting.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using Testing::LoadEventStream;
using Testing::ModelHarness;
using Testing::RowTexts;

std::string Stream(const std::string& name) { return std::string(NX_GUI_MODEL_TESTDATA) + "/" + name; }

struct StatusLine {
  std::optional<std::string> image;
  std::string text;
  std::optional<uint32_t> colour;
};

void ExpectStatus(const Device& device, const StatusLine& expected) {
  SCOPED_TRACE(device.description());
  EXPECT_EQ(device.statusImage.get(), expected.image);
  EXPECT_EQ(device.statusText.get(), expected.text);
  EXPECT_EQ(device.statusColor.get(), expected.colour);
}

class EventReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.replay(LoadEventStream(Stream("first_report.json"))); }

  ModelHarness harness;
};

TEST_F(EventReplayTest, FirstReportsFillTheModelInDeviceListOrder) {
  Model& model = harness.model();
  EXPECT_TRUE(model.daemonConnected);
  EXPECT_EQ(model.serverLoggedIn(), std::optional<bool>(true));
  EXPECT_TRUE(model.usbDriverOk);
  EXPECT_EQ(model.email.get(), std::optional<std::string>("me@example.com"));
  EXPECT_EQ(model.serverVersion.get(), std::optional<std::string>("5.4.1"));
  EXPECT_EQ(model.teamNick, std::optional<std::string>("me"));
  EXPECT_TRUE(model.loggedIn());
  ASSERT_TRUE(model.localNode.get());
  EXPECT_EQ(model.localNode.get()->id(), "L1");

  // N2 sorts after L1 by id, but this computer's devices come after the other
  // computers without a host: the local flag was set before the sort. The
  // offline mouse is not listed.
  EXPECT_EQ(harness.shared(), (std::vector<std::string>{"N2/a-key", "L1/0-token", "L1/1-disk", "H3/h-dongle"}));

  // The server link came up before this computer was reported, so the splash
  // page was asked for first.
  ASSERT_FALSE(harness.pages.calls.empty());
  EXPECT_EQ(harness.pages.calls.front(), "activateSplash");
}

TEST_F(EventReplayTest, FirstReportsGiveEachDeviceItsStatusRowsAndActions) {
  auto key = harness.device("N2", "a-key");
  auto token = harness.device("L1", "0-token");
  auto disk = harness.device("L1", "1-disk");
  auto mouse = harness.device("L1", "2-mouse");
  auto dongle = harness.device("H3", "h-dongle");
  ASSERT_TRUE(key && token && disk && mouse && dongle);

  EXPECT_EQ(token->name(), "Office token");
  EXPECT_EQ(token->deviceName.get(), "Token");
  EXPECT_EQ(key->name(), "Key");

  ExpectStatus(*key, {std::nullopt, "device/status:available", 0x7F7F7F});
  ExpectStatus(*token, {"dongle_status_sharing", "device/status:shared", 0x21B9F1});
  ExpectStatus(*disk, {std::nullopt, "device/status:waiting", 0x7F7F7F});
  ExpectStatus(*dongle, {std::nullopt, "device/status:available", 0x7F7F7F});

  EXPECT_EQ(RowTexts(*key), (std::vector<std::string>{"user:laptop|userIcon|-|nomenu", "BigButtonsCell:connect,none"}));
  EXPECT_EQ(RowTexts(*token), (std::vector<std::string>{"count:0", "user:You from laptop|userIcon|-|menu",
                                                        "invite-field", "SmallButtonsCell:unshare,none"}));
  EXPECT_EQ(RowTexts(*disk), (std::vector<std::string>{"count:0", "user:You from laptop|userIcon|-|menu",
                                                       "SmallButtonsCell:share,remove"}));
  EXPECT_EQ(RowTexts(*dongle), (std::vector<std::string>{"user:owner@example.com (owner)|userIcon|-|nomenu",
                                                         "BigButtonsCell:connect,decline"}));
  EXPECT_TRUE(mouse->children.get().empty());

  // This computer's devices were classified: the HID mouse is no dongle, the
  // vendor-specific token a single-connection dongle.
  EXPECT_EQ(mouse->dongleMode, DongleMode::notDongle);
  EXPECT_EQ(token->dongleMode, DongleMode::singleConnection);
}

TEST_F(EventReplayTest, OfflineDeviceLeavesAndListedDeviceIsAppendedInOrder) {
  auto token = harness.device("L1", "0-token");
  int writes = 0;
  rx::ScopedDisposable watch(harness.model().sharedDevices.observe([&](const auto&) { ++writes; }));

  harness.replay(LoadEventStream(Stream("off_to_listed.json")));

  // The token went "off" and left; the mouse went from "off" to "lst" and
  // was sorted in among this computer's devices, before H3's.
  EXPECT_EQ(harness.shared(), (std::vector<std::string>{"N2/a-key", "L1/1-disk", "L1/2-mouse", "H3/h-dongle"}));
  EXPECT_EQ(writes, 1);
  auto mouse = harness.device("L1", "2-mouse");
  ASSERT_TRUE(mouse);
  ExpectStatus(*mouse, {std::nullopt, "device/status:waiting", 0x7F7F7F});
  EXPECT_EQ(RowTexts(*mouse), (std::vector<std::string>{"count:0", "user:You from laptop|userIcon|-|menu",
                                                        "SmallButtonsCell:share,remove"}));
  // A device of this computer that went offline keeps its last status line
  // and has no rows.
  ASSERT_TRUE(token);
  ExpectStatus(*token, {"dongle_status_sharing", "device/status:shared", 0x21B9F1});
}

TEST_F(EventReplayTest, DuplicateReportsKeepOrderAndObjectsAndTellObserversEachTime) {
  Json::Value stream = LoadEventStream(Stream("off_to_listed.json"));
  harness.replay(stream);
  std::vector<std::shared_ptr<Device>> before = harness.model().sharedDevices.get();
  int writes = 0;
  rx::ScopedDisposable watch(harness.model().sharedDevices.observe([&](const auto&) { ++writes; }));

  harness.replay(stream);
  harness.replay(stream);

  EXPECT_EQ(writes, 2);
  EXPECT_EQ(harness.model().sharedDevices.get(), before);
}

TEST_F(EventReplayTest, ReportNamingADeviceTwiceListsItOnce) {
  harness.report(R"({"id_comp": "N2", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "a-key", "kind": "usbdevice", "name": "Key", "status": "onl", "usb_info": {"class": 255}},
      {"id_device": "a-key", "kind": "usbdevice", "name": "Key", "status": "onl", "usb_info": {"class": 255}},
      {"id_device": "b-new", "kind": "usbdevice", "name": "New", "status": "onl", "usb_info": {"class": 255}},
      {"id_device": "b-new", "kind": "usbdevice", "name": "New", "status": "onl", "usb_info": {"class": 255}}]})");

  EXPECT_EQ(harness.shared(),
            (std::vector<std::string>{"N2/a-key", "N2/b-new", "L1/0-token", "L1/1-disk", "H3/h-dongle"}));
}

TEST_F(EventReplayTest, ConnectionsShowOnStatusLinesUserRowsAndActions) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(0);
  harness.replay(LoadEventStream(Stream("connections.json")));
  Model& model = harness.model();

  // This computer uses N2's key over a relay.
  auto key = harness.device("N2", "a-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->connections, std::vector<std::string>{"c1"});
  ExpectStatus(*key, {"dongle_status_connected", "[R] device/status:connected", 0x751DDF});
  EXPECT_EQ(RowTexts(*key),
            (std::vector<std::string>{"user:laptop|userIcon|-|nomenu", "SmallButtonsCell:disconnect,none"}));

  // The shared token is used by N2 (this account) and by the invited friend
  // over a relayed UDP path.
  auto token = harness.device("L1", "0-token");
  ASSERT_TRUE(token);
  ExpectStatus(*token, {"dongle_status_shared_multi", "device/status:shared-multi", 0x21B9F1});
  EXPECT_EQ(token->dongleMode, DongleMode::multiConnection);
  EXPECT_EQ(RowTexts(*token), (std::vector<std::string>{
                                  "count:1", "user:friend@example.com|userOnlineIcon|[R][U] user.status:connected|menu",
                                  "user:You from laptop|userOnlineIcon|user.status:connected|menu", "invite-field",
                                  "SmallButtonsCell:unshare,none"}));
  EXPECT_TRUE(model.canDisconnectAny());

  // The connection events changed the connection, not the rows; the second,
  // identical one (within the quiet second) was not logged again.
  ASSERT_EQ(model.connections.count("c1"), 1u);
  EXPECT_EQ(model.connections.at("c1")->status(), "reconnecting");
  EXPECT_EQ(model.connections.at("c1")->device(), "a-key");
  EXPECT_EQ(log.Find(R"({"event":"connection_status","id_comp":"N2","id_connection":"c1")").size(), 1u);
}

TEST_F(EventReplayTest, DeletedComputerTakesItsDevicesAndRowsAlong) {
  auto keyBefore = harness.device("N2", "a-key");
  harness.replay(LoadEventStream(Stream("deleted.json")));
  Model& model = harness.model();

  EXPECT_EQ(harness.shared(), (std::vector<std::string>{"L1/0-token", "L1/1-disk", "H3/h-dongle"}));
  EXPECT_EQ(model.nodes.count("N2"), 0u);
  // Without another online computer of the account, this computer's devices
  // show the placeholder.
  auto token = harness.device("L1", "0-token");
  ASSERT_TRUE(token);
  EXPECT_EQ(RowTexts(*token),
            (std::vector<std::string>{"placeholder", "invite-field", "SmallButtonsCell:unshare,none"}));

  // A later report of the same id makes a new computer object.
  harness.report(R"({"id_comp": "N2", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "a-key", "kind": "usbdevice", "name": "Key", "status": "onl", "usb_info": {"class": 255}}]})");
  EXPECT_EQ(harness.shared(), (std::vector<std::string>{"N2/a-key", "L1/0-token", "L1/1-disk", "H3/h-dongle"}));
  EXPECT_NE(harness.device("N2", "a-key"), keyBefore);
}

TEST_F(EventReplayTest, ServerLinkLossEmptiesTheModelUntilTheNextReports) {
  harness.replayText(R"([{"event": "status_changed",
                          "status": {"pipe": "connected", "server": "disconnected", "usb_driver": "OK"}}])");
  Model& model = harness.model();
  EXPECT_EQ(model.serverLoggedIn(), std::nullopt);
  EXPECT_TRUE(model.nodes.empty());
  EXPECT_TRUE(model.sharedDevices.get().empty());

  harness.replay(LoadEventStream(Stream("first_report.json")));
  EXPECT_EQ(harness.shared(), (std::vector<std::string>{"N2/a-key", "L1/0-token", "L1/1-disk", "H3/h-dongle"}));
}

// The stream computer b's bridge received from the real library while
// computer a shared its simulated HID dongle.
TEST(RecordedLibraryStreamTest, OtherComputersDongleIsOfferedForConnecting) {
  ModelHarness harness;
  harness.replay(LoadEventStream(std::string(NX_GUI_STREAMS_DIR) + "/TwoComputersSharedDongle.json"));
  Model& model = harness.model();

  ASSERT_TRUE(model.localNode.get());
  EXPECT_EQ(model.localNode.get()->id(), "100002");
  EXPECT_EQ(model.email.get(), std::optional<std::string>("fixture@example.test"));
  EXPECT_EQ(model.serverLoggedIn(), std::optional<bool>(true));
  const std::string dongleId = "USB/VID_1209&PID_0001&REV_0100&SN_HID-000001";
  EXPECT_EQ(harness.shared(), std::vector<std::string>{"100001/" + dongleId});
  auto dongle = harness.device("100001", dongleId);
  ASSERT_TRUE(dongle);
  EXPECT_EQ(dongle->name(), "usbsim HID dongle");
  ExpectStatus(*dongle, {std::nullopt, "device/status:available", 0x7F7F7F});
  EXPECT_EQ(RowTexts(*dongle),
            (std::vector<std::string>{"user:computer-a|userIcon|-|nomenu", "BigButtonsCell:connect,none"}));
  // The result of a command this bridge never issued changes nothing.
  EXPECT_TRUE(harness.pages.notices.empty());
}

}  // namespace
}  // namespace nexalis::gui
