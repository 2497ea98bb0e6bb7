// One device of one computer as the devices page shows it: its name, status
// line (image name, text, colour), expander, child rows and actions. A node
// makes and reuses its devices by id (the made object is a UsbDevice); the
// model lists the shared ones; the page and its cells observe the
// properties. Main thread only.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/Vocabulary.h"
#include "gui/model/DeviceAction.h"
#include "gui/model/DongleMode.h"
#include "gui/rx/Disposable.h"
#include "gui/rx/Property.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui {

class Connection;
class DeviceActions;
class DeviceChild;
class InviteField;
class NexalisDll;
class Node;

class Device : public std::enable_shared_from_this<Device> {
 public:
  using Ptr = std::shared_ptr<Device>;
  using Children = std::vector<std::shared_ptr<DeviceChild>>;

  // The status words of a device report.
  static constexpr const char* online = "onl";
  static constexpr const char* offline = "off";
  static constexpr const char* listed = "lst";
  static constexpr const char* locked = "lok";
  static constexpr const char* deleted = "del";

  // Image names of the row's disclosure control.
  struct ExpanderImage {
    static constexpr const char* expanded = "dongleArrowExpand";
    static constexpr const char* collapsed = "dongleArrow";
  };

  // Image names and colours (0xRRGGBB) of the status line.
  struct StatusLook {
    static constexpr const char* sharedMultiImage = "dongle_status_shared_multi";
    static constexpr const char* sharingImage = "dongle_status_sharing";
    static constexpr const char* connectedMultiImage = "dongle_status_connected_multi";
    static constexpr const char* connectedImage = "dongle_status_connected";
    static constexpr uint32_t sharedColor = 0x21B9F1;
    static constexpr uint32_t idleColor = 0x7F7F7F;
    static constexpr uint32_t connectedColor = 0x751DDF;
    static constexpr uint32_t busyColor = 0xFF3B30;
  };

  Device(std::string id, const std::shared_ptr<Node>& node);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string id;
  // The computer the device belongs to; empty once that node object is gone.
  const std::weak_ptr<Node> node;

  // The name shown. Writing it through setName is a rename by the user,
  // sent to the daemon (also when the text is unchanged); the report's own
  // writes are not sent. Observe nameProperty(); write with setName.
  const std::string& name() const { return name_.get(); }
  void setName(std::string name);
  rx::Property<std::string>& nameProperty() { return name_; }

  rx::Property<std::string> deviceName;  // the device's own name from the report
  rx::Property<std::string> status;      // "onl", "off", "del", "lok", "lst" or another text
  DongleMode dongleMode = DongleMode::singleConnection;
  bool reconnecting = false;  // reported offline while a connection is still up
  rx::Property<int> disconnectTimeout{0};
  rx::Property<bool> multiconnect{false};
  std::vector<std::string> connections;  // connection ids; the objects live in the model

  // Writing expanded also writes expanderImage. Observe expandedProperty().
  bool expanded() const { return expanded_.get(); }
  void setExpanded(bool expanded);
  rx::Property<bool>& expandedProperty() { return expanded_; }

  rx::Property<bool> enabled{true};  // false while any of the device's commands runs
  rx::Property<std::optional<std::string>> statusImage{std::optional<std::string>(StatusLook::sharingImage)};
  rx::Property<std::optional<uint32_t>> statusColor;
  rx::Property<std::string> statusText;
  rx::Property<std::optional<std::string>> expanderImage{std::optional<std::string>(ExpanderImage::collapsed)};
  rx::Property<Children> children;
  // The e-mail entry row, made once by rebuildChildren and kept.
  std::shared_ptr<InviteField> invite;
  // Failure text shown for the device.
  rx::Property<std::optional<std::string>> error;

  // Kept for the device operations: the running action (printed in their
  // log lines) and the one subscription to `error` the devices page makes.
  DeviceAction currentAction = DeviceAction::none;
  std::optional<rx::Disposable> errorDisposable;

  // The invitations of the device as last reported (each with a text
  // "email", "id_invite" and a known "status").
  const std::vector<Obj::Invite>& invites() const { return invites_; }

  // Status is "onl" or "lst".
  bool isShared() const;
  // "<id>@<node id> '<node name>'" or "<id>@<nil>", for log lines.
  std::string description() const;
  // The facts sent with a multi-connection request; empty here.
  virtual Json::Value deviceInfo() const;
  // The dongle kind by the device's identity; 0 here.
  virtual DongleMode mode(DongleModeUpdaterProtocol& updater) const;

  // Applies one device object of a computer report.
  virtual void update(const Json::Value& json);
  // Dongle mode: 2 when multiconnect, else mode(updater); 0 becomes 1 when
  // the model's debug flags have the bit of value 4.
  void updateDongleMode(DongleModeUpdaterProtocol& updater);

  // Recomputes the child rows and writes children once.
  void rebuildChildren();

  // The device's connections known to the model that satisfy the predicate,
  // in the order of `connections`.
  std::vector<std::shared_ptr<Connection>> filterConnections(const std::function<bool(const Connection&)>& where) const;
  // Predicate: the node id is not empty and is the client or the server.
  static std::function<bool(const Connection&)> takesPart(const std::string& nodeId);
  // Predicate: the connection's e-mail equals the address.
  static std::function<bool(const Connection&)> byAddress(const std::string& email);
  // The status line of one connection: its net mode, then the localised text
  // of its state.
  static std::string getConnectionStatus(const Connection& connection);

  // The two actions the device offers now (the last child row).
  std::shared_ptr<DeviceActions> updateActions();

  // ---- Operations: what the person does with the device. Each sends its
  // command through the model's bridge (nothing happens without one) and
  // runs on the main thread.

  // The command signal an operation asks the bridge for.
  using Operation = std::function<rx::Signal<Json::Value>(NexalisDll&)>;
  // Result word -> what to do with the device when a command answers it.
  using ErrorTable = std::map<std::string, std::function<void(Device&)>>;
  // Whether a later report of the device shows the operation carried out.
  using EffectCheck = std::function<bool(const Device&)>;

  // The frame of every operation: disables the device until the command ends
  // (it stays disabled while any other command of it runs), sends it and
  // judges the result word: "OK" runs ifOk; a word of the table runs its
  // handler; "__errmsg" (the daemon's message is already shown as a page
  // notice) and failures run nothing more; any other word, a missing word
  // or a failed signal set `error` to unknownError (absent clears it); a
  // command the service did not answer in time says so instead of
  // unknownError. A command that got no answer may still be carried out:
  // with tookEffect, the error it set goes again once a later report of the
  // device shows the effect.
  // Returns the signal (already subscribed); an empty one without a bridge.
  rx::Signal<Json::Value> begin(const Operation& op, std::function<void(Device&)> ifOk, const ErrorTable& errors,
                                const std::optional<std::string>& unknownError, EffectCheck tookEffect = nullptr);
  // Frames begun and not yet ended.
  int runningOperations() const { return running_; }

  // Runs the operation of the action (none and connectBusy do nothing),
  // with currentAction naming it in the log lines of the frames it begins.
  void start(DeviceAction action);

  // Connects this computer to the device with the stored default parameters.
  void connect();
  // Ends this computer's connections of the device (needs a local node).
  void disconnect();
  // Ends every connection of the device the node takes part in, one command
  // each; success writes status "lst".
  void disconnect(const Node& node);
  // As disconnect(): the bulk command of the popover.
  void disconnectAll();
  // Shares the device with its multiconnect flag.
  void share();
  // Stops sharing; only a device of this computer.
  void unshare();
  // Deletes every invitation (not waited for), then locks the device.
  void remove();
  // Declines the first invitation received; the devices page tells so.
  void decline();
  // Resets the description to the device's own name and shares it; cb runs
  // (with the device) when the share succeeded.
  void makeAccessable(bool multi, std::function<void(Device&)> cb);
  // The close button of the error notification: clears `error`.
  void closeError();
  // Observes `error` for as long as the observer lives; only the first call
  // subscribes.
  void subscribeForErrors(const std::shared_ptr<void>& observer,
                          std::function<void(const std::optional<std::string>&)> next);

  // The connect command's table: "no_driver" and "driver_error" show the
  // no-driver alert.
  static const ErrorTable& connect_handlers();

  // ---- Invitations of a device of this computer.

  // Checks the address (not oneself, not already invited), then sends.
  void addInvite(const std::string& email);
  // Sends the invitation; "OK" empties the invite field and shows the sent
  // banner, "user_not_found" the unknown-user alert, anything else (also a
  // failed or unsent command) sets `error` to "device/invite-error".
  void sendInvite(const std::string& email);
  void resendInvite(const std::string& email) { sendInvite(email); }
  // Deletes the invitation of the address; an accepted one first has the
  // invitee's connections ended.
  void removeInvite(const std::string& email);
  // Ends every connection of the device held by the address.
  void disconnectInvite(const std::string& email);

 private:
  void updateStatus();
  void rename(const std::string& oldName, const std::string& newName);
  std::shared_ptr<Node> localNodeIfMine() const;
  // The node's id, or no text when the node is gone.
  std::string nodeId() const;
  // One disconnect frame: success writes status "lst"; the connections
  // that `ended` selects are gone once it took effect.
  void disconnect(const Operation& op, const std::function<bool(const Connection&)>& ended);
  // The error a command without an answer left goes when the report just
  // applied shows that command's effect.
  void settleUnansweredError();
  // Ends one running frame; the device is enabled when none runs.
  void endOperation();

  rx::Property<std::string> name_;
  bool updatingNameFromUI_ = true;
  rx::Property<bool> expanded_{false};
  std::vector<Obj::Invite> invites_;
  int running_ = 0;
  // The last command that failed without an answer: what shows it was
  // carried out after all, and the error it set.
  struct UnansweredCommand {
    EffectCheck tookEffect;
    std::string error;
  };
  std::optional<UnansweredCommand> unanswered_;
};

}  // namespace nexalis::gui
