// The sharing window: lists this computer's devices that can be shared
// (attached and not shared), each with its dongle class, and lets the user
// pick one. It shares nothing itself: the chosen device and the
// multi-connection flag go to the opener's callback, once per opening, and
// the window closes. For a single-connection dongle a banner offers the
// multi-connection request wizard.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "gui/qt/MCWizardController.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui {
class Device;
}

namespace nexalis::gui::qt {

// The box behind a row's dongle-class text: a fill and a one-point border,
// each clear when absent.
class DongleClassBox : public QFrame {
 public:
  explicit DongleClassBox(QWidget* parent = nullptr);
  void setColors(const QColor& fill, const QColor& border);
  const QColor& fillColor() const { return fill_; }
  const QColor& borderColor() const { return border_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_ = Qt::transparent;
  QColor border_ = Qt::transparent;
};

// One row of the list: a radio button, the device's name and its dongle
// class in a box.
class ShareableDeviceCell : public QWidget {
  Q_OBJECT
 public:
  explicit ShareableDeviceCell(QWidget* parent = nullptr);

  // Shows the device with the look of its dongle class.
  void setObjectValue(const std::shared_ptr<Device>& device);
  const std::shared_ptr<Device>& objectValue() const { return device_; }
  // The radio button follows the row's selection.
  void setSelected(bool selected);

  QLabel* textField() const { return textField_; }
  QLabel* mcText() const { return mcText_; }
  DongleClassBox* mcBox() const { return mcBox_; }
  QRadioButton* radio() const { return radio_; }

 Q_SIGNALS:
  void radioClicked(ShareableDeviceCell* cell);

 private:
  std::shared_ptr<Device> device_;
  QRadioButton* radio_;
  QLabel* textField_;
  DongleClassBox* mcBox_;
  QLabel* mcText_;
};

class SharingWindowController : public QWidget {
  Q_OBJECT
 public:
  // The opener's completion: the chosen device (none: nothing chosen) and
  // whether to share it as a multi-connection dongle.
  using Callback = std::function<void(const std::shared_ptr<Device>& device, bool multiconnect)>;

  static constexpr const char* deviceCellId = "DeviceCell";
  static constexpr int kRowHeight = 57;  // points

  explicit SharingWindowController(QWidget* parent = nullptr);
  ~SharingWindowController() override;

  // Set by the opener before showing the window; called at most once, then
  // cleared.
  Callback callback;

  const std::vector<std::shared_ptr<Device>>& shareableDevices() const { return shareableDevices_; }
  MCWizardController& wizard() { return wizard_; }

  // The selected row changed (-1: none): adjusts the controls.
  void selectionDidChangeTo(int row);
  // A row's radio button: selects that row.
  void radioClicked(ShareableDeviceCell* cell);
  // Share: the selected device and the flag go to the callback; closes.
  void goNext();
  // Closes; the callback then hears that nothing was chosen.
  void cancel();
  // Opens the wizard about the selected device.
  void requestMcSupport();

  QTableWidget* devices() const { return devices_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* nextButton() const { return nextButton_; }
  QCheckBox* multiconnectButton() const { return multiconnectButton_; }
  QPushButton* mcRequestButton() const { return mcRequestButton_; }
  QLabel* title() const { return title_; }
  QLabel* mcRequestHeader() const { return mcRequestHeader_; }
  QFrame* singleConnBanner() const { return singleConnBanner_; }
  ShareableDeviceCell* cellAt(int row) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void windowDidLoad();
  void buildList();
  int selectedRow() const;
  std::shared_ptr<Device> selectedDevice() const;
  void selectRow(int row);

  MCWizardController wizard_;
  std::vector<std::shared_ptr<Device>> shareableDevices_;
  rx::ScopedDisposable observation_;
  rx::ScopedDisposable loggedInObservation_;
  QTableWidget* devices_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QCheckBox* multiconnectButton_ = nullptr;
  QPushButton* mcRequestButton_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* mcRequestHeader_ = nullptr;
  QFrame* singleConnBanner_ = nullptr;
};

}  // namespace nexalis::gui::qt
