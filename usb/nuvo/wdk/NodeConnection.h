// Structures of the USB hub controls that a request packet carries: the
// node-connection records (packed, as the WDK declares them), the descriptor
// request, the topology address and the bus notification, by their
// published Windows names. None holds a pointer, so 32-bit and 64-bit
// Windows share each layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/nuvo/wdk/UsbStandard.h"

namespace nuvo::wdk {

enum USB_CONNECTION_STATUS : uint32_t {
  NoDeviceConnected = 0,
  DeviceConnected = 1,
  DeviceFailedEnumeration = 2,
  DeviceGeneralFailure = 3,
  DeviceCausedOvercurrent = 4,
  DeviceNotEnoughPower = 5,
  DeviceNotEnoughBandwidth = 6,
  DeviceHubNestedTooDeeply = 7,
  DeviceInLegacyHub = 8,
  DeviceEnumerating = 9,
  DeviceReset = 10,
};

enum USB_NOTIFICATION_TYPE : uint32_t {
  EnumerationFailure = 0,
  InsufficentBandwidth = 1,  // sic, as published
  InsufficentPower = 2,      // sic, as published
  OverCurrent = 3,
  ResetOvercurrent = 4,
  AcquireBusInfo = 5,
  AcquireHubName = 6,
  AcquireControllerName = 7,
  HubOvercurrent = 8,
  HubPowerChange = 9,
  HubNestedTooDeeply = 10,
  ModernDeviceInLegacyHub = 11,
};

#pragma pack(push, 1)

struct USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  uint32_t ScheduleOffset;
};

// Followed by NumberOfOpenPipes USB_PIPE_INFO records (PipeList).
struct USB_NODE_CONNECTION_INFORMATION {
  uint32_t ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  uint8_t CurrentConfigurationValue;
  uint8_t LowSpeed;  // BOOLEAN
  uint8_t DeviceIsHub;  // BOOLEAN
  uint16_t DeviceAddress;
  uint32_t NumberOfOpenPipes;
  uint32_t ConnectionStatus;  // USB_CONNECTION_STATUS
};

// The same with Speed (USB_DEVICE_SPEED as one byte) in place of LowSpeed.
struct USB_NODE_CONNECTION_INFORMATION_EX {
  uint32_t ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  uint8_t CurrentConfigurationValue;
  uint8_t Speed;
  uint8_t DeviceIsHub;  // BOOLEAN
  uint16_t DeviceAddress;
  uint32_t NumberOfOpenPipes;
  uint32_t ConnectionStatus;  // USB_CONNECTION_STATUS
};

// Followed by the descriptor area (Data).
struct USB_DESCRIPTOR_REQUEST {
  uint32_t ConnectionIndex;
  struct {
    uint8_t bmRequest;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
  } SetupPacket;
};

#pragma pack(pop)

struct USB_TOPOLOGY_ADDRESS {
  uint32_t PciBusNumber;
  uint32_t PciDeviceNumber;
  uint32_t PciFunctionNumber;
  uint32_t Reserved;
  uint16_t RootHubPortNumber;
  uint16_t HubPortNumber[5];
  uint16_t Reserved2;
};

struct USB_BUS_NOTIFICATION {
  uint32_t NotificationType;  // USB_NOTIFICATION_TYPE
  uint32_t TotalBandWidth;
  uint32_t ConsumedBandWidth;
  uint32_t ControllerNameLength;
};

static_assert(sizeof(USB_PIPE_INFO) == 11);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == 35);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, CurrentConfigurationValue) == 22);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed) == 23);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, LowSpeed) == 23);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == 24);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress) == 25);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes) == 27);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) == 31);
static_assert(sizeof(USB_DESCRIPTOR_REQUEST) == 12);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket) == 4);
static_assert(sizeof(USB_TOPOLOGY_ADDRESS) == 32);
static_assert(offsetof(USB_TOPOLOGY_ADDRESS, RootHubPortNumber) == 16);
static_assert(offsetof(USB_TOPOLOGY_ADDRESS, HubPortNumber) == 18);
static_assert(sizeof(USB_BUS_NOTIFICATION) == 16);

}  // namespace nuvo::wdk
