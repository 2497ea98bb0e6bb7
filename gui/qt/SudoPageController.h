// The popover page shown while the service's package is being installed with
// administrator rights: a title, a message and a button that asks for the
// rights again and restarts the setup.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>

#include "gui/qt/NXQueryPageController.h"

namespace nexalis::gui::qt {

class SudoPageController : public NXQueryPageController {
  Q_OBJECT
 public:
  // signIn runs the application's installDaemon().
  explicit SudoPageController(std::function<void()> signIn, QObject* parent = nullptr);

  std::string className() const override { return "SudoPageController"; }

  QLabel* titleTextField() const { return titleTextField_; }
  QLabel* message() const { return message_; }
  QPushButton* signInButton() const { return signInButton_; }

  // Nothing happens when the page shows.
  void pageDidShow() override {}
  // The button's action: the setup starts again (also while one runs).
  void signIn();

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;

 private:
  std::function<void()> signIn_;
  QPointer<QLabel> titleTextField_;
  QPointer<QLabel> message_;
  QPointer<QPushButton> signInButton_;
};

}  // namespace nexalis::gui::qt
