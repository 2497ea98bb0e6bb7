// The popover page shown while the application has nothing else to show: at
// start, while it waits for the server, for a moment after a log-in, and
// while it installs the daemon. It carries the first-run setup (SplashSetup):
// a status line, the activity indicator, a retry button when the
// installation failed, and the copyright line at the bottom.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <functional>
#include <memory>

#include "gui/app/SplashSetup.h"
#include "gui/qt/NXPageController.h"
#include "gui/qt/NXProgress.h"
#include "gui/rx/Disposable.h"
#include "gui/rx/MainQueue.h"

namespace nexalis::gui::qt {

class NXSplashPageController : public NXPageController, private SplashSetup::Host {
  Q_OBJECT
 public:
  // How long showTemporarlyWithMessage keeps the page before the page choice.
  static constexpr std::chrono::milliseconds kTemporaryDelay{1500};

  // What the page calls of the application delegate, and what the setup
  // runs on. Missing callbacks do nothing.
  struct Services {
    std::function<void()> showPageAfterSplash;
    std::function<void()> activateSplash;
    std::function<void()> startNexalis;
    // Whether the daemon is connected (the cancel action); none: the model's.
    std::function<bool()> daemonConnected;
    // Where the setup's blocking steps run; none: a queue on a thread of the
    // page's own, made when the first setup starts.
    rx::MainQueue* background = nullptr;
    // The setup's options (its runner, the start delay).
    SplashSetup::Options setup;
  };

  explicit NXSplashPageController(QObject* parent = nullptr);
  explicit NXSplashPageController(Services services, QObject* parent = nullptr);
  ~NXSplashPageController() override;

  std::string className() const override { return "NXSplashPageController"; }

  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* bottomLabel() const { return bottomLabel_; }
  NXProgress* progress() const { return progress_; }
  QPushButton* retryButton() const { return retryButton_; }

  // Shows the text, then leaves for the page choice after the delay. A new
  // call replaces the pending one.
  void showTemporarlyWithMessage(const QString& text);
  // Also the setup's last step.
  void showSplash() override;
  // While the server has not accepted the log-in yet.
  void showPleaseWait();
  // After a successful log-in.
  void showConnecting();
  // The pending page choice is cancelled.
  void pageWillHide() override;
  // Leaves for the page choice at once while the daemon is connected.
  void cancel();

  // The first-run setup (ignored while one runs).
  void startSetup();
  void releasePrivileges();
  SplashSetup::State setupState() const;

  bool timerPending() const { return !timer_.isDisposed(); }
  // Tests shorten the delay.
  void setTemporaryDelay(std::chrono::milliseconds delay) { temporaryDelay_ = delay; }

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;

 private:
  void timerFired();
  SplashSetup& setup();

  // SplashSetup::Host.
  void setSetupStatus(const std::string& key) override;
  void setProgressVisible(bool visible) override;
  void setRetryVisible(bool visible) override;
  void activateSplash() override;
  void startNexalis() override;
  void tellRestartRequired() override;
  void tellRightsRefused(const std::string& reason) override;

  Services services_;
  std::chrono::milliseconds temporaryDelay_ = kTemporaryDelay;
  QPointer<QLabel> statusLabel_;
  QPointer<QLabel> bottomLabel_;
  QPointer<NXProgress> progress_;
  QPointer<QPushButton> retryButton_;
  rx::ScopedDisposable timer_;
  // The setup's own background queue goes after the setup.
  std::unique_ptr<rx::MainQueue> ownBackground_;
  std::unique_ptr<SplashSetup> setup_;
};

}  // namespace nexalis::gui::qt
