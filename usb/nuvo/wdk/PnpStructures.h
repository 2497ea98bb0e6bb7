// Plug-and-Play structures that request packets carry: DEVICE_CAPABILITIES,
// PNP_BUS_INFORMATION, the INTERFACE header with the USB bus (USBDI) and USB
// camera interfaces that IRP_MN_QUERY_INTERFACE returns, and their GUIDs, by
// their published Windows names. Layouts are templates on the pointer type
// where they hold pointers (uint32_t: 32-bit Windows, uint64_t: 64-bit).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvo::wdk {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
};

// {B1A96A13-3DE0-4574-9B01-C08FEAB318D6}
constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};
// {2BCB75C0-B27F-11D1-BA41-00A0C90D2B05}
constexpr GUID GUID_USBCAMD_INTERFACE = {0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
// {9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}
constexpr GUID GUID_BUS_TYPE_USB = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// DEVICE_CAPABILITIES: 64 bytes in both layouts. The WDK declares the flags
// as a run of one-bit fields in one ULONG; here it is one word with named bits.
struct DEVICE_CAPABILITIES {
  uint16_t Size;
  uint16_t Version;
  uint32_t Flags;
  uint32_t Address;
  uint32_t UINumber;
  uint32_t DeviceState[7];  // DEVICE_POWER_STATE per SYSTEM_POWER_STATE
  uint32_t SystemWake;      // SYSTEM_POWER_STATE
  uint32_t DeviceWake;      // DEVICE_POWER_STATE
  uint32_t D1Latency;
  uint32_t D2Latency;
  uint32_t D3Latency;
};

// Bits of DEVICE_CAPABILITIES.Flags.
constexpr uint32_t DEVICE_CAPS_DeviceD1 = 1u << 0;
constexpr uint32_t DEVICE_CAPS_DeviceD2 = 1u << 1;
constexpr uint32_t DEVICE_CAPS_LockSupported = 1u << 2;
constexpr uint32_t DEVICE_CAPS_EjectSupported = 1u << 3;
constexpr uint32_t DEVICE_CAPS_Removable = 1u << 4;
constexpr uint32_t DEVICE_CAPS_DockDevice = 1u << 5;
constexpr uint32_t DEVICE_CAPS_UniqueID = 1u << 6;
constexpr uint32_t DEVICE_CAPS_SilentInstall = 1u << 7;
constexpr uint32_t DEVICE_CAPS_RawDeviceOK = 1u << 8;
constexpr uint32_t DEVICE_CAPS_SurpriseRemovalOK = 1u << 9;
constexpr uint32_t DEVICE_CAPS_WakeFromD0 = 1u << 10;
constexpr uint32_t DEVICE_CAPS_WakeFromD1 = 1u << 11;
constexpr uint32_t DEVICE_CAPS_WakeFromD2 = 1u << 12;
constexpr uint32_t DEVICE_CAPS_WakeFromD3 = 1u << 13;
constexpr uint32_t DEVICE_CAPS_HardwareDisabled = 1u << 14;
constexpr uint32_t DEVICE_CAPS_NonDynamic = 1u << 15;
constexpr uint32_t DEVICE_CAPS_WarmEjectSupported = 1u << 16;
constexpr uint32_t DEVICE_CAPS_NoDisplayInUI = 1u << 17;
constexpr uint32_t DEVICE_CAPS_WakeFromInterrupt = 1u << 19;
constexpr uint32_t DEVICE_CAPS_SecureDevice = 1u << 20;
constexpr uint32_t DEVICE_CAPS_ChildOfVgaEnabledBridge = 1u << 21;
constexpr uint32_t DEVICE_CAPS_DecodeIoOnBoot = 1u << 22;

// Values a requester fills in before IRP_MN_QUERY_CAPABILITIES.
constexpr uint16_t DEVICE_CAPABILITIES_VERSION = 1;
constexpr uint32_t DEVICE_CAPABILITIES_UNKNOWN_ADDRESS = 0xFFFFFFFF;

struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  int32_t LegacyBusType;  // INTERFACE_TYPE
  uint32_t BusNumber;
};

// The header every query-interface result starts with.
template <typename Ptr>
struct INTERFACE_T {
  uint16_t Size;
  uint16_t Version;
  Ptr Context;
  Ptr InterfaceReference;
  Ptr InterfaceDereference;
};

// USB_BUS_INTERFACE_USBDI_V0..V3: the header and function pointers, each
// version appending to the one before.
template <typename Ptr>
struct USB_BUS_INTERFACE_USBDI_V0_T {
  INTERFACE_T<Ptr> Header;
  Ptr GetUSBDIVersion;
  Ptr QueryBusTime;
  Ptr SubmitIsoOutUrb;
  Ptr QueryBusInformation;
};

template <typename Ptr>
struct USB_BUS_INTERFACE_USBDI_V1_T {
  USB_BUS_INTERFACE_USBDI_V0_T<Ptr> V0;
  Ptr IsDeviceHighSpeed;
};

template <typename Ptr>
struct USB_BUS_INTERFACE_USBDI_V2_T {
  USB_BUS_INTERFACE_USBDI_V1_T<Ptr> V1;
  Ptr EnumLogEntry;
};

template <typename Ptr>
struct USB_BUS_INTERFACE_USBDI_V3_T {
  USB_BUS_INTERFACE_USBDI_V2_T<Ptr> V2;
  Ptr QueryBusTimeEx;
  Ptr QueryControllerType;
};

constexpr uint16_t USB_BUSIF_USBDI_VERSION_0 = 0;
constexpr uint16_t USB_BUSIF_USBDI_VERSION_1 = 1;
constexpr uint16_t USB_BUSIF_USBDI_VERSION_2 = 2;
constexpr uint16_t USB_BUSIF_USBDI_VERSION_3 = 3;

// USBCAMD_INTERFACE (version USBCAMD_VERSION_200).
template <typename Ptr>
struct USBCAMD_INTERFACE_T {
  INTERFACE_T<Ptr> Interface;
  Ptr USBCAMD_WaitOnDeviceEvent;
  Ptr USBCAMD_BulkReadWrite;
  Ptr USBCAMD_SetVideoFormat;
  Ptr USBCAMD_SetIsoPipeState;
  Ptr USBCAMD_CancelBulkReadWrite;
};

constexpr uint16_t USBCAMD_VERSION_200 = 0x200;

// What the USBDI interface's GetUSBDIVersion reports.
struct USBD_VERSION_INFORMATION {
  uint32_t USBDI_Version;
  uint32_t Supported_USB_Version;
};

// QueryBusInformation results, by level. Level 1 ends in the controller
// name (UTF-16, ControllerNameLength bytes, no terminator).
struct USB_BUS_INFORMATION_LEVEL_0 {
  uint32_t TotalBandwidth;
  uint32_t ConsumedBandwidth;
};

struct USB_BUS_INFORMATION_LEVEL_1 {
  uint32_t TotalBandwidth;
  uint32_t ConsumedBandwidth;
  uint32_t ControllerNameLength;
  char16_t ControllerNameUnicodeString[1];
};

// HcdiOptionFlags and the result of QueryControllerType name no structure
// here; their fields are written by offset in the call record.

using INTERFACE32 = INTERFACE_T<uint32_t>;
using INTERFACE64 = INTERFACE_T<uint64_t>;
using USB_BUS_INTERFACE_USBDI_V0_32 = USB_BUS_INTERFACE_USBDI_V0_T<uint32_t>;
using USB_BUS_INTERFACE_USBDI_V0_64 = USB_BUS_INTERFACE_USBDI_V0_T<uint64_t>;
using USB_BUS_INTERFACE_USBDI_V1_32 = USB_BUS_INTERFACE_USBDI_V1_T<uint32_t>;
using USB_BUS_INTERFACE_USBDI_V1_64 = USB_BUS_INTERFACE_USBDI_V1_T<uint64_t>;
using USB_BUS_INTERFACE_USBDI_V2_32 = USB_BUS_INTERFACE_USBDI_V2_T<uint32_t>;
using USB_BUS_INTERFACE_USBDI_V2_64 = USB_BUS_INTERFACE_USBDI_V2_T<uint64_t>;
using USB_BUS_INTERFACE_USBDI_V3_32 = USB_BUS_INTERFACE_USBDI_V3_T<uint32_t>;
using USB_BUS_INTERFACE_USBDI_V3_64 = USB_BUS_INTERFACE_USBDI_V3_T<uint64_t>;
using USBCAMD_INTERFACE32 = USBCAMD_INTERFACE_T<uint32_t>;
using USBCAMD_INTERFACE64 = USBCAMD_INTERFACE_T<uint64_t>;

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
static_assert(offsetof(DEVICE_CAPABILITIES, Flags) == 4);
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8);
static_assert(offsetof(DEVICE_CAPABILITIES, UINumber) == 12);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16);
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceWake) == 48);
static_assert(offsetof(DEVICE_CAPABILITIES, D1Latency) == 52);
static_assert(sizeof(PNP_BUS_INFORMATION) == 24);
static_assert(offsetof(PNP_BUS_INFORMATION, LegacyBusType) == 16);
static_assert(sizeof(INTERFACE32) == 16 && sizeof(INTERFACE64) == 32);
static_assert(offsetof(INTERFACE32, Context) == 4 && offsetof(INTERFACE64, Context) == 8);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0_32) == 32 && sizeof(USB_BUS_INTERFACE_USBDI_V0_64) == 64);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1_32) == 36 && sizeof(USB_BUS_INTERFACE_USBDI_V1_64) == 72);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V2_32) == 40 && sizeof(USB_BUS_INTERFACE_USBDI_V2_64) == 80);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V3_32) == 48 && sizeof(USB_BUS_INTERFACE_USBDI_V3_64) == 96);
static_assert(sizeof(USBCAMD_INTERFACE32) == 36 && sizeof(USBCAMD_INTERFACE64) == 72);
static_assert(sizeof(USBD_VERSION_INFORMATION) == 8);
static_assert(sizeof(USB_BUS_INFORMATION_LEVEL_0) == 8);
static_assert(offsetof(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString) == 12);

}  // namespace nuvo::wdk
