/*
 * Turns one device object of a computer report into the properties the devices page observes, and
 * sends a user's rename to the daemon. update() stores name and status, feeds the "connect_info"
 * entries to the model's connection objects and keeps the valid invitations. It derives the status
 * line after that, because the line depends on the status, the connections and the multiconnect
 * flag. setName() serves reports and the user alike; updatingNameFromUI_ tells them apart and is
 * false only while a report or a failed rename writes the name.
 */
#include "gui/model/Device.h"

#include <utility>

#include "common/core/Logging.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Connection.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"

namespace nexalis::gui {

namespace {

// The "connect_info" member as a list: one object is a list of one.
std::vector<const Json::Value*> ConnectInfoEntries(const Json::Value& json) {
  std::vector<const Json::Value*> entries;
  const Json::Value& list = modeltext::Member(json, NexalisKey_Device_ConnectInfo);
  if (list.isObject()) {
    entries.push_back(&list);
  } else if (list.isArray()) {
    for (const Json::Value& entry : list) {
      if (!entry.isObject()) return {};
      entries.push_back(&entry);
    }
  }
  return entries;
}

bool KeepsConnectionUp(const std::string& status) {
  return status == NexalisValue_ConnectInfoConnStatus_Done || status == NexalisValue_ConnectInfoConnStatus_Sharing ||
         status == NexalisValue_ConnectInfoConnStatus_Reconnecting;
}

bool IsValidInvite(const Json::Value& entry) {
  const Json::Value& status = modeltext::Member(entry, "status");
  return modeltext::Member(entry, "email").isString() && modeltext::Member(entry, "id_invite").isString() &&
         status.isString() && Obj::fromRawValue<Obj::Invite::InviteStatus>(status.asString()).has_value();
}

// A rename answer that is not a plain "OK" means the daemon kept the old name.
bool RenameSucceeded(const Json::Value& result) {
  const Json::Value& word = modeltext::Member(result, NexalisKey_CmdResult_Error);
  return word.isString() && word.asString() == NexalisError_Ok;
}

}  // namespace

Device::Device(std::string id, const std::shared_ptr<Node>& node) : id(std::move(id)), node(node) {}

// The old name is read before the write, because rename() needs it to undo a change the daemon
// does not accept.
void Device::setName(std::string name) {
  std::string old = name_.get();
  name_.set(name);
  if (updatingNameFromUI_) rename(old, name);
}

void Device::setExpanded(bool expanded) {
  expanded_.set(expanded);
  expanderImage.set(std::string(expanded ? ExpanderImage::expanded : ExpanderImage::collapsed));
}

bool Device::isShared() const { return status.get() == online || status.get() == listed; }

std::string Device::description() const {
  std::shared_ptr<Node> own = node.lock();
  if (!own) return id + "@<nil>";
  return id + "@" + own->id() + " '" + own->name.get() + "'";
}

Json::Value Device::deviceInfo() const { return Json::Value(Json::objectValue); }

DongleMode Device::mode(DongleModeUpdaterProtocol& /*updater*/) const { return DongleMode::notDongle; }

void Device::update(const Json::Value& json) {
  NX_LOGGER(modeltext::kLogChannel);
  std::string description = JsonStringOrEmpty(json, NexalisKey_Device_Description);
  std::string shownName = !description.empty() ? description : JsonStringOrEmpty(json, NexalisKey_Device_Name);
  // Without this, setName() would send each reported name back to the daemon as a rename.
  updatingNameFromUI_ = false;
  setName(shownName);
  updatingNameFromUI_ = true;

  status.set(JsonStringOrEmpty(json, NexalisKey_Device_DevStatus));
  deviceName.set(JsonStringOrEmpty(json, NexalisKey_Device_Name));

  Model& model = Model::model();
  std::vector<const Json::Value*> entries = ConnectInfoEntries(json);
  std::vector<std::string> ids;
  for (const Json::Value* entry : entries) {
    std::optional<std::string> connId = Connection::idFromJson(*entry);
    // An entry without an id has no connection object to feed.
    if (!connId || connId->empty()) continue;
    // The connection objects must be current before updateStatus() runs, since the status line of
    // a remote device is built from them.
    model.connection(*connId)->updateFromConnInfo(*entry);
    ids.push_back(*connId);
  }
  // Replaced as a whole, so connections missing from this report drop off the device.
  connections = std::move(ids);

  // Worked out anew for each report: "off" with an entry in the sharing state gives true, "off"
  // with entries that are merely connecting gives false, and so does any other device status.
  reconnecting = false;
  if (status.get() == offline) {
    for (const Json::Value* entry : entries) {
      if (KeepsConnectionUp(JsonStringOrEmpty(*entry, NexalisKey_ConnectInfo_ConnStatus))) reconnecting = true;
    }
  }

  // "invites" must be a list of objects; anything else is no invitation.
  std::vector<Obj::Invite> kept;
  const Json::Value& list = modeltext::Member(json, NexalisKey_Device_Invites);
  bool allObjects = list.isArray();
  // One element that is not an object discards the entire list, whereas an object with unusable
  // members costs only itself, in the loop below.
  for (Json::ArrayIndex i = 0; allObjects && i < list.size(); ++i) allObjects = list[i].isObject();
  if (allObjects) {
    for (const Json::Value& entry : list) {
      if (IsValidInvite(entry)) {
        kept.push_back(Obj::Invite{entry});
      } else {
        logger.Warning("Ignoring invalid invite json: %s", JsonText(entry).c_str());
      }
    }
  }
  invites_ = std::move(kept);

  const Json::Value& multi = modeltext::Member(json, NexalisKey_Device_Multiconnect);
  // An absent or non-boolean member keeps the previous flag.
  if (multi.isBool()) multiconnect.set(multi.asBool());

  // Runs after the status, the connections and multiconnect are stored, as it reads all three.
  updateStatus();
  settleUnansweredError();
}

// Null both when the node object is gone and when it is another computer.
std::shared_ptr<Node> Device::localNodeIfMine() const {
  std::shared_ptr<Node> own = node.lock();
  return own && own->local() ? own : nullptr;
}

void Device::updateStatus() {
  const bool multi = multiconnect.get();
  // A device of this computer is described by its sharing state, not by who uses it. For a status
  // other than "onl" and "lst" the line keeps what it showed before.
  if (localNodeIfMine()) {
    if (status.get() == online) {
      statusImage.set(std::string(multi ? StatusLook::sharedMultiImage : StatusLook::sharingImage));
      statusText.set(Localizer::localizedStringForKey(multi ? "device/status:shared-multi" : "device/status:shared"));
      statusColor.set(StatusLook::sharedColor);
    } else if (status.get() == listed) {
      statusImage.set(std::nullopt);
      statusText.set(Localizer::localizedStringForKey(multi ? "device/status:waiting-multi" : "device/status:waiting"));
      statusColor.set(StatusLook::idleColor);
    }
    return;
  }
  if (connections.empty()) {
    statusImage.set(std::nullopt);
    statusText.set(Localizer::localizedStringForKey("device/status:available"));
    statusColor.set(StatusLook::idleColor);
    return;
  }
  std::shared_ptr<Node> local = Model::model().localNode.get();
  // Without a local node the id is empty and the predicate matches nothing, so the device falls
  // through to the cases for connections of others.
  std::vector<std::shared_ptr<Connection>> mine = filterConnections(takesPart(local ? local->id() : std::string()));
  if (!mine.empty()) {
    statusImage.set(std::string(multi ? StatusLook::connectedMultiImage : StatusLook::connectedImage));
    // With several connections of this computer, the first in the order of the report supplies the
    // text.
    statusText.set(getConnectionStatus(*mine.front()));
    statusColor.set(StatusLook::connectedColor);
  } else if (multi) {
    // A multiconnect device that only others use is still offered as available.
    statusImage.set(std::nullopt);
    statusText.set(Localizer::localizedStringForKey("device/status:available"));
    statusColor.set(StatusLook::idleColor);
  } else {
    statusImage.set(std::nullopt);
    statusText.set(Localizer::localizedStringForKey("device.status:busy"));
    statusColor.set(StatusLook::busyColor);
  }
}

void Device::rename(const std::string& oldName, const std::string& newName) {
  NexalisDll* bridge = Model::model().bridge();
  // Without a bridge nothing is sent, and the new name stays as setName() wrote it.
  if (bridge == nullptr) return;
  std::shared_ptr<Node> own = node.lock();
  auto signal = bridge->setDescription(newName, id, own ? own->id() : std::string());
  // The answer may arrive after the device is gone, so the callbacks hold it weakly and then do
  // nothing.
  std::weak_ptr<Device> weak = weak_from_this();
  // The old name comes back and the person is told, unless the daemon's own
  // message already went to the page; a name the library refused is told
  // with the library's reason.
  auto restore = [weak, oldName](bool messageShown, const std::string& reason) {
    std::shared_ptr<Device> device = weak.lock();
    if (!device) return;
    // Putting the old name back is not a user's edit; with the flag still true it would send
    // another rename, which could fail in turn.
    device->updatingNameFromUI_ = false;
    device->setName(oldName);
    device->updatingNameFromUI_ = true;
    if (!messageShown) {
      device->error.set(reason.empty() ? Localizer::localizedStringForKey("device/rename-error") : reason);
    }
  };
  signal.subscribe(
      [restore](const Json::Value& result) {
        if (RenameSucceeded(result)) return;
        const Json::Value& word = modeltext::Member(result, NexalisKey_CmdResult_Error);
        // The errmsg word means the daemon's own message was shown, so the name is restored
        // without setting error. Other words give no reason and lead to the localised rename text.
        restore(word.isString() && word.asString() == NexalisError_Errmsg, std::string());
      },
      [restore](const rx::Error& failure) { restore(false, NexalisDll::refusalReasonOf(failure)); });
}

void Device::updateDongleMode(DongleModeUpdaterProtocol& updater) {
  // mode() is virtual, so a derived class can answer by the device's identity. It is handed over
  // as a callable because the multiconnect flag takes precedence over it.
  dongleMode = StoredDongleMode(
      multiconnect.get(), [&] { return mode(updater); }, Model::model().debugFlags);
}

}  // namespace nexalis::gui
