// Standard USB descriptors, requests and speeds with the Windows names the
// WDK gives them. Descriptors are packed byte layouts, little-endian, the
// same for 32-bit and 64-bit Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvo::wdk {

// bDescriptorType values.
constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr uint8_t USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr uint8_t USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;
constexpr uint8_t USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE = 0x07;
constexpr uint8_t USB_INTERFACE_POWER_DESCRIPTOR_TYPE = 0x08;
constexpr uint8_t USB_OTG_DESCRIPTOR_TYPE = 0x09;
constexpr uint8_t USB_DEBUG_DESCRIPTOR_TYPE = 0x0A;
constexpr uint8_t USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE = 0x0B;
constexpr uint8_t USB_BOS_DESCRIPTOR_TYPE = 0x0F;
constexpr uint8_t USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE = 0x10;
constexpr uint8_t USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE = 0x30;
constexpr uint8_t USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR_TYPE = 0x31;

// Standard bRequest values.
constexpr uint8_t USB_REQUEST_GET_STATUS = 0x00;
constexpr uint8_t USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr uint8_t USB_REQUEST_SET_FEATURE = 0x03;
constexpr uint8_t USB_REQUEST_SET_ADDRESS = 0x05;
constexpr uint8_t USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr uint8_t USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr uint8_t USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr uint8_t USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr uint8_t USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr uint8_t USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr uint8_t USB_REQUEST_SYNC_FRAME = 0x0C;

// bmRequestType bits.
constexpr uint8_t BMREQUEST_HOST_TO_DEVICE = 0;
// These are values of separate bit fields, not masks, so each must be shifted into place before it
// goes into bmRequestType. A device-to-host vendor request to an interface is 1 << 7 | 2 << 5 | 1
// = 0xC1.
constexpr uint8_t BMREQUEST_DEVICE_TO_HOST = 1;  // bit 7
constexpr uint8_t BMREQUEST_STANDARD = 0;        // bits 5-6
constexpr uint8_t BMREQUEST_CLASS = 1;
constexpr uint8_t BMREQUEST_VENDOR = 2;
constexpr uint8_t BMREQUEST_TO_DEVICE = 0;  // bits 0-4
constexpr uint8_t BMREQUEST_TO_INTERFACE = 1;
constexpr uint8_t BMREQUEST_TO_ENDPOINT = 2;
constexpr uint8_t BMREQUEST_TO_OTHER = 3;

// Endpoint bmAttributes transfer types and address bits.
constexpr uint8_t USB_ENDPOINT_TYPE_MASK = 0x03;
// The transfer type is a two-bit number, not a set of flags: mask bmAttributes with
// USB_ENDPOINT_TYPE_MASK and compare for equality. Testing a bit would confuse interrupt (3) with
// both isochronous (1) and bulk (2).
constexpr uint8_t USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr uint8_t USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr uint8_t USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
// A set bit means IN, towards the host. Address 0x81 therefore splits into direction 0x80 and
// endpoint number 1.
constexpr uint8_t USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr uint8_t USB_ENDPOINT_ADDRESS_MASK = 0x0F;

// bcdUSB values.
constexpr uint16_t BCD_USB_1_0 = 0x0100;
// Binary-coded decimal with the major version in the high byte, so versions compare correctly as
// plain integers.
constexpr uint16_t BCD_USB_2_0 = 0x0200;
constexpr uint16_t BCD_USB_3_0 = 0x0300;

// USB_DEVICE_SPEED (what Windows reports as a device's speed).
enum USB_DEVICE_SPEED : uint32_t {
  UsbLowSpeed = 0,
  UsbFullSpeed = 1,
  UsbHighSpeed = 2,
  UsbSuperSpeed = 3,
};

#pragma pack(push, 1)

// The 8 bytes of a control request's setup stage.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
  uint8_t bmRequestType;
  uint8_t bRequest;
  // The meaning depends on bRequest. For USB_REQUEST_GET_DESCRIPTOR the high byte is the
  // descriptor type and the low byte its index, so 0x0200 asks for configuration descriptor 0.
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

// The two bytes that begin every descriptor below. A walker reads them first, picks the full
// layout by type and steps on by bLength; it must reject a bLength under 2, since zero would keep
// it on the same descriptor forever.
struct USB_COMMON_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
};

struct USB_DEVICE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  // A byte count up to USB 2.0, but an exponent for SuperSpeed devices, where 9 means 2^9 = 512
  // bytes.
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  // This and the next two fields are string descriptor indexes, not text; 0 means the device has
  // no such string.
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct USB_CONFIGURATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Covers this descriptor and all the interface, endpoint and other descriptors that follow it,
  // so a reader can fetch these 9 bytes first and then ask for the whole set.
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  // Counted in 2 mA units up to high speed and in 8 mA units at SuperSpeed; 50 is 100 mA in the
  // first case.
  uint8_t MaxPower;
};

// Groups consecutive interfaces into one function: bFirstInterface 2 with bInterfaceCount 2 covers
// interfaces 2 and 3.
struct USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bFirstInterface;
  uint8_t bInterfaceCount;
  uint8_t bFunctionClass;
  uint8_t bFunctionSubClass;
  uint8_t bFunctionProtocol;
  uint8_t iFunction;
};

struct USB_INTERFACE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  // Leaves out endpoint 0, so an interface that uses just the default pipe has 0 here.
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};

// 7 bytes; audio-class endpoints add bRefresh and bSynchAddress (9 bytes).
struct USB_ENDPOINT_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  // At high speed, bits 11-12 add extra transactions per microframe to the size in bits 0-10:
  // 0x1400 is 1024 bytes with 2 extra, 3072 in all.
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

struct USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Stored as packets per burst minus one, so 0 means one packet.
  uint8_t bMaxBurst;
  uint8_t bmAttributes;
  uint16_t wBytesPerInterval;
};

#pragma pack(pop)

static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice) == 12);
// Nine bytes holds only because of the packing: the 16-bit wTotalLength would otherwise round the
// size up to 10 and shift whatever is read after it.
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
static_assert(sizeof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR) == 6);

}  // namespace nuvo::wdk
