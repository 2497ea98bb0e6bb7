// Local USB devices in the registry: nubs, their properties and planes, and
// the re-enumeration that a reset makes, seen by a driver matched on them.
#include "platform/kernel/UsbNubs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kernel/Kernel.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Dictionary;
using nexalis::Testing::KernelTest;
using nexalis::Testing::Number;
using nexalis::Testing::Text;

// Both driver classes count here. They are atomic because a start can run on a test's own
// resetting thread while the main thread reads the count.
std::atomic<int> driversStarted{0};
std::atomic<int> driversStopped{0};

// A driver for devices of one location.
class LocationDriver : public IOService {
  NX_KERNEL_CLASS(LocationDriver, IOService)
 public:
  bool start(IOService* provider) override {
    // Counted before the outcome is known, so a start that fails is counted as well.
    ++driversStarted;
    // The open is tried only when the base start succeeded; it is what the reset test sees through
    // isOpen().
    return super::start(provider) && provider->open(this);
  }
  void stop(IOService* provider) override {
    ++driversStopped;
    // Gives back the open made in start before the base class lets go of the provider.
    provider->close(this);
    super::stop(provider);
  }
};

// A driver whose start on a device's second nub (the one a reset makes)
// waits until the test lets it go, and notes whether that nub was still
// whole then.
struct StartGate {
  // Guards the three flags below. The driver sets held and providerWhole, the test sets released.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool providerWhole = false;
};
// Points to a gate on the running test's stack, and is read without a lock. It may change only
// while no driver start can be running; while it is null, HeldDriver starts without waiting.
StartGate* startGate = nullptr;

class HeldDriver : public IOService {
  NX_KERNEL_CLASS(HeldDriver, IOService)
 public:
  bool start(IOService* provider) override {
    // Plugging the device makes start 1, which passes; the reset's fresh nub makes start 2, which
    // waits. The increment stands first so that starts are counted without a gate too.
    if (++driversStarted == 2 && startGate != nullptr) {
      std::unique_lock lock(startGate->mutex);
      startGate->held = true;
      startGate->changed.notify_all();
      // The wait gives up the mutex while it blocks, so the test can take it to read held and set
      // released.
      startGate->changed.wait(lock, [] { return startGate->released; });
      // Looked at only after the release, when a kernel reset that did not wait would have had its
      // time to detach this nub.
      startGate->providerWhole = !provider->isInactive() && provider->getProvider() != nullptr;
    }
    return super::start(provider);
  }
};

constexpr uint32_t kLocation = 0x14100000;

// The defaults describe a host-family device with one interface and no media, since an empty BSD
// name means it is no disk.
UsbNubDescription Nub(uint32_t location, const char* name, UsbFamily family = UsbFamily::kHost,
                      unsigned interfaces = 1, const char* bsdName = "") {
  UsbNubDescription description;
  description.location = location;
  description.vendor = 0x1234;
  description.product = 0x5678;
  description.name = name;
  description.interfaces = interfaces;
  description.family = family;
  description.storageBsdName = bsdName;
  return description;
}

class UsbNubsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The counters outlive a test, and HeldDriver picks the start to hold by its number, so each
    // test has to begin at zero.
    driversStarted = 0;
    driversStopped = 0;
  }
  // A personality that matches on the provider's class and on kLocation together, so a nub of that
  // class at another location does not fit it.
  static OSPtr<OSDictionary> DriverFor(const char* providerClass, const char* driverClass = "LocationDriver") {
    return Dictionary({{kIOClassKey, Text(driverClass)},
                       {kIOProviderClassKey, Text(providerClass)},
                       {"locationID", Number(kLocation)},
                       {kIOProbeScoreKey, Number(1000)}});
  }
  // The module has to be registered before it can be loaded by its identifier. The tests call this
  // before Plug, so the driver is already known when the nub is published.
  static void LoadDriver(const char* identifier, const char* providerClass) {
    Kexts::RegisterModule({identifier, {DriverFor(providerClass)}, [] {
                             OSMetaClass::registerClass<LocationDriver>();
                           }});
    ASSERT_EQ(Kexts::Load(identifier), kIOReturnSuccess);
  }
};

TEST_F(UsbNubsTest, DeviceAndInterfacesAppearInBothPlanes) {
  // Two interfaces and a BSD name, so that the test can tell the first interface, which carries
  // the media, from the device's other client.
  OSPtr<IOService> device = UsbNubs::Plug(Nub(kLocation, "Dongle", UsbFamily::kHost, 2, "disk4"));
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->conformsTo("IOUSBHostDevice"));
  EXPECT_EQ(OSDynamicCast<OSNumber>(device->getProperty("locationID"))->unsigned32BitValue(), kLocation);
  EXPECT_EQ(OSDynamicCast<OSNumber>(device->getProperty("idVendor"))->numberOfBits(), 16u);
  EXPECT_EQ(device->getPath(), "IOService:/USB/Dongle@14100000");
  EXPECT_TRUE(device->inPlane(gIOUSBPlane));
  auto interfaces = device->getClients();
  ASSERT_EQ(interfaces.size(), 2u);
  auto* first = OSDynamicCast<IOUSBHostInterface>(interfaces[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getDevice(), device.get());
  EXPECT_TRUE(device->isChild(first, gIOUSBPlane));
  EXPECT_EQ(OSDynamicCast<OSNumber>(first->getProperty("locationID"))->unsigned32BitValue(), kLocation);
  auto media = first->getClients();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_TRUE(media[0]->conformsTo("IOMedia"));
  EXPECT_STREQ(OSDynamicCast<OSString>(media[0]->getProperty("BSD Name"))->getCStringNoCopy(), "disk4");

  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching("IOUSBHostDevice"));
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(Number(kLocation));
  matching->setObject("locationID", location.get());
  // A timeout of 0 leaves no time to wait, so the nub must already be registered when Plug
  // returns.
  OSPtr<IOService> found = OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), 0));
  EXPECT_EQ(found.get(), device.get());

  EXPECT_FALSE(UsbNubs::Plug(Nub(kLocation, "Twice")));  // the location is taken
  EXPECT_FALSE(UsbNubs::Plug(Nub(0, "Nowhere")));
  EXPECT_TRUE(UsbNubs::Unplug(kLocation));
  EXPECT_FALSE(UsbNubs::Unplug(kLocation));
  // The reference held in device keeps the nub's object alive after the unplug, so its state can
  // still be asked.
  EXPECT_TRUE(device->isInactive());
  EXPECT_TRUE(media[0]->isInactive());
  EXPECT_FALSE(UsbNubs::Device(kLocation));
}

TEST_F(UsbNubsTest, ResetPublishesFreshNubsThatMatchingOffersAgain) {
  LoadDriver("test.usb.host", "IOUSBHostDevice");
  OSPtr<IOService> device = UsbNubs::Plug(Nub(kLocation, "Dongle"));
  ASSERT_TRUE(device);
  EXPECT_EQ(driversStarted.load(), 1);
  EXPECT_TRUE(device->isOpen());
  auto* host = OSDynamicCast<IOUSBHostDevice>(device);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->reset(), kIOReturnSuccess);
  EXPECT_TRUE(device->isInactive());
  EXPECT_EQ(driversStopped.load(), 1);
  OSPtr<IOService> fresh = UsbNubs::Device(kLocation);
  ASSERT_TRUE(fresh);
  // The old nub is still retained here, so the fresh one cannot have been given the same address.
  EXPECT_NE(fresh.get(), device.get());
  EXPECT_FALSE(fresh->isInactive());
  EXPECT_TRUE(fresh->getProperty("locationID")->isEqualTo(device->getProperty("locationID")));
  // One start for the plugged nub and one for the fresh nub.
  EXPECT_EQ(driversStarted.load(), 2);  // the driver saw the new nub
  EXPECT_EQ(UsbNubs::ResetCount(kLocation), 1u);
  EXPECT_EQ(host->reset(), kIOReturnNoDevice);  // the old nub is gone
}

TEST_F(UsbNubsTest, OlderFamilyResetsThroughResetDevice) {
  LoadDriver("test.usb.older", "IOUSBDevice");
  OSPtr<IOService> device = UsbNubs::Plug(Nub(kLocation, "Old", UsbFamily::kOlder));
  auto* older = OSDynamicCast<IOUSBDevice>(device);
  ASSERT_NE(older, nullptr);
  // The interface is expected as the first client although a driver was matched on the device as
  // well.
  EXPECT_TRUE(device->getClient()->conformsTo("IOUSBInterface"));
  EXPECT_EQ(OSDynamicCast<IOUSBInterface>(device->getClients()[0])->GetDevice(), older);
  EXPECT_EQ(older->ResetDevice(), kIOReturnSuccess);
  EXPECT_EQ(UsbNubs::ResetCount(kLocation), 1u);
  EXPECT_EQ(driversStarted.load(), 2);
  EXPECT_EQ(UsbNubs::Locations(), std::vector<uint32_t>{kLocation});
}

// A kernel reset (as between tests) that comes while a reset of a device is
// making its fresh nubs waits for them: torn down meanwhile, nubs attached to
// parts already taken out would stay linked to each other, never freed.
TEST_F(UsbNubsTest, KernelResetWaitsForTheReEnumerationUnderWay) {
  // The gate is on this stack and both threads reach it, directly or through the driver, so they
  // are joined before the test ends.
  StartGate gate;
  startGate = &gate;
  Kexts::RegisterModule({"test.usb.held", {DriverFor("IOUSBHostDevice", "HeldDriver")}, [] {
                           OSMetaClass::registerClass<HeldDriver>();
                         }});
  ASSERT_EQ(Kexts::Load("test.usb.held"), kIOReturnSuccess);
  OSPtr<IOService> device = UsbNubs::Plug(Nub(kLocation, "Dongle"));
  ASSERT_TRUE(device);
  auto* host = OSDynamicCast<IOUSBHostDevice>(device);
  ASSERT_NE(host, nullptr);

  // Written by the resetting thread and read only after its join. Starting as an error, it cannot
  // pass for success by default.
  IOReturn resetResult = kIOReturnError;
  // From here to the joins only EXPECT is used: an ASSERT would return early and destroy a
  // joinable std::thread, which ends the process.
  std::thread resetting([&] { resetResult = host->reset(); });
  {
    // Once held is set, the device's reset is surely in the middle of publishing its nub, so the
    // kernel reset started next overlaps it.
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.held; });
  }
  std::atomic<bool> kernelResetDone{false};
  std::thread kernelResetting([&] {
    Kernel::Control::Reset();
    kernelResetDone = true;
  });
  // Time for a kernel reset that does not wait to take the nubs out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A kernel reset that waits cannot have set the flag while the gate is closed, however the
  // threads are scheduled.
  EXPECT_FALSE(kernelResetDone.load());
  {
    // Set under the mutex, so the driver cannot miss the change between testing its predicate and
    // going to sleep.
    std::lock_guard lock(gate.mutex);
    gate.released = true;
  }
  gate.changed.notify_all();
  resetting.join();
  kernelResetting.join();
  // Cleared only after the joins, because the driver reads the pointer without a lock.
  startGate = nullptr;

  EXPECT_TRUE(gate.providerWhole);
  EXPECT_EQ(resetResult, kIOReturnSuccess);
  // The device's reset succeeded first, then the kernel reset took its fresh nub away, so no
  // location is left.
  EXPECT_TRUE(UsbNubs::Locations().empty());
  EXPECT_EQ(IORegistryEntry::fromPath("IOService:/USB/Dongle@14100000"), nullptr);
  // Re-enumerations run again after the kernel reset.
  OSPtr<IOService> again = UsbNubs::Plug(Nub(kLocation, "Dongle"));
  ASSERT_TRUE(again);
  EXPECT_EQ(OSDynamicCast<IOUSBHostDevice>(again)->reset(), kIOReturnSuccess);
  // The count is 1, not 2: the reset made before the kernel reset does not count for the newly
  // plugged device.
  EXPECT_EQ(UsbNubs::ResetCount(kLocation), 1u);
}

}  // namespace
}  // namespace nxkernel
