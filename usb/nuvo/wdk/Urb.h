// URB function codes, transfer flags, pipe types and the URB structures with
// their interface and pipe records, by their published Windows names.
//
// Every structure is a template on Ptr, the pointer and handle type of the
// layout: uint32_t gives the 32-bit Windows layout, uint64_t the 64-bit one.
// Both use the natural alignment of Windows (default packing 8), which the
// static_asserts below pin down. Carried pointer values mean nothing to the
// receiver; only the layout matters. Structures ending in a variable array
// declare one element, as the WDK does, so sizeof gives the WDK's size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvo::wdk {

// URB function codes (URB header's Function).
constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr uint16_t URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
constexpr uint16_t URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
constexpr uint16_t URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr uint16_t URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
constexpr uint16_t URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr uint16_t URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr uint16_t URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr uint16_t URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr uint16_t URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr uint16_t URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr uint16_t URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr uint16_t URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr uint16_t URB_FUNCTION_RESERVED_0X0016 = 0x0016;
constexpr uint16_t URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr uint16_t URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr uint16_t URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr uint16_t URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr uint16_t URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr uint16_t URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr uint16_t URB_FUNCTION_RESERVE_0X001D = 0x001D;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr uint16_t URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr uint16_t URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr uint16_t URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021;
constexpr uint16_t URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022;
constexpr uint16_t URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr uint16_t URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 0x0025;
constexpr uint16_t URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr uint16_t URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr uint16_t URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 0x0029;
constexpr uint16_t URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 0x002A;
constexpr uint16_t URB_FUNCTION_RESERVE_0X002B = 0x002B;
constexpr uint16_t URB_FUNCTION_RESERVE_0X002C = 0x002C;
constexpr uint16_t URB_FUNCTION_RESERVE_0X002D = 0x002D;
constexpr uint16_t URB_FUNCTION_RESERVE_0X002E = 0x002E;
constexpr uint16_t URB_FUNCTION_RESERVE_0X002F = 0x002F;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr uint16_t URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;
constexpr uint16_t URB_FUNCTION_CONTROL_TRANSFER_EX = 0x0032;
constexpr uint16_t URB_FUNCTION_RESERVE_0X0033 = 0x0033;
constexpr uint16_t URB_FUNCTION_RESERVE_0X0034 = 0x0034;
constexpr uint16_t URB_FUNCTION_OPEN_STATIC_STREAMS = 0x0035;
constexpr uint16_t URB_FUNCTION_CLOSE_STATIC_STREAMS = 0x0036;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL = 0x0037;
constexpr uint16_t URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL = 0x0038;
constexpr uint16_t URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS = 0x003D;

// TransferFlags bits.
constexpr uint32_t USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 0x01;
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 0x02;
constexpr uint32_t USBD_START_ISO_TRANSFER_ASAP = 0x04;
constexpr uint32_t USBD_DEFAULT_PIPE_TRANSFER = 0x08;

// USBD_PIPE_TYPE (numbered as the USB transfer types).
enum USBD_PIPE_TYPE : uint32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

// PipeFlags bits.
constexpr uint32_t USBD_PF_CHANGE_MAX_PACKET = 0x00000001;
constexpr uint32_t USBD_PF_SHORT_PACKET_OPT = 0x00000002;
constexpr uint32_t USBD_PF_ENABLE_RT_THREAD_ACCESS = 0x00000004;
constexpr uint32_t USBD_PF_MAP_ADD_TRANSFERS = 0x00000008;

// MaximumTransferSize asking the stack for its default.
constexpr uint32_t USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0xFFFFFFFF;

template <typename Ptr>
struct USBD_PIPE_INFORMATION_T {
  uint16_t MaximumPacketSize;
  uint8_t EndpointAddress;
  uint8_t Interval;
  uint32_t PipeType;  // USBD_PIPE_TYPE
  Ptr PipeHandle;
  uint32_t MaximumTransferSize;
  uint32_t PipeFlags;
};

template <typename Ptr>
struct USBD_INTERFACE_INFORMATION_T {
  uint16_t Length;
  uint8_t InterfaceNumber;
  uint8_t AlternateSetting;
  uint8_t Class;
  uint8_t SubClass;
  uint8_t Protocol;
  uint8_t Reserved;
  Ptr InterfaceHandle;
  uint32_t NumberOfPipes;
  USBD_PIPE_INFORMATION_T<Ptr> Pipes[1];
};

// GET_USBD_INTERFACE_SIZE: bytes of an interface record with n pipes, as the
// WDK computes it (the declared record holds one pipe, so n = 0 gives the
// record without any: 16 / 24 bytes).
template <typename Ptr>
constexpr size_t GET_USBD_INTERFACE_SIZE(size_t pipes) {
  return sizeof(USBD_INTERFACE_INFORMATION_T<Ptr>) + sizeof(USBD_PIPE_INFORMATION_T<Ptr>) * pipes -
         sizeof(USBD_PIPE_INFORMATION_T<Ptr>);
}

template <typename Ptr>
struct URB_HEADER_T {
  uint16_t Length;
  uint16_t Function;
  uint32_t Status;  // USBD_STATUS
  Ptr UsbdDeviceHandle;
  uint32_t UsbdFlags;
};

template <typename Ptr>
struct URB_HCD_AREA_T {
  Ptr Reserved8[8];
};

template <typename Ptr>
struct URB_SELECT_CONFIGURATION_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr ConfigurationDescriptor;  // PUSB_CONFIGURATION_DESCRIPTOR; null unconfigures
  Ptr ConfigurationHandle;
  USBD_INTERFACE_INFORMATION_T<Ptr> Interface;
};

template <typename Ptr>
struct URB_SELECT_INTERFACE_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr ConfigurationHandle;
  USBD_INTERFACE_INFORMATION_T<Ptr> Interface;
};

// ABORT_PIPE, SYNC_RESET_PIPE_AND_CLEAR_STALL, SYNC_RESET_PIPE, SYNC_CLEAR_STALL,
// CLOSE_STATIC_STREAMS.
template <typename Ptr>
struct URB_PIPE_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t Reserved;
};

// TAKE_FRAME_LENGTH_CONTROL, RELEASE_FRAME_LENGTH_CONTROL.
template <typename Ptr>
struct URB_FRAME_LENGTH_CONTROL_T {
  URB_HEADER_T<Ptr> Hdr;
};

template <typename Ptr>
struct URB_GET_FRAME_LENGTH_T {
  URB_HEADER_T<Ptr> Hdr;
  uint32_t FrameLength;
  uint32_t FrameNumber;
};

template <typename Ptr>
struct URB_SET_FRAME_LENGTH_T {
  URB_HEADER_T<Ptr> Hdr;
  int32_t FrameLengthDelta;
};

template <typename Ptr>
struct URB_GET_CURRENT_FRAME_NUMBER_T {
  URB_HEADER_T<Ptr> Hdr;
  uint32_t FrameNumber;
};

template <typename Ptr>
struct URB_CONTROL_TRANSFER_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t SetupPacket[8];
};

template <typename Ptr>
struct URB_CONTROL_TRANSFER_EX_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  uint32_t Timeout;  // ms, 0 = none
  // 64-bit Windows declares a pad word here; natural alignment of hca
  // gives the same offset in both layouts.
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t SetupPacket[8];
};

template <typename Ptr>
struct URB_BULK_OR_INTERRUPT_TRANSFER_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
  uint32_t Offset;
  uint32_t Length;
  uint32_t Status;  // USBD_STATUS
};

template <typename Ptr>
struct URB_ISOCH_TRANSFER_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint32_t StartFrame;
  uint32_t NumberOfPackets;
  uint32_t ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Bytes of an isochronous URB with n packet descriptors; the declared URB
// holds one, which n = 0 keeps.
template <typename Ptr>
constexpr size_t IsochUrbBytes(size_t packets) {
  return sizeof(URB_ISOCH_TRANSFER_T<Ptr>) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (packets > 0 ? packets - 1 : 0);
}

// GET_DESCRIPTOR_* and SET_DESCRIPTOR_*.
template <typename Ptr>
struct URB_CONTROL_DESCRIPTOR_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint16_t Reserved1;
  uint8_t Index;
  uint8_t DescriptorType;
  uint16_t LanguageId;
  uint16_t Reserved2;
};

// GET_STATUS_*.
template <typename Ptr>
struct URB_CONTROL_GET_STATUS_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t Reserved1[4];
  uint16_t Index;
  uint16_t Reserved2;
};

// SET_FEATURE_* and CLEAR_FEATURE_*.
template <typename Ptr>
struct URB_CONTROL_FEATURE_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved2;
  uint32_t Reserved3;
  Ptr Reserved4;
  Ptr Reserved5;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint16_t Reserved0;
  uint16_t FeatureSelector;
  uint16_t Index;
  uint16_t Reserved1;
};

// VENDOR_* and CLASS_*.
template <typename Ptr>
struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t TransferFlags;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t RequestTypeReservedBits;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Reserved1;
};

template <typename Ptr>
struct URB_CONTROL_GET_CONFIGURATION_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t Reserved1[8];
};

template <typename Ptr>
struct URB_CONTROL_GET_INTERFACE_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t Reserved1[4];
  uint16_t Interface;
  uint16_t Reserved2;
};

// GET_MS_FEATURE_DESCRIPTOR. RecipientBits holds Recipient in bits 0-4.
template <typename Ptr>
struct URB_OS_FEATURE_DESCRIPTOR_REQUEST_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr Reserved;
  uint32_t Reserved0;
  uint32_t TransferBufferLength;
  Ptr TransferBuffer;
  Ptr TransferBufferMDL;
  Ptr UrbLink;
  URB_HCD_AREA_T<Ptr> hca;
  uint8_t RecipientBits;
  uint8_t Reserved2;
  uint8_t InterfaceNumber;
  uint8_t MS_PageIndex;
  uint16_t MS_FeatureDescriptorIndex;
  uint16_t Reserved3;
};

template <typename Ptr>
struct URB_OPEN_STATIC_STREAMS_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t NumberOfStreams;
  uint16_t StreamInfoVersion;
  uint16_t StreamInfoSize;
  Ptr Streams;
};

template <typename Ptr>
struct URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS_T {
  URB_HEADER_T<Ptr> Hdr;
  Ptr PipeHandle;
  uint32_t MaximumSendPathDelayInMilliSeconds;
  uint32_t MaximumCompletionPathDelayInMilliSeconds;
};

#define NUVO_WDK_LAYOUTS(name)                 \
  using name##32 = name##_T<uint32_t>; \
  using name##64 = name##_T<uint64_t>;
NUVO_WDK_LAYOUTS(USBD_PIPE_INFORMATION)
NUVO_WDK_LAYOUTS(USBD_INTERFACE_INFORMATION)
NUVO_WDK_LAYOUTS(URB_HEADER)
NUVO_WDK_LAYOUTS(URB_HCD_AREA)
NUVO_WDK_LAYOUTS(URB_SELECT_CONFIGURATION)
NUVO_WDK_LAYOUTS(URB_SELECT_INTERFACE)
NUVO_WDK_LAYOUTS(URB_PIPE_REQUEST)
NUVO_WDK_LAYOUTS(URB_FRAME_LENGTH_CONTROL)
NUVO_WDK_LAYOUTS(URB_GET_FRAME_LENGTH)
NUVO_WDK_LAYOUTS(URB_SET_FRAME_LENGTH)
NUVO_WDK_LAYOUTS(URB_GET_CURRENT_FRAME_NUMBER)
NUVO_WDK_LAYOUTS(URB_CONTROL_TRANSFER)
NUVO_WDK_LAYOUTS(URB_CONTROL_TRANSFER_EX)
NUVO_WDK_LAYOUTS(URB_BULK_OR_INTERRUPT_TRANSFER)
NUVO_WDK_LAYOUTS(URB_ISOCH_TRANSFER)
NUVO_WDK_LAYOUTS(URB_CONTROL_DESCRIPTOR_REQUEST)
NUVO_WDK_LAYOUTS(URB_CONTROL_GET_STATUS_REQUEST)
NUVO_WDK_LAYOUTS(URB_CONTROL_FEATURE_REQUEST)
NUVO_WDK_LAYOUTS(URB_CONTROL_VENDOR_OR_CLASS_REQUEST)
NUVO_WDK_LAYOUTS(URB_CONTROL_GET_CONFIGURATION_REQUEST)
NUVO_WDK_LAYOUTS(URB_CONTROL_GET_INTERFACE_REQUEST)
NUVO_WDK_LAYOUTS(URB_OS_FEATURE_DESCRIPTOR_REQUEST)
NUVO_WDK_LAYOUTS(URB_OPEN_STATIC_STREAMS)
NUVO_WDK_LAYOUTS(URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS)
#undef NUVO_WDK_LAYOUTS

// Layouts pinned (32-bit / 64-bit).
static_assert(sizeof(USBD_PIPE_INFORMATION32) == 20 && sizeof(USBD_PIPE_INFORMATION64) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION32, PipeType) == 4 && offsetof(USBD_PIPE_INFORMATION64, PipeType) == 4);
static_assert(offsetof(USBD_PIPE_INFORMATION32, PipeHandle) == 8 && offsetof(USBD_PIPE_INFORMATION64, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION32, MaximumTransferSize) == 12);
static_assert(offsetof(USBD_PIPE_INFORMATION64, MaximumTransferSize) == 16);
static_assert(offsetof(USBD_PIPE_INFORMATION32, PipeFlags) == 16 && offsetof(USBD_PIPE_INFORMATION64, PipeFlags) == 20);

static_assert(sizeof(USBD_INTERFACE_INFORMATION32) == 36 && sizeof(USBD_INTERFACE_INFORMATION64) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION32, Class) == 4 && offsetof(USBD_INTERFACE_INFORMATION64, Class) == 4);
static_assert(offsetof(USBD_INTERFACE_INFORMATION32, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION64, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION32, NumberOfPipes) == 12);
static_assert(offsetof(USBD_INTERFACE_INFORMATION64, NumberOfPipes) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION32, Pipes) == 16 && offsetof(USBD_INTERFACE_INFORMATION64, Pipes) == 24);
static_assert(GET_USBD_INTERFACE_SIZE<uint32_t>(3) == 76 && GET_USBD_INTERFACE_SIZE<uint64_t>(3) == 96);
static_assert(GET_USBD_INTERFACE_SIZE<uint32_t>(1) == 36 && GET_USBD_INTERFACE_SIZE<uint64_t>(1) == 48);
static_assert(GET_USBD_INTERFACE_SIZE<uint32_t>(0) == 16 && GET_USBD_INTERFACE_SIZE<uint64_t>(0) == 24);

static_assert(sizeof(URB_HEADER32) == 16 && sizeof(URB_HEADER64) == 24);
static_assert(offsetof(URB_HEADER64, Status) == 4 && offsetof(URB_HEADER64, UsbdDeviceHandle) == 8);
static_assert(offsetof(URB_HEADER64, UsbdFlags) == 16);
static_assert(sizeof(URB_HCD_AREA32) == 32 && sizeof(URB_HCD_AREA64) == 64);

static_assert(sizeof(URB_SELECT_CONFIGURATION32) == 60 && sizeof(URB_SELECT_CONFIGURATION64) == 88);
static_assert(offsetof(URB_SELECT_CONFIGURATION32, ConfigurationDescriptor) == 16);
static_assert(offsetof(URB_SELECT_CONFIGURATION64, ConfigurationDescriptor) == 24);
static_assert(offsetof(URB_SELECT_CONFIGURATION32, ConfigurationHandle) == 20);
static_assert(offsetof(URB_SELECT_CONFIGURATION64, ConfigurationHandle) == 32);
static_assert(offsetof(URB_SELECT_CONFIGURATION32, Interface) == 24);
static_assert(offsetof(URB_SELECT_CONFIGURATION64, Interface) == 40);

static_assert(sizeof(URB_SELECT_INTERFACE32) == 56 && sizeof(URB_SELECT_INTERFACE64) == 80);
static_assert(offsetof(URB_SELECT_INTERFACE32, ConfigurationHandle) == 16);
static_assert(offsetof(URB_SELECT_INTERFACE64, ConfigurationHandle) == 24);
static_assert(offsetof(URB_SELECT_INTERFACE32, Interface) == 20 && offsetof(URB_SELECT_INTERFACE64, Interface) == 32);

static_assert(sizeof(URB_PIPE_REQUEST32) == 24 && sizeof(URB_PIPE_REQUEST64) == 40);
static_assert(offsetof(URB_PIPE_REQUEST32, PipeHandle) == 16 && offsetof(URB_PIPE_REQUEST64, PipeHandle) == 24);
static_assert(sizeof(URB_FRAME_LENGTH_CONTROL32) == 16 && sizeof(URB_FRAME_LENGTH_CONTROL64) == 24);
static_assert(sizeof(URB_GET_FRAME_LENGTH32) == 24 && sizeof(URB_GET_FRAME_LENGTH64) == 32);
static_assert(sizeof(URB_SET_FRAME_LENGTH32) == 20 && sizeof(URB_SET_FRAME_LENGTH64) == 32);
static_assert(sizeof(URB_GET_CURRENT_FRAME_NUMBER32) == 20 && sizeof(URB_GET_CURRENT_FRAME_NUMBER64) == 32);
static_assert(offsetof(URB_GET_CURRENT_FRAME_NUMBER64, FrameNumber) == 24);

static_assert(sizeof(URB_BULK_OR_INTERRUPT_TRANSFER32) == 72 && sizeof(URB_BULK_OR_INTERRUPT_TRANSFER64) == 128);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER32, PipeHandle) == 16);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER64, PipeHandle) == 24);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER32, TransferFlags) == 20);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER64, TransferFlags) == 32);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER32, TransferBufferLength) == 24);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER64, TransferBufferLength) == 36);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER32, TransferBuffer) == 28);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER64, TransferBuffer) == 40);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER32, hca) == 40);
static_assert(offsetof(URB_BULK_OR_INTERRUPT_TRANSFER64, hca) == 64);

static_assert(sizeof(URB_CONTROL_TRANSFER32) == 80 && sizeof(URB_CONTROL_TRANSFER64) == 136);
static_assert(offsetof(URB_CONTROL_TRANSFER32, SetupPacket) == 72);
static_assert(offsetof(URB_CONTROL_TRANSFER64, SetupPacket) == 128);
static_assert(sizeof(URB_CONTROL_TRANSFER_EX32) == 80 && sizeof(URB_CONTROL_TRANSFER_EX64) == 136);
static_assert(offsetof(URB_CONTROL_TRANSFER_EX32, Timeout) == 36 && offsetof(URB_CONTROL_TRANSFER_EX64, Timeout) == 56);
static_assert(offsetof(URB_CONTROL_TRANSFER_EX32, SetupPacket) == 72);
static_assert(offsetof(URB_CONTROL_TRANSFER_EX64, SetupPacket) == 128);

static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(URB_ISOCH_TRANSFER32) == 96 && sizeof(URB_ISOCH_TRANSFER64) == 152);
static_assert(offsetof(URB_ISOCH_TRANSFER32, StartFrame) == 72 && offsetof(URB_ISOCH_TRANSFER64, StartFrame) == 128);
static_assert(offsetof(URB_ISOCH_TRANSFER32, NumberOfPackets) == 76);
static_assert(offsetof(URB_ISOCH_TRANSFER64, NumberOfPackets) == 132);
static_assert(offsetof(URB_ISOCH_TRANSFER32, ErrorCount) == 80 && offsetof(URB_ISOCH_TRANSFER64, ErrorCount) == 136);
static_assert(offsetof(URB_ISOCH_TRANSFER32, IsoPacket) == 84 && offsetof(URB_ISOCH_TRANSFER64, IsoPacket) == 140);
static_assert(IsochUrbBytes<uint32_t>(8) == 180 && IsochUrbBytes<uint64_t>(8) == 236);
static_assert(IsochUrbBytes<uint32_t>(0) == 96 && IsochUrbBytes<uint64_t>(1) == 152);

static_assert(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST32) == 80 && sizeof(URB_CONTROL_DESCRIPTOR_REQUEST64) == 136);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST32, TransferBufferLength) == 24);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST64, TransferBufferLength) == 36);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST32, Index) == 74);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST64, Index) == 130);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST32, DescriptorType) == 75);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST64, DescriptorType) == 131);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST32, LanguageId) == 76);
static_assert(offsetof(URB_CONTROL_DESCRIPTOR_REQUEST64, LanguageId) == 132);

static_assert(sizeof(URB_CONTROL_GET_STATUS_REQUEST32) == 80 && sizeof(URB_CONTROL_GET_STATUS_REQUEST64) == 136);
static_assert(offsetof(URB_CONTROL_GET_STATUS_REQUEST32, Index) == 76);
static_assert(offsetof(URB_CONTROL_GET_STATUS_REQUEST64, Index) == 132);

static_assert(sizeof(URB_CONTROL_FEATURE_REQUEST32) == 80 && sizeof(URB_CONTROL_FEATURE_REQUEST64) == 136);
static_assert(offsetof(URB_CONTROL_FEATURE_REQUEST32, FeatureSelector) == 74);
static_assert(offsetof(URB_CONTROL_FEATURE_REQUEST64, FeatureSelector) == 130);
static_assert(offsetof(URB_CONTROL_FEATURE_REQUEST32, Index) == 76);
static_assert(offsetof(URB_CONTROL_FEATURE_REQUEST64, Index) == 132);

static_assert(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST32) == 80);
static_assert(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST64) == 136);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST32, TransferFlags) == 20);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST64, TransferFlags) == 32);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST32, Request) == 73);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST64, Request) == 129);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST32, Value) == 74);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST64, Value) == 130);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST32, Index) == 76);
static_assert(offsetof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST64, Index) == 132);

static_assert(sizeof(URB_CONTROL_GET_CONFIGURATION_REQUEST32) == 80);
static_assert(sizeof(URB_CONTROL_GET_CONFIGURATION_REQUEST64) == 136);
static_assert(sizeof(URB_CONTROL_GET_INTERFACE_REQUEST32) == 80 && sizeof(URB_CONTROL_GET_INTERFACE_REQUEST64) == 136);
static_assert(offsetof(URB_CONTROL_GET_INTERFACE_REQUEST32, Interface) == 76);
static_assert(offsetof(URB_CONTROL_GET_INTERFACE_REQUEST64, Interface) == 132);
static_assert(sizeof(URB_OS_FEATURE_DESCRIPTOR_REQUEST32) == 80 && sizeof(URB_OS_FEATURE_DESCRIPTOR_REQUEST64) == 136);
static_assert(offsetof(URB_OS_FEATURE_DESCRIPTOR_REQUEST64, MS_FeatureDescriptorIndex) == 132);

static_assert(sizeof(URB_OPEN_STATIC_STREAMS32) == 32 && sizeof(URB_OPEN_STATIC_STREAMS64) == 48);
static_assert(sizeof(URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS32) == 28);
static_assert(sizeof(URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS64) == 40);

}  // namespace nuvo::wdk
