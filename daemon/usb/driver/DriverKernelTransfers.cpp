// Transfers through the driver bridge in kernel-extension mode: the kernel's
// submits, cancels and port resets from the requests queue become transfer
// messages for the hub of the device id; the hub's completion messages
// become responses to the kernel.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/core/Logging.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/TransferMessage.h"

namespace nexalis::USB {

namespace {

unsigned long long Id(uint64_t id) { return static_cast<unsigned long long>(id); }

constexpr size_t kIsocFramesOffset = offsetof(nuvolink::nuvhci_request, isoc.frames);
constexpr size_t kFrameRequestBytes = sizeof(nuvolink::nuvhci_iso_frame_request);
constexpr int kResetPortFunction = 1;  // the reset-port control operation of enqueue_ioctl

// Zeros for the payload entry of an OUT completion, as many as a queue can
// hold: made once and only ever read, so no completion allocates or fills a
// block of its own (the pages stay the system's shared zero page).
const uint8_t* Zeros(size_t bytes) {
  static const void* const zeros = std::calloc(nuvolink::kQueueBytes, 1);
  return bytes <= nuvolink::kQueueBytes ? static_cast<const uint8_t*>(zeros) : nullptr;
}

}  // namespace

size_t Driver::Connection::RequestHeaderBytes(const nuvolink::nuvhci_request& request) {
  switch (request.type) {
    case nuvolink::NUVHCI_REQ_CTRL:
      return nuvolink::kCtrlRequestHeaderBytes;
    case nuvolink::NUVHCI_REQ_ISOC:
      return kIsocFramesOffset + kFrameRequestBytes * std::min<size_t>(request.isoc.frameCount, nuvolink::kMaxIsocFrames);
    default:
      return nuvolink::kRequestHeaderBytes;
  }
}

nuvo::buffer Driver::Connection::MakeKernelTransferMessage(const nuvolink::nuvhci_request& request,
                                                           std::span<const uint8_t> payload, const char** error) {
  const bool in = request.direction != nuvolink::NUVHCI_DIR_OUT;
  const uint16_t type = request.type;
  const char* ignored = nullptr;
  if (error == nullptr) error = &ignored;
  if (type > nuvolink::NUVHCI_REQ_BULK) {
    *error = "not a transfer";
    return nuvo::buffer();
  }
  uint32_t frames = 0;
  if (type == nuvolink::NUVHCI_REQ_ISOC) {
    frames = request.isoc.frameCount;
    if (frames > nuvolink::kMaxIsocFrames) {
      *error = "too many frames";
      return nuvo::buffer();
    }
  }
  // Bytes of data after the header: the setup packet and, for OUT, what the
  // payload carries.
  const uint32_t length = type == nuvolink::NUVHCI_REQ_CTRL ? request.setup.wLength : request.transferLength;
  const size_t setupBytes = type == nuvolink::NUVHCI_REQ_CTRL ? nuvo::kMsgSetupBytes : 0;
  const size_t outBytes = in ? 0 : length;
  if (payload.size() < outBytes) {
    *error = "payload shorter than the data it announces";
    return nuvo::buffer();
  }
  const size_t header =
      type == nuvolink::NUVHCI_REQ_ISOC ? nuvo::kMsgIsochRecords + nuvo::kMsgIsochRecordBytes * frames
                                        : nuvo::kMsgHeaderBytes;
  const size_t total = header + setupBytes + outBytes;

  nuvo::buffer message = nuvo::buffer::create(header + setupBytes);  // zeroed
  if (outBytes > 0) message->insert(message->end(), payload.data(), payload.data() + outBytes);
  uint8_t* m = message.data();
  nuvo::le::store32(m + nuvo::kMsgTotalSize, static_cast<uint32_t>(total));
  nuvo::le::store32(m + nuvo::kMsgKind, nuvo::kMsgKindSubmit);
  nuvo::le::store64(m + nuvo::kMsgContext, request.context);
  nuvo::le::store32(m + nuvo::kMsgDeviceId, static_cast<uint32_t>(request.deviceId));
  nuvo::le::store32(m + nuvo::kMsgPipe, nuvo::pipeWord(type, request.endpoint, in));
  nuvo::le::store32(m + nuvo::kMsgLength, length);
  if (type == nuvolink::NUVHCI_REQ_ISOC) {
    nuvo::le::store32(m + nuvo::kMsgFlags, nuvo::kMsgFlagIsochAsap);
    nuvo::le::store32(m + nuvo::kMsgIsochStartFrame, request.isoc.startFrame);
    nuvo::le::store32(m + nuvo::kMsgIsochPackets, frames);
    nuvo::le::store32(m + nuvo::kMsgIsochErrorCount, request.isoc.errorCount);
    // Each frame record (offset, length, actual length) fills the first three
    // words of its packet descriptor, in both directions: an OUT transfer's
    // packets say where its data lies.
    for (uint32_t i = 0; i < frames; ++i) {
      uint8_t* packet = m + nuvo::kMsgIsochRecords + nuvo::kMsgIsochRecordBytes * i;
      nuvo::le::store32(packet, request.isoc.frames[i].offset);
      nuvo::le::store32(packet + 4, request.isoc.frames[i].length);
      nuvo::le::store32(packet + 8, request.isoc.frames[i].actualLength);
    }
  } else if (type == nuvolink::NUVHCI_REQ_CTRL) {
    memcpy(m + nuvo::kMsgHeaderBytes, &request.setup, nuvo::kMsgSetupBytes);
  }
  return message;
}

nuvolink::nuvhci_response Driver::Connection::MakeNUVHCIResponse(const nuvo::buffer& message, uint16_t type, bool in,
                                                                 uint32_t requested, std::span<const uint8_t>* payload) {
  const bool isoch = type == nuvolink::NUVHCI_REQ_ISOC;
  const nuvo::CompletionView view(message, isoch);
  nuvolink::nuvhci_response response{};
  response.size = static_cast<uint16_t>(isoch ? nuvolink::kIsocResponseBytes : nuvolink::kResponseBytes);
  response.kind = isoch ? nuvolink::NUVHCI_RESP_ISOC : nuvolink::NUVHCI_RESP_GENERAL;
  response.context = view.context;
  response.status = static_cast<uint32_t>(view.status);
  if (message.size() < nuvo::kCplData) response.status = static_cast<uint32_t>(nuvo::kIOReturnError);
  // Never more than the request asked for. IN: the data the message holds,
  // at most its actual length. OUT: the amount written, with no data (the
  // message has none to give).
  const uint32_t actual = std::min(view.actualLength, requested);
  std::span<const uint8_t> data;
  if (in) {
    data = view.data.first(std::min<size_t>(view.data.size(), actual));
    response.payloadLength = static_cast<uint32_t>(data.size());
  } else {
    response.payloadLength = actual;
  }
  if (isoch) {
    response.startFrame = view.startFrame;
    response.frameCount = std::min<uint32_t>(static_cast<uint32_t>(view.packets.size()), nuvolink::kMaxIsocFrames);
    response.errorCount = view.errorCount;
    for (uint32_t i = 0; i < response.frameCount; ++i) {
      response.frames[i].actualLength = view.packets[i].length;
      response.frames[i].status = view.packets[i].status;
    }
  }
  if (payload != nullptr) *payload = data;
  return response;
}

void Driver::Connection::OnKernelSubmit(const nuvolink::nuvhci_request& request, std::span<const uint8_t> payload) {
  NX_LOGGER(0);
  const uint16_t type = request.type;
  const bool in = request.direction != nuvolink::NUVHCI_DIR_OUT;
  const std::shared_ptr<Net> hub = ConnectedHub(request.deviceId);
  if (!hub) {
    logger.Error("Cannot process 'URB' message: device %llu is not registered", Id(request.deviceId));
    AnswerKernel(request.context, nuvo::kIOReturnNoDevice);
    return;
  }
  const char* error = nullptr;
  const nuvo::buffer message = MakeKernelTransferMessage(request, payload, &error);
  if (message.empty()) {
    logger.Error("Bad 'URB' request 0x%llx of device %llu: %s", Id(request.context), Id(request.deviceId), error);
    AnswerKernel(request.context, nuvo::kIOReturnBadArgument);
    return;
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  const uint64_t context = request.context;
  const uint32_t requested = type == nuvolink::NUVHCI_REQ_CTRL ? request.setup.wLength : request.transferLength;
  const int result = hub->enqueue(message, [weak, type, in, requested](nuvo::buffer completion) {
    if (auto self = weak.lock()) self->OnNUVHCIResponse(completion, type, in, requested);
  });
  if (result != 0) {
    // Refused before anything was sent: no completion will come.
    logger.Error("Transfer 0x%llx of device %llu refused: %d", Id(context), Id(request.deviceId), result);
    AnswerKernel(context, nuvo::kIOReturnNoDevice);
  }
}

void Driver::Connection::OnKernelCancel(const nuvolink::nuvhci_request& request) {
  NX_LOGGER(0);
  logger.Debug("got cancel URB message (context - 0x%llx)", Id(request.context));
  const std::shared_ptr<Net> hub = ConnectedHub(request.deviceId);
  if (!hub) {
    logger.Error("Cannot process 'cancel' message: device %llu is not registered", Id(request.deviceId));
    return;
  }
  const uint32_t pipe = nuvo::pipeWord(0, request.endpoint, request.direction != nuvolink::NUVHCI_DIR_OUT);
  hub->dequeue(nuvo::makeCancelMessage(request.context, static_cast<uint32_t>(request.deviceId), pipe));
}

void Driver::Connection::OnKernelResetPort(const nuvolink::nuvhci_request& request) {
  NX_LOGGER(0);
  const std::shared_ptr<Net> hub = ConnectedHub(request.deviceId);
  if (!hub) {
    logger.Error("Cannot process 'URB' message: device %llu is not registered", Id(request.deviceId));
    return;
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  hub->enqueue_ioctl(static_cast<uintptr_t>(request.context), static_cast<uint32_t>(request.deviceId),
                     kResetPortFunction, nuvo::buffer::create(), [weak](nuvo::buffer completion) {
                       if (auto self = weak.lock()) {
                         self->OnNUVHCIResponse(completion, nuvolink::NUVHCI_REQ_RESET_PORT, false, 0);
                       }
                     });
}

void Driver::Connection::OnNUVHCIResponse(const nuvo::buffer& message, uint16_t type, bool in, uint32_t requested) {
  NX_LOGGER(0);
  std::span<const uint8_t> payload;
  const nuvolink::nuvhci_response response = MakeNUVHCIResponse(message, type, in, requested, &payload);
  const nuvo::CompletionView view(message, type == nuvolink::NUVHCI_REQ_ISOC);
  if (type == nuvolink::NUVHCI_REQ_ISOC) {
    logger.Debug("got isoch %d bytes: actual length %d, urb - 0x%llx", static_cast<int>(view.totalSize),
                 static_cast<int>(view.actualLength), Id(response.context));
  } else {
    logger.Debug("got %d bytes: actual length %d, urb - 0x%llx", static_cast<int>(view.totalSize),
                 static_cast<int>(view.actualLength), Id(response.context));
  }
  if (!in && response.payloadLength != 0) {
    // The kernel learns the amount written from the payload entry's size;
    // the OUT data itself does not come back, so the entry holds zeros.
    if (const uint8_t* zeros = Zeros(response.payloadLength)) {
      SendNUVHCIResponse(&response, zeros);
    } else {
      // More than any queue holds: the enqueue fails and says so.
      const std::vector<uint8_t> block(response.payloadLength);
      SendNUVHCIResponse(&response, block.data());
    }
    return;
  }
  SendNUVHCIResponse(&response, payload.empty() ? nullptr : payload.data());
}

void Driver::Connection::AnswerKernel(uint64_t context, int status) {
  nuvolink::nuvhci_response response{};
  response.size = static_cast<uint16_t>(nuvolink::kResponseBytes);
  response.kind = nuvolink::NUVHCI_RESP_GENERAL;
  response.context = context;
  response.status = static_cast<uint32_t>(status);
  SendNUVHCIResponse(&response, nullptr);
}

}  // namespace nexalis::USB
