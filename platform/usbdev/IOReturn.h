// Result codes of the platform's I/O interfaces (registry, USB plug-ins,
// IOUSBHost objects, ports, and the user-space kernel): 0 is success, the rest are the platform's own
// numbers, so that callers log and compare the values they would see.
#pragma once

#include <cstdint>

namespace nxplatform::usbdev {

using IOReturn = int;

constexpr IOReturn kIOReturnSuccess = 0;
// The value is above INT_MAX, so the cast brings it into the signed range: 0xE00002BC becomes
// -536870212. The codes beginning with 0xE are therefore negative as IOReturn. Test a result
// against kIOReturnSuccess, and print it as unsigned hex to recognise the number.
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BD);
constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xE00002BE);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0);
constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1);
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CD);
constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5);
constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6);
constexpr IOReturn kIOReturnOffline = static_cast<IOReturn>(0xE00002D7);
constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xE00002D8);
constexpr IOReturn kIOReturnNotAttached = static_cast<IOReturn>(0xE00002D9);
constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xE00002E2);
constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002ED);
constexpr IOReturn kIOReturnUnderrun = static_cast<IOReturn>(0xE00002E7);
constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EB);
constexpr IOReturn kIOReturnIsoTooOld = static_cast<IOReturn>(0xE00002EE);
constexpr IOReturn kIOReturnIsoTooNew = static_cast<IOReturn>(0xE00002EF);
constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0);
// From here to kIOUSBHostPipeStalled the codes are USB-specific and lie in their own ranges,
// 0xE0004000 and 0xE0005000, apart from the general 0xE00002xx ones.
constexpr IOReturn kIOUSBNoAsyncPortErr = static_cast<IOReturn>(0xE000400A);
constexpr IOReturn kIOUSBNotSent1Err = static_cast<IOReturn>(0xE000400E);
constexpr IOReturn kIOUSBConfigNotFound = static_cast<IOReturn>(0xE000404B);
constexpr IOReturn kIOUSBInterfaceNotFound = static_cast<IOReturn>(0xE000404E);
constexpr IOReturn kIOUSBPipeStalled = static_cast<IOReturn>(0xE000404F);
constexpr IOReturn kIOUSBEndpointNotFound = static_cast<IOReturn>(0xE0004057);
constexpr IOReturn kIOUSBUnknownPipeErr = static_cast<IOReturn>(0xE0004061);
// A stall has two codes here, this one and kIOUSBPipeStalled (0xE000404F). They compare unequal,
// so code that handles halts has to test for the one its interface family reports, or for both.
constexpr IOReturn kIOUSBHostPipeStalled = static_cast<IOReturn>(0xE0005000);

// Receive results of a port (the kernel's message codes).
constexpr IOReturn kReceiveTimedOut = 0x10004003;
// The receive codes fit in an int without a cast and are positive, unlike the 0xE ones. A check
// such as "result < 0" would therefore take a failed receive for a success.
constexpr IOReturn kReceiveTooLarge = 0x10004004;
constexpr IOReturn kReceivePortDied = 0x10004009;

}  // namespace nxplatform::usbdev
