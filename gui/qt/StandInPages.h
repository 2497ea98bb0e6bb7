// First versions of the pages the page choice shows: the splash page (first
// run), the login page, the devices page and the no-devices page, each with
// its class name, and a plain page for any other class name. The devices
// page lists the model's shared devices (name, status text, status colour)
// and the account's computers.
#pragma once

#include <QLabel>
#include <QListWidget>

#include <string>

#include "gui/qt/NXPageController.h"
#include "gui/rx/Disposable.h"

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

class NXLoginPageController : public PlaceholderPageController {
  Q_OBJECT
 public:
  explicit NXLoginPageController(QObject* parent = nullptr);
  // Submits what the user entered (nothing to submit in this version).
  void login();
};

class NoDevicesPageController : public PlaceholderPageController {
  Q_OBJECT
 public:
  explicit NoDevicesPageController(QObject* parent = nullptr);
};

class NXDevicesPageController : public NXPageController {
  Q_OBJECT
 public:
  explicit NXDevicesPageController(QObject* parent = nullptr);
  ~NXDevicesPageController() override;
  std::string className() const override { return "NXDevicesPageController"; }

  // Rebuilds both lists from the model.
  void reload();
  // The shown rows (tests).
  QStringList deviceRows() const;
  QStringList computerRows() const;

 protected:
  void viewDidLoad() override;

 private:
  QListWidget* devices_ = nullptr;
  QListWidget* computers_ = nullptr;
  rx::ScopedDisposable observation_;
};

}  // namespace nexalis::gui::qt
