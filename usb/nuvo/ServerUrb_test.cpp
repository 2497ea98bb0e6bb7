// The server translator's URB functions, descriptor tree, isochronous rate
// feedback and function-interface calls, driven by request packets over the
// wire format and answered through a recording platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/Tools.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerTestPlatform.h"
#include "usb/nuvo/Server.h"
#include "usb/nuvo/wdk/WdkNames.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

// The log is shared by the whole test, and requests add to it, so tests that count lines with
// Find() or expect none call Clear() just before the request they examine. A count of 1 then means
// the message was written once for that request and not left over from setup.
nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }

// Copies the packet's data out, so it can be compared with EXPECT_EQ against the vector a test
// sent.
std::vector<uint8_t> dataOf(const Packet& packet) {
  return std::vector<uint8_t>(packet->data.data(), packet->data.data() + packet->data.size());
}

// A transfer or control-request URB of `length` bytes followed by `extra`
// bytes of data.
struct Transfer {
  bool is64 = true;
  uint16_t function = 0;
  // The size passed to UrbBytes for the structure itself. The bytes in extra are appended
  // afterwards and are not part of it, which lets a test make the URB and its data wrong
  // independently of each other.
  size_t length = 0;
  size_t extra = 0;
  uint64_t pipe = 0;
  uint32_t flags = 0;
  uint32_t tbl = 0;
  // Must hold at least 8 bytes, because bytes() hands over the bare pointer for an 8-byte setup
  // packet. The default is eight zeros.
  std::vector<uint8_t> setup = std::vector<uint8_t>(8, 0);
  uint32_t packets = 0;  // isochronous

  // Builds the URB afresh from the fields on each call, so a test can change one field and call it
  // again, or patch the returned copy without touching the Transfer.
  std::vector<uint8_t> bytes() const {
    UrbBytes urb(is64, length, function);
    UrbView view = urb.view();
    view.setPipeHandle(pipe);
    view.setTransferFlags(flags);
    view.setTransferBufferLength(tbl);
    // Pipe requests and bulk URBs end before there is room for a setup packet, so the write is
    // skipped for them. Without the check, a 24-byte pipe request would be written past its end.
    if (view.fits(UrbView::setupPacketOffset(is64), 8)) view.setSetupPacket(setup.data());
    if (function == URB_FUNCTION_ISOCH_TRANSFER) {
      // Has to come after the setup packet. An isochronous URB is long enough for fits() to
      // succeed, and its packet count lies in the same bytes as the setup packet, so the reverse
      // order would overwrite the count with the setup's zeros.
      view.setU32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, NumberOfPackets, is64), packets);
    }
    // Appended last and filled with a nonzero pattern, so the transfer data differs from the
    // zeroed parts of the URB.
    urb.append(std::vector<uint8_t>(extra, 0x5A));
    return urb.bytes;
  }
};

// Lays out a USB setup packet with its three words in little-endian order. setupOf(0x40, 1, 0, 0,
// 4) gives 40 01 00 00 00 00 04 00: bit 7 of the first byte is clear, so the direction is OUT, and
// the last word announces 4 bytes of data.
std::vector<uint8_t> setupOf(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                             uint16_t wLength) {
  std::vector<uint8_t> setup(8);
  setup[0] = bmRequestType;
  setup[1] = bRequest;
  le::store16(setup.data() + 2, wValue);
  le::store16(setup.data() + 4, wIndex);
  le::store16(setup.data() + 6, wLength);
  return setup;
}

class ServerUrbTest : public ServerFixture {
 protected:
  // A URB sent whole; the answer.
  Packet send(const std::vector<uint8_t>& data, bool is64) { return answer(urbPacket(data, is64)); }
  // Checks the pair of statuses a refused length produces: one in the packet and one inside the
  // URB. Reading the second needs a reply that still carries the URB header, so requests shorter
  // than a header are checked by other means.
  void expectLengthFailure(const Packet& reply) {
    EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_INVALID_PARAMETER);
  }
};

// ------------------------------------------------------------- dispatch

TEST_F(ServerUrbTest, DataShorterThanAUrbHeader) {
  // The header is 24 bytes in the 64-bit layout and 16 in the 32-bit one, so 23 and 15 are one
  // byte short and 0 is the empty request. There is no URB status to read here, so the refusal
  // shows only in the packet's status, and the data comes back at its old size.
  const std::pair<bool, size_t> cases[] = {{true, 0}, {true, 23}, {false, 15}, {false, 0}};
  for (const auto& [is64, size] : cases) {
    Log().Clear();
    Packet reply = send(std::vector<uint8_t>(size, 0x08), is64);
    EXPECT_EQ(reply->Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reply->data.size(), size);
    EXPECT_TRUE(Log().Contains("[S] IOCTL_INTERNAL_USB_SUBMIT_URB: buffer length " + std::to_string(size) +
                               " < sizeof(URB_HEADER), irp 77"));
  }
}

TEST_F(ServerUrbTest, FunctionTable) {
  // The four ways a function number is turned down. They differ in the packet status, in whether
  // the URB status is rewritten and in what is logged. None of them reaches the platform.
  enum Kind { kInvalid, kReserved, kObsolete, kNotImplemented };
  struct Case {
    uint16_t function;
    Kind kind;
  };
  const Case cases[] = {
      {0x39, kInvalid},        {0x3D, kInvalid},        {0xFFFF, kInvalid},      {0x16, kReserved},
      {0x1D, kReserved},       {0x2B, kReserved},       {0x2C, kReserved},       {0x2D, kReserved},
      {0x2E, kReserved},       {0x2F, kReserved},       {0x33, kReserved},       {0x34, kReserved},
      {0x03, kObsolete},       {0x04, kObsolete},       {0x05, kObsolete},       {0x06, kObsolete},
      {0x35, kNotImplemented}, {0x36, kNotImplemented}, {0x37, kNotImplemented}, {0x38, kNotImplemented},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "function " << c.function << " is64 " << is64);
      Log().Clear();
      // Only the header is sent, 24 or 16 bytes, with nothing of the request's own fields. The
      // expected answers therefore depend on the function number alone and not on a length rule.
      UrbBytes urb(is64, is64 ? 24 : 16, c.function);
      // A recognisable starting value, so that a status written by the server can be told from one
      // left alone. The not-implemented group must return it unchanged, while the other three
      // groups must replace it.
      urb.view().setStatus(0x11111111);
      Packet reply = send(urb.bytes, is64);
      switch (c.kind) {
        case kInvalid:
          EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
          EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_INVALID_URB_FUNCTION);
          EXPECT_TRUE(Log().Contains("[S] Unexpected URB Function #" + std::to_string(c.function)));
          break;
        case kReserved:
          EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
          EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_NOT_SUPPORTED);
          EXPECT_TRUE(Log().Contains("[S] Reserved URB Function #" + std::to_string(c.function) + " called"));
          break;
        case kObsolete:
          EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
          EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_NOT_SUPPORTED);
          break;
        case kNotImplemented:
          EXPECT_EQ(reply->Status, STATUS_NOT_IMPLEMENTED);
          EXPECT_EQ(urbStatusOf(reply), 0x11111111u);  // untouched
          EXPECT_TRUE(Log().Contains(std::string("[S] ") + UrbFunctionName(c.function) + " is not implemeted, irp 77"));
          break;
      }
      EXPECT_TRUE(server->calls.empty());
    }
  }
}

TEST_F(ServerUrbTest, AUrbLongerThanItsDataFailsTheAccessCheck) {
  for (bool is64 : {false, true}) {
    Transfer t;
    t.is64 = is64;
    t.function = URB_FUNCTION_VENDOR_DEVICE;
    t.length = controlUrbSize(is64);
    std::vector<uint8_t> bytes = t.bytes();
    // Cutting the last byte leaves the length in the URB's header as it was, so the header now
    // claims one byte more than was received. The request must come back with its data unchanged
    // and without a URB status being written into it.
    bytes.resize(bytes.size() - 1);
    Packet reply = send(bytes, is64);
    EXPECT_EQ(reply->Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dataOf(reply), bytes);
    EXPECT_TRUE(server->calls.empty());
  }
}

TEST_F(ServerUrbTest, CurrentFrameNumberGoesToThePlatform) {
  UrbBytes urb(true, 32, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
  send(urb.bytes, true);
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_EQ(server->calls[0].op, "urb_get_current_frame_number");
}

// ---------------------------------------------------- the length rules

// One byte either side of each rule, in both layouts: accepted requests
// reach the platform, the others are answered with the length failure.
TEST_F(ServerUrbTest, LengthTable) {
  // Supplies the pipe handles the pipe, bulk and isochronous rows need. The lookups below depend
  // on it, since handles exist only once a configuration tree does.
  configure();
  // Endpoints are looked up by address, where bit 7 means IN: 0x81 and 0x84 are IN, 0x02 and 0x03
  // are OUT. The direction decides whether transfer data must follow the URB in the request.
  const uint64_t bulkIn = pipe(0x81), bulkOut = pipe(0x02), isoOut = pipe(0x03), isoIn = pipe(0x84);
  struct Row {
    const char* what;
    uint16_t function;
    // Many rows pair a delta of -1 or 1 with an opposite change in extra, so that the total stays
    // that of an accepted request. For "bulk URB short" in the 64-bit layout, 127 + 65 is 192, the
    // same as the valid 128 + 64. A check of the total alone would let such a row through.
    int lengthDelta;  // from the structure's size
    size_t extra;     // data after the URB
    uint32_t tbl;
    uint32_t flags;
    std::vector<uint8_t> setup;
    uint64_t pipe;
    uint32_t packets;
    // Whether the request must reach the platform exactly once. A refused row must not reach it at
    // all.
    bool accepted;
  };
  const auto out4 = setupOf(0x40, 1, 0, 0, 4);
  const auto in8 = setupOf(0xC0, 1, 0, 0, 8);
  const auto none = std::vector<uint8_t>(8, 0);
  // Rows sit next to the valid request they deviate from. "isoch 3 packets" has a delta of 24
  // because the structure already includes one 12-byte packet record and two more are needed; a
  // delta of 23 is then one byte short. With no packets the structure's own size is still
  // accepted. Some IN requests tolerate room after the URB, others such as "vendor IN with data"
  // do not.
  const std::vector<Row> rows = {
      {"control OUT", URB_FUNCTION_CONTROL_TRANSFER, 0, 4, 4, 0, out4, 0, 0, true},
      {"control OUT short", URB_FUNCTION_CONTROL_TRANSFER, 0, 3, 4, 0, out4, 0, 0, false},
      {"control OUT long", URB_FUNCTION_CONTROL_TRANSFER, 0, 5, 4, 0, out4, 0, 0, false},
      {"control URB short", URB_FUNCTION_CONTROL_TRANSFER, -1, 5, 4, 0, out4, 0, 0, false},
      {"control URB long", URB_FUNCTION_CONTROL_TRANSFER, 1, 3, 4, 0, out4, 0, 0, false},
      {"control IN", URB_FUNCTION_CONTROL_TRANSFER, 0, 0, 8, 1, in8, 0, 0, true},
      {"control IN with room", URB_FUNCTION_CONTROL_TRANSFER, 0, 100, 8, 1, in8, 0, 0, true},
      {"control EX OUT", URB_FUNCTION_CONTROL_TRANSFER_EX, 0, 4, 4, 0, out4, 0, 0, true},
      {"control EX OUT long", URB_FUNCTION_CONTROL_TRANSFER_EX, 0, 5, 4, 0, out4, 0, 0, false},
      {"feature", URB_FUNCTION_SET_FEATURE_TO_DEVICE, 0, 0, 0, 0, none, 0, 0, true},
      {"feature with data", URB_FUNCTION_SET_FEATURE_TO_DEVICE, 0, 1, 0, 0, none, 0, 0, false},
      {"feature URB short", URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, -1, 0, 0, 0, none, 0, 0, false},
      {"feature URB long", URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, 1, 0, 0, 0, none, 0, 0, false},
      {"vendor IN", URB_FUNCTION_VENDOR_DEVICE, 0, 0, 9, 1, none, 0, 0, true},
      {"vendor IN with data", URB_FUNCTION_VENDOR_DEVICE, 0, 1, 9, 1, none, 0, 0, false},
      {"vendor OUT", URB_FUNCTION_VENDOR_DEVICE, 0, 3, 3, 0, none, 0, 0, true},
      {"vendor OUT short", URB_FUNCTION_VENDOR_DEVICE, 0, 2, 3, 0, none, 0, 0, false},
      {"vendor OUT long", URB_FUNCTION_VENDOR_DEVICE, 0, 4, 3, 0, none, 0, 0, false},
      {"class URB long", URB_FUNCTION_CLASS_INTERFACE, 1, 0, 0, 1, none, 0, 0, false},
      {"get descriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 0, 18, 0, none, 0, 0, true},
      {"get descriptor with room", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 18, 18, 0, none, 0, 0, true},
      {"get descriptor URB short", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, -1, 1, 18, 0, none, 0, 0, false},
      {"set descriptor", URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, 0, 5, 5, 0, none, 0, 0, true},
      {"set descriptor more", URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, 0, 6, 5, 0, none, 0, 0, true},
      {"set descriptor short", URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, 0, 4, 5, 0, none, 0, 0, false},
      {"get status", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 2, 2, 0, none, 0, 0, true},
      {"get status short", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 1, 2, 0, none, 0, 0, false},
      {"get status long", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 3, 2, 0, none, 0, 0, false},
      {"get status URB long", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 1, 1, 2, 0, none, 0, 0, false},
      {"get status of 3 bytes", URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 3, 3, 0, none, 0, 0, false},
      {"get configuration", URB_FUNCTION_GET_CONFIGURATION, 0, 0, 1, 0, none, 0, 0, true},
      {"get configuration URB short", URB_FUNCTION_GET_CONFIGURATION, -1, 0, 1, 0, none, 0, 0, false},
      {"get configuration URB long", URB_FUNCTION_GET_CONFIGURATION, 1, 0, 1, 0, none, 0, 0, false},
      {"get interface", URB_FUNCTION_GET_INTERFACE, 0, 0, 1, 0, none, 0, 0, true},
      {"get interface URB long", URB_FUNCTION_GET_INTERFACE, 1, 0, 1, 0, none, 0, 0, false},
      {"ms feature", URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, 0, 16, 16, 0, none, 0, 0, true},
      {"ms feature URB short", URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, -1, 0, 16, 0, none, 0, 0, false},
      {"abort pipe", URB_FUNCTION_ABORT_PIPE, 0, 0, 0, 0, none, bulkIn, 0, true},
      {"abort pipe with data", URB_FUNCTION_ABORT_PIPE, 0, 1, 0, 0, none, bulkIn, 0, false},
      {"reset pipe URB short", URB_FUNCTION_SYNC_RESET_PIPE, -1, 0, 0, 0, none, bulkIn, 0, false},
      {"reset pipe URB long", URB_FUNCTION_SYNC_RESET_PIPE, 1, 0, 0, 0, none, bulkIn, 0, false},
      {"bulk OUT", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 64, 64, 0, none, bulkOut, 0, true},
      {"bulk OUT short", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 63, 64, 0, none, bulkOut, 0, false},
      {"bulk OUT long", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 65, 64, 0, none, bulkOut, 0, false},
      {"bulk URB short", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, -1, 65, 64, 0, none, bulkOut, 0, false},
      {"bulk URB long", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 1, 63, 64, 0, none, bulkOut, 0, false},
      {"bulk IN", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 0, 64, 0, none, bulkIn, 0, true},
      {"bulk IN with room", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 64, 64, 0, none, bulkIn, 0, true},
      {"isoch OUT", URB_FUNCTION_ISOCH_TRANSFER, 0, 8, 8, 0, none, isoOut, 1, true},
      {"isoch OUT short", URB_FUNCTION_ISOCH_TRANSFER, 0, 7, 8, 0, none, isoOut, 1, false},
      {"isoch OUT long", URB_FUNCTION_ISOCH_TRANSFER, 0, 9, 8, 0, none, isoOut, 1, false},
      {"isoch URB short", URB_FUNCTION_ISOCH_TRANSFER, -1, 9, 8, 0, none, isoOut, 1, false},
      {"isoch 3 packets", URB_FUNCTION_ISOCH_TRANSFER, 24, 8, 8, 0, none, isoOut, 3, true},
      {"isoch 3 packets URB short", URB_FUNCTION_ISOCH_TRANSFER, 23, 8, 8, 0, none, isoOut, 3, false},
      {"isoch no packets", URB_FUNCTION_ISOCH_TRANSFER, 0, 8, 8, 0, none, isoOut, 0, true},
      {"isoch IN", URB_FUNCTION_ISOCH_TRANSFER, 0, 0, 8, 0, none, isoIn, 1, true},
      {"isoch IN with data", URB_FUNCTION_ISOCH_TRANSFER, 0, 1, 8, 0, none, isoIn, 1, false},
  };
  for (bool is64 : {false, true}) {
    const size_t control = controlUrbSize(is64);
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.what << (is64 ? " (64-bit)" : " (32-bit)"));
      // Most rows use the control request size. The three groups below replace it with their own
      // structure sizes, which differ between the layouts because pointers and handles are 8 bytes
      // wide in one and 4 in the other.
      size_t base = control;
      if (row.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) base = is64 ? 128 : 72;
      if (row.function == URB_FUNCTION_ISOCH_TRANSFER) base = is64 ? 152 : 96;
      if (row.function == URB_FUNCTION_ABORT_PIPE || row.function == URB_FUNCTION_SYNC_RESET_PIPE) {
        base = is64 ? 40 : 24;
      }
      Transfer t;
      t.is64 = is64;
      t.function = row.function;
      // The delta can be -1, so the sum is formed as a signed number before it becomes a size
      // again: 128 with a delta of -1 gives 127.
      t.length = static_cast<size_t>(static_cast<int>(base) + row.lengthDelta);
      t.extra = row.extra;
      t.tbl = row.tbl;
      t.flags = row.flags;
      t.setup = row.setup;
      t.pipe = row.pipe;
      t.packets = row.packets;
      // Calls accumulate over requests, including those made while configuring, so the list is
      // emptied for each row before its length is compared with 1 or 0.
      server->calls.clear();
      Log().Clear();
      Packet reply = send(t.bytes(), is64);
      if (row.accepted) {
        EXPECT_EQ(server->calls.size(), 1u);
        EXPECT_EQ(reply->Status, STATUS_SUCCESS);
      } else {
        EXPECT_TRUE(server->calls.empty());
        expectLengthFailure(reply);
        // A get-status request for 3 bytes is answered with the same statuses as the other
        // refusals, but its log text is left out of the comparison. The condition matches that one
        // row only; the vendor rows with a length of 3 have another function.
        if (row.tbl != 3 || row.function != URB_FUNCTION_GET_STATUS_FROM_DEVICE) {
          EXPECT_EQ(Log().Find("incorrect length of input buffer").size(), 1u);
        }
      }
    }
  }
}

// Peer counts that wrap a 32-bit size: 96 + (0x15555556 - 1) x 12 is 92
// modulo 2^32, below the URB's 104 bytes; the 64-bit size is 4 GiB and no
// URB is that long.
TEST_F(ServerUrbTest, IsochronousPacketCountCannotWrapTheUrbSize) {
  configure();
  // Drops what configure() recorded, so the list can be expected to stay empty through both
  // layouts.
  server->calls.clear();
  for (bool is64 : {false, true}) {
    Transfer t;
    t.is64 = is64;
    t.function = URB_FUNCTION_ISOCH_TRANSFER;
    // Eight bytes more than the one-packet structure: 104 in the 32-bit layout and 160 in the
    // 64-bit one. A size wrapped to 92 would fit inside 104, which is why this length is used.
    t.length = (is64 ? 152 : 96) + 8;
    t.pipe = pipe(0x84);
    t.packets = 0x15555556;
    t.tbl = 0;
    Log().Clear();
    Packet reply = send(t.bytes(), is64);
    expectLengthFailure(reply);
    EXPECT_TRUE(server->calls.empty());
    EXPECT_EQ(Log().Find("ISOCH: bad TransferBuffer offset - ").size(), 1u);
  }
}

TEST_F(ServerUrbTest, UnknownPipeHandles) {
  struct Case {
    uint16_t function;
    size_t length64;
    const char* log;
  };
  const Case cases[] = {
      {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, "[S]  cannot find PipeHandle by its handle 0xdead, irp 77"},
      {URB_FUNCTION_ISOCH_TRANSFER, 152, "[S] urb_isoch_transfer cannot find PipeHandle by its handle 0xdead, irp 77"},
      {URB_FUNCTION_ABORT_PIPE, 40, "[S] URB_FUNCTION_ABORT_PIPE cannot find PipeHandle by its handle 0xdead, irp 77"},
      {URB_FUNCTION_SYNC_CLEAR_STALL, 40,
       "[S] URB_FUNCTION_SYNC_CLEAR_STALL cannot find PipeHandle by its handle 0xdead, irp 77"},
  };
  // Covers both reasons a handle can be unknown: first there is no configuration tree to search,
  // then there is one that does not contain 0xDEAD. The order matters, as the fixture's server
  // stays configured after the second round begins.
  for (bool configured : {false, true}) {
    if (configured) configure();
    server->calls.clear();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.function);
      Log().Clear();
      Transfer t;
      t.function = c.function;
      t.length = c.length64;
      t.pipe = 0xDEAD;
      // Agrees with the 152-byte isochronous size, which has room for one packet record, so the
      // handle is the only thing wrong with that request. The other functions ignore the field.
      t.packets = 1;
      Packet reply = send(t.bytes(), true);
      EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_INVALID_PIPE_HANDLE);
      EXPECT_TRUE(Log().Contains(c.log));
      EXPECT_TRUE(server->calls.empty());
    }
  }
}

// ------------------------------------------------ what the platform gets

TEST_F(ServerUrbTest, ControlRequestsReachThePlatformAsStandardSetupFields) {
  struct Case {
    uint16_t function;
    uint32_t flags;
    uint32_t tbl;
    size_t extra;
    const char* op;
    uint8_t bmRequestType;
    uint8_t bRequest;
    // Compared for descriptor requests only. The descriptor type goes in the high byte and the
    // index in the low one, so type 0x22 and index 0x01 make 0x2201.
    uint16_t wValue;
    // Its sense depends on the call. For vendor and class requests it is true when data goes out;
    // for descriptor requests it is true when the descriptor is read. It is not compared for
    // feature and get-status requests.
    bool flag;
  };
  const Case cases[] = {
      {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, 0, 0, 0, "do_urb_control_feature_request", 2, 3, 0, false},
      {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, 0, 0, 0, "do_urb_control_feature_request", 3, 1, 0, false},
      {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, 0, 0, 0, "do_urb_control_feature_request", 1, 3, 0, false},
      {URB_FUNCTION_VENDOR_INTERFACE, 1, 4, 0, "do_urb_control_vendor_or_class_request", 0xC1, 0, 0, false},
      {URB_FUNCTION_VENDOR_OTHER, 0, 2, 2, "do_urb_control_vendor_or_class_request", 0x43, 0, 0, true},
      {URB_FUNCTION_CLASS_ENDPOINT, 0, 2, 2, "do_urb_control_vendor_or_class_request", 0x22, 0, 0, true},
      {URB_FUNCTION_CLASS_DEVICE, 1, 2, 0, "do_urb_control_vendor_or_class_request", 0xA0, 0, 0, false},
      {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0, 9, 0, "do_urb_control_descriptor_request", 0x81, 6, 0x2201, true},
      {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, 0, 9, 0, "do_urb_control_descriptor_request", 0x82, 6, 0x2201, true},
      {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, 0, 2, 2, "do_urb_control_descriptor_request", 0x02, 7, 0x2201, false},
      {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0, 2, 2, "do_urb_control_get_status_request", 0x82, 0, 0, false},
      {URB_FUNCTION_GET_STATUS_FROM_OTHER, 0, 2, 2, "do_urb_control_get_status_request", 0x83, 0, 0, false},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << UrbFunctionName(c.function) << " is64 " << is64);
      server->calls.clear();
      Transfer t;
      t.is64 = is64;
      t.function = c.function;
      t.length = controlUrbSize(is64);
      t.flags = c.flags;
      t.tbl = c.tbl;
      t.extra = c.extra;
      std::vector<uint8_t> bytes = t.bytes();
      // The view writes straight into the vector, so the changes below are part of what is sent.
      // They must follow bytes(), which puts its own setup packet in the same area.
      UrbView view(bytes.data(), bytes.size(), is64);
      view.setU8(UrbView::setupPacketOffset(is64), 0x7F);  // the URB's own request-type bits: not used
      view.setU8(NUVO_LAYOUT_OFFSET(URB_CONTROL_DESCRIPTOR_REQUEST, Index, is64), 0x01);
      view.setU8(NUVO_LAYOUT_OFFSET(URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType, is64), 0x22);
      send(bytes, is64);
      ASSERT_EQ(server->calls.size(), 1u);
      const Call& call = server->calls[0];
      EXPECT_EQ(call.op, c.op);
      EXPECT_EQ(call.bmRequestType, c.bmRequestType);
      EXPECT_EQ(call.bRequest, c.bRequest);
      if (call.op == "do_urb_control_descriptor_request") {
        EXPECT_EQ(call.wValue, c.wValue);
      }
      // Only the vendor or class call and the descriptor call have their flag compared; the
      // table's false in the other rows is just a filler.
      if (call.op != "do_urb_control_feature_request" && call.op != "do_urb_control_get_status_request") {
        EXPECT_EQ(call.flag, c.flag);
      }
      EXPECT_EQ(call.urbIs64, is64);
      if (call.op == "do_urb_control_vendor_or_class_request") {
        // Short transfer OK and default pipe are set before the platform sees the URB.
        const UrbView sent(const_cast<uint8_t*>(call.urb.data()), call.urb.size(), is64);
        // The URB is inspected as the platform received it. The two added flags are 0x02 and 0x08,
        // together 0x0A, and the sender's direction bit must survive: a request sent with flags 1
        // arrives with 0x0B.
        EXPECT_EQ(sent.TransferFlags(), c.flags | 0x0A);
      }
    }
  }
}

TEST_F(ServerUrbTest, ControlTransferTimeoutAndDirection) {
  struct Case {
    uint16_t function;
    std::vector<uint8_t> setup;
    size_t extra;
    // True when no data will come back from the device, either because the direction is OUT or
    // because wLength is 0. The first two rows differ only in wLength, 18 against 0, and both are
    // sent with a TransferBufferLength of 0, so the flag has to follow the setup packet and not
    // the URB's buffer length.
    bool noInData;
    // What the platform must be given: 0 for the plain form, although the same bytes of its URB
    // hold 500, and 500 for the EX form.
    uint32_t timeout;
  };
  const Case cases[] = {
      {URB_FUNCTION_CONTROL_TRANSFER, setupOf(0x80, 6, 0x100, 0, 18), 0, false, 0},
      {URB_FUNCTION_CONTROL_TRANSFER, setupOf(0x80, 6, 0x100, 0, 0), 0, true, 0},  // no data stage
      {URB_FUNCTION_CONTROL_TRANSFER, setupOf(0x21, 9, 0x200, 0, 2), 2, true, 0},
      {URB_FUNCTION_CONTROL_TRANSFER_EX, setupOf(0xC0, 1, 0, 0, 4), 0, false, 500},
      {URB_FUNCTION_CONTROL_TRANSFER_EX, setupOf(0x40, 1, 0, 0, 0), 0, true, 500},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      server->calls.clear();
      Transfer t;
      t.is64 = is64;
      t.function = c.function;
      t.length = controlUrbSize(is64);
      t.setup = c.setup;
      t.tbl = static_cast<uint32_t>(c.extra);
      t.extra = c.extra;
      std::vector<uint8_t> bytes = t.bytes();
      // Both forms carry a Timeout word at the EX offset; only the EX form reads it.
      UrbView(bytes.data(), bytes.size(), is64).setU32(is64 ? 56 : 36, 500);
      send(bytes, is64);
      ASSERT_EQ(server->calls.size(), 1u);
      EXPECT_EQ(server->calls[0].op, "do_urb_control_transfer_ex");
      EXPECT_EQ(server->calls[0].flag, c.noInData);
      EXPECT_EQ(server->calls[0].timeout, c.timeout);
    }
  }
}

// Sends three requests from one Transfer by changing only the function, which works because all
// three use the control request size. The calls are then checked by position, so the order of
// sending and the order of the expectations must stay the same.
TEST_F(ServerUrbTest, GetInterfaceConfigurationAndMsFeatureArguments) {
  for (bool is64 : {false, true}) {
    server->calls.clear();
    Transfer t;
    t.is64 = is64;
    t.function = URB_FUNCTION_GET_INTERFACE;
    t.length = controlUrbSize(is64);
    t.tbl = 1;
    std::vector<uint8_t> bytes = t.bytes();
    // Writes interface number 3 into the first request only. The later two are built anew by
    // bytes() and do not carry it.
    UrbView(bytes.data(), bytes.size(), is64).setU16(is64 ? 132 : 76, 3);
    send(bytes, is64);
    t.function = URB_FUNCTION_GET_CONFIGURATION;
    send(t.bytes(), is64);
    t.function = URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR;
    send(t.bytes(), is64);
    ASSERT_EQ(server->calls.size(), 3u);
    EXPECT_EQ(server->calls[0].op, "do_urb_get_interface");
    EXPECT_EQ(server->calls[0].interface, 3);
    EXPECT_EQ(server->calls[0].length, 1u);
    EXPECT_EQ(server->calls[1].op, "do_urb_get_configuration");
    EXPECT_EQ(server->calls[1].length, 1u);
    EXPECT_EQ(server->calls[2].op, "do_urb_get_ms_feature_descriptor");
    EXPECT_EQ(server->calls[2].kind, 0);
  }
}

TEST_F(ServerUrbTest, PipeRequestKinds) {
  configure();
  // The kind number tells the platform which action is wanted, since the functions share one call:
  // abort is 0, reset 1, clear stall 2, and reset with clear stall 3. A renumbering on the
  // server's side shows up here.
  const std::pair<uint16_t, int> cases[] = {{URB_FUNCTION_ABORT_PIPE, 0},
                                            {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 3},
                                            {URB_FUNCTION_SYNC_RESET_PIPE, 1},
                                            {URB_FUNCTION_SYNC_CLEAR_STALL, 2}};
  for (const auto& [function, kind] : cases) {
    server->calls.clear();
    Transfer t;
    t.is64 = false;
    t.function = function;
    t.length = 24;
    t.pipe = pipe(0x02);
    send(t.bytes(), false);
    ASSERT_EQ(server->calls.size(), 1u);
    EXPECT_EQ(server->calls[0].kind, kind);
    EXPECT_EQ(server->calls[0].endpoint->EndpointAddress, 0x02);
  }
}

TEST_F(ServerUrbTest, BulkDirectionComesFromThePipe) {
  configure();
  for (bool is64 : {false, true}) {
    server->calls.clear();
    Transfer in;
    in.is64 = is64;
    in.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    in.length = is64 ? 128 : 72;
    in.pipe = pipe(0x81);
    in.tbl = 512;
    in.flags = USBD_SHORT_TRANSFER_OK;
    send(in.bytes(), is64);
    // Copies the IN request and turns its pipe around. The OUT request keeps the length of 512 but
    // now has to carry 512 bytes of data, or it would be refused before reaching the platform.
    Transfer out = in;
    out.pipe = pipe(0x02);
    out.flags = USBD_TRANSFER_DIRECTION_IN;  // the URB's own direction bit is not what counts
    out.extra = 512;
    send(out.bytes(), is64);
    ASSERT_EQ(server->calls.size(), 2u);
    const Call& first = server->calls[0];
    // The flag is false for the IN pipe and true for the OUT pipe. Both requests carry a
    // misleading direction bit, absent for IN and set for OUT, so neither result could come from
    // the URB's flags.
    EXPECT_FALSE(first.flag);
    EXPECT_EQ(first.length, 512u);
    EXPECT_EQ(first.endpoint->EndpointAddress, 0x81);
    // The platform's copy has the direction bit added to the short-transfer flag, although the
    // sender left it out. The server corrects the flags to match the pipe before passing the URB
    // on.
    EXPECT_EQ(UrbView(const_cast<uint8_t*>(first.urb.data()), first.urb.size(), is64).TransferFlags(),
              USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN);
    EXPECT_TRUE(server->calls[1].flag);
    EXPECT_EQ(server->calls[1].endpoint->EndpointAddress, 0x02);
  }
}

// -------------------------------------------------- select configuration

TEST_F(ServerUrbTest, SelectConfigurationHandsOutTheTreesHandles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    server->calls.clear();
    // The list gives the number of pipes in each interface record: four for the first interface
    // and none for the second. It has to agree with the descriptor the helper appends.
    UrbBytes urb = selectConfigurationUrb(is64, {4, 0});
    Packet reply = send(urb.bytes, is64);
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    EXPECT_EQ(urbStatusOf(reply), 0u);
    ASSERT_EQ(reply->data.size(), urb.bytes.size());  // URB and descriptor, the URB filled in
    const ConfigurationDescr::Ptr& tree = server->currentConfiguration();
    ASSERT_TRUE(tree);
    ASSERT_EQ(server->calls.size(), 1u);
    EXPECT_EQ(server->calls[0].op, "do_urb_select_configuration");
    EXPECT_EQ(server->calls[0].configuration, tree);
    const UrbView answer(reply->data.data(), reply->data.size(), is64);
    // A 32-bit URB has room for only the low half of the handle, so the tree's value is cut to 32
    // bits before it is compared.
    EXPECT_EQ(answer.ConfigurationHandle(), is64 ? tree->handle() : (tree->handle() & 0xFFFFFFFF));
    const UsbdInterfaceInformation first = answer.interfaceAt(UrbView::firstInterfaceOffset(is64));
    EXPECT_EQ(first.InterfaceHandle(), tree->interfaceAt(0)->handle);
    const uint8_t addresses[] = {0x81, 0x02, 0x03, 0x84};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(first.EndpointAddress(i), addresses[i]);
      // Goes the whole way round: the handle written into the answer is looked up in the tree and
      // must lead to the endpoint at the same position. Later transfers rely on this lookup to
      // find their pipe.
      auto endpoint = tree->findEndpoint(first.PipeHandle(i));
      ASSERT_TRUE(endpoint);
      EXPECT_EQ(endpoint->EndpointAddress, addresses[i]);
    }
  }
}

// Once the request has passed its checks, a failure reported by the platform does not take the
// tree away again. The client sees the error in both statuses, yet the server still holds the
// configuration.
TEST_F(ServerUrbTest, APlatformFailureKeepsTheNewTree) {
  server->usbdStatus = USBD_STATUS_SET_CONFIG_FAILED;
  UrbBytes urb = selectConfigurationUrb(true, {4, 0});
  Packet reply = send(urb.bytes, true);
  EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_SET_CONFIG_FAILED);
  EXPECT_TRUE(server->currentConfiguration());
}

TEST_F(ServerUrbTest, NullDescriptorUnconfigures) {
  for (bool is64 : {false, true}) {
    configure();
    server->calls.clear();
    server->usbdStatus = USBD_STATUS_DEVICE_GONE;
    // The structure ends right after the descriptor pointer, at 40 or 24 bytes, and that pointer
    // is left zero. This is how a client asks for the device to be unconfigured.
    UrbBytes urb(is64, is64 ? 40 : 24, URB_FUNCTION_SELECT_CONFIGURATION);
    Packet reply = send(urb.bytes, is64);
    // The tree is dropped even though the platform reports an error. That error still reaches the
    // client: a device that is gone turns into STATUS_NO_SUCH_DEVICE, not the general
    // STATUS_UNSUCCESSFUL.
    EXPECT_FALSE(server->currentConfiguration());
    ASSERT_EQ(server->calls.size(), 1u);
    EXPECT_EQ(server->calls[0].op, "do_unconfigure_device");
    EXPECT_EQ(reply->Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_DEVICE_GONE);
    // The next round begins with configure(), which needs the platform to succeed again.
    server->usbdStatus = 0;
  }
}

TEST_F(ServerUrbTest, SelectConfigurationRefusals) {
  struct Case {
    const char* what;
    // Damages a valid request in one place. The second argument selects the layout, which some
    // changes need to find the first interface record or to pick a structure size.
    std::function<void(UrbBytes&, bool)> change;
    const char* log;
    uint32_t usbd;
  };
  auto recordLength = [](UrbBytes& urb, bool is64, uint16_t length) {
    urb.view().interfaceAt(UrbView::firstInterfaceOffset(is64)).setLength(length);
  };
  // The log text shows which check stopped the request, so a row fails if an earlier check catches
  // it instead. In the "walker error" row, the byte changed lies 18 past the URB: 9 bytes of
  // configuration descriptor and 9 of interface descriptor come before the first endpoint. A
  // length of 0 there would keep a walk over the descriptors from advancing.
  const Case cases[] = {
      {"null descriptor, URB short",
       [](UrbBytes& urb, bool is64) { urb = UrbBytes(is64, is64 ? 39 : 23, URB_FUNCTION_SELECT_CONFIGURATION); },
       "cfg check #1:", USBD_STATUS_INVALID_PARAMETER},
      {"record longer than the URB",
       [&](UrbBytes& urb, bool is64) { recordLength(urb, is64, static_cast<uint16_t>(urb.view().Length())); },
       "cfg check #1:", USBD_STATUS_INVALID_PARAMETER},
      {"descriptor shorter than 9",
       [](UrbBytes& urb, bool is64) {
         // Length() is the URB's own size, so 8 bytes of descriptor remain, one less than the 9 of
         // a configuration descriptor's fixed part. Its total length must not be relied on before
         // this is checked.
         urb.bytes.resize(urb.view().Length() + 8);
         (void)is64;
       },
       "cfg check #2:", USBD_STATUS_INVALID_PARAMETER},
      {"descriptor one byte short", [](UrbBytes& urb, bool) { urb.bytes.pop_back(); },
       "cfg check #3:", USBD_STATUS_INVALID_PARAMETER},
      {"descriptor one byte long", [](UrbBytes& urb, bool) { urb.bytes.push_back(0); },
       "cfg check #3:", USBD_STATUS_INVALID_PARAMETER},
      {"walker error",
       [](UrbBytes& urb, bool) { urb.bytes[urb.view().Length() + 18] = 0; },  // the first endpoint's bLength
       "[S] Wrong usb_config_descriptor, error", USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
      {"records for fewer pipes than the URB holds",
       [](UrbBytes& urb, bool is64) {
         // The URB was built with four pipes in its first record. Claiming three makes the records
         // add up to less than the URB's length, and the two must agree.
         urb.view().interfaceAt(UrbView::firstInterfaceOffset(is64)).setNumberOfPipes(3);
       },
       "cfg check #4:", USBD_STATUS_INVALID_PARAMETER},
      {"a record claims 2^32 - 1 pipes",
       [](UrbBytes& urb, bool is64) {
         // The other extreme of the same check: a count whose record size cannot fit the URB, and
         // which must not pass by overflowing when multiplied.
         urb.view().interfaceAt(UrbView::firstInterfaceOffset(is64)).setNumberOfPipes(0xFFFFFFFF);
       },
       "cfg check #4:", USBD_STATUS_INVALID_PARAMETER},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " is64 " << is64);
      // Configures again for each case, so that there is a known tree to compare with. The
      // comparison at the end is between pointers: the old tree itself must still be in place, not
      // an equal one built from the rejected request.
      const ConfigurationDescr::Ptr before = configure();
      server->calls.clear();
      UrbBytes urb = selectConfigurationUrb(is64, {4, 0});
      c.change(urb, is64);
      Log().Clear();
      Packet reply = send(urb.bytes, is64);
      EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(urbStatusOf(reply), c.usbd);
      EXPECT_EQ(Log().Find(c.log).size(), 1u);
      EXPECT_TRUE(server->calls.empty());
      EXPECT_EQ(server->currentConfiguration(), before) << "checks before the tree keep the old one";
    }
  }
}

TEST_F(ServerUrbTest, ATreeThatCannotBeCompletedIsDropped) {
  configure();
  UrbBytes urb = selectConfigurationUrb(true, {4, 0});
  // The change leaves sizes and counts alone, so the length checks pass and the failure comes only
  // when the tree and the URB's records are brought together. By then the old tree has been given
  // up, so unlike the earlier refusals this one leaves no configuration at all.
  urb.view().interfaceAt(UrbView::firstInterfaceOffset(true)).setInterfaceNumber(5);  // not in the descriptor
  Log().Clear();
  Packet reply = send(urb.bytes, true);
  EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  EXPECT_FALSE(server->currentConfiguration());
  EXPECT_TRUE(Log().Contains("[S] updateFrom() or applyTo() function failed, irp 77"));
}

// ----------------------------------------------------- select interface

TEST_F(ServerUrbTest, SelectInterfaceBeforeAnyConfiguration) {
  for (bool is64 : {false, true}) {
    Log().Clear();
    // The arguments after the layout are the configuration handle, interface, alternate setting,
    // number of pipes named, and number of pipes there is room for. Handle 1 cannot match, since
    // no tree exists yet.
    UrbBytes urb = selectInterfaceUrb(is64, 1, 1, 1, 2, 2);
    Packet reply = send(urb.bytes, is64);
    EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Log().Contains("[S] Wrong configuration handle 0x1, irp 77"));
    EXPECT_TRUE(server->calls.empty());
  }
}

TEST_F(ServerUrbTest, SelectInterfaceReplacesTheAlternateSetting) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    const ConfigurationDescr::Ptr tree = configure(is64);
    server->calls.clear();
    UrbBytes urb = selectInterfaceUrb(is64, tree->handle(), 1, 1, 2, 2);
    Packet reply = send(urb.bytes, is64);
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    ASSERT_EQ(server->calls.size(), 1u);
    // The interface description the platform was handed. The test expects the same object to be
    // found in the tree afterwards, so the new alternate setting is installed and not merely
    // copied.
    const InterfaceDescr::Ptr& iface = server->calls[0].iface;
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->AlternateSetting, 1);
    ASSERT_EQ(iface->endpoints.size(), 2u);
    EXPECT_EQ(tree->findInterface(1), iface);

    // The answer: the URB's head and the new interface information.
    const size_t record = UrbView::selectInterfaceOffset(is64);
    // Two pipe records follow the head, and the answer must end exactly there. The length stored
    // in the URB has to give the same number, or a client walking the records would disagree with
    // the data it received.
    ASSERT_EQ(reply->data.size(), record + UsbdInterfaceInformation::sizeFor(2, is64));
    const UrbView answer(reply->data.data(), reply->data.size(), is64);
    EXPECT_EQ(answer.Length(), reply->data.size());
    const UsbdInterfaceInformation entry = answer.selectedInterface();
    EXPECT_EQ(entry.InterfaceHandle(), iface->handle & (is64 ? ~0ull : 0xFFFFFFFFull));
    EXPECT_EQ(entry.NumberOfPipes(), 2u);
    EXPECT_EQ(entry.EndpointAddress(0), 0x85);
    EXPECT_EQ(entry.EndpointAddress(1), 0x06);
    // The new pipe handle must already resolve to the alternate setting's endpoint, as the next
    // transfer will use it.
    EXPECT_EQ(tree->findEndpoint(entry.PipeHandle(0)), iface->endpoints[0]);
  }
}

TEST_F(ServerUrbTest, APlatformRefusalKeepsTheOldAlternateSetting) {
  const ConfigurationDescr::Ptr tree = configure();
  const InterfaceDescr::Ptr old = tree->findInterface(1);
  // Set after configure(), which would fail otherwise. From here on the platform refuses the
  // request.
  server->usbdStatus = USBD_STATUS_STALL_PID;
  Packet reply = send(selectInterfaceUrb(true, tree->handle(), 1, 1, 2, 2).bytes, true);
  EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_STALL_PID);
  EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
  // Compares pointers, so the original interface object has to be the one still in the tree.
  // Replacing the setting only after the platform agrees keeps the server in step with the device.
  EXPECT_EQ(tree->findInterface(1), old);
}

TEST_F(ServerUrbTest, NoPipesGivenIsFilledFromWhatTheConfigurationKnows) {
  const ConfigurationDescr::Ptr tree = configure();
  // Interface 0 has four pipes; the request names none but has room for four.
  server->calls.clear();
  Packet reply = send(selectInterfaceUrb(true, tree->handle(), 0, 0, 0, 4).bytes, true);
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  const UsbdInterfaceInformation entry = UrbView(reply->data.data(), reply->data.size(), true).selectedInterface();
  ASSERT_EQ(entry.NumberOfPipes(), 4u);
  const uint8_t addresses[] = {0x81, 0x02, 0x03, 0x84};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entry.EndpointAddress(i), addresses[i]);

  // Room for one pipe: the alternate setting's endpoints come from the descriptor.
  reply = send(selectInterfaceUrb(true, tree->handle(), 1, 1, 0, 1).bytes, true);
  // The request had room for one pipe and the answer holds two, so the server must enlarge the URB
  // when it fills in the endpoints. The expected addresses are those of alternate setting 1.
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  const UsbdInterfaceInformation alt = UrbView(reply->data.data(), reply->data.size(), true).selectedInterface();
  ASSERT_EQ(alt.NumberOfPipes(), 2u);
  EXPECT_EQ(alt.EndpointAddress(0), 0x85);

  // Room for three: matches nothing.
  reply = send(selectInterfaceUrb(true, tree->handle(), 0, 0, 0, 3).bytes, true);
  expectLengthFailure(reply);
}

TEST_F(ServerUrbTest, SelectInterfaceLengthRules) {
  const ConfigurationDescr::Ptr tree = configure();
  server->calls.clear();
  for (bool is64 : {false, true}) {
    UrbBytes extra = selectInterfaceUrb(is64, tree->handle(), 1, 1, 2, 2);
    // The extra byte lies outside the URB, whose stored length is unchanged, so the data is longer
    // than the URB it should consist of. That is the first check.
    extra.bytes.push_back(0);
    Log().Clear();
    expectLengthFailure(send(extra.bytes, is64));
    EXPECT_EQ(Log().Find("if check #1:").size(), 1u);
    for (int delta : {-1, 1}) {
      UrbBytes urb = selectInterfaceUrb(is64, tree->handle(), 1, 1, 2, 2);
      urb.bytes.resize(urb.bytes.size() + delta);
      // Here the stored length is moved along with the data, so the first check passes. What no
      // longer fits is the interface record, one byte too short or too long for the two pipes it
      // names, and the second check finds it.
      urb.view().setLength(static_cast<uint16_t>(urb.bytes.size()));
      Log().Clear();
      expectLengthFailure(send(urb.bytes, is64));
      EXPECT_EQ(Log().Find("if check #2:").size(), 1u);
    }
    // Only the head, no interface record at all.
    UrbBytes head(is64, UrbView::selectInterfaceOffset(is64) + 4, URB_FUNCTION_SELECT_INTERFACE);
    expectLengthFailure(send(head.bytes, is64));
  }
  EXPECT_TRUE(server->calls.empty());
}

// A peer's NumberOfPipes is checked against the URB before any trace line
// walks the pipes: 0x20000001 pipes is one pipe modulo 2^32 in a 32-bit size.
TEST_F(ServerUrbTest, PipeCountsAreCheckedBeforeTheTraceWalksThem) {
  // Without tracing, the missing "Pipe[" lines below would prove nothing. The accepted request at
  // the end shows that such lines do appear while this object is alive.
  TraceOn trace;
  const ConfigurationDescr::Ptr tree = configure();
  // Each count produces a misleading size if multiplied in 32 bits. For 0x80000000 pipes the
  // product with a 20- or 24-byte pipe record is 0 modulo 2^32, as if no pipes followed. The
  // request really has room for one pipe, so a trace that trusted the count would run past the
  // data.
  for (uint32_t pipes : {0x20000001u, 0xFFFFFFFFu, 0x80000000u}) {
    for (bool is64 : {false, true}) {
      UrbBytes urb = selectInterfaceUrb(is64, tree->handle(), 1, 1, pipes, 1);
      UsbdInterfaceInformation entry = urb.view().selectedInterface();
      entry.setMaximumPacketSize(0, 64);
      Log().Clear();
      expectLengthFailure(send(urb.bytes, is64));
      EXPECT_TRUE(Log().Find("Pipe[").empty());
      EXPECT_TRUE(Log().Find("URB_FUNCTION_SELECT_INTERFACE(").empty());
    }
  }
  // An accepted request traces its pipes.
  UrbBytes urb = selectInterfaceUrb(true, tree->handle(), 1, 1, 2, 2);
  urb.view().selectedInterface().setMaximumPacketSize(1, 16);
  Log().Clear();
  send(urb.bytes, true);
  EXPECT_TRUE(Log().Contains("[S] Pipe[1]: MaxPacketSize 16, PipeFlags 0"));
}

// ----------------------------------------------- isochronous rate feedback

TEST_F(ServerUrbTest, RateFeedbackAtTheTenthAndTwentiethPendingOutTransfer) {
  configure();
  // Leaves the transfers unanswered, so they stay pending and the count can grow.
  server->defer = true;
  Transfer t;
  t.function = URB_FUNCTION_ISOCH_TRANSFER;
  t.length = 152;
  t.packets = 1;
  t.tbl = 8;
  t.extra = 8;
  t.pipe = pipe(0x03);
  Transfer in = t;
  in.pipe = pipe(0x84);
  in.extra = 0;
  // Pairs the number of the OUT transfer with any packet the server sent while taking it. As the
  // transfers are deferred, the only packets expected here are rate notices.
  std::vector<std::pair<int, Packet>> timers;
  for (int n = 1; n <= 25; ++n) {
    // Sent before the OUT transfer in every round. If IN transfers were counted too, the count
    // would reach ten in round 5 and the first notice would come at the wrong n.
    deliver(urbPacket(in.bytes(), true));  // IN transfers are not counted
    for (const Packet& sent : deliver(urbPacket(t.bytes(), true))) timers.emplace_back(n, sent);
  }
  // OUT transfers answered at once are not counted either.
  server->defer = false;
  // The single packet is the answer itself, so no rate notice is sent with it.
  for (int n = 0; n < 10; ++n) EXPECT_EQ(deliver(urbPacket(t.bytes(), true)).size(), 1u);

  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].first, 10);
  // Information carries the value of the notice, 10 at the first threshold and 15 at the second.
  // The notice belongs to no request of the client, hence the zero Irp below.
  EXPECT_EQ(timers[0].second->Information, 10u);
  EXPECT_EQ(timers[1].first, 20);
  EXPECT_EQ(timers[1].second->Information, 15u);
  for (const auto& [n, timer] : timers) {
    EXPECT_EQ(timer->MajorFunction, IRP_MJ_PNP_CALLBACK);
    EXPECT_EQ(timer->Irp, 0u);
    EXPECT_FALSE(timer->is64);
    ASSERT_EQ(timer->data.size(), 48u);
    EXPECT_EQ(le::load32(timer->data.data()), kFiIsochOutTimer);
  }
  // Only the 25 deferred OUT transfers remain. The 25 deferred IN transfers and the ten OUT
  // transfers that were answered at once leave no trace in the count.
  EXPECT_EQ(server->pendingIsochOut(), 25);
}

TEST_F(ServerUrbTest, AFailedRateFeedbackIsLogged) {
  configure();
  server->defer = true;
  // Makes sending fail with error 60, which the log line must show as its strerror text. Only the
  // tenth transfer triggers a send of the notice, so ten are delivered.
  hub.sendResult = 60;
  Transfer t;
  t.function = URB_FUNCTION_ISOCH_TRANSFER;
  t.length = 152;
  t.packets = 1;
  t.pipe = pipe(0x03);
  Log().Clear();
  for (int n = 0; n < 10; ++n) deliver(urbPacket(t.bytes(), true));
  EXPECT_TRUE(Log().Contains("[S] sendNewIsochTimer(10): " + nexalis::Compat::strerror(60)));
}

// ------------------------------------------------- prepareTransferBuffer

TEST_F(ServerUrbTest, PrepareTransferBufferRenewsTheView) {
  Transfer t;
  t.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  t.length = 128;
  Packet packet = urbPacket(t.bytes(), true);
  UrbView urb = selectedUrb(urbAccess(*packet, "test"));
  // Resizes the packet to the URB plus the requested bytes and returns the start of the area
  // behind the URB. Resizing can move the data, so the view is passed in to be pointed at the new
  // storage; one kept from before the call could refer to memory that is no longer the packet's.
  uint8_t* area = Server::prepareTransferBuffer(packet, urb, 4096);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(packet->data.size(), 128u + 4096u);
  EXPECT_EQ(area, packet->data.data() + 128);
  EXPECT_EQ(urb.bytes(), packet->data.data());
  EXPECT_EQ(urb.size(), packet->data.size());

  // A view made before someone else moved the data is renewed, not read.
  UrbView stale = urb;
  packet->data.resize(1 << 20);
  // Growing to a mebibyte and shrinking back makes it likely that the data has moved, and leaves
  // just the 128 bytes of the URB. The stale view is then not a usable source for the URB's
  // length.
  packet->data.resize(128);
  area = Server::prepareTransferBuffer(packet, stale, 1);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(stale.bytes(), packet->data.data());
  EXPECT_EQ(packet->data.size(), 129u);

  // More than one parcel can carry: refused, data unchanged.
  EXPECT_EQ(Server::prepareTransferBuffer(packet, urb, size_t{1} << 40), nullptr);
  // The limit applies to the whole body. A buffer of exactly the maximum is already too much,
  // because the 128 bytes of the URB come on top of it.
  EXPECT_EQ(Server::prepareTransferBuffer(packet, urb, kMaxParcelBodyBytes), nullptr);
  EXPECT_EQ(packet->data.size(), 129u);

  // No URB left to view.
  packet->data.resize(10);
  UrbView gone;
  // Ten bytes cannot hold a URB header, so there is no length after which an area could start. The
  // result is null.
  EXPECT_EQ(Server::prepareTransferBuffer(packet, gone, 1), nullptr);
}

// ---------------------------------------------- function-interface calls

Packet callPacket(uint32_t index, size_t size, const std::function<void(uint8_t*)>& fill = nullptr) {
  std::vector<uint8_t> data(size, 0);
  if (size >= 4) le::store32(data.data(), index);
  if (fill) fill(data.data());
  return requestPacket(IRP_MJ_PNP_CALLBACK, 0, data, true);
}

TEST_F(ServerUrbTest, CallsWithoutAValidRecordAreNotAnswered) {
  Log().Clear();
  // A record is at least 48 bytes, so 47 is one too few. Index 19 is the first past the highest
  // that is accepted, 18. In these cases nothing at all is sent back, whereas a known function
  // with a wrong size still gets an error answer.
  EXPECT_TRUE(deliver(callPacket(0, 47)).empty());
  EXPECT_TRUE(deliver(callPacket(19, 48)).empty());
  EXPECT_TRUE(deliver(callPacket(0xFFFFFFFF, 48)).empty());
  EXPECT_EQ(Log().Find("[S] Function interface call: buffer size 47").size(), 1u);
  EXPECT_EQ(Log().Find("[S] Unexpected function interface call #").size(), 2u);
}

TEST_F(ServerUrbTest, SimpleCalls) {
  struct Case {
    uint32_t index;
    size_t size;
    uint32_t status;
    // The platform call expected, or null when the server has to answer by itself.
    const char* op;
  };
  // The rows with 49 bytes are one byte longer than the 48-byte record and must be refused before
  // the function does anything. Index 2 is sent with 60 bytes and accepted, so the size rule is
  // not the same for each function.
  const Case cases[] = {
      {0, 48, STATUS_SUCCESS, nullptr},
      {1, 48, STATUS_SUCCESS, nullptr},
      {2, 60, STATUS_SUCCESS, nullptr},
      {11, 48, STATUS_SUCCESS, nullptr},
      {12, 48, STATUS_SUCCESS, nullptr},
      {5, 48, STATUS_NOT_SUPPORTED, nullptr},
      {4, 48, 0, "fi_query_bus_time"},
      {9, 48, 0, "fi_query_bus_time_ex"},
      {18, 48, STATUS_SUCCESS, nullptr},
      {18, 49, STATUS_INVALID_PARAMETER, nullptr},
      {3, 49, STATUS_INVALID_PARAMETER, nullptr},
      {7, 47 + 2, STATUS_INVALID_PARAMETER, nullptr},
      {8, 49, STATUS_INVALID_PARAMETER, nullptr},
      {10, 49, STATUS_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    server->calls.clear();
    Packet reply = answer(callPacket(c.index, c.size));
    EXPECT_EQ(reply->Status, c.status);
    if (c.op != nullptr) {
      ASSERT_EQ(server->calls.size(), 1u);
      EXPECT_EQ(server->calls[0].op, c.op);
    } else {
      EXPECT_TRUE(server->calls.empty());
    }
  }
}

TEST_F(ServerUrbTest, GetUSBDIVersion) {
  auto info = testPnPInfo();
  info->root_hub_bcdUSB = 0x300;
  server->setPnPInfo(info);
  // Runs with device information first and without it second, since the information is removed for
  // good in the second round. The second value then falls back from the hub's 0x300 to 0x200,
  // while the first stays at 0x600.
  for (bool withInfo : {true, false}) {
    if (!withInfo) server->setPnPInfo(nullptr);
    Packet reply = answer(callPacket(kFiGetUSBDIVersion, 48));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    EXPECT_EQ(le::load32(reply->data.data() + 4), 0x600u);
    EXPECT_EQ(le::load32(reply->data.data() + 8), withInfo ? 0x300u : 0x200u);
    EXPECT_EQ(le::load32(reply->data.data() + 12), 0u);
  }
}

TEST_F(ServerUrbTest, IsDeviceHighSpeedBySpeed) {
  // Each entry gives the speed, then the two words expected in the answer. The first becomes 1
  // from speed 3 upwards; the second tells the speeds apart more finely, so speed 2 gives 0 and 1,
  // while speed 5 gives 1 and 3.
  const std::tuple<int, uint32_t, uint32_t> cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 1, 2},
                                                       {4, 1, 2}, {5, 1, 3}, {6, 1, 3}};
  for (const auto& [speed, high, windows] : cases) {
    auto info = testPnPInfo();
    info->speed = speed;
    server->setPnPInfo(info);
    Packet reply = answer(callPacket(kFiIsDeviceHighSpeed, 48));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    EXPECT_EQ(le::load32(reply->data.data() + 4), high) << speed;
    EXPECT_EQ(le::load32(reply->data.data() + 8), windows) << speed;
  }
}

TEST_F(ServerUrbTest, EnumLogEntryIsNotSupported) {
  // Filling the record behind the index with 0xEE shows which bytes the server writes. It must
  // clear bytes 4 to 19 and put the status at 20, and the byte at 24 must keep the pattern.
  Packet reply = answer(callPacket(kFiEnumLogEntry, 48, [](uint8_t* d) { std::fill(d + 4, d + 48, 0xEE); }));
  EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
  const uint8_t* d = reply->data.data();
  EXPECT_TRUE(std::all_of(d + 4, d + 20, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(le::load32(d + 20), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(d[24], 0xEE);
}

// Sets the level at offset 4 and the buffer length at 12. The two result words at 16 and 20 start
// with different patterns, so a refusal that leaves them alone can be recognised. The record size
// is given separately so that it can contradict the buffer length.
Packet busInformation(uint32_t level, uint32_t bufferLength, size_t size) {
  return callPacket(kFiQueryBusInformation, size, [&](uint8_t* d) {
    le::store32(d + 4, level);
    le::store32(d + 12, bufferLength);
    le::store32(d + 16, 0xAAAAAAAA);
    le::store32(d + 20, 0xBBBBBBBB);
  });
}

TEST_F(ServerUrbTest, QueryBusInformation) {
  struct Case {
    const char* what;
    std::string product;
    uint32_t level;
    uint32_t bufferLength;
    size_t size;
    uint32_t status;
    uint32_t actual;
    uint32_t result;
    uint32_t nameLength;  // ControllerNameLength, 0xFFFFFFFF: not written
  };
  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  // The 20-character name takes 40 bytes in 16-bit units and follows 12 bytes of fixed fields: 52
  // are needed, in a record of 48 + 52 = 100. With a buffer of 16 the answer reports the needed
  // 52. An empty name still counts as 16. For a BufferLength of 0xFFFFFFF0, adding 48 in 32 bits
  // would give 32, less than the 64 bytes sent, so a wrapped sum must not be taken for a fit.
  const Case cases[] = {
      {"level 0", "EHCI Host Controller", 0, 8, 56, STATUS_SUCCESS, 8, 0, 0xFFFFFFFF},
      {"level 0, record too long", "x", 0, 8, 57, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB, 0xFFFFFFFF},
      {"level 0, wrong length", "x", 0, 9, 57, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB, 0xFFFFFFFF},
      {"level 1, name too long", twenty, 1, 16, 64, STATUS_INVALID_BUFFER_SIZE, 52, STATUS_BUFFER_TOO_SMALL,
       0xFFFFFFFF},
      {"level 1, room for the name", twenty, 1, 52, 100, STATUS_SUCCESS, 52, 0, 40},
      {"level 1, no name", "", 1, 16, 64, STATUS_SUCCESS, 16, 0, 0},
      {"level 1, buffer below 16", twenty, 1, 15, 63, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB, 0xFFFFFFFF},
      {"level 1, record not 48 + BufferLength", twenty, 1, 52, 99, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB,
       0xFFFFFFFF},
      {"level 1, BufferLength near 2^32", twenty, 1, 0xFFFFFFF0, 64, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB,
       0xFFFFFFFF},
      {"level 2", twenty, 2, 16, 64, STATUS_INVALID_BUFFER_SIZE, 0xAAAAAAAA, 0xBBBBBBBB, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = testPnPInfo();
    info->root_hub_product = c.product;
    server->setPnPInfo(info);
    Packet reply = answer(busInformation(c.level, c.bufferLength, c.size));
    EXPECT_EQ(reply->Status, c.status);
    ASSERT_EQ(reply->data.size(), c.size);
    const uint8_t* d = reply->data.data();
    EXPECT_EQ(le::load32(d + 16), c.actual);
    EXPECT_EQ(le::load32(d + 20), c.result);
    // When only the name is too long for the buffer, the two leading words are still written, so a
    // client gets them along with the size it needs for a second try.
    if (c.status == STATUS_SUCCESS || c.result == STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(le::load32(d + 48), 500000u);
      EXPECT_EQ(le::load32(d + 52), 0u);
    }
    if (c.nameLength != 0xFFFFFFFF) {
      EXPECT_EQ(le::load32(d + 56), c.nameLength);
    }
    if (c.nameLength == 40) {
      // The name starts 12 bytes into the buffer, at 48 + 12 = 60, with one little-endian 16-bit
      // unit per character.
      for (size_t i = 0; i < twenty.size(); ++i) EXPECT_EQ(le::load16(d + 60 + 2 * i), twenty[i]);
    }
  }
}

TEST_F(ServerUrbTest, QueryControllerType) {
  struct Case {
    const char* what;
    bool withInfo;
    int32_t pid;
    std::string product;
    // Chosen by the product ID, not by the name. The second row has ID 0 with an EHCI name: the
    // answer is 0x10, the PCI interface code for OHCI, and the mismatch is only logged. An ID that
    // is not known, such as 7, gives 0x00.
    uint8_t progIf;
    const char* log;
  };
  const Case cases[] = {
      {"EHCI", true, 2, "EHCI Host Controller", 0x20, nullptr},
      {"OHCI named otherwise", true, 0, "EHCI Host Controller", 0x10,
       "[S] USB Controller name 'EHCI Host Controller', expected 'OHCI Host Controller'"},
      {"UHCI", true, 1, "UHCI Host Controller", 0x00, nullptr},
      {"unknown", true, 7, "XHCI", 0x00, "[S] Unexpected product ID 7 'XHCI' of USB Controller"},
      {"without PnP information", false, 0, "", 0x00, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = testPnPInfo();
    info->root_hub_pid = c.pid;
    info->root_hub_product = c.product;
    // Without device information the server must still succeed, using the fixed set of identifiers
    // that the conditional expectations below spell out.
    server->setPnPInfo(c.withInfo ? info : nullptr);
    Log().Clear();
    Packet reply = answer(callPacket(kFiQueryControllerType, 48));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    const uint8_t* d = reply->data.data();
    EXPECT_EQ(le::load32(d + 4), 0x2C3u);
    EXPECT_EQ(le::load16(d + 8), c.withInfo ? 0x106B : 0x8086);
    EXPECT_EQ(le::load16(d + 10), c.withInfo ? static_cast<uint16_t>(c.pid) : 0x7112);
    EXPECT_EQ(d[12], 0x0C);
    EXPECT_EQ(d[13], 0x03);
    EXPECT_EQ(d[14], c.withInfo ? 0x19 : 0x00);
    EXPECT_EQ(d[15], c.progIf);
    EXPECT_EQ(le::load32(d + 16), 0u);
    if (c.log != nullptr) {
      EXPECT_TRUE(Log().Contains(c.log));
    } else {
      EXPECT_TRUE(Log().Find("USB Controller").empty());
    }
  }
  Log().Clear();
  EXPECT_EQ(answer(callPacket(kFiQueryControllerType, 52))->Status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Log().Contains("[S] QueryControllerType: wrong buffer size 52, irp 77"));
}

TEST_F(ServerUrbTest, CameraCallsAreRefused) {
  struct Case {
    uint32_t index;
    size_t size;
    uint32_t field;  // u32 at 8 (BufferLength) or at 4
    size_t fieldOffset;
    bool sizeMatches;
  };
  // For indexes 13, 14 and 17 the field is a byte count added to 48, so 16 asks for a record of
  // 64. For 15 and 16 the record stays at 48 bytes with fields of 1 and 3. In the row with
  // 0xFFFFFFFF, the sum would wrap to 47 in 32 bits and must not match the 48 bytes sent.
  const Case cases[] = {
      {13, 48 + 16, 16, 8, true}, {13, 48 + 15, 16, 8, false}, {14, 48, 0, 8, true}, {14, 48, 0xFFFFFFFF, 8, false},
      {15, 48, 1, 4, true},       {15, 49, 1, 4, false},       {16, 48, 3, 4, true}, {16, 47 + 2, 3, 4, false},
      {17, 48 + 10, 10, 4, true}, {17, 48 + 11, 10, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " size " << c.size);
    Log().Clear();
    Packet request = callPacket(c.index, c.size, [&](uint8_t* d) { le::store32(d + c.fieldOffset, c.field); });
    // Copied before the request is delivered, so the comparison below does not depend on what
    // handling does to the packet's data.
    const std::vector<uint8_t> sentData = dataOf(request);
    Packet reply = answer(request);
    EXPECT_EQ(reply->Status, STATUS_INVALID_PARAMETER);
    // The packet status is the same either way. With a matching size the error is also written
    // into the record at offset 4; otherwise the record cannot be trusted to have that field, and
    // the data must come back exactly as sent.
    if (c.sizeMatches) {
      EXPECT_EQ(le::load32(reply->data.data() + 4), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(Log().Find("not implemented, irp 77").size(), 1u);
    } else {
      EXPECT_EQ(dataOf(reply), sentData);
      EXPECT_EQ(Log().Find("invalid buf.size " + std::to_string(c.size)).size(), 1u);
    }
  }
}

TEST_F(ServerUrbTest, IsochOutTimerBelongsToTheClient) {
  Log().Clear();
  // This is the index the server itself sends as a rate notice. Arriving from a client it is only
  // logged, and answer() still expects a reply to it.
  answer(callPacket(kFiIsochOutTimer, 48));
  EXPECT_TRUE(Log().Contains("[S] FI_IsochOutTimer: this function should be sent to client only"));
}

}  // namespace
}  // namespace nuvo::testing
