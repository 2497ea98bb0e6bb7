/*
 * Translates the outcome of a simulated transfer into the platform return code that a proxy of the
 * given family reports.
 */
#include "testbed/usbsim/proxy/ProxyOptions.h"

namespace usbsim {

nexalis::USB::IOReturn ToIOReturn(Status status, ProxyForm form) {
  switch (status) {
    case Status::kSuccess: return io::kSuccess;
    // The one case that reads form: a stall gives 0xE000404F for kIOKit and 0xE0005000 for
    // kIOUSBHost.
    case Status::kStall: return form == ProxyForm::kIOKit ? io::kUsbPipeStalled : io::kUsbHostPipeStalled;
    case Status::kAborted: return io::kAborted;
    case Status::kNoDevice: return io::kNoDevice;
    case Status::kNotResponding: return io::kNotResponding;
    case Status::kTimeout: return io::kUsbTransactionTimeout;
    case Status::kOverrun: return io::kOverrun;
    case Status::kUnderrun: return io::kUnderrun;
    case Status::kIsoTooOld: return io::kIsoTooOld;
    case Status::kIsoTooNew: return io::kIsoTooNew;
    case Status::kNotSent: return io::kUsbNotSent1;
    case Status::kNotSent2: return io::kUsbNotSent2;
    case Status::kBadArgument: return io::kBadArgument;
    case Status::kError: return io::kError;
  }
  // Reached only by a value outside the listed cases.
  return io::kError;
}

}  // namespace usbsim
