/*
 * Turns registry reports of USB plugs and unplugs into a debounced list for one subscriber. Both
 * notifications, the scan at start and EnumerateDevices feed DevicesUpdated, which sends an
 * arrival to Probe and a termination to DeviceDisappeared. Those two change the map in Common, and
 * a change to it posts a delayed task on the work loop that copies the map and calls the
 * subscriber. PlatformPart holds the registry side under its own mutex, which is taken before
 * Common's when both are needed. Owners are called without Common's mutex, because their
 * completion takes it again.
 */
#include "daemon/usb/local/Notifications.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "daemon/usb/local/MacTools.h"
#include "platform/usbdev/UsbDevices.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr const char* kUserSpaceController = "AppleUSBUserHCI";  // this system's own virtual controller
constexpr const char* kVirtualRoot = "NuvolinkRoot";              // the kernel extension's controller
constexpr const char* kVirtualPci = "VPCI";
// The search is case-sensitive, so this matches a child such as "com_vmware_kext_UsbDevice" but
// not one spelled "VMware".
constexpr const char* kVmware = "vmware";

// The common part: the device map, the subscriber and the debounced
// notification.
struct Common {
  std::mutex mutex;
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create(Notifications::kLoopName);
  Notifications::Subscriber subscriber;
  // Keyed by port, unlike the subscriber's list, which is keyed by device id text.
  std::map<std::string, BaseDevice::Ptr> devices;  // by location suffix
  uint64_t pending = 0;                            // the notification task on the loop
  Notifications::Timing timing;
};

// A hold of the dispatch queue (tests): a task that waits until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

// The platform part: matching notifications and one MacDevice per location.
struct PlatformPart {
  // Recursive: an owner may run its detachment completion (which enumerates
  // the devices again) before DeviceWasDetached returns.
  std::recursive_mutex mutex;
  usbdev::DispatchQueue::Ptr queue;
  usbdev::NotificationPort::Ptr port;
  usbdev::ServiceIterator::Ptr arrivals;
  usbdev::ServiceIterator::Ptr terminations;
  // An unplug leaves the entry here, so a replug at the same location finds the same object; only
  // Reset empties the map.
  std::map<uint32_t, MacDevice::Ptr> devices;  // by location id
  // Set while the queue is held. The waiting task shares the gate, so the gate outlives its
  // removal from here.
  std::shared_ptr<Gate> hold;
};

// The object is not deleted, so a loop or queue task still running at process exit finds it
// intact.
Common& TheCommon() {
  static Common* common = new Common();  // lives to the end of the process
  return *common;
}

PlatformPart& ThePlatform() {
  static PlatformPart* platform = new PlatformPart();
  return *platform;
}

usbdev::Matching UsbDevices() {
  usbdev::Matching matching;
  matching.className = usbdev::cls::kDevice;
  return matching;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Cancels the pending notification and posts a new one (common mutex held).
void ScheduleNotifyLocked(Common& common, std::chrono::milliseconds delay) {
  // Replacing the task moves the deadline: with a 1500 ms delay, changes at 0, 1000 and 2000 ms
  // give one notification at 3500 ms.
  if (common.pending != 0) common.loop->Cancel(common.pending);
  common.pending = common.loop->PerformAfter(delay.count(), [] {
    Common& c = TheCommon();
    Notifications::Subscriber subscriber;
    Devices devices;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      // Cleared under the mutex before the map is copied: a change made after the copy posts a
      // task of its own instead of cancelling this one.
      c.pending = 0;
      if (!c.subscriber) return;
      subscriber = c.subscriber;
      // Two ports whose devices have the same id text yield one entry: emplace keeps the first in
      // suffix order.
      for (const auto& [suffix, device] : c.devices) devices.emplace(device->GetDevId(), device);
    }
    // Called on copies with the mutex released, so the subscriber may call back into the watcher.
    subscriber(devices);
  });
}

}  // namespace

void Notifications::Startup(Subscriber subscriber) {
  // Runs before the subscriber is stored. Devices already present post a notification with the
  // afterChange delay, which the call below replaces with the shorter afterStart one. If the setup
  // fails, Startup still goes on and the first list still goes out.
  InitPlatform();
  Common& common = TheCommon();
  common.loop->Launch(1);
  std::lock_guard<std::mutex> lock(common.mutex);
  common.subscriber = std::move(subscriber);
  if (common.subscriber) ScheduleNotifyLocked(common, common.timing.afterStart);
}

void Notifications::ScheduleNotify(std::chrono::milliseconds delay) {
  Common& common = TheCommon();
  std::lock_guard<std::mutex> lock(common.mutex);
  ScheduleNotifyLocked(common, delay);
}

void Notifications::InitPlatform() {
  NX_LOGGER(0);
  logger.Info("Detected %s mode.", "Legacy");
  PlatformPart& platform = ThePlatform();
  // Held to the end, so a callback the queue runs meanwhile waits in DevicesUpdated until both
  // iterators are stored and drained. The calls to DevicesUpdated below lock it again, which a
  // recursive mutex allows.
  std::lock_guard<std::recursive_mutex> lock(platform.mutex);
  platform.queue = usbdev::DispatchQueue::Create(kQueueLabel);
  if (!platform.queue) {
    logger.Error("Dispatch queue was not created");
    return;
  }
  platform.port = usbdev::NotificationPort::Create();
  if (!platform.port) {
    logger.Error("Notification port was not created");
    return;
  }
  platform.port->SetDispatchQueue(platform.queue);
  usbdev::Registry& registry = usbdev::Registry::Get();
  usbdev::IOReturn result = registry.AddFirstMatchNotification(
      platform.port, UsbDevices(), [](const usbdev::ServiceIterator::Ptr& it) { DevicesUpdated(it, true); },
      platform.arrivals);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("IOServiceAddMatchingNotification(kIOFirstMatchNotification) failed: 0x%x",
                 static_cast<unsigned>(result));
    return;
  }
  result = registry.AddTerminatedNotification(
      platform.port, UsbDevices(), [](const usbdev::ServiceIterator::Ptr& it) { DevicesUpdated(it, false); },
      platform.terminations);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("IOServiceAddMatchingNotification(kIOTerminatedNotification) failed: 0x%x",
                 static_cast<unsigned>(result));
    // Arrivals alone are not kept: with no terminations to follow, an unplugged device would stay
    // listed.
    platform.arrivals.reset();
    return;
  }
  // Reports what is present and arms both notifications.
  DevicesUpdated(platform.arrivals, true);
  DevicesUpdated(platform.terminations, false);
}

// Works on a fresh snapshot and leaves the two armed iterators alone. Devices already listed go
// through Probe again, so an owner may be told of an attachment, and a pending notification is
// pushed back.
void Notifications::EnumerateDevices() {
  std::vector<usbdev::Entry> services;
  if (usbdev::Registry::Get().GetMatchingServices(UsbDevices(), services) != usbdev::kIOReturnSuccess) return;
  DevicesUpdated(usbdev::ServiceIterator::Of(std::move(services)), true);
}

void Notifications::DevicesUpdated(const usbdev::ServiceIterator::Ptr& iterator, bool arrived) {
  NX_LOGGER(0);
  if (!iterator) return;
  std::lock_guard<std::recursive_mutex> lock(ThePlatform().mutex);
  // The iterator must be drained to its end, as IOKit reports further changes only after that;
  // hence entries are skipped with continue and the loop is not left early.
  for (usbdev::Entry service = iterator->Next(); service; service = iterator->Next()) {
    const std::string name = MacTools::DeviceNameFromIOObject(service);
    const uint32_t location = MacTools::DeviceLocationFromIOObject(service);
    // Location 0 stands for a missing "locationID"; entries without one would otherwise all share
    // a single key in the device map.
    if (name.empty() || location == 0) {
      logger.Error("Failed to get basic info of registry entry %d", static_cast<int>(service->Id()));
      continue;
    }
    // Tested before the direction is looked at, so a hub's termination is passed over as well as
    // its arrival.
    if (MacTools::DeviceIsKindOfClass(service, MacDevice::kClassHub)) continue;
    logger.Debug("%s 0x%x %s", arrived ? "+" : "-", static_cast<unsigned>(location), name.c_str());
    if (!arrived) {
      // The other notification's batch may have handled a newer plug at
      // the location first: then this entry is not the device's any more.
      auto known = ThePlatform().devices.find(location);
      // Say entry A at 0x37100000 is replaced by B and the arrivals run first: Probe has stored B
      // in the device, so A's late termination differs from it and B stays listed. A location
      // without an object goes on to DeviceDisappeared, which finds nothing to remove.
      if (known != ThePlatform().devices.end() && known->second->GetService() != service) {
        logger.Debug("Device @%08x: termination of a replaced entry ignored", static_cast<unsigned>(location));
        continue;
      }
      DeviceDisappeared(Device::MakeLocationSuffix(location));
      continue;
    }
    // If the termination was handled first, no later event would remove a device listed now.
    if (!service->IsActive()) {
      // Gone again before this batch ran; its termination is handled too.
      logger.Debug("Device @%08x: arrival of a terminated entry ignored", static_cast<unsigned>(location));
      continue;
    }
    Probe(service, location);
  }
}

void Notifications::Probe(const usbdev::Entry& service, uint32_t location) {
  NX_LOGGER(0);
  bool taken = true;
  if (IsVirtual(service, location)) {
    logger.Info("Device @%08x is virtual. Ignoring...", static_cast<unsigned>(location));
    taken = false;
  } else {
    std::set<std::string> children;
    MacTools::GetIORegistryEntryChildNames(service, children);
    for (const std::string& child : children) {
      if (Contains(child, kVmware)) {
        logger.Info("Device @%08x is claimed by VmWare. Ignoring...", static_cast<unsigned>(location));
        taken = false;
        break;
      }
    }
  }
  PlatformPart& platform = ThePlatform();
  MacDevice::Ptr device;
  auto found = platform.devices.find(location);
  // A known location keeps its object even when the new entry is to be ignored; a new object is
  // made only for a device that is taken.
  if (found != platform.devices.end()) {
    device = found->second;
  } else if (taken) {
    device = MacDevice::Create();
    platform.devices[location] = device;
  }
  if (!device) return;
  // Must come before the calls below: owners then see the current entry, and later terminations
  // are compared with it.
  device->SetService(service);
  if (taken) {
    DeviceAppeared(device);
  } else {
    // Its earlier entry's termination no longer matches the device: the
    // device leaves the list here.
    DeviceDisappeared(Device::MakeLocationSuffix(location));
  }
}

// Tries the device's own path, then its USB parent's path, then the PCI functions of the kernel
// extension. A lookup that fails counts as not virtual, so the device is treated as physical.
bool Notifications::IsVirtual(const usbdev::Entry& service, uint32_t location) {
  NX_LOGGER(0);
  if (Contains(MacTools::DevicePathFromIOObject(service), kUserSpaceController)) return true;
  usbdev::Entry parent;
  if (service->GetParent(usbdev::kUsbPlane, parent) != usbdev::kIOReturnSuccess || !parent) {
    logger.Error("Failed to get parent entry of device @%08x at IOUSB plane", static_cast<unsigned>(location));
    return false;
  }
  if (Contains(MacTools::DevicePathFromIOObject(parent), kUserSpaceController)) return true;

  // Behind the kernel extension's virtual controller: its PCI function has
  // a child at the location of the device's parent.
  usbdev::Matching matching;
  matching.className = usbdev::cls::kPciDevice;
  std::vector<usbdev::Entry> functions;
  if (usbdev::Registry::Get().GetMatchingServices(matching, functions) != usbdev::kIOReturnSuccess) return false;
  // Read at most once, and only when a matching PCI function turns up; the optional tells "not
  // read yet" from location 0.
  std::optional<uint32_t> parentLocation;
  for (const usbdev::Entry& function : functions) {
    std::string path;
    if (function->GetPath(usbdev::kServicePlane, path) != usbdev::kIOReturnSuccess) continue;
    if (!Contains(path, kVirtualRoot) || !Contains(path, kVirtualPci)) continue;
    if (!parentLocation) parentLocation = MacTools::DeviceLocationFromIOObject(parent);
    std::vector<usbdev::Entry> children;
    if (function->GetChildren(usbdev::kServicePlane, children) != usbdev::kIOReturnSuccess) continue;
    for (const usbdev::Entry& child : children) {
      if (MacTools::DeviceLocationFromIOObject(child) == *parentLocation) return true;
    }
  }
  return false;
}

void Notifications::DeviceAppeared(const BaseDevice::Ptr& device) {
  if (!device) return;
  Common& common = TheCommon();
  const std::string suffix = device->GetIdSuffix();
  BaseDevice::Ptr stored;
  {
    // Only the lookup is locked; the owner is called after the mutex is released.
    std::lock_guard<std::mutex> lock(common.mutex);
    auto found = common.devices.find(suffix);
    if (found != common.devices.end()) stored = found->second;
  }
  BaseDevice::Ptr kept = device;
  if (stored) {
    if (BaseDevice::Owner* owner = stored->GetOwner()) {
      // An object with an owner keeps its place in the list even when the owner does not handle
      // the return; the list is then announced again.
      kept = stored;
      bool handled = false;
      owner->DeviceWasAttached(handled);
      if (handled) return;  // the owner took it back: the list is unchanged
    }
  }
  std::lock_guard<std::mutex> lock(common.mutex);
  common.devices[suffix] = kept;
  ScheduleNotifyLocked(common, common.timing.afterChange);
}

void Notifications::DeviceDisappeared(const std::string& suffix) {
  Common& common = TheCommon();
  BaseDevice::Owner* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(common.mutex);
    auto found = common.devices.find(suffix);
    // A device that was never listed, such as an ignored one, ends here without a notification.
    if (found == common.devices.end() || found->second->GetIdSuffix() != suffix) return;
    owner = found->second->GetOwner();
    if (owner == nullptr) {
      common.devices.erase(found);
      ScheduleNotifyLocked(common, common.timing.afterChange);
      return;
    }
  }
  // Listed until its owner has given it up.
  owner->DeviceWasDetached([suffix] {
    // May run inside DeviceWasDetached or much later, so it captures the suffix rather than a map
    // iterator, which could have become invalid.
    Common& c = TheCommon();
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.devices.erase(suffix);
      // The list without it goes out even when no device is left to report.
      ScheduleNotifyLocked(c, c.timing.afterChange);
    }
    // Called after the common mutex is released, since it takes the platform lock, which comes
    // first in the lock order. It also brings back a device plugged in at this location while the
    // owner still held the old one.
    EnumerateDevices();
  });
}

Notifications::Timing Notifications::SetTiming(Timing timing) {
  Common& common = TheCommon();
  std::lock_guard<std::mutex> lock(common.mutex);
  Timing old = common.timing;
  // Applies from the next scheduling on; a notification already posted keeps its delay.
  common.timing = timing;
  return old;
}

MacDevice::Ptr Notifications::DeviceAt(uint32_t location) {
  PlatformPart& platform = ThePlatform();
  std::lock_guard<std::recursive_mutex> lock(platform.mutex);
  auto found = platform.devices.find(location);
  return found == platform.devices.end() ? nullptr : found->second;
}

void Notifications::Sync() {
  usbdev::DispatchQueue::Ptr queue;
  {
    std::lock_guard<std::recursive_mutex> lock(ThePlatform().mutex);
    queue = ThePlatform().queue;
  }
  // Drained without the platform lock, because the handlers being waited for need that lock.
  if (queue) queue->Drain();
}

void Notifications::HoldQueue() {
  PlatformPart& platform = ThePlatform();
  std::lock_guard<std::recursive_mutex> lock(platform.mutex);
  if (!platform.queue || platform.hold) return;
  auto gate = std::make_shared<Gate>();
  platform.hold = gate;
  platform.queue->Async([gate] {
    std::unique_lock<std::mutex> held(gate->mutex);
    // The predicate also covers a release that comes before this task starts: it then passes
    // without waiting.
    gate->opened.wait(held, [&] { return gate->open; });
  });
}

void Notifications::ReleaseQueue() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard<std::recursive_mutex> lock(ThePlatform().mutex);
    // Moving the gate out empties the field, so the next HoldQueue can make a new one.
    gate = std::move(ThePlatform().hold);
  }
  if (!gate) return;
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
}

uint64_t Notifications::TakePendingNotifications() {
  Common& common = TheCommon();
  std::lock_guard<std::mutex> lock(common.mutex);
  // The id is forgotten together with its task, so the next scheduling has nothing stale to
  // cancel.
  common.pending = 0;
  return common.loop->CancelAll();
}

void Notifications::Reset() {
  // Must come first: ending the queue runs what it holds, and a task at a closed gate would never
  // finish. The timing is not reset here.
  ReleaseQueue();
  PlatformPart& platform = ThePlatform();
  usbdev::DispatchQueue::Ptr queue;
  std::map<uint32_t, MacDevice::Ptr> devices;
  {
    std::lock_guard<std::recursive_mutex> lock(platform.mutex);
    platform.arrivals.reset();
    platform.terminations.reset();
    platform.port.reset();
    // Taken out so that the queue ends outside the lock, which its remaining tasks may need.
    queue = std::move(platform.queue);
    devices.swap(platform.devices);
  }
  queue.reset();  // runs what it holds (nothing reaches the gone iterators) and ends

  Common& common = TheCommon();
  Core::WorkLoop::Ptr loop;
  std::map<std::string, BaseDevice::Ptr> listed;
  Subscriber subscriber;
  {
    std::lock_guard<std::mutex> lock(common.mutex);
    loop = common.loop;
    // The new loop is not launched here; the next Startup does that.
    common.loop = Core::WorkLoop::Create(kLoopName);
    common.pending = 0;
    listed.swap(common.devices);
    subscriber.swap(common.subscriber);
  }
  // Ended without the common mutex, as a notification task still running may be waiting for it;
  // with the subscriber gone, such a task returns without a report.
  loop->Terminate(true);
}

}  // namespace nexalis::USB
