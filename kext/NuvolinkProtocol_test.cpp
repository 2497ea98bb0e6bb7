// The records of the daemon–kernel protocol, byte for byte: a record built
// through the structs must read back at the documented offsets, in
// little-endian order, whatever the compiler does with the structs.
#include "kext/nuproxy/NuvolinkProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nuvolink {
namespace {

// Copies the first `size` bytes of a record as they lie in memory, by default the whole struct.
// `size` must not exceed sizeof(T), or the copy would read past the record.
template <class T>
std::vector<uint8_t> Bytes(const T& record, size_t size = sizeof(T)) {
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &record, size);
  return bytes;
}

// Builds the number from single bytes instead of casting, so the result does not depend on the
// host's byte order: bytes 00 03 give 0x00 | 0x03 << 8 = 0x300. `width` may be at most 8, because
// the shift has to stay below 64. at() throws past the end, so a record that came out too short
// fails the test.
uint64_t ReadLE(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

TEST(NuvolinkProtocol, ControlRequestLayout) {
  nuvhci_request r{};
  r.headerLength = kCtrlRequestHeaderBytes;
  r.type = NUVHCI_REQ_CTRL;
  r.payloadLength = 0x12;
  r.context = 0x1122334455667788ull;
  r.deviceId = 0xA1A2A3A4A5A6A7A8ull;
  r.endpoint = 0x05;
  r.direction = NUVHCI_DIR_IN;
  r.transferLength = 0x12;
  r.setup = {0x80, 0x06, 0x0100, 0x0409, 0x0012};
  // Cut to the control header, because the struct also has room for the longer isochronous part,
  // which begins at the same offset 32 as the setup packet.
  const std::vector<uint8_t> b = Bytes(r, kCtrlRequestHeaderBytes);
  const std::vector<uint8_t> golden = {
      0x28, 0x00, 0x02, 0x00, 0x12, 0x00, 0x00, 0x00,  // header length 40, type 2, payload 18
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // context
      0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1,  // device id
      0x05, 0x01, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00,  // endpoint, IN, reserved, transfer length
      0x80, 0x06, 0x00, 0x01, 0x09, 0x04, 0x12, 0x00,  // setup packet
  };
  EXPECT_EQ(b, golden);
}

TEST(NuvolinkProtocol, IsochronousRequestLayout) {
  nuvhci_request r{};
  r.headerLength = kIsocRequestHeaderBytes;
  r.type = NUVHCI_REQ_ISOC;
  r.isoc.frameCount = kMaxIsocFrames;
  // The first two values differ from frame to frame, so swapped fields or a wrong stride show up:
  // frame 7 holds 0x700 and 0x107.
  for (uint32_t i = 0; i < kMaxIsocFrames; ++i) r.isoc.frames[i] = {i * 0x100, 0x100 + i, 0};
  const std::vector<uint8_t> b = Bytes(r);
  EXPECT_EQ(ReadLE(b, 0, 2), 144u);
  EXPECT_EQ(ReadLE(b, 32, 4), 0u);  // start frame
  EXPECT_EQ(ReadLE(b, 36, 4), 8u);  // frame count
  EXPECT_EQ(ReadLE(b, 40, 4), 0u);  // error count
  // Frames lie 12 bytes apart from offset 44, so the last one starts at 44 + 84 = 128 and ends at
  // 140.
  for (uint32_t i = 0; i < kMaxIsocFrames; ++i) {
    EXPECT_EQ(ReadLE(b, 44 + 12 * i, 4), i * 0x100) << i;
    EXPECT_EQ(ReadLE(b, 48 + 12 * i, 4), 0x100 + i) << i;
    EXPECT_EQ(ReadLE(b, 52 + 12 * i, 4), 0u) << i;
  }
  // The four bytes after the last frame bring the header to its 144 bytes.
  EXPECT_EQ(ReadLE(b, 140, 4), 0u);
}

TEST(NuvolinkProtocol, ResponseLayout) {
  nuvhci_response r{};
  r.size = kIsocResponseBytes;
  r.kind = NUVHCI_RESP_ISOC;
  r.payloadLength = 0x300;
  r.context = 0x0102030405060708ull;
  r.status = 0xe00002d6;
  r.startFrame = 7;
  r.frameCount = 2;
  r.errorCount = 1;
  r.frames[0] = {0x40, 0};
  // Slot 7 is beyond the frame count of 2: the record carries all eight slots, whatever the count
  // says.
  r.frames[7] = {0x41, 0xe00002bc};
  r.reserved2 = 0;
  const std::vector<uint8_t> b = Bytes(r);
  EXPECT_EQ(ReadLE(b, 0, 2), 104u);
  EXPECT_EQ(ReadLE(b, 2, 2), 1u);
  EXPECT_EQ(ReadLE(b, 4, 4), 0x300u);
  EXPECT_EQ(ReadLE(b, 8, 8), 0x0102030405060708ull);
  EXPECT_EQ(ReadLE(b, 16, 4), 0xe00002d6u);
  EXPECT_EQ(ReadLE(b, 20, 4), 0u);
  EXPECT_EQ(ReadLE(b, 24, 4), 7u);
  EXPECT_EQ(ReadLE(b, 28, 4), 2u);
  EXPECT_EQ(ReadLE(b, 32, 4), 1u);
  EXPECT_EQ(ReadLE(b, 36, 4), 0x40u);
  EXPECT_EQ(ReadLE(b, 40, 4), 0u);
  // Slot 7 starts at 36 + 56 = 92 and the array ends at 100, where the second reserved word
  // completes the 104 bytes.
  EXPECT_EQ(ReadLE(b, 36 + 7 * 8, 4), 0x41u);
  EXPECT_EQ(ReadLE(b, 40 + 7 * 8, 4), 0xe00002bcu);
  EXPECT_EQ(ReadLE(b, 100, 4), 0u);
}

TEST(NuvolinkProtocol, LogRecordLayout) {
  nuvhci_log_record r{};
  r.timestamp = 0x0A0B0C0D0E0F1011ull;
  r.level = NUVHCI_LOG_WARNING;
  r.pid = 4242;
  r.threadId = 0xCAFE;
  // The copies leave out the terminating zero. The strings read back below still end correctly
  // because r{} zeroed the whole record first.
  std::memcpy(r.className, "NuvolinkRoot", 12);
  std::memcpy(r.function, "start", 5);
  std::memcpy(r.message, "hello", 5);
  const std::vector<uint8_t> b = Bytes(r);
  EXPECT_EQ(ReadLE(b, 0, 8), 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(ReadLE(b, 8, 4), 2u);
  EXPECT_EQ(ReadLE(b, 12, 4), 4242u);
  EXPECT_EQ(ReadLE(b, 16, 4), 0xCAFEu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[20])), "NuvolinkRoot");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[52])), "start");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[84])), "hello");
}

TEST(NuvolinkProtocol, DeviceOperationLayouts) {
  nuvhci_attach_request attach{0x1122334455667788ull, 3, 0};
  // Comparing whole vectors checks the size as well as the contents: 16 bytes here, 4 for each of
  // the next two records.
  EXPECT_EQ(Bytes(attach), (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 3, 0, 0, 0, 0,
                                                 0, 0, 0}));
  nuvhci_attach_response located{0x14100000};
  EXPECT_EQ(Bytes(located), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x14}));
  nuvhci_share_request share{0xFA120000};
  EXPECT_EQ(Bytes(share), (std::vector<uint8_t>{0x00, 0x00, 0x12, 0xFA}));
  nuvhci_launch_request launch{0x1000, 0x2000, 0x3000};
  const std::vector<uint8_t> b = Bytes(launch);
  EXPECT_EQ(ReadLE(b, 0, 8), 0x1000u);
  EXPECT_EQ(ReadLE(b, 8, 8), 0x2000u);
  EXPECT_EQ(ReadLE(b, 16, 8), 0x3000u);
}

TEST(NuvolinkProtocol, QueueGeometryHoldsTheLargestBulkRequest) {
  // 8 * 131076 = 1048608 bytes, which leaves 24608 for headers beside the 1024000 bytes of data.
  EXPECT_EQ(kQueueBytes, 8u * (0x20000u + 4u));
  // A bulk transfer of the controller's whole data buffer travels as one
  // entry after its header.
  EXPECT_GE(kQueueBytes, kRequestHeaderBytes + kQueueEntryHeaderBytes + 1024000u + kQueueEntryHeaderBytes);
}

TEST(NuvolinkProtocol, EnqueueRetrySeries) {
  // Fibonacci from 25, 25: each sleep after the second is the sum of the two
  // before it.
  EXPECT_EQ(kEnqueueAttempts, 16u);
  EXPECT_EQ(kEnqueueRetrySleepsMs[0], 25u);
  EXPECT_EQ(kEnqueueRetrySleepsMs[1], 50u);
  // Starts at 2 because the rule needs two earlier entries: 25 + 50 = 75, then 50 + 75 = 125, and
  // so on.
  for (size_t i = 2; i < kEnqueueRetrySleepsMs.size(); ++i)
    EXPECT_EQ(kEnqueueRetrySleepsMs[i], kEnqueueRetrySleepsMs[i - 1] + kEnqueueRetrySleepsMs[i - 2]) << i;
  uint64_t beforeLast = 0;
  // Leaves out the last sleep, 39925 ms, which comes after the 16th attempt; adding it to 64550
  // gives the total of 104475.
  for (size_t i = 0; i + 1 < kEnqueueRetrySleepsMs.size(); ++i) beforeLast += kEnqueueRetrySleepsMs[i];
  EXPECT_EQ(beforeLast, 64550u);  // the 16th attempt, counted from the first
  EXPECT_EQ(EnqueueRetryTotalMs(), 104475u);
}

}  // namespace
}  // namespace nuvolink
