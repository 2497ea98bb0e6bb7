// The virtual interrupt controller: where it is published, and how a guest
// driver's interrupt registration on a controller's PCI nub reaches the
// controller that owns the nub, and nothing when there is none.
#include "kext/nuvic/NuvolinkInterruptController.h"

#include <gtest/gtest.h>

#include <vector>

#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "kext/nuvic/NuvicModule.h"
#include "platform/kernel/IOInterruptController.h"
#include "platform/kernel/IOPCIDevice.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VICTesting.h"

namespace nuvolink::testing {
namespace {

void NoHandler(OSObject*, void*, IOService*, int) {}

// A PCI nub at an address space, of a plain bridge (not published).
struct LooseNub {
  OSPtr<IOPCIBridge> bridge;
  OSPtr<IOPCIDevice> nub;
};
LooseNub MakeNub(IOPCIAddressSpace space) {
  LooseNub made;
  made.bridge = OSPtr<IOPCIBridge>::adopt(new IOPCIBridge);
  EXPECT_TRUE(made.bridge->init());
  made.nub = OSPtr<IOPCIDevice>::adopt(made.bridge->createNub(nullptr));
  EXPECT_TRUE(made.nub->init());
  const uint32_t reg[5] = {space.bits, 0, 0, 0, 0};
  OSPtr<OSData> data = OSPtr<OSData>::adopt(OSData::withBytes(reg, sizeof reg));
  OSPtr<OSDictionary> from = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
  from->setObject("reg", data.get());
  EXPECT_TRUE(made.bridge->initializeNub(made.nub.get(), from.get()));
  return made;
}

using VICPublishTest = VICTest;

TEST_F(VICPublishTest, PublishedUnderItsTitleAndFoundByTheRoot) {
  OSPtr<NuvolinkInterruptController> vic = VIC();
  ASSERT_TRUE(vic);
  ASSERT_NE(vic->GetTitle(), nullptr);
  EXPECT_EQ(vic->GetTitle()->str(), "nuvolink-vic");
  EXPECT_STREQ(vic->getName(gIODTPlane), "nuvolink-vic");
  EXPECT_TRUE(vic->inPlane(gIODTPlane));
  EXPECT_EQ(vic->vectorCount(), 1u);
  EXPECT_EQ(IOService::getPlatform()->lookUpInterruptController(vic->GetTitle()).get(),
            static_cast<IOInterruptController*>(vic.get()));
  EXPECT_EQ(Root()->GetInterruptController().get(), static_cast<IOService*>(vic.get()));

  // A controller names it as the controller of its nub's source 0.
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(1);
  ASSERT_EQ(vhcs.size(), 1u);
  OSPtr<IOService> nub = vhcs[0]->GetNub();
  ASSERT_TRUE(nub);
  auto* names = OSDynamicCast<OSArray>(nub->getProperty("IOInterruptControllers"));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->getCount(), 1u);
  EXPECT_TRUE(names->getObject(0)->isEqualTo(vic->GetTitle()));

  // Unloading takes it off the platform and out of the device tree.
  OSPtr<OSSymbol> title = OSPtr<OSSymbol>::adopt(OSSymbol::withCString(NuvolinkInterruptController::kTitle));
  Close(client_);
  client_ = nullptr;
  ASSERT_EQ(Kexts::Unload(kNuvicIdentifier), kIOReturnSuccess);
  EXPECT_EQ(IOService::getPlatform()->lookUpInterruptController(title.get()), nullptr);
  EXPECT_FALSE(vic->inPlane(gIODTPlane));
  EXPECT_FALSE(Root()->GetInterruptController());
}

TEST_F(VICPublishTest, GuestRegistrationReachesTheControllerOfItsNub) {
  GuestDouble::Register();
  ASSERT_EQ(Kexts::Load(GuestDouble::kModule), kIOReturnSuccess);
  std::vector<OSPtr<NuvolinkVHC>> vhcs = LaunchControllers(4);
  ASSERT_EQ(vhcs.size(), 4u);
  std::vector<GuestDouble*> guests;
  for (const OSPtr<NuvolinkVHC>& vhc : vhcs) {
    OSPtr<IOService> nub = vhc->GetNub();
    ASSERT_TRUE(nub);
    auto* guest = OSDynamicCast<GuestDouble>(nub->getClient());
    ASSERT_NE(guest, nullptr);
    EXPECT_TRUE(guest->Registered());  // the controller accepted the registration
    EXPECT_EQ(vhc->GetGuestDriver().get(), static_cast<IOService*>(guest));
    guests.push_back(guest);
  }
  // Controller 3 calls the routines of the source registered on its nub
  // (bus 0, device 3, function 0) with its guest as the owner.
  ASSERT_TRUE(vhcs[3]->InvokeInterruptHandler(true));
  EXPECT_EQ(guests[3]->Filters(), 1);
  EXPECT_EQ(guests[3]->Actions(), 1);  // forced
  EXPECT_EQ(guests[3]->LastSender(), guests[3]->Source());
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(guests[i]->Filters(), 0) << i;
    EXPECT_EQ(guests[i]->Actions(), 0) << i;
  }
  ASSERT_TRUE(vhcs[3]->InvokeInterruptHandler(false));
  EXPECT_EQ(guests[3]->Filters(), 2);
  EXPECT_EQ(guests[3]->Actions(), 1);  // the filter said no

  // Disabling through the nub reaches the same controller only.
  OSPtr<NuvolinkInterruptController> vic = VIC();
  ASSERT_TRUE(vic);
  OSPtr<IOService> nub3 = vhcs[3]->GetNub();
  EXPECT_EQ(nub3->disableInterrupt(0), kIOReturnSuccess);
  EXPECT_FALSE(vhcs[3]->InvokeInterruptHandler(true));
  EXPECT_TRUE(vhcs[2]->InvokeInterruptHandler(true));
  EXPECT_EQ(vic->enableInterrupt(nub3.get(), 0), kIOReturnSuccess);
  EXPECT_TRUE(vhcs[3]->InvokeInterruptHandler(true));
  // The controller's own answer comes back unchanged: it has source 0 only.
  EXPECT_EQ(vic->registerInterrupt(nub3.get(), 1, nullptr, &NoHandler, nullptr), kIOReturnBadArgument);
  EXPECT_EQ(vic->enableInterrupt(nub3.get(), 1), kIOReturnBadArgument);
  // Unregistering forgets the routines: nothing is delivered any more.
  EXPECT_EQ(vic->unregisterInterrupt(nub3.get(), 0), kIOReturnSuccess);
  const int filters = guests[3]->Filters();
  EXPECT_FALSE(vhcs[3]->InvokeInterruptHandler(true));
  EXPECT_EQ(guests[3]->Filters(), filters);
}

TEST_F(VICPublishTest, NubsWithoutAControllerGetNoResources) {
  OSPtr<NuvolinkInterruptController> vic = VIC();
  ASSERT_TRUE(vic);
  LaunchControllers(1);
  // A PCI nub at a device number no controller has.
  LooseNub loose = MakeNub(IOPCIAddressSpace::Make(0, 9, 0));
  // A PCI nub of controller 0's device number on another bus.
  LooseNub otherBus = MakeNub(IOPCIAddressSpace::Make(1, 0, 0));
  for (IOService* nub : {static_cast<IOService*>(loose.nub.get()), static_cast<IOService*>(otherBus.nub.get())}) {
    EXPECT_EQ(vic->registerInterrupt(nub, 0, nullptr, &NoHandler, nullptr), kIOReturnNoResources);
    EXPECT_EQ(vic->enableInterrupt(nub, 0), kIOReturnNoResources);
    EXPECT_EQ(vic->disableInterrupt(nub, 0), kIOReturnNoResources);
    EXPECT_EQ(vic->unregisterInterrupt(nub, 0), kIOReturnNoResources);
  }
  // The same nub at controller 0's address reaches it.
  LooseNub zero = MakeNub(IOPCIAddressSpace::Make(0, 0, 0));
  EXPECT_EQ(vic->enableInterrupt(zero.nub.get(), 0), kIOReturnSuccess);
  EXPECT_EQ(NuvolinkInterruptController::VHCByNub(zero.nub.get()).get(), Root()->VHCByNumber(0).get());
}

TEST_F(VICPublishTest, NonPCIProviderIsRefusedAtOnce) {
  OSPtr<NuvolinkInterruptController> vic = VIC();
  ASSERT_TRUE(vic);
  ScopedTimings realWait{Timings{}};  // the one-second wait for the root
  OSPtr<IOService> plain = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(plain->init());
  const uint64_t before = mach_absolute_time();
  EXPECT_EQ(vic->registerInterrupt(plain.get(), 0, nullptr, &NoHandler, nullptr), kIOReturnNoResources);
  EXPECT_EQ(vic->enableInterrupt(plain.get(), 0), kIOReturnNoResources);
  EXPECT_EQ(vic->disableInterrupt(plain.get(), 0), kIOReturnNoResources);
  EXPECT_EQ(vic->unregisterInterrupt(plain.get(), 0), kIOReturnNoResources);
  EXPECT_EQ(vic->registerInterrupt(nullptr, 0, nullptr, &NoHandler, nullptr), kIOReturnNoResources);
  EXPECT_EQ(mach_absolute_time(), before);  // no wait
}

// Only the interrupt controller extension: no root to ask.
class VICAloneTest : public VICTest {
 protected:
  VICAloneTest() { loadRoot_ = false; }
};

TEST_F(VICAloneTest, WithoutTheRootEachOperationWaitsOneSecondThenGetsNoResources) {
  OSPtr<NuvolinkInterruptController> vic = VIC();
  ASSERT_TRUE(vic);
  ASSERT_FALSE(Root());
  ScopedTimings realWait{Timings{}};
  LooseNub loose = MakeNub(IOPCIAddressSpace::Make(0, 3, 0));
  IOService* nub = loose.nub.get();
  struct Case {
    const char* what;
    IOReturn (*call)(NuvolinkInterruptController*, IOService*);
  };
  const Case cases[] = {
      {"register", [](NuvolinkInterruptController* v,
                      IOService* n) { return v->registerInterrupt(n, 0, nullptr, &NoHandler, nullptr); }},
      {"enable", [](NuvolinkInterruptController* v, IOService* n) { return v->enableInterrupt(n, 0); }},
      {"disable", [](NuvolinkInterruptController* v, IOService* n) { return v->disableInterrupt(n, 0); }},
      {"unregister", [](NuvolinkInterruptController* v, IOService* n) { return v->unregisterInterrupt(n, 0); }},
  };
  for (const Case& c : cases) {
    const uint64_t before = mach_absolute_time();
    EXPECT_EQ(c.call(vic.get(), nub), kIOReturnNoResources) << c.what;
    EXPECT_EQ(mach_absolute_time() - before, 1000000000u) << c.what;
  }
  // Through the nub's own operations too, once it names the controller.
  OSPtr<OSArray> names = OSPtr<OSArray>::adopt(OSArray::withCapacity(1));
  names->setObject(vic->GetTitle());
  const uint8_t zero[8] = {};
  OSPtr<OSData> specifier = OSPtr<OSData>::adopt(OSData::withBytes(zero, sizeof zero));
  OSPtr<OSArray> specifiers = OSPtr<OSArray>::adopt(OSArray::withCapacity(1));
  specifiers->setObject(specifier.get());
  nub->setProperty("IOInterruptControllers", names.get());
  nub->setProperty("IOInterruptSpecifiers", specifiers.get());
  EXPECT_EQ(nub->registerInterrupt(0, nullptr, &NoHandler), kIOReturnNoResources);
}

}  // namespace
}  // namespace nuvolink::testing
