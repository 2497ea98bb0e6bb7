// usbsim::CustomDevice: a device made from any descriptor set, for what a
// host learns by looking at a device (class codes, several configurations,
// alternate settings, interface numbering, how its interfaces are laid out)
// rather than for what it carries. It answers the standard requests; its
// bulk and interrupt OUT endpoints take every byte, its IN endpoints hold
// their transfers until bytes are queued for them; isochronous IN frames
// carry nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testbed/usbsim/Device.h"

namespace usbsim {

class CustomDevice : public Device {
 public:
  struct Options {
    // GET_DESCRIPTOR(configuration, index) stalls for these indexes, as on
    // a device whose configuration cannot be read.
    std::set<uint8_t> unreadableConfigurations;
  };

  static std::shared_ptr<CustomDevice> Create(std::string name, DescriptorSet descriptors, Options options);
  static std::shared_ptr<CustomDevice> Create(std::string name, DescriptorSet descriptors);

  // Queues bytes for an IN endpoint; a waiting transfer takes them at once.
  void Queue(uint8_t endpoint, std::vector<uint8_t> bytes);
  // Bytes taken on OUT endpoints since creation.
  uint64_t BytesReceived() const;

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;
  OutReply OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data) override;

 private:
  CustomDevice(std::string name, DescriptorSet descriptors, Options options);

  const Options options_;
  std::map<uint8_t, std::deque<uint8_t>> queued_;  // by IN endpoint address
  uint64_t received_ = 0;
};

}  // namespace usbsim
