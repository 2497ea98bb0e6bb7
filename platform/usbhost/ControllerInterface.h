// usbhost::ControllerInterface: one host controller as the operating
// system's USB stack sees it, made by a user-space controller from its
// capabilities. The operating system (testbed/hoststack) finds it in the
// Registry, attaches to it and drives it: it submits commands and rings
// doorbells, which the interface hands to its owner's command and doorbell
// handlers on the owner's queue; the owner answers through the state
// machines (StateMachines.h), and the interface reports every reply,
// transfer completion, interrupt message, port change and frame update to
// the operating system as an Event, in order, on the queue.
//
// Threads: the handlers and every event run on the queue; the operating
// system's calls may come from any thread. One mutex guards the command
// table and the attachments, never held while a handler or the event sink runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usbhost/Queue.h"
#include "platform/usbhost/Types.h"

namespace usbhost {

class ControllerStateMachine;
class PortStateMachine;

class ControllerInterface : public std::enable_shared_from_this<ControllerInterface> {
 public:
  using Ptr = std::shared_ptr<ControllerInterface>;
  using CommandHandler = std::function<void(ControllerInterface&, const Message&)>;
  using DoorbellHandler = std::function<void(ControllerInterface&, const uint32_t* doorbells, uint32_t count)>;
  using InterestHandler = std::function<void(ControllerInterface&, int)>;
  // The operating system's receiver of events. It may run once more after
  // DetachHost returned on another thread, so it holds its owner weakly.
  using EventSink = std::function<void(const Event&)>;

  static constexpr int kMaxPorts = 15;

  // Checks the capabilities (one valid controller message whose port count
  // is 1 to 15, then one valid port message for each port, numbered 1 up)
  // and publishes the new controller in the Registry. Null with `error` set
  // when they do not check out.
  static Ptr Create(const std::vector<Message>& capabilities, Queue::Ptr queue, uint32_t interruptRateHz,
                    CommandHandler commandHandler, DoorbellHandler doorbellHandler, InterestHandler interestHandler,
                    int& error);
  // Withdraws the controller from the Registry.
  ~ControllerInterface();
  ControllerInterface(const ControllerInterface&) = delete;
  ControllerInterface& operator=(const ControllerInterface&) = delete;

  // The framework's operations, as the controller's owner calls them.
  const std::vector<Message>& Capabilities() const { return capabilities_; }
  const std::shared_ptr<ControllerStateMachine>& GetControllerStateMachine() const { return controller_; }
  // The state machine of the root port the command's data0 bits 0-3 name.
  std::shared_ptr<PortStateMachine> GetPortStateMachineForCommand(const Message& command, int& error);
  // Sends a message to the operating system as an interrupt.
  bool EnqueueInterrupt(const Message& message, int& error);

  uint64_t Id() const { return id_; }
  uint8_t PortCount() const { return portCount_; }
  uint32_t InterruptRateHz() const { return interruptRateHz_; }
  const Queue::Ptr& GetQueue() const { return queue_; }

  // The operating system's side.
  void AttachHost(EventSink sink);
  void DetachHost();
  // Queues the command to the command handler; false when the queue ended.
  bool SubmitCommand(const Message& command);
  // Hands the doorbells to the doorbell handler: on the calling thread when
  // the queue is idle, else queued after what it runs. False when the queue
  // ended.
  bool RingDoorbells(std::vector<uint32_t> doorbells);
  // Commands submitted and not answered yet, oldest first.
  std::vector<Message> OutstandingCommands() const;
  // The root port `number` (1 up), or null.
  std::shared_ptr<PortStateMachine> Port(uint8_t number) const;

  // Fault injection: the next `count` calls of the operation fail with `error`.
  enum class Operation {
    kInspect,
    kRespond,
    kCreateDevice,
    kCreateEndpoint,
    kUpdateLinkState,
    kTransferCompletion,
    kEnqueueInterrupt,
    kDoorbell,
    kPortStateMachine,
  };
  void FailNext(Operation operation, int error, int count = 1);
  // The next Create anywhere in the process fails with `error`.
  static void FailNextCreate(int error);

  // For the state machines.
  bool TakeFault(Operation operation, int& error);
  bool IsOutstanding(const Message& command) const;
  // Takes the command out of the table; false when it was not there.
  bool Answer(const Message& command);
  void Deliver(const Event& event);

 private:
  ControllerInterface(std::vector<Message> capabilities, Queue::Ptr queue, uint32_t interruptRateHz,
                      CommandHandler commandHandler, DoorbellHandler doorbellHandler, uint8_t portCount);

  const uint64_t id_;
  const std::vector<Message> capabilities_;
  const Queue::Ptr queue_;
  const uint32_t interruptRateHz_;
  const CommandHandler commandHandler_;
  const DoorbellHandler doorbellHandler_;
  const uint8_t portCount_;
  std::shared_ptr<ControllerStateMachine> controller_;
  std::vector<std::shared_ptr<PortStateMachine>> ports_;

  mutable std::mutex mutex_;
  std::deque<Message> outstanding_;
  std::shared_ptr<const EventSink> sink_;
  std::map<Operation, std::pair<int, int>> faults_;  // operation -> (error, count)
};

// The controllers the operating system can see. Watchers run under the
// registry's mutex, so after Unwatch returns none runs any more; a watcher
// must not call back into the Registry (it posts work to its own thread).
class Registry {
 public:
  // Called with the new controller (and 0), or with null and the id of a
  // controller that went away.
  using Watcher = std::function<void(const ControllerInterface::Ptr& published, uint64_t withdrawnId)>;

  // With `replay` the watcher first hears of every controller published now.
  static uint64_t Watch(Watcher watcher, bool replay);
  static void Unwatch(uint64_t id);
  static std::vector<ControllerInterface::Ptr> Published();

  static void Publish(const ControllerInterface::Ptr& controller);
  static void Withdraw(uint64_t controllerId);
};

}  // namespace usbhost
