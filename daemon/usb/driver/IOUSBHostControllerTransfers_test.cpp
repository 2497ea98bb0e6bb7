// Transfers of the user-space host controller: the walk over an endpoint's
// messages, the hand-off to the delegate, completions and their statuses,
// deferred doorbells and pauses, cancels, resets and detaches.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/usb/driver/IOUSBHostController.h"
#include "tests/support/ControllerTestSupport.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"

namespace {

using namespace usbtest;
using nexalis::Testing::LogCapture;
using usbhost::Event;
using usbhost::Message;

// The delegate is told this id, while keys, endpoint commands and state machine lookups go by
// device number 1. The two differ on purpose in value, so a call that carried the wrong one would
// fail the deviceId checks.
constexpr uint64_t kDeviceId = 42;

// Each test begins with a controller brought up on interface 0, one high-speed device attached and
// started, and three endpoints on it: control 0, bulk in 0x81 and bulk out 0x02. The test plays
// both sides: os queues messages and rings doorbells as the system would, and delegate receives
// the transfers, which the test then completes through the controller.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(&delegate); }
  // os goes first because it was built on an interface that belongs to the controller's Impl. Some
  // tests call this by hand to begin again with Start or SetUp.
  void TearDown() override {
    os.reset();
    controller.reset();
  }

  // Kept apart from SetUp so that a test can bring the same scene up with another delegate, or
  // with none. The order matters: the system side must be up before the device is attached, and
  // the device created and started before its endpoints are.
  void Start(IOUSBHostController::Delegate* withDelegate) {
    log = &LogCapture::Get(nuvo::kLogChannel);
    controller = std::make_unique<IOUSBHostController>(withDelegate);
    // The recording delegate gets its controller even when withDelegate is null; in that case the
    // controller does not know of the delegate, which then records nothing.
    delegate.controller = controller.get();
    ASSERT_TRUE(controller->Startup(15));
    os = std::make_unique<ScriptedOs>(controller->GetImpl()->Interface(0));
    os->BringUp();
    // Counted before the attach, so that the wait below looks at events from here on and cannot
    // miss a port change that arrives at once.
    const size_t seen = os->Count();
    ASSERT_TRUE(controller->AttachDevice(kDeviceId, IOUSBHostController::kSpeedHigh));
    ASSERT_TRUE(os->WaitFor([](const Event& e) { return e.kind == Event::kPortChange && e.connected; }, seen, kBound));
    // Device number 1 is written into Key and into the endpoint and state machine calls of the
    // tests, so the scene depends on this result.
    ASSERT_EQ(os->CreateDevice(1), 1);
    ASSERT_EQ(os->Status(ScriptedOs::Make(usbhost::kDeviceStart, 1)), 1);
    // The third argument is the USB transfer type: 0 for control, 1 for isochronous, 2 for bulk.
    // Bit 7 of the address marks an IN endpoint, so 0x81 reads and 0x02 writes.
    control = os->CreateEndpoint(1, 0x00, 0, 64);
    bulkIn = os->CreateEndpoint(1, 0x81, 2);
    bulkOut = os->CreateEndpoint(1, 0x02, 2);
    ASSERT_TRUE(control && bulkIn && bulkOut);
  }

  // The key joins the endpoint address and the device number: for endpoint 0x81 of device 1 the
  // log prints it as 0x8100000001, the address above the low 32 bits and the device within them.
  // An endpoint created again at the same address therefore has the same key.
  static uint64_t Key(uint8_t endpoint) { return IOUSBHostController::TransferKey(1, endpoint); }
  bool Logged(const std::string& fragment) { return !log->Find(fragment).empty(); }

  LogCapture* log = nullptr;
  // Declared before controller, and so destroyed after it: the controller holds a plain pointer to
  // the delegate.
  RecordingDelegate delegate;
  std::unique_ptr<IOUSBHostController> controller;
  std::unique_ptr<ScriptedOs> os;
  std::unique_ptr<ScriptedOs::Endpoint> control, bulkIn, bulkOut;
};

TEST_F(TransferTest, AControlReadGoesOutAtItsDataStageAndEndsWithItsStatusStage) {
  std::array<uint8_t, 8> buffer{};
  // A standard read of the first 8 bytes of the device descriptor. The three stages are three
  // messages, and placed keeps their addresses on the ring, by which completions are looked up.
  auto placed = os->Queue(*control, {SetupStage(0x80, 6, 0x0100, 0, 8), Normal(buffer.data(), 8), StatusStage()});
  os->Ring(*control);
  auto call = delegate.WaitFor(DelegateCall::kEnqueue);
  ASSERT_TRUE(call);
  // The setup stage was answered at once; the data stage is with the delegate.
  auto setup = os->Completion(placed[0]);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, usbhost::kTransferSuccess);
  EXPECT_EQ(setup->length, 0u);
  EXPECT_EQ(call->key, Key(0));
  EXPECT_EQ(call->deviceId, kDeviceId);
  EXPECT_EQ(call->endpoint, 0);
  EXPECT_EQ(call->type, IOUSBHostController::Delegate::kTypeControl);
  EXPECT_EQ(call->direction, 0x80);
  ASSERT_TRUE(call->hasSetup);
  EXPECT_EQ(call->setup.bmRequestType, 0x80);
  EXPECT_EQ(call->setup.bRequest, 6);
  EXPECT_EQ(call->setup.wValue, 0x0100);
  EXPECT_EQ(call->setup.wLength, 8);
  EXPECT_EQ(call->buffer, buffer.data());
  EXPECT_EQ(call->length, 8u);
  // A check that something has not happened means little while work is still queued. Draining
  // first makes sure the status stage was held back and not merely late.
  os->Drain();
  EXPECT_FALSE(os->Completed(placed[2]));

  const uint8_t answer[8] = {18, 1, 0, 2, 0, 0, 0, 64};
  // One answer ends two messages: the data stage takes the bytes and the length, and the status
  // stage is then completed without another call to the delegate.
  EXPECT_TRUE(controller->CompleteTransfer(Key(0), answer, 8, 0));
  auto data = os->Completion(placed[1]);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, usbhost::kTransferSuccess);
  EXPECT_EQ(data->length, 8u);
  EXPECT_EQ(std::memcmp(buffer.data(), answer, 8), 0);
  auto status = os->Completion(placed[2]);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, usbhost::kTransferSuccess);
  EXPECT_EQ(controller->GetImpl()->TransferRecordCount(), 1u);  // the idle record of endpoint 0
}

TEST_F(TransferTest, AControlRequestWithoutDataGoesOutAtItsSetupStage) {
  // With a length of 0 there is no data stage to carry the request, so the setup stage itself is
  // handed out. Unlike in the read above, it is not answered until the delegate completes the
  // transfer.
  auto placed = os->Queue(*control, {SetupStage(0x00, 9, 1, 0, 0), StatusStage()});
  os->Ring(*control);
  auto call = delegate.WaitFor(DelegateCall::kEnqueue);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->hasSetup);
  EXPECT_EQ(call->setup.bRequest, 9);
  EXPECT_EQ(call->buffer, nullptr);
  EXPECT_EQ(call->length, 0u);
  EXPECT_EQ(call->direction, 0);
  EXPECT_TRUE(controller->CompleteTransfer(Key(0), nullptr, 0, 0));
  auto setup = os->Completion(placed[0]);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, usbhost::kTransferSuccess);
  ASSERT_TRUE(os->Completion(placed[1]));
}

// The status a completion reports, and its length, for each answer.
TEST_F(TransferTest, StatusesMapToCompletions) {
  // withData chooses between a buffer and a null pointer, and answered is the length given with
  // it. status and length are what the system should then see for a message of 512 bytes.
  struct Row {
    int ioreturn;
    bool withData;
    int answered;
    int status;
    uint32_t length;
  };
  // The length counts on success alone: 600 answered bytes are cut to the 512 asked for, and an
  // abort after 100 bytes reports 0. A success with a null pointer reports all 512, although
  // nothing is copied.
  const Row rows[] = {
      {nuvo::kIOReturnSuccess, true, 100, usbhost::kTransferSuccess, 100},
      {nuvo::kIOReturnSuccess, true, 600, usbhost::kTransferSuccess, 512},  // never more than asked
      {nuvo::kIOReturnSuccess, false, 0, usbhost::kTransferSuccess, 512},  // no data: the whole length
      {nuvo::kIOReturnNoDevice, true, 100, usbhost::kTransferOffline, 0},
      {nuvo::kIOReturnNotResponding, false, 0, usbhost::kTransferOffline, 0},
      {nuvo::kIOReturnOverrun, true, 100, usbhost::kTransferOverrun, 0},
      {static_cast<int>(0xE00002E9), true, 0, usbhost::kTransferTransactionError, 0},
      {static_cast<int>(0xE0004002), true, 0, usbhost::kTransferProtocolError, 0},
      {nuvo::kIOUSBPipeStalled, true, 0, usbhost::kTransferStall, 0},
      {nuvo::kIOUSBPipeStalledHost, true, 0, usbhost::kTransferStall, 0},
      {nuvo::kIOReturnAborted, true, 100, usbhost::kTransferError, 0},
      {nuvo::kIOReturnError, true, 100, usbhost::kTransferError, 0},
  };
  // Incremented before use, so the first row gets address 0x82 and leaves 0x81 to bulkIn. The
  // twelve rows end at 0x8D; an endpoint number has four bits, so there is room for two more rows
  // before 0x8F is passed.
  uint8_t next = 1;
  // Every row's endpoint (and so its ring) lives to the end: a ring freed by
  // one row and allocated again by the next would give the next row's
  // message the address of the previous row's, whose completion is on record.
  std::vector<std::unique_ptr<ScriptedOs::Endpoint>> endpoints;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.ioreturn << " data " << row.withData);
    // Each row on an endpoint of its own: a failure halts it.
    const uint8_t address = static_cast<uint8_t>(0x80 | ++next);
    endpoints.push_back(os->CreateEndpoint(1, address, 2));
    ScriptedOs::Endpoint* endpoint = endpoints.back().get();
    ASSERT_TRUE(endpoint);
    // Filled with 0xEE while answers are 0x5A, so each byte shows whether the completion wrote it.
    std::vector<uint8_t> buffer(512, 0xEE);
    auto placed = os->Queue(*endpoint, {Normal(buffer.data(), 512)});
    // The delegate and the event list keep what earlier rows left. Both counts are taken before
    // the doorbell, so the waits below are met by this row's transfer and not by an old one.
    const size_t calls = delegate.Calls(DelegateCall::kEnqueue).size();
    const size_t seen = os->Count();
    os->Ring(*endpoint);
    ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, calls + 1));
    std::vector<uint8_t> answer(static_cast<size_t>(row.answered), 0x5A);
    controller->CompleteTransfer(IOUSBHostController::TransferKey(1, address), row.withData ? answer.data() : nullptr,
                                 row.answered, row.ioreturn);
    auto done = os->Completion(placed[0], seen);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, row.status);
    EXPECT_EQ(done->length, row.length);
    // Data is copied only on success, and never past the buffer.
    const size_t copied = row.status == usbhost::kTransferSuccess && row.withData ? row.length : 0;
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], i < copied ? 0x5A : 0xEE) << i;
    // HaltsEndpoint decides from the completion status whether the endpoint stops, and the state
    // machine must agree with it for each row.
    EXPECT_EQ(controller->GetImpl()->EndpointMachine(1, address)->EndpointState(),
              usbhost::HaltsEndpoint(row.status) ? usbhost::kEndpointHalted : usbhost::kEndpointActive);
  }
}

TEST_F(TransferTest, ADoorbellForABusyEndpointWaitsAndIsReplayedInOrder) {
  std::vector<uint8_t> first(64), second(64);
  // The two transfers differ in length, 64 and 32, and in buffer, so the call that follows the
  // replay can be told from the first.
  auto placed = os->Queue(*bulkIn, {Normal(first.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  // The second transfer and its doorbell come while the first is out.
  placed.push_back(os->Queue(*bulkIn, {Normal(second.data(), 32)})[0]);
  // Rung twice for one new message: both doorbells are kept, not merged into one, which gives the
  // count of 2 below.
  os->Ring(*bulkIn);
  os->Ring(*bulkIn);
  os->Drain();
  EXPECT_EQ(controller->GetImpl()->DeferredDoorbellCount(Key(0x81)), 2u);
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 1u);

  // The replayed doorbell hands the next transfer out before the completion
  // would run the endpoint again: that run stops at once, and says so.
  EXPECT_FALSE(controller->CompleteTransfer(Key(0x81), nullptr, 0, 0));
  auto call = delegate.WaitFor(DelegateCall::kEnqueue, 2);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->buffer, second.data());
  EXPECT_EQ(call->length, 32u);
  // One doorbell handed the transfer out; the other found it out and waits on.
  EXPECT_EQ(controller->GetImpl()->DeferredDoorbellCount(Key(0x81)), 1u);
  // Now the leftover doorbell is replayed too. It finds no further message, so the deferred count
  // falls to 0 and the delegate gets no third call.
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, 0));
  ASSERT_TRUE(os->Completion(placed[1]));
  EXPECT_EQ(controller->GetImpl()->DeferredDoorbellCount(Key(0x81)), 0u);
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 2u);
}

TEST_F(TransferTest, APauseCancelsABulkTransferAndWaitsForAControlTransfer) {
  std::vector<uint8_t> buffer(64);
  auto bulk = os->Queue(*bulkIn, {Normal(buffer.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  // The reply and the stopped completion both come without an answer from the delegate. The
  // controller retires the bulk transfer itself and asks the delegate once to cancel it.
  EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointPause)), 1);
  auto stopped = os->Completion(bulk[0]);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, usbhost::kTransferEndpointStopped);
  auto dequeue = delegate.Calls(DelegateCall::kDequeue);
  ASSERT_EQ(dequeue.size(), 1u);
  EXPECT_EQ(dequeue[0].key, Key(0x81));
  EXPECT_EQ(dequeue[0].deviceId, kDeviceId);
  // A cancel names the endpoint by its number, 1, with the direction in a field of its own, while
  // the key is built from the whole address 0x81.
  EXPECT_EQ(dequeue[0].endpoint, 1);
  EXPECT_EQ(dequeue[0].type, IOUSBHostController::Delegate::kTypeBulk);
  EXPECT_EQ(dequeue[0].direction, 0x80);
  // The delegate's late answer finds nothing.
  EXPECT_FALSE(controller->CompleteTransfer(Key(0x81), nullptr, 0, 0));
  EXPECT_TRUE(Logged("CompleteTransfer_block_invoke: no transfer found 0x8100000001"));

  std::array<uint8_t, 18> descriptor{};
  auto request = os->Queue(*control, {SetupStage(0x80, 6, 0x0100, 0, 18), Normal(descriptor.data(), 18), StatusStage()});
  os->Ring(*control);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, 2));
  const Message pause = ScriptedOs::EndpointCommand(*control, usbhost::kEndpointPause);
  const size_t seen = os->Count();
  // Submitted without waiting: the reply cannot come until the control transfer is completed
  // further down in this same test, so waiting for it here would hold the test up.
  os->Controller()->SubmitCommand(pause);
  os->Drain();
  EXPECT_EQ(controller->GetImpl()->DeferredCommandCount(Key(0)), 1u);
  EXPECT_TRUE(Logged("ProcessEndpointPause: wait for pending transfers to complete"));
  // No reply to this very pause may have been sent yet. Comparing the message keeps replies to
  // other commands from being mistaken for it.
  for (const Event& e : os->Events(seen)) EXPECT_FALSE(e.kind == Event::kCommandReply && e.message == pause);
  // Still the one cancel from the bulk pause: a control transfer is left to finish and the
  // delegate is not asked to drop it.
  EXPECT_EQ(delegate.Calls(DelegateCall::kDequeue).size(), 1u);
  // The transfer completes: the pause is answered after it.
  const std::array<uint8_t, 18> answer{18, 1};
  EXPECT_TRUE(controller->CompleteTransfer(Key(0), answer.data(), 18, 0));
  auto reply = os->WaitFor([&](const Event& e) { return e.kind == Event::kCommandReply && e.message == pause; }, seen,
                           kBound);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 1);
  ASSERT_TRUE(os->Completion(request[1]));
  EXPECT_EQ(controller->GetImpl()->DeferredCommandCount(Key(0)), 0u);
  // The deferred pause took effect and was not just answered: the endpoint ends paused, not
  // active.
  EXPECT_EQ(controller->GetImpl()->EndpointMachine(1, 0)->EndpointState(), usbhost::kEndpointPaused);
}

// Mended: a message of a type outside the list used to stay on the
// endpoint, and the endpoint never moved again.
TEST_F(TransferTest, AMessageOfUnknownTypeIsAnsweredAsAnErrorAndTheEndpointGoesOn) {
  std::vector<uint8_t> buffer(16);
  // One doorbell covers both messages. The unknown one is answered without the delegate, and the
  // walk must then step past it to reach the normal one.
  auto placed = os->Queue(*bulkIn, {ScriptedOs::Make(0x3D, 16, usbhost::WordOf(buffer.data())),
                                    Normal(buffer.data(), 16)});
  os->Ring(*bulkIn);
  auto call = delegate.WaitFor(DelegateCall::kEnqueue);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->length, 16u);
  auto unknown = os->Completion(placed[0]);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, usbhost::kTransferError);
  EXPECT_EQ(unknown->length, 0u);
  // The message was made with 0x3D, and the log shows 0x803d: the control word as it lay on the
  // ring, with a further bit set in it.
  EXPECT_TRUE(Logged("ProcessEndpointTransfers: unknown transfer 0x0000803d"));
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, 0));
  ASSERT_TRUE(os->Completion(placed[1]));
}

TEST_F(TransferTest, ARefusedTransferIsAnsweredOfflineAndTheNextOneGoesOut) {
  int refusals = 1;
  // Compared before it is decremented: the first call sees 1 and is refused, the second sees 0 and
  // is taken, as is any later one.
  delegate.onEnqueue = [&](const DelegateCall&) { return refusals-- <= 0; };
  std::vector<uint8_t> buffer(64);
  auto refused = os->Queue(*bulkOut, {Normal(buffer.data(), 64)});
  os->Ring(*bulkOut);
  auto offline = os->Completion(refused[0]);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, usbhost::kTransferOffline);
  os->Drain();
  // A refused transfer leaves no record behind, unlike a completed one, which leaves its endpoint
  // an idle record. The drain above lets the pass finish first, since the completion can be seen
  // before the record is gone.
  EXPECT_EQ(controller->GetImpl()->TransferRecordCount(), 0u);
  auto taken = os->Queue(*bulkOut, {Normal(buffer.data(), 64)});
  os->Ring(*bulkOut);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, 2));
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x02), nullptr, 64, 0));
  auto done = os->Completion(taken[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->length, 64u);  // out: the whole length
}

TEST_F(TransferTest, ACompletionInsideEnqueueFinishesTheTransferOnce) {
  // The delegate answers each transfer before returning, once true, once false.
  bool answer = true;
  // The controller is entered again from within its own call to the delegate, so the transfer is
  // already finished when the return value comes back. The answers are true, false, true: the
  // false for the second transfer must not turn its success into a second, offline completion.
  delegate.onEnqueue = [&](const DelegateCall& call) {
    EXPECT_TRUE(controller->CompleteTransfer(call.key, nullptr, static_cast<int>(call.length), 0));
    answer = !answer;
    return !answer;
  };
  std::vector<uint8_t> buffer(32);
  auto placed = os->Queue(*bulkOut, {Normal(buffer.data(), 8), Normal(buffer.data(), 16), Normal(buffer.data(), 24)});
  os->Ring(*bulkOut);
  for (int i = 0; i < 3; ++i) {
    auto done = os->Completion(placed[i]);
    ASSERT_TRUE(done) << i;
    EXPECT_EQ(done->status, usbhost::kTransferSuccess) << i;
    EXPECT_EQ(done->length, 8u * (i + 1)) << i;
  }
  os->Drain();
  // Counted over all events, since a transfer completed twice would still pass the loop above.
  // Three messages must give exactly three completions.
  size_t completions = 0;
  for (const Event& e : os->Events()) completions += e.kind == Event::kTransferCompletion ? 1 : 0;
  EXPECT_EQ(completions, 3u);
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 3u);
  const auto records = controller->GetImpl()->TransferRecords();
  // One record served all three transfers in turn and went back to idle after the last.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, IOUSBHostController::Impl::kRecordIdle);
}

TEST_F(TransferTest, AnEndpointDestroyedWithATransferOutForgetsItAndCancelsIt) {
  std::vector<uint8_t> buffer(64, 0);
  os->Queue(*bulkIn, {Normal(buffer.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointDestroy)), 1);
  auto dequeue = delegate.Calls(DelegateCall::kDequeue);
  ASSERT_EQ(dequeue.size(), 1u);
  EXPECT_EQ(dequeue[0].key, Key(0x81));
  // The same address again: the old transfer's late answer must not reach
  // the new endpoint's transfer.
  auto again = os->CreateEndpoint(1, 0x81, 2);
  ASSERT_TRUE(again);
  std::vector<uint8_t> fresh(64, 0);
  auto placed = os->Queue(*again, {Normal(fresh.data(), 64)});
  const uint8_t stale[4] = {1, 2, 3, 4};
  // Sent while the new message is queued but its doorbell has not been rung, so no transfer is out
  // under this key and the answer is turned away.
  EXPECT_FALSE(controller->CompleteTransfer(Key(0x81), stale, 4, 0));
  os->Ring(*again);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, 2));
  const uint8_t answer[2] = {9, 9};
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), answer, 2, 0));
  auto done = os->Completion(placed[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->length, 2u);
  // The values tell the answers apart: the stale one would have left a 1, the right one leaves a
  // 9, and the old buffer keeps its 0.
  EXPECT_EQ(fresh[0], 9);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(TransferTest, AResetOfAHaltedEndpointWithATransferOutPassesOnTheCancelAndTheReset) {
  std::vector<uint8_t> buffer(64);
  auto placed = os->Queue(*bulkIn, {Normal(buffer.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  // Halted directly at the state machine, because a halt through a failed completion would have
  // retired the transfer, and this case needs it still out.
  controller->GetImpl()->EndpointMachine(1, 0x81)->Halt();  // the ring went wrong
  EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointReset, 1)), 1);
  auto dequeue = delegate.Calls(DelegateCall::kDequeue);
  ASSERT_EQ(dequeue.size(), 1u);
  EXPECT_EQ(dequeue[0].key, Key(0x81));
  auto reset = delegate.Calls(DelegateCall::kResetEndpoint);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].deviceId, kDeviceId);
  // A reset names the endpoint by its whole address, direction bit included, whereas a cancel
  // gives the bare number.
  EXPECT_EQ(reset[0].endpoint, 0x81);
  EXPECT_EQ(reset[0].type, IOUSBHostController::Delegate::kTypeBulk);
  EXPECT_EQ(reset[0].direction, 0x80);
  EXPECT_TRUE(reset[0].flag);
  // The transfer stays out until the delegate completes it.
  EXPECT_EQ(controller->GetImpl()->TransferRecordCount(), 1u);
  // The cancel is a request and not an end: the record is kept so that the delegate's aborted
  // answer still finds it and the system gets its completion.
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, nuvo::kIOReturnAborted));
  auto done = os->Completion(placed[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, usbhost::kTransferError);
}

TEST_F(TransferTest, AStallHaltsTheEndpointUntilItIsResetAndSetAgain) {
  std::vector<uint8_t> buffer(64);
  // Both messages share one buffer, so they are told apart by their addresses on the ring. The
  // second shows whether the endpoint moves on while halted.
  auto first = os->Queue(*bulkIn, {Normal(buffer.data(), 64), Normal(buffer.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, nuvo::kIOUSBPipeStalled));
  auto stalled = os->Completion(first[0]);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, usbhost::kTransferStall);
  os->Ring(*bulkIn);
  os->Drain();
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 1u);  // halted: nothing moves
  EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointReset)), 1);
  EXPECT_TRUE(delegate.Calls(DelegateCall::kResetEndpoint).empty());  // nothing was out
  // The reset is followed by a new position, here the second message, so that the next doorbell
  // hands that one out and not the stalled first.
  EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointSetNextTransfer,
                                                   usbhost::WordOf(first[1]))),
            1);
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, 2));
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, 0));
  ASSERT_TRUE(os->Completion(first[1]));
}

TEST_F(TransferTest, ADetachCancelsWhatIsOutAndTheCompletionStillArrives) {
  std::vector<uint8_t> buffer(64);
  std::array<uint8_t, 4> status{};
  auto bulk = os->Queue(*bulkIn, {Normal(buffer.data(), 64)});
  // A control read of 2 bytes. Its data stage, request[1], is the message that is out when the
  // detach comes.
  auto request = os->Queue(*control, {SetupStage(0x80, 0, 0, 0, 2), Normal(status.data(), 2), StatusStage()});
  os->Ring(*bulkIn);
  os->Ring(*control);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue, 2));
  EXPECT_TRUE(controller->DetachDevice(kDeviceId));
  auto dequeues = delegate.Calls(DelegateCall::kDequeue);
  ASSERT_EQ(dequeues.size(), 2u);
  for (const DelegateCall& call : dequeues) {
    EXPECT_EQ(call.deviceId, kDeviceId);
    EXPECT_EQ(call.direction, 0x80);  // control: the setup packet's direction
  }
  EXPECT_FALSE(os->Controller()->Port(1)->Connected());
  // The port is already disconnected, yet the records live on until the delegate answers, and both
  // completions still reach the system.
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), nullptr, 0, nuvo::kIOReturnAborted));
  EXPECT_TRUE(controller->CompleteTransfer(Key(0), nullptr, 0, nuvo::kIOReturnAborted));
  ASSERT_TRUE(os->Completion(bulk[0]));
  ASSERT_TRUE(os->Completion(request[1]));
}

// A transfer out with the delegate when its device goes: whatever came
// before the system's device destroy (nothing, a detach, an endpoint reset
// that passed the cancel on), the delegate is asked to cancel it once, and
// never after it was told that the device is removed.
TEST_F(TransferTest, ATransferOutIsCancelledOnceAndNeverAfterItsDeviceIsRemoved) {
  // before runs with the transfer out, just ahead of the device destroy; null stands for nothing
  // done in between.
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // The steps capture this and not the controller itself, because each case builds a new
  // controller after these functions are made.
  const Case cases[] = {
      {"destroyed while connected", nullptr},
      {"detached, then destroyed", [this] { EXPECT_TRUE(controller->DetachDevice(kDeviceId)); }},
      {"reset, then destroyed",
       [this] {
         controller->GetImpl()->EndpointMachine(1, 0x81)->Halt();
         EXPECT_EQ(os->Status(ScriptedOs::EndpointCommand(*bulkIn, usbhost::kEndpointReset)), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // Cleared after the teardown, so that calls the old controller made while going down are not
    // counted for this case.
    delegate.Clear();
    SetUp();
    std::vector<uint8_t> buffer(64);
    os->Queue(*bulkIn, {Normal(buffer.data(), 64)});
    os->Ring(*bulkIn);
    ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
    if (c.before) c.before();
    EXPECT_EQ(os->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 1)), 1);
    os->Drain();
    size_t dequeues = 0;
    size_t removals = 0;
    // The calls are walked in the order they were recorded, so removals is still 0 at a cancel
    // only if that cancel came before the removal notice.
    for (const DelegateCall& call : delegate.Calls()) {
      if (call.kind == DelegateCall::kDequeue) {
        EXPECT_EQ(call.key, Key(0x81));
        EXPECT_EQ(removals, 0u) << "a cancel after the device was removed";
        ++dequeues;
      }
      if (call.kind == DelegateCall::kDeviceRemoved) ++removals;
    }
    EXPECT_EQ(dequeues, 1u);
    EXPECT_EQ(removals, 1u);
  }
}

// A message with the no-response flag goes to the delegate like any other;
// its completion retires it without a report to the system, and the
// endpoint goes on with the next message.
TEST_F(TransferTest, ANoResponseTransferCompletedByTheDelegateLetsTheEndpointGoOn) {
  std::vector<uint8_t> first(64), second(64);
  usbhost::Message quiet = Normal(first.data(), 64);
  // Added to the control word with an or, so the message keeps its type and other flags.
  quiet.control |= usbhost::kControlNoResponse;
  auto placed = os->Queue(*bulkIn, {quiet, Normal(second.data(), 64)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), data, 4, 0));
  // There is no completion event to wait for, so the test drains the queued work before it looks
  // for the log line and the next transfer.
  os->Drain();
  EXPECT_TRUE(Logged("transfer 0x8100000001 no-response"));
  EXPECT_FALSE(os->Completed(placed[0]));
  // The flag silences the report only: the delegate's data is still copied into the message's
  // buffer.
  EXPECT_EQ(first[0], 1);
  auto next = delegate.Calls(DelegateCall::kEnqueue);
  ASSERT_EQ(next.size(), 2u) << "the endpoint did not go on";
  EXPECT_EQ(next[1].buffer, second.data());
  EXPECT_TRUE(controller->CompleteTransfer(Key(0x81), data, 2, 0));
  auto done = os->Completion(placed[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->length, 2u);
}

TEST_F(TransferTest, IsochronousDataComesBackIntoItsBuffer) {
  auto audio = os->CreateEndpoint(1, 0x83, 1, 192);
  ASSERT_TRUE(audio);
  std::vector<uint8_t> frame(192, 0);
  auto placed = os->Queue(*audio, {ScriptedOs::Make(usbhost::kTransferIsochronous | usbhost::kControlIsochAsap, 192,
                                                    usbhost::WordOf(frame.data()))});
  os->Ring(*audio);
  auto call = delegate.WaitFor(DelegateCall::kEnqueue);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->type, IOUSBHostController::Delegate::kTypeIsochronous);
  EXPECT_EQ(call->direction, 0x80);
  EXPECT_EQ(call->length, 192u);
  // A short answer, 180 of the 192 bytes asked for. The completion must report 180, and the last
  // byte written is at index 179, so index 180 keeps its 0.
  std::vector<uint8_t> samples(180, 7);
  EXPECT_TRUE(controller->CompleteTransfer(call->key, samples.data(), 180, 0));
  auto done = os->Completion(placed[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->length, 180u);
  EXPECT_EQ(frame[179], 7);
  EXPECT_EQ(frame[180], 0);
}

TEST_F(TransferTest, ALinkLeadsOnButAPassThatStartsOnOneStopsAfterIt) {
  // A pass that handled a message follows a link: with the delegate
  // answering at once, one doorbell moves both transfers across the link.
  delegate.onEnqueue = [&](const DelegateCall& call) {
    // The completion may return false when the run after it stops early. That says nothing about
    // taking the transfer, so the delegate accepts it either way.
    return controller->CompleteTransfer(call.key, nullptr, static_cast<int>(call.length), 0) || true;
  };
  // A second stretch of messages outside the endpoint's own ring. The entries not yet filled are
  // zero, without the valid flag, so the first walk ends after elsewhere[0].
  std::vector<Message> elsewhere(4);
  std::vector<uint8_t> buffer(8);
  elsewhere[0] = Normal(buffer.data(), 4);
  auto placed = os->Queue(*bulkOut, {Normal(buffer.data(), 8),
                                     ScriptedOs::Make(usbhost::kTransferLink, 0, usbhost::WordOf(elsewhere.data()))});
  os->Ring(*bulkOut);
  auto across = os->Completion(&elsewhere[0]);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->length, 4u);
  EXPECT_TRUE(os->Completed(placed[1]));
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 2u);

  // A pass that starts on a link completes it and stops: what lies behind
  // waits for the next doorbell.
  os->Drain();  // the pass that moved them has ended
  delegate.onEnqueue = [](const DelegateCall&) { return true; };
  std::vector<uint8_t> more(2);
  // Puts the test's write position back to the start of the ring, so the next message lands in
  // ring[0], where the second link will point.
  bulkOut->producer = 0;
  os->Queue(*bulkOut, {Normal(more.data(), 2)});
  elsewhere[1].data1 = usbhost::WordOf(&bulkOut->ring[0]);
  // Stored last, since the valid flag hands the message to the controller: the link's target must
  // be in place before then.
  usbhost::StoreControl(&elsewhere[1], usbhost::kTransferLink | usbhost::kControlValid);
  os->Ring(*bulkOut);
  ASSERT_TRUE(os->Completion(&elsewhere[1]));
  os->Drain();
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 2u);
  // The pass before it ended on the link, with the endpoint now placed at ring[0], so this
  // doorbell finds the 2-byte message there.
  os->Ring(*bulkOut);
  auto third = delegate.WaitFor(DelegateCall::kEnqueue, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->length, 2u);
}

TEST_F(TransferTest, DoorbellsForUnknownEndpointsAreLogged) {
  // The low byte of a doorbell is the device and the next byte the endpoint address: 0x8301 is
  // endpoint 0x83 of device 1, and 0x0009 is endpoint 0 of device 9. Neither was created in this
  // test.
  os->Controller()->RingDoorbells({0x8301, 0x0009});
  os->Drain();
  EXPECT_TRUE(Logged("DoorbellHandler: 2 doorbells"));
  EXPECT_TRUE(Logged("DoorbellHandler: no state machine for endpoint 0x1:0x83"));
  EXPECT_TRUE(Logged("DoorbellHandler: no state machine for endpoint 0x9:0x0"));
}

TEST_F(TransferTest, WithoutADelegateTransfersEndAsErrors) {
  // SetUp has already built a controller with the delegate, so that one is taken down first.
  TearDown();
  Start(nullptr);
  std::vector<uint8_t> buffer(8);
  auto placed = os->Queue(*bulkIn, {Normal(buffer.data(), 8), Normal(buffer.data(), 8)});
  os->Ring(*bulkIn);
  // One doorbell ends both messages: the error for the first does not stop the walk from reaching
  // the second.
  for (int i = 0; i < 2; ++i) {
    auto done = os->Completion(placed[i]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, usbhost::kTransferError);
  }
  EXPECT_TRUE(delegate.Calls().empty());
}

TEST_F(TransferTest, ACompletionTheInterfaceRefusesBlocksTheEndpoint) {
  std::vector<uint8_t> buffer(8);
  // The second message is there to show the block: if the endpoint went on, the delegate would get
  // a second call.
  auto placed = os->Queue(*bulkIn, {Normal(buffer.data(), 8), Normal(buffer.data(), 8)});
  os->Ring(*bulkIn);
  ASSERT_TRUE(delegate.WaitFor(DelegateCall::kEnqueue));
  // Makes the interface turn down the next transfer completion. The transfer then waits for a
  // completion that was not delivered, and the message keeps its place at the head of the
  // endpoint.
  os->Controller()->FailNext(usbhost::ControllerInterface::Operation::kTransferCompletion, usbhost::kErrorNotReady);
  EXPECT_FALSE(controller->CompleteTransfer(Key(0x81), nullptr, 8, 0));
  EXPECT_TRUE(Logged("CompleteTransfer_block_invoke: complete transfer 0x8100000001 failed (0xe00002d8)"));
  EXPECT_TRUE(Logged("ProcessEndpointTransfers: transfer is waiting for completion"));
  // A new doorbell does not get past the waiting transfer: the delegate sees no further call, and
  // the first message stays without a completion.
  os->Ring(*bulkIn);
  os->Drain();
  EXPECT_EQ(delegate.Calls(DelegateCall::kEnqueue).size(), 1u);
  EXPECT_FALSE(os->Completed(placed[0]));
}

}  // namespace
