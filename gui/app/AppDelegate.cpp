/*
 * Decides which page the application shows and drives the shell to show it. At launch the state of
 * the daemon package leads to starting the bridge, installing the daemon or logging in first.
 * Later requests arrive through the feed, which calls this object as its page chooser;
 * currentChoice() turns the model's state into a choice and showChoice() carries it out. The
 * daemon and server error choices first pass through holdErrorPage(), so a short-lived state does
 * not reach the screen. One hold exists at a time, kept in the three heldErrorPage members.
 */
#include "gui/app/AppDelegate.h"

#include "gui/app/AppLog.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Model.h"
#include "gui/rx/Clock.h"
#include "gui/rx/MainQueue.h"

namespace nexalis::gui {

const char* AppPageClassName(AppPage page) {
  switch (page) {
    case AppPage::kSplash:
      return "NXSplashPageController";
    case AppPage::kLogin:
      return "NXLoginPageController";
    case AppPage::kDevices:
      return "NXDevicesPageController";
    case AppPage::kNoDevices:
      return "NoDevicesPageController";
    case AppPage::kDaemonError:
      return "NXDaemonErrorPageController";
    case AppPage::kServerError:
      return "NXServerErrorPageController";
    case AppPage::kUpgrade:
      return "NXUpgradePageController";
    case AppPage::kSudo:
      return "SudoPageController";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new page is not handled.
  return "NXPageController";
}

// The alert handler drops the notice when the devices page cannot be activated. The feed and the
// handler both keep a plain pointer to this object, which is why it cannot be copied.
AppDelegate::AppDelegate(AppShell& shell, NexalisDll& bridge)
    : shell_(shell),
      bridge_(bridge),
      feed_(std::make_shared<ModelEventFeed>(this)),
      userAlerts_([this](const std::string& text) {
        // The devices page comes up first; the notice goes on it.
        if (activateDevices()) shell_.notifyInfo(text);
      }),
      installUserAlerts_(userAlerts_) {}

// The feed is shared with the bridge and may outlive this object, so its pointer back must be
// cleared here.
AppDelegate::~AppDelegate() { feed_->setPageChooser(nullptr); }

DaemonPackageState AppDelegate::finishLaunching(const LaunchFacts& facts) {
  const DaemonPackageState state =
      IsLastVersionInstalled(facts.noSetup, facts.installedVersion, facts.appVersion, facts.wasDaemonLoggedIn);
  switch (state) {
    case DaemonPackageState::kYes:
      // The link may not be up yet when the page is chosen on the next line; the hold on error
      // pages gives it time to come up.
      startNexalis();
      showPageAfterSplash();
      break;
    case DaemonPackageState::kNo:
      installDaemon();
      break;
    case DaemonPackageState::kNone:
      // The user logs in first; the log-in page asks for the installation.
      firstLaunch_ = true;
      activateLogin();
      break;
  }
  return state;
}

bool AppDelegate::openFile(const std::string& path) {
  if (bridge_.started()) {
    shell_.terminate();
    return false;
  }
  // A leading "~" is replaced by HOME: with HOME "/home/u", "~/events.json" becomes
  // "/home/u/events.json".
  std::string expanded = path;
  if (!expanded.empty() && expanded[0] == '~') {
    const char* home = getenv("HOME");
    expanded = std::string(home != nullptr ? home : "") + expanded.substr(1);
  }
  if (!NexalisDll::mockEventsFromFile(expanded)) {
    AppLog::write(kAppLogError, "Cannot replay the events file '%s'", expanded.c_str());
  }
  return true;
}

void AppDelegate::applicationWillTerminate() { bridge_.stop(); }

void AppDelegate::startNexalis() {
  AppLog::write(kAppLogInfo, "Starting communication with daemon...");
  bridge_.startWithDelegate(feed_);
}

void AppDelegate::installDaemon() {
  shell_.closeLoginWindow();
  shell_.setShowWindowMode(ShowWindowMode::kOpen);
  activateSudo();
  shell_.splashStartSetup();
}

bool AppDelegate::activateLogin() {
  shell_.setShowWindowMode(ShowWindowMode::kRaiseLogin);
  shell_.raiseLoginWindow();
  return shell_.activatePage(AppPage::kLogin);
}

void AppDelegate::activateSplashPage() {
  shell_.closeLoginWindow();
  shell_.setShowWindowMode(ShowWindowMode::kOpen);
  shell_.showPopover();
  shell_.enablePopoverButtons(false);
}

void AppDelegate::activateSplash() {
  dropHeldErrorPage();
  activateSplashPage();
  shell_.activatePage(AppPage::kSplash);
}

void AppDelegate::activateUpgrade() {
  dropHeldErrorPage();
  // Kept on the feed rather than only shown, so later page choices made by currentChoice() take it
  // into account too.
  feed_->setUpgradeRequired(true);
  activateSplashPage();
  shell_.activatePage(AppPage::kUpgrade);
}

bool AppDelegate::activateDevices() {
  dropHeldErrorPage();
  shell_.enablePopoverButtons(true);
  return shell_.activatePage(AppPage::kDevices);
}

void AppDelegate::activateNoDaemon() {
  // The daemon's link is down: the page shows if it stays down and the
  // splash page (whose setup goes on undisturbed) has not come up.
  holdErrorPage(PageChoice::kNoDaemon,
                [this] { return !Model::model().daemonConnected && !shell_.isSplashPageSelected(); });
}

void AppDelegate::holdErrorPage(PageChoice choice, std::function<bool()> stillHolds) {
  // The latest asker's test decides; the time counts from the first.
  heldErrorPageTest_ = std::move(stillHolds);
  // Asked at 0 ms and again at 600 ms for the same page, the timer still fires at 1000 ms but uses
  // the second test. A different page gets a new timer and the full hold.
  if (heldErrorPage_ == choice) return;
  heldErrorPage_ = choice;
  heldErrorPageTimer_ = rx::Main().postAfter(kErrorPageHold, [this, choice] {
    // Taken out before the drop, which clears the member. The hold is ended before the page shows,
    // so a later request starts a fresh one.
    std::function<bool()> stillHolds = std::move(heldErrorPageTest_);
    dropHeldErrorPage();
    if (stillHolds && stillHolds()) showChoice(choice);
  });
}

void AppDelegate::dropHeldErrorPage() {
  heldErrorPage_.reset();
  heldErrorPageTest_ = nullptr;
  heldErrorPageTimer_ = rx::ScopedDisposable();
}

bool AppDelegate::activateNoServer() {
  shell_.enablePopoverButtons(false);
  return shell_.activatePage(AppPage::kServerError);
}

bool AppDelegate::activateSudo() {
  dropHeldErrorPage();
  shell_.showPopover();
  shell_.enablePopoverButtons(false);
  return shell_.activatePage(AppPage::kSudo);
}

// Reads the model anew on each call and changes nothing, so a hold can call it again later and
// compare. Time comes from the replaceable clock, which lets tests move it.
PageChoice AppDelegate::currentChoice() const {
  Model& model = Model::model();
  PageChoiceFacts facts;
  facts.daemonConnected = model.daemonConnected;
  facts.upgradeRequired = upgradeRequired();
  facts.loginRequested = model.loginRequest.has_value();
  facts.serverLoggedIn = model.serverLoggedIn();
  facts.loginDate = model.loginDate();
  facts.hasSharedDevices = !model.sharedDevices.get().empty();
  return ChoosePageAfterSplash(facts, rx::CurrentClock().now(), grace_);
}

void AppDelegate::showPageAfterSplash() {
  const PageChoice choice = currentChoice();
  AppLog::log(kAppLogDebug, "Page after splash: %s", PageChoiceName(choice));
  if (choice == PageChoice::kNoDaemon || choice == PageChoice::kNoServer) {
    // The whole choice is made again when the hold ends. If the daemon has connected meanwhile and
    // the choice has moved from kNoDaemon to kNoServer, the daemon error page is not shown.
    holdErrorPage(choice, [this, choice] { return currentChoice() == choice; });
    return;
  }
  dropHeldErrorPage();
  showChoice(choice);
}

void AppDelegate::showChoice(PageChoice choice) {
  switch (choice) {
    case PageChoice::kNoDaemon:
      shell_.enablePopoverButtons(false);
      shell_.activatePage(AppPage::kDaemonError);
      break;
    case PageChoice::kUpgrade:
      shell_.enablePopoverButtons(false);
      shell_.activatePage(AppPage::kUpgrade);
      break;
    case PageChoice::kLogin:
      shell_.dismissPopover();
      // The stored entries are submitted only if the log-in page really came up; otherwise
      // firstLaunch_ stays set for the next attempt. Clearing it before the log-in keeps a later
      // login choice from submitting again.
      if (activateLogin() && firstLaunch_) {
        // What the user entered before the installation is submitted now.
        firstLaunch_ = false;
        shell_.setInitialStartAtLogin();
        shell_.loginPageLogin();
      }
      break;
    case PageChoice::kNoServer:
      activateNoServer();
      break;
    case PageChoice::kPleaseWait:
      shell_.enablePopoverButtons(false);
      // Waiting has no page of its own: it is the splash page with a message, which is set only
      // once that page is active.
      if (shell_.activatePage(AppPage::kSplash)) shell_.splashShowPleaseWait();
      break;
    case PageChoice::kDevices:
    // With or without shared devices the windows are prepared alike; only the page at the end
    // differs.
    case PageChoice::kNoDevices:
      shell_.closeLoginWindow();
      shell_.setShowWindowMode(ShowWindowMode::kOpen);
      shell_.enablePopoverButtons(true);
      shell_.activatePage(choice == PageChoice::kDevices ? AppPage::kDevices : AppPage::kNoDevices);
      break;
  }
}

bool AppDelegate::isSplashPageSelected() const { return shell_.isSplashPageSelected(); }

void AppDelegate::updateBanners(const Json::Value* banners) { shell_.updateBanners(banners); }

void AppDelegate::notifyCommandError(const std::string& message) { shell_.notifyError(message); }

}  // namespace nexalis::gui
