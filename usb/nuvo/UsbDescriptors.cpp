/*
 * Checks a USB configuration descriptor held as raw bytes and finds interfaces in it, next to
 * small helpers for endpoints, setup packets, strings and log names. The walk is written once, in
 * walkInterfaces, and counting, validation and lookup reach it with different visitors. It moves
 * from descriptor to descriptor by the length byte and reports a problem as a negative result. The
 * lookup runs it twice, first over the whole descriptor and then up to the match. Nothing here
 * keeps state between calls.
 */
#include "usb/nuvo/UsbDescriptors.h"

#include "usb/nuvo/wdk/UsbStandard.h"

namespace nuvo {

namespace {

// Walks the descriptor's interface blocks, calling visit(offset of the
// interface descriptor) for each while it returns true. Returns the number of
// blocks walked, or a negative kDescr* result.
template <typename Visit>
int walkInterfaces(Bytes d, Visit visit) {
  if (d.size() < kConfigDescriptorBytes) return kDescrNone;
  // The size test above makes bytes 0 to 8 readable, which this line and the later bNumInterfaces
  // call rely on.
  if (d[0] != kConfigDescriptorBytes || d[1] != wdk::USB_CONFIGURATION_DESCRIPTOR_TYPE || wTotalLength(d) < 10) {
    return kDescrBadHeader;
  }
  const size_t total = wTotalLength(d);
  // Must come before the loop: from here on, an offset below total is also inside d.
  if (total > d.size()) return kDescrPastBuffer;

  size_t offset = kConfigDescriptorBytes;
  int count = 0;
  bool overran = false;
  while (offset < total && !overran) {
    const uint8_t length = d[offset];
    if (length == 0) return kDescrZeroLength;
    // Leaves the loop rather than returning, so that a missing interface block is reported ahead
    // of the bad total length.
    if (offset + length > total) {
      overran = true;
      break;
    }
    Bytes here = d.subspan(offset, total - offset);
    if (!is_interface_descriptor(here)) {
      offset += length;
      continue;
    }
    // The interface block: up to and including its last endpoint.
    const size_t start = offset;
    const uint8_t endpoints = here[4];
    offset += length;
    // Counts endpoint descriptors, not descriptors: class-specific ones in between are stepped
    // over as part of the block. An interface descriptor met here is swallowed too, so a
    // bNumEndpoints that is too high eats the blocks that follow.
    for (uint8_t found = 0; found < endpoints;) {
      if (offset >= total) {
        overran = true;
        break;
      }
      const uint8_t next = d[offset];
      if (next == 0) return kDescrZeroLength;
      if (offset + next > total) {
        overran = true;
        break;
      }
      if (is_endpoint_descriptor(d.subspan(offset, total - offset))) ++found;
      offset += next;
    }
    if (overran) break;
    ++count;
    // An early stop skips the final checks on count and total length, so a positive result then
    // says nothing about the rest of the descriptor.
    if (!visit(start)) return count;
  }
  if (count < bNumInterfaces(d)) return kDescrTooFewInterfaces;
  if (overran || offset != total) return kDescrBadTotalLength;
  return count;
}

}  // namespace

int count_config_interfaces(Bytes descriptor) {
  return walkInterfaces(descriptor, [](size_t) { return true; });
}

int config_descriptor_error(Bytes descriptor) {
  int result = count_config_interfaces(descriptor);
  return result < 0 ? result : 0;
}

bool is_valid_config_descriptor(Bytes descriptor) { return count_config_interfaces(descriptor) >= 0; }

std::optional<size_t> find_interface_descriptor(Bytes descriptor, uint8_t number, uint8_t alternate) {
  // Validates the whole descriptor first, because the second walk stops at the match and would not
  // notice damage behind it.
  if (count_config_interfaces(descriptor) < 0) return std::nullopt;
  std::optional<size_t> found;
  walkInterfaces(descriptor, [&](size_t offset) {
    if (descriptor[offset + 2] == number && descriptor[offset + 3] == alternate) {
      found = offset;
      return false;
    }
    return true;
  });
  return found;
}

bool is_interface_descriptor(Bytes d) {
  return d.size() >= 2 && d[0] > 8 && d[0] <= d.size() && d[1] == wdk::USB_INTERFACE_DESCRIPTOR_TYPE;
}

bool is_endpoint_descriptor(Bytes d) {
  return d.size() >= 2 && (d[0] == kEndpointDescriptorBytes || d[0] == kAudioEndpointDescriptorBytes) &&
         d[0] <= d.size() && d[1] == wdk::USB_ENDPOINT_DESCRIPTOR_TYPE;
}

Bytes next_descriptor(Bytes d) {
  if (d.empty() || d[0] == 0 || d[0] > d.size()) return {};
  return d.subspan(d[0]);
}

Bytes first_after_interface(Bytes d) {
  if (!is_interface_descriptor(d)) return {};
  return next_descriptor(d);
}

int driver_to_usb_transfer_type(int type) {
  static constexpr int kUsbTypes[] = {1, 3, 0, 2};
  if (type < 0 || type > 3) return -1;
  return kUsbTypes[type];
}

bool has_no_in_data(const uint8_t setup[8]) {
  const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  return (setup[0] & 0x80) == 0 || wLength == 0;
}

uint32_t max_packet_size_of(int speed, uint16_t wMaxPacketSize) {
  constexpr int kHighSpeed = 3;
  if (speed != kHighSpeed) return wMaxPacketSize;
  // Bits 0 to 10 are the packet size, bits 11 and 12 the additional transactions. 0x1400 gives
  // 1024 and 2, hence 1024 * 3 = 3072.
  return (wMaxPacketSize & 0x7FFu) * (((wMaxPacketSize >> 11) & 3u) + 1);
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t extra;
    uint32_t minimum;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
      minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      return {};
    }
    // i is below text.size(), so the subtraction cannot wrap, and the loop below stays inside the
    // text.
    if (extra > text.size() - 1 - i) return {};  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return {};
      cp = cp << 6 | (c & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs
    // in one byte.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    if (cp >= 0x10000) {
      // Splits the 20 bits left into a surrogate pair: U+1F4F7 becomes 0xF4F7, whose upper part
      // 0x3D gives D83D and lower part 0xF7 gives DCF7.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += extra + 1;
  }
  return out;
}

const char* get_usb_type(int requestTypeBits) {
  switch (requestTypeBits) {
    case 0x00:
      return "STANDARD";
    case 0x20:
      return "CLASS";
    case 0x40:
      return "VENDOR";
    case 0x60:
      return "RESERVED";
    default:
      return "bad get_usb_type() argument";
  }
}

const char* get_usb_recipient(int recipient) {
  static constexpr const char* kNames[] = {"DEVICE", "INTERFACE", "ENDPOINT", "OTHER", "PORT", "RPIPE"};
  if (recipient < 0 || recipient > 5) return "bad get_usb_recipient() argument";
  return kNames[recipient];
}

const char* get_transfer_type_str(int type) {
  static constexpr const char* kNames[] = {"CTRL", "ISOC", "BULK", "INT"};
  if (type < 0 || type > 3) return "bad get_transfer_type_str() argument";
  return kNames[type];
}

}  // namespace nuvo
