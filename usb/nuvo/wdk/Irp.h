// IRP function codes, the PnP query types and the IO_STACK_LOCATION parameter
// layouts that a request packet carries, by their published Windows names.
// A request packet holds the first 32 bytes of the Parameters union in its
// 64-bit layout; the 32-bit layouts are given for completeness.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvo::wdk {

// IRP major function codes.
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint8_t IRP_MJ_QUERY_EA = 0x07;
constexpr uint8_t IRP_MJ_SET_EA = 0x08;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
constexpr uint8_t IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
constexpr uint8_t IRP_MJ_DIRECTORY_CONTROL = 0x0C;
constexpr uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_LOCK_CONTROL = 0x11;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_CREATE_MAILSLOT = 0x13;
constexpr uint8_t IRP_MJ_QUERY_SECURITY = 0x14;
constexpr uint8_t IRP_MJ_SET_SECURITY = 0x15;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_DEVICE_CHANGE = 0x18;
constexpr uint8_t IRP_MJ_QUERY_QUOTA = 0x19;
constexpr uint8_t IRP_MJ_SET_QUOTA = 0x1A;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// This protocol's own major code (not a Windows one): a call of a function
// interface (USBDI or USB camera); the data is a 48-byte call record whose
// first u32 is the function index.
constexpr uint8_t IRP_MJ_PNP_CALLBACK = 0xFF;

// IRP_MJ_PNP minor function codes (0x0E has no name).
constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr uint8_t IRP_MN_QUERY_INTERFACE = 0x08;
constexpr uint8_t IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr uint8_t IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr uint8_t IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr uint8_t IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr uint8_t IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr uint8_t IRP_MN_READ_CONFIG = 0x0F;
constexpr uint8_t IRP_MN_WRITE_CONFIG = 0x10;
constexpr uint8_t IRP_MN_EJECT = 0x11;
constexpr uint8_t IRP_MN_SET_LOCK = 0x12;
constexpr uint8_t IRP_MN_QUERY_ID = 0x13;
constexpr uint8_t IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr uint8_t IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr uint8_t IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;
constexpr uint8_t IRP_MN_DEVICE_ENUMERATED = 0x19;

// IRP_MJ_POWER minor function codes.
constexpr uint8_t IRP_MN_WAIT_WAKE = 0x00;
constexpr uint8_t IRP_MN_POWER_SEQUENCE = 0x01;
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

// BUS_QUERY_ID_TYPE (IRP_MN_QUERY_ID).
enum BUS_QUERY_ID_TYPE : uint32_t {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5,
};

// PNP_DEVICE_STATE bits (IRP_MN_QUERY_PNP_DEVICE_STATE, in Information).
constexpr uint64_t PNP_DEVICE_DISABLED = 0x00000001;
constexpr uint64_t PNP_DEVICE_DONT_DISPLAY_IN_UI = 0x00000002;
constexpr uint64_t PNP_DEVICE_FAILED = 0x00000004;
constexpr uint64_t PNP_DEVICE_REMOVED = 0x00000008;
constexpr uint64_t PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED = 0x00000010;
constexpr uint64_t PNP_DEVICE_NOT_DISABLEABLE = 0x00000020;

// DEVICE_TEXT_TYPE (IRP_MN_QUERY_DEVICE_TEXT).
enum DEVICE_TEXT_TYPE : uint32_t {
  DeviceTextDescription = 0,
  DeviceTextLocationInformation = 1,
};

// DEVICE_RELATION_TYPE (IRP_MN_QUERY_DEVICE_RELATIONS).
enum DEVICE_RELATION_TYPE : uint32_t {
  BusRelations = 0,
  EjectionRelations = 1,
  PowerRelations = 2,
  RemovalRelations = 3,
  TargetDeviceRelation = 4,
  SingleBusRelations = 5,
  TransportRelations = 6,
};

// DEVICE_POWER_STATE and SYSTEM_POWER_STATE.
enum DEVICE_POWER_STATE : uint32_t {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

enum SYSTEM_POWER_STATE : uint32_t {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};

// INTERFACE_TYPE values used here (PNP_BUS_INFORMATION.LegacyBusType).
enum INTERFACE_TYPE : int32_t {
  InterfaceTypeUndefined = -1,
  PNPBus = 15,
};

// Members of the IO_STACK_LOCATION Parameters union that this protocol reads.
// Ptr is the pointer type of the layout: uint32_t for 32-bit Windows,
// uint64_t for 64-bit Windows. POINTER_ALIGNMENT members are aligned to the
// pointer size, as the WDK declares them.
template <typename Ptr>
struct IO_STACK_DEVICE_IO_CONTROL_T {
  alignas(Ptr) uint32_t OutputBufferLength;
  alignas(Ptr) uint32_t InputBufferLength;
  alignas(Ptr) uint32_t IoControlCode;
  Ptr Type3InputBuffer;
};

template <typename Ptr>
struct IO_STACK_QUERY_INTERFACE_T {
  Ptr InterfaceType;  // const GUID*
  uint16_t Size;
  uint16_t Version;
  Ptr Interface;  // PINTERFACE
  Ptr InterfaceSpecificData;
};

template <typename Ptr>
struct IO_STACK_QUERY_ID_T {
  uint32_t IdType;  // BUS_QUERY_ID_TYPE
};

template <typename Ptr>
struct IO_STACK_QUERY_DEVICE_TEXT_T {
  uint32_t DeviceTextType;  // DEVICE_TEXT_TYPE
  alignas(Ptr) uint32_t LocaleId;
};

template <typename Ptr>
struct IO_STACK_QUERY_DEVICE_RELATIONS_T {
  uint32_t Type;  // DEVICE_RELATION_TYPE
};

template <typename Ptr>
struct IO_STACK_SET_LOCK_T {
  uint8_t Lock;  // BOOLEAN
};

// Internal device control with the arguments of the USB internal IOCTLs.
template <typename Ptr>
struct IO_STACK_OTHERS_T {
  Ptr Argument1;
  Ptr Argument2;
  Ptr Argument3;
  Ptr Argument4;
};

using IO_STACK_DEVICE_IO_CONTROL32 = IO_STACK_DEVICE_IO_CONTROL_T<uint32_t>;
using IO_STACK_DEVICE_IO_CONTROL64 = IO_STACK_DEVICE_IO_CONTROL_T<uint64_t>;
using IO_STACK_QUERY_INTERFACE32 = IO_STACK_QUERY_INTERFACE_T<uint32_t>;
using IO_STACK_QUERY_INTERFACE64 = IO_STACK_QUERY_INTERFACE_T<uint64_t>;
using IO_STACK_QUERY_DEVICE_TEXT32 = IO_STACK_QUERY_DEVICE_TEXT_T<uint32_t>;
using IO_STACK_QUERY_DEVICE_TEXT64 = IO_STACK_QUERY_DEVICE_TEXT_T<uint64_t>;
using IO_STACK_OTHERS32 = IO_STACK_OTHERS_T<uint32_t>;
using IO_STACK_OTHERS64 = IO_STACK_OTHERS_T<uint64_t>;

// Bytes of the Parameters union that a request packet carries.
constexpr size_t kIoStackParametersBytes = 32;

static_assert(sizeof(IO_STACK_DEVICE_IO_CONTROL32) == 16);
static_assert(offsetof(IO_STACK_DEVICE_IO_CONTROL32, IoControlCode) == 8);
static_assert(sizeof(IO_STACK_DEVICE_IO_CONTROL64) == 32);
static_assert(offsetof(IO_STACK_DEVICE_IO_CONTROL64, InputBufferLength) == 8);
static_assert(offsetof(IO_STACK_DEVICE_IO_CONTROL64, IoControlCode) == 16);
static_assert(offsetof(IO_STACK_DEVICE_IO_CONTROL64, Type3InputBuffer) == 24);
static_assert(sizeof(IO_STACK_QUERY_INTERFACE32) == 16);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE32, Size) == 4);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE32, Interface) == 8);
static_assert(sizeof(IO_STACK_QUERY_INTERFACE64) == 32);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE64, Size) == 8);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE64, Version) == 10);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE64, Interface) == 16);
static_assert(offsetof(IO_STACK_QUERY_INTERFACE64, InterfaceSpecificData) == 24);
static_assert(offsetof(IO_STACK_QUERY_DEVICE_TEXT32, LocaleId) == 4);
static_assert(offsetof(IO_STACK_QUERY_DEVICE_TEXT64, LocaleId) == 8);
static_assert(sizeof(IO_STACK_OTHERS64) == kIoStackParametersBytes);

}  // namespace nuvo::wdk
