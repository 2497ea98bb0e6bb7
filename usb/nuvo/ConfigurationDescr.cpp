/*
 * Models a selected USB configuration as a tree of configuration, interfaces and endpoints, and
 * carries it between select-configuration URBs and USB descriptors. ConfigurationDescr::create
 * walks the URB's interface records and builds an interface for each, which in turn builds its
 * endpoints from the pipe entries. The updateFrom methods then overlay values from a configuration
 * descriptor, and the applyTo methods write the results and handles back into a URB. Owners hold
 * shared pointers downward while children hold weak ones upward, through which an endpoint learns
 * the device speed. A mismatch in counts or identity ends an operation with null, false or an
 * empty result.
 */
#include "usb/nuvo/ConfigurationDescr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "usb/nuvo/wdk/UsbStandard.h"

namespace nuvo {

namespace {

// Compared with the speed passed to ConfigurationDescr::create, and assumed by
// EndpointDescr::updateFrom when the speed is unknown.
constexpr int kHighSpeed = 3;
// Pipe index is a byte; an interface record claiming more pipes is refused.
constexpr uint32_t kMaxPipesPerInterface = 255;

std::atomic<uint64_t> gHandles{0};

// The descriptor bounded by its wTotalLength and by the bytes held; empty
// when that leaves less than the configuration descriptor itself, whose
// fields the callers read.
Bytes bounded(Bytes d) {
  // The size test comes first, so the total length is read only when the whole header is present.
  // With 60 bytes held and wTotalLength 32 the result is 32 bytes; with 20 held it is 20.
  if (d.size() < kConfigDescriptorBytes || wTotalLength(d) < kConfigDescriptorBytes) return {};
  return d.first(std::min<size_t>(d.size(), wTotalLength(d)));
}

// The next endpoint descriptor at or after `from`; empty when the walk ends
// (end of bytes or a descriptor of length 0) first.
Bytes nextEndpoint(Bytes from) {
  while (!from.empty()) {
    // A descriptor longer than the bytes left also ends the walk, so an endpoint that is returned
    // has its full stated length behind it.
    if (from[0] == 0 || from[0] > from.size()) return {};
    if (is_endpoint_descriptor(from)) return from;
    from = next_descriptor(from);
  }
  return {};
}

}  // namespace

// Configurations, interfaces and endpoints draw from this one counter, so their handles do not
// collide. It increments before returning, so the first handle is 1 and 0 is not handed out; being
// atomic, it gives concurrent callers different values.
uint64_t nextDescrHandle() { return ++gHandles; }

// ---------------------------------------------------------------- endpoint

EndpointDescr::Ptr EndpointDescr::create(const std::weak_ptr<InterfaceDescr>& owner, uint8_t index,
                                         const UsbdInterfaceInformation& entry, size_t i) {
  // index is the endpoint's place in its interface while i is the pipe entry to read. They differ
  // when InterfaceDescr::updateFrom builds several endpoints from entry 0 of one blank record.
  auto endpoint = std::make_shared<EndpointDescr>();
  endpoint->interface_ = owner;
  endpoint->index = index;
  endpoint->handle = nextDescrHandle();
  endpoint->MaximumPacketSize = entry.MaximumPacketSize(i);
  endpoint->MaximumTransferSize = entry.MaximumTransferSize(i);
  endpoint->EndpointAddress = entry.EndpointAddress(i);
  endpoint->Interval = entry.Interval(i);
  endpoint->pipeType = entry.PipeType(i);
  // Remembered because it makes updateFrom keep a nonzero packet size from the request, and makes
  // applyTo demand the same flag in the target entry.
  endpoint->changeMaxPacket = (entry.PipeFlags(i) & wdk::USBD_PF_CHANGE_MAX_PACKET) != 0;
  // Noted before the default is filled in, since afterwards the size no longer shows whether the
  // request chose it. updateFrom uses this to pick the default again once the descriptor gives the
  // real pipe type.
  endpoint->defaultTransferSize = endpoint->MaximumTransferSize == 0 ||
                                  endpoint->MaximumTransferSize == wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  endpoint->applyDefaultTransferSize(false);
  return endpoint;
}

// Climbs from endpoint to interface to configuration through weak pointers; -1 means one of them
// is gone or was never set.
int EndpointDescr::ownerSpeed() const {
  auto iface = interface_.lock();
  if (!iface) return -1;
  auto configuration = iface->configuration();
  return configuration ? configuration->speed() : -1;
}

// Without force, an explicit size from the request is kept and only 0 or the USBD default marker
// is replaced. With force, the size is recomputed from the current pipe type, so pipeType and
// EndpointAddress must be set before the call.
void EndpointDescr::applyDefaultTransferSize(bool force) {
  if (!force && MaximumTransferSize != 0 && MaximumTransferSize != wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE) return;
  switch (pipeType) {
    case wdk::UsbdPipeTypeControl:
      MaximumTransferSize =
          get_endpoint_number(EndpointAddress) == 0 ? kDefaultControlTransferSize : kDefaultOtherControlTransferSize;
      break;
    case wdk::UsbdPipeTypeIsochronous: {
      // With no owner to ask, the size stays as it was rather than being guessed for one speed.
      int speed = ownerSpeed();
      if (speed >= 0) MaximumTransferSize = speed == kHighSpeed ? kDefaultIsochTransferSizeHigh : kDefaultIsochTransferSize;
      break;
    }
    case wdk::UsbdPipeTypeBulk:
      MaximumTransferSize = kDefaultBulkTransferSize;
      break;
    case wdk::UsbdPipeTypeInterrupt:
      MaximumTransferSize = kDefaultInterruptTransferSize;
      break;
    default:
      break;
  }
}

void EndpointDescr::updateFrom(Bytes e) {
  if (e.size() < kEndpointDescriptorBytes) return;
  EndpointAddress = e[2];
  pipeType = get_transfer_type(e[3]);
  // The field is little-endian: bytes 0x00 0x02 give 0x0200, which is 512.
  wMaxPacketSize = static_cast<uint16_t>(e[4] | e[5] << 8);
  Interval = e[6];
  // A packet size the request explicitly changed wins over the descriptor. Otherwise it is derived
  // from wMaxPacketSize and the speed, with an unknown or zero speed treated as high speed.
  if (!(changeMaxPacket && MaximumPacketSize != 0)) {
    int speed = ownerSpeed();
    if (speed <= 0) speed = kHighSpeed;
    MaximumPacketSize = static_cast<uint16_t>(max_packet_size_of(speed, wMaxPacketSize));
  }
  // Runs after pipeType is updated, because the default depends on it. An explicit nonzero size
  // from the request is left alone.
  if (defaultTransferSize || MaximumTransferSize == 0) applyDefaultTransferSize(true);
}

bool EndpointDescr::applyTo(const UsbdInterfaceInformation& entry, size_t i) const {
  // All the checks precede the first write, so a refused entry is left untouched.
  if (!entry.pipeFits(i)) return false;
  const bool flagged = (entry.PipeFlags(i) & wdk::USBD_PF_CHANGE_MAX_PACKET) != 0;
  if (flagged != changeMaxPacket) return false;
  if (changeMaxPacket && entry.MaximumPacketSize(i) != MaximumPacketSize) return false;
  entry.setMaximumPacketSize(i, MaximumPacketSize);
  entry.setMaximumTransferSize(i, MaximumTransferSize);
  entry.setEndpointAddress(i, EndpointAddress);
  entry.setInterval(i, Interval);
  entry.setPipeType(i, pipeType);
  // This is the value that ConfigurationDescr::findEndpoint later resolves back to the endpoint.
  entry.setPipeHandle(i, handle);
  return true;
}

std::string EndpointDescr::toString() const {
  static constexpr const char* kTypes[] = {"CONTROL", "ISOC", "BULK", "INT"};
  char text[256];
  // The range check on pipeType guards the four-entry table: 2 prints BULK, 4 prints INVALID.
  // snprintf cuts the text off at the buffer's end.
  std::snprintf(text, sizeof text,
                "ENDPOINT(Handle %#llx, EndpointAddress %u(#%d), %s %s%s, MaxTransferSize %u, MaxPacketSize "
                "%u(wMaxPacketSize %u), Interval %u) ",
                static_cast<unsigned long long>(handle), unsigned{EndpointAddress},
                get_endpoint_number(EndpointAddress), pipeType <= 3 ? kTypes[pipeType] : "INVALID",
                is_endpoint_out(EndpointAddress) ? "OUT" : "IN", changeMaxPacket ? ", CHANGE_MAX_PACKET" : "",
                MaximumTransferSize, unsigned{MaximumPacketSize}, unsigned{wMaxPacketSize}, unsigned{Interval});
  return text;
}

// --------------------------------------------------------------- interface

InterfaceDescr::Ptr InterfaceDescr::create(const std::weak_ptr<ConfigurationDescr>& owner,
                                           const UsbdInterfaceInformation& entry) {
  if (!entry.headerFits()) return nullptr;
  const uint32_t pipes = entry.NumberOfPipes();
  // Pipe entries lie one after another, so if the last fits, so do those before it. The pipes > 0
  // test keeps pipes - 1 from wrapping around, and the cap lets the index fit in a byte below.
  if (pipes > kMaxPipesPerInterface || (pipes > 0 && !entry.pipeFits(pipes - 1))) return nullptr;

  auto iface = std::make_shared<InterfaceDescr>();
  iface->configuration_ = owner;
  iface->InterfaceNumber = entry.InterfaceNumber();
  iface->AlternateSetting = entry.AlternateSetting();
  iface->Class = entry.Class();
  iface->SubClass = entry.SubClass();
  iface->Protocol = entry.Protocol();
  iface->handle = nextDescrHandle();
  iface->endpoints.reserve(pipes);
  for (uint32_t i = 0; i < pipes; ++i) {
    iface->endpoints.push_back(EndpointDescr::create(iface, static_cast<uint8_t>(i), entry, i));
  }
  return iface;
}

bool InterfaceDescr::updateFromInterface(Bytes configDescriptor, size_t offset) {
  Bytes d = bounded(configDescriptor);
  if (offset >= d.size()) return false;
  Bytes id = d.subspan(offset);
  if (!is_interface_descriptor(id)) return false;
  // Number, alternate setting and endpoint count must all agree before anything is changed.
  if (id[2] != InterfaceNumber || id[3] != AlternateSetting || id[4] != endpoints.size()) return false;
  Class = id[5];
  SubClass = id[6];
  Protocol = id[7];
  Bytes cursor = first_after_interface(id);
  // Endpoints pair with endpoint descriptors by order, not by address. If the descriptors run out,
  // false is returned with the class fields and the earlier endpoints already updated.
  for (auto& endpoint : endpoints) {
    Bytes e = nextEndpoint(cursor);
    if (e.empty()) return false;
    endpoint->updateFrom(e);
    cursor = next_descriptor(e);
  }
  return true;
}

bool InterfaceDescr::updateFrom(Bytes configDescriptor) {
  Bytes d = bounded(configDescriptor);
  auto offset = find_interface_descriptor(d, InterfaceNumber, AlternateSetting);
  if (!offset) return false;
  const uint8_t count = d[*offset + 4];
  // Equal counts, including zero on both sides, update the existing endpoints in place. A
  // differing count is accepted only when this interface has no endpoints yet.
  if (count == endpoints.size()) return updateFromInterface(d, *offset);
  if (!endpoints.empty()) return false;

  // No pipes came with the request: make them from the descriptor, starting
  // from an all-zero pipe record so MaximumTransferSize takes its default.
  uint8_t zero[64] = {};
  const UsbdInterfaceInformation zeroEntry(zero, sizeof zero, true);
  Bytes cursor = first_after_interface(d.subspan(*offset));
  for (uint8_t i = 0; i < count; ++i) {
    Bytes e = nextEndpoint(cursor);
    if (e.empty()) {
      // Dropping the partial list returns the interface to its state without pipes; the class
      // fields are not yet written at this point.
      endpoints.clear();
      return false;
    }
    // The blank entry has transfer size 0, so defaultTransferSize becomes true and updateFrom
    // replaces the provisional control-pipe default with the one for the real type. The new
    // handles are not added to a configuration's pipe map here; replaceIface rebuilds that map.
    auto endpoint = EndpointDescr::create(weak_from_this(), i, zeroEntry, 0);
    endpoint->updateFrom(e);
    endpoints.push_back(std::move(endpoint));
    cursor = next_descriptor(e);
  }
  Class = d[*offset + 5];
  SubClass = d[*offset + 6];
  Protocol = d[*offset + 7];
  return true;
}

bool InterfaceDescr::applyTo(const UsbdInterfaceInformation& entry) const {
  if (!entry.headerFits()) return false;
  // The record must describe this same interface and setting. Past this point writing begins, so a
  // false from an endpoint leaves the record partly filled.
  if (entry.InterfaceNumber() != InterfaceNumber || entry.AlternateSetting() != AlternateSetting ||
      entry.NumberOfPipes() != endpoints.size()) {
    return false;
  }
  entry.setInterfaceHandle(handle);
  entry.setClass(Class);
  entry.setSubClass(SubClass);
  entry.setProtocol(Protocol);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (!endpoints[i]->applyTo(entry, i)) return false;
  }
  return true;
}

bool InterfaceDescr::asInterface(std::vector<uint8_t>& bytes, bool is64) const {
  bytes.assign(UsbdInterfaceInformation::sizeFor(endpoints.size(), is64), 0);
  const UsbdInterfaceInformation entry(bytes.data(), bytes.size(), is64);
  // These identity fields must be set before applyTo, which compares them with this interface and
  // would refuse a record still all zero.
  entry.setLength(static_cast<uint16_t>(bytes.size()));
  entry.setInterfaceNumber(InterfaceNumber);
  entry.setAlternateSetting(AlternateSetting);
  entry.setNumberOfPipes(static_cast<uint32_t>(endpoints.size()));
  if (!applyTo(entry)) {
    bytes.clear();
    return false;
  }
  return true;
}

std::string InterfaceDescr::toString() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "INTERFACE #%u(Handle %#llx, AlternateSetting %u, Class %#x, SubClass %#x, Protocol %#x, "
                "Endpoints %zu) ",
                unsigned{InterfaceNumber}, static_cast<unsigned long long>(handle), unsigned{AlternateSetting},
                unsigned{Class}, unsigned{SubClass}, unsigned{Protocol}, endpoints.size());
  std::string out = text;
  for (const auto& endpoint : endpoints) out += endpoint->toString();
  return out;
}

// ----------------------------------------------------------- configuration

std::vector<size_t> interfaceRecordOffsets(const UrbView& urb) {
  // Each record's own length leads to the next. With a first offset of 40, a URB length of 152 and
  // two records of 56 bytes, the offsets are 40 and 96. An empty result stands for both no records
  // and a broken walk, so callers compare the count with what they expect.
  std::vector<size_t> offsets;
  const size_t limit = urb.Length();
  size_t offset = UrbView::firstInterfaceOffset(urb.is64());
  while (offset < limit) {
    // At most kMaxInterfaceRecords - 1 records are accepted; one more empties the whole result
    // instead of shortening it.
    if (offsets.size() + 1 >= kMaxInterfaceRecords) return {};
    const uint16_t length = urb.u16(offset);
    // A record that does not move the walk on would be counted until the
    // limit: the same answer, reached at once.
    if (length == 0) return {};
    offsets.push_back(offset);
    offset += length;
  }
  return offsets;
}

ConfigurationDescr::Ptr ConfigurationDescr::create(const UrbView& urb, Bytes descriptor, int speed) {
  Bytes d = bounded(descriptor);
  if (d.empty() || urb.isNull()) return nullptr;
  const std::vector<size_t> offsets = interfaceRecordOffsets(urb);
  // The request must carry exactly one record per interface the descriptor declares.
  if (offsets.size() != bNumInterfaces(d)) return nullptr;

  Ptr configuration(new ConfigurationDescr());
  // Set before the interfaces are built, since isochronous endpoints ask their owner for the speed
  // while being created.
  configuration->speed_ = speed;
  configuration->configurationValue_ = bConfigurationValue(d);
  configuration->handle_ = nextDescrHandle();
  configuration->descriptor_.assign(d.begin(), d.end());
  configuration->interfaces_.reserve(bNumInterfaces(d));
  // The load factor is set first because rehash takes it into account; the buckets are then
  // reserved before any pipe is added.
  configuration->pipes_.max_load_factor(1.0f);
  configuration->pipes_.rehash(kPipeMapBuckets);
  for (size_t offset : offsets) {
    auto iface = InterfaceDescr::create(configuration, urb.interfaceAt(offset));
    // One malformed record discards the whole configuration.
    if (!iface) return nullptr;
    configuration->interfaces_.push_back(std::move(iface));
  }
  configuration->rebuildPipeMap();
  return configuration;
}

// Looks up each interface by its number and current alternate setting, so other settings in the
// descriptor are ignored. Endpoint objects and handles survive the update, so the pipe map needs
// no rebuild. A failure on a later interface leaves the earlier ones updated.
bool ConfigurationDescr::updateFrom(Bytes descriptor) {
  Bytes d = bounded(descriptor);
  if (d.empty()) return false;
  if (bConfigurationValue(d) != configurationValue_ || bNumInterfaces(d) != interfaces_.size()) return false;
  for (const auto& iface : interfaces_) {
    auto offset = find_interface_descriptor(d, iface->InterfaceNumber, iface->AlternateSetting);
    if (!offset || !iface->updateFromInterface(d, *offset)) return false;
  }
  return true;
}

bool ConfigurationDescr::applyTo(const UrbView& urb) const {
  const std::vector<size_t> offsets = interfaceRecordOffsets(urb);
  if (offsets.size() != interfaces_.size()) return false;
  const size_t handleOffset = NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationHandle, urb.is64());
  // The handle field is 8 bytes in a 64-bit URB and 4 in a 32-bit one; it is checked to fit before
  // it is written.
  if (!urb.fits(handleOffset, urb.is64() ? 8 : 4)) return false;
  urb.setConfigurationHandle(handle_);
  for (size_t offset : offsets) {
    const UsbdInterfaceInformation entry = urb.interfaceAt(offset);
    // Records are matched by number and setting, so their order need not follow interfaces_. A
    // false here comes after the configuration handle has been written, and perhaps some records
    // too.
    auto iface = findInterface(entry.InterfaceNumber(), entry.AlternateSetting());
    if (!iface || !iface->applyTo(entry)) return false;
  }
  return true;
}

std::vector<uint8_t> ConfigurationDescr::asConfigDescriptor() const {
  // The total is worked out first because it goes into the header. One interface with two
  // endpoints gives 9 + 9 + 2 x 7 = 32 bytes, stored as 0x20, 0x00.
  size_t total = kConfigDescriptorBytes;
  for (const auto& iface : interfaces_) {
    total += kInterfaceDescriptorBytes + kEndpointDescriptorBytes * iface->endpoints.size();
  }
  // wTotalLength holds 16 bits and the interface count 8; larger values would be cut short by the
  // casts below, so the result is empty instead.
  if (total > 0xFFFF || interfaces_.size() > 0xFF) return {};
  std::vector<uint8_t> d;
  d.reserve(total);
  d.insert(d.end(), {static_cast<uint8_t>(kConfigDescriptorBytes), wdk::USB_CONFIGURATION_DESCRIPTOR_TYPE,
                     static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                     static_cast<uint8_t>(interfaces_.size()), configurationValue_, 0, 0, 0});
  for (const auto& iface : interfaces_) {
    d.insert(d.end(), {static_cast<uint8_t>(kInterfaceDescriptorBytes), wdk::USB_INTERFACE_DESCRIPTOR_TYPE,
                       iface->InterfaceNumber, iface->AlternateSetting,
                       static_cast<uint8_t>(iface->endpoints.size()), iface->Class, iface->SubClass, iface->Protocol,
                       0});
    for (const auto& e : iface->endpoints) {
      d.insert(d.end(), {static_cast<uint8_t>(kEndpointDescriptorBytes), wdk::USB_ENDPOINT_DESCRIPTOR_TYPE,
                         e->EndpointAddress, 0, static_cast<uint8_t>(e->wMaxPacketSize),
                         static_cast<uint8_t>(e->wMaxPacketSize >> 8), e->Interval});
    }
  }
  // The finished bytes go through the descriptor parser, and a negative count turns them into an
  // empty result.
  if (count_config_interfaces(d) < 0) d.clear();
  return d;
}

InterfaceDescr::Ptr ConfigurationDescr::findInterface(uint8_t number, int alternate) const {
  for (const auto& iface : interfaces_) {
    // A negative alternate matches any setting; the first interface that matches is returned.
    if (iface->InterfaceNumber == number && (alternate < 0 || iface->AlternateSetting == alternate)) return iface;
  }
  return nullptr;
}

InterfaceDescr::Ptr ConfigurationDescr::replaceIface(const InterfaceDescr::Ptr& iface) {
  if (!iface) return nullptr;
  for (auto& slot : interfaces_) {
    // Only the interface number is compared, so another alternate setting can take the slot. The
    // old interface goes back to the caller, or null when no slot has that number. The new one's
    // owner link is not set here; InterfaceDescr::create does that.
    if (slot->InterfaceNumber == iface->InterfaceNumber) {
      InterfaceDescr::Ptr old = slot;
      slot = iface;
      // Without this, the old interface's pipe handles would stay in the map and the new ones
      // would not be found.
      rebuildPipeMap();
      return old;
    }
  }
  return nullptr;
}

EndpointDescr::Ptr ConfigurationDescr::findEndpoint(uint64_t pipeHandle) const {
  auto it = pipes_.find(pipeHandle);
  // The map holds weak pointers, so a handle whose endpoint has been destroyed gives null, just
  // like an unknown one.
  return it == pipes_.end() ? nullptr : it->second.lock();
}

void ConfigurationDescr::rebuildPipeMap() {
  // Cleared first because emplace only adds, and would leave the handles of a replaced interface
  // behind.
  pipes_.clear();
  for (const auto& iface : interfaces_) {
    for (const auto& endpoint : iface->endpoints) pipes_.emplace(endpoint->handle, endpoint);
  }
}

std::string ConfigurationDescr::toString() const {
  char text[128];
  std::snprintf(text, sizeof text, "CONFIGURATION #%u(Handle %#llx, Interfaces %zu) ", unsigned{configurationValue_},
                static_cast<unsigned long long>(handle_), interfaces_.size());
  std::string out = text;
  for (const auto& iface : interfaces_) out += iface->toString();
  return out;
}

}  // namespace nuvo
