// The base of every page of the popover and of the login window: its view is
// an NXPage, it answers the page switcher's hooks and shows notices in a
// notification bar pinned to the top of the page.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "gui/app/Page.h"
#include "gui/qt/NXNotificationController.h"
#include "gui/qt/NXPage.h"
#include "gui/qt/NXViewController.h"

namespace nexalis::gui::qt {

class NXPageController : public NXViewController, public Page {
  Q_OBJECT
 public:
  explicit NXPageController(QObject* parent = nullptr);
  ~NXPageController() override;

  // The layout is named after the class.
  QString nibName() const override { return QString::fromStdString(className()); }
  std::string className() const override { return "NXPageController"; }

  // The controller's view.
  NXPage* page() { return static_cast<NXPage*>(view()); }

  bool canHidePage() override { return true; }
  void pageWillHide() override {}
  void pageDidShow() override {}

  // The page's bar (made when the view has loaded).
  NXNotificationController* notification() const { return notification_.get(); }

  void showNotification(const QString& text, int32_t type);
  void notifyError(const std::string& text) override;
  void notifyInfo(const std::string& text) override;
  void hideNotificationArea();
  // Hides the bar when it shows this text: answers whether it did.
  bool hideNotificationWithText(const QString& text);
  // Puts the view over the top of the page, as wide as the page. Pages
  // that stack bars of their own place it among them.
  virtual void addNotificationArea(QWidget* view);

 protected:
  // An empty NXPage; pages build their layout in their own loadView().
  QWidget* loadView() override;
  // Makes the notification controller. Subclasses call it first.
  void viewDidLoad() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<NXNotificationController> notification_;
};

}  // namespace nexalis::gui::qt
