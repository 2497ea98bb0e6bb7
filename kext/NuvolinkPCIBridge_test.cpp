// The virtual PCI hierarchy: the bridge nub's fixed identity and table, the
// bridge driver that passes configuration accesses to the controller that
// owns the address space, and a controller's PCI function: its
// configuration image, command register, nub properties and register
// window.
#include "kext/nuvhci/NuvolinkPCIBridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kext/nuvhci/NuvolinkEHCIFunction.h"
#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VICTesting.h"

namespace nuvolink::testing {
namespace {

// The copy lets the result outlive the property. A property that is absent, or is not an OSData,
// gives an empty vector, so comparing it with expected bytes fails the check instead of
// dereferencing null.
std::vector<uint8_t> Bytes(const OSObject* property) {
  auto* data = OSDynamicCast<OSData>(property);
  if (data == nullptr) return {};
  const auto* bytes = static_cast<const uint8_t*>(data->getBytesNoCopy());
  return std::vector<uint8_t>(bytes, bytes + data->getLength());
}

// Lays out each word low byte first whatever the host's byte order, so 0x0151 becomes 51 01 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words)
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return bytes;
}

// The length is taken as given, so embedded zero bytes survive and the terminator is included only
// if the caller counts it: "pci-bridge" has 10 characters and is passed with 11. The text must
// have at least that many bytes.
std::vector<uint8_t> Text0(const char* text, size_t length) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + length);
}

class PCIBridgeTest : public VICTest {
 protected:
  // The timeout of 0 means the nub must already be published; otherwise the result is empty and
  // the caller's ASSERT stops the test. The lookup hands over a reference, which is adopted, while
  // the cast only borrows, so a second reference is taken before the first is released.
  static OSPtr<NuvolinkPCIBridgeDevice> BridgeNub() {
    OSPtr<OSDictionary> matching =
        OSPtr<OSDictionary>::adopt(IOService::serviceMatching(NuvolinkPCIBridgeDevice::kClassName));
    OSPtr<IOService> found = OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), 0));
    return OSPtr<NuvolinkPCIBridgeDevice>::retain(OSDynamicCast<NuvolinkPCIBridgeDevice>(found));
  }
  // Asks the root for its bridge instead of searching the registry, so the root must be loaded.
  // The result is empty when the root has no bridge or the bridge is of another class.
  static OSPtr<NuvolinkPCIBridge> Bridge() {
    OSPtr<IOService> bridge = Root()->GetBridge();
    return OSPtr<NuvolinkPCIBridge>::retain(OSDynamicCast<NuvolinkPCIBridge>(bridge));
  }
  // The cast result is retained because the local that holds the nub is released on return. A nub
  // that is not a PCI device gives an empty pointer.
  static OSPtr<IOPCIDevice> NubOf(const OSPtr<NuvolinkVHC>& vhc) {
    OSPtr<IOService> nub = vhc->GetNub();
    return OSPtr<IOPCIDevice>::retain(OSDynamicCast<IOPCIDevice>(nub));
  }
  bool LoggedLine(const std::vector<nuvhci_log_record>& records, const char* message, int level,
                  const char* className) {
    return Logged(records, message, level, className);
  }
};

TEST_F(PCIBridgeTest, BridgeNubCarriesItsIdentityInTheRegistry) {
  OSPtr<NuvolinkPCIBridgeDevice> nub = BridgeNub();
  ASSERT_TRUE(nub);
  EXPECT_STREQ(nub->getName(), "NuvolinkPCIBridgeDevice");
  // The entry has a separate name in the device tree plane; without a plane argument the lookup
  // gives the general name checked above.
  EXPECT_STREQ(nub->getName(gIODTPlane), "VPBD");
  EXPECT_EQ(nub->getParentEntry(gIODTPlane), static_cast<IORegistryEntry*>(Root().get()));
  EXPECT_EQ(nub->getProvider(), static_cast<IOService*>(Root().get()));

  EXPECT_EQ(Bytes(nub->getProperty("vendor-id")), Words({0x8086}));
  EXPECT_EQ(Bytes(nub->getProperty("subsystem-vendor-id")), Words({0x8086}));
  EXPECT_EQ(Bytes(nub->getProperty("device-id")), Words({0x0151}));
  EXPECT_EQ(Bytes(nub->getProperty("subsystem-id")), Words({0x0151}));
  EXPECT_EQ(Bytes(nub->getProperty("revision-id")), Words({0x09}));
  // The properties are 32-bit words even where the configuration field is narrower. This class
  // code appears in the configuration table one byte higher, with the revision below it: 0x060400
  // and 0x09 make 0x06040009 at offset 8.
  EXPECT_EQ(Bytes(nub->getProperty("class-code")), Words({0x00060400}));
  auto* ioName = OSDynamicCast<OSString>(nub->getProperty(kIONameKey));
  ASSERT_NE(ioName, nullptr);
  EXPECT_EQ(ioName->str(), "pci-bridge");
  EXPECT_EQ(Bytes(nub->getProperty("name")), Text0("pci-bridge", 11));
  // The value is a list of zero-terminated strings. sizeof counts the two inner zeros and the
  // final terminator, 12 + 16 + 24 = 52 bytes, where strlen would stop after the first name.
  static constexpr char kCompatible[] = "pci8086,151\0pciclass,060400\0NuvolinkPCIBridgeDevice";
  EXPECT_EQ(Bytes(nub->getProperty("compatible")), Text0(kCompatible, sizeof kCompatible));
  auto* builtIn = OSDynamicCast<OSNumber>(nub->getProperty("built-in"));
  ASSERT_NE(builtIn, nullptr);
  EXPECT_EQ(builtIn->unsigned64BitValue(), 0u);
  EXPECT_EQ(builtIn->numberOfBits(), 8u);

  // Nothing else about it: no capabilities, no resources to build, no window.
  uint8_t offset = 0xAA;
  // The offset starts at 0xAA, so the zero checked next shows that the call itself clears it when
  // it finds no capability.
  EXPECT_EQ(nub->findPCICapability(0x01, &offset), 0u);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(nub->getResources(), kIOReturnSuccess);
  EXPECT_EQ(nub->ioDeviceMemory(), nullptr);
}

TEST_F(PCIBridgeTest, BridgeNubAnswersItsTableForAnyAddressSpace) {
  OSPtr<NuvolinkPCIBridgeDevice> nub = BridgeNub();
  ASSERT_TRUE(nub);
  // Emptying the log first ties the records checked below to the reads made here.
  DrainLogs(logger_);
  struct Case {
    uint8_t offset;
    unsigned width;
    uint32_t value;
  };
  // The narrow cases read parts of the same little-endian words: 0x06040009 at 0x08 gives 0x0604
  // at 0x0A and 0x06 at 0x0B. A read across the end mixes both rules: at 0x3E the two bytes inside
  // the table are 0 and the two beyond it are FF, giving 0xFFFF0000.
  const Case cases[] = {
      {0x00, 32, 0x01518086},
      {0x08, 32, 0x06040009},
      {0x04, 32, 0x00000000},
      {0x0C, 32, 0x00000000},
      {0x2C, 32, 0x0000000F},
      {0x3C, 32, 0x00000000},
      {0x00, 16, 0x8086},
      {0x02, 16, 0x0151},
      {0x0A, 16, 0x0604},
      {0x08, 8, 0x09},
      {0x0B, 8, 0x06},
      {0x2C, 8, 0x0F},
      // Past the 64-byte table: all ones.
      {0x40, 32, 0xFFFFFFFF},
      {0x3E, 32, 0xFFFF0000},
      {0xFF, 8, 0xFF},
      {0x3F, 16, 0xFF00},
  };
  // Device number sits in bits 11 to 15, function in bits 8 to 10 and bus from bit 16. These
  // values are therefore device 0, device 30 (the bridge's own space), device 5, and function 7 on
  // bus 255; the answers must be the same for all of them.
  for (uint32_t bits : {0x0000u, 0xF000u, 0x2800u, 0x00FF0700u}) {
    const IOPCIAddressSpace space{bits};
    for (const Case& c : cases) {
      uint32_t read = 0;
      if (c.width == 32) read = nub->configRead32(space, c.offset);
      if (c.width == 16) read = nub->configRead16(space, c.offset);
      if (c.width == 8) read = nub->configRead8(space, c.offset);
      EXPECT_EQ(read, c.value) << std::hex << "space " << bits << " offset " << unsigned{c.offset} << " width "
                               << std::dec << c.width;
    }
  }
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  // The number of digits logged follows the access width, so the three lines for 32, 16 and 8 bits
  // can be told apart even at the same offset.
  EXPECT_TRUE(Logged(logs, "00: 0x01518086", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridgeDevice"));
  EXPECT_TRUE(Logged(logs, "00: 0x8086", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridgeDevice"));
  EXPECT_TRUE(Logged(logs, "08: 0x09", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridgeDevice"));
  // Writes reach no table and change nothing.
  nub->configWrite32(kIOPCIConfigBaseAddress0, 0xFFFFFFFF);
  nub->configWrite8(kIOPCIConfigCommand, 0x07);
  // All ones were written here, as a driver does to size a base address register. Reading back
  // zero tells such a driver that the register is not implemented, which agrees with the nub
  // having no device memory.
  EXPECT_EQ(nub->configRead32(kIOPCIConfigBaseAddress0), 0u);
  EXPECT_EQ(nub->configRead8(kIOPCIConfigCommand), 0u);
}

// A driver that offers itself for the bridge nub under another class.
class OtherBridgeDriver : public IOService {
  NX_KERNEL_CLASS(OtherBridgeDriver, IOService)
};

TEST_F(PCIBridgeTest, OnlyTheBridgeDriverMatchesTheBridgeNub) {
  OSPtr<NuvolinkPCIBridgeDevice> nub = BridgeNub();
  ASSERT_TRUE(nub);
  ASSERT_TRUE(Bridge());
  EXPECT_EQ(Bridge()->getProvider(), static_cast<IOService*>(nub.get()));

  KextModule module;
  module.identifier = "test.vpci.other";
  OSPtr<OSDictionary> personality = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(4));
  // The separate match category matters: drivers compete for a provider within one category, and
  // the real bridge driver is already attached. In the default category this driver could be kept
  // out by that competition, and the test would say nothing about the nub's own refusal.
  for (auto [key, text] :
       {std::pair{kIOClassKey, "OtherBridgeDriver"}, std::pair{kIOProviderClassKey, "NuvolinkPCIBridgeDevice"},
        std::pair{kIOMatchCategoryKey, "other"}}) {
    OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
    personality->setObject(key, value.get());
  }
  module.personalities.push_back(personality);
  // The class has to be known to the runtime, or its absence among the clients could simply mean
  // that it could not be instantiated.
  module.registerClasses = [] { OSMetaClass::registerClass<OtherBridgeDriver>(); };
  Kexts::RegisterModule(std::move(module));
  ASSERT_EQ(Kexts::Load("test.vpci.other"), kIOReturnSuccess);
  // Registering the nub again starts another round of matching, now with the new personality among
  // the candidates.
  nub->registerService();
  for (const OSPtr<IOService>& client : nub->getClients()) EXPECT_STRNE(client->getClassName(), "OtherBridgeDriver");

  // The same in the nub's own answers.
  struct Case {
    const char* ioClass;
    bool matches;
  };
  // The class name must match in full: the name with an extra X shares the whole prefix and is
  // still refused. The null case leaves the key out of the table altogether.
  for (const Case& c : {Case{"NuvolinkPCIBridge", true}, Case{"OtherBridgeDriver", false},
                        Case{"NuvolinkPCIBridgeX", false}, Case{nullptr, false}}) {
    OSPtr<OSDictionary> table = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
    if (c.ioClass != nullptr) {
      OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(c.ioClass));
      table->setObject(kIOClassKey, value.get());
    }
    int32_t score = 0;
    EXPECT_EQ(nub->matchPropertyTable(table.get(), &score), c.matches) << (c.ioClass ? c.ioClass : "none");
  }
  OSPtr<OSDictionary> number = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
  OSPtr<OSNumber> notText = OSPtr<OSNumber>::adopt(OSNumber::withNumber(1, 32));
  number->setObject(kIOClassKey, notText.get());
  // A class key whose value is not a string is refused like a missing one, and so is a null table.
  // These calls also show that the score argument may be omitted.
  EXPECT_FALSE(nub->matchPropertyTable(number.get()));
  EXPECT_FALSE(nub->matchPropertyTable(nullptr));
  // No name matches it, not even its own.
  for (const char* name : {"pci-bridge", "NuvolinkPCIBridgeDevice", "VPBD", "pci8086,151"}) {
    // These are names the nub does carry, in its properties or its device tree entry, so a driver
    // that matches by name cannot attach to it either.
    OSPtr<OSString> text = OSPtr<OSString>::adopt(OSString::withCString(name));
    EXPECT_FALSE(nub->compareName(text.get())) << name;
  }
}

TEST_F(PCIBridgeTest, BridgeDriverAnswersItsSpaceAndPowerAsTheBaseDoes) {
  OSPtr<NuvolinkPCIBridge> bridge = Bridge();
  ASSERT_TRUE(bridge);
  // 0xF000 shifted right by 11 is 30, the device number checked next.
  EXPECT_EQ(bridge->getBridgeSpace().bits, 0xF000u);
  EXPECT_EQ(bridge->getBridgeSpace().deviceNum(), 30u);
  EXPECT_EQ(bridge->ioDeviceMemory(), nullptr);
  DrainLogs(logger_);
  // An implied acknowledgement means the change is complete on return, so power management waits
  // for no later call.
  EXPECT_EQ(bridge->setPowerState(1, bridge.get()), kIOPMAckImplied);
  // The power-on flag is 2, as the log line below shows, but the answer is a state index: 1 when
  // the domain is on and 0 when it is off.
  EXPECT_EQ(bridge->initialPowerStateForDomainState(kIOPMPowerOn), 1ul);
  EXPECT_EQ(bridge->initialPowerStateForDomainState(0), 0ul);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "which - 1; ret - 0x0", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridge"));
  EXPECT_TRUE(Logged(logs, "domainState - 0x2, powerState - 1", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridge"));
  EXPECT_TRUE(Logged(logs, "domainState - 0x0, powerState - 0", NUVHCI_LOG_DEBUG, "NuvolinkPCIBridge"));
}

TEST_F(PCIBridgeTest, ControllerConfigurationImageThroughItsNub) {
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(1);
  ASSERT_EQ(vhcs.size(), 1u);
  OSPtr<IOPCIDevice> nub = NubOf(vhcs[0]);
  ASSERT_TRUE(nub);
  // The nub's bridge is the bridge driver, so each access below goes from the nub through the
  // driver to the controller that owns the address.
  EXPECT_EQ(nub->getBridge(), static_cast<IOPCIBridge*>(Bridge().get()));
  struct Case {
    uint8_t offset;
    unsigned width;
    uint32_t value;
  };
  // Byte order and overrun follow the same rules as for the bridge nub, but this image is 256
  // bytes long. A byte read at 0xFF is therefore inside it and gives 0, and only wider reads there
  // pick up ones: 16 bits at 0xFF give 0xFF00.
  const Case cases[] = {
      {0x00, 32, 0x5C268086},
      {0x08, 32, 0x0C032000},
      {0x2C, 32, 0x5C268680},
      {0x60, 32, 0x00002020},
      {0x04, 32, 0x00000000},
      {0x10, 32, 0x00000000},
      {0x34, 32, 0x00000000},
      {0x3C, 32, 0x00000400},
      {0x68, 32, 0x00000001},
      {0x6C, 32, 0xC0000000},
      {0x00, 16, 0x8086},
      {0x02, 16, 0x5C26},
      {0x2C, 16, 0x8680},
      {0x2E, 16, 0x5C26},
      {0x06, 16, 0x0000},
      {0x09, 8, 0x20},
      {0x0A, 8, 0x03},
      {0x0B, 8, 0x0C},
      {0x3D, 8, 0x04},
      {0x61, 8, 0x20},
      {0x62, 8, 0x00},
      {0x6F, 8, 0xC0},
      {0xFF, 8, 0x00},
      // Past the 256-byte image: all ones for the missing bytes.
      {0xFE, 32, 0xFFFF0000},
      {0xFF, 16, 0xFF00},
  };
  for (const Case& c : cases) {
    uint32_t read = 0;
    if (c.width == 32) read = nub->configRead32(c.offset);
    if (c.width == 16) read = nub->configRead16(c.offset);
    if (c.width == 8) read = nub->configRead8(c.offset);
    EXPECT_EQ(read, c.value) << std::hex << "offset " << unsigned{c.offset} << std::dec << " width " << c.width;
  }
  // No capability list.
  EXPECT_EQ(nub->configRead16(kIOPCIConfigStatus) & kIOPCIStatusCapabilities, 0);
  EXPECT_EQ(nub->findPCICapability(0x01), 0u);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  // The records carry the controller's class name, which shows that the reads were answered by the
  // controller and not by the bridge on its behalf.
  EXPECT_TRUE(Logged(logs, "00: 0x5C268086", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "2C: 0x8680", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "3D: 0x04", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
}

TEST_F(PCIBridgeTest, CommandRegisterKeepsOnlyMemoryAndBusMasterEnable) {
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(1);
  ASSERT_EQ(vhcs.size(), 1u);
  OSPtr<IOPCIDevice> nub = NubOf(vhcs[0]);
  ASSERT_TRUE(nub);
  DrainLogs(logger_);

  // 0x0006 is bit 1, memory space, plus bit 2, bus master.
  nub->configWrite16(kIOPCIConfigCommand, 0x0006);
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0006);
  std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "cmd: 0x0006", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "enable memory space", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "enable bus master", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));

  // 0x0507 masked with 0x0006 leaves 0x0006, the value already stored. The log still shows the raw
  // value as written, while the enable lines depend on a bit changing.
  nub->configWrite16(kIOPCIConfigCommand, 0x0507);
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0006);
  logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "cmd: 0x0507", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_FALSE(Logged(logs, "enable memory space"));  // no change, no line
  EXPECT_FALSE(Logged(logs, "enable bus master"));

  nub->configWrite16(kIOPCIConfigCommand, 0);
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0);
  logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "disable memory space", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "disable bus master", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));

  // Every width at offset 4 goes to the command register; the 32-bit write's
  // status half is dropped with the other bits.
  struct Case {
    const char* what;
    void (*write)(IOPCIDevice*);
    uint32_t dword;  // the 32-bit read at offset 4 afterwards
  };
  // The cases run in order on one register, so each starts from what the last one left: the write
  // at 5 keeps the 0x02 stored before it. In "32-bit at 2", CD and AB land on the device id, 02 on
  // the low command byte, and FF on the high command byte, where it is masked to 0. In "16-bit at
  // 5", FF is masked away and 12 lands on the status register, giving 0x00120002.
  const Case cases[] = {
      {"32-bit at 4", [](IOPCIDevice* n) { n->configWrite32(4, 0xFFFFFFFF); }, 0x00000006},
      {"8-bit at 4", [](IOPCIDevice* n) { n->configWrite8(4, 0x02); }, 0x00000002},
      // Writes at other offsets that cover command bytes keep the rule.
      {"8-bit at 5", [](IOPCIDevice* n) { n->configWrite8(5, 0xFF); }, 0x00000002},
      {"16-bit at 3", [](IOPCIDevice* n) { n->configWrite16(3, 0x05FF); }, 0x00000004},
      {"32-bit at 2", [](IOPCIDevice* n) { n->configWrite32(2, 0xFF02ABCD); }, 0x00000002},
      {"16-bit at 5", [](IOPCIDevice* n) { n->configWrite16(5, 0x12FF); }, 0x00120002},
  };
  for (const Case& c : cases) {
    c.write(nub.get());
    EXPECT_EQ(nub->configRead32(kIOPCIConfigCommand), c.dword) << c.what;
  }
  // The bytes beside the command register that those writes covered are
  // stored as written (the device id, then the status register).
  EXPECT_EQ(nub->configRead16(2), 0xABCD);                   // from "32-bit at 2"
  EXPECT_EQ(nub->configRead16(kIOPCIConfigStatus), 0x0012);  // from "16-bit at 5"
  // The switches of the nub work on the same register.
  nub->configWrite32(kIOPCIConfigCommand, 0);
  // Each switch returns the previous setting, which is false because the register was just
  // cleared.
  EXPECT_FALSE(nub->setMemoryEnable(true));
  EXPECT_FALSE(nub->setBusMasterEnable(true));
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0006);
}

TEST_F(PCIBridgeTest, BarZeroStoresWhatIsWrittenAndTheWindowStays) {
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(1);
  ASSERT_EQ(vhcs.size(), 1u);
  OSPtr<IOPCIDevice> nub = NubOf(vhcs[0]);
  ASSERT_TRUE(nub);
  // Taken before any write to the base address register, as the reference for the comparison
  // further down.
  const std::vector<uint8_t> assigned = Bytes(nub->getProperty("assigned-addresses"));
  DrainLogs(logger_);
  nub->configWrite32(kIOPCIConfigBaseAddress0, 0xFFFFFFFF);
  // The value comes back whole, with no low bits cleared to show a size, so the register is plain
  // storage here.
  EXPECT_EQ(nub->configRead32(kIOPCIConfigBaseAddress0), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged(DrainLogs(logger_), "10: 0x00000000 -> 0xFFFFFFFF", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  nub->configWrite16(kIOPCIConfigBaseAddress0, 0x1234);
  nub->configWrite8(kIOPCIConfigInterruptLine, 0x0B);
  // The 16-bit write replaces only the low half of 0xFFFFFFFF, giving 0xFFFF1234. Its log line
  // shows the old value at the same width, 0xffff.
  EXPECT_EQ(nub->configRead32(kIOPCIConfigBaseAddress0), 0xFFFF1234u);
  EXPECT_EQ(nub->configRead8(kIOPCIConfigInterruptLine), 0x0B);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "10: 0xffff -> 0x1234", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));
  EXPECT_TRUE(Logged(logs, "3C: 0x00 -> 0x0B", NUVHCI_LOG_DEBUG, "NuvolinkVHC"));

  EXPECT_EQ(Bytes(nub->getProperty("assigned-addresses")), assigned);
  OSPtr<IOMemoryMap> window = OSPtr<IOMemoryMap>::adopt(nub->mapDeviceMemoryWithRegister(kIOPCIConfigBaseAddress0));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->getLength(), kEHCIRegisterWindowSize);
  // The mapping is the controller's own register page, not a copy, so both sides see the same
  // bytes. It is found although the base address register now holds an unrelated value.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(window->getVirtualAddress()), vhcs[0]->RegisterPage());
  EXPECT_EQ(window->getPhysicalAddress(), vhcs[0]->RegisterPagePhysical());
}

TEST_F(PCIBridgeTest, NubCarriesTheControllersPropertiesAndPlace) {
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(2);
  ASSERT_EQ(vhcs.size(), 2u);
  OSPtr<NuvolinkPCIBridgeDevice> bridgeNub = BridgeNub();
  // Two controllers are needed to show which values depend on the number: controller 1 has space
  // 0x0800, device 1.
  for (uint32_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    OSPtr<NuvolinkVHC> vhc = vhcs[n];
    OSPtr<IOPCIDevice> nub = NubOf(vhc);
    ASSERT_TRUE(nub);
    EXPECT_STREQ(nub->getName(), "VPCI");
    EXPECT_EQ(nub->getSpace().bits, n << 11);
    EXPECT_EQ(nub->getDeviceNumber(), n);
    // The two planes differ: in the device tree the nub hangs under the bridge's nub, while its
    // provider is the bridge driver attached to that nub.
    EXPECT_EQ(nub->getParentEntry(gIODTPlane), static_cast<IORegistryEntry*>(bridgeNub.get()));
    EXPECT_EQ(nub->getProvider(), static_cast<IOService*>(Bridge().get()));
    EXPECT_TRUE(nub->isRegistered());
    EXPECT_STREQ(vhc->getName(), "VHC");
    EXPECT_STREQ(vhc->getLocation(), n == 0 ? "0" : "1");

    const uint64_t page = vhc->RegisterPagePhysical();
    ASSERT_NE(page, 0u);
    // Two entries of five words each: address in three, then size in two. The first is the
    // configuration space with no size, the second the memory window behind register 0x10, 0x1000
    // bytes long. For controller 1 the second entry starts with 0x02000810.
    EXPECT_EQ(Bytes(nub->getProperty("reg")), Words({n << 11, 0, 0, 0, 0, (n << 11) | 0x02000010u, 0, 0, 0, 0x1000}));
    // The same window with its real place: the top bit marks the address as assigned, and the
    // page's physical address is split into high and low words. For controller 1 the first word is
    // 0x82000810.
    EXPECT_EQ(
        Bytes(nub->getProperty("assigned-addresses")),
        Words({(n << 11) | 0x82000010u, static_cast<uint32_t>(page >> 32), static_cast<uint32_t>(page), 0, 0x1000}));
    EXPECT_EQ(Bytes(nub->getProperty("vendor-id")), Words({0x8086}));
    EXPECT_EQ(Bytes(nub->getProperty("subsystem-vendor-id")), Words({0x8086}));
    EXPECT_EQ(Bytes(nub->getProperty("device-id")), Words({0x5C26}));
    EXPECT_EQ(Bytes(nub->getProperty("subsystem-id")), Words({0x5C26}));
    EXPECT_EQ(Bytes(nub->getProperty("revision-id")), Words({0}));
    EXPECT_EQ(Bytes(nub->getProperty("class-code")), Words({0x000C0320}));
    auto* ioName = OSDynamicCast<OSString>(nub->getProperty(kIONameKey));
    ASSERT_NE(ioName, nullptr);
    EXPECT_EQ(ioName->str(), "pci8086,5c26");
    EXPECT_EQ(Bytes(nub->getProperty("name")), Text0("pci8086,5c26", 13));
    static constexpr char kCompatible[] = "pci8086,5c26\0pciclass,0c0320\0VPCI";
    ASSERT_EQ(sizeof kCompatible, 34u);
    EXPECT_EQ(Bytes(nub->getProperty("compatible")), Text0(kCompatible, sizeof kCompatible));
    struct NumberCase {
      const char* key;
      uint64_t value;
      unsigned bits;
    };
    for (const NumberCase& c :
         {NumberCase{"AAPL,device-internal", 2, 8}, NumberCase{"built-in", 0, 8},
          NumberCase{"AAPL,current-available", 2100, 32}, NumberCase{"AAPL,current-extra", 2100, 32},
          NumberCase{"AAPL,max-port-current-in-sleep", 2100, 32}, NumberCase{"AAPL,current-extra-in-sleep", 2100, 32},
          NumberCase{"IOChildIndex", n, 32}}) {
      auto* number = OSDynamicCast<OSNumber>(nub->getProperty(c.key));
      ASSERT_NE(number, nullptr) << c.key;
      EXPECT_EQ(number->unsigned64BitValue(), c.value) << c.key;
      EXPECT_EQ(number->numberOfBits(), c.bits) << c.key;
    }
    // Every listed property is the controller's own.
    for (unsigned i = 0; i < kEHCINubPropertyKeyCount; ++i) {
      // The ASSERT on the controller's side comes first, so a key missing from both objects cannot
      // pass as equal.
      const char* key = kEHCINubPropertyKeys[i];
      OSObject* mine = vhc->getProperty(key);
      ASSERT_NE(mine, nullptr) << key;
      EXPECT_TRUE(mine->isEqualTo(nub->getProperty(key))) << key;
    }
    // The nub answers to the names a guest driver matches.
    OSPtr<OSDictionary> byClass = OSPtr<OSDictionary>::adopt(IOService::nameMatching("pciclass,0c0320"));
    // The name is the second entry of the compatible list. Unlike the bridge nub, this one accepts
    // matching by name.
    EXPECT_TRUE(nub->matchesDictionary(byClass.get()));
  }
}

TEST_F(PCIBridgeTest, AddressSpaceWithoutControllerAnswersAllOnes) {
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(1);
  ASSERT_EQ(vhcs.size(), 1u);
  OSPtr<NuvolinkPCIBridge> bridge = Bridge();
  ASSERT_TRUE(bridge);
  DrainLogs(logger_);
  const IOPCIAddressSpace five = IOPCIAddressSpace::Make(0, 5, 0);
  // The answer is all ones at the width of the access, as on a real bus when no device responds.
  EXPECT_EQ(bridge->configRead32(five, 0), 0xFFFFFFFFu);
  EXPECT_EQ(bridge->configRead16(five, 0), 0xFFFFu);
  EXPECT_EQ(bridge->configRead8(five, 0), 0xFFu);
  bridge->configWrite32(five, 0x10, 0);
  bridge->configWrite16(five, 4, 6);
  bridge->configWrite8(five, 4, 6);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger_);
  EXPECT_TRUE(Logged(logs, "no device: 0x2800", NUVHCI_LOG_ERROR, "NuvolinkPCIBridge"));
  // Controller 0 is untouched; its register is offset by the low byte only.
  EXPECT_EQ(bridge->configRead32(IOPCIAddressSpace{0x00000010}, 0), 0x5C268086u);
  // A 6 was written to the command register of device 5 above; had it been routed to controller 0,
  // it would show up here.
  EXPECT_EQ(vhcs[0]->configRead16(kIOPCIConfigCommand), 0);

  // Once the controller leaves the root's table its nub's space is no
  // device either.
  OSPtr<IOPCIDevice> nub = NubOf(vhcs[0]);
  // The test takes its own reference to the nub before the close, so that its address space can
  // still be read once the controller is gone.
  ASSERT_TRUE(nub);
  Close(client_);
  client_ = nullptr;
  // Closing the client removed the controller it had launched. This has to hold before the next
  // read, or that read would be answered by a live controller.
  ASSERT_FALSE(Root()->VHCByNumber(0));
  DrainLogs(logger_);
  EXPECT_EQ(bridge->configRead32(nub->getSpace(), 0), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged(DrainLogs(logger_), "no device: 0x0", NUVHCI_LOG_ERROR, "NuvolinkPCIBridge"));
}

// The image and the properties on their own, away from any controller.
TEST(EHCIFunctionTest, ImageAccessorsAtTheEdges) {
  uint8_t image[kEHCIConfigSize];
  // The filler makes any byte that the reset leaves alone visible as 0xEE.
  std::memset(image, 0xEE, sizeof image);
  std::mutex lock;
  // The object works directly on the caller's array, as the checks on image[] show, so the array
  // and the lock must outlive it.
  NuvolinkEHCIConfig config(image, lock, "NuvolinkVHC");
  config.Reset();
  EXPECT_EQ(image[0x40], 0);  // the reset clears what it does not set
  EXPECT_EQ(config.Read32(0), 0x5C268086u);
  EXPECT_EQ(config.StoredCommand(), 0);
  // Writes that run past the end keep the bytes inside.
  config.Write32(0xFE, 0x44332211);
  EXPECT_EQ(image[0xFE], 0x11);
  EXPECT_EQ(image[0xFF], 0x22);
  EXPECT_EQ(config.Read32(0xFE), 0xFFFF2211u);
  config.Write16(0xFF, 0xAA55);
  EXPECT_EQ(image[0xFF], 0x55);
  EXPECT_EQ(config.Read16(0xFF), 0xFF55);
  config.Command(0xFFFF);
  EXPECT_EQ(config.StoredCommand(), 0x0006);
  // The second reset must also undo what was written: the command bits and the last byte, which
  // held 0x55.
  config.Reset();
  EXPECT_EQ(config.StoredCommand(), 0);
  EXPECT_EQ(config.Read8(0xFF), 0);
}

TEST(EHCIFunctionTest, PropertiesOfTheHighestControllerAndAHighPage) {
  OSPtr<IOService> entry = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(entry->init());
  // 127 shifted left by 11 is 0x3F800, which no longer fits the five device bits and runs into the
  // bus field as bus 3, device 31. The page lies above 4 GB, so losing its high word would show:
  // it splits into 0x1 and 0x23456000.
  ASSERT_TRUE(SetEHCIFunctionProperties(entry.get(), 127, 0x0000000123456000ull));
  EXPECT_EQ(Bytes(entry->getProperty("reg")),
            Words({127u << 11, 0, 0, 0, 0, (127u << 11) | 0x02000010u, 0, 0, 0, 0x1000}));
  EXPECT_EQ(Bytes(entry->getProperty("assigned-addresses")),
            Words({(127u << 11) | 0x82000010u, 0x1, 0x23456000, 0, 0x1000}));
  auto* index = OSDynamicCast<OSNumber>(entry->getProperty("IOChildIndex"));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->unsigned32BitValue(), 127u);
  // A null entry is refused with false instead of being dereferenced.
  EXPECT_FALSE(SetEHCIFunctionProperties(nullptr, 0, 0));
}

}  // namespace
}  // namespace nuvolink::testing
