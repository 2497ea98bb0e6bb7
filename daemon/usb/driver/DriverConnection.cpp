// The driver bridge's connection: start-up, shutdown and the virtual and
// physical device operations.
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverKernelLink.h"

#include <chrono>
#include <thread>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "daemon/usb/local/MacTools.h"
#include "usb/nuvo/StatusMaps.h"

namespace nexalis::USB {

namespace {

// On these versions the kernel's queue notification may come without data
// ready, so the event handler only looks instead of waiting.
bool NoWaitVersion() {
  const int major = Platform::GetOSMajorVersion();
  const int minor = Platform::GetOSMinorVersion();
  const int patch = Platform::GetOSPatchVersion();
  // Exactly 10.13.6 and 10.14.0 match; 10.13.5 and 10.14.1 do not, and keep the waiting path.
  return major == 10 && ((minor == 13 && patch == 6) || (minor == 14 && patch == 0));
}

// A setting of zero or less skips the wait altogether.
void Settle() {
  const int ms = Driver::ControllerSettleMs();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The constructor is private, so make_shared cannot be used; the shared pointer must own the
// object from the start because the kernel handlers rely on weak_from_this.
Driver::Connection::Ptr Driver::Connection::Create() { return Ptr(new Connection()); }

Driver::Connection::Connection()
    : userSpace_(MacTools::UseIOUSBHostController()),
      noWait_(NoWaitVersion()),
      kernel_(std::make_unique<KernelLink>()),
      controller_(this) {}

Driver::Connection::~Connection() = default;

bool Driver::Connection::Startup() {
  NX_LOGGER(0);
  if (userSpace_) {
    controllerStarted_ = controller_.Startup(kControllerPorts);
    // Runs even when the controller failed to start; the saved result is returned afterwards.
    Settle();
    return controllerStarted_;
  }
  return StartupKernel();
}

// A failed StartupKernel also calls this, so it must cope with a link that is only partly set up.
void Driver::Connection::Shutdown() {
  active_ = false;
  if (!userSpace_) ShutdownKernel();
  controller_.Shutdown();
  std::lock_guard<std::mutex> lock(devicesLock_);
  // With the records gone, Current is false for these devices. nextGeneration_ is not reset, so a
  // later attach cannot repeat an old generation.
  devices_.clear();
}

bool Driver::Connection::AttachDevice(uint32_t deviceId, const int speed) {
  NX_LOGGER(0);
  if (!userSpace_) return AttachDeviceKernel(deviceId, speed);
  if (!controller_.IsStarted()) {
    controller_.Startup(kControllerPorts);
    Settle();
  }
  {
    // Known before the attach, so the first transfer finds its generation.
    std::lock_guard<std::mutex> lock(devicesLock_);
    // Replaces a record left from an earlier attach: if that one had generation 1, this one gets
    // 2, and Current then refuses a completion still carrying 1.
    devices_[deviceId] = DeviceRecord{speed, ++nextGeneration_, true};
  }
  // Called without devicesLock_, so other threads can look up generations and speeds while the
  // attach runs.
  const bool attached = controller_.AttachDevice(deviceId, speed);
  {
    std::lock_guard<std::mutex> lock(devicesLock_);
    if (attached) {
      devices_[deviceId].attaching = false;
    } else {
      devices_.erase(deviceId);
    }
  }
  if (!attached) {
    logger.Error("Attach device failed: 0x%x", static_cast<unsigned>(nuvo::kIOReturnError));
    return false;
  }
  logger.Info("Attached virtual device #%d", static_cast<int>(deviceId));
  return true;
}

bool Driver::Connection::DetachDevice(uint32_t deviceId) {
  NX_LOGGER(0);
  if (!userSpace_) return DetachDeviceKernel(deviceId);
  // This method leaves the record in devices_; a true result alone does not end the generation.
  if (!controller_.DetachDevice(deviceId)) {
    logger.Error("Detach device failed: 0x%x", static_cast<unsigned>(nuvo::kIOReturnError));
    return false;
  }
  logger.Info("Detached virtual device #%d", static_cast<int>(deviceId));
  return true;
}

uint64_t Driver::Connection::Generation(uint32_t deviceId) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto it = devices_.find(deviceId);
  // 0 can stand for an unknown device because the counter is incremented before use, so real
  // generations start at 1.
  return it == devices_.end() ? 0 : it->second.generation;
}

bool Driver::Connection::Current(uint32_t deviceId, uint64_t generation) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto it = devices_.find(deviceId);
  return it != devices_.end() && it->second.generation == generation;
}

uint32_t Driver::Connection::IsochPackets(uint32_t deviceId) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto it = devices_.find(deviceId);
  const int speed = it == devices_.end() ? 0 : it->second.speed;
  // An unknown device counts as speed 0 and gets one packet, like full speed (2); high speed (3)
  // and above get eight.
  return speed >= IOUSBHostController::kSpeedHigh ? kIsochPacketsHighSpeed : kIsochPacketsFullSpeed;
}

}  // namespace nexalis::USB
