// The rows that say who uses a device: invited users and this account's
// other computers under a device of this computer, the owner under a device
// of another account, the computer's name under a device of another computer
// of this account, and the placeholder when nobody is there. Plus which items
// of a user row's menu are enabled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/Vocabulary.h"
#include "gui/model/DeviceChild.h"

namespace nexalis::gui {

class Connection;
class Device;
class Node;

class DeviceUser : public DeviceChild {
 public:
  // The avatar state; the raw value is also the avatar's image name.
  enum class AvatarStatus { defaultStatus, online, deleted };
  static const char* rawValue(AvatarStatus status);
  static std::optional<AvatarStatus> avatarStatusFromRaw(const std::string& raw);

  // A plain row: no status, no menu, avatar "userIcon", no invitation, no node.
  DeviceUser(const std::shared_ptr<Device>& device, std::string user);

  // A person invited to a device of this computer, with that person's
  // connections of the device.
  static std::shared_ptr<DeviceUser> userLocalInvite(const std::shared_ptr<Device>& localDevice,
                                                     const Obj::Invite& invite,
                                                     const std::vector<std::shared_ptr<Connection>>& connections);
  // Another computer of this account and its connection to the device.
  static std::shared_ptr<DeviceUser> userLocalNode(const std::shared_ptr<Device>& localDevice,
                                                   const std::shared_ptr<Node>& node,
                                                   const std::shared_ptr<Connection>& connection);
  // The owner of a device of another account's computer, for one invitation.
  static std::shared_ptr<DeviceUser> userRemoteInvite(const std::shared_ptr<Device>& remoteDevice,
                                                      const std::string& host, const Obj::Invite& invite,
                                                      const std::vector<std::shared_ptr<Connection>>& connections);

  std::string id() const override { return "UserCell"; }
  int height() const override { return 50; }

  // The row does not keep its device alive.
  std::shared_ptr<Device> device() const { return device_.lock(); }
  const std::string user;
  std::optional<std::string> status;
  bool hasMenu = false;
  std::optional<std::string> avatar;  // image name
  std::optional<Obj::Invite> invite;
  std::shared_ptr<Node> node;
  AvatarStatus avatarStatus = AvatarStatus::defaultStatus;

 private:
  void setAvatarStatus(AvatarStatus status);

  std::weak_ptr<Device> device_;
};

// Stands in for the user rows of a device of this computer that has none.
class DeviceUserPlaceholder : public DeviceChild {
 public:
  std::string id() const override { return "UserPlaceholderCell"; }
  int height() const override { return 85; }
  // Looked up each time they are read.
  std::string user() const;
  std::string status() const;
};

// The items of a user row's menu.
enum class UserMenuAction { disconnect, resendInvite, removeFromList, other };

// Whether the item is enabled for the row (false without a row):
// disconnect for online users, resending for a rejected invitation, removing
// for rows whose user text is an e-mail address.
bool ValidateUserMenuItem(const DeviceUser* row, UserMenuAction action);

// The whole text is an e-mail address (Core::IsEmailAddress).
bool IsValidEmailAddress(const std::string& text);

}  // namespace nexalis::gui
