/*
 * Models the ports of a root hub: which device sits in each, its address, and its power, enable,
 * suspend and change state. Port state is guarded by mutex_, and ports_ has one extra slot so that
 * a port number indexes it directly. Changes are made under that mutex and posted to the events_
 * queue, whose thread calls the watchers and tells the hub. The watcher map belongs to that
 * delivery side and is guarded by deliverMutex_ instead. Frame time moves only when the Advance
 * methods are called on the shared clock, after which devices handle the isochronous work that is
 * due.
 */
#include "testbed/usbsim/Bus.h"

#include <stdexcept>

#include "testbed/usbsim/Hub.h"

namespace usbsim {

// Lock order: a hub's device mutex, then the bus mutex, then a plugged
// device's mutex. The bus never calls into its hub while holding its mutex:
// hub wake-ups go through the notification thread.

Bus::Bus(Options options)
    : options_(std::move(options)),
      clock_(std::make_shared<FrameClock>(options_.clock, options_.firstFrame)),
      ports_(options_.ports + 1u),
      events_(std::make_unique<CompletionQueue>("usbsim:" + options_.name + ":events")) {}

Bus::Ptr Bus::Create(Options options) {
  if (options.ports < 1 || options.ports > kMaxPorts) throw std::invalid_argument("usbsim::Bus: 1 to 15 ports");
  Ptr bus(new Bus(std::move(options)));
  // Hub creation needs a shared pointer to the bus, which does not exist yet inside the
  // constructor.
  bus->hub_ = Hub::Create(bus, bus->options_.ports);
  // The hub sits at port 0, so its location has the bus number in the top byte and no port digit.
  bus->hub_->Attach(bus, bus->clock_, 0, static_cast<uint32_t>(bus->options_.busNumber) << 24, 1,
                    bus->options_.maxIsochLeadFrames);
  return bus;
}

Bus::Ptr Bus::Create() { return Create(Options()); }

Bus::~Bus() {
  std::vector<Device::Ptr> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Port& port : ports_) {
      if (port.device) devices.push_back(std::move(port.device));
    }
  }
  // The devices were moved out under the lock so that Detach runs without it.
  for (const Device::Ptr& device : devices) device->Detach();
  if (hub_) hub_->Detach();
  events_.reset();  // delivers what was posted, then joins
}

// The bus number fills bits 24 and up and the port bits 20 to 23: bus 0x14, port 3 gives
// 0x14300000. Four bits are enough for the limit of 15 ports.
uint32_t Bus::LocationId(uint8_t port) const {
  return static_cast<uint32_t>(options_.busNumber) << 24 | static_cast<uint32_t>(port & 0x0F) << 20;
}

// Compares whole values, so a location with any of the lower 20 bits set matches no port.
std::optional<uint8_t> Bus::FindPort(uint32_t locationId) const {
  for (uint8_t port = 1; port <= options_.ports; ++port) {
    if (LocationId(port) == locationId) return port;
  }
  return std::nullopt;
}

// Returns the lowest address no plugged device holds, or 0 when all are taken. A device on an
// unpowered port still counts, because it keeps its address for when power returns.
uint8_t Bus::AllocateAddressLocked() const {
  for (uint8_t address = kFirstDeviceAddress; address <= kMaxAddress; ++address) {
    bool used = false;
    for (const Port& port : ports_) used = used || (port.device && port.address == address);
    if (!used) return address;
  }
  return 0;
}

// Called with mutex_ held, so events are queued in the order the port changes happened. The
// watchers run later on the events thread without mutex_, which lets them call back into the bus.
// The task holds only a weak pointer, so a queued event does not keep the bus alive.
void Bus::PostEventLocked(const Event& event) {
  std::weak_ptr<Bus> weak = weak_from_this();
  events_->Post([weak, event] {
    std::shared_ptr<Bus> bus = weak.lock();
    if (!bus) return;
    std::lock_guard<std::mutex> deliver(bus->deliverMutex_);
    // A watcher may remove itself or another one while it runs: call each
    // one still registered, through a copy.
    std::vector<uint64_t> ids;
    for (const auto& [id, watcher] : bus->watchers_) ids.push_back(id);
    for (uint64_t id : ids) {
      auto found = bus->watchers_.find(id);
      if (found == bus->watchers_.end()) continue;
      Watcher watcher = found->second;
      watcher(event);
    }
  });
  // The hub's status-change endpoint learns of it on the same thread.
  std::weak_ptr<Hub> hub = hub_;
  events_->Post([hub] {
    if (auto locked = hub.lock()) locked->PortChanged();
  });
}

bool Bus::Plug(uint8_t port, const Device::Ptr& device) {
  if (!device || !ValidPort(port)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& slot = ports_[port];
  if (slot.device || device->IsAttached()) return false;
  // A device on an unpowered port is not attached, so the IsAttached check above misses it; this
  // scan stops it from being plugged into a second port.
  for (const Port& other : ports_) {
    if (other.device == device) return false;
  }
  const uint8_t address = AllocateAddressLocked();
  if (address == 0) return false;
  slot.device = device;
  slot.address = address;
  // On an unpowered port the device only takes the slot and an address. SetPortPowered attaches
  // and announces it later.
  slot.enabled = slot.powered;
  slot.suspended = false;
  slot.change |= kChangeConnection;
  if (slot.powered) {
    device->Attach(shared_from_this(), clock_, port, LocationId(port), address, options_.maxIsochLeadFrames);
    PostEventLocked(Event{EventKind::kAttached, port, LocationId(port), device});
  }
  return true;
}

Device::Ptr Bus::Unplug(uint8_t port) {
  if (!ValidPort(port)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& slot = ports_[port];
  Device::Ptr device = std::move(slot.device);
  if (!device) return nullptr;
  // Read before Detach clears it. A device on an unpowered port is not attached, so removing it
  // sends no detach event, though the connection change is still flagged.
  const bool wasAttached = device->IsAttached();
  device->Detach();
  slot.address = 0;
  slot.enabled = false;
  slot.suspended = false;
  slot.change |= kChangeConnection;
  if (wasAttached) PostEventLocked(Event{EventKind::kDetached, port, LocationId(port), device});
  return device;
}

// Plug allocates afresh, so the device can return with another address, for example a lower one
// freed since it was first plugged in.
bool Bus::Replug(uint8_t port) {
  Device::Ptr device = Unplug(port);
  return device && Plug(port, device);
}

bool Bus::PlugAt(uint32_t locationId, const Device::Ptr& device) {
  const std::optional<uint8_t> port = FindPort(locationId);
  return port && Plug(*port, device);
}

Device::Ptr Bus::UnplugAt(uint32_t locationId) {
  const std::optional<uint8_t> port = FindPort(locationId);
  return port ? Unplug(*port) : nullptr;
}

Device::Ptr Bus::GetDevice(uint8_t port) const {
  if (!ValidPort(port)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return ports_[port].device;
}

// Leaves out empty ports but includes devices whose port has no power.
std::map<uint8_t, Device::Ptr> Bus::GetDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint8_t, Device::Ptr> devices;
  for (uint8_t port = 1; port <= options_.ports; ++port) {
    if (ports_[port].device) devices[port] = ports_[port].device;
  }
  return devices;
}

void Bus::AdvanceFrames(uint64_t frames) { AdvanceMicroFrames(frames * FrameClock::kMicroFramesPerFrame); }

// The clock moves first so that devices see the new time when they look for due work. They are
// called from a snapshot with mutex_ released, and its shared pointers keep a device alive even if
// it is unplugged meanwhile.
void Bus::AdvanceMicroFrames(uint64_t microFrames) {
  clock_->AdvanceMicroFrames(microFrames);
  std::vector<Device::Ptr> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Port& port : ports_) {
      if (port.device) devices.push_back(port.device);
    }
  }
  for (const Device::Ptr& device : devices) device->ProcessIsochDue();
}

// The snapshot is taken and the registration queued under one hold of mutex_, so no port event can
// slip in between them. The id is returned before the watcher is in the map.
uint64_t Bus::Watch(Watcher watcher, bool replayAttached) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextWatcherId_++;
  std::vector<Event> replay;
  if (replayAttached) {
    for (uint8_t port = 1; port <= options_.ports; ++port) {
      const Device::Ptr& device = ports_[port].device;
      if (device && ports_[port].powered) replay.push_back(Event{EventKind::kAttached, port, LocationId(port), device});
    }
  }
  // Registered on the notification thread, behind every event posted so
  // far, so the watcher sees the snapshot and then exactly what follows it.
  std::weak_ptr<Bus> weak = weak_from_this();
  events_->Post([weak, id, watcher = std::move(watcher), replay = std::move(replay)] {
    std::shared_ptr<Bus> bus = weak.lock();
    if (!bus) return;
    std::lock_guard<std::mutex> deliver(bus->deliverMutex_);
    // Unwatch was called before this registration ran, so the watcher is never added.
    if (bus->unwatched_.erase(id) > 0) return;
    bus->watchers_[id] = watcher;
    for (const Event& event : replay) {
      if (bus->watchers_.count(id) == 0) break;  // it removed itself
      Watcher copy = watcher;
      copy(event);
    }
  });
  return id;
}

// An id missing from the map may belong to a registration still in the queue, so it is noted in
// unwatched_ for that task to find. From another thread, taking deliverMutex_ waits for a running
// delivery, so the watcher is not being called once this returns.
void Bus::Unwatch(uint64_t id) {
  // The events thread already holds deliverMutex_ during a delivery, and locking it again would
  // deadlock.
  if (events_->IsCurrent()) {
    // Inside a delivery, which holds deliverMutex_: the watcher map is ours.
    if (watchers_.erase(id) == 0) unwatched_.insert(id);
    return;
  }
  std::lock_guard<std::mutex> deliver(deliverMutex_);
  if (watchers_.erase(id) == 0) unwatched_.insert(id);
}

void Bus::DrainEvents() { events_->Drain(); }

// Without power a port reports no connection even if a device sits in it, and enabled and
// suspended follow from connected. An empty port reports full speed.
std::optional<Bus::PortStatus> Bus::GetPortStatus(uint8_t port) const {
  if (!ValidPort(port)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const Port& slot = ports_[port];
  PortStatus status;
  status.connected = slot.device != nullptr && slot.powered;
  status.enabled = status.connected && slot.enabled;
  status.suspended = status.connected && slot.suspended;
  status.powered = slot.powered;
  status.speed = slot.device ? slot.device->GetSpeed() : Speed::kFull;
  status.change = slot.change;
  return status;
}

bool Bus::ResetPort(uint8_t port) {
  if (!ValidPort(port)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& slot = ports_[port];
    if (!slot.device || !slot.powered) return false;
    slot.device->BusReset();
    slot.enabled = true;
    slot.suspended = false;
    slot.change |= kChangeReset;
  }
  // The device stays attached, so watchers get no event; only the hub is told that the port
  // changed.
  std::weak_ptr<Hub> hub = hub_;
  events_->Post([hub] {
    if (auto locked = hub.lock()) locked->PortChanged();
  });
  return true;
}

// A disabled port is refused, so suspended can only become true on an enabled one.
bool Bus::SetPortSuspended(uint8_t port, bool suspended) {
  if (!ValidPort(port)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& slot = ports_[port];
  if (!slot.device || !slot.enabled) return false;
  // Resuming flags a suspend change; suspending does not.
  if (slot.suspended && !suspended) slot.change |= kChangeSuspend;
  slot.suspended = suspended;
  slot.device->SetSuspended(suspended);
  return true;
}

bool Bus::SetPortEnabled(uint8_t port, bool enabled) {
  if (!ValidPort(port)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& slot = ports_[port];
  if (!slot.device) return false;
  // Only a reset enables a port; the host may disable one.
  if (enabled) return slot.enabled;
  // Disabling also ends a suspend, in the slot and in the device alike, so that the two agree.
  slot.enabled = false;
  slot.suspended = false;
  slot.device->SetSuspended(false);
  return true;
}

// Asking for the current state succeeds and flags no change. Losing power detaches the device but
// leaves it in its slot with its address, and the same address is used when power comes back.
bool Bus::SetPortPowered(uint8_t port, bool powered) {
  if (!ValidPort(port)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Port& slot = ports_[port];
  if (slot.powered == powered) return true;
  slot.powered = powered;
  if (!slot.device) return true;
  // The device loses power: it goes away and comes back as a new attachment.
  slot.change |= kChangeConnection;
  if (!powered) {
    slot.device->Detach();
    slot.enabled = false;
    slot.suspended = false;
    PostEventLocked(Event{EventKind::kDetached, port, LocationId(port), slot.device});
  } else {
    slot.device->Attach(shared_from_this(), clock_, port, LocationId(port), slot.address,
                        options_.maxIsochLeadFrames);
    slot.enabled = true;
    PostEventLocked(Event{EventKind::kAttached, port, LocationId(port), slot.device});
  }
  return true;
}

// Clears just the given bits: a change of 0x05 with bits 0x01 leaves 0x04. The cast is there
// because ~ widens its operand to int.
bool Bus::ClearPortChange(uint8_t port, uint16_t bits) {
  if (!ValidPort(port)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ports_[port].change &= static_cast<uint16_t>(~bits);
  return true;
}

}  // namespace usbsim
