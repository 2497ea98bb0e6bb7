/*
 * Copies what a simulated device says about itself in its descriptors into the inherited fields
 * that the device layer reads. Create() probes once and hands back the record whether or not the
 * port was occupied, so callers learn of a free port from HasService(). A device plugged in later
 * shows up only after another Probe() call.
 */
#include "testbed/usbsim/proxy/SharedDevice.h"

#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/Hub.h"

namespace usbsim {

namespace {

// String n of a device (1-based), empty when there is none.
std::string StringOf(const DeviceSpec& spec, uint8_t index) {
  // Index 0 means "no string" in USB descriptors, and index 1 reads strings[0]. An index past the
  // list also gives an empty string instead of reading out of bounds.
  return index >= 1 && index <= spec.strings.size() ? spec.strings[index - 1] : std::string();
}

}  // namespace

SharedDevice::Ptr SharedDevice::Create(Bus::Ptr bus, uint8_t port, ProxyOptions options) {
  Ptr device(new SharedDevice(std::move(bus), port, options));
  // The result is dropped on purpose of the interface: a free port still yields a usable record,
  // with probed_ left false.
  device->Probe();
  return device;
}

SharedDevice::SharedDevice(Bus::Ptr bus, uint8_t port, ProxyOptions options)
    : record_(std::move(bus), port, options) {}

bool SharedDevice::Probe() {
  const usbsim::Device::Ptr device = record_.GetDevice();
  // Leaves before the first assignment, so a probe after an unplug keeps the earlier values,
  // probed_ included.
  if (!device) return false;
  const DescriptorSet& descriptors = device->GetDescriptors();
  const DeviceSpec& spec = descriptors.device;
  vendorName = StringOf(spec, spec.iManufacturer);
  productName = StringOf(spec, spec.iProduct);
  // The name falls back from the product string to the simulated device's own name, then to the
  // vendor string.
  if (productName.empty()) productName = device->GetName();
  if (productName.empty()) productName = vendorName;
  serial = StringOf(spec, spec.iSerialNumber);
  locationSuffix = MakeLocationSuffix(record_.GetLocationId());
  vendorId = spec.vendorId;
  productId = spec.productId;
  release = spec.bcdDevice;
  configurations = static_cast<uint8_t>(spec.configurations.size());
  speed = static_cast<int32_t>(descriptors.speed);
  hubPort = record_.GetHubPort();

  // The class codes of the device, or of its first interface with a class
  // when the device leaves them to its interfaces.
  deviceClass = spec.deviceClass;
  deviceSubClass = spec.deviceSubClass;
  deviceProtocol = spec.deviceProtocol;
  size_t interfaces = 0;
  const AlternateSpec* first = nullptr;
  if (!spec.configurations.empty()) {
    interfaces = spec.configurations.front().interfaces.size();
    for (const InterfaceSpec& iface : spec.configurations.front().interfaces) {
      // Looks only at the first alternate of each interface in the first configuration, passing
      // over interfaces with no alternates or with class 0.
      if (!iface.alternates.empty() && iface.alternates.front().interfaceClass != 0) {
        first = &iface.alternates.front();
        break;
      }
    }
  }
  // Class 0, one configuration and two interfaces make a composite device; the same device with
  // two configurations does not.
  composite = spec.deviceClass == 0 && configurations == 1 && interfaces >= 2;
  // Device codes 0/0 with a first interface of 8/6/0x50 are recorded as 8/6/0x50. If no interface
  // names a class, the device's own codes stay.
  if (spec.deviceClass == 0 && spec.deviceSubClass == 0 && first != nullptr) {
    deviceClass = first->interfaceClass;
    deviceSubClass = first->interfaceSubClass;
    deviceProtocol = first->interfaceProtocol;
  }

  if (const Bus::Ptr& bus = record_.GetBus()) {
    if (const std::shared_ptr<Hub> hub = bus->GetHub()) {
      const DeviceSpec& root = hub->GetDescriptors().device;
      rootHubVendorId = root.vendorId;
      rootHubProductId = root.productId;
      rootHubRelease = root.bcdDevice;
      rootHubBcdUSB = root.bcdUSB;
      rootHubProductName = StringOf(root, root.iProduct);
      rootHubSpeed = static_cast<int32_t>(hub->GetSpeed());
    }
  }
  // Set last, once the fields are filled; nothing here sets it back to false.
  probed_ = true;
  return true;
}

}  // namespace usbsim
