// Transfers through the driver bridge in IOUSBHost mode: the user-space host
// controller's transfers, cancels and resets become transfer messages for
// the hub of the device id; the hub's completion messages become the
// controller's CompleteTransfer.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/PathCounters.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/TransferMessage.h"

namespace nexalis::USB {

namespace {

unsigned long long Id(uint64_t id) { return static_cast<unsigned long long>(id); }

}  // namespace

std::shared_ptr<Net> Driver::Connection::ConnectedHub(uint64_t deviceId) {
  std::shared_ptr<Net> hub = nuvo::findHub(static_cast<uint32_t>(deviceId));
  return hub && hub->isConnected() ? hub : nullptr;
}

nuvo::buffer Driver::Connection::MakeTransferMessage(uint64_t transferKey, uint32_t deviceId, uint8_t endpointNumber,
                                                      uint8_t type, uint8_t direction, const IOUSBDeviceRequest* setup,
                                                      const void* buffer, uint32_t length, uint32_t packets) {
  const bool in = direction != 0;
  const uint32_t pipe = nuvo::pipeWord(type, endpointNumber, in);
  const uint32_t outBytes = in || buffer == nullptr ? 0 : length;
  const auto* out = static_cast<const uint8_t*>(buffer);

  if (type == IOUSBHostController::Delegate::kTypeIsochronous) {
    // One frame: `packets` packets of length / packets bytes back to back,
    // the remainder on the last.
    std::vector<nuvo::IsochPacket> records(std::max<uint32_t>(packets, 1));
    const uint32_t each = length / static_cast<uint32_t>(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].offset = static_cast<uint32_t>(i) * each;
      records[i].length = each;
    }
    records.back().length += length - each * static_cast<uint32_t>(records.size());
    return nuvo::makeIsochMessage(transferKey, deviceId, pipe, 0, records, length,
                                  std::span<const uint8_t>(out, outBytes), true);
  }

  const size_t setupBytes = setup != nullptr ? nuvo::kMsgSetupBytes : 0;
  const size_t total = nuvo::kMsgHeaderBytes + setupBytes + outBytes;
  // The header is zero-filled and the OUT data appended: its bytes are
  // written once, not zeroed first.
  nuvo::buffer message = nuvo::buffer::create();
  message->reserve(total);
  message.resize(nuvo::kMsgHeaderBytes + setupBytes);  // zeroed: the fields not set below are 0
  if (outBytes > 0) {
    message->insert(message->end(), out, out + outBytes);
    PathCounters::Copy(PathCounters::Direction::kOut, outBytes);
  }
  uint8_t* m = message.data();
  nuvo::le::store32(m + nuvo::kMsgTotalSize, static_cast<uint32_t>(total));
  nuvo::le::store32(m + nuvo::kMsgKind, nuvo::kMsgKindSubmit);
  nuvo::le::store64(m + nuvo::kMsgContext, transferKey);
  nuvo::le::store32(m + nuvo::kMsgDeviceId, deviceId);
  nuvo::le::store32(m + nuvo::kMsgPipe, pipe);
  nuvo::le::store32(m + nuvo::kMsgLength, length);
  if (setup != nullptr) setup->ToBytes(m + nuvo::kMsgHeaderBytes);
  return message;
}

bool Driver::Connection::EnqueueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t type,
                                         uint8_t direction, IOUSBDeviceRequest* setup, void* buffer, uint32_t length) {
  NX_LOGGER(0);
  const auto id = static_cast<uint32_t>(deviceId);
  const std::shared_ptr<Net> hub = ConnectedHub(deviceId);
  if (!hub) {
    logger.Error("Cannot process 'URB' message: device %llu is not registered", Id(deviceId));
    controller_.CompleteTransfer(transferKey, nullptr, 0, nuvo::kIOReturnNoDevice);
    return false;
  }
  const bool isoch = type == IOUSBHostController::Delegate::kTypeIsochronous;
  const nuvo::buffer message = MakeTransferMessage(transferKey, id, endpointNumber, type, direction, setup, buffer,
                                                   length, isoch ? IsochPackets(id) : 0);
  const uint64_t generation = Generation(id);
  std::weak_ptr<Connection> weak = weak_from_this();
  const bool in = direction != 0;
  const int result = hub->enqueue(message, [weak, transferKey, id, generation, in, isoch](nuvo::buffer completion) {
    if (auto self = weak.lock()) self->OnCompletion(transferKey, id, generation, in, isoch, completion);
  });
  if (result != 0) {
    // Refused before anything was sent: no completion will come, and the
    // controller answers the transfer at once.
    logger.Error("Transfer 0x%llx of device %llu refused: %d", Id(transferKey), Id(deviceId), result);
    return false;
  }
  return true;
}

void Driver::Connection::OnCompletion(uint64_t transferKey, uint32_t deviceId, uint64_t generation, bool in,
                                      bool isoch, const nuvo::buffer& message) {
  NX_LOGGER(0);
  if (!Current(deviceId, generation)) {
    // The device was removed (or attached anew) meanwhile: its transfer
    // key may name a transfer of another device now.
    logger.Debug("Completion of transfer 0x%llx of removed device %u dropped", Id(transferKey), deviceId);
    return;
  }
  const nuvo::CompletionView view(message, isoch);
  int status = view.status;
  if (message.size() < nuvo::kCplData) status = nuvo::kIOReturnError;  // no room for its own header
  if (!in) {
    // An OUT completion carries no data, whatever follows its header.
    controller_.CompleteTransfer(transferKey, nullptr, static_cast<int>(view.actualLength), status);
    return;
  }
  // IN data: at most what the message holds after its header (and, for an
  // isochronous transfer, after its packet records).
  static const uint8_t kNoData = 0;
  const size_t held = view.data.size();
  const size_t length = std::min<size_t>(view.actualLength, held);
  const uint8_t* data = held > 0 ? view.data.data() : &kNoData;
  controller_.CompleteTransfer(transferKey, data, static_cast<int>(std::min<size_t>(length, INT32_MAX)), status);
}

bool Driver::Connection::DequeueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t,
                                         uint8_t direction) {
  NX_LOGGER(0);
  const std::shared_ptr<Net> hub = ConnectedHub(deviceId);
  if (!hub) {
    logger.Error("Cannot process 'cancel' message: device %llu is not registered", Id(deviceId));
    return false;
  }
  const uint32_t pipe = static_cast<uint32_t>(endpointNumber & 0x0F) << 15 | (direction != 0 ? nuvo::kPipeIn : 0);
  hub->dequeue(nuvo::makeCancelMessage(transferKey, static_cast<uint32_t>(deviceId), pipe));
  return true;
}

void Driver::Connection::ResetPort(uint64_t portNumber, uint64_t deviceId) {
  NX_LOGGER(0);
  const std::shared_ptr<Net> hub = ConnectedHub(deviceId);
  if (!hub) {
    logger.Error("Cannot process 'reset_port' message: device %llu is not registered", Id(deviceId));
    return;
  }
  constexpr int kResetPortFunction = 1;
  hub->enqueue_ioctl(static_cast<uintptr_t>(portNumber), static_cast<uint32_t>(deviceId), kResetPortFunction,
                     nuvo::buffer::create(), nullptr);
}

void Driver::Connection::ResetEndpoint(uint64_t deviceId, uint8_t endpointAddress, uint8_t type, uint8_t direction,
                                       bool) {
  NX_LOGGER(0);
  const std::shared_ptr<Net> hub = ConnectedHub(deviceId);
  if (!hub) {
    logger.Error("Cannot process 'reset_endpoint' message: device %llu is not registered", Id(deviceId));
    return;
  }
  hub->resetEndpoint(nuvo::pipeWord(type, endpointAddress & 0x0F, direction != 0));
}

void Driver::Connection::DeviceRemoved(uint64_t deviceId) {
  const auto id = static_cast<uint32_t>(deviceId);
  DetachDevice(id);
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto it = devices_.find(id);
  // The system let go of an earlier attachment of an id that is being
  // attached again (the device came back): the new one stays.
  if (it != devices_.end() && !it->second.attaching) devices_.erase(it);
}

}  // namespace nexalis::USB
