/*
 * Drives a local USB device through the IOKit device plug-in. Initialize seizes the device, wakes
 * it, reads its speed and starts the completion queue; that has to succeed before
 * SetConfiguration, which hands queue_ and speed_ to each interface proxy it makes. The interface
 * map is shared state under interfacesMutex_, emptied by DropInterfaces and read by
 * GetInterfaceByIndex. Requests go straight to the plug-in on the caller's thread and answer
 * kIOReturnNoDevice when there is none. The destructor asks for re-enumeration where the system
 * supports it, then closes the device.
 */
#include "daemon/usb/local/MacDeviceProxy.h"

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "daemon/usb/local/MacInterfaceProxy.h"
#include "daemon/usb/local/MacTools.h"
#include "daemon/usb/local/ProxyTiming.h"
#include "platform/usbdev/UsbDevices.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

// The platform re-enumerates a device it gets back from macOS 10.11 on.
bool ReenumeratesOnClose() {
  // The minor version matters only for major version 10: 10.10 gives false, while 10.11 and 11.0
  // give true.
  const int major = Platform::GetOSMajorVersion();
  return major > 10 || (major == 10 && Platform::GetOSMinorVersion() >= 11);
}

}  // namespace

MacDeviceProxy::MacDeviceProxy(usbdev::Entry service) : MacBaseProxy(std::move(service)) {
  NX_LOGGER(0);
  logger.Debug("created");
}

MacDeviceProxy::~MacDeviceProxy() {
  NX_LOGGER(0);
  // Asked for while the device is still open, so it has to come before Shutdown closes it.
  if (device_ && ReenumeratesOnClose()) device_->USBDeviceReEnumerate(0);
  // The derived part is already destroyed at this point, so a virtual call could not reach an
  // override either; the qualified name makes that plain.
  MacDeviceProxy::Shutdown();
  device_.reset();
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    interfaces_.clear();
  }
  logger.Debug("deleted");
}

bool MacDeviceProxy::Initialize() {
  NX_LOGGER(0);
  // A missing location id does not stop the opening: locationId_ is used here only in log
  // messages.
  if (!MacTools::GetNumberProperty(service_, usbdev::key::kLocationId, locationId_)) {
    logger.Error("Unable to get location id from io registry");
  }
  device_ = MacTools::CreateDeviceInterface(service_);
  if (!device_) {
    logger.Error("MacTools::CreateDriverInterface failed");
    return false;
  }

  // Another client may hold the device for a moment: wait a little between
  // attempts, and give up after the last.
  const ProxyTiming timing = ProxyTiming::Get();
  IOReturn result = device_->USBDeviceOpenSeize();
  // Only kIOReturnExclusiveAccess is tried again; any other result ends the loop at once. With
  // five attempts 200 ms apart, a device held for 700 ms is refused at 0, 200, 400 and 600 ms and
  // opens at 800 after four pauses. If the fifth attempt fails too, a fifth pause follows before
  // giving up.
  for (int attempt = 1; result == usbdev::kIOReturnExclusiveAccess; ++attempt) {
    ProxyTiming::Sleep(timing.openRetryDelay);
    if (attempt == ProxyTiming::kOpenAttempts) break;
    result = device_->USBDeviceOpenSeize();
  }
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("USBDeviceOpenSeize() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  // Set before the remaining steps, so that if one of them fails the destructor still closes the
  // device.
  open_ = true;
  if (!WakeAndReadSpeed(logger)) return false;
  usbdev::AsyncPort::Ptr port;
  result = device_->CreateDeviceAsyncPort(port);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("CreateDeviceAsyncPort() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  usbdev::DispatchQueue::Ptr queue = usbdev::DispatchQueue::Create(kQueueLabel);
  if (!queue) {
    logger.Error("Unable to create dispatch_queue");
    return false;
  }
  return StartupAsync(std::move(port), std::move(queue));
}

bool MacDeviceProxy::WakeAndReadSpeed(Core::Logging::Logger& logger) {
  uint32_t info = 0;
  IOReturn result = device_->GetUSBDeviceInformation(info);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetUSBDeviceInformation() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  if ((info & kDeviceInfoSuspended) != 0) {
    logger.Debug("Device is Suspended");
    result = device_->USBDeviceSuspend(false);
    // A failed wake-up is only a warning; the speed is read all the same, and that result decides
    // whether opening goes on.
    if (result != usbdev::kIOReturnSuccess) {
      logger.Warning("USBDeviceSuspend(false) failed: 0x%x", static_cast<unsigned>(result));
    }
    logger.Debug("Device woke up");
  }
  result = device_->GetDeviceSpeed(speed_);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetDeviceSpeed() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  return true;
}

void MacDeviceProxy::Shutdown() {
  // open_ limits the close to one call per opening, since the destructor runs Shutdown again after
  // an explicit one.
  if (open_ && device_) device_->USBDeviceClose();
  open_ = false;
  ShutdownAsync();
}

void MacDeviceProxy::DropInterfaces() {
  std::map<uint32_t, InterfaceProxy::Ptr> dropped;
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    // The swap empties the map under the lock, and the proxies are shut down after it is released,
    // so lookups do not wait for them. From the swap on, GetInterfaceByIndex finds nothing, though
    // earlier callers may still hold a proxy that is now shut down.
    dropped.swap(interfaces_);
  }
  for (auto& [index, proxy] : dropped) proxy->Shutdown();
}

void MacDeviceProxy::WaitForConfiguration(uint8_t value) {
  NX_LOGGER(0);
  logger.Debug("Waiting for device at 0x%x to set configuration to %d", static_cast<unsigned>(locationId_), value);
  // The result is logged and not returned, so SetConfiguration goes on to list the interfaces even
  // after a timeout.
  const IOReturn quiet = service_->WaitQuiet(ProxyTiming::Get().quietTimeout);
  if (quiet != usbdev::kIOReturnSuccess) {
    logger.Error("IOServiceWaitQuiet(0x%x) failed: 0x%x", static_cast<unsigned>(locationId_),
                 static_cast<unsigned>(quiet));
  } else {
    logger.Debug("Configuration of device at 0x%x changed to %d", static_cast<unsigned>(locationId_), value);
  }
}

IOReturn MacDeviceProxy::ReadDeviceInfo(Core::Logging::Logger& logger, uint32_t& info) {
  // device_ is empty when Initialize could not create the plug-in interface; the other operations
  // make the same check before using it.
  if (!device_) return usbdev::kIOReturnNoDevice;
  const IOReturn result = device_->GetUSBDeviceInformation(info);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetUSBDeviceInformation() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacDeviceProxy::AbortDefaultPipe(Core::Logging::Logger& logger) {
  if (!device_) return usbdev::kIOReturnNoDevice;
  const IOReturn result = device_->USBDeviceAbortPipeZero();
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("USBDeviceAbortPipeZero() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacDeviceProxy::ReadConfiguration(Core::Logging::Logger& logger, uint8_t& value) {
  if (!device_) {
    logger.Error("No device");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = device_->GetConfiguration(value);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetConfiguration() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacDeviceProxy::GetDeviceInfo(uint32_t& info) {
  NX_LOGGER(0);
  return ReadDeviceInfo(logger, info);
}

IOReturn MacDeviceProxy::Reset() {
  NX_LOGGER(0);
  if (!device_) return usbdev::kIOReturnNoDevice;
  const IOReturn result = device_->ResetDevice();
  if (result != usbdev::kIOReturnSuccess) logger.Error("ResetDevice() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

IOReturn MacDeviceProxy::AbortPipeZero() {
  NX_LOGGER(0);
  return AbortDefaultPipe(logger);
}

IOReturn MacDeviceProxy::GetConfiguration(uint8_t& value) {
  NX_LOGGER(0);
  return ReadConfiguration(logger, value);
}

IOReturn MacDeviceProxy::SetConfiguration(uint8_t value) {
  NX_LOGGER(0);
  // Done before anything can fail, so a refused configuration leaves no interface proxies, not the
  // old ones.
  DropInterfaces();
  if (!device_) return usbdev::kIOReturnNoDevice;
  IOReturn result = device_->SetConfiguration(value);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("SetConfiguration(%d) failed: 0x%x", value, static_cast<unsigned>(result));
    return result;
  }
  // The interfaces are listed only after this wait, because the platform publishes their services
  // anew when the configuration changes.
  WaitForConfiguration(value);
  usbdev::ServiceIterator::Ptr iterator;
  result = device_->CreateInterfaceIterator(iterator);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("CreateInterfaceIterator() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  std::map<uint32_t, InterfaceProxy::Ptr> made;
  uint32_t number = 0;
  // The number advances for interfaces that fail to open as well, so the others keep their places:
  // if the second of three fails, the map holds 0 and 2, and the call still succeeds.
  // Configuration 0 lists no interfaces and leaves the map empty.
  for (usbdev::Entry service = iterator->Next(); service; service = iterator->Next(), ++number) {
    auto proxy = std::make_shared<MacInterfaceProxy>(service, speed_);
    if (proxy->Initialize(queue_)) {
      made[number] = std::move(proxy);
    } else {
      logger.Error("Failed open USB interface #%d", static_cast<int>(number));
    }
  }
  // The map is built without the lock and put in place in one step, so a lookup sees either no
  // interfaces or the finished set.
  std::lock_guard<std::mutex> lock(interfacesMutex_);
  interfaces_ = std::move(made);
  return usbdev::kIOReturnSuccess;
}

IOReturn MacDeviceProxy::ControlRequestSync(const ControlRequestParams& params, uint32_t& transferred) {
  NX_LOGGER(0);
  // Cleared first so that the caller reads 0 bytes when there is no device.
  transferred = 0;
  if (!device_) return usbdev::kIOReturnNoDevice;
  auto request = SetupOf<usbdev::DeviceRequest>(params);
  request.pData = params.data;
  const IOReturn result = device_->DeviceRequest(request);
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
  transferred = request.wLenDone;
  return result;
}

IOReturn MacDeviceProxy::ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) {
  NX_LOGGER(0);
  if (!device_) return usbdev::kIOReturnNoDevice;
  auto request = SetupOf<usbdev::DeviceRequest>(params);
  request.pData = params.data;
  // On success the completion runs later on the device's queue, and the caller's data buffer,
  // passed on as a bare pointer, must stay valid until then. On any other result the record is
  // freed and the completion does not run, so the caller must handle the returned error itself.
  const IOReturn result = SubmitWithRecord(std::move(completion), [&](CompletionRecord* record) {
    return device_->DeviceRequestAsync(request, &MacBaseProxy::OnRequestComplete, record);
  });
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequestAsync() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

IOReturn MacDeviceProxy::GetFrameNumber(uint64_t& frame, uint64_t& time, bool microframe) {
  NX_LOGGER(0);
  if (!device_) return usbdev::kIOReturnNoDevice;
  const IOReturn result =
      microframe ? device_->GetBusMicroFrameNumber(frame, time) : device_->GetBusFrameNumber(frame, time);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error(microframe ? "GetBusMicroFrameNumber failed: 0x%x" : "GetBusFrameNumber failed: 0x%x",
                 static_cast<unsigned>(result));
  }
  return result;
}

InterfaceProxy::Ptr MacDeviceProxy::GetInterfaceByIndex(uint32_t index) {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(interfacesMutex_);
    // The index is the place in the platform's listing, not the interface number from the
    // descriptor. The caller gets a shared pointer, so the proxy outlives its removal from the
    // map.
    auto found = interfaces_.find(index);
    if (found != interfaces_.end()) return found->second;
  }
  logger.Error("Unknown index: %d", static_cast<int>(index));
  return nullptr;
}

}  // namespace nexalis::USB
