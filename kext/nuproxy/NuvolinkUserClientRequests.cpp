// Requests to the daemon on the requests queue, and log records on the logs
// queue. A full requests queue is retried on the retry series of
// NuvolinkProtocol.h before the request is dropped; a close of the client
// ends the retry at once.
#include <algorithm>
#include <cstring>

#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/IOWorkLoop.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// Builds request records and puts them on the queue the daemon reads. Each request method fills a
// zeroed header and hands it to SendRequest, which checks it, takes the send lock and passes
// header and payload to EnqueueRequest, where a full queue is retried until the attempts run out
// or the client closes. Senders can therefore sleep, and others wait behind them on the lock. Log
// records take a separate path with no lock and no retry.
nuvhci_request Header(uint16_t length, uint16_t type, uint64_t context, uint64_t deviceId, uint8_t endpoint,
                      uint8_t direction, uint32_t transferLength) {
  nuvhci_request header{};
  header.headerLength = length;
  header.type = type;
  header.context = context;
  header.deviceId = deviceId;
  header.endpoint = endpoint;
  header.direction = direction;
  header.transferLength = transferLength;
  return header;
}

// Copies at most `limit` - 1 characters and leaves the rest of the field 0.
void CopyText(char* field, size_t limit, const char* text) {
  // The field is left untouched, which means empty in a record that was zeroed first.
  if (text == nullptr) return;
  // No terminator is written; the zeroed record supplies it. With a limit of 32, a text of 40
  // characters is cut to 31 and the last byte stays 0.
  std::memcpy(field, text, strnlen(text, limit - 1));
}

}  // namespace

// Called with sendLock_ held, so the order of entries survives the sleeps between attempts. The
// retry table is indexed by the attempt number and must have at least kEnqueueAttempts delays.
IOReturn NuvolinkUserClient::EnqueueRequest(const DataQueue::EntryData* entries, size_t count) {
  OSPtr<IOSharedDataQueue> queue = GetQueue(NUVHCI_QUEUE_REQUESTS);
  if (!queue) return kIOReturnNoMemory;
  for (uint32_t attempt = 0; attempt < kEnqueueAttempts; ++attempt) {
    // Several entries are queued all or none, so a failed attempt leaves nothing behind that the
    // next attempt would duplicate.
    const bool queued =
        count == 1 ? queue->enqueue(entries[0].data, entries[0].size) : queue->enqueueTogether(entries, count);
    if (queued) return kIOReturnSuccess;
    // Logged on the first failure only, so one blocked request does not produce a warning for each
    // attempt.
    if (attempt == 0) Log(NUVHCI_LOG_WARNING, "EnqueueRequest", "requests queue full, retrying");
    // The retry waits for a close as well: a closing client's sender stops.
    if (!WaitUnlessClosing(kEnqueueRetrySleepsMs[attempt])) return kIOReturnOffline;
  }
  return kIOReturnTimeout;
}

// Returns once the entries are queued or given up, not when the daemon has answered. Header and
// data are used through the caller's pointers and must stay valid until then, including any retry
// sleeps.
IOReturn NuvolinkUserClient::SendRequest(const nuvhci_request* header, const void* data) {
  if (header == nullptr || header->headerLength == 0) {
    Log(NUVHCI_LOG_ERROR, "SendRequest", "zero header length");
    return kIOReturnBadArgument;
  }
  if (header->payloadLength != 0 && data == nullptr) {
    Log(NUVHCI_LOG_ERROR, "SendRequest", "no payload");
    return kIOReturnBadArgument;
  }
  if (isInactive()) return kIOReturnOffline;
  OSPtr<IOSharedDataQueue> queue = GetQueue(NUVHCI_QUEUE_REQUESTS);
  if (!queue) return kIOReturnNoMemory;
  // Header and payload go on the queue back to back, whichever controller
  // thread sends.
  std::lock_guard<std::mutex> lock(sendLock_);
  const DataQueue::EntryData entries[] = {{header, header->headerLength}, {data, header->payloadLength}};
  // Decides whether the second entry is used at all; a request without data queues its header
  // alone.
  const bool payload = data != nullptr && header->payloadLength != 0;
  // Together when they fit the queue together: the daemon then finds the
  // payload with its header, and a payload that needs an empty queue is not
  // held back (and the sender not put to sleep) by its own header.
  if (payload && uint64_t{DataQueue::EntrySpace(entries[0].size)} + DataQueue::EntrySpace(entries[1].size) <=
                     queue->getQueueSize()) {
    const IOReturn result = EnqueueRequest(entries, 2);
    if (result != kIOReturnSuccess) {
      Log(NUVHCI_LOG_ERROR, "SendRequest", "send header failed 0x%08x", static_cast<uint32_t>(result));
    }
    return result;
  }
  // Reached without a payload, or when the pair is larger than the whole queue and could never be
  // queued together. The payload then follows as a separate entry, with sendLock_ keeping other
  // senders from getting in between.
  IOReturn result = EnqueueRequest(&entries[0], 1);
  if (result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "SendRequest", "send header failed 0x%08x", static_cast<uint32_t>(result));
    return result;
  }
  if (payload) {
    result = EnqueueRequest(&entries[1], 1);
    if (result != kIOReturnSuccess) {
      Log(NUVHCI_LOG_ERROR, "SendRequest", "send payload failed 0x%08x", static_cast<uint32_t>(result));
      return result;
    }
  }
  return kIOReturnSuccess;
}

bool NuvolinkUserClient::SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                         const IOUSBDevRequest* setup, uint32_t transferLength, const void* data) {
  nuvhci_request header =
      Header(kCtrlRequestHeaderBytes, NUVHCI_REQ_CTRL, context, deviceId, endpoint, direction, transferLength);
  if (setup != nullptr) header.setup = *setup;
  // A nonzero length with null data is refused by SendRequest, while a length of 0 sends the
  // header alone.
  header.payloadLength = transferLength;  // a control request always carries its data block
  return SendRequest(&header, data) == kIOReturnSuccess;
}

bool NuvolinkUserClient::SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                         uint32_t transferLength, const void* data) {
  nuvhci_request header =
      Header(kRequestHeaderBytes, NUVHCI_REQ_BULK, context, deviceId, endpoint, direction, transferLength);
  // Without data the payload length must be 0, or SendRequest would refuse the request. A 512-byte
  // transfer with no data still announces transferLength 512, with payloadLength 0.
  header.payloadLength = data != nullptr ? transferLength : 0;
  IOReturn result = SendRequest(&header, data);
  if (result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "SendBulkRequest", "failed 0x%08x", static_cast<uint32_t>(result));
  }
  return result == kIOReturnSuccess;
}

bool NuvolinkUserClient::SendIntrRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                         uint32_t transferLength, const void* data) {
  nuvhci_request header =
      Header(kRequestHeaderBytes, NUVHCI_REQ_INTR, context, deviceId, endpoint, direction, transferLength);
  header.payloadLength = data != nullptr ? transferLength : 0;
  return SendRequest(&header, data) == kIOReturnSuccess;
}

bool NuvolinkUserClient::SendIsocRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                         const nuvhci_iso_frame_request* frames, uint32_t frameCount,
                                         uint32_t transferLength, const void* data) {
  // The limit protects the fixed frame array in the header. No frames with a null pointer is
  // allowed, and the copy below then does nothing.
  if (frameCount > kMaxIsocFrames || (frameCount != 0 && frames == nullptr)) return false;
  nuvhci_request header =
      Header(kIsocRequestHeaderBytes, NUVHCI_REQ_ISOC, context, deviceId, endpoint, direction, transferLength);
  header.payloadLength = data != nullptr ? transferLength : 0;
  header.isoc.frameCount = frameCount;
  std::copy(frames, frames + frameCount, header.isoc.frames);
  return SendRequest(&header, data) == kIOReturnSuccess;
}

bool NuvolinkUserClient::SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint,
                                           uint8_t direction) {
  nuvhci_request header = Header(kRequestHeaderBytes, NUVHCI_REQ_CANCEL, context, deviceId, endpoint, direction, 0);
  return SendRequest(&header, nullptr) == kIOReturnSuccess;
}

bool NuvolinkUserClient::SendResetPort(uint64_t context, uint64_t deviceId) {
  nuvhci_request header = Header(kRequestHeaderBytes, NUVHCI_REQ_RESET_PORT, context, deviceId, 0, 0, 0);
  return SendRequest(&header, nullptr) == kIOReturnSuccess;
}

// The value travels in the header's deviceId field, with the context 0, so the receiver must read
// it from there.
bool NuvolinkUserClient::SendServiceMessage(uint16_t type, uint64_t value) {
  nuvhci_request header = Header(kRequestHeaderBytes, type, 0, value, 0, 0, 0);
  return SendRequest(&header, nullptr) == kIOReturnSuccess;
}

// Makes a single attempt and takes no send lock, so the logging done by SendRequest and
// EnqueueRequest while they hold sendLock_ can end up here without deadlock.
bool NuvolinkUserClient::SendLogMessage(int level, const char* function, const char* className,
                                        const char* message) {
  nuvhci_log_record record{};
  record.timestamp = mach_absolute_time();
  record.level = static_cast<uint32_t>(level);
  task_t task = current_task();
  // The pid is that of the task running now, the one that caused the message, and not of the
  // client that receives the record.
  record.pid = (task == nullptr || task == kernel_task) ? 0 : static_cast<uint32_t>(task->pid);
  record.threadId = static_cast<uint32_t>(thread_tid(current_thread()));
  CopyText(record.className, sizeof(record.className), className);
  CopyText(record.function, sizeof(record.function), function);
  CopyText(record.message, sizeof(record.message), message);
  if (OSPtr<IOSharedDataQueue> queue = GetQueue(NUVHCI_QUEUE_LOGS)) queue->enqueue(&record, sizeof(record));
  return true;
}

}  // namespace nuvolink
