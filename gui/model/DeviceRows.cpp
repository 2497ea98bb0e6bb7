// The device's child rows, its two actions and the queries on its
// connections that they share.
#include "gui/base/Localizer.h"
#include "gui/model/Connection.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceActions.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/DeviceUser.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"

namespace nexalis::gui {

namespace {

std::string InviteText(const Obj::Invite& invite, const char* key) { return JsonStringOrEmpty(invite.json, key); }

// Keeps the order of the list it is given and compares addresses exactly, so a difference in case
// alone is no match. rebuildChildren runs it on connections that are already resolved, once per
// invitation of a local device.
std::vector<std::shared_ptr<Connection>> ByAddress(const std::vector<std::shared_ptr<Connection>>& all,
                                                   const std::string& email) {
  std::vector<std::shared_ptr<Connection>> found;
  for (const auto& connection : all) {
    if (connection->email() == email) found.push_back(connection);
  }
  return found;
}

}  // namespace

// Walks this device's connection ids, not the model's map, so the result follows the order of the
// device's own list. An id that the model doesn't know, or holds as null, is skipped, which means
// the predicate gets an existing object each time it is called.
std::vector<std::shared_ptr<Connection>> Device::filterConnections(
    const std::function<bool(const Connection&)>& where) const {
  const auto& known = Model::model().connections;
  std::vector<std::shared_ptr<Connection>> found;
  for (const std::string& connId : connections) {
    auto stored = known.find(connId);
    if (stored == known.end() || !stored->second) continue;
    if (where(*stored->second)) found.push_back(stored->second);
  }
  return found;
}

// The id is captured by value, so the predicate stays valid after the argument is gone. An empty
// id matches nothing: with no local node updateActions passes "", and a connection whose client is
// also "" would otherwise count as used by this computer.
std::function<bool(const Connection&)> Device::takesPart(const std::string& nodeId) {
  return [nodeId](const Connection& connection) {
    return !nodeId.empty() && (connection.client() == nodeId || connection.server() == nodeId);
  };
}

std::function<bool(const Connection&)> Device::byAddress(const std::string& email) {
  return [email](const Connection& connection) { return connection.email() == email; };
}

std::string Device::getConnectionStatus(const Connection& connection) {
  const std::string& status = connection.status();
  // The fallback: a status that none of the branches below recognises, an empty one included,
  // reads as connected.
  const char* key = "device/status:connected";
  if (status == NexalisValue_ConnectInfoConnStatus_Sharing) {
    key = "device/status:waiting-dev";
  } else if (status == NexalisValue_ConnectInfoConnStatus_Reconnecting) {
    key = "device/status:reconnecting";
  } else if (status == NexalisValue_ConnectInfoConnStatus_Connecting) {
    key = "device/status:connecting";
  } else if (status == NexalisValue_ConnectInfoConnStatus_Disconnecting) {
    key = "device/status:disconnecting";
  } else if (status == NexalisValue_ConnectInfoConnStatus_Aborted) {
    key = "device/status:disconnected";
  }
  return connection.netMode() + Localizer::localizedStringForKey(key);
}

// The checks run from the strongest claim to the weakest: a device of this computer, a device this
// computer is using, a device of this account, then an invitation. Each returns at once, so moving
// one changes which buttons appear when several apply.
std::shared_ptr<DeviceActions> Device::updateActions() {
  Model& model = Model::model();
  std::shared_ptr<Node> local = model.localNode.get();
  const std::string localId = local ? local->id() : std::string();
  // Counts the raw ids, including those that filterConnections would skip. One id on a device
  // without multiconnect gives connectBusy; with multiconnect it gives connect.
  const DeviceAction connect =
      connections.empty() || multiconnect.get() ? DeviceAction::connect : DeviceAction::connectBusy;
  std::shared_ptr<Device> self = shared_from_this();

  std::shared_ptr<Node> own = node.lock();
  if (own && own->local()) {
    if (status.get() == listed) return std::make_shared<SmallButtons>(self, DeviceAction::share, DeviceAction::remove);
    if (status.get() == online) return std::make_shared<SmallButtons>(self, DeviceAction::unshare, DeviceAction::none);
    return std::make_shared<BigButtons>(self, DeviceAction::none, DeviceAction::none);
  }
  // Comes before the account check, so a device in use here offers disconnect whoever owns it.
  if (!filterConnections(takesPart(localId)).empty()) {
    return std::make_shared<SmallButtons>(self, DeviceAction::disconnect, DeviceAction::none);
  }
  // A device whose node object is gone is handled like one of this account and can still offer
  // connect.
  if (!own || !own->host.get()) return std::make_shared<BigButtons>(self, connect, DeviceAction::none);

  // A computer of another account: offered through an invitation of the
  // signed-in address.
  const std::optional<std::string>& email = model.email.get();
  if (email) {
    for (const Obj::Invite& invite : invites_) {
      if (InviteText(invite, "email") != *email) continue;
      const std::string inviteStatus = InviteText(invite, "status");
      if (inviteStatus == "created" || inviteStatus == "accepted") {
        return std::make_shared<BigButtons>(self, connect, DeviceAction::decline);
      }
      // The first invitation for the address decides. With "deleted" followed by "created" for the
      // same address, the loop stops at "deleted" and neither action is offered.
      break;
    }
  }
  return std::make_shared<BigButtons>(self, DeviceAction::none, DeviceAction::none);
}

// Builds the whole list aside and publishes it with a single set, with the action row last in each
// branch. A device that isn't shared gets an empty list, without even the action row.
void Device::rebuildChildren() {
  if (!isShared()) {
    children.set({});
    return;
  }
  Model& model = Model::model();
  std::shared_ptr<Device> self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> all = filterConnections([](const Connection&) { return true; });

  Children rows;
  std::shared_ptr<Node> own = node.lock();
  if (own && own->local()) {
    for (const Obj::Invite& record : invites_) {
      rows.push_back(DeviceUser::userLocalInvite(self, record, ByAddress(all, InviteText(record, "email"))));
    }
    // Other online computers of this account, in node id order.
    for (const auto& [nodeId, other] : model.nodes) {
      // What remains is an online computer of this account other than this one; a node with a host
      // belongs to another account.
      if (!other || other->local() || other->host.get() || other->status != Obj::CompInfo::NodeStatus::online) continue;
      std::shared_ptr<Connection> used;
      // Two empty ids would compare equal, so a node without an id isn't matched to a connection
      // at all.
      if (!other->id().empty()) {
        for (const auto& connection : all) {
          if (connection->client() == other->id() || connection->server() == other->id()) {
            used = connection;
            break;
          }
        }
      }
      rows.push_back(DeviceUser::userLocalNode(self, other, used));
    }
    // Has to run before the invite field is added, while rows holds user rows only; otherwise an
    // online device would never get its placeholder.
    if (rows.empty()) {
      rows.push_back(std::make_shared<DeviceUserPlaceholder>());
    } else {
      // Counts invitations, not rows: two invitations and one other computer give a count of 2
      // above three user rows.
      rows.insert(rows.begin(), std::make_shared<InviteCount>(static_cast<int>(invites_.size())));
    }
    if (status.get() == online) {
      // Created once and then reused, so text being typed into the field survives a rebuild.
      if (!invite) invite = std::make_shared<InviteField>(self);
      rows.push_back(invite);
    }
  } else if (own && own->host.get()) {
    const std::optional<std::string>& email = model.email.get();
    // Holds the connections of the signed-in address, and the same list goes to each invitation's
    // row, whatever address that invitation names. Signed out, it is empty.
    std::vector<std::shared_ptr<Connection>> users =
        email ? ByAddress(all, *email) : std::vector<std::shared_ptr<Connection>>();
    for (const Obj::Invite& record : invites_) {
      rows.push_back(DeviceUser::userRemoteInvite(self, *own->host.get(), record, users));
    }
  } else {
    rows.push_back(std::make_shared<DeviceUser>(self, own ? own->name.get() : std::string()));
  }
  rows.push_back(updateActions());
  children.set(std::move(rows));
}

}  // namespace nexalis::gui
