/*
 * Replays daemon events as JSON text through a harness that joins the bridge, the feed, a fresh
 * model and a recording page chooser. Each test then compares the model's state with the list of
 * page calls, whose order matters as much as its content. The list is cleared between setup and
 * the step under test, because computer reports ask for a page too. The last test puts device
 * notices into the same list to show that they follow the page choice.
 */
#include "gui/model/ModelEventFeed.h"

#include <gtest/gtest.h>

#include "gui/base/UserAlerts.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/ScopedTextTable.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using Testing::ModelHarness;
using Calls = std::vector<std::string>;

// Wraps a status object into the one-event array that replayText takes, so tests spell out only
// the members they are about.
std::string Status(const std::string& statusObject) {
  return R"([{"event": "status_changed", "status": )" + statusObject + "}]";
}

// The harness is a member, so each test starts with its own model, bridge and call list.
class ModelEventFeedTest : public ::testing::Test {
 protected:
  Model& model() { return harness.model(); }
  Calls& calls() { return harness.pages.calls; }

  ModelHarness harness;
};

TEST_F(ModelEventFeedTest, LoginRequiredLogsOutOnce) {
  LogCapture& log = LogCapture::Get(0);
  // Makes the local node known, so that the log-out has something to clear.
  harness.report(R"({"id_comp": "L", "status": "online", "local": true})");
  calls().clear();

  harness.replayText(R"([{"event": "login_required", "server_error": "expired"}])");
  // The event's "expired" is not used: the feed logs out without a reason, which is stored as the
  // empty text.
  EXPECT_EQ(model().loginRequest, std::optional<std::string>(""));
  EXPECT_FALSE(model().localNode.get());
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});

  // The request from the first event is still pending, so the call list keeps its single entry and
  // only a log line is added.
  harness.replayText(R"([{"event": "login_required"}])");
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});
  EXPECT_EQ(log.Find("Login is already requested.").size(), 1u);
}

TEST_F(ModelEventFeedTest, ServerConnectedBeforeThisComputerIsKnownShowsTheSplash) {
  harness.replayText(Status(R"({"pipe": "connected", "server": "connected", "usb_driver": "OK"})"));
  EXPECT_EQ(model().serverLoggedIn(), std::optional<bool>(true));
  EXPECT_TRUE(model().daemonConnected);
  EXPECT_TRUE(model().usbDriverOk);
  // The server part of a status is handled before the pipe part, which gives this order.
  EXPECT_EQ(calls(), (Calls{"activateSplash", "showPageAfterSplash"}));

  calls().clear();
  harness.report(R"({"id_comp": "L", "status": "online", "local": true})");
  // Now the local node has the id L, so the connected server no longer brings up the splash page.
  harness.replayText(Status(R"({"server": "connected"})"));
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});  // the computer report's page choice only
  EXPECT_FALSE(model().usbDriverOk);                 // no "usb_driver": not OK
  EXPECT_TRUE(model().daemonConnected);              // no "pipe": unchanged
}

TEST_F(ModelEventFeedTest, UpgradeRequiredEmptiesTheModelAndFailsPendingCommands) {
  // Gives the model a node and a shared device, so that the emptiness checked below is a change.
  harness.report(R"({"id_comp": "N", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "usb_info": {}}]})");
  std::optional<rx::Error> failure;
  // The command is sent but never answered. The count of one proves it is still waiting, so the
  // failure seen later comes from the cancelled signals.
  harness.bridge.getServerVersion().subscribe([](const Json::Value&) {},
                                              [&](const rx::Error& error) { failure = error; });
  harness.queue.runPending();
  ASSERT_EQ(harness.bridge.activeCommandCount(), 1u);
  calls().clear();

  harness.replayText(Status(R"({"pipe": "connected", "server": "server_upgrade_required"})"));
  EXPECT_TRUE(harness.feed->upgradeRequired());
  EXPECT_EQ(model().serverLoggedIn(), std::nullopt);
  EXPECT_TRUE(model().nodes.empty());
  EXPECT_TRUE(model().sharedDevices.get().empty());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "offline");
  EXPECT_EQ(failure->code, -1);
  // The upgrade page comes from the server part; the connected pipe in the same status then asks
  // for the normal page choice.
  EXPECT_EQ(calls(), (Calls{"activateUpgrade", "showPageAfterSplash"}));

  // The flag follows the last status and needs no separate reset.
  harness.replayText(Status(R"({"server": "connected"})"));
  EXPECT_FALSE(harness.feed->upgradeRequired());
}

TEST_F(ModelEventFeedTest, DaemonLinkLossOnTheSplashPageOnlyChangesTheModel) {
  // On the splash page a lost daemon link must not switch pages, although the model still records
  // it.
  harness.pages.splashSelected = true;
  harness.replayText(Status(R"({"pipe": "disconnected", "server": "login_required"})"));
  EXPECT_FALSE(model().daemonConnected);
  EXPECT_EQ(model().serverLoggedIn(), std::optional<bool>(false));
  EXPECT_TRUE(calls().empty());

  // The same status again, with only the selected page changed, so the one new call is due to
  // that.
  harness.pages.splashSelected = false;
  harness.replayText(Status(R"({"pipe": "disconnected", "server": "login_required"})"));
  EXPECT_EQ(calls(), Calls{"activateNoDaemon"});
}

TEST_F(ModelEventFeedTest, AccountFactsAreStoredWhenNotEmpty) {
  // The facts are taken one by one: the empty address is skipped and causes no log-in, while the
  // nick beside it is stored.
  harness.replayText(R"([{"event": "misc_info", "email": "", "nick": "team-me"}])");
  EXPECT_EQ(model().teamNick, std::optional<std::string>("team-me"));
  EXPECT_FALSE(model().email.get());
  EXPECT_FALSE(model().loggedIn());

  // The version is a number here, and only non-empty texts are accepted, so it stays absent while
  // the address logs in.
  harness.replayText(R"([{"event": "misc_info", "email": "me@example.com", "server_version": 5}])");
  EXPECT_EQ(model().email.get(), std::optional<std::string>("me@example.com"));
  EXPECT_FALSE(model().serverVersion.get());
  EXPECT_TRUE(model().loggedIn());
}

TEST_F(ModelEventFeedTest, BannersRulesAndCommandMessagesReachTheirReaders) {
  harness.replayText(R"([{"event": "banner", "x_banners": {"banners": {"b1": {"text": "hello"}}}}])");
  EXPECT_EQ(calls(), Calls{"updateBanners"});
  EXPECT_EQ(harness.pages.lastBanners["b1"]["text"].asString(), "hello");

  // The device has to be on the local computer, since new rules reclassify only the local node's
  // devices.
  harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "lst", "usb_info": {"class": 255, "id_vendor": 4660}}]})");
  auto device = harness.device("L", "d");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->dongleMode, DongleMode::singleConnection);
  // The rule names the device's vendor id 4660, and the mode changes without another computer
  // report.
  harness.replayText(R"([{"event": "multiconn_bwlist", "multiconn": {"allow": [{"vid": 4660}]}}])");
  EXPECT_EQ(device->dongleMode, DongleMode::multiConnection);

  // Fixes the id the next command gets, so that the result below with id_cmd 9 is matched to it.
  harness.fake.setNextCommandId(9);
  harness.bridge.getServerVersion().subscribe([](const Json::Value&) {});
  harness.queue.runPending();
  harness.replayText(R"([{"event": "command_result", "id_cmd": 9, "status": "finished",
                          "result": {"error": "device_busy", "errmsg": "The device is busy"}}])");
  EXPECT_EQ(harness.pages.notices, std::vector<std::string>{"The device is busy"});
}

TEST_F(ModelEventFeedTest, ComputerEventWithoutItsObjectChangesNothing) {
  LogCapture& log = LogCapture::Get(0);
  // The id stands beside the missing comp_info, not inside it, so no node may be made from it.
  harness.replayText(R"([{"event": "computer_changed", "id_comp": "N"}])");
  EXPECT_TRUE(model().nodes.empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log.Find("computer_changed without comp_info").size(), 1u);
}

// The device notices, in the same list as the page calls, to show their order.
class NoticesAmongPageCalls final : public UserAlerts {
 public:
  // Holds a reference to the page recorder's own list, which must outlive this object; sharing it
  // is what makes the order of notices and page calls visible.
  explicit NoticesAmongPageCalls(Calls& calls) : calls_(calls) {}
  void runNoDriverAlertUsb(bool, const std::optional<std::string>&) override {}
  void runInviteAlert_cantInviteSelf() override {}
  void runInviteAlert_unknownUser(const std::string&) override {}
  void runInviteAlreadyAddedAlert_user(const std::string&, bool) override {}
  // The prefix tells a notice apart from the names of page calls.
  void notifyDevicesInfo(const std::string& text) override { calls_.push_back("notice " + text); }

 private:
  Calls& calls_;
};

TEST_F(ModelEventFeedTest, ADeviceInUseThatGoesAwayIsToldAfterThePageChoice) {
  // The text has both placeholders, so the expected notice also proves that the device and
  // computer names are filled in.
  Testing::ScopedTextTable texts(R"({"device/banner:gone": "{dev} on {computer} went"})");
  NoticesAmongPageCalls notices(calls());
  ScopedUserAlerts install(notices);
  // The two connections differ in their client: L is this computer and takes part, X is another
  // one, whose loss is not told here.
  const std::string used = R"("connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"})";
  const std::string usedByOther = R"("connect_info": {"id_connection": "c2", "id_comp_client": "X", "status": "done"})";
  auto laptop = [](const std::string& devices) {
    return R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [)" + devices + "]}";
  };
  // Builds one device with optional extra members: dongle("lok", "") ends right after the status,
  // while a connection text is added behind a comma.
  auto dongle = [](const std::string& status, const std::string& members) {
    return R"({"id_device": "d", "kind": "usbdevice", "name": "Dongle", "usb_info": {}, "status": ")" + status +
           "\"" + (members.empty() ? "" : ", " + members) + "}";
  };
  const std::string deleted = R"({"id_comp": "N", "status": "deleted"})";
  struct Case {
    const char* what;
    std::string before;  // the report that lists the device
    std::string after;   // the report that follows
    Calls told;
  };
  // The first four rows lose a device that L is using, each in another way, and expect the notice
  // after the page call. The other three keep the device or lose one that L does not use, and
  // expect the page call alone.
  const Case cases[] = {
      {"unplugged in use", laptop(dongle("onl", used)), laptop(""),
       {"showPageAfterSplash", "notice Dongle on laptop went"}},
      {"reported offline, its connection waiting", laptop(dongle("onl", used)),
       laptop(dongle("off", R"("connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "sharing"})")),
       {"showPageAfterSplash", "notice Dongle on laptop went"}},
      {"no longer shared, its connection ended at once", laptop(dongle("onl", used)), laptop(dongle("lok", "")),
       {"showPageAfterSplash", "notice Dongle on laptop went"}},
      {"its computer left the account", laptop(dongle("onl", used)), deleted,
       {"showPageAfterSplash", "notice Dongle on laptop went"}},
      {"in use and still there", laptop(dongle("onl", used)), laptop(dongle("onl", used)), {"showPageAfterSplash"}},
      {"not in use here", laptop(dongle("onl", "")), laptop(""), {"showPageAfterSplash"}},
      {"in use by another computer", laptop(dongle("onl", usedByOther)), laptop(""), {"showPageAfterSplash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The local computer comes first: without a local node no device counts as in use here.
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
    harness.report(c.before);
    // Guards the setup, since a device that was never listed could not be reported as gone.
    ASSERT_EQ(harness.shared(), std::vector<std::string>{"N/d"});
    calls().clear();
    harness.report(c.after);
    EXPECT_EQ(calls(), c.told);
    // Takes N out of the model, so that the next row does not start with its device already
    // listed. After the row that deletes N itself this changes nothing.
    harness.report(deleted);
  }

  // This computer's own device, used by another computer, is unplugged here:
  // the person did it and is not told.
  harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": [)" +
                 dongle("onl", usedByOther) + "]}");
  calls().clear();
  // The reporting node is the local one, and its own devices are left out when the devices in use
  // are collected.
  harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});

  // The server link lost empties the list: no device went away.
  harness.report(laptop(dongle("onl", used)));
  calls().clear();
  // This status empties sharedDevices outside a computer report, so the report that follows finds
  // no device in use to compare with.
  harness.replayText(Status(R"({"pipe": "connected", "server": "disconnected"})"));
  harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
  // Only the absence of notices matters here; the page calls made by the two events are left open.
  for (const std::string& call : calls()) EXPECT_EQ(call.find("notice"), std::string::npos) << call;
}

}  // namespace
}  // namespace nexalis::gui
