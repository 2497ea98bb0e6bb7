// First version of the splash page (first run) with its class name, and a
// plain page for any other class name.
#pragma once

#include <QLabel>

#include <string>

#include "gui/qt/NXPageController.h"

namespace nexalis::gui::qt {

// A page with a title, a line of text and the class name it was made with.
class PlaceholderPageController : public NXPageController {
  Q_OBJECT
 public:
  PlaceholderPageController(std::string className, QString title, QString text, QObject* parent = nullptr);
  std::string className() const override { return className_; }

 protected:
  void viewDidLoad() override;
  QLabel* title() const { return title_; }
  QLabel* text() const { return text_; }

 private:
  const std::string className_;
  const QString titleText_;
  const QString bodyText_;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
};

class NXSplashPageController : public PlaceholderPageController {
  Q_OBJECT
 public:
  explicit NXSplashPageController(QObject* parent = nullptr);
  // The please-wait state while the server link comes back.
  void showPleaseWait();
  // The first-run setup begins (the installer is a later addition).
  void startSetup();
  bool pleaseWait() const { return pleaseWait_; }

 private:
  bool pleaseWait_ = false;
};

}  // namespace nexalis::gui::qt
