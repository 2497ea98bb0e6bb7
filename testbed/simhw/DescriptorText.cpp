/*
 * Turns the raw bytes of USB descriptors into lines of text. The device descriptor is checked
 * first, and a bad one ends the work before the configuration is looked at. The configuration is
 * then walked from one descriptor to the next by the length byte each starts with. The small
 * helpers read and format without checking bounds, so the walk has to prove that the bytes exist
 * before it calls them.
 */
#include "testbed/simhw/DescriptorText.h"

#include <cstdio>

namespace nexalis::testbed::simhw {
namespace {

// Descriptor types and layouts (offsets in bytes).
constexpr uint8_t kTypeDevice = 1;         // 18 bytes: 2 bcdUSB(2) 4 class 5 subclass 6 protocol
                                           // 7 bMaxPacketSize0 8 idVendor(2) 10 idProduct(2)
                                           // 12 bcdDevice(2) 17 bNumConfigurations
constexpr uint8_t kTypeConfiguration = 2;  // 9 bytes: 2 wTotalLength(2) 4 bNumInterfaces
                                           // 5 bConfigurationValue 7 bmAttributes 8 bMaxPower (2 mA)
constexpr uint8_t kTypeInterface = 4;      // 9 bytes: 2 bInterfaceNumber 3 bAlternateSetting
                                           // 4 bNumEndpoints 5 class 6 subclass 7 protocol
constexpr uint8_t kTypeEndpoint = 5;       // 7 bytes: 2 bEndpointAddress 3 bmAttributes
                                           // 4 wMaxPacketSize(2) 6 bInterval
constexpr uint8_t kTypeHid = 0x21;         // 9 bytes: 2 bcdHID(2) 7 report descriptor length(2)

// Little-endian: the bytes 09 12 give 0x1209. The caller must make sure that at + 1 lies inside
// the span.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Text beyond 255 characters is cut off by snprintf. The arguments pass through C varargs, so each
// must match its conversion: a size_t needs %zu, and a std::string cannot be passed.
std::string Format(const char* format, auto... args) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

const char* ClassName(uint8_t code) {
  switch (code) {
    case 0x00: return "per interface";
    case 0x01: return "audio";
    case 0x03: return "HID";
    case 0x08: return "mass storage";
    case 0x09: return "hub";
    case 0xFF: return "vendor-specific";
    default: return "other";
  }
}

const char* TransferType(uint8_t attributes) {
  static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
  // Only the low two bits hold the transfer type, and the mask also keeps the index within the
  // four names: 0x03 gives interrupt.
  return kTypes[attributes & 3];
}

}  // namespace

std::vector<std::string> DescribeDescriptors(std::span<const uint8_t> device, std::span<const uint8_t> configuration) {
  std::vector<std::string> lines;
  if (device.size() < 18 || device[1] != kTypeDevice) {
    lines.push_back(Format("device descriptor malformed (%zu bytes)", device.size()));
    return lines;
  }
  lines.push_back(Format("device: USB %x.%02x, class %02x (%s), ep0 %u bytes, id %04x:%04x, release %x.%02x, "
                         "%u configuration(s)",
                         U16(device, 2) >> 8, U16(device, 2) & 0xFF, device[4], ClassName(device[4]), device[7],
                         U16(device, 8), U16(device, 10), U16(device, 12) >> 8, U16(device, 12) & 0xFF, device[17]));
  size_t at = 0;
  while (at < configuration.size()) {
    // With a single byte left there is no type byte to read, so length becomes 0 and the check
    // below rejects it.
    const uint8_t length = at + 2 <= configuration.size() ? configuration[at] : 0;
    const uint8_t type = length != 0 ? configuration[at + 1] : 0;
    // A length of 0 would leave the offset where it is and loop forever; a length of 1 would not
    // even cover the type byte.
    if (length < 2 || at + length > configuration.size()) {
      lines.push_back(Format("descriptor at offset %zu malformed", at));
      break;
    }
    const std::span<const uint8_t> d = configuration.subspan(at, length);
    // Each branch asks for the length its fixed offsets need. Unknown types, and known ones that
    // are too short, add no line but are still stepped over.
    if (type == kTypeConfiguration && length >= 9) {
      lines.push_back(Format("configuration %u: %u bytes in all, %u interface(s), %s, up to %u mA", d[5], U16(d, 2),
                             d[4], (d[7] & 0x40) ? "self-powered" : "bus-powered", d[8] * 2u));
    } else if (type == kTypeInterface && length >= 9) {
      lines.push_back(Format("  interface %u alt %u: class %02x (%s) subclass %02x protocol %02x, %u endpoint(s)", d[2],
                             d[3], d[5], ClassName(d[5]), d[6], d[7], d[4]));
    } else if (type == kTypeHid && length >= 9) {
      lines.push_back(Format("    HID %x.%02x, report descriptor of %u bytes", U16(d, 2) >> 8, U16(d, 2) & 0xFF,
                             U16(d, 7)));
    } else if (type == kTypeEndpoint && length >= 7) {
      // The mask keeps bits 0 to 10, the packet size, and drops the bits above: 0x1400 is shown as
      // 1024.
      lines.push_back(Format("    endpoint %02x %-3s %-11s max packet %u, interval %u", d[2],
                             (d[2] & 0x80) ? "IN" : "OUT", TransferType(d[3]), U16(d, 4) & 0x7FF, d[6]));
    }
    at += length;
  }
  return lines;
}

}  // namespace nexalis::testbed::simhw
