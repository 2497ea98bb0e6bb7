/*
 * Builds the rows that name a device's users and decides which of their menu items are enabled.
 * Three factories cover an invited person, another computer of this account and the owner of a
 * foreign device; each starts from a plain row and then fills in avatar, status and menu. A
 * deleted invitation outranks any connection in both invitation factories. The menu check later
 * reads the finished row alone, so what a factory stores in avatarStatus, status and user settles
 * what the menu allows.
 */
#include "gui/model/DeviceUser.h"

#include "common/core/EmailAddress.h"
#include "gui/base/Localizer.h"
#include "gui/model/Connection.h"
#include "gui/model/Device.h"
#include "gui/model/JsonText.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"

namespace nexalis::gui {

namespace {

// A status that is missing, not a string or not a known value counts as not deleted, so such an
// invitation is shown as pending or online depending on its connections.
bool IsDeletedInvite(const Obj::Invite& invite) {
  const Json::Value& status = modeltext::Member(invite.json, "status");
  if (!status.isString()) return false;
  std::optional<Obj::Invite::InviteStatus> parsed = Obj::fromRawValue<Obj::Invite::InviteStatus>(status.asString());
  return parsed && *parsed == Obj::Invite::InviteStatus::deleted;
}

}  // namespace

const char* DeviceUser::rawValue(AvatarStatus status) {
  switch (status) {
    case AvatarStatus::defaultStatus: return "userIcon";
    case AvatarStatus::online: return "userOnlineIcon";
    case AvatarStatus::deleted: return "user_grey_icon";
  }
  // Reached only by a value outside the enumeration, which gets the default image.
  return "userIcon";
}

// Inverts rawValue by trying each state, so the two can't drift apart in spelling. A new state
// must be added to this list too, or its image name won't be recognised.
std::optional<DeviceUser::AvatarStatus> DeviceUser::avatarStatusFromRaw(const std::string& raw) {
  for (AvatarStatus status : {AvatarStatus::defaultStatus, AvatarStatus::online, AvatarStatus::deleted}) {
    if (raw == rawValue(status)) return status;
  }
  return std::nullopt;
}

// Inside the initializers user means the parameter, which hides the member of the same name.
DeviceUser::DeviceUser(const std::shared_ptr<Device>& device, std::string user)
    : user(std::move(user)), avatar(rawValue(AvatarStatus::defaultStatus)), device_(device) {}

// Sets state and image name together. Both are public fields, so writing just one of them
// elsewhere would leave the picture and the menu check disagreeing.
void DeviceUser::setAvatarStatus(AvatarStatus status) {
  avatarStatus = status;
  avatar = rawValue(status);
}

// Checks deletion first, then the number of connections: none is pending, one is connected, more
// show their number. The caller must pass only this person's connections, since they are counted
// without comparing addresses.
std::shared_ptr<DeviceUser> DeviceUser::userLocalInvite(const std::shared_ptr<Device>& localDevice,
                                                        const Obj::Invite& invite,
                                                        const std::vector<std::shared_ptr<Connection>>& connections) {
  auto row = std::make_shared<DeviceUser>(localDevice, JsonStringOrEmpty(invite.json, "email"));
  if (IsDeletedInvite(invite)) {
    row->setAvatarStatus(AvatarStatus::deleted);
    row->status = Localizer::localizedStringForKey("user.status:rejected");
  } else if (connections.empty()) {
    row->setAvatarStatus(AvatarStatus::defaultStatus);
    row->status = Localizer::localizedStringForKey("user.status:pending");
  } else if (connections.size() == 1) {
    row->setAvatarStatus(AvatarStatus::online);
    // Only a single connection shows its path prefix, as in "[R] Connected" for a relayed one.
    row->status = connections.front()->netMode() + Localizer::localizedStringForKey("user.status:connected");
  } else {
    row->setAvatarStatus(AvatarStatus::online);
    // Fills in each occurrence of the placeholder: "on {nodes} computers ({nodes})" with three
    // connections becomes "on 3 computers (3)".
    row->status = modeltext::ReplaceAll(Localizer::localizedStringForKey("user.status:multi-connected"), "{nodes}",
                                        std::to_string(connections.size()));
  }
  row->invite = invite;
  row->hasMenu = true;
  return row;
}

std::shared_ptr<DeviceUser> DeviceUser::userLocalNode(const std::shared_ptr<Device>& localDevice,
                                                      const std::shared_ptr<Node>& node,
                                                      const std::shared_ptr<Connection>& connection) {
  // A null node is tolerated and leaves the name part empty.
  auto row = std::make_shared<DeviceUser>(localDevice, "You from " + (node ? node->name.get() : std::string()));
  if (connection) {
    row->setAvatarStatus(AvatarStatus::online);
    row->status = Localizer::localizedStringForKey("user.status:connected");
  } else {
    row->setAvatarStatus(AvatarStatus::defaultStatus);
  }
  row->node = node;
  row->hasMenu = true;
  return row;
}

// Leaves status unset and hasMenu false, as the constructor made them; the invitation affects only
// the avatar.
std::shared_ptr<DeviceUser> DeviceUser::userRemoteInvite(const std::shared_ptr<Device>& remoteDevice,
                                                         const std::string& host, const Obj::Invite& invite,
                                                         const std::vector<std::shared_ptr<Connection>>& connections) {
  auto row = std::make_shared<DeviceUser>(remoteDevice, host + " (owner)");
  if (IsDeletedInvite(invite)) {
    row->setAvatarStatus(AvatarStatus::deleted);
  } else {
    row->setAvatarStatus(connections.empty() ? AvatarStatus::defaultStatus : AvatarStatus::online);
  }
  row->invite = invite;
  return row;
}

std::string DeviceUserPlaceholder::user() const { return Localizer::localizedStringForKey("user.placeholder"); }

std::string DeviceUserPlaceholder::status() const {
  return Localizer::localizedStringForKey("user.status.placeholder");
}

bool IsValidEmailAddress(const std::string& text) { return Core::IsEmailAddress(text); }

bool ValidateUserMenuItem(const DeviceUser* row, UserMenuAction action) {
  if (row == nullptr) return false;
  switch (action) {
    case UserMenuAction::disconnect: return row->avatarStatus == DeviceUser::AvatarStatus::online;
    case UserMenuAction::resendInvite:
      // A rejected row is recognised by its text, so this key must stay the one that
      // userLocalInvite uses. Rows without a status fail the first test.
      return row->status && *row->status == Localizer::localizedStringForKey("user.status:rejected");
    case UserMenuAction::removeFromList: return IsValidEmailAddress(row->user);
    case UserMenuAction::other: return false;
  }
  return false;
}

}  // namespace nexalis::gui
