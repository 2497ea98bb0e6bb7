// USB descriptors of a simulated device: a description of the device
// (configurations, interfaces, alternate settings, endpoints, strings,
// capabilities) and the encoders that turn it into the byte layouts a device
// answers GET_DESCRIPTOR with. All multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testbed/usbsim/Types.h"

namespace usbsim {

using Bytes = std::vector<uint8_t>;

// bDescriptorType values.
constexpr uint8_t kDescDevice = 0x01;
constexpr uint8_t kDescConfiguration = 0x02;
constexpr uint8_t kDescString = 0x03;
constexpr uint8_t kDescInterface = 0x04;
constexpr uint8_t kDescEndpoint = 0x05;
constexpr uint8_t kDescDeviceQualifier = 0x06;
constexpr uint8_t kDescOtherSpeedConfiguration = 0x07;
constexpr uint8_t kDescInterfaceAssociation = 0x0B;
constexpr uint8_t kDescBos = 0x0F;
constexpr uint8_t kDescDeviceCapability = 0x10;
constexpr uint8_t kDescHid = 0x21;
constexpr uint8_t kDescHidReport = 0x22;
constexpr uint8_t kDescClassInterface = 0x24;  // CS_INTERFACE (audio)
constexpr uint8_t kDescClassEndpoint = 0x25;   // CS_ENDPOINT (audio)
constexpr uint8_t kDescHub = 0x29;
constexpr uint8_t kDescSuperSpeedHub = 0x2A;
constexpr uint8_t kDescSuperSpeedEndpointCompanion = 0x30;

// Standard bRequest values.
constexpr uint8_t kReqGetStatus = 0x00;
constexpr uint8_t kReqClearFeature = 0x01;
constexpr uint8_t kReqSetFeature = 0x03;
constexpr uint8_t kReqSetAddress = 0x05;
constexpr uint8_t kReqGetDescriptor = 0x06;
constexpr uint8_t kReqSetDescriptor = 0x07;
constexpr uint8_t kReqGetConfiguration = 0x08;
constexpr uint8_t kReqSetConfiguration = 0x09;
constexpr uint8_t kReqGetInterface = 0x0A;
constexpr uint8_t kReqSetInterface = 0x0B;
constexpr uint8_t kReqSynchFrame = 0x0C;

// Standard feature selectors.
constexpr uint16_t kFeatureEndpointHalt = 0;   // endpoint
constexpr uint16_t kFeatureFunctionSuspend = 0;  // interface (SuperSpeed)
constexpr uint16_t kFeatureRemoteWakeup = 1;   // device
constexpr uint16_t kFeatureTestMode = 2;       // device
constexpr uint16_t kFeatureU1Enable = 48;      // device (SuperSpeed)
constexpr uint16_t kFeatureU2Enable = 49;
constexpr uint16_t kFeatureLtmEnable = 50;

// Endpoint bmAttributes transfer types.
constexpr uint8_t kEndpointControl = 0;
constexpr uint8_t kEndpointIsochronous = 1;
constexpr uint8_t kEndpointBulk = 2;
constexpr uint8_t kEndpointInterrupt = 3;

constexpr uint16_t kLangIdEnglishUs = 0x0409;

// Encoded sizes.
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigurationDescriptorBytes = 9;
constexpr size_t kInterfaceDescriptorBytes = 9;
constexpr size_t kEndpointDescriptorBytes = 7;
constexpr size_t kAudioEndpointDescriptorBytes = 9;
constexpr size_t kCompanionDescriptorBytes = 6;
constexpr size_t kQualifierDescriptorBytes = 10;
constexpr size_t kBosDescriptorBytes = 5;
constexpr size_t kMaxStringChars = 126;  // UTF-16 units that fit bLength 254

struct EndpointSpec {
  uint8_t address = 0;        // bEndpointAddress: number | 0x80 for IN
  uint8_t attributes = 0;     // bmAttributes: transfer type, sync and usage bits
  uint16_t maxPacketSize = 0; // wMaxPacketSize: bits 0-10 size, bits 11-12 extra transactions (high speed)
  uint8_t interval = 0;       // bInterval as encoded for the speed
  // The 9-byte form of audio class 1 endpoints (bRefresh, bSynchAddress).
  bool audio = false;
  uint8_t refresh = 0;
  uint8_t synchAddress = 0;
  // SuperSpeed endpoint companion (written only at SuperSpeed).
  uint8_t maxBurst = 0;
  uint8_t companionAttributes = 0;
  uint16_t bytesPerInterval = 0;
  // Class-specific descriptors that follow the endpoint (and its companion).
  Bytes classSpecific;

  uint8_t Type() const { return attributes & 3; }
  bool IsIn() const { return (address & 0x80) != 0; }
  // Bytes one packet may carry.
  uint16_t PacketBytes() const { return maxPacketSize & 0x7FF; }
  // Bytes one service interval may carry (packets x transactions x burst).
  uint32_t BytesPerInterval(Speed speed) const;
  // Service interval in micro-frames (125 us units) at the speed.
  uint32_t IntervalMicroFrames(Speed speed) const;
};

struct AlternateSpec {
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  uint8_t iInterface = 0;
  // Class-specific descriptors between the interface and its endpoints.
  Bytes classSpecific;
  std::vector<EndpointSpec> endpoints;
};

struct InterfaceSpec {
  uint8_t number = 0;
  std::vector<AlternateSpec> alternates;  // alternate 0 first
  // A device that has a single setting may answer SET_INTERFACE with a STALL.
  bool stallSetInterfaceWhenSingle = false;
};

struct ConfigurationSpec {
  uint8_t value = 1;
  uint8_t iConfiguration = 0;
  uint8_t attributes = 0x80;  // bit 7 always set; 0x40 self-powered; 0x20 remote wake-up
  uint16_t maxPowerMilliAmps = 100;
  std::vector<InterfaceSpec> interfaces;

  const InterfaceSpec* FindInterface(uint8_t number) const;
};

struct DeviceSpec {
  uint16_t bcdUSB = 0x0200;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t maxPacketSize0 = 64;  // bytes; at SuperSpeed written as the exponent 9
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  std::vector<ConfigurationSpec> configurations;
  // String descriptor n (n >= 1) is strings[n - 1]; index 0 is the language list.
  std::vector<std::string> strings;
  std::vector<uint16_t> languages{kLangIdEnglishUs};

  const ConfigurationSpec* FindConfiguration(uint8_t value) const;
  // Index of the string (1-based), adding it when new; 0 for an empty text.
  uint8_t AddString(const std::string& text);
};

// The whole descriptor set of a device at the speed it runs at: its own
// description and, for a high-speed capable device, the description at the
// other speed (device qualifier and other-speed configurations).
struct DescriptorSet {
  Speed speed = Speed::kFull;
  DeviceSpec device;
  std::optional<DeviceSpec> otherSpeed;
};

// Device descriptor (18 bytes):
//   0 bLength 1 bDescriptorType 2 bcdUSB(2) 4 bDeviceClass 5 bDeviceSubClass
//   6 bDeviceProtocol 7 bMaxPacketSize0 8 idVendor(2) 10 idProduct(2)
//   12 bcdDevice(2) 14 iManufacturer 15 iProduct 16 iSerialNumber
//   17 bNumConfigurations
Bytes EncodeDeviceDescriptor(const DeviceSpec& device, Speed speed);
// Configuration descriptor with everything it holds: configuration (9),
// then per interface setting: interface (9), its class descriptors, and per
// endpoint: endpoint (7, or 9 in the audio form), SuperSpeed companion (6,
// at SuperSpeed only) and the endpoint's class descriptors. descriptorType is
// kDescConfiguration or kDescOtherSpeedConfiguration.
Bytes EncodeConfiguration(const ConfigurationSpec& configuration, Speed speed,
                          uint8_t descriptorType = kDescConfiguration);
// Device qualifier (10 bytes) describing the device at its other speed:
//   0 bLength 1 bDescriptorType 2 bcdUSB(2) 4 class 5 subclass 6 protocol
//   7 bMaxPacketSize0 8 bNumConfigurations 9 bReserved
Bytes EncodeDeviceQualifier(const DeviceSpec& otherSpeed);
// String descriptor: 0 bLength 1 bDescriptorType 2.. UTF-16LE text (at most
// kMaxStringChars units). Index 0: the language ids.
Bytes EncodeStringDescriptor(const std::string& utf8);
Bytes EncodeLanguageIds(const std::vector<uint16_t>& languages);
// BOS of a SuperSpeed device: BOS header (5: bLength, type 0x0F,
// wTotalLength(2), bNumDeviceCaps), USB 2.0 extension capability (7: LPM
// supported) and SuperSpeed USB capability (10: speeds supported full, high
// and 5 Gbps; lowest full-function speed; U1 and U2 exit latencies).
Bytes EncodeSuperSpeedBos();

// What each speed allows, as the concrete devices use it.
uint16_t BcdUsbFor(Speed speed);             // 0x0200, or 0x0300 at SuperSpeed
uint8_t ControlPacketBytes(Speed speed);     // 8 low, else 64 (SuperSpeed writes its 512 as 9)
uint16_t BulkPacketBytes(Speed speed);       // 64 full, 512 high, 1024 super; low speed has no bulk
// bInterval for a periodic endpoint serviced every `microFrames` (125 us
// units): frames at low and full speed, a power-of-two exponent at high
// speed and SuperSpeed.
uint8_t PeriodicInterval(Speed speed, uint8_t type, uint32_t microFrames);
// A bulk endpoint of the speed's packet size; at SuperSpeed it bursts 16
// packets.
EndpointSpec BulkEndpoint(uint8_t address, Speed speed);
// Configuration 1 (bus-powered, 100 mA) with one vendor-class interface 0
// holding a bulk OUT and a bulk IN endpoint of the speed.
ConfigurationSpec VendorBulkPairConfiguration(uint8_t outAddress, uint8_t inAddress, Speed speed);
// The device description a concrete device starts from: bcdUSB and the
// control packet size of the speed, and from its options the ids, the
// release and the strings 1 manufacturer, 2 product, 3 serial number.
template <typename Options>
DeviceSpec IdentifiedDeviceSpec(const Options& options, Speed speed) {
  DeviceSpec device;
  device.bcdUSB = BcdUsbFor(speed);
  device.maxPacketSize0 = ControlPacketBytes(speed);
  device.vendorId = options.vendorId;
  device.productId = options.productId;
  device.bcdDevice = options.bcdDevice;
  device.iManufacturer = device.AddString(options.manufacturer);
  device.iProduct = device.AddString(options.product);
  device.iSerialNumber = device.AddString(options.serial);
  return device;
}
// The descriptor set of a device built for `speed` by `build`; a high-speed
// device also reports its full-speed description (qualifier, other speed).
template <typename Build>
DescriptorSet MakeDescriptorSet(Speed speed, Build build) {
  DescriptorSet set;
  set.speed = speed;
  set.device = build(speed);
  if (speed == Speed::kHigh) set.otherSpeed = build(Speed::kFull);
  return set;
}

// Helpers for class descriptors.
void PutLe16(Bytes& out, uint16_t value);
void PutLe32(Bytes& out, uint32_t value);
uint16_t GetLe16(const uint8_t* p);
uint32_t GetLe32(const uint8_t* p);
uint32_t GetBe32(const uint8_t* p);
uint16_t GetBe16(const uint8_t* p);
void PutBe32(uint8_t* p, uint32_t value);
void PutBe16(uint8_t* p, uint16_t value);

}  // namespace usbsim
