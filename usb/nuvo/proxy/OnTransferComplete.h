// Completion types of the USB device layer's proxies. Every proxy operation
// returns an IOReturn: 0 for success, kIOReturnNoDevice (0xE00002C0) when the
// device or interface is not open; the proxy logs its own failures.
#pragma once

#include <cstdint>
#include <functional>

namespace nexalis::USB {

using IOReturn = int;

// A control, bulk or interrupt transfer ended: (bytes transferred, IOReturn
// status). Runs on the device layer's completion thread.
using OnTransferComplete = std::function<void(uint32_t bytes, IOReturn status)>;

// An isochronous transfer ended: (frame records, frame count, IOReturn status,
// record form). With form false the records are 8 bytes each (u32 status,
// u16 requested count, u16 actual count; the IOKit form); with form true 24
// bytes each (u32 status, u32 requested count, u32 completed
// count, u32 reserved, u64 time stamp; the IOUSBHost form).
using OnIsochTransferComplete =
    std::function<void(const void* frames, uint32_t frameCount, IOReturn status, bool hostForm)>;

}  // namespace nexalis::USB
