// usbsim::InterfaceProxyAdapter: nexalis::USB::InterfaceProxy over one
// interface of a simulated device, as the device layer's interface proxies
// behave: pipes are the endpoints of the current alternate setting in
// descriptor order (a pipe argument is that 0-based index), completions run
// on the device's completion thread, and isochronous transfers are placed on
// consecutive bus frames with the platform's too-old and too-new retries.
// Made by DeviceProxyAdapter when a configuration is selected.
#pragma once

#include <mutex>
#include <vector>

#include "testbed/usbsim/Device.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/InterfaceProxy.h"

namespace usbsim {

class InterfaceProxyAdapter : public nexalis::USB::InterfaceProxy {
 public:
  using IOReturn = nexalis::USB::IOReturn;

  InterfaceProxyAdapter(Link link, uint8_t interfaceNumber, ProxyOptions options);
  ~InterfaceProxyAdapter() override;

  // Claims the interface and reads its pipes; false when the interface is
  // not in the device's current configuration.
  bool Initialize();
  bool IsOpen() const;
  size_t GetPipeCount() const;
  // The bus frame the next isochronous transfer will start at (0: not chosen yet).
  uint64_t GetNextIsochFrame() const;

  IOReturn GetInterfaceNumber(uint8_t& number) override;
  IOReturn GetAlternateInterface(uint8_t& alternate) override;
  IOReturn SetAlternateInterface(uint8_t alternate) override;
  // bInterval of the pipe; kIOReturnNotFound (0xE00002F0) past the pipes.
  IOReturn GetPipeInterval(uint8_t pipe, uint8_t& interval) override;
  IOReturn WriteAsync(uint8_t pipe, char* buffer, uint32_t length,
                      nexalis::USB::OnTransferComplete completion) override;
  IOReturn ReadAsync(uint8_t pipe, char* buffer, uint32_t length,
                     nexalis::USB::OnTransferComplete completion) override;
  IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                     uint64_t& startFrame, nexalis::USB::OnIsochComplete completion) override;
  IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                      uint64_t& startFrame, nexalis::USB::OnIsochComplete completion) override;
  IOReturn AbortPipe(uint8_t pipe) override;
  IOReturn ResetPipe(uint8_t pipe) override;
  IOReturn ClearPipeStall(uint8_t pipe, bool bothEnds) override;
  // Aborts the interface's pending transfers and closes it: every
  // operation then answers kIOReturnNoDevice.
  IOReturn Shutdown() override;

 private:
  bool UpdatePipes();
  // The platform's pipe number in log lines: reference (index + 1) for the
  // IOKit family, the index for the IOUSBHost family.
  int PipeLogNumber(uint8_t pipe) const;
  IOReturn PipeMissing() const;
  IOReturn Transfer(bool read, uint8_t pipe, void* buffer, uint32_t length,
                    nexalis::USB::OnTransferComplete completion);
  IOReturn Isoch(bool read, uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount, uint32_t frameLength,
                 uint64_t& startFrame, nexalis::USB::OnIsochComplete completion);

  const Link link_;
  const uint8_t number_;
  const ProxyOptions options_;
  const Speed speed_;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<EndpointSpec> pipes_;
  uint64_t nextIsochFrame_ = 0;
};

}  // namespace usbsim
