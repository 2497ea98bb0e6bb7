// nexalis::USB::InterfaceProxy: one interface of a local USB device in its
// current configuration, as the USB device layer opens it. A pipe argument is
// the pipe index: the 0-based position of the endpoint in the interface; the
// backends add 1 to get the platform's pipe reference.
// Implemented by the device layer (an IOKit form and an IOUSBHost form); the
// server translator is its only caller. Every operation returns an IOReturn,
// kIOReturnNoDevice when the interface is not open.
#pragma once

#include <cstdint>
#include <memory>

#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class InterfaceProxy {
 public:
  using Ptr = std::shared_ptr<InterfaceProxy>;

  virtual ~InterfaceProxy() = default;

  // Operations in the order of their virtual slots.
  virtual IOReturn GetInterfaceNumber(uint8_t& number) = 0;
  virtual IOReturn GetAlternateInterface(uint8_t& alternate) = 0;
  // Re-reads the interface's pipes. kIOUSBPipeStalled (0xE000404F or
  // 0xE0005000) while setting is logged and counts as success in the IOKit
  // form.
  virtual IOReturn SetAlternateInterface(uint8_t alternate) = 0;
  // The endpoint's bInterval; kIOReturnNotFound (0xE00002F0) past the pipes.
  virtual IOReturn GetPipeInterval(uint8_t pipe, uint8_t& interval) = 0;
  // A bulk or interrupt transfer; 0 means the completion runs exactly once
  // later, anything else that it never runs. `data` stays the caller's and
  // must live until the completion.
  virtual IOReturn WriteAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) = 0;
  virtual IOReturn ReadAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) = 0;
  // frameCount frames of frameLength bytes each. The first transfer of the
  // interface starts two spans after the current bus frame, each later one
  // where the previous ended; startFrame receives the frame used. The frame
  // records count in 16 bits: a transfer of no frames, of more than
  // kMaxIsochFrames or with frames longer than kMaxIsochFrameBytes is
  // refused with kIOReturnBadArgument (0xE00002C2) and never reaches the
  // platform.
  static constexpr uint32_t kMaxIsochFrames = 0xFFFF;
  static constexpr uint32_t kMaxIsochFrameBytes = 0xFFFF;  // bytes
  virtual IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                             uint64_t& startFrame, OnIsochComplete completion) = 0;
  virtual IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                              uint64_t& startFrame, OnIsochComplete completion) = 0;
  // Completions of the pipe's pending transfers report kIOReturnAborted.
  virtual IOReturn AbortPipe(uint8_t pipe) = 0;
  virtual IOReturn ResetPipe(uint8_t pipe) = 0;
  // Clears the stall on the host side, or on the device too when bothEnds.
  virtual IOReturn ClearPipeStall(uint8_t pipe, bool bothEnds) = 0;
  // Closes the interface and stops its completion delivery; every operation
  // then answers kIOReturnNoDevice.
  virtual IOReturn Shutdown() = 0;
};

}  // namespace nexalis::USB
