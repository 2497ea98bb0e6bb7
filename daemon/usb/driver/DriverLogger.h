// nexalis::USB::Driver::Logger: copies the kernel extensions' log records
// into the daemon's log (channel 6). It needs the proxy service of the
// kernel extensions, which only the kernel-extension mode has; elsewhere
// Attach logs "no logger service" and nothing more happens.
#pragma once

#include "daemon/usb/driver/Driver.h"

namespace nexalis::USB {

class Driver::Logger {
 public:
  static constexpr int kLogChannel = 6;

  // Called on every attach of the bridge.
  static void Attach();
  // Called on every detach; undoes what Attach made.
  static void Detach();
  static bool IsAttached();
};

}  // namespace nexalis::USB
