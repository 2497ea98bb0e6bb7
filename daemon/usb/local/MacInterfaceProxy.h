// nexalis::USB::MacInterfaceProxy: one interface of a local USB device
// through the IOKit interface plug-in, opened for exclusive use. Its device
// proxy makes one per interface whenever a configuration is selected and
// gives it the device's completion queue and speed.
//
// It keeps a table of the interface's pipes (keyed by the platform's pipe
// reference, 1..endpoints; a pipe whose properties cannot be read is left
// out), runs bulk and interrupt transfers, and places isochronous transfers
// on consecutive bus frames: the first two spans after the current frame,
// each next one where the previous ended, moving on by a span while the
// controller answers "too old" and trying again while it answers "too new".
//
// Operations are called on the server translator's loop (one caller thread
// per interface: the next frame is read and moved without a lock);
// completions run on the device's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/core/Logging.h"
#include "daemon/usb/local/MacBaseProxy.h"
#include "platform/usbdev/PlugIns.h"
#include "usb/nuvo/proxy/InterfaceProxy.h"

namespace nexalis::USB {

class MacInterfaceProxy : public MacBaseProxy, public InterfaceProxy {
 public:
  // What the platform reports of a pipe.
  struct PipeRecord {
    uint8_t direction = 0;  // 1 in, 0 out
    uint8_t number = 0;
    uint8_t transferType = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
  };

  MacInterfaceProxy(nxplatform::usbdev::Entry service, uint8_t deviceSpeed);
  ~MacInterfaceProxy() override;

  virtual bool Initialize(nxplatform::usbdev::DispatchQueue::Ptr queue);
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

  // The current bus frame; 0 when it cannot be read.
  virtual uint64_t GetBusFrame();
  // The frame the next isochronous transfer starts at (0: not chosen yet).
  uint64_t GetNextIsochFrame() const { return nextIsochFrame_; }

 protected:
  // An isochronous transfer in flight: the record, and the frame list the
  // platform fills.
  struct PendingIsoch {
    IsochTransfer transfer;
    std::vector<nxplatform::usbdev::IsocFrame> frames;
  };

  // What both families share, each failure logged on the caller's logger
  // with the pipe as the family numbers it (`pipeLabel`).
  //
  // True when the platform can take `frameCount` frames of `frameLength`
  // bytes: at least one frame and no more than the frame records count
  // (kMaxIsochFrames frames of kMaxIsochFrameBytes), and all of them inside
  // the caller's `length`-byte buffer (the frames lie one after the other
  // in it).
  bool FramesFit(Core::Logging::Logger& logger, bool write, int pipeLabel, uint32_t length, uint32_t frameCount,
                 uint32_t frameLength) const;
  // Places an isochronous transfer of `frameCount` frames at the next
  // frame: the span it covers follows the device speed and, at high speed,
  // the pipe's `interval` (none: the pipe is unknown); `submit(frame)`
  // starts it at a frame and is run again, a span further on after "too
  // old" and at the same frame after "too new". Sets `startFrame` on
  // success and moves the next frame on by the span either way.
  IOReturn PlaceIsochTransfer(Core::Logging::Logger& logger, bool write, int pipeLabel, uint32_t frameCount,
                              std::optional<uint8_t> interval, const std::function<IOReturn(uint64_t frame)>& submit,
                              uint64_t& startFrame);
  // The current alternate setting through the interface plug-in.
  IOReturn ReadAlternateSetting(Core::Logging::Logger& logger, uint8_t& setting);

  bool UpdatePipes();
  IOReturn Isoch(bool write, uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                 uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion);
  IOReturn RunIsochTransfer(PendingIsoch* pending, uint64_t& startFrame);
  static void OnIsochTransferComplete(void* pending, IOReturn result, void* frames);

  std::shared_ptr<nxplatform::usbdev::UsbInterfaceInterface> interface_;
  // The server's completions may reach a proxy (stall recovery) while its
  // loop closes it.
  std::atomic<bool> open_{false};
  const uint8_t speed_;
  uint8_t number_ = 0;
  uint8_t endpoints_ = 0;
  std::map<uint8_t, PipeRecord> pipes_;  // by pipe reference
  uint64_t nextIsochFrame_ = 0;
};

}  // namespace nexalis::USB
