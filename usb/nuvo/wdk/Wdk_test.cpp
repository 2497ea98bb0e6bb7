// The Windows vocabulary: layouts are pinned by static_asserts in the
// headers; these tests check the names and that a structure filled through
// its fields puts each value at the byte offset the wire expects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NodeConnection.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/PnpStructures.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"
#include "usb/nuvo/wdk/WdkNames.h"

namespace nuvo::wdk {
namespace {

// Reads through memcpy because fields of packed records may sit at unaligned addresses. The offset
// counts bytes, not elements, and the caller must keep offset + 4 within the storage behind s. The
// value comes back in host byte order, which matches the wire on little-endian machines.
template <typename T>
uint32_t U32At(const T& s, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&s) + offset, sizeof v);
  return v;
}

TEST(WdkNames, EveryUrbFunctionUpToTheChainedMdlOnesHasItsName) {
  // The loop proves just that each code has some name; the exact strings are spot-checked below.
  // Streaming f prints the code that failed.
  for (uint32_t f = 0; f <= 0x38; ++f) {
    EXPECT_STRNE(UrbFunctionName(f), "URB_FUNCTION_UNKNOWN") << f;
  }
  // The first code past the loop is a gap, not the end of the table, as 0x3D further down has a
  // name again.
  EXPECT_STREQ(UrbFunctionName(0x39), "URB_FUNCTION_UNKNOWN");
  EXPECT_STREQ(UrbFunctionName(URB_FUNCTION_GET_STATUS_FROM_OTHER), "URB_FUNCTION_GET_STATUS_FROM_OTHER");
  EXPECT_STREQ(UrbFunctionName(0x1E), "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL");
  EXPECT_STREQ(UrbFunctionName(0x3D), "URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS");
}

TEST(WdkNames, CodesByName) {
  struct Case {
    const char* got;
    const char* want;
  };
  // Every lookup runs before the first comparison, so the returned strings must stay valid and
  // distinct across later calls; one shared result buffer would fail here. The unknown cases probe
  // gaps inside a range (minor 0x0E, internal function 2) as well as values past its end (minor
  // 0x1A).
  const Case cases[] = {
      {IrpMajorName(0x0F), "IRP_MJ_INTERNAL_DEVICE_CONTROL"},
      {IrpMajorName(0x1B), "IRP_MJ_PNP"},
      {IrpMajorName(0xFF), "IRP_MJ_PNP_CALLBACK"},
      {IrpMajorName(0x30), "IRP_MJ_UNKNOWN"},
      {PnpMinorName(0x13), "IRP_MN_QUERY_ID"},
      {PnpMinorName(0x19), "IRP_MN_DEVICE_ENUMERATED"},
      {PnpMinorName(0x0E), "IRP_MN_UNKNOWN"},
      {PnpMinorName(0x1A), "IRP_MN_UNKNOWN"},
      {InternalUsbIoctlName(0), "IOCTL_INTERNAL_USB_SUBMIT_URB"},
      {InternalUsbIoctlName(9), "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION"},
      {InternalUsbIoctlName(271), "USB_GET_TOPOLOGY_ADDRESS"},
      {InternalUsbIoctlName(275), "USB_GET_HUB_CONFIG_INFO"},
      {InternalUsbIoctlName(10), "IOCTL_INTERNAL_USB_RECORD_FAILURE"},
      {InternalUsbIoctlName(2), "IOCTL_INTERNAL_USB_UNKNOWN"},
      {UsbIoctlName(259), "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION"},
      {UsbIoctlName(260), "IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION"},
      {UsbIoctlName(274), "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX"},
      {UsbIoctlName(1023), "IOCTL_USB_UNKNOWN"},
      {NtStatusName(0), "STATUS_SUCCESS"},
      {NtStatusName(259), "STATUS_PENDING"},
      {NtStatusName(0xC00000BB), "STATUS_NOT_SUPPORTED"},
      {NtStatusName(0xC0000120), "STATUS_CANCELLED"},
      {NtStatusName(0xC0000206), "STATUS_INVALID_BUFFER_SIZE"},
      {NtStatusName(0xC0001234), "STATUS_UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.want);
}

// A control code packs device type << 16, access << 14, function << 2 and method. 0x220410
// therefore gives device type 0x22, function 0x410 >> 2 = 260 and method 0, and 0x220448 gives
// function 274, the numbers UsbIoctlName takes.
TEST(WdkControlCodes, PartsOfACode) {
  EXPECT_EQ(IoctlFunction(IOCTL_INTERNAL_USB_SUBMIT_URB), 0u);
  EXPECT_EQ(IoctlMethod(IOCTL_INTERNAL_USB_SUBMIT_URB), METHOD_NEITHER);
  EXPECT_EQ(IoctlDeviceType(IOCTL_INTERNAL_USB_SUBMIT_URB), FILE_DEVICE_USB);
  // The client sends other internal controls as CTL_CODE(0x22, function, 3, 0).
  EXPECT_EQ(IoctlFunction(CTL_CODE(0x22, USB_GET_CONTROLLER_NAME, 3, 0)), USB_GET_CONTROLLER_NAME);
  // Method 0 here, against method 3 in the code built just above: the same function number can
  // arrive in two different full codes, so match on the function part when either may come.
  EXPECT_EQ(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, 0x220424u);
  EXPECT_EQ(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, 0x220410u);
  EXPECT_EQ(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 0x220448u);
}

TEST(WdkStatus, StateTests) {
  EXPECT_TRUE(USBD_SUCCESS(USBD_STATUS_SUCCESS));
  EXPECT_TRUE(USBD_PENDING(USBD_STATUS_PENDING));
  EXPECT_TRUE(USBD_HALTED(USBD_STATUS_STALL_PID));
  EXPECT_TRUE(USBD_ERROR(USBD_STATUS_INVALID_PARAMETER));
  // An error need not halt the pipe. Both top bits are set in a halted status, such as 0xC0000004
  // for a stall, while this one has just the highest.
  EXPECT_FALSE(USBD_HALTED(USBD_STATUS_INVALID_PARAMETER));
  // STATUS_PENDING is 259, with its severity bits clear, so NT_SUCCESS alone does not show that a
  // request has finished.
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_TRUE(NT_ERROR(STATUS_NOT_SUPPORTED));
  EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
}

TEST(WdkLayouts, SixtyFourBitTransferFieldsLandAtTheirWireOffsets) {
  // Zeroed first, so that bytes the test does not set cannot hold stray values.
  URB_CONTROL_TRANSFER64 urb{};
  urb.Hdr.Length = sizeof urb;
  urb.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
  urb.Hdr.Status = USBD_STATUS_STALL_PID;
  urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;
  urb.TransferBufferLength = 0x1234;
  urb.TransferBuffer = 32;
  urb.SetupPacket[0] = 0x80;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&urb);
  // The length 136 fits in the low byte of the little-endian field. It is also the end of the
  // record: the setup packet starts at 128 and takes 8 bytes.
  EXPECT_EQ(bytes[0], 136);
  EXPECT_EQ(bytes[2], 0x08);
  EXPECT_EQ(U32At(urb, 4), 0xC0000004u);
  // The three transfer flags combined: 1 for IN, 2 for short transfers allowed and 8 for the
  // default pipe.
  EXPECT_EQ(U32At(urb, 32), 11u);
  EXPECT_EQ(U32At(urb, 36), 0x1234u);
  EXPECT_EQ(U32At(urb, 40), 32u);
  EXPECT_EQ(bytes[128], 0x80);
}

TEST(WdkLayouts, ThirtyTwoBitSelectConfigurationRecords) {
  // A select-configuration URB with one interface of two pipes, 32-bit.
  uint8_t buffer[GET_USBD_INTERFACE_SIZE<uint32_t>(2) + offsetof(URB_SELECT_CONFIGURATION32, Interface)] = {};
  auto* urb = reinterpret_cast<URB_SELECT_CONFIGURATION32*>(buffer);
  urb->Hdr.Length = sizeof buffer;
  urb->ConfigurationHandle = 0xAABBCCDD;
  urb->Interface.Length = GET_USBD_INTERFACE_SIZE<uint32_t>(2);
  urb->Interface.NumberOfPipes = 2;
  // The interface record starts at byte 24 and its pipe array 16 bytes into that. With 20 bytes
  // per pipe, pipes[1] begins at 24 + 16 + 20 = 60, so its handle is read at 68 and its flags at
  // 76. The whole buffer is 24 + 16 + 2 * 20 = 80 bytes.
  auto* pipes = reinterpret_cast<USBD_PIPE_INFORMATION32*>(buffer + 24 + 16);
  pipes[1].PipeHandle = 0x11223344;
  pipes[1].PipeFlags = USBD_PF_CHANGE_MAX_PACKET;
  EXPECT_EQ(sizeof buffer, 80u);
  EXPECT_EQ(U32At(*urb, 20), 0xAABBCCDDu);
  EXPECT_EQ(buffer[24], 56);
  EXPECT_EQ(U32At(*urb, 24 + 12), 2u);
  EXPECT_EQ(U32At(*urb, 24 + 16 + 20 + 8), 0x11223344u);
  EXPECT_EQ(U32At(*urb, 24 + 16 + 20 + 16), 1u);
}

TEST(WdkLayouts, NodeConnectionRecordIsPacked) {
  USB_NODE_CONNECTION_INFORMATION_EX info{};
  // Two different bytes, so the checks below show the byte order as well as the position. The
  // field starts at odd offset 25, which it can do only in a packed record; natural alignment
  // would move it to 26.
  info.DeviceAddress = 0x0107;
  info.ConnectionStatus = DeviceConnected;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(bytes[25], 0x07);
  EXPECT_EQ(bytes[26], 0x01);
  EXPECT_EQ(bytes[31], 1);
}

TEST(WdkGuids, PublishedValues) {
  EXPECT_EQ(USB_BUS_INTERFACE_USBDI_GUID.Data1, 0xB1A96A13u);
  EXPECT_EQ(GUID_USBCAMD_INTERFACE.Data4[7], 0x05);
  // Checked both ways, since a comparison that gave the same answer for every pair would pass one
  // of these lines but not the other.
  EXPECT_FALSE(GUID_BUS_TYPE_USB == USB_BUS_INTERFACE_USBDI_GUID);
  EXPECT_TRUE(GUID_BUS_TYPE_USB == GUID_BUS_TYPE_USB);
}

}  // namespace
}  // namespace nuvo::wdk
