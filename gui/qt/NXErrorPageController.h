// The pages that tell the user the application cannot work right now: the
// service cannot be reached, the server is lost, or the server requires a
// newer application. They share one layout ("NXErrorPageController") with a
// title, a message, a link to the support site, an upgrade button and a
// panel offering to disconnect all devices while some are still connected.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <chrono>

#include "gui/qt/NXQueryPageController.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui::qt {

class NXErrorPageController : public NXQueryPageController {
  Q_OBJECT
 public:
  // The page's icon: the named image "offlineIcon", drawn in kIconTint on
  // the icon's grey square.
  static constexpr const char* kIconImage = "offlineIcon";
  static constexpr uint32_t kIconTint = 0x6E6E6E;
  static constexpr int kIconImageSize = 48;  // points, inside the 64-point square

  explicit NXErrorPageController(QObject* parent = nullptr);

  QString nibName() const override { return QStringLiteral("NXErrorPageController"); }
  std::string className() const override { return "NXErrorPageController"; }

  QLabel* pageTitle() const { return pageTitle_; }
  QLabel* messageLabel() const { return messageLabel_; }
  HyperlinkTextField* contactSupport() const { return contactSupport_; }
  QPushButton* upgradeButton() const { return upgradeButton_; }
  QFrame* viewHasConnections() const { return viewHasConnections_; }
  QLabel* offlineIcon() const { return offlineIcon_; }
  QLabel* messageHasConnections() const { return messageHasConnections_; }
  HyperlinkTextField* disconnectAll() const { return disconnectAll_; }

  void setTitle(const QString& title, const QString& message);

  // Shows the support link instead of the connections panel.
  void pageDidShow() override;
  // The support link opens the support site; the disconnect link disconnects
  // all devices and shows the support link at once.
  void linkClicked(HyperlinkTextField* field, const QString& url) override;
  // The upgrade button's action: nothing here.
  virtual void upgrade() {}

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  void showSupportLink();

 private:
  QPointer<QLabel> pageTitle_;
  QPointer<QLabel> messageLabel_;
  QPointer<HyperlinkTextField> contactSupport_;
  QPointer<QPushButton> upgradeButton_;
  QPointer<QFrame> viewHasConnections_;
  QPointer<QLabel> offlineIcon_;
  QPointer<QLabel> messageHasConnections_;
  QPointer<HyperlinkTextField> disconnectAll_;
};

class NXDaemonErrorPageController : public NXErrorPageController {
  Q_OBJECT
 public:
  using NXErrorPageController::NXErrorPageController;
  std::string className() const override { return "NXDaemonErrorPageController"; }

 protected:
  void viewDidLoad() override;
};

// Shows the connections panel a second after it is shown when devices are
// still connected.
class NXServerErrorPageController : public NXErrorPageController {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kConnectionsCheckDelay{1000};

  using NXErrorPageController::NXErrorPageController;
  ~NXServerErrorPageController() override;
  std::string className() const override { return "NXServerErrorPageController"; }

  // Schedules the connections check (a check still waiting is cancelled).
  void pageDidShow() override;
  bool isCheckScheduled() const { return !timer_.isDisposed(); }

 protected:
  void viewDidLoad() override;

 private:
  void timerTicked();

  rx::Disposable timer_;
};

class NXUpgradePageController : public NXErrorPageController {
  Q_OBJECT
 public:
  using NXErrorPageController::NXErrorPageController;
  std::string className() const override { return "NXUpgradePageController"; }

  // Opens the download page.
  void upgrade() override;

 protected:
  void viewDidLoad() override;
};

}  // namespace nexalis::gui::qt
