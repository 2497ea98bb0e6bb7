/*
 * Links the daemon to the virtual USB controller and passes device requests on to it. Startup
 * either attaches at once or lets the proxy service's publication and termination drive Attach and
 * Detach; both change one mutex-guarded set of connections. Requests take a shared pointer from
 * that set and use it outside the lock, so a detach in between does not free the connection under
 * them. A storage device's disk is unmounted before the device is removed or claimed. Shutdown
 * stops the notifications first and drops the connections last.
 */
#include "daemon/usb/driver/Driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/diskarb/DiskArbitration.h"
#include "platform/iokit/IOKit.h"
#include "platform/usbdev/Dispatch.h"

namespace nexalis::USB {

namespace {

namespace iokit = nxplatform::iokit;
namespace diskarb = nxplatform::diskarb;
namespace usbdev = nxplatform::usbdev;

constexpr const char* kNotifyQueueLabel = "us.velmaric.nexalis.drv_notify";
constexpr const char* kDiskQueueLabel = "disk_arbitration";
constexpr const char* kLocationKey = "locationID";
constexpr const char* kOlderDeviceClass = "IOUSBDevice";
constexpr const char* kHostDeviceClass = "IOUSBHostDevice";
constexpr const char* kMediaClass = "IOMedia";
// Whole extends the unmount to every volume of the disk the medium belongs to, and Force carries
// it through even while files are open.
constexpr uint32_t kUnmountWholeForced = diskarb::kDADiskUnmountOptionWhole | diskarb::kDADiskUnmountOptionForce;

// The mutex guards the set alone. Connections are started and shut down outside it, so a slow one
// does not hold up GetConnection or IsAttached.
struct DriverState {
  std::mutex mutex;
  std::set<Driver::Connection::Ptr> connections;  // ordered by address; in practice one
};

// Kernel-extension mode: the notifications of the proxy service's
// publication and termination. Touched by Startup and Shutdown only.
struct Notifications {
  usbdev::DispatchQueue::Ptr queue;
  iokit::IONotificationPortRef port;
  iokit::io_iterator_t firstMatch;
  iokit::io_iterator_t terminated;
};

Notifications& Notes() {
  static Notifications* notes = new Notifications();
  return *notes;
}

// Empties an iterator, which arms its notification again.
void Drain(const iokit::io_iterator_t& iterator) {
  // The services themselves are not looked at; taking each one out is the whole purpose, since a
  // matching notification stays silent until its iterator has been emptied.
  while (iokit::IOIteratorNext(iterator)) {
  }
}

// Runs on the notification queue. Several services in one iterator still lead to a single attach.
void ProxyPublished(void*, iokit::io_iterator_t iterator) {
  Drain(iterator);
  Driver::Attach();
}

void ProxyTerminated(void*, iokit::io_iterator_t iterator) {
  Drain(iterator);
  Driver::Detach();
}

// What an unmount's callback signals. The callback names its wait by a
// number in a table the waiter leaves when it stops waiting, so a callback
// that comes late (or never) touches nothing freed and leaves nothing behind.
struct UnmountWait {
  // Guards `signalled` only. Neither side holds this mutex together with the table's mutex, so the
  // two have no lock order to respect.
  std::mutex mutex;
  std::condition_variable done;
  bool signalled = false;
};

// Unmounting: one session, made on first use and bound to the first
// "disk_arbitration" queue, and the waits of the unmounts under way. Lives
// to the end of the process: a late callback may come during exit.
struct DiskState {
  std::mutex mutex;
  diskarb::DASessionRef session;
  std::map<uintptr_t, std::shared_ptr<UnmountWait>> waits;
  // Grows with each unmount, so the number of a wait that was given up is not handed to a later
  // one, and a late callback cannot signal the wrong waiter.
  uintptr_t nextWait = 1;
};

DiskState& Disks() {
  static DiskState* disks = new DiskState();
  return *disks;
}

std::atomic<int> unmountWaitMs{Driver::kUnmountWaitMs};

void UnmountDone(diskarb::DADiskRef, diskarb::DADissenterRef, void* context) {
  std::shared_ptr<UnmountWait> wait;
  {
    DiskState& disks = Disks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    // The context is the wait's number cast to a pointer and must not be dereferenced. A missing
    // entry means the waiter has already given up. The shared pointer copied below keeps the wait
    // alive even if the waiter erases its entry right after the table lock is released.
    auto it = disks.waits.find(reinterpret_cast<uintptr_t>(context));
    if (it == disks.waits.end()) return;
    wait = it->second;
  }
  std::lock_guard<std::mutex> lock(wait->mutex);
  // Set under the wait's lock, so the waiter cannot test the flag, miss the change and then sleep
  // through the notification.
  wait->signalled = true;
  wait->done.notify_all();
}

// The registered service of `className` whose "locationID" is `location`.
iokit::io_object_t DeviceAt(const char* className, uint32_t location) {
  iokit::io_iterator_t services;
  if (iokit::IOServiceGetMatchingServices(iokit::IOServiceMatching(className), &services) != nxkernel::kIOReturnSuccess) {
    return nullptr;
  }
  while (iokit::io_object_t service = iokit::IOIteratorNext(services)) {
    nxkernel::OSPtr<nxkernel::OSObject> value = iokit::IORegistryEntryCreateCFProperty(service, kLocationKey);
    // A service without the property, or with one that is not a number, is passed over. The first
    // match ends the search; null stands both for no match and for a failed lookup.
    auto* number = nxkernel::OSDynamicCast<nxkernel::OSNumber>(value.get());
    if (number != nullptr && number->unsigned32BitValue() == location) return service;
  }
  return nullptr;
}

DriverState& State() {
  static DriverState* state = new DriverState();  // connections may be dropped during exit
  return *state;
}

std::atomic<int> controllerSettleMs{Driver::kControllerSettleMs};

// The hubs' view of the bridge: its static device operations.
class BridgeDevices : public DriverDevices {
 public:
  bool CreateVirtualDevice(uint32_t deviceId, int speed, Completion completion) override {
    return Driver::CreateVirtualDevice(deviceId, speed, std::move(completion));
  }
  bool RemoveVirtualDevice(uint32_t deviceId, Completion completion) override {
    return Driver::RemoveVirtualDevice(deviceId, std::move(completion));
  }
  bool ClaimPhysicalDevice(const std::string& location) override { return Driver::ClaimPhysicalDevice(location); }
  bool ReleasePhysicalDevice(const std::string& location) override {
    return Driver::ReleasePhysicalDevice(location);
  }
  bool IsPhysicalDeviceClaimed(const std::string& location) override {
    return Driver::IsPhysicalDeviceClaimed(location);
  }
};

constexpr const char* kLocationPrefix = "USBPORT";  // a device's id suffix

// A location id in hexadecimal text, after "USBPORT" or "0x" or alone.
bool ParseLocation(std::string text, uint32_t& location) {
  if (text.rfind(kLocationPrefix, 0) == 0) text.erase(0, std::char_traits<char>::length(kLocationPrefix));
  // strtoull would accept a sign and negate the value: "-FFFFFFFFFFFFFFFF" would come back as 1
  // and pass the range test below.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  // The whole text must be used up, so "3510zz" is refused, and so is "100000000", which needs 33
  // bits. Base 16 lets strtoull take a leading "0x" itself.
  if (end == text.c_str() || *end != '\0' || value > 0xFFFFFFFFull) return false;
  location = static_cast<uint32_t>(value);
  return true;
}

// The connection that claims or releases (`action`: "claiming",
// "releasing") the physical device at `location`, which it parses; none,
// logged on the caller's logger, for a bad location or without a connection.
std::shared_ptr<Driver::Connection> ConnectionForLocation(Core::Logging::Logger& logger, const std::string& location,
                                                          const char* action, uint32_t& parsed) {
  // The text is checked before the connection, so a bad location is reported as such even while
  // nothing is attached.
  if (!ParseLocation(location, parsed)) {
    logger.Error("Bad location '%s'", location.c_str());
    return nullptr;
  }
  std::shared_ptr<Driver::Connection> connection = Driver::GetConnection();
  if (!connection) logger.Error("Unable to get Driver connection for %s", action);
  return connection;
}

}  // namespace

// Returns 0 on every path, also when the notifications cannot be set up; IsAttached tells whether
// there is a connection. The early returns skip the attach, but CreateVirtualDevice tries one
// itself when it finds no connection.
int Driver::Startup() {
  NX_LOGGER(0);
  DriverDevices::Install(std::make_shared<BridgeDevices>());
  if (MacTools::UseIOUSBHostController()) {
    // No proxy service has to appear in this mode, so a single direct attach replaces the
    // notifications, and the queue and port stay null.
    Attach();
    return 0;
  }
  // The kernel extensions announce their proxy service through matching:
  // each publication attaches, its termination detaches.
  logger.Info("'nuvhci' driver will be used.");
  Notifications& notes = Notes();
  notes.queue = usbdev::DispatchQueue::Create(kNotifyQueueLabel);
  if (!notes.queue) {
    logger.Error("Dispatch queue for driver notification was not created");
    return 0;
  }
  notes.port = iokit::IONotificationPortCreate();
  if (!notes.port) {
    logger.Error("Notification port for driver was not created");
    return 0;
  }
  // Ties the callbacks to this one serial place of delivery, which is what lets Shutdown wait for
  // them by draining the queue.
  iokit::IONotificationPortSetDispatchQueue(notes.port, notes.queue);
  iokit::IOReturn result = iokit::IOServiceAddMatchingNotification(notes.port, iokit::kIOFirstMatchNotification,
                                                            iokit::IOServiceMatching(nuvolink::kProxyClassName), ProxyPublished,
                                                            nullptr, &notes.firstMatch);
  if (result != nxkernel::kIOReturnSuccess) {
    logger.Error("IOServiceAddMatchingNotification(kIOFirstMatchNotification) failed with 0x%x",
                 static_cast<unsigned>(result));
    return 0;
  }
  result = iokit::IOServiceAddMatchingNotification(notes.port, iokit::kIOTerminatedNotification,
                                                   iokit::IOServiceMatching(nuvolink::kProxyClassName), ProxyTerminated, nullptr,
                                                   &notes.terminated);
  if (result != nxkernel::kIOReturnSuccess) {
    logger.Error("IOServiceAddMatchingNotification(kIOTerminatedNotification) failed with 0x%x",
                 static_cast<unsigned>(result));
    return 0;
  }
  // Services that already exist are put into the iterators at registration without a callback.
  // Emptying both arms the notifications for later changes, and the explicit attach below covers a
  // proxy that was there before.
  Drain(notes.firstMatch);
  Drain(notes.terminated);
  Attach();
  return 0;
}

void Driver::Shutdown() {
  DriverDevices::Install(nullptr);
  Notifications& notes = Notes();
  // The port goes before the queue is drained, so that no new callback can be queued behind the
  // drain. In user-space controller mode both are null and only the final detach has work to do.
  if (notes.port) iokit::IONotificationPortDestroy(notes.port);
  notes.port = nullptr;
  notes.firstMatch = nullptr;
  notes.terminated = nullptr;
  // A callback already queued may still run: it finds the port gone only
  // after its own attach or detach, which the detach below undoes.
  if (notes.queue) notes.queue->Drain();
  notes.queue.reset();
  Detach();
}

bool Driver::Attach() {
  NX_LOGGER(0);
  logger.Debug("attaching to driver");
  Connection::Ptr connection = Connection::Create();
  Logger::Attach();
  // Startup runs before the connection enters the set, so GetConnection cannot hand out one that
  // is half started or has failed.
  if (!connection->Startup()) return false;
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.connections.insert(std::move(connection));
  return true;
}

void Driver::Detach() {
  std::set<Connection::Ptr> connections;
  {
    DriverState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Emptying the set in one step means new requests find no connection from here on, while the
    // shutdowns run without the lock. A second Detach finds an empty set and shuts nothing down
    // twice.
    connections.swap(state.connections);
  }
  for (const Connection::Ptr& connection : connections) connection->Shutdown();
  Logger::Detach();
}

bool Driver::IsAttached() {
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return !state.connections.empty();
}

std::shared_ptr<Driver::Connection> Driver::GetConnection() {
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Each caller gets its own shared pointer, or null when nothing is attached.
  return state.connections.empty() ? nullptr : *state.connections.begin();
}

// Tries one attach if there is no connection. Without a connection it returns false and does not
// call the completion; otherwise the completion runs before the return, on the caller's thread,
// with a status that agrees with the result.
bool Driver::CreateVirtualDevice(uint32_t deviceId, const int speed, Completion completion) {
  NX_LOGGER(0);
  Connection::Ptr connection = GetConnection();
  if (!connection) {
    Attach();
    connection = GetConnection();
  }
  if (!connection) {
    logger.Error("Unable to get Driver connection");
    return false;
  }
  const bool attached = connection->AttachDevice(deviceId, speed);
  if (completion) completion(attached ? kStatusOk : kStatusFailed);
  return attached;
}

bool Driver::RemoveVirtualDevice(uint32_t deviceId, Completion completion) {
  NX_LOGGER(0);
  Connection::Ptr connection = GetConnection();
  if (!connection) {
    logger.Error("Unable to get Driver connection for devid %#x", deviceId);
    return false;
  }
  // The location is asked for while the device is still attached, because the unmount needs it to
  // find the device in the registry. Zero means there is nothing to look up, and the detach goes
  // ahead regardless.
  const uint32_t location = connection->GetLocationIDByDevID(deviceId);
  if (location != 0) UnmountDiskIfStorageDevice(location);
  const bool detached = connection->DetachDevice(deviceId);
  if (completion) completion(detached ? kStatusOk : kStatusFailed);
  return detached;
}

bool Driver::ClaimPhysicalDevice(const std::string& location) {
  NX_LOGGER(0);
  // In this mode claims do not pass through the driver connection, so the answer is true without
  // the location being parsed.
  if (MacTools::UseIOUSBHostDevices()) return true;
  uint32_t parsed = 0;
  Connection::Ptr connection = ConnectionForLocation(logger, location, "claiming", parsed);
  if (!connection) return false;
  // Must come before the claim, so that the volume is not still mounted when its device is taken
  // over. It returns nothing: the claim is tried whether or not the unmount worked.
  UnmountDiskIfStorageDevice(parsed);
  return connection->ClaimDevice(parsed);
}

bool Driver::ReleasePhysicalDevice(const std::string& location) {
  NX_LOGGER(0);
  if (MacTools::UseIOUSBHostDevices()) return true;
  uint32_t parsed = 0;
  Connection::Ptr connection = ConnectionForLocation(logger, location, "releasing", parsed);
  if (!connection) return false;
  return connection->ReleaseDevice(parsed);
}

// Answers from the registry alone, so it needs no connection. An unreadable location or an absent
// device counts as not claimed.
bool Driver::IsPhysicalDeviceClaimed(const std::string& location) {
  if (MacTools::UseIOUSBHostDevices()) return true;
  uint32_t parsed = 0;
  if (!ParseLocation(location, parsed)) return false;
  // A claimed device is held by the stub driver of the kernel extensions.
  // The device is of the older family or, on newer systems, of the host
  // family (which the stub serves too).
  iokit::io_object_t device = DeviceAt(kOlderDeviceClass, parsed);
  if (!device) device = DeviceAt(kHostDeviceClass, parsed);
  if (!device) return false;
  iokit::io_iterator_t children;
  if (iokit::IORegistryEntryGetChildIterator(device, iokit::kIOServicePlane, &children) != nxkernel::kIOReturnSuccess) {
    return false;
  }
  // Only direct children are examined, and the name must match exactly.
  while (iokit::io_object_t child = iokit::IOIteratorNext(children)) {
    iokit::io_name_t name = {};
    if (iokit::IORegistryEntryGetName(child, name) == nxkernel::kIOReturnSuccess && strcmp(name, nuvolink::kStubRegistryName) == 0) {
      return true;
    }
  }
  return false;
}

// Blocks the caller until the unmount's callback arrives or the wait runs out. A device without
// media passes through without any unmount, and failures are only logged.
void Driver::UnmountDiskIfStorageDevice(uint32_t location) {
  NX_LOGGER(0);
  if (location == 0) {
    logger.Error("Bad arguments");
    return;
  }
  // The minor version matters only under major version 10: 10.10 gives the older class, while
  // 10.11 and 11.0 both give the host class.
  const bool hostFamily = Platform::GetOSMajorVersion() > 10 || Platform::GetOSMinorVersion() >= 11;
  const iokit::io_object_t device = DeviceAt(hostFamily ? kHostDeviceClass : kOlderDeviceClass, location);
  if (!device) {
    logger.Error("Unable to find IOService for device at 0x%x", location);
    return;
  }
  usbdev::DispatchQueue::Ptr queue = usbdev::DispatchQueue::Create(kDiskQueueLabel);
  if (!queue) logger.Error("Failed to create Dispatch Queue");
  DiskState& disks = Disks();
  diskarb::DASessionRef session;
  {
    std::lock_guard<std::mutex> lock(disks.mutex);
    if (!disks.session) {
      disks.session = diskarb::DASessionCreate();
      if (!disks.session) {
        logger.Error("Unable to create DiskArbitration session");
        return;
      }
      diskarb::DASessionSetDispatchQueue(disks.session, queue);
    }
    session = disks.session;
  }
  iokit::io_iterator_t below;
  // Recursive, because media objects sit several levels below the device, under its interfaces and
  // storage drivers.
  const iokit::IOReturn result = iokit::IORegistryEntryCreateIterator(device, iokit::kIOServicePlane,
                                                                      iokit::kIORegistryIterateRecursively, &below);
  if (result != nxkernel::kIOReturnSuccess) {
    logger.Error("Unable to iterate interfaces of device with locationID 0x%x: 0x%x", location,
                 static_cast<unsigned>(result));
    return;
  }
  while (iokit::io_object_t entry = iokit::IOIteratorNext(below)) {
    if (!iokit::IOObjectConformsTo(entry, kMediaClass)) continue;
    logger.Debug("Device with locationID 0x%x is storage device", location);
    const diskarb::DADiskRef disk = diskarb::DADiskCreateFromIOMedia(session, entry.get());
    if (!disk) {
      logger.Error("Unable to create DiskArbitration disk");
      break;
    }
    auto wait = std::make_shared<UnmountWait>();
    uintptr_t token = 0;
    {
      std::lock_guard<std::mutex> lock(disks.mutex);
      token = disks.nextWait++;
      // Entered before the unmount is requested, since the callback may run on the queue before
      // DADiskUnmount has even returned.
      disks.waits[token] = wait;
    }
    diskarb::DADiskUnmount(disk, kUnmountWholeForced, UnmountDone, reinterpret_cast<void*>(token));
    // Read once, so the warning below names the time really waited even if the setting changes
    // meanwhile.
    const int waitMs = unmountWaitMs.load();
    bool signalled = false;
    {
      std::unique_lock<std::mutex> lock(wait->mutex);
      // The table lock is not held here, because UnmountDone needs it to find the wait. The
      // predicate covers a callback that came before the wait began, as well as spurious wakeups.
      signalled = wait->done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return wait->signalled; });
    }
    {
      std::lock_guard<std::mutex> lock(disks.mutex);
      disks.waits.erase(token);
    }
    if (signalled) {
      logger.Debug("Device with locationID 0x%x was ejected", location);
    } else {
      logger.Warning("Device with locationID 0x%x was not ejected propertly within %d ms", location, waitMs);
    }
    // The first medium is enough, as the whole-disk option takes in the other volumes of its disk.
    break;
  }
}

// Returns the previous value, so a caller can put it back afterwards. An unmount already waiting
// keeps the time it started with.
int Driver::SetUnmountWaitMs(int ms) { return unmountWaitMs.exchange(ms); }

int Driver::SetControllerSettleMs(int ms) { return controllerSettleMs.exchange(ms); }

int Driver::ControllerSettleMs() { return controllerSettleMs.load(); }

}  // namespace nexalis::USB
