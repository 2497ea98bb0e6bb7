// nuvo::MacServer: life cycle, the PnP and port requests, configuration and
// interface selection and the control requests. Bulk, interrupt and
// isochronous transfers, streams, pipe requests and cancelling are in
// MacServerTransfer.cpp.
#include "usb/nuvo/MacServer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {

namespace {

using namespace wdk;
using nexalis::USB::DeviceProxy;
using nexalis::USB::HubProxy;
using nexalis::USB::InterfaceProxy;
using Packet = Server::Packet;

// INT_MIN marks the cached setting as not read yet, so any other value, 0 and negative ones
// included, counts as a reading.
constexpr int kFixUsb30Unread = INT_MIN;
std::atomic<int> g_fixUsb30{kFixUsb30Unread};

constexpr size_t kPortStatusBytes = 4;
constexpr size_t kCallRecordFrame = 4;  // bus-time call record: frame number (low 32 bits)
// The second word of the frame number. An answer carries 32 bits of frame only, so queryBusTime
// writes zero here.
constexpr size_t kCallRecordFrameHigh = 8;
// CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint: the platform keeps endpoint
// halts to itself and refuses it; the halt is cleared through the
// endpoint's pipe instead.
constexpr uint8_t kClearFeatureToEndpoint = 0x02;
constexpr uint8_t kClearFeature = 1;
constexpr uint16_t kEndpointHalt = 0;
// What clearEndpointHalt returns when no endpoint of the current configuration has the address.
// The cast is needed because the value does not fit a positive int.
constexpr int kIOUSBEndpointNotFound = static_cast<int>(0xE0004057);

uint32_t usbdOf(int ioReturn) { return static_cast<uint32_t>(ioReturnToUsbdStatus(ioReturn)); }
// IOReturn codes are negative ints; as unsigned they print with %x in their usual form, for
// example 0xE0004057 rather than -536854441.
unsigned hexOf(int ioReturn) { return static_cast<unsigned>(ioReturn); }
unsigned long long hex64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Builds the 8 setup bytes in USB wire order, the 16-bit fields low byte first. For example (0x80,
// 6, 0x0100, 0, 18) becomes 80 06 00 01 00 00 12 00.
void setup8(uint8_t setup[8], uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
            uint16_t wLength) {
  setup[0] = bmRequestType;
  setup[1] = bRequest;
  le::store16(setup + 2, wValue);
  le::store16(setup + 4, wIndex);
  le::store16(setup + 6, wLength);
}

// The bytes after the URB (what the peer sent), at most `limit`.
uint8_t* sentData(const UrbView& urb, size_t limit, size_t& bytes) {
  const auto [data, held] = urb.trailing();
  // The peer may have sent less than the URB declares: with a limit of 64 and 10 bytes held, the
  // caller gets 10. With nothing held it gets null and 0, and executeControl then sends a request
  // with wLength 0.
  bytes = std::min(held, limit);
  return bytes > 0 ? data : nullptr;
}

}  // namespace

// Reads the setting at the first call and keeps it for later ones without a lock. Threads that
// race through the first read may each ask the settings store, but one value is kept and all of
// them return it.
int fixUsb30Setting() {
  int value = g_fixUsb30.load();
  if (value == kFixUsb30Unread) {
    value = readSetting(kFixUsb30Setting, 0);
    int expected = kFixUsb30Unread;
    // A failed exchange puts the value another thread stored into `expected`, and that one is
    // returned instead of this thread's own reading.
    if (!g_fixUsb30.compare_exchange_strong(expected, value)) value = expected;
  }
  return value;
}

void forgetFixUsb30Setting() { g_fixUsb30.store(kFixUsb30Unread); }

// ------------------------------------------------------------- life cycle

MacServer::MacServer(Net* hub, Options options) : Server(hub), options_(std::move(options)) {
  pending_.max_load_factor(1.0f);
  writeLog(kLogDebug, "[S] %s", "MacServer");
}

MacServer::~MacServer() { writeLog(kLogDebug, "[S] %s", "~MacServer"); }

std::shared_ptr<NetTranslator> MacServer::make(Net* hub) { return make(hub, Options{}); }

// A server has to be owned by a shared_ptr: executeControl takes weak_from_this() for its
// completion, and without such an owner that pointer would be empty and each completion would find
// the server gone.
std::shared_ptr<MacServer> MacServer::make(Net* hub, Options options) {
  return std::shared_ptr<MacServer>(new MacServer(hub, std::move(options)));
}

// The option of this server goes before the process-wide setting. The test is whether the option
// is present, not its value, so an option of 0 still overrides a non-zero setting.
int MacServer::fixUsb30() const { return options_.fixUsb30 ? *options_.fixUsb30 : fixUsb30Setting(); }

// Returns a copy taken under the lock. Callers fetch it once and work on that copy, because
// shutdown, detach or removal may replace the member between two calls; they also have to expect
// null.
DeviceProxy::Ptr MacServer::deviceProxy() const {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  return deviceProxy_;
}

HubProxy::Ptr MacServer::hubProxy() const {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  return hubProxy_;
}

void MacServer::setDeviceProxy(DeviceProxy::Ptr proxy) {
  DeviceProxy::Ptr old;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    old = std::move(deviceProxy_);
    deviceProxy_ = std::move(proxy);
    // The places were learned from the old device's interfaces. Left in, they would send
    // interfaceProxy to wrong indexes on the new one; until the next configuration is selected,
    // the number itself serves as the index.
    interfacePlaces_.clear();
  }
  // The old proxy closes its device here, outside the lock: its aborted
  // completions may come back at once.
}

// Returns 0 or an error number. The base class starts first, and its failure ends the start-up
// with nothing created here. The device itself is not opened yet: that waits for
// pnp_mn_start_device or the first control request.
int MacServer::startup() {
  writeLog(kLogDebug, "[S] %s", "startup");
  const int result = Server::startup();
  if (result != 0) {
    writeLog(kLogError, "[S] %s: failure - %d", "startup", result);
    return result;
  }
  const auto device = hub() != nullptr ? hub()->getDevice() : nullptr;
  HubProxy::Ptr hubProxy = device ? device->CreateHubProxy() : nullptr;
  // Not fatal: without a hub proxy, port status is answered from the device's own information and
  // a reset goes through the device proxy.
  if (!hubProxy) writeLog(kLogError, "[S] %s: Unable to create hub proxy", "startup");
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    hubProxy_ = std::move(hubProxy);
  }
  std::shared_ptr<PnPInfo> info = hub() != nullptr ? hub()->createPnPInfo() : nullptr;
  if (!info) {
    writeLog(kLogError, "[S] %s: Unable to create PnPInfo from device", "startup");
    return 19;
  }
  setPnPInfo(std::move(info));
  return 0;
}

void MacServer::shutdown() {
  writeLog(kLogDebug, "[S] %s: Shutting down server %p of device id %#x", "shutdown", static_cast<void*>(this),
           deviceId());
  // Set before the device proxy is let go: closing it can bring aborted completions back at once,
  // and sendLater must already see the flag, or it would send their answers through a hub that is
  // shutting down.
  stopped_.store(true);
  HubProxy::Ptr hubProxy;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    // Moved to a local, so the hub proxy is released when the function returns and not while
    // proxyMutex_ is held.
    hubProxy = std::move(hubProxy_);
  }
  setDeviceProxy(nullptr);
  StreamRegistry::takeAll(this);
  Server::shutdown();
}

// Drops the device proxy alone. The hub proxy stays, so port status and port reset requests can
// still be answered through it.
void MacServer::onDeviceDetached() { setDeviceProxy(nullptr); }

// This call and the three after it drive a translator from the client side. The server gets its
// work as packets, so it logs the call and refuses it with 78, leaving the completion uncalled.
int MacServer::enqueue(const buffer&, const Completion&) {
  writeLog(kLogError, "[S] %s: Server does not use enqueue()", "enqueue");
  return 78;
}

int MacServer::enqueue_ioctl(uintptr_t, uint32_t, int, buffer, Completion) {
  writeLog(kLogError, "Server does not use %s()", "enqueue_ioctl");
  return 78;
}

int MacServer::dequeue(const buffer&) {
  writeLog(kLogError, "Server does not use %s()", "dequeue");
  return 78;
}

int MacServer::resetEndpoint(uint32_t) {
  writeLog(kLogError, "Server does not use %s()", "resetEndpoint");
  return 78;
}

double MacServer::getReadTimeout() {
  writeLog(kLogDebug, "[S] %s", "getReadTimeout");
  return kServerReadTimeout;
}

void MacServer::onReadTimeout() { writeLog(kLogDebug, "[S] %s", "onReadTimeout"); }

// ------------------------------------------------------ pending requests

void MacServer::addPending(const Packet& packet) {
  Pending entry;
  entry.packet = packet;
  const bool submit = packet->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                      packet->ioControlCode() == IOCTL_INTERNAL_USB_SUBMIT_URB;
  // Only a submitted URB has a function and a pipe handle to note. For other requests the view is
  // empty and the entry is stored with the packet alone.
  const UrbView urb = submit ? selectedUrb(urbAccess(*packet, kQuietCheck)) : UrbView();
  if (urb) {
    entry.hasUrb = true;
    entry.function = urb.Function();
    entry.pipeHandle = urb.PipeHandle();
  }
  // The entry is complete by now, so the lock covers just the map write and not the parsing of the
  // URB.
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_[packet->Irp] = std::move(entry);
}

// Takes a finished request off the map. False, with an error line, when the irp is unknown or now
// belongs to another packet; that other packet's entry is left in place.
bool MacServer::removePending(const Packet& packet) {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(packet->Irp);
    if (it != pending_.end() && it->second.packet == packet) {
      pending_.erase(it);
      return true;
    }
  }
  writeLog(kLogError, "[S] Pending WUNP not found: irp %u", packet->Irp);
  return false;
}

// The quiet form of removePending, for a request the device did not accept: no completion is
// expected for it, and a missing entry is not worth an error line.
void MacServer::dropPending(const Packet& packet) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  auto it = pending_.find(packet->Irp);
  if (it != pending_.end() && it->second.packet == packet) pending_.erase(it);
}

size_t MacServer::pendingCount() const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.size();
}

bool MacServer::isPending(uint32_t irp) const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.count(irp) != 0;
}

// Sends the answer of a request that completed after its handler had returned null. The packet's
// callback, if it has one, may turn the packet into another answer, or return null, and then
// nothing is sent.
void MacServer::sendLater(const Packet& packet) {
  if (stopped_.load()) return;  // the hub is letting go of this server
  const Packet answer = packet->callback ? packet->callback(packet) : packet;
  if (answer) sendWunp(answer);
}

// --------------------------------------------------- PnP and port requests

Packet MacServer::pnp_mn_query_pnp_device_state(const Packet& packet) {
  // Starts at 0, so with no proxy to fill it in, the enabled bit is missing below and the device
  // is reported as disabled as well as removed.
  uint32_t info = 0;
  const DeviceProxy::Ptr proxy = deviceProxy();
  const IOReturn result = proxy ? proxy->GetDeviceInfo(info) : kIOReturnNoDevice;
  // Starts from the bits the packet brought: the removed, failed, disabled and not-disableable
  // bits are worked out here, and all others pass through unchanged.
  uint64_t state = packet->Information;
  if (result == kIOReturnNoDevice) {
    state |= PNP_DEVICE_REMOVED;
  } else if (result != 0) {
    // The device answered with an error other than "no device", so it is there but not working:
    // removed is cleared and failed is set. The query itself still ends in STATUS_SUCCESS, since
    // the trouble is told by the state bits.
    state = (state & ~PNP_DEVICE_REMOVED) | PNP_DEVICE_FAILED;
  } else {
    state &= ~(PNP_DEVICE_REMOVED | PNP_DEVICE_FAILED);
  }
  state &= ~(PNP_DEVICE_DISABLED | PNP_DEVICE_NOT_DISABLEABLE);
  if ((info & DeviceProxy::kDeviceInfoEnabled) == 0) state |= PNP_DEVICE_DISABLED;
  packet->Information = state;
  packet->Status = STATUS_SUCCESS;
  NUVO_TRACE("[S] IRP_MN_QUERY_PNP_DEVICE_STATE: state %#x, irp %d", static_cast<unsigned>(state),
             static_cast<int>(packet->Irp));
  return packet;
}

// Resets through the open device when there is one, and through the hub's port when there is none.
// The hub is not a second try: when the device's own Reset fails, the request fails.
Packet MacServer::ioctl_usb_reset_port(const Packet& packet) {
  const char* name = "ioctl_usb_reset_port";
  NUVO_TRACE("IOCTL_INTERNAL_USB_RESET_PORT, irp %d", static_cast<int>(packet->Irp));
  IOReturn result = kIOReturnNoDevice;
  if (const DeviceProxy::Ptr proxy = deviceProxy()) {
    result = proxy->Reset();
  } else if (const HubProxy::Ptr hubProxy = this->hubProxy()) {
    const auto device = hub() != nullptr ? hub()->getDevice() : nullptr;
    const uint8_t port = device ? device->hubPort : 0;
    writeLog(kLogDebug, "[S] %s: Trying to reset port #%d of device hub", name, int{port});
    result = hubProxy->ResetPort(port);
  }
  if (result != 0) {
    packet->Status = STATUS_UNSUCCESSFUL;
    writeLog(kLogError, "[S] %s: %d %s, irp %u", name, result, ioReturnName(result), packet->Irp);
  } else {
    packet->Status = STATUS_SUCCESS;
  }
  return packet;
}

// Answers with a 4-byte little-endian word of the connected and enabled bits. The hub's port
// status is asked first and the device information second; the request fails only when both do.
Packet MacServer::ioctl_usb_get_port_status(const Packet& packet) {
  const char* name = "ioctl_usb_get_port_status";
  if (packet->data.size() != kPortStatusBytes) {
    writeLog(kLogError, "%s: unexpected buffer size %zu, irp %d", name, packet->data.size(),
             static_cast<int>(packet->Irp));
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  uint32_t status = 0;
  // Cleared before anything is asked, so an answer that ends in failure carries 0 and not the
  // bytes the peer sent.
  le::store32(packet->data.data(), 0);
  const auto device = hub() != nullptr ? hub()->getDevice() : nullptr;
  const uint8_t port = device ? device->hubPort : 0;
  HubProxy::PortStatus portStatus = 0;
  // Without a hub proxy the device's own information answers.
  const HubProxy::Ptr hubProxy = this->hubProxy();
  const IOReturn result = hubProxy ? hubProxy->GetPortStatus(port, portStatus) : kIOReturnNoDevice;
  if (result == 0) {
    // The hub's bits are translated one by one into the USBD ones; other port conditions the hub
    // reports are left out of the answer.
    if ((portStatus & HubProxy::kPortConnection) != 0) status |= USBD_PORT_CONNECTED;
    if ((portStatus & HubProxy::kPortEnable) != 0) status |= USBD_PORT_ENABLED;
  } else {
    writeLog(kLogError, "%s, irp %d. GetPortStatus(%d) failed: %s (0x%x)", name, static_cast<int>(packet->Irp),
             int{port}, ioReturnName(result), hexOf(result));
    const DeviceProxy::Ptr proxy = deviceProxy();
    uint32_t info = 0;
    const IOReturn fallback = proxy ? proxy->GetDeviceInfo(info) : kIOReturnNoDevice;
    if (fallback != 0) {
      writeLog(kLogError, "%s, irp %d. GetDeviceInfo(%d) failed: %s (0x%x)", name, static_cast<int>(packet->Irp),
               int{port}, ioReturnName(fallback), hexOf(fallback));
      packet->Status = STATUS_UNSUCCESSFUL;
      return packet;
    }
    if ((info & DeviceProxy::kDeviceInfoConnected) != 0) status |= USBD_PORT_CONNECTED;
    if ((info & DeviceProxy::kDeviceInfoEnabled) != 0) status |= USBD_PORT_ENABLED;
  }
  le::store32(packet->data.data(), status);
  packet->Status = STATUS_SUCCESS;
  NUVO_TRACE(
      "[S] IOCTL_INTERNAL_USB_GET_PORT_STATUS: port #%d, status %#x => USBD_PORT_CONNECTED(%d) "
      "USBD_PORT_ENABLED(%d), irp %u",
      int{port}, status, (status & USBD_PORT_CONNECTED) != 0 ? 1 : 0, (status & USBD_PORT_ENABLED) != 0 ? 1 : 0,
      packet->Irp);
  return packet;
}

namespace {

// Shared by both bus-time requests; `micro` is passed on to GetFrameNumber and picks the name in
// the log. The result is written into the peer's own record, whose other bytes go back as they
// came.
Packet queryBusTime(const Packet& packet, const DeviceProxy::Ptr& proxy, bool micro) {
  const char* name = micro ? "FI_QueryBusTimeEx" : "FI_QueryBusTime";
  // The size must match exactly, and is checked before the stores below, which write bytes 4 to 11
  // of the buffer.
  if (packet->data.size() != kFuncInterfaceBytes) {
    writeLog(kLogError, "[S] %s: buffer size %zu != sizeof(FUNC_INTERFACE) %zu, irp %u", name, packet->data.size(),
             kFuncInterfaceBytes, packet->Irp);
    packet->Status = STATUS_INVALID_BUFFER_SIZE;
    return packet;
  }
  uint64_t frame = 0;
  uint64_t time = 0;
  const nexalis::USB::IOReturn result = proxy ? proxy->GetFrameNumber(frame, time, micro) : kIOReturnNoDevice;
  if (result != 0) frame = 0;
  // Just the low 32 bits fit: frame 0x100000005 is answered as 5. After a failure the frame was
  // set to 0 above, so no partly filled value gets out.
  le::store32(packet->data.data() + kCallRecordFrame, static_cast<uint32_t>(frame));
  le::store32(packet->data.data() + kCallRecordFrameHigh, 0);
  if (result != 0) {
    writeLog(kLogError, "%s: GetFrameNumber failed: %s (0x%x)", "DoQueryBusTime", ioReturnName(result),
             hexOf(result));
    packet->Status = STATUS_UNSUCCESSFUL;
  } else {
    packet->Status = STATUS_SUCCESS;
  }
  NUVO_TRACE("[S] %s: %u, irp %u", name, static_cast<uint32_t>(frame), packet->Irp);
  return packet;
}

}  // namespace

Packet MacServer::fi_query_bus_time(const Packet& packet) { return queryBusTime(packet, deviceProxy(), false); }

Packet MacServer::fi_query_bus_time_ex(const Packet& packet) { return queryBusTime(packet, deviceProxy(), true); }

// Claims the device through the hub, opens it and makes it the current proxy. Null has two
// meanings that claimResult tells apart: non-zero means the claim failed (19 when there is no
// hub), 0 means the device was claimed but could not be opened.
DeviceProxy::Ptr MacServer::claimAndOpen(int& claimResult) {
  const char* name = "pnp_mn_start_device";
  writeLog(kLogInfo, "[S] %s: Claiming device...", name);
  claimResult = hub() != nullptr ? hub()->claimUSBDevice() : 19;
  if (claimResult != 0) return nullptr;
  writeLog(kLogInfo, "[S] %s: Device claimed.", name);
  const auto device = hub()->getDevice();
  DeviceProxy::Ptr proxy = device ? device->CreateDeviceProxy() : nullptr;
  if (proxy) {
    writeLog(kLogInfo, "[S] %s: Device opened.", name);
    setDeviceProxy(proxy);
  }
  return proxy;
}

Packet MacServer::pnp_mn_start_device(const Packet& packet) {
  NUVO_TRACE("[S] IRP_MN_START_DEVICE, irp %u", packet->Irp);
  // Starting twice is harmless: an open device is kept as it is, also when a control request
  // opened it before the start came.
  if (deviceProxy()) {
    packet->Status = STATUS_SUCCESS;
    return packet;
  }
  int claim = 0;
  if (claimAndOpen(claim)) {
    packet->Status = STATUS_SUCCESS;
  } else if (claim == 0) {
    writeLog(kLogError, "[S] Cannot open device id %#x", deviceId());
    packet->Status = STATUS_UNSUCCESSFUL;
  } else {
    writeLog(kLogError, "[S] Cannot claim device id %#x: %d", deviceId(), claim);
    // A claim that fails with 19 or 60 is told to the peer as a device that does not exist; any
    // other failure is a plain STATUS_UNSUCCESSFUL.
    packet->Status = claim == 19 || claim == 60 ? STATUS_DEVICE_DOES_NOT_EXIST : STATUS_UNSUCCESSFUL;
  }
  return packet;
}

Packet MacServer::pnp_mn_remove_device(const Packet& packet) {
  NUVO_TRACE("[S] IRP_MN_REMOVE_DEVICE, irp %u", packet->Irp);
  // The proxy goes before the claim is released, so this server lets go of the device before the
  // hub gives it back. The answer is success even when neither was there.
  setDeviceProxy(nullptr);
  if (hub() != nullptr) hub()->releaseUSBDevice();
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet MacServer::pnp_mn_cancel_remove_device(const Packet& packet) {
  // The device stays as it is: nothing to undo.
  writeLog(kLogDebug, "[S] %s", "pnp_mn_cancel_remove_device");
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet MacServer::urb_get_current_frame_number(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  // Without a readable URB there is no place for a result, so the packet goes back as it came.
  // Otherwise the answer is frame 0 with success, and the device is not asked.
  if (!urb) return packet;
  urb.setFrameNumber(0);
  NUVO_TRACE("URB_FUNCTION_GET_CURRENT_FRAME_NUMBER -> %u, irp %d", 0u, static_cast<int>(packet->Irp));
  return setUrbStatus(packet, USBD_STATUS_SUCCESS);
}

// ------------------------------------------- configuration and interface

uint32_t MacServer::do_unconfigure_device(const Packet& packet) {
  const DeviceProxy::Ptr proxy = deviceProxy();
  if (!proxy) return USBD_STATUS_DEVICE_GONE;
  // Configuration value 0 is USB's way to leave a device unconfigured. A failure is reported as
  // USBD_STATUS_SET_CONFIG_FAILED whatever the platform's code was; the log line keeps that code.
  const IOReturn result = proxy->SetConfiguration(0);
  if (result != 0) {
    writeLog(kLogError, "[S] %s: SetConfiguration(0) failed: %s (0x%x), irp %u", "do_unconfigure_device",
             ioReturnName(result), hexOf(result), packet->Irp);
    return USBD_STATUS_SET_CONFIG_FAILED;
  }
  return USBD_STATUS_SUCCESS;
}

// Finds an interface by its USB number, while the proxy counts by index. With interfaces numbered
// 0 and 2 the learned places are 0 to 0 and 2 to 1, so number 2 is fetched at index 1. A number
// that was not learned is used as the index itself.
InterfaceProxy::Ptr MacServer::interfaceProxy(const DeviceProxy::Ptr& proxy, uint8_t number) const {
  if (!proxy) return nullptr;
  uint32_t place = number;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    auto found = interfacePlaces_.find(number);
    if (found != interfacePlaces_.end()) place = found->second;
  }
  return proxy->GetInterfaceByIndex(place);
}

// Asks the device for the number of each interface and replaces the whole map at the end, so the
// lock is not held during device calls. An interface that cannot be read is skipped; of two with
// the same number the first stays. With a count of 0 the map becomes empty.
void MacServer::learnInterfacePlaces(const DeviceProxy::Ptr& proxy, size_t interfaces) {
  std::map<uint8_t, uint32_t> places;
  for (uint32_t place = 0; place < interfaces; ++place) {
    const InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(place);
    uint8_t number = 0;
    if (iface && iface->GetInterfaceNumber(number) == 0) places.emplace(number, place);
  }
  std::lock_guard<std::mutex> lock(proxyMutex_);
  interfacePlaces_ = std::move(places);
}

uint32_t MacServer::do_urb_select_configuration(const Packet& packet, const ConfigurationDescr::Ptr& configuration) {
  const char* name = "do_urb_select_configuration";
  // Checked before the device is touched, so a bad descriptor leaves the present configuration in
  // force.
  if (!configuration || configuration->asConfigDescriptor().empty()) {
    writeLog(kLogError, "[S] %s: asConfigDescriptor() failed, irp %u", name, packet->Irp);
    return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
  }
  const DeviceProxy::Ptr proxy = deviceProxy();
  if (!proxy) return USBD_STATUS_DEVICE_GONE;
  const uint8_t value = configuration->configurationValue();
  const IOReturn result = proxy->SetConfiguration(value);
  // Has to come after SetConfiguration, which brings the new interfaces, and before the loop
  // below, which looks them up by number. After a failure the count of 0 forgets the old places.
  learnInterfacePlaces(proxy, result == 0 ? configuration->interfaceCount() : 0);
  if (result != 0) {
    writeLog(kLogError, "[S] %s: SetConfiguration(%d) failed: %s (0x%x), irp %u", name, int{value},
             ioReturnName(result), hexOf(result), packet->Irp);
    return usbdOf(result);
  }
  writeLog(kLogInfo, "[S] %s: configuration %u selected, irp %u", name, unsigned{value}, packet->Irp);
  for (size_t i = 0; i < configuration->interfaceCount(); ++i) {
    do_urb_select_interface(packet, configuration->interfaceAt(i));  // a failed alternate setting is not fatal
  }
  writeLog(kLogInfo, "[S] %s: interfaces of configuration %u selected, irp %u", name, unsigned{value}, packet->Irp);
  return usbdOf(result);
}

// Switches one interface to the wanted alternate setting and returns a USBD status. It serves both
// the request for a single interface and the loop in do_urb_select_configuration, which ignores
// the status.
uint32_t MacServer::do_urb_select_interface(const Packet& packet, const InterfaceDescr::Ptr& iface) {
  const char* name = "do_urb_select_interface";
  if (!iface) return usbdOf(kIOReturnNoDevice);
  const DeviceProxy::Ptr proxy = deviceProxy();
  const InterfaceProxy::Ptr interface = interfaceProxy(proxy, iface->InterfaceNumber);
  if (!interface) return usbdOf(kIOReturnNoDevice);
  uint8_t current = 0;
  IOReturn result = interface->GetAlternateInterface(current);
  // No request goes to the device when the setting is already in force. When the current setting
  // cannot be read, the code goes on and sets the wanted one anyway.
  if (result == 0 && current == iface->AlternateSetting) {
    writeLog(kLogInfo, "[S] %s: interface %u.%u was already selected, irp %u", name, unsigned{iface->InterfaceNumber},
             unsigned{iface->AlternateSetting}, packet->Irp);
    return USBD_STATUS_SUCCESS;
  }
  result = interface->SetAlternateInterface(iface->AlternateSetting);
  if (result != 0) {
    writeLog(kLogError, "[S] %s: SetAlternateInterface(%u.%u) failed: %s (0x%x), irp %u", name,
             unsigned{iface->InterfaceNumber}, unsigned{iface->AlternateSetting}, ioReturnName(result), hexOf(result),
             packet->Irp);
  } else {
    writeLog(kLogInfo, "[S] %s: interface %u.%u selected, irp %u", name, unsigned{iface->InterfaceNumber},
             unsigned{iface->AlternateSetting}, packet->Irp);
  }
  return usbdOf(result);
}

Packet MacServer::do_urb_get_configuration(const Packet& packet, UrbView urb, uint32_t transferBufferLength) {
  uint8_t value = 0;
  const DeviceProxy::Ptr proxy = deviceProxy();
  const IOReturn result = proxy ? proxy->GetConfiguration(value) : kIOReturnNoDevice;
  if (result != 0) {
    writeLog(kLogError, "[S] %s: GetConfiguration() failed: %s (0x%x), irp %u", "do_urb_get_configuration",
             ioReturnName(result), hexOf(result), packet->Irp);
    // A failed read answers with the byte 0 beside its error status, so no leftover value reaches
    // the peer.
    value = 0;
  } else {
    NUVO_TRACE("[S] URB_FUNCTION_GET_CONFIGURATION(TransferBufferLength %u), buf %zu, irp %u", transferBufferLength,
               packet->data.size(), packet->Irp);
  }
  // Room for the one byte is made in the packet before it is written. When that fails, the peer
  // sees the lack of resources and not the device's own result.
  uint8_t* area = prepareTransferBuffer(packet, urb, 1);
  if (area == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
  *area = value;
  urb.setTransferBufferLength(1);
  return setUrbStatus(packet, usbdOf(result));
}

Packet MacServer::do_urb_get_interface(const Packet& packet, UrbView urb, uint32_t transferBufferLength,
                                       uint16_t interface) {
  uint8_t value = 0;
  const DeviceProxy::Ptr proxy = deviceProxy();
  // The URB's interface field has 16 bits but interface numbers have 8. Without the range check
  // 0x0102 would be cut to 2 and another interface would answer.
  const InterfaceProxy::Ptr iface = interface <= 0xFF ? interfaceProxy(proxy, static_cast<uint8_t>(interface)) : nullptr;
  const IOReturn result = iface ? iface->GetAlternateInterface(value) : kIOReturnNoDevice;
  if (result != 0) {
    writeLog(kLogError, "[S] %s: GetAlternateInterface(%d) failed: %s (0x%x), irp %u", "do_urb_get_interface",
             int{interface}, ioReturnName(result), hexOf(result), packet->Irp);
    value = 0;
  } else {
    NUVO_TRACE("URB_FUNCTION_GET_INTERFACE(Interface %u, TransferBufferLength %u) -> #%u, buf %zu, irp %d",
               unsigned{interface}, transferBufferLength, unsigned{value}, packet->data.size(),
               static_cast<int>(packet->Irp));
  }
  uint8_t* area = prepareTransferBuffer(packet, urb, 1);
  if (area == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
  *area = value;
  urb.setTransferBufferLength(1);
  return setUrbStatus(packet, usbdOf(result));
}

// ------------------------------------------------------ control requests

Packet MacServer::executeControl(const Packet& packet, const char* name, const uint8_t setupIn[8], uint8_t* data,
                                 size_t dataBytes) {
  // The common end of all asynchronous control requests. Null means the device took the request
  // and completeControl will send the answer later; a returned packet is already answered, with a
  // failure or with a halt cleared through the pipe. The caller's setup bytes are copied because
  // wLength may change.
  uint8_t setup[8];
  std::memcpy(setup, setupIn, sizeof setup);
  // The device moves no more than the area holds, whatever the peer's wLength.
  const uint16_t wLength = static_cast<uint16_t>(std::min<size_t>(le::load16(setup + 6), data ? dataBytes : 0));
  le::store16(setup + 6, wLength);
  const bool in = (setup[0] & 0x80) != 0;

  DeviceProxy::Ptr proxy = deviceProxy();
  if (!proxy) {
    int claim = 0;
    // A control request may come before the start request or after the device was let go, so the
    // device is claimed and opened on demand. If that fails, the result stays kIOReturnNoDevice.
    proxy = claimAndOpen(claim);
  }
  IOReturn result = kIOReturnNoDevice;
  bool added = false;
  if (proxy) {
    // Entered before the request is submitted: the completion can run before ControlRequestAsync
    // returns, and removePending would then find nothing.
    addPending(packet);
    added = true;
    DeviceProxy::ControlRequestParams params;
    params.bmRequestType = setup[0];
    params.bRequest = setup[1];
    params.wValue = le::load16(setup + 2);
    params.wIndex = le::load16(setup + 4);
    params.wLength = wLength;
    params.data = wLength > 0 ? data : nullptr;
    // A weak pointer, so a request in flight does not keep the server alive. The packet is
    // captured by value, because params.data may point into its buffer until the transfer ends.
    std::weak_ptr<MacServer> weak = weak_from_this();
    result = proxy->ControlRequestAsync(params, [weak, packet, in](uint32_t bytes, IOReturn status) {
      if (auto self = weak.lock()) {
        self->completeControl(packet, bytes, status, in);
      } else {
        writeLog(kLogDebug, "Cannot complete URB, server gone");
      }
    });
    if (result == 0) return nullptr;
  }
  // The device did not take the request, so its entry must go before the packet is answered
  // directly.
  if (added) dropPending(packet);
  // Catches one refused request. The setup bytes 02 01 00 00 81 00 00 00, for example, clear the
  // halt of endpoint 0x81, which is read from wIndex and handed to clearEndpointHalt. Other
  // refused requests fall through to the error below.
  if (result == kIOReturnNotPermitted && setup[0] == kClearFeatureToEndpoint && setup[1] == kClearFeature &&
      le::load16(setup + 2) == kEndpointHalt) {
    const uint16_t endpoint = le::load16(setup + 4);
    result = clearEndpointHalt(endpoint);
    if (result == 0) return setUrbStatus(packet, USBD_STATUS_SUCCESS);
    writeLog(kLogError, "%s: CLEAR_FEATURE(ENDPOINT_HALT, %#x) through the pipe failed: %s (0x%x)", name,
             unsigned{endpoint}, ioReturnName(result), hexOf(result));
    // No data moved, so the answer must not claim the length the peer asked for.
    setTransferLength(*packet, 0);
    return setUrbStatus(packet, usbdOf(result));
  }
  writeLog(kLogError, "%s: ControlRequestAsync failed: %s (0x%x)", name, ioReturnName(result), hexOf(result));
  setTransferLength(*packet, 0);
  return setUrbStatus(packet, usbdOf(result));
}

MacServer::IOReturn MacServer::clearEndpointHalt(uint16_t endpointAddress) {
  // The default pipe keeps no halt: its stall ends with the next setup.
  if (endpointAddress == 0 || endpointAddress == 0x80) return 0;
  // Looks the address up in the descriptors of the current configuration, as the platform wants a
  // pipe of an interface and not an endpoint address. The first endpoint that matches decides the
  // result.
  const ConfigurationDescr::Ptr configuration = currentConfiguration();
  for (size_t i = 0; configuration && i < configuration->interfaceCount(); ++i) {
    const InterfaceDescr::Ptr iface = configuration->interfaceAt(i);
    if (!iface) continue;
    for (const EndpointDescr::Ptr& endpoint : iface->endpoints) {
      if (!endpoint || endpoint->EndpointAddress != endpointAddress) continue;
      const InterfaceProxy::Ptr proxy = interfaceOf(endpoint);
      // The pipe is named by the endpoint's index within its interface. An endpoint whose
      // interface cannot be reached counts as no device.
      return proxy ? proxy->ClearPipeStall(endpoint->index, true) : kIOReturnNoDevice;
    }
  }
  // Also reached when no configuration is selected, since the loop then does not run at all.
  return kIOUSBEndpointNotFound;
}

void MacServer::completeControl(const Packet& packet, uint32_t bytes, IOReturn status, bool in) {
  // Taken off the map before the answer goes out, so the peer can use the irp again as soon as it
  // has the answer. The result is ignored: a packet missing from the map is answered all the same.
  removePending(packet);
  if (status != 0) {
    writeLog(kLogError, "%s: ControlRequestAsync() failed: %s (0x%x), irp %u", "DoCompleteControlTransfer",
             ioReturnName(status), hexOf(status), packet->Irp);
  } else {
    NUVO_TRACE("irp %d, response %u bytes", static_cast<int>(packet->Irp), bytes);
  }
  const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  if (urb) {
    const size_t length = urb.Length();
    const size_t area = packet->data.size() - length;
    // The count is held to the room after the URB header. With an 80-byte URB, 64 bytes of room
    // and 18 bytes received, the length becomes 18 and an IN packet shrinks from 144 to 98 bytes.
    bytes = static_cast<uint32_t>(std::min<size_t>(bytes, area));
    urb.setTransferBufferLength(bytes);
    // An IN answer carries the bytes that came, not the whole area.
    if (in) packet->data.resize(length + bytes);
  }
  setUrbStatusOn(*packet, usbdOf(status));
  sendLater(packet);
}

// Works in two steps: a blocking read of the device's OS string descriptor gives the vendor
// request code, then an asynchronous request with that code fetches the feature descriptor. A
// device without a valid string is answered as not supported.
Packet MacServer::do_urb_get_ms_feature_descriptor(const Packet& packet, UrbView urb, int /*reserved*/) {
  const char* name = "do_urb_get_ms_feature_descriptor";
  const DeviceProxy::Ptr proxy = deviceProxy();
  std::vector<uint8_t> os(kMsOsStringBytes, 0);
  bool valid = false;
  if (proxy) {
    DeviceProxy::ControlRequestParams params;
    params.bmRequestType = 0x80;
    params.bRequest = 6;
    params.wValue = kMsOsStringValue;
    params.wIndex = kMsOsStringLanguage;
    params.wLength = kMsOsStringBytes;
    params.data = os.data();
    uint32_t done = 0;
    const IOReturn result = proxy->ControlRequestSync(params, done);
    // The signature is UTF-16LE text after a 2-byte descriptor header, so its letters stand at
    // bytes 2, 4, 6 and 8. The length is checked as well, because a short answer leaves zeros in
    // the buffer.
    valid = result == 0 && done >= kMsOsStringMinBytes && os[2] == 'M' && os[4] == 'S' && os[6] == 'F' &&
            os[8] == 'T';
  }
  if (!valid) return setUrbStatus(packet, USBD_STATUS_NOT_SUPPORTED);
  const uint8_t vendorCode = os[kMsOsVendorCodeOffset];
  const bool is64 = urb.is64();
  const uint8_t recipient = urb.u8(NUVO_LAYOUT_OFFSET(URB_OS_FEATURE_DESCRIPTOR_REQUEST, RecipientBits, is64)) & 0x1F;
  const uint8_t interfaceNumber = urb.u8(NUVO_LAYOUT_OFFSET(URB_OS_FEATURE_DESCRIPTOR_REQUEST, InterfaceNumber, is64));
  const uint8_t page = urb.u8(NUVO_LAYOUT_OFFSET(URB_OS_FEATURE_DESCRIPTOR_REQUEST, MS_PageIndex, is64));
  const uint16_t index = urb.u16(NUVO_LAYOUT_OFFSET(URB_OS_FEATURE_DESCRIPTOR_REQUEST, MS_FeatureDescriptorIndex, is64));
  const uint32_t length = urb.TransferBufferLength();
  // A length of 0 is allowed and needs no room; the request then goes out without a data stage.
  uint8_t* area = length > 0 ? prepareTransferBuffer(packet, urb, length) : nullptr;
  if (length > 0 && area == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
  uint8_t setup[8];
  // For recipients 0 to 2 this gives 0xC0 to 0xC2, a vendor request from the device. wValue holds
  // the interface number in its high byte and the page in its low one: interface 1, page 0 is
  // 0x0100.
  setup8(setup, recipient <= 2 ? static_cast<uint8_t>(0xC0 | recipient) : 0, vendorCode,
         static_cast<uint16_t>(interfaceNumber << 8 | page), index, static_cast<uint16_t>(length));
  return executeControl(packet, name, setup, area, length);
}

Packet MacServer::do_urb_control_transfer_ex(const Packet& packet, UrbView urb, bool noInData, uint32_t timeout) {
  const char* name = "do_urb_control_transfer_ex";
  uint8_t setup[8];
  urb.SetupPacket(setup);
  NUVO_TRACE("[S] CTRL(PipeHandle %#llx, %s, TransferBufferLength %u, Timeout %u), irp %u", hex64(urb.PipeHandle()),
             setupPacketText(setup).c_str(), urb.TransferBufferLength(), timeout, packet->Irp);
  // Only the default pipe is served. The length is set to 0 before the refusal, so the peer does
  // not take the buffer for an answer.
  if ((urb.TransferFlags() & USBD_DEFAULT_PIPE_TRANSFER) == 0) {
    writeLog(kLogError, "[S] %s: sending Control requests to non-default pipes are not supported", name);
    urb.setTransferBufferLength(0);
    return setUrbStatus(packet, USBD_STATUS_NOT_SUPPORTED);
  }
  const uint32_t length = urb.TransferBufferLength();
  uint8_t* data = nullptr;
  size_t bytes = 0;
  // With noInData the bytes to send already follow the URB and are used in place, perhaps fewer
  // than declared. Otherwise room for the full length is prepared, which the device then fills.
  if (length > 0 && noInData) {
    data = sentData(urb, length, bytes);
  } else if (length > 0) {
    data = prepareTransferBuffer(packet, urb, length);
    if (data == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
    bytes = length;
  }
  return executeControl(packet, name, setup, data, bytes);
}

Packet MacServer::do_urb_control_feature_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                 uint8_t bRequest) {
  // SET_FEATURE or CLEAR_FEATURE, no data stage, on the default pipe.
  const char* name = "do_urb_control_feature_request";
  writeLog(kLogDebug, "[S] %s", name);
  uint8_t setup[8];
  setup8(setup, bmRequestType, bRequest, urb.FeatureSelector(), urb.Index(), 0);
  // There is no data stage, so the length is cleared up front and the answer carries none,
  // whichever way executeControl ends.
  urb.setTransferBufferLength(0);
  return executeControl(packet, name, setup, nullptr, 0);
}

Packet MacServer::do_urb_control_vendor_or_class_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                         bool /*out*/) {
  const char* name = "do_urb_control_vendor_or_class_request";
  const uint32_t length = urb.TransferBufferLength();
  uint8_t setup[8];
  // The direction lies in bit 7 of bmRequestType, which the caller has set; executeControl reads
  // it there to decide whether the answer is cut to the bytes received.
  setup8(setup, bmRequestType, urb.Request(), urb.Value(), urb.Index(), static_cast<uint16_t>(length));
  uint8_t* area = nullptr;
  if (length > 0) {
    // OUT: the data sent is already there; IN: room for the answer.
    area = prepareTransferBuffer(packet, urb, length);
    if (area == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
  }
  return executeControl(packet, name, setup, area, length);
}

Packet MacServer::do_urb_control_descriptor_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                    uint8_t bRequest, uint16_t wValue, bool get) {
  const char* name = "do_urb_control_descriptor_request";
  const uint32_t length = urb.TransferBufferLength();
  uint8_t setup[8];
  // The language id goes into wIndex, where USB expects it for string descriptors; wValue comes
  // ready-made from the caller.
  setup8(setup, bmRequestType, bRequest, wValue, urb.LanguageId(), static_cast<uint16_t>(length));
  uint8_t* data = nullptr;
  size_t bytes = 0;
  if (length > 0 && get) {
    data = prepareTransferBuffer(packet, urb, length);
    if (data == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
    bytes = length;
  } else if (length > 0) {
    // Setting a descriptor sends the peer's own bytes. When fewer came than declared,
    // executeControl lowers wLength to match, so the device is not promised data that is not
    // there.
    data = sentData(urb, length, bytes);
  }
  return executeControl(packet, name, setup, data, bytes);
}

Packet MacServer::do_urb_control_get_status_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                    uint8_t bRequest) {
  const char* name = "do_urb_control_get_status_request";
  const uint32_t length = urb.TransferBufferLength();
  uint8_t setup[8];
  // wValue is 0, as USB defines for GET_STATUS, and wIndex names the interface or endpoint asked
  // about.
  setup8(setup, bmRequestType, bRequest, 0, urb.Index(), static_cast<uint16_t>(length));
  uint8_t* area = prepareTransferBuffer(packet, urb, length);
  if (area == nullptr) return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
  return executeControl(packet, name, setup, area, length);
}

// Fetches a descriptor with a blocking request and returns 0, or 32 on failure. It fills the
// caller's buffer and touches no packet or pending entry. Unlike executeControl it does not open
// the device: without a proxy it fails.
int MacServer::do_get_descriptor_from_node_connection(const uint8_t setup[8], buffer& data) {
  const uint16_t wLength = le::load16(setup + 6);
  // The buffer must hold wLength bytes before the device writes into it; a larger one is left
  // alone until the request has succeeded.
  if (data.size() < wLength) data.resize(wLength);
  const DeviceProxy::Ptr proxy = deviceProxy();
  IOReturn result = kIOReturnNoDevice;
  uint32_t done = 0;
  if (proxy) {
    DeviceProxy::ControlRequestParams params;
    params.bmRequestType = setup[0];
    params.bRequest = setup[1];
    params.wValue = le::load16(setup + 2);
    params.wIndex = le::load16(setup + 4);
    params.wLength = wLength;
    params.data = wLength > 0 ? data.data() : nullptr;
    result = proxy->ControlRequestSync(params, done);
  }
  if (result != 0) {
    writeLog(kLogError, "[S] %s: ControlRequestSync(0x%x:0x%x:0x%x:0x%x:0x%x) failed: %s (0x%x)",
             "do_get_descriptor_from_node_connection", unsigned{setup[0]}, unsigned{setup[1]},
             unsigned{le::load16(setup + 2)}, unsigned{le::load16(setup + 4)}, unsigned{wLength}, ioReturnName(result),
             hexOf(result));
    return 32;
  }
  // Cuts the buffer to what arrived: 18 bytes for a wLength of 255 leave 18. On failure this step
  // is not reached, so the caller must go by the return value and not by the buffer's size.
  data.resize(std::min<size_t>(done, wLength));
  return 0;
}

Packet MacServer::do_get_hub_descriptor(const Packet& packet) {
  // The shared device is no hub.
  writeLog(kLogDebug, "[S] %s", "do_get_hub_descriptor");
  packet->Status = STATUS_NOT_SUPPORTED;
  return packet;
}

}  // namespace nuvo
