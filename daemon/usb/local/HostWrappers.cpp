/*
 * Turns calls with raw buffers and status codes into operations on the IOUSBHost framework's
 * device, interface and pipe objects. An opened device is configured, its interfaces are claimed,
 * and claiming or switching a setting yields the pipes that the bulk, interrupt and isochronous
 * functions take. Transfers go through a framework data object: outgoing bytes are copied in
 * before submission, incoming bytes are copied out on completion, so a caller's receive buffer
 * must outlive the request. The functions keep no state between calls; it lives in the framework's
 * objects and in the lists and records callers pass in.
 */
#include "daemon/usb/local/HostWrappers.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "daemon/usb/local/MacTools.h"
#include "usb/nuvo/Log.h"

namespace nuvo {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
// The walk reads bytes 2 and 3 of an interface descriptor; one shorter than the standard nine
// bytes is not used to pick a setting.
constexpr size_t kInterfaceDescriptorBytes = 9;
constexpr size_t kEndpointAddressOffset = 2;  // bEndpointAddress in an endpoint descriptor
// Status of a frame that moved fewer bytes than requested; doIsochTransfer still delivers what
// such a frame carried.
constexpr IOReturn kUnderrun = usbdev::kIOReturnUnderrun;

void LogFailure(const char* tag, const char* what, const usbdev::HostError& error) {
  writeLog(kLogError, "%s: %s failed: %s (%s)", tag, what, error.description.c_str(), error.reason.c_str());
}

// An error object may carry code 0. Returning that would tell the caller the failed call
// succeeded, so it becomes kIOReturnError.
IOReturn CodeOf(const usbdev::HostError& error) {
  return error.code != usbdev::kIOReturnSuccess ? error.code : usbdev::kIOReturnError;
}

// Packs the setup fields with the first one in the lowest byte. Type 0x80, request 6, value
// 0x0100, index 0 and length 18 give 0x0012000001000680.
uint64_t PackSetup(const DeviceRequestRecord& request) {
  return static_cast<uint64_t>(request.bmRequestType) | static_cast<uint64_t>(request.bRequest) << 8 |
         static_cast<uint64_t>(request.wValue) << 16 | static_cast<uint64_t>(request.wIndex) << 32 |
         static_cast<uint64_t>(request.wLength) << 48;
}

// The endpoint addresses of the interface setting (number, alternate) in a
// configuration descriptor, in descriptor order. Descriptors that do not
// fit end the walk.
std::vector<uint8_t> EndpointsOf(const std::vector<uint8_t>& configuration, uint8_t number, uint8_t alternate) {
  std::vector<uint8_t> addresses;
  size_t total = configuration.size();
  // Bytes 2 and 3 hold the configuration's total length, low byte first: 0x20 0x00 means 32. The
  // smaller of that and the real size bounds the walk, so neither trailing bytes nor an overstated
  // length are read.
  if (total >= 4) total = std::min<size_t>(total, configuration[2] | configuration[3] << 8);
  bool inside = false;
  for (size_t at = 0; at + 2 <= total;) {
    const uint8_t length = configuration[at];
    // A length of 0 would keep the walk at the same place for ever, and a length of 1 would leave
    // no room for the type byte.
    if (length < 2 || at + length > total) break;
    const uint8_t type = configuration[at + 1];
    if (type == kDescriptorInterface && length >= kInterfaceDescriptorBytes) {
      // Every full interface descriptor sets or clears the flag, so an endpoint counts for the
      // nearest one before it. Descriptors of other types in between leave the flag alone.
      inside = configuration[at + 2] == number && configuration[at + 3] == alternate;
    } else if (type == kDescriptorEndpoint && inside && length > kEndpointAddressOffset) {
      addresses.push_back(configuration[at + kEndpointAddressOffset]);
    }
    at += length;
  }
  return addresses;
}

// Copies the pipes of the interface's current setting.
void CopyPipes(usbdev::HostInterface& iface, const char* tag, HostPipeList& pipes) {
  // Bytes 2 and 3 of this descriptor, the interface number and alternate setting, select which
  // endpoints of the configuration are looked up.
  const std::vector<uint8_t> descriptor = iface.InterfaceDescriptor();
  const std::optional<std::vector<uint8_t>> configuration = iface.ConfigurationDescriptor();
  // Without a usable interface descriptor or a configuration the list is left as it was, and
  // nothing is logged.
  if (descriptor.size() < kInterfaceDescriptorBytes || !configuration) return;
  for (uint8_t address : EndpointsOf(*configuration, descriptor[2], descriptor[3])) {
    usbdev::HostError error;
    HostPipePtr pipe = iface.CopyPipeWithAddress(address, &error);
    if (!pipe) {
      writeLog(kLogError, "%s: IOUSBHostInterface::copyPipeWithAddress(0x%02x) failed: %s (%s)", tag, address,
               error.description.c_str(), error.reason.c_str());
    }
    // A pipe that could not be copied is stored as null, so a position in the list still matches
    // the endpoint's position in the descriptor. Users of the list must expect null entries; the
    // pipe wrappers answer them with kIOUSBEndpointNotFound.
    pipes.push_back(std::move(pipe));
  }
}

}  // namespace

// --- Device level -----------------------------------------------------------

IOReturn openDevice(const usbdev::Entry& service, HostDevicePtr* device, bool capture) {
  static const char* kTag = "openDevice";
  if (device == nullptr) return usbdev::kIOReturnError;
  // Cleared before any check, so every later failure leaves the caller with a null pointer and not
  // with an earlier device.
  device->reset();
  if (!service) {
    writeLog(kLogError, "%s: NULL device", kTag);
    return usbdev::kIOReturnNoDevice;
  }
  if (capture) {
    // Only a capture looks at the registry children. A daemon name matches anywhere within a
    // child's name, so extra text before or after it makes no difference.
    std::set<std::string> children;
    nexalis::USB::MacTools::GetIORegistryEntryChildNames(service, children);
    for (const std::string& child : children) {
      for (const char* daemon : kClaimingDaemonNames) {
        if (child.find(daemon) != std::string::npos) {
          writeLog(kLogError, "%s: Device is already claimed", kTag);
          return usbdev::kIOReturnExclusiveAccess;
        }
      }
    }
  }
  usbdev::HostError error;
  *device = usbdev::HostDevice::Open(service, capture ? usbdev::HostDevice::kOptionCapture : 0, nullptr, &error,
                                     [] {});
  if (!*device) {
    LogFailure(kTag, "IOUSBHostDevice::initWithIOService", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

// Destroy acts on the object that all holders share, while the reset drops only this reference.
// Without release the caller's pointer stays set but refers to a destroyed object. A null pointer
// is ignored, so closing again after a release does nothing.
void closeDevice(HostDevicePtr& device, bool release) {
  if (!device) return;
  device->Destroy();
  if (release) device.reset();
}

// Works as for a device. Pipes copied from the interface sit in the caller's own list and are not
// dropped here.
void closeDevice(HostInterfacePtr& iface, bool release) {
  if (!iface) return;
  iface->Destroy();
  if (release) iface.reset();
}

// The value is the configuration's bConfigurationValue, the number getConfiguration reports, not
// an index into the device's configurations.
IOReturn setConfiguration(usbdev::HostDevice* device, uint8_t value) {
  static const char* kTag = "setConfiguration";
  if (device == nullptr) {
    writeLog(kLogError, "%s: NULL device", kTag);
    return usbdev::kIOReturnNoDevice;
  }
  usbdev::HostError error;
  if (!device->ConfigureWithValue(value, &error)) {
    LogFailure(kTag, "IOUSBHostDevice::configureWithValue", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

IOReturn getConfiguration(usbdev::HostDevice* device, uint8_t* value) {
  static const char* kTag = "getConfiguration";
  if (device == nullptr) {
    writeLog(kLogError, "%s: NULL device", kTag);
    return usbdev::kIOReturnNoDevice;
  }
  if (value == nullptr) return usbdev::kIOReturnError;
  // A missing descriptor, or one too short to reach byte 5, yields 0 with a success status, so
  // callers must take 0 as "not configured".
  const std::optional<std::vector<uint8_t>> descriptor = device->ConfigurationDescriptor();
  *value = descriptor && descriptor->size() > 5 ? (*descriptor)[5] : 0;  // bConfigurationValue
  return usbdev::kIOReturnSuccess;
}

IOReturn resetDevice(usbdev::HostDevice* device) {
  static const char* kTag = "resetDevice";
  if (device == nullptr) {
    writeLog(kLogError, "%s: NULL device", kTag);
    return usbdev::kIOReturnNoDevice;
  }
  usbdev::HostError error;
  if (!device->ResetWithError(&error)) {
    LogFailure(kTag, "IOUSBHostDevice::resetWithError", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

// Returns the frame itself and no status. Without an object the answer is 0 and the caller's time
// is left untouched.
uint64_t getBusFrameNumber(usbdev::HostObject* object, uint64_t* time) {
  if (object == nullptr) {
    writeLog(kLogError, "%s: NULL device", "getBusFrameNumber");
    return 0;
  }
  return object->FrameNumberWithTime(time);
}

// Bit 0x80 of bmRequestType decides which way data is copied. With a completion, the data buffer
// of an incoming request must stay valid until it runs, but the record may go once this call
// returns.
IOReturn doDeviceRequest(usbdev::HostObject* object, DeviceRequestRecord* request, RequestCompletion completion,
                         void* context) {
  static const char* kTag = "doDeviceRequest";
  if (object == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", kTag);
    return usbdev::kIOReturnNoDevice;
  }
  if (request == nullptr) return usbdev::kIOReturnError;
  const uint64_t setup = PackSetup(*request);
  const bool in = (request->bmRequestType & 0x80) != 0;
  std::shared_ptr<usbdev::IOData> data;
  usbdev::HostError error;
  // A request with wLength 0 has no data stage, so no data object is made and the null pointer is
  // passed on.
  if (request->wLength != 0) {
    data = object->IoDataWithCapacity(request->wLength, &error);
    if (!data) {
      LogFailure(kTag, "IOUSBHostDevice::ioDataWithCapacity", error);
      return usbdev::kIOReturnNoResources;
    }
    if (!in && request->data != nullptr) std::memcpy(data->Bytes(), request->data, request->wLength);
  }
  if (completion == nullptr) {
    uint32_t transferred = 0;
    if (!object->SendDeviceRequest(setup, data.get(), &transferred, usbdev::kDefaultControlCompletionTimeout,
                                   &error)) {
      LogFailure(kTag, "IOUSBHostDevice::sendDeviceRequest", error);
      return CodeOf(error);
    }
    // Limits the copy to the size of both buffers. With wLength 0 it also forces the count to 0,
    // which keeps the null data object from being read.
    transferred = std::min<uint32_t>(transferred, request->wLength);
    if (in && request->data != nullptr && transferred != 0) std::memcpy(request->data, data->Bytes(), transferred);
    // Written only on synchronous success; after a failure or an asynchronous submission the
    // record keeps its former count.
    request->done = transferred;
    return usbdev::kIOReturnSuccess;
  }
  // Copied out of the record because the handler may run after the caller's record is gone.
  void* buffer = request->data;
  const uint16_t length = request->wLength;
  // The handler holds a reference to the data object, which keeps the framework's buffer alive
  // until the bytes have been copied out.
  const bool queued = object->EnqueueDeviceRequest(
      setup, data, usbdev::kDefaultControlCompletionTimeout, &error,
      [data, buffer, length, in, completion, context](IOReturn status, uint32_t transferred) {
        transferred = std::min<uint32_t>(transferred, length);
        if (in && status == usbdev::kIOReturnSuccess && buffer != nullptr && transferred != 0) {
          std::memcpy(buffer, data->Bytes(), transferred);
        }
        // The count travels as the pointer's own value, not as an address: 18 bytes arrive as
        // (void*)18. The receiver must cast it back and never dereference it.
        completion(context, status, reinterpret_cast<void*>(static_cast<uintptr_t>(transferred)));
      });
  // The completion will not run for this request, so whatever the context points to remains the
  // caller's to free.
  if (!queued) {
    LogFailure(kTag, "IOUSBHostDevice::enqueueDeviceRequest", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

// --- Interface level --------------------------------------------------------

IOReturn claimInterface(const usbdev::Entry& service, HostInterfacePtr* iface, HostPipeList* pipes) {
  static const char* kTag = "claimInterface";
  if (iface == nullptr || pipes == nullptr) return usbdev::kIOReturnError;
  // Cleared first, so a failed claim leaves no earlier interface behind. The pipe list is not
  // cleared.
  iface->reset();
  if (!service) {
    writeLog(kLogError, "%s: NULL interface", kTag);
    return usbdev::kIOUSBInterfaceNotFound;
  }
  usbdev::HostError error;
  *iface = usbdev::HostInterface::Open(service, 1, nullptr, &error, nullptr);
  if (!*iface) {
    LogFailure(kTag, "IOUSBHostInterface::initWithIOService", error);
    return CodeOf(error);
  }
  // Pipes are added at the end of the list, and a pipe that fails to copy does not fail the claim.
  CopyPipes(**iface, kTag, *pipes);
  return usbdev::kIOReturnSuccess;
}

IOReturn setAlternateSetting(usbdev::HostInterface* iface, uint8_t setting, HostPipeList* pipes) {
  static const char* kTag = "setAlternateSetting";
  if (iface == nullptr) {
    writeLog(kLogError, "%s: NULL interface", kTag);
    return usbdev::kIOUSBInterfaceNotFound;
  }
  if (pipes == nullptr) return usbdev::kIOReturnError;
  usbdev::HostError error;
  if (!iface->SelectAlternateSetting(setting, &error)) {
    writeLog(kLogError, "%s: IOUSBHostInterface::selectAlternateSetting(%d) failed: %s (%s)", kTag, setting,
             error.description.c_str(), error.reason.c_str());
    return CodeOf(error);
  }
  // Must follow the selection: the lookup reads the alternate setting from the interface's current
  // descriptor and would otherwise collect the old setting's endpoints. Entries already in the
  // list stay in front of the new ones.
  CopyPipes(*iface, kTag, *pipes);
  return usbdev::kIOReturnSuccess;
}

IOReturn getInterfaceNumber(usbdev::HostInterface* iface, uint8_t* number) {
  if (iface == nullptr) {
    writeLog(kLogError, "%s: NULL interface", "getInterfaceNumber");
    return usbdev::kIOUSBInterfaceNotFound;
  }
  if (number == nullptr) return usbdev::kIOReturnError;
  const std::vector<uint8_t> descriptor = iface->InterfaceDescriptor();
  // A descriptor too short to trust is answered like a missing interface, and the caller's number
  // is not written.
  if (descriptor.size() < kInterfaceDescriptorBytes) return usbdev::kIOUSBInterfaceNotFound;
  *number = descriptor[2];  // bInterfaceNumber
  return usbdev::kIOReturnSuccess;
}

IOReturn abortPipe(usbdev::HostPipe* pipe) {
  static const char* kTag = "abortPipe";
  if (pipe == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", kTag);
    return usbdev::kIOUSBEndpointNotFound;
  }
  usbdev::HostError error;
  // The synchronous option asks the framework to finish the aborted transfers before it returns.
  if (!pipe->AbortWithOption(usbdev::HostPipe::kAbortSynchronous, &error)) {
    LogFailure(kTag, "IOUSBHostPipe::abortWithOption", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

IOReturn clearPipeStall(usbdev::HostPipe* pipe) {
  static const char* kTag = "clearPipeStall";
  if (pipe == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", kTag);
    return usbdev::kIOUSBEndpointNotFound;
  }
  usbdev::HostError error;
  if (!pipe->ClearStallWithError(&error)) {
    LogFailure(kTag, "IOUSBHostPipe::clearStallWithError", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

IOReturn getPipeProperties(usbdev::HostPipe* pipe, uint8_t* direction, uint8_t* number, uint8_t* type,
                           uint16_t* maxPacketSize, uint8_t* interval) {
  if (pipe == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", "getPipeProperties");
    return usbdev::kIOUSBEndpointNotFound;
  }
  const usbdev::EndpointDescriptor& descriptor = pipe->Descriptors();
  // The direction stays in its bit position: endpoint address 0x81 gives direction 0x80 and number
  // 1, address 0x02 gives 0 and 2.
  if (direction != nullptr) *direction = descriptor.bEndpointAddress & 0x80;
  if (number != nullptr) *number = descriptor.bEndpointAddress & 0x0F;
  // By the USB standard 0 is control, 1 isochronous, 2 bulk and 3 interrupt; the higher bits, used
  // by isochronous endpoints, are cut off.
  if (type != nullptr) *type = descriptor.bmAttributes & 3;
  // Passed on unmasked. On high-speed periodic endpoints bits 11 and 12 count extra transactions,
  // so 0x1400 means 1024 bytes, three times per microframe.
  if (maxPacketSize != nullptr) *maxPacketSize = descriptor.wMaxPacketSize;
  if (interval != nullptr) *interval = descriptor.bInterval;
  return usbdev::kIOReturnSuccess;
}

// Always asynchronous; a null completion only means that nobody is told the result. For an
// incoming pipe the buffer must stay valid until the transfer ends.
IOReturn doBulkIntTransfer(usbdev::HostPipe* pipe, void* buffer, uint32_t length, RequestCompletion completion,
                           void* context) {
  static const char* kTag = "doBulkIntTransfer";
  if (pipe == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", kTag);
    return usbdev::kIOUSBEndpointNotFound;
  }
  const bool in = (pipe->Descriptors().bEndpointAddress & 0x80) != 0;
  std::shared_ptr<usbdev::IOData> data;
  usbdev::HostError error;
  // A zero-length transfer is queued with no data object and does not need the interface.
  if (length != 0) {
    HostInterfacePtr iface = pipe->GetHostInterface();
    if (!iface) {
      writeLog(kLogError, "%s: NULL interface", kTag);
      return usbdev::kIOUSBInterfaceNotFound;
    }
    data = iface->IoDataWithCapacity(length, &error);
    if (!data) {
      LogFailure(kTag, "IOUSBHostInterface::ioDataWithCapacity", error);
      return usbdev::kIOReturnNoResources;
    }
    if (!in && buffer != nullptr) std::memcpy(data->Bytes(), buffer, length);
  }
  // A timeout of 0 means no limit in IOUSBHost, so a transfer on a quiet endpoint stays pending
  // until data, an error or an abort ends it.
  const bool queued = pipe->EnqueueIORequest(
      data, std::chrono::milliseconds(0), &error,
      [data, buffer, length, in, completion, context](IOReturn status, uint32_t transferred) {
        transferred = std::min(transferred, length);
        // Bytes received before a failure are not copied, though the completion still gets their
        // count along with the status.
        if (in && buffer != nullptr && status == usbdev::kIOReturnSuccess && transferred != 0) {
          std::memcpy(buffer, data->Bytes(), transferred);
        }
        if (completion != nullptr) {
          completion(context, status, reinterpret_cast<void*>(static_cast<uintptr_t>(transferred)));
        }
      });
  if (!queued) {
    LogFailure(kTag, "IOUSBHostPipe::enqueueIORequestWithData", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

// The handler reads the frame array through the caller's pointer, so both the array and the buffer
// must stay valid until the completion runs.
IOReturn doIsochTransfer(usbdev::HostPipe* pipe, usbdev::HostIsochFrame* frames, uint32_t count, uint64_t firstFrame,
                         void* buffer, IsochCompletion completion, void* context) {
  static const char* kTag = "doIsochTransfer";
  if (pipe == nullptr) {
    writeLog(kLogError, "%s: NULL pipe", kTag);
    return usbdev::kIOUSBEndpointNotFound;
  }
  if (frames == nullptr && count != 0) return usbdev::kIOReturnError;
  // Summed in 64 bits, since the 32-bit frame sizes could together exceed 32 bits.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += frames[i].requestCount;
  const bool out = (pipe->Descriptors().bEndpointAddress & 0x80) == 0;
  std::shared_ptr<usbdev::IOData> data;
  usbdev::HostError error;
  if (count != 0 && total != 0) {
    HostInterfacePtr iface = pipe->GetHostInterface();
    if (!iface) {
      writeLog(kLogError, "%s: NULL interface", kTag);
      return usbdev::kIOUSBInterfaceNotFound;
    }
    data = iface->IoDataWithCapacity(static_cast<size_t>(total), &error);
    if (!data) {
      LogFailure(kTag, "IOUSBHostInterface::ioDataWithCapacity", error);
      return usbdev::kIOReturnNoResources;
    }
    // Outgoing data lies packed by requested size: with requests of 100 bytes, frame 2 starts at
    // byte 200.
    if (out && buffer != nullptr) std::memcpy(data->Bytes(), buffer, static_cast<size_t>(total));
  }
  const bool queued = pipe->EnqueueIsochIORequest(
      data, frames, count, firstFrame, &error,
      [data, frames, count, buffer, total, completion, context](IOReturn status) {
        if (status == usbdev::kIOReturnSuccess && data && buffer != nullptr) {
          // The bytes that moved, frame after frame; each frame's bytes lie
          // in the framework's buffer at its requested offset.
          auto* destination = static_cast<uint8_t*>(buffer);
          // The source moves by requested size, the destination by bytes moved. Three frames of
          // 100 requested and 100, 40, 100 completed are read from 0, 100 and 200 and written to
          // 0, 100 and 140, 240 bytes in all.
          uint64_t source = 0;
          uint64_t written = 0;
          for (uint32_t i = 0; i < count; ++i) {
            const usbdev::HostIsochFrame& frame = frames[i];
            // A frame with any other status adds nothing to the caller's buffer, so a caller
            // locating frames must skip it when adding up complete counts.
            if (frame.status == usbdev::kIOReturnSuccess || frame.status == kUnderrun) {
              const uint32_t moved = std::min(frame.completeCount, frame.requestCount);
              if (moved != 0 && source + moved <= total) {
                std::memmove(destination + written, data->Bytes() + source, moved);
                written += moved;
              }
            }
            // Done for failed frames too, because they still occupy their requested range in the
            // framework's buffer.
            source += frame.requestCount;
          }
        }
        // No byte count is passed; the counts are in the frame array.
        if (completion != nullptr) completion(context, status);
      });
  if (!queued) {
    LogFailure(kTag, "IOUSBHostPipe::enqueueIORequestWithData", error);
    return CodeOf(error);
  }
  return usbdev::kIOReturnSuccess;
}

}  // namespace nuvo
