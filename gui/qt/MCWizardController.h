// The multi-connection request wizard: three pages in one window (choose one
// of this computer's single-connection dongles; give a contact address, the
// program and its developer, and send; see the request's outcome). The
// sharing window makes one wizard and resets it each time the user asks for
// multi-connection support there. The window is built the first time it is
// asked for. The wizard reads the model and never changes it; the request
// goes out through the model's bridge.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <memory>

#include "gui/app/MulticonnectRequest.h"
#include "gui/qt/QtColor.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui {
class Device;
}

namespace nexalis::gui::qt {

class MCWizardController : public QObject {
  Q_OBJECT
 public:
  explicit MCWizardController(QObject* parent = nullptr);
  ~MCWizardController() override;
  MCWizardController(const MCWizardController&) = delete;
  MCWizardController& operator=(const MCWizardController&) = delete;

  // The wizard's window, built (and set up) on the first call.
  QWidget* window();
  bool isWindowLoaded() const { return window_ != nullptr; }

  // Asks about the device: rebuilds the dongle list selecting it, shows the
  // first page, puts the account's address into the e-mail field and empties
  // the program and developer fields. The ready-to-help answer stays.
  void reset(const std::shared_ptr<Device>& device);
  // The button: first page -> contact page; contact page -> sends the
  // request and shows the last page; last page -> closes the window.
  void next();

  MCWizardState state() const { return state_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  // The ready-to-help answer (the check box) and its summary text.
  bool cooperate() const { return cooperate_; }
  void setCooperate(bool cooperate);
  const QString& cooperateText() const { return cooperateText_; }
  // The request of the last send did not go out or failed.
  bool requestFailed() const { return requestFailed_; }
  // The named image of the page indicator now shown.
  const QString& indicatorImage() const { return indicatorImage_; }

  // Controls (the window is built first).
  TarvelonGradientView* gradient();
  QStackedWidget* tabs();
  QPushButton* button();
  QLabel* header();
  QLabel* image();
  QComboBox* devices();
  QLineEdit* email();
  QLineEdit* program();
  QLineEdit* developer();
  QCheckBox* readyToHelpBox();
  QLabel* termsLink();
  QLabel* thanks();
  QLabel* deviceField();
  QLabel* programField();
  QLabel* developerField();
  QLabel* cooperateLabel();
  QGridLayout* grid();

 private:
  struct Controls;

  Controls& ui();
  void windowDidLoad();
  // Refills the dongle list from the local node; selects `selected`, else
  // the device selected now, else `device_`.
  void buildList(const std::shared_ptr<Device>& selected);
  std::shared_ptr<Device> selectedDevice() const;
  void change(MCWizardState state);
  // The header of the page, and on the last page the thanks only when the
  // request did not fail.
  void showHeader();
  // False when nothing went out.
  bool sendRequest();
  void updateButton();

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<Controls> controls_;  // pointers into the window
  rx::ScopedDisposable observation_;
  std::shared_ptr<Device> device_;
  MCWizardState state_ = MCWizardState::chooseDongle;
  bool cooperate_ = false;
  QString cooperateText_;
  QString indicatorImage_;
  bool requestFailed_ = false;
  int requestNumber_ = 0;  // answers of earlier requests are ignored
};

}  // namespace nexalis::gui::qt
