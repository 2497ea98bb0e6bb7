// How the proxy adapters behave: which of the platform's two proxy families
// they stand in for, and the platform codes they report. The families differ
// where the device layer's callers can tell them apart: isochronous frame
// records (8-byte records with each frame's data at its requested offset,
// or 24-byte records with the data packed frame after frame), the stalled
// pipe code, interface numbering, Reset, the micro-frame number, and what a
// STALL of SET_INTERFACE means.
#pragma once

#include <chrono>
#include <cstdint>

#include "testbed/usbsim/Types.h"
#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace usbsim {

using nexalis::USB::IOReturn;

enum class ProxyForm {
  kIOKit,      // the IOKit device and interface plug-ins
  kIOUSBHost,  // the IOUSBHost framework
};

struct ProxyOptions {
  ProxyForm form = ProxyForm::kIOUSBHost;
  // A control request still pending after this ends with a transaction
  // time-out (the platform's default control completion time-out).
  std::chrono::milliseconds controlTimeout{5000};
};

// IOReturn codes the adapters report.
namespace io {
constexpr IOReturn kSuccess = 0;
constexpr IOReturn kError = static_cast<IOReturn>(0xE00002BC);
constexpr IOReturn kNoResources = static_cast<IOReturn>(0xE00002BE);
constexpr IOReturn kNoDevice = static_cast<IOReturn>(0xE00002C0);
constexpr IOReturn kBadArgument = static_cast<IOReturn>(0xE00002C2);
constexpr IOReturn kExclusiveAccess = static_cast<IOReturn>(0xE00002C5);
constexpr IOReturn kUnsupported = static_cast<IOReturn>(0xE00002C7);
constexpr IOReturn kNotOpen = static_cast<IOReturn>(0xE00002CD);
constexpr IOReturn kUnderrun = static_cast<IOReturn>(0xE00002E7);
constexpr IOReturn kOverrun = static_cast<IOReturn>(0xE00002E8);
constexpr IOReturn kAborted = static_cast<IOReturn>(0xE00002EB);
constexpr IOReturn kNotResponding = static_cast<IOReturn>(0xE00002ED);
constexpr IOReturn kIsoTooOld = static_cast<IOReturn>(0xE00002EE);
constexpr IOReturn kIsoTooNew = static_cast<IOReturn>(0xE00002EF);
constexpr IOReturn kNotFound = static_cast<IOReturn>(0xE00002F0);
constexpr IOReturn kUsbNotSent1 = static_cast<IOReturn>(0xE000400E);
constexpr IOReturn kUsbNotSent2 = static_cast<IOReturn>(0xE000400F);
constexpr IOReturn kUsbInterfaceNotFound = static_cast<IOReturn>(0xE000404E);
constexpr IOReturn kUsbPipeStalled = static_cast<IOReturn>(0xE000404F);        // IOKit family
constexpr IOReturn kUsbTransactionTimeout = static_cast<IOReturn>(0xE0004051);
constexpr IOReturn kUsbEndpointNotFound = static_cast<IOReturn>(0xE0004057);
constexpr IOReturn kUsbUnknownPipe = static_cast<IOReturn>(0xE0004061);
constexpr IOReturn kUsbHostPipeStalled = static_cast<IOReturn>(0xE0005000);    // IOUSBHost family
}  // namespace io

// The code a proxy of that family reports for a simulated outcome.
nexalis::USB::IOReturn ToIOReturn(Status status, ProxyForm form);

}  // namespace usbsim
