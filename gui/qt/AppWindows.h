// The application's windows as the delegate drives them (AppShell): the
// status item's popover with its view controller and pages, and the log-in
// window with its page. Where the desktop has no tray the popover is an
// ordinary window. Every page shown is reported to the pageShown callback
// (screenshots, the diagnostics file).
#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>
#include <memory>

#include "gui/app/AppShell.h"
#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/app/MainMenuHandler.h"
#include "gui/app/PagesController.h"
#include "gui/app/PopoverConfiguration.h"
#include "gui/app/PopoverMenus.h"
#include "gui/qt/Popover.h"
#include "gui/qt/PopoverViewController.h"
#include "gui/qt/SharingWindowOpener.h"
#include "gui/qt/QtTabView.h"
#include "gui/qt/NXDevicesPageController.h"
#include "gui/qt/NXAboutWC.h"
#include "gui/qt/NXLoginPageController.h"
#include "gui/qt/NXSplashPageController.h"
#include "gui/qt/NoDevicesPageController.h"

namespace nexalis::gui::qt {

// The status item's image "menubarIcon" (red in mock mode).
QIcon MenubarIcon(bool mocking);

class AppWindows : public AppShell {
 public:
  static constexpr int kLoginWidth = 420;   // points
  static constexpr int kLoginHeight = 360;  // points

  struct Services {
    Defaults* defaults = nullptr;
    LoginItem* loginItem = nullptr;
    // The sudo page's button (the delegate's installDaemon).
    std::function<void()> installDaemon;
    // What the log-in page calls of the bridge and the delegate (its
    // installDaemon: the one above when not given).
    LoginPageLogic::Services login;
    // What the splash page calls of the delegate, and its setup's options.
    NXSplashPageController::Services splash;
    // The status item's tray; none: the tray when the desktop has one.
    std::unique_ptr<StatusItem> statusItem;
    bool mocking = false;
    // What the main menu's commands need; the About window, the save panel
    // and the end of the application are filled in here when left empty.
    MainMenuServices menu;
  };

  explicit AppWindows(Services services);
  ~AppWindows() override;
  AppWindows(const AppWindows&) = delete;
  AppWindows& operator=(const AppWindows&) = delete;

  // AppShell.
  bool activatePage(AppPage page) override;
  bool isSplashPageSelected() const override;
  void enablePopoverButtons(bool enabled) override;
  void showPopover() override;
  void dismissPopover() override;
  void setShowWindowMode(ShowWindowMode mode) override;
  void closeLoginWindow() override;
  void raiseLoginWindow() override;
  void splashShowPleaseWait() override;
  void splashStartSetup() override;
  void loginPageLogin() override;
  // The splash page in its "connecting" state (after a log-in).
  void splashShowConnecting();
  void setInitialStartAtLogin() override;
  void updateBanners(const Json::Value* banners) override;
  void notifyError(const std::string& message) override;
  void notifyInfo(const std::string& message) override;
  void terminate() override;

  // Called after a page became the selected one, with the window showing it.
  std::function<void(NXPageController& page, QWidget& window)> pageShown;

  NXPageController& page(AppPage page) const;
  QWidget& popoverWindow() const;
  QWidget& loginWindow() { return loginWindow_; }
  Popover& popover() const { return *popover_; }
  PopoverViewController& popoverController() const { return *popoverController_; }
  ShowWindowMode showWindowMode() const { return showWindowMode_; }
  // What the share actions open: the sharing window.
  SharingWindowOpener& sharingOpener() const { return *sharingOpener_; }
  // Whether the popover's add button is enabled (what enableButtons set).
  bool popoverButtonsEnabled() const;

  NXLoginPageController& loginPage() const { return *loginPage_; }
  NXSplashPageController& splashPage() const;
  NXDevicesPageController& devicesPage() const;
  NoDevicesPageController& noDevicesPage() const;
  // A device whose share succeeded: the devices page shows, with the device open.
  void showSharedDevice(const std::shared_ptr<Device>& device);
  // What the no-devices page's share control opens (the sharing window).
  std::function<void()> openSharingWindow;
  // The popover's main-menu handler; the context menu makes fresh ones.
  MainMenuHandler& menuHandler() const { return *menuHandler_; }
  std::unique_ptr<MainMenuHandler> makeMenuHandler() const;
  AboutWindows& aboutWindows() { return aboutWindows_; }

 private:
  Services services_;
  AboutWindows aboutWindows_;
  std::unique_ptr<MainMenuHandler> menuHandler_;
  DeviceCommands deviceCommands_;
  std::unique_ptr<SharingWindowOpener> sharingOpener_;
  QWidget loginWindow_;
  QtTabView* loginTabs_;
  std::unique_ptr<NXLoginPageController> loginPage_;
  std::unique_ptr<PagesController> loginPages_;
  std::unique_ptr<PopoverViewController> popoverController_;
  std::unique_ptr<Popover> popover_;
  ShowWindowMode showWindowMode_ = ShowWindowMode::kNone;
};

}  // namespace nexalis::gui::qt
