/*
 * Gives clients device, interface and pipe objects on top of a simulated USB device. Open checks
 * the service's node, builds the object and claims the device or interface for it; an interface
 * then hands out pipes for the endpoints of its current setting. Each request method first checks
 * that the object and the link are still usable, then passes the request to the link, and
 * asynchronous answers are posted to the object's queue. Failures are reported through a HostError
 * that the caller may leave out. Destroy marks the object first and then gives up its claim,
 * aborts its requests and drains their completions, so the destructors can call it again without
 * harm.
 */
#include "platform/usbdev/HostObjects.h"

#include <cstdio>

#include "common/core/PathCounters.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"

namespace nxplatform::usbdev {

namespace {

IOReturn Code(usbsim::Status status) { return usbsim::ToIOReturn(status, usbsim::ProxyForm::kIOUSBHost); }

// Always returns false, so that a bool method can fail with a single return statement; methods
// that return pointers call it and then return nullptr. A null error is allowed and just loses the
// details.
bool Fail(HostError* error, IOReturn code, const std::string& reason) {
  if (error != nullptr) {
    error->code = code;
    error->description = DescribeIOReturn(code);
    error->reason = reason;
  }
  return false;
}

// Unpacks the eight setup bytes from the low end up. For example 0x0012000001000680 gives
// bmRequestType 0x80, bRequest 0x06, wValue 0x0100, wIndex 0 and wLength 18, a read of the device
// descriptor.
usbsim::Setup SetupOf(uint64_t packed) {
  usbsim::Setup setup;
  setup.bmRequestType = static_cast<uint8_t>(packed);
  setup.bRequest = static_cast<uint8_t>(packed >> 8);
  setup.wValue = static_cast<uint16_t>(packed >> 16);
  setup.wIndex = static_cast<uint16_t>(packed >> 32);
  setup.wLength = static_cast<uint16_t>(packed >> 48);
  return setup;
}

// The type is tested as well as the number, because class and vendor requests may use the same
// bRequest values for something else.
bool ChangesInterfaces(const usbsim::Setup& setup) {
  return setup.Type() == usbsim::kRequestTypeStandard &&
         (setup.bRequest == usbsim::kReqSetConfiguration || setup.bRequest == usbsim::kReqSetInterface);
}

// Finds the setting in three steps: the selected configuration, the interface in it, then the
// alternate the device reports for that interface. Null when a step finds nothing, as when no
// configuration is selected. The result points into the configuration's own list and is not a
// copy.
const usbsim::AlternateSpec* CurrentSetting(const usbsim::Device& device, uint8_t number) {
  const usbsim::ConfigurationSpec* configuration =
      device.GetDescriptors().device.FindConfiguration(device.GetConfiguration());
  const usbsim::InterfaceSpec* iface = configuration ? configuration->FindInterface(number) : nullptr;
  const std::optional<uint8_t> alternate = device.GetAlternateSetting(number);
  if (iface == nullptr || !alternate) return nullptr;
  for (const usbsim::AlternateSpec& setting : iface->alternates) {
    if (setting.alternate == *alternate) return &setting;
  }
  return nullptr;
}

}  // namespace

std::string DescribeIOReturn(IOReturn code) {
  switch (code) {
    case kIOReturnSuccess: return "Success";
    case kIOReturnNoDevice: return "No such device";
    case kIOReturnExclusiveAccess: return "Exclusive access and device already open";
    case kIOReturnNotOpen: return "Device not open";
    case kIOReturnBadArgument: return "Invalid argument";
    case kIOReturnAborted: return "Operation aborted";
    case kIOReturnNotResponding: return "Device not responding";
    case kIOReturnIsoTooOld: return "Isochronous I/O request for distant past";
    case kIOReturnIsoTooNew: return "Isochronous I/O request for distant future";
    case kIOUSBHostPipeStalled: return "Pipe stalled";
    case kIOUSBEndpointNotFound: return "Endpoint not found";
    case kIOUSBInterfaceNotFound: return "Interface not found";
    default: break;
  }
  // Codes without a text above, kIOReturnNotPermitted among them, come out as eight hex digits.
  // That makes 16 characters and the terminator, well within the buffer.
  char text[48];
  std::snprintf(text, sizeof(text), "Error 0x%08x", static_cast<unsigned>(code));
  return text;
}

// --- HostObject -------------------------------------------------------------

HostObject::HostObject(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue)
    : service_(std::move(service)),
      state_(std::move(state)),
      queue_(queue ? std::move(queue) : DispatchQueue::Create("IOUSBHost")) {}

// The derived destructors call Destroy themselves. Here it would be too late: the derived part is
// already gone, and its OnDestroy can no longer be reached. A new subclass has to do the same.
HostObject::~HostObject() = default;

// A destroyed object answers kIOReturnNotOpen even if the device has gone as well, since its own
// state is tested first. The lock covers the flag alone and is released before the link is asked.
bool HostObject::Check(HostError* error, const char* what) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return Fail(error, kIOReturnNotOpen, std::string(what) + ": the object was destroyed");
  }
  if (!state_->Link().IsValid()) return Fail(error, kIOReturnNoDevice, std::string(what) + ": the device is gone");
  return true;
}

bool HostObject::IsDestroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

void HostObject::Destroy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  // Runs without the lock, because OnDestroy drains completions and code they set off may call
  // Check, which takes the same mutex. As the flag is already set, new requests are refused
  // meanwhile, and a second Destroy returns at once, perhaps before the first has finished.
  OnDestroy();
}

// Built from the device's descriptor tables with no control request sent from here. Empty when the
// link is down or no configuration matches the selected value.
std::optional<std::vector<uint8_t>> HostObject::ConfigurationDescriptor() const {
  if (!state_->Link().IsValid()) return std::nullopt;
  const usbsim::Device& device = *state_->Device();
  const usbsim::ConfigurationSpec* configuration =
      device.GetDescriptors().device.FindConfiguration(device.GetConfiguration());
  if (configuration == nullptr) return std::nullopt;
  return usbsim::EncodeConfiguration(*configuration, device.GetSpeed());
}

uint64_t HostObject::FrameNumberWithTime(uint64_t* timeNs) const {
  // The locals start at zero, so that is what the caller gets for anything the link does not fill
  // in. The microframe is fetched because the call needs a place for it, and is then dropped.
  uint64_t frame = 0;
  uint64_t micro = 0;
  uint64_t time = 0;
  state_->Link().FrameNumber(frame, micro, time);
  if (timeNs != nullptr) *timeNs = time;
  return frame;
}

std::shared_ptr<IOData> HostObject::IoDataWithCapacity(size_t capacity, HostError* error) const {
  if (!Check(error, "ioDataWithCapacity")) return nullptr;
  return std::make_shared<IOData>(capacity);
}

bool HostObject::SendDeviceRequest(uint64_t packed, IOData* data, uint32_t* transferred,
                                   std::chrono::milliseconds timeout, HostError* error) {
  // Cleared before the first check, so a refused request reports 0 bytes and not what the caller's
  // variable held before.
  if (transferred != nullptr) *transferred = 0;
  if (!Check(error, "sendDeviceRequest")) return false;
  const usbsim::Setup setup = SetupOf(packed);
  // This request is left to ClearStallWithError, which clears the host's halt first and then sends
  // it straight through the link, past this test.
  if (ClearsEndpointHalt(setup)) {
    return Fail(error, kIOReturnNotPermitted, "sendDeviceRequest: endpoint halts are cleared through the pipe");
  }
  // With wLength 0 no buffer is needed and null passes. With wLength 18 a buffer of 17 bytes is
  // refused, since the link gets a bare pointer and no length of the buffer's own.
  if (setup.wLength > 0 && (data == nullptr || data->Length() < setup.wLength)) {
    return Fail(error, kIOReturnBadArgument, "sendDeviceRequest: the data buffer is smaller than wLength");
  }
  uint32_t bytes = 0;
  const usbsim::Status status =
      state_->Link().ControlSync(setup, data != nullptr ? data->Bytes() : nullptr, bytes, timeout);
  // Done whether or not the request succeeded, and before returning, so the caller finds the
  // interfaces already brought up to date. The byte count below is likewise handed over on
  // failure.
  if (ChangesInterfaces(setup)) state_->SyncInterfaces();
  if (transferred != nullptr) *transferred = bytes;
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "sendDeviceRequest: the request failed");
  return true;
}

bool HostObject::EnqueueDeviceRequest(uint64_t packed, std::shared_ptr<IOData> data, std::chrono::milliseconds timeout,
                                      HostError* error, RequestHandler handler) {
  if (!Check(error, "enqueueDeviceRequest")) return false;
  const usbsim::Setup setup = SetupOf(packed);
  if (ClearsEndpointHalt(setup)) {
    return Fail(error, kIOReturnNotPermitted, "enqueueDeviceRequest: endpoint halts are cleared through the pipe");
  }
  if (setup.wLength > 0 && (!data || data->Length() < setup.wLength)) {
    return Fail(error, kIOReturnBadArgument, "enqueueDeviceRequest: the data buffer is smaller than wLength");
  }
  // Up to this point a failure means that nothing was sent and the handler will not run.
  if (!handler) return Fail(error, kIOReturnBadArgument, "enqueueDeviceRequest: no completion handler");
  // Captured only when the completion has interfaces to sync; for other requests it stays null and
  // the completion skips that step.
  std::shared_ptr<UsbDeviceState> state = ChangesInterfaces(setup) ? state_ : nullptr;
  // The completion captures the queue and not this object, so it does not depend on the object
  // outliving the request.
  DispatchQueue::Ptr queue = queue_;
  // The link works with this bare pointer. The completion's copy of data, passed on to the queued
  // task, keeps the buffer alive until the handler has run.
  uint8_t* bytes = data ? data->Bytes() : nullptr;
  const usbsim::Status status = state_->Link().Control(
      setup, bytes,
      [queue, handler = std::move(handler), data, state](usbsim::Status done, uint32_t n) {
        // The sync comes before the handler is queued, so a handler that looks at the interfaces
        // after SET_CONFIGURATION sees the new state.
        if (state) state->SyncInterfaces();
        queue->Async([handler, data, done, n] { handler(Code(done), n); });
      },
      timeout);
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "enqueueDeviceRequest: refused");
  return true;
}

// --- HostDevice -------------------------------------------------------------

HostDevice::Ptr HostDevice::Open(const Entry& service, uint32_t options, DispatchQueue::Ptr queue, HostError* error,
                                 std::function<void()>) {
  const std::shared_ptr<UsbNode> node = UsbNodeOf(service);
  // A negative interfaceNumber marks the node of a whole device; HostInterface::Open makes the
  // opposite test, and there 0 is a valid interface.
  if (!node || node->interfaceNumber >= 0) {
    Fail(error, kIOReturnBadArgument, "initWithIOService: not a USB device");
    return nullptr;
  }
  if (!service->IsActive() || !node->device->Link().IsValid()) {
    Fail(error, kIOReturnNoDevice, "initWithIOService: the device is gone");
    return nullptr;
  }
  const bool capture = (options & kOptionCapture) != 0;
  // The object has to exist before the claim, because TakeDevice is given its address as the
  // holder and ReleaseDevice later gives back that same address.
  Ptr device(new HostDevice(service, node->device, std::move(queue), capture));
  // Only a capture claims the device; without that option the open succeeds whoever holds it. On a
  // refused claim the flag is set by hand so that the destructor's Destroy does nothing. Otherwise
  // OnDestroy would abort requests on endpoint 0, which may belong to the client that does hold
  // the device.
  if (capture && !node->device->TakeDevice(device.get())) {
    {
      std::lock_guard<std::mutex> lock(device->mutex_);
      device->destroyed_ = true;  // it never held anything
    }
    Fail(error, kIOReturnExclusiveAccess, "initWithIOService: the device is held by another client");
    return nullptr;
  }
  return device;
}

HostDevice::HostDevice(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue, bool capture)
    : HostObject(std::move(service), std::move(state), std::move(queue)), capture_(capture) {}

HostDevice::~HostDevice() { Destroy(); }

void HostDevice::OnDestroy() {
  // Released only if it was claimed in Open. The abort comes before the drain, so that the drain
  // covers the completions the abort brings about.
  if (capture_) state_->ReleaseDevice(this);
  state_->Link().Abort(0);
  state_->Device()->DrainCompletions();
}

bool HostDevice::ConfigureWithValue(uint8_t value, HostError* error) {
  if (!Check(error, "configureWithValue")) return false;
  usbsim::Setup setup;
  setup.bRequest = usbsim::kReqSetConfiguration;
  setup.wValue = value;
  uint32_t bytes = 0;
  const usbsim::Status status = state_->Link().ControlSync(setup, nullptr, bytes, kDefaultControlCompletionTimeout);
  // Runs after a refusal too, so the interfaces follow what the device now reports and not what
  // was asked for. This method goes to the link directly and so cannot rely on the sync in
  // SendDeviceRequest.
  state_->SyncInterfaces();
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "configureWithValue: the device refused");
  return true;
}

bool HostDevice::ResetWithError(HostError* error) {
  if (!Check(error, "resetWithError")) return false;
  // The framework resets the port and selects the configuration the device
  // had again; its interfaces are new ones, and whoever held the old ones
  // lost them.
  const uint8_t configuration = state_->Device()->GetConfiguration();
  usbsim::Status status = state_->Link().ResetPort();
  // Value 0 means the device had no configuration, so there is nothing to select again.
  if (status == usbsim::Status::kSuccess && configuration != 0) {
    usbsim::Setup setup;
    setup.bRequest = usbsim::kReqSetConfiguration;
    setup.wValue = configuration;
    uint32_t bytes = 0;
    status = state_->Link().ControlSync(setup, nullptr, bytes, kDefaultControlCompletionTimeout);
  }
  // Also runs when the reset or the selection failed. The other syncs in these classes pass no
  // argument; this one passes true, as the interfaces count as new even if the same configuration
  // is back.
  state_->SyncInterfaces(true);
  // The status is that of the last step tried, so this reports a refused configuration as well as
  // a failed reset.
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "resetWithError: the port did not reset");
  return true;
}

// --- HostInterface ----------------------------------------------------------

HostInterface::Ptr HostInterface::Open(const Entry& service, uint32_t, DispatchQueue::Ptr queue, HostError* error,
                                       std::function<void()>) {
  const std::shared_ptr<UsbNode> node = UsbNodeOf(service);
  if (!node || node->interfaceNumber < 0) {
    Fail(error, kIOReturnBadArgument, "initWithIOService: not a USB interface");
    return nullptr;
  }
  if (!service->IsActive() || !node->device->Link().IsValid()) {
    Fail(error, kIOReturnNoDevice, "initWithIOService: the interface is gone");
    return nullptr;
  }
  const auto number = static_cast<uint8_t>(node->interfaceNumber);
  Ptr iface(new HostInterface(service, node->device, std::move(queue), number));
  // An interface is claimed on each open, with no option needed. If it is already held, the flag
  // is set by hand as in HostDevice::Open: OnDestroy would otherwise abort transfers on the
  // endpoints the real holder is using.
  if (!node->device->TakeInterface(number, iface.get())) {
    {
      std::lock_guard<std::mutex> lock(iface->mutex_);
      iface->destroyed_ = true;
    }
    Fail(error, kIOReturnExclusiveAccess, "initWithIOService: the interface is held by another client");
    return nullptr;
  }
  return iface;
}

HostInterface::HostInterface(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue,
                             uint8_t number)
    : HostObject(std::move(service), std::move(state), std::move(queue)), number_(number) {}

HostInterface::~HostInterface() { Destroy(); }

void HostInterface::OnDestroy() {
  state_->ReleaseInterface(number_, this);
  // Covers the endpoints of the setting that is current now. All of them are aborted first, and
  // one drain then serves for the lot.
  for (const usbsim::EndpointSpec& endpoint : state_->Device()->GetEndpoints(number_)) {
    state_->Link().Abort(endpoint.address);
  }
  state_->Device()->DrainCompletions();
}

// Adds to Check that the interface's own service is still active. The device can be present and
// its link valid while this interface is gone, for example after a reset.
bool HostInterface::CheckInterface(HostError* error, const char* what) const {
  if (!Check(error, what)) return false;
  if (!service_->IsActive()) return Fail(error, kIOReturnNoDevice, std::string(what) + ": the interface is gone");
  return true;
}

// Puts together the standard interface descriptor in its wire order. Interface 1 in alternate 0
// with two endpoints begins 9, 4, 1, 0, 2, followed by class, subclass, protocol and string index.
// Empty when there is no current setting.
std::vector<uint8_t> HostInterface::InterfaceDescriptor() const {
  const usbsim::AlternateSpec* setting = CurrentSetting(*state_->Device(), number_);
  if (setting == nullptr) return {};
  return {static_cast<uint8_t>(usbsim::kInterfaceDescriptorBytes),
          usbsim::kDescInterface,
          number_,
          setting->alternate,
          static_cast<uint8_t>(setting->endpoints.size()),
          setting->interfaceClass,
          setting->interfaceSubClass,
          setting->interfaceProtocol,
          setting->iInterface};
}

std::shared_ptr<HostPipe> HostInterface::CopyPipeWithAddress(uint8_t address, HostError* error) {
  if (!CheckInterface(error, "copyPipeWithAddress")) return nullptr;
  for (const usbsim::EndpointSpec& endpoint : state_->Device()->GetEndpoints(number_)) {
    // The address includes the direction bit, so 0x81 and 0x01 are different endpoints and asking
    // for one does not find the other.
    if (endpoint.address != address) continue;
    if (!state_->IsPipeReadable(address)) {
      Fail(error, kIOReturnNotResponding, "copyPipeWithAddress: the pipe cannot be read");
      return nullptr;
    }
    EndpointDescriptor descriptor;
    descriptor.bEndpointAddress = endpoint.address;
    descriptor.bmAttributes = endpoint.attributes;
    descriptor.wMaxPacketSize = endpoint.maxPacketSize;
    descriptor.bInterval = endpoint.interval;
    // The pipe gets a weak reference, so a client that keeps a pipe does not keep the interface
    // and its claim alive. The descriptor is a copy from this moment, which is why Usable looks
    // the endpoint up again on each use.
    return std::shared_ptr<HostPipe>(new HostPipe(weak_from_this(), state_, descriptor));
  }
  Fail(error, kIOUSBEndpointNotFound, "copyPipeWithAddress: no such endpoint in the current setting");
  return nullptr;
}

bool HostInterface::SelectAlternateSetting(uint8_t alternate, HostError* error) {
  if (!CheckInterface(error, "selectAlternateSetting")) return false;
  usbsim::Setup setup;
  // 0x01 is a standard request addressed to an interface, which is why wIndex carries the
  // interface number.
  setup.bmRequestType = 0x01;
  setup.bRequest = usbsim::kReqSetInterface;
  setup.wValue = alternate;
  setup.wIndex = number_;
  uint32_t bytes = 0;
  const usbsim::Status status = state_->Link().ControlSync(setup, nullptr, bytes, kDefaultControlCompletionTimeout);
  state_->SyncInterfaces();
  if (status != usbsim::Status::kSuccess) {
    return Fail(error, Code(status), "selectAlternateSetting: the device refused");
  }
  return true;
}

// --- HostPipe ---------------------------------------------------------------

std::shared_ptr<HostInterface> HostPipe::Usable(HostError* error, const char* what) const {
  // The strong reference is returned to the caller and keeps the interface alive for the length of
  // the call.
  std::shared_ptr<HostInterface> iface = interface_.lock();
  if (!iface) {
    Fail(error, kIOUSBInterfaceNotFound, std::string(what) + ": the interface is gone");
    return nullptr;
  }
  if (!iface->CheckInterface(error, what)) return nullptr;
  // The setting may have changed since the pipe was made. A pipe for 0x81 fails with
  // kIOUSBEndpointNotFound once a setting without that endpoint is selected, and works again when
  // one that has it returns.
  for (const usbsim::EndpointSpec& endpoint : state_->Device()->GetEndpoints(iface->Number())) {
    if (endpoint.address == descriptor_.bEndpointAddress) return iface;
  }
  Fail(error, kIOUSBEndpointNotFound, std::string(what) + ": the endpoint is not in the current setting");
  return nullptr;
}

bool HostPipe::AbortWithOption(uint32_t, HostError* error) {
  if (!Usable(error, "abortWithOption")) return false;
  const usbsim::Status status = state_->Link().Abort(descriptor_.bEndpointAddress);
  // The aborted requests' handlers are queued before this returns.
  state_->Device()->DrainCompletions();
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "abortWithOption: refused");
  return true;
}

bool HostPipe::ClearStallWithError(HostError* error) {
  if (!Usable(error, "clearStallWithError")) return false;
  // The host's side goes first, and if that is refused the device is sent nothing. If the device
  // then refuses, the host's side has already been cleared.
  const usbsim::Status host = state_->Link().ClearHostHalt(descriptor_.bEndpointAddress);
  if (host != usbsim::Status::kSuccess) return Fail(error, Code(host), "clearStallWithError: refused");
  // The framework clears the device's side too, with its own
  // CLEAR_FEATURE(ENDPOINT_HALT).
  usbsim::Setup setup;
  // 0x02 addresses a standard request to an endpoint, and wIndex names it by its full address,
  // direction bit included.
  setup.bmRequestType = 0x02;
  setup.bRequest = usbsim::kReqClearFeature;
  setup.wValue = usbsim::kFeatureEndpointHalt;
  setup.wIndex = descriptor_.bEndpointAddress;
  uint32_t bytes = 0;
  const usbsim::Status device = state_->Link().ControlSync(setup, nullptr, bytes, kDefaultControlCompletionTimeout);
  if (device != usbsim::Status::kSuccess) {
    return Fail(error, Code(device), "clearStallWithError: the device did not clear its halt");
  }
  return true;
}

bool HostPipe::EnqueueIORequest(std::shared_ptr<IOData> data, std::chrono::milliseconds, HostError* error,
                                RequestHandler handler) {
  std::shared_ptr<HostInterface> iface = Usable(error, "enqueueIORequestWithData");
  if (!iface) return false;
  // The low two bits hold the transfer type; the higher bits describe isochronous endpoints and
  // must not enter the comparison.
  const uint8_t type = descriptor_.bmAttributes & 3;
  if (type != usbsim::kEndpointBulk && type != usbsim::kEndpointInterrupt) {
    return Fail(error, kIOReturnBadArgument, "enqueueIORequestWithData: not a bulk or interrupt pipe");
  }
  if (!handler) return Fail(error, kIOReturnBadArgument, "enqueueIORequestWithData: no completion handler");
  DispatchQueue::Ptr queue = iface->Queue();
  // Null data is allowed and becomes a transfer of length 0.
  uint8_t* bytes = data ? data->Bytes() : nullptr;
  const auto length = static_cast<uint32_t>(data ? data->Length() : 0);
  // The device's answer goes straight to the interface's queue, as the
  // kernel's does. The interface holds the queue until its transfers have
  // ended (destroying it aborts them), so this completion never lets the
  // queue go under the device's lock.
  const usbsim::Status status = state_->Link().TransferInPlace(
      descriptor_.bEndpointAddress, bytes, length,
      [queue, handler = std::move(handler), data](usbsim::Status done, uint32_t n) {
        nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kIn);
        queue->Async([handler, data, done, n] { handler(Code(done), n); });
      });
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "enqueueIORequestWithData: refused");
  return true;
}

bool HostPipe::EnqueueIsochIORequest(std::shared_ptr<IOData> data, HostIsochFrame* frames, uint32_t count,
                                     uint64_t firstFrame, HostError* error, IsochHandler handler) {
  std::shared_ptr<HostInterface> iface = Usable(error, "enqueueIORequestWithData");
  if (!iface) return false;
  if ((descriptor_.bmAttributes & 3) != usbsim::kEndpointIsochronous) {
    return Fail(error, kIOReturnBadArgument, "enqueueIORequestWithData: not an isochronous pipe");
  }
  // An empty list is refused here, before any of it is read.
  if (frames == nullptr || count == 0 || !handler) {
    return Fail(error, kIOReturnBadArgument, "enqueueIORequestWithData: no frames");
  }
  std::vector<uint32_t> lengths(count);
  // The sum is kept in 64 bits so that many large frames do not wrap it to a small value and slip
  // past the test below. Eight frames of 192 bytes need a buffer of at least 1536.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    lengths[i] = frames[i].requestCount;
    total += frames[i].requestCount;
  }
  // Null data counts as 0 bytes, so it passes only when every frame asks for 0.
  if (total > (data ? data->Length() : 0)) {
    return Fail(error, kIOReturnBadArgument, "enqueueIORequestWithData: the frames do not fit the data");
  }
  DispatchQueue::Ptr queue = iface->Queue();
  const usbsim::Status status = state_->Link().Isoch(
      descriptor_.bEndpointAddress, data ? data->Bytes() : nullptr, std::move(lengths), firstFrame,
      [queue, handler = std::move(handler), data, frames](usbsim::Status done, std::vector<usbsim::IsochFrame>& got) {
        // The frame list is the caller's until the handler has run.
        for (size_t i = 0; i < got.size(); ++i) {
          frames[i].status = Code(got[i].status);
          frames[i].completeCount = got[i].actual;
          frames[i].timeStamp = got[i].timeNs;
        }
        queue->Async([handler, data, done] { handler(Code(done)); });
      });
  if (status != usbsim::Status::kSuccess) return Fail(error, Code(status), "enqueueIORequestWithData: refused");
  return true;
}

}  // namespace nxplatform::usbdev
