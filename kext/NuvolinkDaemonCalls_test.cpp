// The extensions as the daemon reaches them from user space: the proxy
// found by its path, the controller and logger clients opened, their queues
// mapped, methods called in the daemon's order, and records read and written
// through the mapped queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iokit/IOKit.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VHCTesting.h"

namespace nuvolink::testing {
namespace {

namespace io = nxplatform::iokit;

// Plays the daemon's side through user-space IOKit calls and checks the result at both ends, in
// the mapped queues and in the kernel objects under Root(). The fixture supplies the process
// identity, virtual time and interrupt controller; a test then looks up the proxy and opens a
// client by type. The two conversations map their queues and set a notification port before they
// call methods and wait for records, and close the client before destroying the port.
class DaemonCallsTest : public KextTest {
 protected:
  OSPtr<IOService> vic_;
  void SetUp() override {
    KextTest::SetUp();
    // User id 0 lets the controller client open; the last test replaces it with kUserUid and is
    // refused.
    io::SetProcessTask(kDaemonPid, 0);
    // Controllers launch in full with an interrupt controller; their
    // threads run on virtual time.
    KernelClock::Control::UseVirtualTime(true);
    vic_ = PublishInterruptController();
    ASSERT_TRUE(vic_);
  }
  void TearDown() override {
    // SetUp may have stopped before publishing a controller, and a test may have terminated it
    // already, so both are checked first.
    if (vic_ && !vic_->isInactive()) vic_->terminate();
    vic_.reset();
    io::ResetProcessTask();
    KextTest::TearDown();
  }

  // Maps one queue of the client into this process and answers null on failure, for the caller to
  // assert on. The size must cover the queue's header as well as its kQueueBytes of entries.
  static IODataQueueMemory* Map(const io::io_connect_t& connect, uint32_t type) {
    uint64_t address = 0;
    uint64_t size = 0;
    if (io::IOConnectMapMemory64(connect, type, io::mach_task_self(), &address, &size, io::kIOMapAnywhere) !=
        kIOReturnSuccess) {
      return nullptr;
    }
    EXPECT_GE(size, kQueueBytes + DATA_QUEUE_MEMORY_HEADER_SIZE);
    return reinterpret_cast<IODataQueueMemory*>(address);
  }
};

TEST_F(DaemonCallsTest, ControllerConversation) {
  io::io_object_t proxy = io::IORegistryEntryFromPath("IOService:/IOResources/NuvolinkProxy");
  ASSERT_TRUE(proxy);
  io::io_connect_t connect;
  ASSERT_EQ(io::IOServiceOpen(proxy, io::mach_task_self(), NUVHCI_CLIENT_CONTROLLER, &connect), kIOReturnSuccess);
  // Takes an extra reference, given back by IOConnectRelease near the end; the connection itself
  // stays open until IOServiceClose.
  ASSERT_EQ(io::IOConnectAddRef(connect), io::KERN_SUCCESS);
  IODataQueueMemory* requests = Map(connect, NUVHCI_QUEUE_REQUESTS);
  IODataQueueMemory* responses = Map(connect, NUVHCI_QUEUE_RESPONSES);
  ASSERT_NE(requests, nullptr);
  ASSERT_NE(responses, nullptr);
  mach_port_t port = io::IODataQueueAllocateNotificationPort();
  ASSERT_EQ(io::IOConnectSetNotificationPort(connect, NUVHCI_QUEUE_REQUESTS, port, 0), kIOReturnSuccess);
  const nuvhci_launch_request launch = FileAddresses();
  ASSERT_EQ(io::IOConnectCallStructMethod(connect, NUVHCI_SEL_LAUNCH_VHC, &launch, sizeof(launch), nullptr, nullptr),
            kIOReturnSuccess);
  OSPtr<NuvolinkVHC> vhc = Root()->VHCByNumber(0);
  ASSERT_TRUE(vhc);

  // A device attached: its location comes back, the kernel announces it.
  const nuvhci_attach_request attach{0x51, 2, 0};
  nuvhci_attach_response located{};
  // Carries the buffer's capacity in and the number of bytes written out, which is why it is
  // checked after the call.
  size_t locatedSize = sizeof(located);
  ASSERT_EQ(io::IOConnectCallStructMethod(connect, NUVHCI_SEL_ATTACH, &attach, sizeof(attach), &located,
                                          &locatedSize),
            kIOReturnSuccess);
  EXPECT_EQ(locatedSize, sizeof(located));
  EXPECT_EQ(located.locationId, vhc->LocationIDByPort(0));
  ASSERT_EQ(io::IODataQueueWaitForAvailableData(requests, port), kIOReturnSuccess);
  nuvhci_request announced{};
  // The dequeue needs the room available and replaces it with the entry's real length. Here a full
  // nuvhci_request is offered, but the announcement is only kRequestHeaderBytes long.
  uint32_t size = sizeof(announced);
  ASSERT_EQ(io::IODataQueueDequeue(requests, &announced, &size), kIOReturnSuccess);
  EXPECT_EQ(size, kRequestHeaderBytes);
  EXPECT_EQ(announced.type, NUVHCI_REQ_CONNECTED);
  EXPECT_EQ(announced.deviceId, 0x51u);

  // An answer with IN data: the data first on the responses queue, then the
  // record through method 0. A recording controller takes the completion.
  OSPtr<NuvolinkUserClient> kernelSide = vhc->GetUserClient();
  ASSERT_TRUE(kernelSide);
  OSPtr<RecordingVHC> recorder = RecordingVHC::Make(1, kernelSide.get());
  ASSERT_TRUE(recorder);
  // From here the client's completions reach the recorder instead of the launched controller, so
  // the test can look at the delivered bytes.
  kernelSide->SetHostController(recorder.get());
  const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(io::IODataQueueEnqueue(responses, data.data(), static_cast<uint32_t>(data.size())), kIOReturnSuccess);
  nuvhci_response response{};
  response.size = kResponseBytes;
  // Tells the kernel side how much queued data belongs to this record: 4 bytes here, matching the
  // entry enqueued just before.
  response.payloadLength = static_cast<uint32_t>(data.size());
  response.context = 0x1001;
  ASSERT_EQ(io::IOConnectCallStructMethod(connect, NUVHCI_SEL_USBCMD, &response, kResponseBytes, nullptr, nullptr),
            kIOReturnSuccess);
  // There is no wait before this check, so the completion has to be delivered by the time the
  // method call returns.
  ASSERT_EQ(recorder->Completions().size(), 1u);
  EXPECT_EQ(recorder->Completions()[0].data, data);
  // The launched controller goes back in place before the connection closes, because the recorder
  // belongs to this test alone.
  kernelSide->SetHostController(vhc.get());
  kernelSide.reset();
  // An empty queue shows that the call consumed the data entry and did not merely copy it.
  EXPECT_FALSE(io::IODataQueueDataAvailable(responses));

  // The virtual device is visible to the daemon's look-up.
  io::io_iterator_t children;
  ASSERT_EQ(io::IORegistryEntryGetChildIterator(proxy, io::kIOServicePlane, &children), kIOReturnSuccess);
  bool found = false;
  while (io::io_object_t child = io::IOIteratorNext(children)) {
    // Children of other classes are passed over. Without the found flag, a proxy with no user
    // client child would pass with nothing checked.
    if (!io::IOObjectConformsTo(child, kUserClientClassName)) continue;
    OSPtr<OSObject> devices = io::IORegistryEntryCreateCFProperty(child, kVirtualDevicesKey);
    auto* dictionary = OSDynamicCast<OSDictionary>(devices.get());
    ASSERT_NE(dictionary, nullptr);
    // The key is the device id in hexadecimal without a prefix, so device 0x51 is listed under
    // "51".
    auto* location = OSDynamicCast<OSNumber>(dictionary->getObject("51"));
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->unsigned32BitValue(), located.locationId);
    found = true;
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(io::IOConnectRelease(connect), io::KERN_SUCCESS);
  EXPECT_EQ(io::IOServiceClose(connect), kIOReturnSuccess);
  EXPECT_EQ(Root()->ClientCount(), 0);
  // Closing the client takes its controller out of the root's look-up, even though vhc still holds
  // a reference to the object.
  EXPECT_FALSE(Root()->VHCByNumber(0));
  io::mach_port_destroy(port);
}

TEST_F(DaemonCallsTest, LoggerConversation) {
  io::io_object_t proxy = io::IORegistryEntryFromPath("IOService:/IOResources/NuvolinkProxy");
  ASSERT_TRUE(proxy);
  io::io_connect_t logger;
  ASSERT_EQ(io::IOServiceOpen(proxy, io::mach_task_self(), NUVHCI_CLIENT_LOGGER, &logger), kIOReturnSuccess);
  IODataQueueMemory* logs = Map(logger, NUVHCI_QUEUE_LOGS);
  ASSERT_NE(logs, nullptr);
  mach_port_t port = io::IODataQueueAllocateNotificationPort();
  ASSERT_EQ(io::IOConnectSetNotificationPort(logger, NUVHCI_QUEUE_LOGS, port, 0), kIOReturnSuccess);
  const uint64_t level = NUVHCI_LOG_DEBUG;
  ASSERT_EQ(io::IOConnectCallScalarMethod(logger, NUVHCI_SEL_SET_LOG_LEVEL, &level, 1, nullptr, nullptr),
            kIOReturnSuccess);
  uint64_t readBack = 0;
  // Room for one value on the way in, the number of values returned on the way out.
  uint32_t readBackCount = 1;
  ASSERT_EQ(io::IOConnectCallScalarMethod(logger, NUVHCI_SEL_GET_LOG_LEVEL, nullptr, 0, &readBack, &readBackCount),
            kIOReturnSuccess);
  EXPECT_EQ(readBack, level);

  // A kernel line: the root logs the reset of a location with no device.
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14900000, 32));
  Root()->ResetDevice(location.get());
  ASSERT_TRUE(Kernel::Control::Quiesce());
  ASSERT_EQ(io::IODataQueueWaitForAvailableData(logs, port), kIOReturnSuccess);
  std::vector<std::string> lines;
  nuvhci_log_record record{};
  uint32_t size = sizeof(record);
  // Drains the queue until a dequeue fails. Other lines may be logged too, so the expected message
  // is searched for among them all.
  while (io::IODataQueueDequeue(logs, &record, &size) == kIOReturnSuccess) {
    EXPECT_EQ(size, sizeof(record));
    lines.emplace_back(record.message);
    // The dequeue overwrote size with the entry's length, so the full capacity is restored for the
    // next one.
    size = sizeof(record);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "matching service was not found"), lines.end());
  EXPECT_EQ(io::IOServiceClose(logger), kIOReturnSuccess);
  io::mach_port_destroy(port);
}

TEST_F(DaemonCallsTest, UnprivilegedDaemonCannotOpenTheController) {
  // Overrides the identity set by the fixture; TearDown resets it for later tests.
  io::SetProcessTask(kDaemonPid, kUserUid);
  io::io_object_t proxy = io::IORegistryEntryFromPath("IOService:/IOResources/NuvolinkProxy");
  io::io_connect_t connect;
  EXPECT_EQ(io::IOServiceOpen(proxy, io::mach_task_self(), NUVHCI_CLIENT_CONTROLLER, &connect),
            kIOReturnNotPrivileged);
  // A refused open must leave no client registered with the root.
  EXPECT_EQ(Root()->ClientCount(), 0);
}

}  // namespace
}  // namespace nuvolink::testing
