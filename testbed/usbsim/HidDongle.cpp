/*
 * Simulates a vendor-defined HID device with one interrupt IN endpoint. Output reports arrive by
 * SET_REPORT on the control pipe, are recorded for the test and transformed by Respond, and the
 * result is queued as an input report for the interrupt endpoint. Vendor requests offer the same
 * transform as a challenge and response pair, plus a version and a small readable and writable
 * memory. The device mutex guards the mutable state: the public accessors take it, while the hooks
 * are entered with it already held.
 */
#include "testbed/usbsim/HidDongle.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint8_t kHidClass = 0x03;
constexpr uint16_t kBcdHid = 0x0111;
constexpr char kResponseKey[] = "usbsim-dongle";
constexpr size_t kResponseKeyBytes = sizeof(kResponseKey) - 1;
constexpr size_t kMaxLowSpeedReport = 8;
constexpr size_t kMaxReport = 64;

DeviceSpec BuildHidSpec(const HidDongle::Options& options, Speed speed) {
  DeviceSpec device = IdentifiedDeviceSpec(options, speed);
  ConfigurationSpec configuration;
  configuration.value = 1;
  configuration.attributes = 0x80;  // bus-powered
  configuration.maxPowerMilliAmps = 100;
  InterfaceSpec interface;
  interface.number = 0;
  AlternateSpec alternate;
  alternate.interfaceClass = kHidClass;
  // HID descriptor: 0 bLength 1 type 0x21 2 bcdHID(2) 4 bCountryCode
  // 5 bNumDescriptors 6 bDescriptorType (0x22) 7 wDescriptorLength(2)
  const size_t reportLength = HidDongle::ReportDescriptor(options.reportBytes).size();
  // The bytes pushed below must add up to the 9 declared here (2 + 2 + 1 + 1 + 1 + 2), because the
  // GET_DESCRIPTOR branch cuts exactly 9 bytes out of the encoded configuration.
  Bytes hid{9, kDescHid};
  PutLe16(hid, kBcdHid);
  hid.push_back(0);
  hid.push_back(1);
  hid.push_back(kDescHidReport);
  PutLe16(hid, static_cast<uint16_t>(reportLength));
  alternate.classSpecific = hid;
  EndpointSpec in;
  in.address = HidDongle::kInterruptIn;
  in.attributes = kEndpointInterrupt;
  in.maxPacketSize = options.reportBytes;
  // Every millisecond; low speed allows no less than 10 ms.
  in.interval = PeriodicInterval(speed, kEndpointInterrupt, speed == Speed::kLow ? 80 : 8);
  in.maxBurst = 0;
  alternate.endpoints.push_back(in);
  interface.alternates.push_back(alternate);
  configuration.interfaces.push_back(interface);
  device.configurations.push_back(configuration);
  return device;
}

}  // namespace

std::shared_ptr<HidDongle> HidDongle::Create(Options options) {
  // The report size becomes the endpoint's maximum packet size, so a report has to fit in one
  // packet. At low speed 8 is accepted and 9 throws.
  const size_t limit = options.speed == Speed::kLow ? kMaxLowSpeedReport : kMaxReport;
  if (options.reportBytes == 0 || options.reportBytes > limit) {
    throw std::invalid_argument("usbsim::HidDongle: report size does not fit the endpoint");
  }
  return std::shared_ptr<HidDongle>(new HidDongle(std::move(options)));
}

std::shared_ptr<HidDongle> HidDongle::Create() { return Create(Options()); }

// The base class is built first, while the parameter is still intact for the lambda. The members
// after options_ read the moved-to copy, so options_ must be declared ahead of them.
HidDongle::HidDongle(Options options)
    : Device("hid-dongle", MakeDescriptorSet(options.speed, [&](Speed speed) { return BuildHidSpec(options, speed); })),
      options_(std::move(options)),
      lastInput_(options_.reportBytes, 0),
      feature_(options_.reportBytes, 0),
      memory_(kMemoryBytes) {
  // Gives each offset a predictable value (0 holds 0xA5, 1 holds 0xA4); the pattern repeats every
  // 256 bytes.
  for (size_t i = 0; i < memory_.size(); ++i) memory_[i] = static_cast<uint8_t>(i ^ 0xA5);
}

// Per byte: XOR with the repeating 13-character key (its terminating NUL left out), rotate left by
// 3, add the index modulo 256. A challenge of 00 00 gives AB 9C: 0x75 rotates to 0xAB, plus 0;
// 0x73 rotates to 0x9B, plus 1.
std::vector<uint8_t> HidDongle::Respond(std::span<const uint8_t> challenge) {
  std::vector<uint8_t> response(challenge.size());
  for (size_t i = 0; i < challenge.size(); ++i) {
    const uint8_t mixed = static_cast<uint8_t>(challenge[i] ^ static_cast<uint8_t>(kResponseKey[i % kResponseKeyBytes]));
    const uint8_t rotated = static_cast<uint8_t>(mixed << 3 | mixed >> 5);
    response[i] = static_cast<uint8_t>(rotated + i);
  }
  return response;
}

std::vector<uint8_t> HidDongle::ReportDescriptor(uint8_t reportBytes) {
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
      0x95, reportBytes, //   Report Count (n)
      0x09, 0x02,        //   Usage (2)
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x95, reportBytes, //   Report Count (n)
      0x09, 0x03,        //   Usage (3)
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0x95, reportBytes, //   Report Count (n)
      0x09, 0x04,        //   Usage (4)
      0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}

// Returns false and changes nothing when the queue is full. Otherwise the report is cut or
// zero-padded to reportBytes: with 8-byte reports, 3 bytes are followed by five zeros. The wake
// comes after the push so that a waiting IN transfer finds the new report.
bool HidDongle::QueueReportLocked(std::span<const uint8_t> report) {
  if (reports_.PacketCount() >= options_.maxQueuedReports) return false;
  std::vector<uint8_t> padded(options_.reportBytes, 0);
  std::copy_n(report.begin(), std::min(report.size(), padded.size()), padded.begin());
  reports_.Push(padded, options_.reportBytes, false);
  // GET_REPORT(Input) answers from this copy, so it shows the newest queued report even before the
  // host has read it from the endpoint.
  lastInput_ = padded;
  WakeEndpointLocked(kInterruptIn);
  return true;
}

bool HidDongle::SendReport(std::span<const uint8_t> report) {
  std::lock_guard<std::mutex> lock(mutex_);
  return QueueReportLocked(report);
}

size_t HidDongle::QueuedReports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_.PacketCount();
}

std::vector<std::vector<uint8_t>> HidDongle::TakeOutputReports() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied and cleared under one lock, so each report is handed out once and one arriving
  // meanwhile goes to the next call.
  std::vector<std::vector<uint8_t>> taken(outputs_.begin(), outputs_.end());
  outputs_.clear();
  return taken;
}

std::vector<uint8_t> HidDongle::GetMemory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_;
}

uint8_t HidDongle::GetIdleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

// Only undelivered reports and the idle rate are reset; memory, feature report, challenge and
// recorded output reports persist.
void HidDongle::OnBusResetLocked() {
  reports_.Clear();
  idle_ = 0;
}

Device::InReply HidDongle::OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) {
  PacketQueue::Taken taken = reports_.Take(room, endpoint.PacketBytes());
  // Positional: the order must match InReply's fields, with the queue's halt becoming the stall.
  return InReply{taken.bytes, taken.ended, taken.halt, taken.overrun};
}

// Tries the interface's HID descriptors, then class requests, then vendor requests. What it does
// not own returns nullopt and goes to the base class's standard handling, whereas Stall() refuses
// a request outright.
std::optional<Device::ControlReply> HidDongle::OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) {
  const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  // Class descriptors through the standard GET_DESCRIPTOR to the interface.
  if (setup.bmRequestType == 0x81 && setup.bRequest == kReqGetDescriptor) {
    if (!IsConfiguredLocked() || setup.wIndex != 0 || (setup.wValue & 0xFF) != 0) return Stall();
    if (type == kDescHidReport) return Reply(data, ReportDescriptor(options_.reportBytes));
    if (type == kDescHid) {
      const Bytes configuration =
          EncodeConfiguration(GetDescriptors().device.configurations[0], GetDescriptors().speed);
      // The HID descriptor follows the 9-byte configuration and interface descriptors.
      return Reply(data, std::span<const uint8_t>(configuration.data() + 18, 9));
    }
    return Stall();
  }
  if (setup.Type() == kRequestTypeClass && setup.Recipient() == kRecipientInterface) {
    if (!IsConfiguredLocked() || setup.wIndex != 0) return Stall();
    // The high byte of wValue selects the report type, the low byte the report ID. The report
    // descriptor declares no IDs, so only 0 is accepted.
    const uint8_t reportId = static_cast<uint8_t>(setup.wValue);
    if (setup.bmRequestType == 0xA1 && setup.bRequest == kHidGetReport && reportId == 0) {
      if (type == kReportInput) return Reply(data, lastInput_);
      if (type == kReportFeature) return Reply(data, feature_);
      return Stall();
    }
    if (setup.bmRequestType == 0x21 && setup.bRequest == kHidSetReport && reportId == 0) {
      std::vector<uint8_t> report(data.begin(), data.end());
      if (type == kReportOutput) {
        outputs_.push_back(report);
        // Uses the Locked variant because the mutex is already held; SendReport would lock it
        // again. The result is not checked: with the queue full, the request still succeeds but no
        // input report follows.
        QueueReportLocked(Respond(report));
        return ControlReply{false, static_cast<uint32_t>(data.size())};
      }
      if (type == kReportFeature) {
        // Zeroed first so that a shorter report leaves no bytes of the previous one behind.
        feature_.assign(options_.reportBytes, 0);
        std::copy_n(report.begin(), std::min(report.size(), feature_.size()), feature_.begin());
        return ControlReply{false, static_cast<uint32_t>(data.size())};
      }
      return Stall();
    }
    if (setup.bmRequestType == 0xA1 && setup.bRequest == kHidGetIdle) {
      return Reply(data, std::span<const uint8_t>(&idle_, 1));
    }
    if (setup.bmRequestType == 0x21 && setup.bRequest == kHidSetIdle && setup.wLength == 0) {
      idle_ = static_cast<uint8_t>(setup.wValue >> 8);
      return Ack();
    }
    return Stall();  // no boot protocol: GET/SET_PROTOCOL are not offered
  }
  if (setup.Type() != kRequestTypeVendor) return std::nullopt;
  if (setup.Recipient() != kRecipientDevice) return Stall();
  switch (setup.bRequest) {
    case kReqGetVersion: {
      if (!setup.IsIn()) return Stall();
      Bytes version;
      PutLe32(version, kFirmwareVersion);
      return Reply(data, version);
    }
    case kReqSetChallenge:
      if (setup.IsIn() || data.empty() || data.size() > kMaxChallengeBytes) return Stall();
      challenge_.assign(data.begin(), data.end());
      haveChallenge_ = true;
      return ControlReply{false, static_cast<uint32_t>(data.size())};
    case kReqGetResponse:
      // The response is computed on each read and the challenge is kept, so the host may read it
      // repeatedly. Before the first challenge the request stalls.
      if (!setup.IsIn() || !haveChallenge_) return Stall();
      return Reply(data, Respond(challenge_));
    case kReqReadMemory:
      // wValue is the byte offset. The sum is formed in size_t, so 0xFFFF + 2 gives 65537 and does
      // not wrap to 1. A range ending exactly at the end of memory passes; one reaching past it
      // stalls as a whole, with nothing copied.
      if (!setup.IsIn() || setup.wValue + data.size() > memory_.size()) return Stall();
      return Reply(data, std::span<const uint8_t>(memory_.data() + setup.wValue, data.size()));
    case kReqWriteMemory:
      if (setup.IsIn() || setup.wValue + data.size() > memory_.size()) return Stall();
      std::copy(data.begin(), data.end(), memory_.begin() + setup.wValue);
      return ControlReply{false, static_cast<uint32_t>(data.size())};
    default:
      return Stall();
  }
}

}  // namespace usbsim
