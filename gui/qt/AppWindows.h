// The application's windows as the delegate drives them (AppShell): the
// popover's pages in a window of their own with its buttons, and the log-in
// window with its page. Where the status item's popover is not available the
// popover's window is an ordinary window. Every page shown is reported to the
// pageShown callback (screenshots, the diagnostics file).
#pragma once

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "gui/app/AppShell.h"
#include "gui/app/PagesController.h"
#include "gui/qt/QtTabView.h"
#include "gui/qt/StandInPages.h"

namespace nexalis::gui::qt {

class AppWindows : public AppShell {
 public:
  static constexpr int kPopoverWidth = 360;   // points
  static constexpr int kPopoverHeight = 480;  // points
  static constexpr int kLoginWidth = 420;     // points
  static constexpr int kLoginHeight = 360;    // points

  AppWindows();
  ~AppWindows() override;
  AppWindows(const AppWindows&) = delete;
  AppWindows& operator=(const AppWindows&) = delete;

  // AppShell.
  bool activatePage(AppPage page) override;
  bool isSplashPageSelected() const override;
  void enablePopoverButtons(bool enabled) override;
  void showPopover() override;
  void dismissPopover() override;
  void setShowWindowMode(ShowWindowMode mode) override { showWindowMode_ = mode; }
  void closeLoginWindow() override;
  void raiseLoginWindow() override;
  void splashShowPleaseWait() override;
  void splashStartSetup() override;
  void loginPageLogin() override;
  void setInitialStartAtLogin() override;
  void updateBanners(const Json::Value* banners) override;
  void notifyError(const std::string& message) override;
  void terminate() override;

  // Called after a page became the selected one, with the window showing it.
  std::function<void(NXPageController& page, QWidget& window)> pageShown;

  NXPageController& page(AppPage page) const;
  QWidget& popoverWindow() { return popoverWindow_; }
  QWidget& loginWindow() { return loginWindow_; }
  ShowWindowMode showWindowMode() const { return showWindowMode_; }
  bool popoverButtonsEnabled() const { return buttonsEnabled_; }

 private:
  QWidget popoverWindow_;
  QWidget loginWindow_;
  QtTabView* popoverTabs_;
  QtTabView* loginTabs_;
  QWidget* buttons_;
  std::map<AppPage, std::unique_ptr<NXPageController>> pages_;
  std::unique_ptr<PagesController> popoverPages_;
  std::unique_ptr<PagesController> loginPages_;
  ShowWindowMode showWindowMode_ = ShowWindowMode::kNone;
  bool buttonsEnabled_ = true;
};

}  // namespace nexalis::gui::qt
