// Walking USB configuration descriptors and the small USB helpers and name
// tables that both translators use.
//
// A configuration descriptor comes from the peer, so every walk is bounded:
// by wTotalLength and by the bytes actually held. A descriptor of length 0,
// one that runs past wTotalLength, or a wTotalLength beyond the bytes held
// ends the walk with a negative result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nuvo {

using Bytes = std::span<const uint8_t>;

// Results of the configuration-descriptor walker (count_config_interfaces).
constexpr int kDescrNone = -1;            // no descriptor
constexpr int kDescrBadHeader = -2;       // bLength != 9, type != 2 or wTotalLength < 10
constexpr int kDescrTooFewInterfaces = -3;  // fewer interface blocks than bNumInterfaces
constexpr int kDescrBadTotalLength = -4;  // the walk does not end exactly at wTotalLength
constexpr int kDescrZeroLength = -5;      // a descriptor of bLength 0 inside
constexpr int kDescrPastBuffer = -6;      // wTotalLength is more than the bytes held

constexpr size_t kConfigDescriptorBytes = 9;
constexpr size_t kInterfaceDescriptorBytes = 9;
constexpr size_t kEndpointDescriptorBytes = 7;
constexpr size_t kAudioEndpointDescriptorBytes = 9;

// Number of interface blocks (every alternate setting counts), or a negative
// kDescr* result. An interface block is the interface descriptor and, when it
// has endpoints, every descriptor after it up to its bNumEndpoints-th
// endpoint descriptor.
int count_config_interfaces(Bytes descriptor);
// 0 when valid, else the walker's negative result.
int config_descriptor_error(Bytes descriptor);
bool is_valid_config_descriptor(Bytes descriptor);
// Offset of the interface descriptor with that number and alternate setting,
// walking at most as many blocks as the walker counts; none when not found
// or the descriptor is not valid.
std::optional<size_t> find_interface_descriptor(Bytes descriptor, uint8_t number, uint8_t alternate);

// Tests on the descriptor at the start of d (false when d is too short).
bool is_interface_descriptor(Bytes d);  // bLength above 8, type 4
bool is_endpoint_descriptor(Bytes d);   // bLength 9 or 7, type 5
// The bytes from the next descriptor on: d without its first bLength bytes;
// empty when bLength is 0 or runs past d.
Bytes next_descriptor(Bytes d);
// The descriptor after an interface descriptor; empty for anything else.
Bytes first_after_interface(Bytes d);

// Configuration-descriptor fields (the caller made sure d holds 9 bytes).
inline uint16_t wTotalLength(Bytes d) { return static_cast<uint16_t>(d[2] | d[3] << 8); }
inline uint8_t bNumInterfaces(Bytes d) { return d[4]; }
inline uint8_t bConfigurationValue(Bytes d) { return d[5]; }

inline int get_endpoint_number(uint8_t address) { return address & 0x0F; }
inline int get_endpoint_direction(uint8_t address) { return address >> 7; }  // 1 = IN
inline bool is_endpoint_out(uint8_t address) { return (address & 0x80) == 0; }
inline int get_transfer_type(uint8_t bmAttributes) { return bmAttributes & 3; }
// The USB driver layer's request type (0 isochronous, 1 interrupt, 2 control,
// 3 bulk) as a USB transfer type (1, 3, 0, 2); -1 above 3.
int driver_to_usb_transfer_type(int type);
// True when the setup packet is host-to-device, or device-to-host with wLength 0.
bool has_no_in_data(const uint8_t setup[8]);
// Bytes per service interval: for high speed (3) the packet size times the
// transactions per microframe, else wMaxPacketSize as it is.
uint32_t max_packet_size_of(int speed, uint16_t wMaxPacketSize);
// UTF-8 to UTF-16 code units; empty for text that is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
std::u16string utf8_to_utf16(const std::string& text);

// Names for logs.
const char* get_usb_type(int requestTypeBits);  // bmRequestType & 0x60
const char* get_usb_recipient(int recipient);
const char* get_transfer_type_str(int type);

}  // namespace nuvo
