#include "gui/model/ModelEventFeed.h"

#include <gtest/gtest.h>

#include "gui/testing/ModelTesting.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using Testing::ModelHarness;
using Calls = std::vector<std::string>;

std::string Status(const std::string& statusObject) {
  return R"([{"event": "status_changed", "status": )" + statusObject + "}]";
}

class ModelEventFeedTest : public ::testing::Test {
 protected:
  Model& model() { return harness.model(); }
  Calls& calls() { return harness.pages.calls; }

  ModelHarness harness;
};

TEST_F(ModelEventFeedTest, LoginRequiredLogsOutOnce) {
  LogCapture& log = LogCapture::Get(0);
  harness.report(R"({"id_comp": "L", "status": "online", "local": true})");
  calls().clear();

  harness.replayText(R"([{"event": "login_required", "server_error": "expired"}])");
  EXPECT_EQ(model().loginRequest, std::optional<std::string>(""));
  EXPECT_FALSE(model().localNode.get());
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});

  harness.replayText(R"([{"event": "login_required"}])");
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});
  EXPECT_EQ(log.Find("Login is already requested.").size(), 1u);
}

TEST_F(ModelEventFeedTest, ServerConnectedBeforeThisComputerIsKnownShowsTheSplash) {
  harness.replayText(Status(R"({"pipe": "connected", "server": "connected", "usb_driver": "OK"})"));
  EXPECT_EQ(model().serverLoggedIn(), std::optional<bool>(true));
  EXPECT_TRUE(model().daemonConnected);
  EXPECT_TRUE(model().usbDriverOk);
  EXPECT_EQ(calls(), (Calls{"activateSplash", "showPageAfterSplash"}));

  calls().clear();
  harness.report(R"({"id_comp": "L", "status": "online", "local": true})");
  harness.replayText(Status(R"({"server": "connected"})"));
  EXPECT_EQ(calls(), Calls{"showPageAfterSplash"});  // the computer report's page choice only
  EXPECT_FALSE(model().usbDriverOk);                 // no "usb_driver": not OK
  EXPECT_TRUE(model().daemonConnected);              // no "pipe": unchanged
}

TEST_F(ModelEventFeedTest, UpgradeRequiredEmptiesTheModelAndFailsPendingCommands) {
  harness.report(R"({"id_comp": "N", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "usb_info": {}}]})");
  std::optional<rx::Error> failure;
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
  EXPECT_EQ(calls(), (Calls{"activateUpgrade", "showPageAfterSplash"}));

  harness.replayText(Status(R"({"server": "connected"})"));
  EXPECT_FALSE(harness.feed->upgradeRequired());
}

TEST_F(ModelEventFeedTest, DaemonLinkLossOnTheSplashPageOnlyChangesTheModel) {
  harness.pages.splashSelected = true;
  harness.replayText(Status(R"({"pipe": "disconnected", "server": "login_required"})"));
  EXPECT_FALSE(model().daemonConnected);
  EXPECT_EQ(model().serverLoggedIn(), std::optional<bool>(false));
  EXPECT_TRUE(calls().empty());

  harness.pages.splashSelected = false;
  harness.replayText(Status(R"({"pipe": "disconnected", "server": "login_required"})"));
  EXPECT_EQ(calls(), Calls{"activateNoDaemon"});
}

TEST_F(ModelEventFeedTest, AccountFactsAreStoredWhenNotEmpty) {
  harness.replayText(R"([{"event": "misc_info", "email": "", "nick": "team-me"}])");
  EXPECT_EQ(model().teamNick, std::optional<std::string>("team-me"));
  EXPECT_FALSE(model().email.get());
  EXPECT_FALSE(model().loggedIn());

  harness.replayText(R"([{"event": "misc_info", "email": "me@example.com", "server_version": 5}])");
  EXPECT_EQ(model().email.get(), std::optional<std::string>("me@example.com"));
  EXPECT_FALSE(model().serverVersion.get());
  EXPECT_TRUE(model().loggedIn());
}

TEST_F(ModelEventFeedTest, BannersRulesAndCommandMessagesReachTheirReaders) {
  harness.replayText(R"([{"event": "banner", "x_banners": {"banners": {"b1": {"text": "hello"}}}}])");
  EXPECT_EQ(calls(), Calls{"updateBanners"});
  EXPECT_EQ(harness.pages.lastBanners["b1"]["text"].asString(), "hello");

  harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "lst", "usb_info": {"class": 255, "id_vendor": 4660}}]})");
  auto device = harness.device("L", "d");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->dongleMode, DongleMode::singleConnection);
  harness.replayText(R"([{"event": "multiconn_bwlist", "multiconn": {"allow": [{"vid": 4660}]}}])");
  EXPECT_EQ(device->dongleMode, DongleMode::multiConnection);

  harness.fake.setNextCommandId(9);
  harness.bridge.getServerVersion().subscribe([](const Json::Value&) {});
  harness.queue.runPending();
  harness.replayText(R"([{"event": "command_result", "id_cmd": 9, "status": "finished",
                          "result": {"error": "device_busy", "errmsg": "The device is busy"}}])");
  EXPECT_EQ(harness.pages.notices, std::vector<std::string>{"The device is busy"});
}

TEST_F(ModelEventFeedTest, ComputerEventWithoutItsObjectChangesNothing) {
  LogCapture& log = LogCapture::Get(0);
  harness.replayText(R"([{"event": "computer_changed", "id_comp": "N"}])");
  EXPECT_TRUE(model().nodes.empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log.Find("computer_changed without comp_info").size(), 1u);
}

}  // namespace
}  // namespace nexalis::gui
