// PCI devices and bridges: configuration access through the bridge, nub
// creation and publication, matching by PCI ids, class and names, the
// memory windows of "assigned-addresses", the command-register switches and
// the capability list.
#include "platform/kernel/IOPCIDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Dictionary;
using nexalis::Testing::KernelTest;
using nexalis::Testing::Text;

// A bridge with one device's configuration space (256 bytes) at one
// address space; every other address space reads as no device.
class TableBridge : public IOPCIBridge {
  // The macro ties the class to its parent in the kernel's class system; the fixture then
  // overrides the six configuration calls, and the rest comes from IOPCIBridge.
  NX_KERNEL_CLASS(TableBridge, IOPCIBridge)
 public:
  // Device 3 of bus 0 gives bits 3 << 11 = 0x1800. It is compared with a masked address, so bits
  // outside 0x00FFFF00 must stay zero here or no access would match.
  IOPCIAddressSpace device = IOPCIAddressSpace::Make(0, 3, 0);
  std::array<uint8_t, 256> table{};
  // The raw address of each read, appended before the device check, so reads that find no device
  // are listed too. Writes leave no trace here.
  std::vector<uint32_t> spacesAsked;

  uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset) override { return Read(space, offset, 4); }
  uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset) override {
    return static_cast<uint16_t>(Read(space, offset, 2));
  }
  uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset) override {
    return static_cast<uint8_t>(Read(space, offset, 1));
  }
  void configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data) override { Write(space, offset, data, 4); }
  void configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data) override { Write(space, offset, data, 2); }
  void configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data) override { Write(space, offset, data, 1); }

  // Stores the low byte first: 0x5C268086 at offset 0 becomes 86 80 26 5C, so a 16-bit read at
  // offset 2 gives 0x5C26. It takes no lock and does not clip, so offset + bytes must stay within
  // the 256-byte table.
  void Put(uint8_t offset, uint32_t value, unsigned bytes = 4) {
    for (unsigned i = 0; i < bytes; ++i) table[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  // Reads of all three widths come here, so the device check and the byte order are the same for
  // each.
  uint32_t Read(IOPCIAddressSpace space, uint8_t offset, unsigned bytes) {
    std::lock_guard lock(mutex_);
    spacesAsked.push_back(space.bits);
    // The mask keeps bus, device and function and drops the register byte and the top byte. All
    // ones in the width asked for means no device: 0xFF for one byte, 0xFFFF for two. Four bytes
    // need their own case because shifting a 32-bit value by 32 is undefined.
    if ((space.bits & 0x00FFFF00u) != device.bits) return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
    uint32_t value = 0;
    // Bytes past the end of the table count as zero, so a 4-byte read at 0xFE has data in its
    // lower half alone.
    for (unsigned i = 0; i < bytes && offset + i < table.size(); ++i) value |= uint32_t{table[offset + i]} << (8 * i);
    return value;
  }
  // Plain storage with no register behaviour: a base address register gives back exactly what was
  // written. Writes to other addresses vanish, and bytes past the table are dropped.
  void Write(IOPCIAddressSpace space, uint8_t offset, uint32_t data, unsigned bytes) {
    std::lock_guard lock(mutex_);
    if ((space.bits & 0x00FFFF00u) != device.bits) return;
    for (unsigned i = 0; i < bytes && offset + i < table.size(); ++i)
      table[offset + i] = static_cast<uint8_t>(data >> (8 * i));
  }
  // Held by Read and Write for the table and the list of asked spaces; Put and the tests' direct
  // looks at these members do not take it.
  std::mutex mutex_;
};

// The "reg" data of a device: one five-word entry for its configuration
// space.
OSData* RegOf(IOPCIAddressSpace space) {
  // The first word alone carries the address; the other four stay zero. The data comes back with a
  // reference the caller must adopt or release.
  const uint32_t words[5] = {space.bits, 0, 0, 0, 0};
  return OSData::withBytes(words, sizeof words);
}

// Each test gets a fresh bridge below the resource service, with one function at device 3 whose
// registers it may change with Put.
class PCITest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // adopt takes over the reference that new created, so the count stays at one until the
    // registry adds its own.
    bridge_ = OSPtr<TableBridge>::adopt(new TableBridge);
    ASSERT_TRUE(bridge_->init());
    ASSERT_TRUE(bridge_->attach(IOService::getResourceService()));
    bridge_->registerService();
    // An EHCI function: 8086:5C26, class 0C0320, subsystem 8086:5C26.
    bridge_->Put(0x00, 0x5C268086);
    // The class sits in the upper three bytes and the revision in the lowest, so 0x0C032000 reads
    // as class 0C0320, revision 00.
    bridge_->Put(0x08, 0x0C032000);
    bridge_->Put(0x2C, 0x5C268086);
  }
  void TearDown() override {
    // Gives up just the fixture's reference; the registry holds others from attach and
    // registerService. It goes before the base class clears up.
    bridge_.reset();
    KernelTest::TearDown();
  }

  // A nub of the bridge at `space`, initialised with `properties` (plus its
  // "reg"), not published.
  OSPtr<IOPCIDevice> MakeNub(IOPCIAddressSpace space, OSDictionary* properties = nullptr) {
    // Works on a copy, so the caller's dictionary does not gain a "reg" entry.
    OSPtr<OSDictionary> from = OSPtr<OSDictionary>::adopt(properties ? OSDictionary::withDictionary(properties)
                                                                     : OSDictionary::withCapacity(2));
    OSPtr<OSData> reg = OSPtr<OSData>::adopt(RegOf(space));
    from->setObject("reg", reg.get());
    // The bridge makes the nub, but it has no address or bridge until initializeNub has read
    // "reg", so the order is create, init, initialize.
    OSPtr<IOPCIDevice> nub = OSPtr<IOPCIDevice>::adopt(bridge_->createNub(from.get()));
    EXPECT_TRUE(nub);
    // ASSERT macros need a function returning void, so a missing nub is reported by the EXPECT
    // above and handed back as null here.
    if (!nub) return nub;
    EXPECT_TRUE(nub->init(from.get()));
    EXPECT_TRUE(bridge_->initializeNub(nub.get(), from.get()));
    return nub;
  }

  OSPtr<TableBridge> bridge_;
};

TEST(IOPCIAddressSpaceTest, BusDeviceFunctionAndRegisterHaveTheirBits) {
  const IOPCIAddressSpace space = IOPCIAddressSpace::Make(0x12, 5, 3, 0x40);
  // 0x12 << 16 is 0x120000, 5 << 11 is 0x2800, 3 << 8 is 0x300 and the register adds 0x40:
  // together 0x122B40.
  EXPECT_EQ(space.bits, 0x00122B40u);
  EXPECT_EQ(space.busNum(), 0x12u);
  EXPECT_EQ(space.deviceNum(), 5u);
  EXPECT_EQ(space.functionNum(), 3u);
  EXPECT_EQ(space.registerNum(), 0x40u);
  // Out-of-range parts are cut to their fields.
  EXPECT_EQ(IOPCIAddressSpace::Make(0, 0x3F, 0xF).bits, (0x1Fu << 11) | (0x7u << 8));
  // 30 << 11 = 0xF000, a device number that uses the upper bits of its five-bit field.
  EXPECT_EQ(IOPCIAddressSpace::Make(0, 30, 0).bits, 0xF000u);
}

TEST_F(PCITest, NubReachesItsConfigurationSpaceThroughTheBridge) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  EXPECT_EQ(nub->getBridge(), bridge_.get());
  EXPECT_EQ(nub->getDeviceNumber(), 3u);
  EXPECT_EQ(nub->getBusNumber(), 0u);
  EXPECT_EQ(nub->getFunctionNumber(), 0u);
  EXPECT_EQ(nub->configRead32(kIOPCIConfigVendorID), 0x5C268086u);
  // The device id is the upper half of the first word, which is why the two-byte read yields
  // 0x5C26.
  EXPECT_EQ(nub->configRead16(kIOPCIConfigDeviceID), 0x5C26u);
  // The last of the three class bytes is the base class, 0x0C.
  EXPECT_EQ(nub->configRead8(kIOPCIConfigClassCode + 2), 0x0Cu);
  // The table bridge keeps all 32 bits, so the read below proves that the write arrived, not how a
  // real base address register would answer.
  nub->configWrite32(kIOPCIConfigBaseAddress0, 0xFFFFFFFF);
  EXPECT_EQ(nub->configRead32(kIOPCIConfigBaseAddress0), 0xFFFFFFFFu);
  nub->configWrite16(kIOPCIConfigCommand, 0x0006);
  nub->configWrite8(kIOPCIConfigInterruptLine, 0x0B);
  // Values are stored low byte first, so 0x0006 shows up as 0x06 in the first byte of the command
  // register.
  EXPECT_EQ(bridge_->table[kIOPCIConfigCommand], 0x06);
  EXPECT_EQ(bridge_->table[kIOPCIConfigInterruptLine], 0x0B);
  // The nub asks at its own address space.
  EXPECT_EQ(bridge_->spacesAsked.back(), IOPCIAddressSpace::Make(0, 3, 0).bits);
  // Another address space is another device.
  EXPECT_EQ(nub->configRead32(IOPCIAddressSpace::Make(0, 5, 0), 0), 0xFFFFFFFFu);
}

TEST_F(PCITest, NubWithoutBridgeReadsAllOnesAndIgnoresWrites) {
  // Made directly and never passed through initializeNub, so no bridge is set.
  OSPtr<IOPCIDevice> nub = OSPtr<IOPCIDevice>::adopt(new IOPCIDevice);
  ASSERT_TRUE(nub->init());
  EXPECT_EQ(nub->getBridge(), nullptr);
  EXPECT_EQ(nub->configRead32(0), 0xFFFFFFFFu);
  EXPECT_EQ(nub->configRead16(0), 0xFFFFu);
  EXPECT_EQ(nub->configRead8(0), 0xFFu);
  nub->configWrite32(0x10, 0);  // nothing to reach, nothing breaks
  // With every read all ones, the search must still come to an end and report nothing.
  EXPECT_EQ(nub->findPCICapability(0x01), 0u);
}

TEST_F(PCITest, InitializeNubNeedsAUsableReg) {
  // createNub accepts null properties; the refusal comes later, from initializeNub.
  OSPtr<IOPCIDevice> nub = OSPtr<IOPCIDevice>::adopt(bridge_->createNub(nullptr));
  ASSERT_TRUE(nub->init());
  EXPECT_FALSE(bridge_->initializeNub(nub.get(), nullptr));
  OSPtr<OSDictionary> empty = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
  EXPECT_FALSE(bridge_->initializeNub(nub.get(), empty.get()));
  // Two bytes are fewer than the one 32-bit address word that "reg" must hold, even though they
  // look like the low half of device 3's address.
  const uint8_t shortReg[2] = {0, 0x18};
  OSPtr<OSData> data = OSPtr<OSData>::adopt(OSData::withBytes(shortReg, sizeof shortReg));
  empty->setObject("reg", data.get());
  EXPECT_FALSE(bridge_->initializeNub(nub.get(), empty.get()));
  EXPECT_FALSE(bridge_->initializeNub(nullptr, empty.get()));
  // The refused attempts must leave the nub untouched, without a bridge, which the publishNub
  // check below builds on.
  EXPECT_EQ(nub->getBridge(), nullptr);
  // A nub of no bridge is not published by this one.
  EXPECT_FALSE(bridge_->publishNub(nub.get(), 0));
}

TEST_F(PCITest, InitializeNubTakesBusDeviceAndFunctionButNotTheRegister) {
  // 0x00071AFF splits into bus 7, then 0x1A = 00011 010 in binary, so device 3 and function 2. The
  // register byte 0xFF is cleared.
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace{0x00071AFF});
  EXPECT_EQ(nub->getSpace().bits, 0x00071A00u);
  EXPECT_EQ(nub->getBusNumber(), 7u);
  EXPECT_EQ(nub->getDeviceNumber(), 3u);
  EXPECT_EQ(nub->getFunctionNumber(), 2u);
}

TEST_F(PCITest, PublishNubAttachesLocatesAndRegisters) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  // The location comes from the nub's address, not from the number passed here: the second nub
  // below is given 0 and still ends up at "1a,2".
  ASSERT_TRUE(bridge_->publishNub(nub.get(), 3));
  EXPECT_EQ(nub->getProvider(), bridge_.get());
  EXPECT_TRUE(nub->isRegistered());
  EXPECT_STREQ(nub->getLocation(), "3");
  OSPtr<IOPCIDevice> second = MakeNub(IOPCIAddressSpace::Make(0, 0x1A, 2));
  ASSERT_TRUE(bridge_->publishNub(second.get(), 0));
  // The device number is written in hexadecimal, and the function follows after a comma when it is
  // not zero; function 0 above gave just "3".
  EXPECT_STREQ(second->getLocation(), "1a,2");
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching("IOPCIDevice"));
  EXPECT_EQ(IOService::getMatchingServices(matching.get()).size(), 2u);
}

TEST_F(PCITest, BaseBridgeAnswersNoDeviceAndAcceptsPowerChanges) {
  // A bare IOPCIBridge, not the table bridge, to check the defaults a subclass starts from.
  OSPtr<IOPCIBridge> plain = OSPtr<IOPCIBridge>::adopt(new IOPCIBridge);
  ASSERT_TRUE(plain->init());
  const IOPCIAddressSpace space = IOPCIAddressSpace::Make(0, 1, 0);
  EXPECT_EQ(plain->configRead32(space, 0), 0xFFFFFFFFu);
  EXPECT_EQ(plain->configRead16(space, 0), 0xFFFFu);
  EXPECT_EQ(plain->configRead8(space, 0), 0xFFu);
  plain->configWrite32(space, 0, 0);
  EXPECT_EQ(plain->getBridgeSpace().bits, 0u);
  EXPECT_EQ(plain->ioDeviceMemory(), nullptr);
  // The change counts as done at once, whether or not a policy maker is passed.
  EXPECT_EQ(plain->setPowerState(0, plain.get()), kIOPMAckImplied);
  EXPECT_EQ(plain->setPowerState(2, nullptr), kIOPMAckImplied);
  // State 1 when the domain reports power on, state 0 when it does not.
  EXPECT_EQ(plain->initialPowerStateForDomainState(kIOPMPowerOn), 1ul);
  EXPECT_EQ(plain->initialPowerStateForDomainState(0), 0ul);
}

TEST_F(PCITest, CommandSwitchesAnswerThePreviousStateAndKeepOtherBits) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  bridge_->Put(kIOPCIConfigCommand, 0x0400, 2);  // interrupt disable, untouched below
  // Each switch returns whether its bit was set before the call: false the first time, true when
  // repeated.
  EXPECT_FALSE(nub->setMemoryEnable(true));
  EXPECT_TRUE(nub->setMemoryEnable(true));
  EXPECT_FALSE(nub->setBusMasterEnable(true));
  EXPECT_FALSE(nub->setIOEnable(false));
  // 0x0400 was there, memory adds 0x0002 and bus master 0x0004; switching I/O off leaves bit 0
  // clear. The sum is 0x0406.
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0406);
  EXPECT_TRUE(nub->setBusMasterEnable(false));
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0402);
  // The mask 0x0006 limits the change to two bits although the value is all ones: 0x0402 becomes
  // 0x0406. The return value is the register as it was before.
  EXPECT_EQ(nub->setConfigBits(kIOPCIConfigCommand, 0x0006, 0xFFFF), 0x0402);
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), 0x0406);
}

TEST_F(PCITest, CapabilityListIsWalkedAndALoopEnds) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  // Without the status bit there is no list.
  bridge_->Put(kIOPCIConfigCapabilitiesPtr, 0x50, 1);
  // The low byte of an entry is its id and the next byte the offset of the following entry, with 0
  // ending the list.
  bridge_->Put(0x50, 0x00006001);  // power management, next 0x60
  bridge_->Put(0x60, 0x12340005);  // MSI, last
  // A value no search should leave behind, so the test sees that a failed search writes 0 to it.
  uint8_t offset = 0xAA;
  EXPECT_EQ(nub->findPCICapability(0x05, &offset), 0u);
  EXPECT_EQ(offset, 0);
  bridge_->Put(kIOPCIConfigStatus, kIOPCIStatusCapabilities, 2);
  // The result is the entry's whole first word, and the offset tells where it was found, here
  // after one step from 0x50 to 0x60.
  EXPECT_EQ(nub->findPCICapability(0x05, &offset), 0x12340005u);
  EXPECT_EQ(offset, 0x60);
  EXPECT_EQ(nub->findPCICapability(0x01, &offset), 0x00006001u);
  EXPECT_EQ(offset, 0x50);
  EXPECT_EQ(nub->findPCICapability(0x10, &offset), 0u);
  // A list that points back at itself ends.
  bridge_->Put(0x60, 0x00005005);
  // Entry 0x60 now names 0x50 as the next one, so a walk for the absent id 0x10 would circle
  // forever without a bound.
  EXPECT_EQ(nub->findPCICapability(0x10, &offset), 0u);
  EXPECT_EQ(nub->getResources(), kIOReturnSuccess);
  EXPECT_EQ(nub->ioDeviceMemory(), nullptr);
}

TEST_F(PCITest, RegisterWindowComesFromAssignedAddresses) {
  OSPtr<IOBufferMemoryDescriptor> page =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(PAGE_SIZE, kIODirectionInOut));
  ASSERT_TRUE(page);
  IOByteCount contiguous = 0;
  // The entry must point at real memory, so the test lends a page of its own as the device's
  // window and uses its physical address.
  const addr64_t physical = page->getPhysicalSegment(0, &contiguous);
  ASSERT_NE(physical, 0u);
  // The first word is 0x82001810, whose low byte 0x10 names base address register 0. Then come the
  // high and low halves of the address, and the high and low halves of the length, 0x1000.
  const uint32_t entry[5] = {(3u << 11) | 0x82000010u, static_cast<uint32_t>(physical >> 32),
                             static_cast<uint32_t>(physical), 0, 0x1000};
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  EXPECT_EQ(nub->getDeviceMemoryWithRegister(kIOPCIConfigBaseAddress0), nullptr);  // no property yet
  nub->setProperty("assigned-addresses", entry, sizeof entry);

  // The map comes back with a reference for the caller, unlike the unowned pointer compared with
  // null above.
  OSPtr<IOMemoryMap> map = OSPtr<IOMemoryMap>::adopt(nub->mapDeviceMemoryWithRegister(kIOPCIConfigBaseAddress0));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->getLength(), 0x1000u);
  EXPECT_EQ(map->getPhysicalAddress(), physical);
  auto* registers = reinterpret_cast<volatile uint32_t*>(map->getVirtualAddress());
  // Written through the mapping at byte offset 4 and read back through the page's own pointer:
  // both must reach the same memory.
  registers[1] = 0x12345678;
  EXPECT_EQ(static_cast<uint32_t*>(page->getBytesNoCopy())[1], 0x12345678u);
  // BAR 1 is not assigned; an entry of length 0 gives nothing.
  EXPECT_EQ(nub->mapDeviceMemoryWithRegister(kIOPCIConfigBaseAddress1), nullptr);
  const uint32_t empty[5] = {(3u << 11) | 0x82000014u, 0, static_cast<uint32_t>(physical), 0, 0};
  // Setting the property replaces all of it, so the entry for register 0 is gone as well.
  nub->setProperty("assigned-addresses", empty, sizeof empty);
  EXPECT_EQ(nub->getDeviceMemoryWithRegister(kIOPCIConfigBaseAddress1), nullptr);
}

TEST_F(PCITest, NameMatchingCoversIONameNameAndEveryCompatibleEntry) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  nub->setProperty(kIONameKey, "pci8086,5c26");
  // sizeof counts the closing zero, so the bytes are stored as a terminated string in a data
  // property.
  static constexpr char kName[] = "usb-ehci";
  nub->setProperty("name", kName, sizeof kName);
  // Three names in one block, each ended by a zero; the compiler adds the last. The letters after
  // \0 are no octal digits, so each escape stays a single zero byte.
  static constexpr char kCompatible[] = "pci8086,5c26\0pciclass,0c0320\0VPCI";
  nub->setProperty("compatible", kCompatible, sizeof kCompatible);
  struct Case {
    const char* name;
    bool matches;
  };
  // Names are compared whole: the prefixes "pciclass" and "VPC", the empty string and a name with
  // a trailing space must all fail.
  for (const Case& c :
       {Case{"pci8086,5c26", true}, Case{"usb-ehci", true}, Case{"pciclass,0c0320", true}, Case{"VPCI", true},
        Case{"pciclass", false}, Case{"VPC", false}, Case{"", false}, Case{"pci8086,5c26 ", false}}) {
    OSPtr<OSString> name = OSPtr<OSString>::adopt(OSString::withCString(c.name));
    // Filled with a new string when a name matches and left null when none does; the caller
    // releases it.
    OSString* matched = nullptr;
    EXPECT_EQ(nub->compareName(name.get(), &matched), c.matches) << c.name;
    if (c.matches) {
      ASSERT_NE(matched, nullptr);
      EXPECT_EQ(matched->str(), c.name);
      matched->release();
    } else {
      EXPECT_EQ(matched, nullptr);
    }
  }
  // The dictionary check asks compareName, so a "compatible" entry also works as a name in a
  // matching table.
  OSPtr<OSDictionary> byName = OSPtr<OSDictionary>::adopt(IOService::nameMatching("pciclass,0c0320"));
  EXPECT_TRUE(nub->matchesDictionary(byName.get()));
}

TEST_F(PCITest, PCIMatchingKeysCompareIdsAndClassUnderTheirMasks) {
  OSPtr<IOPCIDevice> nub = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  // With different subsystem ids, a value can match the primary key, the secondary key or neither,
  // which shows which register each key reads.
  bridge_->Put(0x2C, 0x12341AB0);  // subsystem ids differ from the device's
  struct Case {
    const char* key;
    const char* value;
    bool matches;
  };
  // A value is a list of hexadecimal numbers split by spaces, each with an optional &mask, and one
  // hit is enough. The mask applies to both sides: 0x11118086&0x0000ffff compares 0x8086 with
  // 0x8086. IOPCIMatch accepts either id pair. The class key compares the full word 0x0C032000,
  // and malformed text matches nothing.
  const Case cases[] = {
      {"IOPCIPrimaryMatch", "0x5c268086", true},
      {"IOPCIPrimaryMatch", "0x5C268086", true},
      {"IOPCIPrimaryMatch", "0x00008086&0x0000ffff", true},
      {"IOPCIPrimaryMatch", "0x11118086&0x0000ffff", true},
      {"IOPCIPrimaryMatch", "0x12341ab0", false},
      {"IOPCIPrimaryMatch", "0x11111111 0x5c268086", true},
      {"IOPCIPrimaryMatch", "  0x5c268086  ", true},
      {"IOPCISecondaryMatch", "0x12341ab0", true},
      {"IOPCISecondaryMatch", "0x5c268086", false},
      {"IOPCIMatch", "0x12341ab0", true},
      {"IOPCIMatch", "0x5c268086", true},
      {"IOPCIMatch", "0x00000001", false},
      {"IOPCIClassMatch", "0x0c032000", true},
      {"IOPCIClassMatch", "0x0c030000&0xffff0000", true},
      {"IOPCIClassMatch", "0x0c031000", false},
      {"IOPCIClassMatch", "0x0c032000&", false},   // a mask must follow '&'
      {"IOPCIClassMatch", "zz", false},            // not a number
      {"IOPCIClassMatch", "0x0c032000zz", false},  // trailing text
      {"IOPCIClassMatch", "", false},
  };
  for (const Case& c : cases) {
    OSPtr<OSDictionary> table = Dictionary({{c.key, Text(c.value)}});
    int32_t score = 0;
    EXPECT_EQ(nub->matchPropertyTable(table.get(), &score), c.matches) << c.key << " " << c.value;
  }
  // A table without PCI keys is not refused; a null one is.
  OSPtr<OSDictionary> none = Dictionary({{"Other", Text("x")}});
  int32_t score = 0;
  // Keys that are not about PCI play no part, so such a table stays a candidate.
  EXPECT_TRUE(nub->matchPropertyTable(none.get(), &score));
  EXPECT_FALSE(nub->matchPropertyTable(nullptr, &score));
}

// A driver of an EHCI function, matched by class.
class EHCIDriver : public IOService {
  // Nothing is overridden: the inherited probe accepts and the inherited start succeeds, so a
  // class match alone is enough to get this driver running.
  NX_KERNEL_CLASS(EHCIDriver, IOService)
};

TEST_F(PCITest, PersonalitiesMatchPublishedNubsByPCIKeys) {
  KextModule module;
  module.identifier = "test.pci.ehci";
  // The mask 0xffffff00 leaves the revision byte out of the comparison, so any revision of this
  // class matches.
  module.personalities.push_back(Dictionary({{kIOClassKey, Text("EHCIDriver")},
                                             {kIOProviderClassKey, Text("IOPCIDevice")},
                                             {"IOPCIClassMatch", Text("0x0c032000&0xffffff00")}}));
  // Matching creates drivers by class name, so the class must be registered before a nub is
  // published.
  module.registerClasses = [] { OSMetaClass::registerClass<EHCIDriver>(); };
  Kexts::RegisterModule(std::move(module));
  ASSERT_EQ(Kexts::Load("test.pci.ehci"), kIOReturnSuccess);

  OSPtr<IOPCIDevice> ehci = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  ASSERT_TRUE(bridge_->publishNub(ehci.get(), 3));
  // Registration runs the matching before it returns, so the driver can be checked without
  // waiting.
  ASSERT_NE(ehci->getClient(), nullptr);
  EXPECT_STREQ(ehci->getClient()->getClassName(), "EHCIDriver");

  // A nub at a space the bridge has no device for reads all ones: no match.
  OSPtr<IOPCIDevice> absent = MakeNub(IOPCIAddressSpace::Make(0, 4, 0));
  // Publishing succeeds without a device behind the nub. Its class reads as 0xFFFFFFFF, which is
  // 0xFFFFFF00 under the mask and not 0x0C032000.
  ASSERT_TRUE(bridge_->publishNub(absent.get(), 4));
  EXPECT_EQ(absent->getClient(), nullptr);
}

}  // namespace
}  // namespace nxkernel
