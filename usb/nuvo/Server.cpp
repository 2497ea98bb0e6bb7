// nuvo::Server: life cycle, dispatch, the reply path, Plug-and-Play requests
// and the USB IOCTLs. The URB functions and the function-interface calls are
// in ServerUrb.cpp.
#include "usb/nuvo/Server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/core/PathCounters.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/UsbDescriptors.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NodeConnection.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/PnpStructures.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"
#include "usb/nuvo/wdk/WdkNames.h"

namespace nuvo {

namespace {

using namespace wdk;

using Packet = Server::Packet;

constexpr uint32_t kDeviceNameParcelType = 4;

// Parameters (64-bit IO_STACK_LOCATION) fields read by the PnP handlers.
constexpr size_t kParamIdType = 0;             // QueryId.IdType, QueryDeviceText.DeviceTextType, SetLock.Lock
// The parameters overlay each other by minor function: offset 8 is an interface size in one
// request and a locale in another. An offset may be used only once the minor function is known.
constexpr size_t kParamInterfaceSize = 8;      // QueryInterface.Size (u16)
constexpr size_t kParamInterfaceVersion = 10;  // QueryInterface.Version (u16)
constexpr size_t kParamLocaleId = 8;           // QueryDeviceText.LocaleId (u32)

// DEVICE_CAPABILITIES (64 bytes): Size u16 0, Version u16 2, flags u32 4,
// Address u32 8, UINumber u32 12, DeviceState[7] u32 from 16, SystemWake u32
// 44, DeviceWake u32 48, latencies 52-63.
constexpr size_t kCapsBytes = sizeof(DEVICE_CAPABILITIES);
constexpr size_t kCapsFlags = offsetof(DEVICE_CAPABILITIES, Flags);
constexpr size_t kCapsAddress = offsetof(DEVICE_CAPABILITIES, Address);
constexpr size_t kCapsUINumber = offsetof(DEVICE_CAPABILITIES, UINumber);
constexpr size_t kCapsDeviceState = offsetof(DEVICE_CAPABILITIES, DeviceState);
constexpr size_t kCapsSystemWake = offsetof(DEVICE_CAPABILITIES, SystemWake);
constexpr size_t kCapsDeviceWake = offsetof(DEVICE_CAPABILITIES, DeviceWake);
// The peer reads these fields at fixed places. A change of packing or of a field's type in the
// structure then stops the build instead of shifting the answer.
static_assert(kCapsBytes == 64 && kCapsDeviceState == 16 && kCapsSystemWake == 44 && kCapsDeviceWake == 48);

// USB_NODE_CONNECTION_INFORMATION(_EX), packed, 35 bytes without its pipe list.
constexpr size_t kNodeConnectionBytes = sizeof(USB_NODE_CONNECTION_INFORMATION_EX);
constexpr size_t kNodeDeviceDescriptor = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor);
constexpr size_t kNodeConfigurationValue = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, CurrentConfigurationValue);
constexpr size_t kNodeSpeed = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed);
constexpr size_t kNodeDeviceIsHub = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub);
constexpr size_t kNodeDeviceAddress = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress);
constexpr size_t kNodeOpenPipes = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes);
constexpr size_t kNodeConnectionStatus = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus);
// DeviceAddress at the odd offset 25 holds only while the structure is packed, so this also guards
// the packing.
static_assert(kNodeConnectionBytes == 35 && kNodeDeviceAddress == 25 && kNodeConnectionStatus == 31);

// USB_DESCRIPTOR_REQUEST: ConnectionIndex u32 0, bmRequest 4, bRequest 5,
// wValue u16 6, wIndex u16 8, wLength u16 10, then the descriptor area.
constexpr size_t kDescriptorRequestBytes = sizeof(USB_DESCRIPTOR_REQUEST);
static_assert(kDescriptorRequestBytes == 12);

// The server's own control request: a 64-bit URB_CONTROL_TRANSFER.
constexpr size_t kSubmitUrbBytes = sizeof(URB_CONTROL_TRANSFER64);
// The two flag sets differ in the direction bit alone. Both accept a short transfer, so a device
// that returns less than wLength does not make the request fail.
constexpr uint32_t kSubmitFlagsIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;
constexpr uint32_t kSubmitFlagsOut = USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;
constexpr uint8_t kGetDescriptor = 6;

// USB_TOPOLOGY_ADDRESS: 32 bytes, RootHubPortNumber u16 at 16, HubPortNumber[5] u16 from 18.
constexpr size_t kTopologyBytes = sizeof(USB_TOPOLOGY_ADDRESS);
constexpr size_t kTopologyRootPort = offsetof(USB_TOPOLOGY_ADDRESS, RootHubPortNumber);
constexpr size_t kTopologyHubPorts = offsetof(USB_TOPOLOGY_ADDRESS, HubPortNumber);
static_assert(kTopologyBytes == 32 && kTopologyRootPort == 16 && kTopologyHubPorts == 18);

// USB_BUS_NOTIFICATION: four u32.
constexpr size_t kBusNotificationBytes = sizeof(USB_BUS_NOTIFICATION);
static_assert(kBusNotificationBytes == 16);

// PNP_BUS_INFORMATION: BusTypeGuid 0, LegacyBusType i32 16, BusNumber u32 20.
constexpr size_t kBusInformationBytes = sizeof(PNP_BUS_INFORMATION);
static_assert(kBusInformationBytes == 24);

constexpr size_t kGuidBytes = 16;

// Expected Size of the USBDI interface by version, 32-bit / 64-bit peer.
constexpr size_t kUsbdiSizes[4][2] = {
    {sizeof(USB_BUS_INTERFACE_USBDI_V0_32), sizeof(USB_BUS_INTERFACE_USBDI_V0_64)},
    {sizeof(USB_BUS_INTERFACE_USBDI_V1_32), sizeof(USB_BUS_INTERFACE_USBDI_V1_64)},
    {sizeof(USB_BUS_INTERFACE_USBDI_V2_32), sizeof(USB_BUS_INTERFACE_USBDI_V2_64)},
    {sizeof(USB_BUS_INTERFACE_USBDI_V3_32), sizeof(USB_BUS_INTERFACE_USBDI_V3_64)},
};
// The first index is the interface version and the second is 1 for a 64-bit peer. The structure
// grows from 32 to 48 bytes in the 32-bit layout and from 64 to 96 in the other; the first and
// last rows are checked here.
static_assert(kUsbdiSizes[0][0] == 32 && kUsbdiSizes[0][1] == 64 && kUsbdiSizes[3][0] == 48 && kUsbdiSizes[3][1] == 96);
constexpr size_t kUsbcamdSizes[2] = {sizeof(USBCAMD_INTERFACE32), sizeof(USBCAMD_INTERFACE64)};
static_assert(kUsbcamdSizes[0] == 36 && kUsbcamdSizes[1] == 72);

// The view refers to the packet's bytes as they lie now, in the layout of the packet's sender, and
// writes through it change the packet. Make a new one after a resize or assign, which may move the
// bytes.
ByteView dataView(const WUNP_in& packet) { return ByteView(packet.data.data(), packet.data.size(), packet.is64); }

// A GUID travels as three little-endian numbers followed by eight plain bytes, so only the first
// three fields are converted. The bytes 00 11 22 33 at the start give a Data1 of 0x33221100.
GUID readGuid(const uint8_t* p) {
  GUID guid{};
  guid.Data1 = le::load32(p);
  guid.Data2 = le::load16(p + 4);
  guid.Data3 = le::load16(p + 6);
  std::memcpy(guid.Data4, p + 8, 8);
  return guid;
}

void writeGuid(uint8_t* p, const GUID& guid) {
  le::store32(p, guid.Data1);
  le::store16(p + 4, guid.Data2);
  le::store16(p + 6, guid.Data3);
  std::memcpy(p + 8, guid.Data4, 8);
}

std::string guidText(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-%04x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", g.Data1, unsigned{g.Data2},
                unsigned{g.Data3}, unsigned{g.Data4[0]}, unsigned{g.Data4[1]}, unsigned{g.Data4[2]},
                unsigned{g.Data4[3]}, unsigned{g.Data4[4]}, unsigned{g.Data4[5]}, unsigned{g.Data4[6]},
                unsigned{g.Data4[7]});
  return text;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer output is cut to 255 characters. The result also ends at the first NUL, so callers that
  // build lists of strings append their separators outside this function.
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// A multi-string for the log: its NULs shown as "|".
std::string printable(std::string text) {
  std::replace(text.begin(), text.end(), '\0', '|');
  return text;
}

// Replaces whatever the packet held. A text that cannot be converted leaves the packet with no
// data, after toPeerText has logged it.
void setPacketText(WUNP_in& packet, const std::string& text) {
  const std::vector<uint8_t> bytes = toPeerText(text);
  packet.data.assign(bytes.data(), bytes.size());
}

}  // namespace

// The result is in thousands of bits per second: low speed, 1.5 Mbit/s, gives 1500. An unknown
// speed is logged and answered like high speed, while a value without a case of its own gives 0.
uint32_t get_bus_bandwidth(int speed) {
  switch (speed) {
    case USB_SPEED_LOW:
      return 1500;
    case USB_SPEED_FULL:
      return 12000;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS:
      return 500000;
    case USB_SPEED_SUPER:
      return 5000000;
    case USB_SPEED_SUPER_PLUS:
      return 10000000;
    case USB_SPEED_UNKNOWN:
      writeLog(kLogError, "[S] %s(%d): invalid argument, %#x will be returned", "get_bus_bandwidth", 0, 500000);
      return 500000;
    default:
      return 0;
  }
}

// Gives the UTF-16 little-endian bytes of a UTF-8 text, so "A" becomes 41 00. No terminator is
// added; callers that need one append it. An empty result stands for an empty text or for a failed
// conversion, and only the failure is logged.
std::vector<uint8_t> toPeerText(const std::string& text) {
  if (text.empty()) return {};
  const std::u16string wide = utf8_to_utf16(text);
  if (wide.empty()) {
    writeLog(kLogError, "cannot convert '%s'", text.c_str());
    return {};
  }
  std::vector<uint8_t> bytes(wide.size() * 2);
  for (size_t i = 0; i < wide.size(); ++i) le::store16(bytes.data() + 2 * i, static_cast<uint16_t>(wide[i]));
  return bytes;
}

// ------------------------------------------------------------- life cycle

Server::Server(Net* hub) : hub_(hub), deviceId_(hub != nullptr ? hub->getDeviceId() : 0) {}

Server::~Server() { writeLog(kLogDebug, "[S] Server instance %p destroyed", static_cast<void*>(this)); }

// The callbacks capture this server by plain pointer, so it has to outlive every call the returned
// object can still make. They connect the transport to the server: one sends the device name, one
// takes request packets and one takes the peer's name.
Crypt Server::createCrypt(const SpeedCallback& /*speed*/) {
  return Crypt(
      hub_, [this] { return sendDeviceName(); }, [this](const Packet& packet) { onWunpReceived(packet); }, nullptr,
      [this](buffer name) { onPeerName(name); });
}

// Starts the clock and the counter that shutdown turns into the session's statistics, so it has to
// run before shutdown for these to mean anything.
int Server::startup() {
  startTime_ = std::time(nullptr);
  irpsReceived_ = 0;
  return 0;
}

void Server::shutdown() {
  const long duration = static_cast<long>(std::time(nullptr) - startTime_);
  const long irps = static_cast<long>(irpsReceived_);
  // A session of less than one second reports its count as the rate, which avoids a division by
  // zero. Otherwise the rate is a whole number: 100 requests in 30 seconds are logged as 3.
  writeLog(kLogInfo, "[S] Server instance %p shutdown: irps received %ld, session duration %ld secs, %ld irp/sec",
           static_cast<void*>(this), irps, duration, duration != 0 ? irps / duration : irps);
  buffer::trim(kServerShutdownCacheLimit);
}

int Server::sendWunp(const Packet& packet) {
  if (!packet || hub_ == nullptr) return 22;
  size_t outLength = 0;
  // Large uncompressed answers go out from the packet's own data, behind a
  // head of their own: the data is not copied into a parcel.
  if (packet->data.size() >= kGatherMinDataBytes && hub_->getWunpCompression() == kCompressNone) {
    buffer head = serializeWunpHead(*packet, kDirectionServer);
    if (!head) return 22;  // too large for the size words; logged by the serializer
    return hub_->sendGather(head, packet->data, &outLength);
  }
  // Answers below kGatherMinDataBytes, and compressed ones of whatever size, are built as one
  // parcel holding both head and data.
  buffer parcel = serializeWunp(*packet, hub_->getWunpCompression(), kDirectionServer, outLength);
  if (!parcel) return 22;  // too large for the size words; logged by the serializer
  return hub_->send(parcel, &outLength);
}

int Server::sendDeviceName() {
  const std::shared_ptr<velmaric::Device> device = hub_ != nullptr ? hub_->getName() : nullptr;
  if (!device) {
    writeLog(kLogError, "[S] %s: null device", "sendDeviceName");
    return 19;
  }
  const std::string text = device->ToDeviceName("", "");
  writeLog(kLogDebug, "[S] %s: %s", "sendDeviceName", text.c_str());
  // 16 reserved bytes, type 4, body length, the text without its NUL.
  buffer parcel = makeParcel(kDeviceNameParcelType, buffer::fromBytes(text.data(), text.size()));
  size_t outLength = 0;
  return hub_->send(parcel, &outLength);
}

void Server::onPeerName(const buffer& name) {
  // The length comes from the buffer and not from a NUL, because sendDeviceName sends its text
  // without one. An empty name is dropped before it reaches the hub.
  const std::string text(name.data(), name.data() + name.size());
  if (text.empty()) return;
  writeLog(kLogDebug, "[S] Peer name: %s", text.c_str());
  if (hub_ != nullptr) hub_->onPeerName(text);
}

// Makes room for n bytes of answer directly behind the URB and returns where they start. What
// followed the URB before is reused or cut off: with a Length of 128 and n of 64 the data becomes
// 192 bytes and the result points at byte 128. The caller's urb is renewed as well, and pointers
// taken from the old data must not be used again. Null means no packet, no readable URB or too
// large an area.
uint8_t* Server::prepareTransferBuffer(const Packet& packet, UrbView& urb, size_t n, AreaFill fill) {
  if (!packet) return nullptr;
  // A view made before the data last moved is renewed before it is read.
  if (!urb || urb.bytes() != packet->data.data() || urb.size() != packet->data.size()) {
    urb = selectedUrb(urbAccess(*packet, "prepareTransferBuffer"));
    if (!urb) return nullptr;
  }
  // Held in 64 bits for the sum below. There n is compared on its own before it is added to
  // anything, so a huge n cannot wrap the sum to a small value that passes.
  const uint64_t length = urb.Length();
  // The answer travels in one parcel: more than that is refused, not allocated.
  if (n > kMaxParcelBodyBytes || length + n + kWunpHeaderBytes > kMaxParcelBodyBytes) {
    writeLog(kLogError, "[S] %s: transfer buffer %zu too large, irp %u", "prepareTransferBuffer", n, packet->Irp);
    return nullptr;
  }
  // With kOverwrite the caller has to write all n bytes or shorten the data to what it wrote,
  // because the rest holds whatever the memory held before and would travel to the peer.
  if (fill == AreaFill::kOverwrite) {
    packet->data->resize(static_cast<size_t>(length + n));  // not zeroed: see buffer::UninitializedAllocator
  } else {
    packet->data.resize(static_cast<size_t>(length + n));
  }
  // The resize may have moved the bytes, so the old view must not be used. The access check is
  // repeated against the new size at the same time.
  urb = selectedUrb(urbAccess(*packet, "prepareTransferBuffer"));
  if (!urb) return nullptr;
  return packet->data.data() + length;
}

// ------------------------------------------------------------- dispatch

void Server::onWunpReceived(const Packet& packet) {
  if (!packet) return;
  ++irpsReceived_;
  // A cancel names the request to stop by its Irp number and gets no reply of its own here. It has
  // to be handled before the switch, which would treat the packet as a new request.
  if (packet->Cancel != 0) {
    do_cancel_irp(packet->Irp);
    return;
  }
  Packet reply;
  switch (packet->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
      reply = deviceControl(packet);
      break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      reply = internalDeviceControl(packet);
      break;
    case IRP_MJ_PNP:
      reply = pnp(packet);
      break;
    case IRP_MJ_PNP_CALLBACK:
      reply = functionInterface(packet);
      break;
    default:
      packet->Status = STATUS_NOT_SUPPORTED;
      writeLog(kLogError, "[S] Unexpected MajorFunction %#02X", unsigned{packet->MajorFunction});
      reply = packet;
      break;
  }
  // No reply means there is nothing to send now. That is how submit reports a request the device
  // has taken: its answer comes later, from the callback.
  if (reply) sendWunp(reply);
}

// The three helpers from here on end a request by setting Status on the caller's packet and
// returning that same packet, which onWunpReceived then sends. The packet's data stays as it came.
// This one logs an error, while notSupported only traces.
Packet Server::notImplemented(const Packet& packet, const char* name) {
  writeLog(kLogError, "[S] %s is not implemeted, irp %u", name, packet->Irp);
  packet->Status = STATUS_NOT_IMPLEMENTED;
  return packet;
}

Packet Server::notSupported(const Packet& packet, const char* name) {
  NUVO_TRACE("[S] %s is not supported, irp %u", name, packet->Irp);
  packet->Status = STATUS_NOT_SUPPORTED;
  return packet;
}

// The common ending for handlers that need pnpInfo_ when it is null. They call it before they read
// through the pointer.
Packet Server::noPnPInfo(const Packet& packet, const char* name) {
  writeLog(kLogError, "[S] %s: PnP info absent, irp %u", name, packet->Irp);
  packet->Status = STATUS_NO_SUCH_DEVICE;
  return packet;
}

// ------------------------------------------------------- internal IOCTLs

Packet Server::internalDeviceControl(const Packet& packet) {
  // A function number has a meaning only together with the major function, so internal and
  // external requests have separate switches, here and in deviceControl.
  const uint32_t function = IoctlFunction(packet->ioControlCode());
  switch (function) {
    case USB_SUBMIT_URB:
      return urbDispatch(packet);
    case USB_RESET_PORT:
      return ioctl_usb_reset_port(packet);
    case USB_GET_PORT_STATUS:
      return ioctl_usb_get_port_status(packet);
    case USB_IDLE_NOTIFICATION:
      NUVO_TRACE("[S] IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, irp %u", packet->Irp);
      packet->Status = STATUS_SUCCESS;
      return packet;
    case USB_GET_BUS_INFO:
      return busNotification(packet);
    case USB_GET_CONTROLLER_NAME:
      return controllerName(packet);
    case USB_GET_TOPOLOGY_ADDRESS:
      return topologyAddress(packet);
    case USB_GET_ROOTHUB_PDO:
    case USB_ENABLE_PORT:
    case USB_GET_HUB_COUNT:
    case USB_CYCLE_PORT:
    case USB_GET_HUB_NAME:
    case USB_RECORD_FAILURE:
    case USB_GET_HUB_CONFIG_INFO:
      return notImplemented(packet, InternalUsbIoctlName(function));
    case USB_GET_BUSGUID_INFO:
    case USB_GET_PARENT_HUB_INFO:
    case USB_GET_DEVICE_HANDLE:
    case USB_GET_DEVICE_HANDLE_EX:
    case USB_GET_TT_DEVICE_HANDLE:
    case USB_IDLE_NOTIFICATION_EX:
    case USB_REQ_GLOBAL_SUSPEND:
    case USB_REQ_GLOBAL_RESUME:
      return notSupported(packet, InternalUsbIoctlName(function));
    default: {
      const std::string text = format("IRP_MJ_INTERNAL_DEVICE_CONTROL Function %u without handler", function);
      writeLog(kLogError, "[S] %s is not implemented, irp %u", text.c_str(), packet->Irp);
      // A function without a case may still carry a URB, so a status is set in the URB as well as
      // in the packet. The packet's Status is written last, so it is the one that leaves whatever
      // setUrbStatus does.
      setUrbStatus(packet, USBD_STATUS_NOT_SUPPORTED);
      packet->Status = STATUS_NOT_IMPLEMENTED;
      return packet;
    }
  }
}

Packet Server::busNotification(const Packet& packet) {
  // Failure is set in advance, so the returns for a wrong size or type need not set it. A missing
  // pnpInfo_ replaces it with its own status.
  packet->Status = STATUS_UNSUCCESSFUL;
  const ByteView record = dataView(*packet);
  if (record.size() != kBusNotificationBytes) {
    writeLog(kLogError, "[S] USB_GET_BUS_INFO: buf.size %zu != USB_BUS_NOTIFICATION(%zu), irp %u", record.size(),
             kBusNotificationBytes, packet->Irp);
    return packet;
  }
  const uint32_t type = record.u32(offsetof(USB_BUS_NOTIFICATION, NotificationType));
  if (type != AcquireBusInfo) {
    writeLog(kLogError, "[S] USB_GET_BUS_INFO: NotificationType(%d) != AcquireBusInfo, irp %u", static_cast<int>(type),
             packet->Irp);
    return packet;
  }
  if (!pnpInfo_) return noPnPInfo(packet, "USB_GET_BUS_INFO");
  record.setU32(offsetof(USB_BUS_NOTIFICATION, TotalBandWidth), get_bus_bandwidth(speed()));
  record.setU32(offsetof(USB_BUS_NOTIFICATION, ConsumedBandWidth), 0);
  // The length is in bytes and leaves out the terminator that controllerName appends. For "EHCI
  // Host Controller", 20 characters, this says 40 while controllerName sends 42 bytes.
  record.setU32(offsetof(USB_BUS_NOTIFICATION, ControllerNameLength),
                static_cast<uint32_t>(toPeerText(pnpInfo_->root_hub_product).size()));
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet Server::controllerName(const Packet& packet) {
  if (!pnpInfo_) return noPnPInfo(packet, "USB_GET_CONTROLLER_NAME");
  // A root hub without a product text still gives a valid answer: the terminator alone, two bytes.
  std::vector<uint8_t> name = toPeerText(pnpInfo_->root_hub_product);
  name.push_back(0);  // one UTF-16 NUL
  name.push_back(0);
  packet->data.assign(name.data(), name.size());
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet Server::topologyAddress(const Packet& packet) {
  if (packet->data.size() != kTopologyBytes) {
    packet->Status = STATUS_UNSUCCESSFUL;
    writeLog(kLogError, "[S] %s: buf.size %zu != USB_TOPOLOGY_ADDRESS(%zu), irp %u", "ioctl_usb_get_topology_address",
             packet->data.size(), kTopologyBytes, packet->Irp);
    return packet;
  }
  if (!pnpInfo_) return noPnPInfo(packet, "ioctl_usb_get_topology_address");
  // Clears what the peer sent, so each field not written below is answered as 0. The size was
  // already checked to be exactly that of the structure, so the writes stay inside it.
  packet->data.zeroFill();
  const ByteView record = dataView(*packet);
  record.setU16(kTopologyRootPort, pnpInfo_->RootHubPortNumber);
  for (size_t i = 0; i < PnPInfo::kHubPorts; ++i) {
    // The ports are 16-bit values one behind the other from byte 18: the third goes to byte 22,
    // and the five end at byte 27.
    record.setU16(kTopologyHubPorts + 2 * i, static_cast<uint16_t>(pnpInfo_->HubPortNumber[i]));
  }
  packet->Status = STATUS_SUCCESS;
  return packet;
}

// ------------------------------------------------------- external IOCTLs

Packet Server::deviceControl(const Packet& packet) {
  const uint32_t function = IoctlFunction(packet->ioControlCode());
  switch (function) {
    case USB_GET_NODE_CONNECTION_INFORMATION:
      return nodeConnectionInformation(packet, false);
    case USB_GET_NODE_CONNECTION_INFORMATION_EX:
      return nodeConnectionInformation(packet, true);
    case USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
      return descriptorFromNodeConnection(packet);
    default:
      // The formatted string is a temporary that lives until the call has returned, so
      // notImplemented may use the pointer but must not keep it.
      return notImplemented(packet, format("IRP_MJ_DEVICE_CONTROL: Function %u", function).c_str());
  }
}

// Serves the plain and the extended request, which share one layout here and differ in the meaning
// of the speed byte. The answer comes from what the server already holds, without asking the
// device.
Packet Server::nodeConnectionInformation(const Packet& packet, bool ex) {
  if (packet->data.size() < kNodeConnectionBytes) {
    packet->Status = STATUS_INVALID_BUFFER_SIZE;
    writeLog(kLogError, "[S] %s: buffer size %zu < sizeof(USB_NODE_CONNECTION_INFORMATION_EX) %zu, irp %u",
             "get_node_connection_information", packet->data.size(), kNodeConnectionBytes, packet->Irp);
    return packet;
  }
  if (!pnpInfo_) return noPnPInfo(packet, "get_node_connection_information");
  packet->data.resize(kNodeConnectionBytes);  // no pipe list
  // Taken after the resize, which may move the bytes. The fields are written by offset because
  // some of them are unaligned in the packed structure.
  uint8_t* d = packet->data.data();
  std::memcpy(d + kNodeDeviceDescriptor, pnpInfo_->deviceDescriptor.data(), PnPInfo::kDeviceDescriptorBytes);
  // Without a selected configuration the value is 0, which in USB stands for a device that is not
  // configured.
  d[kNodeConfigurationValue] = configuration_ ? configuration_->configurationValue() : 0;
  // In the extended form this byte holds a speed value. In the plain form it is a flag for low
  // speed, so a full-speed and a high-speed device both give 0 there.
  d[kNodeSpeed] = static_cast<uint8_t>(ex ? speedToWindows(speed()) : (speed() == USB_SPEED_LOW ? 1 : 0));
  d[kNodeDeviceIsHub] = 0;
  le::store16(d + kNodeDeviceAddress, static_cast<uint16_t>(pnpInfo_->devnum));
  le::store32(d + kNodeOpenPipes, 0);
  le::store32(d + kNodeConnectionStatus, DeviceConnected);
  packet->Information = kNodeConnectionBytes;
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet Server::descriptorFromNodeConnection(const Packet& packet) {
  if (packet->data.size() < kDescriptorRequestBytes) {
    packet->Status = STATUS_INVALID_BUFFER_SIZE;
    writeLog(kLogError, "[S] %s: buffer size %zu < sizeof(USB_DESCRIPTOR_REQUEST) %zu, irp %u",
             "prepare_usb_descriptor_request", packet->data.size(), kDescriptorRequestBytes, packet->Irp);
    return packet;
  }
  const ByteView request = dataView(*packet);
  const uint32_t connectionIndex = request.u32(offsetof(USB_DESCRIPTOR_REQUEST, ConnectionIndex));
  const uint16_t wValue = request.u16(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wValue));
  const uint16_t wIndex = request.u16(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wIndex));
  const uint16_t wLength = request.u16(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wLength));
  // The request's fields were copied to locals above because this resize may move the bytes under
  // the view. The area grows or shrinks to what was asked for: a wLength of 18 makes the packet 30
  // bytes. The completion later cuts it to what arrived.
  packet->data.resize(kDescriptorRequestBytes + wLength);

  // A standard GET_DESCRIPTOR; the request's own bmRequest and bRequest are not used.
  uint8_t setup[8] = {0x80, kGetDescriptor};
  le::store16(setup + 2, wValue);
  le::store16(setup + 4, wIndex);
  le::store16(setup + 6, wLength);
  // The descriptor is to land right behind the 12-byte request header, so the header goes back to
  // the peer in front of it. The completion's captures are values because it may run after this
  // method has returned.
  return submit(packet, setup, kDescriptorRequestBytes,
                [connectionIndex, wLength](const Packet& original, uint32_t /*usbdStatus*/, size_t received) {
                  // Information has to match the shortened data: 8 bytes received of 18 asked for
                  // give a packet of 20 bytes. The first two descriptor bytes are read for the
                  // trace only when both arrived.
                  original->data.resize(kDescriptorRequestBytes + received);
                  original->Information = original->data.size();
                  const char* name = "GET_DESCRIPTOR_FROM_NODE_CONNECTION";
                  if (received < 2) {
                    writeLog(kLogError, "[S] %s: ConnectionIndex %u, actual length %zu, Status %#x, irp %u", name,
                             connectionIndex, received, original->Status, original->Irp);
                  } else {
                    const uint8_t* d = original->data.data() + kDescriptorRequestBytes;
                    NUVO_TRACE(
                        "[S] %s: ConnectionIndex %u, actual length %zu, bLength %d, wLength %d, bDescriptorType %d, "
                        "irp %u",
                        name, connectionIndex, received, d[0], wLength, d[1], original->Irp);
                  }
                });
}

// Sends a control request of the server's own on behalf of packet, and copies IN data into packet
// at destinationOffset. The request gets its own packet and URB, so the peer's data and layout
// stay out of it. Null means the device has taken the request and the callback will hand back the
// original packet; otherwise the original is completed and returned here. In both cases
// completion, when set, sees the original last and may reshape it.
Packet Server::submit(const Packet& packet, const uint8_t setup[8], size_t destinationOffset,
                      const SubmitCompletion& completion) {
  const uint16_t wLength = le::load16(setup + 6);
  const bool inData = !has_no_in_data(setup);

  Packet request = WUNP_in::make();
  // The new packet takes over the header fields, including the Irp number, which is what a cancel
  // from the peer names.
  request->Irp = packet->Irp;
  request->Status = packet->Status;
  request->Information = packet->Information;
  request->Cancel = packet->Cancel;
  request->IndefService = packet->IndefService;
  request->MajorFunction = packet->MajorFunction;
  request->MinorFunction = packet->MinorFunction;
  std::memcpy(request->Parameters, packet->Parameters, kParametersBytes);
  request->setFlags(packet->flags());
  request->spare = packet->spare;
  request->is64 = true;  // the URB below is in the 64-bit layout, whatever the peer's

  request->data = buffer::create(kSubmitUrbBytes + wLength);
  UrbView urb(request->data.data(), request->data.size(), true);
  // Length covers the URB alone, not the wLength bytes allocated behind it. The transfer data
  // starts where Length ends, as in prepareTransferBuffer.
  urb.setLength(static_cast<uint16_t>(kSubmitUrbBytes));
  urb.setFunction(URB_FUNCTION_CONTROL_TRANSFER);
  urb.setTransferFlags(inData ? kSubmitFlagsIn : kSubmitFlagsOut);
  urb.setTransferBufferLength(wLength);
  urb.setRequest(setup[1]);
  urb.setValue(le::load16(setup + 2));
  urb.setIndex(le::load16(setup + 4));
  urb.setU16(UrbView::setupPacketOffset(true) + 6, wLength);  // byte 128 (bmRequestType) stays 0
  // For an OUT request the data is taken from the original packet, and only as much as it holds:
  // with 20 bytes, an offset of 12 and a wLength of 16, 8 bytes are copied. The comparison also
  // keeps the subtraction below from wrapping.
  if (!inData && destinationOffset < packet->data.size()) {
    const size_t n = std::min<size_t>(wLength, packet->data.size() - destinationOffset);
    std::memcpy(request->data.data() + kSubmitUrbBytes, packet->data.data() + destinationOffset, n);
    nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kOut, n);
  }

  // Completion: the platform calls the stored callback with the completed
  // request and sends what it returns, the original packet.
  request->callback = [original = packet, destinationOffset, wLength, inData,
                       completion](const Packet& done) -> Packet {
    // This can run after submit has returned, so everything it uses was captured by value. The
    // captured pointer shares ownership of the peer's packet and keeps it alive until the answer
    // is ready.
    original->Status = done->Status;
    const UrbView result = selectedUrb(urbAccess(*done, kQuietCheck));
    size_t received = 0;
    if (inData && result) {
      const auto [bytes, available] = result.trailing();
      // An original shorter than the offset counts as having no room, since the unsigned
      // difference would otherwise wrap to a huge size.
      const size_t room = original->data.size() > destinationOffset ? original->data.size() - destinationOffset : 0;
      // The smallest of four bounds keeps the copy inside both buffers: what the URB reports, what
      // lies behind it, the room in the original and what was asked for. A request for 255 bytes
      // that the device answers with 34 copies 34.
      received = std::min({size_t{result.TransferBufferLength()}, available, room, size_t{wLength}});
      if (received > 0) {
        std::memcpy(original->data.data() + destinationOffset, bytes, received);
        nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, received);
      }
    }
    // A URB that cannot be read is passed on as status 0 with no bytes received, so a completion
    // has to look at the original's Status too.
    if (completion) completion(original, result ? result.Status() : 0, received);
    return original;
  };

  // The callback was stored before this call, so it is in place whenever the device completes. The
  // request type is passed separately because the URB's own byte for it stays 0.
  Packet now = do_urb_control_vendor_or_class_request(request, urb, setup[0], !inData);
  if (!now) return nullptr;
  request->callback = nullptr;  // answered at once: the callback will not run
  packet->Status = now->Status;
  const UrbView result = selectedUrb(urbAccess(*now, kQuietCheck));
  // No bytes are copied on this path, so the completion is told 0. For
  // descriptorFromNodeConnection that cuts the packet back to its 12-byte header.
  if (completion) completion(packet, result ? result.Status() : 0, 0);
  return packet;
}

// ------------------------------------------------------------------ PnP

Packet Server::pnp(const Packet& packet) {
  const uint8_t minor = packet->MinorFunction;
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return pnp_mn_start_device(packet);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      NUVO_TRACE("[S] IRP_MN_QUERY_REMOVE_DEVICE, irp %u", packet->Irp);
      packet->Status = STATUS_SUCCESS;
      return packet;
    case IRP_MN_REMOVE_DEVICE:
      return pnp_mn_remove_device(packet);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return pnp_mn_cancel_remove_device(packet);
    // Refusing the query tells the Plug-and-Play manager that the device cannot be stopped for
    // rebalancing. A stop request that arrives all the same is answered as not supported below.
    case IRP_MN_QUERY_STOP_DEVICE:
      NUVO_TRACE("[S] IRP_MN_QUERY_STOP_DEVICE, can't stop, irp %u", packet->Irp);
      packet->Status = STATUS_UNSUCCESSFUL;
      return packet;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      packet->data.clear();  // no relations
      packet->Status = STATUS_SUCCESS;
      return packet;
    case IRP_MN_QUERY_INTERFACE:
      return queryInterface(packet);
    case IRP_MN_QUERY_CAPABILITIES:
      return queryCapabilities(packet);
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      // For resource queries Windows takes Information as a pointer to a list, so it is cleared to
      // keep a leftover value from being read as one.
      packet->Information = 0;
      return notSupported(packet, PnpMinorName(minor));
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      return notSupported(packet, PnpMinorName(minor));
    case IRP_MN_QUERY_DEVICE_TEXT:
      return queryDeviceText(packet);
    // Eject and set-lock are only traced: they go back with the Status and data they came with,
    // unlike the cases that set a result.
    case IRP_MN_EJECT:
      NUVO_TRACE("[S] IRP_MN_EJECT, irp %u", packet->Irp);
      return packet;
    case IRP_MN_SET_LOCK:
      NUVO_TRACE("[S] IRP_MN_SET_LOCK(%d), irp %u", packet->Parameters[kParamIdType], packet->Irp);
      return packet;
    case IRP_MN_QUERY_ID:
      return queryId(packet);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      return pnp_mn_query_pnp_device_state(packet);
    case IRP_MN_QUERY_BUS_INFORMATION:
      return queryBusInformation(packet);
    case IRP_MN_SURPRISE_REMOVAL:
      NUVO_TRACE("[S] IRP_MN_SURPRISE_REMOVAL, irp %u", packet->Irp);
      packet->Status = STATUS_SUCCESS;
      return packet;
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
      NUVO_TRACE("[S] Unknown IRP_MN_???, %#02x, irp %u", unsigned{minor}, packet->Irp);
      packet->Status = STATUS_NOT_SUPPORTED;
      return packet;
    case IRP_MN_DEVICE_ENUMERATED:
      NUVO_TRACE("[S] IRP_MN_DEVICE_ENUMERATED, irp %u", packet->Irp);
      packet->Status = STATUS_SUCCESS;
      return packet;
    case 0x0E:
      writeLog(kLogError, "[S] PnP MinorFunction #%zu received without handler", size_t{minor});
      return nullptr;
    default:
      writeLog(kLogError, "[S] IRP_MJ_PNP with unexpected MinorFunction #%zu received", size_t{minor});
      return nullptr;
  }
}

Packet Server::queryInterface(const Packet& packet) {
  // Covers the return for a wrong buffer size. Past that check the result is kept in a local and
  // stored at the end.
  packet->Status = STATUS_INVALID_PARAMETER;
  if (packet->data.size() != kGuidBytes) {
    writeLog(kLogError, "[S] IRP_MN_QUERY_INTERFACE: buf len %zu != %zu (sizeof(GUID)), irp %u", packet->data.size(),
             kGuidBytes, packet->Irp);
    return packet;
  }
  // The GUID is copied out because the packet's data is replaced below by the interface structure.
  const GUID guid = readGuid(packet->data.data());
  const uint16_t size = le::load16(packet->Parameters + kParamInterfaceSize);
  const uint16_t version = le::load16(packet->Parameters + kParamInterfaceVersion);
  const int layout = packet->is64 ? 1 : 0;
  uint32_t status = STATUS_NOT_SUPPORTED;
  if (guid == USB_BUS_INTERFACE_USBDI_GUID) {
    // The version has to be checked before it is used as an index: the size table has rows for
    // versions 0 to 3 only.
    if (version > USB_BUSIF_USBDI_VERSION_3) {
      writeLog(kLogError, "[S] IRP_MN_QUERY_INTERFACE: unsupported interface version %d, irp %u", int{version},
               packet->Irp);
    } else if (size != kUsbdiSizes[version][layout]) {
      writeLog(kLogError, "[S] Interface ver.%d size is %zu but expected %zu, irp %u", int{version}, size_t{size},
               kUsbdiSizes[version][layout], packet->Irp);
    } else {
      status = STATUS_SUCCESS;
    }
  } else if (guid == GUID_USBCAMD_INTERFACE) {
    // This interface is recognised but not offered: status stays at not supported in each branch,
    // and the version and size are compared for the trace alone.
    if (version == USBCAMD_VERSION_200) {
      NUVO_TRACE("[S] IRP_MN_QUERY_INTERFACE(GUID_USBCAMD_INTERFACE), Version %d, Size %zu not supported, irp %u",
                 int{version}, size_t{size}, packet->Irp);
      if (size != kUsbcamdSizes[layout]) {
        NUVO_TRACE("[S] Interface ver.%d size is %zu but expected %zu, irp %u", int{version}, size_t{size},
                   kUsbcamdSizes[layout], packet->Irp);
      }
    } else {
      NUVO_TRACE("[S] IRP_MN_QUERY_INTERFACE: unsupported Version(%d), expected USBCAMD_VERSION_200(%d), irp %u",
                 int{version}, int{USBCAMD_VERSION_200}, packet->Irp);
    }
  } else {
    writeLog(kLogError, "[S] IRP_MN_QUERY_INTERFACE: unsupported interface GUID {%s}, irp %u", guidText(guid).c_str(),
             packet->Irp);
  }

  // The interface: all ones (function slots the peer fills with its own
  // stubs) on success, zeros otherwise, under the INTERFACE header.
  packet->data.assign(nullptr, size);
  if (status == STATUS_SUCCESS) std::fill(packet->data->begin(), packet->data->end(), uint8_t{0xFF});
  const ByteView header = dataView(*packet);
  // The header is written after the fill, which covered these bytes too. Size and version repeat
  // what the peer asked for, also when the request is refused.
  header.setU16(offsetof(INTERFACE64, Size), size);
  header.setU16(offsetof(INTERFACE64, Version), version);
  if (status == STATUS_SUCCESS) {
    // The context follows the two 16-bit header fields, aligned to the peer's pointer width: at
    // byte 4 for a 32-bit peer and at byte 8 for a 64-bit one.
    header.setPtr(packet->is64 ? offsetof(INTERFACE64, Context) : offsetof(INTERFACE32, Context),
                  kQueryInterfaceContext);
  }
  packet->Status = status;
  return packet;
}

Packet Server::queryCapabilities(const Packet& packet) {
  if (!pnpInfo_) {
    packet->Status = STATUS_NO_SUCH_DEVICE;
    return packet;
  }
  packet->Status = STATUS_UNSUCCESSFUL;
  const ByteView caps = dataView(*packet);
  if (caps.size() == 0) {
    writeLog(kLogError, "[S] IRP_MN_QUERY_CAPABILITIES with empty buffer");
    return packet;
  }
  // The peer must send the structure as prepared for a query, with address and UI number still
  // marked unknown. The size is tested first, so the reads after it stay inside the 64 bytes.
  if (caps.size() != kCapsBytes || caps.u16(offsetof(DEVICE_CAPABILITIES, Size)) != kCapsBytes ||
      caps.u16(offsetof(DEVICE_CAPABILITIES, Version)) != DEVICE_CAPABILITIES_VERSION ||
      caps.u32(kCapsAddress) != DEVICE_CAPABILITIES_UNKNOWN_ADDRESS ||
      caps.u32(kCapsUINumber) != DEVICE_CAPABILITIES_UNKNOWN_ADDRESS) {
    writeLog(kLogError, "[S] Unexpected content of DEVICE_CAPABILITIES");
    return packet;
  }
  // Flags that the peer already set are kept, except UniqueID, which is decided here.
  uint32_t flags = caps.u32(kCapsFlags) | DEVICE_CAPS_Removable | DEVICE_CAPS_SurpriseRemovalOK;
  // UniqueID tells Windows that the instance id is unique across the system. Without a serial
  // number queryId answers "1" for every such device, so the flag has to be cleared then.
  flags = pnpInfo_->serial.empty() ? flags & ~DEVICE_CAPS_UniqueID : flags | DEVICE_CAPS_UniqueID;
  caps.setU32(kCapsFlags, flags);
  caps.setU32(kCapsAddress, 1);
  caps.setU32(kCapsUINumber, 0);
  // Per system power state: unspecified, working (D0), then D3 for the
  // sleeping, hibernate and shutdown states.
  constexpr uint32_t kDeviceStates[7] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3, PowerDeviceD3,
                                         PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
  for (size_t i = 0; i < 7; ++i) caps.setU32(kCapsDeviceState + 4 * i, kDeviceStates[i]);
  // Together these say that S1 is the deepest system state the device can wake the machine from,
  // and that it must itself be in D0 to do so.
  caps.setU32(kCapsSystemWake, PowerSystemSleeping1);
  caps.setU32(kCapsDeviceWake, PowerDeviceD0);
  packet->Status = STATUS_SUCCESS;
  return packet;
}

Packet Server::queryId(const Packet& packet) {
  if (!pnpInfo_) return noPnPInfo(packet, "IRP_MN_QUERY_ID");
  const PnPInfo& info = *pnpInfo_;
  const uint32_t type = le::load32(packet->Parameters + kParamIdType);
  const unsigned vid = info.idVendor(), pid = info.idProduct(), rev = info.bcdDevice();
  const unsigned cls = static_cast<unsigned>(info.deviceClass), sub = static_cast<unsigned>(info.deviceSubClass),
                 proto = static_cast<unsigned>(info.deviceProtocol);
  using namespace std::string_literals;
  // Each NUL is appended by hand because format returns text without one. The ids run from the
  // most specific to the least: class 8, subclass 6, protocol 0x50 gives
  // "USB\Class_08&SubClass_06&Prot_50", then the form without the protocol, then "USB\Class_08".
  const std::string classIds = format("USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, sub, proto) + '\0' +
                               format("USB\\Class_%02x&SubClass_%02x", cls, sub) + '\0' +
                               format("USB\\Class_%02x", cls) + '\0';
  // The s suffix makes the string's length come from the literal, which keeps the NULs inside it.
  // Built from a plain literal, the string would end after the first id.
  const std::string compositeIds =
      "USB\\DevClass_00&SubClass_00&Prot_00\0USB\\DevClass_00&SubClass_00\0USB\\DevClass_00\0USB\\COMPOSITE\0"s;
  const std::string mtpId = "USB\\MS_COMP_MTP\0"s;

  const char* name = "unknown type";
  std::string text;
  switch (type) {
    case BusQueryDeviceID:
      name = "BusQueryDeviceID";
      text = format("USB\\Vid_%04x&Pid_%04x", vid, pid);
      break;
    case BusQueryHardwareIDs:
      name = "BusQueryHardwareIDs";
      text = format("USB\\Vid_%04x&Pid_%04x&Rev_%04x", vid, pid, rev) + '\0' +
             format("USB\\Vid_%04x&Pid_%04x", vid, pid) + '\0';
      break;
    case BusQueryCompatibleIDs:
      name = "BusQueryCompatibleIDs";
      // Windows prefers compatible ids that come earlier, so the media-transfer id goes ahead of
      // the class ids.
      text = (info.MTP ? mtpId : std::string()) + (info.composite ? compositeIds : classIds);
      break;
    case BusQueryInstanceID: {
      name = "BusQueryInstanceID";
      // Windows does not accept characters up to 0x20, characters above 0x7F or commas in an id. A
      // serial such as "AB 12" is therefore replaced by "1". The cast makes bytes from 0x80
      // compare as large values and not as negative ones.
      const bool usable = !info.serial.empty() && std::all_of(info.serial.begin(), info.serial.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7F && c != ',';
      });
      text = usable ? info.serial : "1";
      break;
    }
    case BusQueryDeviceSerialNumber:
      name = "BusQueryDeviceSerialNumber";
      text = info.serial;
      break;
    default:
      break;
  }
  // Ends a single string, and closes a list with the second NUL that a multi-string needs. An
  // unknown id type or an absent serial number is answered with this NUL alone.
  text += '\0';
  packet->reset();
  setPacketText(*packet, text);
  NUVO_TRACE("[S] IRP_MN_QUERY_ID(%s): irp %u, len %zu, %s", name, packet->Irp, packet->data.size(),
             printable(text).c_str());
  return packet;
}

Packet Server::queryDeviceText(const Packet& packet) {
  if (!pnpInfo_) {
    packet->Status = STATUS_NO_SUCH_DEVICE;
    return packet;
  }
  const uint32_t type = le::load32(packet->Parameters + kParamIdType);
  const uint32_t locale = le::load32(packet->Parameters + kParamLocaleId);
  const char* name = "unknown type";
  std::string text;
  // Windows asks for a description and for a location with separate types; both are answered with
  // the product text. The locale is only traced, so the same text goes to each language.
  if (type == DeviceTextDescription || type == DeviceTextLocationInformation) {
    name = type == DeviceTextDescription ? "DeviceTextDescription" : "DeviceTextLocationInformation";
    text = pnpInfo_->product;
  }
  NUVO_TRACE("[S] IRP_MN_QUERY_DEVICE_TEXT(%s, LCID %d), irp %u: '%s'", name, static_cast<int>(locale), packet->Irp,
             text.c_str());
  // With no text to give, the packet goes back before it is reset, so it keeps the Status and data
  // it came with.
  if (text.empty()) return packet;
  packet->reset();
  setPacketText(*packet, text + '\0');
  return packet;
}

Packet Server::queryBusInformation(const Packet& packet) {
  packet->reset();
  // Allocates the whole structure before the fields are written by offset; d is taken afterwards
  // because assign may move the data.
  packet->data.assign(nullptr, kBusInformationBytes);
  uint8_t* d = packet->data.data();
  writeGuid(d + offsetof(PNP_BUS_INFORMATION, BusTypeGuid), GUID_BUS_TYPE_USB);
  le::store32(d + offsetof(PNP_BUS_INFORMATION, LegacyBusType), static_cast<uint32_t>(PNPBus));
  le::store32(d + offsetof(PNP_BUS_INFORMATION, BusNumber), 0);
  packet->Status = STATUS_SUCCESS;
  return packet;
}

}  // namespace nuvo
