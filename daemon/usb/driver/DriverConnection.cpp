// The driver bridge's connection: start-up, shutdown and the virtual and
// physical device operations.
#include "daemon/usb/driver/DriverConnection.h"

#include <chrono>
#include <thread>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "daemon/usb/local/MacTools.h"
#include "usb/nuvo/StatusMaps.h"

namespace nexalis::USB {

namespace {

// What a kernel call answers when the kernel extensions are not there.
constexpr unsigned kNotReady = 0xE00002D8;  // kIOReturnNotReady

// On these versions the kernel's queue notification may come without data
// ready, so the event handler only looks instead of waiting.
bool NoWaitVersion() {
  const int major = Platform::GetOSMajorVersion();
  const int minor = Platform::GetOSMinorVersion();
  const int patch = Platform::GetOSPatchVersion();
  return major == 10 && ((minor == 13 && patch == 6) || (minor == 14 && patch == 0));
}

void Settle() {
  const int ms = Driver::ControllerSettleMs();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

Driver::Connection::Ptr Driver::Connection::Create() { return Ptr(new Connection()); }

Driver::Connection::Connection()
    : userSpace_(MacTools::UseIOUSBHostController()), noWait_(NoWaitVersion()), controller_(this) {}

Driver::Connection::~Connection() = default;

bool Driver::Connection::Startup() {
  NX_LOGGER(0);
  if (userSpace_) {
    controllerStarted_ = controller_.Startup(kControllerPorts);
    Settle();
    return controllerStarted_;
  }
  // Kernel-extension mode: the proxy service "IOService:/IOResources/NuvolinkProxy"
  // is published by the kernel extensions, which this build does not have.
  logger.Error("Driver is not loaded");
  Shutdown();
  return false;
}

void Driver::Connection::Shutdown() {
  active_ = false;
  controller_.Shutdown();
  std::lock_guard<std::mutex> lock(devicesLock_);
  devices_.clear();
}

bool Driver::Connection::AttachDevice(uint32_t deviceId, const int speed) {
  NX_LOGGER(0);
  if (!userSpace_) {
    logger.Error("Attach device failed: 0x%x", kNotReady);
    return false;
  }
  if (!controller_.IsStarted()) {
    controller_.Startup(kControllerPorts);
    Settle();
  }
  {
    // Known before the attach, so the first transfer finds its generation.
    std::lock_guard<std::mutex> lock(devicesLock_);
    devices_[deviceId] = DeviceRecord{speed, ++nextGeneration_, true};
  }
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
  if (!userSpace_) {
    logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_DETACH): 0x%x", kNotReady);
    return false;
  }
  if (!controller_.DetachDevice(deviceId)) {
    logger.Error("Detach device failed: 0x%x", static_cast<unsigned>(nuvo::kIOReturnError));
    return false;
  }
  logger.Info("Detached virtual device #%d", static_cast<int>(deviceId));
  return true;
}

bool Driver::Connection::ClaimDevice(uint32_t location) {
  NX_LOGGER(0);
  (void)location;
  logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_SHARE): 0x%x", kNotReady);
  return false;
}

bool Driver::Connection::ReleaseDevice(uint32_t location) {
  NX_LOGGER(0);
  (void)location;
  logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_UNSHARE): 0x%x",
               kNotReady);
  return false;
}

uint32_t Driver::Connection::GetLocationIDByDevID(uint32_t deviceId) {
  NX_LOGGER(0);
  (void)deviceId;
  // The virtual devices' locations are published by the proxy service's
  // user client; there is no proxy service to iterate here.
  logger.Error("Unable to iterate children: 0x%x", static_cast<unsigned>(nuvo::kIOReturnBadArgument));
  return 0;
}

bool Driver::Connection::SendNUVHCIResponse(const void* response, const void* payload) {
  std::lock_guard<std::mutex> lock(responseLock_);
  (void)response;
  (void)payload;
  return false;  // no responses queue without the kernel extensions
}

void Driver::Connection::OnNUVHCIEventEntry(void* context) {
  NX_LOGGER(0);
  auto* connection = static_cast<Connection*>(context);
  if (connection == nullptr || !connection->active_) logger.Error("We're not active");
}

void Driver::Connection::OnNUVHCICancelEntry(void* context) {
  NX_LOGGER(0);
  auto* connection = static_cast<Connection*>(context);
  if (connection == nullptr || !connection->active_) {
    logger.Error("We're not active");
    return;
  }
  logger.Debug("%s", "");
}

uint64_t Driver::Connection::Generation(uint32_t deviceId) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto it = devices_.find(deviceId);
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
  return speed >= IOUSBHostController::kSpeedHigh ? kIsochPacketsHighSpeed : kIsochPacketsFullSpeed;
}

}  // namespace nexalis::USB
