// Stand-in for the controller interface of the IOUSBHost framework (the
// user-space virtual host controller's side of the operating system's USB
// stack): the 16-byte messages that carry capabilities, commands and
// transfers, the states of the controller, port, device and endpoint state
// machines, the status words of replies and completions, and the events the
// interface reports to the operating system's side (testbed/hoststack plays
// it).
//
// Message (16 bytes, little-endian, the layout the controller reads):
//   0  u32  control: bits 0-5 type, bit 14 no response, bit 15 valid,
//           bits 16-31 by type (below)
//   4  u32  data0
//   8  u64  data1
//
// Capabilities (the controller's start-up data, one controller message
// followed by one message per root port):
//   controller  type 0x00, control bits 16-19 port count, data0 capability bits
//   port        type 0x01, control bits 16-19 port number, data0 capability bits
// Commands (operating system to controller; answered with a reply unless
// the no-response bit is set):
//   controller  0x10-0x14 (power on, power off, start, pause, frame number)
//   port        0x18-0x1e, data0 bits 0-3 the root port number
//   device      0x20 create (data0 bits 0-3 root port), 0x21-0x24 (data0
//               bits 0-7 device address)
//   endpoint    0x28 create (data0 bits 0-7 device address, data1 the
//               address of the 7-byte endpoint descriptor), 0x29-0x2e
//               (data0 bits 0-7 device address, bits 8-15 endpoint address);
//               0x2e set next transfer: data1 the address of the message the
//               endpoint reads next
// Transfer messages (queued by the operating system on an endpoint's ring):
//   0x38 setup   data1 the 8 setup bytes
//   0x39 normal  data0 bits 0-27 length, data1 the buffer address
//   0x3a status
//   0x3b isochronous  control bits 16-23 frame number, bit 24 as soon as
//                possible; data0 bits 0-27 length, data1 the buffer address
//   0x3c link    data1 the address of the next message
// Doorbell (u32): bits 0-7 device address, bits 8-15 endpoint address.
#pragma once

#include <cstdint>
#include <cstring>

namespace usbhost {

struct Message {
  uint32_t control = 0;
  uint32_t data0 = 0;
  uint64_t data1 = 0;
  bool operator==(const Message&) const = default;
};
static_assert(sizeof(Message) == 16);

// Control word.
constexpr uint32_t kControlTypeMask = 0x3F;  // bits 0-5
constexpr uint32_t kControlNoResponse = 1u << 14;
constexpr uint32_t kControlValid = 1u << 15;
constexpr int kControlPortShift = 16;  // capabilities: port count / number, bits 16-19
constexpr uint32_t kControlPortMask = 0x0F;
constexpr int kControlFrameShift = 16;  // isochronous: frame number, bits 16-23
constexpr uint32_t kControlFrameMask = 0xFF;
constexpr uint32_t kControlIsochAsap = 1u << 24;
constexpr uint32_t kLengthMask = 0x0FFFFFFF;  // data0 bits 0-27 of normal and isochronous messages

enum MessageType : uint32_t {
  kControllerCapabilities = 0x00,
  kPortCapabilities = 0x01,

  kControllerPowerOn = 0x10,
  kControllerPowerOff = 0x11,
  kControllerStart = 0x12,
  kControllerPause = 0x13,
  kControllerFrameNumber = 0x14,

  kPortPowerOn = 0x18,
  kPortPowerOff = 0x19,
  kPortResume = 0x1A,
  kPortSuspend = 0x1B,
  kPortReset = 0x1C,
  kPortDisable = 0x1D,
  kPortStatus = 0x1E,

  kDeviceCreate = 0x20,
  kDeviceDestroy = 0x21,
  kDeviceStart = 0x22,
  kDevicePause = 0x23,
  kDeviceUpdate = 0x24,

  kEndpointCreate = 0x28,
  kEndpointDestroy = 0x29,
  kEndpointPause = 0x2B,
  kEndpointUpdate = 0x2C,
  kEndpointReset = 0x2D,
  kEndpointSetNextTransfer = 0x2E,

  kTransferSetup = 0x38,
  kTransferNormal = 0x39,
  kTransferStatus = 0x3A,
  kTransferIsochronous = 0x3B,
  kTransferLink = 0x3C,
};

constexpr uint32_t TypeOf(const Message& message) { return message.control & kControlTypeMask; }
constexpr bool IsControllerCommand(uint32_t type) { return type >= 0x10 && type <= 0x17; }
constexpr bool IsPortCommand(uint32_t type) { return type >= 0x18 && type <= 0x1F; }
constexpr bool IsDeviceCommand(uint32_t type) { return type >= 0x20 && type <= 0x27; }
constexpr bool IsEndpointCommand(uint32_t type) { return type >= 0x28 && type <= 0x2F; }

// The control word of a message another thread may be filling or consuming:
// the operating system writes data0 and data1 first and then the control
// word with the valid bit (release); the interface reads the control word
// first (acquire) and clears the valid bit of what it consumed.
inline uint32_t LoadControl(const Message* message) {
  return __atomic_load_n(&message->control, __ATOMIC_ACQUIRE);
}
inline void StoreControl(Message* message, uint32_t control) {
  __atomic_store_n(&message->control, control, __ATOMIC_RELEASE);
}

template <typename T>
inline T* AddressOf(uint64_t word) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}
inline uint64_t WordOf(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }

// The setup packet of a control transfer (8 bytes, little-endian fields).
struct DeviceRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  static DeviceRequest FromBytes(const uint8_t bytes[8]) {
    DeviceRequest r;
    r.bmRequestType = bytes[0];
    r.bRequest = bytes[1];
    r.wValue = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    r.wIndex = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    r.wLength = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    return r;
  }
  void ToBytes(uint8_t bytes[8]) const {
    bytes[0] = bmRequestType;
    bytes[1] = bRequest;
    bytes[2] = static_cast<uint8_t>(wValue);
    bytes[3] = static_cast<uint8_t>(wValue >> 8);
    bytes[4] = static_cast<uint8_t>(wIndex);
    bytes[5] = static_cast<uint8_t>(wIndex >> 8);
    bytes[6] = static_cast<uint8_t>(wLength);
    bytes[7] = static_cast<uint8_t>(wLength >> 8);
  }
  // data1 of a setup message: the 8 bytes in memory order.
  uint64_t ToWord() const {
    uint8_t bytes[8];
    ToBytes(bytes);
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
    return word;
  }
  static DeviceRequest FromWord(uint64_t word) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    return FromBytes(bytes);
  }
};

// States as the state machines report them.
enum ControllerState : int { kControllerOff = 0, kControllerPaused = 1, kControllerActive = 2 };
enum PortState : int { kPortOff = 0, kPortPowered = 1, kPortSuspended = 2, kPortActive = 3 };
enum DeviceState : int { kDeviceDestroyed = 0, kDevicePaused = 1, kDeviceActive = 2 };
enum EndpointState : int { kEndpointDestroyed = 0, kEndpointHalted = 1, kEndpointPaused = 2, kEndpointActive = 3 };
// Link states of a root port.
enum LinkState : uint32_t { kLinkU0 = 0, kLinkU3 = 3, kLinkDisabled = 4 };
// Speeds of a root port: 0 none.
enum Speed : uint32_t { kSpeedNone = 0, kSpeedFull = 1, kSpeedLow = 2, kSpeedHigh = 3, kSpeedSuper = 4 };

// Statuses of command replies.
constexpr int kCommandSuccess = 1;
constexpr int kCommandNotPermitted = 3;
// Statuses of transfer completions.
constexpr int kTransferSuccess = 1;
constexpr int kTransferOffline = 2;
constexpr int kTransferEndpointStopped = 7;
constexpr int kTransferProtocolError = 8;
constexpr int kTransferTransactionError = 9;
constexpr int kTransferOverrun = 10;
constexpr int kTransferStall = 11;
constexpr int kTransferError = 13;
// A completion with one of these halts the endpoint until it is reset.
constexpr bool HaltsEndpoint(int status) {
  return status == kTransferProtocolError || status == kTransferTransactionError || status == kTransferOverrun ||
         status == kTransferStall;
}

// Error codes of the interface's operations (0 is success).
constexpr int kErrorNone = 0;
constexpr int kErrorBadArgument = static_cast<int>(0xE00002C2);
constexpr int kErrorNotPermitted = static_cast<int>(0xE00002E2);
constexpr int kErrorNotReady = static_cast<int>(0xE00002D8);
constexpr int kErrorOffline = static_cast<int>(0xE00002D7);
constexpr int kErrorNotFound = static_cast<int>(0xE00002F0);

// What the interface reports to the operating system's side, in order, on
// the controller's queue.
struct Event {
  enum Kind {
    kCommandReply,        // `message` the command answered, `status`; device create: `deviceAddress`;
                          // frame number: `frame`, `timestamp`
    kTransferCompletion,  // `transfer` the completed message's place, `message` its copy, `status`,
                          // `length`, `deviceAddress`, `endpointAddress`
    kInterrupt,           // `message` the interrupt message
    kPortChange,          // `port`, `connected`, `powered`, `linkState`, `speed`, `portState`
    kFrameUpdate,         // `frame`, `timestamp`
  };
  Kind kind = kCommandReply;
  Message message;
  const Message* transfer = nullptr;
  int status = 0;
  uint32_t length = 0;
  uint8_t deviceAddress = 0;
  uint8_t endpointAddress = 0;
  uint8_t port = 0;
  bool connected = false;
  bool powered = false;
  uint32_t linkState = 0;
  uint32_t speed = 0;
  int portState = 0;
  uint64_t frame = 0;
  uint64_t timestamp = 0;
};

}  // namespace usbhost
