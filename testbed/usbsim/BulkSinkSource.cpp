/*
 * Answers both bulk endpoints on the spot and changes nothing but two byte counters. Neither
 * handler looks at what the other has done, so there is no buffer to reset and no endpoint to
 * wake.
 */
#include "testbed/usbsim/BulkSinkSource.h"

namespace usbsim {

namespace {

DeviceSpec BuildSinkSourceSpec(const BulkSinkSource::Options& options, Speed speed) {
  DeviceSpec device = IdentifiedDeviceSpec(options, speed);
  device.configurations.push_back(
      VendorBulkPairConfiguration(BulkSinkSource::kBulkOut, BulkSinkSource::kBulkIn, speed));
  return device;
}

}  // namespace

std::shared_ptr<BulkSinkSource> BulkSinkSource::Create(Options options) {
  BulkPacketBytes(options.speed);  // refuses low speed
  return std::shared_ptr<BulkSinkSource>(new BulkSinkSource(std::move(options)));
}

std::shared_ptr<BulkSinkSource> BulkSinkSource::Create() { return Create(Options()); }

// The descriptors are built from options before options_ takes it over, because the base class is
// initialised first.
BulkSinkSource::BulkSinkSource(Options options)
    : Device("bulk-sink-source",
             MakeDescriptorSet(options.speed, [&](Speed speed) { return BuildSinkSourceSpec(options, speed); })),
      options_(std::move(options)) {}

// The counters change in the transfer handlers, so they are read under the same mutex.
uint64_t BulkSinkSource::BytesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

uint64_t BulkSinkSource::BytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

Device::OutReply BulkSinkSource::OnOutLocked(const EndpointSpec&, std::span<const uint8_t> data) {
  OutReply reply;
  reply.accepted = static_cast<uint32_t>(data.size());
  received_ += data.size();
  return reply;
}

// An empty room gives a reply of zero bytes that still ends the transfer.
Device::InReply BulkSinkSource::OnInLocked(const EndpointSpec&, std::span<uint8_t> room) {
  InReply reply;
  reply.bytes = static_cast<uint32_t>(room.size());
  reply.ended = true;
  sent_ += room.size();
  return reply;
}

}  // namespace usbsim
