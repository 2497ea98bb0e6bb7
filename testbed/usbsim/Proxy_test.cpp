// The proxy adapters as the redirection server relies on them: codes when
// nothing is open, aborts, configuration changes, the stalled
// SET_INTERFACE, stall recovery, detach and re-attach, time-outs, and where
// completions run.
#include <gtest/gtest.h>

#include <thread>

#include "testbed/usbsim/Hub.h"
#include "testbed/usbsim/SimTestSupport.h"
#include "testbed/usbsim/proxy/DeviceRecord.h"
#include "testbed/usbsim/proxy/HubProxyAdapter.h"
#include "tests/support/LogCapture.h"

namespace usbsim {
namespace {

using nexalis::Testing::LogCapture;
using testing::Catch;
using testing::FormName;
using testing::Plugged;

// Runs each test once per proxy family. Where the families differ, the tests compare GetParam()
// with kIOKit and take the other branch for IOUSBHost, so a third form would need each of those
// branches looked at again.
class ProxyTest : public ::testing::TestWithParam<ProxyForm> {
 protected:
  // The log capture is reached through a static accessor and outlives a single test, so it is
  // emptied here; otherwise a Contains check could match a message from an earlier test.
  void SetUp() override { LogCapture::Get(0).Clear(); }
  ProxyOptions Options() const {
    ProxyOptions options;
    options.form = GetParam();
    return options;
  }
  // The two families report a stalled pipe with different codes, so tests that expect the same
  // behaviour from both compare with this value.
  IOReturn Stalled() const { return GetParam() == ProxyForm::kIOKit ? io::kUsbPipeStalled : io::kUsbHostPipeStalled; }
};

// The device is configured before Close so that an interface proxy already exists, and its calls
// can be checked along with those of the device proxy.
TEST_P(ProxyTest, EveryOperationAnswersNoDeviceOnceClosed) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  plugged.proxy->Close();
  auto& proxy = *plugged.proxy;
  uint32_t info = 0;
  uint8_t value = 0;
  uint64_t frame = 0;
  uint64_t time = 0;
  uint32_t bytes = 0;
  uint8_t data[8] = {};
  nexalis::USB::DeviceProxy::ControlRequestParams params{0x80, kReqGetStatus, 0, 0, 2, data};
  // One Catch serves all the asynchronous calls because none of them may complete it: a call
  // refused by its return value must not run its callback as well.
  Catch never;
  EXPECT_EQ(proxy.GetDeviceInfo(info), io::kNoDevice);
  EXPECT_EQ(proxy.Reset(), io::kNoDevice);
  EXPECT_EQ(proxy.AbortPipeZero(), io::kNoDevice);
  EXPECT_EQ(proxy.GetConfiguration(value), io::kNoDevice);
  EXPECT_EQ(proxy.SetConfiguration(1), io::kNoDevice);
  EXPECT_EQ(proxy.ControlRequestSync(params, bytes), io::kNoDevice);
  EXPECT_EQ(proxy.ControlRequestAsync(params, never.Callback()), io::kNoDevice);
  EXPECT_EQ(proxy.GetFrameNumber(frame, time, false), io::kNoDevice);
  // This lookup has no status code to return, so a closed proxy shows itself as a null result and
  // a log message.
  EXPECT_FALSE(proxy.GetInterfaceByIndex(0));
  EXPECT_TRUE(LogCapture::Get(0).Contains("Unknown index: 0"));
  // The interface proxy handed out earlier is closed with its device.
  uint8_t alternate = 0;
  uint64_t start = 0;
  nexalis::USB::OnIsochComplete isoch = [](const void*, uint32_t, IOReturn, bool) {};
  EXPECT_EQ(interface->GetAlternateInterface(alternate), io::kNoDevice);
  EXPECT_EQ(interface->SetAlternateInterface(0), io::kNoDevice);
  EXPECT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(data), 8, never.Callback()), io::kNoDevice);
  EXPECT_EQ(interface->WriteAsync(0, reinterpret_cast<char*>(data), 8, never.Callback()), io::kNoDevice);
  EXPECT_EQ(interface->IsochRead(0, data, 8, 1, 8, start, isoch), io::kNoDevice);
  EXPECT_EQ(interface->IsochWrite(0, data, 8, 1, 8, start, isoch), io::kNoDevice);
  EXPECT_EQ(interface->AbortPipe(0), io::kNoDevice);
  EXPECT_EQ(interface->ResetPipe(0), io::kNoDevice);
  EXPECT_EQ(interface->ClearPipeStall(0, true), io::kNoDevice);
  // Draining comes before the check, since a callback still waiting on the completion thread would
  // otherwise be missed.
  plugged.device->DrainCompletions();
  EXPECT_FALSE(never.Ready());
}

// The audio device suits this test because it has interfaces 0, 1 and 2, and interface 2 has an
// alternate setting to move to and be reset from.
TEST_P(ProxyTest, SetConfigurationRebuildsTheInterfaceProxiesByNumber) {
  Plugged plugged(AudioDevice::Create(), Options());
  auto& proxy = *plugged.proxy;
  // 0xFF differs from each value expected below, so a getter that reports success without writing
  // its argument fails the check.
  uint8_t value = 0xFF;
  EXPECT_EQ(proxy.GetConfiguration(value), io::kSuccess);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(proxy.GetInterfaceByIndex(0));
  ASSERT_EQ(proxy.SetConfiguration(1), io::kSuccess);
  EXPECT_EQ(proxy.GetConfiguration(value), io::kSuccess);
  EXPECT_EQ(value, 1);
  std::vector<nexalis::USB::InterfaceProxy::Ptr> first;
  for (uint32_t number : {0u, 1u, 2u}) {
    first.push_back(proxy.GetInterfaceByIndex(number));
    ASSERT_TRUE(first.back()) << number;
    uint8_t actual = 0xFF;
    // Asking the proxy for its own number shows that the lookup goes by interface number and does
    // not merely return some interface.
    EXPECT_EQ(static_cast<InterfaceProxyAdapter&>(*first.back()).GetInterfaceNumber(actual), io::kSuccess);
    EXPECT_EQ(actual, number);
  }
  // Emptied again so that the message checked below can only come from the lookup of interface 3.
  LogCapture::Get(0).Clear();
  EXPECT_FALSE(proxy.GetInterfaceByIndex(3));
  EXPECT_TRUE(LogCapture::Get(0).Contains("Unknown index: 3"));

  // Selecting again makes new proxies; the old ones are shut down.
  ASSERT_EQ(first[2]->SetAlternateInterface(1), io::kSuccess);
  // Interface 2 is at setting 1 when the same configuration is selected again, so the 0 read from
  // the fresh proxy further down shows a real reset and not an untouched default.
  ASSERT_EQ(proxy.SetConfiguration(1), io::kSuccess);
  uint8_t alternate = 0xFF;
  EXPECT_EQ(first[2]->GetAlternateInterface(alternate), io::kNoDevice);
  auto fresh = proxy.GetInterfaceByIndex(2);
  ASSERT_TRUE(fresh);
  // The old proxy is still held in first, so its address cannot have been reused and different
  // pointers mean different objects.
  EXPECT_NE(fresh, first[2]);
  EXPECT_EQ(fresh->GetAlternateInterface(alternate), io::kSuccess);
  EXPECT_EQ(alternate, 0);  // configuration selection resets the settings

  // Configuration 0 is the unconfigured state: it leaves no interfaces, so the lookup must fail as
  // it did before the first selection.
  ASSERT_EQ(proxy.SetConfiguration(0), io::kSuccess);
  EXPECT_FALSE(proxy.GetInterfaceByIndex(0));
  EXPECT_EQ(proxy.GetConfiguration(value), io::kSuccess);
  EXPECT_EQ(value, 0);
}

TEST_P(ProxyTest, AbortPipeZeroEndsPendingControlRequestsWithAborted) {
  Plugged plugged(HidDongle::Create(), Options());
  // Holding endpoint 0 keeps both requests pending. Without it the device could answer them before
  // AbortPipeZero runs, and there would be nothing to abort.
  plugged.device->HoldEndpoint(0);
  uint8_t data[4] = {};
  nexalis::USB::DeviceProxy::ControlRequestParams params{0xC0, HidDongle::kReqGetVersion, 0, 0, 4, data};
  Catch first;
  Catch second;
  ASSERT_EQ(plugged.proxy->ControlRequestAsync(params, first.Callback()), io::kSuccess);
  ASSERT_EQ(plugged.proxy->ControlRequestAsync(params, second.Callback()), io::kSuccess);
  EXPECT_EQ(plugged.device->PendingTransfers(0), 2u);
  EXPECT_EQ(plugged.proxy->AbortPipeZero(), io::kSuccess);
  // Both requests must end, not just the one at the head of the queue.
  for (Catch* c : {&first, &second}) {
    const testing::Done done = c->Wait();
    EXPECT_EQ(done.status, io::kAborted);
    EXPECT_EQ(done.bytes, 0u);
    // On the device's completion thread, not the caller's.
    EXPECT_NE(done.thread, std::this_thread::get_id());
  }
  // Released, the pipe serves requests again.
  plugged.device->ReleaseEndpoint(0);
  // The params and the data buffer are used again only now, after both aborted requests have
  // completed and no longer refer to them.
  Catch third;
  ASSERT_EQ(plugged.proxy->ControlRequestAsync(params, third.Callback()), io::kSuccess);
  const testing::Done done = third.Wait();
  EXPECT_EQ(done.status, io::kSuccess);
  EXPECT_EQ(done.bytes, 4u);
  // The version arrives as four bytes, least significant first, so it is decoded before it is
  // compared.
  EXPECT_EQ(GetLe32(data), HidDongle::kFirmwareVersion);
}

TEST_P(ProxyTest, AbortPipeEndsPendingTransfersWithAborted) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  std::vector<uint8_t> buffer(512);
  Catch read;
  // No hold is needed here: nothing has been written to the loopback, so a read on pipe 1 stays
  // pending by itself.
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 512, read.Callback()), io::kSuccess);
  EXPECT_FALSE(read.Ready());  // nothing to read yet
  EXPECT_EQ(interface->AbortPipe(1), io::kSuccess);
  EXPECT_EQ(read.Wait().status, io::kAborted);
  // The proxy addresses pipes by index and the device by endpoint, so the transfer queued on pipe
  // 1 is counted under kBulkIn.
  EXPECT_EQ(plugged.device->PendingTransfers(BulkLoopback::kBulkIn), 0u);
  // The interface has no pipe 7, and each family has its own code for that.
  EXPECT_EQ(interface->AbortPipe(7), GetParam() == ProxyForm::kIOKit ? io::kUsbUnknownPipe : io::kUsbEndpointNotFound);
}

TEST_P(ProxyTest, StalledSetInterfaceFollowsTheFamily) {
  // The storage device has a single setting and refuses SET_INTERFACE.
  Plugged plugged(MassStorage::Create(), Options());
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  LogCapture::Get(0).Clear();
  // The device stalls the request for both families. The IOKit form logs the stall and returns
  // success; the IOUSBHost form returns the code that it logs, so a caller sees the failure only
  // there.
  const IOReturn result = interface->SetAlternateInterface(0);
  if (GetParam() == ProxyForm::kIOKit) {
    EXPECT_EQ(result, io::kSuccess);
    EXPECT_TRUE(LogCapture::Get(0).Contains("SetAlternateInterface(0) returned kIOUSBPipeStalled; ignoring..."));
  } else {
    EXPECT_EQ(result, io::kUsbHostPipeStalled);
    EXPECT_TRUE(LogCapture::Get(0).Contains("SetAlternateInterface(0) failed: 0xe0005000"));
  }
  // The pipes stay usable either way.
  EXPECT_EQ(static_cast<InterfaceProxyAdapter&>(*interface).GetPipeCount(), 2u);
}

TEST_P(ProxyTest, StallIsReportedUntilClearedOnBothEnds) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  ASSERT_TRUE(plugged.device->StallEndpoint(BulkLoopback::kBulkIn));
  std::vector<uint8_t> buffer(64);
  // Two reads queued: the first meets the STALL, the host pipe halts and the
  // second ends with it.
  plugged.device->HoldEndpoint(BulkLoopback::kBulkIn);
  Catch first;
  Catch second;
  // Both reads can share one buffer because each is expected to end with a stall and deliver no
  // data.
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, first.Callback()), io::kSuccess);
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, second.Callback()), io::kSuccess);
  plugged.device->ReleaseEndpoint(BulkLoopback::kBulkIn);
  EXPECT_EQ(first.Wait().status, Stalled());
  EXPECT_EQ(second.Wait().status, Stalled());
  // The halted host pipe refuses new transfers at once.
  Catch refused;
  // The stall comes back as the return value, so the callback must stay silent; the last lines of
  // the test check that.
  EXPECT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, refused.Callback()), Stalled());

  // Clearing the host side only: the device still stalls.
  EXPECT_EQ(interface->ClearPipeStall(1, false), io::kSuccess);
  EXPECT_TRUE(plugged.device->IsHalted(BulkLoopback::kBulkIn));
  // The host pipe takes part in transfers again, but the device's endpoint is still halted, so the
  // read stalls once more and the next clear has to cover both ends.
  EXPECT_EQ(testing::Read(*interface, 1, buffer).status, Stalled());
  // Both ends: CLEAR_FEATURE(ENDPOINT_HALT) reaches the device.
  EXPECT_EQ(interface->ClearPipeStall(1, true), io::kSuccess);
  EXPECT_FALSE(plugged.device->IsHalted(BulkLoopback::kBulkIn));
  // The loopback returns what it is sent, so two bytes written to pipe 0 and read from pipe 1 show
  // data flowing again. Two bytes are a short packet, which ends the 64-byte read.
  EXPECT_EQ(testing::Write(*interface, 0, {7, 7}).status, io::kSuccess);
  EXPECT_EQ(testing::Read(*interface, 1, buffer).bytes, 2u);
  plugged.device->DrainCompletions();
  EXPECT_FALSE(refused.Ready());
}

TEST_P(ProxyTest, AStallIsClearedFromInsideTheCompletion) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  ASSERT_TRUE(plugged.device->StallEndpoint(BulkLoopback::kBulkIn));
  std::vector<uint8_t> buffer(64);
  // Carries the result from the completion thread to the test thread, which waits on its future.
  std::promise<IOReturn> cleared;
  // As a read-ahead stream recovers: on the completion thread, reset the
  // pipe and clear the stall on both ends (a synchronous request).
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64,
                                 [&](uint32_t, IOReturn status) {
                                   EXPECT_EQ(status, Stalled());
                                   EXPECT_EQ(interface->ResetPipe(1), io::kSuccess);
                                   // This call waits for a control request while its own callback
                                   // occupies the completion thread. The request must therefore be
                                   // able to finish without that thread, or the call would wait
                                   // for itself.
                                   cleared.set_value(interface->ClearPipeStall(1, true));
                                 }),
            io::kSuccess);
  auto result = cleared.get_future();
  // The wait is bounded so that a deadlock in the callback shows up as a failed check here.
  ASSERT_EQ(result.wait_for(testing::kCompletionBound), std::future_status::ready);
  EXPECT_EQ(result.get(), io::kSuccess);
  EXPECT_FALSE(plugged.device->IsHalted(BulkLoopback::kBulkIn));
  EXPECT_EQ(testing::Write(*interface, 0, {1, 2}).status, io::kSuccess);
  EXPECT_EQ(testing::Read(*interface, 1, buffer).bytes, 2u);
}

TEST_P(ProxyTest, InjectedFailuresReachTheCompletion) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  // Injected failures queue up per endpoint and each is used by one transfer, in order: the first
  // write meets kNotResponding, the second kAborted, and the third goes through.
  plugged.device->FailNextTransfers(BulkLoopback::kBulkOut, Status::kNotResponding);
  plugged.device->FailNextTransfers(BulkLoopback::kBulkOut, Status::kAborted);
  EXPECT_EQ(testing::Write(*interface, 0, {1}).status, io::kNotResponding);
  EXPECT_EQ(testing::Write(*interface, 0, {1}).status, io::kAborted);
  EXPECT_EQ(testing::Write(*interface, 0, {1}).status, io::kSuccess);
  plugged.device->FailNextTransfers(0, Status::kNotResponding);
  EXPECT_EQ(testing::Control(*plugged.proxy, 0x80, kReqGetStatus, 0, 0, 2).status, io::kNotResponding);
  // A stall on the default pipe ends with the request that met it: the next request succeeds
  // without any clear, unlike the bulk pipe in the stall test above.
  ASSERT_TRUE(plugged.device->StallEndpoint(0));
  EXPECT_EQ(testing::Control(*plugged.proxy, 0x80, kReqGetStatus, 0, 0, 2).status, Stalled());
  EXPECT_EQ(testing::Control(*plugged.proxy, 0x80, kReqGetStatus, 0, 0, 2).status, io::kSuccess);
}

TEST_P(ProxyTest, ControlRequestsTimeOut) {
  ProxyOptions options = Options();
  // With endpoint 0 held below, no request can be answered, so each one runs into this limit; 50
  // ms keeps the test short.
  options.controlTimeout = std::chrono::milliseconds(50);
  Plugged plugged(HidDongle::Create(), options);
  plugged.device->HoldEndpoint(0);
  LogCapture::Get(0).Clear();
  // Starts at 99 so that the 0 expected afterwards proves that the failing call wrote the count.
  uint32_t bytes = 99;
  uint8_t data[4] = {};
  nexalis::USB::DeviceProxy::ControlRequestParams params{0xC0, HidDongle::kReqGetVersion, 0, 0, 4, data};
  EXPECT_EQ(plugged.proxy->ControlRequestSync(params, bytes), io::kUsbTransactionTimeout);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(LogCapture::Get(0).Contains("DeviceRequest() failed: 0xe0004051"));
  Catch async;
  // The asynchronous form is accepted and reports the time-out through its completion, where the
  // synchronous form returns it.
  ASSERT_EQ(plugged.proxy->ControlRequestAsync(params, async.Callback()), io::kSuccess);
  EXPECT_EQ(async.Wait().status, io::kUsbTransactionTimeout);
  // The IOUSBHost family answers GetConfiguration from its own state, so a
  // silent default pipe does not matter before a configuration is set.
  uint8_t value = 0xFF;
  // Endpoint 0 is still held. The IOKit family asks the device for its configuration, so this call
  // times out like the requests before it.
  EXPECT_EQ(plugged.proxy->GetConfiguration(value),
            GetParam() == ProxyForm::kIOKit ? io::kUsbTransactionTimeout : io::kSuccess);
}

TEST_P(ProxyTest, DetachEndsPendingTransfersAndTheOldAttachmentForGood) {
  // The record stands for port 3, not for a device: it exists while the port is empty and can make
  // a proxy only while something is plugged in there.
  DeviceRecord record(Bus::Create(), 3, Options());
  auto loopback = BulkLoopback::Create();
  EXPECT_FALSE(record.CreateDeviceProxy());  // nothing plugged in yet
  ASSERT_TRUE(record.GetBus()->Plug(3, loopback));
  EXPECT_EQ(record.GetLocationText(), "USBPORT14300000");
  auto proxy = record.CreateDeviceProxy();
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->SetConfiguration(1), io::kSuccess);
  auto interface = proxy->GetInterfaceByIndex(0);
  std::vector<uint8_t> buffer(64);
  Catch pending;
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, pending.Callback()), io::kSuccess);

  // Unplug returns the device it removed, and the test keeps that same object to plug it in again
  // below.
  ASSERT_EQ(record.GetBus()->Unplug(3), loopback);
  EXPECT_EQ(pending.Wait().status, io::kAborted);
  uint32_t info = 0;
  EXPECT_EQ(proxy->GetDeviceInfo(info), io::kNoDevice);
  EXPECT_EQ(proxy->SetConfiguration(1), io::kNoDevice);
  Catch refused;
  EXPECT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, refused.Callback()), io::kNoDevice);
  EXPECT_FALSE(record.CreateDeviceProxy());

  // Plugged in again: a new attachment; the old proxy stays dead.
  ASSERT_TRUE(record.GetBus()->Plug(3, loopback));
  // The same device object is back on the same port, yet the old proxy still finds no device: it
  // belongs to the attachment that ended, not to the device.
  EXPECT_EQ(proxy->GetDeviceInfo(info), io::kNoDevice);
  uint8_t data[2] = {};
  uint32_t bytes = 0;
  nexalis::USB::DeviceProxy::ControlRequestParams params{0x80, kReqGetStatus, 0, 0, 2, data};
  EXPECT_EQ(proxy->ControlRequestSync(params, bytes), io::kNoDevice);
  auto again = record.CreateDeviceProxy();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetDeviceInfo(info), io::kSuccess);
  EXPECT_EQ(info, nexalis::USB::DeviceProxy::kDeviceInfoConnected | nexalis::USB::DeviceProxy::kDeviceInfoEnabled);
  // The new proxy has to select a configuration itself; until then it has no interfaces to hand
  // out.
  ASSERT_EQ(again->SetConfiguration(1), io::kSuccess);
  auto fresh = again->GetInterfaceByIndex(0);
  EXPECT_EQ(testing::Write(*fresh, 0, {4, 5, 6}).status, io::kSuccess);
  EXPECT_EQ(testing::Read(*fresh, 1, buffer).bytes, 3u);
}

TEST_P(ProxyTest, ResetFollowsTheFamily) {
  Plugged plugged(BulkLoopback::Create(), Options());
  auto interface = plugged.Configure();
  // Taken before the reset, to check that the device keeps its address although it loses its
  // configuration.
  const uint8_t address = plugged.device->GetAddress();
  auto hub = HubProxyAdapter::Open(plugged.bus, Options());
  EXPECT_EQ(plugged.proxy->Reset(), io::kSuccess);
  EXPECT_EQ(plugged.device->GetConfiguration(), 0);
  EXPECT_EQ(plugged.device->GetAddress(), address);
  EXPECT_FALSE(plugged.proxy->GetInterfaceByIndex(0));
  // Both families leave the device unconfigured, so the device alone cannot tell them apart. The
  // port's reset-change bit, read through the hub, can.
  nexalis::USB::HubProxy::PortStatus status = 0;
  ASSERT_EQ(hub->GetPortStatus(1, status), io::kSuccess);
  // The IOKit family resets the port; the IOUSBHost family unconfigures.
  EXPECT_EQ((nexalis::USB::HubProxy::PortChangeBits(status) & Bus::kChangeReset) != 0, GetParam() == ProxyForm::kIOKit);
  // Reset took the interface proxies away, so a caller has to set the configuration again before
  // looking one up.
  ASSERT_EQ(plugged.proxy->SetConfiguration(1), io::kSuccess);
  EXPECT_TRUE(plugged.proxy->GetInterfaceByIndex(0));
}

TEST_P(ProxyTest, DeviceInfoAndFrameNumberComeFromThePortAndTheBus) {
  Plugged plugged(HidDongle::Create(), Options());
  // The hub is opened as a device in its own right, so the port features below travel as control
  // requests on its default pipe, with port 1 given as the index.
  auto hub = DeviceProxyAdapter::Open(plugged.bus->GetHub());
  uint32_t info = 0;
  ASSERT_EQ(plugged.proxy->GetDeviceInfo(info), io::kSuccess);
  EXPECT_EQ(info, nexalis::USB::DeviceProxy::kDeviceInfoConnected | nexalis::USB::DeviceProxy::kDeviceInfoEnabled);
  // The hub suspends the port, then disables it.
  EXPECT_EQ(testing::Control(*hub, 0x23, kReqSetFeature, Hub::kPortSuspend, 1, 0).status, io::kSuccess);
  ASSERT_EQ(plugged.proxy->GetDeviceInfo(info), io::kSuccess);
  EXPECT_EQ(info, nexalis::USB::DeviceProxy::kDeviceInfoConnected | nexalis::USB::DeviceProxy::kDeviceInfoEnabled |
                      DeviceProxyAdapter::kDeviceInfoSuspended);
  // Disabling the port ends the suspension too: the info drops from connected, enabled and
  // suspended to connected alone.
  EXPECT_EQ(testing::Control(*hub, 0x23, kReqClearFeature, Hub::kPortEnable, 1, 0).status, io::kSuccess);
  ASSERT_EQ(plugged.proxy->GetDeviceInfo(info), io::kSuccess);
  EXPECT_EQ(info, nexalis::USB::DeviceProxy::kDeviceInfoConnected);

  uint64_t frame = 0;
  uint64_t time = 0;
  plugged.bus->AdvanceFrames(5);
  ASSERT_EQ(plugged.proxy->GetFrameNumber(frame, time, false), io::kSuccess);
  EXPECT_EQ(frame, Bus::Options().firstFrame + 5);
  // A frame lasts one millisecond and the time is in nanoseconds, so frame 5 would give 5,000,000.
  EXPECT_EQ(time, frame * 1000000);
  // A frame holds eight micro-frames, so with the flag set the IOKit family would report frame 5
  // as 40.
  ASSERT_EQ(plugged.proxy->GetFrameNumber(frame, time, true), io::kSuccess);
  // Micro-frames from the IOKit family; the IOUSBHost family ignores the flag.
  EXPECT_EQ(frame, GetParam() == ProxyForm::kIOKit ? (Bus::Options().firstFrame + 5) * 8
                                                   : Bus::Options().firstFrame + 5);
}

INSTANTIATE_TEST_SUITE_P(Forms, ProxyTest, ::testing::Values(ProxyForm::kIOKit, ProxyForm::kIOUSBHost), FormName);

TEST(ProxyLifetime, ALastReferenceDroppedOnTheCompletionThreadEndsCleanly) {
  // A weak reference lets the test see when the device is destroyed without keeping it alive.
  std::weak_ptr<Device> watched;
  // Declared outside the block because the completion captures it by reference and may run after
  // the block has ended.
  std::promise<void> completed;
  {
    auto bus = Bus::Create();
    auto loopback = BulkLoopback::Create();
    watched = loopback;
    bus->Plug(1, loopback);
    auto proxy = DeviceProxyAdapter::Open(loopback);
    ASSERT_EQ(proxy->SetConfiguration(1), io::kSuccess);
    auto interface = proxy->GetInterfaceByIndex(0);
    // Shared with the completion, since the read may still be pending when this block's own
    // variables are gone.
    auto buffer = std::make_shared<std::vector<uint8_t>>(64);
    // The completion holds the last references to the proxies and so the device.
    ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer->data()), 64,
                                   [proxy, interface, buffer, &completed](uint32_t, IOReturn status) {
                                     EXPECT_EQ(status, io::kAborted);
                                     completed.set_value();
                                   }),
              io::kSuccess);
    // The local references are dropped before Unplug, so when the read is aborted only the
    // completion's captures keep the proxies alive.
    proxy.reset();
    interface.reset();
    loopback.reset();
    bus->Unplug(1);
  }
  ASSERT_EQ(completed.get_future().wait_for(testing::kCompletionBound), std::future_status::ready);
  // The device goes away on its own completion thread once the callback is dropped.
  const auto deadline = std::chrono::steady_clock::now() + testing::kCompletionBound;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The captures are destroyed after the callback has returned, so later than set_value. The
  // device can outlive the promise for a moment, which is why the loop above polls.
  EXPECT_TRUE(watched.expired());
}

TEST(ProxyLifetime, BusesAndDevicesComeAndGoWithTransfersPending) {
  // How the threads interleave during teardown differs from run to run, so a single round could
  // pass by luck.
  for (int round = 0; round < 20; ++round) {
    auto bus = Bus::Create();
    auto loopback = BulkLoopback::Create();
    auto dongle = HidDongle::Create();
    bus->Plug(1, loopback);
    bus->Plug(2, dongle);
    auto proxy = DeviceProxyAdapter::Open(loopback);
    ASSERT_EQ(proxy->SetConfiguration(1), io::kSuccess);
    auto interface = proxy->GetInterfaceByIndex(0);
    std::vector<uint8_t> buffer(64);
    Catch pending;
    ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, pending.Callback()), io::kSuccess);
    bus.reset();  // unplugs everything: the read is aborted
    // The wait must come before the round ends, because the pending read refers to buffer and
    // pending, which are locals of this round.
    EXPECT_EQ(pending.Wait().status, io::kAborted);
  }
}

}  // namespace
}  // namespace usbsim
