// Names of Windows codes for log lines: the published WDK names of URB
// functions, IRP major and PnP minor functions, USB I/O controls and NTSTATUS
// values. Unknown codes give a fixed placeholder, never null.
#pragma once

#include <cstdint>

namespace nuvo::wdk {

// "URB_FUNCTION_SELECT_CONFIGURATION" ...; "URB_FUNCTION_UNKNOWN" otherwise.
const char* UrbFunctionName(uint32_t function);
// "IRP_MJ_PNP" ... (and "IRP_MJ_PNP_CALLBACK" for 0xFF); "IRP_MJ_UNKNOWN".
const char* IrpMajorName(uint32_t major);
// "IRP_MN_START_DEVICE" ...; "IRP_MN_UNKNOWN" (0x0E and above 0x19).
const char* PnpMinorName(uint32_t minor);
// Internal USB control by function number: functions 0 to 10 by their
// IOCTL_INTERNAL_USB_ names ("IOCTL_INTERNAL_USB_SUBMIT_URB" ...), 264 to 275
// by their USB_ function names ("USB_GET_BUS_INFO" ...);
// "IOCTL_INTERNAL_USB_UNKNOWN" otherwise.
const char* InternalUsbIoctlName(uint32_t function);
// External USB control by function number: "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION"
// ...; "IOCTL_USB_UNKNOWN".
const char* UsbIoctlName(uint32_t function);
// "STATUS_SUCCESS" ...; "STATUS_UNKNOWN".
const char* NtStatusName(uint32_t status);

}  // namespace nuvo::wdk
