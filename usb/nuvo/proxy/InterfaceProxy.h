// nexalis::USB::InterfaceProxy: one interface of a local USB device in its
// current configuration, as the USB device layer opens it. A pipe argument is
// the pipe index: the 0-based position of the endpoint in the interface.
// Implemented by the device layer (an IOKit form and an IOUSBHost form).
#pragma once

#include <cstdint>
#include <memory>

#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class InterfaceProxy {
 public:
  using Ptr = std::shared_ptr<InterfaceProxy>;

  virtual ~InterfaceProxy() = default;

  virtual IOReturn GetAlternateInterface(uint8_t& alternate) = 0;
  // Re-reads the interface's pipes. kIOUSBPipeStalled (0xE000404F or
  // 0xE0005000) while setting is logged and counts as success.
  virtual IOReturn SetAlternateInterface(uint8_t alternate) = 0;
  // A bulk or interrupt transfer; 0 means the completion follows later.
  virtual IOReturn ReadAsync(uint8_t pipe, void* buffer, uint32_t length, OnTransferComplete completion) = 0;
  virtual IOReturn WriteAsync(uint8_t pipe, void* buffer, uint32_t length, OnTransferComplete completion) = 0;
  // frameCount frames of frameLength bytes each. The first transfer of the
  // interface starts two spans after the current bus frame, each later one
  // where the previous ended; startFrame receives the frame used.
  virtual IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint16_t frameCount, uint16_t frameLength,
                             uint64_t& startFrame, OnIsochTransferComplete completion) = 0;
  virtual IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint16_t frameCount, uint16_t frameLength,
                              uint64_t& startFrame, OnIsochTransferComplete completion) = 0;
  // Completions of the pipe's pending transfers report kIOReturnAborted.
  virtual IOReturn AbortPipe(uint8_t pipe) = 0;
  virtual IOReturn ResetPipe(uint8_t pipe) = 0;
  // Clears the stall on the host side, or on the device too when bothEnds.
  virtual IOReturn ClearPipeStall(uint8_t pipe, bool bothEnds) = 0;
};

}  // namespace nexalis::USB
