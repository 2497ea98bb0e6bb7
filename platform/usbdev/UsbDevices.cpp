/*
 * Mirrors a simulated USB bus in the registry as a controller, a root hub, the devices on its
 * ports and their interfaces. Bus events arrive in OnBusEvent, which terminates whatever entry the
 * port had and, for an attached device, builds and registers a new one. A device entry's node owns
 * a UsbDeviceState with the link, the claims on the device and its interfaces, and the
 * configuration descriptors read at publication; interface nodes share that same state. Interface
 * entries are brought in line with the device's configuration by SyncInterfaces, which Interfaces
 * runs before it answers. Destroying the publication terminates the controller and everything
 * below it.
 */
#include "platform/usbdev/UsbDevices.h"

#include <cstdio>

#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/Hub.h"

namespace nxplatform::usbdev {

namespace {

// Most derived class first in all three lists, because the registry takes the first one as the
// entry's class name.
const std::vector<std::string> kDeviceClasses = {cls::kHostDevice, cls::kDevice, cls::kUsbNub, cls::kService,
                                                 cls::kEntry};
// The root hub also conforms to the ordinary device classes, so a matching for USB devices finds
// it too.
const std::vector<std::string> kRootHubClasses = {cls::kRootHubDevice, cls::kHostDevice, cls::kDevice,
                                                  cls::kUsbNub,        cls::kService,    cls::kEntry};
const std::vector<std::string> kInterfaceClasses = {cls::kHostInterface, cls::kInterface, cls::kUsbNub,
                                                    cls::kService, cls::kEntry};

// Lowercase without prefix or leading zeros, as locations appear in paths: 0x21300000 gives
// "21300000", 0x01000000 gives "1000000". Eight digits and the terminating zero fit the buffer.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
  return text;
}

// Descriptor string indexes count from 1, so index 2 reads strings[1]. Index 0, or one past the
// list, gives an empty string, which callers treat as no string.
std::string StringOf(const usbsim::DeviceSpec& spec, uint8_t index) {
  return index >= 1 && index <= spec.strings.size() ? spec.strings[index - 1] : std::string();
}

// The properties the platform gives a USB device entry.
void SetDeviceProperties(const Entry& entry, const usbsim::Device& device, uint32_t locationId, uint8_t port) {
  const usbsim::DescriptorSet& descriptors = device.GetDescriptors();
  const usbsim::DeviceSpec& spec = descriptors.device;
  entry->SetProperty(key::kLocationId, static_cast<int64_t>(locationId));
  entry->SetProperty(key::kVendorId, int64_t{spec.vendorId});
  entry->SetProperty(key::kProductId, int64_t{spec.productId});
  entry->SetProperty(key::kRelease, int64_t{spec.bcdDevice});
  entry->SetProperty(key::kBcdUsb, int64_t{spec.bcdUSB});
  entry->SetProperty(key::kDeviceClass, int64_t{spec.deviceClass});
  entry->SetProperty(key::kDeviceSubClass, int64_t{spec.deviceSubClass});
  entry->SetProperty(key::kDeviceProtocol, int64_t{spec.deviceProtocol});
  entry->SetProperty(key::kConfigurations, static_cast<int64_t>(spec.configurations.size()));
  entry->SetProperty(key::kDeviceSpeed, static_cast<int64_t>(descriptors.speed));
  entry->SetProperty(key::kAddress, int64_t{device.GetAddress()});
  // The root hub passes port 0 and so gets no port property at all, rather than one that reads 0.
  if (port != 0) entry->SetProperty(key::kPortNumber, int64_t{port});
  const std::string vendor = StringOf(spec, spec.iManufacturer);
  const std::string product = StringOf(spec, spec.iProduct);
  const std::string serial = StringOf(spec, spec.iSerialNumber);
  // A missing string leaves its property unset, so a reader sees an absent value instead of an
  // empty one.
  if (!vendor.empty()) entry->SetProperty(key::kVendorName, vendor);
  if (!product.empty()) entry->SetProperty(key::kProductName, product);
  if (!serial.empty()) entry->SetProperty(key::kSerialNumber, serial);
}

// A device's registry children and theirs, attached and registered.
void AddChildren(Registry& registry, const Entry& parent, const std::vector<usbsim::Device::RegistryNode>& nodes) {
  for (const usbsim::Device::RegistryNode& node : nodes) {
    std::vector<std::string> classes = node.classes;
    // The registry reads an entry's class name from the front of its list, so the list must not be
    // empty.
    if (classes.empty()) classes = {cls::kService, cls::kEntry};
    Entry child = registry.Create(std::move(classes), node.name);
    for (const auto& [name, value] : node.numbers) child->SetProperty(name, value);
    for (const auto& [name, value] : node.texts) child->SetProperty(name, value);
    registry.Attach(child, parent, kServicePlane);
    // Registered after its properties are set, because first-match notifications compare them at
    // that moment, and before its own children, so a chain is announced from the top down.
    registry.Register(child);
    AddChildren(registry, child, node.children);
  }
}

}  // namespace

// --- UsbDeviceState ---------------------------------------------------------

UsbDeviceState::UsbDeviceState(usbsim::Device::Ptr device, usbsim::Link link, bool rootHub)
    : device_(std::move(device)),
      link_(std::move(link)),
      rootHub_(rootHub),
      locationId_(device_->GetLocationId()),
      port_(device_->GetPort()) {}

// Succeeds if the device is free or already taken by the same holder. Claims are not counted:
// after two takes, a single release frees the device. Holders are compared by address and never
// dereferenced.
bool UsbDeviceState::TakeDevice(const void* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((holder_ != nullptr && holder_ != holder) || device_->IsHeldExclusively()) return false;
  holder_ = holder;
  return true;
}

void UsbDeviceState::ReleaseDevice(const void* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A release by someone who does not hold the device is ignored, so a late one cannot drop
  // another holder's claim.
  if (holder_ == holder) holder_ = nullptr;
}

// Same rules as TakeDevice, for one interface. The claim is kept by interface number and not by
// entry, so it outlasts a rebuild of the interface entries.
bool UsbDeviceState::TakeInterface(uint8_t number, const void* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = interfaceHolders_.find(number);
  if ((found != interfaceHolders_.end() && found->second != holder) || device_->IsHeldExclusively(number)) {
    return false;
  }
  interfaceHolders_[number] = holder;
  return true;
}

void UsbDeviceState::ReleaseInterface(uint8_t number, const void* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = interfaceHolders_.find(number);
  if (found != interfaceHolders_.end() && found->second == holder) interfaceHolders_.erase(found);
}

// Works in two steps. Under the lock it decides which entries go, creates the new ones and
// refreshes their properties; after the lock it terminates the old and then attaches and registers
// the new. The locked part takes the registry's mutex through calls such as SetProperty, so code
// that holds the registry's mutex must not call in here.
void UsbDeviceState::SyncInterfaces(bool rebuild) {
  Registry& registry = Registry::Get();
  const Entry deviceEntry = entry_.lock();
  std::vector<Entry> gone;
  std::vector<Entry> made;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A dead link counts as configuration 0, so the interfaces of an unplugged device are dropped
    // like those of an unconfigured one.
    const uint8_t configuration = link_.IsValid() ? device_->GetConfiguration() : 0;
    // With the configuration unchanged, the existing entries stay, and callers keep seeing the
    // same pointers from one call to the next.
    if (rebuild || configuration != interfacesConfiguration_ || (!interfaces_.empty() && !link_.IsValid())) {
      for (const std::weak_ptr<RegistryEntry>& weak : interfaces_) {
        if (Entry entry = weak.lock()) gone.push_back(std::move(entry));
      }
      interfaces_.clear();
      interfacesConfiguration_ = configuration;
      const usbsim::DeviceSpec& spec = device_->GetDescriptors().device;
      const usbsim::ConfigurationSpec* config = spec.FindConfiguration(configuration);
      if (config != nullptr && deviceEntry && deviceEntry->IsActive()) {
        for (const usbsim::InterfaceSpec& iface : config->interfaces) {
          // The name below is taken from the first alternate setting, so an interface without one
          // has to be skipped.
          if (iface.alternates.empty()) continue;
          const std::string name = StringOf(spec, iface.alternates.front().iInterface);
          // The location is the interface number in hex, so interface 10 ends in "@a".
          Entry entry = registry.Create(kInterfaceClasses, name.empty() ? cls::kHostInterface : name, Hex(iface.number));
          entry->SetProperty(key::kLocationId, static_cast<int64_t>(locationId_));
          entry->SetProperty(key::kInterfaceNumber, int64_t{iface.number});
          entry->SetProperty(key::kConfigurationValue, int64_t{configuration});
          entry->SetProperty(key::kVendorId, int64_t{spec.vendorId});
          entry->SetProperty(key::kProductId, int64_t{spec.productId});
          // The node's device stays null until the end of this method, and UsbNodeOf returns null
          // for the entry until then.
          auto node = std::make_shared<UsbNode>();
          node->interfaceNumber = iface.number;
          entry->SetUsbNode(node);
          interfaces_.push_back(entry);
          // interfaces_ holds weak references, so this list is what keeps a new entry alive until
          // it is attached below.
          made.push_back(entry);
        }
      }
    }
    // Class codes and endpoints follow each interface's current setting.
    for (const std::weak_ptr<RegistryEntry>& weak : interfaces_) {
      const Entry entry = weak.lock();
      if (!entry) continue;
      const auto number = static_cast<uint8_t>(entry->GetNumber(key::kInterfaceNumber).value_or(0));
      const std::optional<uint8_t> alternate = device_->GetAlternateSetting(number);
      const usbsim::ConfigurationSpec* config = device_->GetDescriptors().device.FindConfiguration(interfacesConfiguration_);
      const usbsim::InterfaceSpec* iface = config ? config->FindInterface(number) : nullptr;
      if (iface == nullptr) continue;
      for (const usbsim::AlternateSpec& setting : iface->alternates) {
        // An unknown alternate setting counts as 0. If no listed setting has the number, the entry
        // keeps the properties it had.
        if (setting.alternate != alternate.value_or(0)) continue;
        entry->SetProperty(key::kAlternateSetting, int64_t{setting.alternate});
        entry->SetProperty(key::kInterfaceClass, int64_t{setting.interfaceClass});
        entry->SetProperty(key::kInterfaceSubClass, int64_t{setting.interfaceSubClass});
        entry->SetProperty(key::kInterfaceProtocol, int64_t{setting.interfaceProtocol});
        entry->SetProperty(key::kEndpoints, static_cast<int64_t>(setting.endpoints.size()));
      }
    }
  }
  // The old entries go before the new ones are attached, so the device does not show both sets at
  // once.
  for (const Entry& entry : gone) registry.Terminate(entry);
  if (made.empty()) return;
  // The nodes point back at this state only now, outside the lock.
  for (const Entry& entry : made) {
    std::shared_ptr<UsbNode> node = entry->GetUsbNode();
    if (deviceEntry) {
      if (std::shared_ptr<UsbNode> deviceNode = deviceEntry->GetUsbNode()) node->device = deviceNode->device;
      registry.Attach(entry, deviceEntry, kServicePlane);
    }
    // Comes last, so that whoever hears of the interface finds its properties, its node and its
    // parent in place.
    registry.Register(entry);
  }
}

std::vector<Entry> UsbDeviceState::Interfaces() {
  // Must run before the lock is taken, because SyncInterfaces locks the same mutex, which is not
  // recursive.
  SyncInterfaces();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> entries;
  for (const std::weak_ptr<RegistryEntry>& weak : interfaces_) {
    // An entry can be terminated after the sync, by an unplug for instance, so activity is checked
    // again.
    if (Entry entry = weak.lock(); entry && entry->IsActive()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool UsbDeviceState::Reenumerate() {
  const std::shared_ptr<usbsim::Bus> bus = device_->GetBus();
  // The root hub sits on no port, and a device with a dead link has nothing left to replug.
  if (!bus || !link_.IsValid() || rootHub_) return false;
  return bus->Replug(port_);
}

void UsbDeviceState::ReadConfigurations() {
  // As the host reads them when it enumerates the device: the first 9 bytes,
  // then wTotalLength.
  constexpr std::chrono::milliseconds kReadTimeout{1000};
  const size_t count = device_->GetDescriptors().device.configurations.size();
  // One slot for each configuration. A failed read leaves its slot empty, so the others keep their
  // index.
  std::vector<std::optional<std::vector<uint8_t>>> read(count);
  for (size_t index = 0; index < count; ++index) {
    usbsim::Setup setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = usbsim::kReqGetDescriptor;
    // The descriptor type goes in the high byte and the index in the low one, so index 1 asks for
    // 0x0201.
    setup.wValue = static_cast<uint16_t>(usbsim::kDescConfiguration << 8 | index);
    setup.wLength = usbsim::kConfigurationDescriptorBytes;
    std::vector<uint8_t> head(setup.wLength);
    uint32_t bytes = 0;
    // wTotalLength is in bytes 2 and 3, so fewer than 4 bytes cannot give the full length.
    if (link_.ControlSync(setup, head.data(), bytes, kReadTimeout) != usbsim::Status::kSuccess || bytes < 4) continue;
    setup.wLength = usbsim::GetLe16(head.data() + 2);
    std::vector<uint8_t> whole(setup.wLength);
    if (link_.ControlSync(setup, whole.data(), bytes, kReadTimeout) != usbsim::Status::kSuccess) continue;
    // The device may answer with less than it announced; the copy is cut to what really came.
    whole.resize(bytes);
    read[index] = std::move(whole);
  }
  // Taken just to store the result. Each request above may last a second, and holding the lock
  // through them would block the other methods.
  std::lock_guard<std::mutex> lock(mutex_);
  configurations_ = std::move(read);
}

// The index is the position in the device's list, not the configuration's value. Answers come from
// the copies made by ReadConfigurations, without a request to the device; on false the output is
// left untouched.
bool UsbDeviceState::ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& descriptor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= configurations_.size() || !configurations_[index]) return false;
  descriptor = *configurations_[index];
  return true;
}

// The address includes the direction bit, so 0x81 and 0x01 are marked separately.
void UsbDeviceState::SetUnreadablePipe(uint8_t endpointAddress, bool unreadable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unreadable) {
    unreadablePipes_.insert(endpointAddress);
  } else {
    unreadablePipes_.erase(endpointAddress);
  }
}

bool UsbDeviceState::IsPipeReadable(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreadablePipes_.count(endpointAddress) == 0;
}

// Null for a null entry, for one without a node and for an interface not yet tied to its device,
// so a caller that gets a node can use its device without another check.
std::shared_ptr<UsbNode> UsbNodeOf(const Entry& entry) {
  if (!entry) return nullptr;
  std::shared_ptr<UsbNode> node = entry->GetUsbNode();
  return node && node->device ? node : nullptr;
}

// Tells whether a request is a standard CLEAR_FEATURE for ENDPOINT_HALT. It does not look at
// wIndex, so the caller must read from there which endpoint is meant.
bool ClearsEndpointHalt(const usbsim::Setup& setup) {
  return setup.Type() == usbsim::kRequestTypeStandard && setup.Recipient() == usbsim::kRecipientEndpoint &&
         !setup.IsIn() && setup.bRequest == usbsim::kReqClearFeature && setup.wValue == usbsim::kFeatureEndpointHalt;
}

// --- BusPublication ---------------------------------------------------------

BusPublication::Ptr BusPublication::Publish(usbsim::Bus::Ptr bus, Options options) {
  Ptr publication(new BusPublication(std::move(bus), std::move(options)));
  // The watch gets a bare pointer, as a shared one would keep the publication alive through its
  // own bus; the destructor therefore removes the watch.
  BusPublication* self = publication.get();
  publication->watch_ = publication->bus_->Watch([self](const usbsim::Bus::Event& event) { self->OnBusEvent(event); });
  // Handles the events already due, so they are in the registry before the caller gets the
  // publication.
  publication->Sync();
  return publication;
}

BusPublication::Ptr BusPublication::Publish(usbsim::Bus::Ptr bus) { return Publish(std::move(bus), Options()); }

BusPublication::BusPublication(usbsim::Bus::Ptr bus, Options options) : bus_(std::move(bus)), options_(std::move(options)) {
  Registry& registry = Registry::Get();
  // Widened before the shift, so that a bus number of 0x80 or more does not reach the sign bit of
  // an int.
  const uint32_t busLocation = static_cast<uint32_t>(bus_->GetOptions().busNumber) << 24;
  controller_ = registry.Create({options_.controllerClass, "IOUSBHostController", cls::kService, cls::kEntry},
                                options_.controllerClass, Hex(busLocation));
  controller_->SetProperty(key::kLocationId, static_cast<int64_t>(busLocation));
  registry.Attach(controller_, options_.parent ? options_.parent : registry.Root(), kServicePlane);
  registry.Register(controller_);

  const std::shared_ptr<usbsim::Hub> hub = bus_->GetHub();
  rootHub_ = registry.Create(kRootHubClasses, options_.controllerClass + " Root Hub Simulation", Hex(busLocation));
  SetDeviceProperties(rootHub_, *hub, busLocation, 0);
  auto node = std::make_shared<UsbNode>();
  // The last argument marks the root hub, which makes Reenumerate refuse it.
  node->device = std::make_shared<UsbDeviceState>(hub, hub->Connect(), true);
  node->device->SetEntry(rootHub_);
  node->device->ReadConfigurations();
  rootHub_->SetUsbNode(node);
  registry.Attach(rootHub_, controller_, kServicePlane);
  // The hub is the top of the USB plane; the controller is attached in the service plane alone.
  registry.Attach(rootHub_, registry.Root(), kUsbPlane);
  registry.Register(rootHub_);
}

BusPublication::~BusPublication() {
  // The watch goes first, because a later event would attach a device below a hub that is already
  // terminated.
  bus_->Unwatch(watch_);
  Registry::Get().Terminate(controller_);
}

// Whatever the kind of event, the port's previous entry ends here, so a device plugged in again
// gets a new entry and never revives the old one.
void BusPublication::OnBusEvent(const usbsim::Bus::Event& event) {
  Registry& registry = Registry::Get();
  Entry old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(event.port);
    if (found != devices_.end()) {
      old = found->second;
      devices_.erase(found);
    }
  }
  // Terminated after the lock is released, so DeviceAt is not held up by the registry's work.
  if (old) registry.Terminate(old);
  if (event.kind != usbsim::Bus::EventKind::kAttached || !event.device) return;

  usbsim::Link link = event.device->Connect();
  if (!link.IsValid()) return;  // gone again before the registry got to it
  const usbsim::DeviceSpec& spec = event.device->GetDescriptors().device;
  std::string name = StringOf(spec, spec.iProduct);
  if (name.empty()) name = event.device->GetName();
  Entry entry = registry.Create(kDeviceClasses, name, Hex(event.locationId));
  SetDeviceProperties(entry, *event.device, event.locationId, event.port);
  auto node = std::make_shared<UsbNode>();
  node->device = std::make_shared<UsbDeviceState>(event.device, std::move(link), false);
  // The state keeps a weak reference to the entry, as the entry already owns the state through its
  // node; a strong one would keep both alive forever.
  node->device->SetEntry(entry);
  node->device->ReadConfigurations();
  entry->SetUsbNode(node);
  registry.Attach(entry, rootHub_, kServicePlane);
  registry.Attach(entry, rootHub_, kUsbPlane);
  // The children are registered before the device itself, so a listener that hears of the device
  // finds its driver chain complete.
  AddChildren(registry, entry, event.device->GetRegistryChildren());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the registration, so DeviceAt already answers when notifications for the
    // device run.
    devices_[event.port] = entry;
  }
  registry.Register(entry);
}

// Null for a port without an entry. Bus events still waiting are not reflected, so call Sync first
// after plugging or unplugging.
Entry BusPublication::DeviceAt(uint8_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = devices_.find(port);
  return found == devices_.end() ? nullptr : found->second;
}

void BusPublication::Sync() const { bus_->DrainEvents(); }

}  // namespace nxplatform::usbdev
