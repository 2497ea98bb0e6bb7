// Probing a local device from its registry entry: names, location, ids,
// class codes taken from the interfaces, the composite flag, the input-device
// rule, the root hub, and the class cache, on simulated devices.
#include "daemon/usb/local/MacDevice.h"

#include <gtest/gtest.h>

#include "testbed/usbsim/CustomDevice.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/LogCapture.h"

namespace nexalis::USB {
namespace {

using Testing::LocalBus;
namespace usbdev = nxplatform::usbdev;

// All fields default to 0, so {} in the tables below stands for class 0/0/0, a device whose own
// descriptor names no class.
struct Triple {
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
};

// A device with these class codes and, per configuration, interfaces of
// these classes (numbered 0, 1, ...).
usbsim::DescriptorSet Described(uint16_t vendor, uint16_t product, Triple device,
                                const std::vector<std::vector<Triple>>& configurations) {
  usbsim::DeviceSpec spec;
  spec.vendorId = vendor;
  spec.productId = product;
  spec.deviceClass = device.cls;
  spec.deviceSubClass = device.subclass;
  spec.deviceProtocol = device.protocol;
  spec.iManufacturer = spec.AddString("Maker");
  spec.iProduct = spec.AddString("Gadget");
  // Values count from 1 because SET_CONFIGURATION with 0 means unconfigured. Interface numbers
  // restart at 0 in each configuration, so two lists of three and one interfaces become value 1
  // with interfaces 0 to 2 and value 2 with interface 0.
  uint8_t value = 1;
  for (const std::vector<Triple>& interfaces : configurations) {
    usbsim::ConfigurationSpec configuration;
    configuration.value = value++;
    uint8_t number = 0;
    for (const Triple& triple : interfaces) {
      usbsim::InterfaceSpec iface;
      iface.number = number++;
      usbsim::AlternateSpec setting;
      setting.interfaceClass = triple.cls;
      setting.interfaceSubClass = triple.subclass;
      setting.interfaceProtocol = triple.protocol;
      iface.alternates.push_back(setting);
      configuration.interfaces.push_back(iface);
    }
    spec.configurations.push_back(configuration);
  }
  usbsim::DescriptorSet set;
  set.speed = usbsim::Speed::kFull;
  set.device = spec;
  return set;
}

// Plugs simulated devices into one bus and hands back the record made for the port. The member
// device is overwritten by each Probed call, so Configure acts on the device plugged last.
class MacDeviceProbe : public ::testing::Test {
 protected:
  MacDevice::Ptr Probed(const usbsim::DescriptorSet& descriptors, usbsim::CustomDevice::Options options = {},
                        uint8_t port = 1) {
    device = usbsim::CustomDevice::Create("custom", descriptors, options);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; after a failed plug the function still goes on to RecordAt.
    EXPECT_TRUE(bus.Plug(port, device));
    return bus.RecordAt(port);
  }
  // Sends SET_CONFIGURATION to the simulated device itself. The record is not told, so a test has
  // to call Probe() afterwards to see the effect. A failed ASSERT here leaves only this helper,
  // not the calling test.
  void Configure(uint8_t value) {
    usbsim::Setup setup;
    setup.bRequest = usbsim::kReqSetConfiguration;
    setup.wValue = value;
    uint32_t bytes = 0;
    ASSERT_EQ(device->Connect().ControlSync(setup, nullptr, bytes), usbsim::Status::kSuccess);
  }

  // Declared before the bus, so it is constructed first and destroyed last, and covers the probing
  // done while devices are plugged.
  Testing::ScopedClassCache cache;
  LocalBus bus;
  usbsim::CustomDevice::Ptr device;
};

// The order of the plugs matters: probing the readable device first is what leaves codes for
// 0x1209/0x7001 in the cache, and the second device depends on them.
TEST_F(MacDeviceProbe, ClassCodesComeFromTheFirstInterfaceAndTheCache) {
  // Class 0/0 with a mass-storage interface: read from the configuration
  // descriptor (the device is not configured).
  MacDevice::Ptr storage = Probed(Described(0x1209, 0x7001, {}, {{{8, 6, 0x50}}}));
  EXPECT_EQ(storage->deviceClass, 8);
  EXPECT_EQ(storage->deviceSubClass, 6);
  EXPECT_EQ(storage->deviceProtocol, 0x50);
  EXPECT_FALSE(storage->composite);

  // The same ids later, with nothing readable about its interfaces: the cache.
  usbsim::CustomDevice::Options unreadable;
  // Here 0 picks the sole configuration by position; its value, as numbered by Described, is 1.
  unreadable.unreadableConfigurations = {0};
  // Uses port 2, and the next one port 3, because the earlier devices stay plugged in.
  MacDevice::Ptr again = Probed(Described(0x1209, 0x7001, {}, {{{8, 6, 0x50}}}), unreadable, 2);
  EXPECT_EQ(again->deviceClass, 8);
  EXPECT_EQ(again->deviceSubClass, 6);
  EXPECT_EQ(again->deviceProtocol, 0x50);

  // Other ids with nothing readable: no class.
  MacDevice::Ptr unknown = Probed(Described(0x1209, 0x7002, {}, {{{8, 6, 0x50}}}), unreadable, 3);
  // The vendor matches the cached entry and only the product differs, so this also shows that a
  // vendor match alone is not enough for a cache hit.
  EXPECT_EQ(unknown->deviceClass, 0);
}

TEST_F(MacDeviceProbe, CompositeRulesFollowTheClassVendorAndLayout) {
  // The field device holds the codes put in the device descriptor, reported the codes the record
  // must show after probing; they differ where the interface codes take over.
  struct Case {
    const char* what;
    uint16_t vendor;
    Triple device;
    std::vector<std::vector<Triple>> configurations;
    bool composite;
    Triple reported;
  };
  // Two results are checked independently. Codes are replaced by the first interface's only for
  // class 0 with subclass 0: the single-interface Apple row turns 0/0/0 into 3/1/1, while 0/1/0
  // with two interfaces stays 0/1/0 although it is composite too.
  const Case cases[] = {
      {"interface association, one configuration, three interfaces", 0x1209, {0xEF, 2, 1},
       {{{1, 1, 0}, {1, 2, 0}, {3, 0, 0}}}, true, {0xEF, 2, 1}},
      {"interface association, two configurations", 0x1209, {0xEF, 2, 1},
       {{{1, 1, 0}, {1, 2, 0}, {3, 0, 0}}, {{1, 1, 0}}}, false, {0xEF, 2, 1}},
      {"0xEF with another subclass", 0x1209, {0xEF, 4, 1}, {{{1, 1, 0}, {3, 0, 0}}}, false, {0xEF, 4, 1}},
      {"Apple class 0/0 with a single interface", 0x05AC, {}, {{{3, 1, 1}}}, true, {3, 1, 1}},
      {"Apple class 0, subclass 1, two interfaces", 0x05AC, {0, 1, 0}, {{{3, 1, 1}, {3, 0, 0}}}, true, {0, 1, 0}},
      {"class 0/0, two interfaces", 0x1209, {}, {{{0xFF, 0, 0}, {3, 0, 0}}}, true, {0xFF, 0, 0}},
      {"class 0, subclass 1, two interfaces keeps its codes", 0x1209, {0, 1, 0}, {{{0xFF, 0, 0}, {3, 0, 0}}}, true,
       {0, 1, 0}},
      {"a class of its own", 0x1209, {0xFF, 0, 0}, {{{3, 0, 0}, {3, 0, 0}}}, false, {0xFF, 0, 0}},
  };
  // Each row gets its own product id, 0x7100 to 0x7107, so class codes cached for one row cannot
  // answer for another.
  uint16_t product = 0x7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MacDevice::Ptr record = Probed(Described(c.vendor, product++, c.device, c.configurations));
    EXPECT_EQ(record->composite, c.composite);
    EXPECT_EQ(record->deviceClass, c.reported.cls);
    EXPECT_EQ(record->deviceSubClass, c.reported.subclass);
    EXPECT_EQ(record->deviceProtocol, c.reported.protocol);
    // Frees port 1, which Probed uses by default, for the next row.
    bus.Unplug(1);
  }
}

TEST_F(MacDeviceProbe, AConfiguredDeviceIsReadThroughItsInterfacePlugIns) {
  // Interface 0 has class 0 on purpose: the expected codes 0xFF/0x42 belong to interface 1, so an
  // interface without a class must be passed over when codes are chosen, though it still counts
  // towards composite.
  MacDevice::Ptr record = Probed(Described(0x1209, 0x7200, {}, {{{0, 0, 0}, {0xFF, 0x42, 1}, {3, 0, 0}}}));
  Configure(1);
  // The record was already probed when the device was plugged in, before it was configured; only a
  // new probe can take the route through the interfaces.
  record->Probe();
  EXPECT_EQ(record->deviceClass, 0xFF);
  EXPECT_EQ(record->deviceSubClass, 0x42);
  EXPECT_TRUE(record->composite);

  // An interface whose plug-in cannot be made is not counted.
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(0);
  // Drops earlier messages so that the check below can only be met by the next probe.
  log.Clear();
  const std::vector<usbdev::Entry> interfaces = usbdev::UsbNodeOf(bus.EntryAt(1))->device->Interfaces();
  // Fatal, because the lines below index entries 1 and 2.
  ASSERT_EQ(interfaces.size(), 3u);
  // With interfaces 1 and 2 failing, only the classless interface 0 is left to count, so the
  // composite flag drops from true to false.
  interfaces[1]->SetFaults(usbdev::RegistryEntry::kFaultPlugIn);
  interfaces[2]->SetFaults(usbdev::RegistryEntry::kFaultPlugIn);
  record->Probe();
  EXPECT_TRUE(log.Contains("MacTools::CreateDriverInterface failed"));
  // One interface counted, without a class: the configuration descriptor decides the codes.
  EXPECT_FALSE(record->composite);
  EXPECT_EQ(record->deviceClass, 0xFF);
}

TEST_F(MacDeviceProbe, InputDevicesAreHidDevicesOutsideTheDongleVendors) {
  struct Case {
    uint16_t vendor;
    uint8_t protocol;
    bool input;
  };
  // Vendors 0x096E and 0x0403 are refused only with protocol 0: 0x096E/0 is no input device, yet
  // 0x096E/1 and 0x0403/2 are. Another vendor passes even with protocol 0, as 0x1234/0 shows.
  const Case cases[] = {{0x096E, 0, false}, {0x1234, 0, true}, {0x096E, 1, true}, {0x0403, 2, true}, {0x0403, 0, false}};
  uint16_t product = 0x7300;
  for (const Case& c : cases) {
    // The protocol is widened to int because a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << "/" << int{c.protocol});
    MacDevice::Ptr record = Probed(Described(c.vendor, product++, {3, 0, c.protocol}, {{{3, 0, c.protocol}}}));
    EXPECT_EQ(record->IsInputDevice(), c.input);
    bus.Unplug(1);
  }
  // Vendor 0x1234 is accepted above with class 3; with class 8 in both the device and its
  // interface it must be refused.
  MacDevice::Ptr storage = Probed(Described(0x1234, 0x7310, {8, 6, 0x50}, {{{8, 6, 0x50}}}));
  EXPECT_FALSE(storage->IsInputDevice());
}

// Builds its own bus instead of using the fixture, since it needs bus number 0. The first half
// checks a complete registry entry; the second takes properties away one by one to reach the
// fallbacks.
TEST(MacDeviceRecord, NamesLocationPortSpeedAndRootHubComeFromTheRegistry) {
  Testing::ScopedClassCache cache;
  usbsim::Bus::Options options;
  options.busNumber = 0;
  LocalBus bus(options);
  auto device = usbsim::CustomDevice::Create("custom", Described(0x1209, 0x7400, {0xFF, 0, 0}, {{{0xFF, 0, 0}}}));
  ASSERT_TRUE(bus.Plug(1, device));
  MacDevice::Ptr record = bus.RecordAt(1);
  // On macOS the top byte of a location id is the bus and the next hex digit the first port, so
  // bus 0, port 1 gives 0x00100000. The suffix and the path print it without leading zeros, the
  // log messages padded to eight digits.
  EXPECT_EQ(record->GetIdSuffix(), "USBPORT100000");
  EXPECT_EQ(record->hubPort, 1);
  EXPECT_EQ(record->speed, Device::kSpeedFull);
  EXPECT_EQ(record->vendorName, "Maker");
  EXPECT_EQ(record->productName, "Gadget");
  EXPECT_EQ(record->configurations, 1);
  EXPECT_EQ(record->GetPath(), "IOService:/AppleUSBXHCI@0/AppleUSBXHCI Root Hub Simulation@0/Gadget@100000");
  EXPECT_EQ(record->rootHubBcdUSB, 0x0200);
  EXPECT_EQ(record->rootHubSpeed, Device::kSpeedHigh);
  EXPECT_FALSE(record->rootHubProductName.empty());

  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(0);
  log.Clear();
  const usbdev::Entry entry = bus.EntryAt(1);
  const usbdev::Entry rootHub = bus.Publication()->RootHub();
  // Edits to the registry entries show up in the record only after the next Probe(), so all of
  // them are made first and checked together.
  entry->RemoveProperty(usbdev::key::kProductName);
  entry->RemoveProperty(usbdev::key::kPortNumber);
  entry->RemoveProperty(usbdev::key::kDeviceSpeed);
  // This property wins over the 0x1209 of the descriptor.
  entry->SetProperty(usbdev::key::kVendorIdReal, int64_t{0x0BDA});
  rootHub->RemoveProperty(usbdev::key::kDeviceSpeed);
  // With its speed property gone, the root hub's speed has to be derived from bcdUSB: 0x0210 gives
  // unknown here, 0x0300 gives super speed further down.
  rootHub->SetProperty(usbdev::key::kBcdUsb, int64_t{0x0210});
  record->Probe();
  EXPECT_EQ(record->productName, "Gadget");  // the entry's name
  EXPECT_EQ(record->hubPort, 0);
  EXPECT_TRUE(log.Contains("Unable to find out hub-port of device @00100000."));
  EXPECT_EQ(record->speed, Device::kSpeedUnknown);
  EXPECT_TRUE(log.Contains("Failed to detect speed of device @00100000."));
  EXPECT_EQ(record->vendorId, 0x0BDA);
  EXPECT_EQ(record->rootHubSpeed, Device::kSpeedUnknown);  // bcdUSB 0x0210 has no speed
  rootHub->SetProperty(usbdev::key::kBcdUsb, int64_t{0x0300});
  record->Probe();
  EXPECT_EQ(record->rootHubSpeed, Device::kSpeedSuper);

  // Neither a product name nor the entry's name: the vendor's.
  entry->SetFaults(usbdev::RegistryEntry::kFaultName | usbdev::RegistryEntry::kFaultPath);
  record->Probe();
  EXPECT_EQ(record->productName, "Maker");
  EXPECT_EQ(record->GetPath(), "???");
  // Matches only up to 0x, leaving the error code open.
  EXPECT_FALSE(log.Find("IORegistryEntryGetPath(device_service, kIOServicePlane) failed: 0x").empty());
  entry->SetFaults(0);
}

}  // namespace
}  // namespace nexalis::USB
