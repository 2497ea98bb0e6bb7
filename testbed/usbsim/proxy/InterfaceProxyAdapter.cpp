/*
 * Maps 0-based pipe indexes to endpoint addresses and carries reads, writes, isochronous streams
 * and stall handling over a link to the simulated device. Before Initialize the proxy counts as
 * closed; Initialize fills the pipe list, SetAlternateInterface refills it and Shutdown empties
 * it. One mutex guards the open flag, the pipe list and the isochronous frame cursor. Bulk,
 * interrupt, abort and reset calls copy what they need under that mutex and call the link without
 * it, while an isochronous submission keeps it held. Link statuses become platform codes through
 * ToIOReturn, according to the proxy form.
 */
#include "testbed/usbsim/proxy/InterfaceProxyAdapter.h"

#include <cstring>
#include <thread>

#include "common/core/Logging.h"
#include "common/core/PathCounters.h"

namespace usbsim {

namespace {

constexpr size_t kIOKitFrameRecordBytes = 8;     // u32 status, u16 requested, u16 actual
constexpr size_t kHostFrameRecordBytes = 24;     // u32 status, u32 requested, u32 completed, u32 reserved, u64 time

// These helpers write in host byte order, through memcpy because a position in a byte buffer need
// not be aligned for the wider type.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

// The speed is read once here and later decides how many bus frames an isochronous transfer spans;
// a link without a device counts as full speed.
InterfaceProxyAdapter::InterfaceProxyAdapter(Link link, uint8_t interfaceNumber, ProxyOptions options)
    : link_(std::move(link)),
      number_(interfaceNumber),
      options_(options),
      speed_(link_.GetDevice() ? link_.GetDevice()->GetSpeed() : Speed::kFull) {}

// The qualified name makes it plain that no override of a derived class runs here. After an
// explicit Shutdown this call finds the proxy closed and does nothing.
InterfaceProxyAdapter::~InterfaceProxyAdapter() { InterfaceProxyAdapter::Shutdown(); }

bool InterfaceProxyAdapter::Initialize() {
  NX_LOGGER(0);
  if (!link_.IsValid() || !link_.GetDevice()->GetAlternateSetting(number_)) {
    logger.Error("!!! failed to claim interface (0x%08x)", static_cast<unsigned>(io::kUsbInterfaceNotFound));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // The flag has to be set first, since UpdatePipes refuses a closed proxy, and the lock has to be
  // released first, since UpdatePipes takes the same non-recursive mutex.
  return UpdatePipes();
}

// Closing and emptying the pipe list happen in one locked step, so a later lookup sees a closed
// proxy. The aborts work on the swapped-out list with the mutex free, so a completion that calls
// back into this proxy can take it. A second call returns success without aborting again.
IOReturn InterfaceProxyAdapter::Shutdown() {
  std::vector<EndpointSpec> pipes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return io::kSuccess;
    open_ = false;
    pipes.swap(pipes_);
  }
  for (const EndpointSpec& pipe : pipes) link_.Abort(pipe.address);
  return io::kSuccess;
}

bool InterfaceProxyAdapter::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

// Rereads the endpoints of the current alternate setting; callers must not hold the mutex. The
// list is cleared before the checks, so a failure leaves no stale pipes behind. An interface
// without endpoints is valid and returns true.
bool InterfaceProxyAdapter::UpdatePipes() {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  pipes_.clear();
  if (!open_ || !link_.IsValid()) {
    logger.Error("UpdatePipes() failed");
    return false;
  }
  pipes_ = link_.GetDevice()->GetEndpoints(number_);
  if (pipes_.empty()) {
    logger.Debug("Interface #%d has no pipes", number_);
    return true;
  }
  logger.Debug("Interface #%d has %d pipes:", number_, static_cast<int>(pipes_.size()));
  for (size_t i = 0; i < pipes_.size(); ++i) {
    const EndpointSpec& pipe = pipes_[i];
    // The address splits into direction and number: 0x81 is logged as direction 1, number 1, and
    // 0x02 as direction 0, number 2.
    logger.Debug("\t %d: direction - %d, number - %d, type - %d, mps - %d, interval - %d",
                 PipeLogNumber(static_cast<uint8_t>(i)), pipe.IsIn() ? 1 : 0, pipe.address & 0x0F, pipe.Type(),
                 pipe.maxPacketSize, pipe.interval);
  }
  return true;
}

int InterfaceProxyAdapter::PipeLogNumber(uint8_t pipe) const {
  return options_.form == ProxyForm::kIOKit ? pipe + 1 : pipe;
}

IOReturn InterfaceProxyAdapter::PipeMissing() const {
  return options_.form == ProxyForm::kIOKit ? io::kUsbUnknownPipe : io::kUsbEndpointNotFound;
}

IOReturn InterfaceProxyAdapter::GetInterfaceNumber(uint8_t& number) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    logger.Error("GetInterfaceNumber() failed");
    return io::kNoDevice;
  }
  number = number_;
  return io::kSuccess;
}

IOReturn InterfaceProxyAdapter::GetPipeInterval(uint8_t pipe, uint8_t& interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is no test of the open flag: a closed proxy has an empty list, so it answers kNotFound
  // for any index.
  if (pipe >= pipes_.size()) return io::kNotFound;
  interval = pipes_[pipe].interval;
  return io::kSuccess;
}

size_t InterfaceProxyAdapter::GetPipeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pipes_.size();
}

uint64_t InterfaceProxyAdapter::GetNextIsochFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextIsochFrame_;
}

IOReturn InterfaceProxyAdapter::GetAlternateInterface(uint8_t& alternate) {
  NX_LOGGER(0);
  if (!IsOpen()) {
    logger.Error("GetAlternateSetting() failed");
    return io::kNoDevice;
  }
  // An open proxy can outlive its device's attachment, so the link is checked apart from the open
  // flag; this failure logs a code, the closed case does not.
  if (!link_.IsValid()) {
    logger.Error("GetAlternateSetting() failed: 0x%x", static_cast<unsigned>(io::kNoDevice));
    return io::kNoDevice;
  }
  std::optional<uint8_t> current = link_.GetDevice()->GetAlternateSetting(number_);
  if (!current) {
    logger.Error("GetAlternateSetting() failed: 0x%x", static_cast<unsigned>(io::kUsbInterfaceNotFound));
    return io::kUsbInterfaceNotFound;
  }
  alternate = *current;
  return io::kSuccess;
}

IOReturn InterfaceProxyAdapter::SetAlternateInterface(uint8_t alternate) {
  NX_LOGGER(0);
  if (!IsOpen()) {
    logger.Error("SetAlternateInterface() failed");
    return io::kNoDevice;
  }
  Setup setup;
  // 0x01 is a standard request from host to device, addressed to an interface, which is why wIndex
  // carries the interface number.
  setup.bmRequestType = 0x01;
  setup.bRequest = kReqSetInterface;
  setup.wValue = alternate;
  setup.wIndex = number_;
  uint32_t bytes = 0;
  const Status status = link_.ControlSync(setup, nullptr, bytes, options_.controlTimeout);
  const IOReturn result = ToIOReturn(status, options_.form);
  if (status == Status::kSuccess) {
    // The new setting may have other endpoints, so a pipe index obtained earlier can now mean a
    // different endpoint or none.
    UpdatePipes();
    return io::kSuccess;
  }
  // Only the IOKit form turns a stall into success; in the IOUSBHost form it goes on to the error
  // below.
  if (status == Status::kStall && options_.form == ProxyForm::kIOKit) {
    // A device with a single setting may refuse the request; its pipes stay.
    logger.Info("SetAlternateInterface(%d) returned kIOUSBPipeStalled; ignoring...", alternate);
    return io::kSuccess;
  }
  logger.Error("SetAlternateInterface(%d) failed: 0x%x", alternate, static_cast<unsigned>(result));
  return result;
}

IOReturn InterfaceProxyAdapter::ReadAsync(uint8_t pipe, char* buffer, uint32_t length,
                                          nexalis::USB::OnTransferComplete completion) {
  return Transfer(true, pipe, buffer, length, std::move(completion));
}

IOReturn InterfaceProxyAdapter::WriteAsync(uint8_t pipe, char* buffer, uint32_t length,
                                           nexalis::USB::OnTransferComplete completion) {
  return Transfer(false, pipe, buffer, length, std::move(completion));
}

// Shared path of ReadAsync and WriteAsync. The endpoint is copied under the mutex and submitted
// after its release, so a completion may call this proxy again and a pipe list rebuilt meanwhile
// does not affect this transfer.
IOReturn InterfaceProxyAdapter::Transfer(bool read, uint8_t pipe, void* buffer, uint32_t length,
                                         nexalis::USB::OnTransferComplete completion) {
  NX_LOGGER(0);
  const char* name = read ? "ReadPipeAsync" : "WritePipeAsync";
  EndpointSpec endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      logger.Error("%s() failed", name);
      return io::kNoDevice;
    }
    if (pipe >= pipes_.size()) {
      const IOReturn missing = PipeMissing();
      if (options_.form == ProxyForm::kIOKit) {
        logger.Error("%s(%d, %d) failed: 0x%x", name, PipeLogNumber(pipe), static_cast<int>(length),
                     static_cast<unsigned>(missing));
      } else {
        logger.Error("doBulkIntTransfer(%d, %d) failed: 0x%x", pipe, static_cast<int>(length),
                     static_cast<unsigned>(missing));
      }
      return missing;
    }
    endpoint = pipes_[pipe];
  }
  // The IOUSBHost family moves data the way the pipe points; the IOKit
  // family refuses a read on an OUT pipe and a write on an IN pipe.
  IOReturn refused = io::kSuccess;
  // Control and isochronous endpoints are refused in both forms.
  if (endpoint.Type() != kEndpointBulk && endpoint.Type() != kEndpointInterrupt) refused = io::kBadArgument;
  if (options_.form == ProxyForm::kIOKit && endpoint.IsIn() != read) refused = io::kBadArgument;
  const ProxyForm form = options_.form;
  // A refused transfer does not reach the link and its completion is not run, so the return code
  // is the only answer the caller gets.
  const Status status =
      refused != io::kSuccess
          ? Status::kBadArgument
          : link_.Transfer(endpoint.address, buffer, length,
                           [completion = std::move(completion), form, submitter = std::this_thread::get_id()](
                               Status result, uint32_t bytes) {
                             // The device layer's completion thread takes the answer up.
                             if (std::this_thread::get_id() != submitter) {
                               // A completion that runs on the submitting thread changes no thread
                               // and is not counted.
                               nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kIn);
                             }
                             completion(bytes, ToIOReturn(result, form));
                           });
  if (status == Status::kSuccess) return io::kSuccess;
  const IOReturn result = refused != io::kSuccess ? refused : ToIOReturn(status, form);
  if (form == ProxyForm::kIOKit) {
    logger.Error("%s(%d, %d) failed: 0x%x", name, PipeLogNumber(pipe), static_cast<int>(length),
                 static_cast<unsigned>(result));
  } else {
    logger.Error("doBulkIntTransfer(%d, %d) failed: 0x%x", pipe, static_cast<int>(length),
                 static_cast<unsigned>(result));
  }
  return result;
}

IOReturn InterfaceProxyAdapter::IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                          uint32_t frameLength, uint64_t& startFrame,
                                          nexalis::USB::OnIsochComplete completion) {
  return Isoch(true, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

IOReturn InterfaceProxyAdapter::IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                           uint32_t frameLength, uint64_t& startFrame,
                                           nexalis::USB::OnIsochComplete completion) {
  return Isoch(false, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

// Shared path of IsochRead and IsochWrite. The cursor nextIsochFrame_ holds the bus frame for the
// next transfer, and each accepted request moves it on by its span, so successive transfers line
// up without gaps. The mutex stays held from the pipe lookup to the cursor update, except between
// retries. The cursor is common to all pipes of the interface.
IOReturn InterfaceProxyAdapter::Isoch(bool read, uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                      uint32_t frameLength, uint64_t& startFrame,
                                      nexalis::USB::OnIsochComplete completion) {
  NX_LOGGER(0);
  const char* name = read ? "ReadIsochPipeAsync" : "WriteIsochPipeAsync";
  // Set before any check, so a failed call leaves 0 in the caller's start frame.
  startFrame = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_) return io::kNoDevice;
  if (pipe >= pipes_.size()) {
    logger.Error("%s: NULL pipe", "doIsochTransfer");
    return PipeMissing();
  }
  // The size check below multiplies in 64 bits: in 32 bits, 65536 frames of 65536 bytes would wrap
  // to 0 and pass as fitting any buffer.
  const EndpointSpec endpoint = pipes_[pipe];
  // The frames must fit the buffer the caller gave, and the frame records.
  if (endpoint.Type() != kEndpointIsochronous || endpoint.IsIn() != read ||
      static_cast<uint64_t>(frameCount) * frameLength > length || frameCount == 0 || frameCount > kMaxIsochFrames ||
      frameLength > kMaxIsochFrameBytes) {
    logger.Error("%s(%d, %llu, %d) failed: 0x%x", name, PipeLogNumber(pipe),
                 static_cast<unsigned long long>(nextIsochFrame_), static_cast<int>(frameCount),
                 static_cast<unsigned>(io::kBadArgument));
    return io::kBadArgument;
  }

  // Frame span of the transfer, as the platform's proxies reckon it.
  uint64_t span = frameCount;
  if (speed_ == Speed::kSuper) {
    logger.Warning("kUSBDeviceSpeedSuper == m_device_speed");
  } else if (speed_ == Speed::kHigh) {
    // At high speed a bus frame has 8 microframes and interval n means one packet every 2^(n-1) of
    // them. 32 packets thus span 4 frames at interval 1, 8 at interval 2 and 16 at interval 3;
    // from interval 4 the span stays at one frame per packet.
    switch (endpoint.interval) {
      case 1: span = frameCount / 8; break;
      case 2: span = frameCount / 4; break;
      case 3: span = frameCount / 2; break;
      default: break;
    }
  }
  // Zero marks a cursor not chosen yet. The first transfer starts two spans ahead of the bus to
  // leave time for queueing: at frame 1000 with a span of 4 it starts at 1008.
  if (nextIsochFrame_ == 0) {
    uint64_t frame = 0;
    uint64_t microFrame = 0;
    uint64_t timeNs = 0;
    link_.FrameNumber(frame, microFrame, timeNs);
    nextIsochFrame_ = frame + 2 * span;
  }

  const ProxyForm form = options_.form;
  const std::vector<uint32_t> lengths(frameCount, frameLength);
  // Builds a fresh callback for each attempt, because a submission takes its callback over and a
  // retry needs another. The caller's completion is therefore captured by copy, and the buffer by
  // pointer, so it must stay valid until completion.
  auto makeCompletion = [completion, form, buffer]() {
    return [completion, form, buffer](Status status, std::vector<IsochFrame>& frames) {
      const bool host = form == ProxyForm::kIOUSBHost;
      std::vector<uint8_t> records(frames.size() * (host ? kHostFrameRecordBytes : kIOKitFrameRecordBytes), 0);
      for (size_t i = 0; i < frames.size(); ++i) {
        const IsochFrame& frame = frames[i];
        const uint32_t frameStatus = static_cast<uint32_t>(ToIOReturn(frame.status, form));
        if (host) {
          // Bytes 12 to 15 are the reserved field and keep the zero the vector was filled with.
          uint8_t* record = records.data() + i * kHostFrameRecordBytes;
          Put32(record, frameStatus);
          Put32(record + 4, frame.requested);
          Put32(record + 8, frame.actual);
          Put64(record + 16, frame.timeNs);
        } else {
          uint8_t* record = records.data() + i * kIOKitFrameRecordBytes;
          Put32(record, frameStatus);
          Put16(record + 4, static_cast<uint16_t>(frame.requested));
          Put16(record + 6, static_cast<uint16_t>(frame.actual));
        }
      }
      if (host && status == Status::kSuccess && buffer != nullptr) {
        // The framework's buffer is copied back packed: the bytes of each
        // frame that moved (success or underrun) follow one another.
        uint8_t* data = static_cast<uint8_t*>(buffer);
        size_t source = 0;
        size_t destination = 0;
        for (const IsochFrame& frame : frames) {
          if (frame.status == Status::kSuccess || frame.status == Status::kUnderrun) {
            // Source and destination may overlap, hence memmove. With three frames of 100
            // requested bytes that moved 100, 40 and 100, the third is copied from offset 200 to
            // 140 and the packed data ends at 240.
            if (frame.actual > 0 && destination != source) std::memmove(data + destination, data + source, frame.actual);
            destination += frame.actual;
          }
          // The source advances by the requested size even for a failed or short frame, since
          // frames lie at fixed distances in the buffer before packing.
          source += frame.requested;
        }
      }
      // The records live only for the duration of this call, so the receiver must copy whatever it
      // wants to keep.
      completion(records.data(), static_cast<uint32_t>(frames.size()), ToIOReturn(status, form), host);
    };
  };

  uint64_t retries = 0;
  uint64_t shifts = 0;
  Status status = link_.Isoch(endpoint.address, buffer, lengths, nextIsochFrame_, makeCompletion());
  // Too old means the start frame has gone by, so the cursor skips one span: with a span of 4, two
  // such answers move it from 1000 to 1008. Too new means the bus has not come near enough yet, so
  // the same frame is tried again.
  while (status == Status::kIsoTooOld || status == Status::kIsoTooNew) {
    ++retries;
    if (status == Status::kIsoTooOld) {
      nextIsochFrame_ += span;
      ++shifts;
    }
    // Other threads can use the proxy while this one waits, and may move the cursor, so the next
    // attempt reads it afresh.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    status = link_.Isoch(endpoint.address, buffer, lengths, nextIsochFrame_, makeCompletion());
  }
  if (retries > 0) {
    logger.Warning("%s(%d, %llu, %d) was invoked %llu times, and start frame incremented with %llu frames.", name,
                   PipeLogNumber(pipe), static_cast<unsigned long long>(nextIsochFrame_), static_cast<int>(frameCount),
                   static_cast<unsigned long long>(retries), static_cast<unsigned long long>(shifts));
  }
  const IOReturn result = ToIOReturn(status, form);
  if (status == Status::kSuccess) {
    // Reported before the cursor moves on below, so the caller gets the frame this transfer was
    // placed on.
    startFrame = nextIsochFrame_;
  } else {
    logger.Error("%s(%d, %llu, %d) failed: 0x%x", name, PipeLogNumber(pipe),
                 static_cast<unsigned long long>(nextIsochFrame_), static_cast<int>(frameCount),
                 static_cast<unsigned>(result));
  }
  // The cursor also advances after a failed submission, leaving that transfer's frames unused.
  nextIsochFrame_ += span;
  return result;
}

IOReturn InterfaceProxyAdapter::AbortPipe(uint8_t pipe) {
  NX_LOGGER(0);
  uint8_t address = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      logger.Error("AbortPipe() failed");
      return io::kNoDevice;
    }
    if (pipe >= pipes_.size()) return PipeMissing();
    address = pipes_[pipe].address;
  }
  // The mutex is free during the abort, as in Shutdown, so a completion of an aborted transfer can
  // call this proxy.
  const IOReturn result = ToIOReturn(link_.Abort(address), options_.form);
  if (result != io::kSuccess) {
    logger.Error("AbortPipe(0x%x) failed: 0x%x", PipeLogNumber(pipe), static_cast<unsigned>(result));
  }
  return result;
}

// Clears the halt through the link alone and sends no CLEAR_FEATURE request of its own;
// ClearPipeStall with bothEnds adds that step.
IOReturn InterfaceProxyAdapter::ResetPipe(uint8_t pipe) {
  NX_LOGGER(0);
  uint8_t address = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      logger.Error("ResetPipe() failed");
      return io::kNoDevice;
    }
    if (pipe >= pipes_.size()) return PipeMissing();
    address = pipes_[pipe].address;
  }
  const IOReturn result = ToIOReturn(link_.ClearHostHalt(address), options_.form);
  if (result != io::kSuccess) {
    logger.Error("ResetPipe(0x%x) failed: 0x%x", PipeLogNumber(pipe), static_cast<unsigned>(result));
  }
  return result;
}

IOReturn InterfaceProxyAdapter::ClearPipeStall(uint8_t pipe, bool bothEnds) {
  NX_LOGGER(0);
  const char* name = bothEnds ? "ClearPipeStallBothEnds" : "ClearPipeStall";
  uint8_t address = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      logger.Error("%s() failed", name);
      return io::kNoDevice;
    }
    if (pipe >= pipes_.size()) return PipeMissing();
    address = pipes_[pipe].address;
  }
  IOReturn result = ToIOReturn(link_.ClearHostHalt(address), options_.form);
  // The device is asked only once the host side is cleared; if that failed, its code is returned
  // and no request goes out.
  if (result == io::kSuccess && bothEnds) {
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    Setup setup;
    setup.bmRequestType = 0x02;
    setup.bRequest = kReqClearFeature;
    setup.wValue = kFeatureEndpointHalt;
    // The whole endpoint address goes into wIndex, direction bit included: 0x81 for IN endpoint 1,
    // not just 1.
    setup.wIndex = address;
    uint32_t bytes = 0;
    const Status status = link_.ControlSync(setup, nullptr, bytes, options_.controlTimeout);
    // The IOUSBHost family does not look at the device's answer.
    if (options_.form == ProxyForm::kIOKit) result = ToIOReturn(status, options_.form);
  }
  if (result != io::kSuccess) {
    logger.Error("%s(0x%x) failed: 0x%x", name, PipeLogNumber(pipe), static_cast<unsigned>(result));
  }
  return result;
}

}  // namespace usbsim
