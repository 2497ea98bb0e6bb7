// The client translator's answers: completion messages for every transfer
// type, descriptor recording and patching, data pushed for auto-in
// endpoints, early OUT completion and the isochronous OUT deadline.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ClientTestHub.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }

class ClientAnswerTest : public ClientFixture {
 protected:
  // Options with "optimize-usb-traffic" 1.
  void optimize() {
    Client::Options options = defaultOptions();
    options.optimizeUsbTraffic = 1;
    make(options);
  }
  // Data pushed by the server for the auto-in request `request`.
  WUNP_in::Ptr pushed(const WUNP_in::Ptr& request, std::span<const uint8_t> bytes) {
    WUNP_in::Ptr packet = urbAnswer(request, 0, bytes);
    packet->autoIn = true;
    return packet;
  }
  std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
  }
};

// ------------------------------------------------------- control answers

TEST_F(ClientAnswerTest, ControlInCompletesWithTheBytesTheDeviceMoved) {
  configure();
  const uint8_t getString[8] = {0x80, 6, 2, 3, 0x09, 0x04, 0xFF, 0};
  WUNP_in::Ptr request = control(getString);
  const std::vector<uint8_t> text = {10, 3, 'D', 0, 'o', 0, 'n', 0, 'g', 0};
  deliver(*urbAnswer(request, 0, text));
  ASSERT_EQ(completed().size(), 1u);
  CompletionView done(completed()[0]);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actualLength, 10u);
  EXPECT_EQ(done.totalSize, 42u);
  EXPECT_EQ(bytesOf(done.data), text);

  // A server that sends its whole area but says 4 bytes moved: 4 bytes.
  request = control(getString);
  std::vector<uint8_t> area(255, 0);
  std::copy(text.begin(), text.end(), area.begin());
  deliver(*urbAnswer(request, 0, area, 4));
  done = CompletionView(completed()[1]);
  EXPECT_EQ(done.actualLength, 4u);
  EXPECT_EQ(bytesOf(done.data), std::vector<uint8_t>(text.begin(), text.begin() + 4));
}

TEST_F(ClientAnswerTest, ControlOutAndFailuresComplete) {
  configure();
  const uint8_t vendorOut[8] = {0x40, 2, 0, 0, 0, 0, 5, 0};
  WUNP_in::Ptr request = control(vendorOut, std::vector<uint8_t>{1, 2, 3, 4, 5});
  deliver(*urbAnswer(request, 0));
  CompletionView done(completed()[0]);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actualLength, 5u);
  EXPECT_EQ(done.totalSize, 32u);

  const uint8_t vendorIn[8] = {0xC0, 1, 0, 0, 0, 0, 4, 0};
  deliver(*urbAnswer(control(vendorIn), USBD_STATUS_STALL_PID));
  done = CompletionView(completed()[1]);
  EXPECT_EQ(done.status, usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_STALL_PID)));
  EXPECT_EQ(done.actualLength, 0u);

  // An answer too short to hold a URB.
  WUNP_in::Ptr shortAnswer = answerOf(control(vendorIn));
  shortAnswer->data.resize(20);
  Log().Clear();
  deliver(*shortAnswer);
  EXPECT_TRUE(Log().Contains("Control packet error: Too short response (20 < 24)"));
  done = CompletionView(completed()[2]);
  EXPECT_EQ(done.status, usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_INVALID_PARAMETER)));
}

TEST_F(ClientAnswerTest, AStalledGetMaxLunCompletesAsOneUnit) {
  configure();
  const uint8_t getMaxLun[8] = {0xA1, 0xFE, 0, 0, 0, 0, 1, 0};
  WUNP_in::Ptr request = control(getMaxLun);
  EXPECT_EQ(urbOf(*request).Function(), URB_FUNCTION_CLASS_INTERFACE);
  setTraceUrbOverride(1);
  Log().Clear();
  const size_t before = hub.sentCount();
  deliver(*urbAnswer(request, USBD_STATUS_STALL_PID));
  EXPECT_TRUE(Log().Contains("[C] SCSI GetMaxLUN error was cleared, irp " + std::to_string(request->Irp)));
  const CompletionView done(completed()[0]);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actualLength, 1u);
  EXPECT_EQ(bytesOf(done.data), std::vector<uint8_t>{0});
  EXPECT_EQ(hub.sentCount(), before);  // no endpoint reset for a cleared stall
}

TEST_F(ClientAnswerTest, PendingStatusAndMismatchedAnswersAreLogged) {
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 16), recorder()), 0);
  WUNP_in::Ptr answer = urbAnswer(hub.last(), 0);
  answer->is64 = false;
  Log().Clear();
  deliver(*answer);
  EXPECT_FALSE(Log().Find("Server response is 32-bit, but client request was 64-bit").empty());

  // An answer nobody waits for.
  Log().Clear();
  WUNP_in::Ptr stray = WUNP_in::make();
  stray->Irp = 999;
  deliver(*stray);
  EXPECT_TRUE(Log().Contains("Unexpected irp 999, waiting for "));
  stray->Status = STATUS_PENDING;
  Log().Clear();
  deliver(*stray);
  EXPECT_TRUE(Log().Find("Unexpected irp").empty());

  // The server's isochronous timer announcement.
  WUNP_in::Ptr timer = WUNP_in::make();
  timer->MajorFunction = IRP_MJ_PNP_CALLBACK;
  timer->Information = 15;
  timer->data.assign(nullptr, 48);
  le::store32(timer->data.data(), 18);
  Log().Clear();
  deliver(*timer);
  EXPECT_TRUE(Log().Contains("IsochOutTimer => 15"));
  EXPECT_TRUE(Log().Find("Unexpected").empty());
}

// Mended: an interim answer (STATUS_PENDING, or a URB with a pending USBD
// status) completed the transfer as a success without data, and the final
// answer was then dropped as unexpected. It completes nothing; the final
// answer completes the transfer.
TEST_F(ClientAnswerTest, AnInterimAnswerCompletesNothing) {
  configure();
  const std::vector<uint8_t> data = pattern(40, 3);
  const uint8_t vendorIn[8] = {0xC0, 1, 0, 0, 0, 0, 40, 0};
  struct Row {
    const char* name;
    bool packetStatus;  // STATUS_PENDING on the packet; otherwise a pending USBD status in the URB
    uint32_t pipe;      // 0: a control IN
    bool in;
  };
  const Row rows[] = {
      {"bulk IN, packet pending", true, pipeWord(kTransferBulk, 1, true), true},
      {"bulk IN, URB pending", false, pipeWord(kTransferBulk, 1, true), true},
      {"bulk OUT, packet pending", true, pipeWord(kTransferBulk, 2, false), false},
      {"bulk OUT, URB pending", false, pipeWord(kTransferBulk, 2, false), false},
      {"control IN, URB pending", false, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = completed().size();
    WUNP_in::Ptr request;
    if (row.pipe == 0) {
      request = control(vendorIn);
    } else {
      ASSERT_EQ(client->enqueue(row.in ? makeDataMessage(++context, 7, row.pipe, 40)
                                       : makeDataMessage(++context, 7, row.pipe, 40, data),
                                recorder()),
                0);
      request = hub.last();
    }
    ASSERT_TRUE(request);
    WUNP_in::Ptr interim = urbAnswer(request, row.packetStatus ? 0 : USBD_STATUS_PENDING);
    if (row.packetStatus) interim->Status = STATUS_PENDING;
    Log().Clear();
    deliver(*interim);
    EXPECT_EQ(completed().size(), before);
    EXPECT_EQ(client->pendingCount(), 1u);
    EXPECT_EQ(client->urbCount(), 1u);

    deliver(*(row.in ? urbAnswer(request, 0, data) : urbAnswer(request, 0, {}, 40)));
    ASSERT_EQ(completed().size(), before + 1);
    const CompletionView done(completed()[before]);
    EXPECT_EQ(done.context, context);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.actualLength, 40u);
    EXPECT_EQ(bytesOf(done.data), row.in ? data : std::vector<uint8_t>());
    EXPECT_EQ(client->pendingCount(), 0u);
    EXPECT_TRUE(Log().Find("Unexpected irp").empty());
  }

  // A cancelled transfer stays cancelled: its interim answer leaves it
  // ignored, and the final answer is the one dropped.
  const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 40), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  ASSERT_EQ(client->dequeue(makeCancelMessage(context, 7, pipe)), 0);
  const size_t cancelled = completed().size();
  deliver(*urbAnswer(request, USBD_STATUS_PENDING));
  EXPECT_EQ(client->ignoreCount(), 1u);
  Log().Clear();
  deliver(*urbAnswer(request, USBD_STATUS_CANCELED));
  EXPECT_TRUE(Log().Contains("[C] Response ignored, Cancel(0), irp " + std::to_string(request->Irp)));
  EXPECT_EQ(client->ignoreCount(), 0u);
  EXPECT_EQ(completed().size(), cancelled);
}

// Mended: an OUT transfer that failed (the device unplugged under it)
// completed with all its bytes as sent. It reports what the device took, as
// the answer's URB says, and never more than it was given; a success still
// reports the whole transfer.
TEST_F(ClientAnswerTest, AFailedOutReportsTheBytesTheDeviceTook) {
  configure();
  const std::vector<uint8_t> out = pattern(300, 5);
  const uint32_t gone = static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNoDevice));
  struct Row {
    const char* name;
    bool control;
    uint32_t usbdStatus;
    std::optional<uint32_t> taken;  // the URB's TransferBufferLength; none: an answer too short for a URB
    uint32_t reported;
  };
  const Row rows[] = {
      {"bulk, all sent", false, 0, 300, 300},
      {"bulk, device gone before anything went", false, gone, 0, 0},
      {"bulk, stalled after 128 bytes", false, USBD_STATUS_STALL_PID, 128, 128},
      {"bulk, a failure that claims more than was given", false, USBD_STATUS_XACT_ERROR, 0xFFFFFFF0, 300},
      {"bulk, an answer without a URB", false, 0, std::nullopt, 0},
      {"control, device gone", true, gone, 0, 0},
      {"control, all sent", true, 0, 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = completed().size();
    WUNP_in::Ptr request;
    if (row.control) {
      const uint8_t vendorOut[8] = {0x40, 2, 0, 0, 0, 0, 5, 0};
      request = control(vendorOut, std::span<const uint8_t>(out.data(), 5));
    } else {
      ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 2, false), 300, out),
                                recorder()),
                0);
      request = hub.last();
    }
    ASSERT_TRUE(request);
    WUNP_in::Ptr answer = urbAnswer(request, row.usbdStatus, {}, row.taken.value_or(0));
    if (!row.taken) answer->data.resize(20);
    deliver(*answer);
    ASSERT_EQ(completed().size(), before + 1);
    const CompletionView done(completed()[before]);
    EXPECT_EQ(done.actualLength, row.reported);
    EXPECT_EQ(done.status == 0, row.usbdStatus == 0 && row.taken.has_value());
    EXPECT_EQ(done.totalSize, 32u);  // no data
  }
}

// ------------------------------------------------- descriptor patching

TEST_F(ClientAnswerTest, SuperSpeedDescriptorsArePatchedForTheHighSpeedController) {
  Client::Options options = defaultOptions();
  options.userSpaceController = false;  // the kernel extension's EHCI controller
  make(options);
  const std::vector<uint8_t> device = {18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x09, 0x12, 0x03, 0x00, 0x00, 0x01, 1, 2, 3, 1};
  const uint8_t getDevice[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  deliver(*urbAnswer(control(getDevice), 0, device));
  CompletionView done(completed()[0]);
  ASSERT_EQ(done.data.size(), 18u);
  EXPECT_EQ(le::load16(done.data.data() + 2), 0x0210);
  EXPECT_EQ(done.data[7], 64);
  EXPECT_EQ(client->hcdPatchMode(), 3u);
  EXPECT_EQ(client->deviceState().vendorId, 0x1209);
  EXPECT_EQ(client->deviceState().productId, 0x0003);

  std::vector<uint8_t> configuration = kClientTestConfiguration;
  configuration[18 + 4] = 0x00;  // bulk IN 0x81: 1024
  configuration[18 + 5] = 0x04;
  configuration[25 + 4] = 0x00;  // bulk OUT 0x02: 1024
  configuration[25 + 5] = 0x04;
  const uint8_t getConfig[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
  Log().Clear();
  deliver(*urbAnswer(control(getConfig), 0, configuration));
  done = CompletionView(completed()[1]);
  ASSERT_EQ(done.data.size(), configuration.size());
  EXPECT_EQ(le::load16(done.data.data() + 18 + 4), 512);
  EXPECT_EQ(le::load16(done.data.data() + 25 + 4), 512);
  EXPECT_EQ(le::load16(done.data.data() + 32 + 4), 8);  // interrupt endpoints are left alone
  EXPECT_EQ(Log().Find("[C] bulk endpoint descriptor patched for high-speed HCD compliance").size(), 2u);
  // The recorded descriptor is the patched one, and a copy of the answer's bytes.
  const Client::DeviceState state = client->deviceState();
  const buffer& recorded = state.configurations.at(1).descriptor;
  EXPECT_EQ(le::load16(recorded.data() + 18 + 4), 512);
  EXPECT_EQ(state.configurations.at(1).interfaces.at(0).at(0), 5);
  EXPECT_EQ(state.configurations.at(1).interfaces.at(1).at(1), 1);
}

TEST_F(ClientAnswerTest, DescriptorsStayAsTheyAreWhereNoPatchIsNeeded) {
  const std::vector<uint8_t> device = {18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x09, 0x12, 0x03, 0x00, 0x00, 0x01, 1, 2, 3, 1};
  const uint8_t getDevice[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  // The user-space controller takes SuperSpeed devices as they are.
  deliver(*urbAnswer(control(getDevice), 0, device));
  EXPECT_EQ(bytesOf(CompletionView(completed()[0]).data), device);
  EXPECT_EQ(client->hcdPatchMode(), 0u);

  Client::Options options = defaultOptions();
  options.userSpaceController = false;
  make(options);
  std::vector<uint8_t> high = device;
  high[3] = 0x02;
  high[7] = 64;
  deliver(*urbAnswer(control(getDevice), 0, high));
  EXPECT_EQ(bytesOf(CompletionView(completed()[1]).data), high);
  EXPECT_EQ(client->hcdPatchMode(), 0u);

  Log().Clear();
  std::vector<uint8_t> broken = device;
  broken[0] = 12;
  deliver(*urbAnswer(control(getDevice), 0, broken));
  EXPECT_FALSE(Log().Find("[C] patch_usb_descr: not a usb_device_descriptor: bLength 0xc, bDescriptorType 0x1").empty());
}

// --------------------------------------------- bulk and interrupt answers

TEST_F(ClientAnswerTest, BulkInCompletesWithTransferBufferLengthBytes) {
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 512), recorder()), 0);
  const std::vector<uint8_t> data = pattern(300, 7);
  deliver(*urbAnswer(hub.last(), 0, data));
  CompletionView done(completed()[0]);
  EXPECT_EQ(done.actualLength, 300u);
  EXPECT_EQ(bytesOf(done.data), data);

  // A peer that claims more than it sent, or more than was asked, is cut to what is real.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 512), recorder()), 0);
  deliver(*urbAnswer(hub.last(), 0, data, 0xFFFFFFF0));
  done = CompletionView(completed()[1]);
  EXPECT_EQ(done.actualLength, 300u);
  EXPECT_EQ(done.totalSize, 332u);

  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 1, true), 100), recorder()), 0);
  deliver(*urbAnswer(hub.last(), 0, data));
  EXPECT_EQ(CompletionView(completed()[2]).actualLength, 100u);

  // OUT: the data sent.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 2, false), 300, data), recorder()),
            0);
  deliver(*urbAnswer(hub.last(), 0, {}, 300));
  done = CompletionView(completed()[3]);
  EXPECT_EQ(done.actualLength, 300u);
  EXPECT_EQ(done.totalSize, 32u);
}

// -------------------------------------------------- isochronous answers

TEST_F(ClientAnswerTest, IsochronousInCompletesWithPacketRecordsAndData) {
  configure();
  const std::vector<IsochPacket> packets = {{0, 192, 0}, {192, 192, 0}};
  const buffer message = makeIsochMessage(++context, 7, pipeWord(kTransferIsoch, 5, true), 0, packets, 384);
  ASSERT_EQ(client->enqueue(message, recorder()), 0);
  const std::vector<uint8_t> data = pattern(350, 1);
  WUNP_in::Ptr answer = urbAnswer(hub.last(), 0, data, 350);
  const UrbView urb = urbOf(*answer);
  urb.setStartFrame(1200);
  urb.setErrorCount(1);
  urb.setIsoPacketLength(0, 192);
  urb.setIsoPacketLength(1, 158);
  urb.setIsoPacketStatus(1, USBD_STATUS_DATA_UNDERRUN);
  deliver(*answer);
  const CompletionView done(completed()[0], true);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actualLength, 350u);
  EXPECT_EQ(done.startFrame, 1200u);
  EXPECT_EQ(done.packetCount, 2u);
  EXPECT_EQ(done.errorCount, 1u);
  ASSERT_EQ(done.packets.size(), 2u);
  EXPECT_EQ(done.packets[0].length, 192u);
  EXPECT_EQ(done.packets[1].length, 158u);
  EXPECT_EQ(done.packets[1].status, USBD_STATUS_DATA_UNDERRUN);
  EXPECT_EQ(done.totalSize, 48u + 12 * 2 + 350);
  EXPECT_EQ(bytesOf(done.data), data);
}

TEST_F(ClientAnswerTest, FailedIsochronousPacketsGetIoReturnStatuses) {
  configure();
  const std::vector<IsochPacket> packets = {{0, 192, 0x1111}, {192, 192, 0x2222}};
  ASSERT_EQ(client->enqueue(makeIsochMessage(++context, 7, pipeWord(kTransferIsoch, 5, true), 0, packets, 384),
                            recorder()),
            0);
  WUNP_in::Ptr answer = urbAnswer(hub.last(), USBD_STATUS_ISOCH_REQUEST_FAILED, {}, 0);
  urbOf(*answer).setIsoPacketStatus(0, USBD_STATUS_BAD_START_FRAME);
  urbOf(*answer).setIsoPacketStatus(1, USBD_STATUS_STALL_PID);
  deliver(*answer);
  const CompletionView done(completed()[0], true);
  EXPECT_EQ(done.status, usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_ISOCH_REQUEST_FAILED)));
  EXPECT_EQ(done.packets[0].status, 0x1111u);  // the request's own status
  EXPECT_EQ(done.packets[1].status, static_cast<uint32_t>(usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_STALL_PID))));
}

// An answer with more data than its TransferBufferLength completes the
// transfer with the overrun status instead of leaving it hanging.
TEST_F(ClientAnswerTest, AnIsochronousAnswerLargerThanItsLengthCompletesWithOverrun) {
  configure();
  const std::vector<IsochPacket> packets = {{0, 192, 0}};
  ASSERT_EQ(client->enqueue(makeIsochMessage(++context, 7, pipeWord(kTransferIsoch, 5, true), 0, packets, 192),
                            recorder()),
            0);
  Log().Clear();
  deliver(*urbAnswer(hub.last(), 0, pattern(192, 0), 100));
  EXPECT_FALSE(Log().Find("makeISOResponse: actual_length 192 > TransferBufferLength 100").empty());
  ASSERT_EQ(completed().size(), 1u);
  const CompletionView done(completed()[0], true);
  EXPECT_EQ(done.status, kIOReturnOverrun);
  EXPECT_EQ(done.actualLength, 0u);
  EXPECT_TRUE(done.data.empty());
  EXPECT_EQ(client->pendingCount(), 0u);
}

// An isochronous OUT transfer the server has not answered in 0.1 s is
// completed as a success at the next received packet; the late answer is
// dropped.
TEST_F(ClientAnswerTest, LateIsochronousOutTransfersCompleteLocally) {
  configure();
  const std::vector<IsochPacket> packets = {{0, 192, 0}, {192, 192, 0}};
  const std::vector<uint8_t> out = pattern(384, 3);
  // Two answered transfers set the last start frame (1000) and the delta (8).
  for (uint32_t frame : {992u, 1000u}) {
    ASSERT_EQ(client->enqueue(makeIsochMessage(++context, 7, pipeWord(kTransferIsoch, 4, false), 0, packets, 384, out),
                              recorder()),
              0);
    WUNP_in::Ptr answer = urbAnswer(hub.last(), 0, {}, 384);
    urbOf(*answer).setStartFrame(frame);
    deliver(*answer);
  }
  ASSERT_EQ(completed().size(), 2u);

  ASSERT_EQ(client->enqueue(makeIsochMessage(++context, 7, pipeWord(kTransferIsoch, 4, false), 0, packets, 384, out),
                            recorder()),
            0);
  const WUNP_in::Ptr late = hub.last();
  clockNow += 0.05;
  client->onReadTimeout();
  EXPECT_EQ(completed().size(), 2u);  // not yet due

  clockNow += 0.06;
  WUNP_in::Ptr unrelated = WUNP_in::make();
  unrelated->Status = STATUS_PENDING;
  Log().Clear();
  deliver(*unrelated);
  ASSERT_EQ(completed().size(), 3u);
  const CompletionView done(completed()[2], true);
  EXPECT_EQ(done.context, context);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.startFrame, 1008u);
  EXPECT_EQ(done.actualLength, 384u);
  EXPECT_TRUE(done.data.empty());
  EXPECT_FALSE(Log().Find("isoch out expired, last start frame 1000, frame delta 8, irp " + std::to_string(late->Irp))
                   .empty());
  // The request kept its own bytes.
  EXPECT_EQ(urbOf(*late).StartFrame(), 0u);

  Log().Clear();
  deliver(*urbAnswer(late, 0, {}, 384));
  EXPECT_TRUE(Log().Contains("[C] Response ignored, Cancel(0), irp " + std::to_string(late->Irp)));
  EXPECT_EQ(completed().size(), 3u);
  EXPECT_EQ(client->ignoreCount(), 0u);
}

// ---------------------------------------------------------- optimisation

TEST_F(ClientAnswerTest, OptimizedOutTransfersCompleteAtOnceWithoutARecord) {
  optimize();
  configure();
  const std::vector<uint8_t> out = pattern(100, 9);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferBulk, 2, false), 100, out), recorder()), 0);
  ASSERT_EQ(completed().size(), 1u);
  const CompletionView done(completed()[0]);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actualLength, 100u);
  EXPECT_EQ(bytesOf(done.data), out);
  const WUNP_in::Ptr request = hub.last();
  EXPECT_TRUE(request->earlyCompletion);
  EXPECT_EQ(request->flags() & kFlagEarlyCompletion, kFlagEarlyCompletion);
  EXPECT_EQ(client->pendingCount(), 0u);
  EXPECT_EQ(client->urbCount(), 0u);
}

// With "optimize-usb-traffic" on, an OUT transfer is checked before it is
// completed: a refused one gets no completion and nothing is sent.
TEST_F(ClientAnswerTest, OptimizedOutTransfersAreCheckedBeforeTheyComplete) {
  optimize();
  configure();
  const size_t before = hub.sentCount();
  buffer bad = makeDataMessage(++context, 7, pipeWord(kTransferBulk, 2, false), 16, pattern(16, 0));
  le::store32(bad.data() + kMsgLength, 32);  // says more than it carries
  EXPECT_EQ(client->enqueue(bad, recorder()), -22);
  buffer noDevice = makeDataMessage(++context, 0, pipeWord(kTransferInterrupt, 2, false), 16, pattern(16, 0));
  EXPECT_EQ(client->enqueue(noDevice, recorder()), -22);
  EXPECT_TRUE(completed().empty());
  EXPECT_EQ(hub.sentCount(), before);
}

TEST_F(ClientAnswerTest, AutoInServesTransfersFromPushedData) {
  optimize();
  configure();
  setTraceUrbOverride(1);
  const uint32_t pipe = pipeWord(kTransferInterrupt, 3, true);
  Log().Clear();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  EXPECT_TRUE(request->autoIn);
  EXPECT_EQ(urbOf(*request).PipeHandle(), kHandleBase + 0x83);
  EXPECT_EQ(client->pendingCount(), 0u);  // sent without a record
  EXPECT_TRUE(Log().Contains("[C] auto-in: enqueue urb 8 bytes"));
  auto stream = StreamRegistry::find(7, 0, 0x83);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Irp, request->Irp);

  // The next transfer waits on the stream; nothing more is sent.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  EXPECT_EQ(hub.last(), request);

  // 12 bytes arrive: the first transfer gets 8, the second 4.
  const std::vector<uint8_t> first = pattern(12, 0x40);
  deliver(*pushed(request, first));
  ASSERT_EQ(completed().size(), 2u);
  EXPECT_EQ(bytesOf(CompletionView(completed()[0]).data), std::vector<uint8_t>(first.begin(), first.begin() + 8));
  EXPECT_EQ(bytesOf(CompletionView(completed()[1]).data), std::vector<uint8_t>(first.begin() + 8, first.end()));

  // Bytes that arrive first wait for the next transfer, which is served at once.
  const std::vector<uint8_t> second = pattern(6, 0x80);
  deliver(*pushed(request, second));
  EXPECT_EQ(completed().size(), 2u);
  Log().Clear();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(completed().size(), 3u);
  EXPECT_EQ(CompletionView(completed()[2]).context, context);
  EXPECT_EQ(bytesOf(CompletionView(completed()[2]).data), second);
  EXPECT_FALSE(Log().Find("[C] auto-in: completing urb immediately").empty());
}

// A queued auto-in transfer of length 0 is completed with no data when data
// arrives, instead of being dropped.
TEST_F(ClientAnswerTest, AZeroLengthAutoInTransferCompletesWithNoData) {
  optimize();
  configure();
  const uint32_t pipe = pipeWord(kTransferInterrupt, 3, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  const uint64_t first = context;
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 0), recorder()), 0);
  const uint64_t empty = context;
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  deliver(*pushed(request, pattern(16, 0)));
  ASSERT_EQ(completed().size(), 3u);
  EXPECT_EQ(CompletionView(completed()[0]).context, first);
  EXPECT_EQ(CompletionView(completed()[1]).context, empty);
  EXPECT_EQ(CompletionView(completed()[1]).status, 0);
  EXPECT_EQ(CompletionView(completed()[1]).actualLength, 0u);
  EXPECT_EQ(CompletionView(completed()[1]).totalSize, 32u);
  EXPECT_EQ(CompletionView(completed()[2]).actualLength, 8u);
}

TEST_F(ClientAnswerTest, PushedDataWithoutAStreamIsLogged) {
  optimize();
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferInterrupt, 3, true), 8), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  StreamRegistry::takeAll(client.get());
  Log().Clear();
  deliver(*pushed(request, pattern(4, 0)));
  EXPECT_TRUE(Log().Contains("[C] auto-in: failed to complete irp " + std::to_string(request->Irp) + " (no context)"));
  EXPECT_TRUE(completed().empty());
}

// A cancel takes only the cancelled transfer out of the endpoint's stream
// (the controller waits for a completion of every transfer it handed over);
// the stream reads on, so the server is not asked to stop, and the bytes it
// pushes afterwards wait for the endpoint's next transfers.
TEST_F(ClientAnswerTest, ACancelledAutoInTransferLeavesTheStreamToTheNextOnes) {
  optimize();
  configure();
  const uint32_t pipe = pipeWord(kTransferInterrupt, 3, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const uint64_t first = context;
  const WUNP_in::Ptr request = hub.last();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const uint64_t second = context;
  const size_t sent = hub.sentCount();

  ASSERT_EQ(client->dequeue(makeCancelMessage(second, 7, pipe)), 0);
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(CompletionView(completed()[0]).context, second);
  EXPECT_EQ(CompletionView(completed()[0]).status, kIOReturnAborted);
  ASSERT_EQ(client->dequeue(makeCancelMessage(first, 7, pipe)), 0);
  ASSERT_EQ(completed().size(), 2u);
  EXPECT_EQ(CompletionView(completed()[1]).context, first);
  EXPECT_EQ(CompletionView(completed()[1]).status, kIOReturnAborted);
  EXPECT_EQ(hub.sentCount(), sent);
  auto stream = std::dynamic_pointer_cast<MacStreamContext>(StreamRegistry::find(7, 0, 0x83));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->requestCount(), 0u);

  // A cancel of a transfer no longer waiting only logs.
  Log().Clear();
  ASSERT_EQ(client->dequeue(makeCancelMessage(first, 7, pipe)), 0);
  EXPECT_EQ(completed().size(), 2u);
  EXPECT_FALSE(Log().Find("was not found among sent packets").empty());

  const std::vector<uint8_t> bytes = pattern(12, 0x30);
  deliver(*pushed(request, bytes));
  EXPECT_EQ(completed().size(), 2u);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(completed().size(), 4u);
  EXPECT_EQ(bytesOf(CompletionView(completed()[2]).data), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ(bytesOf(CompletionView(completed()[3]).data), std::vector<uint8_t>(bytes.begin() + 8, bytes.end()));
  EXPECT_EQ(hub.sentCount(), sent);
}

// A failed answer to the auto-in request means the server's stream may read
// no more: the waiting transfers end with the failure, the bytes already
// pushed are still served, and the next transfer that finds none asks the
// server for a new stream.
TEST_F(ClientAnswerTest, AFailedAutoInAnswerEndsTheStreamUntilTheNextTransferAsksAgain) {
  optimize();
  configure();
  const uint32_t pipe = pipeWord(kTransferInterrupt, 3, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const size_t sent = hub.sentCount();

  WUNP_in::Ptr failed = urbAnswer(request, USBD_STATUS_DEVICE_GONE);
  failed->autoIn = true;
  deliver(*failed);
  ASSERT_EQ(completed().size(), 2u);
  for (const buffer& message : completed()) {
    EXPECT_EQ(CompletionView(message).status, usbdStatusToIoReturn(static_cast<int>(USBD_STATUS_DEVICE_GONE)));
    EXPECT_EQ(CompletionView(message).actualLength, 0u);
  }
  EXPECT_EQ(hub.sentCount(), sent);

  // The next transfer sends a new auto-in request and is served by its data.
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(hub.sentCount(), sent + 1);
  const WUNP_in::Ptr again = hub.last();
  EXPECT_TRUE(again->autoIn);
  EXPECT_NE(again->Irp, request->Irp);
  const std::vector<uint8_t> bytes = pattern(12, 0x50);
  deliver(*pushed(again, bytes));
  ASSERT_EQ(completed().size(), 3u);
  EXPECT_EQ(bytesOf(CompletionView(completed()[2]).data), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));

  // An ended stream still serves the bytes it holds before asking again.
  WUNP_in::Ptr failedAgain = urbAnswer(again, USBD_STATUS_DEVICE_GONE);
  failedAgain->autoIn = true;
  deliver(*failedAgain);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  ASSERT_EQ(completed().size(), 4u);
  EXPECT_EQ(bytesOf(CompletionView(completed()[3]).data), std::vector<uint8_t>(bytes.begin() + 8, bytes.end()));
  EXPECT_EQ(hub.sentCount(), sent + 1);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  EXPECT_EQ(hub.sentCount(), sent + 2);
  EXPECT_TRUE(hub.last()->autoIn);

  // A refused send leaves the stream ended: the next transfer asks again.
  hub.sendResult = 54;
  EXPECT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);  // queued behind the last
  WUNP_in::Ptr third = urbAnswer(hub.last(), USBD_STATUS_DEVICE_GONE);
  third->autoIn = true;
  deliver(*third);
  EXPECT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 54);
  hub.sendResult = 0;
  const size_t before = hub.sentCount();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  EXPECT_EQ(hub.sentCount(), before + 1);
}

TEST_F(ClientAnswerTest, ShutdownEndsTheStreamsOfTheClient) {
  optimize();
  configure();
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipeWord(kTransferInterrupt, 3, true), 8), recorder()), 0);
  client->shutdown();
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(CompletionView(completed()[0]).status, kIOReturnAborted);
  EXPECT_FALSE(StreamRegistry::find(7, 0, 0x83));
}

}  // namespace
}  // namespace nuvo::testing

namespace nuvo::testing {
namespace {

// The controller's transfers (the driver bridge's thread) and the data the
// server pushes (the hub's loop) meet on one stream. Whatever their
// interleaving, no transfer may be left waiting while bytes wait, and the
// bytes reach the transfers in order, each once.
TEST_F(ClientAnswerTest, AutoInTransfersAndPushedDataNeverMissEachOther) {
  optimize();
  configure();
  const uint32_t pipe = pipeWord(kTransferInterrupt, 3, true);
  ASSERT_EQ(client->enqueue(makeDataMessage(++context, 7, pipe, 8), recorder()), 0);
  const WUNP_in::Ptr request = hub.last();
  auto stream = std::dynamic_pointer_cast<MacStreamContext>(StreamRegistry::find(7, 0, 0x83));
  ASSERT_TRUE(stream);

  constexpr int kRounds = 4000;
  std::vector<uint8_t> sentBytes;
  std::vector<WUNP_in::Ptr> chunks;
  for (int i = 0; i < kRounds; ++i) {
    const std::vector<uint8_t> bytes = pattern(8, static_cast<uint8_t>(i * 8));
    sentBytes.insert(sentBytes.end(), bytes.begin(), bytes.end());
    chunks.push_back(pushed(request, bytes));
  }
  std::thread bridge([&] {
    for (int i = 0; i < kRounds; ++i) client->enqueue(makeDataMessage(0x900000 + i, 7, pipe, 8), recorder());
  });
  std::thread loop([&] {
    for (const WUNP_in::Ptr& chunk : chunks) crypt.onReceived()(chunk);
  });
  bridge.join();
  loop.join();

  // kRounds + 1 transfers, kRounds chunks of 8 bytes: one transfer waits, no byte does.
  EXPECT_EQ(stream->available(), 0u);
  EXPECT_EQ(stream->requestCount(), 1u);
  const std::vector<buffer> done = completed();
  ASSERT_EQ(done.size(), static_cast<size_t>(kRounds));
  std::vector<uint8_t> received;
  for (const buffer& message : done) {
    const CompletionView view(message);
    received.insert(received.end(), view.data.begin(), view.data.end());
  }
  EXPECT_EQ(received, sentBytes);
}

}  // namespace
}  // namespace nuvo::testing
