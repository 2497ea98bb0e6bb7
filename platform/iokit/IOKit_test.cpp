// The user-space calls against the kernel in the same process: a test
// service whose user client shares a queue, takes a notification port and
// answers methods; matching notifications on a dispatch queue; registry
// look-ups and iterators.
//
// Topology: IOService:/IOResources/TestQueueService (user client
// TestQueueUserClient below it once opened); notification tests register
// TestNotifyService entries below IOResources.
#include "platform/iokit/IOKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/IOSharedDataQueue.h"
#include "platform/kernel/Kernel.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelTesting.h"

namespace nxplatform::iokit {
namespace {

using nexalis::Testing::Eventually;
using nxkernel::IOExternalMethodArguments;
using nxkernel::IOExternalMethodDispatch;
using nxkernel::IOService;
using nxkernel::IOSharedDataQueue;
using nxkernel::IOUserClient;
using nxkernel::OSPtr;

constexpr uint32_t kQueueEntries = 8;
constexpr uint32_t kQueueEntryBytes = 256;

// What the test's user clients saw, for the test to read.
struct Seen {
  std::mutex mutex;
  std::vector<int> pids;  // proc_selfpid() in each method call
  int closes = 0;
  int deaths = 0;
  uint32_t lastType = 0;
};
Seen& Record() {
  static Seen* seen = new Seen();  // lives to the end of the process
  return *seen;
}

class TestQueueUserClient : public IOUserClient {
  NX_KERNEL_CLASS(TestQueueUserClient, IOUserClient)
 public:
  enum Selector : uint32_t { kProduce, kEcho, kAdd, kCount };

  bool initWithTask(nxkernel::task_t task, void* security, uint32_t type, nxkernel::OSDictionary* properties) override {
    if (!super::initWithTask(task, security, type, properties)) return false;
    queue_ = IOSharedDataQueue::withEntries(kQueueEntries, kQueueEntryBytes);
    std::lock_guard<std::mutex> lock(Record().mutex);
    Record().lastType = type;
    return queue_ != nullptr;
  }

  IOReturn clientClose() override {
    {
      std::lock_guard<std::mutex> lock(Record().mutex);
      ++Record().closes;
    }
    terminate();
    return nxkernel::kIOReturnSuccess;
  }

  IOReturn clientDied() override {
    {
      std::lock_guard<std::mutex> lock(Record().mutex);
      ++Record().deaths;
    }
    terminate();
    return nxkernel::kIOReturnSuccess;
  }

  IOReturn clientMemoryForType(uint32_t type, IOOptionBits* /*options*/,
                               nxkernel::IOMemoryDescriptor** memory) override {
    if (type != 0) return nxkernel::kIOReturnBadArgument;
    *memory = queue_->getMemoryDescriptor();
    return *memory != nullptr ? nxkernel::kIOReturnSuccess : nxkernel::kIOReturnNoMemory;
  }

  IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uint64_t /*refCon*/) override {
    if (type != 0) return nxkernel::kIOReturnBadArgument;
    queue_->setNotificationPort(std::move(port));
    return nxkernel::kIOReturnSuccess;
  }

  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
                          OSObject* target, void* reference) override {
    static IOExternalMethodDispatch table[kCount] = {
        {&TestQueueUserClient::Produce, 1, 0, 0, 0},
        {&TestQueueUserClient::Echo, 0, nxkernel::kIOUCVariableStructureSize, 0, nxkernel::kIOUCVariableStructureSize},
        {&TestQueueUserClient::Add, 2, 0, 1, 0},
    };
    {
      std::lock_guard<std::mutex> lock(Record().mutex);
      Record().pids.push_back(nxkernel::proc_selfpid());
    }
    if (selector >= kCount) return nxkernel::kIOReturnUnsupported;
    return super::externalMethod(selector, arguments, dispatch != nullptr ? dispatch : &table[selector], target,
                                 reference);
  }

  IOSharedDataQueue* queue() const { return queue_; }

 protected:
  void free() override {
    OSSafeReleaseNULL(queue_);
    super::free();
  }

 private:
  // Enqueues entries 0..n-1 (each its number), waiting for room.
  static IOReturn Produce(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = nxkernel::OSDynamicCast<TestQueueUserClient>(target);
    for (uint32_t n = 0; n < arguments->scalarInput[0]; ++n) {
      if (!self->queue_->enqueue(&n, sizeof(n))) return nxkernel::kIOReturnNoResources;
    }
    return nxkernel::kIOReturnSuccess;
  }
  static IOReturn Echo(OSObject*, void*, IOExternalMethodArguments* arguments) {
    const uint32_t size = std::min(arguments->structureInputSize, arguments->structureOutputSize);
    if (size != 0) std::memcpy(arguments->structureOutput, arguments->structureInput, size);
    arguments->structureOutputSize = size;
    return nxkernel::kIOReturnSuccess;
  }
  static IOReturn Add(OSObject*, void*, IOExternalMethodArguments* arguments) {
    arguments->scalarOutput[0] = arguments->scalarInput[0] + arguments->scalarInput[1];
    return nxkernel::kIOReturnSuccess;
  }

  IOSharedDataQueue* queue_ = nullptr;
};

class TestQueueService : public IOService {
  NX_KERNEL_CLASS(TestQueueService, IOService)
};

class TestNotifyService : public IOService {
  NX_KERNEL_CLASS(TestNotifyService, IOService)
};

// A service below IOResources, registered; the registry holds it.
template <class T>
OSPtr<T> Publish(const char* name, const char* userClientClass = nullptr) {
  auto service = OSPtr<T>::adopt(new T());
  EXPECT_TRUE(service->init());
  service->setName(name);
  if (userClientClass != nullptr) service->setProperty(nxkernel::kIOUserClientClassKey, userClientClass);
  EXPECT_TRUE(service->attach(IOService::getResourceService()));
  service->registerService();
  return service;
}

class IOKitTest : public nexalis::Testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    nxkernel::OSMetaClass::registerClass<TestQueueUserClient>();
    std::lock_guard<std::mutex> lock(Record().mutex);
    Record().pids.clear();
    Record().closes = Record().deaths = 0;
  }
  void TearDown() override {
    ResetProcessTask();
    service_.reset();
    KernelTest::TearDown();
  }

  io_connect_t Open(uint32_t type = 1) {
    service_ = Publish<TestQueueService>("TestQueueService", "TestQueueUserClient");
    io_registry_entry_t entry = IORegistryEntryFromPath("IOService:/IOResources/TestQueueService");
    EXPECT_TRUE(entry);
    io_connect_t connect;
    EXPECT_EQ(IOServiceOpen(entry, mach_task_self(), type, &connect), nxkernel::kIOReturnSuccess);
    return connect;
  }
  // The opened connection's user client.
  OSPtr<TestQueueUserClient> Client() {
    return OSPtr<TestQueueUserClient>::retain(nxkernel::OSDynamicCast<TestQueueUserClient>(service_->getClient()));
  }
  // The requests queue mapped into the task (null, with a failure, when
  // the mapping fails).
  static IODataQueueMemory* MapQueue(const io_connect_t& connect) {
    uint64_t address = 0, size = 0;
    const IOReturn mapped = IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere);
    EXPECT_EQ(mapped, nxkernel::kIOReturnSuccess);
    return mapped == nxkernel::kIOReturnSuccess ? reinterpret_cast<IODataQueueMemory*>(address) : nullptr;
  }

  OSPtr<TestQueueService> service_;
};

TEST_F(IOKitTest, OpenMapNotifyCallAndClose) {
  SetProcessTask(4321, 0);
  io_connect_t connect = Open(1);
  ASSERT_TRUE(connect);
  EXPECT_EQ(Record().lastType, 1u);
  EXPECT_EQ(IOConnectAddRef(connect), KERN_SUCCESS);
  auto client = OSPtr<TestQueueUserClient>::retain(
      nxkernel::OSDynamicCast<TestQueueUserClient>(service_->getClient()));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->getOwningTask(), nxkernel::UserTask(4321, 0));

  // The queue's memory, mapped into the task.
  uint64_t address = 0, size = 0;
  ASSERT_EQ(IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere),
            nxkernel::kIOReturnSuccess);
  auto* queue = reinterpret_cast<IODataQueueMemory*>(address);
  EXPECT_EQ(queue, client->queue()->getMemory());
  EXPECT_EQ(size, nxkernel::DataQueue::MemoryBytes(kQueueEntries * (kQueueEntryBytes + 4)));
  uint64_t other = 0;
  EXPECT_EQ(IOConnectMapMemory64(connect, 5, mach_task_self(), &other, &size, kIOMapAnywhere),
            nxkernel::kIOReturnBadArgument);

  // Data-available messages wake a receive source on the task's queue.
  mach_port_t port = IODataQueueAllocateNotificationPort();
  ASSERT_TRUE(port);
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 0), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(IOConnectSetNotificationPort(connect, 1, port, 0), nxkernel::kIOReturnBadArgument);
  auto dispatch = nxplatform::usbdev::DispatchQueue::Create("test.iokit.events");
  std::mutex mutex;
  std::vector<uint32_t> received;
  bool onQueue = true;
  auto source = nxplatform::usbdev::DispatchSource::CreateMachReceive(port, dispatch, [&] {
    if (IODataQueueWaitForAvailableData(queue, port) != nxkernel::kIOReturnSuccess) return;
    while (IODataQueueEntry* entry = IODataQueuePeek(queue)) {
      uint32_t value = 0, bytes = sizeof(value);
      EXPECT_EQ(entry->size, sizeof(value));
      EXPECT_EQ(IODataQueueDequeue(queue, &value, &bytes), nxkernel::kIOReturnSuccess);
      std::lock_guard<std::mutex> lock(mutex);
      onQueue = onQueue && dispatch->IsCurrent();
      received.push_back(value);
    }
  });
  ASSERT_TRUE(source);
  source->Resume();
  const uint64_t count = 5;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kProduce, &count, 1, nullptr, nullptr),
            nxkernel::kIOReturnSuccess);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() == count;
  }));
  dispatch->Drain();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onQueue);
  }

  // Methods: scalars, structures, and the dispatch entry's checks.
  const uint64_t terms[2] = {40, 2};
  uint64_t sum = 0;
  uint32_t sumCount = 1;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kAdd, terms, 2, &sum, &sumCount),
            nxkernel::kIOReturnSuccess);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(sumCount, 1u);
  EXPECT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kAdd, terms, 1, &sum, &sumCount),
            nxkernel::kIOReturnBadArgument);
  uint32_t noRoom = 0;
  EXPECT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kAdd, terms, 2, &sum, &noRoom),
            nxkernel::kIOReturnBadArgument);
  char echo[16] = {};
  size_t echoSize = sizeof(echo);
  ASSERT_EQ(IOConnectCallStructMethod(connect, TestQueueUserClient::kEcho, "hello", 5, echo, &echoSize),
            nxkernel::kIOReturnSuccess);
  EXPECT_EQ(echoSize, 5u);
  EXPECT_EQ(std::string(echo, echoSize), "hello");
  EXPECT_EQ(IOConnectCallStructMethod(connect, TestQueueUserClient::kCount, nullptr, 0, nullptr, nullptr),
            nxkernel::kIOReturnUnsupported);
  EXPECT_EQ(IOConnectCallStructMethod(connect, TestQueueUserClient::kEcho, nullptr, 4, nullptr, nullptr),
            nxkernel::kIOReturnBadArgument);  // a size without bytes
  {
    std::lock_guard<std::mutex> lock(Record().mutex);
    ASSERT_FALSE(Record().pids.empty());
    for (int pid : Record().pids) EXPECT_EQ(pid, 4321);  // the kernel saw the calling task
  }

  // Tear down as the daemon does.
  source->Cancel();
  dispatch->Drain();
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(mach_port_destroy(port), KERN_SUCCESS);
  EXPECT_EQ(mach_port_destroy(port), KERN_INVALID_NAME);
  EXPECT_EQ(IOConnectRelease(connect), KERN_SUCCESS);
  EXPECT_EQ(Record().deaths, 0);
  EXPECT_EQ(IOServiceClose(connect), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(Record().closes, 1);
  EXPECT_TRUE(client->isInactive());
  EXPECT_EQ(IOServiceClose(connect), nxkernel::kIOReturnNotOpen);
  EXPECT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kAdd, terms, 2, &sum, &sumCount),
            nxkernel::kIOReturnNotOpen);
  connect.reset();
  EXPECT_EQ(Record().deaths, 0);  // closed: no death after
}

TEST_F(IOKitTest, AConnectionLetGoWithoutCloseIsAClientDeath) {
  io_connect_t connect = Open(2);
  ASSERT_TRUE(connect);
  uint64_t address = 0, size = 0;
  ASSERT_EQ(IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere),
            nxkernel::kIOReturnSuccess);
  connect.reset();  // also unmaps
  EXPECT_EQ(Record().deaths, 1);
  EXPECT_EQ(Record().closes, 0);

  // The last reference dropped is a death too.
  io_connect_t second = Open(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(IOConnectRelease(second), KERN_SUCCESS);
  EXPECT_EQ(Record().deaths, 2);
  EXPECT_EQ(IOConnectRelease(second), KERN_INVALID_NAME);
  EXPECT_EQ(IOServiceClose(second), nxkernel::kIOReturnNotOpen);
}

TEST_F(IOKitTest, OpenRefusals) {
  io_connect_t connect;
  EXPECT_EQ(IOServiceOpen(nullptr, mach_task_self(), 1, &connect), nxkernel::kIOReturnBadArgument);
  auto plain = Publish<TestNotifyService>("PlainService");  // no user-client class
  EXPECT_EQ(IOServiceOpen(plain, mach_task_self(), 1, &connect), nxkernel::kIOReturnUnsupported);
  EXPECT_FALSE(connect);
  EXPECT_EQ(IOServiceOpen(plain, nullptr, 1, &connect), nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IOServiceOpen(plain, mach_task_self(), 1, nullptr), nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IOServiceClose(nullptr), nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IOConnectAddRef(nullptr), KERN_INVALID_ARGUMENT);
  uint64_t address = 0;
  EXPECT_EQ(IOConnectMapMemory64(nullptr, 0, mach_task_self(), &address, nullptr, kIOMapAnywhere),
            nxkernel::kIOReturnBadArgument);
}

TEST_F(IOKitTest, AReaderThatOnlyAsksWhetherDataIsThereHearsEveryNotification) {
  // The reader never waits on the port (so never takes its message): each
  // notification still runs its handler.
  io_connect_t connect = Open(1);
  ASSERT_TRUE(connect);
  IODataQueueMemory* queue = MapQueue(connect);
  ASSERT_NE(queue, nullptr);
  mach_port_t port = IODataQueueAllocateNotificationPort();
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 0), nxkernel::kIOReturnSuccess);
  auto dispatch = nxplatform::usbdev::DispatchQueue::Create("test.iokit.nowait");
  std::atomic<int> received{0};
  auto source = nxplatform::usbdev::DispatchSource::CreateMachReceive(port, dispatch, [&] {
    if (!IODataQueueDataAvailable(queue)) return;
    uint32_t bytes = 0;
    while (IODataQueueDequeue(queue, nullptr, &bytes) == nxkernel::kIOReturnSuccess) ++received;
  });
  source->Resume();
  const uint64_t count = 3;
  for (int round = 1; round <= 4; ++round) {
    ASSERT_EQ(IOConnectCallScalarMethod(connect, TestQueueUserClient::kProduce, &count, 1, nullptr, nullptr),
              nxkernel::kIOReturnSuccess);
    ASSERT_TRUE(Eventually([&] { return received.load() == round * 3; })) << "round " << round;
  }
  source->Cancel();
  dispatch->Drain();
  mach_port_destroy(port);
  IOServiceClose(connect);
}

TEST_F(IOKitTest, KernelWriterAndTaskReaderOnTwoThreadsLoseAndReorderNothing) {
  // The kernel side enqueues (retrying while full) on its own thread; the
  // task waits for data through the port and dequeues from its mapping.
  constexpr uint32_t kEntries = 300000;
  io_connect_t connect = Open(1);
  ASSERT_TRUE(connect);
  OSPtr<TestQueueUserClient> client = Client();
  IODataQueueMemory* queue = MapQueue(connect);
  ASSERT_NE(queue, nullptr);
  mach_port_t port = IODataQueueAllocateNotificationPort();
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 0), nxkernel::kIOReturnSuccess);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < kEntries && !stop;) {
      bytes.assign(4 + n % 29, static_cast<uint8_t>(n));
      std::memcpy(bytes.data(), &n, 4);
      if (client->queue()->enqueue(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        ++n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // A lost wake-up would leave the reader waiting: the guard ends the
  // port then, and the reader fails instead of hanging.
  std::mutex guardMutex;
  std::condition_variable guardDone;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(guardMutex);
    if (!guardDone.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) port->Destroy();
  });

  uint32_t expected = 0;
  bool intact = true;
  std::vector<uint8_t> buffer(64);
  while (expected < kEntries && intact) {
    if (IODataQueueWaitForAvailableData(queue, port) != nxkernel::kIOReturnSuccess) break;
    while (IODataQueueDataAvailable(queue) && intact) {
      uint32_t bytes = static_cast<uint32_t>(buffer.size());
      const IOReturn result = IODataQueueDequeue(queue, buffer.data(), &bytes);
      uint32_t n = 0;
      std::memcpy(&n, buffer.data(), 4);
      intact = result == nxkernel::kIOReturnSuccess && n == expected && bytes == 4 + n % 29 &&
               (bytes == 4 || buffer[bytes - 1] == static_cast<uint8_t>(n));
      ++expected;
    }
  }
  stop = true;
  writer.join();
  {
    std::lock_guard<std::mutex> lock(guardMutex);
    done = true;
  }
  guardDone.notify_all();
  guard.join();
  EXPECT_TRUE(intact) << "at entry " << expected - 1;
  EXPECT_EQ(expected, kEntries);
  mach_port_destroy(port);
  IOServiceClose(connect);
}

TEST_F(IOKitTest, TaskSideEnqueueReachesTheKernelReader) {
  io_connect_t connect = Open(1);
  ASSERT_TRUE(connect);
  OSPtr<TestQueueUserClient> client = Client();
  IODataQueueMemory* queue = MapQueue(connect);
  ASSERT_NE(queue, nullptr);
  const char payload[] = "response payload";
  ASSERT_EQ(IODataQueueEnqueue(queue, payload, sizeof(payload)), nxkernel::kIOReturnSuccess);
  nxkernel::IODataQueueEntry* entry = client->queue()->peek();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, sizeof(payload));
  EXPECT_STREQ(reinterpret_cast<const char*>(entry->data), payload);
  uint32_t bytes = 0;
  EXPECT_TRUE(client->queue()->dequeue(nullptr, &bytes));

  std::vector<uint8_t> tooLarge(kQueueEntries * (kQueueEntryBytes + 4));
  EXPECT_EQ(IODataQueueEnqueue(queue, tooLarge.data(), static_cast<uint32_t>(tooLarge.size())),
            nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IODataQueueDequeue(queue, nullptr, &bytes), kIOReturnUnderrun);
  EXPECT_FALSE(IODataQueueDataAvailable(queue));
  EXPECT_EQ(IODataQueuePeek(nullptr), nullptr);
  EXPECT_EQ(IODataQueueEnqueue(nullptr, payload, 1), nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IODataQueueWaitForAvailableData(nullptr, nullptr), nxkernel::kIOReturnBadArgument);

  // With data there, waiting returns at once even without a message.
  ASSERT_EQ(IODataQueueEnqueue(queue, payload, 4), nxkernel::kIOReturnSuccess);
  mach_port_t port = IODataQueueAllocateNotificationPort();
  EXPECT_EQ(IODataQueueWaitForAvailableData(queue, port), nxkernel::kIOReturnSuccess);
  mach_port_destroy(port);
  EXPECT_EQ(IODataQueueDequeue(queue, nullptr, &bytes), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(IODataQueueWaitForAvailableData(queue, port), nxkernel::kIOReturnError);  // destroyed
  IOServiceClose(connect);
}

// ---- matching notifications ----

struct Heard {
  std::mutex mutex;
  std::vector<std::string> names;
  int callbacks = 0;
  bool onQueue = true;
  nxplatform::usbdev::DispatchQueue::Ptr queue;
};

void Drain(void* refCon, io_iterator_t iterator) {
  auto* heard = static_cast<Heard*>(refCon);
  std::lock_guard<std::mutex> lock(heard->mutex);
  ++heard->callbacks;
  heard->onQueue = heard->onQueue && heard->queue->IsCurrent();
  while (io_object_t object = IOIteratorNext(iterator)) {
    io_name_t name;
    EXPECT_EQ(IORegistryEntryGetName(object, name), nxkernel::kIOReturnSuccess);
    heard->names.emplace_back(name);
  }
}

std::vector<std::string> NamesOf(const io_iterator_t& iterator) {
  std::vector<std::string> names;
  while (io_object_t object = IOIteratorNext(iterator)) names.emplace_back(object->getName());
  return names;
}

TEST_F(IOKitTest, FirstMatchAndTerminateNotificationsOnAQueue) {
  auto queue = nxplatform::usbdev::DispatchQueue::Create("test.iokit.notify");
  auto early = Publish<TestNotifyService>("early");

  IONotificationPortRef port = IONotificationPortCreate();
  IONotificationPortSetDispatchQueue(port, queue);
  Heard matched, terminated;
  matched.queue = terminated.queue = queue;
  io_iterator_t matchedIterator, terminatedIterator;
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceMatching("TestNotifyService"),
                                             Drain, &matched, &matchedIterator),
            nxkernel::kIOReturnSuccess);
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching("TestNotifyService"),
                                             Drain, &terminated, &terminatedIterator),
            nxkernel::kIOReturnSuccess);
  // The services already there wait in the iterator; emptying it arms it.
  EXPECT_EQ(NamesOf(matchedIterator), std::vector<std::string>{"early"});
  EXPECT_TRUE(NamesOf(terminatedIterator).empty());

  auto late = Publish<TestNotifyService>("late");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(matched.mutex);
    return matched.names.size() == 1;
  }));
  early->terminate();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(terminated.mutex);
    return terminated.names.size() == 1;
  }));
  queue->Drain();
  {
    std::lock_guard<std::mutex> lock(matched.mutex);
    EXPECT_EQ(matched.names, std::vector<std::string>{"late"});
    EXPECT_EQ(matched.callbacks, 1);
    EXPECT_TRUE(matched.onQueue);
  }
  {
    std::lock_guard<std::mutex> lock(terminated.mutex);
    EXPECT_EQ(terminated.names, std::vector<std::string>{"early"});
    EXPECT_TRUE(terminated.onQueue);
  }

  // Another class does not match; a destroyed port hears nothing more.
  auto unrelated = Publish<TestQueueService>("unrelated");
  IONotificationPortDestroy(port);
  auto after = Publish<TestNotifyService>("after");
  late->terminate();
  queue->Drain();
  std::lock_guard<std::mutex> lock(matched.mutex);
  EXPECT_EQ(matched.names, std::vector<std::string>{"late"});
  EXPECT_EQ(matched.callbacks, 1);
  EXPECT_EQ(terminated.callbacks, 1);
}

TEST_F(IOKitTest, ANotificationIsNotArmedUntilItsIteratorIsEmptied) {
  auto queue = nxplatform::usbdev::DispatchQueue::Create("test.iokit.arming");
  IONotificationPortRef port = IONotificationPortCreate();
  IONotificationPortSetDispatchQueue(port, queue);
  Heard heard;
  heard.queue = queue;
  io_iterator_t iterator;
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceMatching("TestNotifyService"),
                                             Drain, &heard, &iterator),
            nxkernel::kIOReturnSuccess);
  auto first = Publish<TestNotifyService>("first");  // not armed: waits in the iterator
  queue->Drain();
  EXPECT_EQ(heard.callbacks, 0);
  EXPECT_EQ(NamesOf(iterator), std::vector<std::string>{"first"});
  auto second = Publish<TestNotifyService>("second");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(heard.mutex);
    return heard.callbacks == 1;
  }));
  queue->Drain();
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_EQ(heard.names, std::vector<std::string>{"second"});

  EXPECT_EQ(IOServiceAddMatchingNotification(port, "IOServiceSomething", IOServiceMatching("TestNotifyService"), Drain,
                                             &heard, &iterator),
            nxkernel::kIOReturnBadArgument);
  EXPECT_EQ(IOServiceAddMatchingNotification(nullptr, kIOFirstMatchNotification,
                                             IOServiceMatching("TestNotifyService"), Drain, &heard, &iterator),
            nxkernel::kIOReturnBadArgument);
  IONotificationPortDestroy(port);
}

// ---- registry ----

TEST_F(IOKitTest, RegistryLookUpsAndIterators) {
  auto parent = Publish<TestNotifyService>("parent");
  parent->setProperty("locationID", 0x14100000ull, 32);
  auto child = OSPtr<TestQueueService>::adopt(new TestQueueService());
  ASSERT_TRUE(child->init());
  child->setName("child");
  ASSERT_TRUE(child->attach(parent.get()));
  auto grandchild = OSPtr<TestNotifyService>::adopt(new TestNotifyService());
  ASSERT_TRUE(grandchild->init());
  grandchild->setName("grandchild");
  ASSERT_TRUE(grandchild->attach(child.get()));
  child->registerService();
  grandchild->registerService();

  io_registry_entry_t entry = IORegistryEntryFromPath("IOService:/IOResources/parent");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry.get(), parent.get());
  EXPECT_FALSE(IORegistryEntryFromPath("IOService:/IOResources/missing"));
  EXPECT_FALSE(IORegistryEntryFromPath(nullptr));

  auto location = IORegistryEntryCreateCFProperty(entry, "locationID");
  auto* number = nxkernel::OSDynamicCast<nxkernel::OSNumber>(location.get());
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->unsigned32BitValue(), 0x14100000u);
  EXPECT_FALSE(IORegistryEntryCreateCFProperty(entry, "absent"));

  io_iterator_t iterator;
  ASSERT_EQ(IORegistryEntryGetChildIterator(entry, kIOServicePlane, &iterator), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(NamesOf(iterator), std::vector<std::string>{"child"});
  ASSERT_EQ(IORegistryEntryCreateIterator(entry, kIOServicePlane, kIORegistryIterateRecursively, &iterator),
            nxkernel::kIOReturnSuccess);
  EXPECT_EQ(NamesOf(iterator), (std::vector<std::string>{"child", "grandchild"}));
  EXPECT_EQ(IORegistryEntryCreateIterator(entry, "NoSuchPlane", 0, &iterator), nxkernel::kIOReturnBadArgument);

  EXPECT_TRUE(IOObjectConformsTo(entry, "TestNotifyService"));
  EXPECT_TRUE(IOObjectConformsTo(entry, "IOService"));
  EXPECT_FALSE(IOObjectConformsTo(entry, "IOUserClient"));
  EXPECT_FALSE(IOObjectConformsTo(nullptr, "IOService"));

  io_service_t found = IOServiceGetMatchingService(IOServiceMatching("TestQueueService"));
  EXPECT_EQ(found.get(), child.get());
  EXPECT_FALSE(IOServiceGetMatchingService(IOServiceMatching("NoSuchClass")));
  EXPECT_FALSE(IOServiceGetMatchingService(nullptr));
  ASSERT_EQ(IOServiceGetMatchingServices(IOServiceMatching("TestNotifyService"), &iterator),
            nxkernel::kIOReturnSuccess);
  std::vector<std::string> names = NamesOf(iterator);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"grandchild", "parent"}));
  EXPECT_EQ(IOServiceGetMatchingService(IOServiceNameMatching("grandchild")).get(), grandchild.get());

  io_object_t object = entry;
  EXPECT_EQ(IOObjectRelease(object), nxkernel::kIOReturnSuccess);
  EXPECT_FALSE(object);
  EXPECT_EQ(IOObjectRelease(object), nxkernel::kIOReturnBadArgument);
  grandchild->terminate();
  child->terminate();
}

}  // namespace
}  // namespace nxplatform::iokit
