/*
 * Runs AppDelegate against a recorded shell, a real Model and a NexalisDll bridge built on a fake
 * API. JSON events go through the bridge into the model, the delegate reacts on a hand-driven main
 * queue, and the shell turns its calls into strings that the tests compare in order. Two times are
 * moved separately: the queue's, which runs out the hold before an error page, and the clock's,
 * which ages the log-in. Taking the recorded calls also empties the record, so a test usually
 * takes once before the step it wants to look at alone.
 */
#include "gui/app/AppDelegate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/app/AppLogTesting.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Model.h"
#include "gui/rx/MainQueue.h"
#include "gui/testing/FakeNxApi.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "gui/testing/TestClock.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using Calls = std::vector<std::string>;
using std::chrono::seconds;

// Records what the delegate asks of the windows.
class RecordingShell : public AppShell {
 public:
  // The attempt is recorded before the refusal is looked at, so a refused page still appears among
  // the calls while the selection stays as it was.
  bool activatePage(AppPage page) override {
    calls.push_back(std::string("activate ") + AppPageClassName(page));
    if (refuse) return false;
    // The log-in page belongs to its own window and leaves the popover's selection alone: with
    // kDevices selected, activating kLogin keeps kDevices.
    if (page != AppPage::kLogin) selected = page;
    return true;
  }
  bool isSplashPageSelected() const override { return selected == AppPage::kSplash; }
  void enablePopoverButtons(bool enabled) override { calls.push_back(enabled ? "buttons on" : "buttons off"); }
  void showPopover() override { calls.push_back("show popover"); }
  void dismissPopover() override { calls.push_back("dismiss popover"); }
  void setShowWindowMode(ShowWindowMode mode) override {
    calls.push_back(mode == ShowWindowMode::kOpen ? "click opens" : mode == ShowWindowMode::kRaiseLogin ? "click raises login" : "click none");
  }
  void closeLoginWindow() override { calls.push_back("close login"); }
  void raiseLoginWindow() override { calls.push_back("raise login"); }
  void splashShowPleaseWait() override { calls.push_back("please wait"); }
  void splashStartSetup() override { calls.push_back("start setup"); }
  void loginPageLogin() override { calls.push_back("login:"); }
  void setInitialStartAtLogin() override { calls.push_back("initial start at login"); }
  void updateBanners(const Json::Value* banners) override {
    calls.push_back(banners != nullptr ? "banners" : "no banners");
  }
  void notifyError(const std::string& message) override { calls.push_back("notice " + message); }
  void notifyInfo(const std::string& message) override { calls.push_back("info " + message); }
  void terminate() override { calls.push_back("terminate"); }

  // Swapping with an empty vector leaves nothing behind, so the next expectation sees later calls
  // only. Reading calls directly leaves them for the next take.
  Calls take() {
    Calls taken;
    taken.swap(calls);
    return taken;
  }

  Calls calls;
  // Empty until a popover page was accepted; until then isSplashPageSelected answers false.
  std::optional<AppPage> selected;
  bool refuse = false;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // The body runs after every member is built, so the model gets its bridge when the delegate
  // already exists.
  AppDelegateTest() : installQueue_(queue_), installClock_(clock_), bridge_(fake_.api(), &queue_) {
    model().setBridge(&bridge_);
  }
  // The body runs before any member is destroyed, so work still queued finds the delegate, shell
  // and model alive. Mocking is a state of the NexalisDll class, not of one bridge, and would
  // otherwise last into the next test.
  ~AppDelegateTest() override {
    queue_.runPending();
    NexalisDll::endMocking();
  }

  Model& model() { return scoped_.get(); }

  // Waits for the bridge's own queue before draining the main queue, so that what the events post
  // there is run too and the caller can check the result at once. Queue time does not move here,
  // so a hold that starts stays pending.
  void replay(const std::string& json) {
    Json::Value events = nexalis::Testing::ParseJson(json);
    bridge_.handleEvents(events);
    bridge_.waitForEventsQueue();
    queue_.runPending();
  }
  // The argument goes in unquoted and has to be a JSON object itself: {"pipe": "connected"}
  // becomes [{"event": "status_changed", "status": {"pipe": "connected"}}].
  static std::string Status(const std::string& status) {
    return R"([{"event": "status_changed", "status": )" + status + "}]";
  }
  // The daemon and the server connected, this computer known.
  void connected(bool withDevice) {
    replay(Status(R"({"pipe": "connected", "server": "connected", "usb_driver": "OK"})"));
    replay(R"([{"event": "misc_info", "email": "a@example.org"}])");
    std::string local = R"({"event": "computer_changed", "comp_info": {"id_comp": "L", "status": "online", "local": true}})";
    std::string other =
        R"({"event": "computer_changed", "comp_info": {"id_comp": "B", "comp_name": "b", "status": "online", "devices": [
           {"id_device": "d", "kind": "usbdevice", "status": "onl", "name": "Dongle", "usb_info": {}}]}})";
    // Both computers travel in one batch. Without a device only "L", this computer, is reported,
    // which leads to the no-devices page; "B" brings the dongle that leads to the devices page.
    replay("[" + local + (withDevice ? "," + other : "") + "]");
  }

  // The devices page shown, then the daemon's link lost (calls taken
  // before the loss).
  void devicesShownThenDaemonLinkLost() {
    delegate_.startNexalis();
    connected(true);
    shell_.take();
    // The server is still reported as connected, so the lost pipe is the one thing that can call
    // for an error page. Its hold has begun when this returns.
    replay(Status(R"({"pipe": "disconnected", "server": "connected"})"));
  }

  // The application is always "15012" here, so "15011" stands for an older package and nullopt for
  // none. The lambda captures by value because it is called after this function has returned.
  AppDelegate::LaunchFacts Facts(std::optional<std::string> installed, bool loggedIn, bool noSetup = false) {
    AppDelegate::LaunchFacts facts;
    facts.noSetup = noSetup;
    facts.installedVersion = std::move(installed);
    facts.appVersion = "15012";
    facts.wasDaemonLoggedIn = [loggedIn] { return loggedIn; };
    return facts;
  }

  // Declaration order matters: the queue and clock come before the guards that install them, and
  // the delegate comes last because it refers to the shell and bridge. Destruction runs the other
  // way, so the delegate goes first.
  Testing::ManualMainQueue queue_;
  Testing::TestClock clock_;

 private:
  rx::ScopedMainQueue installQueue_;
  rx::ScopedClock installClock_;
  ScopedModel scoped_;

 protected:
  Testing::FakeNxApi fake_;
  NexalisDll bridge_;
  RecordingShell shell_;
  AppDelegate delegate_{shell_, bridge_};
};

TEST_F(AppDelegateTest, NoSetupStartsTheBridgeAndChoosesAPage) {
  auto sink = std::make_shared<Testing::RecordingSink>();
  ScopedAppLogSink scoped(sink);
  // With noSetup the answer is kYes although no package is installed and nobody was logged in; the
  // same facts without it give kNone.
  EXPECT_EQ(delegate_.finishLaunching(Facts(std::nullopt, false, true)), DaemonPackageState::kYes);
  EXPECT_TRUE(bridge_.started());
  // The count compares whole lines with the kind in front, so a second start message would fail it
  // as well.
  EXPECT_EQ(sink->count("INFO Starting communication with daemon..."), 1u);
  // The model says the daemon is not connected yet; that shows once it held.
  EXPECT_EQ(shell_.take(), Calls{});
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(shell_.take(), (Calls{"buttons off", "activate NXDaemonErrorPageController"}));
}

TEST_F(AppDelegateTest, AnOldOrRemovedPackageOfALoggedInComputerIsInstalledAgain) {
  // Both rounds use the same delegate, which works because the bridge stays unstarted and the take
  // empties the record. Having been logged in is what makes a missing package kNo rather than
  // kNone.
  for (const std::optional<std::string>& installed : {std::optional<std::string>("15011"), std::optional<std::string>()}) {
    EXPECT_EQ(delegate_.finishLaunching(Facts(installed, true)), DaemonPackageState::kNo);
    EXPECT_FALSE(bridge_.started());
    EXPECT_EQ(shell_.take(), (Calls{"close login", "click opens", "show popover", "buttons off",
                                     "activate SudoPageController", "start setup"}));
  }
}

TEST_F(AppDelegateTest, FirstLaunchLogsInFirstAndSubmitsTheLoginOnceAfterTheSetup) {
  EXPECT_EQ(delegate_.finishLaunching(Facts(std::nullopt, false)), DaemonPackageState::kNone);
  EXPECT_TRUE(delegate_.firstLaunch());
  EXPECT_EQ(shell_.take(), (Calls{"click raises login", "raise login", "activate NXLoginPageController"}));

  // After the setup the bridge starts and the daemon asks for a log-in.
  delegate_.startNexalis();
  replay(Status(R"({"pipe": "connected", "server": "login_required"})"));
  // Drops what the status alone caused, so that the next expectation holds just the answer to the
  // log-in request.
  shell_.take();
  replay(R"([{"event": "login_required"}])");
  EXPECT_EQ(shell_.take(), (Calls{"dismiss popover", "click raises login", "raise login",
                                   "activate NXLoginPageController", "initial start at login", "login:"}));
  EXPECT_FALSE(delegate_.firstLaunch());
  // The first launch is used up by now, so the log-in page comes up again without the
  // start-at-login setting and without a second submit.
  delegate_.showPageAfterSplash();
  EXPECT_EQ(shell_.take(), (Calls{"dismiss popover", "click raises login", "raise login",
                                   "activate NXLoginPageController"}));
}

TEST_F(AppDelegateTest, ARefusedLoginPageKeepsTheFirstLaunchForLater) {
  delegate_.finishLaunching(Facts(std::nullopt, false));
  delegate_.startNexalis();
  replay(Status(R"({"pipe": "connected"})"));
  // Set after the launch has already activated the log-in page, so the refusal hits the activation
  // the event asks for. The first-launch flag is cleared only by an accepted page.
  shell_.refuse = true;
  replay(R"([{"event": "login_required"}])");
  EXPECT_TRUE(delegate_.firstLaunch());
}

TEST_F(AppDelegateTest, ServerConnectedBeforeThisComputerIsKnownShowsTheSplashThenThePleaseWait) {
  delegate_.startNexalis();
  replay(R"([{"event": "misc_info", "email": "a@example.org"}])");
  shell_.take();
  replay(Status(R"({"pipe": "connected", "server": "connected"})"));
  // activateSplash, then the page choice with the splash selected: the
  // computer is not reported yet, so no devices page... the server is
  // connected, so it is the no-devices page.
  EXPECT_EQ(shell_.take(),
            (Calls{"close login", "click opens", "show popover", "buttons off", "activate NXSplashPageController",
                   "close login", "click opens", "buttons on", "activate NoDevicesPageController"}));
}

TEST_F(AppDelegateTest, LoggedInTenSecondsAgoWaitsAndAfterThirtySecondsShowsTheServerError) {
  delegate_.startNexalis();
  connected(true);
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kDevices));
  // The age of the log-in is read from the clock. The checks lie at 10 and at 10 + 21 = 31
  // seconds, on either side of thirty: the same status gives the splash first and the server error
  // later.
  clock_.advance(seconds(10));
  replay(Status(R"({"pipe": "connected", "server": "disconnected"})"));
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kSplash));
  EXPECT_EQ(shell_.calls.back(), "please wait");
  // Losing the server also empties the shared devices, even while the page still asks for
  // patience.
  EXPECT_TRUE(model().sharedDevices.get().empty());

  clock_.advance(seconds(21));
  shell_.take();
  // The report is repeated to have the page chosen again at the new age; the error page then still
  // has to wait out its hold on the queue.
  replay(Status(R"({"pipe": "connected", "server": "disconnected"})"));
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(shell_.take(), (Calls{"buttons off", "activate NXServerErrorPageController"}));
}

TEST_F(AppDelegateTest, DevicesOrNoDevicesOnceLoggedIn) {
  delegate_.startNexalis();
  connected(false);
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kNoDevices));
  // The second round adds computer "B" with its device to the known "L", and that moves the choice
  // from the no-devices page to the devices page.
  connected(true);
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kDevices));
  EXPECT_EQ(shell_.calls.back(), "activate NXDevicesPageController");
}

TEST_F(AppDelegateTest, UpgradeRequiredShowsTheUpgradePageAndTheDaemonErrorWinsOverIt) {
  delegate_.startNexalis();
  connected(true);
  shell_.take();
  replay(Status(R"({"pipe": "connected", "server": "server_upgrade_required"})"));
  EXPECT_TRUE(delegate_.upgradeRequired());
  // One status activates the page twice: first with the log-in window closed and the popover
  // opened, then again by the page choice that follows.
  EXPECT_EQ(shell_.take(), (Calls{"close login", "click opens", "show popover", "buttons off",
                                   "activate NXUpgradePageController", "buttons off",
                                   "activate NXUpgradePageController"}));
  replay(Status(R"({"pipe": "disconnected", "server": "server_upgrade_required"})"));
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kDaemonError));
  // Choosing again must not fall back to the upgrade page, although the server still asks for an
  // upgrade.
  delegate_.showPageAfterSplash();
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kDaemonError));

  // A later status clears the flag.
  replay(Status(R"({"pipe": "connected", "server": "connected"})"));
  EXPECT_FALSE(delegate_.upgradeRequired());
}

TEST_F(AppDelegateTest, ActivateUpgradeSetsTheFlagUntilTheNextStatus) {
  delegate_.startNexalis();
  delegate_.activateUpgrade();
  EXPECT_TRUE(delegate_.upgradeRequired());
  // Set by hand because no status has come in; with the daemon still counted as gone, its error
  // page would win over the upgrade page.
  model().daemonConnected = true;
  delegate_.showPageAfterSplash();
  EXPECT_EQ(shell_.selected, std::optional<AppPage>(AppPage::kUpgrade));
}

TEST_F(AppDelegateTest, DaemonGoneOnTheSplashKeepsTheSplashElsewhereShowsTheDaemonError) {
  delegate_.startNexalis();
  delegate_.activateSplash();
  shell_.take();
  replay(Status(R"({"pipe": "disconnected"})"));
  EXPECT_FALSE(model().daemonConnected);
  EXPECT_EQ(shell_.take(), Calls{});

  // Running out the hold shows that no error page was merely pending.
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(shell_.take(), Calls{});

  // Leaves the splash for the no-devices page, from where the same loss does lead to the daemon
  // error.
  connected(false);
  shell_.take();
  replay(Status(R"({"pipe": "disconnected", "server": "connected"})"));
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(shell_.take(), (Calls{"buttons off", "activate NXDaemonErrorPageController"}));
}

// The pages the calls activated, in order.
Calls Activated(const Calls& calls) {
  Calls pages;
  for (const std::string& call : calls) {
    // "activate " is nine characters long, so "activate NXLoginPageController" yields
    // "NXLoginPageController". Refused activations count too, since the shell records them first.
    if (call.rfind("activate ", 0) == 0) pages.push_back(call.substr(9));
  }
  return pages;
}

TEST_F(AppDelegateTest, TheStepsOfAStartShowNoErrorPage) {
  // The bridge starts at once while the daemon is not connected, so an error page is already
  // waiting when the first status arrives.
  delegate_.finishLaunching(Facts(std::nullopt, false, true));
  // The daemon's link comes up, then the server's state, then its log-in
  // request, each a few milliseconds after the other.
  replay(Status(R"({"pipe": "disconnected", "server": "waiting"})"));
  queue_.advance(std::chrono::milliseconds(20));
  replay(Status(R"({"pipe": "connected", "server": "waiting"})"));
  queue_.advance(std::chrono::milliseconds(20));
  replay(Status(R"({"pipe": "connected", "server": "login_required"})"));
  replay(R"([{"event": "login_required"}])");
  // Long enough for any hold left over from the earlier steps to run out and show its page.
  queue_.advance(kErrorPageHold * 3);
  EXPECT_EQ(Activated(shell_.take()), Calls{"NXLoginPageController"});
}

TEST_F(AppDelegateTest, ADaemonThatComesBackWithinTheHoldShowsNoErrorPage) {
  devicesShownThenDaemonLinkLost();
  // One millisecond short of the hold. The return then has to cancel the waiting page, or the long
  // advance below would show it.
  queue_.advance(kErrorPageHold - std::chrono::milliseconds(1));
  replay(Status(R"({"pipe": "connected", "server": "connected", "usb_driver": "OK"})"));
  queue_.advance(kErrorPageHold * 3);
  EXPECT_EQ(Activated(shell_.take()), Calls{"NXDevicesPageController"});
}

TEST_F(AppDelegateTest, AnErrorPageShowsOnceItsStateHeldSinceItsFirstReport) {
  devicesShownThenDaemonLinkLost();
  // Repeated reports of the same state do not put the page off.
  queue_.advance(kErrorPageHold / 2);
  replay(Status(R"({"pipe": "disconnected", "server": "connected"})"));
  delegate_.showPageAfterSplash();
  // Half a hold plus half a hold less 1 ms is 1 ms short, counted from the first report. Had the
  // repeated report or the page choice restarted the hold, the page would still be missing after
  // the last millisecond.
  queue_.advance(kErrorPageHold / 2 - std::chrono::milliseconds(1));
  EXPECT_EQ(Activated(shell_.calls), Calls{});
  queue_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Activated(shell_.take()), Calls{"NXDaemonErrorPageController"});
  queue_.advance(kErrorPageHold * 3);
  EXPECT_EQ(shell_.take(), Calls{});

  // The server lost while the daemon is back: that page in turn waits.
  clock_.advance(seconds(60));
  replay(Status(R"({"pipe": "connected", "server": "disconnected"})"));
  EXPECT_EQ(Activated(shell_.calls), Calls{});
  queue_.advance(kErrorPageHold);
  EXPECT_EQ(Activated(shell_.take()), Calls{"NXServerErrorPageController"});
}

TEST_F(AppDelegateTest, BannersAndCommandMessagesReachThePages) {
  delegate_.startNexalis();
  delegate_.updateBanners(nullptr);
  delegate_.notifyCommandError("no_connection_id");
  // The start itself leaves no call in the record, because its page choice is still held.
  EXPECT_EQ(shell_.take(), (Calls{"no banners", "notice no_connection_id"}));
}

TEST_F(AppDelegateTest, AnEventsFileIsReplayedOnlyBeforeTheBridgeStarts) {
  const std::string path = ::testing::TempDir() + "/app-delegate-events.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // openFile reads it.
  std::ofstream(path) << R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "connected"}}])";
  EXPECT_TRUE(delegate_.openFile(path));
  EXPECT_TRUE(NexalisDll::isMocking());
  EXPECT_TRUE(delegate_.openFile("/nonexistent/events.json"));  // answered true whatever the load gave
  delegate_.startNexalis();
  EXPECT_TRUE(shell_.take().empty());
  // Once the bridge runs, the file is turned down and the application is asked to end.
  EXPECT_FALSE(delegate_.openFile(path));
  EXPECT_EQ(shell_.take(), Calls{"terminate"});
  std::remove(path.c_str());
}

TEST_F(AppDelegateTest, DeviceOperationsShowTheirNoticesOnTheDevicesPageAndTheirAlertsInWindows) {
  Testing::RecordingAlertPresenter presenter;
  ScopedAlertPresenter installPresenter(presenter);
  // CurrentUserAlerts gives the alerts the fixture's delegate installed, so the notice travels
  // through the delegate to the shell.
  CurrentUserAlerts().notifyDevicesInfo("shared with b@example.org");
  EXPECT_EQ(shell_.take(), (Calls{"buttons on", "activate NXDevicesPageController", "info shared with b@example.org"}));

  // A page that refuses to hide keeps the notice off the wrong page.
  shell_.refuse = true;
  CurrentUserAlerts().notifyDevicesInfo("declined");
  EXPECT_EQ(shell_.take(), (Calls{"buttons on", "activate NXDevicesPageController"}));

  // These go to the presenter and not to the shell, so the refusal still in force does not touch
  // them.
  CurrentUserAlerts().runInviteAlert_unknownUser("x@example.org");
  CurrentUserAlerts().runNoDriverAlertUsb(true, std::string("b"));
  EXPECT_EQ(presenter.shown.size(), 2u);
}

TEST_F(AppDelegateTest, DeviceOperationsLogOnlyOnceTheDelegateIsGone) {
  // The addresses show whose alerts are installed: a second delegate puts its own in place while
  // it lives, and the first one's are back afterwards. Overlapping delegates therefore have to end
  // in reverse order.
  UserAlerts* during = &CurrentUserAlerts();
  {
    RecordingShell shell;
    AppDelegate other(shell, bridge_);
    EXPECT_NE(&CurrentUserAlerts(), during);
  }
  EXPECT_EQ(&CurrentUserAlerts(), during);
}

}  // namespace
}  // namespace nexalis::gui
