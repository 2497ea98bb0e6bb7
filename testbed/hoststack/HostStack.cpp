/*
 * Plays the operating system's side of a simulated USB host: controllers announced by the registry
 * are powered up, and a HostDevice is created or torn down as their ports connect and disconnect.
 * Events arrive in OnEvent, which records them, completes waiting commands and passes transfer
 * completions to the device, while controller arrivals and port changes are handed on to loop_.
 * mutex_ guards the lists and changed_ wakes whoever waits on them. Commands and teardowns run
 * with mutex_ released, because OnEvent needs it to deliver their replies.
 */
#include "testbed/hoststack/HostStack.h"

#include <algorithm>

namespace hoststack {

namespace {

usbhost::Message MakeCommand(uint32_t type, uint32_t data0, uint64_t data1 = 0) {
  return usbhost::Message{type | usbhost::kControlValid, data0, data1};
}

}  // namespace

HostStack::Ptr HostStack::Create(Options options) {
  Ptr stack(new HostStack(options));
  // Start uses weak_from_this, which works only once a shared_ptr owns the stack, so it can't be
  // called from the constructor.
  stack->Start();
  return stack;
}

HostStack::HostStack(Options options)
    : options_(options), loop_(nexalis::Core::WorkLoop::Create("hoststack")), sinkTarget_(std::make_shared<SinkTarget>()) {
  sinkTarget_->stack = this;
}

HostStack::~HostStack() { Terminate(); }

void HostStack::Start() {
  loop_->Launch(1);
  // The callback and the tasks it posts hold the stack weakly, so a late announcement finds it
  // gone instead of keeping it alive. A null `published` means a withdrawal, told by id alone.
  std::weak_ptr<HostStack> weak = weak_from_this();
  watcher_ = usbhost::Registry::Watch(
      [weak](const usbhost::ControllerInterface::Ptr& published, uint64_t withdrawnId) {
        auto self = weak.lock();
        if (!self) return;
        if (published) {
          self->loop_->Perform([weak, published] {
            if (auto stack = weak.lock()) stack->OnPublished(published);
          });
        } else {
          self->loop_->Perform([weak, withdrawnId] {
            if (auto stack = weak.lock()) stack->OnWithdrawn(withdrawnId);
          });
        }
      },
      true);
}

// Runs once: the flag is set under the lock, so a second call, such as the destructor's after an
// explicit one, returns at once.
void HostStack::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminated_) return;
    terminated_ = true;
  }
  usbhost::Registry::Unwatch(watcher_);
  std::vector<Controller> controllers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the list makes Find fail from here on, so port changes still queued on the loop do
    // nothing. Command replies still get through, since they are matched by controller id and not
    // through this list.
    controllers.swap(controllers_);
    plugged_.clear();
    // Callers already waiting in CommandOn return now instead of sitting out their bound.
    for (auto& pending : pending_) pending->done = true;
    changed_.notify_all();
  }
  for (Controller& controller : controllers) {
    // The system lets its devices go before it lets go of the controller:
    // the controller reads the rings until their endpoints are destroyed.
    // (Not from the controller's own queue, whose replies it would wait for.)
    const bool commands = !controller.interface->GetQueue()->IsCurrent();
    for (auto& [port, device] : controller.devices) device->Teardown(commands);
    controller.interface->DetachHost();
  }
  {
    // The exclusive lock waits for events being delivered under the shared lock. Once the pointer
    // is null, later events are dropped. This comes after the teardowns, whose command replies
    // arrive through the same sink.
    std::unique_lock<std::shared_mutex> lock(sinkTarget_->lock);
    sinkTarget_->stack = nullptr;
  }
  loop_->Terminate(true);
}

void HostStack::OnPublished(const usbhost::ControllerInterface::Ptr& controller) {
  const uint64_t id = controller->Id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminated_) return;
    for (const Controller& known : controllers_) {
      if (known.interface->Id() == id) return;  // heard twice (replay and publication)
    }
    Controller entry;
    entry.interface = controller;
    entry.index = static_cast<int>(controllers_.size());
    controllers_.push_back(std::move(entry));
  }
  // The entry is listed before the host attaches, so the first events already find their
  // controller. The sink holds the shared target and not the stack, which lets it outlive the
  // stack.
  controller->AttachHost([target = sinkTarget_, id](const usbhost::Event& event) {
    std::shared_lock<std::shared_mutex> lock(target->lock);
    if (target->stack != nullptr) target->stack->OnEvent(id, event);
  });
  if (options_.bringUp) BringUp(id);
}

void HostStack::OnWithdrawn(uint64_t controllerId) {
  std::vector<HostDevice::Ptr> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const Controller& c) { return c.interface->Id() == controllerId; });
    if (it == controllers_.end()) return;
    for (auto& [port, device] : it->devices) devices.push_back(device);
    controllers_.erase(it);
    // Indexes follow the position in the list: when the first of three controllers leaves, 1 and 2
    // become 0 and 1. Ids don't change, so internal lookups go by id.
    for (size_t i = 0; i < controllers_.size(); ++i) controllers_[i].index = static_cast<int>(i);
  }
  for (const HostDevice::Ptr& device : devices) device->Teardown(false);
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

// Powers the controller on, starts it, then powers its ports, numbered from 1. Each command waits
// for its reply up to the bound, and `up` records that the sequence has run, not that each command
// succeeded.
void HostStack::BringUp(uint64_t controllerId) {
  usbhost::ControllerInterface::Ptr controller;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Controller* entry = Find(controllerId)) controller = entry->interface;
  }
  if (!controller) return;
  CommandOn(controller, MakeCommand(usbhost::kControllerPowerOn, 0), options_.bound);
  CommandOn(controller, MakeCommand(usbhost::kControllerStart, 0), options_.bound);
  for (uint8_t port = 1; port <= controller->PortCount(); ++port) {
    CommandOn(controller, MakeCommand(usbhost::kPortPowerOn, port), options_.bound);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (Controller* entry = Find(controllerId)) entry->up = true;
  changed_.notify_all();
}

// Call with mutex_ held. The pointer is good only until the lock is released, as the vector may
// then grow or shrink, so callers look the controller up again after unlocking.
HostStack::Controller* HostStack::Find(uint64_t controllerId) {
  for (Controller& controller : controllers_) {
    if (controller.interface->Id() == controllerId) return &controller;
  }
  return nullptr;
}

HostDevice::Ptr HostStack::DeviceAt(uint64_t controllerId, uint8_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  Controller* controller = Find(controllerId);
  if (controller == nullptr) return nullptr;
  for (auto& [port, device] : controller->devices) {
    if (device->Address() == address) return device;
  }
  return nullptr;
}

void HostStack::OnEvent(uint64_t controllerId, const usbhost::Event& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.eventLimit > 0) {
      // Keeps the newest events: with a limit of 3, the fourth pushes out the first. A limit of 0
      // records nothing.
      if (events_.size() >= options_.eventLimit) events_.pop_front();
      events_.push_back(Recorded{controllerId, event});
    }
    if (event.kind == usbhost::Event::kCommandReply || event.kind == usbhost::Event::kInterrupt) {
      for (auto& pending : pending_) {
        // A reply is matched by controller and by the whole command message. Of two identical
        // commands waiting, the one registered first takes the first reply, and the break leaves
        // the second for the next.
        if (pending->done || pending->controllerId != controllerId || !(pending->command == event.message)) continue;
        pending->done = true;
        pending->reply.answered = event.kind == usbhost::Event::kCommandReply;
        pending->reply.bounced = event.kind == usbhost::Event::kInterrupt;
        pending->reply.status = event.status;
        pending->reply.deviceAddress = event.deviceAddress;
        pending->reply.frame = event.frame;
        pending->reply.timestamp = event.timestamp;
        break;
      }
    }
    changed_.notify_all();
  }
  switch (event.kind) {
    case usbhost::Event::kTransferCompletion:
      if (HostDevice::Ptr device = DeviceAt(controllerId, event.deviceAddress)) device->OnTransferEvent(event);
      break;
    case usbhost::Event::kPortChange: {
      std::weak_ptr<HostStack> weak = weak_from_this();
      // Attaching and detaching wait for command replies that come in through OnEvent, so doing
      // them here would block the very delivery they wait for.
      loop_->Perform([weak, controllerId, event] {
        if (auto self = weak.lock()) self->OnPortChange(controllerId, event);
      });
      break;
    }
    default:
      break;
  }
}

void HostStack::OnPortChange(uint64_t controllerId, const usbhost::Event& event) {
  bool attach = false;
  bool detach = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Controller* controller = Find(controllerId);
    if (controller == nullptr) return;
    // Only a change of state counts; an unseen port starts as disconnected. Reports of connected,
    // connected, disconnected give one attach, nothing, then one detach.
    bool& connected = controller->connected[event.port];
    attach = !connected && event.connected;
    detach = connected && !event.connected;
    connected = event.connected;
  }
  if (detach) Detach(controllerId, event.port);
  if (attach && options_.enumerate) Attach(controllerId, event.port, event.speed);
}

void HostStack::Attach(uint64_t controllerId, uint8_t port, uint32_t speed) {
  HostDevice::Ptr device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Controller* controller = Find(controllerId);
    if (controller == nullptr || controller->devices.count(port) != 0) return;
    device = std::make_shared<HostDevice>(*this, controller->interface, controller->index, port, speed, options_.bound,
                                          options_.ringSlots);
    // Listed before enumeration so that DeviceAt can route the completions of its first transfers.
    // A device that fails to enumerate stays listed until it is detached, but Plug doesn't hand it
    // out.
    controller->devices[port] = device;
  }
  const bool configured = device->Enumerate();
  std::lock_guard<std::mutex> lock(mutex_);
  if (configured) {
    plugged_.push_back(device);
  }
  changed_.notify_all();
}

void HostStack::Detach(uint64_t controllerId, uint8_t port) {
  HostDevice::Ptr device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Controller* controller = Find(controllerId);
    if (controller == nullptr) return;
    auto it = controller->devices.find(port);
    if (it == controller->devices.end()) return;
    device = it->second;
  }
  // The device stays listed during its teardown, so completions still reach it. The controller may
  // be withdrawn meanwhile, hence the second Find.
  device->Teardown(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (Controller* controller = Find(controllerId)) controller->devices.erase(port);
  plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), device), plugged_.end());
  changed_.notify_all();
}

std::vector<usbhost::ControllerInterface::Ptr> HostStack::Controllers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<usbhost::ControllerInterface::Ptr> up;
  for (const Controller& controller : controllers_) {
    if (controller.up) up.push_back(controller.interface);
  }
  return up;
}

bool HostStack::WaitForControllers(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    return std::count_if(controllers_.begin(), controllers_.end(), [](const Controller& c) { return c.up; }) >=
           static_cast<long>(count);
  });
}

// Hands out each configured device once, in the order enumeration finished. Null means the bound
// ran out or the stack terminated; the device stays in its controller's list either way.
HostDevice::Ptr HostStack::Plug(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, bound, [&] { return !plugged_.empty() || terminated_; })) return nullptr;
  if (plugged_.empty()) return nullptr;
  HostDevice::Ptr device = plugged_.front();
  plugged_.pop_front();
  return device;
}

Result HostStack::Read(const HostDevice::Ptr& device, uint8_t endpoint, uint32_t length) {
  return device ? device->Read(endpoint, length) : Result();
}

Result HostStack::Write(const HostDevice::Ptr& device, uint8_t endpoint, std::span<const uint8_t> data) {
  return device ? device->Write(endpoint, data) : Result();
}

bool HostStack::Reset(const HostDevice::Ptr& device) {
  if (!device) return false;
  bool reset = false;
  // Runs on the loop, like attach and detach. The lambda may write to locals by reference because
  // the call returns only after it has run.
  loop_->PerformSync([&] { reset = device->Reset(); });
  return reset;
}

bool HostStack::Unplug(const HostDevice::Ptr& device) {
  if (!device) return false;
  bool found = false;
  const uint64_t controllerId = device->Controller()->Id();
  loop_->PerformSync([&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Controller* controller = Find(controllerId);
      if (controller == nullptr) return;
      auto it = controller->devices.find(device->Port());
      // Another device may have taken the port since; it is left alone and the call answers false.
      if (it == controller->devices.end() || it->second != device) return;
      found = true;
    }
    device->Teardown(true);
    std::lock_guard<std::mutex> lock(mutex_);
    // The port's `connected` flag is untouched, so a new attach needs a reported disconnect first.
    if (Controller* controller = Find(controllerId)) controller->devices.erase(device->Port());
    plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), device), plugged_.end());
    changed_.notify_all();
  });
  return found;
}

std::vector<HostDevice::Ptr> HostStack::Devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostDevice::Ptr> devices;
  for (const Controller& controller : controllers_) {
    for (const auto& [port, device] : controller.devices) devices.push_back(device);
  }
  return devices;
}

// Also true when there are no controllers. Devices that failed to enumerate count as present.
bool HostStack::WaitForNoDevices(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    return std::all_of(controllers_.begin(), controllers_.end(),
                       [](const Controller& c) { return c.devices.empty(); });
  });
}

// An index out of range sends nothing and gives a default Reply.
HostStack::Reply HostStack::Command(int controller, const usbhost::Message& command) {
  usbhost::ControllerInterface::Ptr target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controller >= 0 && static_cast<size_t>(controller) < controllers_.size()) {
      target = controllers_[controller].interface;
    }
  }
  return target ? CommandOn(target, command, options_.bound) : Reply();
}

HostStack::Reply HostStack::Command(const usbhost::ControllerInterface::Ptr& controller,
                                    const usbhost::Message& command) {
  return CommandOn(controller, command, options_.bound);
}

// Doesn't wait: true means the command was submitted, and its reply shows up only among the
// recorded events.
bool HostStack::Send(int controller, const usbhost::Message& command) {
  usbhost::ControllerInterface::Ptr target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controller >= 0 && static_cast<size_t>(controller) < controllers_.size()) {
      target = controllers_[controller].interface;
    }
  }
  return target && target->SubmitCommand(command);
}

bool HostStack::PowerPort(int controller, uint8_t port, bool on) {
  const Reply reply =
      Command(controller, MakeCommand(on ? usbhost::kPortPowerOn : usbhost::kPortPowerOff, port));
  // A bounced command or a timeout leaves `answered` unset and so counts as failure.
  return reply.answered && reply.status == usbhost::kCommandSuccess;
}

HostStack::Reply HostStack::CommandOn(const usbhost::ControllerInterface::Ptr& controller,
                                      const usbhost::Message& command, std::chrono::milliseconds bound) {
  auto pending = std::make_shared<PendingCommand>();
  pending->controllerId = controller->Id();
  pending->command = command;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered before submitting, since the reply can arrive before the wait begins; the wait
    // then ends at once on `done`.
    pending_.push_back(pending);
  }
  Reply reply;
  if (controller->SubmitCommand(command)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return pending->done; });
    reply = pending->reply;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed on every path, so a reply that comes after the bound no longer finds this command.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), pending), pending_.end());
  return reply;
}

std::vector<HostStack::Recorded> HostStack::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Recorded>(events_.begin(), events_.end());
}

void HostStack::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

// Events already recorded count too, so call ClearEvents first to wait for a new one. `match` runs
// with mutex_ held and must not call back into the stack.
bool HostStack::WaitForEvent(const std::function<bool(const Recorded&)>& match, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return std::any_of(events_.begin(), events_.end(), match); });
}

}  // namespace hoststack
