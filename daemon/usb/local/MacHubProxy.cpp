/*
 * Sends control requests for single ports to the hub through device_, the plug-in interface that
 * Initialize creates. Until Initialize has succeeded, both requests answer kIOReturnNoDevice.
 */
#include "daemon/usb/local/MacHubProxy.h"

#include <cstring>

#include "common/core/Logging.h"
#include "daemon/usb/local/MacTools.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

MacHubProxy::MacHubProxy(usbdev::Entry service) : MacBaseProxy(std::move(service)) {
  NX_LOGGER(0);
  logger.Debug("created");
}

MacHubProxy::~MacHubProxy() {
  NX_LOGGER(0);
  device_.reset();
  logger.Debug("deleted");
}

bool MacHubProxy::Initialize() {
  NX_LOGGER(0);
  device_ = MacTools::CreateDeviceInterface(service_);
  if (!device_) {
    logger.Error("MacTools::CreateDriverInterface failed");
    return false;
  }
  return true;
}

// Nothing to close, as the hub was never opened; device_ is kept until the destructor.
void MacHubProxy::Shutdown() {}

// status is zeroed first, so a failed request never leaves an old value behind.
IOReturn MacHubProxy::GetPortStatus(uint8_t port, PortStatus& status) {
  NX_LOGGER(0);
  status = 0;
  if (!device_) return usbdev::kIOReturnNoDevice;
  uint8_t bytes[kPortStatusBytes] = {};
  usbdev::DeviceRequest request;
  request.bmRequestType = kGetStatusRequestType;
  request.bRequest = kGetStatus;
  request.wValue = 0;
  request.wIndex = port;
  request.wLength = kPortStatusBytes;
  request.pData = bytes;
  const IOReturn result = device_->DeviceRequest(request);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  // Both words arrive low byte first: bytes 03 01 10 00 give status 0x0103 and change 0x0010.
  status = MakePortStatus(static_cast<uint16_t>(bytes[0] | bytes[1] << 8), static_cast<uint16_t>(bytes[2] | bytes[3] << 8));
  return result;
}

// Success means the hub accepted the request. The reset itself finishes later and shows up in the
// port status.
IOReturn MacHubProxy::ResetPort(uint8_t port) {
  NX_LOGGER(0);
  if (!device_) return usbdev::kIOReturnNoDevice;
  usbdev::DeviceRequest request;
  request.bmRequestType = kSetFeatureRequestType;
  request.bRequest = kSetFeature;
  request.wValue = kPortResetFeature;
  request.wIndex = port;
  request.wLength = 0;
  request.pData = nullptr;
  const IOReturn result = device_->DeviceRequest(request);
  if (result != usbdev::kIOReturnSuccess) logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

}  // namespace nexalis::USB
