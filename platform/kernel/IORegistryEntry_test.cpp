// The registry: planes, names, paths, links and properties.
#include <gtest/gtest.h>

#include "platform/kernel/IOService.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::KernelTest;

// The caller owns the one reference. A null name leaves the entry without a name of its own, so
// getName falls back to the class name.
OSPtr<IOService> NewService(const char* name) {
  OSPtr<IOService> service = OSPtr<IOService>::adopt(new IOService);
  service->init();
  if (name) service->setName(name);
  return service;
}

class IORegistryEntryTest : public KernelTest {};

TEST_F(IORegistryEntryTest, PlanesExistByName) {
  // getPlane returns the address of the plane's table entry, so planes can be compared as
  // pointers.
  EXPECT_EQ(IORegistryEntry::getPlane(kIOServicePlane), gIOServicePlane);
  EXPECT_EQ(IORegistryEntry::getPlane(kIODeviceTreePlane), gIODTPlane);
  EXPECT_EQ(IORegistryEntry::getPlane(kIOPowerPlane), gIOPowerPlane);
  EXPECT_EQ(IORegistryEntry::getPlane(kIOUSBPlane), gIOUSBPlane);
  EXPECT_EQ(IORegistryEntry::getPlane("IOFireWire"), nullptr);
  EXPECT_EQ(IORegistryEntry::getPlane(nullptr), nullptr);
}

TEST_F(IORegistryEntryTest, PathsNameEachEntryFromTheRoot) {
  IOService* resources = IOService::getResourceService();
  // The root adds no component of its own: its path is the plane name and a slash.
  EXPECT_EQ(resources->getPath(gIOServicePlane), "IOService:/IOResources");
  EXPECT_EQ(IORegistryEntry::getRegistryRoot()->getPath(gIOServicePlane), "IOService:/");
  EXPECT_EQ(resources->getProvider(), nullptr);  // the root is no service
  EXPECT_EQ(resources->getParentEntry(gIOServicePlane), IORegistryEntry::getRegistryRoot());

  OSPtr<IOService> proxy = NewService(nullptr);  // named after its class by default
  ASSERT_TRUE(proxy->attach(resources));
  EXPECT_EQ(proxy->getPath(), "IOService:/IOResources/IOService");
  proxy->setName("NuvolinkProxy");
  // Paths are put together on each call, so a new name shows at once, also in the paths of the
  // entries below.
  EXPECT_EQ(proxy->getPath(), "IOService:/IOResources/NuvolinkProxy");
  OSPtr<IOService> client = NewService("Client");
  client->setLocation("1f");
  ASSERT_TRUE(client->attach(proxy.get()));
  EXPECT_EQ(client->getPath(gIOServicePlane), "IOService:/IOResources/NuvolinkProxy/Client@1f");

  EXPECT_EQ(IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy").get(), proxy.get());
  EXPECT_EQ(IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy/Client@1f").get(), client.get());
  // The location may be left out of a path; the name alone finds the first child that bears it.
  EXPECT_EQ(IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy/Client").get(), client.get());
  EXPECT_EQ(IORegistryEntry::fromPath("IOService:/").get(), IORegistryEntry::getRegistryRoot());
  // In turn: no such child, a child looked for under the wrong parent, an unknown plane, no colon,
  // and no text.
  for (const char* missing : {"IOService:/IOResources/NuvolinkRoot", "IOService:/NuvolinkProxy", "NoPlane:/IOResources",
                              "IOService/IOResources", ""}) {
    EXPECT_FALSE(IORegistryEntry::fromPath(missing)) << missing;
  }
  // Not in the device-tree plane: no path there.
  EXPECT_EQ(proxy->getPath(gIODTPlane), "");
  // Once the links are gone neither entry reaches the root, so the lookup fails and the path is
  // empty, although both objects still live.
  client->detach(proxy.get());
  proxy->detach(resources);
  EXPECT_FALSE(IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy"));
  EXPECT_EQ(client->getPath(), "");
}

TEST_F(IORegistryEntryTest, NamesArePerPlane) {
  OSPtr<IOService> root = NewService("NuvolinkRoot");
  root->setName("nuvolink-vusb", gIODTPlane);
  IORegistryEntry* registryRoot = IORegistryEntry::getRegistryRoot();
  // Linked in the device-tree plane alone, so the entry has no place in the service plane whatever
  // its general name is.
  ASSERT_TRUE(root->attachToParent(registryRoot, gIODTPlane));
  EXPECT_STREQ(root->getName(), "NuvolinkRoot");
  EXPECT_STREQ(root->getName(gIOServicePlane), "NuvolinkRoot");
  EXPECT_STREQ(root->getName(gIODTPlane), "nuvolink-vusb");
  // The name set for this plane wins over the general one.
  EXPECT_EQ(root->getPath(gIODTPlane), "IODeviceTree:/nuvolink-vusb");
  EXPECT_TRUE(root->inPlane(gIODTPlane));
  EXPECT_FALSE(root->inPlane(gIOServicePlane));
  root->detachAll(gIODTPlane);
  EXPECT_FALSE(root->inPlane(gIODTPlane));
}

TEST_F(IORegistryEntryTest, LinksRetainBothEndsUntilDetached) {
  OSPtr<IOService> parent = NewService("Parent");
  OSPtr<IOService> child = NewService("Child");
  EXPECT_TRUE(child->attachToParent(parent.get(), gIOServicePlane));
  // The repeat is answered with true but adds neither a link nor a reference.
  EXPECT_TRUE(child->attachToParent(parent.get(), gIOServicePlane));  // twice: one link
  EXPECT_TRUE(child->attachToParent(parent.get(), gIOPowerPlane));
  EXPECT_EQ(parent->getChildren(gIOServicePlane).size(), 1u);
  // One reference from the creator and one for each of the two planes make 3; the repeated attach
  // does not count.
  EXPECT_EQ(child->getRetainCount(), 3);
  EXPECT_EQ(parent->getRetainCount(), 3);
  EXPECT_TRUE(parent->isChild(child.get(), gIOPowerPlane));
  EXPECT_TRUE(child->isParent(parent.get(), gIOServicePlane));
  EXPECT_EQ(parent->getChildEntry(gIOServicePlane), child.get());
  EXPECT_EQ(child->getProvider(), parent.get());
  EXPECT_EQ(parent->getClient(), child.get());
  // A null plane means every plane, so both links and their references go.
  child->detachAll(nullptr);
  EXPECT_EQ(child->getRetainCount(), 1);
  EXPECT_EQ(parent->getRetainCount(), 1);
  EXPECT_EQ(child->getProvider(), nullptr);
  EXPECT_FALSE(child->attachToParent(child.get(), gIOServicePlane));
  EXPECT_FALSE(child->attachToParent(nullptr, gIOServicePlane));
}

TEST_F(IORegistryEntryTest, PropertiesOfEveryKind) {
  OSPtr<IOService> entry = NewService("Props");
  EXPECT_TRUE(entry->setProperty("PID", 1234ull, 32));
  EXPECT_TRUE(entry->setProperty("name", "text"));
  EXPECT_TRUE(entry->setProperty("flag", true));
  const uint8_t bytes[] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(entry->setProperty("setup", bytes, sizeof(bytes)));
  // The cast picks the object overload; a bare nullptr would fit several.
  EXPECT_FALSE(entry->setProperty("none", static_cast<OSObject*>(nullptr)));
  auto* pid = OSDynamicCast<OSNumber>(entry->getProperty("PID"));
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid->unsigned32BitValue(), 1234u);
  EXPECT_EQ(pid->numberOfBits(), 32u);
  EXPECT_STREQ(OSDynamicCast<OSString>(entry->getProperty("name"))->getCStringNoCopy(), "text");
  EXPECT_EQ(entry->getProperty("flag"), kOSBooleanTrue);
  EXPECT_EQ(OSDynamicCast<OSData>(entry->getProperty("setup"))->getLength(), 8u);

  OSPtr<OSObject> copied = OSPtr<OSObject>::adopt(entry->copyProperty("PID"));
  // One reference belongs to the property table and one to the copy; setProperty has already
  // dropped its own.
  EXPECT_EQ(copied->getRetainCount(), 2);
  entry->removeProperty("PID");
  EXPECT_EQ(entry->getProperty("PID"), nullptr);
  EXPECT_EQ(copied->getRetainCount(), 1);  // the copy outlives the property

  OSPtr<OSDictionary> all = OSPtr<OSDictionary>::adopt(entry->dictionaryWithProperties());
  // Four properties were set and "PID" was removed, which leaves "name", "flag" and "setup".
  EXPECT_EQ(all->getCount(), 3u);
  EXPECT_EQ(entry->setProperties(all.get()), kIOReturnUnsupported);
}

TEST_F(IORegistryEntryTest, InitCopiesTheGivenProperties) {
  OSPtr<OSDictionary> properties = nexalis::Testing::Dictionary({{"a", nexalis::Testing::Number(1)}});
  OSPtr<IOService> entry = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(entry->init(properties.get()));
  // init merged the entries into the entry's own table, so a later change to the source must not
  // show there.
  properties->setObject("b", kOSBooleanTrue);
  EXPECT_NE(entry->getProperty("a"), nullptr);
  EXPECT_EQ(entry->getProperty("b"), nullptr);
  // Each entry draws its id from a shared counter, so two live entries never have the same one.
  EXPECT_NE(entry->getRegistryEntryID(), IOService::getResourceService()->getRegistryEntryID());
}

}  // namespace
}  // namespace nxkernel
