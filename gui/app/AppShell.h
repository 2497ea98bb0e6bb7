// What the application delegate drives of the windows: the popover and its
// pages, the log-in window and the pages' own messages. The Qt side
// implements it; tests record it.
#pragma once

#include <json/value.h>

#include <string>

namespace nexalis::gui {

// The pages the delegate activates; each is one page object of its window.
enum class AppPage { kSplash, kLogin, kDevices, kNoDevices, kDaemonError, kServerError, kUpgrade, kSudo };

// The class name each page's controller carries ("NXSplashPageController", ...).
const char* AppPageClassName(AppPage page);

// What a click on the status item does: open the popover (the initial
// setting, and "open" once a popover page was chosen) or raise the log-in
// window instead.
enum class ShowWindowMode { kNone, kOpen, kRaiseLogin };

class AppShell {
 public:
  virtual ~AppShell() = default;

  // Activates a popover page (kLogin: the log-in window's page); false when
  // the current page refused to hide.
  virtual bool activatePage(AppPage page) = 0;
  virtual bool isSplashPageSelected() const = 0;

  virtual void enablePopoverButtons(bool enabled) = 0;
  virtual void showPopover() = 0;
  virtual void dismissPopover() = 0;
  virtual void setShowWindowMode(ShowWindowMode mode) = 0;

  virtual void closeLoginWindow() = 0;
  // Brings the log-in window to the front and activates the application.
  virtual void raiseLoginWindow() = 0;

  // The pages' own messages.
  virtual void splashShowPleaseWait() = 0;
  virtual void splashStartSetup() = 0;
  virtual void loginPageLogin() = 0;
  virtual void setInitialStartAtLogin() = 0;
  virtual void updateBanners(const Json::Value* banners) = 0;
  // A notice on the current page.
  virtual void notifyError(const std::string& message) = 0;
  // An information notice on the current page.
  virtual void notifyInfo(const std::string& message) = 0;

  virtual void terminate() = 0;
};

}  // namespace nexalis::gui
