// The kernel-extension mode's records: transfer messages made from the
// kernel's requests, and the kernel's responses made from completion
// messages (what the hub hands back).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon/usb/driver/DriverConnection.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/TransferMessage.h"

namespace nexalis::USB {
namespace {

using nuvolink::nuvhci_request;
using nuvolink::nuvhci_response;

// The eight bytes all differ, so a store or load that drops half of the context or swaps its bytes
// fails the comparison.
constexpr uint64_t kContext = 0x1122334455667788;
constexpr uint64_t kDeviceId = 0x100000007;  // the message carries the low 32 bits

// Starts from a zeroed request and fills only the fields common to the types; callers add the
// setup packet or the isoch part afterwards. payloadLength stays 0 even where the test passes a
// payload, since MakeKernelTransferMessage looks at the span's size instead.
nuvhci_request Request(uint16_t type, uint8_t endpoint, uint8_t direction, uint32_t length) {
  nuvhci_request request{};
  request.type = type;
  // Set for a complete record, though neither function under test reads it: RequestHeaderBytes
  // works the size out from the type and the frame count.
  request.headerLength = type == nuvolink::NUVHCI_REQ_CTRL   ? nuvolink::kCtrlRequestHeaderBytes
                         : type == nuvolink::NUVHCI_REQ_ISOC ? nuvolink::kIsocRequestHeaderBytes
                                                             : nuvolink::kRequestHeaderBytes;
  request.context = kContext;
  request.deviceId = kDeviceId;
  request.endpoint = endpoint;
  request.direction = direction;
  request.transferLength = length;
  return request;
}

// The direction follows bit 7 of bmRequestType, so 0xC0 gives IN and 0x40 gives OUT. The two must
// agree, because the message builder looks at request.direction only and copies the setup packet
// as it is.
nuvhci_request Control(uint8_t bmRequestType, uint16_t wLength) {
  nuvhci_request request = Request(nuvolink::NUVHCI_REQ_CTRL, 0, bmRequestType & 0x80 ? 1 : 0, wLength);
  request.setup = {bmRequestType, 6, 0x0100, 0, wLength};
  return request;
}

// Counting bytes, so that data copied from the wrong position does not compare equal. The values
// wrap after 255: with first = 1, the byte at index 255 is 0.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Reads at a plain byte offset, so callers assert the message's size before they use it.
uint32_t U32(const nuvo::buffer& m, size_t at) { return nuvo::le::load32(m.data() + at); }

TEST(KernelRecords, RequestHeaderSizesFollowTheType) {
  EXPECT_EQ(Driver::Connection::RequestHeaderBytes(Request(nuvolink::NUVHCI_REQ_BULK, 1, 1, 0)), 32u);
  EXPECT_EQ(Driver::Connection::RequestHeaderBytes(Request(nuvolink::NUVHCI_REQ_DETACH, 0, 0, 0)), 32u);
  EXPECT_EQ(Driver::Connection::RequestHeaderBytes(Control(0x80, 8)), 40u);
  nuvhci_request isoch = Request(nuvolink::NUVHCI_REQ_ISOC, 1, 1, 0);
  isoch.isoc.frameCount = 3;
  // Only the frames in use count: 44 bytes up to the frame array, then 3 records of 12 bytes,
  // which makes 80.
  EXPECT_EQ(Driver::Connection::RequestHeaderBytes(isoch), 44u + 36u);
  isoch.isoc.frameCount = 8;
  // 44 + 8 * 12 = 140, the largest header there is; a frameCount above 8 is cut to 8 by
  // RequestHeaderBytes.
  EXPECT_EQ(Driver::Connection::RequestHeaderBytes(isoch), 140u);
}

TEST(KernelRecords, SubmitsBecomeTransferMessages) {
  struct Case {
    const char* what;
    nuvhci_request request;
    // What the kernel's payload entry holds, which need not be what is sent on: a control IN has
    // 16 bytes here and none of them are copied.
    size_t payloadBytes;
    size_t size;
    // Transfer type in the top two bits, endpoint from bit 15, 0x80 for IN. Bulk IN on endpoint 2
    // gives 0xC0000000 + 0x10000 + 0x80 = 0xC0010080.
    uint32_t pipe;
    uint32_t length;
    size_t dataAt;      // where the OUT data starts in the message
    size_t dataBytes;   // OUT data copied
  };
  // The size is the 48-byte header, 8 more for a control setup packet, and the OUT data: 48 + 8 +
  // 16 = 72 for the first row. An IN row adds no data, however much it asks for.
  const Case cases[] = {
      {"control OUT, wLength 16", Control(0x40, 16), 16, 72, 2u << 30, 16, 56, 16},
      {"control IN, wLength 16", Control(0xC0, 16), 16, 56, 2u << 30 | 0x80, 16, 56, 0},
      {"control OUT without data", Control(0x00, 0), 0, 56, 2u << 30, 0, 56, 0},
      {"bulk IN of 512 bytes", Request(nuvolink::NUVHCI_REQ_BULK, 2, 1, 512), 0, 48, 3u << 30 | 2u << 15 | 0x80, 512,
       48, 0},
      {"bulk OUT of 100 bytes", Request(nuvolink::NUVHCI_REQ_BULK, 1, 0, 100), 100, 148, 3u << 30 | 1u << 15, 100, 48,
       100},
      {"bulk OUT with a longer payload takes the transfer length",
       Request(nuvolink::NUVHCI_REQ_BULK, 1, 0, 10), 20, 58, 3u << 30 | 1u << 15, 10, 48, 10},
      {"interrupt IN", Request(nuvolink::NUVHCI_REQ_INTR, 3, 1, 8), 0, 48, 1u << 30 | 3u << 15 | 0x80, 8, 48, 0},
      {"interrupt OUT", Request(nuvolink::NUVHCI_REQ_INTR, 3, 0, 4), 4, 52, 1u << 30 | 3u << 15, 4, 48, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> payload = Bytes(c.payloadBytes);
    const char* error = nullptr;
    const nuvo::buffer m = Driver::Connection::MakeKernelTransferMessage(c.request, payload, &error);
    // A refused request gives an empty message, so this must stop the test before the reads below;
    // error is still null when the message was made.
    ASSERT_EQ(m.size(), c.size) << (error ? error : "");
    EXPECT_EQ(U32(m, nuvo::kMsgTotalSize), c.size);
    EXPECT_EQ(U32(m, nuvo::kMsgKind), nuvo::kMsgKindSubmit);
    // The builder starts from a zeroed header, and words it does not store must stay 0. The same
    // holds for offsets 12, 40 and 44, and for the flags, which only an isochronous message sets.
    EXPECT_EQ(U32(m, 8), 0u);
    EXPECT_EQ(U32(m, 12), 0u);
    EXPECT_EQ(nuvo::le::load64(m.data() + nuvo::kMsgContext), kContext);
    EXPECT_EQ(U32(m, nuvo::kMsgDeviceId), 7u);
    EXPECT_EQ(U32(m, nuvo::kMsgPipe), c.pipe);
    EXPECT_EQ(U32(m, nuvo::kMsgFlags), 0u);
    EXPECT_EQ(U32(m, nuvo::kMsgLength), c.length);
    EXPECT_EQ(U32(m, 40), 0u);
    EXPECT_EQ(U32(m, 44), 0u);
    if (c.request.type == nuvolink::NUVHCI_REQ_CTRL) {
      EXPECT_EQ(memcmp(m.data() + 48, &c.request.setup, 8), 0);
    }
    // For rows without OUT data both sides are empty; there it is the size check above that shows
    // nothing was appended.
    EXPECT_EQ(std::vector<uint8_t>(m.data() + c.dataAt, m.data() + c.dataAt + c.dataBytes),
              std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<long>(c.dataBytes)));
  }
}

TEST(KernelRecords, IsochronousSubmitsCarryTheirFrames) {
  for (const uint8_t direction : {nuvolink::NUVHCI_DIR_IN, nuvolink::NUVHCI_DIR_OUT}) {
    SCOPED_TRACE(direction == nuvolink::NUVHCI_DIR_IN ? "IN" : "OUT");
    nuvhci_request request = Request(nuvolink::NUVHCI_REQ_ISOC, 5, direction, 300);
    request.isoc.startFrame = 77;
    request.isoc.frameCount = 3;
    request.isoc.errorCount = 1;
    // Offset, length, actual length. The third value differs per frame, so a descriptor filled
    // from the wrong record shows up.
    for (uint32_t i = 0; i < 3; ++i) request.isoc.frames[i] = {i * 100, 100, i};
    const std::vector<uint8_t> payload = Bytes(direction == nuvolink::NUVHCI_DIR_OUT ? 300 : 0);
    const nuvo::buffer m = Driver::Connection::MakeKernelTransferMessage(request, payload, nullptr);
    // 64 bytes of header and three 16-byte descriptors make 112; the OUT message is then 112 + 300
    // = 412 bytes.
    const size_t header = 64 + 16 * 3;
    ASSERT_EQ(m.size(), header + payload.size());
    EXPECT_EQ(U32(m, nuvo::kMsgTotalSize), m.size());
    // Isochronous is type 0 in the pipe word, which leaves only the endpoint and the direction
    // bit: 0x28000 for OUT, 0x28080 for IN.
    EXPECT_EQ(U32(m, nuvo::kMsgPipe), 5u << 15 | (direction ? 0x80 : 0));
    EXPECT_EQ(U32(m, nuvo::kMsgFlags), 2u);
    EXPECT_EQ(U32(m, nuvo::kMsgLength), 300u);
    EXPECT_EQ(U32(m, nuvo::kMsgIsochStartFrame), 77u);
    EXPECT_EQ(U32(m, nuvo::kMsgIsochPackets), 3u);
    EXPECT_EQ(U32(m, nuvo::kMsgIsochErrorCount), 1u);
    for (uint32_t i = 0; i < 3; ++i) {
      const size_t at = 64 + 16 * i;
      EXPECT_EQ(U32(m, at), i * 100);
      EXPECT_EQ(U32(m, at + 4), 100u);
      EXPECT_EQ(U32(m, at + 8), i);
      // A frame record has three words and a descriptor four; the last one is never stored and
      // keeps its 0.
      EXPECT_EQ(U32(m, at + 12), 0u);
    }
    EXPECT_EQ(std::vector<uint8_t>(m.data() + header, m.data() + m.size()), payload);
  }
}

TEST(KernelRecords, RequestsThatAreNoSoundTransferMakeNoMessage) {
  nuvhci_request nineFrames = Request(nuvolink::NUVHCI_REQ_ISOC, 1, 1, 0);
  // Here a ninth frame is refused, while RequestHeaderBytes only cuts the count. It is an IN
  // request of length 0, so no payload check can be what refuses it.
  nineFrames.isoc.frameCount = 9;
  const struct {
    const char* what;
    nuvhci_request request;
    size_t payloadBytes;
  } cases[] = {
      {"cancel", Request(nuvolink::NUVHCI_REQ_CANCEL, 1, 1, 0), 0},
      {"service message", Request(nuvolink::NUVHCI_REQ_CONNECTED, 0, 0, 0), 0},
      {"more than 8 frames", nineFrames, 0},
      {"bulk OUT with a short payload", Request(nuvolink::NUVHCI_REQ_BULK, 1, 0, 100), 99},
      {"control OUT with a short payload", Control(0x40, 16), 8},
      {"isochronous OUT without payload", Request(nuvolink::NUVHCI_REQ_ISOC, 1, 0, 64), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> payload = Bytes(c.payloadBytes);
    const char* error = nullptr;
    EXPECT_TRUE(Driver::Connection::MakeKernelTransferMessage(c.request, payload, &error).empty());
    // OnKernelSubmit prints this text with %s when the message is empty, so a refusal has to set
    // it.
    EXPECT_NE(error, nullptr);
  }
}

// An isochronous completion message: records of (actual length, status),
// then the data; its total counts 12 bytes per record, the bytes after the
// data are 0.
nuvo::buffer IsochCompletion(int status, const std::vector<std::pair<uint32_t, uint32_t>>& packets,
                             const std::vector<uint8_t>& data, uint32_t actual) {
  // The buffer first covers the header and the 8-byte records. The data follows them directly, and
  // the remaining 4 bytes per record come last: 3 packets leave 12 bytes after the data.
  const size_t records = nuvo::kCplIsochRecords + nuvo::kCplIsochRecordBytes * packets.size();
  nuvo::buffer m = nuvo::buffer::create(records);
  nuvo::le::store32(m.data() + nuvo::kCplTotalSize,
                    static_cast<uint32_t>(nuvo::kCplIsochRecords + nuvo::kCplIsochRecordRoom * packets.size() +
                                          data.size()));
  nuvo::le::store32(m.data() + nuvo::kCplKind, nuvo::kCplKindCompletion);
  nuvo::le::store64(m.data() + nuvo::kCplContext, kContext);
  nuvo::le::store32(m.data() + nuvo::kCplStatus, static_cast<uint32_t>(status));
  // Passed apart from the data, because an OUT completion reports an amount while it carries no
  // bytes.
  nuvo::le::store32(m.data() + nuvo::kCplActualLength, actual);
  nuvo::le::store32(m.data() + nuvo::kCplIsochStartFrame, 12);
  nuvo::le::store32(m.data() + nuvo::kCplIsochPackets, static_cast<uint32_t>(packets.size()));
  nuvo::le::store32(m.data() + nuvo::kCplIsochErrorCount, 1);
  for (size_t i = 0; i < packets.size(); ++i) {
    nuvo::le::store32(m.data() + nuvo::kCplIsochRecords + 8 * i, packets[i].first);
    nuvo::le::store32(m.data() + nuvo::kCplIsochRecords + 8 * i + 4, packets[i].second);
  }
  // This can move the buffer's storage, so a pointer from m.data() must not be kept across it.
  m->insert(m->end(), data.begin(), data.end());
  m.resize(m.size() + (nuvo::kCplIsochRecordRoom - nuvo::kCplIsochRecordBytes) * packets.size());
  return m;
}

TEST(KernelRecords, CompletionsBecomeResponses) {
  const std::vector<uint8_t> data = Bytes(10, 0x40);
  struct Case {
    const char* what;
    nuvo::buffer message;
    // Given as bare numbers in most rows. MakeNUVHCIResponse only asks whether the type is
    // isochronous, so these rows all take the general form.
    uint16_t type;
    bool in;
    uint32_t requested;
    uint32_t status;
    // Differs from payloadBytes for OUT: the length tells the amount written, while the payload
    // span stays empty.
    uint32_t payloadLength;
    size_t payloadBytes;
  };
  nuvo::buffer shortMessage = nuvo::buffer::create(20);
  // The claimed length is first cut to the requested one, then, for IN, to the data held: a claim
  // of 100 with 512 requested and 10 held gives 10. For OUT the first cut matters most, since
  // OnNUVHCIResponse provides a block of zeros of that length; 0xFFFFFFFF becomes 512.
  const Case cases[] = {
      {"bulk IN with data", nuvo::makeCompletion(kContext, 0, 10, data.data(), data.size()), 3, true, 64, 0, 10, 10},
      {"control IN, short read", nuvo::makeCompletion(kContext, 0, 4, data.data(), 4), 2, true, 18, 0, 4, 4},
      {"IN claiming more than the message holds", nuvo::makeCompletion(kContext, 0, 100, data.data(), data.size()), 3,
       true, 512, 0, 10, 10},
      {"IN holding more than it claims", nuvo::makeCompletion(kContext, 0, 3, data.data(), data.size()), 1, true, 8, 0,
       3, 3},
      {"IN holding more than was asked for", nuvo::makeCompletion(kContext, 0, 10, data.data(), data.size()), 3, true,
       6, 0, 6, 6},
      {"IN with a failure status", nuvo::makeCompletion(kContext, nuvo::kIOReturnNotResponding, 0), 3, true, 64,
       static_cast<uint32_t>(nuvo::kIOReturnNotResponding), 0, 0},
      {"OUT of 512 bytes: the amount, no data", nuvo::makeCompletion(kContext, 0, 512), 3, false, 512, 0, 512, 0},
      {"OUT claiming more than was sent", nuvo::makeCompletion(kContext, 0, 0xFFFFFFFF), 3, false, 512, 0, 512, 0},
      {"OUT with bytes after its header gives none of them",
       nuvo::makeCompletion(kContext, 0, 8, data.data(), data.size()), 2, false, 16, 0, 8, 0},
      {"port reset", nuvo::makeCompletion(kContext, 0, 0), nuvolink::NUVHCI_REQ_RESET_PORT, false, 0, 0, 0, 0},
      {"a message too short for its header", shortMessage, 3, true, 64, static_cast<uint32_t>(nuvo::kIOReturnError), 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::span<const uint8_t> payload;
    const nuvhci_response r = Driver::Connection::MakeNUVHCIResponse(c.message, c.type, c.in, c.requested, &payload);
    EXPECT_EQ(r.size, 24u);
    EXPECT_EQ(r.kind, nuvolink::NUVHCI_RESP_GENERAL);
    // The 20-byte message ends before its context is complete, so nothing is expected of that
    // field there.
    if (c.message.size() >= 24) {
      EXPECT_EQ(r.context, kContext);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.payloadLength, c.payloadLength);
    ASSERT_EQ(payload.size(), c.payloadBytes);
    if (!payload.empty()) {
      // The payload is a view into the message, not a copy: it must start behind the 32-byte
      // header, end within the buffer, and not be used after the message is gone.
      EXPECT_GE(payload.data(), c.message.data() + 32);
      EXPECT_LE(payload.data() + payload.size(), c.message.data() + c.message.size());
      EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()),
                std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(c.payloadBytes)));
    }
  }
}

TEST(KernelRecords, IsochronousCompletionsBecomeLongResponses) {
  const std::vector<uint8_t> data = Bytes(30, 0x10);
  // The packet lengths add up to the 30 bytes of data. The third packet carries its own failure
  // status while the transfer as a whole succeeds.
  const nuvo::buffer in = IsochCompletion(0, {{10, 0}, {20, 0}, {0, 0xE00002EE}}, data, 30);
  std::span<const uint8_t> payload;
  nuvhci_response r = Driver::Connection::MakeNUVHCIResponse(in, nuvolink::NUVHCI_REQ_ISOC, true, 300, &payload);
  // The long response has a fixed size: three frames in use still give 104 bytes.
  EXPECT_EQ(r.size, 104u);
  EXPECT_EQ(r.kind, nuvolink::NUVHCI_RESP_ISOC);
  EXPECT_EQ(r.context, kContext);
  EXPECT_EQ(r.payloadLength, 30u);
  EXPECT_EQ(r.startFrame, 12u);
  EXPECT_EQ(r.frameCount, 3u);
  EXPECT_EQ(r.errorCount, 1u);
  EXPECT_EQ(r.frames[0].actualLength, 10u);
  EXPECT_EQ(r.frames[1].actualLength, 20u);
  EXPECT_EQ(r.frames[2].status, 0xE00002EEu);
  // The 12 bytes of record room behind the data must not be taken for data.
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), data);

  // More than 8 packets: the first 8 records travel.
  std::vector<std::pair<uint32_t, uint32_t>> many;
  // Each record's length is its index, so frames[7] == 7 below shows that the first eight were
  // kept, in order.
  for (uint32_t i = 0; i < 10; ++i) many.push_back({i, 0});
  r = Driver::Connection::MakeNUVHCIResponse(IsochCompletion(0, many, {}, 0), nuvolink::NUVHCI_REQ_ISOC, true, 300,
                                             &payload);
  EXPECT_EQ(r.frameCount, 8u);
  EXPECT_EQ(r.frames[7].actualLength, 7u);
  // The message was a temporary and is gone by now, so only the span's emptiness may be checked,
  // not its bytes.
  EXPECT_TRUE(payload.empty());

  // OUT: the amount and the records, no data.
  r = Driver::Connection::MakeNUVHCIResponse(IsochCompletion(0, {{64, 0}, {64, 0}}, {}, 128), nuvolink::NUVHCI_REQ_ISOC,
                                             false, 128, &payload);
  // OnNUVHCIResponse turns this length into a payload entry of 128 zeros, from whose size the
  // kernel learns the amount written.
  EXPECT_EQ(r.payloadLength, 128u);
  EXPECT_EQ(r.frameCount, 2u);
  EXPECT_TRUE(payload.empty());
}

}  // namespace
}  // namespace nexalis::USB
