/*
 * Shows a device's user, or a placeholder for one, as a row with an avatar, a name and a status
 * line. setObjectValue() hands the row to the base class and then refreshes the widgets from it. A
 * user's row may also have a menu button, whose popup offers three actions. The menu keeps no copy
 * of the user: validation and actions look it up again through deviceUser() when they run, so they
 * apply to the row the cell holds at that moment.
 */
#include "gui/qt/UserCells.h"

#include <json/value.h>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "gui/base/Localizer.h"
#include "gui/base/Menu.h"
#include "gui/model/Device.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NamedImageView.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kAvatarLeft = 34;  // points: under the device's status image
constexpr int kMargin = 8;       // points

// The menu's items in order, with the titles the "UserMenu" keys localise.
struct UserMenuItem {
  UserMenuAction action;
  const char* title;
};
// The order here must match the slots array in the constructor, which pairs actions with items by
// index. A new item needs a slot there and a case in menuAction().
constexpr UserMenuItem kUserMenuItems[] = {
    {UserMenuAction::disconnect, "Disconnect"},
    {UserMenuAction::resendInvite, "Resend Invitation"},
    {UserMenuAction::removeFromList, "Remove from List"},
};

QColor AvatarTint(DeviceUser::AvatarStatus status) {
  switch (status) {
    case DeviceUser::AvatarStatus::online:
      return colorWithInt(Device::StatusLook::connectedColor);
    case DeviceUser::AvatarStatus::deleted:
      return QColor(Qt::lightGray);
    case DeviceUser::AvatarStatus::defaultStatus:
      break;
  }
  // The default status ends up here, and so would any value the switch does not name.
  return QColor(Qt::darkGray);
}

// Avatar left, name over status line; the cell adds what follows. The texts
// take what width is left and elide the rest, so a long address keeps the
// row as wide as the popover.
QHBoxLayout* UserLayout(QWidget* cell, NamedImageView* avatar, QLabel* user, QLabel* status) {
  QFont bold = user->font();
  bold.setBold(true);
  user->setFont(bold);
  QPalette grey = status->palette();
  grey.setColor(QPalette::WindowText, QColor(Qt::darkGray));
  status->setPalette(grey);
  auto* row = new QHBoxLayout(cell);
  row->setContentsMargins(kAvatarLeft, 0, kMargin, 0);
  row->setSpacing(kMargin);
  row->addWidget(avatar, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  // Equal stretches above and below keep the two lines centred together, also when the status is
  // hidden and the name stands alone.
  texts->addStretch(1);
  texts->addWidget(user);
  texts->addWidget(status);
  texts->addStretch(1);
  row->addLayout(texts, 1);
  return row;
}

}  // namespace

// The widgets are created without a parent and become the cell's children when the layout takes
// them. The popup menu is in no layout, so the destructor deletes it.
UserCell::UserCell(QWidget* parent)
    : DeviceChildCell(parent),
      avatar_(new NamedImageView),
      user_(new ElidedLabel),
      status_(new ElidedLabel),
      menuButton_(new NamedImageButton),
      popupMenu_(new QMenu) {
  avatar_->setObjectName("avatar");
  user_->setObjectName("user");
  status_->setObjectName("status");
  menuButton_->setObjectName("menu");
  QHBoxLayout* row = UserLayout(this, avatar_, user_, status_);
  row->addWidget(menuButton_, 0, Qt::AlignVCenter);
  menuButton_->setImage("menuDots", QColor(Qt::darkGray));
  menuButton_->hide();

  Menu menu;
  menu.title = "UserMenu";
  for (const UserMenuItem& item : kUserMenuItems) menu.items.push_back(MenuItem{item.title, nullptr});
  // Must run before the actions are made, because they copy the titles as they are at that point.
  Localizer::localizeMenu(menu, "UserMenu", "MainMenu");
  QAction** slots[] = {&disconnect_, &resend_, &remove_};
  for (size_t i = 0; i < menu.items.size(); ++i) {
    *slots[i] = popupMenu_->addAction(QString::fromStdString(menu.items[i].title));
  }
  // The call in the lambda is the cell's own disconnect(), which hides QObject's function of that
  // name.
  connect(disconnect_, &QAction::triggered, this, [this] { disconnect(); });
  connect(resend_, &QAction::triggered, this, [this] { resendInvite(); });
  connect(remove_, &QAction::triggered, this, [this] { removeFromList(); });
  // Checked each time the menu opens, so the enabled items fit the user's state then and not when
  // the row was set.
  connect(popupMenu_, &QMenu::aboutToShow, this, [this] { validateMenu(); });
  connect(menuButton_, &QAbstractButton::clicked, this, [this] { showMenu(); });
}

// The menu has no parent widget (it is a window of its own).
UserCell::~UserCell() { delete popupMenu_.data(); }

QAction* UserCell::menuAction(UserMenuAction action) const {
  switch (action) {
    case UserMenuAction::disconnect:
      return disconnect_;
    case UserMenuAction::resendInvite:
      return resend_;
    case UserMenuAction::removeFromList:
      return remove_;
    case UserMenuAction::other:
      break;
  }
  return nullptr;
}

std::shared_ptr<DeviceUser> UserCell::deviceUser() const {
  // Null when the cell has no row or a row of another type; the callers test for it.
  return std::dynamic_pointer_cast<DeviceUser>(objectValue());
}

void UserCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  // Comes first because deviceUser() below reads the row back through objectValue().
  DeviceChildCell::setObjectValue(row);
  std::shared_ptr<DeviceUser> user = deviceUser();
  if (!user) {
    // Without a user, all parts are emptied so that nothing from an earlier row stays visible.
    avatar_->setImage(QString(), QColor());
    user_->clear();
    status_->clear();
    status_->hide();
    menuButton_->hide();
    return;
  }
  avatar_->setImage(QString::fromStdString(user->avatar.value_or("")), AvatarTint(user->avatarStatus));
  user_->setText(QString::fromStdString(user->user));
  status_->setText(QString::fromStdString(user->status.value_or("")));
  // A missing status hides the line; an empty one leaves it shown and blank.
  status_->setVisible(user->status.has_value());
  menuButton_->setVisible(user->hasMenu);
}

// Opens at the button's lower left corner. popup() returns at once and does not wait for a choice.
void UserCell::showMenu() { popupMenu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); }

std::optional<std::string> UserCell::inviteEmail() const {
  std::shared_ptr<DeviceUser> user = deviceUser();
  if (!user || !user->invite) return std::nullopt;
  const Json::Value& json = user->invite->json;
  // Looking up a member is only allowed on an object, so other kinds of value are turned away
  // first. A missing "email" yields a null value, which the string test below rejects.
  if (!json.isObject()) return std::nullopt;
  const Json::Value& email = json["email"];
  if (!email.isString()) return std::nullopt;
  return email.asString();
}

// An invitation with an email goes before the node: a user with both has only the invitation
// disconnected. With an invitation but no readable email, the node is used if there is one.
// Without a device nothing happens.
void UserCell::disconnect() {
  std::shared_ptr<DeviceUser> user = deviceUser();
  std::shared_ptr<Device> device = user ? user->device() : nullptr;
  if (!device) return;
  if (std::optional<std::string> email = inviteEmail()) {
    device->disconnectInvite(*email);
  } else if (user->node) {
    device->disconnect(*user->node);
  }
}

void UserCell::resendInvite() {
  std::shared_ptr<DeviceUser> user = deviceUser();
  std::shared_ptr<Device> device = user ? user->device() : nullptr;
  std::optional<std::string> email = inviteEmail();
  // Does nothing unless the user has both a device and an invitation email; removeFromList()
  // follows the same rule.
  if (device && email) device->resendInvite(*email);
}

void UserCell::removeFromList() {
  std::shared_ptr<DeviceUser> user = deviceUser();
  std::shared_ptr<Device> device = user ? user->device() : nullptr;
  std::optional<std::string> email = inviteEmail();
  if (device && email) device->removeInvite(*email);
}

bool UserCell::validateMenuItem(UserMenuAction action) const {
  std::shared_ptr<DeviceUser> user = deviceUser();
  return ValidateUserMenuItem(user.get(), action);
}

void UserCell::validateMenu() {
  // menuAction() can answer null, but not for the actions in this table, so the result is used
  // directly.
  for (const UserMenuItem& item : kUserMenuItems) menuAction(item.action)->setEnabled(validateMenuItem(item.action));
}

UserPlaceholderCell::UserPlaceholderCell(QWidget* parent)
    : DeviceChildCell(parent), avatar_(new NamedImageView), user_(new ElidedLabel), status_(new ElidedLabel) {
  avatar_->setObjectName("avatar");
  user_->setObjectName("user");
  status_->setObjectName("status");
  UserLayout(this, avatar_, user_, status_);
  // Set once here, since a placeholder's avatar does not depend on its row.
  avatar_->setImage(DeviceUser::rawValue(DeviceUser::AvatarStatus::defaultStatus), QColor(Qt::lightGray));
}

void UserPlaceholderCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  DeviceChildCell::setObjectValue(row);
  // A null row or one of another type fails the cast and leaves both texts empty.
  auto placeholder = std::dynamic_pointer_cast<DeviceUserPlaceholder>(row);
  user_->setText(placeholder ? QString::fromStdString(placeholder->user()) : QString());
  status_->setText(placeholder ? QString::fromStdString(placeholder->status()) : QString());
}

}  // namespace nexalis::gui::qt
