// nuvo::Server: the URB functions of IOCTL_INTERNAL_USB_SUBMIT_URB, the
// descriptor tree of the selected configuration, the isochronous rate
// feedback and the function-interface calls (MajorFunction 0xFF).
//
// Every handler runs the URB access check (data >= header, data >= URB
// Length), then checks the URB's Length against the structure it reads,
// and only then reads the structure's fields; lengths that depend on a
// peer's counts are computed in 64 bits.
#include <algorithm>
#include <cstring>

#include "common/core/Tools.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/Server.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/UsbDescriptors.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbdStatus.h"
#include "usb/nuvo/wdk/WdkNames.h"

namespace nuvo {

namespace {

using namespace wdk;

using Packet = Server::Packet;

// URB sizes, 64-bit / 32-bit.
size_t controlUrbBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_CONTROL_TRANSFER, is64); }         // 136 / 80
// The shared check for bulk and interrupt URBs: urbBulkOrInterruptTransfer demands this exact
// Length, so transfer data can begin only right behind the structure.
size_t bulkUrbBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_BULK_OR_INTERRUPT_TRANSFER, is64); }  // 128 / 72
// The structure ends with an array of packet descriptors and this size already contains the first
// one. That is why the length sum in urbIsochTransfer adds kIsoPacketBytes for NumberOfPackets - 1
// descriptors and not for all of them.
size_t isochUrbBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_ISOCH_TRANSFER, is64); }   // 152 / 96, one packet
size_t pipeRequestBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_PIPE_REQUEST, is64); }  // 40 / 24
size_t selectConfigurationBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_SELECT_CONFIGURATION, is64); }     // 88 / 60
size_t interfaceInformationBytes(bool is64) { return NUVO_LAYOUT_SIZE(USBD_INTERFACE_INFORMATION, is64); }  // 48 / 36
constexpr size_t kIsoPacketBytes = sizeof(USBD_ISO_PACKET_DESCRIPTOR);                                      // 12

// Numbers from here up get USBD_STATUS_INVALID_URB_FUNCTION in urbDispatch, while unassigned
// numbers below it reach the switch default and get USBD_STATUS_NOT_SUPPORTED.
constexpr uint16_t kFirstInvalidUrbFunction = 0x39;
// These are the bRequest codes of the USB standard requests. The URB handlers choose one and pass
// it on with the URB, since the URB function number implies the request and has no field for it.
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetDescriptor = 7;
constexpr uint8_t kGetStatus = 0;
// Bit 7 of bmRequestType gives the direction, bits 5 and 6 the type and the low bits the
// recipient. The parts are joined with OR, so a class request that reads from an interface is 0x80
// | 0x20 | 1 = 0xA1.
constexpr uint8_t kRequestTypeIn = 0x80;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kTypeVendor = 0x40;
constexpr size_t kGetStatusBytes = 2;

// Picks the word that handleFailure writes to the log; the values have no meaning in the protocol.
enum HandleType : int { kConfigHandle = 0, kIfaceHandle = 1, kPipeHandle = 2 };

const char* getHandleType(int type) {
  switch (type) {
    case kConfigHandle:
      return "ConfigHandle";
    case kIfaceHandle:
      return "IfaceHandle";
    case kPipeHandle:
      return "PipeHandle";
    default:
      return "bad getHandleType() argument";
  }
}

// The log uses %llx, and uint64_t is unsigned long on some 64-bit platforms, so passing it
// directly would not match the format there.
unsigned long long hex64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Function-interface call record fields (offsets in the 48-byte record).
constexpr size_t kFiField4 = 4;
// The numbered fields have no fixed meaning: each call lays its own arguments over the record.
// Offset 4, for instance, is the USBDI version in one answer, the high-speed flag in another and a
// pipe index in a USBCAMD request.
constexpr size_t kFiField8 = 8;
constexpr size_t kFiField12 = 12;
[[maybe_unused]] constexpr size_t kFiField16 = 16;
constexpr size_t kFiField20 = 20;
constexpr size_t kFiField24 = 24;
constexpr size_t kFiField32 = 32;

// Indexed directly with the call number from the record, so the order must follow the kFi
// constants, and a new call needs its name at the matching position.
const char* const kFiNames[] = {"FI_NULL",
                                "InterfaceReference",
                                "InterfaceDereference",
                                "GetUSBDIVersion",
                                "QueryBusTime",
                                "SubmitIsoOutUrb",
                                "QueryBusInformation",
                                "IsDeviceHighSpeed",
                                "EnumLogEntry",
                                "QueryBusTimeEx",
                                "QueryControllerType",
                                "USBCAMD_InterfaceReference",
                                "USBCAMD_InterfaceDereference",
                                "USBCAMD_WaitOnDeviceEvent",
                                "USBCAMD_BulkReadWrite",
                                "USBCAMD_SetIsoPipeState",
                                "USBCAMD_CancelBulkReadWrite",
                                "USBCAMD_SetVideoFormat",
                                "FI_IsochOutTimer"};
// Catches a missing or surplus name at compile time. It compares counts, so two swapped names
// would still pass.
static_assert(sizeof(kFiNames) / sizeof(kFiNames[0]) == kFiLast + 1);

// QueryControllerType answer (record offsets): HcdiOptionFlags u32 4,
// PciVendorId u16 8, PciDeviceId u16 10, PciClass 12, PciSubClass 13,
// PciRevisionId 14, PciProgIf 15, u32 16.
constexpr uint32_t kHcdiOptionFlags = 0x2C3;
constexpr uint16_t kDefaultPciVendorId = 0x8086;  // without PnP information
constexpr uint16_t kDefaultPciDeviceId = 0x7112;
constexpr uint8_t kPciClassSerialBus = 0x0C;
constexpr uint8_t kPciSubClassUsb = 0x03;
// Pairs a PCI programming interface code with the product name that fiQueryControllerType expects
// to see for it.
struct ControllerKind {
  uint8_t progIf;
  const char* name;
};
// The position is the root hub product ID: 0 is OHCI, 1 is UHCI and 2 is EHCI.
// fiQueryControllerType also takes entry 1 by position as its default, so reordering the table
// changes both lookups.
constexpr ControllerKind kControllerKinds[] = {
    {0x10, "OHCI Host Controller"}, {0x00, "UHCI Host Controller"}, {0x20, "EHCI Host Controller"}};

// QueryBusInformation record: Level u32 4, BufferLength u32 12, ActualLength
// u32 16, result status u32 20; output from 48: TotalBandwidth u32,
// ConsumedBandwidth u32, (level 1) ControllerNameLength u32, name.
constexpr size_t kBusInfoLevel = 4;
constexpr size_t kBusInfoBufferLength = 12;
constexpr size_t kBusInfoActualLength = 16;
constexpr size_t kBusInfoResult = 20;
// The answer area starts right behind the 48-byte record, so a level 0 request is 48 + 8 = 56
// bytes in all.
constexpr size_t kBusInfoOut = kFuncInterfaceBytes;
constexpr size_t kBusInfoLevel0Bytes = 8;
// Three 32-bit fields take 12 bytes, which leaves at least 4 bytes for the name. The two-byte
// terminator written for an empty name therefore fits in the smallest accepted buffer.
constexpr size_t kBusInfoLevel1MinBytes = 16;
constexpr size_t kBusInfoLevel1NameOffset = 12;  // within the output area

}  // namespace

// ------------------------------------------------------------- failures

Packet Server::lengthFailure(const Packet& packet, const char* name) {
  // A null pointer for %s is undefined in printf-style formatting, so a missing name becomes an
  // empty string. Some callers pass "" on purpose and log just the sizes.
  writeLog(kLogError, "[S] %s incorrect length of input buffer %zu, irp %u", name != nullptr ? name : "",
           packet->data.size(), packet->Irp);
  return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
}

// The handle type changes the log text alone; the peer gets USBD_STATUS_INVALID_PIPE_HANDLE
// whichever type is given. Callers return the result directly as their answer.
Packet Server::handleFailure(const Packet& packet, const char* name, int handleType, uint64_t handle) {
  writeLog(kLogError, "[S] %s cannot find %s by its handle %#llx, irp %u", name != nullptr ? name : "",
           getHandleType(handleType), hex64(handle), packet->Irp);
  return setUrbStatus(packet, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Gives null both when no configuration is selected and when the handle is unknown, so the
// handlers need a single check for the two cases.
EndpointDescr::Ptr Server::findPipe(uint64_t pipeHandle) const {
  return configuration_ ? configuration_->findEndpoint(pipeHandle) : nullptr;
}

// ------------------------------------------------------------- dispatch

Packet Server::urbDispatch(const Packet& packet) {
  // The function number is part of the header, so the size must be proved before anything is read.
  // A buffer this short is answered through the packet's Status, without going through
  // setUrbStatus.
  const size_t header = UrbView::headerBytes(packet->is64);
  if (packet->data.size() < header) {
    writeLog(kLogError, "[S] IOCTL_INTERNAL_USB_SUBMIT_URB: buffer length %zu < sizeof(URB_HEADER), irp %u",
             packet->data.size(), packet->Irp);
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  // The header starts with two 16-bit values, Length at offset 0 and Function at offset 2.
  const uint16_t function = le::load16(packet->data.data() + 2);
  // The range is checked before the name lookup and the switch, so both work on numbers below
  // 0x39.
  if (function >= kFirstInvalidUrbFunction) {
    writeLog(kLogError, "[S] Unexpected URB Function #%zu", size_t{function});
    return setUrbStatus(packet, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  // Handlers that serve several functions receive this name for their log lines, as they could not
  // otherwise tell which function was asked for.
  const char* name = UrbFunctionName(function);
  // Related functions share one handler and differ in the arguments. The small numbers 0, 1, 2 and
  // 3 stand for device, interface, endpoint and other, and are used unchanged as the recipient
  // bits of bmRequestType.
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return urbSelectConfiguration(packet);
    case URB_FUNCTION_SELECT_INTERFACE:
      return urbSelectInterface(packet);
    case URB_FUNCTION_ABORT_PIPE:
      return urbPipeRequest(packet, kAbortPipe, name);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      return urbPipeRequest(packet, kResetPipeAndClearStall, name);
    case URB_FUNCTION_SYNC_RESET_PIPE:
      return urbPipeRequest(packet, kResetPipe, name);
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return urbPipeRequest(packet, kClearStall, name);
    // The frame length functions are answered from the function number alone; the rest of the URB
    // is not looked at.
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_GET_FRAME_LENGTH:
    case URB_FUNCTION_SET_FRAME_LENGTH:
      NUVO_TRACE("[S] %s is obsolete, irp %u", name, packet->Irp);
      return setUrbStatus(packet, USBD_STATUS_NOT_SUPPORTED);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      return urb_get_current_frame_number(packet);
    case URB_FUNCTION_CONTROL_TRANSFER:
      return urbControlTransfer(packet, false, name);
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      return urbControlTransfer(packet, true, name);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return urbBulkOrInterruptTransfer(packet);
    case URB_FUNCTION_ISOCH_TRANSFER:
      return urbIsochTransfer(packet);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return urbControlDescriptorRequest(packet, true, 0, name);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
      return urbControlDescriptorRequest(packet, true, 1, name);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
      return urbControlDescriptorRequest(packet, true, 2, name);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
      return urbControlDescriptorRequest(packet, false, 0, name);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
      return urbControlDescriptorRequest(packet, false, 1, name);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
      return urbControlDescriptorRequest(packet, false, 2, name);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
      return urbControlFeatureRequest(packet, true, 0, name);
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
      return urbControlFeatureRequest(packet, true, 1, name);
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
      return urbControlFeatureRequest(packet, true, 2, name);
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
      return urbControlFeatureRequest(packet, true, 3, name);
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
      return urbControlFeatureRequest(packet, false, 0, name);
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
      return urbControlFeatureRequest(packet, false, 1, name);
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
      return urbControlFeatureRequest(packet, false, 2, name);
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
      return urbControlFeatureRequest(packet, false, 3, name);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
      return urbControlGetStatusRequest(packet, 0, name);
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
      return urbControlGetStatusRequest(packet, 1, name);
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
      return urbControlGetStatusRequest(packet, 2, name);
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
      return urbControlGetStatusRequest(packet, 3, name);
    case URB_FUNCTION_VENDOR_DEVICE:
      return urbControlVendorOrClassRequest(packet, kTypeVendor, 0, name);
    case URB_FUNCTION_VENDOR_INTERFACE:
      return urbControlVendorOrClassRequest(packet, kTypeVendor, 1, name);
    case URB_FUNCTION_VENDOR_ENDPOINT:
      return urbControlVendorOrClassRequest(packet, kTypeVendor, 2, name);
    case URB_FUNCTION_VENDOR_OTHER:
      return urbControlVendorOrClassRequest(packet, kTypeVendor, 3, name);
    case URB_FUNCTION_CLASS_DEVICE:
      return urbControlVendorOrClassRequest(packet, kTypeClass, 0, name);
    case URB_FUNCTION_CLASS_INTERFACE:
      return urbControlVendorOrClassRequest(packet, kTypeClass, 1, name);
    case URB_FUNCTION_CLASS_ENDPOINT:
      return urbControlVendorOrClassRequest(packet, kTypeClass, 2, name);
    case URB_FUNCTION_CLASS_OTHER:
      return urbControlVendorOrClassRequest(packet, kTypeClass, 3, name);
    case URB_FUNCTION_GET_CONFIGURATION:
      return urbGetConfiguration(packet);
    case URB_FUNCTION_GET_INTERFACE:
      return urbGetInterface(packet);
    case URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR:
      return urbGetMsFeatureDescriptor(packet);
    case URB_FUNCTION_OPEN_STATIC_STREAMS:
    case URB_FUNCTION_CLOSE_STATIC_STREAMS:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL:
    case URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL:
      return notImplemented(packet, name);
    default:  // 0x16, 0x1D, 0x2B-0x2F, 0x33, 0x34
      writeLog(kLogError, "[S] Reserved URB Function #%zu called", size_t{function});
      return setUrbStatus(packet, USBD_STATUS_NOT_SUPPORTED);
  }
}

// ------------------------------------------------- select configuration

namespace {

// The URB Length that the URB's own interface records give for `interfaces`
// records laid end to end (each 48 / 36 + (NumberOfPipes - 1) x 24 / 20).
// `complete` is false when a record's NumberOfPipes lies past the URB.
uint64_t selectConfigurationLength(const UrbView& urb, size_t interfaces, bool& complete) {
  const bool is64 = urb.is64();
  // The walk is bounded by the Length the URB states, not by the buffer size, because descriptor
  // bytes may follow the URB and must not be taken for interface records.
  const uint64_t limit = urb.Length();
  uint64_t length = UrbView::firstInterfaceOffset(is64);
  complete = true;
  for (size_t i = 0; i < interfaces; ++i) {
    // Each record's size depends on its own pipe count, so the position of the next record is
    // known only after this field has been read. The sum is 64-bit and cannot wrap from a large
    // count before the limit test sees it.
    const uint64_t field = length + UsbdInterfaceInformation::numberOfPipesOffset(is64);
    // The field is four bytes wide and must lie wholly inside the URB. On failure the length
    // reached so far is returned, and the caller uses it just for its log line.
    if (field + 4 > limit) {
      complete = false;
      return length;
    }
    // With 64-bit pointers and two interfaces of 2 and 1 pipes, the sum runs 40, then 40 + 48 + 24
    // = 112, then 112 + 48 = 160. The URB's Length must then be exactly 160.
    length += interfaceRecordLength(is64, urb.u32(static_cast<size_t>(field)), 0);
  }
  return length;
}

}  // namespace

// Expects the URB and, directly behind it, the raw configuration descriptor. The checks go from
// the outside in: URB head, first record, descriptor size, descriptor content, then the records
// against the descriptor's interface count. Until they have passed, configuration_ keeps its
// former value, except on the unconfigure path.
Packet Server::urbSelectConfiguration(const Packet& packet) {
  NUVO_TRACE("[S] URB_FUNCTION_SELECT_CONFIGURATION: irp %u", packet->Irp);
  // A failed access check gives an empty view, and the packet then goes back as the answer without
  // further reading. The URB handlers below begin with the same test.
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_select_configuration"));
  if (!urb) return packet;
  const bool is64 = urb.is64();
  const uint64_t length = urb.Length();
  const size_t head = UrbView::firstInterfaceOffset(is64);  // 40 / 24

  // Length first: the handle fields end where the first record starts.
  if (length < head) {
    writeLog(kLogError, "[S] hdr.Length(%u) < cfg.size(%zu) - iface.size(%zu) + iface.Length(%u), irp %u",
             unsigned{urb.Length()}, selectConfigurationBytes(is64), interfaceInformationBytes(is64), 0u, packet->Irp);
    return lengthFailure(packet, "cfg check #1:");
  }
  // The value is a pointer from the peer's address space, so it is compared with zero and not
  // followed. The descriptor itself is read from the bytes behind the URB.
  if (urb.ConfigurationDescriptor() != 0) {
    const uint16_t ifaceLength = urb.interfaceAt(head).Length();  // 0 when the record lies past the URB
    // The first record's own Length must fit in what remains after the head. With a 64-bit URB of
    // 88 bytes the head takes 40, so the record may claim up to 48.
    if (length < head + uint64_t{ifaceLength}) {
      writeLog(kLogError, "[S] hdr.Length(%u) < cfg.size(%zu) - iface.size(%zu) + iface.Length(%u), irp %u",
               unsigned{urb.Length()}, selectConfigurationBytes(is64), interfaceInformationBytes(is64),
               unsigned{ifaceLength}, packet->Irp);
      return lengthFailure(packet, "cfg check #1:");
    }
  } else if (packet->data.size() == length) {
    // A null descriptor with nothing behind the URB means unconfigure. The tree is dropped before
    // the device is told, so pipe handles stop resolving whatever the device answers. A null
    // pointer with extra bytes behind the URB does not come here but goes on to the descriptor
    // checks.
    configuration_.reset();
    NUVO_TRACE("[S] null usb_config_descriptor -> unconfigure device, irp %u", packet->Irp);
    return setUrbStatus(packet, do_unconfigure_device(packet));
  }

  // The configuration descriptor follows the URB, exactly wTotalLength bytes.
  const uint64_t size = packet->data.size();
  // At least the fixed part of the descriptor must be present, because the next check reads
  // wTotalLength from it.
  if (size < length + kConfigDescriptorBytes) return lengthFailure(packet, "cfg check #2:");
  const Bytes descriptor(packet->data.data() + length, static_cast<size_t>(size - length));
  // Neither missing nor surplus bytes are accepted: an 88-byte URB with a wTotalLength of 32 needs
  // a buffer of exactly 120 bytes.
  if (size != length + wTotalLength(descriptor)) return lengthFailure(packet, "cfg check #3:");
  const int error = config_descriptor_error(descriptor);
  if (error != 0) {
    writeLog(kLogError, "[S] Wrong usb_config_descriptor, error %d, irp %u", error, packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  }
  bool complete = false;
  // The number of records to walk comes from the descriptor, as the URB has no count of its own.
  // The descriptor must therefore have passed its own check first.
  const uint64_t expected = selectConfigurationLength(urb, bNumInterfaces(descriptor), complete);
  if (!complete || expected != length) {
    writeLog(kLogError, "[S] hdr.Length %u != %zu, bNumInterfaces %d, irp %u", unsigned{urb.Length()},
             static_cast<size_t>(expected), int{bNumInterfaces(descriptor)}, packet->Irp);
    return lengthFailure(packet, "cfg check #4:");
  }

  // From here on the new tree, or none, is the current configuration.
  configuration_ = ConfigurationDescr::create(urb, descriptor, speed());
  // The assignment has already replaced the former tree, so a failure here leaves no
  // configuration, and later pipe requests fail in findPipe until another one is selected.
  if (!configuration_) {
    writeLog(kLogError, "[S] Wrong URB_SELECT_CONFIGURATION, irp %u", packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  }
  // The tree is completed from the descriptor first and applied to the URB second; the second step
  // is skipped if the first fails. On either failure the tree is dropped, so no later request can
  // look up pipes in a partly filled one.
  if (!configuration_->updateFrom(descriptor) || !configuration_->applyTo(urb)) {
    // Logged before the reset, which would leave nothing to print.
    NUVO_TRACE("[S] %s", configuration_->toString().c_str());
    configuration_.reset();
    writeLog(kLogError, "[S] updateFrom() or applyTo() function failed, irp %u", packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  }
  NUVO_TRACE("[S] %s", configuration_->toString().c_str());
  // The call receives a local copy of the pointer, so a change of configuration_ while it runs
  // does not change the argument it was given.
  const ConfigurationDescr::Ptr configuration = configuration_;
  return setUrbStatus(packet, do_urb_select_configuration(packet, configuration));
}

// ------------------------------------------------------ select interface

Packet Server::urbSelectInterface(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_select_interface"));
  if (!urb) return packet;
  const bool is64 = urb.is64();
  const uint64_t length = urb.Length();
  // Unlike select configuration, nothing may follow the URB here: the descriptor data comes from
  // the configuration already held.
  if (packet->data.size() != length) return lengthFailure(packet, "if check #1:");

  const size_t record = UrbView::selectInterfaceOffset(is64);  // 32 / 20
  const UsbdInterfaceInformation entry = urb.selectedInterface();
  // Proves that the record's fixed fields are inside the URB before the pipe count is read. The
  // logged size assumes one pipe, since the real count cannot be read yet: 32 + 48 = 80 bytes with
  // 64-bit pointers.
  if (!entry.headerFits()) {
    writeLog(kLogError, "[S] hdr.Length %u != expected %zu, irp %u", unsigned{urb.Length()},
             static_cast<size_t>(record + interfaceRecordLength(is64, 1, 0)), packet->Irp);
    return lengthFailure(packet, "if check #2:");
  }
  const uint32_t pipes = entry.NumberOfPipes();
  // For 64-bit pointers and 2 pipes this is 32 + 48 + 24 = 104. The sum is 64-bit, so a huge count
  // gives a large mismatch rather than a wrapped value that happens to fit.
  const uint64_t expected = record + interfaceRecordLength(is64, pipes, 0);
  bool accepted = length == expected;
  if (!accepted && pipes == 0) {
    // No pipes given: room for one, or the alternate setting as the
    // current configuration knows it.
    accepted = length == record + interfaceRecordLength(is64, 0, 1);
    // The last resort for a record with a zero count whose Length matches neither simple form: the
    // number of pipes is taken from the held configuration, and the Length must agree with it.
    if (!accepted && configuration_) {
      const InterfaceDescr::Ptr known =
          configuration_->findInterface(entry.InterfaceNumber(), entry.AlternateSetting());
      if (known && !known->endpoints.empty()) {
        const auto count = static_cast<uint32_t>(known->endpoints.size());
        // With 3 known endpoints and 64-bit pointers the URB must be 32 + 48 + 2 x 24 = 128 bytes
        // long. This test also proves there is room for the pipes before any are filled in.
        if (length == record + interfaceRecordLength(is64, count, 0)) {
          accepted = true;
          // Writes the count into the record itself, so that the trace and InterfaceDescr::create
          // further down see the known number of pipes instead of zero.
          entry.setNumberOfPipes(count);
          // Filling the record may fail without refusing the request: accepted is already true,
          // and the outcome is just traced.
          if (known->applyTo(entry)) {
            NUVO_TRACE("%s: interface %hhu:%hhu filled from configuration", "get_length_case2", entry.InterfaceNumber(),
                       entry.AlternateSetting());
          } else {
            NUVO_TRACE("%s: cannot fill interface %hhu:%hhu from configuration", "get_length_case2",
                       entry.InterfaceNumber(), entry.AlternateSetting());
          }
        }
      }
    }
  }
  if (!accepted) {
    writeLog(kLogError, "[S] hdr.Length %u != expected %zu, irp %u", unsigned{urb.Length()},
             static_cast<size_t>(expected), packet->Irp);
    return lengthFailure(packet, "if check #2:");
  }
  if (traceUrbEnabled()) {
    const uint32_t n = entry.NumberOfPipes();
    writeLog(kLogDebug, "[S] URB_FUNCTION_SELECT_INTERFACE(ifnum %d, altnum %d, pipes %d): buf %zu, irp %u",
             int{entry.InterfaceNumber()}, int{entry.AlternateSetting()}, static_cast<int>(n), packet->data.size(),
             packet->Irp);
    // The loop stops at the first pipe outside the URB, whatever count the record gives. Pipes
    // with neither a packet size nor flags are left out of the log.
    for (size_t i = 0; i < n && entry.pipeFits(i); ++i) {
      if (entry.MaximumPacketSize(i) != 0 || entry.PipeFlags(i) != 0) {
        writeLog(kLogDebug, "[S] Pipe[%zu]: MaxPacketSize %u, PipeFlags %d", i, unsigned{entry.MaximumPacketSize(i)},
                 static_cast<int>(entry.PipeFlags(i)));
      }
    }
  }

  const uint64_t handle = urb.SelectInterfaceConfigurationHandle();
  // The request must name the configuration held now, so a handle left from an earlier selection
  // is refused. The null test comes first because handle() needs a configuration to call it on.
  if (!configuration_ || handle != configuration_->handle()) {
    writeLog(kLogError, "[S] Wrong configuration handle %#llx, irp %u", hex64(handle), packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
  }
  const ConfigurationDescr::Ptr configuration = configuration_;
  // The new interface is built beside the tree and not in it. Its pipes become reachable through
  // the configuration only at replaceIface, after the device has accepted the setting.
  const InterfaceDescr::Ptr iface = InterfaceDescr::create(configuration, entry);
  if (!iface || !iface->updateFrom(configuration->descriptor())) {
    writeLog(kLogError, "[S] updateFrom() function failed, irp %u", packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
  }
  const uint32_t status = do_urb_select_interface(packet, iface);
  // When the device refuses the setting, the tree still describes the former alternate setting and
  // its pipe handles keep resolving.
  if (status != USBD_STATUS_SUCCESS) return setUrbStatus(packet, status);
  if (!configuration->replaceIface(iface)) {
    writeLog(kLogError, "[S] replaceIface() function failed, irp %u", packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
  }
  NUVO_TRACE("[S] %s", configuration->toString().c_str());
  std::vector<uint8_t> information;
  // The record is produced in the pointer width of the request, since its size and field offsets
  // differ between 64-bit and 32-bit peers.
  if (!iface->asInterface(information, is64)) {
    writeLog(kLogError, "[S] asInterface() function failed, irp %u", packet->Irp);
    return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
  }

  // The answer: the URB's head with the new interface information behind it.
  std::vector<uint8_t> answer(packet->data.data(), packet->data.data() + record);
  answer.insert(answer.end(), information.begin(), information.end());
  // Length is the first field of the URB, and the pipe count in the answer may differ from the
  // request, so it is set again from the real size.
  le::store16(answer.data(), static_cast<uint16_t>(answer.size()));
  // This replaces the bytes that urb and entry were read from, so neither is used after this line.
  // The status is set last so that it goes to the new answer.
  packet->data.assign(answer.data(), answer.size());
  return setUrbStatus(packet, USBD_STATUS_SUCCESS);
}

// ------------------------------------------------------- pipe requests

Packet Server::urbPipeRequest(const Packet& packet, int kind, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_pipe_request"));
  if (!urb) return packet;
  const size_t size = pipeRequestBytes(urb.is64());
  // Pipe requests carry no data, so the URB's Length and the buffer must both equal the structure:
  // 40 bytes for a 64-bit peer, 24 for a 32-bit one.
  if (urb.Length() != size || packet->data.size() != size) return lengthFailure(packet, name);
  const uint64_t handle = urb.PipeHandle();
  const EndpointDescr::Ptr endpoint = findPipe(handle);
  if (!endpoint) return handleFailure(packet, name, kPipeHandle, handle);
  NUVO_TRACE("[S] %s(handle %#llx: epaddr %#x), buf %zu, irp %u", name, hex64(handle),
             unsigned{endpoint->EndpointAddress}, packet->data.size(), packet->Irp);
  // The three reset variants and the abort share all checks up to here; kind tells the call which
  // of them was asked for.
  return do_urb_pipe_request(packet, endpoint, kind);
}

// ------------------------------------------------------------ transfers

Packet Server::urbControlTransfer(const Packet& packet, bool ex, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, ex ? "urb_control_transfer_ex" : "urb_control_transfer"));
  if (!urb) return packet;
  const uint64_t length = urb.Length();
  // The exact Length must hold before the setup packet, transfer length and timeout are read from
  // the structure.
  if (length != controlUrbBytes(urb.is64())) return lengthFailure(packet, name);
  uint8_t setup[8];
  urb.SetupPacket(setup);
  const bool noInData = has_no_in_data(setup);
  // When the setup packet has no data to bring back, the buffer must hold precisely the bytes to
  // be sent: a 64-bit URB with 8 data bytes is 136 + 8 = 144. For the other direction the size is
  // not compared here.
  if (noInData && packet->data.size() != length + urb.TransferBufferLength()) return lengthFailure(packet, "");
  // The timeout field belongs to the EX form of the structure; the plain form passes 0 instead of
  // reading it.
  return do_urb_control_transfer_ex(packet, urb, noInData, ex ? urb.Timeout() : 0);
}

Packet Server::urbBulkOrInterruptTransfer(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_bulk_or_interrupt_transfer"));
  if (!urb) return packet;
  const uint64_t length = urb.Length();
  if (length != bulkUrbBytes(urb.is64())) return lengthFailure(packet, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER");
  const uint64_t handle = urb.PipeHandle();
  const uint32_t transferLength = urb.TransferBufferLength();
  NUVO_TRACE("[S] BULK_INT(PipeHandle %#llx, %s, TransferBufferLength %u), buf %zu, irp %u", hex64(handle),
             transferFlagsText(urb.TransferFlags(), true).c_str(), transferLength, packet->data.size(), packet->Irp);
  // The endpoint decides the direction, so the lookup must come before the buffer size can be
  // judged and before the data behind the URB is used.
  const EndpointDescr::Ptr endpoint = findPipe(handle);
  if (!endpoint) return handleFailure(packet, "", kPipeHandle, handle);
  const bool out = is_endpoint_out(endpoint->EndpointAddress);
  if (out) {
    // An OUT transfer brings its data directly behind the URB: 128 bytes of 64-bit URB and 512 of
    // data make 640. The sum is 64-bit, so a TransferBufferLength near the 32-bit limit cannot
    // wrap to a small size.
    if (packet->data.size() != length + transferLength) return lengthFailure(packet, "");
  } else {
    // The flag is forced to agree with the endpoint address, so code that reads it from the URB
    // sees the true direction even if the peer left it out.
    urb.setTransferFlags(urb.TransferFlags() | USBD_TRANSFER_DIRECTION_IN);
  }
  return do_urb_bulk_or_interrupt_transfer(packet, urb, endpoint, transferLength, out);
}

Packet Server::urbIsochTransfer(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_isoch_transfer"));
  if (!urb) return packet;
  const bool is64 = urb.is64();
  const uint64_t length = urb.Length();
  // This covers the structure with one packet descriptor, enough for reading the fixed fields,
  // NumberOfPackets among them. The full descriptor array can be checked only once that count is
  // known.
  if (length < isochUrbBytes(is64)) return lengthFailure(packet, "urb_isoch_transfer");
  const uint64_t handle = urb.PipeHandle();
  const EndpointDescr::Ptr endpoint = findPipe(handle);
  if (!endpoint) return handleFailure(packet, "urb_isoch_transfer", kPipeHandle, handle);
  const bool out = is_endpoint_out(endpoint->EndpointAddress);
  const uint32_t packets = urb.NumberOfPackets();
  const uint32_t transferLength = urb.TransferBufferLength();
  NUVO_TRACE(
      "[S] ISOCH(PipeHandle %#llx, StartFrame %u, NumberOfPackets %u, %s, TransferBufferLength %u, %s), "
      "buf %zu, irp %u",
      hex64(handle), urb.StartFrame(), packets, out ? "OUT" : "IN", transferLength,
      transferFlagsText(urb.TransferFlags(), false).c_str(), packet->data.size(), packet->Irp);
  // Every packet descriptor lies inside the URB.
  const uint64_t descriptors = isochUrbBytes(is64) + (packets > 0 ? uint64_t{packets - 1} * kIsoPacketBytes : 0);
  // For 10 packets and 64-bit pointers the URB needs 152 + 9 x 12 = 260 bytes. A count of 0 is
  // handled apart in the sum, because 0 - 1 would wrap to a huge unsigned value.
  if (length < descriptors) return lengthFailure(packet, "ISOCH: bad TransferBuffer offset - ");
  // OUT data lies behind the whole URB, packet descriptors included, and must match
  // TransferBufferLength exactly. An IN request has nothing behind its URB.
  if (packet->data.size() != (out ? length + transferLength : length)) {
    return lengthFailure(packet, "ISOCH: bad buffer size - ");
  }
  if (!out) urb.setTransferFlags(urb.TransferFlags() | USBD_TRANSFER_DIRECTION_IN);
  Packet now = do_urb_isoc_transfer(packet, urb, endpoint, out);
  // Counts an OUT transfer only when the call gave back no packet; one that was answered at once,
  // for example with an error, does not raise the pending total.
  if (out && !now) handleIsochRate();
  return now;
}

void Server::handleIsochRate() {
  // fetch_add returns the value before the increment, and concurrent calls each get a different
  // one. Comparing it with the threshold minus one thus picks out the single call that brought the
  // total up to the threshold.
  const int64_t before = pendingIsochOut_.fetch_add(1);
  if (before <= 2) NUVO_TRACE("[S] %s: %ld", "handleIsochRate", static_cast<long>(before + 1));
  // As the test is for equality, the message goes out once when the count climbs to the threshold,
  // not for each transfer above it. With a threshold of N, the call that sees N - 1 sends it.
  if (before == kIsochFirstFeedbackPending - 1) sendNewIsochTimer(kIsochFirstFeedbackPeriod);
  if (before == kIsochSecondFeedbackPending - 1) sendNewIsochTimer(kIsochSecondFeedbackPeriod);
}

// Builds a message that no request asked for: a function-interface record with the timer's call
// number at offset 0, where functionInterface also looks for it, and the period in the packet's
// Information field.
void Server::sendNewIsochTimer(uint64_t period) {
  Packet timer = WUNP_in::make();
  timer->MajorFunction = IRP_MJ_PNP_CALLBACK;
  timer->Information = period;
  timer->data.assign(nullptr, kFuncInterfaceBytes);
  le::store32(timer->data.data(), kFiIsochOutTimer);
  const int result = sendWunp(timer);
  // A failed send is logged and not repeated, and the isochronous transfer that caused it goes on
  // unaffected.
  if (result != 0) {
    writeLog(kLogError, "[S] %s(%ld): %s", "sendNewIsochTimer", static_cast<long>(period),
             nexalis::Compat::strerror(result).c_str());
  }
}

// ------------------------------------------------------ control requests

Packet Server::urbControlFeatureRequest(const Packet& packet, bool set, uint8_t recipient, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_control_feature_request"));
  if (!urb) return packet;
  const size_t size = controlUrbBytes(urb.is64());
  // Set and clear feature have no data stage, so nothing may follow the URB in either case.
  if (urb.Length() != size || packet->data.size() != size) return lengthFailure(packet, name);
  NUVO_TRACE("[S] %s(%s, FeatureSelector %#x, Index %#x): buf %zu, irp %u", name, set ? "SET_FEATURE" : "CLEAR_FEATURE",
             unsigned{urb.FeatureSelector()}, unsigned{urb.Index()}, packet->data.size(), packet->Irp);
  return do_urb_control_feature_request(packet, urb, recipient, set ? kSetFeature : kClearFeature);
}

Packet Server::urbControlVendorOrClassRequest(const Packet& packet, uint8_t type, uint8_t recipient, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_control_vendor_or_class_request"));
  if (!urb) return packet;
  const uint64_t length = urb.Length();
  if (length != controlUrbBytes(urb.is64())) return lengthFailure(packet, name);
  const uint32_t flags = urb.TransferFlags();
  const uint32_t transferLength = urb.TransferBufferLength();
  // Vendor and class requests have no endpoint to tell the direction, so the URB's own flag is
  // decisive, both for the expected buffer size and for bit 7 of bmRequestType.
  const bool in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
  // A write of 16 bytes from a 64-bit peer needs 136 + 16 = 152 bytes, while a read must end with
  // the URB.
  if (packet->data.size() != (in ? length : length + transferLength)) return lengthFailure(packet, name);
  NUVO_TRACE("[S] %s(%s, %s, %s, Request %#x, Value %#x, Index %#x, TransferBufferLength %u), buf %zu, irp %u", name,
             transferFlagsText(flags, true).c_str(), get_usb_type(type), get_usb_recipient(recipient),
             unsigned{urb.Request()}, unsigned{urb.Value()}, unsigned{urb.Index()}, transferLength, packet->data.size(),
             packet->Irp);
  // Adds to the peer's flags without clearing any, so the direction bit read above stays as it
  // was.
  urb.setTransferFlags(flags | USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER);
  // A class request to an interface that reads gives 1 | 0x20 | 0x80 = 0xA1; a vendor request to
  // the device that writes gives 0x40.
  const auto bmRequestType = static_cast<uint8_t>(recipient | type | (in ? kRequestTypeIn : 0));
  return do_urb_control_vendor_or_class_request(packet, urb, bmRequestType, !in);
}

Packet Server::urbControlDescriptorRequest(const Packet& packet, bool get, uint8_t recipient, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_control_descriptor_request"));
  if (!urb) return packet;
  const uint64_t length = urb.Length();
  if (length != controlUrbBytes(urb.is64())) return lengthFailure(packet, name);
  const uint32_t transferLength = urb.TransferBufferLength();
  // This is a lower bound, unlike the exact sizes most handlers ask for: a read needs the URB
  // alone and a write needs the descriptor bytes as well, but a longer buffer is accepted in both
  // cases.
  if (packet->data.size() < (get ? length : length + transferLength)) return lengthFailure(packet, name);
  NUVO_TRACE("[S] %s(%s, DescriptorType %#x, Index %#x, LangId %#x, TransferBufferLength %u), buf %zu, irp %u", name,
             get ? "GET" : "SET", unsigned{urb.DescriptorType()}, unsigned{urb.DescriptorIndex()},
             unsigned{urb.LanguageId()}, transferLength, packet->data.size(), packet->Irp);
  const auto bmRequestType = static_cast<uint8_t>((get ? kRequestTypeIn : 0) | recipient);
  // USB puts the descriptor type in the high byte of wValue and the index in the low byte, so
  // string descriptor 2, which has type 3, becomes 0x0302.
  const auto wValue = static_cast<uint16_t>(urb.DescriptorType() << 8 | urb.DescriptorIndex());
  return do_urb_control_descriptor_request(packet, urb, bmRequestType, get ? kGetDescriptor : kSetDescriptor, wValue,
                                           get);
}

Packet Server::urbControlGetStatusRequest(const Packet& packet, uint8_t recipient, const char* name) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_control_get_status_request"));
  if (!urb) return packet;
  const uint64_t length = urb.Length();
  const size_t size = controlUrbBytes(urb.is64());
  // TransferBufferLength is read only once the URB is known to hold it.
  if (!urb.fits(UrbView::transferBufferLengthOffset(urb.is64()), 4) ||
      length < UrbView::transferBufferLengthOffset(urb.is64()) + 4) {
    return lengthFailure(packet, name);
  }
  // A status answer is two bytes for each kind of recipient, so another length is refused as a
  // parameter error before the sizes are compared.
  if (urb.TransferBufferLength() != kGetStatusBytes) return setUrbStatus(packet, USBD_STATUS_INVALID_PARAMETER);
  // Although this is a read, the buffer must include room for the two status bytes behind the URB:
  // 138 bytes for a 64-bit peer and 82 for a 32-bit one.
  if (length != size || packet->data.size() != size + kGetStatusBytes) return lengthFailure(packet, name);
  NUVO_TRACE("[S] %s(Index %#x, TransferBufferLength %u), buf %zu, irp %u", name, unsigned{urb.Index()},
             urb.TransferBufferLength(), packet->data.size(), packet->Irp);
  return do_urb_control_get_status_request(packet, urb, static_cast<uint8_t>(kRequestTypeIn | recipient), kGetStatus);
}

Packet Server::urbGetConfiguration(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_get_configuration"));
  if (!urb) return packet;
  // The Length is compared but the buffer size is not; the transfer length goes to the call
  // exactly as the peer gave it.
  if (urb.Length() != controlUrbBytes(urb.is64())) return lengthFailure(packet, "URB_FUNCTION_GET_CONFIGURATION");
  return do_urb_get_configuration(packet, urb, urb.TransferBufferLength());
}

Packet Server::urbGetInterface(const Packet& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_get_interface"));
  if (!urb) return packet;
  // Proves that both the transfer length and the interface number can be read from the structure
  // before they are passed on.
  if (urb.Length() != controlUrbBytes(urb.is64())) return lengthFailure(packet, "URB_FUNCTION_GET_INTERFACE");
  return do_urb_get_interface(packet, urb, urb.TransferBufferLength(), urb.Interface());
}

Packet Server::urbGetMsFeatureDescriptor(const Packet& packet) {
  const char* name = "URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR";
  // Placed ahead of the access check, so it uses fields of the packet and none of the URB.
  NUVO_TRACE("[S] %s -> invalid device request, irp %u", name, packet->Irp);
  const UrbView urb = selectedUrb(urbAccess(*packet, "urb_get_ms_feature_descriptor"));
  if (!urb) return packet;
  if (urb.Length() != controlUrbBytes(urb.is64())) return lengthFailure(packet, name);
  return do_urb_get_ms_feature_descriptor(packet, urb, 0);
}

// ---------------------------------------------- function-interface calls

Packet Server::functionInterface(const Packet& packet) {
  // A minimum only, because some calls carry a payload behind the 48-byte record. Each call that
  // needs an exact size checks it itself.
  if (packet->data.size() < kFuncInterfaceBytes) {
    writeLog(kLogError, "[S] Function interface call: buffer size %zu < sizeof(FUNC_INTERFACE) %zu, irp %u",
             packet->data.size(), kFuncInterfaceBytes, packet->Irp);
    // A record too short to hold a call number, or a number out of range, yields no packet at all,
    // whereas errors inside a known call are reported in the packet's Status.
    return nullptr;
  }
  const uint32_t index = le::load32(packet->data.data());
  // Besides refusing unknown calls, this keeps the number inside kFiNames, which is indexed with
  // it below and in fiUsbcamd.
  if (index > kFiLast) {
    writeLog(kLogError, "[S] Unexpected function interface call #%u, irp %u", index, packet->Irp);
    return nullptr;
  }
  switch (index) {
    // Taking or dropping a reference needs no work on this side, so these calls succeed with the
    // record sent back as it came.
    case kFiNull:
    case kFiInterfaceReference:
    case kFiInterfaceDereference:
    case kFiUsbcamdInterfaceReference:
    case kFiUsbcamdInterfaceDereference:
      NUVO_TRACE("[S] %s, irp %u", kFiNames[index], packet->Irp);
      packet->Status = STATUS_SUCCESS;
      return packet;
    case kFiGetUSBDIVersion:
      return fiGetUSBDIVersion(packet);
    case kFiQueryBusTime:
      return fi_query_bus_time(packet);
    case kFiSubmitIsoOutUrb:
      NUVO_TRACE("[S] SubmitIsoOutUrb: not implemented in WinAPI, irp %u", packet->Irp);
      packet->Status = STATUS_NOT_SUPPORTED;
      return packet;
    case kFiQueryBusInformation:
      return fiQueryBusInformation(packet);
    case kFiIsDeviceHighSpeed:
      return fiIsDeviceHighSpeed(packet);
    case kFiEnumLogEntry:
      return fiEnumLogEntry(packet);
    case kFiQueryBusTimeEx:
      return fi_query_bus_time_ex(packet);
    case kFiQueryControllerType:
      return fiQueryControllerType(packet);
    case kFiIsochOutTimer:
      return fiIsochOutTimer(packet);
    default:  // 13 to 17
      return fiUsbcamd(packet, index);
  }
}

Packet Server::fiGetUSBDIVersion(const Packet& packet) {
  // Without PnP information the root hub's version is unknown and a default stands in, so the call
  // can still succeed.
  const uint32_t supported = pnpInfo_ ? static_cast<uint32_t>(pnpInfo_->root_hub_bcdUSB) : kDefaultSupportedUsbVersion;
  if (packet->data.size() != kFuncInterfaceBytes) {
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  uint8_t* d = packet->data.data();
  // The answer overwrites the record in place from offset 4 on: interface version, supported USB
  // version, then capabilities as 0. The call number at offset 0 stays.
  le::store32(d + kFiField4, kUsbdiVersion);
  le::store32(d + kFiField8, supported);
  le::store32(d + kFiField12, 0);
  packet->Status = STATUS_SUCCESS;
  NUVO_TRACE("[S] GetUSBDIVersion%s: USBDI_Version %d, Supported_USB_Version %d, HcdCapabilities %d, irp %u",
             pnpInfo_ ? "" : "(PnP info absent!)", static_cast<int>(kUsbdiVersion), static_cast<int>(supported), 0,
             packet->Irp);
  return packet;
}

Packet Server::fiIsDeviceHighSpeed(const Packet& packet) {
  if (packet->data.size() != kFuncInterfaceBytes) {
    NUVO_TRACE("[S] IsDeviceHighSpeed: buffer size %zu != sizeof(FUNC_INTERFACE) %zu, irp %u", packet->data.size(),
               kFuncInterfaceBytes, packet->Irp);
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  const int deviceSpeed = speed();
  // The comparison relies on the order of the speed values: low and full speed give 0, high speed
  // and the faster ones above it give 1. The precise speed follows separately in the next field.
  const uint32_t high = deviceSpeed > USB_SPEED_FULL ? 1 : 0;
  const uint32_t windowsSpeed = speedToWindows(deviceSpeed);
  le::store32(packet->data.data() + kFiField4, high);
  le::store32(packet->data.data() + kFiField8, windowsSpeed);
  packet->Status = STATUS_SUCCESS;
  NUVO_TRACE("[S] IsDeviceHighSpeed => %d, %s speed => USB_DEVICE_SPEED(%d), irp %u", static_cast<int>(high),
             get_speed_str(deviceSpeed), static_cast<int>(windowsSpeed), packet->Irp);
  return packet;
}

Packet Server::fiEnumLogEntry(const Packet& packet) {
  NUVO_TRACE("[S] EnumLogEntry: not supported in WinAPI, irp %u", packet->Irp);
  if (packet->data.size() != kFuncInterfaceBytes) {
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  // Clears the 16 bytes from offset 4 to 19 and then puts the result at 20. The call number and
  // the bytes from 24 on stay as they were received.
  std::memset(packet->data.data() + kFiField4, 0, kFiField20 - kFiField4);
  le::store32(packet->data.data() + kFiField20, STATUS_NOT_SUPPORTED);
  packet->Status = STATUS_NOT_SUPPORTED;
  return packet;
}

Packet Server::fiQueryBusInformation(const Packet& packet) {
  // A view over the packet's own bytes, so the setU32 calls below write straight into the answer.
  const ByteView record(packet->data.data(), packet->data.size(), packet->is64);
  const uint32_t level = record.u32(kBusInfoLevel);
  const uint32_t bufferLength = record.u32(kBusInfoBufferLength);
  const uint64_t size = record.size();
  const uint32_t total = get_bus_bandwidth(speed());
  const uint32_t consumed = 0;

  // Level 0 asks for exact sizes: BufferLength 8 and a packet of 56 bytes. A larger buffer is
  // refused at the end of the method rather than partly filled.
  if (level == 0 && bufferLength == kBusInfoLevel0Bytes && size == kBusInfoOut + kBusInfoLevel0Bytes) {
    record.setU32(kBusInfoOut, total);
    record.setU32(kBusInfoOut + 4, consumed);
    record.setU32(kBusInfoActualLength, kBusInfoLevel0Bytes);
    record.setU32(kBusInfoResult, STATUS_SUCCESS);
    packet->Status = STATUS_SUCCESS;
    NUVO_TRACE(
        "[S] QueryBusInformation(Level %d, BufferLength %u) -> TotalBandwidth %d Mbit/s, ConsumedBandwidth %d "
        "Mbit/s; buf %zu, irp %u",
        static_cast<int>(level), bufferLength, static_cast<int>(total), static_cast<int>(consumed), packet->data.size(),
        packet->Irp);
    return packet;
  }
  // Level 1 has a variable name, so BufferLength has just a minimum, but the packet must hold the
  // number of bytes it states. That equality is what lets the name be bounded by BufferLength
  // alone.
  if (level == 1 && bufferLength >= kBusInfoLevel1MinBytes && size == kBusInfoOut + uint64_t{bufferLength}) {
    // The bandwidth values are written before the name is measured, so the peer receives them even
    // when the buffer proves too small for the name.
    record.setU32(kBusInfoOut, total);
    record.setU32(kBusInfoOut + 4, consumed);
    const std::string product = pnpInfo_ ? pnpInfo_->root_hub_product : std::string();
    const std::vector<uint8_t> name = toPeerText(product);
    const size_t nameOffset = kBusInfoOut + kBusInfoLevel1NameOffset;
    // Without a name the answer is a zero length and a 16-bit zero at offset 60 of the packet.
    // ActualLength then repeats the size of the peer's buffer instead of the size of the content.
    if (name.empty()) {
      record.setU32(kBusInfoOut + 8, 0);
      record.setU16(nameOffset, 0);
      record.setU32(kBusInfoActualLength, bufferLength);
      record.setU32(kBusInfoResult, STATUS_SUCCESS);
      packet->Status = STATUS_SUCCESS;
    } else {
      const uint64_t needed = kBusInfoLevel1NameOffset + name.size();
      // Stored before the size test so that a peer with too small a buffer learns how much to
      // supply. A 40-byte name needs 12 + 40 = 52 bytes; with a BufferLength of 48 the answer
      // still reports 52.
      record.setU32(kBusInfoActualLength, static_cast<uint32_t>(needed));
      if (bufferLength < needed) {
        record.setU32(kBusInfoResult, STATUS_BUFFER_TOO_SMALL);
        // Two results are reported: the one inside the record is for the caller of the interface
        // function, and the packet's Status is for the request that carried it. Here they hold
        // different codes.
        packet->Status = STATUS_INVALID_BUFFER_SIZE;
      } else {
        std::memcpy(packet->data.data() + nameOffset, name.data(), name.size());  // inside: size >= 48 + needed
        record.setU32(kBusInfoOut + 8, static_cast<uint32_t>(name.size()));
        record.setU32(kBusInfoResult, STATUS_SUCCESS);
        packet->Status = STATUS_SUCCESS;
      }
    }
    NUVO_TRACE(
        "[S] QueryBusInformation(Level %u, BufferLength %u, ActualLength %u) -> TotalBandwidth %d Mbit/s, "
        "ConsumedBandwidth %d Mbit/s, ControllerName '%s'(len %zu), buf %zu, irp %u",
        level, bufferLength, record.u32(kBusInfoActualLength), static_cast<int>(total), static_cast<int>(consumed),
        product.c_str(), name.size(), packet->data.size(), packet->Irp);
    return packet;
  }
  // Reached for an unknown level or sizes that do not agree. The record is left untouched, result
  // field included, so the packet's Status is the sole sign of failure.
  packet->Status = STATUS_INVALID_BUFFER_SIZE;
  NUVO_TRACE(
      "[S] QueryBusInformation(Level %d, BufferLength %u, ActualLength %u): buffer too small or wrong level; "
      "buf %zu, hdr %zu, irp %u",
      static_cast<int>(level), bufferLength, record.u32(kBusInfoActualLength), packet->data.size(), kFuncInterfaceBytes,
      packet->Irp);
  return packet;
}

Packet Server::fiQueryControllerType(const Packet& packet) {
  if (packet->data.size() != kFuncInterfaceBytes) {
    writeLog(kLogError, "[S] QueryControllerType: wrong buffer size %zu, irp %u", packet->data.size(), packet->Irp);
    packet->Status = STATUS_INVALID_PARAMETER;
    return packet;
  }
  uint16_t vendor = kDefaultPciVendorId;
  uint16_t device = kDefaultPciDeviceId;
  uint8_t revision = 0;
  // Keeps the default in step with the default device ID; it is replaced below as soon as PnP
  // information is present.
  uint8_t progIf = kControllerKinds[1].progIf;  // the default device is a UHCI controller
  if (pnpInfo_) {
    // The root hub's IDs are used as the PCI IDs, cut down to the widths of the answer's fields:
    // 16 bits for vendor and device, 8 for the revision.
    vendor = static_cast<uint16_t>(pnpInfo_->root_hub_vid);
    device = static_cast<uint16_t>(pnpInfo_->root_hub_pid);
    revision = static_cast<uint8_t>(pnpInfo_->root_hub_rev);
    const int32_t pid = pnpInfo_->root_hub_pid;
    const char* expected = "";
    // The product ID is a signed number used as an index into kControllerKinds, so both ends are
    // tested. An ID of 2 selects EHCI with programming interface 0x20.
    if (pid >= 0 && pid <= 2) {
      progIf = kControllerKinds[pid].progIf;
      expected = kControllerKinds[pid].name;
    } else {
      writeLog(kLogError, "[S] Unexpected product ID %d '%s' of USB Controller", pid,
               pnpInfo_->root_hub_product.c_str());
      // An unknown ID does not fail the call; the answer carries 0 as the programming interface.
      // The expected name stays empty, so a non-empty product name is logged by the next test too.
      progIf = 0;
    }
    // A differing name is merely logged and has no effect on the answer.
    if (pnpInfo_->root_hub_product != expected) {
      writeLog(kLogError, "[S] USB Controller name '%s', expected '%s'", pnpInfo_->root_hub_product.c_str(), expected);
    }
  }
  uint8_t* d = packet->data.data();
  // From here the answer is written over the record at the offsets listed above kHcdiOptionFlags.
  // The call number at offset 0 is kept.
  le::store32(d + 4, kHcdiOptionFlags);
  le::store16(d + 8, vendor);
  le::store16(d + 10, device);
  d[12] = kPciClassSerialBus;
  d[13] = kPciSubClassUsb;
  d[14] = revision;
  d[15] = progIf;
  le::store32(d + 16, 0);
  packet->Status = STATUS_SUCCESS;
  NUVO_TRACE(
      "[S] QueryControllerType: HcdiOptionFlags %d, PciVendorId %d, PciDeviceId %d, PciClass %d, PciSubClass "
      "%d, PciRevisionId %d, PciProgIf %d, irp %u",
      static_cast<int>(kHcdiOptionFlags), int{vendor}, int{device}, int{d[12]}, int{d[13]}, int{d[14]}, int{d[15]},
      packet->Irp);
  return packet;
}

Packet Server::fiUsbcamd(const Packet& packet, uint32_t index) {
  const char* name = kFiNames[index];
  const ByteView record(packet->data.data(), packet->data.size(), packet->is64);
  const uint64_t size = record.size();
  // Starts from the bare record and adds the payload the call itself announces. The total is
  // 64-bit, so a 32-bit length close to its limit cannot wrap into a size that matches.
  uint64_t expected = kFuncInterfaceBytes;
  // These two calls state their payload length at offset 8, because offset 4 holds the pipe index;
  // SetVideoFormat has its length at offset 4. A wait with BufferLength 16 must arrive as 48 + 16
  // = 64 bytes.
  if (index == kFiUsbcamdWaitOnDeviceEvent || index == kFiUsbcamdBulkReadWrite) {
    expected += record.u32(kFiField8);  // BufferLength
  } else if (index == kFiUsbcamdSetVideoFormat) {
    expected += record.u32(kFiField4);
  }
  // Set ahead of the size test because each way out of this method reports the same status: none
  // of these calls is carried out, and the switch below does no more than log the arguments.
  packet->Status = STATUS_INVALID_PARAMETER;
  if (size != expected) {
    writeLog(kLogError, "[S] %s: invalid buf.size %zu, irp %u", name, packet->data.size(), packet->Irp);
    return packet;
  }
  switch (index) {
    case kFiUsbcamdWaitOnDeviceEvent:
      writeLog(kLogError,
               "[S] %s(PipeIndex %u, BufferLength %u, LoopBack %u, EventComplete %#llx, EventContext %#llx): not "
               "implemented, irp %u",
               name, record.u32(kFiField4), record.u32(kFiField8), record.u32(kFiField20),
               hex64(record.u64(kFiField24)), hex64(record.u64(kFiField32)), packet->Irp);
      break;
    case kFiUsbcamdBulkReadWrite:
      writeLog(kLogError,
               "[S] %s(PipeIndex %u, BufferLength %u, CommandComplete %#llx, CommandContext %#llx): not "
               "implemented, irp %u",
               name, record.u32(kFiField4), record.u32(kFiField8), hex64(record.u64(kFiField24)),
               hex64(record.u64(kFiField32)), packet->Irp);
      break;
    case kFiUsbcamdSetIsoPipeState: {
      // Values of 2 and above are marked in the log; the answer is the same for them.
      const uint32_t flags = record.u32(kFiField4);
      writeLog(kLogError, "[S] %s(PipeStateFlags %u%s): not implemented, irp %u", name, flags,
               flags >= 2 ? "(invalid)" : "", packet->Irp);
      break;
    }
    case kFiUsbcamdCancelBulkReadWrite:
      writeLog(kLogError, "[S] %s(PipeIndex %u): not implemented, irp %u", name, record.u32(kFiField4), packet->Irp);
      break;
    default:  // kFiUsbcamdSetVideoFormat
      writeLog(kLogError, "[S] USBCAMD_SetVideoFormat: not implemented, irp %u", packet->Irp);
      break;
  }
  // Overwrites the argument at offset 4 with the result, so it has to come after the log lines
  // that print that argument. A record of the wrong size is returned earlier without this change.
  record.setU32(kFiField4, STATUS_INVALID_PARAMETER);
  return packet;
}

Packet Server::fiIsochOutTimer(const Packet& packet) {
  const char* name = kFiNames[kFiIsochOutTimer];
  // Information holds the timer period, the same field that sendNewIsochTimer fills when this side
  // sends the message.
  NUVO_TRACE("[S] %s: timeout %d, irp %u", name, static_cast<int>(packet->Information), packet->Irp);
  writeLog(kLogError, "[S] %s: this function should be sent to client only", name);
  // The message belongs to the other direction, so receiving it starts nothing here; the answer
  // depends on the record's size alone.
  packet->Status = packet->data.size() == kFuncInterfaceBytes ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  return packet;
}

}  // namespace nuvo
