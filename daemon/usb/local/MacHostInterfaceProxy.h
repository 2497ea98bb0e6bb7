// nexalis::USB::MacHostInterfaceProxy: one interface of a local USB device
// captured through the IOUSBHost framework. The interface is claimed as an
// IOUSBHostInterface with one IOUSBHostPipe per endpoint of its current
// setting (pipe index = position in the setting); bulk, interrupt and
// isochronous transfers, aborts and stall clearing run on those pipes. The
// IOKit interface plug-in is also opened, without claiming the interface,
// for the interface number and the current alternate setting.
//
// The pipe-properties table has one slot per pipe index, empty where the
// properties could not be read, so a lookup by index never lands on the
// record of another pipe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/usb/local/HostWrappers.h"
#include "daemon/usb/local/MacInterfaceProxy.h"

namespace nexalis::USB {

// An isochronous transfer of the IOUSBHost form, owned by the proxy from
// submission until its completion has run.
struct IOUSBHostIsochTransfer {
  uint32_t direction = IsochTransfer::kIn;  // 0 read, 1 write
  uint8_t pipe = 0;                         // pipe index
  uint32_t frameCount = 0;
  std::vector<nxplatform::usbdev::HostIsochFrame> frames;  // 24-byte records
  void* buffer = nullptr;
  uint32_t bufferLength = 0;
  OnIsochComplete completion;
};

class MacHostInterfaceProxy : public MacInterfaceProxy {
 public:
  MacHostInterfaceProxy(nxplatform::usbdev::Entry service, uint8_t deviceSpeed);
  ~MacHostInterfaceProxy() override;

  bool Initialize(nxplatform::usbdev::DispatchQueue::Ptr queue) override;
  IOReturn Shutdown() override;
  IOReturn GetPipeInterval(uint8_t pipe, uint8_t& interval) override;
  IOReturn GetInterfaceNumber(uint8_t& number) override;
  IOReturn GetAlternateInterface(uint8_t& setting) override;
  IOReturn SetAlternateInterface(uint8_t setting) override;
  IOReturn WriteAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) override;
  IOReturn ReadAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) override;
  IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                     uint64_t& startFrame, OnIsochComplete completion) override;
  IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                      uint64_t& startFrame, OnIsochComplete completion) override;
  IOReturn AbortPipe(uint8_t pipe) override;
  IOReturn ResetPipe(uint8_t pipe) override;
  IOReturn ClearPipeStall(uint8_t pipe, bool bothEnds) override;
  uint64_t GetBusFrame() override;

 private:
  bool UpdatePipes();
  // What the proxy holds, copied under its lock: the interface object, the
  // pipe object at an index (null past the table or where copying failed)
  // and the pipe's properties.
  nuvo::HostInterfacePtr Object() const;
  nuvo::HostPipePtr PipeAt(uint8_t pipe) const;
  size_t PipeCount() const;
  std::optional<PipeRecord> PropertiesAt(uint8_t pipe) const;
  IOReturn Transfer(bool write, uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion);
  IOReturn HostIsoch(bool write, uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                     uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion);
  int RunIsochTransfer(IOUSBHostIsochTransfer* transfer, uint64_t& startFrame);
  static void OnIsochTransferComplete(void* transfer, IOReturn status);

  // Operations run on the server's loop, but its completions may reach the
  // proxy (stall recovery) while the loop closes it.
  mutable std::mutex stateMutex_;
  nuvo::HostInterfacePtr hostInterface_;
  nuvo::HostPipeList hostPipes_;
  std::vector<std::optional<PipeRecord>> properties_;  // one slot per pipe index
};

}  // namespace nexalis::USB
