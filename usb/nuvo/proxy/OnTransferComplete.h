// Completion types and records of the USB device layer's proxies. Every proxy
// operation returns an IOReturn: 0 for success, kIOReturnNoDevice
// (0xE00002C0) when the device or interface is not open; the proxy logs its
// own failures.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace nexalis::USB {

using IOReturn = int;

// A control, bulk or interrupt transfer ended: (bytes transferred, IOReturn
// status). Copied into a record that lives until it has run, on the device
// layer's completion thread, never on the caller's.
using OnTransferComplete = std::function<void(uint32_t bytes, IOReturn status)>;

// An isochronous transfer ended: (frame records, frame count, IOReturn status,
// host layout). Host layout false: 8-byte records (the IOKit form)
//   0 u32 status, 4 u16 requested count, 6 u16 actual count
// Host layout true: 24-byte records (the IOUSBHost form)
//   0 u32 status, 4 u32 requested count, 8 u32 completed count,
//   12 u32 reserved, 16 u64 time stamp
// The records are valid only during the call.
using OnIsochComplete =
    std::function<void(const void* frames, uint32_t frameCount, IOReturn status, bool hostLayout)>;

constexpr uint32_t kIsochFrameRecordBytes = 8;       // host layout false
constexpr uint32_t kIsochHostFrameRecordBytes = 24;  // host layout true

// One 8-byte frame record of the IOKit form.
struct IsochFrame {
  uint32_t status = 0;
  uint16_t requestedCount = 0;
  uint16_t actualCount = 0;
};
static_assert(sizeof(IsochFrame) == kIsochFrameRecordBytes);

// An isochronous transfer a backend has submitted, owned by the interface
// proxy from submission until its completion has run.
struct IsochTransfer {
  enum Direction : uint32_t { kIn = 0, kOut = 1 };  // read, write

  uint32_t direction = kIn;
  uint8_t pipeRef = 0;  // pipe index + 1
  uint32_t frameCount = 0;
  std::vector<IsochFrame> frames;  // frameCount records
  void* buffer = nullptr;
  uint32_t bufferLength = 0;
  OnIsochComplete completion;
};

}  // namespace nexalis::USB
