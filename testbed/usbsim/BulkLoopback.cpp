/*
 * Keeps the data from OUT packets as a queue of chunks and copies it out again, oldest first, when
 * the host reads. OnOutLocked appends and OnInLocked drains; each wakes the other's endpoint, so a
 * transfer that had to wait is tried again. fill_ equals the total size of chunks_ less
 * frontOffset_, so code that changes one must change the others in the same step.
 */
#include "testbed/usbsim/BulkLoopback.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

DeviceSpec BuildLoopbackSpec(const BulkLoopback::Options& options, Speed speed) {
  DeviceSpec device = IdentifiedDeviceSpec(options, speed);
  device.configurations.push_back(
      VendorBulkPairConfiguration(BulkLoopback::kBulkOut, BulkLoopback::kBulkIn, speed));
  return device;
}

}  // namespace

std::shared_ptr<BulkLoopback> BulkLoopback::Create(Options options) {
  BulkPacketBytes(options.speed);  // refuses low speed
  return std::shared_ptr<BulkLoopback>(new BulkLoopback(std::move(options)));
}

std::shared_ptr<BulkLoopback> BulkLoopback::Create() { return Create(Options()); }

// The base class is initialised before options_, so the descriptors are built while options is
// still whole, and only then is it moved.
BulkLoopback::BulkLoopback(Options options)
    : Device("bulk-loopback",
             MakeDescriptorSet(options.speed, [&](Speed speed) { return BuildLoopbackSpec(options, speed); })),
      options_(std::move(options)) {}

size_t BulkLoopback::GetFill() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fill_;
}

uint64_t BulkLoopback::BytesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

uint64_t BulkLoopback::BytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// The byte totals stay, since they count from creation and not from the last reset.
void BulkLoopback::OnBusResetLocked() {
  chunks_.clear();
  frontOffset_ = 0;
  fill_ = 0;
}

Device::OutReply BulkLoopback::OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data) {
  OutReply reply;
  if (data.empty()) return reply;  // a zero-length packet carries nothing
  const size_t room = options_.capacity > fill_ ? options_.capacity - fill_ : 0;
  // With capacity 1024, 324 bytes buffered and 512-byte packets, room is 700; a longer offer is
  // cut by 700 % 512 = 188 to 512 bytes.
  size_t take = std::min(room, data.size());
  // Whole packets only, unless the rest of the transfer fits.
  if (take < data.size()) take -= take % endpoint.PacketBytes();
  // Reached when the room left is smaller than one packet, not just when it is zero.
  if (take == 0) {
    reply.wait = true;
    return reply;
  }
  chunks_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  fill_ += take;
  received_ += take;
  reply.accepted = static_cast<uint32_t>(take);
  WakeEndpointLocked(kBulkIn);
  return reply;
}

Device::InReply BulkLoopback::OnInLocked(const EndpointSpec&, std::span<uint8_t> room) {
  InReply reply;
  if (fill_ == 0) return reply;  // NAK until data arrives
  size_t copied = 0;
  while (copied < room.size() && !chunks_.empty()) {
    std::vector<uint8_t>& chunk = chunks_.front();
    const size_t n = std::min(room.size() - copied, chunk.size() - frontOffset_);
    std::memcpy(room.data() + copied, chunk.data() + frontOffset_, n);
    copied += n;
    frontOffset_ += n;
    // Chunks are never stored empty, so dropping a finished one here keeps an unsent byte at the
    // front of any non-empty queue.
    if (frontOffset_ == chunk.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  fill_ -= copied;
  sent_ += copied;
  reply.bytes = static_cast<uint32_t>(copied);
  reply.ended = true;
  WakeEndpointLocked(kBulkOut);
  return reply;
}

std::optional<Device::ControlReply> BulkLoopback::OnControlRequestLocked(const Setup& setup,
                                                                         std::span<uint8_t> data) {
  if (setup.Type() != kRequestTypeVendor) return std::nullopt;
  if (setup.bmRequestType == 0xC0 && setup.bRequest == kReqGetFill) {
    Bytes fill;
    PutLe32(fill, static_cast<uint32_t>(fill_));
    return Reply(data, fill);
  }
  // Cleared bytes stay in received_ but never reach sent_.
  if (setup.bmRequestType == 0x40 && setup.bRequest == kReqClear && setup.wLength == 0) {
    chunks_.clear();
    frontOffset_ = 0;
    fill_ = 0;
    WakeEndpointLocked(kBulkOut);
    return Ack();
  }
  return Stall();
}

}  // namespace usbsim
