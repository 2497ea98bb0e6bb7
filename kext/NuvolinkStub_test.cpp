// The stub driver: which local USB devices it takes, how it marks them, and
// whom it lets have them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kext/nuvhci/NuvolinkStub.h"
#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"

namespace nuvolink::testing {
namespace {

using nexalis::Testing::Eventually;

// SetUp claims the first location for the daemon; the second stays unclaimed unless a test shares
// it.
constexpr uint32_t kClaimed = 0x14100000;
constexpr uint32_t kFree = 0x14200000;
constexpr uint16_t kVendor = 0x0781;
constexpr uint16_t kProduct = 0x5567;

// Every test starts with a logger and a daemon client open and one location claimed, but with no
// device plugged in. Devices plugged at kClaimed are then taken at once.
class StubTest : public KextTest {
 protected:
  void SetUp() override {
    KextTest::SetUp();
    // The logger runs as a separate process with an ordinary user id, so closing the daemon's
    // client does not take the log away.
    logger_ = Open(NUVHCI_CLIENT_LOGGER, 600, kUserUid);
    daemon_ = Open(NUVHCI_CLIENT_CONTROLLER);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_EQ(Share(daemon_, kClaimed), kIOReturnSuccess);
    ASSERT_TRUE(Kernel::Control::Quiesce());  // the claim's reset found nothing to reset
  }

  // The stub below a service, or null.
  static NuvolinkStub* StubOf(IOService* service) {
    for (const OSPtr<IORegistryEntry>& child : service->getChildren(gIOServicePlane)) {
      if (auto* stub = OSDynamicCast<NuvolinkStub>(child.get())) return stub;
    }
    return nullptr;
  }

  // A missing property and one that is not a number both give ~0, which no 16-bit vendor or
  // product id can equal, so a comparison fails instead of crashing.
  static uint64_t NumberProperty(IOService* service, const char* key) {
    OSNumber* number = OSDynamicCast<OSNumber>(service->getProperty(key));
    return number != nullptr ? number->unsigned64BitValue() : ~0ull;
  }

  // A stub made as matching makes one, for probing by hand.
  static OSPtr<NuvolinkStub> NewStub() {
    // adopt takes over the reference that `new` created, so the object is freed with the last
    // OSPtr.
    OSPtr<NuvolinkStub> stub = OSPtr<NuvolinkStub>::adopt(new NuvolinkStub);
    EXPECT_TRUE(stub->init());
    return stub;
  }

  // A provider of the class with a location, not registered.
  template <class T>
  static OSPtr<T> Provider(uint32_t location) {
    // Since it is not registered, no matching starts on it, and the test alone decides which stub
    // probes it and when.
    OSPtr<T> provider = OSPtr<T>::adopt(new T);
    EXPECT_TRUE(provider->init());
    // The casts choose the numeric form of setProperty, whose last argument is the width in bits:
    // 32 for the location, 16 for the ids.
    provider->setProperty("locationID", static_cast<unsigned long long>(location), 32);
    provider->setProperty("idVendor", static_cast<unsigned long long>(kVendor), 16);
    provider->setProperty("idProduct", static_cast<unsigned long long>(kProduct), 16);
    return provider;
  }

  NuvolinkUserClient* logger_ = nullptr;
  NuvolinkUserClient* daemon_ = nullptr;
};

TEST_F(StubTest, UnclaimedDeviceIsLeftAlone) {
  OSPtr<IOService> device = UsbNubs::Plug({kFree, kVendor, kProduct, "free", 1, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  EXPECT_EQ(StubOf(device.get()), nullptr);
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(NumberProperty(device.get(), "idVendor"), kVendor);
  // The real ids are stored only on devices that were marked, so a missing property shows that
  // nothing was touched.
  EXPECT_EQ(device->getProperty("idVendorReal"), nullptr);
  EXPECT_TRUE(Logged(DrainLogs(logger_), "location 0x14200000 is not claimed", NUVHCI_LOG_DEBUG, "NuvolinkStub"));
}

TEST_F(StubTest, ClaimedHostDeviceIsHeldAndMarked) {
  OSPtr<IOService> device =
      UsbNubs::Plug({kClaimed, kVendor, kProduct, "claimed", 2, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  NuvolinkStub* stub = StubOf(device.get());
  ASSERT_NE(stub, nullptr);
  EXPECT_STREQ(stub->getName(), "Velmaric Team Virtual USB Stub");
  EXPECT_TRUE(stub->HoldsHostDevice());
  // Held means opened: the stub itself is the client that has the device open, which keeps others
  // from opening it.
  EXPECT_TRUE(device->isOpen(stub));
  EXPECT_EQ(stub->Location(), kClaimed);
  EXPECT_EQ(stub->ClaimingPid(), kDaemonPid);
  // The ids seen by other drivers are replaced, while the real ones move to idVendorReal and
  // idProductReal, where they can still be read.
  EXPECT_EQ(NumberProperty(device.get(), "idVendor"), 0x0E0Fu);
  EXPECT_EQ(NumberProperty(device.get(), "idProduct"), 1u);
  EXPECT_EQ(NumberProperty(device.get(), "idVendorReal"), kVendor);
  EXPECT_EQ(NumberProperty(device.get(), "idProductReal"), kProduct);
  OSBoolean* zeroConfig = OSDynamicCast<OSBoolean>(device->getProperty("kAllowZeroConfigValue"));
  ASSERT_NE(zeroConfig, nullptr);
  EXPECT_TRUE(zeroConfig->isTrue());
  // Its interfaces are held too.
  for (const OSPtr<IOService>& interface : device->getClients()) {
    // The device's clients include the stub as well, so anything that is not an interface is
    // passed over.
    if (!interface->conformsTo("IOUSBHostInterface")) continue;
    NuvolinkStub* held = StubOf(interface.get());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->HoldsHostInterface());
  }
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "location 0x14100000 is claimed by 4242 pid"));
  EXPECT_TRUE(Logged(logs, "opened device ng"));
  EXPECT_TRUE(Logged(logs, "opened interface ng"));
}

TEST_F(StubTest, ClaimingAPluggedDeviceTakesItAndReleasingGivesItBack) {
  OSPtr<IOService> device = UsbNubs::Plug({kFree, kVendor, kProduct, "later", 1, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  // Unlike in SetUp, the device is already there when the location is claimed, so the claim has to
  // reset it to have it matched again.
  ASSERT_EQ(Share(daemon_, kFree), kIOReturnSuccess);
  // The claim reset the device; its new nub is held.
  ASSERT_TRUE(Eventually([] {
    // Looked up by location on every try, because the reset replaces the nub; the pointer from
    // Plug stays with the old one.
    OSPtr<IOService> now = UsbNubs::Device(kFree);
    return now && StubOf(now.get()) != nullptr;
  }));
  EXPECT_TRUE(device->isInactive());
  ASSERT_EQ(Unshare(daemon_, kFree), kIOReturnSuccess);
  // One reset came from the claim and the second from its release.
  ASSERT_TRUE(Eventually([] { return UsbNubs::ResetCount(kFree) == 2; }));
  ASSERT_TRUE(Kernel::Control::Quiesce());
  // Fetched anew after the second reset; it must carry its own vendor id again and have no stub
  // below it.
  OSPtr<IOService> released = UsbNubs::Device(kFree);
  ASSERT_TRUE(released);
  EXPECT_EQ(StubOf(released.get()), nullptr);
  EXPECT_EQ(NumberProperty(released.get(), "idVendor"), kVendor);
}

TEST_F(StubTest, DaemonGoneMeansDevicesGoBack) {
  ASSERT_TRUE(UsbNubs::Plug({kClaimed, kVendor, kProduct, "held", 1, UsbFamily::kHost, "", 0x0100}));
  ASSERT_NE(StubOf(UsbNubs::Device(kClaimed).get()), nullptr);
  Close(daemon_);
  // The count is 1 and not 2: the claim in SetUp found no device to reset, so this reset comes
  // from the daemon's departure.
  ASSERT_TRUE(Eventually([] { return UsbNubs::ResetCount(kClaimed) == 1; }));
  ASSERT_TRUE(Kernel::Control::Quiesce());
  OSPtr<IOService> device = UsbNubs::Device(kClaimed);
  ASSERT_TRUE(device);
  EXPECT_EQ(StubOf(device.get()), nullptr);
}

TEST_F(StubTest, ProxyGoneMeansDevicesGoBack) {
  ASSERT_TRUE(UsbNubs::Plug({kClaimed, kVendor, kProduct, "held", 1, UsbFamily::kHost, "", 0x0100}));
  ASSERT_NE(StubOf(UsbNubs::Device(kClaimed).get()), nullptr);
  ASSERT_EQ(Kexts::Unload(kNuproxyIdentifier), kIOReturnSuccess);
  // The daemon's client is terminated along with the proxy, which ends its claims just as closing
  // would.
  EXPECT_TRUE(daemon_->isInactive());
  ASSERT_TRUE(Eventually([] { return UsbNubs::ResetCount(kClaimed) == 1; }));
  ASSERT_TRUE(Kernel::Control::Quiesce());
  OSPtr<IOService> device = UsbNubs::Device(kClaimed);
  ASSERT_TRUE(device);
  EXPECT_EQ(StubOf(device.get()), nullptr);
}

TEST_F(StubTest, ProbeRefusals) {
  DrainLogs(logger_);
  OSPtr<NuvolinkStub> stub = NewStub();
  // Starts at 5 so that the 0 checked below must have been written by probe.
  int32_t score = 5;
  EXPECT_EQ(stub->probe(nullptr, &score), nullptr);
  EXPECT_EQ(score, 0);

  OSPtr<IOUSBHostDevice> noLocation = OSPtr<IOUSBHostDevice>::adopt(new IOUSBHostDevice);
  ASSERT_TRUE(noLocation->init());
  EXPECT_EQ(stub->probe(noLocation.get(), &score), nullptr);

  // Here the location property exists but is 0, which is refused with a different message than a
  // missing one.
  OSPtr<IOUSBHostDevice> zero = Provider<IOUSBHostDevice>(0);
  EXPECT_EQ(stub->probe(zero.get(), &score), nullptr);
  EXPECT_FALSE(zero->isOpen());

  // Has the claimed location and would otherwise be taken, so its termination is what makes probe
  // refuse it.
  OSPtr<IOUSBHostDevice> terminating = Provider<IOUSBHostDevice>(kClaimed);
  terminating->terminate();
  EXPECT_EQ(stub->probe(terminating.get(), &score), nullptr);

  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "provider is NULL", NUVHCI_LOG_ERROR));
  EXPECT_TRUE(Logged(logs, "'IOUSBHostDevice' has no location id", NUVHCI_LOG_ERROR));
  EXPECT_TRUE(Logged(logs, "'IOUSBHostDevice' has strange location id", NUVHCI_LOG_ERROR));
  EXPECT_TRUE(Logged(logs, "'IOUSBHostDevice' is terminating", NUVHCI_LOG_ERROR));
}

TEST_F(StubTest, OlderFamilyDeviceThenInterfaceThenSkipped) {
  DrainLogs(logger_);
  // One stub is probed with all three providers, since what it already holds decides the answer.
  OSPtr<NuvolinkStub> stub = NewStub();
  OSPtr<IOUSBDevice> device = Provider<IOUSBDevice>(kClaimed);
  device->setProperty("SupportsIPhoneOS", true);
  OSPtr<IOUSBInterface> interface = Provider<IOUSBInterface>(kClaimed);
  OSPtr<IOUSBInterface> another = Provider<IOUSBInterface>(kClaimed);
  int32_t score = 0;

  // Accepting means returning the stub itself along with its score; refusing means null and a
  // score of 0.
  EXPECT_EQ(stub->probe(device.get(), &score), stub.get());
  EXPECT_EQ(score, NuvolinkStub::kStubScore);
  EXPECT_TRUE(stub->HoldsDevice());
  EXPECT_TRUE(device->isOpen(stub.get()));
  EXPECT_EQ(NumberProperty(device.get(), "idVendor"), 0x0E0Fu);
  EXPECT_EQ(NumberProperty(device.get(), "idProductReal"), kProduct);

  EXPECT_EQ(stub->probe(interface.get(), &score), stub.get());
  EXPECT_TRUE(stub->HoldsInterface());
  EXPECT_EQ(NumberProperty(interface.get(), "idVendor"), kVendor);  // interfaces are not marked

  // The stub has room for one device and one interface. With both taken, it skips the second
  // interface without opening it, although the location is claimed.
  EXPECT_EQ(stub->probe(another.get(), &score), nullptr);
  EXPECT_EQ(score, 0);
  EXPECT_FALSE(another->isOpen());

  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "opened device (IOUSBDevice)"));
  EXPECT_TRUE(Logged(logs, "opened interface (IOUSBInterface)"));
  EXPECT_TRUE(Logged(logs, "skipped IOUSBInterface", NUVHCI_LOG_DEBUG));

  // Starting on the device clears its phone flag.
  EXPECT_TRUE(stub->start(device.get()));
  EXPECT_EQ(device->getProperty("SupportsIPhoneOS"), nullptr);
  // Terminating closes both providers. A second call changes nothing more: it returns false and
  // logs that the stub was inactive already.
  EXPECT_TRUE(stub->terminate());
  EXPECT_FALSE(device->isOpen());
  EXPECT_FALSE(interface->isOpen());
  EXPECT_FALSE(stub->terminate());
  bool alreadyInactive = false;
  for (const nuvhci_log_record& record : DrainLogs(logger_)) {
    // Compares only the end of the message, in the exact spelling the stub uses.
    if (std::string(record.message).ends_with(", allready inactive")) alreadyInactive = true;
  }
  EXPECT_TRUE(alreadyInactive);
}

TEST_F(StubTest, OtherProcessAskingForTheDeviceIsRefused) {
  OSPtr<IOService> device = UsbNubs::Plug({kClaimed, kVendor, kProduct, "held", 1, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  NuvolinkStub* stub = StubOf(device.get());
  ASSERT_NE(stub, nullptr);
  {
    // The stub judges by the process making the call, so the request is made as process 777, which
    // did not claim the location.
    TaskScope scope(UserTask(777, kUserUid));
    EXPECT_EQ(stub->message(kIOMessageServiceIsRequestingClose, device.get()), kIOReturnExclusiveAccess);
    OSPtr<IOService> other = OSPtr<IOService>::adopt(new IOService);
    ASSERT_TRUE(other->init());
    // Seizing asks the current holder to close first. The stub refuses, so the open fails just
    // like the direct message above.
    EXPECT_FALSE(device->open(other.get(), kIOServiceSeize));
  }
  EXPECT_TRUE(stub->HoldsHostDevice());
  EXPECT_TRUE(device->isOpen(stub));
  EXPECT_TRUE(Logged(DrainLogs(logger_), "we won't give our device to 777, but may be we should", NUVHCI_LOG_ERROR));
}

TEST_F(StubTest, ClaimingDaemonAskingForTheDeviceGetsIt) {
  OSPtr<IOService> device = UsbNubs::Plug({kClaimed, kVendor, kProduct, "held", 1, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  // The stub terminates during the seizure and leaves the device. Without this reference the
  // checks on it below could touch a freed object.
  OSPtr<NuvolinkStub> stub = OSPtr<NuvolinkStub>::retain(StubOf(device.get()));
  ASSERT_TRUE(stub);
  OSPtr<IOService> daemonSide = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(daemonSide->init());
  {
    TaskScope scope(UserTask(kDaemonPid, 0));
    // The same kind of seizure as before, but by the process that claimed the location: the stub
    // closes the device and terminates itself, and the open goes through.
    EXPECT_TRUE(device->open(daemonSide.get(), kIOServiceSeize));
  }
  EXPECT_TRUE(stub->isInactive());
  EXPECT_FALSE(stub->HoldsHostDevice());
  EXPECT_TRUE(device->isOpen(daemonSide.get()));
  // The new holder is a bare service made by this test, so the test closes the device on its
  // behalf.
  device->close(daemonSide.get());
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  bool selfDestroy = false;
  for (const nuvhci_log_record& record : logs) {
    // Searches inside the message, because only this part of its text matters here.
    if (std::string(record.message).find("we should self destroy (device ng)") != std::string::npos) selfDestroy = true;
  }
  EXPECT_TRUE(selfDestroy);
}

}  // namespace
}  // namespace nuvolink::testing
