/*
 * Turns port queries and port resets into blocking control requests over a link to the root hub,
 * which Open connects once and the proxy keeps. Link statuses become platform codes according to
 * the proxy form.
 */
#include "testbed/usbsim/proxy/HubProxyAdapter.h"

#include "common/core/Logging.h"
#include "testbed/usbsim/Hub.h"

namespace usbsim {

std::shared_ptr<HubProxyAdapter> HubProxyAdapter::Open(const Bus::Ptr& bus, ProxyOptions options) {
  if (!bus || !bus->GetHub()) return nullptr;
  Link link = bus->GetHub()->Connect();
  if (!link.IsValid()) return nullptr;
  return std::shared_ptr<HubProxyAdapter>(new HubProxyAdapter(std::move(link), options));
}

HubProxyAdapter::IOReturn HubProxyAdapter::GetPortStatus(uint8_t port, PortStatus& status) {
  NX_LOGGER(0);
  status = 0;
  Setup setup;
  setup.bmRequestType = kGetStatusRequestType;
  setup.bRequest = kReqGetStatus;
  setup.wIndex = port;
  setup.wLength = 4;
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t done = 0;
  const Status result = link_.ControlSync(setup, bytes, done, options_.controlTimeout);
  // A successful request that moved fewer than 4 bytes still fails, with kError, because the
  // change word would be incomplete; the caller's status stays 0.
  if (result != Status::kSuccess || done != 4) {
    const IOReturn code = result != Status::kSuccess ? ToIOReturn(result, options_.form) : io::kError;
    logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(code));
    return code;
  }
  // Two little-endian words, status then change: bytes 03 01 10 00 give 0x0103 and 0x0010.
  status = MakePortStatus(GetLe16(bytes), GetLe16(bytes + 2));
  return io::kSuccess;
}

HubProxyAdapter::IOReturn HubProxyAdapter::ResetPort(uint8_t port) {
  NX_LOGGER(0);
  Setup setup;
  setup.bmRequestType = kSetFeatureRequestType;
  setup.bRequest = kReqSetFeature;
  setup.wValue = Hub::kPortReset;
  setup.wIndex = port;
  uint32_t done = 0;
  const Status result = link_.ControlSync(setup, nullptr, done, options_.controlTimeout);
  if (result != Status::kSuccess) {
    const IOReturn code = ToIOReturn(result, options_.form);
    logger.Error("DeviceRequest() failed: 0x%x", static_cast<unsigned>(code));
    return code;
  }
  return io::kSuccess;
}

}  // namespace usbsim
