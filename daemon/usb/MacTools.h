// nexalis::USB::MacTools: helpers of the whole USB device layer. This file
// holds the backend choice: whether local devices are reached through the
// IOUSBHost framework and remote devices presented through the user-space
// virtual host controller (operating-system major version 12 or more), or
// through the IOKit plug-ins and the kernel extensions.
//
// Both tests share one answer, read from the operating-system version on
// first use and kept for the life of the process.
#pragma once

namespace nexalis::USB {

class MacTools {
 public:
  // The first major version served by the IOUSBHost backends.
  static constexpr int kIOUSBHostMajorVersion = 12;

  // Local devices through IOUSBHostDevice, IOUSBHostInterface and IOUSBHostPipe.
  static bool UseIOUSBHostDevices();
  // Remote devices through the user-space virtual host controller.
  static bool UseIOUSBHostController();

  // Tests: the next question reads the operating-system version again (a test
  // that sets the version through the facts override forgets the answer
  // before and after).
  static void ForgetBackendChoice();
};

}  // namespace nexalis::USB
