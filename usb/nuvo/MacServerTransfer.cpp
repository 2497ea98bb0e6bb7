// nuvo::MacServer: bulk, interrupt and isochronous transfers, the
// read-ahead streams of IN endpoints, the pipe requests and cancelling.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/core/PathCounters.h"
#include "common/core/Tools.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {

namespace {

using namespace wdk;
using nexalis::USB::DeviceProxy;
using nexalis::USB::InterfaceProxy;
using Packet = Server::Packet;

// A bulk stream reads at most this many packets at a time.
constexpr uint64_t kBulkStreamPackets = 128;
constexpr int kFileExists = 17;  // errno: the request is pending already

// Frame records of the isochronous completion.
constexpr size_t kFrameRecordBytes = 8;       // IOKit form: u32 status, u16 requested, u16 actual
constexpr size_t kHostFrameRecordBytes = 24;  // IOUSBHost form: u32 status, u32 requested, u32 completed, u32, u64

uint32_t usbdOf(int ioReturn) { return static_cast<uint32_t>(ioReturnToUsbdStatus(ioReturn)); }
unsigned hexOf(int ioReturn) { return static_cast<unsigned>(ioReturn); }
// Both codes count as a stall. completeStream depends on it: a stall code missed here would fall
// to its last branch, which removes the stream, when a reset and a new read would have kept it
// going.
bool isStall(int ioReturn) { return ioReturn == kIOUSBPipeStalled || ioReturn == kIOUSBPipeStalledHost; }

const char* pipeRequestName(int kind) {
  switch (kind) {
    case Server::kAbortPipe:
      return "ABORT_PIPE";
    case Server::kResetPipe:
      return "SYNC_RESET";
    case Server::kClearStall:
      return "SYNC_CLEAR_STALL";
    case Server::kResetPipeAndClearStall:
      return "SYNC_RESET_CLEAR_STALL";
    default:
      return "?";
  }
}

// Orders an isochronous submission against its completion: the start frame
// is written into the URB before the completion may answer with it.
struct IsochSubmission {
  // The submitting thread holds it from before the proxy call until the start frame is stored; the
  // completion holds it for its whole run. Both share the struct by shared pointer, so it outlives
  // whichever of them ends first.
  std::mutex mutex;
};

}  // namespace

// Maps the codes that mean something particular for a single frame and leaves the rest, 0
// included, to the general map. An underrun is a success, since a short frame is ordinary in an
// isochronous read and its length field already tells how much came.
uint32_t isochFrameStatus(int ioReturn) {
  switch (ioReturn) {
    case kIOReturnUnderrun:
      return USBD_STATUS_SUCCESS;
    case kIOReturnOverrun:
      return USBD_STATUS_BABBLE_DETECTED;
    case kIOReturnNotResponding:
      return USBD_STATUS_XACT_ERROR;
    case kIOReturnIsoTooOld:
      return USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    case kIOUSBPipeStalled:
      return USBD_STATUS_ENDPOINT_HALTED;
    default:
      return usbdOf(ioReturn);
  }
}

// Gives two kinds of empty result, which callers tell apart through `gone`. With `gone` true the
// endpoint is null or its interface no longer exists; with `gone` false the interface is known but
// no proxy serves it. The transfer code turns the first into a bad argument and the second into a
// missing device.
InterfaceProxy::Ptr MacServer::interfaceOf(const EndpointDescr::Ptr& endpoint, bool* gone) const {
  const InterfaceDescr::Ptr iface = endpoint ? endpoint->interface() : nullptr;
  if (gone != nullptr) *gone = !iface;
  if (!iface) return nullptr;
  return interfaceProxy(deviceProxy(), iface->InterfaceNumber);
}

// ------------------------------------------------ bulk and interrupt

Packet MacServer::do_urb_bulk_or_interrupt_transfer(const Packet& packet, UrbView urb,
                                                    const EndpointDescr::Ptr& endpoint, uint32_t length, bool out) {
  // Returning null means the packet is not answered by this call: a completion or a stream answers
  // it later, or an early-completed OUT gets no answer at all. Returning the packet answers it at
  // once. IN requests try an existing stream first, then a new one, and reach the plain read
  // further down only when neither applies.
  const char* name = "do_urb_bulk_or_interrupt_transfer";
  const InterfaceDescr::Ptr iface = endpoint->interface();
  const uint8_t interfaceNumber = iface ? iface->InterfaceNumber : 0;
  if (!out) {
    // Once an endpoint has a stream, its reads must all go through it. A plain read beside it
    // would compete for the device's bytes and break their order.
    if (const StreamContext::Ptr stream = StreamRegistry::find(deviceId(), interfaceNumber, endpoint->index)) {
      // If postpone takes the packet, the next completed read answers it. Otherwise it has to be
      // answered now from bytes the stream already holds, and failing that it goes back with an
      // error, since nothing would come back to it later.
      if (stream->postpone(packet)) return nullptr;
      if (Packet answer = completeFromStream(*stream, packet)) return answer;
      return setUrbStatus(packet, USBD_STATUS_INSUFFICIENT_RESOURCES);
    }
    const bool superSpeed = pnpInfo() && pnpInfo()->speed == USB_SPEED_SUPER;
    // A stream starts for a request marked auto-in, or on a SuperSpeed device when the setting is
    // not 0. Null from makeStream means the stream has taken the packet; getting the packet back
    // means no read size could be found, and the plain read below serves it.
    if (packet->autoIn || (superSpeed && fixUsb30() != 0)) {
      if (!makeStream(packet, endpoint, length)) return nullptr;
    }
  }

  bool gone = false;
  const InterfaceProxy::Ptr proxy = interfaceOf(endpoint, &gone);
  // This is the result if nothing gets submitted, so it must be a failure from the start. It is
  // replaced only when there is a proxy to call.
  IOReturn result = gone ? kIOReturnBadArgument : kIOReturnNoDevice;
  bool added = false;
  if (proxy && !gone) {
    // Entered before the submission because the completion runs on another thread and may finish
    // before WriteAsync or ReadAsync returns. Entered afterwards, the completion would find
    // nothing to remove and the late entry would stay behind for a request already answered.
    addPending(packet);
    added = true;
    std::weak_ptr<MacServer> weak = weak_from_this();
    // The lambda keeps the packet itself, so the data the device reads from or writes to lives
    // until the completion has run, even if the server does not.
    auto completion = [weak, packet, out](uint32_t bytes, IOReturn status) {
      if (auto self = weak.lock()) {
        self->completeReadWrite(packet, bytes, status, out);
      } else {
        writeLog(kLogDebug, "Cannot complete URB, server gone");
      }
    };
    if (out) {
      size_t held = 0;
      const auto [data, available] = urb.trailing();
      // Sends no more than the packet really carries: a URB that states 4096 bytes but has 1000
      // behind it writes 1000. With nothing to send, the write is still submitted, with a null
      // pointer and length 0.
      held = std::min<size_t>(available, length);
      result = proxy->WriteAsync(endpoint->index, held > 0 ? reinterpret_cast<char*>(data) : nullptr,
                                 static_cast<uint32_t>(held), completion);
    } else {
      // The device fills the area; the completion keeps only what it wrote.
      uint8_t* area = length > 0 ? prepareTransferBuffer(packet, urb, length, AreaFill::kOverwrite) : nullptr;
      // A null area is a failure only when bytes were asked for. A read of length 0 needs no area
      // and goes to the device with a null pointer.
      result = length > 0 && area == nullptr ? kIOReturnNoResources
                                             : proxy->ReadAsync(endpoint->index, reinterpret_cast<char*>(area), length, completion);
    }
    // From here the packet belongs to the completion, which may already be changing or sending it
    // on another thread, so nothing below may touch it.
    if (result == 0) return nullptr;
  }
  writeLog(kLogError, "[S] %s: %s failed: %s (0x%x)", name, out ? "WriteAsync()" : "ReadAsync()",
           ioReturnName(result), hexOf(result));
  // A read not started answers with its area zeroed, as ever (never a former user's bytes).
  if (!out) {
    if (const UrbView now = selectedUrb(urbAccess(*packet, kQuietCheck))) {
      if (packet->data.size() > now.Length()) {
        std::memset(packet->data.data() + now.Length(), 0, packet->data.size() - now.Length());
      }
    }
  }
  setTransferLength(*packet, 0);
  setUrbStatusOn(*packet, usbdOf(result));
  // Removed only if it was entered, as removePending logs an error for a packet it does not find.
  if (added) removePending(packet);
  // The client completed an early OUT transfer itself and keeps no record.
  return packet->earlyCompletion ? nullptr : packet;
}

// Runs on a completion thread. The entry leaves the pending table before the answer is built, so a
// cancel that comes later finds nothing and does not abort the pipe for a finished request.
void MacServer::completeReadWrite(const Packet& packet, uint32_t bytes, IOReturn status, bool out) {
  removePending(packet);
  if (status != 0) {
    writeLog(kLogError, "%s: %s failed: %s (0x%x), irp %u", "DoCompleteReadWriteTransfer",
             out ? "WriteAsync()" : "ReadAsync()", ioReturnName(status), hexOf(status), packet->Irp);
  } else {
    NUVO_TRACE("irp %d, response %u bytes", static_cast<int>(packet->Irp), bytes);
  }
  const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  if (urb) {
    // For an IN transfer the data is the URB followed by the area. With a URB of 128 bytes, an
    // area of 512 and 100 bytes received, the data shrinks from 640 to 228. The count is also
    // capped at the area's size, so the resize can only shorten. An OUT answer only reports its
    // count.
    const size_t length = urb.Length();
    if (!out) {
      // An IN answer carries the bytes that came, not the whole area.
      bytes = static_cast<uint32_t>(std::min<size_t>(bytes, packet->data.size() - length));
      packet->data.resize(length + bytes);
    }
    setTransferLength(*packet, bytes);
  }
  setUrbStatusOn(*packet, usbdOf(status));
  if (!packet->earlyCompletion) sendLater(packet);
}

// ---------------------------------------------------------------- streams

Packet MacServer::makeStream(const Packet& packet, const EndpointDescr::Ptr& endpoint, uint32_t length) {
  // Chooses how much each read asks for. An auto-in request gives its own length; otherwise an
  // interrupt endpoint reads one packet and a bulk endpoint up to 128, within its transfer limit.
  // With 512-byte packets that is 65536 bytes, or 16384 if MaximumTransferSize is 16384.
  uint64_t readSize = packet->autoIn ? length : 0;
  if (readSize == 0) {
    readSize = endpoint->MaximumPacketSize;
    if (endpoint->pipeType == UsbdPipeTypeBulk) {
      readSize = std::min<uint64_t>(endpoint->MaximumTransferSize, kBulkStreamPackets * endpoint->MaximumPacketSize);
    }
  }
  if (readSize == 0) return packet;  // nothing to read ahead by: served as a plain transfer
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (pending_.count(packet->Irp) != 0) {
      writeLog(kLogError, "[S] %s: %s, irp %u", "do_urb_bulk_or_interrupt_transfer",
               nexalis::Compat::strerror(kFileExists).c_str(), packet->Irp);
    }
  }
  addPending(packet);
  const InterfaceDescr::Ptr iface = endpoint->interface();
  auto stream = std::make_shared<StreamContext>(this, deviceId(), iface ? iface->InterfaceNumber : 0, endpoint->index,
                                                endpoint->Interval, endpoint->pipeType, readSize, packet->Irp);
  // The order matters. completeStream ignores a stream the registry does not hold, so registration
  // comes before the first read; the packet is queued before it too, so that the first bytes, or a
  // failure to submit, find it waiting. Since endStream answers it in the failing case, null is
  // returned either way.
  StreamRegistry::registerContext(stream);
  stream->postpone(packet);
  submitStreamRead(stream);
  return nullptr;
}

// Keeps one read under way per stream: makeStream starts the first and completeStream each
// following one. The read fills space from reserve, which becomes readable when answerFromStream
// commits it, so the next read may be submitted only after that commit.
void MacServer::submitStreamRead(const StreamContext::Ptr& stream) {
  uint8_t* buffer = stream->reserve(static_cast<size_t>(stream->readSize));
  NUVO_TRACE("[S] stream: submit request %d bytes to 0x%02x/0x%02x", static_cast<int>(stream->readSize),
             unsigned{stream->interfaceNumber}, unsigned{stream->pipe});
  const DeviceProxy::Ptr proxy = deviceProxy();
  const InterfaceProxy::Ptr iface = interfaceProxy(proxy, stream->interfaceNumber);
  IOReturn result = kIOReturnNoDevice;
  if (iface) {
    // The completion holds the stream, so the buffer it reads into lives
    // until the device is done with it.
    std::weak_ptr<MacServer> weak = weak_from_this();
    result = iface->ReadAsync(stream->pipe, reinterpret_cast<char*>(buffer), static_cast<uint32_t>(stream->readSize),
                              [weak, stream](uint32_t bytes, IOReturn status) {
                                if (auto self = weak.lock()) {
                                  self->completeStream(stream, bytes, status);
                                } else {
                                  writeLog(kLogDebug, "Cannot complete URB, server gone");
                                }
                              });
  }
  if (result != 0) {
    // Taken out of the registry before the waiting packets are answered, so that later requests no
    // longer find it and queue for a read that will not come. They start a new stream or a plain
    // read instead. completeStream keeps the same order when it gives up.
    StreamRegistry::remove(stream.get());
    writeLog(kLogError, "[S] stream: failed to submit async request to 0x%02x/0x%02x (0x%08x)",
             unsigned{stream->interfaceNumber}, unsigned{stream->pipe}, hexOf(result));
    endStream(stream, result);
  } else {
    writeLog(kLogDebug, "[S] stream: successfully submitted async request to 0x%02x/0x%02x (0x%08x)",
             unsigned{stream->interfaceNumber}, unsigned{stream->pipe}, hexOf(result));
  }
}

void MacServer::endStream(const StreamContext::Ptr& stream, IOReturn status) {
  // The packets still waiting get the failure instead of waiting for ever.
  for (const Packet& packet : stream->takePackets()) {
    // Only the packet that opened the stream was entered in the pending table; those that joined
    // it later went straight to the queue.
    if (packet->Irp == stream->Irp) dropPending(packet);
    setTransferLength(*packet, 0);
    const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
    // Cuts the data back to the URB, so the failed answer carries no transfer bytes.
    if (urb) packet->data.resize(urb.Length());
    setUrbStatusOn(*packet, usbdOf(status));
    sendLater(packet);
  }
}

void MacServer::answerFromStream(const StreamContext::Ptr& stream, uint32_t bytes) {
  // The commit is capped at the size reserved for the read. The loop then serves waiting packets
  // in order until the bytes or the packets run out. For example, with a read size of 4096 and
  // 1000 bytes received, two requests for 600 each get 600 and 400.
  stream->commit(std::min<size_t>(bytes, static_cast<size_t>(stream->readSize)));
  while (stream->available() > 0) {
    StreamContext::HeadPacket head = stream->frontPacket();
    if (!head) break;
    const Packet packet = head.get();
    // Remembered to see whether this round used up bytes. An auto-in packet stays at the head, so
    // if it takes nothing, as when its area cannot be prepared, the loop would otherwise never
    // end.
    const size_t before = stream->available();
    if (Packet answer = completeFromStream(*stream, packet)) {
      const UrbView urb = selectedUrb(urbAccess(*answer, kQuietCheck));
      NUVO_TRACE("[S] stream: completing irp #%d with %d bytes", static_cast<int>(packet->Irp),
                 static_cast<int>(urb ? urb.TransferBufferLength() : 0));
      // The opening request leaves the pending table with its one answer. An auto-in request stays
      // entered, because it goes on waiting for more bytes after each answer.
      if (!packet->autoIn && packet->Irp == stream->Irp) dropPending(packet);
      sendLater(answer);
    } else {
      writeLog(kLogError, "[S] stream: failed to complete irp #%d", static_cast<int>(packet->Irp));
      setUrbStatusOn(*packet, USBD_STATUS_STALL_PID);
      sendLater(packet);
    }
    const bool stays = packet->autoIn;
    stream->popFront(std::move(head));
    // An auto-in packet stays at the head: stop when it took nothing more.
    if (stays && stream->available() == before) break;
  }
}

void MacServer::completeStream(const StreamContext::Ptr& stream, uint32_t bytes, IOReturn status) {
  // A stream removed while its read was under way is finished: its bytes are dropped and no
  // further read is submitted. The captured pointer keeps the object valid for this check.
  if (!StreamRegistry::findByAddress(stream.get())) {
    writeLog(kLogDebug, "URB completition failed, cannot find context %p", static_cast<void*>(stream.get()));
    return;
  }
  const unsigned ifnum = stream->interfaceNumber;
  const unsigned pipe = stream->pipe;
  // What a read took before it was aborted or failed is the device's data
  // all the same.
  if (status == 0 || bytes > 0) answerFromStream(stream, bytes);
  // After the bytes are handed out, the status decides the stream's future. Success and an abort
  // both lead to a new read, so aborting the pipe does not end the stream. A stall or a device
  // that does not respond gets a pipe reset first. Any other failure ends the stream and its
  // waiting packets.
  if (status == 0) {
    submitStreamRead(stream);
  } else if (status == kIOReturnAborted) {
    writeLog(kLogInfo, "[S] stream: pipe was aborted (0x%02x/0x%02x)", ifnum, pipe);
    submitStreamRead(stream);
  } else if (status == kIOReturnNotResponding || isStall(status)) {
    writeLog(kLogError, "[S] stream: pipe 0x%02x/0x%02x error %s (0x%x)", ifnum, pipe, ioReturnName(status),
             hexOf(status));
    const DeviceProxy::Ptr proxy = deviceProxy();
    if (const InterfaceProxy::Ptr iface = interfaceProxy(proxy, stream->interfaceNumber)) {
      // Failures of the reset and of the clear are only logged, and the read is tried regardless.
      // If the pipe is really unusable, that submission fails and submitStreamRead ends the
      // stream.
      const IOReturn reset = iface->ResetPipe(stream->pipe);
      if (reset != 0) {
        writeLog(kLogError, "[S] %s(%#x) ResetPipe() failed: %s (0x%x)", "complete_bulk_int_stream", pipe,
                 ioReturnName(reset), hexOf(reset));
      }
      const IOReturn clear = iface->ClearPipeStall(stream->pipe, true);
      if (clear != 0) {
        writeLog(kLogError, "[S] %s(%#x) ClearPipeStall() failed: %s (0x%x)", "complete_bulk_int_stream", pipe,
                 ioReturnName(clear), hexOf(clear));
      }
    }
    submitStreamRead(stream);
  } else {
    StreamRegistry::remove(stream.get());
    writeLog(kLogError, "[S] stream: URB failed with 0x%08x (0x%02x/0x%02x)", hexOf(status), ifnum, pipe);
    endStream(stream, status);
  }
}

Packet MacServer::completeFromStream(StreamContext& stream, const Packet& packet) {
  // Both ways of returning null come before any byte is consumed, so a packet that cannot be
  // answered leaves the stream's data for the next one.
  UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  if (!urb) return nullptr;
  // An auto-in request is answered again and again: each answer may carry
  // up to the request's first length, the stream's read size.
  const uint64_t wanted = packet->autoIn ? stream.readSize : urb.TransferBufferLength();
  size_t copied = 0;
  if (wanted > 0) {
    uint8_t* area = prepareTransferBuffer(packet, urb, static_cast<size_t>(wanted));
    if (area == nullptr) return nullptr;
    // Gathers bytes until the request is full, the stream is empty or a short read ends. With a
    // read size of 64, a request for 100 that finds reads of 64 and 20 gets 84 and stops, even if
    // more follows, so the peer still sees where the device ended its transfer. A request for 10
    // takes half of a 20-byte read and leaves the other half for the next request.
    while (copied < wanted) {
      StreamContext::HeadBytes head = stream.peek();
      if (head.empty()) break;
      const size_t n = std::min<size_t>(head.size(), static_cast<size_t>(wanted - copied));
      std::memcpy(area + copied, head.data(), n);
      nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, n);
      copied += n;
      // A read shorter than the read size ended a USB transfer on the device.
      const bool endsTransfer = n == head.size() && head.chunkSize() < stream.readSize;
      stream.consume(std::move(head), n);
      if (endsTransfer) break;
    }
    packet->data.resize(urb.Length() + copied);
    // The view is selected again because the packet's data has just been resized under it.
    urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  }
  // This overwrites the length the peer asked for, which is why an auto-in request takes its limit
  // from the stream's read size above. Otherwise a first answer of 20 bytes would hold each later
  // one to 20.
  if (urb) urb.setTransferBufferLength(static_cast<uint32_t>(copied));
  setUrbStatusOn(*packet, USBD_STATUS_SUCCESS);
  return packet;
}

// ------------------------------------------------------------ isochronous

Packet MacServer::do_urb_isoc_transfer(const Packet& packet, UrbView urb, const EndpointDescr::Ptr& endpoint,
                                       bool /*out*/) {
  // Returns null on both paths: a failure is answered here through sendIsochResponse, a started
  // transfer by completeIsoch. The direction comes from the URB's own flag, not from the
  // parameter.
  const char* name = "do_urb_isoc_transfer";
  const InterfaceDescr::Ptr iface = endpoint->interface();
  const int ifnum = iface ? iface->InterfaceNumber : 0;
  const int pipe = endpoint->index;
  const bool in = (urb.TransferFlags() & USBD_TRANSFER_DIRECTION_IN) != 0;
  const char* direction = in ? "IN" : "OUT";
  IOReturn result = 0;
  // Only transfers that start as soon as possible are run. One that names its own start frame is
  // refused before anything is entered or submitted.
  if ((urb.TransferFlags() & USBD_START_ISO_TRANSFER_ASAP) == 0) {
    writeLog(kLogError, "[S] %s(%d:%d, %s) non-ASAP transfers are not supported, irp %u", name, ifnum, pipe, direction,
             packet->Irp);
    result = kIOReturnUnsupported;
  }
  const InterfaceProxy::Ptr proxy = result == 0 ? interfaceOf(endpoint) : nullptr;
  if (result == 0 && !proxy) {
    writeLog(kLogError, "[S] %s(%d:%d, %s) GetInterfaceProxy failed, irp %u", name, ifnum, pipe, direction,
             packet->Irp);
    result = kIOReturnBadArgument;
  }
  if (result == 0) {
    addPending(packet);
    const uint32_t packets = urb.NumberOfPackets();
    const uint32_t length = urb.TransferBufferLength();
    auto submission = std::make_shared<IsochSubmission>();
    // Held across the proxy call until this function returns, so a completion that comes early
    // waits until the start frame is in the URB. The proxy must therefore run the completion on
    // another thread: called from inside IsochRead or IsochWrite, it would lock a mutex its own
    // thread already holds.
    std::unique_lock<std::mutex> submitting(submission->mutex);
    std::weak_ptr<MacServer> weak = weak_from_this();
    auto completion = [weak, packet, submission](const void* frames, uint32_t count, IOReturn status, bool hostForm) {
      std::lock_guard<std::mutex> submitted(submission->mutex);
      if (auto self = weak.lock()) {
        self->completeIsoch(packet, frames, count, status, hostForm);
      } else {
        writeLog(kLogDebug, "Cannot complete URB, server gone");
      }
    };
    uint64_t startFrame = 0;
    if (in) {
      // The area is split evenly among the packets: 3072 bytes in 8 packets makes 384 each. No
      // packets gives 0 instead of a division by zero.
      const uint32_t frameLength = packets > 0 ? length / packets : 0;
      uint8_t* area = length > 0 ? prepareTransferBuffer(packet, urb, length) : nullptr;
      if (length > 0 && area == nullptr) {
        result = kIOReturnNoResources;
      } else {
        // Cleared first, so parts of the area the device does not fill hold zeros.
        if (area != nullptr) std::memset(area, 0, length);
        result = proxy->IsochRead(static_cast<uint8_t>(pipe), area, length, packets, frameLength, startFrame,
                                  completion);
      }
      if (result != 0) {
        writeLog(kLogError, "[S] %s(%d:%d, %s): IsocReadAsync(%d, %d, %d) failed: %s (0x%x), irp %u", name, ifnum, pipe,
                 direction, static_cast<int>(length), static_cast<int>(packets), static_cast<int>(frameLength),
                 ioReturnName(result), hexOf(result), packet->Irp);
      }
    } else {
      // The frame length is read from the packet offsets, as the second packet starts where the
      // first one ends: offsets 0, 192 and 384 give 192. A single packet has no second offset and
      // takes the whole length.
      const uint32_t frameLength = packets >= 2 ? urb.IsoPacketOffset(1) : packets == 1 ? length : 0;
      const auto [data, held] = urb.trailing();
      const uint32_t bytes = static_cast<uint32_t>(std::min<size_t>(held, length));
      result = proxy->IsochWrite(static_cast<uint8_t>(pipe), bytes > 0 ? data : nullptr, bytes, packets, frameLength,
                                 startFrame, completion);
      if (result != 0) {
        writeLog(kLogError, "[S] %s(%d:%d, %s): IsocWriteAsync(%d, %d, %d, %d) failed: %s (0x%x), irp %u", name, ifnum,
                 pipe, direction, static_cast<int>(bytes), static_cast<int>(packets), static_cast<int>(frameLength),
                 static_cast<int>(startFrame), ioReturnName(result), hexOf(result), packet->Irp);
      }
    }
    if (result == 0) {
      // Written before the completion can answer with it.
      const UrbView now = selectedUrb(urbAccess(*packet, kQuietCheck));
      if (now) now.setStartFrame(static_cast<uint32_t>(startFrame));
      return nullptr;
    }
    // The submission failed, so there is no start frame to protect. The lock is released before
    // the request is taken out of the table and answered.
    submitting.unlock();
    dropPending(packet);
  }
  sendIsochResponse(packet, usbdOf(result), 0);
  return nullptr;
}

void MacServer::completeIsoch(const Packet& packet, const void* frames, uint32_t count, IOReturn status,
                              bool hostForm) {
  removePending(packet);
  const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  if (!urb) return;
  // Limited to the packet entries the URB really has room for: a URB that states 32 packets but
  // holds 8 entries is handled as 8, which keeps the writes below inside its data.
  const size_t packets = std::min<size_t>(urb.NumberOfPackets(), urb.isoPacketsHeld());
  if (status == kIOReturnAborted) {
    // A cancelled transfer reports no bytes for any packet, whatever arrived before the abort; the
    // cancellation itself goes into the URB's status.
    for (size_t i = 0; i < packets; ++i) {
      urb.setIsoPacketLength(i, 0);
      urb.setIsoPacketStatus(i, 0);
    }
    sendIsochResponse(packet, USBD_STATUS_CANCELED, 0);
    return;
  }
  const bool in = (urb.TransferFlags() & USBD_TRANSFER_DIRECTION_IN) != 0;
  if (!in) {
    sendIsochResponse(packet, USBD_STATUS_SUCCESS, 0);
    return;
  }
  const size_t length = urb.Length();
  uint8_t* area = packet->data.data() + length;
  const size_t room = packet->data.size() - length;
  const auto* records = static_cast<const uint8_t*>(frames);
  // Only frames with both a URB entry and a record are handled; a null record pointer makes that
  // none.
  const size_t n = std::min<size_t>(packets, frames != nullptr ? count : 0);
  size_t total = 0;
  size_t source = 0;  // where the device wrote frame i (IOKit form)
  for (size_t i = 0; i < n; ++i) {
    int frameStatus;
    size_t requested;
    size_t actual;
    if (hostForm) {
      // Records lie end to end: record 2 starts at byte 48, with its requested count at 52 and its
      // completed count at 56.
      const uint8_t* r = records + kHostFrameRecordBytes * i;
      frameStatus = static_cast<int>(le::load32(r));
      requested = le::load32(r + 4);
      actual = le::load32(r + 8);
    } else {
      const uint8_t* r = records + kFrameRecordBytes * i;
      frameStatus = static_cast<int>(le::load32(r));
      requested = le::load16(r + 4);
      actual = le::load16(r + 6);
    }
    // A frame that came short or was not sent does not count as an error; its length says what
    // there is.
    if (frameStatus == kIOReturnUnderrun || frameStatus == kIOUSBNotSent1Err || frameStatus == kIOUSBNotSent2Err) {
      frameStatus = 0;
    }
    actual = std::min(actual, requested);
    if (!hostForm) {
      // The device wrote frame after frame at steps of the requested count:
      // the frames' data is moved together.
      const size_t moved = source < room ? std::min(actual, room - source) : 0;
      // Example with three frames of 100 requested that returned 100, 40 and 100 bytes. The first
      // two are already in place; the third lies at 200 and moves to 140, for a total of 240.
      // Source and target overlap there, hence memmove. `source` advances by the requested count
      // even for a short frame, since the next frame's data starts there.
      if (moved > 0 && source != total) std::memmove(area + total, area + source, moved);
      actual = moved;
      source += requested;
    }
    urb.setIsoPacketLength(i, static_cast<uint32_t>(actual));
    urb.setIsoPacketStatus(i, isochFrameStatus(frameStatus));
    total += actual;
  }
  // The transfer as a whole reports success; a frame that failed shows it in its own packet
  // status.
  sendIsochResponse(packet, USBD_STATUS_SUCCESS, std::min(total, room));
}

// The common end of isochronous requests, for a failed submission as well as a completion. Data is
// cut to the URB plus `bytes`, so passing 0 sends the URB alone with its packet entries.
void MacServer::sendIsochResponse(const Packet& packet, uint32_t usbdStatus, size_t bytes) {
  const char* name = "DoSendISOCResponse";
  setUrbStatusOn(*packet, usbdStatus);
  setTransferLength(*packet, static_cast<uint32_t>(bytes));
  const UrbView urb = selectedUrb(urbAccess(*packet, kQuietCheck));
  if (urb) packet->data.resize(urb.Length() + bytes);
  if (usbdStatus != 0) {
    if (usbdStatus == USBD_STATUS_CANCELED) {
      writeLog(kLogWarning, "%s: ISOC request was aborted, irp %u", name, packet->Irp);
    } else {
      writeLog(kLogWarning, "%s: ISOC request failed with 0x%x, irp %u", name, usbdStatus, packet->Irp);
    }
    NUVO_TRACE("irp %d, response with status 0x%x", static_cast<int>(packet->Irp), usbdStatus);
  } else {
    NUVO_TRACE("irp %d, response %u bytes (%d frames)", static_cast<int>(packet->Irp), static_cast<unsigned>(bytes),
               urb ? static_cast<int>(urb.NumberOfPackets()) : 0);
  }
  sendLater(packet);
}

// ----------------------------------------------------------- pipe requests

Packet MacServer::do_urb_pipe_request(const Packet& packet, const EndpointDescr::Ptr& endpoint, int kind) {
  const char* name = "do_urb_pipe_request";
  const char* kindName = pipeRequestName(kind);
  bool gone = false;
  const InterfaceProxy::Ptr proxy = interfaceOf(endpoint, &gone);
  const uint8_t pipe = endpoint->index;
  const unsigned address = endpoint->EndpointAddress;
  IOReturn result = kIOReturnNoDevice;
  // Runs the operation at once and answers with the packet itself, so nothing enters the pending
  // table. Without a proxy, or for an unknown kind, the result stays at the missing device set
  // above.
  if (proxy && !gone) {
    switch (kind) {
      case kAbortPipe:
        result = proxy->AbortPipe(pipe);
        break;
      case kResetPipe:
        result = proxy->ResetPipe(pipe);
        break;
      case kClearStall:
        result = proxy->ClearPipeStall(pipe, false);
        break;
      case kResetPipeAndClearStall: {
        // A failed reset is logged but does not stop the clear, and the clear's result alone
        // decides the answer.
        const IOReturn reset = proxy->ResetPipe(pipe);
        if (reset != 0) {
          writeLog(kLogError, "[S] %s(%#x, %s) ResetPipe() failed: %s (0x%x), irp %u", name, address, kindName,
                   ioReturnName(reset), hexOf(reset), packet->Irp);
        }
        result = proxy->ClearPipeStall(pipe, true);
        if (result != 0) {
          writeLog(kLogError, "[S] %s(%#x, %s) ClearPipeStall() failed: %s (0x%x), irp %u", name, address, kindName,
                   ioReturnName(result), hexOf(result), packet->Irp);
        }
        break;
      }
      default:
        break;
    }
  }
  if (result == 0) {
    setUrbStatusOn(*packet, USBD_STATUS_SUCCESS);
    writeLog(kLogDebug, "[S] %s(%#x, %s) complete, irp %u", name, address, kindName, packet->Irp);
  } else {
    // A URB request carries its failure in the URB's status. Other requests that reach this
    // operation have no URB to write to, so the failure goes into the packet's own status.
    if (packet->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        packet->ioControlCode() == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      setUrbStatusOn(*packet, usbdOf(result));
    } else {
      packet->Status = STATUS_UNSUCCESSFUL;
    }
    writeLog(kLogError, "[S] %s(%#x, %s) failed: %s (0x%x), irp %u", name, address, kindName, ioReturnName(result),
             hexOf(result), packet->Irp);
  }
  return packet;
}

// ---------------------------------------------------------------- cancel

void MacServer::do_cancel_irp(uint32_t irp) {
  const char* name = "do_cancel_irp";
  // Copied out so that the mutex is free before the proxies are called: an abort makes completions
  // run, and those take the same mutex to remove their entries. The entry stays in the table,
  // because the cancelled request is still answered by its completion.
  Pending entry;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(irp);
    if (it == pending_.end()) {
      // An ordinary race rather than an error: the completion took the entry out before the cancel
      // arrived.
      writeLog(kLogDebug, "[S] %s(%d): URB already completed?", name, static_cast<int>(irp));
      return;
    }
    entry = it->second;
  }
  if (!entry.hasUrb) {
    writeLog(kLogDebug, "[S] %s: Cancel irp %d, not supported", name, static_cast<int>(irp));
    return;
  }
  switch (entry.function) {
    // Every request the control executor runs is on the default pipe; the
    // client sends most control requests as descriptor, feature, status,
    // vendor or class URBs.
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR:
      if (const DeviceProxy::Ptr proxy = deviceProxy()) proxy->AbortPipeZero();
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: {
      // The endpoint is looked up by the handle saved when the request was entered, not read from
      // the packet, which the device layer may be using. If the current configuration no longer
      // has that handle, nothing is aborted. The abort names a pipe, not a request, so other
      // transfers on the same pipe are affected too.
      const ConfigurationDescr::Ptr configuration = currentConfiguration();
      const EndpointDescr::Ptr endpoint = configuration ? configuration->findEndpoint(entry.pipeHandle) : nullptr;
      if (const InterfaceProxy::Ptr proxy = endpoint ? interfaceOf(endpoint) : nullptr) proxy->AbortPipe(endpoint->index);
      break;
    }
    default:
      writeLog(kLogError, "[S] %s: Cancel irp %d, not supported URB function", name, static_cast<int>(irp));
      break;
  }
}

}  // namespace nuvo
