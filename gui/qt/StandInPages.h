// First version of the login page with its class name, and a plain page for
// any other class name.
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

class NXLoginPageController : public PlaceholderPageController {
  Q_OBJECT
 public:
  explicit NXLoginPageController(QObject* parent = nullptr);
  // Submits what the user entered (nothing to submit in this version).
  void login();
};

}  // namespace nexalis::gui::qt
