// usbsim::HidDongle: a vendor-defined HID device in the manner of a licence
// dongle. One interface (HID, no boot protocol) with one interrupt IN
// endpoint (0x81) carrying input reports of reportBytes bytes, no report IDs.
//
// HID class requests (interface 0):
//   GET_DESCRIPTOR  81 06 2100/2200 0000 n  HID descriptor / report descriptor
//   GET_REPORT      A1 01 tt00 0000 n       tt 1 input, 2 output, 3 feature
//   SET_REPORT      21 09 tt00 0000 n       output or feature report
//   GET_IDLE        A1 02 0000 0000 1 / SET_IDLE 21 0A dd00 0000 0
// An output report (SET_REPORT) is answered with an input report that holds
// Respond(output report).
//
// Vendor requests (to the device):
//   C0 01 0000 0000 4    GET_VERSION: firmware version, u32 little-endian
//   40 02 0000 0000 n    SET_CHALLENGE: n (1..64) challenge bytes
//   C0 03 0000 0000 n    GET_RESPONSE: Respond(challenge), at most n bytes
//   C0 04 off  0000 n    READ_MEMORY: n bytes of the 256-byte memory from off
//   40 05 off  0000 n    WRITE_MEMORY: n bytes into the memory at off
// Anything else stalls, as does GET_RESPONSE before any challenge and a
// memory access past its end.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "testbed/usbsim/Device.h"
#include "testbed/usbsim/PacketQueue.h"

namespace usbsim {

class HidDongle : public Device {
 public:
  struct Options {
    Speed speed = Speed::kFull;
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0001;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "usbsim";
    std::string product = "usbsim HID dongle";
    std::string serial = "HID-000001";
    uint8_t reportBytes = 64;      // at most 8 at low speed, 64 otherwise
    size_t maxQueuedReports = 64;  // input reports beyond this are dropped
  };

  static constexpr uint8_t kInterruptIn = 0x81;
  static constexpr uint32_t kFirmwareVersion = 0x00010203;
  static constexpr size_t kMemoryBytes = 256;
  static constexpr size_t kMaxChallengeBytes = 64;

  static constexpr uint8_t kReqGetVersion = 0x01;
  static constexpr uint8_t kReqSetChallenge = 0x02;
  static constexpr uint8_t kReqGetResponse = 0x03;
  static constexpr uint8_t kReqReadMemory = 0x04;
  static constexpr uint8_t kReqWriteMemory = 0x05;

  static constexpr uint8_t kHidGetReport = 0x01;
  static constexpr uint8_t kHidGetIdle = 0x02;
  static constexpr uint8_t kHidSetReport = 0x09;
  static constexpr uint8_t kHidSetIdle = 0x0A;
  static constexpr uint8_t kReportInput = 1;
  static constexpr uint8_t kReportOutput = 2;
  static constexpr uint8_t kReportFeature = 3;

  static std::shared_ptr<HidDongle> Create(Options options);
  static std::shared_ptr<HidDongle> Create();

  // The dongle's answer to a challenge: byte i is
  // rotl8(challenge[i] ^ key[i % 13], 3) + i, key "usbsim-dongle".
  static std::vector<uint8_t> Respond(std::span<const uint8_t> challenge);
  static std::vector<uint8_t> ReportDescriptor(uint8_t reportBytes);

  // Queues an input report (cut or zero-padded to reportBytes); false when
  // the queue is full and the report was dropped.
  bool SendReport(std::span<const uint8_t> report);
  size_t QueuedReports() const;
  // Output reports received through SET_REPORT, oldest first.
  std::vector<std::vector<uint8_t>> TakeOutputReports();
  std::vector<uint8_t> GetMemory() const;
  uint8_t GetIdleRate() const;
  const Options& GetOptions() const { return options_; }

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;
  void OnBusResetLocked() override;

 private:
  explicit HidDongle(Options options);
  bool QueueReportLocked(std::span<const uint8_t> report);

  const Options options_;
  PacketQueue reports_;
  std::vector<uint8_t> lastInput_;
  std::vector<uint8_t> feature_;
  std::vector<uint8_t> challenge_;
  bool haveChallenge_ = false;
  std::vector<uint8_t> memory_;
  std::deque<std::vector<uint8_t>> outputs_;
  uint8_t idle_ = 0;
};

}  // namespace usbsim
