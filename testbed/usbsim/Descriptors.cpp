/*
 * Turns the in-memory description of a device into the bytes it answers GET_DESCRIPTOR with, and
 * holds the speed-dependent rules those bytes rely on. A device description is built first, with
 * AddString handing out string indexes and BulkEndpoint or PeriodicInterval choosing values legal
 * for the speed; the Encode functions then append fields in wire order to a fresh byte vector.
 * Lengths that cover a whole block are patched in once the block is complete. The functions keep
 * no shared state, so the speed has to be passed in consistently by the caller.
 */
#include "testbed/usbsim/Descriptors.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint8_t kSuperSpeedBulkBurst = 15;  // 16 packets per burst

}  // namespace

// The names also become part of test names in CaseName, and GoogleTest accepts only letters,
// digits and underscores there, so keep spaces and punctuation out of them.
const char* SpeedName(Speed speed) {
  switch (speed) {
    case Speed::kLow: return "low";
    case Speed::kFull: return "full";
    case Speed::kHigh: return "high";
    case Speed::kSuper: return "super";
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // still warn when a new speed lacks a case.
  return "?";
}

const char* StatusName(Status status) {
  switch (status) {
    case Status::kSuccess: return "success";
    case Status::kStall: return "stall";
    case Status::kAborted: return "aborted";
    case Status::kNoDevice: return "no device";
    case Status::kNotResponding: return "not responding";
    case Status::kTimeout: return "timeout";
    case Status::kOverrun: return "overrun";
    case Status::kUnderrun: return "underrun";
    case Status::kIsoTooOld: return "iso too old";
    case Status::kIsoTooNew: return "iso too new";
    case Status::kNotSent: return "not sent";
    case Status::kNotSent2: return "not sent (2)";
    case Status::kBadArgument: return "bad argument";
    case Status::kError: return "error";
  }
  return "?";
}

// Appends, low byte first: 0x0409 becomes 09 04. The PutBe functions differ in that they overwrite
// bytes that must already exist.
void PutLe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(Bytes& out, uint32_t value) {
  PutLe16(out, static_cast<uint16_t>(value));
  PutLe16(out, static_cast<uint16_t>(value >> 16));
}

// Reads two bytes without a bounds check, so the caller must have made sure that both exist.
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened to uint32_t before the shift; left as a promoted signed int, a top byte of
// 0x80 or more would be shifted into the sign bit.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Writes in place, so p must point at four writable bytes; 0x12345678 is stored as 12 34 56 78.
void PutBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void PutBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

uint16_t BcdUsbFor(Speed speed) { return speed == Speed::kSuper ? 0x0300 : 0x0200; }

// A byte count for maxPacketSize0. The SuperSpeed value never reaches the wire as such, because
// EncodeDeviceDescriptor writes the exponent instead.
uint8_t ControlPacketBytes(Speed speed) {
  switch (speed) {
    case Speed::kLow: return 8;
    case Speed::kFull:
    case Speed::kHigh:
    case Speed::kSuper: return 64;  // SuperSpeed writes its 512 as the exponent 9
  }
  return 64;
}

uint16_t BulkPacketBytes(Speed speed) {
  switch (speed) {
    // BulkEndpoint and VendorBulkPairConfiguration pass this exception on, so neither can be used
    // for a low-speed description.
    case Speed::kLow: throw std::invalid_argument("low-speed devices have no bulk endpoints");
    case Speed::kFull: return 64;
    case Speed::kHigh: return 512;
    case Speed::kSuper: return 1024;
  }
  return 64;
}

EndpointSpec BulkEndpoint(uint8_t address, Speed speed) {
  EndpointSpec endpoint;
  endpoint.address = address;
  endpoint.attributes = kEndpointBulk;
  endpoint.maxPacketSize = BulkPacketBytes(speed);
  // The field counts packets beyond the first, which is why BytesPerInterval adds 1 to it. Below
  // SuperSpeed there is no companion descriptor to carry it, and it stays 0.
  endpoint.maxBurst = speed == Speed::kSuper ? kSuperSpeedBulkBurst : 0;
  return endpoint;
}

ConfigurationSpec VendorBulkPairConfiguration(uint8_t outAddress, uint8_t inAddress, Speed speed) {
  constexpr uint8_t kVendorClass = 0xFF;
  ConfigurationSpec configuration;
  configuration.value = 1;
  configuration.attributes = 0x80;
  configuration.maxPowerMilliAmps = 100;
  InterfaceSpec interface;
  interface.number = 0;
  AlternateSpec alternate;
  alternate.interfaceClass = kVendorClass;
  // The OUT endpoint is pushed first, and EncodeConfiguration keeps that order in the descriptor.
  for (uint8_t address : {outAddress, inAddress}) alternate.endpoints.push_back(BulkEndpoint(address, speed));
  interface.alternates.push_back(alternate);
  configuration.interfaces.push_back(interface);
  return configuration;
}

// The counterpart of IntervalMicroFrames. A period that bInterval cannot express is rounded down,
// so the endpoint is serviced at least as often as asked, up to the largest value the encoding
// holds. A period of 0 counts as 1.
uint8_t PeriodicInterval(Speed speed, uint8_t type, uint32_t microFrames) {
  microFrames = std::max<uint32_t>(microFrames, 1);
  if (speed == Speed::kHigh || speed == Speed::kSuper) {
    // Finds the largest power of two not above the period, then adds 1 because bInterval n means
    // 2^(n-1) micro-frames. For 10 the exponent stops at 3 (8 fits, 16 does not), giving bInterval
    // 4, or 8 micro-frames. The limit of 15 keeps the result within 1 to 16.
    uint8_t exponent = 0;
    while ((2u << exponent) <= microFrames && exponent < 15) ++exponent;
    return static_cast<uint8_t>(exponent + 1);
  }
  // Low and full speed count in 1 ms frames of 8 micro-frames; anything shorter than a frame
  // becomes one frame.
  const uint32_t frames = std::max<uint32_t>(microFrames / 8, 1);
  // Interrupt intervals are a plain frame count here: 80 micro-frames give 10. An isochronous
  // endpoint with the same period gets the exponent form below, 4, meaning 8 frames.
  if (type == kEndpointInterrupt) return static_cast<uint8_t>(std::min<uint32_t>(frames, 255));
  uint8_t exponent = 0;
  while ((2u << exponent) <= frames && exponent < 15) ++exponent;
  return static_cast<uint8_t>(exponent + 1);
}

uint32_t EndpointSpec::BytesPerInterval(Speed speed) const {
  const uint32_t packet = PacketBytes();
  switch (speed) {
    case Speed::kLow:
    case Speed::kFull:
      return packet;
    case Speed::kHigh:
      if (Type() == kEndpointIsochronous || Type() == kEndpointInterrupt) {
        // Bits 11-12 hold the extra transactions per micro-frame. With 0x1400, PacketBytes gives
        // 1024 and the two bits give 2, so the result is 3 x 1024 = 3072.
        return packet * (1 + ((maxPacketSize >> 11) & 3));
      }
      return packet;
    case Speed::kSuper:
      // An explicit value in the spec wins over the computed one; 0 means it was not set.
      if (bytesPerInterval != 0) return bytesPerInterval;
      // The low two companion bits multiply the bursts for isochronous endpoints only. Both they
      // and maxBurst are stored as one less than the count.
      if (Type() == kEndpointIsochronous) return packet * (maxBurst + 1u) * ((companionAttributes & 3) + 1u);
      return packet * (maxBurst + 1u);
  }
  return packet;
}

uint32_t EndpointSpec::IntervalMicroFrames(Speed speed) const {
  const uint8_t type = Type();
  if (type == kEndpointBulk || type == kEndpointControl) return 1;
  // Clamping keeps the exponent within 0 to 15, so the shifts below stay in range even for an
  // interval of 0 or 255. At high speed, interval 4 gives 1 << 3 = 8 micro-frames; for full-speed
  // isochronous it gives 8 << 3 = 64.
  const uint32_t exponent = std::clamp<uint32_t>(interval, 1, 16) - 1;
  if (speed == Speed::kHigh || speed == Speed::kSuper) return 1u << exponent;
  // Low and full speed: interrupt intervals are in frames, isochronous ones
  // a power of two of frames.
  if (type == kEndpointInterrupt) return 8u * std::max<uint32_t>(interval, 1);
  return 8u << exponent;
}

// Returns a pointer into the vector, which adding or removing interfaces can invalidate. The first
// match wins, and null means there is no such number.
const InterfaceSpec* ConfigurationSpec::FindInterface(uint8_t number) const {
  for (const InterfaceSpec& interface : interfaces) {
    if (interface.number == number) return &interface;
  }
  return nullptr;
}

// Looks up by bConfigurationValue, as SET_CONFIGURATION names it, not by the zero-based index
// GET_DESCRIPTOR uses.
const ConfigurationSpec* DeviceSpec::FindConfiguration(uint8_t value) const {
  for (const ConfigurationSpec& configuration : configurations) {
    if (configuration.value == value) return &configuration;
  }
  return nullptr;
}

// Equal texts share one index, so manufacturer and product can both point at the same string. The
// lookup runs before the limit check, so a known text still works when the table is full. Index 0
// means "no string" in a descriptor, hence the early return for an empty text.
uint8_t DeviceSpec::AddString(const std::string& text) {
  if (text.empty()) return 0;
  auto found = std::find(strings.begin(), strings.end(), text);
  if (found != strings.end()) return static_cast<uint8_t>(found - strings.begin() + 1);
  if (strings.size() >= 255) throw std::length_error("too many strings");
  strings.push_back(text);
  return static_cast<uint8_t>(strings.size());
}

Bytes EncodeDeviceDescriptor(const DeviceSpec& device, Speed speed) {
  Bytes out;
  out.push_back(kDeviceDescriptorBytes);
  out.push_back(kDescDevice);
  PutLe16(out, device.bcdUSB);
  out.push_back(device.deviceClass);
  out.push_back(device.deviceSubClass);
  out.push_back(device.deviceProtocol);
  // At SuperSpeed the default pipe's packet size is written as 2^n (n = 9).
  out.push_back(speed == Speed::kSuper ? 9 : device.maxPacketSize0);
  PutLe16(out, device.vendorId);
  PutLe16(out, device.productId);
  PutLe16(out, device.bcdDevice);
  out.push_back(device.iManufacturer);
  out.push_back(device.iProduct);
  out.push_back(device.iSerialNumber);
  out.push_back(static_cast<uint8_t>(device.configurations.size()));
  return out;
}

namespace {

// The companion has to follow its endpoint directly, so the class-specific bytes go after it and
// not between the two.
void EncodeEndpoint(Bytes& out, const EndpointSpec& endpoint, Speed speed) {
  out.push_back(endpoint.audio ? kAudioEndpointDescriptorBytes : kEndpointDescriptorBytes);
  out.push_back(kDescEndpoint);
  out.push_back(endpoint.address);
  out.push_back(endpoint.attributes);
  PutLe16(out, endpoint.maxPacketSize);
  out.push_back(endpoint.interval);
  if (endpoint.audio) {
    out.push_back(endpoint.refresh);
    out.push_back(endpoint.synchAddress);
  }
  if (speed == Speed::kSuper) {
    // 0 bLength 1 type 0x30 2 bMaxBurst 3 bmAttributes 4 wBytesPerInterval(2)
    out.push_back(kCompanionDescriptorBytes);
    out.push_back(kDescSuperSpeedEndpointCompanion);
    out.push_back(endpoint.maxBurst);
    out.push_back(endpoint.companionAttributes);
    const bool periodic = endpoint.Type() == kEndpointIsochronous || endpoint.Type() == kEndpointInterrupt;
    // wBytesPerInterval has a meaning only for periodic endpoints; bulk and control write 0.
    PutLe16(out, periodic ? static_cast<uint16_t>(endpoint.BytesPerInterval(speed)) : 0);
  }
  out.insert(out.end(), endpoint.classSpecific.begin(), endpoint.classSpecific.end());
}

}  // namespace

// Builds the block front to back and patches the total length at the end, since it depends on the
// class-specific bytes, the audio form and the companions. Throws std::length_error when the total
// does not fit the 16-bit field.
Bytes EncodeConfiguration(const ConfigurationSpec& configuration, Speed speed, uint8_t descriptorType) {
  Bytes out;
  out.push_back(kConfigurationDescriptorBytes);
  out.push_back(descriptorType);
  PutLe16(out, 0);  // wTotalLength, filled in below
  // Counts interfaces, not settings: two alternates of one interface add two interface descriptors
  // below but only 1 here.
  out.push_back(static_cast<uint8_t>(configuration.interfaces.size()));
  out.push_back(configuration.value);
  out.push_back(configuration.iConfiguration);
  out.push_back(static_cast<uint8_t>(configuration.attributes | 0x80));
  // bMaxPower: 2 mA units, 8 mA units at SuperSpeed; rounded up.
  const unsigned unit = speed == Speed::kSuper ? 8 : 2;
  // 100 mA gives 50 at the 2 mA unit and 13 at the 8 mA unit (107 / 8), which declares 104 mA. The
  // cap keeps a large value from wrapping in the single byte.
  out.push_back(static_cast<uint8_t>(std::min(255u, (configuration.maxPowerMilliAmps + unit - 1) / unit)));
  for (const InterfaceSpec& interface : configuration.interfaces) {
    for (const AlternateSpec& alternate : interface.alternates) {
      out.push_back(kInterfaceDescriptorBytes);
      out.push_back(kDescInterface);
      out.push_back(interface.number);
      out.push_back(alternate.alternate);
      out.push_back(static_cast<uint8_t>(alternate.endpoints.size()));
      out.push_back(alternate.interfaceClass);
      out.push_back(alternate.interfaceSubClass);
      out.push_back(alternate.interfaceProtocol);
      out.push_back(alternate.iInterface);
      out.insert(out.end(), alternate.classSpecific.begin(), alternate.classSpecific.end());
      for (const EndpointSpec& endpoint : alternate.endpoints) EncodeEndpoint(out, endpoint, speed);
    }
  }
  if (out.size() > 0xFFFF) throw std::length_error("configuration descriptor too long");
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

Bytes EncodeDeviceQualifier(const DeviceSpec& otherSpeed) {
  Bytes out;
  out.push_back(kQualifierDescriptorBytes);
  out.push_back(kDescDeviceQualifier);
  PutLe16(out, otherSpeed.bcdUSB);
  out.push_back(otherSpeed.deviceClass);
  out.push_back(otherSpeed.deviceSubClass);
  out.push_back(otherSpeed.deviceProtocol);
  // Written in bytes with no exponent form, as the other speed is never SuperSpeed:
  // MakeDescriptorSet fills it only with a full-speed description.
  out.push_back(otherSpeed.maxPacketSize0);
  out.push_back(static_cast<uint8_t>(otherSpeed.configurations.size()));
  out.push_back(0);
  return out;
}

// Decodes UTF-8 into code points and re-encodes them as UTF-16 units. A byte that cannot start a
// sequence becomes U+FFFD and is stepped over alone, so the loop always advances.
Bytes EncodeStringDescriptor(const std::string& utf8) {
  std::vector<uint16_t> units;
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = static_cast<uint8_t>(utf8[i]);
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      // A sequence cut short by the end of the text is dropped, which also keeps the loop below
      // from reading past the end; the units decoded so far are kept.
      if (i + length > utf8.size()) break;
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. C3 BC gives 3, then 3 << 6 | 0x3C = 0xFC.
      code = lead & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    }
    i += length;
    if (code >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. U+1F50C leaves 0xF50C, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x10C give 0xDD0C.
      code -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 | code >> 10));
      units.push_back(static_cast<uint16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  // bLength is a single byte, so 126 units (2 + 252 = 254) are the most it can describe.
  if (units.size() > kMaxStringChars) units.resize(kMaxStringChars);
  Bytes out;
  out.push_back(static_cast<uint8_t>(2 + 2 * units.size()));
  out.push_back(kDescString);
  for (uint16_t unit : units) PutLe16(out, unit);
  return out;
}

Bytes EncodeLanguageIds(const std::vector<uint16_t>& languages) {
  Bytes out;
  // The length and the loop below apply the same limit and must stay in step. An empty list yields
  // just the two-byte header.
  out.push_back(static_cast<uint8_t>(2 + 2 * std::min<size_t>(languages.size(), kMaxStringChars)));
  out.push_back(kDescString);
  for (size_t i = 0; i < languages.size() && i < kMaxStringChars; ++i) PutLe16(out, languages[i]);
  return out;
}

Bytes EncodeSuperSpeedBos() {
  Bytes out;
  out.push_back(kBosDescriptorBytes);
  out.push_back(kDescBos);
  PutLe16(out, 0);  // wTotalLength, below
  // The number of capability descriptors that follow; it has to change along with them.
  out.push_back(2);
  // USB 2.0 extension: 0 bLength 1 type 0x10 2 capability 0x02 3 bmAttributes(4): bit 1 LPM.
  out.push_back(7);
  out.push_back(kDescDeviceCapability);
  out.push_back(0x02);
  PutLe32(out, 0x00000002);
  // SuperSpeed USB: 0 bLength 1 type 0x10 2 capability 0x03 3 bmAttributes
  // 4 wSpeedsSupported(2) 6 bFunctionalitySupport 7 bU1DevExitLat 8 wU2DevExitLat(2).
  out.push_back(10);
  out.push_back(kDescDeviceCapability);
  out.push_back(0x03);
  out.push_back(0x00);
  // One bit per speed, starting with low speed at bit 0, so bits 1 to 3 are set and low speed is
  // left out.
  PutLe16(out, 0x000E);  // full, high and 5 Gb/s
  out.push_back(0x01);   // every function works from full speed on
  out.push_back(0x0A);   // U1 exit: 10 us
  PutLe16(out, 0x07FF);  // U2 exit: 2047 us
  // The total covers the header and both capabilities: 5 + 7 + 10 = 22.
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

}  // namespace usbsim
