/*
 * Emulates a USB disk that speaks the bulk-only transport and answers a small set of SCSI commands
 * from a byte vector in RAM. A command block arriving on bulk OUT is checked and executed at once,
 * which yields a status plus either bytes for the host or a count of bytes wanted from it.
 * Outgoing data, halts and the status block then share one queue that bulk IN drains in order,
 * while write data is gathered first and reaches the disk when the host's announced length is
 * complete. The phase field ties the two pipes together: bulk OUT waits while a status is pending,
 * and taking that status reopens it for the next command. Methods ending in Locked take no lock
 * themselves, whereas the public accessors take mutex_ before touching the same state.
 */
#include "testbed/usbsim/MassStorage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint8_t kMassStorageClass = 0x08;
constexpr uint8_t kScsiTransparent = 0x06;
constexpr uint8_t kBulkOnlyTransport = 0x50;
constexpr size_t kInquiryBytes = 36;
constexpr size_t kSenseBytes = 18;
constexpr uint8_t kCachingPage = 0x08;
constexpr uint8_t kAllPages = 0x3F;
constexpr uint8_t kMaxCommandBlockBytes = 16;

// Describes one configuration with one interface and a single alternate setting holding the two
// bulk endpoints. The speed decides the power figure and is passed on to the endpoint and device
// descriptions, so a description is valid for that speed only.
DeviceSpec BuildStorageSpec(const MassStorage::Options& options, Speed speed) {
  DeviceSpec device = IdentifiedDeviceSpec(options, speed);
  ConfigurationSpec configuration;
  configuration.value = 1;
  configuration.attributes = 0x80;
  configuration.maxPowerMilliAmps = speed == Speed::kSuper ? 896 : 500;
  InterfaceSpec interface;
  interface.number = 0;
  interface.stallSetInterfaceWhenSingle = options.stallSetInterface;
  AlternateSpec alternate;
  alternate.interfaceClass = kMassStorageClass;
  alternate.interfaceSubClass = kScsiTransparent;
  alternate.interfaceProtocol = kBulkOnlyTransport;
  for (uint8_t address : {MassStorage::kBulkIn, MassStorage::kBulkOut}) {
    alternate.endpoints.push_back(BulkEndpoint(address, speed));
  }
  interface.alternates.push_back(alternate);
  configuration.interfaces.push_back(interface);
  device.configurations.push_back(configuration);
  return device;
}

// Fixed-width, space-padded text of an INQUIRY field.
void PutPadded(std::vector<uint8_t>& out, size_t offset, const std::string& text, size_t width) {
  // Text longer than the field is cut and shorter text gets trailing spaces: "usbsim" in a width
  // of 8 gains two. The caller must have sized out to at least offset + width, since bytes are
  // overwritten in place.
  for (size_t i = 0; i < width; ++i) out[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// The top three bits of the opcode are its group: 0x12 >> 5 is 0, so 6 bytes, and 0x28 >> 5 is 1,
// so 10 bytes. Other groups yield 1, which a valid block meets by definition, so such opcodes get
// as far as the switch in ExecuteLocked and fail there as invalid opcodes.
size_t CommandBlockBytes(uint8_t opcode) {
  // Group 0 commands are 6 bytes, group 1 and 2 commands 10 bytes.
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    default: return 1;
  }
}

}  // namespace

std::shared_ptr<MassStorage> MassStorage::Create(Options options) {
  BulkPacketBytes(options.speed);  // refuses low speed
  // A zero block count must not get through, because READ CAPACITY(10) reports blocks - 1, which
  // would wrap around.
  if (options.blocks == 0 || options.blockBytes == 0 || options.blockBytes % 512 != 0) {
    throw std::invalid_argument("usbsim::MassStorage: blocks of a multiple of 512 bytes");
  }
  return std::shared_ptr<MassStorage>(new MassStorage(std::move(options)));
}

std::shared_ptr<MassStorage> MassStorage::Create() { return Create(Options()); }

// The base class is initialized first, so the descriptor lambda reads options before it is moved
// into options_. The later members must use options_, which works because options_ is declared
// ahead of disk_ and writeProtected_.
MassStorage::MassStorage(Options options)
    : Device("mass-storage",
             MakeDescriptorSet(options.speed, [&](Speed speed) { return BuildStorageSpec(options, speed); })),
      options_(std::move(options)),
      disk_(static_cast<size_t>(options_.blocks) * options_.blockBytes, 0),
      writeProtected_(options_.writeProtected) {
  // The registry branch is built from the leaf upwards, as each node is moved into its parent:
  // media into block driver, block driver into storage driver, and that one under the device.
  if (!options_.mediaChild) return;
  RegistryNode media;
  media.name = options_.product + " Media";
  media.classes = {kMediaClass, "IOStorage", "IOService"};
  media.texts["BSD Name"] = options_.mediaName;
  media.numbers["Whole"] = 1;
  media.numbers["Size"] = static_cast<int64_t>(options_.blocks) * options_.blockBytes;
  RegistryNode block;
  block.name = kBlockDriverClass;
  block.classes = {kBlockDriverClass, "IOStorage", "IOService"};
  block.children.push_back(std::move(media));
  RegistryNode driver;
  driver.name = kStorageDriverClass;
  driver.classes = {kStorageDriverClass, "IOSCSIProtocolServices", "IOService"};
  driver.children.push_back(std::move(block));
  AddRegistryChild(std::move(driver));
}

std::vector<uint8_t> MassStorage::ReadBlocks(uint32_t lba, uint32_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sum is made in 64 bits so that a high lba plus count cannot wrap past the check. The state
  // of the medium plays no part here, so an ejected disk can still be inspected.
  if (static_cast<uint64_t>(lba) + count > options_.blocks) throw std::out_of_range("usbsim::MassStorage::ReadBlocks");
  const size_t offset = static_cast<size_t>(lba) * options_.blockBytes;
  return std::vector<uint8_t>(disk_.begin() + static_cast<std::ptrdiff_t>(offset),
                              disk_.begin() + static_cast<std::ptrdiff_t>(offset + size_t{count} * options_.blockBytes));
}

// Bypasses write protection and medium presence, which bind only SCSI commands. The data need not
// be a whole number of blocks; it just has to end within the disk.
void MassStorage::WriteBlocks(uint32_t lba, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t offset = static_cast<size_t>(lba) * options_.blockBytes;
  if (offset + data.size() > disk_.size()) throw std::out_of_range("usbsim::MassStorage::WriteBlocks");
  std::copy(data.begin(), data.end(), disk_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void MassStorage::SetMediumPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  mediumPresent_ = present;
}

void MassStorage::SetWriteProtected(bool writeProtected) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeProtected_ = writeProtected;
}

uint64_t MassStorage::CommandsExecuted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// Drops queued data, status and any half-received write, none of which has reached disk_ yet.
// Sense data, disk contents and the medium flags survive.
void MassStorage::ResetTransportLocked() {
  phase_ = Phase::kCommand;
  resetRequired_ = false;
  in_.Clear();
  outBuffer_.clear();
  outExpected_ = outReceived_ = 0;
  hostLength_ = 0;
}

void MassStorage::OnConfigurationLocked(uint8_t) { ResetTransportLocked(); }

// Unlike a configuration change or the class reset, a bus reset also forgets the sense data of the
// last failure.
void MassStorage::OnBusResetLocked() {
  ResetTransportLocked();
  senseKey_ = asc_ = ascq_ = 0;
}

// Refuses to lift a halt while an invalid command block is outstanding. The class reset clears the
// flag but not the halts, so the host must then clear each endpoint's halt itself.
bool MassStorage::OnClearHaltLocked(uint8_t) { return !resetRequired_; }

std::optional<Device::ControlReply> MassStorage::OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) {
  if (setup.Type() != kRequestTypeClass) return std::nullopt;
  if (!IsConfiguredLocked() || setup.wIndex != 0 || setup.wValue != 0) return Stall();
  if (setup.bmRequestType == 0x21 && setup.bRequest == kReqReset && setup.wLength == 0) {
    // Ready for the next command block; halts and toggles stay as they are.
    ResetTransportLocked();
    // A bulk OUT transfer may have been told to wait during the status phase; with the phase back
    // at kCommand it can be taken now.
    WakeEndpointLocked(kBulkOut);
    return Ack();
  }
  if (setup.bmRequestType == 0xA1 && setup.bRequest == kReqGetMaxLun && setup.wLength == 1) {
    if (options_.getMaxLunStalls) return Stall();
    const uint8_t maxLun = 0;
    return Reply(data, std::span<const uint8_t>(&maxLun, 1));
  }
  return Stall();
}

Device::OutReply MassStorage::OnOutLocked(const EndpointSpec&, std::span<const uint8_t> data) {
  OutReply reply;
  switch (phase_) {
    case Phase::kCommand:
      // One transfer is one command block (valid or not).
      OnCommandBlockLocked(data);
      reply.accepted = static_cast<uint32_t>(data.size());
      return reply;
    case Phase::kDataOut: {
      // Never takes more than the host announced in its command block. Bytes beyond outExpected_
      // are counted but not stored: with 1024 announced and 512 expected, the first 512 are kept,
      // all 1024 are accepted, and the residue comes out as 512.
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(data.size(), hostLength_ - outReceived_));
      if (outReceived_ < outExpected_) {
        const uint32_t keep = std::min(take, outExpected_ - outReceived_);
        outBuffer_.insert(outBuffer_.end(), data.begin(), data.begin() + keep);
      }
      outReceived_ += take;
      reply.accepted = take;
      // Compares with the host's length, not the command's, so the status is held back until
      // surplus data has been drained too. FinishWriteLocked moves the phase on to kStatus.
      if (outReceived_ == hostLength_) FinishWriteLocked();
      if (take == 0) reply.wait = true;
      return reply;
    }
    case Phase::kStatus:
      reply.wait = true;  // the host must read the status first
      return reply;
  }
  return reply;
}

Device::InReply MassStorage::OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) {
  const PacketQueue::Taken taken = in_.Take(room, endpoint.PacketBytes());
  // An empty queue means the status block, which is queued last, has been taken. Only then may the
  // next command block come in, so a waiting bulk OUT is woken.
  if (in_.Empty() && phase_ == Phase::kStatus) {
    phase_ = Phase::kCommand;
    WakeEndpointLocked(kBulkOut);
  }
  return InReply{taken.bytes, taken.ended, taken.halt, taken.overrun};
}

// Goes to the back of the queue, behind any data or halt already there, so the host meets them in
// that order. The tag echoes the one in the command block so that the host can match the two.
void MassStorage::QueueStatusLocked(uint32_t residue, uint8_t status) {
  Bytes csw;
  PutLe32(csw, kCswSignature);
  PutLe32(csw, tag_);
  PutLe32(csw, residue);
  csw.push_back(status);
  in_.Push(csw, BulkPacketBytes(GetSpeed()), false);
  phase_ = Phase::kStatus;
  WakeEndpointLocked(kBulkIn);
}

void MassStorage::OnCommandBlockLocked(std::span<const uint8_t> cbw) {
  // The size test has to come first, as the remaining tests index into the block. It also
  // guarantees 16 command bytes from offset 15, so ExecuteLocked can read fixed positions even
  // when the stated length is smaller.
  const bool valid = cbw.size() == kCbwBytes && GetLe32(cbw.data()) == kCbwSignature && cbw[14] >= 1 &&
                     cbw[14] <= kMaxCommandBlockBytes && (cbw[12] & 0x7F) == 0 && (cbw[13] & 0xF0) == 0;
  if (!valid) {
    // Not a command block: stall both pipes until the host resets the device.
    resetRequired_ = true;
    HaltEndpointLocked(kBulkIn);
    HaltEndpointLocked(kBulkOut);
    return;
  }
  tag_ = GetLe32(cbw.data() + 4);
  hostLength_ = GetLe32(cbw.data() + 8);
  const bool hostIn = (cbw[12] & 0x80) != 0;
  ++commands_;
  // Runs before the host's direction and length are compared with the command's, so effects such
  // as an eject or changed sense data stand even if the exchange ends in a phase error. Only the
  // disk write of WRITE(10) is deferred.
  Outcome outcome = ExecuteLocked(cbw.data() + 15, cbw[14], cbw[13]);
  const uint32_t packet = BulkPacketBytes(GetSpeed());
  const uint32_t deviceIn = static_cast<uint32_t>(outcome.dataIn.size());

  if (hostLength_ == 0) {
    // The host expects no data: a command that has some is a phase error.
    const bool mismatch = deviceIn > 0 || outcome.dataOut > 0;
    QueueStatusLocked(0, mismatch ? kCswPhaseError : outcome.status);
    return;
  }
  if (hostIn) {
    if (outcome.dataOut > 0) {
      // The host reads where the device wants to receive.
      in_.PushHalt();
      // The halt goes through the queue rather than straight to the endpoint, which keeps it ahead
      // of this status: the host sees the stall, clears it, then reads the phase error.
      QueueStatusLocked(hostLength_, kCswPhaseError);
      return;
    }
    if (deviceIn > hostLength_) {
      // Too little room: the host gets what fits, and a phase error.
      in_.Push(std::span<const uint8_t>(outcome.dataIn.data(), hostLength_), packet, false);
      QueueStatusLocked(0, kCswPhaseError);
      return;
    }
    // An INQUIRY returning 36 bytes to a host that asked for 255 is short, with a residue of 219.
    // A failed command has no data at all, so its residue is the full host length.
    const bool shortData = deviceIn < hostLength_;
    in_.Push(outcome.dataIn, packet, shortData);
    if (shortData && options_.stallBulkInOnResidue) in_.PushHalt();
    QueueStatusLocked(hostLength_ - deviceIn, outcome.status);
    return;
  }
  if (deviceIn > 0) {
    // The host sends where the device wants to send.
    HaltEndpointLocked(kBulkOut);
    QueueStatusLocked(hostLength_, kCswPhaseError);
    return;
  }
  // Data out: take what the command needs, discard the rest.
  phase_ = Phase::kDataOut;
  outReceived_ = 0;
  outBuffer_.clear();
  if (outcome.dataOut > hostLength_) {
    outExpected_ = 0;  // too little data for the command: nothing is written
    pendingStatus_ = kCswPhaseError;
  } else {
    // A refused write, for instance on a protected disk, has dataOut 0 and a failed status. It
    // still passes through this phase so that the host can send its data, all of which is
    // discarded.
    outExpected_ = outcome.dataOut;
    pendingStatus_ = outcome.status;
  }
}

// Commits the gathered data in one step, so a transfer cut off by a reset leaves the disk
// untouched. The offset and length were checked against the disk when the command was executed.
void MassStorage::FinishWriteLocked() {
  uint32_t residue = hostLength_ - outExpected_;
  if (pendingStatus_ == kCswPhaseError) residue = 0;
  if (pendingStatus_ == kCswPassed && outExpected_ > 0) {
    const size_t offset = static_cast<size_t>(writeLba_) * options_.blockBytes;
    std::copy(outBuffer_.begin(), outBuffer_.end(), disk_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  outBuffer_.clear();
  QueueStatusLocked(residue, pendingStatus_);
}

// Stores the reason for a later REQUEST SENSE and returns an outcome with no data in either
// direction.
MassStorage::Outcome MassStorage::FailLocked(uint8_t key, uint8_t asc, uint8_t ascq) {
  senseKey_ = key;
  asc_ = asc;
  ascq_ = ascq;
  Outcome outcome;
  outcome.status = kCswFailed;
  return outcome;
}

MassStorage::Outcome MassStorage::ExecuteLocked(const uint8_t* cb, uint8_t length, uint8_t lun) {
  const uint8_t opcode = cb[0];
  // Handled ahead of the LUN check and the clearing below; otherwise the very command that fetches
  // the sense data would wipe or replace it. It reports once: the stored values are zeroed even if
  // the host's allocation length cuts the reply short.
  if (opcode == kRequestSense) {
    if (length < 6) return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    // Fixed format: 0 response code 0x70, 2 sense key, 7 additional length,
    // 12 additional sense code, 13 qualifier.
    std::vector<uint8_t> sense(kSenseBytes, 0);
    sense[0] = 0x70;
    sense[2] = senseKey_;
    sense[7] = kSenseBytes - 8;
    sense[12] = asc_;
    sense[13] = ascq_;
    sense.resize(std::min<size_t>(sense.size(), cb[4]));
    senseKey_ = asc_ = ascq_ = 0;
    Outcome outcome;
    outcome.dataIn = std::move(sense);
    return outcome;
  }
  if (lun != 0) return FailLocked(kSenseIllegalRequest, kAscLunNotSupported);
  if (length < CommandBlockBytes(opcode)) return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  // Each further command starts with clean sense data, so what REQUEST SENSE reports belongs to
  // the latest command.
  senseKey_ = asc_ = ascq_ = 0;
  Outcome outcome;
  const uint32_t blockBytes = options_.blockBytes;
  auto needMedium = [&]() { return mediumPresent_; };
  switch (opcode) {
    case kTestUnitReady:
      if (!needMedium()) return FailLocked(kSenseNotReady, kAscMediumNotPresent);
      return outcome;
    // Answers without a medium too, since it describes the device rather than the disk in it.
    case kInquiry: {
      const bool vitalProductData = (cb[1] & 0x01) != 0;
      const uint8_t page = cb[2];
      const uint16_t allocation = GetBe16(cb + 3);
      std::vector<uint8_t> data;
      if (!vitalProductData) {
        if (page != 0) return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        // 0 device type (0: direct access) 1 RMB 2 version 3 response format
        // 4 additional length 8 vendor(8) 16 product(16) 32 revision(4)
        data.assign(kInquiryBytes, 0);
        data[1] = 0x80;  // removable medium
        data[2] = 0x04;  // SPC-2
        data[3] = 0x02;
        data[4] = kInquiryBytes - 5;
        PutPadded(data, 8, options_.scsiVendor, 8);
        PutPadded(data, 16, options_.scsiProduct, 16);
        PutPadded(data, 32, options_.scsiRevision, 4);
      } else if (page == 0x00) {
        data = {0x00, 0x00, 0x00, 0x02, 0x00, 0x80};  // pages 0x00 and 0x80
      } else if (page == 0x80) {
        data = {0x00, 0x80, 0x00, static_cast<uint8_t>(options_.serial.size())};
        data.insert(data.end(), options_.serial.begin(), options_.serial.end());
      } else {
        return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);
      }
      // The allocation length only shortens the reply. The length fields inside the data keep
      // their full values, so the host can tell that more exists.
      data.resize(std::min<size_t>(data.size(), allocation));
      outcome.dataIn = std::move(data);
      return outcome;
    }
    case kReadCapacity10: {
      if (!needMedium()) return FailLocked(kSenseNotReady, kAscMediumNotPresent);
      outcome.dataIn.assign(8, 0);
      // This is the last block's address, not the count: 2048 blocks give 2047. READ FORMAT
      // CAPACITIES below reports the count itself.
      PutBe32(outcome.dataIn.data(), options_.blocks - 1);
      PutBe32(outcome.dataIn.data() + 4, blockBytes);
      return outcome;
    }
    case kReadFormatCapacities: {
      // 3 capacity list length (8); 4 blocks(4) 8 descriptor type (2
      // formatted, 3 no medium) 9 block length(3).
      std::vector<uint8_t> data(12, 0);
      data[3] = 8;
      PutBe32(data.data() + 4, options_.blocks);
      data[8] = mediumPresent_ ? 0x02 : 0x03;
      // The block length is a three-byte big-endian field here; 512 becomes 00 02 00.
      data[9] = static_cast<uint8_t>(blockBytes >> 16);
      data[10] = static_cast<uint8_t>(blockBytes >> 8);
      data[11] = static_cast<uint8_t>(blockBytes);
      data.resize(std::min<size_t>(data.size(), GetBe16(cb + 7)));
      outcome.dataIn = std::move(data);
      return outcome;
    }
    case kRead10:
    case kWrite10:
    case kVerify10: {
      if (!needMedium()) return FailLocked(kSenseNotReady, kAscMediumNotPresent);
      const uint32_t lba = GetBe32(cb + 2);
      const uint32_t count = GetBe16(cb + 7);
      // A range may end exactly at the disk's end: with 2048 blocks, lba 2047 and count 1 pass,
      // while count 2 fails. A count of 0 is valid and moves no data.
      if (static_cast<uint64_t>(lba) + count > options_.blocks) {
        return FailLocked(kSenseIllegalRequest, kAscLbaOutOfRange);
      }
      if (opcode == kVerify10) {
        if ((cb[1] & 0x02) != 0) return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);  // no byte compare
        return outcome;
      }
      if (opcode == kWrite10) {
        if (writeProtected_) return FailLocked(kSenseDataProtect, kAscWriteProtected);
        // Remembered for FinishWriteLocked, as the data arrives in later transfers. The phase
        // logic keeps another command from replacing it in between.
        writeLba_ = lba;
        outcome.dataOut = count * blockBytes;
        return outcome;
      }
      const size_t offset = static_cast<size_t>(lba) * blockBytes;
      outcome.dataIn.assign(disk_.begin() + static_cast<std::ptrdiff_t>(offset),
                            disk_.begin() + static_cast<std::ptrdiff_t>(offset + size_t{count} * blockBytes));
      return outcome;
    }
    case kModeSense6: {
      const uint8_t page = cb[2] & 0x3F;
      if (page != kAllPages && page != kCachingPage && page != 0x00) {
        return FailLocked(kSenseIllegalRequest, kAscInvalidFieldInCdb);
      }
      // Header: 0 mode data length 1 medium type 2 device-specific (bit 7:
      // write protected) 3 block descriptor length (0).
      std::vector<uint8_t> data{0, 0, static_cast<uint8_t>(writeProtected_ ? 0x80 : 0x00), 0};
      if (page != 0x00) {
        std::vector<uint8_t> caching(20, 0);  // caching page: write cache off
        caching[0] = kCachingPage;
        // The page length leaves out its own two leading bytes: 20 - 2 = 18, or 0x12.
        caching[1] = 0x12;
        data.insert(data.end(), caching.begin(), caching.end());
      }
      // Counts the bytes after itself, 3 for the bare header or 23 with the caching page, and is
      // set before the cut to the allocation length.
      data[0] = static_cast<uint8_t>(data.size() - 1);
      data.resize(std::min<size_t>(data.size(), cb[4]));
      outcome.dataIn = std::move(data);
      return outcome;
    }
    // A value of 2 in the low bits of byte 4 ejects and 3 loads. With LoEj clear, starting or
    // stopping succeeds but changes nothing.
    case kStartStopUnit:
      // LoEj with Start clear ejects the medium; with Start set loads it.
      if ((cb[4] & 0x02) != 0) mediumPresent_ = (cb[4] & 0x01) != 0;
      return outcome;
    // Accepted without effect: removal is not actually blocked, and there is nothing to flush
    // because finished writes are already in disk_.
    case kPreventAllowRemoval:
    case kSynchronizeCache10:
      return outcome;
    default:
      return FailLocked(kSenseIllegalRequest, kAscInvalidOpcode);
  }
}

}  // namespace usbsim
