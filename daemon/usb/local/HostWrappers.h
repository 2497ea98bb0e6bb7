// The redirection library's wrappers over the IOUSBHost framework's objects
// for local devices, which the IOUSBHost device, hub and interface proxies
// use for everything they do through the framework.
//
// Conventions: each wrapper returns an IOReturn (0 success) unless said
// otherwise. A missing object is logged "<wrapper>: NULL device", "NULL
// interface" or "NULL pipe" and answered kIOReturnNoDevice (devices),
// kIOUSBInterfaceNotFound (interfaces) or kIOUSBEndpointNotFound (pipes); a
// missing out-pointer answers kIOReturnError. A framework call that fails is
// logged with its failure text, the error's description and failure reason,
// and the error's code is returned. Every line goes to the library's log at
// error level (3). Objects handed out belong to the caller, who gives them
// back with closeDevice or releaseObject.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usbdev/HostObjects.h"
#include "platform/usbdev/PlugIns.h"
#include "platform/usbdev/Registry.h"

namespace nuvo {

using IOReturn = int;
using HostDevicePtr = std::shared_ptr<nxplatform::usbdev::HostDevice>;
using HostInterfacePtr = std::shared_ptr<nxplatform::usbdev::HostInterface>;
using HostPipePtr = std::shared_ptr<nxplatform::usbdev::HostPipe>;
using HostPipeList = std::vector<HostPipePtr>;

// Registry children named after one of these daemons hold the device
// already: it is not captured a second time.
constexpr std::array<const char*, 3> kClaimingDaemonNames = {"nuvolinkd", "nexalisd", "tarvelond"};

// Completion of a device request or a bulk or interrupt transfer:
// (context, status, bytes transferred as the argument).
using RequestCompletion = nxplatform::usbdev::AsyncCallback;
// Completion of an isochronous transfer: (context, status).
using IsochCompletion = void (*)(void* context, IOReturn status);

// A device request: setup fields, the caller's buffer of wLength bytes, and
// the bytes the request moved.
struct DeviceRequestRecord {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  void* data = nullptr;
  uint32_t done = 0;
};

// Device level.
// Opens an IOUSBHostDevice on the service; with `capture` the system's
// drivers let go of it, unless one of this system's daemons holds it
// already (kIOReturnExclusiveAccess, "Device is already claimed").
IOReturn openDevice(const nxplatform::usbdev::Entry& service, HostDevicePtr* device, bool capture);
// Destroys a present object; with `release` also lets go of it.
void closeDevice(HostDevicePtr& device, bool release);
void closeDevice(HostInterfacePtr& iface, bool release);
template <typename Object>
void releaseObject(std::shared_ptr<Object>& object) {
  object.reset();
}
IOReturn setConfiguration(nxplatform::usbdev::HostDevice* device, uint8_t value);
// bConfigurationValue of the current configuration, 0 when there is none.
IOReturn getConfiguration(nxplatform::usbdev::HostDevice* device, uint8_t* value);
IOReturn resetDevice(nxplatform::usbdev::HostDevice* device);
// The current bus frame (0 without an object); the time goes to `time`.
uint64_t getBusFrameNumber(nxplatform::usbdev::HostObject* object, uint64_t* time);
// A control request through a device or interface object: synchronous
// without a completion (the record's done count receives the bytes moved),
// asynchronous with one (the completion runs once on the framework's queue;
// not at all when submission fails).
IOReturn doDeviceRequest(nxplatform::usbdev::HostObject* object, DeviceRequestRecord* request,
                         RequestCompletion completion, void* context);

// Interface level.
// Claims the interface and copies a pipe (or none, where that fails) for
// each endpoint of its current setting, in descriptor order.
IOReturn claimInterface(const nxplatform::usbdev::Entry& service, HostInterfacePtr* iface, HostPipeList* pipes);
// Selects the setting and copies its pipes as claimInterface does.
IOReturn setAlternateSetting(nxplatform::usbdev::HostInterface* iface, uint8_t setting, HostPipeList* pipes);
IOReturn getInterfaceNumber(nxplatform::usbdev::HostInterface* iface, uint8_t* number);
IOReturn abortPipe(nxplatform::usbdev::HostPipe* pipe);
IOReturn clearPipeStall(nxplatform::usbdev::HostPipe* pipe);
// Direction (0x80 in), number, type, max packet size and interval from the
// pipe's descriptor; any out-pointer may be missing.
IOReturn getPipeProperties(nxplatform::usbdev::HostPipe* pipe, uint8_t* direction, uint8_t* number, uint8_t* type,
                           uint16_t* maxPacketSize, uint8_t* interval);
IOReturn doBulkIntTransfer(nxplatform::usbdev::HostPipe* pipe, void* buffer, uint32_t length,
                           RequestCompletion completion, void* context);
// `count` frames from `firstFrame`; the caller's buffer gets, when the
// transfer succeeds, the bytes of each frame that moved, one frame after
// the other.
IOReturn doIsochTransfer(nxplatform::usbdev::HostPipe* pipe, nxplatform::usbdev::HostIsochFrame* frames,
                         uint32_t count, uint64_t firstFrame, void* buffer, IsochCompletion completion,
                         void* context);

}  // namespace nuvo
