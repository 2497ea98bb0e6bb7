/*
 * Holds the process-wide pointer to the installed device operations behind one mutex; Get returns
 * a shared copy, so a bridge replaced by Install lives on until its last caller finishes.
 */
#include "daemon/usb/driver/DriverDevices.h"

#include <mutex>

namespace nexalis::USB {

namespace {

std::mutex& InstalledLock() {
  static std::mutex lock;
  return lock;
}

DriverDevices::Ptr& Installed() {
  static DriverDevices::Ptr devices;
  return devices;
}

}  // namespace

DriverDevices::Ptr DriverDevices::Get() {
  std::lock_guard<std::mutex> lock(InstalledLock());
  return Installed();
}

DriverDevices::Ptr DriverDevices::Install(Ptr devices) {
  std::lock_guard<std::mutex> lock(InstalledLock());
  Ptr previous = std::move(Installed());
  Installed() = std::move(devices);
  // Handing the old bridge back keeps its destructor from running under the lock.
  return previous;
}

}  // namespace nexalis::USB
