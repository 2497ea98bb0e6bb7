/*
 * Drives one simulated device through a Link and answers in the codes of the proxy form chosen in
 * the options, IOKit or IOUSBHost. Requests go down through link_, and each Status that comes back
 * is turned into an IOReturn by ToIOReturn for that form. SetConfiguration fills the interface map
 * that GetInterfaceByIndex reads, so it has to succeed with a nonzero value before an interface
 * can be had. mutex_ guards open_, configured_ and the map, and is released before requests are
 * sent or interfaces are shut down.
 */
#include "testbed/usbsim/proxy/DeviceProxyAdapter.h"

#include "common/core/Logging.h"

namespace usbsim {

// Returns null for a null device or when Connect gives a link that is not valid, so a caller must
// test the result before using it.
std::shared_ptr<DeviceProxyAdapter> DeviceProxyAdapter::Open(const Device::Ptr& device, ProxyOptions options) {
  if (!device) return nullptr;
  Link link = device->Connect();
  if (!link.IsValid()) return nullptr;
  return std::shared_ptr<DeviceProxyAdapter>(new DeviceProxyAdapter(std::move(link), options));
}

DeviceProxyAdapter::DeviceProxyAdapter(Link link, ProxyOptions options) : link_(std::move(link)), options_(options) {}

DeviceProxyAdapter::~DeviceProxyAdapter() { Close(); }

// Clearing open_ under the lock makes a second call, such as the destructor's after an explicit
// Close, return at once. The lock ends before DropInterfaces, which takes the same non-recursive
// mutex. Abort(0) comes last, for requests still pending on the control pipe.
void DeviceProxyAdapter::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    open_ = false;
    configured_ = false;
  }
  DropInterfaces();
  link_.Abort(0);
}

bool DeviceProxyAdapter::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

// Stricter than IsOpen, since the link must still be valid too. Calls that test only IsOpen go on
// to the link and report its own status. Both take mutex_, so neither may be called with it held.
bool DeviceProxyAdapter::Usable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ && link_.IsValid();
}

// Swapping the map out under the lock makes lookups fail from that moment, while Shutdown runs
// unlocked. A caller may still hold a pointer to an interface, which is why each is shut down
// rather than just released.
void DeviceProxyAdapter::DropInterfaces() {
  std::map<uint32_t, std::shared_ptr<InterfaceProxyAdapter>> interfaces;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces.swap(interfaces_);
  }
  for (auto& [index, interface] : interfaces) interface->Shutdown();
}

Setup DeviceProxyAdapter::ToSetup(const ControlRequestParams& params) {
  Setup setup;
  setup.bmRequestType = params.bmRequestType;
  setup.bRequest = params.bRequest;
  setup.wValue = params.wValue;
  setup.wIndex = params.wIndex;
  setup.wLength = params.wLength;
  return setup;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::GetDeviceInfo(uint32_t& info) {
  NX_LOGGER(0);
  info = 0;
  if (!IsOpen()) return io::kNoDevice;
  bool enabled = false;
  bool suspended = false;
  const Status status = link_.PortState(enabled, suspended);
  if (status != Status::kSuccess) {
    const IOReturn result = ToIOReturn(status, options_.form);
    logger.Error("GetUSBDeviceInformation() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  // The connected bit is set whenever the port state could be read; the other two depend on what
  // it said.
  info = kDeviceInfoConnected;
  if (enabled) info |= kDeviceInfoEnabled;
  if (suspended) info |= kDeviceInfoSuspended;
  return io::kSuccess;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::Reset() {
  NX_LOGGER(0);
  // In the IOUSBHost form a reset is only a change to configuration 0, with no port reset. The
  // IOKit form resets the port, having dropped the interfaces and configured_ first, so they are
  // gone even if the reset fails.
  if (options_.form == ProxyForm::kIOUSBHost) return SetConfiguration(0);
  if (!Usable()) return io::kNoDevice;
  DropInterfaces();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configured_ = false;
  }
  const IOReturn result = ToIOReturn(link_.ResetPort(), options_.form);
  if (result != io::kSuccess) logger.Error("ResetDevice() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::AbortPipeZero() {
  NX_LOGGER(0);
  if (!IsOpen()) return io::kNoDevice;
  const IOReturn result = ToIOReturn(link_.Abort(0), options_.form);
  if (result != io::kSuccess) logger.Error("USBDeviceAbortPipeZero() failed: 0x%x", static_cast<unsigned>(result));
  return result;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::GetConfiguration(uint8_t& value) {
  NX_LOGGER(0);
  value = 0;
  if (!IsOpen()) {
    logger.Error("No device");
    return io::kNoDevice;
  }
  if (options_.form == ProxyForm::kIOUSBHost) {
    // The framework answers from its own state, without a request.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Unconfigured is a successful answer of 0, given before the link is looked at.
      if (!configured_) return io::kSuccess;
    }
    if (!link_.IsValid()) {
      logger.Error("nuvo::getConfiguration() failed: 0x%x", static_cast<unsigned>(io::kNoDevice));
      return io::kNoDevice;
    }
    value = link_.GetDevice()->GetConfiguration();
    return io::kSuccess;
  }
  Setup setup;
  setup.bmRequestType = 0x80;
  setup.bRequest = kReqGetConfiguration;
  setup.wLength = 1;
  uint8_t byte = 0;
  uint32_t bytes = 0;
  const Status status = link_.ControlSync(setup, &byte, bytes, options_.controlTimeout);
  // A request that succeeds without delivering exactly one byte has no value to report, so it
  // becomes kError.
  if (status != Status::kSuccess || bytes != 1) {
    const IOReturn result = status != Status::kSuccess ? ToIOReturn(status, options_.form) : io::kError;
    logger.Error("GetConfiguration() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  value = byte;
  return io::kSuccess;
}

// Value 0 deselects: the request is sent, but no interface is opened and configured_ becomes
// false. If the request fails, the map stays empty and configured_ keeps its earlier value.
DeviceProxyAdapter::IOReturn DeviceProxyAdapter::SetConfiguration(uint8_t value) {
  NX_LOGGER(0);
  if (!Usable()) return io::kNoDevice;
  // The old interfaces go first, whatever happens next.
  DropInterfaces();
  Setup setup;
  setup.bmRequestType = 0x00;
  setup.bRequest = kReqSetConfiguration;
  setup.wValue = value;
  uint32_t bytes = 0;
  const Status status = link_.ControlSync(setup, nullptr, bytes, options_.controlTimeout);
  if (status != Status::kSuccess) {
    const IOReturn result = ToIOReturn(status, options_.form);
    logger.Error("SetConfiguration(%d) failed: 0x%x", value, static_cast<unsigned>(result));
    return result;
  }
  const Device::Ptr& device = link_.GetDevice();
  logger.Debug("Configuration of device at 0x%x changed to %d", device->GetLocationId(), value);
  std::map<uint32_t, std::shared_ptr<InterfaceProxyAdapter>> interfaces;
  if (value != 0) {
    uint32_t position = 0;
    for (uint8_t number : device->GetInterfaces()) {
      // The key is what callers pass to GetInterfaceByIndex. With interfaces numbered 0 and 2, the
      // IOKit form files them under 0 and 1, the IOUSBHost form under 0 and 2. The position
      // advances before Initialize is tried, so an interface that fails to open leaves a gap and
      // does not shift the later ones.
      const uint32_t key = options_.form == ProxyForm::kIOKit ? position : number;
      ++position;
      auto interface = std::make_shared<InterfaceProxyAdapter>(link_, number, options_);
      if (!interface->Initialize()) {
        logger.Error("Failed open USB interface #%d", static_cast<int>(key));
        continue;
      }
      interfaces[key] = std::move(interface);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.swap(interfaces);
    configured_ = value != 0;
  }
  for (auto& [key, interface] : interfaces) interface->Shutdown();  // raced in meanwhile
  return io::kSuccess;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::ControlRequestSync(const ControlRequestParams& params,
                                                                    uint32_t& bytesDone) {
  NX_LOGGER(0);
  bytesDone = 0;
  if (!IsOpen()) return io::kNoDevice;
  uint32_t bytes = 0;
  const Status status = link_.ControlSync(ToSetup(params), params.data, bytes, options_.controlTimeout);
  if (status != Status::kSuccess) {
    const IOReturn result = ToIOReturn(status, options_.form);
    logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  // Set on success only; a failed request reports 0 bytes whatever the link counted.
  bytesDone = bytes;
  return io::kSuccess;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::ControlRequestAsync(const ControlRequestParams& params,
                                                                     nexalis::USB::OnTransferComplete completion) {
  NX_LOGGER(0);
  if (!IsOpen()) return io::kNoDevice;
  const ProxyForm form = options_.form;
  const Status status = link_.Control(
      ToSetup(params), params.data,
      [completion = std::move(completion), form](Status result, uint32_t bytes) {
        completion(bytes, ToIOReturn(result, form));
      },
      options_.controlTimeout);
  if (status != Status::kSuccess) {
    const IOReturn result = ToIOReturn(status, form);
    logger.Error("DeviceRequestAsync() failed: 0x%x", static_cast<unsigned>(result));
    return result;
  }
  return io::kSuccess;
}

DeviceProxyAdapter::IOReturn DeviceProxyAdapter::GetFrameNumber(uint64_t& frame, uint64_t& timeStamp, bool micro) {
  NX_LOGGER(0);
  frame = timeStamp = 0;
  if (!IsOpen()) return io::kNoDevice;
  uint64_t whole = 0;
  uint64_t microFrame = 0;
  const Status status = link_.FrameNumber(whole, microFrame, timeStamp);
  if (status != Status::kSuccess) {
    const IOReturn result = ToIOReturn(status, options_.form);
    logger.Error(micro && options_.form == ProxyForm::kIOKit ? "GetBusMicroFrameNumber failed: 0x%x"
                                                             : "GetBusFrameNumber failed: 0x%x",
                 static_cast<unsigned>(result));
    return result;
  }
  // The IOUSBHost family always answers whole frames.
  frame = micro && options_.form == ProxyForm::kIOKit ? microFrame : whole;
  return io::kSuccess;
}

// Null for an unknown key, and for every key until a configuration is set.
nexalis::USB::InterfaceProxy::Ptr DeviceProxyAdapter::GetInterfaceByIndex(uint32_t interfaceNumber) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = interfaces_.find(interfaceNumber);
  if (found == interfaces_.end()) {
    logger.Error("Unknown index: %d", static_cast<int>(interfaceNumber));
    return nullptr;
  }
  return found->second;
}

}  // namespace usbsim
