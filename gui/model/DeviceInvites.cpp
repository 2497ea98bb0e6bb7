// The invitations of a shared device: adding one from the invite field,
// sending it (again), removing it and ending the connections an invitee holds.
#include <memory>

#include "common/core/Logging.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/base/UserAlerts.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Connection.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;
// A refused address is any text a person entered: its log line shows at most
// this much of it, a whole address (at most 254 bytes) included.
constexpr size_t kAddressExcerptChars = 256;

std::string text(const char* key) { return Localizer::localizedStringForKey(key); }

std::string member(const Json::Value& record, const char* key) {
  const Json::Value& value = modeltext::Member(record, key);
  return value.isString() ? value.asString() : std::string();
}

// The first invitation to the address (compared exactly), or none.
const Obj::Invite* findInvite(const std::vector<Obj::Invite>& invites, const std::string& email) {
  for (const Obj::Invite& invite : invites) {
    if (member(invite.json, "email") == email) return &invite;
  }
  return nullptr;
}

}  // namespace

void Device::addInvite(const std::string& email) {
  const std::optional<std::string>& own = Model::model().email.get();
  if (own && *own == email) {
    CurrentUserAlerts().runInviteAlert_cantInviteSelf();
    return;
  }
  if (const Obj::Invite* existing = findInvite(invites_, email)) {
    // Any known invitation blocks a new one, also a deleted one.
    CurrentUserAlerts().runInviteAlreadyAddedAlert_user(
        email, member(existing->json, "status") == Obj::rawValue(Obj::Invite::InviteStatus::accepted));
    return;
  }
  sendInvite(email);
}

void Device::sendInvite(const std::string& email) {
  NX_LOGGER(kLogChannel);
  NexalisDll* bridge = Model::model().bridge();
  std::shared_ptr<Node> own = node.lock();
  if (bridge == nullptr || !own) {
    // Nothing can be sent: the person is told rather than left waiting.
    logger.Error("Failed to invite %s: %s", email.c_str(), bridge == nullptr ? "no bridge" : "the computer is gone");
    error.set(text("device/invite-error"));
    return;
  }
  std::shared_ptr<Device> self = shared_from_this();
  bridge->addInvite(email, id, own->id())
      .subscribe(
          [self, email](const Json::Value& result) {
            NX_LOGGER(kLogChannel);
            const Json::Value& word = modeltext::Member(result, NexalisKey_CmdResult_Error);
            if (!word.isString()) {
              self->error.set(text("device/invite-error"));
              logger.Error("Failed to invite %s: %s", email.c_str(), result.isNull() ? "nil" : JsonText(result).c_str());
              return;
            }
            const std::string resultWord = word.asString();
            if (resultWord == NexalisError_Ok) {
              // Names the address the invitation went to: the field's text
              // may have white space around it, or have changed since.
              std::string banner = replacingPlaceholder(text("invite/banner:sent"), "{dev}", self->name());
              banner = replacingPlaceholder(banner, "{email}", email);
              if (self->invite) self->invite->email.set(std::string());
              CurrentUserAlerts().notifyDevicesInfo(banner);
            } else if (resultWord == NexalisError_UserNotFound) {
              CurrentUserAlerts().runInviteAlert_unknownUser(email);
            } else {
              logger.Error("Failed to invite %s: %s", email.c_str(), resultWord.c_str());
              self->error.set(text("device/invite-error"));
            }
          },
          [self, email](const rx::Error& failure) {
            // A time-out, a refused command or a lost link: nothing was sent.
            // A command the library refused is shown with its reason.
            NX_LOGGER(kLogChannel);
            const std::string why = NexalisDll::refusalReasonOf(failure);
            logger.Error("Failed to invite %s: %s%s%s", Core::Logging::Excerpt(email, kAddressExcerptChars).c_str(),
                         failure.domain.empty() ? "nil" : failure.domain.c_str(), why.empty() ? "" : ": ",
                         why.c_str());
            self->error.set(why.empty() ? text("device/invite-error") : why);
          });
}

void Device::removeInvite(const std::string& email) {
  const Obj::Invite* found = findInvite(invites_, email);
  if (found == nullptr) return;
  const std::string inviteId = member(found->json, "id_invite");
  const std::string address = member(found->json, "email");
  if (member(found->json, "status") == Obj::rawValue(Obj::Invite::InviteStatus::accepted)) disconnectInvite(email);
  begin([inviteId](NexalisDll& bridge) { return bridge.deleteInvite(inviteId); },
        [address](Device&) {
          CurrentUserAlerts().notifyDevicesInfo(
              replacingPlaceholder(text("invite/banner:deleted"), "{email}", address));
        },
        {}, std::nullopt);
}

void Device::disconnectInvite(const std::string& email) {
  const auto ended = byAddress(email);
  for (const auto& connection : filterConnections(ended)) {
    const std::string connId = connection->connId();
    disconnect([connId](NexalisDll& bridge) { return bridge.disconnect(connId); }, ended);
  }
}

}  // namespace nexalis::gui
