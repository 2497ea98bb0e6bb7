// The user client as the daemon meets it: opening, the external-method
// table, the requests queue with its retry series, responses, claims and the
// log fan-out to logger clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VHCTesting.h"

namespace nuvolink::testing {
namespace {

using nexalis::Testing::Eventually;

// USB location ids used as plain keys. ClaimTest plugs a device in at each of them; the logger
// test passes kLocationA with nothing plugged in, because the refusal there comes before the
// device matters.
constexpr uint32_t kLocationA = 0x14100000;
constexpr uint32_t kLocationB = 0x14200000;

// Adds nothing to KextTest. It gives the suite its name and is the base of ResponseTest and
// ClaimTest, whose SetUp must call this one first, since they open clients straight afterwards.
class UserClientTest : public KextTest {};

// ---- opening ----

TEST_F(UserClientTest, OpeningChecksPrivilegeAndExclusivity) {
  // Seeded with success so that the refusal code checked below must have been written by Open and
  // cannot be a leftover.
  IOReturn result = kIOReturnSuccess;
  EXPECT_EQ(Open(NUVHCI_CLIENT_CONTROLLER, 600, kUserUid, &result), nullptr);
  EXPECT_EQ(result, kIOReturnNotPrivileged);
  // A refused open must leave no trace in the root's count, or the controller opened next would be
  // taken for a second one.
  EXPECT_EQ(Root()->ClientCount(), 0);

  NuvolinkUserClient* controller = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid, 0, &result);
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(result, kIOReturnSuccess);
  EXPECT_EQ(Root()->ClientCount(), 1);

  // Uid 0 with another pid: the caller passes the privilege check, so the refusal can come from
  // exclusivity alone. The count stays at 1 because the failed open registers nothing and the
  // first client keeps its place.
  EXPECT_EQ(Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1, 0, &result), nullptr);
  EXPECT_EQ(result, kIOReturnExclusiveAccess);
  EXPECT_EQ(Root()->ClientCount(), 1);

  // Loggers need no privilege.
  EXPECT_NE(Open(NUVHCI_CLIENT_LOGGER, 600, kUserUid, &result), nullptr);
  EXPECT_EQ(result, kIOReturnSuccess);

  // Once the first controller client closed, another may open.
  Close(controller);
  // The logger opened above is still open, yet the count falls to 0: the root counts controller
  // clients and leaves loggers out. An open logger therefore does not stand in the way of the next
  // controller.
  EXPECT_EQ(Root()->ClientCount(), 0);
  EXPECT_NE(Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1, 0, &result), nullptr);
}

// Open without a pid acts as kDaemonPid, which is why the published property and GetPID are
// compared with that constant. The pid is stored as a 32-bit OSNumber under "PID", where code
// outside the class can read it from the registry.
TEST_F(UserClientTest, ClientPublishesPidAndNameAndMakesItsQueues) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  EXPECT_STREQ(client->getName(), "NuvolinkUserClient");
  OSNumber* pid = OSDynamicCast<OSNumber>(client->getProperty("PID"));
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid->unsigned32BitValue(), static_cast<uint32_t>(kDaemonPid));
  EXPECT_EQ(pid->numberOfBits(), 32u);
  EXPECT_EQ(client->GetPID(), kDaemonPid);
  EXPECT_EQ(client->GetClientType(), static_cast<uint32_t>(NUVHCI_CLIENT_CONTROLLER));
  for (uint32_t type : {NUVHCI_QUEUE_REQUESTS, NUVHCI_QUEUE_RESPONSES, NUVHCI_QUEUE_LOGS}) {
    OSPtr<IOSharedDataQueue> queue = client->GetQueue(type);
    ASSERT_TRUE(queue) << type;
    EXPECT_EQ(queue->getQueueSize(), kQueueBytes) << type;
  }
}

// A logger only receives log records: it has the logs queue alone (each
// queue is a megabyte), and the other memory types find no queue.
TEST_F(UserClientTest, LoggerMakesOnlyTheQueueItReads) {
  // Opened with a user's uid, so the logs queue is also shown to be available to callers without
  // privilege.
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER, 900, kUserUid);
  ASSERT_NE(logger, nullptr);
  OSPtr<IOSharedDataQueue> logs = logger->GetQueue(NUVHCI_QUEUE_LOGS);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->getQueueSize(), kQueueBytes);
  EXPECT_FALSE(logger->GetQueue(NUVHCI_QUEUE_REQUESTS));
  EXPECT_FALSE(logger->GetQueue(NUVHCI_QUEUE_RESPONSES));
  for (uint32_t type : {NUVHCI_QUEUE_REQUESTS, NUVHCI_QUEUE_RESPONSES}) {
    // Starts as null so that the check after the refused call shows that no descriptor was handed
    // out with the error.
    IOMemoryDescriptor* memory = nullptr;
    IOOptionBits options = 0;
    // The type itself is valid but this client has no such queue, hence kIOReturnNoMemory. An
    // unknown type gets kIOReturnBadArgument instead, as MemoryAndNotificationPortTypes checks.
    EXPECT_EQ(logger->clientMemoryForType(type, &options, &memory), kIOReturnNoMemory) << type;
    EXPECT_EQ(memory, nullptr) << type;
  }
  IOMemoryDescriptor* memory = nullptr;
  IOOptionBits options = 0;
  ASSERT_EQ(logger->clientMemoryForType(NUVHCI_QUEUE_LOGS, &options, &memory), kIOReturnSuccess);
  ASSERT_NE(memory, nullptr);
  // clientMemoryForType returns a retained descriptor. The caller owns that reference and has to
  // release it, or the queue's memory stays referenced after the client is gone.
  memory->release();
  auto port = nxplatform::usbdev::AsyncPort::Create();
  // Ports follow the same rule as memory: a queue the logger lacks answers kIOReturnNoMemory,
  // while the logs queue takes the port.
  EXPECT_EQ(logger->registerNotificationPort(port, NUVHCI_QUEUE_REQUESTS, 0), kIOReturnNoMemory);
  EXPECT_EQ(logger->registerNotificationPort(port, NUVHCI_QUEUE_LOGS, 0), kIOReturnSuccess);
  logger->registerNotificationPort(nullptr, NUVHCI_QUEUE_LOGS, 0);
  // Log lines reach it.
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_ERROR, "Test", "Test", "a line");
  EXPECT_TRUE(Logged(DrainLogs(logger), "a line", NUVHCI_LOG_ERROR));
}

// Unloading the kext takes the root away while the proxy is still there to be asked. The root's
// departure is polled for, because the unload call may return before the proxy has dropped it. The
// opens use the daemon's pid and uid 0, so neither privilege nor exclusivity can explain the
// refusal, and even a logger, which needs no privilege, gets kIOReturnNoDevice.
TEST_F(UserClientTest, WithoutRootNeitherTypeOpens) {
  ASSERT_EQ(Kexts::Unload(kNuvhciIdentifier), kIOReturnSuccess);
  ASSERT_TRUE(Eventually([] { return !Proxy()->GetRoot(); }));
  for (uint32_t type : {NUVHCI_CLIENT_CONTROLLER, NUVHCI_CLIENT_LOGGER}) {
    IOReturn result = kIOReturnSuccess;
    EXPECT_EQ(Open(type, kDaemonPid, 0, &result), nullptr) << type;
    EXPECT_EQ(result, kIOReturnNoDevice) << type;
  }
}

TEST_F(UserClientTest, MemoryAndNotificationPortTypes) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // Types 0 to 2 each map a queue and 3 is the first value past them, so the pair of checks pins
  // down the upper bound.
  for (uint32_t type : {0u, 1u, 2u}) {
    IOMemoryDescriptor* memory = nullptr;
    IOOptionBits options = 0;
    EXPECT_EQ(client->clientMemoryForType(type, &options, &memory), kIOReturnSuccess) << type;
    ASSERT_NE(memory, nullptr);
    memory->release();
  }
  IOMemoryDescriptor* memory = nullptr;
  IOOptionBits options = 0;
  EXPECT_EQ(client->clientMemoryForType(3, &options, &memory), kIOReturnBadArgument);
  EXPECT_EQ(memory, nullptr);

  auto port = nxplatform::usbdev::AsyncPort::Create();
  EXPECT_EQ(client->registerNotificationPort(port, NUVHCI_QUEUE_REQUESTS, 0), kIOReturnSuccess);
  EXPECT_EQ(client->registerNotificationPort(port, NUVHCI_QUEUE_LOGS, 0), kIOReturnSuccess);
  // The daemon fills the responses queue and the kernel reads it during the daemon's own call, as
  // the ResponseTest cases show, so there is nobody to notify. The type is refused here although
  // clientMemoryForType accepts it.
  EXPECT_EQ(client->registerNotificationPort(port, NUVHCI_QUEUE_RESPONSES, 0), kIOReturnBadArgument);
  EXPECT_EQ(client->registerNotificationPort(port, 7, 0), kIOReturnBadArgument);
  client->registerNotificationPort(nullptr, NUVHCI_QUEUE_REQUESTS, 0);
  client->registerNotificationPort(nullptr, NUVHCI_QUEUE_LOGS, 0);
}

// ---- the method table ----

TEST_F(UserClientTest, MethodTableEnforcesSizesAndCounts) {
  // A controller client is used so that a refusal comes from the argument shape and not from the
  // privilege check that loggers meet.
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  uint8_t in[200] = {};
  uint8_t out[16] = {};
  struct Case {
    uint32_t selector;
    uint32_t structIn;
    uint32_t scalarsIn;
    uint32_t scalarsOut;
    uint32_t structOut;
  };
  // Each row differs from the selector's declared shape in one place.
  const Case refused[] = {
      {NUVHCI_SEL_USBCMD, kIsocResponseBytes, 0, 0, 0},
      {NUVHCI_SEL_USBCMD_ISOC, kResponseBytes, 0, 0, 0},
      {NUVHCI_SEL_ATTACH, 16, 0, 0, 3},
      {NUVHCI_SEL_ATTACH, 15, 0, 0, 4},
      {NUVHCI_SEL_DETACH, 16, 0, 0, 0},
      {NUVHCI_SEL_SHARE, 8, 0, 0, 0},
      {NUVHCI_SEL_UNSHARE, 0, 0, 0, 0},
      {NUVHCI_SEL_RESET, 4, 1, 0, 0},
      {NUVHCI_SEL_GET_LOG_LEVEL, 0, 0, 2, 0},
      {NUVHCI_SEL_SET_LOG_LEVEL, 0, 0, 0, 0},
      {NUVHCI_SEL_SET_LOG_LEVEL, 0, 2, 0, 0},
      {NUVHCI_SEL_LAUNCH_VHC, 16, 0, 0, 0},
  };
  // Builds each call from its row and expects the table to refuse it. The two attach rows show the
  // method: 16 bytes in with 3 out, then 15 in with 4 out, so the accepted shape is exactly 16 in
  // and 4 out, and a size one byte short on either side fails. Scalars are filled with 1, as their
  // count is what matters here.
  for (const Case& c : refused) {
    MethodCall call;
    call.structIn = in;
    call.structInSize = c.structIn;
    call.scalarsIn.assign(c.scalarsIn, 1);
    call.scalarsOutCount = c.scalarsOut;
    call.structOut = out;
    call.structOutSize = c.structOut;
    EXPECT_EQ(Call(client, c.selector, call), kIOReturnBadArgument) << "selector " << c.selector;
  }
}

TEST_F(UserClientTest, SelectorsBeyondTheTableAreUnsupported) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // 10 is the first index past the table, and 0xFFFFFFFF would turn into -1 if the bound were
  // checked as a signed number and so slip below it.
  for (uint32_t selector : {10u, 11u, 0xFFFFFFFFu}) {
    MethodCall call;
    EXPECT_EQ(Call(client, selector, call), kIOReturnUnsupported) << selector;
  }
}

// The activity check has to come before everything else. The calls carry no arguments, so a
// selector that needs a structure would otherwise answer kIOReturnBadArgument, and selector 10,
// which lies past the table, would answer kIOReturnUnsupported. The same kIOReturnOffline for 0 to
// 10 shows that neither check was reached.
TEST_F(UserClientTest, InactiveClientAnswersOfflineToEverySelector) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->terminate());
  for (uint32_t selector = 0; selector <= 10; ++selector) {
    MethodCall call;
    EXPECT_EQ(Call(client, selector, call), kIOReturnOffline) << selector;
  }
}

TEST_F(UserClientTest, LoggerClientReachesOnlyTheLogLevel) {
  // Opened with uid 0, so the refusals below depend on the client's type: being root does not turn
  // a logger into a controller.
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER, 600, 0);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(Share(logger, kLocationA), kIOReturnNotPrivileged);
  EXPECT_EQ(Launch(logger), kIOReturnNotPrivileged);
  EXPECT_EQ(CallStruct(logger, NUVHCI_SEL_RESET, nuvhci_reset_request{kLocationA}), kIOReturnNotPrivileged);

  MethodCall set;
  set.scalarsIn = {3};
  EXPECT_EQ(Call(logger, NUVHCI_SEL_SET_LOG_LEVEL, set), kIOReturnSuccess);
  MethodCall get;
  get.scalarsOutCount = 1;
  EXPECT_EQ(Call(logger, NUVHCI_SEL_GET_LOG_LEVEL, get), kIOReturnSuccess);
  // Asserted before the element is read, since indexing an empty vector would be undefined.
  ASSERT_EQ(get.scalarsOut.size(), 1u);
  EXPECT_EQ(get.scalarsOut[0], 3u);
  // The level lives in the proxy and is shared by the whole kext; the client merely passes it on,
  // so both ways of reading it must agree.
  EXPECT_EQ(Proxy()->GetLogLevel(), 3u);
}

TEST_F(UserClientTest, SetLogLevelTakesTheLow32Bits) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  ASSERT_NE(logger, nullptr);
  MethodCall set;
  // Scalars are 64 bits wide but the level has 32. Here the upper half is 5 and the lower half 2,
  // and the level becomes 2: the upper half is dropped without an error.
  set.scalarsIn = {0x0000000500000002ull};
  EXPECT_EQ(Call(logger, NUVHCI_SEL_SET_LOG_LEVEL, set), kIOReturnSuccess);
  EXPECT_EQ(Proxy()->GetLogLevel(), 2u);
}

// The client is open but has neither launched a host controller nor been given one through
// SetHostController. Both calls have the right shape and pass the method table, so
// kIOReturnNoDevice comes from the methods themselves.
TEST_F(UserClientTest, DeviceMethodsWithoutHostControllerAnswerNoDevice) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  nuvhci_attach_response located{};
  EXPECT_EQ(CallStruct(client, NUVHCI_SEL_ATTACH, nuvhci_attach_request{7, 2, 0}, &located, sizeof(located)),
            kIOReturnNoDevice);
  EXPECT_EQ(CallStruct(client, NUVHCI_SEL_DETACH, nuvhci_detach_request{7}), kIOReturnNoDevice);
}

// ---- requests to the daemon ----

TEST_F(UserClientTest, RequestsTravelAsHeaderAndPayloadEntries) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // The setup packet names 5 bytes and serves two requests: one that sends 5 bytes and one of
  // length 0. The payload follows the length argument and not the length inside the packet, which
  // is why the second request produces a header alone.
  const IOUSBDevRequest setup{0x21, 0x09, 0x0200, 0x0001, 5};
  EXPECT_TRUE(client->SendCtrlRequest(0x11, 0x22, 0, NUVHCI_DIR_OUT, &setup, 5, data.data()));
  EXPECT_TRUE(client->SendCtrlRequest(0x12, 0x22, 0, NUVHCI_DIR_IN, &setup, 0, nullptr));
  EXPECT_TRUE(client->SendBulkRequest(0x13, 0x22, 2, NUVHCI_DIR_IN, 512, nullptr));
  EXPECT_TRUE(client->SendIntrRequest(0x14, 0x22, 1, NUVHCI_DIR_OUT, 5, data.data()));
  // Two frames that share one data block: the first covers 3 bytes from offset 0 and the second 2
  // bytes from offset 3, together the 5 bytes of data.
  const nuvhci_iso_frame_request frames[2] = {{0, 3, 0}, {3, 2, 0}};
  EXPECT_TRUE(client->SendIsocRequest(0x15, 0x22, 3, NUVHCI_DIR_OUT, frames, 2, 5, data.data()));
  EXPECT_TRUE(client->SendCancelRequest(0x13, 0x22, 2, NUVHCI_DIR_IN));
  EXPECT_TRUE(client->SendResetPort(0x3000, 0x22));
  EXPECT_TRUE(client->SendServiceMessage(NUVHCI_REQ_DISCONNECTED, 0x22));

  const std::vector<std::vector<uint8_t>> entries = Drain(client, NUVHCI_QUEUE_REQUESTS);
  // Eight requests make eleven entries: the control, interrupt and isochronous requests with data
  // add one payload entry each. The headers are therefore at 0, 2, 3, 4, 6, 8, 9 and 10, and the
  // payloads at 1, 5 and 7.
  ASSERT_EQ(entries.size(), 11u);
  // Entries differ in length by request type, so at most the entry's own bytes are copied into a
  // zeroed structure. Fields past the end of a short header read as 0, and copying avoids any
  // demand on the alignment of the entry's buffer.
  auto header = [&](size_t i) {
    nuvhci_request r{};
    std::memcpy(&r, entries[i].data(), std::min(entries[i].size(), sizeof(r)));
    return r;
  };
  // Control with data: 40-byte header, then the data block.
  EXPECT_EQ(entries[0].size(), 40u);
  EXPECT_EQ(header(0).type, NUVHCI_REQ_CTRL);
  EXPECT_EQ(header(0).payloadLength, 5u);
  EXPECT_EQ(header(0).setup.bRequest, 0x09);
  EXPECT_EQ(entries[1], data);
  // Control of length 0: one entry.
  EXPECT_EQ(entries[2].size(), 40u);
  EXPECT_EQ(header(2).payloadLength, 0u);
  // Bulk without data: payload 0, transfer length kept.
  EXPECT_EQ(entries[3].size(), 32u);
  EXPECT_EQ(header(3).type, NUVHCI_REQ_BULK);
  EXPECT_EQ(header(3).payloadLength, 0u);
  // An IN transfer has nothing to send along, but the daemon still has to learn how many bytes are
  // wanted. The two lengths are therefore separate fields: 0 bytes follow, 512 are requested.
  EXPECT_EQ(header(3).transferLength, 512u);
  EXPECT_EQ(header(3).direction, NUVHCI_DIR_IN);
  // Interrupt with data.
  EXPECT_EQ(header(4).type, NUVHCI_REQ_INTR);
  EXPECT_EQ(header(4).payloadLength, 5u);
  EXPECT_EQ(entries[5], data);
  // Isochronous: 144-byte header with its frames, then the data.
  EXPECT_EQ(entries[6].size(), 144u);
  EXPECT_EQ(header(6).type, NUVHCI_REQ_ISOC);
  EXPECT_EQ(header(6).isoc.frameCount, 2u);
  EXPECT_EQ(header(6).isoc.frames[1].offset, 3u);
  EXPECT_EQ(header(6).isoc.startFrame, 0u);
  EXPECT_EQ(entries[7], data);
  // Cancel, reset port and service message: 32 bytes, no payload.
  EXPECT_EQ(header(8).type, NUVHCI_REQ_CANCEL);
  // The cancel repeats the context, device and endpoint of the bulk request sent above as 0x13;
  // the context is what ties it to that transfer.
  EXPECT_EQ(header(8).context, 0x13u);
  EXPECT_EQ(header(8).transferLength, 0u);
  EXPECT_EQ(header(9).type, NUVHCI_REQ_RESET_PORT);
  EXPECT_EQ(header(9).context, 0x3000u);
  EXPECT_EQ(header(9).endpoint, 0);
  EXPECT_EQ(header(10).type, NUVHCI_REQ_DISCONNECTED);
  EXPECT_EQ(header(10).context, 0u);
  EXPECT_EQ(header(10).deviceId, 0x22u);
  for (size_t i : {8u, 9u, 10u}) EXPECT_EQ(entries[i].size(), 32u) << i;
}

// An OUT request that announces 8 bytes but brings no data must fail before its header is queued.
// Otherwise the daemon would read the header and take the next request's entry for the missing
// payload. An IN request without data is valid, as the bulk request in the test above shows.
TEST_F(UserClientTest, RequestWithoutItsDataIsRefused) {
  // Opened before the send because a logger receives the lines written while it is open.
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  const IOUSBDevRequest setup{0x00, 0x09, 1, 0, 8};
  EXPECT_FALSE(client->SendCtrlRequest(1, 2, 0, NUVHCI_DIR_OUT, &setup, 8, nullptr));
  EXPECT_TRUE(Drain(client, NUVHCI_QUEUE_REQUESTS).empty());
  EXPECT_TRUE(Logged(DrainLogs(logger), "no payload", NUVHCI_LOG_ERROR, "NuvolinkUserClient"));
}

TEST_F(UserClientTest, LargestBulkRequestFitsTheQueue) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  std::vector<uint8_t> data(1024000);
  // The pattern runs through all 256 byte values, so data that arrives shifted by a few bytes or
  // put together wrongly does not compare equal, as a constant fill might.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(client->SendBulkRequest(9, 1, 2, NUVHCI_DIR_OUT, static_cast<uint32_t>(data.size()), data.data()));
  std::vector<std::vector<uint8_t>> entries = Drain(client, NUVHCI_QUEUE_REQUESTS);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size(), 32u);
  EXPECT_EQ(entries[1], data);

  // Wherever the daemon has left the emptied queue, header and payload go
  // on together at once: the header does not keep the payload waiting.
  const std::vector<uint8_t> smaller(600000, 0x11);
  // Sending and draining 600,000 bytes moves the place in the ring from which the queue continues.
  // The large request afterwards thus starts from another position than the first one did.
  ASSERT_TRUE(client->SendBulkRequest(10, 1, 2, NUVHCI_DIR_OUT, static_cast<uint32_t>(smaller.size()), smaller.data()));
  ASSERT_EQ(Drain(client, NUVHCI_QUEUE_REQUESTS).size(), 2u);
  // On virtual time waits are recorded instead of spent, so even a single retry would show up in
  // the logs read below.
  KernelClock::Control::UseVirtualTime(true);
  KernelClock::Control::ClearSleepLog();
  const bool sent =
      client->SendBulkRequest(11, 1, 2, NUVHCI_DIR_OUT, static_cast<uint32_t>(data.size()), data.data());
  // Two records are needed: SleepLog holds plain sleeps, while TimedOutLockSleeps holds this
  // thread's lock waits that ran to their deadline. Both are saved, and real time is restored,
  // before the first ASSERT can leave the test body.
  const std::vector<unsigned> sleeps = KernelClock::Control::SleepLog();
  const std::vector<unsigned> waits = KernelClock::Control::TimedOutLockSleeps(thread_tid(current_thread()));
  KernelClock::Control::UseVirtualTime(false);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(waits.empty());
  entries = Drain(client, NUVHCI_QUEUE_REQUESTS);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size(), 32u);
  EXPECT_EQ(entries[1], data);
}

// A full queue is tried again after each wait of kEnqueueRetrySleepsMs, and the send fails once
// the series is used up. The test checks the waits one by one, their sum on the virtual clock and
// the error lines that reach the logger.
TEST_F(UserClientTest, FullQueueIsRetriedOnTheSeriesThenGivenUp) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // Fill the requests queue: the daemon reads nothing.
  std::vector<uint8_t> block(kQueueEntryBytes);
  OSPtr<IOSharedDataQueue> queue = client->GetQueue(NUVHCI_QUEUE_REQUESTS);
  // Large blocks fill the queue quickly but leave a remainder in which a 32-byte header could
  // still fit. The second loop closes it with one-byte entries until even those are refused, so
  // the send below fails on its header.
  while (queue->enqueue(block.data(), static_cast<uint32_t>(block.size()))) {
  }
  while (queue->enqueue(block.data(), 1)) {
  }
  KernelClock::Control::UseVirtualTime(true);
  KernelClock::Control::ClearSleepLog();
  const uint64_t before = mach_absolute_time();
  EXPECT_FALSE(client->SendBulkRequest(1, 2, 3, NUVHCI_DIR_IN, 64, nullptr));
  const uint64_t after = mach_absolute_time();
  // The retries wait for a close on the series (ending at each deadline).
  const std::vector<unsigned> sleeps = KernelClock::Control::TimedOutLockSleeps(thread_tid(current_thread()));
  KernelClock::Control::UseVirtualTime(false);

  EXPECT_EQ(sleeps, std::vector<unsigned>(kEnqueueRetrySleepsMs.begin(), kEnqueueRetrySleepsMs.end()));
  uint64_t beforeLast = 0;
  // Written as i + 1 < size so that an empty list gives no rounds; size() - 1 would wrap around to
  // a huge number.
  for (size_t i = 0; i + 1 < sleeps.size(); ++i) beforeLast += sleeps[i];
  EXPECT_EQ(beforeLast, 64550u);  // the 16th attempt, after the first
  // The whole series lasts 104,475 ms, of which 64,550 ms lie before the last wait, leaving 39,925
  // ms for that one. The difference is compared in nanoseconds, so the virtual clock has to move
  // by exactly the waits and by nothing else.
  EXPECT_EQ(after - before, 104475ull * 1000 * 1000);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
  EXPECT_TRUE(Logged(logs, "send header failed 0xe00002d6", NUVHCI_LOG_ERROR));
  EXPECT_TRUE(Logged(logs, "failed 0xe00002d6", NUVHCI_LOG_ERROR));
}

// This test runs on real time, because a second thread must really be waiting when the client goes
// away. Both ways of going, the daemon's close and termination, have to wake the sender, which
// then reports failure.
TEST_F(UserClientTest, CloseEndsTheRetryOfASenderAtOnce) {
  // Far below the 104,475 ms of the series; far above a prompt end.
  constexpr auto kPrompt = std::chrono::seconds(5);
  struct Case {
    const char* what;
    bool daemonClose;  // clientClose (the daemon's close), else terminate
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"bulk OUT of 1 MB, daemon's close", true, std::vector<uint8_t>(1000000, 0x5A)},
      {"bulk OUT of 1 MB, terminated", false, std::vector<uint8_t>(1000000, 0x5A)},
      {"request without data, daemon's close", true, {}},
  };
  // Each round takes a new pid for its controller. That the next round can open one at all also
  // shows that the previous client, closed or terminated, gave up the exclusive place.
  int pid = kDaemonPid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER, pid + 100);
    NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER, pid++);
    ASSERT_NE(client, nullptr);
    // Nobody reads the requests queue.
    std::vector<uint8_t> block(kQueueEntryBytes);
    OSPtr<IOSharedDataQueue> queue = client->GetQueue(NUVHCI_QUEUE_REQUESTS);
    // Filled in two steps, large blocks and then single bytes, so that not even the header of the
    // request without data finds room.
    while (queue->enqueue(block.data(), static_cast<uint32_t>(block.size()))) {
    }
    while (queue->enqueue(block.data(), 1)) {
    }
    // The task captures the client and the row by reference. That holds because the future
    // returned by std::async waits for the task in its destructor, and it is destroyed before the
    // variables declared ahead of it, even when an ASSERT leaves the round early.
    std::future<bool> sent = std::async(std::launch::async, [&] {
      return client->SendBulkRequest(1, 2, 3, NUVHCI_DIR_OUT, static_cast<uint32_t>(c.data.size()),
                                     c.data.empty() ? nullptr : c.data.data());
    });
    // The sender found the queue full and retries.
    ASSERT_TRUE(Eventually([&] { return Logged(DrainLogs(logger), "requests queue full, retrying"); }));
    // Timing starts after the sender has logged its first retry. Closing sooner could catch the
    // sender before it waits, and the test would then show nothing about waking it.
    const auto start = std::chrono::steady_clock::now();
    if (c.daemonClose) {
      Close(client);
    } else {
      client->terminate();
    }
    // The close itself must be prompt as well: it may not sit out the sender's remaining retries.
    // The sender then gets the same limit of its own, checked with wait_for so that a late one is
    // reported before get() would block.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    ASSERT_EQ(sent.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    Close(logger);
  }
}

// The counterpart of the full queue: with room available the first attempt succeeds, and neither a
// plain sleep nor a lock wait may be recorded.
TEST_F(UserClientTest, EnqueueSucceedsOnTheFirstAttemptThatFits) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  KernelClock::Control::UseVirtualTime(true);
  KernelClock::Control::ClearSleepLog();
  EXPECT_TRUE(client->SendServiceMessage(NUVHCI_REQ_CONNECTED, 5));
  EXPECT_TRUE(KernelClock::Control::SleepLog().empty());
  EXPECT_TRUE(KernelClock::Control::TimedOutLockSleeps(thread_tid(current_thread())).empty());
  KernelClock::Control::UseVirtualTime(false);
}

// ---- responses ----

class ResponseTest : public UserClientTest {
 protected:
  // Gives the client a RecordingVHC in place of a launched controller, so that a test can read
  // back what each response call handed on. The order matters: the base must be set up before a
  // client can open, and the controller is made for that client before being attached to it.
  void SetUp() override {
    UserClientTest::SetUp();
    client_ = Open(NUVHCI_CLIENT_CONTROLLER);
    ASSERT_NE(client_, nullptr);
    KernelClock::Control::UseVirtualTime(true);  // attach and detach pause on the kernel's clock
    vhc_ = RecordingVHC::Make(0, client_);
    ASSERT_TRUE(vhc_);
    client_->SetHostController(vhc_.get());
  }
  void TearDown() override {
    // The client is detached from the controller before the test drops its reference, so it is not
    // left pointing at a released object. The null check covers a SetUp that failed before the
    // client opened.
    if (client_ != nullptr) client_->SetHostController(nullptr);
    vhc_.reset();
    UserClientTest::TearDown();
  }

  // Plays the daemon's call. The selector decides how many bytes of the same structure are passed:
  // the short form ends after kResponseBytes, the isochronous form also covers the frame records.
  // The size field inside the structure is not set here and remains the test's job.
  IOReturn Respond(const nuvhci_response& response, uint32_t selector = NUVHCI_SEL_USBCMD) {
    MethodCall call;
    call.structIn = &response;
    call.structInSize = selector == NUVHCI_SEL_USBCMD ? kResponseBytes : kIsocResponseBytes;
    return Call(client_, selector, call);
  }
  // Puts the payload where the daemon would. It has to happen before Respond, because the call
  // looks for its payload at the head of the queue. A failing ASSERT leaves this helper but not
  // the calling test.
  void QueuePayload(const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(client_->GetQueue(NUVHCI_QUEUE_RESPONSES)
                    ->enqueue(payload.data(), static_cast<uint32_t>(payload.size())));
  }
  bool ResponsesEmpty() { return client_->GetQueue(NUVHCI_QUEUE_RESPONSES)->peek() == nullptr; }

  NuvolinkUserClient* client_ = nullptr;
  OSPtr<RecordingVHC> vhc_;
};

TEST_F(ResponseTest, WithoutPayloadCompletesWithNullDataAndLeavesQueueAlone) {
  // With payloadLength 0 the call must not touch the queue. The stray entry makes that visible: it
  // has to be there still at the end, and the completion must not carry its bytes.
  QueuePayload({9, 9});  // an entry that belongs to nobody's call
  nuvhci_response response{};
  response.size = kResponseBytes;
  response.context = 0x77;
  response.status = static_cast<uint32_t>(kIOReturnTimeout);
  EXPECT_EQ(Respond(response), kIOReturnSuccess);
  const std::vector<RecordingVHC::Completion> done = vhc_->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].context, 0x77u);
  EXPECT_EQ(done[0].status, static_cast<uint32_t>(kIOReturnTimeout));
  EXPECT_FALSE(done[0].hadData);
  EXPECT_TRUE(done[0].frames.empty());
  EXPECT_FALSE(ResponsesEmpty());
}

// The announced length, 4, equals the size of the queued entry, so the entry is accepted, its
// bytes go to the controller under context 0x78 and the queue is empty afterwards.
TEST_F(ResponseTest, WithPayloadHandsOnTheHeadEntryAndRemovesIt) {
  const std::vector<uint8_t> payload = {0x12, 0x01, 0x00, 0x02};
  QueuePayload(payload);
  nuvhci_response response{};
  response.size = kResponseBytes;
  response.payloadLength = static_cast<uint32_t>(payload.size());
  response.context = 0x78;
  EXPECT_EQ(Respond(response), kIOReturnSuccess);
  const std::vector<RecordingVHC::Completion> done = vhc_->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].hadData);
  EXPECT_EQ(done[0].data, payload);
  EXPECT_TRUE(ResponsesEmpty());
}

TEST_F(ResponseTest, IsochronousFormCarriesItsFrames) {
  const std::vector<uint8_t> payload(24, 0xAB);
  QueuePayload(payload);
  nuvhci_response response{};
  response.size = kIsocResponseBytes;
  response.kind = NUVHCI_RESP_ISOC;
  response.payloadLength = 24;
  response.context = 0x79;
  response.frameCount = 3;
  response.frames[0] = {8, 0};
  // Frame 1 stays zeroed, so the lengths 8, 0 and 16 add up to the 24 payload bytes. Frame 2
  // carries an error to show that each frame keeps a status of its own.
  response.frames[2] = {16, static_cast<uint32_t>(kIOReturnError)};
  EXPECT_EQ(Respond(response, NUVHCI_SEL_USBCMD_ISOC), kIOReturnSuccess);
  const std::vector<RecordingVHC::Completion> done = vhc_->Completions();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].frames.size(), 3u);
  EXPECT_EQ(done[0].frames[0].actualLength, 8u);
  EXPECT_EQ(done[0].frames[2].status, static_cast<uint32_t>(kIOReturnError));

  // A frame count beyond the form's eight records is cut to eight.
  response.payloadLength = 0;
  // The first call used up the payload, so this one announces none, or it would be refused for a
  // missing entry. A count of 1000 comes back as kMaxIsocFrames: the count is the caller's claim,
  // and following it would read far past the frame records of the structure.
  response.frameCount = 1000;
  EXPECT_EQ(Respond(response, NUVHCI_SEL_USBCMD_ISOC), kIOReturnSuccess);
  EXPECT_EQ(vhc_->Completions().back().frames.size(), kMaxIsocFrames);
}

// Two ways for a payload to fail its check: announced as 8 bytes with nothing queued, then
// announced as 8 with 3 queued. In the second case the entry is removed despite the error, since
// it would otherwise sit at the head and be matched with the next response. Nothing reaches the
// controller either time.
TEST_F(ResponseTest, PayloadThatIsNotQueuedOrOfAnotherSizeIsRefused) {
  nuvhci_response response{};
  response.size = kResponseBytes;
  response.payloadLength = 8;
  EXPECT_EQ(Respond(response), kIOReturnBadArgument);
  QueuePayload({1, 2, 3});
  EXPECT_EQ(Respond(response), kIOReturnBadArgument);
  EXPECT_TRUE(ResponsesEmpty());  // the entry was this call's
  EXPECT_TRUE(vhc_->Completions().empty());
}

TEST_F(ResponseTest, PayloadWithoutHostControllerIsAnErrorAndStillRemoved) {
  // The client from SetUp has to go first, as a second controller client would be refused. The
  // fresh one has no host controller, and because Respond and QueuePayload work on client_, the
  // calls are written out below.
  Close(client_);
  NuvolinkUserClient* fresh = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1);
  ASSERT_NE(fresh, nullptr);
  const std::vector<uint8_t> payload = {1, 2};
  ASSERT_TRUE(fresh->GetQueue(NUVHCI_QUEUE_RESPONSES)->enqueue(payload.data(), 2));
  nuvhci_response response{};
  response.size = kResponseBytes;
  response.payloadLength = 2;
  MethodCall call;
  call.structIn = &response;
  call.structInSize = kResponseBytes;
  EXPECT_EQ(Call(fresh, NUVHCI_SEL_USBCMD, call), kIOReturnError);
  EXPECT_EQ(fresh->GetQueue(NUVHCI_QUEUE_RESPONSES)->peek(), nullptr);
  // Without payload the answer is success; nothing is handed on.
  response.payloadLength = 0;
  // The call still points at the same response structure, so changing payloadLength above is
  // enough to change what is sent.
  EXPECT_EQ(Call(fresh, NUVHCI_SEL_USBCMD, call), kIOReturnSuccess);
}

// The daemon rewrites the payload entry's size word after the kernel's n-th
// read of a size word (the queue memory's seam), as a second thread of a
// hostile caller may at any time.
struct PayloadSizeFlip {
  // Number of size reads until the rewrite. Static and inline because the hook is a plain function
  // pointer and can carry no state of its own.
  static inline std::atomic<int> readsLeft{0};
  static inline uint32_t value = 0;
  static void Hook(uint8_t* word) {
    // fetch_sub returns the value before the decrement, so the rewrite happens at one read
    // exactly. With 2 set, the first read sees 2 and does nothing, the second sees 1 and writes,
    // and later reads see 0 and below.
    if (readsLeft.fetch_sub(1) == 1) std::memcpy(word, &value, sizeof(value));
  }
};

// Each row changes the entry's size word at another moment, larger or smaller than the 4 bytes
// queued. The call must settle on one reading of the size and use it throughout: re-reading after
// the check could deliver 20480 bytes from a 4-byte entry, or a single byte where 4 were
// announced.
TEST_F(ResponseTest, PayloadSizeRewrittenAfterItsCheckIsNeverHandedOn) {
  struct Case {
    const char* what;
    int afterReads;
    uint32_t value;
  };
  const Case cases[] = {
      {"grown to 20480 after the first read", 1, 20480},
      {"grown to 20480 after the second read", 2, 20480},
      {"grown to 20480 after the third read", 3, 20480},
      {"shrunk to 1 after the first read", 1, 1},
  };
  // The recording controller keeps its completions across the rows, so the expected count grows by
  // one each time, and back() is the completion of the current row.
  size_t completions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> payload = {0x12, 0x01, 0x00, 0x02};
    QueuePayload(payload);
    nuvhci_response response{};
    response.size = kResponseBytes;
    response.payloadLength = static_cast<uint32_t>(payload.size());
    response.context = 0x80;
    // Armed after the payload has been queued, so reads made while enqueuing are not counted. The
    // previous hook is put back right after the call, before Drain reads the queue.
    PayloadSizeFlip::readsLeft = c.afterReads;
    PayloadSizeFlip::value = c.value;
    const DataQueue::SizeReadHook previous = DataQueue::SetSizeReadHook(&PayloadSizeFlip::Hook);
    const IOReturn result = Respond(response);
    DataQueue::SetSizeReadHook(previous);
    // The length checked is the length delivered: the bytes queued.
    EXPECT_EQ(result, kIOReturnSuccess);
    const std::vector<RecordingVHC::Completion> done = vhc_->Completions();
    ASSERT_EQ(done.size(), ++completions);
    EXPECT_EQ(done.back().data, payload);
    // Whatever the rewritten word left behind, the next call starts clean.
    Drain(client_, NUVHCI_QUEUE_RESPONSES);
    OSPtr<IOSharedDataQueue> queue = client_->GetQueue(NUVHCI_QUEUE_RESPONSES);
    IODataQueueMemory* memory = queue->getMemory();
    // An entry's size decides how far head moves, so a rewritten size can leave head out of step
    // with tail. Equal positions mean an empty queue, and setting both to 0 gives the next row a
    // known start.
    std::atomic_ref<uint32_t>(memory->head).store(0);
    std::atomic_ref<uint32_t>(memory->tail).store(0);
  }
}

// ---- virtual devices ----

TEST_F(ResponseTest, AttachAndDetachKeepVirtualDevicesCurrent) {
  nuvhci_attach_response located{};
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{0x1A2B, 2, 0}, &located, sizeof(located)),
            kIOReturnSuccess);
  // No guest driver has found the controller yet: the location is unknown.
  EXPECT_EQ(located.locationId, vhc_->LocationIDByPort(0));
  EXPECT_EQ(located.locationId, NuvolinkVHC::kNoLocation);
  // The client publishes its devices as a dictionary keyed by the device id in lower-case
  // hexadecimal without a prefix: 0x1A2B becomes "1a2b". The value is the location that the attach
  // call returned.
  OSDictionary* devices = OSDynamicCast<OSDictionary>(client_->getProperty("VirtualDevices"));
  ASSERT_NE(devices, nullptr);
  OSNumber* location = OSDynamicCast<OSNumber>(devices->getObject("1a2b"));
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->unsigned32BitValue(), located.locationId);

  // The daemon hears of the connection.
  std::vector<nuvhci_request> requests = DrainRequests(client_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_CONNECTED);
  EXPECT_EQ(requests[0].deviceId, 0x1A2Bu);

  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_DETACH, nuvhci_detach_request{0x1A2B}), kIOReturnSuccess);
  // Fetched again instead of reusing the earlier pointer, because the client may have put a new
  // dictionary in the property.
  devices = OSDynamicCast<OSDictionary>(client_->getProperty("VirtualDevices"));
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->getObject("1a2b"), nullptr);
  requests = DrainRequests(client_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_DISCONNECTED);

  // Detaching what is not attached: not found, still reported.
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_DETACH, nuvhci_detach_request{0x1A2B}), kIOReturnNotFound);
  requests = DrainRequests(client_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_DISCONNECTED);
}

// Attaches devices until each of the kMaxPorts ports is taken and then tries one more. That one
// gets kIOReturnNoResources and must not appear in VirtualDevices, whose count stays at kMaxPorts.
// The requests queue is drained in each round because every successful attach adds a message for
// the daemon.
TEST_F(ResponseTest, SixteenthDeviceFindsNoPort) {
  for (uint64_t id = 1; id <= NuvolinkVHC::kMaxPorts; ++id) {
    nuvhci_attach_response located{};
    ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{id, 2, 0}, &located, sizeof(located)),
              kIOReturnSuccess);
    Drain(client_, NUVHCI_QUEUE_REQUESTS);
  }
  nuvhci_attach_response located{};
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{99, 2, 0}, &located, sizeof(located)),
            kIOReturnNoResources);
  OSDictionary* devices = OSDynamicCast<OSDictionary>(client_->getProperty("VirtualDevices"));
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->getCount(), NuvolinkVHC::kMaxPorts);
}

// ---- claims ----

class ClaimTest : public UserClientTest {
 protected:
  // Both devices are plugged in before the client opens, so each test starts with two known
  // locations, no claims and reset counts of 0.
  void SetUp() override {
    UserClientTest::SetUp();
    ASSERT_TRUE(UsbNubs::Plug({kLocationA, 0x1234, 0x0001, "A", 1, UsbFamily::kHost, "", 0x0100}));
    ASSERT_TRUE(UsbNubs::Plug({kLocationB, 0x1234, 0x0002, "B", 1, UsbFamily::kHost, "", 0x0100}));
    client_ = Open(NUVHCI_CLIENT_CONTROLLER);
    ASSERT_NE(client_, nullptr);
  }
  // Reads the claims from the published property, as an outside observer would see them. A missing
  // property and an empty set both give an empty list. An OSSet has no order, hence the sort,
  // which lets tests compare the result with a plain vector.
  std::vector<uint32_t> Claimed(NuvolinkUserClient* client) {
    std::vector<uint32_t> locations;
    OSSet* set = OSDynamicCast<OSSet>(client->getProperty("Claimed"));
    if (set == nullptr) return locations;
    for (OSObject* member : set->members()) {
      locations.push_back(OSDynamicCast<OSNumber>(member)->unsigned32BitValue());
    }
    std::sort(locations.begin(), locations.end());
    return locations;
  }
  NuvolinkUserClient* client_ = nullptr;
};

TEST_F(ClaimTest, SharingTwiceIsRefusedAndTheClaimStaysOnce) {
  EXPECT_EQ(Share(client_, kLocationA), kIOReturnSuccess);
  EXPECT_EQ(Share(client_, kLocationA), kIOReturnBadArgument);
  EXPECT_EQ(Claimed(client_), std::vector<uint32_t>{kLocationA});
  EXPECT_TRUE(client_->IsLocationClaimed(kLocationA));
  // The proxy also reports which process holds the claim. Callers that do not need the pid pass
  // null, as the root's checks below do.
  int pid = 0;
  EXPECT_TRUE(Proxy()->IsLocationClaimed(kLocationA, &pid));
  EXPECT_EQ(pid, kDaemonPid);
  EXPECT_TRUE(Root()->IsLocationClaimed(kLocationA, nullptr));
  EXPECT_FALSE(Root()->IsLocationClaimed(kLocationB, nullptr));
  // The claim reset the device once.
  EXPECT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationA) == 1; }));
}

// A failed unshare must not disturb other claims. The device at kLocationA ends with 2 resets, one
// from the share and one from the successful unshare.
TEST_F(ClaimTest, UnsharingAnUnknownLocationLeavesTheOthers) {
  ASSERT_EQ(Share(client_, kLocationA), kIOReturnSuccess);
  EXPECT_EQ(Unshare(client_, kLocationB), kIOReturnNotFound);
  EXPECT_EQ(Claimed(client_), std::vector<uint32_t>{kLocationA});
  EXPECT_EQ(Unshare(client_, kLocationA), kIOReturnSuccess);
  EXPECT_TRUE(Claimed(client_).empty());
  EXPECT_FALSE(Proxy()->IsLocationClaimed(kLocationA, nullptr));
  EXPECT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationA) == 2; }));
}

TEST_F(ClaimTest, ClosingResetsEveryClaimedDeviceAndForgetsTheClaims) {
  ASSERT_EQ(Share(client_, kLocationA), kIOReturnSuccess);
  ASSERT_EQ(Share(client_, kLocationB), kIOReturnSuccess);
  // Waits for the resets caused by sharing, so that the step from 1 to 2 further down can be put
  // down to the close.
  ASSERT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationA) == 1 && UsbNubs::ResetCount(kLocationB) == 1; }));
  Close(client_);
  EXPECT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationA) == 2 && UsbNubs::ResetCount(kLocationB) == 2; }));
  EXPECT_FALSE(Proxy()->IsLocationClaimed(kLocationA, nullptr));
  EXPECT_FALSE(Proxy()->IsLocationClaimed(kLocationB, nullptr));
  EXPECT_EQ(Root()->ClientCount(), 0);
}

// The location has not been shared: a reset by the controller client needs no claim. The device at
// the other location must stay untouched.
TEST_F(ClaimTest, ResetMethodResetsTheDeviceAtTheLocation) {
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_RESET, nuvhci_reset_request{kLocationB}), kIOReturnSuccess);
  EXPECT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationB) == 1; }));
  EXPECT_EQ(UsbNubs::ResetCount(kLocationA), 0u);
}

// Resets by the hundred leave no thread behind, and a reset for which no
// thread can be had answers an error (no exception leaves the method); the
// resets after it run in turn.
TEST_F(ClaimTest, ResetsLeaveNoThreadBehindAndOneWithoutAThreadAnswersAnError) {
  // The baseline is taken from the running system, so the check further down measures what the 200
  // resets add. It allows one thread more than before, far from the 200 that would remain if none
  // were joined.
  const size_t before = Kernel::Control::LiveThreads();
  constexpr uint32_t kResets = 200;
  for (uint32_t i = 0; i < kResets; ++i) {
    ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_RESET, nuvhci_reset_request{kLocationB}), kIOReturnSuccess) << i;
    // One at a time, as the turns of one location take them anyway.
    ASSERT_TRUE(Eventually([&] { return UsbNubs::ResetCount(kLocationB) == i + 1; })) << i;
  }
  EXPECT_TRUE(Eventually([&] { return Kernel::Control::LiveThreads() <= before + 1; }))
      << Kernel::Control::LiveThreads() - before << " threads not joined";

  ASSERT_TRUE(Kernel::Control::Quiesce());  // no re-enumeration under way starts a thread meanwhile
  // Makes the next thread start fail, once. Kernel activity was brought to rest just before, so
  // the failure hits the reset call below and not some background work.
  Kernel::Control::FailThreadStarts(1);
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_RESET, nuvhci_reset_request{kLocationA}), kIOReturnNoResources);
  EXPECT_EQ(CallStruct(client_, NUVHCI_SEL_RESET, nuvhci_reset_request{kLocationA}), kIOReturnSuccess);
  EXPECT_TRUE(Eventually([] { return UsbNubs::ResetCount(kLocationA) == 1; }));
  ASSERT_TRUE(Kernel::Control::Quiesce());
  // Counted again after everything has come to rest: the reset that answered kIOReturnNoResources
  // must not be carried out late, so the one success is the one reset.
  EXPECT_EQ(UsbNubs::ResetCount(kLocationA), 1u);
}

// ---- loggers ----

TEST_F(UserClientTest, SixtyFifthLoggerIsRefused) {
  // Uid 0 is needed to reach kMaxLoggers, because some of the slots are closed to ordinary users.
  for (int i = 0; i < static_cast<int>(kMaxLoggers); ++i) {
    IOReturn result = kIOReturnError;
    ASSERT_NE(Open(NUVHCI_CLIENT_LOGGER, 1000 + i, 0, &result), nullptr) << i;
  }
  IOReturn result = kIOReturnSuccess;
  EXPECT_EQ(Open(NUVHCI_CLIENT_LOGGER, 2000, 0, &result), nullptr);
  EXPECT_NE(result, kIOReturnSuccess);
  // A slot that frees up takes the next one.
  Close(clients_.front());
  // The slot freed by the first client in the fixture's list is usable at once, so slots are
  // reused and not merely counted upwards.
  EXPECT_NE(Open(NUVHCI_CLIENT_LOGGER, 2001, 0, &result), nullptr);
}

TEST_F(UserClientTest, UsersCannotTakeTheLoggerSlotsKeptForRoot) {
  // The share open to ordinary users: the slots that remain once root's reserve is taken off.
  constexpr unsigned kUserSlots = kMaxLoggers - NuvolinkProxy::kRootLoggerSlots;
  struct Case {
    const char* what;
    unsigned rootFirst;  // root's loggers opened before the users'
    unsigned users;      // users' loggers that open
    unsigned rootAfter;  // root's loggers that open after them
  };
  // The three numbers of each row add up to kMaxLoggers, so every row ends with a full table. In
  // the second row, for example, 4 + kUserSlots + (kRootLoggerSlots - 4) is kUserSlots +
  // kRootLoggerSlots. The third row shows that the reserve works one way: root may go 10 beyond
  // it, and users then find 10 fewer.
  const Case cases[] = {
      {"users fill their share, root takes the rest", 0, kUserSlots, NuvolinkProxy::kRootLoggerSlots},
      {"root's loggers leave the users their share", 4, kUserSlots, NuvolinkProxy::kRootLoggerSlots - 4},
      {"root takes the users' share when it is free", NuvolinkProxy::kRootLoggerSlots + 10, kUserSlots - 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pid = 3000;
    IOReturn result = kIOReturnError;
    for (unsigned i = 0; i < c.rootFirst; ++i) ASSERT_NE(Open(NUVHCI_CLIENT_LOGGER, pid++, 0, &result), nullptr);
    for (unsigned i = 0; i < c.users; ++i) ASSERT_NE(Open(NUVHCI_CLIENT_LOGGER, pid++, kUserUid, &result), nullptr);
    // The next user's logger is refused, whatever is left.
    EXPECT_EQ(Open(NUVHCI_CLIENT_LOGGER, pid++, kUserUid, &result), nullptr);
    EXPECT_NE(result, kIOReturnSuccess);
    // Root's (the daemon's own) open still finds its slots.
    for (unsigned i = 0; i < c.rootAfter; ++i) {
      ASSERT_NE(Open(NUVHCI_CLIENT_LOGGER, pid++, 0, &result), nullptr) << i;
    }
    EXPECT_EQ(Open(NUVHCI_CLIENT_LOGGER, pid++, 0, &result), nullptr);  // all 64 taken
    // Empties the table for the next row. Inactive clients are not closed a second time, but the
    // reference held for each is released either way. The list is cleared afterwards so that later
    // cleanup does not release them again.
    for (NuvolinkUserClient* client : clients_) {
      if (!client->isInactive()) client->clientClose();
      client->release();
    }
    clients_.clear();
  }
}

TEST_F(UserClientTest, OnlyRootSetsTheLogLevel) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  ASSERT_NE(logger, nullptr);
  DrainLogs(logger);
  struct Case {
    uint32_t type;
    uint32_t uid;
    IOReturn expected;
  };
  // Rows one and two differ in the uid alone, which shows that a logger's right to set the level
  // depends on who opened it. The third row covers the controller.
  const Case cases[] = {
      {NUVHCI_CLIENT_LOGGER, kUserUid, kIOReturnNotPrivileged},
      {NUVHCI_CLIENT_LOGGER, 0, kIOReturnSuccess},
      {NUVHCI_CLIENT_CONTROLLER, 0, kIOReturnSuccess},
  };
  uint32_t level = NUVHCI_LOG_ERROR;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " uid " << c.uid);
    NuvolinkUserClient* client = Open(c.type, 700 + static_cast<int>(level), c.uid);
    ASSERT_NE(client, nullptr);
    // Starting each round from the debug level makes a refused change visible as an unchanged
    // value. It also lets the error line about the refusal through to the logger.
    Proxy()->SetLogLevel(NUVHCI_LOG_DEBUG);
    MethodCall set;
    set.scalarsIn = {level};
    EXPECT_EQ(Call(client, NUVHCI_SEL_SET_LOG_LEVEL, set), c.expected);
    EXPECT_EQ(Proxy()->GetLogLevel(), c.expected == kIOReturnSuccess ? level : uint32_t{NUVHCI_LOG_DEBUG});
    // Anyone may read it.
    MethodCall get;
    get.scalarsOutCount = 1;
    EXPECT_EQ(Call(client, NUVHCI_SEL_GET_LOG_LEVEL, get), kIOReturnSuccess);
    if (c.expected != kIOReturnSuccess) {
      EXPECT_TRUE(Logged(DrainLogs(logger), "refused to unprivileged pid " + std::to_string(client->GetPID()),
                         NUVHCI_LOG_ERROR));
    }
    Close(client);
    // Gives each round its own level and, through 700 + level, its own pid.
    ++level;
  }
}

TEST_F(UserClientTest, SecondLaunchWhileTheControllerRunsIsRefused) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* what;
    bool interruptController;
  };
  // A controller waiting for the interrupt controller counts as running:
  // it starts when the interrupt controller comes.
  const Case cases[] = {{"waiting for the interrupt controller", false}, {"running", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.interruptController) {
      // Closing the client ends the controller launched in the first round, so the second starts
      // without one. The new client uses another pid, which the expected log line then has to
      // contain.
      Close(client);
      ASSERT_TRUE(PublishInterruptController());
      client = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1);
      ASSERT_NE(client, nullptr);
    }
    ASSERT_EQ(Launch(client), kIOReturnSuccess);
    OSPtr<NuvolinkVHC> first = Root()->VHCOfClient(client);
    ASSERT_TRUE(first);
    // The controller is registered with the root in both rows but launched only where an interrupt
    // controller exists. The refusal below must therefore go by registration; going by IsLaunched
    // would let a second launch through in the first row.
    EXPECT_EQ(first->IsLaunched(), c.interruptController);
    DrainLogs(logger);
    // Repeated so that a refusal which still used up a controller number would show in the scan
    // below.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Launch(client), kIOReturnBusy) << i;
    EXPECT_TRUE(Logged(DrainLogs(logger), "refused: VHC#" + std::to_string(first->GetNumber()) +
                                              " already runs for pid " + std::to_string(client->GetPID()),
                       NUVHCI_LOG_ERROR, "NuvolinkUserClient"));
    // Still the one controller.
    for (unsigned n = 0; n < NuvolinkRoot::kMaxVHCs; ++n) {
      // Goes through every number the root can hand out: each must be free or belong to the first
      // controller.
      OSPtr<NuvolinkVHC> vhc = Root()->VHCByNumber(n);
      EXPECT_TRUE(!vhc || vhc == first) << n;
    }
  }
}

TEST_F(UserClientTest, LogLinesReachEveryLoggerCutToTheirFields) {
  NuvolinkUserClient* first = Open(NUVHCI_CLIENT_LOGGER, 700, kUserUid);
  NuvolinkUserClient* second = Open(NUVHCI_CLIENT_LOGGER, 701, kUserUid);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Drops lines written while the loggers were opening, so that exactly one record can be expected
  // from each.
  DrainLogs(first);
  DrainLogs(second);
  const std::string longClass(40, 'C');
  const std::string longFunction(35, 'F');
  const std::string longMessage(200, 'm');
  {
    // Within this block the line is written on behalf of process 4343, which is the pid the
    // records must show. The scope ends before the kernel's own line further down, whose pid is 0.
    TaskScope scope(UserTask(4343, 0));
    NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_WARNING, longFunction.c_str(), longClass.c_str(), "%s",
                                longMessage.c_str());
  }
  for (NuvolinkUserClient* logger : {first, second}) {
    const std::vector<nuvhci_log_record> records = DrainLogs(logger);
    ASSERT_EQ(records.size(), 1u);
    const nuvhci_log_record& record = records[0];
    // Of 200 characters 123 remain, and 31 of the 40 and 35 in the names. The fields are read as C
    // strings, so the cut has to leave room for the terminating zero.
    EXPECT_EQ(std::string(record.message), std::string(123, 'm'));
    EXPECT_EQ(std::string(record.className), std::string(31, 'C'));
    EXPECT_EQ(std::string(record.function), std::string(31, 'F'));
    EXPECT_EQ(record.level, static_cast<uint32_t>(NUVHCI_LOG_WARNING));
    EXPECT_EQ(record.pid, 4343u);
    // The record holds 32 bits of the thread id, so the expected value is cut the same way before
    // comparing.
    EXPECT_EQ(record.threadId, static_cast<uint32_t>(thread_tid(current_thread())));
    EXPECT_NE(record.timestamp, 0u);
  }
  // From the kernel's own threads the process id is 0.
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_ERROR, "f", "c", "kernel");
  const std::vector<nuvhci_log_record> records = DrainLogs(first);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pid, 0u);
}

TEST_F(UserClientTest, LinesAboveTheLevelAreNotWritten) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  ASSERT_NE(logger, nullptr);
  DrainLogs(logger);
  // A line passes if its level is at or below the one set, with more severe levels having lower
  // numbers. At the warning level the info line is dropped, while warning and error arrive in the
  // order written.
  Proxy()->SetLogLevel(NUVHCI_LOG_WARNING);
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_INFO, "f", "c", "info");
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_WARNING, "f", "c", "warning");
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_ERROR, "f", "c", "error");
  const std::vector<nuvhci_log_record> records = DrainLogs(logger);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0].message, "warning");
  EXPECT_STREQ(records[1].message, "error");
  // Level 0 lies below every severity, so even errors are silenced.
  Proxy()->SetLogLevel(0);
  NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_ERROR, "f", "c", "error");
  EXPECT_TRUE(DrainLogs(logger).empty());
}

}  // namespace
}  // namespace nuvolink::testing
