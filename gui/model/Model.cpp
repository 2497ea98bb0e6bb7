/*
 * Holds the state built from the daemon's reports and keeps the list of shared devices in step
 * with it. A computer report goes to its node first; the list is then reconciled with the node's
 * devices and written once, and the devices this computer loses while using them are noted for the
 * caller to take. Connection events go to their stored connection, and the multi-connection rules
 * reclassify the local node's devices. Logging in or out and losing the server link empty parts of
 * this state, and the bulk commands at the end work on copies of the list.
 */
#include "gui/model/Model.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/core/Logging.h"
#include "gui/model/Connection.h"
#include "gui/model/JsonText.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"
#include "gui/rx/Clock.h"

namespace nexalis::gui {

namespace {

// Set and restored by ScopedModel; null means that Model::model() falls back to the process's own
// instance.
Model* g_installed = nullptr;

// Nodes are compared by address. The device refers to its node weakly, so a device whose node is
// gone belongs to none.
bool HasNode(const Device& device, const Node* node) {
  std::shared_ptr<Node> own = device.node.lock();
  return own && own.get() == node;
}

bool IsLocalDevice(const Device& device) {
  std::shared_ptr<Node> own = device.node.lock();
  return own && own->local();
}

// The listed devices of another computer, this node, in a connection of
// which this computer takes part.
std::vector<std::shared_ptr<Device>> InUseHere(const Model::DeviceList& listed, const Node* node,
                                               const std::shared_ptr<Node>& local) {
  std::vector<std::shared_ptr<Device>> used;
  // The local node's own devices never count as used here, and without a known local node there is
  // nobody to count for.
  if (!local || node == local.get()) return used;
  const auto mine = Device::takesPart(local->id());
  for (const auto& device : listed) {
    if (HasNode(*device, node) && !device->filterConnections(mine).empty()) used.push_back(device);
  }
  return used;
}

}  // namespace

// loggedInLink_ is declared after both properties it joins, so it is destroyed before them and its
// callback does not outlive what it writes to.
Model::Model() : dongleList_(std::make_unique<NXDongleList>()) {
  // loggedIn depends on loginDate: its observers are told of every write.
  loggedInLink_ = loginDate_.observe([this](const std::optional<TimePoint>& date) { loggedIn_.set(date.has_value()); });
}

Model::~Model() = default;

Model& Model::model() {
  if (g_installed != nullptr) return *g_installed;
  // The process's model lives to the end of the process.
  static Model* const process = new Model();
  return *process;
}

void Model::setServerLoggedIn(std::optional<bool> value) {
  serverLoggedIn_ = value;
  if (!value) {
    nodes.clear();
    connections.clear();
    sharedDevices.set({});
  }
}

std::shared_ptr<Node> Model::node(const std::string& id) {
  // operator[] inserts an empty pointer for a new id, and the next line fills it through the
  // reference, so callers get an object in either case.
  std::shared_ptr<Node>& stored = nodes[id];
  if (!stored) stored = std::make_shared<Node>(id);
  return stored;
}

std::shared_ptr<Connection> Model::connection(const std::string& id) {
  std::shared_ptr<Connection>& stored = connections[id];
  if (!stored) stored = std::make_shared<Connection>(id);
  return stored;
}

void Model::logIn() {
  // Account facts can arrive repeatedly during one log-in. Only the first call stamps the date and
  // empties the lists; later ones must not wipe what has been reported since.
  if (loginDate_.get()) return;
  loginRequest.reset();
  loginDate_.set(rx::CurrentClock().now());
  connections.clear();
  sharedDevices.set({});
}

void Model::logOut(const std::optional<std::string>& reason) {
  connections.clear();
  sharedDevices.set({});
  localNode.set(nullptr);
  loginDate_.set(std::nullopt);
  // The first reason is kept until logIn() resets it. Even without a reason an empty text is
  // stored, because the presence of a value is what marks a log-in as requested.
  if (!loginRequest) loginRequest = reason.value_or(std::string());
}

std::vector<Model::GoneDevice> Model::takeDevicesGoneInUse() {
  std::vector<GoneDevice> gone;
  // Swapping hands over the entries and leaves the member empty, so a second call returns nothing.
  gone.swap(goneInUse_);
  return gone;
}

// Must run after sharedDevices has its new value, since a device counts as gone when that list no
// longer holds the same object.
void Model::noteGoneInUse(const std::vector<std::shared_ptr<Device>>& used, const Node& node) {
  const DeviceList& listed = sharedDevices.get();
  for (const auto& device : used) {
    if (std::find(listed.begin(), listed.end(), device) == listed.end()) {
      goneInUse_.push_back(GoneDevice{device->name(), node.name.get()});
    }
  }
}

void Model::update(const Json::Value& computer) {
  NX_LOGGER(modeltext::kLogChannel);
  // Emptied before the checks, so that a rejected report does not leave the previous report's
  // devices to be told again.
  goneInUse_.clear();
  const Json::Value& idMember = modeltext::Member(computer, "id_comp");
  const Json::Value& statusMember = modeltext::Member(computer, "status");
  const std::string id = idMember.isString() ? idMember.asString() : std::string();
  std::optional<Obj::CompInfo::NodeStatus> status;
  if (statusMember.isString()) status = Obj::fromRawValue<Obj::CompInfo::NodeStatus>(statusMember.asString());
  // An id of "0" is treated like a missing one, and so is a status text that has no matching enum
  // value.
  if (id.empty() || id == "0" || !status) {
    logger.Warning("node id in't present in json: %s", JsonText(computer).c_str());
    return;
  }

  if (*status == Obj::CompInfo::NodeStatus::deleted) {
    auto stored = nodes.find(id);
    if (stored == nodes.end()) return;
    const Node* gone = stored->second.get();
    // Collected while the list still holds the node's devices; the shared pointers keep them alive
    // for the note below.
    const std::vector<std::shared_ptr<Device>> used = InUseHere(sharedDevices.get(), gone, localNode.get());
    DeviceList kept;
    for (const auto& device : sharedDevices.get()) {
      if (!HasNode(*device, gone)) kept.push_back(device);
    }
    sharedDevices.set(std::move(kept));
    // The map entry owns the node that gone points to, so its name has to be read before the
    // erase.
    noteGoneInUse(used, *gone);
    nodes.erase(stored);
    return;
  }

  std::shared_ptr<Node> reported = node(id);
  if (const Json::Value* local = JsonMember(computer, NexalisKey_CompInfo_Local)) {
    if (JsonFlag(*local).value_or(false)) localNode.set(reported);
  }
  // Taken before the report changes the devices' connections: a device that
  // goes may have lost its connection in the same report.
  const std::vector<std::shared_ptr<Device>> used = InUseHere(sharedDevices.get(), reported.get(), localNode.get());
  reported->update(computer);

  // The listed devices of this computer that the report has not named yet.
  std::unordered_set<const Device*> remaining;
  // With d1 and d2 of this node listed and a report sharing d2 and d3, remaining starts as d1 and
  // d2. d2 is struck off, d3 is appended, and d1, still in remaining, is erased from the list.
  std::unordered_set<const Device*> listed;
  // All edits go to a copy, so observers of sharedDevices are not shown a half-merged list.
  DeviceList list = sharedDevices.get();
  for (const auto& device : list) {
    listed.insert(device.get());
    if (HasNode(*device, reported.get())) remaining.insert(device.get());
  }
  bool added = false;
  std::unordered_set<std::string> named;  // device ids of this report seen so far
  for (const auto& device : reported->devices.get()) {
    if (!device->isShared()) continue;
    // A device the report names twice is listed once.
    if (!named.insert(device->id).second) continue;
    if (remaining.erase(device.get()) > 0) continue;
    if (!listed.insert(device.get()).second) continue;
    list.push_back(device);
    added = true;
  }
  std::erase_if(list, [&](const std::shared_ptr<Device>& device) { return remaining.count(device.get()) > 0; });
  // Dropping entries keeps the others in their relative order, so the list is sorted only after an
  // addition.
  if (added) {
    std::stable_sort(list.begin(), list.end(), [](const std::shared_ptr<Device>& a, const std::shared_ptr<Device>& b) {
      return sharedDeviceLess(*a, *b);
    });
  }
  for (const auto& device : list) device->rebuildChildren();
  // Covers all devices of this computer, shared or not, and comes before the list is written, so
  // that its observers find the dongle modes already updated.
  if (reported->local()) {
    for (const auto& device : reported->devices.get()) device->updateDongleMode(*dongleList_);
  }
  sharedDevices.set(std::move(list));
  noteGoneInUse(used, *reported);
}

void Model::updateConnStatus(const Json::Value& connStatus) {
  NX_LOGGER(modeltext::kLogChannel);
  std::optional<std::string> id;
  if (connStatus.isObject()) id = Connection::idFromJson(connStatus);
  if (!id || id->empty()) {
    logger.Info("%s", JsonText(connStatus).c_str());
    return;
  }
  std::shared_ptr<Connection> stored = connection(*id);
  // Asked before the event is applied to the connection, so the decision does not see the new
  // state.
  if (stored->shouldLog(connStatus)) logger.Info("%s", JsonText(connStatus).c_str());
  stored->updateFromConnStatus(connStatus);
}

void Model::updateBwList(const Json::Value& multiconn) {
  dongleList_->updateList(multiconn);
  if (std::shared_ptr<Node> local = localNode.get()) {
    for (const auto& device : local->devices.get()) device->updateDongleMode(*dongleList_);
  }
}

void Model::add(const std::shared_ptr<Device>& sharedDevice) {
  if (!sharedDevice) return;
  DeviceList list = sharedDevices.get();
  if (std::find(list.begin(), list.end(), sharedDevice) == list.end()) {
    list.push_back(sharedDevice);
    std::stable_sort(list.begin(), list.end(), [](const std::shared_ptr<Device>& a, const std::shared_ptr<Device>& b) {
      return sharedDeviceLess(*a, *b);
    });
  }
  sharedDevices.set(std::move(list));
}

bool Model::canUnshareAny() const {
  const DeviceList& list = sharedDevices.get();
  return std::any_of(list.begin(), list.end(), [](const auto& device) { return IsLocalDevice(*device); });
}

bool Model::canRemoveAny() const { return canUnshareAny(); }

bool Model::canDisconnectAny() const {
  const DeviceList& list = sharedDevices.get();
  return std::any_of(list.begin(), list.end(), [](const auto& device) { return !device->connections.empty(); });
}

// Devices of one node are ordered by id, otherwise the nodes decide. Two devices without a node
// compare as the same node and also go by id, which keeps the order consistent for sorting.
bool Model::sharedDeviceLess(const Device& a, const Device& b) {
  std::shared_ptr<Node> nodeA = a.node.lock();
  std::shared_ptr<Node> nodeB = b.node.lock();
  if (nodeA == nodeB) return a.id < b.id;
  // Listed devices always have a node; one without sorts last.
  if (!nodeA || !nodeB) return static_cast<bool>(nodeA);
  return *nodeA < *nodeB;
}

// Scopes may nest, but must end in reverse order, because each one puts back the pointer it found.
ScopedModel::ScopedModel() : model_(std::make_unique<Model>()), previous_(g_installed) { g_installed = model_.get(); }

// The pointer is restored before the member model_ is destroyed, so Model::model() does not hand
// out the dying model.
ScopedModel::~ScopedModel() { g_installed = previous_; }

}  // namespace nexalis::gui

namespace nexalis::gui {

namespace {

// The listed devices of this computer, collected before any command starts.
std::vector<std::shared_ptr<Device>> localListed(const Model& model) {
  std::vector<std::shared_ptr<Device>> local;
  for (const auto& device : model.sharedDevices.get()) {
    std::shared_ptr<Node> node = device->node.lock();
    if (node && node->local()) local.push_back(device);
  }
  return local;
}

}  // namespace

void Model::disconnectAll() {
  if (!localNode.get()) return;
  // A copy, because a command may change sharedDevices during the loop; it also keeps each device
  // alive until its turn is over.
  const DeviceList devices = sharedDevices.get();
  for (const auto& device : devices) device->disconnectAll();
}

void Model::unshareAll() {
  for (const auto& device : localListed(*this)) device->unshare();
}

void Model::removeAll() {
  for (const auto& device : localListed(*this)) device->remove();
}

}  // namespace nexalis::gui
