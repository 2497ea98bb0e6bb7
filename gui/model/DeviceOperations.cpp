// The operations of a device: the frame every command goes through and the
// commands the device row, the users rows and the popover start.
#include <memory>
#include <utility>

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

// The channel of the log lines written here. The test of the log lines captures channel 0, so the
// two numbers must change together.
constexpr int kLogChannel = 0;

std::string text(const char* key) { return Localizer::localizedStringForKey(key); }

// Takes the weak pointer because log lines can come after the device is gone; such a line then
// names "nil".
std::string describe(const std::weak_ptr<Device>& weak) {
  std::shared_ptr<Device> device = weak.lock();
  return device ? device->description() : std::string("nil");
}

// The text member of a record, or "".
std::string member(const Json::Value& record, const char* key) {
  const Json::Value& value = modeltext::Member(record, key);
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

// Runs one command for the device: counts it, disables the device, calls op and sorts the outcome.
// An "OK" runs ifOk, a word found in errors runs its handler, and another answer or a failed
// signal sets unknownError, where nullopt clears the message shown before. tookEffect lets
// settleUnansweredError take back the error of a command that got no answer. Nothing here checks
// enabled, so a second command can start while one runs.
rx::Signal<Json::Value> Device::begin(const Operation& op, std::function<void(Device&)> ifOk, const ErrorTable& errors,
                                      const std::optional<std::string>& unknownError, EffectCheck tookEffect) {
  NexalisDll* bridge = Model::model().bridge();
  // Without a bridge or an operation no frame opens: the count, enabled and error stay as they
  // were, and none of the callbacks run.
  if (bridge == nullptr || !op) return rx::Signal<Json::Value>::empty();

  // Counted before the operation is called, so that each end has a start to match. With two
  // commands running the count is 2 and only the second end enables the device.
  ++running_;
  enabled.set(false);
  // The operation is called here, before begin returns, so the lambdas passed in may capture this.
  // The callbacks below run later and hold only a weak pointer.
  rx::Signal<Json::Value> signal = op(*bridge);

  // The device must be owned by a shared_ptr. Otherwise this pointer is empty, the callbacks find
  // no device and it stays disabled.
  std::weak_ptr<Device> weak = weak_from_this();
  // Copied now because start() sets currentAction back to none as soon as the operation returns,
  // long before an answer is logged.
  const std::string action = DeviceActionName(currentAction);
  // Each frame enables once, on its failure or its completion, whichever
  // comes first.
  auto ended = std::make_shared<bool>(false);
  // Copies of this closure share the one flag through the pointer, so a second call, from
  // whichever callback, does not lower the count again.
  auto end = [weak, ended] {
    if (*ended) return;
    *ended = true;
    if (std::shared_ptr<Device> device = weak.lock()) device->endOperation();
  };

  signal.subscribe(
      [weak, action, ifOk = std::move(ifOk), errors, unknownError](const Json::Value& result) {
        NX_LOGGER(kLogChannel);
        const Json::Value& word = modeltext::Member(result, NexalisKey_CmdResult_Error);
        // A missing word, or one that is not text such as {"error": 7}, skips the whole block and
        // counts as an unknown failure below.
        if (word.isString()) {
          const std::string resultWord = word.asString();
          if (resultWord == NexalisError_Ok) {
            logger.Info("%s done: device=%s", action.c_str(), describe(weak).c_str());
            std::shared_ptr<Device> device = weak.lock();
            // Runs while this command is still counted, because the frame ends on completion. The
            // error shown before is left alone.
            if (device && ifOk) ifOk(*device);
            return;
          }
          if (resultWord == NexalisError_Errmsg) {
            // The daemon's message went to the page as a notice: a failure
            // whose success step must not run.
            logger.Error("%s failed: device=%s; json=%s", action.c_str(), describe(weak).c_str(),
                         JsonText(result).c_str());
            return;
          }
          // A word in the table belongs to its handler alone: unknownError is not shown and the
          // present error stays.
          auto handler = errors.find(resultWord);
          if (handler != errors.end()) {
            logger.Error("%s failed: device=%s; json=%s", action.c_str(), describe(weak).c_str(),
                         JsonText(result).c_str());
            std::shared_ptr<Device> device = weak.lock();
            if (device && handler->second) handler->second(*device);
            return;
          }
        }
        logger.Error("%s failed: device=%s; json=%s", action.c_str(), describe(weak).c_str(),
                     result.isNull() ? "nil" : JsonText(result).c_str());
        if (std::shared_ptr<Device> device = weak.lock()) {
          // An answered failure: no later effect is to come of it.
          device->unanswered_.reset();
          device->error.set(unknownError);
        }
      },
      [weak, action, unknownError, tookEffect = std::move(tookEffect), end](const rx::Error& failure) {
        NX_LOGGER(kLogChannel);
        const std::string reason = failure.domain.empty() ? std::string("nil") : failure.domain;
        logger.Error("%s failed: device=%s; error=%s", action.c_str(), describe(weak).c_str(), reason.c_str());
        // Ends the frame before the error is set, so whoever watches error finds the device
        // enabled again unless another command still runs.
        end();
        std::shared_ptr<Device> device = weak.lock();
        if (!device) return;
        // A command the service did not answer in time (it hangs, or its
        // link went silent) is not known to have failed: say that, not that
        // the operation could not be done.
        std::optional<std::string> shown = unknownError;
        // Only a command that has an error text gets the no-answer text. One started with nullopt
        // stays silent on a time-out too.
        if (shown && failure.domain == NexalisCmdStatus_Timeout) shown = text("device/no-answer-error");
        device->error.set(shown);
        // Without an answer the command may still be carried out.
        device->unanswered_.reset();
        // Kept for any failed signal, not just a time-out. The text is stored with the check so
        // that settleUnansweredError can tell whether this very message is still showing.
        if (shown && tookEffect) device->unanswered_ = UnansweredCommand{tookEffect, *shown};
      },
      [end] { end(); });
  return signal;
}

// Takes back the error of an unanswered command once the device's state shows that it worked. For
// example, a disconnect times out and "No answer" shows; when this computer's connection is gone
// from the device, the check holds and the error is cleared. While the check does not hold the
// record is kept, so a later call can still settle it.
void Device::settleUnansweredError() {
  if (!unanswered_) return;
  if (error.get() != unanswered_->error) {
    // Another message or the person's close replaced it.
    unanswered_.reset();
    return;
  }
  if (!unanswered_->tookEffect || !unanswered_->tookEffect(*this)) return;
  NX_LOGGER(kLogChannel);
  logger.Info("%s: the command without an answer was carried out; its error goes", description().c_str());
  // The record goes first, so anything that reacts to the cleared error already finds it gone.
  unanswered_.reset();
  error.set(std::nullopt);
}

// Enables the device only when the last running command has ended. The count does not go below
// zero.
void Device::endOperation() {
  if (running_ > 0) --running_;
  if (running_ == 0) enabled.set(true);
}

// Gives "" once the owning computer is gone, as the device refers to it weakly.
std::string Device::nodeId() const {
  std::shared_ptr<Node> own = node.lock();
  return own ? own->id() : std::string();
}

// Maps an action to its operation and runs it under the action's name. none and connectBusy start
// nothing.
void Device::start(DeviceAction action) {
  void (Device::*operation)() = nullptr;
  switch (action) {
    case DeviceAction::connect:
      operation = &Device::connect;
      break;
    case DeviceAction::disconnect:
      // disconnect is overloaded; the cast picks the form without arguments, which ends this
      // computer's connections.
      operation = static_cast<void (Device::*)()>(&Device::disconnect);
      break;
    case DeviceAction::share:
      operation = &Device::share;
      break;
    case DeviceAction::unshare:
      operation = &Device::unshare;
      break;
    case DeviceAction::remove:
      operation = &Device::remove;
      break;
    case DeviceAction::decline:
      operation = &Device::decline;
      break;
    case DeviceAction::none:
    case DeviceAction::connectBusy:
      return;
  }
  if (operation == nullptr) return;  // a value outside the enumeration
  // The frames take the action's name for their log lines when they begin;
  // later operations not started here log "none" again.
  currentAction = action;
  (this->*operation)();
  currentAction = DeviceAction::none;
}

// The answers to connect that open the driver alert instead of setting an error. The table is
// built once, but the handler reads usbDriverOk and the computer's name when the answer arrives.
const Device::ErrorTable& Device::connect_handlers() {
  static const ErrorTable table = [] {
    auto noDriver = [](Device& device) {
      std::optional<std::string> remote;
      if (Model::model().usbDriverOk) {
        // This computer's driver is fine: the fault is on the sharing one.
        std::shared_ptr<Node> own = device.node.lock();
        if (own) remote = own->name.get();
      }
      // Without a name the alert is about this computer's own driver; with one it is about the
      // sharing computer.
      CurrentUserAlerts().runNoDriverAlertUsb(true, remote);
    };
    return ErrorTable{{NexalisError_NoDriver, noDriver}, {NexalisError_DriverError, noDriver}};
  }();
  return table;
}

void Device::connect() {
  const std::string computer = nodeId();
  begin([this, computer](NexalisDll& bridge) { return bridge.connectDevice(id, computer, Json::Value(Json::objectValue)); },
        nullptr, connect_handlers(), text("connect-error"), [](const Device& device) {
          // Connected: this computer takes part in a connection of the device.
          std::shared_ptr<Node> local = Model::model().localNode.get();
          // While this computer is not known the check says no, so the error stays.
          return local && !device.filterConnections(takesPart(local->id())).empty();
        });
}

// Ends one connection. On success the status becomes listed at once, ahead of the next report. An
// unanswered command counts as carried out when no connection matches ended any more.
void Device::disconnect(const Operation& op, const std::function<bool(const Connection&)>& ended) {
  begin(op, [](Device& device) { device.status.set(listed); }, {}, text("disconnect-error"),
        [ended](const Device& device) { return device.filterConnections(ended).empty(); });
}

void Device::disconnect() {
  std::shared_ptr<Node> local = Model::model().localNode.get();
  if (local) disconnect(*local);
}

void Device::disconnect(const Node& node) {
  const auto ended = takesPart(node.id());
  // Each connection gets its own command and its own frame, yet all share one check. With c1 and
  // c2 both unanswered, the error goes only when neither is left.
  for (const auto& connection : filterConnections(ended)) {
    const std::string connId = connection->connId();
    disconnect([connId](NexalisDll& bridge) { return bridge.disconnect(connId); }, ended);
  }
}

void Device::disconnectAll() { disconnect(); }

void Device::share() {
  const std::string computer = nodeId();
  const bool multi = multiconnect.get();
  begin([this, computer, multi](NexalisDll& bridge) { return bridge.shareDevice(id, computer, multi); }, nullptr, {},
        std::nullopt);
}

void Device::unshare() {
  // Only a device of this computer can be unshared; for another computer's device no command is
  // sent.
  std::shared_ptr<Node> own = localNodeIfMine();
  if (!own) return;
  const std::string computer = own->id();
  begin([this, computer](NexalisDll& bridge) { return bridge.unshareDevice(id, computer); }, nullptr, {},
        std::nullopt);
}

void Device::remove() {
  NX_LOGGER(kLogChannel);
  logger.Info("Removing device %s from Shared Devices list", description().c_str());
  if (NexalisDll* bridge = Model::model().bridge()) {
    // Not waited for, and not through the frame: the device stays enabled
    // and its error untouched by them.
    for (const Obj::Invite& invite : invites_) {
      // The callbacks keep copies of plain text and nothing of the device, so they may run after
      // it is gone.
      const std::string email = member(invite.json, "email");
      bridge->deleteInvite(member(invite.json, "id_invite"))
          .subscribe(
              [email](const Json::Value&) {
                NX_LOGGER(kLogChannel);
                logger.Info("Deleted invite for user %s", email.c_str());
              },
              [email](const rx::Error& failure) {
                NX_LOGGER(kLogChannel);
                logger.Warning("Failed to delete invite for user %s: %s", email.c_str(), failure.domain.c_str());
              });
    }
  }
  const std::string computer = nodeId();
  // Only this command goes through the frame and disables the device. It is sent after the
  // deletions but does not depend on their results.
  begin([this, computer](NexalisDll& bridge) { return bridge.lock(true, id, computer); }, nullptr, {}, std::nullopt);
}

void Device::decline() {
  if (invites_.empty()) return;
  // Declines the first invitation only, by an id copied out of the record.
  const std::string inviteId = member(invites_.front().json, "id_invite");
  begin([inviteId](NexalisDll& bridge) { return bridge.deleteInvite(inviteId); },
        [](Device& device) {
          std::shared_ptr<Node> own = device.node.lock();
          std::optional<std::string> owner = own ? own->host.get() : std::nullopt;
          CurrentUserAlerts().notifyDevicesInfo(
              replacingPlaceholder(text("invite/banner:declined"), "{email}", owner.value_or(std::string())));
        },
        {}, std::nullopt);
}

// Sends the device's name as its description and shares it. The two commands run side by side: the
// second does not wait for the first, cb depends on the share alone, and the device is enabled
// when both have ended.
void Device::makeAccessable(bool multi, std::function<void(Device&)> cb) {
  const std::string computer = nodeId();
  const std::string description = deviceName.get();
  begin([this, computer, description](
            NexalisDll& bridge) { return bridge.setDescription(description, id, computer); },
        [](Device& device) {
          NX_LOGGER(kLogChannel);
          logger.Info("%s description reset.", device.description().c_str());
        },
        {}, std::nullopt);
  begin([this, computer, multi](NexalisDll& bridge) { return bridge.shareDevice(id, computer, multi); },
        [cb = std::move(cb)](Device& device) {
          NX_LOGGER(kLogChannel);
          logger.Info("%s shared.", device.description().c_str());
          if (cb) cb(device);
        },
        {}, std::nullopt);
}

void Device::closeError() { error.set(std::nullopt); }

void Device::subscribeForErrors(const std::shared_ptr<void>& observer,
                                std::function<void(const std::optional<std::string>&)> next) {
  // The first observer keeps the place: while errorDisposable is held, a later call is ignored,
  // even after that observer has gone.
  if (errorDisposable) return;
  std::weak_ptr<void> watcher = observer;
  // The observation ends with the observer: later values reach no one.
  errorDisposable = error.observe([watcher, next = std::move(next)](const std::optional<std::string>& value) {
    if (!watcher.expired() && next) next(value);
  });
}

}  // namespace nexalis::gui
