// The three status vocabularies of the translators and the maps between
// them: IOReturn (macOS, what device proxies report and the virtual host
// controller expects), USBD status (inside a URB) and NTSTATUS (a request
// packet's Status). Also the speed encodings and small trace printers.
// Every function keeps no state after the maps are built; any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "usb/nuvo/usb_device_speed.h"

namespace nuvo {

// IOReturn codes named in the maps and name list.
constexpr int kIOReturnSuccess = 0;
constexpr int kIOReturnError = static_cast<int>(0xE00002BC);
constexpr int kIOReturnNoDevice = static_cast<int>(0xE00002C0);
constexpr int kIOReturnNoResources = static_cast<int>(0xE00002BE);
constexpr int kIOReturnBadArgument = static_cast<int>(0xE00002C2);
constexpr int kIOReturnUnsupported = static_cast<int>(0xE00002C7);
constexpr int kIOReturnNotPermitted = static_cast<int>(0xE00002E2);
constexpr int kIOReturnUnderrun = static_cast<int>(0xE00002E7);
constexpr int kIOReturnOverrun = static_cast<int>(0xE00002E8);
constexpr int kIOReturnAborted = static_cast<int>(0xE00002EB);
constexpr int kIOReturnNotResponding = static_cast<int>(0xE00002ED);
constexpr int kIOReturnIsoTooOld = static_cast<int>(0xE00002EE);
constexpr int kIOReturnIsoTooNew = static_cast<int>(0xE00002EF);
constexpr int kIOReturnNotFound = static_cast<int>(0xE00002F0);
constexpr int kIOUSBNotSent1Err = static_cast<int>(0xE000400E);
constexpr int kIOUSBNotSent2Err = static_cast<int>(0xE000400F);
constexpr int kIOUSBPipeStalled = static_cast<int>(0xE000404F);
constexpr int kIOUSBPipeStalledHost = static_cast<int>(0xE0005000);  // the IOUSBHost family's code

// 0 for 0; the table's USBD status for a listed code; otherwise
// USBD_STATUS_INVALID_PARAMETER (0x80000300).
int ioReturnToUsbdStatus(int ioReturn);
// 0 for any status >= 0; the table's IOReturn for a listed status; otherwise
// kIOReturnError (0xE00002BC).
int usbdStatusToIoReturn(int usbdStatus);
// The packet Status that goes with a URB's USBD status: 0 for 0;
// NOT_SUPPORTED, DEVICE_GONE and CANCELED to STATUS_NOT_SUPPORTED,
// STATUS_NO_SUCH_DEVICE and STATUS_CANCELLED; anything else to
// STATUS_UNSUCCESSFUL.
uint32_t usbdStatusToNtStatus(uint32_t usbdStatus);

// "kIOReturnNoDevice" ...; "kIOReturn?" for a code not in the name list.
const char* ioReturnName(int ioReturn);
// "Success" for any status >= 0; the USBD_STATUS_ name without its prefix for
// a listed negative status; "<unknown>" otherwise.
const char* usbdStatusName(int usbdStatus);
// "STATUS_SUCCESS" ...; "STATUS_UNKNOWN".
const char* ntStatusName(uint32_t ntStatus);

// "unknown", "low", "full", "high", "wireless", "super" for 0 to 5;
// "bad get_speed_str() argument" otherwise.
const char* get_speed_str(int speed);
// Windows USB_DEVICE_SPEED (0 low, 1 full, 2 high, 3 super) to ours; others 0.
usb_device_speed speedFromWindows(uint32_t windowsSpeed);
// Ours to Windows USB_DEVICE_SPEED: full 1; high and wireless 2; super and
// super-plus 3; anything else 0.
uint32_t speedToWindows(int speed);
// From a device descriptor's bcdUSB: 0x0100 low, other 1.x full, 2.x high,
// 3.x super, anything else unknown.
usb_device_speed speedFromBcdUsb(uint16_t bcdUSB);

// "ABORT_PIPE", "SYNC_RESET_PIPE_AND_CLEAR_STALL", "SYNC_RESET_PIPE",
// "SYNC_CLEAR_STALL" for the four pipe-request URB functions.
const char* pipe_request_function_str(int function);
// "[ IN DEF_PIPE ISO_ASAP SHORT_OK ]": the direction only when asked for.
std::string transferFlagsText(uint32_t transferFlags, bool withDirection);
// "{bRequestType 0x80, bRequest 0x6, wValue 0x100, wIndex 0, wLength 18}".
std::string setupPacketText(const uint8_t setup[8]);

}  // namespace nuvo
