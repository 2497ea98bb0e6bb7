// USB devices in the I/O registry, from simulated buses: a publication puts
// a usbsim bus into the registry as a host controller with its root hub, and
// every device plugged into the bus as a USB device entry below the root
// hub ("IOUSBHostDevice", conforming to "IOUSBDevice"), with the properties
// the platform gives such entries, the registry children the device shows
// (drivers, media), and one interface entry ("IOUSBHostInterface",
// conforming to "IOUSBInterface") per interface of its current
// configuration. Unplugging terminates the device's entries; plugging in
// again makes new ones.
//
//   IOService:/<controller>@<bus>/<controller> Root Hub Simulation@<bus>/<product>@<location>
//   IOUSB:/<controller> Root Hub Simulation@<bus>/<product>@<location>
//
// The USB state behind an entry (UsbDeviceState) serves the plug-ins and
// the IOUSBHost objects: the simulated device's attachment, who holds the
// device or an interface exclusively, and the interface entries, which
// follow the device's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/usbdev/Registry.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Device.h"

namespace nxplatform::usbdev {

// Registry properties of USB entries.
namespace key {
constexpr const char* kLocationId = "locationID";
constexpr const char* kVendorId = "idVendor";
constexpr const char* kProductId = "idProduct";
constexpr const char* kVendorIdReal = "idVendorReal";
constexpr const char* kProductIdReal = "idProductReal";
constexpr const char* kRelease = "bcdDevice";
constexpr const char* kBcdUsb = "bcdUSB";
constexpr const char* kDeviceClass = "bDeviceClass";
constexpr const char* kDeviceSubClass = "bDeviceSubClass";
constexpr const char* kDeviceProtocol = "bDeviceProtocol";
constexpr const char* kConfigurations = "bNumConfigurations";
constexpr const char* kVendorName = "USB Vendor Name";
constexpr const char* kProductName = "USB Product Name";
constexpr const char* kSerialNumber = "USB Serial Number";
constexpr const char* kDeviceSpeed = "Device Speed";
constexpr const char* kPortNumber = "PortNum";
constexpr const char* kAddress = "USB Address";
constexpr const char* kInterfaceNumber = "bInterfaceNumber";
constexpr const char* kAlternateSetting = "bAlternateSetting";
constexpr const char* kInterfaceClass = "bInterfaceClass";
constexpr const char* kInterfaceSubClass = "bInterfaceSubClass";
constexpr const char* kInterfaceProtocol = "bInterfaceProtocol";
constexpr const char* kEndpoints = "bNumEndpoints";
constexpr const char* kConfigurationValue = "bConfigurationValue";
}  // namespace key

// Registry classes of USB entries.
namespace cls {
constexpr const char* kHostDevice = "IOUSBHostDevice";
constexpr const char* kDevice = "IOUSBDevice";
constexpr const char* kRootHubDevice = "IOUSBRootHubDevice";
constexpr const char* kHostInterface = "IOUSBHostInterface";
constexpr const char* kInterface = "IOUSBInterface";
constexpr const char* kUsbNub = "IOUSBNub";
constexpr const char* kService = "IOService";
constexpr const char* kEntry = "IORegistryEntry";
constexpr const char* kPciDevice = "IOPCIDevice";
}  // namespace cls

// One attachment of a simulated device (or a bus's root hub) as the
// registry shows it.
class UsbDeviceState {
 public:
  UsbDeviceState(usbsim::Device::Ptr device, usbsim::Link link, bool rootHub);

  const usbsim::Device::Ptr& Device() const { return device_; }
  const usbsim::Link& Link() const { return link_; }
  bool IsRootHub() const { return rootHub_; }
  uint32_t LocationId() const { return locationId_; }
  uint8_t Port() const { return port_; }
  Entry GetEntry() const { return entry_.lock(); }
  void SetEntry(const Entry& entry) { entry_ = entry; }

  // Exclusive opens: the device (seize, capture) and each interface
  // (seize, claim), one holder at a time; another client's hold (usbsim)
  // refuses them too. False: kIOReturnExclusiveAccess.
  bool TakeDevice(const void* holder);
  void ReleaseDevice(const void* holder);
  bool TakeInterface(uint8_t number, const void* holder);
  void ReleaseInterface(uint8_t number, const void* holder);

  // Brings the interface entries in line with the device's configuration
  // and alternate settings (after anything that may have changed them);
  // with `rebuild`, new entries replace those of an unchanged configuration
  // (after a reset).
  void SyncInterfaces(bool rebuild = false);
  // The interface entries of the current configuration, in descriptor order.
  std::vector<Entry> Interfaces();

  // Unplugs the device and plugs it in again at its port: the platform's
  // re-enumeration (new registry entries).
  bool Reenumerate();

  // The configuration descriptors as the platform read them when the device
  // was attached (the device is not asked again); false for an index the
  // device has not, or whose descriptor could not be read then.
  void ReadConfigurations();
  bool ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& descriptor) const;

  // Control side: the pipe of that endpoint cannot be read (its properties
  // or its pipe object).
  void SetUnreadablePipe(uint8_t endpointAddress, bool unreadable = true);
  bool IsPipeReadable(uint8_t endpointAddress) const;

  // A control request's time-out (the platform's default control
  // completion time-out).
  std::chrono::milliseconds ControlTimeout() const { return std::chrono::milliseconds(5000); }

 private:
  const usbsim::Device::Ptr device_;
  const usbsim::Link link_;
  const bool rootHub_;
  const uint32_t locationId_;
  const uint8_t port_;
  std::weak_ptr<RegistryEntry> entry_;

  mutable std::mutex mutex_;
  const void* holder_ = nullptr;
  std::map<uint8_t, const void*> interfaceHolders_;
  uint8_t interfacesConfiguration_ = 0;
  // Held by the device entry as its children; the interface entries hold
  // this state, so it does not hold them.
  std::vector<std::weak_ptr<RegistryEntry>> interfaces_;
  std::set<uint8_t> unreadablePipes_;
  std::vector<std::optional<std::vector<uint8_t>>> configurations_;  // by index
};

// What a USB entry carries: its device's state, and the interface number
// for an interface entry (-1 for the device).
struct UsbNode {
  std::shared_ptr<UsbDeviceState> device;
  int interfaceNumber = -1;
};

// The state behind a USB device or interface entry; empty for others.
std::shared_ptr<UsbNode> UsbNodeOf(const Entry& entry);

// A standard CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint. The platform
// keeps endpoint halts to itself (the host's side and the device's go
// together): both families refuse it as a control request with
// kIOReturnNotPermitted, and clear a halt through their pipes instead
// (ClearPipeStallBothEnds, clearStallWithError).
bool ClearsEndpointHalt(const usbsim::Setup& setup);

// A simulated bus in the registry, for as long as the publication lives.
class BusPublication {
 public:
  using Ptr = std::shared_ptr<BusPublication>;

  struct Options {
    // The host controller's class and name: "AppleUSBUserHCI" is the
    // system's own user-space virtual controller.
    std::string controllerClass = "AppleUSBXHCI";
    // Where the controller hangs in the service plane (the root when empty).
    Entry parent;
  };

  static Ptr Publish(usbsim::Bus::Ptr bus, Options options);
  static Ptr Publish(usbsim::Bus::Ptr bus);
  // Terminates every entry of the bus.
  ~BusPublication();
  BusPublication(const BusPublication&) = delete;
  BusPublication& operator=(const BusPublication&) = delete;

  Entry Controller() const { return controller_; }
  Entry RootHub() const { return rootHub_; }
  // The entry of the device plugged in at the port now; empty when none.
  Entry DeviceAt(uint8_t port) const;
  // Waits until the registry shows every plug and unplug of the bus so far.
  void Sync() const;
  const usbsim::Bus::Ptr& Bus() const { return bus_; }

 private:
  BusPublication(usbsim::Bus::Ptr bus, Options options);
  void OnBusEvent(const usbsim::Bus::Event& event);

  const usbsim::Bus::Ptr bus_;
  const Options options_;
  Entry controller_;
  Entry rootHub_;
  uint64_t watch_ = 0;
  mutable std::mutex mutex_;
  std::map<uint8_t, Entry> devices_;  // by port
};

}  // namespace nxplatform::usbdev
