// The client translator against a scripted hub: the start exchange, the
// requests it builds from the controller's transfer messages, cancels,
// endpoint resets and internal controls, checked on the bytes the server
// would read; answers delivered through the wire format.
#include "usb/nuvo/Client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ClientTestHub.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/UsbIoctl.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

// The capture is reached through a static Get, so lines logged by earlier steps are still there
// when a test looks. Tests that search for a line call Clear() just before the action they check,
// otherwise an older match could satisfy them.
nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }

// Adds nothing to the fixture but a suite name. The hub, the crypt bundle, the client, the context
// counter and the recorded speeds and completions that the tests use come from ClientFixture.
class ClientTest : public ClientFixture {};

// ------------------------------------------------------------ life cycle

TEST_F(ClientTest, BundleCarriesTheClientCallbacks) {
  EXPECT_EQ(crypt.owner(), &hub);
  EXPECT_TRUE(crypt.onConnected());
  EXPECT_TRUE(crypt.onReceived());
  EXPECT_TRUE(crypt.onDeviceNameReceived());
  // The client leaves this callback empty, so code that uses the bundle has to test it before
  // calling.
  EXPECT_FALSE(crypt.onPeerNameReceived());
  EXPECT_EQ(client->getReadTimeout(), 0.5);
}

// The counter holds the last number given out, not the next one: set to 0xFFFFFFFE, it yields
// 0xFFFFFFFF for the following request. The increment after that wraps to 0, which is passed over
// in favour of 1.
TEST_F(ClientTest, IrpNumbersStartAtOneAndNeverUseZero) {
  ASSERT_EQ(crypt.onConnected()(), 0);
  EXPECT_EQ(hub.last()->Irp, 1u);
  client->setIrpCounter(0xFFFFFFFE);
  const uint8_t setup[8] = {0x80, 0, 0, 0, 0, 0, 2, 0};
  EXPECT_EQ(control(setup)->Irp, 0xFFFFFFFFu);
  EXPECT_EQ(control(setup)->Irp, 1u);  // 0 is skipped after the wrap
}

// -------------------------------------------------------- start exchange

TEST_F(ClientTest, StartExchangeSendsThreeRequestsAndReportsTheSpeed) {
  // The argument is the Windows speed number that the scripted hub answers with; 2 must come out
  // as USB_SPEED_HIGH at the end. The fixture delivers the answers, so all three requests have
  // been sent and matched when start() returns.
  start(2);
  const std::vector<WUNP_in::Ptr> sent = hub.sent();
  ASSERT_EQ(sent.size(), 3u);

  const WUNP_in& startDevice = *sent[0];
  EXPECT_EQ(startDevice.MajorFunction, IRP_MJ_PNP);
  EXPECT_EQ(startDevice.MinorFunction, IRP_MN_START_DEVICE);
  EXPECT_EQ(startDevice.flags(), 0);  // not 64-bit: no structure travels
  EXPECT_TRUE(startDevice.data.empty());

  const WUNP_in& query = *sent[1];
  EXPECT_EQ(query.MajorFunction, IRP_MJ_PNP);
  EXPECT_EQ(query.MinorFunction, IRP_MN_QUERY_INTERFACE);
  EXPECT_EQ(query.flags(), kFlag64Bit);
  // The two pointer fields are checked only for being non-zero, because their values mean nothing
  // on the other side. What the first one refers to travels as the request's data and is compared
  // below. The offsets follow the 64-bit layout: after the two 16-bit words at 8 and 10, four
  // bytes of padding bring the next pointer to 16.
  EXPECT_NE(le::load64(query.Parameters + 0), 0u);   // InterfaceType
  EXPECT_EQ(le::load16(query.Parameters + 8), 72);   // Size
  EXPECT_EQ(le::load16(query.Parameters + 10), 1);   // Version
  EXPECT_NE(le::load64(query.Parameters + 16), 0u);  // Interface
  EXPECT_EQ(le::load64(query.Parameters + 24), 0u);  // InterfaceSpecificData
  const std::vector<uint8_t> guid = {0x13, 0x6A, 0xA9, 0xB1, 0xE0, 0x3D, 0x74, 0x45,
                                     0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6};
  // The interface identifier must be sent byte for byte in this order, since the server reads it
  // straight from the data behind the request.
  EXPECT_EQ(dataOf(query), guid);

  const WUNP_in& highSpeed = *sent[2];
  EXPECT_EQ(highSpeed.MajorFunction, IRP_MJ_PNP_CALLBACK);
  EXPECT_EQ(highSpeed.flags(), 0);
  // The call record has a fixed size of 48 bytes and begins with the function number, 7 for
  // IsDeviceHighSpeed. The remaining 44 bytes must go out as zeros. The answer comes back in the
  // same shape, which is why the client checks both its size and this number.
  ASSERT_EQ(highSpeed.data.size(), 48u);
  EXPECT_EQ(le::load32(highSpeed.data.data()), 7u);
  for (size_t i = 4; i < 48; ++i) EXPECT_EQ(highSpeed.data[i], 0) << i;

  // Consecutive numbers show that nothing else was sent between the steps and that each step took
  // exactly one number.
  EXPECT_EQ(sent[0]->Irp + 1, sent[1]->Irp);
  EXPECT_EQ(sent[1]->Irp + 1, sent[2]->Irp);
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0], USB_SPEED_HIGH);
  // Each answer removed its request from the tables, so a finished exchange leaves nothing for a
  // later shutdown to abort.
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(ClientTest, WindowsSpeedsBecomeDeviceSpeeds) {
  // The two numberings differ, so the value cannot be passed through: Windows 0 is low speed,
  // while 0 on the device side is the unknown speed that also marks a failure. The last row, 4,
  // lies past the known Windows values and must end up as unknown.
  const std::vector<std::pair<uint32_t, usb_device_speed>> table = {
      {0, USB_SPEED_LOW}, {1, USB_SPEED_FULL}, {2, USB_SPEED_HIGH}, {3, USB_SPEED_SUPER}, {4, USB_SPEED_UNKNOWN}};
  for (const auto& [windows, expected] : table) {
    // Reports are appended, so the list is emptied before each round; otherwise the size check of
    // 1 would fail from the second row on.
    speeds.clear();
    start(windows);
    ASSERT_EQ(speeds.size(), 1u) << windows;
    EXPECT_EQ(speeds[0], expected) << windows;
  }
}

// Every failure of the start exchange reports speed 0; an empty interface
// answer is tolerated.
TEST_F(ClientTest, StartFailuresReportSpeedZero) {
  // One way to spoil the exchange. The answers before the given step are good, edit changes the
  // answer of that step, line is the log text expected for it, and goesOn tells whether the client
  // still sends its next request.
  struct Case {
    const char* what;
    int step;  // 0 start, 1 query interface, 2 IsDeviceHighSpeed
    std::function<void(WUNP_in&)> edit;
    const char* line;
    bool goesOn;
  };
  const std::vector<Case> cases = {
      {"start refused", 0, [](WUNP_in& a) { a.Status = STATUS_UNSUCCESSFUL; }, "[C] start device error 0xc0000001",
       false},
      {"interface refused", 1, [](WUNP_in& a) { a.Status = STATUS_NOT_SUPPORTED; },
       "[C] onPNPQueryIface error 0xc00000bb", false},
      {"interface empty", 1, [](WUNP_in& a) { a.data.clear(); },
       "[C] onPNPQueryIface: buffer size 0 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72", true},
      {"interface of 10 bytes", 1, [](WUNP_in& a) { a.data.assign(nullptr, 10); },
       "[C] onPNPQueryIface: buffer size 10 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72", false},
      {"interface with another size word", 1,
       [](WUNP_in& a) {
         // The size of the data is right here and only the size word inside it is wrong. The log
         // line prints the data size, so it reads 72 != 72 although the answer is refused.
         a.data.assign(nullptr, 72);
         le::store16(a.data.data(), 64);
       },
       "[C] onPNPQueryIface: buffer size 72 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72", false},
      {"speed refused", 2, [](WUNP_in& a) { a.Status = STATUS_INVALID_PARAMETER; },
       "[C] onIsDeviceHighSpeed error 0xc000000d", false},
      {"speed record short", 2, [](WUNP_in& a) { a.data.resize(40); },
       "[C] onIsDeviceHighSpeed: buffer size 40 != sizeof FUNC_INTERFACE(48) or function #-1 != IsDeviceHighSpeed(7)",
       false},
      {"speed record of another function", 2, [](WUNP_in& a) { le::store32(a.data.data(), 3); },
       "[C] onIsDeviceHighSpeed: buffer size 48 != sizeof FUNC_INTERFACE(48) or function #3 != IsDeviceHighSpeed(7)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    speeds.clear();
    Log().Clear();
    // Starts the exchange anew on the same client, so hub.last() is the new first request. This
    // matters after the empty-interface case, which leaves its third request unanswered.
    ASSERT_EQ(crypt.onConnected()(), 0);
    for (int step = 0; step <= c.step; ++step) {
      WUNP_in::Ptr answer = answerOf(hub.last());
      // A plain answer to the interface query would be refused, as the client wants 72 bytes whose
      // first word also says 72. This is filled in before edit runs, so that a case can break it
      // again.
      if (step == 1) {
        answer->data.assign(nullptr, 72);
        le::store16(answer->data.data(), 72);
      }
      if (step == c.step) c.edit(*answer);
      // Taken just before delivery: delivering an accepted answer makes the client send the next
      // request from inside the call, so a higher count afterwards means that it went on.
      const size_t before = hub.sentCount();
      deliver(*answer);
      if (step == c.step) {
        EXPECT_EQ(hub.sentCount() > before, c.goesOn);
      }
    }
    EXPECT_FALSE(Log().Find(c.line).empty());
    // A case that goes on has its speed request still open, so there is no speed to check yet.
    if (!c.goesOn) {
      ASSERT_EQ(speeds.size(), 1u);
      EXPECT_EQ(speeds[0], USB_SPEED_UNKNOWN);
    }
  }
}

TEST_F(ClientTest, AFailedSendOfTheFirstRequestReportsSpeedZero) {
  // The hub now fails each send with 54. The client has to hand that number back unchanged, report
  // the speed itself because no answer will come, and forget the request it had already entered.
  hub.sendResult = 54;
  EXPECT_EQ(crypt.onConnected()(), 54);
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0], USB_SPEED_UNKNOWN);
  EXPECT_EQ(client->pendingCount(), 0u);  // taken out of the tables again
}

// --------------------------------------------------- control transfers

struct ControlRow {
  const char* what;
  uint8_t setup[8];
  uint16_t function;
  bool defaultPipe;      // PipeHandle is the default pipe handle (else 0)
  // In the rows with flags set, the value is 0x0B when bit 7 of the request type says IN and 0x0A
  // when it says OUT. The descriptor, configuration and interface requests carry 0.
  uint32_t flags;        // TransferFlags
  bool setupKept;        // the 8 setup bytes lie at 128
};

// The type bits of the first setup byte are looked at first, then the recipient. For example 0xA1
// has bit 7 for IN, type 1 for class and recipient 1 for interface, hence CLASS_INTERFACE with
// flags 0x0B. Standard requests, type 0, are told apart by the request code: 0x80 with code 6 is a
// descriptor read from the device, while code 0 stays a plain control transfer.
TEST_F(ClientTest, ControlRequestsBecomeUrbsByTheirRequestType) {
  const std::vector<ControlRow> rows = {
      {"class to device", {0x20, 0x09, 0, 2, 0, 0, 4, 0}, URB_FUNCTION_CLASS_DEVICE, true, 0x0A, true},
      {"class to interface", {0xA1, 0x01, 0, 1, 1, 0, 8, 0}, URB_FUNCTION_CLASS_INTERFACE, true, 0x0B, true},
      {"class to endpoint", {0x22, 0x01, 0, 1, 0x81, 0, 0, 0}, URB_FUNCTION_CLASS_ENDPOINT, true, 0x0A, true},
      {"class to other", {0x23, 0x03, 4, 0, 1, 0, 0, 0}, URB_FUNCTION_SELECT_CONFIGURATION, true, 0x0A, true},
      {"vendor to device", {0xC0, 0x01, 0, 0, 0, 0, 4, 0}, URB_FUNCTION_VENDOR_DEVICE, true, 0x0B, true},
      {"vendor to interface", {0x41, 0x02, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_VENDOR_INTERFACE, true, 0x0A, true},
      {"vendor to endpoint", {0xC2, 0x02, 0, 0, 0, 0, 2, 0}, URB_FUNCTION_VENDOR_ENDPOINT, true, 0x0B, true},
      {"vendor to other", {0xC3, 0x02, 0, 0, 0, 0, 2, 0}, URB_FUNCTION_SELECT_CONFIGURATION, true, 0x0B, true},
      {"reserved type", {0xE0, 0x02, 0, 0, 0, 0, 2, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0B, true},
      {"device descriptor", {0x80, 6, 0, 1, 0, 0, 18, 0}, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, false, 0, true},
      {"interface descriptor", {0x81, 6, 0, 0x22, 0, 0, 64, 0}, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, false, 0,
       true},
      {"endpoint descriptor", {0x82, 6, 0, 5, 0, 0, 7, 0}, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, false, 0, true},
      {"descriptor of another recipient", {0x83, 6, 0, 1, 0, 0, 7, 0}, URB_FUNCTION_SELECT_CONFIGURATION, false, 0,
       true},
      {"set device descriptor", {0x00, 7, 0, 1, 0, 0, 0, 0}, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, false, 0, true},
      {"set interface descriptor", {0x01, 7, 0, 1, 0, 0, 0, 0}, URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, false, 0,
       true},
      {"set endpoint descriptor", {0x02, 7, 0, 1, 0, 0, 0, 0}, URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, false, 0, true},
      {"get configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, URB_FUNCTION_GET_CONFIGURATION, false, 0, true},
      {"get interface", {0x81, 10, 0, 0, 1, 0, 1, 0}, URB_FUNCTION_GET_INTERFACE, false, 0, true},
      {"get status", {0x80, 0, 0, 0, 0, 0, 2, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0B, true},
      {"clear endpoint halt", {0x02, 1, 0, 0, 0x81, 0, 0, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0A, true},
      {"set address", {0x00, 5, 3, 0, 0, 0, 0, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0A, true},
      {"synch frame", {0x82, 12, 0, 0, 0x85, 0, 2, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0B, true},
      {"standard 255", {0x80, 255, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_CONTROL_TRANSFER, true, 0x0B, true},
      {"standard 254", {0x80, 254, 1, 2, 3, 4, 0, 0}, URB_FUNCTION_CLASS_INTERFACE, false, 0x0B, false},
  };
  configure();  // a default pipe handle is known
  // Read after the configuration is in place. With a handle of 0 the rows that expect the default
  // pipe could not be told from those that expect none.
  const uint64_t defaultPipe = client->deviceState().defaultPipe;
  for (const ControlRow& row : rows) {
    SCOPED_TRACE(row.what);
    // The length is the little-endian word in setup bytes 6 and 7. It decides how much data an OUT
    // row must supply: the first row says 4, so four bytes of 0x5A go along. IN rows never carry
    // data in the request, whatever their length.
    const uint16_t wLength = le::load16(row.setup + 6);
    const bool in = (row.setup[0] & 0x80) != 0;
    std::vector<uint8_t> out(in ? 0 : wLength, 0x5A);
    WUNP_in::Ptr request = control(row.setup, out);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->flags(), kFlag64Bit);
    EXPECT_EQ(request->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(request->ioControlCode(), 0x220003u);
    const UrbView urb = urbOf(*request);
    // Counts the 128 bytes of the URB plus the 8 setup bytes behind them. OUT data follows from
    // byte 136 and is not included, so the first row has a Length of 136 but 140 bytes of request
    // data.
    EXPECT_EQ(urb.Length(), 136);
    EXPECT_EQ(urb.Function(), row.function);
    EXPECT_EQ(urb.PipeHandle(), row.defaultPipe ? defaultPipe : 0);
    EXPECT_EQ(urb.TransferFlags(), row.flags);
    EXPECT_EQ(urb.TransferBufferLength(), wLength);
    // The pointer field holds the same 32 with and without data. The bytes are found by their
    // place behind the URB, not through this value.
    EXPECT_EQ(urb.TransferBuffer(), 32u);
    ASSERT_EQ(request->data.size(), 136u + out.size());
    std::vector<uint8_t> setup(request->data.data() + 128, request->data.data() + 136);
    if (row.setupKept) {
      EXPECT_EQ(setup, std::vector<uint8_t>(row.setup, row.setup + 8));
    } else {
      // Standard request 254 keeps only its request code. The value and index words of the row, 1,
      // 2, 3, 4, must not reach the server.
      EXPECT_EQ(setup, (std::vector<uint8_t>{0, 254, 0, 0, 0, 0, 0, 0}));
    }
    if (!out.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(request->data.data() + 136, request->data.data() + request->data.size()), out);
    }
  }
}

TEST_F(ClientTest, StandardRequest254ZeroesItsOutData) {
  // Like the 254 row in the table, but as an OUT request with four bytes of data. The data keeps
  // its length, so the request is still 136 + 4 bytes long, and only the contents are cleared.
  const uint8_t setup[8] = {0x00, 254, 1, 2, 3, 4, 4, 0};
  const std::vector<uint8_t> out = {1, 2, 3, 4};
  WUNP_in::Ptr request = control(setup, out);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->data.size(), 140u);
  for (size_t i = 136; i < 140; ++i) EXPECT_EQ(request->data[i], 0) << i;
}

// -------------------------------------------- bulk, interrupt, isochronous

TEST_F(ClientTest, BulkAndInterruptTransfersCarryTheirPipeHandles) {
  configure();
  const std::vector<uint8_t> out(100, 0xA5);
  struct Row {
    // The pipe word as the controller encodes it; handle is what the client must translate it to.
    // The fixture gives each endpoint the handle kHandleBase plus its address, so endpoint 1 IN,
    // address 0x81, becomes kHandleBase + 0x81, and endpoint 2 OUT becomes kHandleBase + 0x02.
    uint32_t pipe;
    uint32_t length;
    bool in;
    uint64_t handle;
  };
  const Row rows[] = {
      {pipeWord(kTransferBulk, 1, true), 512, true, kHandleBase + 0x81},
      {pipeWord(kTransferBulk, 2, false), 100, false, kHandleBase + 0x02},
      {pipeWord(kTransferInterrupt, 3, true), 8, true, kHandleBase + 0x83},
  };
  for (const Row& row : rows) {
    const buffer message = makeDataMessage(++context, hub.deviceId, row.pipe, row.length,
                                           row.in ? std::span<const uint8_t>() : std::span<const uint8_t>(out));
    ASSERT_EQ(client->enqueue(message, recorder()), 0);
    const WUNP_in::Ptr request = hub.last();
    const UrbView urb = urbOf(*request);
    // No setup bytes here, so the URB ends at 128 and data starts there. The OUT row makes a
    // request of 128 + 100 = 228 bytes, while the two IN rows send the URB alone and state the
    // wanted length in TransferBufferLength.
    EXPECT_EQ(urb.Length(), 128);
    EXPECT_EQ(urb.Function(), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(urb.PipeHandle(), row.handle);
    EXPECT_EQ(urb.TransferFlags(), row.in ? 3u : 0u);
    EXPECT_EQ(urb.TransferBufferLength(), row.length);
    EXPECT_EQ(urb.TransferBuffer(), 32u);
    EXPECT_EQ(request->data.size(), 128u + (row.in ? 0 : row.length));
    EXPECT_FALSE(request->isoch);
  }
  // None of the three was answered, so all are still held in both tables, by request number and by
  // the controller's context. The requests made by configure() are gone from them.
  EXPECT_EQ(client->pendingCount(), 3u);
  EXPECT_EQ(client->urbCount(), 3u);
}

TEST_F(ClientTest, IsochronousTransfersCarryTheirPacketDescriptors) {
  configure();
  // The packets lie end to end: the last starts at 384 and ends at 576, the transfer length.
  // Records reaching past that length would make the client refuse the message.
  const std::vector<IsochPacket> packets = {{0, 192, 0}, {192, 192, 0}, {384, 192, 0}};
  std::vector<uint8_t> out(576);
  // A counting pattern shows up data that was shifted or copied from the wrong offset, which a
  // constant fill would hide.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  const buffer message = makeIsochMessage(++context, hub.deviceId, pipeWord(kTransferIsoch, 4, false), 77, packets,
                                          576, out);
  ASSERT_EQ(client->enqueue(message, recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  EXPECT_TRUE(request->isoch);
  const UrbView urb = urbOf(*request);
  // The fixed part is 140 bytes and each packet record adds 12, so three packets give 176. The OUT
  // data is therefore looked for at byte 176 below.
  EXPECT_EQ(urb.Length(), 140 + 12 * 3);
  EXPECT_EQ(urb.Function(), URB_FUNCTION_ISOCH_TRANSFER);
  EXPECT_EQ(urb.PipeHandle(), kHandleBase + 0x04);
  EXPECT_EQ(urb.TransferFlags(), USBD_START_ISO_TRANSFER_ASAP);
  EXPECT_EQ(urb.TransferBufferLength(), 576u);
  // The frame number is passed on even though the flags ask for the earliest possible start.
  EXPECT_EQ(urb.StartFrame(), 77u);
  EXPECT_EQ(urb.NumberOfPackets(), 3u);
  EXPECT_EQ(urb.ErrorCount(), 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(urb.IsoPacketOffset(i), packets[i].offset);
    EXPECT_EQ(urb.IsoPacketLength(i), packets[i].length);
  }
  EXPECT_EQ(std::vector<uint8_t>(request->data.data() + 176, request->data.data() + request->data.size()), out);

  // IN, not as soon as possible.
  const buffer in = makeIsochMessage(++context, hub.deviceId, pipeWord(kTransferIsoch, 5, true), 0, packets, 576, {},
                                     false);
  ASSERT_EQ(client->enqueue(in, recorder()), 0);
  const UrbView inUrb = urbOf(*hub.last());
  EXPECT_EQ(inUrb.TransferFlags(), 3u);
  EXPECT_EQ(inUrb.PipeHandle(), kHandleBase + 0x85);
  // Only the URB and its packet records travel for an IN transfer; the 576 bytes are expected in
  // the answer.
  EXPECT_EQ(hub.last()->data.size(), 176u);
}

// Messages that break the transfer-message rules never reach the network
// and get no completion.
TEST_F(ClientTest, RefusedMessages) {
  Log().Clear();
  configure();
  const size_t before = hub.sentCount();
  const std::vector<uint8_t> out(16, 1);
  // Overwrites one 32-bit word of an otherwise well-formed message, so that a case breaks a single
  // rule and the refusal cannot come from something else.
  auto withField = [](buffer message, size_t offset, uint32_t value) {
    le::store32(message.data() + offset, value);
    return message;
  };
  const uint32_t bulkIn = pipeWord(kTransferBulk, 1, true);
  const uint32_t bulkOut = pipeWord(kTransferBulk, 2, false);
  const uint32_t isoOut = pipeWord(kTransferIsoch, 4, false);
  // These records cover 32 bytes. The negative-frame case passes that length, so only its frame is
  // wrong; the last case passes 16 and leaves the second record outside the transfer.
  const std::vector<IsochPacket> two = {{0, 16, 0}, {16, 16, 0}};
  const uint8_t getStatus[8] = {0x80, 0, 0, 0, 0, 0, 2, 0};
  struct Case {
    const char* what;
    buffer message;
  };
  const std::vector<Case> cases = {
      {"shorter than the header", buffer::create(40)},
      {"device id 0", makeDataMessage(1, 0, bulkIn, 64)},
      {"word 40 not 0", withField(makeDataMessage(1, 7, bulkIn, 64), kMsgZero, 1)},
      {"transfer length too large", makeDataMessage(1, 7, bulkIn, 0x7FF0BDC0)},
      {"bulk IN with data", withField(makeDataMessage(1, 7, bulkIn, 64), kMsgTotalSize, 64)},
      {"bulk OUT short of its data", withField(makeDataMessage(1, 7, bulkOut, 16, out), kMsgLength, 17)},
      {"total size past the message", withField(makeDataMessage(1, 7, bulkIn, 64), kMsgTotalSize, 4096)},
      {"control IN with data", withField(makeControlMessage(1, 7, 0, getStatus), kMsgTotalSize, 58)},
      {"isochronous without packets", makeIsochMessage(1, 7, isoOut, 0, {}, 0)},
      {"isochronous negative start frame", makeIsochMessage(1, 7, isoOut, -1, two, 32, out)},
      {"isochronous shorter than its records", makeIsochMessage(1, 7, isoOut, 0, two, 16, out)},
  };
  for (const Case& c : cases) {
    // A refused message is reported by the return value alone. The caller must not wait for a
    // completion, since the recorder is never called for it.
    EXPECT_EQ(client->enqueue(c.message, recorder()), -22) << c.what;
  }
  EXPECT_EQ(hub.sentCount(), before);
  EXPECT_TRUE(completed().empty());
  // This text belongs to the negative start frame case: two packets, no errors and frame -1.
  EXPECT_FALSE(Log().Find("isValidRequest: error_count 0, start_frame -1, number_of_packets 2").empty());
}

// The parcel-body limit: a transfer whose request or answer could not travel
// in one parcel completes at once with an error instead of being sent.
TEST_F(ClientTest, TransfersLargerThanAParcelCompleteAtOnceWithAnError) {
  configure();
  const size_t before = hub.sentCount();
  // The largest IN transfer whose answer still fits: header, 128 bytes of URB and the data
  // together fill the parcel body exactly. One byte more has to be turned down before sending,
  // because the request itself is small and only the answer would be too large.
  const uint32_t fits = static_cast<uint32_t>(kMaxParcelBodyBytes - kWunpHeaderBytes - 128);
  // Unlike a malformed message, this one is accepted with 0 and then fails through its completion.
  // The completion arrives inside the enqueue call, so a caller must be ready for its callback
  // before enqueue returns.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), fits + 1), recorder()), 0);
  EXPECT_EQ(hub.sentCount(), before);
  ASSERT_EQ(completed().size(), 1u);
  const CompletionView done(completed()[0]);
  EXPECT_EQ(done.context, context);
  EXPECT_EQ(done.status, kIOReturnBadArgument);
  EXPECT_EQ(done.actualLength, 0u);

  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), fits), recorder()), 0);
  EXPECT_EQ(hub.sentCount(), before + 1);
}

// ---------------------------------------------------------- select

TEST_F(ClientTest, SelectConfigurationCarriesTheRecordedInterfacesAndDescriptor) {
  Log().Clear();
  configure();
  const std::vector<WUNP_in::Ptr> sent = hub.sent();
  // configure() ends with the select request and its answer, and that answer triggers no further
  // request, so the last one sent is the one to look at.
  const WUNP_in::Ptr select = sent.back();
  const UrbView urb = urbOf(*select);
  EXPECT_EQ(urb.Function(), URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb.ConfigurationDescriptor(), 32u);
  // Interface 0 (5 pipes) and interface 1 at its lowest alternate setting (no pipes).
  EXPECT_EQ(urb.Length(), 40 + (48 + 24 * 4) + 24);
  // An interface record is 24 bytes without pipes and grows by 24 for each pipe, so five pipes
  // take 48 + 24 * 4 = 144. Records follow one another directly: the first starts at 40, the
  // second at 40 + 144 = 184 and the URB ends at 208. The configuration descriptor comes right
  // behind it.
  const UsbdInterfaceInformation first = urb.interfaceAt(40);
  EXPECT_EQ(first.Length(), 48 + 24 * 4);
  EXPECT_EQ(first.InterfaceNumber(), 0);
  EXPECT_EQ(first.NumberOfPipes(), 5u);
  const UsbdInterfaceInformation second = urb.interfaceAt(40 + 144);
  EXPECT_EQ(second.Length(), 24);
  EXPECT_EQ(second.InterfaceNumber(), 1);
  EXPECT_EQ(second.AlternateSetting(), 0);
  EXPECT_EQ(second.NumberOfPipes(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(select->data.data() + urb.Length(), select->data.data() + select->data.size()),
            kClientTestConfiguration);
  EXPECT_TRUE(Log().Find("CtrlFromKernel").empty());
  EXPECT_TRUE(Log().Contains("[C] Selecting configuration #1"));
  EXPECT_TRUE(Log().Contains("[C] Selecting interface 0.0"));
  EXPECT_TRUE(Log().Contains("[C] Configuration #1 selected"));

  // The answer fills these tables. Pipes are indexed by endpoint number, separately for IN and
  // OUT, so address 0x85 is found at inPipes[5]. The endpoints map leads back from a handle to the
  // address.
  const Client::DeviceState state = client->deviceState();
  EXPECT_EQ(state.activeConfiguration, 1);
  EXPECT_EQ(state.configurations.at(1).handle, kConfigurationHandle);
  EXPECT_EQ(state.inPipes[1], kHandleBase + 0x81);
  EXPECT_EQ(state.outPipes[2], kHandleBase + 0x02);
  EXPECT_EQ(state.inPipes[3], kHandleBase + 0x83);
  EXPECT_EQ(state.outPipes[4], kHandleBase + 0x04);
  EXPECT_EQ(state.inPipes[5], kHandleBase + 0x85);
  EXPECT_EQ(state.endpoints.at(kHandleBase + 0x85), 0x85);
  EXPECT_EQ(client->deviceStateLine(), "[C] actconfig #1, ifnum #0, altnum #0");
}

TEST_F(ClientTest, SelectInterfaceAndItsAnswer) {
  configure();
  const uint8_t setInterface[8] = {0x01, 11, 1, 0, 1, 0, 0, 0};  // interface 1, alternate 1
  WUNP_in::Ptr request = control(setInterface);
  ASSERT_TRUE(request);
  const UrbView urb = urbOf(*request);
  EXPECT_EQ(urb.Function(), URB_FUNCTION_SELECT_INTERFACE);
  EXPECT_EQ(urb.SelectInterfaceConfigurationHandle(), kConfigurationHandle);
  // One record follows the 32-byte head. Alternate setting 1 of this interface has a single pipe,
  // so the record is 48 bytes and the URB 80, where setting 0 would have needed only 24 for its
  // record.
  EXPECT_EQ(urb.Length(), 32 + 48);
  const UsbdInterfaceInformation record = urb.selectedInterface();
  EXPECT_EQ(record.InterfaceNumber(), 1);
  EXPECT_EQ(record.AlternateSetting(), 1);
  EXPECT_EQ(record.NumberOfPipes(), 1u);
  EXPECT_EQ(record.Length(), 48);

  WUNP_in::Ptr answer = answerOf(request);
  // The server hands out pipe handles in its answer. They must be in the record before delivery,
  // as the client takes them over while handling it.
  fillPipes(urbOf(*answer).selectedInterface());
  setUrbStatusOn(*answer, 0);
  deliver(*answer);
  const Client::DeviceState state = client->deviceState();
  EXPECT_EQ(state.inPipes[6], kHandleBase + 0x86);
  EXPECT_EQ(state.inPipes[1], kHandleBase + 0x81);  // the other interface's handles stay
  EXPECT_EQ(client->deviceStateLine(), "[C] actconfig #1, ifnum #1, altnum #1");
}

TEST_F(ClientTest, AShortInterfaceRecordEndsTheWalkKeepingTheRecordsBefore) {
  // The exchange is done by hand instead of through configure(), because the select answer has to
  // be damaged before it is delivered. The descriptor still has to be read first: the client
  // builds the select request from the interfaces it recorded there.
  const uint8_t getConfig[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
  deliver(*urbAnswer(control(getConfig), 0, kClientTestConfiguration));
  const uint8_t setConfig[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
  WUNP_in::Ptr answer = selectConfigurationAnswer(control(setConfig));
  // Less than the 24 bytes a record has even without pipes. Interface 0 comes first in the answer
  // and was already taken over, so its handles must remain.
  le::store16(answer->data.data() + 40 + 144, 20);  // interface 1's record says 20 bytes
  Log().Clear();
  deliver(*answer);
  EXPECT_TRUE(Log().Contains("Too short interface descriptor received"));
  EXPECT_EQ(client->deviceState().inPipes[1], kHandleBase + 0x81);

  // A record longer than what is left, and one whose pipes do not match its length.
  answer = selectConfigurationAnswer(control(setConfig));
  le::store16(answer->data.data() + 40, 400);
  Log().Clear();
  deliver(*answer);
  EXPECT_TRUE(Log().Contains("Too long interface descriptor received"));
  answer = selectConfigurationAnswer(control(setConfig));
  // Sets the pipe count to 4 while the record still says 144 bytes. Four pipes would take 48 + 24
  // * 3 = 120, so the two do not agree.
  le::store32(answer->data.data() + 40 + 16, 4);
  Log().Clear();
  deliver(*answer);
  EXPECT_TRUE(Log().Contains("Broken interface descriptor received"));
  // The select answer drops the handles of the previous configuration before reading the records.
  // With the very first record rejected nothing replaces them, so the handle stored earlier must
  // be gone.
  EXPECT_EQ(client->deviceState().inPipes[1], 0u);
}

TEST_F(ClientTest, ConfigurationHandleZeroLeavesTheDeviceUnconfigured) {
  configure();
  const uint8_t unconfigure[8] = {0x00, 9, 0, 0, 0, 0, 0, 0};
  WUNP_in::Ptr request = control(unconfigure);
  const UrbView urb = urbOf(*request);
  // Just the fixed head: configuration 0 has no interfaces to list.
  EXPECT_EQ(urb.Length(), 40);
  EXPECT_EQ(request->data.size(), 40u);  // no descriptor for configuration 0
  WUNP_in::Ptr answer = answerOf(request);
  setUrbStatusOn(*answer, 0);
  Log().Clear();
  deliver(*answer);
  EXPECT_TRUE(Log().Contains("[C] Configuration #0 selected, device unconfigured"));
  // Old handles must not outlive the configuration, or later transfers would be sent to pipes that
  // no longer exist.
  EXPECT_EQ(client->deviceState().inPipes[1], 0u);
}

// -------------------------------------------------- cancels and resets

TEST_F(ClientTest, DequeueOfAnUnknownContextOnlyLogs) {
  Log().Clear();
  const size_t before = hub.sentCount();
  // A cancel can cross with the completion of its transfer, so an unknown context is not an error
  // for the caller: it gets 0 and the server hears nothing.
  EXPECT_EQ(client->dequeue(makeCancelMessage(0x1234, 7, pipeWord(0, 2, false))), 0);
  EXPECT_EQ(hub.sentCount(), before);
  EXPECT_FALSE(Log().Find("[C] dequeue: urb 0x1234 was not found among sent packets").empty());
}

TEST_F(ClientTest, DequeueAbortsTheTransferSendsACancelAndKeepsTheLateAnswersBytes) {
  configure();
  const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 512), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  ASSERT_EQ(client->dequeue(makeCancelMessage(context, 7, pipe)), 0);

  // The completion is given at once, without waiting for the server to confirm the cancel.
  ASSERT_EQ(completed().size(), 1u);
  const CompletionView done(completed()[0]);
  EXPECT_EQ(done.context, context);
  EXPECT_EQ(done.status, kIOReturnAborted);
  EXPECT_EQ(done.totalSize, 32u);

  const WUNP_in::Ptr cancel = hub.last();
  // The cancel reuses the number of the request it is for, which is how the server finds it; a
  // fresh number would match nothing. It repeats the function codes but carries no URB.
  EXPECT_EQ(cancel->Irp, request->Irp);
  EXPECT_EQ(cancel->Cancel, 1u);
  EXPECT_EQ(cancel->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(cancel->ioControlCode(), 0x220003u);
  EXPECT_TRUE(cancel->data.empty());
  EXPECT_EQ(client->pendingCount(), 0u);
  // The number moves from the pending table to the ignore list, so that a late answer is
  // recognised as one to a cancelled request. It stays there until that answer arrives, then the
  // count returns to 0.
  EXPECT_EQ(client->ignoreCount(), 1u);

  // The device answered before the cancel reached it: the answer completes
  // nothing twice, and its bytes go to the endpoint's next transfer, which
  // completes at once without a request.
  Log().Clear();
  const std::vector<uint8_t> late = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  deliver(*urbAnswer(request, 0, late));
  EXPECT_TRUE(Log().Contains("[C] Response ignored, Cancel(0), irp " + std::to_string(request->Irp)));
  EXPECT_TRUE(Log().Contains("[C] 12 bytes of cancelled irp " + std::to_string(request->Irp) +
                             " wait for the next transfer of endpoint 1"));
  EXPECT_EQ(client->ignoreCount(), 0u);
  EXPECT_EQ(completed().size(), 1u);  // nothing completes twice
  const size_t sent = hub.sentCount();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 512), recorder()), 0);
  ASSERT_EQ(completed().size(), 3u);
  // The 12 late bytes are split by what each transfer asks for: the first wants 8 and gets 1 to 8,
  // the second wants 512 and gets the remaining 9 to 12. That second one ends as a short read with
  // status 0 and does not wait for more data.
  EXPECT_EQ(bytesOf(CompletionView(completed()[1]).data), std::vector<uint8_t>(late.begin(), late.begin() + 8));
  EXPECT_EQ(bytesOf(CompletionView(completed()[2]).data), std::vector<uint8_t>(late.begin() + 8, late.end()));
  EXPECT_EQ(CompletionView(completed()[2]).status, 0);
  EXPECT_EQ(hub.sentCount(), sent);
  EXPECT_EQ(client->pendingCount(), 0u);

  // With nothing kept the next transfer goes to the server again.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 512), recorder()), 0);
  EXPECT_EQ(hub.sentCount(), sent + 1);
}

// Bytes of cancelled bulk and interrupt IN transfers reach the host once and
// in the order the device gave them, also when later transfers were sent
// before those bytes came back; an answer without bytes keeps nothing.
TEST_F(ClientTest, BytesOfCancelledTransfersGoToTheNextTransfersInOrder) {
  configure();
  const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
  // Returns the request that was sent, or null when the transfer was served from kept bytes and
  // nothing went to the server. The count has to be compared, as hub.last() would otherwise return
  // an older request.
  auto send = [&](uint32_t length) {
    const size_t before = hub.sentCount();
    EXPECT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, length), recorder()), 0);
    return hub.sentCount() > before ? hub.last() : nullptr;
  };
  auto data = [&](size_t i) { return bytesOf(CompletionView(completed().at(i)).data); };
  // The three pieces differ in length as well as content, so a completion that mixes the bytes of
  // one answer with the length of another is noticed.
  const std::vector<uint8_t> first = {1, 2, 3, 4};
  const std::vector<uint8_t> second = {5, 6, 7};
  const std::vector<uint8_t> third = {8, 9};

  // An aborted answer without bytes: nothing waits, the next transfer is sent.
  WUNP_in::Ptr t1 = send(512);
  ASSERT_EQ(client->dequeue(makeCancelMessage(context, 7, pipe)), 0);
  deliver(*urbAnswer(t1, USBD_STATUS_CANCELED));
  ASSERT_TRUE(send(512));
  const WUNP_in::Ptr t2 = hub.last();
  deliver(*urbAnswer(t2, 0, first));
  // The first of the two completions is the abort from the dequeue; the data of t2 is therefore at
  // index 1.
  ASSERT_EQ(completed().size(), 2u);
  EXPECT_EQ(data(1), first);

  // The next transfer is sent before the cancelled one's bytes come back:
  // its answer carries them, and its own bytes wait behind.
  t1 = send(512);
  ASSERT_EQ(client->dequeue(makeCancelMessage(context, 7, pipe)), 0);
  const WUNP_in::Ptr t3 = send(512);
  ASSERT_TRUE(t3);
  deliver(*urbAnswer(t1, USBD_STATUS_CANCELED, second));  // aborted with what it had read
  // Still the three from before: two aborts and the data of t2. The bytes just received are only
  // put aside, although t3 is waiting.
  EXPECT_EQ(completed().size(), 3u);
  // While t3 is out, a later transfer is not served ahead of it.
  const WUNP_in::Ptr t4 = send(512);
  // Completing t4 from the kept bytes now would put it ahead of t3, which was queued earlier, so
  // it has to be sent.
  ASSERT_TRUE(t4);
  deliver(*urbAnswer(t3, 0, third));
  ASSERT_EQ(completed().size(), 4u);
  // The answer to t3 brings 8, 9, but t3 completes with the older 5, 6, 7. Its own bytes take
  // their place in the queue, so the host sees the stream in device order.
  EXPECT_EQ(data(3), second);
  // A failed answer reports its failure; the kept bytes wait on.
  deliver(*urbAnswer(t4, USBD_STATUS_STALL_PID));
  ASSERT_EQ(completed().size(), 5u);
  EXPECT_NE(CompletionView(completed()[4]).status, 0);
  EXPECT_EQ(CompletionView(completed()[4]).actualLength, 0u);
  const size_t sent = hub.sentCount();  // with the stall's endpoint reset
  // No transfer is out any more, so the waiting 8, 9 can complete this one directly and no request
  // is made.
  EXPECT_FALSE(send(512));
  ASSERT_EQ(completed().size(), 6u);
  EXPECT_EQ(data(5), third);
  EXPECT_EQ(hub.sentCount(), sent);
}

TEST_F(ClientTest, ResetEndpoint) {
  Log().Clear();
  // An isochronous pipe, a bulk pipe whose handle is not known yet and the control pipe are each
  // refused with a positive 22, whereas enqueue refuses with -22. None of them causes a request.
  EXPECT_EQ(client->resetEndpoint(pipeWord(kTransferIsoch, 4, false)), 22);
  EXPECT_EQ(client->resetEndpoint(pipeWord(kTransferBulk, 1, true)), 22);
  // The pipe word in the text is made of the bulk type in the top two bits, 0xC0000000, endpoint 1
  // shifted to 0x8000 and the IN bit 0x80.
  EXPECT_FALSE(Log().Find("resetEndpoint: handle of pipe 0xc0008080 was not found").empty());
  EXPECT_EQ(client->resetEndpoint(pipeWord(kTransferControl, 0, false)), 22);
  EXPECT_EQ(hub.sentCount(), 0u);

  configure();
  // Switches on the URB trace, which the log line checked below depends on. The handle in it,
  // 0x1002, is kHandleBase plus endpoint address 0x02.
  setTraceUrbOverride(1);
  ASSERT_EQ(client->resetEndpoint(pipeWord(kTransferBulk, 2, false)), 0);
  const WUNP_in::Ptr request = hub.last();
  const UrbView urb = urbOf(*request);
  EXPECT_EQ(request->data.size(), 40u);
  EXPECT_EQ(urb.Length(), 40);
  EXPECT_EQ(urb.Function(), URB_FUNCTION_SYNC_RESET_PIPE);
  EXPECT_EQ(urb.PipeHandle(), kHandleBase + 0x02);
  EXPECT_FALSE(Log().Find("[C] UrbPipeRequest64(SYNC_RESET_PIPE): PipeHandle 0x1002").empty());
  // The reset is tracked like any other request until its answer arrives, but it has no controller
  // transfer behind it and so no recorder to complete.
  EXPECT_EQ(client->pendingCount(), 1u);
  deliver(*urbAnswer(request, 0));
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(ClientTest, AStalledBulkEndpointIsResetByTheClient) {
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 64), recorder()), 0);
  deliver(*urbAnswer(hub.last(), USBD_STATUS_STALL_PID));
  ASSERT_EQ(completed().size(), 1u);
  // The transfer fails with the translated status first; the cast is needed because the map takes
  // a signed value.
  EXPECT_EQ(CompletionView(completed()[0]).status, usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_STALL_PID)));
  // Nobody called resetEndpoint here: the client sent this itself on seeing the stall, and for the
  // same pipe the transfer used.
  const UrbView reset = urbOf(*hub.last());
  EXPECT_EQ(reset.Function(), URB_FUNCTION_SYNC_RESET_PIPE);
  EXPECT_EQ(reset.PipeHandle(), kHandleBase + 0x81);
}

TEST_F(ClientTest, InternalControlsTravelWithTheirFunctionAndCompleteOnlyAtShutdown) {
  // The third argument, 1, selects the port reset code. Such a request has no URB, only a control
  // code.
  ASSERT_EQ(client->enqueue_ioctl(0x77, 7, 1, buffer::create(), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  EXPECT_EQ(request->ioControlCode(), IOCTL_INTERNAL_USB_RESET_PORT);
  EXPECT_EQ(request->flags(), kFlag64Bit);
  deliver(*answerOf(request));
  EXPECT_TRUE(completed().empty());  // the answer is matched and dropped
  EXPECT_EQ(client->pendingCount(), 0u);

  // The same call again, this time left unanswered, so the request is still pending at shutdown.
  // Its recorder is then called with the abort status and the context it was queued with, 0x78.
  ASSERT_EQ(client->enqueue_ioctl(0x78, 7, 1, buffer::create(), recorder()), 0);
  client->shutdown();
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(CompletionView(completed()[0]).context, 0x78u);
  EXPECT_EQ(CompletionView(completed()[0]).status, kIOReturnAborted);
}

TEST_F(ClientTest, ShutdownAbortsWhatIsPending) {
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 64), recorder()), 0);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 64), recorder()), 0);
  Log().Clear();
  // Both transfers get their completion during this call, so the recorders must still be usable
  // then. The request table and the URB table are both empty afterwards.
  client->shutdown();
  ASSERT_EQ(completed().size(), 2u);
  for (const buffer& message : completed()) EXPECT_EQ(CompletionView(message).status, kIOReturnAborted);
  EXPECT_EQ(client->pendingCount(), 0u);
  EXPECT_EQ(client->urbCount(), 0u);
  EXPECT_FALSE(Log().Find("shutdown. irps sent").empty());
}

// ---------------------------------------------------------- device name

TEST_F(ClientTest, DeviceNameHandler) {
  const std::string text = "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=Dongle";
  Log().Clear();
  EXPECT_EQ(client->onDeviceNameReceived(buffer::fromBytes(text.data(), text.size())), 0);
  // The hub has no peer name yet, so even a well-formed text is dropped: a device name is only
  // passed on together with the peer it came from. The handler still returns 0.
  EXPECT_FALSE(Log().Find("device_name_received(" + text + "): getpeername() failed, connection closed?").empty());
  EXPECT_TRUE(hub.names().empty());

  hub.peerName = "peer-host";
  // The peer name is set now, so only the syntax is at fault. Bad text is logged and again
  // answered with 0, and it adds no entry, as the single name counted below shows.
  EXPECT_EQ(client->onDeviceNameReceived(buffer::fromBytes("junk", 4)), 0);
  EXPECT_TRUE(Log().Contains("Bad syntax: junk"));
  // Goes through the bundle instead of calling the client directly, to show that the callback is
  // tied to the same handler.
  crypt.onDeviceNameReceived()(buffer::fromBytes(text.data(), text.size()));
  ASSERT_EQ(hub.names().size(), 1u);
  EXPECT_EQ(hub.names()[0].GetName(), "Dongle");
  EXPECT_EQ(hub.names()[0].GetPeer(), "peer-host");
}

}  // namespace
}  // namespace nuvo::testing
