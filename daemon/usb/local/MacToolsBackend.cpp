// The backend choice of the `tarvelond-IOUSBHost` build (and of every test
// program): the IOUSBHost backends from operating-system major version 12 on.
// The kernel-extension build links driver/empty/MacToolsBackend.cpp instead.
#include <atomic>

#include "common/platform/Platform.h"
#include "daemon/usb/local/MacTools.h"

namespace nexalis::USB {

namespace {

// -1 before the first question, then 1 (IOUSBHost) or 0.
std::atomic<int> backendChoice{-1};

bool IOUSBHostBackend() {
  int choice = backendChoice.load();
  if (choice < 0) {
    choice = Platform::GetOSMajorVersion() >= MacTools::kIOUSBHostMajorVersion ? 1 : 0;
    int expected = -1;
    // Two first questions at once agree: the first answer stays.
    if (!backendChoice.compare_exchange_strong(expected, choice)) choice = expected;
  }
  return choice == 1;
}

}  // namespace

bool MacTools::UseIOUSBHostDevices() { return IOUSBHostBackend(); }

bool MacTools::UseIOUSBHostController() { return IOUSBHostBackend(); }

void MacTools::ForgetBackendChoice() { backendChoice.store(-1); }

}  // namespace nexalis::USB
