// The application's delegate: the launch decision, the page choice after the
// splash page and every page activation, and the page half of the bridge's
// notifications (the model half is ModelEventFeed, whose PageChooser this
// is). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/app/AppShell.h"
#include "gui/app/AppUserAlerts.h"
#include "gui/app/PageChoice.h"
#include "gui/base/UserAlerts.h"
#include "gui/model/ModelEventFeed.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui {

class NexalisDll;

// How long the state an error page names must hold before the page shows.
// At every start and every return of the daemon its link and the server's
// log-in come up in quick steps; each passing step would otherwise flash
// the daemon-error or the server-error page.
constexpr std::chrono::milliseconds kErrorPageHold{1000};

class AppDelegate : public PageChooser {
 public:
  // The shell and the bridge outlive the delegate.
  AppDelegate(AppShell& shell, NexalisDll& bridge);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // What the launch needs to know of the daemon package.
  struct LaunchFacts {
    bool noSetup = false;                       // "--no-setup"
    std::optional<std::string> installedVersion;  // nothing: the package is absent
    std::string appVersion;
    std::function<bool()> wasDaemonLoggedIn;
  };
  // The end of the launch: the package check and what follows it (start
  // and choose a page, install again, or log in first).
  DaemonPackageState finishLaunching(const LaunchFacts& facts);

  // A document opened: before the bridge started, the events file to replay
  // (true whatever the load gave); afterwards the application terminates
  // (false).
  bool openFile(const std::string& path);
  // The application ends: the bridge stops.
  void applicationWillTerminate();

  void startNexalis();
  void installDaemon();
  // Each answers whether the page was activated.
  bool activateLogin();
  bool activateDevices();
  bool activateNoServer();
  bool activateSudo();

  // PageChooser.
  void showPageAfterSplash() override;
  void activateSplash() override;
  void activateUpgrade() override;
  void activateNoDaemon() override;
  bool isSplashPageSelected() const override;
  void updateBanners(const Json::Value* banners) override;
  void notifyCommandError(const std::string& message) override;

  bool firstLaunch() const { return firstLaunch_; }
  bool upgradeRequired() const { return feed_->upgradeRequired(); }
  // The bridge's delegate (the model feed with this as its page chooser).
  const std::shared_ptr<ModelEventFeed>& feed() const { return feed_; }

  // The grace of the offline test (tests shorten nothing: the clock moves).
  void setOfflineGrace(std::chrono::seconds grace) { grace_ = grace; }

 private:
  // Popover activations as the page choice runs them.
  void activateSplashPage();
  // The page the model's state calls for now.
  PageChoice currentChoice() const;
  // Shows the chosen page at once.
  void showChoice(PageChoice choice);
  // Shows an error page once stillHolds answers true after the hold; a
  // hold for the same page already running goes on (its state holds since
  // then) with the latest stillHolds. Any other page shown meanwhile ends it.
  void holdErrorPage(PageChoice choice, std::function<bool()> stillHolds);
  void dropHeldErrorPage();

  AppShell& shell_;
  NexalisDll& bridge_;
  std::shared_ptr<ModelEventFeed> feed_;
  bool firstLaunch_ = false;
  std::chrono::seconds grace_ = kOfflineGrace;
  std::optional<PageChoice> heldErrorPage_;
  std::function<bool()> heldErrorPageTest_;
  rx::ScopedDisposable heldErrorPageTimer_;
  // What the device operations show goes through this delegate's windows
  // while it lives.
  AppUserAlerts userAlerts_;
  ScopedUserAlerts installUserAlerts_;
};

}  // namespace nexalis::gui
