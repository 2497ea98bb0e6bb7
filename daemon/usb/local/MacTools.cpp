/*
 * Turns registry entries of USB devices into driver interfaces and into plain values such as a
 * location, name or path, and finds an entry again from its location. The two typed interface
 * makers share one routine that goes through a plug-in and differ only in the ids they pass and
 * the type they cast to. Lookups that fail are mostly logged here and answered with null, false,
 * zero or an empty string, so callers test the returned value instead of a platform code. The
 * location serves both as a lookup key and as the label of a device in the log.
 */
#include "daemon/usb/local/MacTools.h"

#include <cstdio>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "platform/usbdev/UsbDevices.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

// Works in two steps: a plug-in of `pluginType` is made for the service, then asked for
// `interfaceType`. Null comes back if either step fails, after an error is logged.
std::shared_ptr<usbdev::PlugInInterface> MacTools::CreateDriverInterface(const usbdev::Uuid& pluginType,
                                                                         const usbdev::Uuid& interfaceType,
                                                                         const usbdev::Entry& service) {
  NX_LOGGER(0);
  if (pluginType.IsNull() || interfaceType.IsNull() || !service) {
    logger.Error("Bad arguments");
    return nullptr;
  }
  usbdev::PlugIn::Ptr plugIn;
  int32_t score = 0;
  const usbdev::IOReturn created =
      usbdev::PlugIn::CreateForService(service, pluginType, usbdev::PlugInInterfaceId(), plugIn, score);
  // Success without an object counts as failure too; the log then shows 0x0.
  if (created != usbdev::kIOReturnSuccess || !plugIn) {
    logger.Error("IOCreatePlugInInterfaceForService failed: 0x%x", static_cast<unsigned>(created));
    return nullptr;
  }
  std::shared_ptr<usbdev::PlugInInterface> result;
  const usbdev::IOReturn queried = plugIn->QueryInterface(interfaceType, result);
  plugIn.reset();  // the interface outlives the plug-in it came from
  if (queried != usbdev::kIOReturnSuccess || !result) {
    logger.Error("QueryInterface() failed: 0x%x", static_cast<unsigned>(queried));
    return nullptr;
  }
  return result;
}

// The cast also gives null when the object is of another type, and that case adds no log line
// here.
std::shared_ptr<usbdev::UsbDeviceInterface> MacTools::CreateDeviceInterface(const usbdev::Entry& service) {
  return std::dynamic_pointer_cast<usbdev::UsbDeviceInterface>(
      CreateDriverInterface(usbdev::DeviceUserClientTypeId(), usbdev::DeviceInterfaceId(), service));
}

std::shared_ptr<usbdev::UsbInterfaceInterface> MacTools::CreateInterfaceInterface(const usbdev::Entry& service) {
  return std::dynamic_pointer_cast<usbdev::UsbInterfaceInterface>(
      CreateDriverInterface(usbdev::InterfaceUserClientTypeId(), usbdev::InterfaceInterfaceId(), service));
}

// `text` is emptied first, so a false return never leaves an old value in it. A property that
// exists but is empty still returns true.
bool MacTools::GetStringProperty(const usbdev::Entry& entry, const char* key, std::string& text) {
  text.clear();
  if (!entry) return false;
  const std::optional<std::string> value = entry->GetText(key);
  if (!value) return false;
  text = *value;
  return true;
}

// 0 stands for a location that could not be read, so callers cannot tell it from a stored 0.
uint32_t MacTools::DeviceLocationFromIOObject(const usbdev::Entry& entry) {
  NX_LOGGER(0);
  uint32_t location = 0;
  if (!GetNumberProperty(entry, usbdev::key::kLocationId, location)) {
    logger.Error("Unable to get locationID of from io_object %d", entry ? static_cast<int>(entry->Id()) : 0);
    return 0;
  }
  return location;
}

// Compares for an exact match; a class that cannot be read counts as no match.
bool MacTools::DeviceIsKindOfClass(const usbdev::Entry& entry, uint8_t deviceClass) {
  NX_LOGGER(0);
  uint8_t value = 0;
  if (!GetNumberProperty(entry, usbdev::key::kDeviceClass, value)) {
    uint32_t location = 0;
    GetNumberProperty(entry, usbdev::key::kLocationId, location);
    logger.Error("Unable to class of device at 0x%x", static_cast<unsigned>(location));
    return false;
  }
  return value == deviceClass;
}

// When the name cannot be read, the location in hex stands in for it: 0x14200000 gives "14200000".
// A null entry takes the same path, as a bad argument.
std::string MacTools::DeviceNameFromIOObject(const usbdev::Entry& entry) {
  NX_LOGGER(0);
  std::string name;
  const usbdev::IOReturn result = entry ? entry->GetName(name) : usbdev::kIOReturnBadArgument;
  if (result == usbdev::kIOReturnSuccess) return name;
  uint32_t location = 0;
  GetNumberProperty(entry, usbdev::key::kLocationId, location);
  logger.Error("Unable to get name of device at 0x%x: 0x%x", static_cast<unsigned>(location),
               static_cast<unsigned>(result));
  return HexString(location);
}

// Unlike the name, a path has no substitute: failure gives an empty string.
std::string MacTools::DevicePathFromIOObject(const usbdev::Entry& entry) {
  NX_LOGGER(0);
  std::string path;
  const usbdev::IOReturn result =
      entry ? entry->GetPath(usbdev::kServicePlane, path) : usbdev::kIOReturnBadArgument;
  if (result == usbdev::kIOReturnSuccess) return path;
  uint32_t location = 0;
  GetNumberProperty(entry, usbdev::key::kLocationId, location);
  logger.Error("Unable to get path of device at 0x%x: 0x%x", static_cast<unsigned>(location),
               static_cast<unsigned>(result));
  return std::string();
}

// Adds to `names` without clearing it, and leaves it untouched when the children cannot be listed.
// Children of equal name merge into one element, so the set's size is not a child count.
bool MacTools::GetIORegistryEntryChildNames(const usbdev::Entry& entry, std::set<std::string>& names) {
  NX_LOGGER(0);
  uint32_t location = 0;
  GetNumberProperty(entry, usbdev::key::kLocationId, location);
  std::vector<usbdev::Entry> children;
  const usbdev::IOReturn result =
      entry ? entry->GetChildren(usbdev::kServicePlane, children) : usbdev::kIOReturnBadArgument;
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("Failed to iterate children of device @%08x: 0x%x", static_cast<unsigned>(location),
                 static_cast<unsigned>(result));
    return false;
  }
  for (const usbdev::Entry& child : children) {
    std::string name;
    const usbdev::IOReturn named = child->GetName(name);
    if (named != usbdev::kIOReturnSuccess) {
      logger.Error("Failed to get name of child of device @%08x: 0x%x", static_cast<unsigned>(location),
                   static_cast<unsigned>(named));
      // A child without a readable name is entered as an empty string, and the call still returns
      // true.
      name.clear();
    }
    names.insert(name);
  }
  return true;
}

// Null means either a failed query or no match, and neither is logged. If several services match,
// the first one listed is taken.
usbdev::Entry MacTools::FindDeviceByLocation(uint32_t location, bool host) {
  usbdev::Matching matching;
  matching.className = host ? usbdev::cls::kHostDevice : usbdev::cls::kDevice;
  // Widening from unsigned keeps locations with the top bit set positive: 0x80000000 becomes
  // 2147483648.
  matching.properties[usbdev::key::kLocationId] = static_cast<int64_t>(location);
  std::vector<usbdev::Entry> services;
  if (usbdev::Registry::Get().GetMatchingServices(matching, services) != usbdev::kIOReturnSuccess ||
      services.empty()) {
    return nullptr;
  }
  return services.front();
}

// Reads up to the first character that is not a hex digit, so "1a2g" gives 0x1a2; text with no
// leading digit gives 0, the same as a real zero. Nine digits keep the last eight: "123456789"
// gives 0x23456789.
uint32_t MacTools::ParseHexNumber(const std::string& text) {
  uint32_t value = 0;
  // An optional "0x" prefix, as the C library's hexadecimal reading takes.
  const size_t start = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  for (char c : text.substr(start)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    value = value << 4 | static_cast<uint32_t>(digit);  // as a 32-bit reader does, the high digits fall off
  }
  return value;
}

// Writes lowercase digits without prefix or padding, a form `ParseHexNumber` reads back to the
// same number. At most eight digits and the terminator are needed, so the buffer cannot cut them
// short.
std::string MacTools::HexString(uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(number));
  return text;
}

}  // namespace nexalis::USB
