// The backend choice of the kernel-extension build (`tarvelond`): local
// devices always through the IOKit plug-ins, remote devices always through
// the kernel extensions.
#include "daemon/usb/local/MacTools.h"

namespace nexalis::USB {

namespace {

constexpr bool kIOUSBHostBackend = false;

}  // namespace

bool MacTools::UseIOUSBHostDevices() { return kIOUSBHostBackend; }

bool MacTools::UseIOUSBHostController() { return kIOUSBHostBackend; }

void MacTools::ForgetBackendChoice() {}

}  // namespace nexalis::USB
