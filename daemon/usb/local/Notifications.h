// nexalis::USB::Notifications: the watcher of the USB devices physically
// attached to this computer. It follows the registry's "IOUSBDevice"
// services (arrivals and terminations, one at a time on the queue
// "us.velmaric.nexalis.io"), leaves out hubs, devices of this system's own
// virtual host controllers and devices a VMware driver holds, keeps one
// MacDevice per location id for the life of the process, and tells its one
// subscriber the current list of devices, keyed by device id text, on the
// work loop "usb:notes": 500 ms after start and 1500 ms after the last
// change of a burst, once per burst.
//
// A device in use by a connection has an owner (its hub): when it shows up
// again the owner may take it back itself; when it goes away it stays listed
// until the owner has given it up.
//
// Arrivals and terminations come through two notifications, each handled
// in its own batch, so a device's plug and unplug may be handled out of
// order: the watcher decides from the entry's state. An arrival of an entry
// already terminated is passed over (its termination comes too), and a
// termination of an entry that is no longer the location's current one (a
// newer plug was handled first) changes nothing.
//
// Process-wide; the daemon starts it once and it lives as long as the
// process. Lock order: the platform lock, then the device map's; no lock is
// held while the subscriber runs, and only the platform lock while an owner
// is told a device came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/devid/BaseDevice.h"
#include "daemon/usb/local/MacDevice.h"
#include "platform/usbdev/Registry.h"

namespace nexalis::USB {

class Notifications {
 public:
  using Subscriber = std::function<void(const Devices& devices)>;

  static constexpr const char* kLoopName = "usb:notes";
  static constexpr const char* kQueueLabel = "us.velmaric.nexalis.io";

  // The waits before a notification; tests shorten them.
  struct Timing {
    std::chrono::milliseconds afterStart{500};
    std::chrono::milliseconds afterChange{1500};
  };

  // Reports the devices present, starts the loop, stores the subscriber
  // and (when there is one) schedules the first notification.
  static void Startup(Subscriber subscriber);
  // Reports every current "IOUSBDevice" service as an arrival (after a
  // device server ended, so a released device is listed anew).
  static void EnumerateDevices();
  // The platform part's reports.
  static void DeviceAppeared(const BaseDevice::Ptr& device);
  static void DeviceDisappeared(const std::string& suffix);

  // Tests: the waits (returns the ones replaced); the object kept for a
  // location; a wait until every arrival and termination reported so far
  // has been handled; a hold of the queue (what the registry reports
  // meanwhile waits, in the order the queue got it, until the release; no
  // Sync while held); the notifications pending on the loop, taken off it
  // (how many there were); and an end that forgets everything (the next
  // Startup begins afresh).
  static Timing SetTiming(Timing timing);
  static MacDevice::Ptr DeviceAt(uint32_t location);
  static void Sync();
  static void HoldQueue();
  static void ReleaseQueue();
  static uint64_t TakePendingNotifications();
  static void Reset();

 private:
  static void InitPlatform();
  static void DevicesUpdated(const nxplatform::usbdev::ServiceIterator::Ptr& iterator, bool arrived);
  static void Probe(const nxplatform::usbdev::Entry& service, uint32_t location);
  static bool IsVirtual(const nxplatform::usbdev::Entry& service, uint32_t location);
  static void ScheduleNotify(std::chrono::milliseconds delay);
};

}  // namespace nexalis::USB
