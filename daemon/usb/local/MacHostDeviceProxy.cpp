/*
 * Drives a captured USB device, and separately its parent hub, through the nuvo wrapper calls.
 * Initialize has to come first: it finds the device by location id, captures it, creates the
 * plug-in interface and sets open_, without which Shutdown does nothing. SetConfiguration then
 * replaces the interface proxies: it drops the old ones, switches the device and has
 * ClaimInterfaces publish a new map under interfacesMutex_. Control requests go to hostDevice_ and
 * answer kIOReturnNotOpen while it is empty. The hub proxy shares none of this state and keeps a
 * handle of its own.
 */
#include "daemon/usb/local/MacHostDeviceProxy.h"

#include "common/core/Logging.h"
#include "daemon/usb/local/MacHostInterfaceProxy.h"
#include "daemon/usb/local/MacTools.h"
#include "daemon/usb/local/ProxyTiming.h"
#include "platform/usbdev/UsbDevices.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr int kUnreadInterfaceNumber = 255;  // logged for an interface whose number was not read

}  // namespace

// --- MacHostDeviceProxy -----------------------------------------------------

MacHostDeviceProxy::MacHostDeviceProxy(usbdev::Entry service) : MacDeviceProxy(std::move(service)) {
  NX_LOGGER(0);
  logger.Debug("created");
}

MacHostDeviceProxy::~MacHostDeviceProxy() {
  NX_LOGGER(0);
  MacHostDeviceProxy::Shutdown();
  // Matters when Initialize stopped after the capture: open_ is then still false, Shutdown returns
  // at once, and hostDevice_ is let go here.
  nuvo::releaseObject(hostDevice_);
  device_.reset();  // the base then neither re-enumerates nor closes the device
  logger.Debug("deleted");
}

bool MacHostDeviceProxy::Initialize() {
  NX_LOGGER(0);
  // A failed read does not end Initialize by itself; the lookup below runs with location 0 and its
  // result decides.
  if (!MacTools::GetNumberProperty(service_, usbdev::key::kLocationId, locationId_)) {
    logger.Error("Unable to get location id from io registry");
    locationId_ = 0;
  }
  const usbdev::Entry hostService = MacTools::FindDeviceByLocation(locationId_, true);
  if (!hostService) {
    // Nothing to capture: no operation could reach the device.
    logger.Error("!!! !matching 0x%08x", static_cast<unsigned>(locationId_));
    return false;
  }
  const IOReturn opened = nuvo::openDevice(hostService, &hostDevice_, true);
  if (opened != usbdev::kIOReturnSuccess) {
    logger.Error("!!! failed to acquire device 0x%08x (0x%08x)", static_cast<unsigned>(locationId_),
                 static_cast<unsigned>(opened));
    return false;
  }
  device_ = MacTools::CreateDeviceInterface(service_);
  if (!device_) {
    logger.Error("MacTools::CreateDriverInterface failed");
    return false;
  }
  // Set before the wake-up, so that Shutdown still closes the captured device when
  // WakeAndReadSpeed answers false.
  open_ = true;
  return WakeAndReadSpeed(logger);
}

// Can be called repeatedly, and the destructor calls it again. The interface proxies go before the
// device they belong to is closed; emptying hostDevice_ makes later requests answer
// kIOReturnNotOpen.
void MacHostDeviceProxy::Shutdown() {
  if (!open_) return;
  DropInterfaces();
  nuvo::closeDevice(hostDevice_, false);
  hostDevice_.reset();
  open_ = false;
}

IOReturn MacHostDeviceProxy::GetDeviceInfo(uint32_t& info) {
  NX_LOGGER(0);
  return ReadDeviceInfo(logger, info);
}

// Only deconfigures the device: the interface proxies are dropped and GetConfiguration answers 0
// until a non-zero configuration is set again.
IOReturn MacHostDeviceProxy::Reset() { return SetConfiguration(0); }

IOReturn MacHostDeviceProxy::AbortPipeZero() {
  NX_LOGGER(0);
  return AbortDefaultPipe(logger);
}

IOReturn MacHostDeviceProxy::GetConfiguration(uint8_t& value) {
  NX_LOGGER(0);
  // Answers 0 without asking the device until this proxy has set a non-zero configuration itself,
  // whatever the device had before the capture.
  if (!configured_) {
    value = 0;
    return usbdev::kIOReturnSuccess;
  }
  if (hostDevice_) {
    const IOReturn result = nuvo::getConfiguration(hostDevice_.get(), &value);
    if (result != usbdev::kIOReturnSuccess) {
      logger.Error("nuvo::getConfiguration() failed: 0x%x", static_cast<unsigned>(result));
    }
    return result;
  }
  // Reached after Shutdown, which empties hostDevice_ but leaves configured_ as it was.
  return ReadConfiguration(logger, value);
}

IOReturn MacHostDeviceProxy::SetConfiguration(uint8_t value) {
  NX_LOGGER(0);
  if (!hostDevice_) return usbdev::kIOReturnNotOpen;
  // The proxies belong to the configuration being left, so they go first. If the switch then
  // fails, none are put back and the caller has to configure again.
  DropInterfaces();
  const IOReturn result = nuvo::setConfiguration(hostDevice_.get(), value);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("SetConfiguration(%d) failed: 0x%x", value, static_cast<unsigned>(result));
    return result;
  }
  WaitForConfiguration(value);
  // Configuration 0 has no interfaces to claim. After the reset there is one more try, whose
  // result is not looked at: if one of three interfaces still cannot be opened, the call succeeds
  // with two proxies in the map.
  if (value != 0 && ClaimInterfaces() == usbdev::kIOReturnExclusiveAccess) {
    // Someone else holds an interface: a reset makes it let go.
    DropInterfaces();
    nuvo::resetDevice(hostDevice_.get());
    ClaimInterfaces();
  }
  configured_ = value != 0;
  return usbdev::kIOReturnSuccess;
}

IOReturn MacHostDeviceProxy::ClaimInterfaces() {
  NX_LOGGER(0);
  usbdev::Matching matching;
  matching.className = usbdev::cls::kHostInterface;
  matching.properties[usbdev::key::kLocationId] = static_cast<int64_t>(locationId_);
  std::vector<usbdev::Entry> services;
  const ProxyTiming timing = ProxyTiming::Get();
  bool found = false;
  // Retries while the registry lookup fails, sleeping after each miss. If every attempt misses,
  // the answer is still success and interfaces_ stays as it was, which is empty because
  // SetConfiguration drops the proxies before each call.
  for (int attempt = 1; attempt <= ProxyTiming::kClaimAttempts; ++attempt) {
    if (usbdev::Registry::Get().GetMatchingServices(matching, services) == usbdev::kIOReturnSuccess) {
      found = true;
      break;
    }
    logger.Error("%s: !!! no interfaces for location 0x%08x", "ClaimInterfaces", static_cast<unsigned>(locationId_));
    ProxyTiming::Sleep(timing.claimRetryDelay);
  }
  if (!found) return usbdev::kIOReturnSuccess;

  IOReturn result = usbdev::kIOReturnSuccess;
  std::map<uint32_t, InterfaceProxy::Ptr> made;
  // One failing interface does not stop the others. Any failure, whatever its cause, is reported
  // as kIOReturnExclusiveAccess, which is what makes SetConfiguration reset the device and claim
  // again.
  for (const usbdev::Entry& service : services) {
    auto proxy = std::make_shared<MacHostInterfaceProxy>(service, speed_);
    uint8_t number = 0;
    if (!proxy->Initialize(queue_)) {
      logger.Error("Failed open USB interface #%d", kUnreadInterfaceNumber);
      result = usbdev::kIOReturnExclusiveAccess;
      continue;
    }
    if (proxy->GetInterfaceNumber(number) != usbdev::kIOReturnSuccess) {
      logger.Error("Failed open USB interface #%d", kUnreadInterfaceNumber);
      result = usbdev::kIOReturnExclusiveAccess;
      continue;
    }
    made[number] = std::move(proxy);  // a later one with the same number replaces the earlier
  }
  // The map is built in a local first, so the lock is held only for the swap and not while
  // interfaces are being opened.
  std::lock_guard<std::mutex> lock(interfacesMutex_);
  interfaces_ = std::move(made);
  return result;
}

IOReturn MacHostDeviceProxy::ControlRequestSync(const ControlRequestParams& params, uint32_t& transferred) {
  NX_LOGGER(0);
  transferred = 0;
  if (!hostDevice_) return usbdev::kIOReturnNotOpen;
  auto request = SetupOf<nuvo::DeviceRequestRecord>(params);
  request.data = params.data;
  // Null for both callback and record makes this the synchronous form, in contrast to
  // ControlRequestAsync.
  const IOReturn result = nuvo::doDeviceRequest(hostDevice_.get(), &request, nullptr, nullptr);
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
  // Copied on failure too, so the caller sees whatever count the request recorded before it
  // failed.
  transferred = request.done;
  return result;
}

IOReturn MacHostDeviceProxy::ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) {
  NX_LOGGER(0);
  // Returns before the completion is handed on, so it is not called in this case; the caller has
  // only the return value.
  if (!hostDevice_) return usbdev::kIOReturnNotOpen;
  auto request = SetupOf<nuvo::DeviceRequestRecord>(params);
  // Only the pointer is passed on, so the caller's buffer has to stay alive until the completion
  // has run.
  request.data = params.data;
  const IOReturn result = SubmitWithRecord(std::move(completion), [&](CompletionRecord* record) {
    return nuvo::doDeviceRequest(hostDevice_.get(), &request, &MacBaseProxy::OnRequestComplete, record);
  });
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequestAsync() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

IOReturn MacHostDeviceProxy::GetFrameNumber(uint64_t& frame, uint64_t& time, bool) {
  if (!hostDevice_) return usbdev::kIOReturnNotOpen;
  frame = nuvo::getBusFrameNumber(hostDevice_.get(), &time);  // whole frames, whatever the flag
  return usbdev::kIOReturnSuccess;
}

// --- MacHostHubProxy --------------------------------------------------------

MacHostHubProxy::MacHostHubProxy(usbdev::Entry service) : MacHubProxy(std::move(service)) {
  NX_LOGGER(0);
  logger.Debug("created");
}

MacHostHubProxy::~MacHostHubProxy() {
  NX_LOGGER(0);
  MacHostHubProxy::Shutdown();
  logger.Debug("deleted");
}

bool MacHostHubProxy::Initialize() {
  NX_LOGGER(0);
  const IOReturn result = nuvo::openDevice(service_, &hub_, false);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("!!! failed to acquire hub (0x%08x)", static_cast<unsigned>(result));
  }
  // True even when the open failed, so a true result does not mean that hub_ is usable.
  return true;
}

void MacHostHubProxy::Shutdown() { nuvo::closeDevice(hub_, true); }

IOReturn MacHostHubProxy::GetPortStatus(uint8_t port, PortStatus& status) {
  NX_LOGGER(0);
  // Cleared up front so that a failed request leaves 0 rather than an old status.
  status = 0;
  uint8_t bytes[kPortStatusBytes] = {};
  nuvo::DeviceRequestRecord request;
  request.bmRequestType = kGetStatusRequestType;
  request.bRequest = kGetStatus;
  request.wIndex = port;
  request.wLength = kPortStatusBytes;
  request.data = bytes;
  const IOReturn result = nuvo::doDeviceRequest(hub_.get(), &request, nullptr, nullptr);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  // Both words arrive low byte first, status and then change: bytes 03 01 10 00 give status 0x0103
  // and change 0x0010.
  status = MakePortStatus(static_cast<uint16_t>(bytes[0] | bytes[1] << 8), static_cast<uint16_t>(bytes[2] | bytes[3] << 8));
  return result;
}

// The request has no data stage, so length and data keep their defaults. Success means the hub
// accepted the request; the reset itself finishes later and shows in the port status.
IOReturn MacHostHubProxy::ResetPort(uint8_t port) {
  NX_LOGGER(0);
  nuvo::DeviceRequestRecord request;
  request.bmRequestType = kSetFeatureRequestType;
  request.bRequest = kSetFeature;
  request.wValue = kPortResetFeature;
  request.wIndex = port;
  const IOReturn result = nuvo::doDeviceRequest(hub_.get(), &request, nullptr, nullptr);
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

}  // namespace nexalis::USB
