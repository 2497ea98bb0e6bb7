// usbsim::BulkLoopback: a vendor-specific device that sends back on its bulk
// IN endpoint (0x81) every byte it receives on its bulk OUT endpoint (0x01),
// in order. It buffers up to `capacity` bytes; beyond that it NAKs OUT data
// until IN transfers drain it. An IN transfer completes with whatever is
// buffered, up to its length (the device ends it with a short or
// zero-length packet when it runs out); with nothing buffered it waits.
//
// Vendor requests (to the device):
//   C0 01 0000 0000 4   GET_FILL: bytes buffered, u32 little-endian
//   40 02 0000 0000 0   CLEAR: drops the buffered bytes
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "testbed/usbsim/Device.h"

namespace usbsim {

class BulkLoopback : public Device {
 public:
  struct Options {
    Speed speed = Speed::kHigh;
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0002;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "usbsim";
    std::string product = "usbsim bulk loopback";
    std::string serial = "LOOP-000001";
    size_t capacity = 4 << 20;  // bytes
  };

  static constexpr uint8_t kBulkOut = 0x01;
  static constexpr uint8_t kBulkIn = 0x81;
  static constexpr uint8_t kReqGetFill = 0x01;
  static constexpr uint8_t kReqClear = 0x02;

  static std::shared_ptr<BulkLoopback> Create(Options options);
  static std::shared_ptr<BulkLoopback> Create();

  size_t GetFill() const;
  // Bytes received and sent back since creation.
  uint64_t BytesReceived() const;
  uint64_t BytesSent() const;

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;
  OutReply OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data) override;
  void OnBusResetLocked() override;

 private:
  explicit BulkLoopback(Options options);

  const Options options_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t frontOffset_ = 0;  // bytes of chunks_.front() already sent
  size_t fill_ = 0;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace usbsim
