/*
 * Seizes one USB interface through the IOKit plug-in, binds its async port to a dispatch queue and
 * runs transfers on its pipes. Callers count pipes from 0 while the plug-in counts from 1, so
 * methods add 1 before they call it or search pipes_. Initialize has to succeed first; after that,
 * a change of setting rebuilds pipes_. Isochronous requests pass through FramesFit, Isoch and
 * RunIsochTransfer to PlaceIsochTransfer, which picks the start frame from nextIsochFrame_, one
 * running counter for the whole proxy. The host-framework subclass reuses that scheduling with its
 * own submit step.
 */
#include "daemon/usb/local/MacInterfaceProxy.h"

#include <thread>

#include "common/core/Logging.h"
#include "daemon/usb/local/MacTools.h"
#include "daemon/usb/local/ProxyTiming.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr uint8_t kSpeedHigh = 2;
constexpr uint8_t kSpeedSuper = 3;
constexpr uint32_t kWriteFrameStatus = 0xFFFFFFFF;  // a write's frames start "not done"

// A stall can come back under either of two codes, so both have to be tested.
bool IsPipeStalled(IOReturn result) {
  return result == usbdev::kIOUSBPipeStalled || result == usbdev::kIOUSBHostPipeStalled;
}

}  // namespace

MacInterfaceProxy::MacInterfaceProxy(usbdev::Entry service, uint8_t deviceSpeed)
    : MacBaseProxy(std::move(service)), speed_(deviceSpeed) {
  NX_LOGGER(0);
  logger.Debug("created");
}

// The qualified call runs this class's own Shutdown; a subclass has to do its teardown in its own
// destructor, which has finished by now.
MacInterfaceProxy::~MacInterfaceProxy() {
  NX_LOGGER(0);
  MacInterfaceProxy::Shutdown();
  interface_.reset();
  pipes_.clear();
  logger.Debug("deleted");
}

// Opens the interface, then creates the async port, reads the number, fills the pipe table and
// finally starts the completions. A failure after the open returns false with open_ still true, so
// Shutdown or the destructor closes the interface.
bool MacInterfaceProxy::Initialize(usbdev::DispatchQueue::Ptr queue) {
  NX_LOGGER(0);
  interface_ = MacTools::CreateInterfaceInterface(service_);
  if (!interface_) {
    logger.Error("MacTools::CreateDriverInterface failed");
    return false;
  }
  const ProxyTiming timing = ProxyTiming::Get();
  IOReturn result = interface_->USBInterfaceOpenSeize();
  // The first open is made before the loop, so the limit counts opens and not repeats: if
  // kOpenAttempts were 3, there would be three opens, with a pause after each refusal.
  for (int attempt = 1; result == usbdev::kIOReturnExclusiveAccess; ++attempt) {
    ProxyTiming::Sleep(timing.openRetryDelay);
    if (attempt == ProxyTiming::kOpenAttempts) break;
    result = interface_->USBInterfaceOpenSeize();
  }
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("USBInterfaceOpenSeize() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  // Set as soon as the open succeeds: UpdatePipes checks it, and Shutdown needs it to know that
  // there is something to close.
  open_ = true;
  usbdev::AsyncPort::Ptr port;
  result = interface_->CreateInterfaceAsyncPort(port);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("CreateInterfaceAsyncPort() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  result = interface_->GetInterfaceNumber(number_);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetInterfaceNumber() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  if (!UpdatePipes()) return false;
  // Comes last, so the pipe table is complete before completions can be delivered. The port is
  // handed over by move and is no longer held here.
  return StartupAsync(std::move(port), std::move(queue));
}

// A repeated call skips the close because open_ is already false, but it runs ShutdownAsync again.
IOReturn MacInterfaceProxy::Shutdown() {
  if (open_ && interface_) interface_->USBInterfaceClose();
  open_ = false;
  ShutdownAsync();
  return usbdev::kIOReturnSuccess;
}

// Count and table are emptied first, so after a failure no pipe of an earlier setting can be
// found.
bool MacInterfaceProxy::UpdatePipes() {
  NX_LOGGER(0);
  endpoints_ = 0;
  pipes_.clear();
  if (!open_ || !interface_) {
    logger.Error("UpdatePipes() failed");
    return false;
  }
  const IOReturn result = interface_->GetNumEndpoints(endpoints_);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetNumEndpoints() failed: 0x%x", static_cast<unsigned>(result));
    return false;
  }
  if (endpoints_ == 0) {
    logger.Debug("Interface #%d has no pipes", number_);
    return true;
  }
  logger.Debug("Interface #%d has %d pipes:", number_, endpoints_);
  // Pipe 0 is the default control pipe, so the interface's own pipes run from 1 to endpoints_
  // inclusive. The counter is an int because an 8-bit one could never pass 255 and end the loop.
  for (int ref = 1; ref <= endpoints_; ++ref) {
    PipeRecord record;
    const IOReturn read = interface_->GetPipeProperties(static_cast<uint8_t>(ref), record.direction, record.number,
                                                        record.transferType, record.maxPacketSize, record.interval);
    if (read != usbdev::kIOReturnSuccess) {
      logger.Error("GetPipeProperties(%d) failed: 0x%x", ref, static_cast<unsigned>(read));
      logger.Error("\t %d: failure", ref);
      // A pipe that cannot be read is missing from the map, and the others keep their keys: if 2
      // of 3 fails, keys 1 and 3 remain and caller index 2 still finds key 3.
      continue;
    }
    logger.Debug("\t %d: direction - %d, number - %d, type - %d, mps - %d, interval - %d", ref, record.direction,
                 record.number, record.transferType, record.maxPacketSize, record.interval);
    pipes_[static_cast<uint8_t>(ref)] = record;
  }
  return true;
}

IOReturn MacInterfaceProxy::GetPipeInterval(uint8_t pipe, uint8_t& interval) {
  // Index 0 looks up key 1. Index 255 wraps to key 0, which is never stored, so it ends as not
  // found.
  auto found = pipes_.find(static_cast<uint8_t>(pipe + 1));
  if (found == pipes_.end()) return usbdev::kIOReturnNotFound;
  interval = found->second.interval;
  return usbdev::kIOReturnSuccess;
}

IOReturn MacInterfaceProxy::GetInterfaceNumber(uint8_t& number) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("GetInterfaceNumber() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = interface_->GetInterfaceNumber(number);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetInterfaceNumber() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacInterfaceProxy::GetAlternateInterface(uint8_t& setting) {
  NX_LOGGER(0);
  return ReadAlternateSetting(logger, setting);
}

// Shared with the host-framework subclass, which also keeps this plug-in interface; the caller
// passes in its own logger.
IOReturn MacInterfaceProxy::ReadAlternateSetting(Core::Logging::Logger& logger, uint8_t& setting) {
  if (!open_ || !interface_) {
    logger.Error("GetAlternateSetting() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = interface_->GetAlternateSetting(setting);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetAlternateSetting() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacInterfaceProxy::SetAlternateInterface(uint8_t setting) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("SetAlternateInterface() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = interface_->SetAlternateInterface(setting);
  if (result == usbdev::kIOReturnSuccess) {
    // The new setting may have other endpoints, so the old table is no longer valid. The result is
    // not passed on because the device has already switched.
    UpdatePipes();
    return usbdev::kIOReturnSuccess;
  }
  if (IsPipeStalled(result)) {
    // A device with a single setting may refuse the request; its pipes stay.
    logger.Info("SetAlternateInterface(%d) returned kIOUSBPipeStalled; ignoring...", setting);
    return usbdev::kIOReturnSuccess;
  }
  logger.Error("SetAlternateInterface(%d) failed: 0x%x", setting, static_cast<unsigned>(result));
  return result;
}

// Success means the transfer was queued. Its outcome arrives later through OnRequestComplete,
// which receives the record as its context.
IOReturn MacInterfaceProxy::WriteAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("WritePipeAsync() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const int ref = pipe + 1;
  const IOReturn result = SubmitWithRecord(std::move(completion), [&](CompletionRecord* record) {
    return interface_->WritePipeAsync(static_cast<uint8_t>(ref), data, length, &MacBaseProxy::OnRequestComplete,
                                      record);
  });
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("WritePipeAsync(%d, %d) failed: 0x%x", ref, static_cast<int>(length), static_cast<unsigned>(result));
  }
  return result;
}

// Mirrors WriteAsync. The bytes arrive after this returns, so data has to stay valid until the
// completion runs.
IOReturn MacInterfaceProxy::ReadAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("ReadPipeAsync() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const int ref = pipe + 1;
  const IOReturn result = SubmitWithRecord(std::move(completion), [&](CompletionRecord* record) {
    return interface_->ReadPipeAsync(static_cast<uint8_t>(ref), data, length, &MacBaseProxy::OnRequestComplete,
                                     record);
  });
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("ReadPipeAsync(%d, %d) failed: 0x%x", ref, static_cast<int>(length), static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacInterfaceProxy::IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                      uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion) {
  return Isoch(false, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

IOReturn MacInterfaceProxy::IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                       uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion) {
  return Isoch(true, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

// Keeps two frame lists of equal length: pending->frames in the form IOKit reads and writes, and
// transfer.frames in the form the completion receives. OnIsochTransferComplete copies the results
// from the first to the second.
IOReturn MacInterfaceProxy::Isoch(bool write, uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                  uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion) {
  NX_LOGGER(0);
  startFrame = 0;
  if (!open_ || !interface_) return usbdev::kIOReturnNoDevice;
  if (!FramesFit(logger, write, pipe + 1, length, frameCount, frameLength)) return usbdev::kIOReturnBadArgument;
  auto* pending = new PendingIsoch();
  IsochTransfer& transfer = pending->transfer;
  transfer.direction = write ? IsochTransfer::kOut : IsochTransfer::kIn;
  transfer.pipeRef = static_cast<uint8_t>(pipe + 1);
  transfer.frameCount = frameCount;
  transfer.buffer = buffer;
  transfer.bufferLength = length;
  transfer.completion = std::move(completion);
  // Both lists get their final size before submission, because IOKit keeps a pointer into
  // pending->frames until the transfer completes.
  transfer.frames.resize(frameCount);
  pending->frames.resize(frameCount);
  for (uint32_t i = 0; i < frameCount; ++i) {
    transfer.frames[i].status = write ? kWriteFrameStatus : 0;
    transfer.frames[i].requestedCount = static_cast<uint16_t>(frameLength);  // FramesFit: at most 16 bits
    pending->frames[i].frStatus = static_cast<IOReturn>(transfer.frames[i].status);
    pending->frames[i].frReqCount = static_cast<uint16_t>(frameLength);
  }
  const IOReturn result = RunIsochTransfer(pending, startFrame);
  // After success the callback owns pending and may already have deleted it. After a failure no
  // callback is expected, so it is freed here.
  if (result != usbdev::kIOReturnSuccess) delete pending;
  return result;
}

// Requires at least one frame, keeps count and size within their limits, and compares the total
// with the buffer: 8 frames of 192 bytes fit in 1536, 9 do not. The product is taken in 64 bits,
// since in 32 it could wrap to a small number and pass. pipeLabel is for the log alone.
bool MacInterfaceProxy::FramesFit(Core::Logging::Logger& logger, bool write, int pipeLabel, uint32_t length,
                                  uint32_t frameCount, uint32_t frameLength) const {
  if (frameCount > 0 && frameCount <= kMaxIsochFrames && frameLength <= kMaxIsochFrameBytes &&
      static_cast<uint64_t>(frameCount) * frameLength <= length) {
    return true;
  }
  logger.Error("%s(%d, %llu, %d) failed: 0x%x", write ? "WriteIsochPipeAsync" : "ReadIsochPipeAsync", pipeLabel,
               static_cast<unsigned long long>(nextIsochFrame_), static_cast<int>(frameCount),
               static_cast<unsigned>(usbdev::kIOReturnBadArgument));
  return false;
}

IOReturn MacInterfaceProxy::RunIsochTransfer(PendingIsoch* pending, uint64_t& startFrame) {
  NX_LOGGER(0);
  IsochTransfer& transfer = pending->transfer;
  const auto found = pipes_.find(transfer.pipeRef);
  // A pipe missing from the table gives an empty interval, which PlaceIsochTransfer accepts.
  const std::optional<uint8_t> interval =
      found == pipes_.end() ? std::nullopt : std::optional<uint8_t>(found->second.interval);
  const bool write = transfer.direction == IsochTransfer::kOut;
  // The arguments are copied out of the transfer beforehand because a successful submit may be
  // followed at once by the callback that deletes pending. The submit step may run several times,
  // so it reads pending and changes nothing in it.
  return PlaceIsochTransfer(
      logger, write, transfer.pipeRef, transfer.frameCount, interval,
      [this, pending](uint64_t frame) {
        IsochTransfer& placed = pending->transfer;
        return placed.direction == IsochTransfer::kOut
                   ? interface_->WriteIsochPipeAsync(placed.pipeRef, placed.buffer, frame, placed.frameCount,
                                                     pending->frames.data(),
                                                     &MacInterfaceProxy::OnIsochTransferComplete, pending)
                   : interface_->ReadIsochPipeAsync(placed.pipeRef, placed.buffer, frame, placed.frameCount,
                                                    pending->frames.data(),
                                                    &MacInterfaceProxy::OnIsochTransferComplete, pending);
      },
      startFrame);
}

// Finds a start frame the bus accepts and keeps consecutive transfers back to back. The span is
// the number of 1 ms bus frames a transfer covers; nextIsochFrame_ moves on by it after each call,
// so the next transfer starts where this one ends. submit is called at least once, and again while
// the bus finds the frame too old or too new. startFrame receives the accepted frame, or stays 0
// on failure.
IOReturn MacInterfaceProxy::PlaceIsochTransfer(Core::Logging::Logger& logger, bool write, int pipeLabel,
                                               uint32_t frameCount, std::optional<uint8_t> interval,
                                               const std::function<IOReturn(uint64_t frame)>& submit,
                                               uint64_t& startFrame) {
  startFrame = 0;
  uint64_t span = frameCount;
  if (speed_ == kSpeedSuper) {
    logger.Warning("kUSBDeviceSpeedSuper == m_device_speed");
  } else if (speed_ == kSpeedHigh) {
    if (!interval) {
      logger.Error("Unknown pipe: %d", pipeLabel);
    } else {
      // A high-speed bus has 8 microframes to a frame, and interval n means one packet every
      // 2^(n-1) of them. For 16 packets, interval 1 spans 2 frames, interval 2 spans 4 and
      // interval 3 spans 8; other intervals keep one frame per packet. The division drops the
      // remainder, so 12 packets at interval 1 span 1 frame and 4 packets span 0.
      switch (*interval) {
        case 1: span = frameCount / 8; break;
        case 2: span = frameCount / 4; break;
        case 3: span = frameCount / 2; break;
        default: break;
      }
    }
  }
  // Zero means nothing has been placed yet. The first transfer starts two spans ahead to leave
  // time for queuing: at bus frame 1000 with a span of 8, it is placed at 1016. Later calls go on
  // from the counter without asking the bus.
  if (nextIsochFrame_ == 0) nextIsochFrame_ = GetBusFrame() + 2 * span;

  const char* name = write ? "WriteIsochPipeAsync" : "ReadIsochPipeAsync";
  uint64_t retries = 0;
  uint64_t shifts = 0;
  IOReturn result = submit(nextIsochFrame_);
  // Too old moves the start on; too new keeps it and waits for the bus to come closer. With a span
  // of 8, a start of 1016 refused twice as too old ends at 1032.
  while (result == usbdev::kIOReturnIsoTooOld || result == usbdev::kIOReturnIsoTooNew) {
    ++retries;
    if (result == usbdev::kIOReturnIsoTooOld) {
      // At least a frame on: a transfer shorter than a frame has a span of
      // 0 and would otherwise try the same passed frame for ever.
      nextIsochFrame_ += span > 0 ? span : 1;
      ++shifts;
    }
    // Gives other threads a turn between tries, as the answer changes only when bus time passes or
    // the frame moves.
    std::this_thread::yield();
    result = submit(nextIsochFrame_);
  }
  if (retries > 0) {
    logger.Warning("%s(%d, %llu, %d) was invoked %llu times, and start frame incremented with %llu frames.", name,
                   pipeLabel, static_cast<unsigned long long>(nextIsochFrame_), static_cast<int>(frameCount),
                   static_cast<unsigned long long>(retries), static_cast<unsigned long long>(shifts));
  }
  if (result == usbdev::kIOReturnSuccess) {
    startFrame = nextIsochFrame_;
  } else {
    logger.Error("%s(%d, %llu, %d) failed: 0x%x", name, pipeLabel, static_cast<unsigned long long>(nextIsochFrame_),
                 static_cast<int>(frameCount), static_cast<unsigned>(result));
  }
  // Done after a failure too, so the time slot of a lost transfer stays empty and later ones keep
  // their distance. After a start at 1032 with a span of 8, the next begins at 1040.
  nextIsochFrame_ += span;
  return result;
}

// Copies IOKit's per-frame results into the records the completion receives, then reports and
// frees the transfer. It takes everything from the context and does not touch the proxy.
void MacInterfaceProxy::OnIsochTransferComplete(void* context, IOReturn result, void*) {
  NX_LOGGER(0);
  auto* pending = static_cast<PendingIsoch*>(context);
  if (result == usbdev::kIOUSBNotSent1Err) {
    logger.Info("got 'kIOUSBNotSent1Err'; TODO: m_isoc_nextframe should be incremented a little.");
  }
  IsochTransfer& transfer = pending->transfer;
  for (size_t i = 0; i < transfer.frames.size() && i < pending->frames.size(); ++i) {
    transfer.frames[i].status = static_cast<uint32_t>(pending->frames[i].frStatus);
    transfer.frames[i].requestedCount = pending->frames[i].frReqCount;
    transfer.frames[i].actualCount = pending->frames[i].frActCount;
  }
  // The false marks this class's own frame layout, in contrast to the true of the host-framework
  // form. The frames belong to pending, so the completion must not keep the pointer.
  if (transfer.completion) transfer.completion(transfer.frames.data(), transfer.frameCount, result, false);
  // Has to be last, since transfer is a reference into pending.
  delete pending;
}

// Transfers cut off by the abort still complete through their callbacks, which is where their
// records are freed.
IOReturn MacInterfaceProxy::AbortPipe(uint8_t pipe) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("AbortPipe() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = interface_->AbortPipe(static_cast<uint8_t>(pipe + 1));
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("AbortPipe(0x%x) failed: 0x%x", pipe + 1, static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacInterfaceProxy::ResetPipe(uint8_t pipe) {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("ResetPipe() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = interface_->ResetPipe(static_cast<uint8_t>(pipe + 1));
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("ResetPipe(0x%x) failed: 0x%x", pipe + 1, static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacInterfaceProxy::ClearPipeStall(uint8_t pipe, bool bothEnds) {
  NX_LOGGER(0);
  const char* name = bothEnds ? "ClearPipeStallBothEnds" : "ClearPipeStall";
  if (!open_ || !interface_) {
    logger.Error("%s() failed", name);
    return usbdev::kIOReturnNoDevice;
  }
  const auto ref = static_cast<uint8_t>(pipe + 1);
  // The plain form clears the halt on the host side; the other also sends the clear request to the
  // device. IOKit does both in one call, where the host-framework subclass builds that request
  // itself.
  const IOReturn result = bothEnds ? interface_->ClearPipeStallBothEnds(ref) : interface_->ClearPipeStall(ref);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("%s(0x%x) failed: 0x%x", name, ref, static_cast<unsigned>(result));
  }
  return result;
}

// The time that comes with the frame number is not needed. Failure is answered with 0, as the
// return type has no place for an error code.
uint64_t MacInterfaceProxy::GetBusFrame() {
  NX_LOGGER(0);
  if (!open_ || !interface_) {
    logger.Error("GetBusFrameNumber() failed");
    return 0;
  }
  uint64_t frame = 0;
  uint64_t time = 0;
  const IOReturn result = interface_->GetBusFrameNumber(frame, time);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetBusFrameNumber() failed: 0x%x", static_cast<unsigned>(result));
    return 0;
  }
  return frame;
}

}  // namespace nexalis::USB
