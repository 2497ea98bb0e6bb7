// The page shown while the account has no shared devices: a title and a text
// that invite the person to share a device, and the way into the sharing
// window. The application gives it what opens the sharing window (which also
// completes the share chosen there). It shows no notification bar.
#pragma once

#include <QLabel>
#include <QAbstractButton>
#include <functional>
#include <string>

#include "gui/qt/NXPageController.h"

namespace nexalis::gui::qt {

class NoDevicesPageController : public NXPageController {
  Q_OBJECT
 public:
  explicit NoDevicesPageController(QObject* parent = nullptr);
  std::string className() const override { return "NoDevicesPageController"; }

  // Opens the sharing window (the share control's action, and the popover's
  // share command).
  void showSharingWindow();
  // What showSharingWindow opens.
  std::function<void()> openSharingWindow;

  void pageDidShow() override {}

  QLabel* noDevicesTitle() { return view() ? noDevicesTitle_ : nullptr; }
  QLabel* noDevicesText() { return view() ? noDevicesText_ : nullptr; }
  QAbstractButton* shareButton() { return view() ? shareButton_ : nullptr; }

 protected:
  // Builds the layout; without the base class's step, so no bar is made.
  void viewDidLoad() override;

 private:
  QLabel* noDevicesTitle_ = nullptr;
  QLabel* noDevicesText_ = nullptr;
  QAbstractButton* shareButton_ = nullptr;
};

}  // namespace nexalis::gui::qt
