// The IOUSBHost device wrappers of the kernel-extension build: the same
// names and signatures, and nothing done. No framework object is made, no
// out-value written and no completion called; the answers are
// kIOReturnError, and 0 for the bus frame.
#include "daemon/usb/local/HostWrappers.h"

#include "platform/usbdev/IOReturn.h"

namespace nuvo {

namespace usbdev = nxplatform::usbdev;

IOReturn openDevice(const usbdev::Entry&, HostDevicePtr*, bool) { return usbdev::kIOReturnError; }

void closeDevice(HostDevicePtr&, bool) {}

void closeDevice(HostInterfacePtr&, bool) {}

IOReturn setConfiguration(usbdev::HostDevice*, uint8_t) { return usbdev::kIOReturnError; }

IOReturn getConfiguration(usbdev::HostDevice*, uint8_t*) { return usbdev::kIOReturnError; }

IOReturn resetDevice(usbdev::HostDevice*) { return usbdev::kIOReturnError; }

uint64_t getBusFrameNumber(usbdev::HostObject*, uint64_t*) { return 0; }

IOReturn doDeviceRequest(usbdev::HostObject*, DeviceRequestRecord*, RequestCompletion, void*) {
  return usbdev::kIOReturnError;
}

IOReturn claimInterface(const usbdev::Entry&, HostInterfacePtr*, HostPipeList*) { return usbdev::kIOReturnError; }

IOReturn setAlternateSetting(usbdev::HostInterface*, uint8_t, HostPipeList*) { return usbdev::kIOReturnError; }

IOReturn getInterfaceNumber(usbdev::HostInterface*, uint8_t*) { return usbdev::kIOReturnError; }

IOReturn abortPipe(usbdev::HostPipe*) { return usbdev::kIOReturnError; }

IOReturn clearPipeStall(usbdev::HostPipe*) { return usbdev::kIOReturnError; }

IOReturn getPipeProperties(usbdev::HostPipe*, uint8_t*, uint8_t*, uint8_t*, uint16_t*, uint8_t*) {
  return usbdev::kIOReturnError;
}

IOReturn doBulkIntTransfer(usbdev::HostPipe*, void*, uint32_t, RequestCompletion, void*) {
  return usbdev::kIOReturnError;
}

IOReturn doIsochTransfer(usbdev::HostPipe*, usbdev::HostIsochFrame*, uint32_t, uint64_t, void*, IsochCompletion,
                         void*) {
  return usbdev::kIOReturnError;
}

}  // namespace nuvo
