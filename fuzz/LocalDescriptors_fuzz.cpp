// A local device's descriptors as the daemon reads them: a simulated device
// made from the input is plugged into a simulated bus published in the
// registry, and the device layer's record probes it (names, ids, class codes
// from the device or its interfaces, the composite flag) the way the watcher
// of physical devices does.
//
// Input: an 18-byte device descriptor (its ids, class codes, string indexes
// and number of configurations make the device), a speed, a flags byte
// (configure the device; configurations whose descriptor cannot be read),
// then per configuration the raw descriptor bytes the device answers
// GET_DESCRIPTOR(configuration) with, whatever wTotalLength says, and the
// class triples of its interfaces as the interface plug-ins show them once
// configured; last the device's strings.
//
// Checks: the names are strings of the input (or the device's own name),
// the ids, speed and number of configurations are the input's, the class
// triple is the device's own, zeros, or one an interface of the input
// carries (a plug-in's, or an interface descriptor lying wholly inside the
// bytes the daemon was given and inside wTotalLength), the composite flag
// needs an Apple device or one configuration with two interfaces announced,
// a second probe gives the same record, and the device id text parses back
// to the same ids and serial. No exception escapes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/devid/DevId.h"
#include "daemon/usb/local/MacDevice.h"
#include "platform/usbdev/UsbDevices.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Device.h"

namespace {

using nexalis::USB::MacDevice;

constexpr uint8_t kPort = 1;
constexpr size_t kMaxConfigurations = 4;
constexpr size_t kMaxInterfaces = 4;
constexpr size_t kMaxStrings = 4;
constexpr size_t kMaxConfigurationBytes = 1024;
constexpr size_t kMaxStringBytes = 64;
constexpr const char* kDeviceName = "fuzzed";

// Reads the input in order; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t Short() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  std::vector<uint8_t> Bytes(size_t count) {
    count = std::min(count, size_ - offset_);
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

using Triple = std::array<uint8_t, 3>;

// The device as the input describes it.
struct Described {
  usbsim::DescriptorSet set;
  std::vector<std::vector<uint8_t>> raw;  // per configuration index
  uint8_t unreadable = 0;                 // bit n: index n stalls
  bool configure = false;
};

Described Describe(const uint8_t* data, size_t size) {
  Input input(data, size);
  Described described;
  const std::vector<uint8_t> device = input.Bytes(usbsim::kDeviceDescriptorBytes);
  auto at = [&](size_t offset) -> uint8_t { return offset < device.size() ? device[offset] : 0; };
  usbsim::DeviceSpec& spec = described.set.device;
  spec.bcdUSB = static_cast<uint16_t>(at(2) | at(3) << 8);
  spec.deviceClass = at(4);
  spec.deviceSubClass = at(5);
  spec.deviceProtocol = at(6);
  spec.maxPacketSize0 = at(7) == 0 ? 64 : at(7);
  spec.vendorId = static_cast<uint16_t>(at(8) | at(9) << 8);
  spec.productId = static_cast<uint16_t>(at(10) | at(11) << 8);
  spec.bcdDevice = static_cast<uint16_t>(at(12) | at(13) << 8);
  spec.iManufacturer = at(14);
  spec.iProduct = at(15);
  spec.iSerialNumber = at(16);
  const size_t configurations = std::min<size_t>(at(17), kMaxConfigurations);
  described.set.speed = static_cast<usbsim::Speed>(input.Byte() % 4);
  const uint8_t flags = input.Byte();
  described.configure = (flags & 0x80) != 0 && configurations > 0;
  described.unreadable = flags & 0x0F;
  for (size_t index = 0; index < configurations; ++index) {
    described.raw.push_back(input.Bytes(input.Short() % (kMaxConfigurationBytes + 1)));
    usbsim::ConfigurationSpec configuration;
    configuration.value = static_cast<uint8_t>(index + 1);
    const size_t interfaces = input.Byte() % (kMaxInterfaces + 1);
    for (size_t number = 0; number < interfaces; ++number) {
      usbsim::InterfaceSpec iface;
      iface.number = static_cast<uint8_t>(number);
      usbsim::AlternateSpec setting;
      setting.interfaceClass = input.Byte();
      setting.interfaceSubClass = input.Byte();
      setting.interfaceProtocol = input.Byte();
      iface.alternates.push_back(setting);
      configuration.interfaces.push_back(iface);
    }
    spec.configurations.push_back(configuration);
  }
  const size_t strings = input.Byte() % (kMaxStrings + 1);
  for (size_t i = 0; i < strings; ++i) {
    const std::vector<uint8_t> text = input.Bytes(input.Byte() % (kMaxStringBytes + 1));
    spec.strings.emplace_back(text.begin(), text.end());
  }
  return described;
}

// Answers GET_DESCRIPTOR(configuration) with the input's bytes as they
// stand; everything else as any simulated device does.
class RawDevice : public usbsim::Device {
 public:
  static std::shared_ptr<RawDevice> Create(const Described& described) {
    return std::shared_ptr<RawDevice>(new RawDevice(described));
  }

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const usbsim::Setup& setup, std::span<uint8_t> data) override {
    if (setup.bmRequestType != 0x80 || setup.bRequest != usbsim::kReqGetDescriptor ||
        (setup.wValue >> 8) != usbsim::kDescConfiguration) {
      return std::nullopt;
    }
    const size_t index = setup.wValue & 0xFF;
    if (index >= raw_.size() || (index < 8 && (unreadable_ >> index & 1) != 0)) return Stall();
    return Reply(data, raw_[index]);
  }

 private:
  explicit RawDevice(const Described& described)
      : usbsim::Device(kDeviceName, described.set), raw_(described.raw), unreadable_(described.unreadable) {}

  const std::vector<std::vector<uint8_t>> raw_;
  const uint8_t unreadable_;
};

// The class triples an interface of the input carries.
std::set<Triple> InterfaceTriples(const Described& described) {
  std::set<Triple> triples;
  for (const usbsim::ConfigurationSpec& configuration : described.set.device.configurations) {
    for (const usbsim::InterfaceSpec& iface : configuration.interfaces) {
      for (const usbsim::AlternateSpec& setting : iface.alternates) {
        triples.insert({setting.interfaceClass, setting.interfaceSubClass, setting.interfaceProtocol});
      }
    }
  }
  for (const std::vector<uint8_t>& raw : described.raw) {
    if (raw.size() < 4) continue;
    // What the host holds: wTotalLength bytes at most.
    const size_t end = std::min<size_t>(raw.size(), static_cast<size_t>(raw[2] | raw[3] << 8));
    for (size_t at = 0; at + 8 <= end; ++at) {
      if (raw[at + 1] == usbsim::kDescInterface && raw[at] >= 8 && at + raw[at] <= end) {
        triples.insert({raw[at + 5], raw[at + 6], raw[at + 7]});
      }
    }
  }
  return triples;
}

// The most interfaces the input announces for a configuration.
size_t MostInterfaces(const Described& described) {
  size_t most = 0;
  for (const usbsim::ConfigurationSpec& configuration : described.set.device.configurations) {
    most = std::max(most, configuration.interfaces.size());
  }
  for (const std::vector<uint8_t>& raw : described.raw) {
    if (raw.size() > 4) most = std::max<size_t>(most, raw[4]);
  }
  return most;
}

struct Record {
  std::string vendorName, productName, serial, locationSuffix;
  uint8_t deviceClass, deviceSubClass, deviceProtocol, configurations, hubPort;
  uint16_t vendorId, productId, release;
  int32_t speed;
  bool composite;
  bool operator==(const Record&) const = default;
};

Record Fields(const MacDevice& device) {
  return Record{device.vendorName,   device.productName,    device.serial,         device.locationSuffix,
                device.deviceClass,  device.deviceSubClass, device.deviceProtocol, device.configurations,
                device.hubPort,      device.vendorId,       device.productId,      device.release,
                device.speed,        device.composite};
}

void Check(const Described& described, const MacDevice& device) {
  const usbsim::DeviceSpec& spec = described.set.device;
  std::set<std::string> strings(spec.strings.begin(), spec.strings.end());
  strings.insert("");
  if (strings.count(device.vendorName) == 0 || strings.count(device.serial) == 0) std::abort();
  if (strings.count(device.productName) == 0 && device.productName != kDeviceName) std::abort();

  if (device.vendorId != spec.vendorId || device.productId != spec.productId || device.release != spec.bcdDevice) {
    std::abort();
  }
  if (device.configurations != spec.configurations.size()) std::abort();
  if (device.speed != static_cast<int32_t>(described.set.speed) || device.hubPort != kPort) std::abort();

  const Triple found = {device.deviceClass, device.deviceSubClass, device.deviceProtocol};
  const Triple own = {spec.deviceClass, spec.deviceSubClass, spec.deviceProtocol};
  if (found != own && found != Triple{0, 0, 0} && InterfaceTriples(described).count(found) == 0) std::abort();

  const bool apple = spec.vendorId == MacDevice::kVendorApple && spec.deviceClass == 0 && spec.deviceSubClass == 0;
  if (device.composite && !apple && !(spec.configurations.size() == 1 && MostInterfaces(described) >= 2)) {
    std::abort();
  }

  // The device id text the device list is keyed by reads back.
  const std::string id = device.GetDevId();
  MacDevice::Ptr parsed = MacDevice::Create();
  if (!parsed->SetDevId(id)) std::abort();
  if (parsed->vendorId != device.vendorId || parsed->productId != device.productId ||
      parsed->release != device.release) {
    std::abort();
  }
  if (device.serial.size() <= nexalis::DevId::kMaxSerialChars && device.serial.find("/USBPORT") == std::string::npos) {
    if (parsed->serial != device.serial) std::abort();
    parsed->locationSuffix = device.locationSuffix;
    if (parsed->GetDevId() != id) std::abort();
  }
}

struct World {
  usbsim::Bus::Ptr bus = usbsim::Bus::Create();
  nxplatform::usbdev::BusPublication::Ptr publication = nxplatform::usbdev::BusPublication::Publish(bus);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    nexalis::Core::Logging::SetLevel(0, 0);  // the probe's log lines cost more than the probe
    // The device id text with the location part, whatever the settings say.
    nexalis::DevId::SetIdUsbSuffixReader([] { return static_cast<int>(nexalis::DevId::kSuffixAlways); });
    return new World();  // lives to the end of the process
  }();

  const Described described = Describe(data, size);
  std::shared_ptr<RawDevice> device = RawDevice::Create(described);
  if (!world->bus->Plug(kPort, device)) std::abort();
  if (described.configure) {
    usbsim::Setup setup;
    setup.bRequest = usbsim::kReqSetConfiguration;
    setup.wValue = 1;
    uint32_t bytes = 0;
    if (device->Connect().ControlSync(setup, nullptr, bytes) != usbsim::Status::kSuccess) std::abort();
  }
  world->publication->Sync();
  const nxplatform::usbdev::Entry entry = world->publication->DeviceAt(kPort);
  if (!entry) std::abort();

  MacDevice::ForgetClassCache();
  MacDevice::Ptr record = MacDevice::Create();
  record->SetService(entry);
  Check(described, *record);
  const Record first = Fields(*record);
  record->Probe();
  if (!(Fields(*record) == first)) std::abort();

  world->bus->Unplug(kPort);
  world->publication->Sync();
  MacDevice::ForgetClassCache();
  return 0;
}
