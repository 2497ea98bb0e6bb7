/*
 * Carries commands and doorbells from the attached host to a controller owner's handlers through a
 * queue, and events back to the host's sink. Create validates, builds and publishes a controller;
 * its destructor withdraws it. SubmitCommand records a command in a table, where it stays until
 * Answer takes it out. An injected fault sits in a map until TakeFault uses it up. The
 * process-wide registry keeps weak pointers, so listing a controller does not keep it alive, and
 * calls its watchers synchronously on the publishing or withdrawing thread.
 */
#include "platform/usbhost/ControllerInterface.h"

#include <algorithm>

#include "common/core/PathCounters.h"
#include "platform/usbhost/StateMachines.h"

namespace usbhost {

namespace {

// Ids start at 1 because watchers receive 0 as the withdrawn id when a controller is published.
std::atomic<uint64_t> nextControllerId{1};
std::atomic<int> createFault{0};

struct RegistryData {
  std::mutex mutex;
  std::map<uint64_t, std::weak_ptr<ControllerInterface>> controllers;
  std::map<uint64_t, Registry::Watcher> watchers;
  uint64_t nextWatcher = 1;
};

RegistryData& GetRegistry() {
  static RegistryData* data = new RegistryData();  // controllers may go away during exit
  return *data;
}

}  // namespace

ControllerInterface::Ptr ControllerInterface::Create(const std::vector<Message>& capabilities, Queue::Ptr queue,
                                                     uint32_t interruptRateHz, CommandHandler commandHandler,
                                                     DoorbellHandler doorbellHandler, InterestHandler,
                                                     int& error) {
  // The exchange uses up the injected fault even if the arguments would have been refused anyway.
  error = createFault.exchange(0);
  if (error != kErrorNone) return nullptr;
  error = kErrorBadArgument;
  if (!queue || capabilities.empty()) return nullptr;
  const Message& head = capabilities.front();
  if (TypeOf(head) != kControllerCapabilities || (head.control & kControlValid) == 0) return nullptr;
  const uint32_t ports = head.control >> kControlPortShift & kControlPortMask;
  // One head message plus one per port: a head that says 2 ports needs exactly 3 messages, and
  // message n must carry port number n.
  if (ports == 0 || capabilities.size() != ports + 1) return nullptr;
  for (uint32_t n = 1; n <= ports; ++n) {
    const Message& port = capabilities[n];
    if (TypeOf(port) != kPortCapabilities || (port.control & kControlValid) == 0 ||
        (port.control >> kControlPortShift & kControlPortMask) != n) {
      return nullptr;
    }
  }
  // The state machines take a shared pointer to the controller, which does not exist inside the
  // constructor, so they are added here afterwards.
  Ptr controller(new ControllerInterface(capabilities, std::move(queue), interruptRateHz, std::move(commandHandler),
                                         std::move(doorbellHandler), static_cast<uint8_t>(ports)));
  controller->controller_ = std::make_shared<ControllerStateMachine>(controller);
  for (uint8_t n = 1; n <= ports; ++n) controller->ports_.push_back(std::make_shared<PortStateMachine>(controller, n));
  error = kErrorNone;
  // Publishing comes last because watchers run inside this call and may use the controller and its
  // ports at once.
  Registry::Publish(controller);
  return controller;
}

ControllerInterface::ControllerInterface(std::vector<Message> capabilities, Queue::Ptr queue, uint32_t interruptRateHz,
                                         CommandHandler commandHandler, DoorbellHandler doorbellHandler,
                                         uint8_t portCount)
    : id_(nextControllerId++),
      capabilities_(std::move(capabilities)),
      queue_(std::move(queue)),
      interruptRateHz_(interruptRateHz),
      commandHandler_(std::move(commandHandler)),
      doorbellHandler_(std::move(doorbellHandler)),
      portCount_(portCount) {}

ControllerInterface::~ControllerInterface() { Registry::Withdraw(id_); }

std::shared_ptr<PortStateMachine> ControllerInterface::GetPortStateMachineForCommand(const Message& command,
                                                                                    int& error) {
  if (TakeFault(Operation::kPortStateMachine, error)) return nullptr;
  // Port numbers start at 1 and the vector at 0: low bits of 3 select ports_[2], or give
  // kErrorBadArgument on a controller with two ports.
  const uint32_t number = command.data0 & kControlPortMask;
  if (number == 0 || number > portCount_) {
    error = kErrorBadArgument;
    return nullptr;
  }
  error = kErrorNone;
  return ports_[number - 1];
}

bool ControllerInterface::EnqueueInterrupt(const Message& message, int& error) {
  // An injected fault returns before Answer, so the command stays outstanding and no event is
  // sent.
  if (TakeFault(Operation::kEnqueueInterrupt, error)) return false;
  // A command sent back as an interrupt is no longer waiting for a reply.
  Answer(message);
  Event event;
  event.kind = Event::kInterrupt;
  event.message = message;
  Deliver(event);
  error = kErrorNone;
  return true;
}

void ControllerInterface::AttachHost(EventSink sink) {
  // The shared, immutable sink lets Deliver keep its own reference while another thread replaces
  // or detaches it.
  auto shared = std::make_shared<const EventSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(shared);
}

void ControllerInterface::DetachHost() {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_.reset();
}

bool ControllerInterface::SubmitCommand(const Message& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before queueing, so a handler that starts immediately already finds the command
    // outstanding.
    outstanding_.push_back(command);
  }
  std::weak_ptr<ControllerInterface> weak = weak_from_this();
  // The weak pointer keeps queued work from extending the controller's life; if the controller is
  // gone by then, the command is dropped.
  const bool queued = queue_->Async([weak, command] {
    if (auto self = weak.lock()) {
      if (self->commandHandler_) self->commandHandler_(*self, command);
    }
  });
  // The queue refused the work, so no handler will answer: the entry just recorded is taken back.
  if (!queued) Answer(command);
  return queued;
}

bool ControllerInterface::RingDoorbells(std::vector<uint32_t> doorbells) {
  std::weak_ptr<ControllerInterface> weak = weak_from_this();
  // An idle queue runs the handler on the system's thread at once; a busy
  // one takes the doorbells up after what it runs (a thread hand-off).
  bool ran = false;
  const bool accepted = queue_->RunOrQueue(
      [weak, doorbells = std::move(doorbells)] {
        auto self = weak.lock();
        // An empty list is still accepted by the queue but never reaches the handler.
        if (!self || !self->doorbellHandler_ || doorbells.empty()) return;
        int error = kErrorNone;
        // The caller still gets true for doorbells dropped by an injected fault, since the result
        // only tells whether the queue accepted them.
        if (self->TakeFault(Operation::kDoorbell, error)) return;  // lost on the way
        self->doorbellHandler_(*self, doorbells.data(), static_cast<uint32_t>(doorbells.size()));
      },
      &ran);
  if (accepted && !ran) nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kOut);
  return accepted;
}

std::vector<Message> ControllerInterface::OutstandingCommands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Message>(outstanding_.begin(), outstanding_.end());
}

std::shared_ptr<PortStateMachine> ControllerInterface::Port(uint8_t number) const {
  if (number == 0 || number > portCount_) return nullptr;
  return ports_[number - 1];
}

// A new fault replaces a pending one for the same operation, and a count of zero or less cancels
// it.
void ControllerInterface::FailNext(Operation operation, int error, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count <= 0) {
    faults_.erase(operation);
  } else {
    faults_[operation] = {error, count};
  }
}

void ControllerInterface::FailNextCreate(int error) { createFault.store(error); }

// With a count of 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
// third returns false. Without a fault, `error` is left untouched.
bool ControllerInterface::TakeFault(Operation operation, int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = faults_.find(operation);
  if (it == faults_.end()) return false;
  error = it->second.first;
  if (--it->second.second <= 0) faults_.erase(it);
  return true;
}

// Only a snapshot: another thread may answer the command right after this returns. Answer checks
// and removes under one lock, so its result is the one that decides.
bool ControllerInterface::IsOutstanding(const Message& command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(outstanding_.begin(), outstanding_.end(), command) != outstanding_.end();
}

bool ControllerInterface::Answer(const Message& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches by equality and removes the oldest match only, so a command submitted twice with equal
  // content needs two answers.
  auto it = std::find(outstanding_.begin(), outstanding_.end(), command);
  if (it == outstanding_.end()) return false;
  outstanding_.erase(it);
  return true;
}

void ControllerInterface::Deliver(const Event& event) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called outside it, because the sink may call back into methods
    // that take this non-recursive mutex. With no host attached the event is dropped.
    sink = sink_;
  }
  if (sink && *sink) (*sink)(event);
}

uint64_t Registry::Watch(Watcher watcher, bool replay) {
  RegistryData& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const uint64_t id = registry.nextWatcher++;
  if (replay) {
    for (const auto& [controllerId, weak] : registry.controllers) {
      if (auto controller = weak.lock()) watcher(controller, 0);
    }
  }
  // Replay and registration share one lock, so no controller published meanwhile is missed or
  // reported twice.
  registry.watchers.emplace(id, std::move(watcher));
  return id;
}

void Registry::Unwatch(uint64_t id) {
  RegistryData& registry = GetRegistry();
  Watcher removed;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.watchers.find(id);
  if (it == registry.watchers.end()) return;
  removed = std::move(it->second);
  registry.watchers.erase(it);
}

std::vector<ControllerInterface::Ptr> Registry::Published() {
  RegistryData& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<ControllerInterface::Ptr> found;
  for (const auto& [id, weak] : registry.controllers) {
    // A controller whose last reference is gone but which has not withdrawn yet fails to lock and
    // is skipped.
    if (auto controller = weak.lock()) found.push_back(std::move(controller));
  }
  return found;
}

void Registry::Publish(const ControllerInterface::Ptr& controller) {
  RegistryData& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.controllers[controller->Id()] = controller;
  for (const auto& [id, watcher] : registry.watchers) watcher(controller, 0);
}

void Registry::Withdraw(uint64_t controllerId) {
  RegistryData& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.controllers.erase(controllerId) == 0) return;
  // Runs from the controller's destructor, when no shared pointer can be made any more, so
  // watchers get null and the id.
  for (const auto& [id, watcher] : registry.watchers) watcher(nullptr, controllerId);
}

}  // namespace usbhost
