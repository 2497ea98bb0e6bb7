/*
 * Simulates a device from descriptors supplied by the caller, with IN data fed in by the test and
 * OUT data merely counted. Queue stores bytes per endpoint address and wakes the endpoint, and
 * OnInLocked then hands them to the host. The Locked hooks use the queues and the counter without
 * taking mutex_, so their caller must hold it.
 */
#include "testbed/usbsim/CustomDevice.h"

#include <algorithm>

namespace usbsim {

std::shared_ptr<CustomDevice> CustomDevice::Create(std::string name, DescriptorSet descriptors, Options options) {
  return std::shared_ptr<CustomDevice>(new CustomDevice(std::move(name), std::move(descriptors), std::move(options)));
}

std::shared_ptr<CustomDevice> CustomDevice::Create(std::string name, DescriptorSet descriptors) {
  return Create(std::move(name), std::move(descriptors), Options());
}

CustomDevice::CustomDevice(std::string name, DescriptorSet descriptors, Options options)
    : Device(std::move(name), std::move(descriptors)), options_(std::move(options)) {}

// Bytes join one stream per endpoint and the borders between calls are lost: 3 bytes and then 5
// can leave as a single reply of 8. The key must equal the address in the endpoint's spec,
// direction bit included.
void CustomDevice::Queue(uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<uint8_t>& queue = queued_[endpoint];
  queue.insert(queue.end(), bytes.begin(), bytes.end());
  WakeEndpointLocked(endpoint);
}

uint64_t CustomDevice::BytesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::optional<Device::ControlReply> CustomDevice::OnControlRequestLocked(const Setup& setup, std::span<uint8_t>) {
  const bool getConfiguration = setup.bmRequestType == 0x80 && setup.bRequest == kReqGetDescriptor &&
                                (setup.wValue >> 8) == kDescConfiguration;
  // The low byte of wValue is the configuration index, so listed indexes stall while others get no
  // answer from this hook.
  if (getConfiguration && options_.unreadableConfigurations.count(static_cast<uint8_t>(setup.wValue)) != 0) {
    return Stall();
  }
  return std::nullopt;
}

Device::InReply CustomDevice::OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) {
  InReply reply;
  std::deque<uint8_t>& queue = queued_[endpoint.address];
  if (queue.empty()) return reply;  // NAK until bytes are queued
  // With 100 bytes queued and room for 64, one call returns 64 and the next 36. Each of these
  // replies sets ended, even if bytes remain.
  const size_t n = std::min(room.size(), queue.size());
  std::copy_n(queue.begin(), n, room.begin());
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  reply.bytes = static_cast<uint32_t>(n);
  reply.ended = true;
  return reply;
}

Device::OutReply CustomDevice::OnOutLocked(const EndpointSpec&, std::span<const uint8_t> data) {
  received_ += data.size();
  return OutReply{static_cast<uint32_t>(data.size()), false, false};
}

}  // namespace usbsim
