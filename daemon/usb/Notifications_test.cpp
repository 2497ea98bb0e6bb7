// The watcher of physical devices on simulated buses in the registry: the
// notifications it schedules (one after start, one per burst of changes),
// the devices it leaves out (hubs, this system's virtual controllers,
// devices a VMware driver holds), the owner hand-shake, and the list the
// subscriber gets.
#include "daemon/usb/Notifications.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/devid/DevId.h"
#include "daemon/usb/LocalDeviceTesting.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"
#include "tests/support/LogCapture.h"

namespace nexalis::USB {
namespace {

using Testing::LocalBus;
namespace usbdev = nxplatform::usbdev;
using namespace std::chrono_literals;

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(0); }

// What the subscriber heard.
class Lists {
 public:
  Notifications::Subscriber Subscriber() {
    return [this](const Devices& devices) {
      std::lock_guard<std::mutex> lock(mutex_);
      lists_.push_back(devices);
      changed_.notify_all();
    };
  }
  // Waits for a list that satisfies `wanted`.
  template <typename Wanted>
  bool WaitFor(Wanted wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return !lists_.empty() && wanted(lists_.back()); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Devices> lists_;
};

// An owner that records what it is told and gives the device up when told to.
class TestOwner : public BaseDevice::Owner {
 public:
  int DeviceWasAttached(bool& handled) override {
    ++attached;
    handled = takeBack;
    return 0;
  }
  void DeviceWasDetached(Completion completion) override {
    ++detached;
    pending = std::move(completion);
  }
  int attached = 0;
  int detached = 0;
  bool takeBack = false;
  Completion pending;
};

class Watcher : public ::testing::Test {
 protected:
  // Waits long enough that no notification runs by itself during a test
  // that counts them.
  static constexpr Notifications::Timing kNeverByItself{60s, 60s};
  static constexpr Notifications::Timing kSoon{5ms, 20ms};

  void SetUp() override { Notifications::Reset(); }
  void TearDown() override {
    Notifications::Reset();
    Notifications::SetTiming(Notifications::Timing());
  }
  // The watcher has handled everything the bus did so far.
  void Settle(LocalBus& bus) {
    bus.Publication()->Sync();
    Notifications::Sync();
  }
  static bool Has(const Devices& devices, const std::string& suffix) {
    for (const auto& [id, device] : devices) {
      if (device->GetIdSuffix() == suffix) return true;
    }
    return false;
  }

  Lists lists;
};

TEST_F(Watcher, OneNotificationAfterStartAndOnePerBurst) {
  Notifications::SetTiming(kNeverByItself);
  usbsim::Bus::Options options;
  options.busNumber = 0x31;
  LocalBus bus(options);
  ASSERT_TRUE(bus.Plug(1, usbsim::HidDongle::Create()));
  Notifications::Startup(lists.Subscriber());
  EXPECT_EQ(Notifications::TakePendingNotifications(), 1u);  // the one after start

  // Three devices at once: the notification moves behind each of them.
  bus.Bus()->Plug(2, usbsim::BulkLoopback::Create());
  usbsim::HidDongle::Options second;
  second.serial = "HID-000002";  // a dongle of the same id text would be listed once
  bus.Bus()->Plug(3, usbsim::HidDongle::Create(second));
  bus.Bus()->Plug(4, usbsim::MassStorage::Create());
  Settle(bus);
  EXPECT_EQ(Notifications::TakePendingNotifications(), 1u);
  EXPECT_TRUE(Notifications::DeviceAt(0x31400000));

  // A hub is left out, without a line.
  usbsim::DeviceSpec hubSpec;
  hubSpec.deviceClass = 9;
  hubSpec.configurations.push_back(usbsim::ConfigurationSpec());
  usbsim::DescriptorSet hub;
  hub.device = hubSpec;
  Log().Clear();
  ASSERT_TRUE(bus.Plug(5, usbsim::CustomDevice::Create("hub", hub)));
  Settle(bus);
  EXPECT_EQ(Notifications::TakePendingNotifications(), 0u);
  EXPECT_TRUE(Log().Find("0x31500000").empty());
  EXPECT_FALSE(Notifications::DeviceAt(0x31500000));

  // Then the list goes out, with the four devices.
  Notifications::SetTiming(kSoon);
  bus.Unplug(4);
  Settle(bus);
  EXPECT_TRUE(lists.WaitFor([](const Devices& devices) { return devices.size() == 3; }));
}

TEST_F(Watcher, DevicesOfThisSystemsVirtualControllersAreLeftOut) {
  Notifications::SetTiming(kNeverByItself);
  Notifications::Startup(lists.Subscriber());
  Notifications::TakePendingNotifications();
  Log().Clear();

  // Behind the user-space virtual host controller.
  usbsim::Bus::Options userSpace;
  userSpace.busNumber = 0x32;
  usbdev::BusPublication::Options userSpaceController;
  userSpaceController.controllerClass = "AppleUSBUserHCI";
  LocalBus virtualBus(userSpace, userSpaceController);
  ASSERT_TRUE(virtualBus.Plug(1, usbsim::HidDongle::Create()));
  Settle(virtualBus);
  EXPECT_TRUE(Log().Contains("Device @32100000 is virtual. Ignoring..."));

  // Behind the kernel extension's virtual EHCI controller: a PCI function
  // of the extension's root has the controller at the root hub's location.
  usbdev::Registry& registry = usbdev::Registry::Get();
  usbdev::Entry root = registry.Create({"NuvolinkRoot", "IOService"}, "NuvolinkRoot");
  usbdev::Entry pci = registry.Create({usbdev::cls::kPciDevice, "IOService"}, "VPCI", "0");
  registry.Attach(root, registry.Root(), usbdev::kServicePlane);
  registry.Attach(pci, root, usbdev::kServicePlane);
  registry.Register(root);
  registry.Register(pci);
  usbsim::Bus::Options kernel;
  kernel.busNumber = 0x33;
  usbdev::BusPublication::Options kernelController;
  kernelController.controllerClass = "AppleUSBEHCI";
  kernelController.parent = pci;
  LocalBus kernelBus(kernel, kernelController);
  ASSERT_TRUE(kernelBus.Plug(1, usbsim::HidDongle::Create()));
  Settle(kernelBus);
  EXPECT_TRUE(Log().Contains("Device @33100000 is virtual. Ignoring..."));

  // A device a VMware driver holds; unplugging it changes nothing either.
  usbsim::Bus::Options plain;
  plain.busNumber = 0x34;
  LocalBus bus(plain);
  auto held = usbsim::HidDongle::Create();
  usbsim::Device::RegistryNode vmware;
  vmware.name = "com_vmware_kext_UsbDevice";
  held->AddRegistryChild(vmware);
  ASSERT_TRUE(bus.Plug(1, held));
  Settle(bus);
  EXPECT_TRUE(Log().Contains("Device @34100000 is claimed by VmWare. Ignoring..."));
  bus.Unplug(1);
  Settle(bus);

  EXPECT_EQ(Notifications::TakePendingNotifications(), 0u);
  EXPECT_FALSE(Notifications::DeviceAt(0x32100000));
  EXPECT_FALSE(Notifications::DeviceAt(0x33100000));
  EXPECT_FALSE(Notifications::DeviceAt(0x34100000));
  registry.Terminate(root);
}

// A device a connection uses stays listed until its owner has given it up;
// when it comes back its owner may take it back itself.
TEST_F(Watcher, AnOwnedDeviceStaysListedUntilItsOwnerLetsGo) {
  Notifications::SetTiming(kSoon);
  usbsim::Bus::Options options;
  options.busNumber = 0x35;
  LocalBus bus(options);
  auto dongle = usbsim::HidDongle::Create();
  ASSERT_TRUE(bus.Plug(1, dongle));
  Notifications::Startup(lists.Subscriber());
  ASSERT_TRUE(lists.WaitFor([](const Devices& devices) { return Has(devices, "USBPORT35100000"); }));
  MacDevice::Ptr device = Notifications::DeviceAt(0x35100000);
  ASSERT_TRUE(device);
  TestOwner owner;
  device->SetOwner(&owner);

  Notifications::SetTiming(kNeverByItself);
  Notifications::TakePendingNotifications();
  bus.Unplug(1);
  Settle(bus);
  EXPECT_EQ(owner.detached, 1);
  EXPECT_EQ(Notifications::TakePendingNotifications(), 0u);  // still listed
  ASSERT_TRUE(owner.pending);

  // Back while the owner still has it: the owner takes it back itself.
  owner.takeBack = true;
  ASSERT_TRUE(bus.Plug(1, dongle));
  Settle(bus);
  EXPECT_EQ(owner.attached, 1);
  EXPECT_EQ(Notifications::TakePendingNotifications(), 0u);
  EXPECT_EQ(Notifications::DeviceAt(0x35100000), device);  // the same object, probed anew

  // Gone again, and given up: the list goes out without it, even with no
  // other device to report.
  bus.Unplug(1);
  Settle(bus);
  EXPECT_EQ(owner.detached, 2);
  device->SetOwner(nullptr);
  Notifications::SetTiming(kSoon);
  owner.pending();
  EXPECT_TRUE(lists.WaitFor([](const Devices& devices) { return !Has(devices, "USBPORT35100000"); }));
}

TEST_F(Watcher, ADeviceMovedToAnotherPortIsAnotherDevice) {
  DevId::SetIdUsbSuffixReader([] { return static_cast<int>(DevId::kSuffixAlways); });
  Notifications::SetTiming(kSoon);
  usbsim::Bus::Options options;
  options.busNumber = 0x36;
  LocalBus bus(options);
  auto dongle = usbsim::HidDongle::Create();
  ASSERT_TRUE(bus.Plug(1, dongle));
  Notifications::Startup(lists.Subscriber());
  ASSERT_TRUE(lists.WaitFor([](const Devices& devices) { return Has(devices, "USBPORT36100000"); }));
  const std::string before = Notifications::DeviceAt(0x36100000)->GetDevId();
  bus.Unplug(1);
  ASSERT_TRUE(bus.Plug(2, dongle));
  Settle(bus);
  ASSERT_TRUE(lists.WaitFor([](const Devices& devices) {
    return Has(devices, "USBPORT36200000") && !Has(devices, "USBPORT36100000");
  }));
  const std::string after = Notifications::DeviceAt(0x36200000)->GetDevId();
  EXPECT_NE(before, after);
  EXPECT_NE(after.find("/USBPORT36200000"), std::string::npos);
  DevId::SetIdUsbSuffixReader(nullptr);
}

TEST_F(Watcher, WithoutNotificationsTheWatcherStillStarts) {
  usbdev::Registry::Get().SetFaults(usbdev::Registry::kFaultTerminatedNotification);
  Log().Clear();
  Notifications::SetTiming(kSoon);
  Notifications::Startup(lists.Subscriber());
  usbdev::Registry::Get().SetFaults(0);
  EXPECT_FALSE(Log().Find("IOServiceAddMatchingNotification(kIOTerminatedNotification) failed: 0x").empty());
  EXPECT_TRUE(Log().Contains("Detected Legacy mode."));
  EXPECT_TRUE(lists.WaitFor([](const Devices&) { return true; }));  // the first list still goes out
}

}  // namespace
}  // namespace nexalis::USB
