/*
 * Gives clients the plug-in style of USB access: a registry entry yields a plug-in, the plug-in
 * yields a device or interface object, and that object turns calls into transfers on the simulated
 * device's link. Methods begin with Usable, which tests that the device is there and, where asked,
 * that this object is open. Simulator results go through Code to become the platform's numbers.
 * Asynchronous calls need the object's port to have been created first, and their callbacks are
 * delivered through it. Device and interface objects made from the same device share one
 * UsbDeviceState, which records who holds what and keeps the interface entries up to date.
 */
#include "platform/usbdev/PlugIns.h"

#include <cstdio>

#include "common/core/PathCounters.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"

namespace nxplatform::usbdev {

namespace {

// Simulator statuses in these classes leave through here, in the IOKit form of the codes, so a new
// status needs its mapping in ToIOReturn and not in the methods.
IOReturn Code(usbsim::Status status) { return usbsim::ToIOReturn(status, usbsim::ProxyForm::kIOKit); }

// Copies just the eight setup bytes' worth of fields. The data pointer and wLenDone stay with the
// request and are handled by the callers.
usbsim::Setup SetupOf(const DeviceRequest& request) {
  usbsim::Setup setup;
  setup.bmRequestType = request.bmRequestType;
  setup.bRequest = request.bRequest;
  setup.wValue = request.wValue;
  setup.wIndex = request.wIndex;
  setup.wLength = request.wLength;
  return setup;
}

// The type byte used by the callers is 0x00 for the device, 0x01 for an interface and 0x02 for an
// endpoint: standard requests without a data stage, which is why they pass a null buffer and
// length 0.
usbsim::Setup StandardSetup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  usbsim::Setup setup;
  setup.bmRequestType = type;
  setup.bRequest = request;
  setup.wValue = value;
  setup.wIndex = index;
  setup.wLength = length;
  return setup;
}

// The type has to be tested as well as the number, because class and vendor requests may reuse the
// same bRequest values for something unrelated. Callers run SyncInterfaces when this holds.
bool ChangesInterfaces(const usbsim::Setup& setup) {
  return setup.Type() == usbsim::kRequestTypeStandard &&
         (setup.bRequest == usbsim::kReqSetConfiguration || setup.bRequest == usbsim::kReqSetInterface);
}

// Anything that is not a hex digit gives -1, the terminating zero included; Parse relies on that
// to stop at the end of the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads sixteen bytes as pairs of hex digits in text order, skipping dashes between pairs. Null,
// short or malformed text gives a default Uuid instead of a partial one. Text after the sixteenth
// byte is not looked at.
Uuid Uuid::Parse(const char* text) {
  Uuid uuid;
  size_t byte = 0;
  for (const char* p = text; p != nullptr && *p != '\0' && byte < 16;) {
    if (*p == '-') {
      ++p;
      continue;
    }
    const int high = HexDigit(p[0]);
    // With an odd number of digits p[1] is the terminator, so low becomes -1 and the parse ends
    // before p += 2 could step past the end of the string.
    const int low = high < 0 ? -1 : HexDigit(p[1]);
    if (low < 0) return Uuid{};
    // For the text "9D", high is 9 and low is 13, so the byte is 9 << 4 | 13 = 0x9D.
    uuid.bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  return byte == 16 ? uuid : Uuid{};
}

// The two type ids pick the kind of plug-in in CreateForService; DeviceInterfaceId and
// InterfaceInterfaceId pick the object in QueryInterface. Clients compare and pass these exact
// values, so a changed digit makes the lookup fail with an unsupported or no-interface result.
Uuid DeviceUserClientTypeId() { return Uuid::Parse("9DC7B780-9EC0-11D4-A54F-000A27052861"); }
Uuid DeviceInterfaceId() { return Uuid::Parse("01A2D0E9-42F6-4A87-8B8B-77057C8CE0CE"); }
Uuid InterfaceUserClientTypeId() { return Uuid::Parse("2D9786C6-9EF3-11D4-AD51-000A27052861"); }
Uuid InterfaceInterfaceId() { return Uuid::Parse("BCEAADDC-884D-4F27-8340-36D69FAB90F6"); }
Uuid PlugInInterfaceId() { return Uuid::Parse("C244E858-109C-11D4-91D4-0050E4C6426F"); }

// --- PlugIn -----------------------------------------------------------------

IOReturn PlugIn::CreateForService(const Entry& service, const Uuid& pluginType, const Uuid& interfaceType,
                                  Ptr& plugIn, int32_t& score) {
  // Both outputs are cleared before any check, so a failed call leaves no plug-in from an earlier
  // one. The score stays 0 on success too.
  plugIn.reset();
  score = 0;
  if (!service || !(interfaceType == PlugInInterfaceId())) return kIOReturnBadArgument;
  // A fault set on the entry makes this step fail on demand, before the entry's USB node is
  // examined.
  if ((service->GetFaults() & RegistryEntry::kFaultPlugIn) != 0) return kIOReturnUnsupported;
  const std::shared_ptr<UsbNode> node = UsbNodeOf(service);
  if (!node) return kIOReturnUnsupported;
  const bool wantDevice = pluginType == DeviceUserClientTypeId();
  const bool wantInterface = pluginType == InterfaceUserClientTypeId();
  // A negative interfaceNumber marks a device node. An entry for interface 0 asked for with the
  // device type is therefore refused, as is a device entry asked for with the interface type, or
  // any other type id.
  if ((wantDevice && node->interfaceNumber >= 0) || (wantInterface && node->interfaceNumber < 0) ||
      (!wantDevice && !wantInterface)) {
    return kIOReturnUnsupported;
  }
  // Comes after the type check, so a wrong type on a detached device still reports
  // kIOReturnUnsupported rather than kIOReturnNoDevice.
  if (!node->device->Link().IsValid() || !service->IsActive()) return kIOReturnNoDevice;
  plugIn = Ptr(new PlugIn(service, wantDevice));
  return kIOReturnSuccess;
}

// Each successful call builds a new object with its own open state and port: opening one result
// does not open another obtained from the same plug-in. The id must suit the plug-in's kind, or
// the answer is kNoInterface with out left empty.
IOReturn PlugIn::QueryInterface(const Uuid& interfaceId, std::shared_ptr<PlugInInterface>& out) {
  out.reset();
  if ((service_->GetFaults() & RegistryEntry::kFaultQueryInterface) != 0) return kNoInterface;
  if (device_ && interfaceId == DeviceInterfaceId()) {
    out = std::make_shared<UsbDeviceInterface>(service_);
  } else if (!device_ && interfaceId == InterfaceInterfaceId()) {
    out = std::make_shared<UsbInterfaceInterface>(service_);
  } else {
    return kNoInterface;
  }
  return kIOReturnSuccess;
}

// --- UsbDeviceInterface -----------------------------------------------------

UsbDeviceInterface::UsbDeviceInterface(Entry service)
    : service_(std::move(service)), state_([&]() -> std::shared_ptr<UsbDeviceState> {
        // Reads the member, as the parameter has already been moved from; service_ must therefore
        // be declared before state_ in the class. Without a USB node state_ is null, which Usable
        // reports as kIOReturnNoDevice.
        std::shared_ptr<UsbNode> node = UsbNodeOf(service_);
        return node ? node->device : nullptr;
      }()) {}

// The flag is copied and the lock dropped before closing, because USBDeviceClose takes the same
// non-recursive mutex and would deadlock.
UsbDeviceInterface::~UsbDeviceInterface() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open_;
  }
  if (open) USBDeviceClose();
}

// Checks the link first, so a device that is gone reports kIOReturnNoDevice even when it was not
// opened. It locks mutex_ itself, so callers must not hold it. The answer is a snapshot: the
// device can be closed or detached right after it returns.
IOReturn UsbDeviceInterface::Usable(bool needOpen) const {
  if (!state_ || !state_->Link().IsValid()) return kIOReturnNoDevice;
  std::lock_guard<std::mutex> lock(mutex_);
  if (needOpen && !open_) return kIOReturnNotOpen;
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::USBDeviceOpenSeize() {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  // Opening again succeeds without a second claim. Opens are not counted, so a single close undoes
  // them.
  if (open_) return kIOReturnSuccess;
  // The claim is made in this object's name, and ReleaseDevice gives it back with the same
  // pointer.
  if (!state_->TakeDevice(this)) return kIOReturnExclusiveAccess;
  open_ = true;
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::USBDeviceClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    // Cleared under the lock before anything is released, so of two concurrent closes one does the
    // work and the other gets kIOReturnNotOpen. The rest runs unlocked, so draining completions
    // does not hold up other calls that need mutex_.
    open_ = false;
  }
  state_->ReleaseDevice(this);
  // What the device has pending on the default pipe ends now; its
  // completions are on the port before this returns.
  state_->Link().Abort(0);
  state_->Device()->DrainCompletions();
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::GetUSBDeviceInformation(uint32_t& info) {
  info = 0;
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  bool enabled = false;
  bool suspended = false;
  // A root hub is not plugged into a port that could be queried, so its flags are fixed: connected
  // and enabled, without the attached-to-root-hub flag. For other devices the port decides: an
  // enabled, suspended port gives all four flags.
  if (state_->IsRootHub()) {
    info = kInfoConnected | kInfoEnabled;
    return kIOReturnSuccess;
  }
  if (state_->Link().PortState(enabled, suspended) != usbsim::Status::kSuccess) return kIOReturnNoDevice;
  info = kInfoConnected | kInfoAttachedToRootHub;
  if (enabled) info |= kInfoEnabled;
  if (suspended) info |= kInfoSuspended;
  return kIOReturnSuccess;
}

// Works on the port through the bus, not through a request to the device, and does not need the
// device to be open. A root hub, or a device without a bus, has no such port and gets
// kIOReturnUnsupported.
IOReturn UsbDeviceInterface::USBDeviceSuspend(bool suspend) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  const std::shared_ptr<usbsim::Bus> bus = state_->Device()->GetBus();
  if (state_->IsRootHub() || !bus) return kIOReturnUnsupported;
  return bus->SetPortSuspended(state_->Port(), suspend) ? kIOReturnSuccess : kIOReturnNotResponding;
}

// Needs the device open. The argument is accepted for the signature and has no effect.
IOReturn UsbDeviceInterface::USBDeviceReEnumerate(uint32_t) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  return state_->Reenumerate() ? kIOReturnSuccess : kIOReturnNoDevice;
}

IOReturn UsbDeviceInterface::USBDeviceAbortPipeZero() {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  return Code(state_->Link().Abort(0));
}

IOReturn UsbDeviceInterface::GetDeviceSpeed(uint8_t& speed) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  // The simulator's speed value goes out as a number without a mapping, so renumbering that type
  // would change what callers see. On failure the caller's variable is left as it was.
  speed = static_cast<uint8_t>(state_->Device()->GetSpeed());
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::GetLocationID(uint32_t& location) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  location = state_->LocationId();
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::CreateDeviceAsyncPort(AsyncPort::Ptr& port) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  // Created on first use and then shared: later calls return the same port. Until this has been
  // called, DeviceRequestAsync fails with kIOUSBNoAsyncPortErr.
  if (!port_) port_ = AsyncPort::Create();
  port = port_;
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::GetConfiguration(uint8_t& value) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  value = state_->Device()->GetConfiguration();
  return kIOReturnSuccess;
}

IOReturn UsbDeviceInterface::SetConfiguration(uint8_t value) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  uint32_t bytes = 0;
  const usbsim::Status status = state_->Link().ControlSync(
      StandardSetup(0x00, usbsim::kReqSetConfiguration, value, 0, 0), nullptr, bytes, state_->ControlTimeout());
  // Runs whether or not the request succeeded, and before returning, so a caller that next asks
  // for an interface iterator works from synchronised entries. The request's own status is what
  // gets returned.
  state_->SyncInterfaces();
  return Code(status);
}

IOReturn UsbDeviceInterface::ResetDevice() {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  const usbsim::Status status = state_->Link().ResetPort();
  // A reset can change the device's configuration state, so the interface entries are synchronised
  // here as well, whatever the reset returned.
  state_->SyncInterfaces();
  return Code(status);
}

IOReturn UsbDeviceInterface::DeviceRequest(usbdev::DeviceRequest& request) {
  // Zeroed first, so a request refused before it reaches the device reports no bytes. A transfer
  // that fails part way still reports the count the link gave.
  request.wLenDone = 0;
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  const usbsim::Setup setup = SetupOf(request);
  // Clearing the device's end alone would leave the host's pipe halted. ClearPipeStallBothEnds on
  // the interface handles the two together.
  if (ClearsEndpointHalt(setup)) return kIOReturnNotPermitted;
  uint32_t bytes = 0;
  const usbsim::Status status =
      state_->Link().ControlSync(setup, request.pData, bytes, state_->ControlTimeout());
  request.wLenDone = bytes;
  if (ChangesInterfaces(setup)) state_->SyncInterfaces();
  return Code(status);
}

// The return value covers submission; the outcome arrives in the callback. The data buffer must
// stay valid until then, and wLenDone is not written: the count comes as the callback's third
// argument.
IOReturn UsbDeviceInterface::DeviceRequestAsync(usbdev::DeviceRequest& request, AsyncCallback callback,
                                                void* refcon) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  AsyncPort::Ptr port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is taken under the lock and then captured by the completion, so the port stays alive
    // even if this object goes first.
    port = port_;
  }
  if (!port) return kIOUSBNoAsyncPortErr;
  if (callback == nullptr) return kIOReturnBadArgument;
  const usbsim::Setup setup = SetupOf(request);
  if (ClearsEndpointHalt(setup)) return kIOReturnNotPermitted;
  // Held just for requests that change the interfaces; it keeps the state alive for the sync in
  // the completion. For other requests it is null and the sync is skipped.
  std::shared_ptr<UsbDeviceState> state = ChangesInterfaces(setup) ? state_ : nullptr;
  const usbsim::Status status = state_->Link().Control(
      setup, request.pData,
      [port, callback, refcon, state](usbsim::Status done, uint32_t bytes) {
        // Must come before the callout is sent, so that the client's callback already finds the
        // new interface entries.
        if (state) state->SyncInterfaces();
        port->SendCallout([callback, refcon, done, bytes] {
          // The byte count travels in the pointer argument as a plain number: 18 bytes arrive as
          // the pointer value 0x12. The callback must convert it back and not dereference it.
          callback(refcon, Code(done), reinterpret_cast<void*>(static_cast<uintptr_t>(bytes)));
        });
      },
      state_->ControlTimeout());
  return Code(status);
}

IOReturn UsbDeviceInterface::GetBusFrameNumber(uint64_t& frame, uint64_t& timeNs) {
  frame = timeNs = 0;
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  uint64_t micro = 0;
  // One link call delivers frame, microframe and time together; this method drops the microframe
  // and GetBusMicroFrameNumber drops the frame.
  return Code(state_->Link().FrameNumber(frame, micro, timeNs));
}

IOReturn UsbDeviceInterface::GetBusMicroFrameNumber(uint64_t& microFrame, uint64_t& timeNs) {
  microFrame = timeNs = 0;
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  uint64_t frame = 0;
  return Code(state_->Link().FrameNumber(frame, microFrame, timeNs));
}

// Works without opening the device. The output is cleared first, so an earlier descriptor does not
// survive an unusable device.
IOReturn UsbDeviceInterface::GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& descriptor) {
  descriptor.clear();
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  return state_->ConfigurationDescriptor(index, descriptor) ? kIOReturnSuccess : kIOUSBConfigNotFound;
}

IOReturn UsbDeviceInterface::CreateInterfaceIterator(ServiceIterator::Ptr& iterator) {
  iterator.reset();
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  // Checked after Usable, so a detached device reports kIOReturnNoDevice even with this fault set.
  if ((service_->GetFaults() & RegistryEntry::kFaultInterfaceIterator) != 0) return kIOReturnNoMemory;
  iterator = ServiceIterator::Of(state_->Interfaces());
  return kIOReturnSuccess;
}

// --- UsbInterfaceInterface --------------------------------------------------

UsbInterfaceInterface::UsbInterfaceInterface(Entry service)
    : service_(std::move(service)),
      state_([&]() -> std::shared_ptr<UsbDeviceState> {
        std::shared_ptr<UsbNode> node = UsbNodeOf(service_);
        return node ? node->device : nullptr;
      }()),
      number_([&]() -> uint8_t {
        std::shared_ptr<UsbNode> node = UsbNodeOf(service_);
        // The fallback 0 is also a valid interface number, but without a node state_ is null too,
        // and Usable refuses the call before the number is used.
        return node && node->interfaceNumber >= 0 ? static_cast<uint8_t>(node->interfaceNumber) : 0;
      }()) {}

UsbInterfaceInterface::~UsbInterfaceInterface() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open_;
  }
  if (open) USBInterfaceClose();
}

IOReturn UsbInterfaceInterface::Usable(bool needOpen) const {
  // An interface entry can end while its device stays attached, for example when another
  // configuration is selected, so the entry itself must be active as well. An object kept from
  // before such a change reports kIOReturnNoDevice.
  if (!state_ || !state_->Link().IsValid() || !service_->IsActive()) return kIOReturnNoDevice;
  std::lock_guard<std::mutex> lock(mutex_);
  if (needOpen && !open_) return kIOReturnNotOpen;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::USBInterfaceOpenSeize() {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return kIOReturnSuccess;
  // The claim is keyed by interface number and object, so it concerns this interface and not the
  // whole device.
  if (!state_->TakeInterface(number_, this)) return kIOReturnExclusiveAccess;
  open_ = true;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::USBInterfaceClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    open_ = false;
  }
  state_->ReleaseInterface(number_, this);
  // Aborts the endpoints of the current alternate setting of this interface, leaving other
  // interfaces' pipes and the default pipe alone. The drain that follows puts the ended transfers'
  // completions on the port before returning; the client's callbacks may still have to run from
  // there.
  for (const usbsim::EndpointSpec& endpoint : state_->Device()->GetEndpoints(number_)) {
    state_->Link().Abort(endpoint.address);
  }
  state_->Device()->DrainCompletions();
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::CreateInterfaceAsyncPort(AsyncPort::Ptr& port) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!port_) port_ = AsyncPort::Create();
  port = port_;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetInterfaceNumber(uint8_t& number) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  number = number_;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetInterfaceClass(uint8_t& value) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  // Class, subclass and protocol come from the registry entry's properties, not from a request to
  // the device. A missing property reads as 0, which a caller cannot tell from a real 0.
  value = static_cast<uint8_t>(service_->GetNumber(key::kInterfaceClass).value_or(0));
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetInterfaceSubClass(uint8_t& value) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  value = static_cast<uint8_t>(service_->GetNumber(key::kInterfaceSubClass).value_or(0));
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetInterfaceProtocol(uint8_t& value) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  value = static_cast<uint8_t>(service_->GetNumber(key::kInterfaceProtocol).value_or(0));
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetAlternateSetting(uint8_t& value) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  // Asked of the device at each call, unlike the class values. It has no value when the device
  // knows no such interface at present.
  const std::optional<uint8_t> alternate = state_->Device()->GetAlternateSetting(number_);
  if (!alternate) return kIOUSBInterfaceNotFound;
  value = *alternate;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetNumEndpoints(uint8_t& count) {
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  count = static_cast<uint8_t>(state_->Device()->GetEndpoints(number_).size());
  return kIOReturnSuccess;
}

// Pipe numbers start at 1 because 0 means the default control pipe. With endpoints 0x81 and 0x02,
// pipeRef 2 gives endpoints[1], which is 0x02, while 0 and 3 are refused. The list is fetched anew
// each time, so after SetAlternateInterface the same number can mean another endpoint. Callers
// must have passed Usable first, as state_ is used unchecked.
IOReturn UsbInterfaceInterface::Endpoint(uint8_t pipeRef, usbsim::EndpointSpec& endpoint) const {
  const std::vector<usbsim::EndpointSpec> endpoints = state_->Device()->GetEndpoints(number_);
  if (pipeRef == 0 || pipeRef > endpoints.size()) return kIOUSBUnknownPipeErr;
  endpoint = endpoints[pipeRef - 1];
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::GetPipeProperties(uint8_t pipeRef, uint8_t& direction, uint8_t& number,
                                                  uint8_t& transferType, uint16_t& maxPacketSize,
                                                  uint8_t& interval) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  usbsim::EndpointSpec endpoint;
  if (IOReturn result = Endpoint(pipeRef, endpoint); result != kIOReturnSuccess) return result;
  if (!state_->IsPipeReadable(endpoint.address)) return kIOReturnNotResponding;
  direction = endpoint.IsIn() ? 1 : 0;
  // The low four bits are the endpoint number and the top bit is the direction: address 0x81 gives
  // direction 1 and number 1.
  number = endpoint.address & 0x0F;
  transferType = endpoint.Type();
  maxPacketSize = endpoint.maxPacketSize;
  interval = endpoint.interval;
  return kIOReturnSuccess;
}

IOReturn UsbInterfaceInterface::SetAlternateInterface(uint8_t alternate) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  uint32_t bytes = 0;
  const usbsim::Status status = state_->Link().ControlSync(
      StandardSetup(0x01, usbsim::kReqSetInterface, alternate, number_, 0), nullptr, bytes, state_->ControlTimeout());
  state_->SyncInterfaces();
  return Code(status);
}

IOReturn UsbInterfaceInterface::ReadPipeAsync(uint8_t pipeRef, void* buffer, uint32_t size, AsyncCallback callback,
                                              void* refcon) {
  return Transfer(true, pipeRef, buffer, size, callback, refcon);
}

IOReturn UsbInterfaceInterface::WritePipeAsync(uint8_t pipeRef, void* buffer, uint32_t size, AsyncCallback callback,
                                               void* refcon) {
  return Transfer(false, pipeRef, buffer, size, callback, refcon);
}

// Shared by reads and writes. The checks run in a fixed order: open, port, callback, pipe, then
// type and direction, so a missing port is reported even if the pipe number is also wrong. The
// buffer is used directly and must stay valid until the callback.
IOReturn UsbInterfaceInterface::Transfer(bool read, uint8_t pipeRef, void* buffer, uint32_t size,
                                         AsyncCallback callback, void* refcon) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  AsyncPort::Ptr port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port = port_;
  }
  if (!port) return kIOUSBNoAsyncPortErr;
  if (callback == nullptr) return kIOReturnBadArgument;
  usbsim::EndpointSpec endpoint;
  if (IOReturn result = Endpoint(pipeRef, endpoint); result != kIOReturnSuccess) return result;
  const uint8_t type = endpoint.Type();
  // Control and isochronous endpoints are refused, and the direction must match: a write to 0x81
  // has IsIn() true and read false, giving kIOReturnBadArgument.
  if ((type != usbsim::kEndpointBulk && type != usbsim::kEndpointInterrupt) || endpoint.IsIn() != read) {
    return kIOReturnBadArgument;
  }
  // The device's answer goes straight to the port, as the kernel's does:
  // the port's queue is the one thread the completion changes to. The
  // interface holds the port until its transfers have ended (closing it
  // aborts them), so this completion never lets the port go under the
  // device's lock.
  const usbsim::Status status = state_->Link().TransferInPlace(
      endpoint.address, buffer, size, [port, callback, refcon](usbsim::Status done, uint32_t n) {
        nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kIn);
        port->SendCallout([callback, refcon, done, n] {
          callback(refcon, Code(done), reinterpret_cast<void*>(static_cast<uintptr_t>(n)));
        });
      });
  return Code(status);
}

IOReturn UsbInterfaceInterface::ReadIsochPipeAsync(uint8_t pipeRef, void* buffer, uint64_t frameStart,
                                                   uint32_t numFrames, IsocFrame* frameList, AsyncCallback callback,
                                                   void* refcon) {
  return Isoch(true, pipeRef, buffer, frameStart, numFrames, frameList, callback, refcon);
}

IOReturn UsbInterfaceInterface::WriteIsochPipeAsync(uint8_t pipeRef, void* buffer, uint64_t frameStart,
                                                    uint32_t numFrames, IsocFrame* frameList, AsyncCallback callback,
                                                    void* refcon) {
  return Isoch(false, pipeRef, buffer, frameStart, numFrames, frameList, callback, refcon);
}

IOReturn UsbInterfaceInterface::Isoch(bool read, uint8_t pipeRef, void* buffer, uint64_t frameStart,
                                      uint32_t numFrames, IsocFrame* frameList, AsyncCallback callback,
                                      void* refcon) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  AsyncPort::Ptr port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port = port_;
  }
  if (!port) return kIOUSBNoAsyncPortErr;
  if (callback == nullptr || frameList == nullptr || numFrames == 0) return kIOReturnBadArgument;
  usbsim::EndpointSpec endpoint;
  if (IOReturn result = Endpoint(pipeRef, endpoint); result != kIOReturnSuccess) return result;
  if (endpoint.Type() != usbsim::kEndpointIsochronous || endpoint.IsIn() != read) return kIOReturnBadArgument;
  std::vector<uint32_t> lengths(numFrames);
  // The requested lengths are copied out, so the link gets its own list. The caller's frame list
  // is written again in the completion, and must outlive it.
  for (uint32_t i = 0; i < numFrames; ++i) lengths[i] = frameList[i].frReqCount;
  const usbsim::Status status = state_->Link().Isoch(
      endpoint.address, buffer, std::move(lengths), frameStart,
      [port, callback, refcon, frameList](usbsim::Status done, std::vector<usbsim::IsochFrame>& frames) {
        // The frame list is the caller's until the completion has run.
        for (size_t i = 0; i < frames.size(); ++i) {
          // Results are filled in before the callout is sent, so the callback sees a finished
          // list. A frame's status is separate from the transfer's, so a client should look at
          // both.
          frameList[i].frStatus = Code(frames[i].status);
          frameList[i].frActCount = static_cast<uint16_t>(frames[i].actual);
        }
        // The third callback argument is the frame list here, not a byte count as for bulk and
        // interrupt transfers.
        port->SendCallout([callback, refcon, done, frameList] { callback(refcon, Code(done), frameList); });
      });
  return Code(status);
}

IOReturn UsbInterfaceInterface::AbortPipe(uint8_t pipeRef) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  usbsim::EndpointSpec endpoint;
  if (IOReturn result = Endpoint(pipeRef, endpoint); result != kIOReturnSuccess) return result;
  return Code(state_->Link().Abort(endpoint.address));
}

// Acts exactly like ClearPipeStall: it clears the host's side and sends nothing to the device.
IOReturn UsbInterfaceInterface::ResetPipe(uint8_t pipeRef) { return ClearStall(pipeRef, false); }

IOReturn UsbInterfaceInterface::ClearPipeStall(uint8_t pipeRef) { return ClearStall(pipeRef, false); }

IOReturn UsbInterfaceInterface::ClearPipeStallBothEnds(uint8_t pipeRef) { return ClearStall(pipeRef, true); }

IOReturn UsbInterfaceInterface::ClearStall(uint8_t pipeRef, bool deviceToo) {
  if (IOReturn result = Usable(true); result != kIOReturnSuccess) return result;
  usbsim::EndpointSpec endpoint;
  if (IOReturn result = Endpoint(pipeRef, endpoint); result != kIOReturnSuccess) return result;
  // The host's side goes first, and a failure there ends the call before the device is asked. If
  // the later request fails, the host's halt is already cleared.
  const usbsim::Status host = state_->Link().ClearHostHalt(endpoint.address);
  if (host != usbsim::Status::kSuccess || !deviceToo) return Code(host);
  uint32_t bytes = 0;
  // Goes straight to the link, since DeviceRequest refuses this very request. The index carries
  // the whole endpoint address with its direction bit, so 0x81 and 0x01 are told apart.
  return Code(state_->Link().ControlSync(
      StandardSetup(0x02, usbsim::kReqClearFeature, usbsim::kFeatureEndpointHalt, endpoint.address, 0), nullptr, bytes,
      state_->ControlTimeout()));
}

// Needs no open interface. The outputs are zeroed first, so an unusable interface leaves frame 0
// and time 0.
IOReturn UsbInterfaceInterface::GetBusFrameNumber(uint64_t& frame, uint64_t& timeNs) {
  frame = timeNs = 0;
  if (IOReturn result = Usable(false); result != kIOReturnSuccess) return result;
  uint64_t micro = 0;
  return Code(state_->Link().FrameNumber(frame, micro, timeNs));
}

}  // namespace nxplatform::usbdev
