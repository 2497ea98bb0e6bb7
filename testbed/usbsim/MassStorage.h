// usbsim::MassStorage: a bulk-only mass-storage device (class 8, SCSI
// transparent command set 6, bulk-only transport 0x50) with one logical unit
// backed by a RAM disk. Bulk OUT 0x02 carries command blocks and write data,
// bulk IN 0x81 read data and status blocks.
//
// Command block wrapper (31 bytes, little-endian):
//   0 dCBWSignature "USBC" (0x43425355)  4 dCBWTag  8 dCBWDataTransferLength
//   12 bmCBWFlags (bit 7: data IN)  13 bCBWLUN  14 bCBWCBLength (1..16)
//   15 CBWCB (16)
// Command status wrapper (13 bytes):
//   0 dCSWSignature "USBS" (0x53425355)  4 dCSWTag  8 dCSWDataResidue
//   12 bCSWStatus (0 passed, 1 failed, 2 phase error)
//
// Class requests (interface 0): Bulk-Only Mass Storage Reset (21 FF 0000
// 0000 0) and Get Max LUN (A1 FE 0000 0000 1), which stalls by default as on
// many single-LUN devices. An invalid command block halts both bulk
// endpoints until the reset (CLEAR_FEATURE alone does not lift them then).
// When the host expects more data than a command has, the device ends the
// data stage with a short or zero-length packet (or, with
// stallBulkInOnResidue, halts bulk IN after the data) and reports the
// residue; a direction mismatch or too little room is a phase error.
//
// SCSI commands: TEST UNIT READY, REQUEST SENSE (fixed format, 18 bytes),
// INQUIRY (standard 36 bytes; vital product pages 0x00 and 0x80), READ
// CAPACITY(10), READ(10), WRITE(10), MODE SENSE(6) (pages 0x08 and 0x3F),
// READ FORMAT CAPACITIES, PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT,
// SYNCHRONIZE CACHE(10), VERIFY(10). Anything else fails with ILLEGAL
// REQUEST / INVALID COMMAND OPERATION CODE.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testbed/usbsim/Device.h"
#include "testbed/usbsim/PacketQueue.h"

namespace usbsim {

class MassStorage : public Device {
 public:
  struct Options {
    Speed speed = Speed::kHigh;
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0003;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "usbsim";
    std::string product = "usbsim disk";
    std::string serial = "0123456789AB";  // at least 12 hexadecimal digits
    std::string scsiVendor = "usbsim";    // INQUIRY, 8 characters
    std::string scsiProduct = "RAM disk";  // INQUIRY, 16 characters
    std::string scsiRevision = "1.00";     // INQUIRY, 4 characters
    uint32_t blocks = 2048;
    uint32_t blockBytes = 512;
    bool getMaxLunStalls = true;
    bool stallBulkInOnResidue = false;
    bool writeProtected = false;
    // Single-setting interface: SET_INTERFACE is answered with a STALL.
    bool stallSetInterface = true;
    // The system's storage driver has the disk: the registry shows the
    // driver below the device with the disk's media under it (class
    // "IOMedia", "BSD Name" mediaName, whole disk).
    bool mediaChild = false;
    std::string mediaName = "disk4";
  };

  // Names and classes of the storage driver's registry entries.
  static constexpr const char* kStorageDriverClass = "IOUSBMassStorageDriver";
  static constexpr const char* kBlockDriverClass = "IOBlockStorageDriver";
  static constexpr const char* kMediaClass = "IOMedia";

  static constexpr uint8_t kBulkIn = 0x81;
  static constexpr uint8_t kBulkOut = 0x02;
  static constexpr uint32_t kCbwSignature = 0x43425355;
  static constexpr uint32_t kCswSignature = 0x53425355;
  static constexpr size_t kCbwBytes = 31;
  static constexpr size_t kCswBytes = 13;
  static constexpr uint8_t kReqReset = 0xFF;
  static constexpr uint8_t kReqGetMaxLun = 0xFE;
  static constexpr uint8_t kCswPassed = 0;
  static constexpr uint8_t kCswFailed = 1;
  static constexpr uint8_t kCswPhaseError = 2;

  // SCSI operation codes.
  static constexpr uint8_t kTestUnitReady = 0x00;
  static constexpr uint8_t kRequestSense = 0x03;
  static constexpr uint8_t kInquiry = 0x12;
  static constexpr uint8_t kModeSense6 = 0x1A;
  static constexpr uint8_t kStartStopUnit = 0x1B;
  static constexpr uint8_t kPreventAllowRemoval = 0x1E;
  static constexpr uint8_t kReadFormatCapacities = 0x23;
  static constexpr uint8_t kReadCapacity10 = 0x25;
  static constexpr uint8_t kRead10 = 0x28;
  static constexpr uint8_t kWrite10 = 0x2A;
  static constexpr uint8_t kVerify10 = 0x2F;
  static constexpr uint8_t kSynchronizeCache10 = 0x35;

  // Sense keys and additional sense codes.
  static constexpr uint8_t kSenseNotReady = 0x02;
  static constexpr uint8_t kSenseIllegalRequest = 0x05;
  static constexpr uint8_t kSenseDataProtect = 0x07;
  static constexpr uint8_t kAscInvalidOpcode = 0x20;
  static constexpr uint8_t kAscLbaOutOfRange = 0x21;
  static constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
  static constexpr uint8_t kAscLunNotSupported = 0x25;
  static constexpr uint8_t kAscWriteProtected = 0x27;
  static constexpr uint8_t kAscMediumNotPresent = 0x3A;

  static std::shared_ptr<MassStorage> Create(Options options);
  static std::shared_ptr<MassStorage> Create();

  uint32_t GetBlocks() const { return options_.blocks; }
  uint32_t GetBlockBytes() const { return options_.blockBytes; }
  // The disk's bytes, straight (for tests to prepare and check).
  std::vector<uint8_t> ReadBlocks(uint32_t lba, uint32_t count) const;
  void WriteBlocks(uint32_t lba, std::span<const uint8_t> data);
  void SetMediumPresent(bool present);
  void SetWriteProtected(bool writeProtected);
  // Command blocks executed since creation.
  uint64_t CommandsExecuted() const;

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;
  OutReply OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data) override;
  void OnConfigurationLocked(uint8_t value) override;
  void OnBusResetLocked() override;
  bool OnClearHaltLocked(uint8_t endpoint) override;

 private:
  enum class Phase { kCommand, kDataOut, kStatus };
  // What a command does, worked out when its block arrives.
  struct Outcome {
    uint8_t status = kCswPassed;
    std::vector<uint8_t> dataIn;  // bytes the device has for the host
    uint32_t dataOut = 0;         // bytes the device wants from the host
  };

  explicit MassStorage(Options options);
  void ResetTransportLocked();
  void OnCommandBlockLocked(std::span<const uint8_t> cbw);
  Outcome ExecuteLocked(const uint8_t* cb, uint8_t length, uint8_t lun);
  void FinishWriteLocked();
  void QueueStatusLocked(uint32_t residue, uint8_t status);
  Outcome FailLocked(uint8_t key, uint8_t asc, uint8_t ascq = 0);

  const Options options_;
  std::vector<uint8_t> disk_;
  bool mediumPresent_ = true;
  bool writeProtected_ = false;
  uint64_t commands_ = 0;

  // Transport state.
  Phase phase_ = Phase::kCommand;
  bool resetRequired_ = false;  // invalid command block: halts stay until the reset
  PacketQueue in_;
  uint32_t tag_ = 0;
  uint32_t hostLength_ = 0;  // dCBWDataTransferLength
  uint8_t pendingStatus_ = kCswPassed;
  // WRITE(10) in progress.
  uint32_t outExpected_ = 0;  // bytes the command takes
  uint32_t outReceived_ = 0;  // bytes received so far (of hostLength_)
  uint32_t writeLba_ = 0;
  std::vector<uint8_t> outBuffer_;

  // Sense data for REQUEST SENSE.
  uint8_t senseKey_ = 0;
  uint8_t asc_ = 0;
  uint8_t ascq_ = 0;
};

}  // namespace usbsim
