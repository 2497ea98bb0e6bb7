// The cells of the devices page's outline: the device row (name, status
// line, expander, error strip with a close control shown while the pointer
// is over the row), and the child rows under an open device (action
// buttons, invitation counter, invitation field; the user rows are in
// UserCells.h). The page makes them through makeDeviceCell and places each
// at its height; every cell reads its row object and sends what the person
// does to the row's device. Main thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/model/DeviceAction.h"
#include "gui/rx/Disposable.h"

class QGraphicsOpacityEffect;

namespace nexalis::gui {
class Device;
class DeviceActions;
class DeviceChild;
class InviteField;
}  // namespace nexalis::gui

namespace nexalis::gui::qt {

class DeviceActionButton;
class ElidedLabel;
class NXNotificationCloseButton;
class NamedImageButton;
class NamedImageView;

// What the page gives the cells it makes.
struct DeviceCellContext {
  // The expander of a device row: the page toggles the device's expansion.
  std::function<void(const std::shared_ptr<Device>&)> toggleDeviceExpansion;
};

// The identifiers of every cell the page shows.
inline constexpr const char* kDeviceCellIdentifiers[] = {"ConnCountCell", "SmallButtonsCell", "BigButtonsCell",
                                                         "DeviceCell",    "UserCell",         "UserPlaceholderCell",
                                                         "InviteCell"};

// A cell that fills its background before its contents are drawn.
class NXCellView : public QWidget {
 public:
  explicit NXCellView(QWidget* parent = nullptr);
  // The fill; the window's grid colour here.
  virtual QColor backgroundColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  virtual void drawBackgroundRect(QPainter& painter);
};

// The row of one device ("DeviceCell"): 60 points, 90 with an error.
class NXDeviceCellView : public NXCellView {
 public:
  static constexpr int kHeight = 60;       // points
  static constexpr int kErrorHeight = 90;  // points: the error strip adds 30
  static constexpr uint32_t kSeparatorColor = 0xDDDDDD;
  static constexpr const char* kIdentifier = "DeviceCell";

  explicit NXDeviceCellView(QWidget* parent = nullptr);
  ~NXDeviceCellView() override;

  // The height of the row of this device now.
  static int rowHeight(const Device& device);

  // Shows the device (none empties the row) and follows its properties.
  void setObjectValue(const std::shared_ptr<Device>& device);
  std::shared_ptr<Device> objectValue() const { return device_; }
  void setToggleDeviceExpansion(std::function<void(const std::shared_ptr<Device>&)> toggle);

  QColor backgroundColor() const override { return Qt::white; }

  // The device's name; editing it renames the device. Read-only unless the
  // device belongs to this computer. An edit that would make the name
  // longer than the library takes is refused, with the reason in the row's
  // error strip.
  QLineEdit* textField() const { return textField_; }
  // The status line, elided to the row's width.
  ElidedLabel* statusTextField() const { return statusTextField_; }
  NamedImageView* statusImage() const { return statusImage_; }
  NamedImageButton* expander() const { return expander_; }
  QLabel* errorTextField() const { return errorTextField_; }
  NXNotificationCloseButton* closeErrorButton() const { return closeErrorButton_; }
  // The pointer is over the row.
  bool hovered() const { return hovered_; }
  // The close control's opacity: 1 while the pointer is over the row.
  double closeErrorButtonOpacity() const;

 protected:
  void drawBackgroundRect(QPainter& painter) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void mouseEvent(bool entered);
  void closeErrorButtonHovered(bool entered);
  void nameEdited();
  // An edit the field refused: the name would be too long.
  void nameRefused();
  void showError();
  void layoutError();

  std::shared_ptr<Device> device_;
  std::vector<rx::ScopedDisposable> bindings_;
  std::function<void(const std::shared_ptr<Device>&)> toggle_;
  QLineEdit* textField_;
  ElidedLabel* statusTextField_;
  NamedImageView* statusImage_;
  NamedImageButton* expander_;
  QLabel* errorTextField_;
  NXNotificationCloseButton* closeErrorButton_;
  QGraphicsOpacityEffect* closeOpacity_;
  bool hovered_ = false;
};

// Base of the cells under a device: a row object and the "#F1F1F1" fill.
class DeviceChildCell : public QWidget {
 public:
  static constexpr uint32_t kBackgroundColor = 0xF1F1F1;

  explicit DeviceChildCell(QWidget* parent = nullptr);

  // Shows the row; the cell takes the row's height.
  virtual void setObjectValue(const std::shared_ptr<DeviceChild>& row);
  const std::shared_ptr<DeviceChild>& objectValue() const { return row_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<DeviceChild> row_;
};

// The row of two action buttons ("BigButtonsCell", "SmallButtonsCell"). Each
// button's object name is "action:<device id>:<action name>".
class ActionsCell : public DeviceChildCell {
 public:
  enum class Layout { big, small };

  explicit ActionsCell(Layout layout, QWidget* parent = nullptr);

  Layout layout() const { return layout_; }
  DeviceActionButton* button() const { return button_; }
  DeviceActionButton* secondButton() const { return secondButton_; }

  // With a DeviceActions row: configures both buttons and follows the
  // device's enabled state; another row leaves the buttons as they were.
  void setObjectValue(const std::shared_ptr<DeviceChild>& row) override;

  // The buttons' actions: start the device operation of the row's action.
  void buttonClicked();
  void secondButtonClicked();

  // The object name of a device's action button.
  static QString buttonName(const std::string& deviceId, DeviceAction action);

 private:
  std::shared_ptr<DeviceActions> actions() const;
  void start(bool second);

  const Layout layout_;
  DeviceActionButton* button_;
  DeviceActionButton* secondButton_;
  QWidget* buttons_;
  rx::ScopedDisposable enabledBinding_;
};

// The heading of the user rows ("ConnCountCell"): "Connections" and the
// number of invited users.
class ConnCountCell : public DeviceChildCell {
 public:
  explicit ConnCountCell(QWidget* parent = nullptr);
  QLabel* connections() const { return connections_; }
  QLabel* counter() const { return counter_; }
  void setObjectValue(const std::shared_ptr<DeviceChild>& row) override;

 private:
  QLabel* connections_;
  QLabel* counter_;
};

// The invitation row ("InviteCell"): an e-mail field bound to the row's
// text and a button shown only while the text, white space around it aside,
// is a valid address.
class InviteCell : public DeviceChildCell {
 public:
  static constexpr uint32_t kBackgroundColor = 0xE9E9E9;

  explicit InviteCell(QWidget* parent = nullptr);
  QLineEdit* emailEdit() const { return emailEdit_; }
  NamedImageButton* button() const { return button_; }
  void setObjectValue(const std::shared_ptr<DeviceChild>& row) override;

  // The field's and the button's action: invites the address to the device.
  void emailEntered();
  // The address a field's text stands for: without white space around it.
  static std::string enteredAddress(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void textEdited(const QString& text);

  QLineEdit* emailEdit_;
  NamedImageButton* button_;
  rx::ScopedDisposable emailBinding_;
};

// The cell of a child row by its identifier (row->id()), showing the row;
// nullptr for an identifier no cell has. Its fixed height is the row's.
DeviceChildCell* makeDeviceCell(const std::shared_ptr<DeviceChild>& row, const DeviceCellContext& context,
                                QWidget* parent = nullptr);
// The cell of a device row ("DeviceCell"), at its height now.
NXDeviceCellView* makeDeviceCell(const std::shared_ptr<Device>& device, const DeviceCellContext& context,
                                 QWidget* parent = nullptr);
// An empty cell of an identifier (for a page that makes its cells first and
// sets their rows later); nullptr for an unknown identifier.
QWidget* makeDeviceCellForIdentifier(const QString& identifier, const DeviceCellContext& context,
                                     QWidget* parent = nullptr);

}  // namespace nexalis::gui::qt
