// The registry as its readers see it: entries in planes with their paths,
// matching, first-match and termination notifications on a queue, read
// faults and the quiet wait; and a simulated bus published into it.
#include "platform/usbdev/Registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "platform/usbdev/UsbDevices.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"

namespace nxplatform::usbdev {
namespace {

// Collects what a notification delivers, walking its iterator to the end.
class Heard {
 public:
  // The returned function keeps a bare pointer to this collector, so a test must drop its
  // iterators and drain the queue before the collector goes out of scope.
  ServiceIterator::Callback Callback() {
    return [this](const ServiceIterator::Ptr& iterator) { Walk(iterator); };
  }
  void Walk(const ServiceIterator::Ptr& iterator) {
    // Held for the whole walk, because the test thread and the port's queue can both call Walk on
    // the same collector.
    std::lock_guard<std::mutex> lock(mutex_);
    // The walk has to reach the null entry, since that is what arms the notification again;
    // stopping earlier would leave it silent for later matches.
    for (Entry entry = iterator->Next(); entry; entry = iterator->Next()) entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<Entry> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 20 seconds this gives up without an error, and the caller gets whatever has arrived,
    // which may be fewer than count.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entries_.size() >= count; });
    return entries_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

TEST(Registry, PathsNamesAndPlanes) {
  Registry& registry = Registry::Get();
  Entry controller = registry.Create({"TestController", "IOService"}, "TestController", "ab000000");
  Entry device = registry.Create({"TestDevice", "IOService"}, "A Device", "ab100000");
  registry.Attach(controller, registry.Root(), kServicePlane);
  registry.Attach(device, controller, kServicePlane);
  // The device has a different parent in each plane, so its USB path starts at the device itself
  // while its service path runs through the controller.
  registry.Attach(device, registry.Root(), kUsbPlane);
  registry.Register(controller);
  registry.Register(device);

  std::string path;
  ASSERT_EQ(device->GetPath(kServicePlane, path), kIOReturnSuccess);
  EXPECT_EQ(path, "IOService:/TestController@ab000000/A Device@ab100000");
  ASSERT_EQ(device->GetPath(kUsbPlane, path), kIOReturnSuccess);
  EXPECT_EQ(path, "IOUSB:/A Device@ab100000");
  EXPECT_NE(controller->GetPath(kUsbPlane, path), kIOReturnSuccess);  // not in that plane
  Entry parent;
  ASSERT_EQ(device->GetParent(kServicePlane, parent), kIOReturnSuccess);
  EXPECT_EQ(parent, controller);
  EXPECT_TRUE(device->ConformsTo("IOService"));
  EXPECT_FALSE(device->ConformsTo("IOUSBDevice"));

  // Faults are a bit set, so one call makes all three reads fail; setting 0 brings them back for
  // the checks that follow.
  device->SetFaults(RegistryEntry::kFaultPath | RegistryEntry::kFaultName | RegistryEntry::kFaultParent);
  std::string name;
  EXPECT_NE(device->GetPath(kServicePlane, path), kIOReturnSuccess);
  EXPECT_NE(device->GetName(name), kIOReturnSuccess);
  EXPECT_NE(device->GetParent(kServicePlane, parent), kIOReturnSuccess);
  device->SetFaults(0);

  // A terminated entry leaves its parent's children and matching, and keeps
  // its name, properties and path.
  device->SetProperty("locationID", int64_t{0xab100000});
  // Only the controller is named here. The device goes with it because it lies below the
  // controller in the service plane.
  registry.Terminate(controller);
  std::vector<Entry> children;
  // Reading the children of a terminated entry still succeeds; the list is simply empty.
  ASSERT_EQ(controller->GetChildren(kServicePlane, children), kIOReturnSuccess);
  EXPECT_TRUE(children.empty());
  EXPECT_FALSE(device->IsActive());
  // 0xab100000 is 2869952512, more than a signed 32-bit number can hold, so the property has to
  // keep its full 64-bit value to compare equal.
  EXPECT_EQ(device->GetNumber("locationID"), 0xab100000);
  ASSERT_EQ(device->GetPath(kServicePlane, path), kIOReturnSuccess);
  Matching matching;
  matching.className = "TestDevice";
  std::vector<Entry> found;
  // Finding no match counts as success with an empty list, not as an error.
  ASSERT_EQ(registry.GetMatchingServices(matching, found), kIOReturnSuccess);
  EXPECT_TRUE(found.empty());
}

TEST(Registry, NotificationsComeOnTheQueueOncePerArmedWalk) {
  Registry& registry = Registry::Get();
  auto queue = DispatchQueue::Create("test.notifications");
  auto port = NotificationPort::Create();
  port->SetDispatchQueue(queue);
  Matching matching;
  matching.className = "NotifiedDevice";
  matching.properties["kind"] = std::string("mine");

  // Registered before any notification exists, so it can reach the collector just through the
  // iterator's starting contents.
  Entry early = registry.Create({"NotifiedDevice"}, "early");
  early->SetProperty("kind", std::string("mine"));
  registry.Attach(early, registry.Root(), kServicePlane);
  registry.Register(early);

  Heard arrived;
  Heard gone;
  ServiceIterator::Ptr arrivals;
  ServiceIterator::Ptr terminations;
  ASSERT_EQ(registry.AddFirstMatchNotification(port, matching, arrived.Callback(), arrivals), kIOReturnSuccess);
  ASSERT_EQ(registry.AddTerminatedNotification(port, matching, gone.Callback(), terminations), kIOReturnSuccess);
  // Nothing is delivered until the iterators were walked: the first match
  // iterator starts with what matches already.
  arrived.Walk(arrivals);
  // Nothing has been terminated yet, so this walk finds no entry, but it arms the notification;
  // without it the termination of early would call nothing back.
  gone.Walk(terminations);
  EXPECT_EQ(arrived.Count(), 1u);

  Entry other = registry.Create({"NotifiedDevice"}, "other");
  other->SetProperty("kind", std::string("theirs"));
  Entry late = registry.Create({"NotifiedDevice"}, "late");
  late->SetProperty("kind", std::string("mine"));
  // The entry with the wrong kind is registered first. The collector must go from early straight
  // to late, which shows that the property is compared as well as the class.
  for (const Entry& entry : {other, late}) {
    registry.Attach(entry, registry.Root(), kServicePlane);
    registry.Register(entry);
  }
  EXPECT_EQ(arrived.WaitFor(2).back(), late);
  registry.Terminate(early);
  registry.Terminate(other);
  EXPECT_EQ(gone.WaitFor(1).front(), early);
  // A wrong delivery for other could still be waiting on the queue, so the queue is drained before
  // the count is read.
  queue->Drain();
  EXPECT_EQ(gone.Count(), 1u);

  // Dropping the iterator ends the notification.
  arrivals.reset();
  // This entry matches in class and kind, so the dropped iterator is the one reason it goes
  // unheard and the count stays at 2.
  Entry unheard = registry.Create({"NotifiedDevice"}, "unheard");
  unheard->SetProperty("kind", std::string("mine"));
  registry.Attach(unheard, registry.Root(), kServicePlane);
  registry.Register(unheard);
  queue->Drain();
  EXPECT_EQ(arrived.Count(), 2u);
  // The registry is shared by the whole process, so entries left registered would go on matching
  // in later tests. The termination iterator is still held here and hears of both.
  registry.Terminate(late);
  registry.Terminate(unheard);

  registry.SetFaults(Registry::kFaultFirstMatchNotification | Registry::kFaultMatching);
  EXPECT_NE(registry.AddFirstMatchNotification(port, matching, arrived.Callback(), arrivals), kIOReturnSuccess);
  std::vector<Entry> found;
  EXPECT_NE(registry.GetMatchingServices(matching, found), kIOReturnSuccess);
  // These faults belong to the registry as a whole and would make matching fail in later tests if
  // they stayed set.
  registry.SetFaults(0);

  // No delivery reaches the collectors once they are gone.
  terminations.reset();
  queue->Drain();
}

TEST(Registry, QuietWaitEndsWhenTheEntryIsNoLongerBusy) {
  Registry& registry = Registry::Get();
  // The entry is neither attached nor registered; the quiet wait depends on the busy flag alone.
  Entry entry = registry.Create({"BusyDevice"}, "busy");
  EXPECT_EQ(entry->WaitQuiet(std::chrono::milliseconds(0)), kIOReturnSuccess);
  entry->SetBusy(true);
  EXPECT_EQ(entry->WaitQuiet(std::chrono::milliseconds(1)), kIOReturnTimeout);
  // The waiter may start before or after the flag is cleared below, and both orders must end in
  // success.
  auto waited = std::async(std::launch::async, [&] { return entry->WaitQuiet(std::chrono::seconds(20)); });
  entry->SetBusy(false);
  EXPECT_EQ(waited.get(), kIOReturnSuccess);
}

TEST(BusPublication, DevicesAppearWithThePlatformsPropertiesAndGoWhenUnplugged) {
  usbsim::Bus::Options options;
  // The bus number becomes the top byte of each location and the port the next digit: bus 0x21
  // with port 3 gives 0x21300000.
  options.busNumber = 0x21;
  auto bus = usbsim::Bus::Create(options);
  usbsim::MassStorage::Options storage;
  storage.mediaChild = true;
  auto disk = usbsim::MassStorage::Create(storage);
  // One device is on the bus before it is published and the other is plugged in afterwards, so
  // both ways into the registry are tried.
  ASSERT_TRUE(bus->Plug(1, usbsim::HidDongle::Create()));
  auto publication = BusPublication::Publish(bus);
  ASSERT_TRUE(bus->Plug(3, disk));
  publication->Sync();

  Entry dongle = publication->DeviceAt(1);
  Entry storageEntry = publication->DeviceAt(3);
  ASSERT_TRUE(dongle && storageEntry);
  std::string path;
  ASSERT_EQ(storageEntry->GetPath(kServicePlane, path), kIOReturnSuccess);
  EXPECT_EQ(path, "IOService:/AppleUSBXHCI@21000000/AppleUSBXHCI Root Hub Simulation@21000000/usbsim disk@21300000");
  ASSERT_EQ(storageEntry->GetPath(kUsbPlane, path), kIOReturnSuccess);
  EXPECT_EQ(path, "IOUSB:/AppleUSBXHCI Root Hub Simulation@21000000/usbsim disk@21300000");
  EXPECT_TRUE(storageEntry->ConformsTo(cls::kDevice));
  EXPECT_TRUE(storageEntry->ConformsTo(cls::kHostDevice));
  EXPECT_EQ(storageEntry->GetNumber(key::kLocationId), 0x21300000);
  EXPECT_EQ(storageEntry->GetNumber(key::kPortNumber), 3);
  EXPECT_EQ(storageEntry->GetNumber(key::kDeviceSpeed), 2);
  EXPECT_EQ(storageEntry->GetText(key::kSerialNumber), "0123456789AB");
  EXPECT_EQ(dongle->GetText(key::kProductName), "usbsim HID dongle");
  EXPECT_TRUE(publication->RootHub()->ConformsTo(cls::kRootHubDevice));
  EXPECT_EQ(publication->RootHub()->GetNumber(key::kDeviceClass), 9);

  // The storage driver's chain ends in the disk's media.
  std::vector<Entry> below;
  ASSERT_EQ(storageEntry->GetDescendants(kServicePlane, below), kIOReturnSuccess);
  // Searched by class, not by position, so the test does not depend on how many driver entries lie
  // between the device and its media.
  auto media = std::find_if(below.begin(), below.end(), [](const Entry& e) { return e->ConformsTo("IOMedia"); });
  ASSERT_NE(media, below.end());
  EXPECT_EQ((*media)->GetText("BSD Name"), "disk4");

  // Interfaces follow the configuration.
  std::shared_ptr<UsbNode> node = UsbNodeOf(storageEntry);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->device->Interfaces().empty());
  usbsim::Setup setup;
  setup.bRequest = usbsim::kReqSetConfiguration;
  setup.wValue = 1;
  uint32_t bytes = 0;
  // The request goes straight to the device and builds no entries by itself; the next Interfaces
  // call notices that the configuration went from 0 to 1 and makes them.
  ASSERT_EQ(node->device->Link().ControlSync(setup, nullptr, bytes), usbsim::Status::kSuccess);
  const std::vector<Entry> interfaces = node->device->Interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_TRUE(interfaces[0]->ConformsTo(cls::kInterface));
  EXPECT_EQ(interfaces[0]->GetNumber(key::kInterfaceClass), 8);
  EXPECT_EQ(interfaces[0]->GetNumber(key::kLocationId), 0x21300000);

  // Unplugged: terminated, interfaces and children too; plugged in again:
  // a new entry.
  bus->Unplug(3);
  publication->Sync();
  // One termination of the device entry takes the interface and the media with it, as both lie
  // below it in the service plane.
  EXPECT_FALSE(storageEntry->IsActive());
  EXPECT_FALSE(interfaces[0]->IsActive());
  EXPECT_FALSE((*media)->IsActive());
  EXPECT_FALSE(publication->DeviceAt(3));
  ASSERT_TRUE(bus->Plug(3, disk));
  publication->Sync();
  ASSERT_TRUE(publication->DeviceAt(3));
  // storageEntry still holds the old entry, so its address cannot have been reused and the
  // comparison is meaningful.
  EXPECT_NE(publication->DeviceAt(3), storageEntry);

  // Fetched first because the publication is gone after the reset, while the entry can still be
  // asked whether it is active.
  Entry rootHub = publication->RootHub();
  publication.reset();
  EXPECT_FALSE(rootHub->IsActive());
  EXPECT_FALSE(dongle->IsActive());
}

}  // namespace
}  // namespace nxplatform::usbdev
