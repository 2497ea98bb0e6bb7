// The watcher of physical devices on simulated buses in the registry: the
// notifications it schedules (one after start, one per burst of changes),
// the devices it leaves out (hubs, this system's virtual controllers,
// devices a VMware driver holds), the owner hand-shake, and the list the
// subscriber gets.
#include "daemon/usb/local/Notifications.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "common/devid/DevId.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"
#include "tests/support/LocalDeviceTesting.h"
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
  static std::set<std::string> Suffixes(const Devices& devices) {
    std::set<std::string> suffixes;
    for (const auto& [id, device] : devices) suffixes.insert(device->GetIdSuffix());
    return suffixes;
  }
  // A dongle of its own id text for each port.
  static usbsim::Device::Ptr Dongle(int port) {
    usbsim::HidDongle::Options options;
    options.serial = "HID-1000" + std::to_string(10 + port);
    return usbsim::HidDongle::Create(options);
  }
  // The watcher catches up: the queue, held since the last catch-up, runs
  // what the registry reported meanwhile, then is held again.
  void CatchUp(LocalBus& bus) {
    bus.Publication()->Sync();
    Notifications::ReleaseQueue();
    Notifications::Sync();
    Notifications::HoldQueue();
  }
  // The list the subscriber gets once the watcher has handled everything
  // so far (the queue not held): a marker device at `port` is plugged in
  // or out, alternately, and the first list that shows it so goes out
  // without the marker.
  Devices NextList(LocalBus& bus, uint8_t port) {
    const bool plug = !markerIn_;
    markerIn_ = plug;
    const std::string marker = Device::MakeLocationSuffix(bus.Bus()->LocationId(port));
    Notifications::SetTiming(kSoon);
    if (plug) {
      EXPECT_TRUE(bus.Plug(port, Dongle(port)));
    } else {
      bus.Unplug(port);
    }
    Settle(bus);
    Devices got;
    EXPECT_TRUE(lists.WaitFor([&](const Devices& devices) {
      if (Has(devices, marker) != plug) return false;
      got = devices;
      return true;
    }));
    Notifications::SetTiming(kNeverByItself);
    for (auto it = got.begin(); it != got.end();) {
      it = it->second->GetIdSuffix() == marker ? got.erase(it) : std::next(it);
    }
    return got;
  }

  Lists lists;

 private:
  bool markerIn_ = false;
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

// Plug and unplug notifications come in two batches that the queue may run
// in either order: a port that bounces (unplug, plug, unplug, plug) keeps
// its device however the watcher's runs fall between the steps. Each row
// says after which steps the watcher catches up; between those it is held.
TEST_F(Watcher, ABouncingPortKeepsItsDevice) {
  Notifications::SetTiming(kNeverByItself);
  usbsim::Bus::Options options;
  options.busNumber = 0x37;
  LocalBus bus(options);
  const auto dongle = Dongle(1);
  ASSERT_TRUE(bus.Plug(1, dongle));
  Notifications::Startup(lists.Subscriber());
  Notifications::TakePendingNotifications();
  const std::string suffix = Device::MakeLocationSuffix(0x37100000);
  ASSERT_TRUE(Has(NextList(bus, 2), suffix));

  // Bit i: the watcher catches up after step i (the last step always).
  for (unsigned row = 0; row < 8; ++row) {
    SCOPED_TRACE("catch-up pattern " + std::to_string(row));
    Notifications::HoldQueue();
    for (unsigned step = 0; step < 4; ++step) {
      if (step % 2 == 0) {
        bus.Unplug(1);
      } else {
        ASSERT_TRUE(bus.Plug(1, dongle));
      }
      if (step == 3 || (row >> step & 1) != 0) CatchUp(bus);
    }
    Notifications::ReleaseQueue();
    EXPECT_TRUE(Has(NextList(bus, 2), suffix));
    EXPECT_TRUE(Notifications::DeviceAt(0x37100000));
  }
}

// A device unplugged and plugged in again held by a VMware driver leaves the
// list, whichever of its notifications the watcher handles first.
TEST_F(Watcher, ADeviceBackUnderAVmwareDriverLeavesTheList) {
  Notifications::SetTiming(kNeverByItself);
  usbsim::Bus::Options options;
  options.busNumber = 0x39;
  LocalBus bus(options);
  Notifications::Startup(lists.Subscriber());
  Notifications::TakePendingNotifications();
  const std::string suffix = Device::MakeLocationSuffix(0x39100000);
  for (const bool unplugFirst : {true, false}) {
    SCOPED_TRACE(unplugFirst ? "unplug handled first" : "plug handled first");
    ASSERT_TRUE(bus.Plug(1, Dongle(1)));
    ASSERT_TRUE(Has(NextList(bus, 2), suffix));
    Notifications::HoldQueue();
    if (!unplugFirst) {
      ASSERT_TRUE(bus.Plug(3, Dongle(3)));  // the arrivals' batch goes first
    }
    bus.Unplug(1);
    auto held = Dongle(1);
    usbsim::Device::RegistryNode vmware;
    vmware.name = "com_vmware_kext_UsbDevice";
    held->AddRegistryChild(vmware);
    ASSERT_TRUE(bus.Plug(1, held));
    CatchUp(bus);
    Notifications::ReleaseQueue();
    EXPECT_FALSE(Has(NextList(bus, 2), suffix));
    bus.Unplug(1);
    bus.Unplug(3);
    Settle(bus);
  }
}

// A storm of plugs and unplugs over every port, the watcher catching up at
// random points: the list the subscriber gets at the end holds exactly the
// devices plugged in. A fixed seed keeps every run the same.
TEST_F(Watcher, AfterAPlugStormTheListHoldsExactlyThePluggedDevices) {
  Notifications::SetTiming(kNeverByItself);
  usbsim::Bus::Options options;
  options.busNumber = 0x38;
  options.ports = usbsim::Bus::kMaxPorts;
  LocalBus bus(options);
  constexpr uint8_t kMarkerPort = usbsim::Bus::kMaxPorts;
  constexpr int kPorts = kMarkerPort - 1;
  constexpr int kSteps = 600;
  std::vector<usbsim::Device::Ptr> dongles;
  for (int port = 1; port <= kPorts; ++port) dongles.push_back(Dongle(port));
  Notifications::Startup(lists.Subscriber());
  Notifications::TakePendingNotifications();

  std::mt19937 random(22);
  std::set<std::string> plugged;
  Notifications::HoldQueue();
  for (int step = 0; step < kSteps; ++step) {
    const auto port = static_cast<uint8_t>(1 + random() % kPorts);
    const std::string suffix = Device::MakeLocationSuffix(bus.Bus()->LocationId(port));
    if (plugged.count(suffix) != 0) {
      bus.Unplug(port);
      plugged.erase(suffix);
    } else {
      ASSERT_TRUE(bus.Plug(port, dongles[port - 1]));
      plugged.insert(suffix);
    }
    if (random() % 4 == 0) CatchUp(bus);
  }
  CatchUp(bus);
  Notifications::ReleaseQueue();
  EXPECT_EQ(Suffixes(NextList(bus, kMarkerPort)), plugged);
}

}  // namespace
}  // namespace nexalis::USB
