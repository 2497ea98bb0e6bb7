/*
 * Runs AppWindows with its real page controllers against a model fed by hand, and checks which
 * page shows in which window and what it displays. Daemon events go in as JSON through the
 * harness, whose queue is advanced by the test, while Qt's own posted work needs processEvents().
 * Each test makes the harness before TestWindows, so the windows are destroyed while the model
 * still exists. Two tests add an AppDelegate, made last, to let it choose the pages instead of
 * calling activatePage().
 */
#include "gui/qt/AppWindows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <vector>

#include "gui/app/AppDelegate.h"
#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/base/Localizer.h"
#include "gui/qt/NXNotificationController.h"
#include "gui/qt/NXSplashPageController.h"
#include "gui/qt/PageScreenshots.h"
#include "gui/qt/SudoPageController.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/ScopedTempFolder.h"

namespace nexalis::gui::qt {
namespace {

// Reports success without touching the system's log-in items.
class NoLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

// Windows with settings in memory and no tray (an ordinary popover window).
struct TestWindows {
  // The members above windows must stay there: its services point to them, and members are
  // destroyed in reverse order.
  MapDefaults defaults;
  NoLoginItem loginItem;
  int installs = 0;
  // The services are built in place because they hold a unique_ptr and can't be copied. The
  // log-in, splash and menu services are left at their defaults, so the constructor's own
  // fallbacks are what the tests run with.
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
    // The window is told apart by address, so a page reported with the wrong window changes the
    // text that is compared below.
    shown.push_back(page.className() + (&window == &windows.loginWindow() ? " in login" : " in popover"));
  };

  EXPECT_TRUE(windows.activatePage(AppPage::kSplash));
  EXPECT_TRUE(windows.isSplashPageSelected());
  EXPECT_TRUE(windows.activatePage(AppPage::kLogin));
  EXPECT_TRUE(windows.isSplashPageSelected());  // the login page lives in its own window
  EXPECT_TRUE(windows.activatePage(AppPage::kDaemonError));
  EXPECT_FALSE(windows.isSplashPageSelected());
  // The whole log is compared: three switches must give exactly three reports, in this order.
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

// A step interval no test lasts: the indicator does not turn.
constexpr std::chrono::milliseconds kStoppedClock = std::chrono::hours(1);

// Pages switched within one turn of the event loop (the splash, then the
// page chosen after it): each page's picture shows that page, not the one
// shown after it.
TEST(AppWindowsTest, EachPagesScreenshotShowsThatPage) {
  Testing::ModelHarness harness;
  Testing::ScopedTempFolder temp;
  // With an empty path, picture() below would look for its files in the root folder.
  ASSERT_FALSE(temp.path().empty());
  TestWindows made;
  AppWindows& windows = made.windows;
  PageScreenshots screenshots(temp.path());
  windows.pageShown = [&](NXPageController& page, QWidget& window) { screenshots.pageShown(page, window); };
  // The splash page's activity indicator turns a quarter at every step of
  // its clock: with the clock stopped, the page looks the same in a picture
  // taken now and in one taken later, however long the machine takes
  // between them.
  auto& splashPage = static_cast<NXSplashPageController&>(windows.page(AppPage::kSplash));
  // Asked for before progress(), which must not be null on the next line.
  splashPage.view();
  ASSERT_NE(splashPage.progress(), nullptr);
  // The restart puts the one-hour interval in force before the first picture is taken.
  splashPage.progress()->stop();
  splashPage.progress()->setStepInterval(kStoppedClock);
  splashPage.progress()->start();
  // Shown and laid out first, so that the pictures are taken of a window that already has its
  // final size.
  windows.showPopover();
  QCoreApplication::processEvents();

  // No events are processed between these three switches. A picture put off to the next turn of
  // the loop would find the daemon-error page in the window every time.
  ASSERT_TRUE(windows.activatePage(AppPage::kSplash));
  ASSERT_TRUE(windows.activatePage(AppPage::kNoDevices));
  ASSERT_TRUE(windows.activatePage(AppPage::kDaemonError));
  QCoreApplication::processEvents();
  // Files are named after the page's className(). A missing or unreadable file gives a null image,
  // which the assertions below catch before anything is compared.
  const auto picture = [&](const std::string& page) {
    return QImage(QString::fromStdString(temp.path() + "/" + page + ".png"));
  };
  const QImage splash = picture("NXSplashPageController");
  const QImage noDevices = picture("NoDevicesPageController");
  const QImage daemonError = picture("NXDaemonErrorPageController");
  ASSERT_FALSE(splash.isNull());
  ASSERT_FALSE(noDevices.isNull());
  ASSERT_FALSE(daemonError.isNull());
  // Pictures taken too late would all show the last page and be equal, so each pair has to differ.
  EXPECT_TRUE(splash != daemonError);
  EXPECT_TRUE(noDevices != daemonError);
  EXPECT_TRUE(splash != noDevices);
  // Each is the picture of its page as it shows on its own.
  for (const auto& [which, shot] : {std::pair{AppPage::kSplash, splash}, std::pair{AppPage::kNoDevices, noDevices}}) {
    ASSERT_TRUE(windows.activatePage(which));
    QCoreApplication::processEvents();
    // Images of different formats never compare equal, so the fresh picture is converted to the
    // format the file was loaded in.
    EXPECT_TRUE(windows.popoverWindow().grab().toImage().convertToFormat(shot.format()) == shot)
        << windows.page(which).className();
  }
  windows.dismissPopover();
}

TEST(AppWindowsTest, TheSudoPageButtonInstallsAgain) {
  Testing::ModelHarness harness;
  TestWindows made;
  ASSERT_TRUE(made.windows.activatePage(AppPage::kSudo));
  EXPECT_EQ(made.windows.page(AppPage::kSudo).className(), "SudoPageController");
  // The click passes through the callback the AppWindows constructor gave the sudo page, which
  // calls services_.installDaemon and so raises installs from 0 to 1.
  static_cast<SudoPageController&>(made.windows.page(AppPage::kSudo)).signInButton()->click();
  EXPECT_EQ(made.installs, 1);
}

TEST(AppWindowsTest, TheDevicesPageListsTheSharedDevices) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  // "L" is this computer and has no devices; the only device belongs to "B".
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true})");
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "name": "Dongle", "usb_info": {}}]})");
  ASSERT_TRUE(windows.activatePage(AppPage::kDevices));
  NXDevicesView* outline = windows.devicesPage().devicesView();
  // Two computers but one device: a row for either computer would make the count larger than 1.
  ASSERT_EQ(outline->numberOfRows(), 1);
  QWidget* cell = outline->viewForItem(harness.device("B", "d"));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->objectName(), "device:d");
  EXPECT_EQ(cell->findChild<QLineEdit*>("name")->text(), "Dongle");

  // A device that goes away leaves the list as the model writes it.
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": []})");
  // No events are processed after the report, so the list has to follow the model at once.
  EXPECT_EQ(outline->numberOfRows(), 0);
}

// The only device, in use here, is unplugged at its computer: the popover
// tells so on the devices page (the no-devices page shows no notices).
TEST(AppWindowsTest, ADeviceInUseThatGoesAwayIsToldOnTheDevicesPage) {
  // The notice is compared word for word in English below, so the language is fixed here rather
  // than taken from the system.
  LocalizerSettings settings;
  settings.resources = NX_GUI_BASE_RESOURCES;
  settings.preferredLanguages = {"en"};
  ScopedLocalizer localizer(settings);
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  // Made after the windows it drives, and so destroyed before them.
  AppDelegate delegate(windows, harness.bridge);
  harness.bridge.startWithDelegate(delegate.feed());
  harness.replayText(R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}},
                         {"event": "misc_info", "email": "a@example.org"}])");
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true})");
  // The connection's id_comp_client is "L", the local computer, which is what makes the device one
  // in use here.
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "onl", "name": "Dongle", "usb_info": {},
       "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"}}]})");
  // The test never activates a page itself: the delegate must have chosen the devices page from
  // the events. Without this starting point the checks after the unplugging would prove nothing.
  ASSERT_EQ(windows.popoverController().pc()->selected(), &windows.devicesPage());
  ASSERT_EQ(windows.devicesPage().devicesView()->numberOfRows(), 1);

  // The same computer, still online, now reports an empty list, so the device is gone but its
  // computer is not.
  harness.report(R"({"id_comp": "B", "comp_name": "there", "status": "online", "devices": []})");
  EXPECT_EQ(windows.popoverController().pc()->selected(), &windows.devicesPage());
  EXPECT_EQ(windows.devicesPage().devicesView()->numberOfRows(), 0);
  // "Dongle" is the device's name and "there" its computer's comp_name, both from the earlier
  // report, since the last one no longer mentions the device.
  const std::string told = "Dongle on there is no longer available. It was in use on this computer.";
  EXPECT_EQ(windows.devicesPage().notification()->text().toStdString(), told);
  const auto stacked = windows.devicesPage().stackedViews();
  // Having the text is not enough: the notice's view must also be among the views the page has
  // stacked.
  EXPECT_NE(std::find(stacked.begin(), stacked.end(), windows.devicesPage().notification()->view()), stacked.end());
}

// At a start the daemon's link and the server's log-in come up in steps a
// few milliseconds apart: none of them flashes an error page.
TEST(AppWindowsTest, TheStepsOfAStartShowNoErrorPage) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  std::vector<std::string> shown;
  // Set before the delegate is made, so that no switch during the launch is missed.
  windows.pageShown = [&](NXPageController& page, QWidget&) { shown.push_back(page.className()); };
  AppDelegate delegate(windows, harness.bridge);
  AppDelegate::LaunchFacts facts;
  facts.noSetup = true;
  delegate.finishLaunching(facts);
  // The states a start passes through: no link to the daemon, then a link with the server still
  // waiting, then a server that wants a log-in.
  for (const char* status : {R"({"pipe": "disconnected", "server": "waiting"})",
                             R"({"pipe": "connected", "server": "waiting"})",
                             R"({"pipe": "connected", "server": "login_required"})"}) {
    harness.replayText(std::string(R"([{"event": "status_changed", "status": )") + status + "}]");
    // The harness's queue is moved on by hand, 15 ms a step and 45 ms in all.
    harness.queue.advance(std::chrono::milliseconds(15));
  }
  harness.replayText(R"([{"event": "login_required", "server_error": ""}])");
  // Waits three times the hold, so an error page that was merely delayed and not given up would
  // have appeared by now.
  harness.queue.advance(kErrorPageHold * 3);
  // An exact match: an error page shown at any moment fails the test, and so does a second report
  // of the log-in page.
  EXPECT_EQ(shown, std::vector<std::string>{"NXLoginPageController"});
}

TEST(AppWindowsTest, BannerEventsReachTheDevicesPage) {
  Testing::ModelHarness harness;
  TestWindows made;
  const Json::Value banners = nexalis::Testing::ParseJson(R"({"b1": {"valid": true, "text": "Hello"}})");
  // No page has been activated, so the banner must reach the devices page without that page being
  // shown.
  made.windows.updateBanners(&banners);
  ASSERT_NE(made.windows.devicesPage().banner("b1"), nullptr);
  EXPECT_EQ(made.windows.devicesPage().banner("b1")->text(), "Hello");
}

TEST(AppWindowsTest, TheShareCommandsOpenTheSharingWindowThroughTheNoDevicesPage) {
  Testing::ModelHarness harness;
  TestWindows made;
  int opened = 0;
  // Replaces the opener set by the constructor. It takes effect because the page looks the member
  // up when its share control is used.
  made.windows.openSharingWindow = [&] { ++opened; };
  // First way in: the page's own button, which works on the controller without the page being
  // selected.
  made.windows.noDevicesPage().shareButton()->click();
  EXPECT_EQ(opened, 1);
  made.windows.enablePopoverButtons(true);
  made.windows.activatePage(AppPage::kNoDevices);
  // Second way in: the popover's share command, which the constructor routes through the same
  // page, so the count goes from 1 to 2.
  made.windows.popoverController().share();
  EXPECT_EQ(opened, 2);
}

TEST(AppWindowsTest, ASharedDeviceShowsOpenOnTheDevicesPage) {
  Testing::ModelHarness harness;
  TestWindows made;
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true, "devices": [
      {"id_device": "mine", "kind": "usbdevice", "status": "onl", "name": "Key", "usb_info": {}}]})");
  std::shared_ptr<Device> device = harness.device("L", "mine");
  ASSERT_NE(device, nullptr);
  // Starts on another page, so the selection checked below can only come from showSharedDevice().
  made.windows.activatePage(AppPage::kNoDevices);
  made.windows.showSharedDevice(device);
  EXPECT_EQ(made.windows.popoverController().pc()->selected(), &made.windows.devicesPage());
  EXPECT_TRUE(made.windows.popoverButtonsEnabled());
  // Open on the next turn of the main queue.
  EXPECT_FALSE(made.windows.devicesPage().devicesView()->isItemExpanded(device));
  QCoreApplication::processEvents();
  // The open state is checked in both places that hold it, the row in the view and the device
  // itself.
  EXPECT_TRUE(made.windows.devicesPage().devicesView()->isItemExpanded(device));
  EXPECT_TRUE(device->expanded());
}

TEST(AppWindowsTest, TheShareActionOpensTheSharingWindowAndShowsTheSharedDevice) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  harness.report(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true, "devices": [
      {"id_device": "k", "kind": "usbdevice", "status": "lok", "name": "Key", "usb_info": {"class": 255}}]})");
  ASSERT_TRUE(windows.activatePage(AppPage::kNoDevices));
  // Disabled on purpose: when they are found enabled at the end, the successful share must have
  // done it.
  windows.enablePopoverButtons(false);
  windows.popoverController().share();
  SharingWindowController* sharing = windows.sharingOpener().sharing();
  ASSERT_NE(sharing, nullptr);
  EXPECT_TRUE(sharing->isVisible());
  ASSERT_EQ(sharing->devices()->rowCount(), 1);
  sharing->devices()->selectRow(0);
  sharing->nextButton()->click();
  // Runs the work the click left on the harness's queue, before the fake's calls are read.
  harness.queue.runPending();

  const auto shares = harness.fake.callsOf("NX_SetDeviceStatusExAsync");
  ASSERT_EQ(shares.size(), 1u);
  // The second argument carries the id of the device picked in row 0.
  EXPECT_EQ(shares[0].arguments[1], "k");
  // The reply must name the command it answers. The share is the latest command, so the number of
  // commands sent so far serves as its id: 1 if it was the first.
  const int shareId = static_cast<int>(harness.fake.commandCalls().size());
  harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(shareId) +
                     R"(, "status": "finished", "parameters": {}, "result": {"error": "OK"}}])");
  // The device counts as shared once the result has arrived, and that result also makes the
  // popover switch pages.
  ASSERT_EQ(harness.model().sharedDevices.get().size(), 1u);
  EXPECT_EQ(harness.model().sharedDevices.get()[0]->id, "k");
  EXPECT_EQ(windows.popoverController().pc()->selected(), &windows.page(AppPage::kDevices));
  EXPECT_TRUE(windows.popoverButtonsEnabled());
  // The row opens on the next turn of the event loop, not during the switch.
  QCoreApplication::processEvents();
  EXPECT_TRUE(windows.devicesPage().devicesView()->isItemExpanded(harness.model().sharedDevices.get()[0]));
  // processEvents() can leave deleteLater() requests pending when no event loop is running; they
  // are carried out here, while the windows and the harness still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AppWindowsTest, TheSplashPageSaysPleaseWait) {
  Testing::ModelHarness harness;
  TestWindows made;
  AppWindows& windows = made.windows;
  windows.activatePage(AppPage::kSplash);
  NXSplashPageController& splash = windows.splashPage();
  EXPECT_EQ(&splash, &windows.page(AppPage::kSplash));
  // The timer must be idle here, or finding it pending below would not show that
  // splashShowPleaseWait() started it.
  EXPECT_FALSE(splash.timerPending());
  windows.splashShowPleaseWait();
  // Compared through the same key the page's text comes from, so the test passes in any language.
  EXPECT_EQ(splash.statusLabel()->text().toStdString(), Localizer::localizedStringForKey("splash-pleasewait"));
  EXPECT_TRUE(splash.timerPending());
  EXPECT_EQ(splash.className(), "NXSplashPageController");
  // The page choice the splash page leaves for is the delegate's.
  windows.activatePage(AppPage::kDaemonError);
  // Leaving the page cancels its timer, so it can't fire while another page shows.
  EXPECT_FALSE(splash.timerPending());
}

}  // namespace
}  // namespace nexalis::gui::qt
