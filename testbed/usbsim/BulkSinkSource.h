// usbsim::BulkSinkSource: a vendor-specific device for benchmarks whose bulk
// OUT endpoint (0x01) is a sink and whose bulk IN endpoint (0x81) is a
// source. OUT data is taken whole at once and dropped; an IN transfer
// completes at once with its full length and the host buffer left as it was
// (the device writes nothing into it). The device neither copies the data
// nor keeps any, so it adds no cost of its own to the path it sits behind:
// what a benchmark measures through it is the host side's.
//
// The endpoints are independent: IN never waits for OUT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testbed/usbsim/Device.h"

namespace usbsim {

class BulkSinkSource : public Device {
 public:
  struct Options {
    Speed speed = Speed::kHigh;
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0003;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "usbsim";
    std::string product = "usbsim bulk sink and source";
    std::string serial = "SINK-000001";
  };

  static constexpr uint8_t kBulkOut = 0x01;
  static constexpr uint8_t kBulkIn = 0x81;

  static std::shared_ptr<BulkSinkSource> Create(Options options);
  static std::shared_ptr<BulkSinkSource> Create();

  // Bytes taken on the OUT endpoint and given on the IN endpoint since
  // creation.
  uint64_t BytesReceived() const;
  uint64_t BytesSent() const;

 protected:
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;
  OutReply OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data) override;

 private:
  explicit BulkSinkSource(Options options);

  const Options options_;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace usbsim
