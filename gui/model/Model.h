// The application's one model of what the daemon reports: the account facts,
// the state of the daemon link, the USB driver and the server link, the
// log-in state, every computer (Node) and connection (Connection) seen, and
// the ordered list of shared devices the devices page shows. The bridge's
// event handlers write into it (ModelEventFeed); the pages observe it.
// Main thread only; no locks.
#pragma once

#include <json/value.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/NXDongleList.h"
#include "gui/rx/Property.h"

namespace nexalis::gui {

class Connection;
class NexalisDll;
class Node;

class Model {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using DeviceList = std::vector<std::shared_ptr<Device>>;

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The installed model: the process's one instance, made on first use, or
  // the one a ScopedModel installed.
  static Model& model();

  // Account facts.
  rx::Property<std::optional<std::string>> email;
  rx::Property<std::optional<std::string>> serverVersion;
  std::optional<std::string> teamNick;

  bool daemonConnected = false;
  bool usbDriverOk = false;

  // true: connected to the master server; false: it requires a log-in;
  // absent: anything else. Writing absent empties nodes, connections and
  // sharedDevices (every time).
  std::optional<bool> serverLoggedIn() const { return serverLoggedIn_; }
  void setServerLoggedIn(std::optional<bool> value);

  // When the current log-in's first account facts arrived. loggedIn is told
  // whenever loginDate is written.
  const std::optional<TimePoint>& loginDate() const { return loginDate_.get(); }
  rx::Property<std::optional<TimePoint>>& loginDateProperty() { return loginDate_; }
  bool loggedIn() const { return loginDate_.get().has_value(); }
  rx::Property<bool>& loggedInProperty() { return loggedIn_; }

  // The server's reason for asking for a log-in ("" when none was given).
  std::optional<std::string> loginRequest;

  rx::Property<std::shared_ptr<Node>> localNode;
  rx::Property<DeviceList> sharedDevices;
  rx::Property<bool> hasConnections{false};

  std::map<std::string, std::shared_ptr<Connection>> connections;
  std::map<std::string, std::shared_ptr<Node>> nodes;

  // The integer user default "debug_flags" (the application keeps it
  // current); bit 4 turns devices that are no dongle into single-connection
  // dongles.
  int debugFlags = 0;

  // The bridge the device operations talk to; none until the application
  // (or a test) installs one, and the operations then do nothing.
  NexalisDll* bridge() const { return bridge_; }
  void setBridge(NexalisDll* bridge) { bridge_ = bridge; }

  // The node stored under the id, made and stored when new.
  std::shared_ptr<Node> node(const std::string& id);
  // The connection stored under the id, made and stored when new.
  std::shared_ptr<Connection> connection(const std::string& id);

  void logIn();
  void logOut(const std::optional<std::string>& reason);

  // Merges one computer report (the "comp_info" of "computer_changed").
  void update(const Json::Value& computer);

  // A device of another computer that this computer was using and that the
  // last computer report took off the list: unplugged, no longer shared, or
  // its computer gone from the account.
  struct GoneDevice {
    std::string name;
    std::string computer;  // the computer's name as last reported
  };
  // The devices the last update(computer) took away in use; taking them
  // empties the list, and each update starts it anew.
  std::vector<GoneDevice> takeDevicesGoneInUse();
  // Applies one "connection_status" event.
  void updateConnStatus(const Json::Value& connStatus);
  // Replaces the multi-connection rules ("multiconn") and reclassifies this
  // computer's devices.
  void updateBwList(const Json::Value& multiconn);

  // Adds a device to sharedDevices in order; a device already listed is not
  // added again.
  void add(const std::shared_ptr<Device>& sharedDevice);

  // Ends this computer's connections of every listed device, each by its own
  // command; nothing without a local node.
  void disconnectAll();
  // Stops sharing / removes every listed device of this computer (collected
  // first, so list changes the commands cause do not disturb the loop).
  void unshareAll();
  void removeAll();

  // A device of this computer is listed.
  bool canUnshareAny() const;
  bool canRemoveAny() const;
  // A listed device has a connection.
  bool canDisconnectAny() const;

  // The order of the shared devices: a before b.
  static bool sharedDeviceLess(const Device& a, const Device& b);

  NXDongleList& dongleList() { return *dongleList_; }

 private:
  void clearAccountTables();
  // Notes the devices of `used` (all of the node) that the list no longer
  // holds.
  void noteGoneInUse(const std::vector<std::shared_ptr<Device>>& used, const Node& node);

  std::optional<bool> serverLoggedIn_;
  rx::Property<std::optional<TimePoint>> loginDate_;
  rx::Property<bool> loggedIn_{false};
  rx::ScopedDisposable loggedInLink_;
  std::unique_ptr<NXDongleList> dongleList_;
  NexalisDll* bridge_ = nullptr;
  std::vector<GoneDevice> goneInUse_;
};

// Installs a fresh model as Model::model() for its lifetime (tests), and
// puts the previous one back when it ends.
class ScopedModel {
 public:
  ScopedModel();
  ~ScopedModel();
  ScopedModel(const ScopedModel&) = delete;
  ScopedModel& operator=(const ScopedModel&) = delete;
  Model& get() { return *model_; }

 private:
  std::unique_ptr<Model> model_;
  Model* previous_;
};

}  // namespace nexalis::gui
