// nexalis::USB::Driver: the daemon's bridge to the host side that presents
// remote devices on this computer, and its hold on local devices claimed for
// sharing.
//
// Two modes, fixed by the backend choice (MacTools::UseIOUSBHostController):
// - IOUSBHost mode: the bridge drives the user-space virtual host
//   controller (IOUSBHostController.h) and is its delegate;
// - kernel-extension mode: the bridge opens the proxy service of the kernel
//   extensions as a controller client and serves its request queue; it
//   attaches whenever the proxy is published and detaches when it goes (or
//   when the kernel asks it to let go).
// In both one Driver::Connection is the connection (DriverConnection.h).
//
// Who calls: the daemon starts and stops the bridge; the hubs of the device
// layer create and remove virtual devices and claim and release physical
// devices; the session asks IsAttached. All operations are process-wide and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/usb/driver/DriverDevices.h"

namespace nexalis::USB {

class Driver {
 public:
  class Connection;
  class Logger;

  // Called with 0 on success and 14 on failure.
  using Completion = DriverDevices::Completion;

  static constexpr int kStatusOk = 0;
  static constexpr int kStatusFailed = 14;
  // Root ports of each controller interface of the user-space controller.
  static constexpr int kControllerPorts = 15;
  // Wait after starting the user-space controller, so that the operating
  // system has powered its ports before the first attach.
  static constexpr int kControllerSettleMs = 1000;  // ms

  // Starts the bridge (the daemon's first service) and installs its device
  // operations for the hubs (DriverDevices); 0.
  static int Startup();
  // Stops the bridge, drops the connection and uninstalls the device operations.
  static void Shutdown();
  // Makes the connection and starts it; true when it started.
  static bool Attach();
  // Shuts every connection down and forgets it.
  static void Detach();
  // A connection exists.
  static bool IsAttached();
  // The connection (the first of the set), or none.
  static std::shared_ptr<Connection> GetConnection();

  // Presents remote device `deviceId` (the hub's connection id) with the
  // Linux usb_device_speed value `speed`. Attaches the bridge once when it
  // is detached. False without calling the completion when there is no
  // connection; otherwise the completion gets 0 or 14 and the result says
  // which.
  static bool CreateVirtualDevice(uint32_t deviceId, const int speed, Completion completion);
  // Takes the virtual device away again (no attach on demand).
  static bool RemoveVirtualDevice(uint32_t deviceId, Completion completion);
  // Local devices by location id in hexadecimal text ("14300000", also
  // after "USBPORT" as the hubs pass a device's id suffix). With the
  // IOUSBHost device backend every answer is true at once.
  static bool ClaimPhysicalDevice(const std::string& location);
  static bool ReleasePhysicalDevice(const std::string& location);
  static bool IsPhysicalDeviceClaimed(const std::string& location);
  // Unmounts the disks of the storage device at `location` (whole disk,
  // forced) and waits for the unmount at most kUnmountWaitMs.
  static void UnmountDiskIfStorageDevice(uint32_t location);
  static constexpr int kUnmountWaitMs = 10000;  // ms
  // Tests: the unmount's wait (default kUnmountWaitMs); returns the value it
  // replaces.
  static int SetUnmountWaitMs(int ms);

  // Tests: the wait after starting the user-space controller (default
  // kControllerSettleMs); returns the value it replaces.
  static int SetControllerSettleMs(int ms);
  static int ControllerSettleMs();
};

}  // namespace nexalis::USB
