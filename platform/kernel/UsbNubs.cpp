/*
 * Publishes registry nubs for plugged USB devices and keeps one table entry for each location,
 * guarded by a single mutex. Plugging reserves the entry, builds the nubs with the lock released
 * and then stores the device nub; unplugging takes the entry out and then terminates the nub. A
 * reset ends the old nub and builds fresh ones from the stored description, so a pointer from
 * before the reset no longer names the current device. Services are registered and terminated
 * outside the lock, because code they run that came back to the table would deadlock on it.
 */
#include "platform/kernel/UsbNubs.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

namespace {

constexpr uint8_t kVendorSpecificClass = 0xff;
constexpr uint8_t kMassStorageClass = 0x08;

// The service the device nubs hang below.
class IOUSBBus : public IOService {
  NX_KERNEL_CLASS(IOUSBBus, IOService)
};

// `device` is null while the nubs are being made, at first plug or during a reset. The entry
// itself stays through a reset, which is how the description and the count survive it.
struct Plugged {
  UsbNubDescription description;
  OSPtr<IOService> device;
  unsigned resets = 0;
};

struct NubTable {
  std::mutex mutex;
  std::map<uint32_t, Plugged> devices;
  OSPtr<IOService> bus;
  // Re-enumerations under way, and whether a kernel reset holds them off.
  unsigned remaking = 0;
  bool held = false;
  std::condition_variable remade;
};

// The table is never destroyed, so a thread still running at process exit can lock it without
// meeting a dead mutex.
NubTable& Nubs() {
  static NubTable* table = new NubTable;  // lives to the end of the process
  return *table;
}

OSPtr<IOService> Bus() {
  NubTable& table = Nubs();
  {
    std::lock_guard lock(table.mutex);
    // A bus that has gone inactive is not handed out again; a new one is built below and takes its
    // place in the table.
    if (table.bus && !table.bus->isInactive()) return table.bus;
  }
  OSPtr<IOService> bus = OSPtr<IOService>::adopt(new IOUSBBus);
  bus->init();
  bus->setName(UsbNubs::kBusName);
  bus->attachToParent(IORegistryEntry::getRegistryRoot(), gIOServicePlane);
  bus->registerService();
  std::lock_guard lock(Nubs().mutex);
  table.bus = bus;
  return bus;
}

void SetCommonProperties(IOService* nub, const UsbNubDescription& description) {
  nub->setProperty("locationID", description.location, 32);
  nub->setProperty("idVendor", description.vendor, 16);
  nub->setProperty("idProduct", description.product, 16);
}

// Makes and registers the nubs of a device; the device nub.
OSPtr<IOService> Make(const UsbNubDescription& description) {
  // Bus() locks the table, so Make must be called without the mutex held.
  OSPtr<IOService> bus = Bus();
  const bool host = description.family == UsbFamily::kHost;
  OSPtr<IOService> device =
      host ? OSPtr<IOService>::adopt(new IOUSBHostDevice) : OSPtr<IOService>::adopt(new IOUSBDevice);
  device->init();
  if (!description.name.empty()) device->setName(description.name.c_str());
  SetCommonProperties(device.get(), description);
  device->setProperty("bcdDevice", description.bcdDevice, 16);
  if (!description.name.empty()) device->setProperty("USB Product Name", description.name.c_str());
  char location[16];
  // The device location is written in hex, so 0x14100000 gives "14100000". Eight digits at most
  // and the terminator fit the buffer, which is used again below for the decimal interface
  // numbers.
  snprintf(location, sizeof(location), "%x", description.location);
  device->setLocation(location);
  device->attach(bus.get());
  device->attachToParent(IORegistryEntry::getRegistryRoot(), gIOUSBPlane);

  std::vector<OSPtr<IOService>> interfaces;
  for (unsigned i = 0; i < description.interfaces; ++i) {
    OSPtr<IOService> interface =
        host ? OSPtr<IOService>::adopt(new IOUSBHostInterface) : OSPtr<IOService>::adopt(new IOUSBInterface);
    interface->init();
    SetCommonProperties(interface.get(), description);
    interface->setProperty("bInterfaceNumber", i, 8);
    // Only the first interface can be the storage one. With two interfaces and a BSD name,
    // interface 0 gets class 0x08 and interface 1 gets 0xff.
    const bool storage = i == 0 && !description.storageBsdName.empty();
    interface->setProperty("bInterfaceClass", storage ? kMassStorageClass : kVendorSpecificClass, 8);
    snprintf(location, sizeof(location), "%u", i);
    interface->setLocation(location);
    interface->attach(device.get());
    interface->attachToParent(device.get(), gIOUSBPlane);
    interfaces.push_back(interface);
  }
  OSPtr<IOService> media;
  if (!description.storageBsdName.empty() && !interfaces.empty()) {
    media = OSPtr<IOService>::adopt(new IOMedia);
    media->init();
    media->setName(description.storageBsdName.c_str());
    media->setProperty("BSD Name", description.storageBsdName.c_str());
    media->setProperty("Whole", true);
    media->setProperty("Removable", true);
    media->attach(interfaces.front().get());
  }
  // Registration waits until every nub has its properties and its place in the tree, so whoever is
  // told of the device finds its interfaces and media already attached below it.
  device->registerService();
  for (auto& interface : interfaces) interface->registerService();
  if (media) media->registerService();
  return device;
}

// The table entry of a present device nub; 0 when it is not one.
uint32_t LocationOf(const IOService* device) {
  NubTable& table = Nubs();
  std::lock_guard lock(table.mutex);
  for (const auto& [location, plugged] : table.devices)
    if (plugged.device.get() == device) return location;
  return 0;
}

// Re-enumerates the device: terminates its nubs, publishes fresh ones.
IOReturn Remake(IOService* device, uint32_t location) {
  if (!device->terminate()) return kIOReturnNoDevice;
  UsbNubDescription description;
  {
    NubTable& table = Nubs();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(location);
    // The lock was not held during terminate(), so the device may have been unplugged, or another
    // nub put at its location, since the caller looked it up.
    if (found == table.devices.end() || found->second.device.get() != device) return kIOReturnNoDevice;
    ++found->second.resets;
    // Emptying the slot marks the entry as waiting for its new nub; until then Device() gives null
    // for this location. The description is copied so that Make can work without the lock.
    found->second.device.reset();
    description = found->second.description;
  }
  OSPtr<IOService> fresh = Make(description);
  bool kept = false;
  {
    NubTable& table = Nubs();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(location);
    // An entry that already has a device again is left alone, and the fresh nub is not stored over
    // it.
    if (found != table.devices.end() && !found->second.device) {
      found->second.device = fresh;
      kept = true;
    }
  }
  // Unplugged meanwhile: the fresh nubs go too.
  if (!kept) fresh->terminate();
  return kIOReturnSuccess;
}

IOReturn Reset(IOService* device) {
  const uint32_t location = LocationOf(device);
  if (location == 0) return kIOReturnNoDevice;
  NubTable& table = Nubs();
  {
    std::lock_guard lock(table.mutex);
    // `held` is tested and `remaking` raised under one lock. A reset is thus either refused or
    // already counted when HoldUsbNubs starts to wait, and cannot slip in between.
    if (table.held) return kIOReturnNoDevice;
    ++table.remaking;
  }
  const IOReturn result = Remake(device, location);
  {
    std::lock_guard lock(table.mutex);
    --table.remaking;
  }
  table.remade.notify_all();
  return result;
}

}  // namespace

IOReturn IOUSBHostDevice::reset() { return Reset(this); }

// Make attaches each interface to its device, so the provider is the device nub; a provider of
// another class gives null.
IOUSBHostDevice* IOUSBHostInterface::getDevice() const { return OSDynamicCast<IOUSBHostDevice>(getProvider()); }

IOReturn IOUSBDevice::ResetDevice() { return Reset(this); }

IOUSBDevice* IOUSBInterface::GetDevice() const { return OSDynamicCast<IOUSBDevice>(getProvider()); }

OSPtr<IOService> UsbNubs::Plug(const UsbNubDescription& description) {
  if (description.location == 0 || description.interfaces == 0) return nullptr;
  NubTable& table = Nubs();
  {
    std::lock_guard lock(table.mutex);
    if (table.devices.count(description.location) != 0) return nullptr;
    // A second Plug for the same location finds this entry and is refused, even though the nubs do
    // not exist yet.
    table.devices[description.location].description = description;  // holds the place while the nubs are made
  }
  OSPtr<IOService> device = Make(description);
  std::lock_guard lock(table.mutex);
  table.devices[description.location].device = device;
  return device;
}

bool UsbNubs::Unplug(uint32_t location) {
  OSPtr<IOService> device;
  {
    NubTable& table = Nubs();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(location);
    if (found == table.devices.end()) return false;
    device = found->second.device;
    table.devices.erase(found);
  }
  // Null when a reset is between its old and new nubs. Remake then finds the entry gone and
  // terminates the fresh ones itself.
  if (device) device->terminate();
  return true;
}

OSPtr<IOService> UsbNubs::Device(uint32_t location) {
  NubTable& table = Nubs();
  std::lock_guard lock(table.mutex);
  auto found = table.devices.find(location);
  return found == table.devices.end() ? nullptr : found->second.device;
}

// A reset counts as soon as the old nub is retired, before the fresh one is published. Unplugging
// drops the entry, so the count starts again from 0 at the next plug.
unsigned UsbNubs::ResetCount(uint32_t location) {
  NubTable& table = Nubs();
  std::lock_guard lock(table.mutex);
  auto found = table.devices.find(location);
  return found == table.devices.end() ? 0 : found->second.resets;
}

// Gives the locations in ascending order, as the map keeps them, including those whose nubs are
// still being made.
std::vector<uint32_t> UsbNubs::Locations() {
  NubTable& table = Nubs();
  std::lock_guard lock(table.mutex);
  std::vector<uint32_t> result;
  for (const auto& entry : table.devices) result.push_back(entry.first);
  return result;
}

namespace internal {

void RegisterUsbClasses() {
  OSMetaClass::registerClass<IOUSBHostDevice>();
  OSMetaClass::registerClass<IOUSBHostInterface>();
  OSMetaClass::registerClass<IOUSBDevice>();
  OSMetaClass::registerClass<IOUSBInterface>();
  OSMetaClass::registerClass<IOMedia>();
}

void HoldUsbNubs() {
  NubTable& table = Nubs();
  std::unique_lock lock(table.mutex);
  table.held = true;
  // Waiting gives up the lock, which a running reset needs to lower the count. As `held` is
  // already set, the count can only fall. A call made from inside a reset would wait for itself.
  table.remade.wait(lock, [&] { return table.remaking == 0; });
}

void ForgetUsbNubs() {
  NubTable& table = Nubs();
  std::map<uint32_t, Plugged> devices;
  OSPtr<IOService> bus;
  {
    std::lock_guard lock(table.mutex);
    // The entries and the bus move into locals that outlive the lock, so the references are
    // released, and any last free() runs, with the mutex open. Resets are accepted again from here
    // on.
    devices.swap(table.devices);
    bus = std::move(table.bus);
    table.held = false;
  }
}

}  // namespace internal

}  // namespace nxkernel
