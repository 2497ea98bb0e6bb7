// One computer of the account as the "comp_info" objects of
// "computer_changed" events report it. The application model keeps the nodes
// by id (Model::nodes) and updates each from its object; the node creates and
// updates its devices (UsbDevice) from the object's "devices" array, reusing
// the device object of an id across reports so views stay bound to it.
// Views observe name, host and devices. Main thread only.
//
// Nodes are shared (std::make_shared): their devices point back at them weakly.
#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/Vocabulary.h"
#include "gui/rx/Property.h"

namespace nexalis::gui {

class Device;

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(std::string id);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The daemon's node id.
  const std::string& id() const { return id_; }

  // E-mail of the account user of that computer ("email"); absent for the
  // account's own computers.
  rx::Property<std::optional<std::string>> host;
  // The computer's name ("comp_name").
  rx::Property<std::string> name;
  // The computer's devices, in the order of the last report.
  rx::Property<std::vector<std::shared_ptr<Device>>> devices;
  // "online", "offline" or "deleted"; absent until reported.
  std::optional<Obj::CompInfo::NodeStatus> status;
  // Online with a confirmed external address.
  bool extIP = false;

  // Applies one computer object: name, status, host, extIP, then the device
  // list (whole list replaced; devices reused by id; an id listed twice is
  // one device, at its first place). Every observable field is written, so
  // its observers are told on every report.
  void update(const Json::Value& json);

  // This node is the model's local node (compared as objects).
  bool local() const;

  // "<id>[<name>] host=<host|nil> status=<online|offline|deleted|nil>".
  std::string debugDescription() const;

 private:
  // Creates or updates one device of the node (the object of its id from
  // `reported`, the devices of this report so far, else from devices);
  // nothing (with a warning line) for an object that is not a usable USB
  // device, and nothing for an offline device of the account's own computer
  // that is still reconnecting.
  std::shared_ptr<Device> updateDevice(const Json::Value& json, const std::vector<std::shared_ptr<Device>>& reported);

  const std::string id_;
};

// The order of computers in the device list: by host (absent counts as
// empty); for equal hosts a node that is not local before the local one;
// then by id.
bool operator<(const Node& a, const Node& b);

}  // namespace nexalis::gui
