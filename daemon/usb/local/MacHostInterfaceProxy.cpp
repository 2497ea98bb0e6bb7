/*
 * Claims one USB interface through the host-framework wrappers and runs its transfers, aborts and
 * stall clearing on the pipe objects that come with the claim. Initialize stores the interface
 * object and the pipe list and sets open_; UpdatePipes then derives the properties table from that
 * list, and does so again after a change of setting. Operations on the claimed objects copy the
 * handle they need under stateMutex_ and call the framework with the lock released, so Shutdown
 * can empty the members meanwhile. Isochronous transfers travel as heap records, freed by the
 * completion callback, and take their start frame from the base class.
 */
#include "daemon/usb/local/MacHostInterfaceProxy.h"

#include "common/core/Logging.h"
#include "daemon/usb/local/MacTools.h"
#include "daemon/usb/local/ProxyTiming.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr uint32_t kWriteFrameStatus = 0xFFFFFFFF;  // a write's frames start "not done"
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kEndpointRecipient = 0x02;  // standard, host to device, endpoint
constexpr uint16_t kEndpointHalt = 0;

}  // namespace

MacHostInterfaceProxy::MacHostInterfaceProxy(usbdev::Entry service, uint8_t deviceSpeed)
    : MacInterfaceProxy(std::move(service), deviceSpeed) {
  NX_LOGGER(0);
  logger.Debug("created");
}

// Shutdown returns at once when open_ was never set, which is the case if Initialize stored the
// claimed object but could not create the plug-in. The object left in hostInterface_ is therefore
// taken out and released here as well.
MacHostInterfaceProxy::~MacHostInterfaceProxy() {
  NX_LOGGER(0);
  MacHostInterfaceProxy::Shutdown();
  nuvo::HostInterfacePtr held;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    held = std::move(hostInterface_);
  }
  nuvo::releaseObject(held);
  interface_.reset();
  logger.Debug("deleted");
}

bool MacHostInterfaceProxy::Initialize(usbdev::DispatchQueue::Ptr) {
  NX_LOGGER(0);
  const ProxyTiming timing = ProxyTiming::Get();
  nuvo::HostInterfacePtr object;
  nuvo::HostPipeList pipes;
  IOReturn result = usbdev::kIOReturnExclusiveAccess;
  // A busy interface is tried up to kOpenAttempts times with a pause after each refusal; any other
  // result, good or bad, ends the loop. The list is cleared before each try so that entries from
  // an earlier one cannot shift the pipe indexes.
  for (int attempt = 1; attempt <= ProxyTiming::kOpenAttempts; ++attempt) {
    pipes.clear();
    result = nuvo::claimInterface(service_, &object, &pipes);
    if (result != usbdev::kIOReturnExclusiveAccess) break;
    ProxyTiming::Sleep(timing.openRetryDelay);
  }
  // A failed claim does not return here. The null object and empty list are stored, the plug-in is
  // still created, and UpdatePipes at the end finds no object and makes Initialize return false.
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("!!! failed to claim interface (0x%08x)", static_cast<unsigned>(result));
    object.reset();
    pipes.clear();
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    hostInterface_ = std::move(object);
    hostPipes_ = std::move(pipes);
  }
  interface_ = MacTools::CreateInterfaceInterface(service_);
  if (!interface_) {
    logger.Error("MacTools::CreateDriverInterface failed");
    return false;
  }
  // Must be set before UpdatePipes, which refuses to work on a closed proxy. It also lets Shutdown
  // do its work if UpdatePipes fails.
  open_ = true;
  return UpdatePipes();
}

// The exchange lets one caller do the teardown; a second or concurrent call gets success without
// touching anything. The members are emptied under the lock, but the framework is called after it
// is released, so a completion that calls in meanwhile sees a closed proxy and is not kept
// waiting. The pipe handles are dropped before the interface they belong to is closed.
IOReturn MacHostInterfaceProxy::Shutdown() {
  if (!open_.exchange(false)) return usbdev::kIOReturnSuccess;
  nuvo::HostPipeList pipes;
  nuvo::HostInterfacePtr object;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pipes.swap(hostPipes_);
    properties_.clear();
    object = std::move(hostInterface_);
  }
  pipes.clear();
  nuvo::closeDevice(object, false);
  object.reset();
  if (interface_) interface_->USBInterfaceClose();
  return usbdev::kIOReturnSuccess;
}

nuvo::HostInterfacePtr MacHostInterfaceProxy::Object() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hostInterface_;
}

// The range is checked under the same lock as the read, because a change of setting can shorten
// the list after a caller has looked at PipeCount. With three pipes, indexes 0 to 2 give a handle
// and 3 gives null.
nuvo::HostPipePtr MacHostInterfaceProxy::PipeAt(uint8_t pipe) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return pipe < hostPipes_.size() ? hostPipes_[pipe] : nullptr;
}

size_t MacHostInterfaceProxy::PipeCount() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hostPipes_.size();
}

// Empty has two causes that callers cannot tell apart: an index past the table, or a pipe whose
// properties could not be read.
std::optional<MacInterfaceProxy::PipeRecord> MacHostInterfaceProxy::PropertiesAt(uint8_t pipe) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return pipe < properties_.size() ? properties_[pipe] : std::nullopt;
}

// Rebuilds the properties from a snapshot of hostPipes_. The old table is cleared first and the
// new one is put in place whole at the end, so during the reads, which run without the lock, a
// lookup finds nothing and never a half-filled table.
bool MacHostInterfaceProxy::UpdatePipes() {
  NX_LOGGER(0);
  nuvo::HostPipeList pipes;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    properties_.clear();
    if (open_ && hostInterface_) pipes = hostPipes_;
  }
  if (!open_ || !Object()) {
    logger.Error("UpdatePipes() failed");
    return false;
  }
  uint8_t number = 0;
  // The number is used for the log lines alone, so a failure to read it falls back to 0 and does
  // not stop the update.
  const IOReturn numbered = interface_ ? interface_->GetInterfaceNumber(number) : usbdev::kIOReturnNoDevice;
  if (numbered != usbdev::kIOReturnSuccess) {
    logger.Warning("GetInterfaceNumber() failed: 0x%x", static_cast<unsigned>(numbered));
    number = 0;
  }
  // A setting without endpoints is valid, so this is a success with an empty table.
  if (pipes.empty()) {
    logger.Debug("Interface #%d has no pipes", number);
    return true;
  }
  logger.Debug("Interface #%d has %d pipes:", number, static_cast<int>(pipes.size()));
  // Sized up front so that slot and pipe index agree: if pipe 1 of three cannot be read, slots 0
  // and 2 are filled and slot 1 is empty.
  std::vector<std::optional<PipeRecord>> properties(pipes.size());
  for (size_t index = 0; index < pipes.size(); ++index) {
    PipeRecord record;
    const IOReturn read = nuvo::getPipeProperties(pipes[index].get(), &record.direction, &record.number,
                                                  &record.transferType, &record.maxPacketSize, &record.interval);
    if (read != usbdev::kIOReturnSuccess) {
      logger.Error("GetPipeProperties(%d) failed: 0x%x", static_cast<int>(index), static_cast<unsigned>(read));
      continue;  // its slot stays empty, so later pipes keep their own records
    }
    logger.Debug("\t %d: direction - %d, number - %d, type - %d, mps - %d, interval - %d", static_cast<int>(index),
                 record.direction, record.number, record.transferType, record.maxPacketSize, record.interval);
    properties[index] = record;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  properties_ = std::move(properties);
  return true;
}

// Answers from the table without asking the device. After Shutdown the table is empty, so the
// result is kIOReturnNotFound and interval is left as it was.
IOReturn MacHostInterfaceProxy::GetPipeInterval(uint8_t pipe, uint8_t& interval) {
  const std::optional<PipeRecord> properties = PropertiesAt(pipe);
  if (!properties) return usbdev::kIOReturnNotFound;
  interval = properties->interval;
  return usbdev::kIOReturnSuccess;
}

IOReturn MacHostInterfaceProxy::GetInterfaceNumber(uint8_t& number) {
  NX_LOGGER(0);
  const nuvo::HostInterfacePtr object = Object();
  if (!open_ || !object) {
    logger.Error("GetInterfaceNumber() failed");
    return usbdev::kIOReturnNoDevice;
  }
  const IOReturn result = nuvo::getInterfaceNumber(object.get(), &number);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("GetInterfaceNumber() failed: 0x%x", static_cast<unsigned>(result));
  }
  return result;
}

// The base class reads this from the IOKit plug-in, so the claimed host object is not consulted.
IOReturn MacHostInterfaceProxy::GetAlternateInterface(uint8_t& setting) {
  NX_LOGGER(0);
  return ReadAlternateSetting(logger, setting);
}

// The wrapper returns the pipes of the new setting in a fresh list, which replaces hostPipes_
// after success alone. Unlike the base class, a stall is reported to the caller as an error.
IOReturn MacHostInterfaceProxy::SetAlternateInterface(uint8_t setting) {
  NX_LOGGER(0);
  const nuvo::HostInterfacePtr object = Object();
  if (!open_ || !object) {
    logger.Error("SetAlternateInterface() failed");
    return usbdev::kIOReturnNoDevice;
  }
  nuvo::HostPipeList pipes;
  const IOReturn result = nuvo::setAlternateSetting(object.get(), setting, &pipes);
  if (result != usbdev::kIOReturnSuccess) {
    // A stalled request fails here too; the old pipes stay.
    logger.Error("SetAlternateInterface(%d) failed: 0x%x", setting, static_cast<unsigned>(result));
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    hostPipes_ = std::move(pipes);
  }
  // The device has already switched, so a failure to read the new properties does not change the
  // answer.
  UpdatePipes();
  return usbdev::kIOReturnSuccess;
}

IOReturn MacHostInterfaceProxy::WriteAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) {
  return Transfer(true, pipe, data, length, std::move(completion));
}

IOReturn MacHostInterfaceProxy::ReadAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete completion) {
  return Transfer(false, pipe, data, length, std::move(completion));
}

// Reads and writes share one path because a bulk or interrupt pipe has a fixed direction; write
// merely picks the log text.
IOReturn MacHostInterfaceProxy::Transfer(bool write, uint8_t pipe, char* data, uint32_t length,
                                         OnTransferComplete completion) {
  NX_LOGGER(0);
  if (!open_ || !Object()) {
    logger.Error(write ? "WritePipeAsync() failed" : "ReadPipeAsync() failed");
    return usbdev::kIOReturnNoDevice;
  }
  // A pipe index past the table reaches the wrapper as a missing pipe.
  const nuvo::HostPipePtr object = PipeAt(pipe);
  // The lambda captures locals by reference, so it has to run before this function returns. The
  // record carries the completion to OnRequestComplete as its context pointer.
  const IOReturn result = SubmitWithRecord(std::move(completion), [&](CompletionRecord* record) {
    return nuvo::doBulkIntTransfer(object.get(), data, length, &MacBaseProxy::OnRequestComplete, record);
  });
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("doBulkIntTransfer(%d, %d) failed: 0x%x", pipe, static_cast<int>(length),
                 static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacHostInterfaceProxy::IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                          uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion) {
  return HostIsoch(false, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

IOReturn MacHostInterfaceProxy::IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frameCount,
                                           uint32_t frameLength, uint64_t& startFrame, OnIsochComplete completion) {
  return HostIsoch(true, pipe, buffer, length, frameCount, frameLength, startFrame, std::move(completion));
}

// Checks the frames, builds the record and submits it. Eight frames of 192 bytes, for example,
// need a buffer of at least 1536 bytes. startFrame is zeroed first, so it reads 0 after any
// failure.
IOReturn MacHostInterfaceProxy::HostIsoch(bool write, uint8_t pipe, void* buffer, uint32_t length,
                                          uint32_t frameCount, uint32_t frameLength, uint64_t& startFrame,
                                          OnIsochComplete completion) {
  NX_LOGGER(0);
  startFrame = 0;
  if (!open_ || !Object()) return usbdev::kIOReturnNoDevice;
  // The frames are copied to and from the caller's buffer: they must fit it
  // (and the frame records).
  if (!FramesFit(logger, write, pipe, length, frameCount, frameLength)) return usbdev::kIOReturnBadArgument;
  auto* transfer = new IOUSBHostIsochTransfer();
  transfer->direction = write ? IsochTransfer::kOut : IsochTransfer::kIn;
  transfer->pipe = pipe;
  transfer->frameCount = frameCount;
  transfer->buffer = buffer;
  transfer->bufferLength = length;
  transfer->completion = std::move(completion);
  // The framework gets a raw pointer to these records, so the vector must have its final size
  // before submission and must not be resized afterwards.
  transfer->frames.resize(frameCount);
  for (usbdev::HostIsochFrame& frame : transfer->frames) {
    frame.status = write ? static_cast<IOReturn>(kWriteFrameStatus) : 0;
    frame.requestCount = frameLength;
  }
  const IOReturn result = RunIsochTransfer(transfer, startFrame);
  // Ownership depends on the result: after success the callback deletes the record, perhaps before
  // this line is reached, so it must not be touched here; after a failure no callback is expected
  // and it is freed now.
  if (result != usbdev::kIOReturnSuccess) delete transfer;
  return result;
}

// Supplies PlaceIsochTransfer with a submit step that can be repeated with another frame number.
// Pipe, count and interval are passed as values, because once a submission succeeds the record may
// already have been deleted.
int MacHostInterfaceProxy::RunIsochTransfer(IOUSBHostIsochTransfer* transfer, uint64_t& startFrame) {
  NX_LOGGER(0);
  const std::optional<PipeRecord> properties = PropertiesAt(transfer->pipe);
  const std::optional<uint8_t> interval =
      properties ? std::optional<uint8_t>(properties->interval) : std::nullopt;
  const nuvo::HostPipePtr pipe = PipeAt(transfer->pipe);
  return PlaceIsochTransfer(
      logger, transfer->direction == IsochTransfer::kOut, transfer->pipe, transfer->frameCount, interval,
      [&pipe, transfer](uint64_t frame) {
        return nuvo::doIsochTransfer(pipe.get(), transfer->frames.data(), transfer->frameCount, frame,
                                     transfer->buffer, &MacHostInterfaceProxy::OnIsochTransferComplete, transfer);
      },
      startFrame);
}

// Works from its context alone and does not use the proxy. The final true tells the completion
// that the frames are in the host-framework layout; the base class passes false with its own
// layout. The frame pointer is valid during that call and no longer, since the record is deleted
// right after it.
void MacHostInterfaceProxy::OnIsochTransferComplete(void* context, IOReturn status) {
  NX_LOGGER(0);
  auto* transfer = static_cast<IOUSBHostIsochTransfer*>(context);
  if (status == usbdev::kIOUSBNotSent1Err) {
    logger.Info("got 'kIOUSBNotSent1Err'; TODO: m_isoc_nextframe should be incremented a little.");
  }
  if (transfer->completion) transfer->completion(transfer->frames.data(), transfer->frameCount, status, true);
  delete transfer;
}

IOReturn MacHostInterfaceProxy::AbortPipe(uint8_t pipe) {
  NX_LOGGER(0);
  if (!open_ || !Object()) {
    logger.Error("AbortPipe() failed");
    return usbdev::kIOReturnNoDevice;
  }
  if (pipe >= PipeCount()) return usbdev::kIOUSBEndpointNotFound;
  const IOReturn result = nuvo::abortPipe(PipeAt(pipe).get());
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("AbortPipe(0x%x) failed: 0x%x", pipe, static_cast<unsigned>(result));
  }
  return result;
}

// Uses the same wrapper call as ClearPipeStall without bothEnds, so the two differ in their log
// text.
IOReturn MacHostInterfaceProxy::ResetPipe(uint8_t pipe) {
  NX_LOGGER(0);
  if (!open_ || !Object()) {
    logger.Error("ResetPipe() failed");
    return usbdev::kIOReturnNoDevice;
  }
  if (pipe >= PipeCount()) return usbdev::kIOUSBEndpointNotFound;
  const IOReturn result = nuvo::clearPipeStall(PipeAt(pipe).get());
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("ResetPipe(0x%x) failed: 0x%x", pipe, static_cast<unsigned>(result));
  }
  return result;
}

IOReturn MacHostInterfaceProxy::ClearPipeStall(uint8_t pipe, bool bothEnds) {
  NX_LOGGER(0);
  const char* name = bothEnds ? "ClearPipeStallBothEnds" : "ClearPipeStall";
  const nuvo::HostInterfacePtr iface = Object();
  if (!open_ || !iface) {
    logger.Error("%s() failed", name);
    return usbdev::kIOReturnNoDevice;
  }
  if (pipe >= PipeCount()) return usbdev::kIOUSBEndpointNotFound;
  const nuvo::HostPipePtr object = PipeAt(pipe);
  const IOReturn result = nuvo::clearPipeStall(object.get());
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("%s(0x%x) failed: 0x%x", name, pipe, static_cast<unsigned>(result));
    return result;
  }
  // The host side is cleared first and the device is then told to clear its halt. If the endpoint
  // cannot be identified, the request is skipped and the call still succeeds, as the host side is
  // done.
  if (bothEnds) {
    uint8_t direction = 0;
    uint8_t number = 0;
    if (nuvo::getPipeProperties(object.get(), &direction, &number, nullptr, nullptr, nullptr) !=
        usbdev::kIOReturnSuccess) {
      return usbdev::kIOReturnSuccess;
    }
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint; what the device answers is not used.
    nuvo::DeviceRequestRecord request;
    request.bmRequestType = kEndpointRecipient;
    request.bRequest = kClearFeature;
    request.wValue = kEndpointHalt;
    request.wIndex = static_cast<uint16_t>(number | direction);
    nuvo::doDeviceRequest(iface.get(), &request, nullptr, nullptr);
  }
  return usbdev::kIOReturnSuccess;
}

// PlaceIsochTransfer calls this through the virtual table for the first start frame. A closed
// proxy answers 0.
uint64_t MacHostInterfaceProxy::GetBusFrame() {
  NX_LOGGER(0);
  const nuvo::HostInterfacePtr object = Object();
  if (!open_ || !object) {
    logger.Error("GetBusFrameNumber() failed");
    return 0;
  }
  return nuvo::getBusFrameNumber(object.get(), nullptr);
}

}  // namespace nexalis::USB
