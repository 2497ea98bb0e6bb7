/*
 * Translates failure codes between the macOS, USB driver and NT kernel numbering, converts speed
 * encodings, and formats values for traces. Two constant pair arrays feed a lazily built pair of
 * hash maps, and ioReturnToUsbdStatus and usbdStatusToIoReturn settle their success cases before
 * searching them. The name arrays are separate data scanned linearly, so a code can convert
 * without having a printable name, or the reverse. The NT status, speed and pipe-request functions
 * are plain switches with a fallback for unlisted input. Adding a code therefore means deciding
 * separately about each direction and each name list.
 */
#include "usb/nuvo/StatusMaps.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbdStatus.h"
#include "usb/nuvo/wdk/WdkNames.h"

namespace nuvo {

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

// IOReturn -> USBD status.
constexpr Pair kIoReturnToUsbd[] = {
    {0xE00002C2, 0x80000300},  // kIOReturnBadArgument -> INVALID_PARAMETER
    {0xE00002C7, 0xC0000E00},  // kIOReturnUnsupported -> NOT_SUPPORTED
    {0xE00002D5, 0x80000400},  // kIOReturnBusy -> ERROR_BUSY
    {0xE0004051, 0xC0006000},  // kIOUSBTransactionTimeout -> TIMEOUT
    {0xE00002EC, 0x80000700},  // kIOReturnNoBandwidth -> NO_BANDWIDTH
    {0xE00002ED, 0xC0000005},  // kIOReturnNotResponding -> DEV_NOT_RESPONDING
    {0xE00002DB, 0xC0003000},  // kIOReturnNoSpace -> BUFFER_TOO_SMALL
    {0xE00002C0, 0xC0007000},  // kIOReturnNoDevice -> DEVICE_GONE
    {0xE00002BE, 0xC0001000},  // kIOReturnNoResources -> INSUFFICIENT_RESOURCES
    {0xE000404E, 0xC0004000},  // kIOUSBInterfaceNotFound -> INTERFACE_NOT_FOUND
    {0xE0004057, 0xC0100009},  // kIOUSBEndpointNotFound -> BAD_ENDPOINT_ADDRESS
    {0xE0004061, 0x80000600},  // kIOUSBUnknownPipeErr -> INVALID_PIPE_HANDLE
    {0xE0004056, 0xC0000F00},  // kIOUSBConfigNotFound -> INVALID_CONFIGURATION_DESCRIPTOR
    {0xE00002EB, 0xC0010000},  // kIOReturnAborted -> CANCELED
    {0xE0004050, 0xC0010000},  // kIOUSBTransactionReturned -> CANCELED
    {0xE000404F, 0xC0000004},  // kIOUSBPipeStalled -> STALL_PID
    {0xE0005000, 0xC0000004},  // kIOUSBPipeStalled (IOUSBHost family) -> STALL_PID
    {0xE00002EE, 0xC0000A00},  // kIOReturnIsoTooOld -> BAD_START_FRAME
    {0xE00002EF, 0xC0000A00},  // kIOReturnIsoTooNew -> BAD_START_FRAME
    {0xE000400E, 0xC0000A00},  // kIOUSBNotSent1Err -> BAD_START_FRAME
    {0xE000400F, 0xC0000A00},  // kIOUSBNotSent2Err -> BAD_START_FRAME
    {0xE0004001, 0xC0000001},  // kIOUSBCRCErr -> CRC
    {0xE0004002, 0xC0000002},  // kIOUSBBitstufErr -> BTSTUFF
    {0xE0004003, 0xC0000003},  // kIOUSBDataToggleErr -> DATA_TOGGLE_MISMATCH
    {0xE0004007, 0xC0000007},  // kIOUSBWrongPIDErr -> UNEXPECTED_PID
    {0xE0004006, 0xC0000006},  // kIOUSBPIDCheckErr -> PID_CHECK_FAILURE
    {0xE000400C, 0xC000000C},  // kIOUSBBufferOverrunErr -> BUFFER_OVERRUN
    {0xE000400D, 0xC000000D},  // kIOUSBBufferUnderrunErr -> BUFFER_UNDERRUN
    {0xE00002E8, 0xC0000008},  // kIOReturnOverrun -> DATA_OVERRUN
    {0xE00002E7, 0xC0000009},  // kIOReturnUnderrun -> DATA_UNDERRUN
    {0xE00002E9, 0x80000800},  // kIOReturnDeviceError -> INTERNAL_HC_ERROR
    {0xE000400A, 0xC000000A},  // kIOUSBReserved1Err -> RESERVED1
    {0xE000400B, 0xC000000B},  // kIOUSBReserved2Err -> RESERVED2
};

// USBD status -> IOReturn.
constexpr Pair kUsbdToIoReturn[] = {
    {0x80000300, 0xE00002C2},  // INVALID_PARAMETER
    {0xC0000E00, 0xE00002C7},  // NOT_SUPPORTED
    {0x80000400, 0xE00002D5},  // ERROR_BUSY
    {0xC0006000, 0xE0004051},  // TIMEOUT
    {0x80000700, 0xE00002EC},  // NO_BANDWIDTH
    {0xC0000005, 0xE00002ED},  // DEV_NOT_RESPONDING
    {0xC0000011, 0xE00002ED},  // XACT_ERROR
    {0xC0003000, 0xE00002DB},  // BUFFER_TOO_SMALL
    {0xC0007000, 0xE00002C0},  // DEVICE_GONE
    {0xC0001000, 0xE00002BE},  // INSUFFICIENT_RESOURCES
    {0x40000000, 0xE00002D5},  // pending (never asked: non-negative maps to 0 first)
    {0xC0004000, 0xE000404E},  // INTERFACE_NOT_FOUND
    {0x80000600, 0xE0004061},  // INVALID_PIPE_HANDLE
    {0xC0100009, 0xE0004057},  // BAD_ENDPOINT_ADDRESS
    {0xC0000F00, 0xE0004056},  // INVALID_CONFIGURATION_DESCRIPTOR
    {0xC0010000, 0xE00002EB},  // CANCELED
    {0xC0000004, 0xE000404F},  // STALL_PID
    {0xC0000030, 0xE000404F},  // ENDPOINT_HALTED
    {0xC0000A00, 0xE00002EE},  // BAD_START_FRAME
    {0x80000900, 0xE00002E7},  // ERROR_SHORT_TRANSFER
    {0xC0000B00, 0xE00002BC},  // ISOCH_REQUEST_FAILED
    {0xC0050000, 0xE00002EE},  // ISO_NOT_ACCESSED_LATE
    {0xC0000001, 0xE0004001},  // CRC
    {0xC0000002, 0xE0004002},  // BTSTUFF
    {0xC0000003, 0xE0004003},  // DATA_TOGGLE_MISMATCH
    {0xC0000007, 0xE0004007},  // UNEXPECTED_PID
    {0xC0000006, 0xE0004006},  // PID_CHECK_FAILURE
    {0xC000000C, 0xE000400C},  // BUFFER_OVERRUN
    {0xC000000D, 0xE000400D},  // BUFFER_UNDERRUN
    {0xC0000012, 0xE00002E8},  // BABBLE_DETECTED
    {0xC0000008, 0xE00002E8},  // DATA_OVERRUN
    {0xC0000009, 0xE00002E7},  // DATA_UNDERRUN
    {0xC0009000, 0xE00002E9},  // HUB_INTERNAL_ERROR
    {0x80000800, 0xE00002E9},  // INTERNAL_HC_ERROR
    {0xC000000A, 0xE000400A},  // RESERVED1
    {0xC000000B, 0xE000400B},  // RESERVED2
};

// Holds one map per direction because the two are not inverses. For example, 0xE00002EF maps to
// 0xC0000A00, and that maps back to 0xE00002EE, so a round trip can change the code.
struct Maps {
  std::unordered_map<uint32_t, uint32_t> ioReturnToUsbd;
  std::unordered_map<uint32_t, uint32_t> usbdToIoReturn;

  Maps() {
    // emplace keeps the first pair of a repeated key.
    for (const Pair& p : kIoReturnToUsbd) ioReturnToUsbd.emplace(p.first, p.second);
    // The reverse map is filled from its own array, not by swapping the forward pairs. Two
    // IOReturn codes lead to 0xC0010000, so swapping would let row order pick the answer, and
    // statuses such as 0xC0000011 have no forward row at all.
    for (const Pair& p : kUsbdToIoReturn) usbdToIoReturn.emplace(p.first, p.second);
  }
};

// Built once, at the first use of either map; read-only afterwards.
const Maps& maps() {
  // Initialization of a function-local static runs once even if several threads arrive together;
  // the others wait for it to finish. Later lookups go through a const reference and change
  // nothing, so they take no lock.
  static const Maps instance;
  return instance;
}

// Pairs a code with a string literal. The literal lives as long as the program, so callers may
// keep the returned pointer and must not free it.
struct Name {
  uint32_t code;
  const char* name;
};

// Independent of the conversion pairs: 0xE000405F has a name here but no pair, while 0xE00002C7
// has a pair but no name. 0xE000404F and 0xE0005000 share one text, so a trace by name alone
// cannot tell them apart.
constexpr Name kIoReturnNames[] = {
    {0xE00002C0, "kIOReturnNoDevice"},         {0xE00002C2, "kIOReturnBadArgument"},
    {0xE00002E7, "kIOReturnUnderrun"},         {0xE00002E8, "kIOReturnOverrun"},
    {0xE00002EB, "kIOReturnAborted"},          {0xE00002ED, "kIOReturnNotResponding"},
    {0xE00002EE, "kIOReturnIsoTooOld"},        {0xE00002EF, "kIOReturnIsoTooNew"},
    {0xE000400C, "kIOUSBBufferOverrunErr"},    {0xE000400D, "kIOUSBBufferUnderrunErr"},
    {0xE000400E, "kIOUSBNotSent1Err"},         {0xE000400F, "kIOUSBNotSent2Err"},
    {0xE000404E, "kIOUSBInterfaceNotFound"},   {0xE000404F, "kIOUSBPipeStalled"},
    {0xE0005000, "kIOUSBPipeStalled"},         {0xE0004050, "kIOUSBTransactionReturned"},
    {0xE0004051, "kIOUSBTransactionTimeout"},  {0xE000405F, "kIOUSBNoAsyncPortErr"},
    {0xE0004061, "kIOUSBUnknownPipeErr"},
};

// Each code here has its top bit set, because usbdStatusName answers non-negative values before it
// searches. The list is wider than the conversion table: 0x80000200 prints a name yet converts to
// the generic kIOReturnError.
constexpr Name kUsbdNames[] = {
    {0x80000200, "INVALID_URB_FUNCTION"},
    {0x80000300, "INVALID_PARAMETER"},
    {0x80000400, "ERROR_BUSY"},
    {0x80000600, "INVALID_PIPE_HANDLE"},
    {0x80000700, "NO_BANDWIDTH"},
    {0x80000800, "INTERNAL_HC_ERROR"},
    {0x80000900, "ERROR_SHORT_TRANSFER"},
    {0xC0000001, "CRC"},
    {0xC0000002, "BTSTUFF"},
    {0xC0000003, "DATA_TOGGLE_MISMATCH"},
    {0xC0000004, "STALL_PID"},
    {0xC0000005, "DEV_NOT_RESPONDING"},
    {0xC0000006, "PID_CHECK_FAILURE"},
    {0xC0000007, "UNEXPECTED_PID"},
    {0xC0000008, "DATA_OVERRUN"},
    {0xC0000009, "DATA_UNDERRUN"},
    {0xC000000A, "RESERVED1"},
    {0xC000000B, "RESERVED2"},
    {0xC000000C, "BUFFER_OVERRUN"},
    {0xC000000D, "BUFFER_UNDERRUN"},
    {0xC000000F, "NOT_ACCESSED"},
    {0xC0000010, "FIFO"},
    {0xC0000011, "XACT_ERROR"},
    {0xC0000012, "BABBLE_DETECTED"},
    {0xC0000013, "DATA_BUFFER_ERROR"},
    {0xC0000030, "ENDPOINT_HALTED"},
    {0xC0000A00, "BAD_START_FRAME"},
    {0xC0000B00, "ISOCH_REQUEST_FAILED"},
    {0xC0000C00, "FRAME_CONTROL_OWNED"},
    {0xC0000D00, "FRAME_CONTROL_NOT_OWNED"},
    {0xC0000E00, "NOT_SUPPORTED"},
    {0xC0000F00, "INVALID_CONFIGURATION_DESCRIPTOR"},
    {0xC0001000, "INSUFFICIENT_RESOURCES"},
    {0xC0002000, "SET_CONFIG_FAILED"},
    {0xC0003000, "BUFFER_TOO_SMALL"},
    {0xC0004000, "INTERFACE_NOT_FOUND"},
    {0xC0005000, "INVALID_PIPE_FLAGS"},
    {0xC0006000, "TIMEOUT"},
    {0xC0007000, "DEVICE_GONE"},
    {0xC0008000, "STATUS_NOT_MAPPED"},
    {0xC0009000, "HUB_INTERNAL_ERROR"},
    {0xC0010000, "CANCELED"},
    {0xC0020000, "ISO_NOT_ACCESSED_BY_HW"},
    {0xC0030000, "ISO_TD_ERROR"},
    {0xC0040000, "ISO_NA_LATE_USBPORT"},
    {0xC0050000, "ISO_NOT_ACCESSED_LATE"},
    {0xC0100000, "BAD_DESCRIPTOR"},
    {0xC0100001, "BAD_DESCRIPTOR_BLEN"},
    {0xC0100002, "BAD_DESCRIPTOR_TYPE"},
    {0xC0100003, "BAD_INTERFACE_DESCRIPTOR"},
    {0xC0100004, "BAD_ENDPOINT_DESCRIPTOR"},
    {0xC0100005, "BAD_INTERFACE_ASSOC_DESCRIPTOR"},
    {0xC0100006, "BAD_CONFIG_DESC_LENGTH"},
    {0xC0100007, "BAD_NUMBER_OF_INTERFACES"},
    {0xC0100008, "BAD_NUMBER_OF_ENDPOINTS"},
    {0xC0100009, "BAD_ENDPOINT_ADDRESS"},
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count to maintain. The first matching entry wins, and the missing pointer is handed back
// unchanged when nothing matches.
template <size_t N>
const char* findName(const Name (&table)[N], uint32_t code, const char* missing) {
  for (const Name& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return missing;
}

}  // namespace

int ioReturnToUsbdStatus(int ioReturn) {
  // Zero is not a key in the map, so without this test success would fall through to
  // INVALID_PARAMETER. Other positive values get no such exemption: 1 is reported as an error.
  if (ioReturn == 0) return 0;
  const auto& table = maps().ioReturnToUsbd;
  auto it = table.find(static_cast<uint32_t>(ioReturn));
  // The cast to int keeps the bit pattern, so an error such as 0xC0007000 comes back negative and
  // passes the sign test used by the functions that take a USBD status.
  return static_cast<int>(it != table.end() ? it->second : wdk::USBD_STATUS_INVALID_PARAMETER);
}

int usbdStatusToIoReturn(int usbdStatus) {
  // The sign bit separates errors from the rest, so this covers 0 through 0x7FFFFFFF. A pending
  // status, 0x40000000, is therefore reported as 0, the same as success.
  if (usbdStatus >= 0) return 0;
  const auto& table = maps().usbdToIoReturn;
  auto it = table.find(static_cast<uint32_t>(usbdStatus));
  // Distinct statuses can merge here: 0xC0000005 and 0xC0000011 both become 0xE00002ED, and
  // converting that back gives 0xC0000005.
  return it != table.end() ? static_cast<int>(it->second) : kIOReturnError;
}

// Matches exact values instead of testing the sign. Pending, 0x40000000, thus ends in the default
// branch as STATUS_UNSUCCESSFUL, although usbdStatusToIoReturn turns the same value into 0.
uint32_t usbdStatusToNtStatus(uint32_t usbdStatus) {
  switch (usbdStatus) {
    case wdk::USBD_STATUS_SUCCESS:
      return wdk::STATUS_SUCCESS;
    case wdk::USBD_STATUS_NOT_SUPPORTED:
      return wdk::STATUS_NOT_SUPPORTED;
    case wdk::USBD_STATUS_DEVICE_GONE:
      return wdk::STATUS_NO_SUCH_DEVICE;
    case wdk::USBD_STATUS_CANCELED:
      return wdk::STATUS_CANCELLED;
    default:
      return wdk::STATUS_UNSUCCESSFUL;
  }
}

// Zero is not in the list, so success prints as "kIOReturn?" here, unlike in usbdStatusName.
const char* ioReturnName(int ioReturn) {
  return findName(kIoReturnNames, static_cast<uint32_t>(ioReturn), "kIOReturn?");
}

const char* usbdStatusName(int usbdStatus) {
  // Must come before the search: the table has no non-negative codes, so success would otherwise
  // print as "<unknown>".
  if (usbdStatus >= 0) return "Success";
  return findName(kUsbdNames, static_cast<uint32_t>(usbdStatus), "<unknown>");
}

const char* ntStatusName(uint32_t ntStatus) { return wdk::NtStatusName(ntStatus); }

const char* get_speed_str(int speed) {
  static constexpr const char* kNames[] = {"unknown", "low", "full", "high", "wireless", "super"};
  // The limit 5 is tied to the six entries of kNames; adding a name means raising it too. The test
  // on negative values is needed because the parameter is signed and is used directly as an index.
  if (speed < 0 || speed > 5) return "bad get_speed_str() argument";
  return kNames[speed];
}

// A plain cast would be wrong, because the Windows encoding starts with low at 0 while 0 on this
// side means unknown.
usb_device_speed speedFromWindows(uint32_t windowsSpeed) {
  switch (windowsSpeed) {
    case 0:
      return USB_SPEED_LOW;
    case 1:
      return USB_SPEED_FULL;
    case 2:
      return USB_SPEED_HIGH;
    case 3:
      return USB_SPEED_SUPER;
    default:
      return USB_SPEED_UNKNOWN;
  }
}

// Not an exact inverse of speedFromWindows: wireless becomes 2, which reads back as high, and
// super-plus becomes 3, which reads back as super.
uint32_t speedToWindows(int speed) {
  switch (speed) {
    case USB_SPEED_FULL:
      return 1;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS:
      return 2;
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS:
      return 3;
    // Low and unknown both end here. The Windows encoding has no value for unknown, so a caller
    // that must distinguish the two has to check before converting.
    default:
      return 0;
  }
}

usb_device_speed speedFromBcdUsb(uint16_t bcdUSB) {
  // The high byte is the major version, so 0x0210 gives 2 and its minor part is ignored. Only
  // major version 1 looks further, where 0x0100 and 0x0110 give different speeds.
  switch (bcdUSB >> 8) {
    case 1:
      return bcdUSB == 0x0100 ? USB_SPEED_LOW : USB_SPEED_FULL;
    case 2:
      return USB_SPEED_HIGH;
    case 3:
      return USB_SPEED_SUPER;
    default:
      return USB_SPEED_UNKNOWN;
  }
}

const char* pipe_request_function_str(int function) {
  switch (function) {
    case wdk::URB_FUNCTION_ABORT_PIPE:
      return "ABORT_PIPE";
    case wdk::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case wdk::URB_FUNCTION_SYNC_RESET_PIPE:
      return "SYNC_RESET_PIPE";
    case wdk::URB_FUNCTION_SYNC_CLEAR_STALL:
      return "SYNC_CLEAR_STALL";
    // An unlisted function yields a readable text, never null, so the result can go straight into
    // a format string.
    default:
      return "pipe_request_function_str: invalid function";
  }
}

// Each word brings its own trailing space, so the closing bracket follows directly and no flags at
// all gives "[ ]". Bits other than the four tested leave no trace in the text.
std::string transferFlagsText(uint32_t transferFlags, bool withDirection) {
  std::string text = "[ ";
  // Direction is a single bit, so a clear bit prints as OUT; for instance 0x04 gives "[ OUT
  // ISO_ASAP ]".
  if (withDirection) text += (transferFlags & wdk::USBD_TRANSFER_DIRECTION_IN) ? "IN " : "OUT ";
  if (transferFlags & wdk::USBD_DEFAULT_PIPE_TRANSFER) text += "DEF_PIPE ";
  if (transferFlags & wdk::USBD_START_ISO_TRANSFER_ASAP) text += "ISO_ASAP ";
  if (transferFlags & wdk::USBD_SHORT_TRANSFER_OK) text += "SHORT_OK ";
  text += "]";
  return text;
}

// The parameter is really a pointer and the 8 is not enforced; the caller must supply eight
// readable bytes. The 16-bit fields are little-endian, so bytes 0x34 0x12 at offset 2 print as
// wValue 0x1234.
std::string setupPacketText(const uint8_t setup[8]) {
  char text[128];
  // The longest result, with all fields at their maximum, is 79 characters, well inside the
  // buffer. The '#' flag adds no 0x to zero, so a zero field prints as plain 0. Bracing each value
  // as unsigned gives the variadic call the argument type its format expects.
  std::snprintf(text, sizeof text, "{bRequestType %#x, bRequest %#x, wValue %#x, wIndex %#x, wLength %u}",
                unsigned{setup[0]}, unsigned{setup[1]}, unsigned{le::load16(setup + 2)},
                unsigned{le::load16(setup + 4)}, unsigned{le::load16(setup + 6)});
  // Builds the std::string from the local buffer before that buffer goes out of scope.
  return text;
}

}  // namespace nuvo
