// The cells of the user rows under an open device: who uses the device
// (avatar, name, status line and a menu to disconnect, resend or remove the
// user), and the placeholder shown when nobody does. Main thread only.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <memory>

#include "gui/model/DeviceUser.h"
#include "gui/qt/DeviceCells.h"
#include "gui/qt/ElidedLabel.h"

namespace nexalis::gui::qt {

class UserCell : public DeviceChildCell {
 public:
  explicit UserCell(QWidget* parent = nullptr);
  ~UserCell() override;

  NamedImageView* avatar() const { return avatar_; }
  // The name and the status line, elided to the row's width.
  ElidedLabel* user() const { return user_; }
  ElidedLabel* status() const { return status_; }
  NamedImageButton* menuButton() const { return menuButton_; }
  // The menu "UserMenu": disconnect, resend invitation, remove from list.
  QMenu* popupMenu() const { return popupMenu_; }
  QAction* menuAction(UserMenuAction action) const;

  void setObjectValue(const std::shared_ptr<DeviceChild>& row) override;
  // The cell's row when it is a user row.
  std::shared_ptr<DeviceUser> deviceUser() const;

  // The menu button's action: pops the menu up under the button.
  void showMenu();
  // The menu's actions; each needs the row and its device.
  void disconnect();
  void resendInvite();
  void removeFromList();
  // Whether the item is enabled for the row now.
  bool validateMenuItem(UserMenuAction action) const;
  // Enables the menu's items by validateMenuItem (before it shows).
  void validateMenu();

 private:
  std::optional<std::string> inviteEmail() const;

  NamedImageView* avatar_;
  ElidedLabel* user_;
  ElidedLabel* status_;
  NamedImageButton* menuButton_;
  QPointer<QMenu> popupMenu_;
  QAction* disconnect_ = nullptr;
  QAction* resend_ = nullptr;
  QAction* remove_ = nullptr;
};

class UserPlaceholderCell : public DeviceChildCell {
 public:
  explicit UserPlaceholderCell(QWidget* parent = nullptr);
  NamedImageView* avatar() const { return avatar_; }
  ElidedLabel* user() const { return user_; }
  ElidedLabel* status() const { return status_; }
  void setObjectValue(const std::shared_ptr<DeviceChild>& row) override;

 private:
  NamedImageView* avatar_;
  ElidedLabel* user_;
  ElidedLabel* status_;
};

}  // namespace nexalis::gui::qt
