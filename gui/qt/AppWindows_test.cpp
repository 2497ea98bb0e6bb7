#include "gui/qt/AppWindows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <vector>

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/qt/SudoPageController.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui::qt {
namespace {

class NoLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

// Windows with settings in memory and no tray (an ordinary popover window).
struct TestWindows {
  MapDefaults defaults;
  NoLoginItem loginItem;
  int installs = 0;
  AppWindows windows{[this] {
    AppWindows::Services services;
    services.defaults = &defaults;
    services.loginItem = &loginItem;
    services.installDaemon = [this] { ++installs; };
    return services;
  }()};
};

TEST(AppWindowsTest, PagesShowInTheirWindowsAndReportEachSwitch) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  std::vector<std::string> shown;
  windows.pageShown = [&](NXPageController& page, QWidget& window) {
    shown.push_back(page.className() + (&window == &windows.loginWindow() ? " in login" : " in popover"));
  };

  EXPECT_TRUE(windows.activatePage(AppPage::kSplash));
  EXPECT_TRUE(windows.isSplashPageSelected());
  EXPECT_TRUE(windows.activatePage(AppPage::kLogin));
  EXPECT_TRUE(windows.isSplashPageSelected());  // the login page lives in its own window
  EXPECT_TRUE(windows.activatePage(AppPage::kDaemonError));
  EXPECT_FALSE(windows.isSplashPageSelected());
  EXPECT_EQ(shown, (std::vector<std::string>{"NXSplashPageController in popover", "NXLoginPageController in login",
                                             "NXDaemonErrorPageController in popover"}));

  windows.enablePopoverButtons(false);
  EXPECT_FALSE(windows.popoverButtonsEnabled());
  windows.setShowWindowMode(ShowWindowMode::kRaiseLogin);
  EXPECT_EQ(windows.showWindowMode(), ShowWindowMode::kRaiseLogin);
  // A click on the status item raises the log-in window instead of opening.
  windows.closeLoginWindow();
  windows.popover().handleStatusItemButtonAction();
  EXPECT_FALSE(windows.popover().isOpen());
  EXPECT_TRUE(windows.loginWindow().isVisible());

  windows.setShowWindowMode(ShowWindowMode::kOpen);
  windows.showPopover();
  EXPECT_TRUE(windows.popover().isOpen());
  windows.dismissPopover();
  EXPECT_FALSE(windows.popover().isOpen());
}

TEST(AppWindowsTest, TheSudoPageButtonInstallsAgain) {
  Testing::ModelHarness harness;
  TestWindows made;
  ASSERT_TRUE(made.windows.activatePage(AppPage::kSudo));
  EXPECT_EQ(made.windows.page(AppPage::kSudo).className(), "SudoPageController");
  static_cast<SudoPageController&>(made.windows.page(AppPage::kSudo)).signInButton()->click();
  EXPECT_EQ(made.installs, 1);
}

TEST(AppWindowsTest, TheDevicesPageListsTheSharedDevicesAndTheComputers) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true})");
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "name": "Dongle", "usb_info": {}}]})");
  ASSERT_TRUE(windows.activatePage(AppPage::kDevices));
  auto& devices = static_cast<NXDevicesPageController&>(windows.page(AppPage::kDevices));
  ASSERT_EQ(devices.deviceRows().size(), 1);
  EXPECT_TRUE(devices.deviceRows()[0].startsWith("Dongle  (there)")) << devices.deviceRows()[0].toStdString();
  EXPECT_EQ(devices.computerRows(), (QStringList{"there", "here  *"}));

  // A device that goes away leaves the list as the model writes it.
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": []})");
  EXPECT_TRUE(devices.deviceRows().isEmpty());
}

TEST(AppWindowsTest, TheShareActionOpensTheSharingWindowAndShowsTheSharedDevice) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true, "devices": [
      {"id_device": "k", "kind": "usbdevice", "status": "lok", "name": "Key", "usb_info": {"class": 255}}]})");
  ASSERT_TRUE(windows.activatePage(AppPage::kNoDevices));
  windows.enablePopoverButtons(false);
  windows.popoverController().share();
  SharingWindowController* sharing = windows.sharingOpener().sharing();
  ASSERT_NE(sharing, nullptr);
  EXPECT_TRUE(sharing->isVisible());
  ASSERT_EQ(sharing->devices()->rowCount(), 1);
  sharing->devices()->selectRow(0);
  sharing->nextButton()->click();
  harness.queue.runPending();

  const auto shares = harness.fake.callsOf("NX_SetDeviceStatusExAsync");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].arguments[1], "k");
  const int shareId = static_cast<int>(harness.fake.commandCalls().size());
  harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(shareId) +
                     R"(, "status": "finished", "parameters": {}, "result": {"error": "OK"}}])");
  ASSERT_EQ(harness.model().sharedDevices.get().size(), 1u);
  EXPECT_EQ(harness.model().sharedDevices.get()[0]->id, "k");
  EXPECT_EQ(windows.popoverController().pc()->selected(), &windows.page(AppPage::kDevices));
  EXPECT_TRUE(windows.popoverButtonsEnabled());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AppWindowsTest, TheSplashPageSaysPleaseWait) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  windows.activatePage(AppPage::kSplash);
  auto& splash = static_cast<NXSplashPageController&>(windows.page(AppPage::kSplash));
  EXPECT_FALSE(splash.pleaseWait());
  windows.splashShowPleaseWait();
  EXPECT_TRUE(splash.pleaseWait());
  EXPECT_EQ(splash.className(), "NXSplashPageController");
}

}  // namespace
}  // namespace nexalis::gui::qt
