/*
 * Applies computer reports to nodes and puts nodes in order. update() overwrites the scalar
 * fields, then rebuilds the device list by handing each entry to updateDevice(), which filters it,
 * finds or makes the device object and passes the JSON on. The order inside update() matters:
 * updateDevice() reads the new host and the device list of the previous report, which is replaced
 * only at the end.
 */
#include "gui/model/Node.h"

#include <algorithm>

#include "common/core/Logging.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/UsbDevice.h"

namespace nexalis::gui {

namespace {

constexpr int kLogChannel = 0;
// Members of a computer object that have no shared constant.
constexpr const char* kCompName = "comp_name";
constexpr const char* kCompStatus = "status";
constexpr const char* kCompEmail = "email";

const char* NodeStatusText(const std::optional<Obj::CompInfo::NodeStatus>& status) {
  return status ? Obj::rawValue(*status) : "nil";
}

// Skips null entries. A null result sends updateDevice() on to its next source: this report's
// devices, then the previous list, then a new object.
std::shared_ptr<Device> FindById(const std::vector<std::shared_ptr<Device>>& list, const std::string& id) {
  for (const std::shared_ptr<Device>& device : list) {
    if (device && device->id == id) return device;
  }
  return nullptr;
}

}  // namespace

Node::Node(std::string id) : id_(std::move(id)) {}

void Node::update(const Json::Value& json) {
  name.set(JsonStringOrEmpty(json, kCompName));
  std::optional<std::string> statusText = JsonString(json, kCompStatus);
  // A missing, mistyped or unknown text clears the old status. The match is case-sensitive, so
  // "Online" gives none.
  status = statusText ? Obj::fromRawValue<Obj::CompInfo::NodeStatus>(*statusText) : std::nullopt;
  host.set(JsonString(json, kCompEmail));
  extIP = status == Obj::CompInfo::NodeStatus::online &&
          Obj::CompInfo{json}.externalIp() == Obj::CompInfo::ExternalIp::confirmed;

  std::vector<std::shared_ptr<Device>> updated;
  const Json::Value* list = JsonMember(json, NexalisKey_CompInfo_Devices);
  if (list != nullptr && list->isArray()) {
    for (const Json::Value& entry : *list) {
      std::shared_ptr<Device> device = updateDevice(entry, updated);
      // An id listed twice updates one object, listed once.
      if (device && std::find(updated.begin(), updated.end(), device) == updated.end()) {
        updated.push_back(std::move(device));
      }
    }
  }
  // Until here devices still holds the previous list, from which objects are reused.
  devices.set(std::move(updated));
}

std::shared_ptr<Device> Node::updateDevice(const Json::Value& json,
                                           const std::vector<std::shared_ptr<Device>>& reported) {
  const std::string status = JsonStringOrEmpty(json, NexalisKey_Device_DevStatus);
  const std::string deviceId = JsonStringOrEmpty(json, NexalisKey_Device_IdDevice);
  bool usable = !status.empty() && !deviceId.empty();
  if (usable) {
    if (std::optional<std::string> kind = JsonString(json, NexalisKey_Device_Kind)) {
      // A text in "kind" decides alone; "usb_info" counts only when there is no such text. So kind
      // "serial" is refused even with "usb_info", while kind 7 with "usb_info" passes.
      usable = *kind == NexalisValue_DeviceKind_Usbdevice;
    } else {
      usable = JsonMember(json, NexalisKey_Device_UsbInfo) != nullptr;
    }
  }
  if (!usable) {
    NX_LOGGER(kLogChannel);
    logger.Warning("failed to parse Device json %s", JsonText(json).c_str());
    return nullptr;
  }

  std::shared_ptr<Device> device = FindById(reported, deviceId);
  if (!device) device = FindById(devices.get(), deviceId);
  // Nodes live in shared pointers (the model makes them); a node that does
  // not gives its devices no node rather than failing.
  if (!device) device = std::make_shared<UsbDevice>(deviceId, weak_from_this().lock());
  // Must run before the check below, which needs reconnecting as this report leaves it.
  device->update(json);

  // An offline device of the account's own computer that is still
  // reconnecting leaves the list until it is back.
  if (status == NexalisValue_DeviceDevStatus_Offline && !host.get() && device->reconnecting) return nullptr;
  return device;
}

bool Node::local() const {
  const std::shared_ptr<Node>& localNode = Model::model().localNode.get();
  return localNode && localNode.get() == this;
}

std::string Node::debugDescription() const {
  return id_ + "[" + name.get() + "] host=" + host.get().value_or("nil") + " status=" + NodeStatusText(status);
}

// The result also depends on the model's localNode, so changing that can change the order of an
// already sorted list.
bool operator<(const Node& a, const Node& b) {
  const std::string hostA = a.host.get().value_or(std::string());
  const std::string hostB = b.host.get().value_or(std::string());
  if (hostA != hostB) return hostA < hostB;
  const bool localA = a.local();
  const bool localB = b.local();
  // The two differ here, so localB being true means a is not local and goes first.
  if (localA != localB) return localB;
  return a.id() < b.id();
}

}  // namespace nexalis::gui
