/*
 * Fills in the description of an attached USB device from its registry service and opens proxies
 * on the device and its parent hub. SetService stores the service and runs Probe, which reads the
 * properties, gets interface classes from FindInterfaceClass, settles the composite flag and lets
 * ProbeRootHub climb to the root hub. Probe ends by saving or recalling the class triple in a
 * process-wide cache with its own mutex. In the device itself mutex_ covers only the service and
 * its path. CreateDeviceProxy and CreateHubProxy return a proxy only when its Initialize
 * succeeded.
 */
#include "daemon/usb/local/MacDevice.h"

#include <unordered_map>

#include "common/core/Logging.h"
#include "daemon/usb/local/MacDeviceProxy.h"
#include "daemon/usb/local/MacHostDeviceProxy.h"
#include "daemon/usb/local/MacHubProxy.h"
#include "daemon/usb/local/MacTools.h"
#include "platform/usbdev/UsbDevices.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr uint8_t kDescriptorInterface = 4;
constexpr size_t kInterfaceClassOffset = 5;  // bInterfaceClass, then subclass and protocol
constexpr size_t kNumInterfacesOffset = 4;   // bNumInterfaces of a configuration descriptor

// (vendor id << 16 | product id) -> (class << 16 | subclass << 8 | protocol).
struct ClassCache {
  // Guards the map, which all MacDevice objects share; Probe and ForgetClassCache both take it.
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> classes;
};

ClassCache& Classes() {
  static ClassCache* cache = new ClassCache();  // lives to the end of the process
  return *cache;
}

// The speed a root hub without "Device Speed" has by its bcdUSB.
int32_t SpeedOfBcdUsb(uint16_t bcdUSB) {
  // Only these exact values are mapped: 0x0200 gives high speed, while 0x0210 falls to
  // kSpeedUnknown.
  switch (bcdUSB) {
    case 0x0100: return Device::kSpeedLow;
    case 0x0110: return Device::kSpeedFull;
    case 0x0200: return Device::kSpeedHigh;
    case 0x0300: return Device::kSpeedSuper;
    default: return Device::kSpeedUnknown;
  }
}

// "idVendorReal" / "idProductReal" when present, else "idVendor" / "idProduct".
void ReadIds(const usbdev::Entry& entry, uint16_t& vendorId, uint16_t& productId) {
  // The two ids fall back separately: a device with idVendorReal but no idProductReal takes its
  // product id from idProduct.
  if (!MacTools::GetNumberProperty(entry, usbdev::key::kVendorIdReal, vendorId)) {
    MacTools::GetNumberProperty(entry, usbdev::key::kVendorId, vendorId);
  }
  if (!MacTools::GetNumberProperty(entry, usbdev::key::kProductIdReal, productId)) {
    MacTools::GetNumberProperty(entry, usbdev::key::kProductId, productId);
  }
}

}  // namespace

MacDevice::Ptr MacDevice::Create() {
  // The constructor is private, so std::make_shared cannot be used here. self_ is a weak pointer,
  // because a shared one would make the object keep itself alive for ever.
  Ptr device(new MacDevice());
  device->self_ = device;
  return device;
}

MacDevice::~MacDevice() = default;

void MacDevice::SetService(usbdev::Entry service) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = std::move(service);
  }
  // Must run after the lock is released: Probe takes mutex_ again through GetService, and
  // std::mutex cannot be locked twice by one thread.
  Probe();
}

usbdev::Entry MacDevice::GetService() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return service_;
}

bool MacDevice::HasService() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return service_ != nullptr;
}

std::string MacDevice::GetPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void MacDevice::ForgetClassCache() {
  ClassCache& cache = Classes();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.classes.clear();
}

void MacDevice::Probe() {
  NX_LOGGER(0);
  const usbdev::Entry service = GetService();
  // Without a service the record keeps the values of the last probe; only HasService and
  // GetService tell that the device is gone.
  if (!service) return;

  // The object is used again for each device attached at its location, so the numbers are cleared
  // before the new service is read.
  vendorId = productId = release = 0;
  deviceClass = deviceSubClass = deviceProtocol = 0;
  configurations = 0;
  hubPort = 0;
  std::string path;
  const usbdev::IOReturn pathResult = service->GetPath(usbdev::kServicePlane, path);
  if (pathResult != usbdev::kIOReturnSuccess) {
    logger.Error("IORegistryEntryGetPath(device_service, kIOServicePlane) failed: 0x%x",
                 static_cast<unsigned>(pathResult));
    path = "???";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }

  MacTools::GetStringProperty(service, usbdev::key::kVendorName, vendorName);
  MacTools::GetStringProperty(service, usbdev::key::kProductName, productName);
  MacTools::GetStringProperty(service, usbdev::key::kSerialNumber, serial);
  uint32_t location = 0;
  MacTools::GetNumberProperty(service, usbdev::key::kLocationId, location);
  locationSuffix = MakeLocationSuffix(location);
  speed = kSpeedUnknown;

  // The name is taken from the product string, then from the registry entry's name, and last from
  // the vendor name.
  if (productName.empty()) {
    std::string name;
    if (service->GetName(name) == usbdev::kIOReturnSuccess) productName = name;
  }
  if (productName.empty()) productName = vendorName;

  if (!MacTools::GetNumberProperty(service, usbdev::key::kPortNumber, hubPort)) {
    hubPort = 0;
    logger.Error("Unable to find out hub-port of device @%08x.", static_cast<unsigned>(location));
  }
  MacTools::GetNumberProperty(service, usbdev::key::kDeviceSpeed, speed);
  if (speed == kSpeedUnknown) logger.Error("Failed to detect speed of device @%08x.", static_cast<unsigned>(location));

  ReadIds(service, vendorId, productId);
  MacTools::GetNumberProperty(service, usbdev::key::kRelease, release);
  MacTools::GetNumberProperty(service, usbdev::key::kDeviceClass, deviceClass);
  MacTools::GetNumberProperty(service, usbdev::key::kDeviceSubClass, deviceSubClass);
  MacTools::GetNumberProperty(service, usbdev::key::kDeviceProtocol, deviceProtocol);
  MacTools::GetNumberProperty(service, usbdev::key::kConfigurations, configurations);

  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  uint32_t interfaces = 0;
  // Has to follow the read of configurations, which bounds the search through the configuration
  // descriptors. The interface count it returns is needed for the composite decision below.
  FindInterfaceClass(interfaceClass, interfaceSubClass, interfaceProtocol, interfaces);

  // Composite devices and class codes left to the interfaces.
  const bool severalInterfaces = configurations == 1 && interfaces >= 2;
  bool takeInterfaceClass = false;
  // The branches read the class codes the device itself reports. With one configuration and three
  // interfaces, class 0xEF/2/1 is composite and keeps its codes, and class 0/0 is composite and
  // takes the interface's codes; with two configurations neither is composite. An Apple device
  // with 0/0 is composite whatever its interface count.
  if (vendorId == kVendorApple && deviceClass == 0 && deviceSubClass == 0) {
    composite = true;
    takeInterfaceClass = true;
  } else if (vendorId == kVendorApple && deviceClass == 0) {
    composite = severalInterfaces;
  } else if (deviceClass == kClassComposite) {
    composite = deviceSubClass == 2 && deviceProtocol == 1 && severalInterfaces;
  } else if (deviceClass != 0) {
    composite = false;
  } else {
    composite = severalInterfaces;
    takeInterfaceClass = deviceSubClass == 0;
  }
  // Comes after the branches because it overwrites the codes they test. A keyboard reporting 0/0/0
  // with an interface of 3/1/1 ends up as 3/1/1.
  if (takeInterfaceClass) {
    deviceClass = interfaceClass;
    deviceSubClass = interfaceSubClass;
    deviceProtocol = interfaceProtocol;
  }

  ProbeRootHub();

  ClassCache& cache = Classes();
  const uint32_t ids = static_cast<uint32_t>(vendorId) << 16 | productId;
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A known class is stored for the vendor and product pair, and a probe that found none takes the
  // stored one. For example, ids 1209:7500 give the key 0x12097500, and 3/1/2 is stored as
  // 0x030102; on the way back the casts to uint8_t cut off the higher bytes.
  if (deviceClass != 0) {
    cache.classes[ids] = static_cast<uint32_t>(deviceClass) << 16 | static_cast<uint32_t>(deviceSubClass) << 8 |
                         deviceProtocol;
  } else if (auto found = cache.classes.find(ids); found != cache.classes.end()) {
    deviceClass = static_cast<uint8_t>(found->second >> 16);
    deviceSubClass = static_cast<uint8_t>(found->second >> 8);
    deviceProtocol = static_cast<uint8_t>(found->second);
  }
}

void MacDevice::FindInterfaceClass(uint8_t& cls, uint8_t& subclass, uint8_t& protocol, uint32_t& interfaces) {
  NX_LOGGER(0);
  cls = subclass = protocol = 0;
  interfaces = 0;
  const usbdev::Entry service = GetService();
  // The device interface only looks: the device is not opened.
  const std::shared_ptr<usbdev::UsbDeviceInterface> device = MacTools::CreateDeviceInterface(service);
  usbdev::ServiceIterator::Ptr iterator;
  if (device && device->CreateInterfaceIterator(iterator) == usbdev::kIOReturnSuccess) {
    for (usbdev::Entry entry = iterator->Next(); entry; entry = iterator->Next()) {
      const std::shared_ptr<usbdev::UsbInterfaceInterface> iface = MacTools::CreateInterfaceInterface(entry);
      if (!iface) {
        logger.Error("MacTools::CreateDriverInterface failed");
        continue;
      }
      ++interfaces;
      // Reading goes on until an interface has a non-zero class, but the loop runs to the end,
      // because every interface that can be opened has to be counted.
      if (cls == 0) {
        iface->GetInterfaceClass(cls);
        iface->GetInterfaceSubClass(subclass);
        iface->GetInterfaceProtocol(protocol);
      }
    }
  }
  // If the interfaces gave no class, the descriptors are searched instead. The triple is cleared
  // first, since subclass and protocol may hold values from an interface whose class was 0.
  if (interfaces != 0 && cls != 0) return;
  cls = subclass = protocol = 0;
  if (!device) return;

  // The first configuration that can be read decides.
  for (uint8_t index = 0; index < configurations; ++index) {
    std::vector<uint8_t> descriptor;
    // At least four bytes are needed, because wTotalLength is read from bytes 2 and 3, low byte
    // first: 0x20 0x00 means 32.
    if (device->GetConfigurationDescriptor(index, descriptor) != usbdev::kIOReturnSuccess || descriptor.size() < 4) {
      continue;
    }
    // The descriptor's count is used only when no interface could be counted through the plug-ins.
    if (interfaces == 0 && descriptor.size() > kNumInterfacesOffset) interfaces = descriptor[kNumInterfacesOffset];
    const size_t total = static_cast<size_t>(descriptor[2] | descriptor[3] << 8);
    // The walk never leaves what the device sent, whatever wTotalLength says.
    const size_t end = std::min(total, descriptor.size());
    for (size_t at = 0; end > at && end - at > 2;) {
      const uint8_t length = descriptor[at];
      // A length below 2 cannot cover the length and type bytes, and a length of 0 would keep the
      // walk on the same spot for ever. A descriptor running past the end stops the walk too.
      if (length < 2 || at + length > end) break;
      // The length must be at least 8 so that class, subclass and protocol, at bytes 5 to 7, lie
      // inside the descriptor. After a 9-byte configuration header the first interface starts at 9
      // and its class is at 14.
      if (descriptor[at + 1] == kDescriptorInterface && length > kInterfaceClassOffset + 2 &&
          descriptor[at + kInterfaceClassOffset] != 0) {
        cls = descriptor[at + kInterfaceClassOffset];
        subclass = descriptor[at + kInterfaceClassOffset + 1];
        protocol = descriptor[at + kInterfaceClassOffset + 2];
        break;
      }
      at += length;
    }
    break;
  }
}

void MacDevice::ProbeRootHub() {
  usbdev::Entry at = GetService();
  usbdev::Entry parent;
  // The climb starts at the parent, so the device's own entry is not tested, and it ends at the
  // first root hub or where no parent is left.
  while (at && at->GetParent(usbdev::kUsbPlane, parent) == usbdev::kIOReturnSuccess && parent) {
    if (parent->ConformsTo(usbdev::cls::kRootHubDevice)) {
      ReadIds(parent, rootHubVendorId, rootHubProductId);
      MacTools::GetNumberProperty(parent, usbdev::key::kRelease, rootHubRelease);
      MacTools::GetNumberProperty(parent, usbdev::key::kBcdUsb, rootHubBcdUSB);
      MacTools::GetStringProperty(parent, usbdev::key::kProductName, rootHubProductName);
      // The fallback relies on rootHubBcdUSB having been read just above: without a speed
      // property, 0x0300 gives kSpeedSuper.
      if (!MacTools::GetNumberProperty(parent, usbdev::key::kDeviceSpeed, rootHubSpeed)) {
        rootHubSpeed = SpeedOfBcdUsb(rootHubBcdUSB);
      }
      return;
    }
    at = parent;
  }
}

DeviceProxy::Ptr MacDevice::CreateDeviceProxy() {
  const usbdev::Entry service = GetService();
  if (!service) return nullptr;
  std::shared_ptr<MacDeviceProxy> proxy;
  if (MacTools::UseIOUSBHostDevices()) {
    proxy = std::make_shared<MacHostDeviceProxy>(service);
  } else {
    proxy = std::make_shared<MacDeviceProxy>(service);
  }
  // A proxy that fails to initialize is dropped here, and its destructor gives back what it had
  // opened.
  if (!proxy->Initialize()) return nullptr;
  return proxy;
}

HubProxy::Ptr MacDevice::CreateHubProxy() {
  NX_LOGGER(0);
  const usbdev::Entry service = GetService();
  if (!service) return nullptr;
  usbdev::Entry parent;
  const usbdev::IOReturn result = service->GetParent(usbdev::kUsbPlane, parent);
  // A successful result with an empty parent counts as a failure too, so the log can show 0x0
  // here.
  if (result != usbdev::kIOReturnSuccess || !parent) {
    logger.Error("IORegistryEntryGetParentEntry('%s', kIOUSBPlane) failed: 0x%x", GetPath().c_str(),
                 static_cast<unsigned>(result));
    return nullptr;
  }
  std::string hubPath;
  const usbdev::IOReturn pathResult = parent->GetPath(usbdev::kServicePlane, hubPath);
  // A path that cannot be read is only logged; the hub is still opened.
  if (pathResult != usbdev::kIOReturnSuccess) {
    logger.Error("IORegistryEntryGetPath(hub_service, kIOServicePlane) failed: 0x%x",
                 static_cast<unsigned>(pathResult));
  }
  std::shared_ptr<MacHubProxy> proxy;
  if (MacTools::UseIOUSBHostDevices()) {
    proxy = std::make_shared<MacHostHubProxy>(parent);
  } else {
    proxy = std::make_shared<MacHubProxy>(parent);
  }
  if (!proxy->Initialize()) return nullptr;
  return proxy;
}

}  // namespace nexalis::USB
