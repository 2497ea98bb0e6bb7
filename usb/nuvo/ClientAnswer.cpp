// nuvo::Client: what the client does with every packet the server sends:
// matching answers to kept requests, data pushed for auto-in endpoints, the
// completion messages for the virtual host controller, descriptor recording
// and patching, the pipe handles of selected configurations and interfaces,
// and the isochronous OUT requests completed locally when the server is late.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/core/PathCounters.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/UsbDescriptors.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {

namespace {

using namespace wdk;

constexpr size_t kMinAnswerBytes = 24;  // shorter answer data holds no URB header
// Compared with the first 32-bit word of the data of an IRP_MJ_PNP_CALLBACK packet; a match makes
// the packet an expected one that is only logged.
constexpr uint32_t kCallIsochOutTimer = 18;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr size_t kDeviceDescriptorBytes = 18;
// A binary-coded decimal: 0x0210 reads as USB 2.10, so the controller no longer sees a 3.x device.
constexpr uint16_t kPatchedBcdUsb = 0x0210;
constexpr uint8_t kSuperSpeedMaxPacket0 = 9;  // 2^9 = 512
constexpr uint8_t kHighSpeedMaxPacket0 = 64;
constexpr uint16_t kHighSpeedBulkMaxPacket = 512;
// The low 11 bits of wMaxPacketSize hold the size. The patch compares only these and carries the
// upper five over unchanged.
constexpr uint16_t kMaxPacketSizeBits = 0x07FF;
// The mode patchDeviceDescriptor stores once it has patched a SuperSpeed device descriptor. Mode 0
// lets configuration descriptors pass untouched.
constexpr uint32_t kHcdPatchSuper = 3;
// GetMaxLUN of a bulk-only mass-storage device: class, interface, IN.
constexpr uint8_t kGetMaxLun[8] = {0xA1, 0xFE, 0, 0, 0, 0, 1, 0};

// A field that does not fit whole in the buffer reads as 0, so a short or empty message needs no
// size check at the call.
uint32_t load32(const buffer& b, size_t offset) { return offset + 4 <= b.size() ? le::load32(b.data() + offset) : 0; }
uint64_t load64(const buffer& b, size_t offset) { return offset + 8 <= b.size() ? le::load64(b.data() + offset) : 0; }
unsigned long long hex64(uint64_t v) { return static_cast<unsigned long long>(v); }
const char* bits(bool is64) { return is64 ? "64" : "32"; }

// Handed to the auto-in stream as its completion builder: status 0, with `n` both as the moved
// length and as the number of bytes attached.
buffer servedCompletion(const buffer& message, uint32_t n, const uint8_t* data) {
  return makeCompletion(load64(message, kMsgContext), 0, n, data, n);
}

// An interim answer: the server is still working on the request (the packet
// says STATUS_PENDING, or its URB a pending USBD status). It completes nothing.
bool isInterim(WUNP_in& packet) {
  // The packet's own status decides first; the URB is looked at only in internal device control
  // packets, and a packet without a usable URB counts as final.
  if (packet.Status == STATUS_PENDING) return true;
  if (packet.MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return false;
  const UrbView urb = selectedUrb(urbAccess(packet, kQuietCheck));
  return urb && USBD_PENDING(urb.Status());
}

}  // namespace

// ------------------------------------------------------------- receiving

void Client::onWunpReceived(const WUNP_in::Ptr& packet) {
  if (!packet) return;
  // Under the lock the packet is only sorted; what must run for it is noted here and done after
  // the lock is gone. std::mutex is not recursive, and sweepIsochOut at the end takes mutex_
  // again.
  Request matched;
  bool pushed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t irp = packet->Irp;
    // This test has to come first: an interim answer must not use up the ignore or pending entry,
    // or the final answer with the same Irp would be reported as unexpected. Packets with an
    // unknown Irp skip it, whatever their status.
    if ((pending_.count(irp) != 0 || ignore_.count(irp) != 0) && isInterim(*packet)) {
      // The request stays out (or ignored) until its final answer.
      writeLog(kLogDebug, "[C] Interim answer, irp %u: waiting for the final one", irp);
    } else if (ignore_.erase(irp) != 0) {
      // The erase in the condition both tests and removes, so one ignore entry swallows exactly
      // one final answer.
      writeLog(kLogDebug, "[C] Response ignored, Cancel(%d), irp %u", static_cast<int>(packet->Cancel), irp);
      pending_.erase(irp);
      // Only cancelled bulk and interrupt IN transfers are listed here. Their answer may carry
      // bytes the device has already handed over and will not send again, so these are kept for
      // the endpoint's next transfer.
      if (auto cancelled = cancelledIn_.find(irp); cancelled != cancelledIn_.end()) {
        keepCancelledAnswerLocked(cancelled->second, packet);
        cancelledIn_.erase(cancelled);
      }
    } else if (packet->autoIn && hasURB(*packet)) {
      // Pushed data finds its stream by pipe handle, not by Irp. It is therefore tested before the
      // pending table, and a pending entry with the same Irp stays where it is.
      pushed = true;
    } else if (auto it = pending_.find(irp); it != pending_.end()) {
      // Copied out before the erase, which destroys the table's entry.
      matched = it->second;
      pending_.erase(it);
      auto urb = urbTable_.find(matched->urbContext);
      // The controller may have reused the context for a newer request. If context C went from irp
      // 7 to irp 9, the answer to 7 must leave C -> 9 in place, or a later cancel of C would not
      // find its request.
      if (urb != urbTable_.end() && urb->second == irp) urbTable_.erase(urb);
      const uint32_t pipe = load32(matched->request, kMsgPipe);
      const uint32_t type = pipeType(pipe);
      // With nothing kept for the endpoint the answer goes on as it came. Otherwise older bytes
      // must reach the controller before the ones in this answer.
      if (pipeIn(pipe) && (type == kTransferBulk || type == kTransferInterrupt) &&
          !carried_[pipeEndpoint(pipe)].empty()) {
        serveCarriedLocked(pipeEndpoint(pipe), load32(matched->request, kMsgLength), packet);
      }
    } else {
      // Only the timer callback clears this flag. Another callback is logged as such and then,
      // unless its status is pending, once more with the list of waiting Irps.
      bool unexpected = true;
      if (packet->MajorFunction == IRP_MJ_PNP_CALLBACK && packet->data.size() >= kCallRecordBytes) {
        if (le::load32(packet->data.data()) == kCallIsochOutTimer) {
          writeLog(kLogDebug, "IsochOutTimer => %d", static_cast<int>(static_cast<uint32_t>(packet->Information)));
          unexpected = false;
        } else {
          writeLog(kLogWarning, "Unexpected IRP_MJ_PNP_CALLBACK, irp %u", irp);
        }
      }
      if (unexpected && packet->Status != STATUS_PENDING) {
        std::string waiting;
        for (const auto& entry : pending_) {
          if (!waiting.empty()) waiting += ",";
          waiting += std::to_string(static_cast<int>(entry.first));
        }
        writeLog(kLogWarning, "Unexpected irp %u, waiting for %s", irp, waiting.c_str());
      }
    }
  }
  // Handlers and completions run without the client's locks.
  if (pushed) takePushedData(packet);
  if (matched && matched->responseHandler) matched->responseHandler(matched, packet);
  // onReadTimeout sweeps too, but steady traffic can keep a read timeout from occurring, so each
  // packet also triggers a sweep. It runs after the matching, so an isochronous OUT answer that
  // has just arrived late still counts as the real answer.
  sweepIsochOut();
}

// Routes pushed bytes in two lookups: pipe handle to endpoint address in state_.endpoints, then
// device and address to the stream in StreamRegistry. The first works only after a
// select-configuration or select-interface answer has recorded the handle; without a stream the
// data is dropped.
void Client::takePushedData(const WUNP_in::Ptr& packet) {
  const UrbView urb = selectedUrb(urbAccess(*packet, "onWunpReceived"));
  if (!urb) return;
  const uint64_t handle = urb.PipeHandle();
  const uint32_t length = urb.TransferBufferLength();
  uint8_t address = 0;
  {
    // Held for the lookup alone, because delivering to the stream below can run completions.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = state_.endpoints.find(handle);
    if (it != state_.endpoints.end()) {
      address = it->second;
    } else {
      writeLog(kLogError, "%s(%#llx): no endpoint for pipe handle", "getEndpointAddress", hex64(handle));
    }
  }
  const uint32_t deviceId = hub_ != nullptr ? hub_->getDeviceId() : 0;
  auto stream = std::dynamic_pointer_cast<MacStreamContext>(StreamRegistry::find(deviceId, 0, address));
  if (!stream) {
    writeLog(kLogError, "[C] auto-in: failed to complete irp %u (no context)", packet->Irp);
    return;
  }
  const auto [bytes, held] = urb.trailing();
  // Neither number is enough alone: if the URB claims 512 bytes but 300 follow it, 300 are
  // delivered.
  const size_t n = std::min<size_t>(length, held);
  const uint32_t usbd = urb.Status();
  // Error codes of USBD have the top bit set, so as signed numbers they are negative; a stall,
  // 0xC0000004, is one. Zero and the other non-negative codes are delivered as data.
  if (static_cast<int32_t>(usbd) >= 0) {
    stream->deliver(bytes, n, servedCompletion);
    return;
  }
  // The server's read failed and its stream may have ended: the waiting
  // transfers end with the failure, and the next one asks for a new stream.
  if (n > 0) stream->deliver(bytes, n, servedCompletion);
  writeLog(kLogError, "[C] auto-in: stream of endpoint %#x failed with %#x %s, irp %u", unsigned{address}, usbd,
           usbdStatusName(static_cast<int>(usbd)), packet->Irp);
  const int result = usbdStatusToIoReturn(static_cast<int>(usbd));
  // end() gives back the requests that were still waiting. Each is completed here under its own
  // context with the translated error and no data; one without a completion is passed over.
  for (const MacStreamContext::Request& request : stream->end()) {
    if (request.second) request.second(makeCompletion(load64(request.first, kMsgContext), result, 0));
  }
}

MacStreamContext::Outcome Client::serveOrQueue(const std::shared_ptr<MacStreamContext>& stream,
                                               const buffer& message, const Completion& completion) {
  // Filled in by the stream and read only when the outcome is kServed; it serves the trace line,
  // while the caller gets the outcome.
  uint32_t served = 0;
  const MacStreamContext::Outcome outcome = stream->serveOrQueue(message, completion, servedCompletion, &served);
  if (outcome == MacStreamContext::Outcome::kServed) {
    NUVO_TRACE("[C] auto-in: completing urb immediately with %d bytes", static_cast<int>(served));
  } else {
    NUVO_TRACE("[C] auto-in: enqueue urb %d bytes", static_cast<int>(load32(message, kMsgLength)));
  }
  return outcome;
}

// ------------------------------------------------- kept bytes (no auto-in)

bool Client::inFlightLocked(uint32_t endpoint) const {
  // Call with mutex_ held. Direction and type are compared as well as the number, so a control,
  // isochronous or OUT transfer on the same endpoint number does not count.
  for (const auto& [irp, request] : pending_) {
    const uint32_t pipe = load32(request->request, kMsgPipe);
    const uint32_t type = pipeType(pipe);
    if (pipeIn(pipe) && (type == kTransferBulk || type == kTransferInterrupt) && pipeEndpoint(pipe) == endpoint) {
      return true;
    }
  }
  return false;
}

void Client::carryLocked(uint32_t endpoint, const uint8_t* bytes, size_t n) {
  // Empty chunks are never stored. A non-empty queue therefore means there are bytes to serve,
  // which onWunpReceived relies on.
  if (n == 0) return;
  // The bytes are copied because they point into a packet whose data serveCarriedLocked rewrites
  // right afterwards. The mask keeps the index within the 16 queues.
  carried_[endpoint & 0x0F].push_back(buffer::fromBytes(bytes, n));
  nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, n);
}

buffer Client::takeCarriedLocked(uint32_t endpoint, uint32_t length) {
  std::deque<buffer>& kept = carried_[endpoint & 0x0F];
  // A transfer of length 0 takes nothing, and the queue stays as it is.
  if (kept.empty() || length == 0) return buffer();
  // At most one chunk is handed out, even if the transfer has room for more: with chunks of 64 and
  // 512 bytes kept, a transfer of 1024 gets 64. Bytes of two separate answers are thus never
  // merged into one transfer.
  buffer head = kept.front();
  kept.pop_front();
  if (head.size() <= length) return head;
  // The rest of the chunk stays at the head for the next transfer.
  kept.push_front(buffer::fromBytes(head.data() + length, head.size() - length));
  // Cut only after the remainder was copied out of it. A chunk of 512 bytes and a transfer of 100
  // give 100 bytes now and leave 412 at the head.
  head.resize(length);
  return head;
}

void Client::keepCancelledAnswerLocked(uint32_t endpoint, const WUNP_in::Ptr& answer) {
  const UrbView urb = selectedUrb(urbAccess(*answer, kQuietCheck));
  if (!urb || answer->Status == STATUS_PENDING) return;
  const auto [bytes, held] = urb.trailing();
  // The URB's own status is not tested, since a cancelled transfer may report an error and still
  // hold bytes that were moved before the cancel took effect.
  const size_t n = std::min<size_t>(held, urb.TransferBufferLength());
  if (n == 0) return;
  writeLog(kLogInfo, "[C] %zu bytes of cancelled irp %u wait for the next transfer of endpoint %u", n, answer->Irp,
           endpoint);
  carryLocked(endpoint, bytes, n);
}

void Client::serveCarriedLocked(uint32_t endpoint, uint32_t transferLength, const WUNP_in::Ptr& answer) {
  // Swaps the answer's data for the oldest kept chunk. With A (64 bytes) kept and an answer B (512
  // bytes) to a transfer of 512, B joins the queue and the answer leaves with A; the next answer
  // then brings B.
  UrbView urb = selectedUrb(urbAccess(*answer, kQuietCheck));
  if (!urb || answer->Status == STATUS_PENDING) return;
  const auto [bytes, held] = urb.trailing();
  // Appending before taking keeps the endpoint's bytes in arrival order. An answer without bytes
  // adds nothing, which lets the queue drain. The bytes of a failed answer are kept as well.
  carryLocked(endpoint, bytes, std::min<size_t>(held, urb.TransferBufferLength()));
  // A failed transfer reports its failure; the kept bytes wait on.
  const bool failed = static_cast<int32_t>(urb.Status()) < 0;
  const buffer head = failed ? buffer() : takeCarriedLocked(endpoint, transferLength);
  // Read before the resize: the view and `bytes` point into answer->data, which the resize may
  // move.
  const size_t urbLength = urb.Length();
  // Drops the answer's own trailing bytes, already copied to the queue, and makes room for the
  // head chunk right behind the URB.
  answer->data.resize(urbLength + head.size());
  if (!head.empty()) {
    std::memcpy(answer->data.data() + urbLength, head.data(), head.size());
    nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, head.size());
  }
  // The old view may point at freed memory after the resize, so a new one is taken. The length has
  // to be rewritten too, because onServerResponse limits the data it passes on by this field.
  urb = selectedUrb(urbAccess(*answer, kQuietCheck));
  if (urb) urb.setTransferBufferLength(static_cast<uint32_t>(head.size()));
}

// -------------------------------------------------------------- answers

void Client::onServerResponse(const Request& request, const WUNP_in::Ptr& answer) {
  if (answer->Irp != request->Irp) {
    writeLog(kLogWarning, "Server response irp %u != client request irp %u", answer->Irp, request->Irp);
  }
  if (answer->is64 != request->is64) {
    writeLog(kLogWarning, "Server response is %s-bit, but client request was %s-bit, irp %u", bits(answer->is64),
             bits(request->is64), answer->Irp);
  }
  // Type, direction and the greatest length come from the controller's own message, not from the
  // answer. The two mismatches above are only logged.
  const buffer& message = request->request;
  const uint32_t pipe = load32(message, kMsgPipe);
  const uint32_t type = pipeType(pipe);
  const bool in = pipeIn(pipe);
  const uint32_t transferLength = load32(message, kMsgLength);

  // `result` is the status the controller gets, `usbd` the raw one of the URB. They are kept apart
  // because the stall handling below looks at the raw status.
  int result = 0;
  uint32_t usbd = 0;
  bool maxLunCleared = false;
  // Stays empty when the answer is too short. The code that builds the completion then reports the
  // error without data; `usbd` stays 0, so no endpoint reset follows.
  UrbView urb;
  if (answer->data.size() < kMinAnswerBytes) {
    if (type == kTransferControl) {
      writeLog(kLogError, "Control packet error: Too short response (%zu < %zu)", answer->data.size(), kMinAnswerBytes);
    } else {
      writeLog(kLogError, "Data transfer stage error: Too short response received");
    }
    result = usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_INVALID_PARAMETER));
  } else {
    // A view onto the answer's bytes, not a copy: what is patched or rewritten through it below
    // ends up in the completion. The layout follows the answer's own bitness.
    urb = UrbView(answer->data.data(), answer->data.size(), answer->is64);
    usbd = urb.Status();
    const bool ok = usbd == 0;
    if (type == kTransferIsoch) {
      NUVO_TRACE("[C] urb %s: irp %u, frame %u, errors %u, status %#x %s", ok ? "completed" : "failed", answer->Irp,
                 urb.StartFrame(), urb.ErrorCount(), usbd, ok ? "" : usbdStatusName(static_cast<int>(usbd)));
    } else {
      NUVO_TRACE("[C] urb %s: irp %u, length %u, status %#x %s", ok ? "completed" : "failed", answer->Irp,
                 urb.TransferBufferLength(), usbd, ok ? "" : usbdStatusName(static_cast<int>(usbd)));
    }
    // Only negative codes fail the transfer. A non-zero status without the top bit appears as
    // failed in the trace above but is treated as a success from here on.
    const bool failed = static_cast<int32_t>(usbd) < 0;
    switch (type) {
      case kTransferControl: {
        if (failed) {
          // Requests are built in the 64-bit layout, hence the fixed `true` whatever the answer's
          // layout is.
          const UrbView sent(request->data.data(), request->data.size(), true);
          uint8_t setup[8];
          sent.SetupPacket(setup);
          // A bulk-only mass-storage device with a single unit may stall GetMaxLUN, so this stall
          // is no error. Clearing `usbd` keeps `result` at 0 and also prevents the endpoint reset
          // below. All eight setup bytes must match, which means interface 0 and length 1.
          if (usbd == USBD_STATUS_STALL_PID && std::memcmp(setup, kGetMaxLun, sizeof setup) == 0) {
            usbd = 0;
            maxLunCleared = true;
            NUVO_TRACE("[C] SCSI GetMaxLUN error was cleared, irp %u", answer->Irp);
          } else {
            result = usbdStatusToIoReturn(static_cast<int>(usbd));
          }
        }
        // Tested anew rather than as an else branch, because the GetMaxLUN case has just turned a
        // failure into a success.
        if (static_cast<int32_t>(usbd) >= 0) {
          // The handlers run before the completion is built: the controller's next request then
          // finds the new pipe handles, and patched descriptors are what it receives.
          switch (urb.Function()) {
            case URB_FUNCTION_SELECT_CONFIGURATION:
              onSelectConfiguration(answer, urb);
              break;
            case URB_FUNCTION_SELECT_INTERFACE:
              onSelectInterface(answer, urb);
              break;
            case URB_FUNCTION_CONTROL_TRANSFER:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
              recordDescriptors(request, answer, urb);
              break;
            default:
              break;
          }
          result = 0;
        }
        break;
      }
      case kTransferBulk:
      case kTransferInterrupt:
        result = failed ? usbdStatusToIoReturn(static_cast<int>(usbd)) : 0;
        break;
      default:  // isochronous
        if (failed) {
          const UrbView sent(request->data.data(), request->data.size(), true);
          const size_t held = urb.isoPacketsHeld();
          // Bounded by the packet records the answer really holds as well as by the count it
          // claims. The statuses are translated in place, and makeIsochCompletion reads them from
          // there.
          for (size_t i = 0; i < held && i < urb.NumberOfPackets(); ++i) {
            const uint32_t status = urb.IsoPacketStatus(i);
            urb.setIsoPacketStatus(i, status == USBD_STATUS_BAD_START_FRAME
                                          ? sent.IsoPacketStatus(i)
                                          : static_cast<uint32_t>(usbdStatusToIoReturn(static_cast<int>(status))));
          }
          result = usbdStatusToIoReturn(static_cast<int>(usbd));
        }
        break;
    }
  }

  // Asked for before the completion runs, so the reset precedes whatever the controller sends on
  // hearing of the stall. It also happens for a request that has no completion.
  if (usbd == USBD_STATUS_STALL_PID) resetEndpoint(pipe);
  if (!request->completion) return;

  const uint64_t context = request->urbContext;
  buffer completion;
  if (type == kTransferIsoch) {
    completion = makeIsochCompletion(request, urb, in, result);
  } else if (!in) {
    const uint32_t total = load32(message, kMsgTotalSize);
    const size_t header = kMsgHeaderBytes + (type == kTransferControl ? kMsgSetupBytes : 0);
    // The length of an OUT transfer is what follows the headers in the controller's message. The
    // comparison keeps the unsigned subtraction from wrapping when the message is shorter than its
    // headers.
    uint32_t sent = total > header ? static_cast<uint32_t>(total - header) : 0;
    // A failed OUT moved what the URB says the device took before it failed
    // (nothing without a URB), never more than was given.
    if (result != 0) sent = urb ? std::min(sent, urb.TransferBufferLength()) : 0;
    completion = makeCompletion(context, result, sent);
  } else if (maxLunCleared) {
    // The device has no GetMaxLUN: it has one unit, number 0.
    const uint8_t lun = 0;
    completion = makeCompletion(context, result, 1, &lun, 1);
  } else if (!urb) {
    completion = makeCompletion(context, result, 0);
  } else {
    // The bytes after the URB, no more than the URB says were moved and
    // never more than the controller asked for.
    const auto [bytes, held] = urb.trailing();
    // The smallest of three bounds: with 600 bytes held, 512 claimed by the URB and 256 asked for,
    // 256 are passed on.
    const size_t n = std::min<size_t>({held, urb.TransferBufferLength(), transferLength});
    completion = makeCompletion(context, result, static_cast<uint32_t>(n), bytes, n);
  }
  request->completion(completion);
}

buffer Client::makeIsochCompletion(const Request& request, const UrbView& urb, bool in, int status) {
  const uint64_t context = request->urbContext;
  const buffer& message = request->request;
  if (!urb) return makeCompletion(context, status, 0);
  const uint32_t requested = load32(message, kMsgIsochPackets);
  // The record loops below read from the URB and write to the completion, so the count must fit
  // the claimed number, the records held and the number the controller asked for.
  const size_t packets = std::min<size_t>({urb.NumberOfPackets(), urb.isoPacketsHeld(), requested});
  const auto [bytes, held] = urb.trailing();
  const uint32_t transferLength = urb.TransferBufferLength();
  // Data starts at `records`, directly behind the packet records, while the message's total size
  // reckons kCplIsochRecordRoom for each packet. The two offsets are not interchangeable.
  const size_t records = kCplIsochRecords + kCplIsochRecordBytes * packets;
  const size_t room = kCplIsochRecords + kCplIsochRecordRoom * packets;

  buffer completion;
  if (held > transferLength) {
    // More data than the URB says: the controller gets the overrun status
    // and no data, never the surplus.
    writeLog(kLogError, "%s: actual_length %zu > TransferBufferLength %zu", "makeISOResponse", held,
             size_t{transferLength});
    completion = buffer::create(room);
    uint8_t* c = completion.data();
    le::store32(c + kCplTotalSize, static_cast<uint32_t>(room));
    le::store32(c + kCplKind, kCplKindCompletion);
    le::store64(c + kCplContext, context);
    le::store32(c + kCplStatus, static_cast<uint32_t>(kIOReturnOverrun));
    le::store32(c + kCplIsochStartFrame, urb.StartFrame());
    le::store32(c + kCplIsochPackets, static_cast<uint32_t>(packets));
    le::store32(c + kCplIsochErrorCount, urb.ErrorCount());
    for (size_t i = 0; i < packets; ++i) {
      // A record is a 32-bit length followed by a 32-bit status, hence the offset of 4.
      le::store32(c + kCplIsochRecords + kCplIsochRecordBytes * i + 4, static_cast<uint32_t>(kIOReturnOverrun));
    }
    return completion;
  }
  const uint32_t actual = std::min(transferLength, load32(message, kMsgLength));
  // An OUT completion reports the moved length in its header but carries no data, so only an IN
  // one grows by `actual`.
  const size_t total = room + (in ? actual : 0);
  completion = buffer::create(total);
  uint8_t* c = completion.data();
  le::store32(c + kCplTotalSize, static_cast<uint32_t>(total));
  le::store32(c + kCplKind, kCplKindCompletion);
  le::store64(c + kCplContext, context);
  le::store32(c + kCplStatus, static_cast<uint32_t>(status));
  le::store32(c + kCplActualLength, actual);
  le::store32(c + kCplIsochStartFrame, urb.StartFrame());
  le::store32(c + kCplIsochPackets, static_cast<uint32_t>(packets));
  le::store32(c + kCplIsochErrorCount, urb.ErrorCount());
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* record = c + kCplIsochRecords + kCplIsochRecordBytes * i;
    le::store32(record, urb.IsoPacketLength(i));
    le::store32(record + 4, urb.IsoPacketStatus(i));
  }
  if (in && held > 0) {
    // `held` bounds the reading from the answer, `actual` the bytes handed to the controller.
    std::memcpy(c + records, bytes, std::min<size_t>(held, actual));
    nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, std::min<size_t>(held, actual));
  }
  const uint32_t startFrame = urb.StartFrame();
  if (startFrame != 0) {
    // The delta must be taken before the last frame is overwritten; unsigned arithmetic keeps it
    // right when the frame number wraps. After frames 1000 and 1008 the delta is 8, and
    // commitIsochOut uses 1016 for an expired transfer. That made-up frame comes through here too,
    // so the next one gets 1024.
    frameDelta_.store(startFrame - lastStartFrame_.load());
    lastStartFrame_.store(startFrame);
  }
  return completion;
}

// ----------------------------------------- configurations and interfaces

void Client::setPipeHandleLocked(uint8_t endpointAddress, uint64_t handle, uint32_t pipeType) {
  // Call with stateMutex_ held. The default pipe has a field of its own and is not entered in the
  // handle-to-address map.
  if (pipeType == UsbdPipeTypeControl && (endpointAddress & 0x0F) == 0) {
    state_.defaultPipe = handle;
    return;
  }
  // Bit 7 of the address is the direction and the low four bits are the number: 0x81 goes to
  // inPipes[1], 0x02 to outPipes[2]. The reverse map is what takePushedData searches.
  auto& table = (endpointAddress & 0x80) != 0 ? state_.inPipes : state_.outPipes;
  table[endpointAddress & 0x0F] = handle;
  state_.endpoints[handle] = endpointAddress;
}

// The tables and the reverse map are cleared together, so that no handle can still be found in one
// of them after it has gone from the other. Call with stateMutex_ held.
void Client::clearPipeHandlesLocked() {
  state_.defaultPipe = 0;
  state_.inPipes.fill(0);
  state_.outPipes.fill(0);
  state_.endpoints.clear();
}

void Client::onSelectConfiguration(const WUNP_in::Ptr& answer, const UrbView& urb) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Done before the handle is examined, since the old pipes are void after any successful
    // selection, including the one that leaves the device unconfigured.
    clearPipeHandlesLocked();
    // The result is filed under activeConfiguration, not under a value from the answer, so that
    // field must already hold the new configuration when the answer arrives.
    const uint8_t active = state_.activeConfiguration;
    const uint64_t handle = urb.ConfigurationHandle();
    if (handle == 0) {
      writeLog(kLogInfo, "[C] Configuration #%d selected, device unconfigured", int{active});
      return;
    }
    Configuration& configuration = state_.configurations[active];
    configuration.handle = handle;
    const bool is64 = urb.is64();
    const size_t limit = std::min<size_t>(answer->data.size(), urb.Length());
    const size_t header = UsbdInterfaceInformation::headerBytes(is64);
    size_t offset = UrbView::firstInterfaceOffset(is64);
    // Walks the interface records packed one after another. Testing `offset < limit` first keeps
    // the subtraction from wrapping; the second test asks for room for a whole record header.
    while (offset < limit && limit - offset > header - 1) {
      const UsbdInterfaceInformation record(urb.bytes() + offset, limit - offset, is64);
      const size_t length = record.Length();
      // Also guarantees progress: a record of length 0 would otherwise keep the loop at the same
      // offset for ever.
      if (length < header) {
        writeLog(kLogNotice, "Too short interface descriptor received");
        break;
      }
      if (length > limit - offset) {
        writeLog(kLogNotice, "Too long interface descriptor received");
        break;
      }
      const uint32_t pipes = record.NumberOfPipes();
      // The length has to be exactly right for the number of pipes, so the loop below reads inside
      // the record. Records accepted before a broken one stay recorded.
      if (length != UsbdInterfaceInformation::sizeFor(pipes, is64)) {
        writeLog(kLogNotice, "Broken interface descriptor received");
        break;
      }
      configuration.interfaces[record.InterfaceNumber()][record.AlternateSetting()] = static_cast<int>(pipes);
      for (uint32_t i = 0; i < pipes; ++i) {
        setPipeHandleLocked(record.EndpointAddress(i), record.PipeHandle(i), record.PipeType(i));
      }
      offset += length;
    }
    writeLog(kLogInfo, "[C] Configuration #%d selected", int{active});
  }
  writeLog(kLogDebug, "%s", deviceStateLine().c_str());
}

void Client::onSelectInterface(const WUNP_in::Ptr& /*answer*/, const UrbView& urb) {
  const UsbdInterfaceInformation record = urb.selectedInterface();
  if (!record.headerFits()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const uint32_t pipes = record.NumberOfPipes();
    state_.configurations[state_.activeConfiguration].interfaces[record.InterfaceNumber()][record.AlternateSetting()] =
        static_cast<int>(pipes);
    // No handles are cleared here, because the other interfaces keep their pipes. Unlike the
    // configuration case, a cut-off record is used as far as whole pipes fit, though the count
    // stored above is the one it claims.
    for (uint32_t i = 0; i < pipes && record.pipeFits(i); ++i) {
      setPipeHandleLocked(record.EndpointAddress(i), record.PipeHandle(i), record.PipeType(i));
    }
    writeLog(kLogInfo, "[C] Interface %d.%d selected", int{record.InterfaceNumber()}, int{record.AlternateSetting()});
  }
  writeLog(kLogDebug, "%s", deviceStateLine().c_str());
}

// ------------------------------------------- descriptor recording, patching

void Client::patchDeviceDescriptor(uint8_t* d, size_t size) {
  // Stored on every path below, so each device descriptor that is read sets the mode afresh. A
  // partial read, say of 8 bytes, is not patched and leaves mode 0.
  uint32_t mode = 0;
  const char* name = "patch_usb_descr";
  if (userSpaceController()) {
    mode = 0;
  } else if (size < kDeviceDescriptorBytes || d[0] != kDeviceDescriptorBytes || d[1] != kDescriptorDevice) {
    writeLog(kLogError, "[C] %s: not a usb_device_descriptor: bLength %#x, bDescriptorType %#x", name,
             size > 0 ? unsigned{d[0]} : 0u, size > 1 ? unsigned{d[1]} : 0u);
  } else {
    const uint16_t bcdUSB = le::load16(d + 2);
    const usb_device_speed speed = speedFromBcdUsb(bcdUSB);
    if (speed == USB_SPEED_SUPER) {
      const uint8_t maxPacket0 = d[7];
      le::store16(d + 2, kPatchedBcdUsb);
      // SuperSpeed gives this size as an exponent, high speed in bytes. A SuperSpeed descriptor
      // with bcdUSB 0x0300 and size 9 becomes 0x0210 and 64; a size other than 9 is left alone.
      if (maxPacket0 == kSuperSpeedMaxPacket0) d[7] = kHighSpeedMaxPacket0;
      writeLog(kLogWarning,
               "[C] %s-speed device descriptor patched for %s-speed HCD compliance: bcdUSB %#x => %#x, "
               "bMaxPacketSize0 %#x => %#x",
               "super", "high", unsigned{bcdUSB}, unsigned{kPatchedBcdUsb}, unsigned{maxPacket0}, unsigned{d[7]});
      // Remembered for recordDescriptors, which lowers the bulk packet sizes when a configuration
      // descriptor arrives later.
      mode = kHcdPatchSuper;
    } else if (speed != USB_SPEED_HIGH) {
      writeLog(kLogDebug, "[C] %s: device is %s-speed, HCD is %s-speed", name, get_speed_str(speed), "high");
    }
  }
  hcdPatchMode_.store(mode);
  // Twelve bytes reach just past the product id at offset 10. The ids are taken even when nothing
  // was patched, including for the user-space controller.
  if (size >= 12) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_.vendorId = le::load16(d + 8);
    state_.productId = le::load16(d + 10);
  }
}

void Client::recordDescriptors(const Request& request, const WUNP_in::Ptr& answer, const UrbView& urb) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Before a selection has named the default pipe, its handle is learned from a control answer.
    // After clearPipeHandlesLocked the next such answer fills it in again.
    if (state_.defaultPipe == 0) state_.defaultPipe = urb.PipeHandle();
  }
  uint8_t setup[8];
  urb.SetupPacket(setup);
  // 0x80 to 0x9F means device to host with the standard request type, for whichever recipient;
  // request 6 is GET_DESCRIPTOR. Class and vendor requests with the same number are left out.
  if (setup[0] < 0x80 || setup[0] > 0x9F || setup[1] != 6) return;
  const size_t start = urb.Length();
  // There must be bytes behind the URB, and the URB must be long enough to contain the setup
  // packet just read from it.
  if (answer->data.size() <= start || start < UrbView::setupPacketOffset(urb.is64()) + 8) return;
  uint8_t* descriptors = answer->data.data() + start;
  const size_t size = answer->data.size() - start;
  // The high byte of wValue, which names the descriptor type; the low byte would be its index.
  const uint8_t type = setup[3];

  if (type == kDescriptorDevice) {
    patchDeviceDescriptor(descriptors, size);
    return;
  }
  if (type != kDescriptorConfiguration) return;

  const uint32_t mode = hcdPatchMode_.load();
  // Patching is a pass of its own ahead of the recording, so the descriptor stored in state_ is
  // the same one the controller sees.
  if (mode != 0) {
    for (size_t offset = 0; offset < size;) {
      const uint8_t length = descriptors[offset];
      // A zero length would never advance, and an overlong one would reach past the data; both end
      // the walk with the earlier patches in place.
      if (length == 0 || length > size - offset) break;
      uint8_t* d = descriptors + offset;
      if (length >= 2 && d[1] == kDescriptorEndpoint) {
        if (length < kEndpointDescriptorBytes) {
          writeLog(kLogError, "[C] %s: not a usb_endpoint_descriptor: bLength %#x, bDescriptorType %#x",
                   "patch_usb_descr", unsigned{length}, unsigned{kDescriptorEndpoint});
        } else if ((d[3] & 3) == 2 && mode == kHcdPatchSuper) {
          const uint16_t packet = le::load16(d + 4);
          // With wMaxPacketSize 0x0400 the size is 1024, above 512, so the field becomes 0x0200.
          // Sizes of 512 and below are not touched.
          if ((packet & kMaxPacketSizeBits) > kHighSpeedBulkMaxPacket) {
            const uint16_t patched = static_cast<uint16_t>((packet & 0xF800) | kHighSpeedBulkMaxPacket);
            le::store16(d + 4, patched);
            writeLog(kLogWarning,
                     "[C] bulk endpoint descriptor patched for %s-speed HCD compliance: bEndpointAddress %#x, "
                     "wMaxPacketSize %#x => %#x",
                     "high", unsigned{d[2]}, unsigned{packet}, unsigned{patched});
          }
        }
      }
      offset += length;
    }
  }

  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const UrbView sent(request->data.data(), request->data.size(), true);
    const uint64_t marker = sent.TransferBuffer();
    // Empty until a configuration descriptor has been seen; interface and endpoint descriptors
    // ahead of one are skipped.
    std::optional<uint8_t> configuration;
    uint8_t iface = 0;
    uint8_t alternate = 0;
    bool haveInterface = false;
    for (size_t offset = 0; offset < size;) {
      const uint8_t length = descriptors[offset];
      if (length == 0) break;
      if (length > size - offset) {
        writeLog(kLogDebug, "Incomplete USB descriptor received");
        break;
      }
      const uint8_t* d = descriptors + offset;
      const uint8_t kind = length >= 2 ? d[1] : 0;
      // The configuration value is the byte at offset 5, hence at least 6 bytes.
      if (kind == kDescriptorConfiguration && length >= 6) {
        configuration = d[5];
        Configuration& record = state_.configurations[d[5]];
        record.descriptorMarker = marker;
        // Stores everything this answer brought, so a short first read is replaced when the
        // controller reads the full descriptor.
        record.descriptor = buffer::fromBytes(descriptors, size);
        record.interfaces.clear();
        // Reading a configuration descriptor drops the pipe handles as well. They return with the
        // next select answers, the default pipe with the next control answer.
        clearPipeHandlesLocked();
        haveInterface = false;
      } else if (kind == kDescriptorInterface && length >= 4 && configuration) {
        iface = d[2];
        alternate = d[3];
        haveInterface = true;
        // Starts the pipe count of this alternate setting at 0 for the endpoint descriptors that
        // follow: interface 0, setting 0 with two endpoints ends as interfaces[0][0] = 2. Other
        // descriptor types in between, such as SuperSpeed companions, are not counted.
        state_.configurations[*configuration].interfaces[iface][alternate] = 0;
      } else if (kind == kDescriptorEndpoint && configuration && haveInterface) {
        ++state_.configurations[*configuration].interfaces[iface][alternate];
      }
      offset += length;
    }
  }
  writeLog(kLogDebug, "%s", deviceStateLine().c_str());
}

// --------------------------------------------- isochronous OUT deadlines

void Client::sweepIsochOut() {
  // Expired requests are gathered under the lock and completed after it, because their completions
  // may enter the client again.
  std::vector<Request> expired;
  const double time = now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const Request& request = it->second;
      const uint32_t pipe = load32(request->request, kMsgPipe);
      // A deadline of 0 means none. Requests without a controller message, such as those of the
      // start exchange, never expire here.
      if (request->deadline > 0 && request->deadline < time && !request->request.empty() &&
          pipeType(pipe) == kTransferIsoch && !pipeIn(pipe)) {
        auto urb = urbTable_.find(request->urbContext);
        if (urb != urbTable_.end() && urb->second == request->Irp) urbTable_.erase(urb);
        // Entered under the same lock that removes the request from pending_, so the server's late
        // answer is dropped and the controller does not get a second completion.
        ignore_.insert(request->Irp);
        // Has to precede the erase, which invalidates the `request` reference. pending_ is
        // ordered, so the requests are completed in ascending Irp order.
        expired.push_back(request);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Request& request : expired) commitIsochOut(request);
}

void Client::commitIsochOut(const Request& request) {
  writeLog(kLogDebug, "isoch out expired, last start frame %u, frame delta %u, irp %u", lastStartFrame_.load(),
           frameDelta_.load(), request->Irp);
  // The answer is the request's own header and a copy of its bytes: the
  // request keeps its data for itself.
  WUNP_in::Ptr answer = WUNP_in::make();
  // Brings over the Irp and the bitness, so the answer passes the comparisons in onServerResponse
  // like one from the server.
  static_cast<WUNP_common&>(*answer) = static_cast<const WUNP_common&>(*request);
  answer->data = buffer::fromBytes(request->data.data(), request->data.size());
  const UrbView urb = selectedUrb(urbAccess(*answer, "commitIsochOut"));
  if (urb) {
    // An estimate: the last known start frame plus the distance between the last two.
    urb.setStartFrame(lastStartFrame_.load() + frameDelta_.load());
    urb.setErrorCount(0);
    const size_t packets = std::min<size_t>(urb.NumberOfPackets(), urb.isoPacketsHeld());
    for (size_t i = 0; i < packets; ++i) {
      // The records still hold what the request was sent with; length and status are zeroed so
      // that each packet reports success.
      urb.setIsoPacketLength(i, 0);
      urb.setIsoPacketStatus(i, 0);
    }
  }
  setUrbStatusOn(*answer, 0);
  // Takes the same way as a real answer, so completion building and frame tracking are not
  // repeated here.
  if (request->responseHandler) request->responseHandler(request, answer);
}

}  // namespace nuvo
