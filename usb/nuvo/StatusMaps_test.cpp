/*
 * Checks the status conversions, speed conversions and trace texts against expected values written
 * out by hand. The tables here are a second copy of the data and are compared row by row, so a
 * changed pair or name must be changed in both places. Size checks on the large tables catch a row
 * dropped from the copy. The tests use no fixture and can run in any order, since the one thing
 * they share is the pair of lookup maps, which does not change once built. The last test covers
 * the text form of PnPInfo.
 */
#include "usb/nuvo/StatusMaps.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "usb/nuvo/PnPInfo.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {
namespace {

using namespace nuvo::wdk;

// The functions under test take int, while the codes are written as unsigned hex. The cast keeps
// the bits, so I(0x80000300) is negative, as the sign tests in the converters expect.
int I(uint32_t v) { return static_cast<int>(v); }

// IOReturn -> USBD, with the name each code prints under.
struct IoRow {
  // Kept unsigned so that the hex constants fit the braces without a narrowing error; I() converts
  // at the call.
  uint32_t ioReturn;
  const char* ioName;  // as ioReturnName prints it
  // Expected result of the conversion, also fed to usbdStatusName so that one row checks both
  // functions.
  uint32_t usbd;
  const char* usbdName;
};

// Rows with "kIOReturn?" are codes that convert but are missing from the name list. Giving such a
// code a name in the list means changing its row here as well.
const IoRow kIoReturnTable[] = {
    {0xE00002C2, "kIOReturnBadArgument", 0x80000300, "INVALID_PARAMETER"},
    {0xE00002C7, "kIOReturn?", 0xC0000E00, "NOT_SUPPORTED"},  // kIOReturnUnsupported: not in the name list
    {0xE00002D5, "kIOReturn?", 0x80000400, "ERROR_BUSY"},
    {0xE0004051, "kIOUSBTransactionTimeout", 0xC0006000, "TIMEOUT"},
    {0xE00002EC, "kIOReturn?", 0x80000700, "NO_BANDWIDTH"},
    {0xE00002ED, "kIOReturnNotResponding", 0xC0000005, "DEV_NOT_RESPONDING"},
    {0xE00002DB, "kIOReturn?", 0xC0003000, "BUFFER_TOO_SMALL"},
    {0xE00002C0, "kIOReturnNoDevice", 0xC0007000, "DEVICE_GONE"},
    {0xE00002BE, "kIOReturn?", 0xC0001000, "INSUFFICIENT_RESOURCES"},
    {0xE000404E, "kIOUSBInterfaceNotFound", 0xC0004000, "INTERFACE_NOT_FOUND"},
    {0xE0004057, "kIOReturn?", 0xC0100009, "BAD_ENDPOINT_ADDRESS"},
    {0xE0004061, "kIOUSBUnknownPipeErr", 0x80000600, "INVALID_PIPE_HANDLE"},
    {0xE0004056, "kIOReturn?", 0xC0000F00, "INVALID_CONFIGURATION_DESCRIPTOR"},
    {0xE00002EB, "kIOReturnAborted", 0xC0010000, "CANCELED"},
    {0xE0004050, "kIOUSBTransactionReturned", 0xC0010000, "CANCELED"},
    {0xE000404F, "kIOUSBPipeStalled", 0xC0000004, "STALL_PID"},
    {0xE0005000, "kIOUSBPipeStalled", 0xC0000004, "STALL_PID"},
    {0xE00002EE, "kIOReturnIsoTooOld", 0xC0000A00, "BAD_START_FRAME"},
    {0xE00002EF, "kIOReturnIsoTooNew", 0xC0000A00, "BAD_START_FRAME"},
    {0xE000400E, "kIOUSBNotSent1Err", 0xC0000A00, "BAD_START_FRAME"},
    {0xE000400F, "kIOUSBNotSent2Err", 0xC0000A00, "BAD_START_FRAME"},
    {0xE0004001, "kIOReturn?", 0xC0000001, "CRC"},
    {0xE0004002, "kIOReturn?", 0xC0000002, "BTSTUFF"},
    {0xE0004003, "kIOReturn?", 0xC0000003, "DATA_TOGGLE_MISMATCH"},
    {0xE0004007, "kIOReturn?", 0xC0000007, "UNEXPECTED_PID"},
    {0xE0004006, "kIOReturn?", 0xC0000006, "PID_CHECK_FAILURE"},
    {0xE000400C, "kIOUSBBufferOverrunErr", 0xC000000C, "BUFFER_OVERRUN"},
    {0xE000400D, "kIOUSBBufferUnderrunErr", 0xC000000D, "BUFFER_UNDERRUN"},
    {0xE00002E8, "kIOReturnOverrun", 0xC0000008, "DATA_OVERRUN"},
    {0xE00002E7, "kIOReturnUnderrun", 0xC0000009, "DATA_UNDERRUN"},
    {0xE00002E9, "kIOReturn?", 0x80000800, "INTERNAL_HC_ERROR"},
    {0xE000400A, "kIOReturn?", 0xC000000A, "RESERVED1"},
    {0xE000400B, "kIOReturn?", 0xC000000B, "RESERVED2"},
};

// Runs each row through the conversion and both name functions, so a failure shows whether the map
// or a name list disagrees.
TEST(StatusMaps, IoReturnToUsbdFullTable) {
  // Pins the number of rows, so one lost from this copy is noticed; adding a pair means raising
  // the count.
  EXPECT_EQ(std::size(kIoReturnTable), 33u);
  for (const IoRow& row : kIoReturnTable) {
    // Adds the row's name to failure messages within this iteration. Several rows share
    // "kIOReturn?", which is why the next two checks also print the code in hex.
    SCOPED_TRACE(row.ioName);
    EXPECT_EQ(static_cast<uint32_t>(ioReturnToUsbdStatus(I(row.ioReturn))), row.usbd) << std::hex << row.ioReturn;
    // Compares the characters, not the pointers, so it does not matter where the literals are
    // stored.
    EXPECT_STREQ(ioReturnName(I(row.ioReturn)), row.ioName) << std::hex << row.ioReturn;
    EXPECT_STREQ(usbdStatusName(I(row.usbd)), row.usbdName);
  }
}

TEST(StatusMaps, IoReturnDefaults) {
  EXPECT_EQ(ioReturnToUsbdStatus(0), 0);
  // The generic error has no forward row. A USBD status that fell back to kIOReturnError therefore
  // returns as INVALID_PARAMETER when converted once more.
  EXPECT_EQ(static_cast<uint32_t>(ioReturnToUsbdStatus(I(0xE00002BC))), 0x80000300u);  // kIOReturnError
  // A positive value other than 0 counts as an unlisted error in this direction, whereas the
  // opposite direction treats it as success.
  EXPECT_EQ(static_cast<uint32_t>(ioReturnToUsbdStatus(1)), 0x80000300u);
  // This code has a name but no conversion pair, so the full table above does not cover it.
  EXPECT_STREQ(ioReturnName(I(0xE000405F)), "kIOUSBNoAsyncPortErr");
  // Success converts to 0 but has no entry in the name list.
  EXPECT_STREQ(ioReturnName(0), "kIOReturn?");
}

// Carries no names, because these rows check the conversion alone.
struct UsbdRow {
  uint32_t usbd;
  uint32_t ioReturn;
};

// Cannot be derived by flipping kIoReturnTable: several statuses share one IOReturn, such as
// 0xC0000008 and 0xC0000012, which both give 0xE00002E8.
const UsbdRow kUsbdTable[] = {
    {0x80000300, 0xE00002C2}, {0xC0000E00, 0xE00002C7}, {0x80000400, 0xE00002D5}, {0xC0006000, 0xE0004051},
    {0x80000700, 0xE00002EC}, {0xC0000005, 0xE00002ED}, {0xC0000011, 0xE00002ED}, {0xC0003000, 0xE00002DB},
    {0xC0007000, 0xE00002C0}, {0xC0001000, 0xE00002BE}, {0xC0004000, 0xE000404E}, {0x80000600, 0xE0004061},
    {0xC0100009, 0xE0004057}, {0xC0000F00, 0xE0004056}, {0xC0010000, 0xE00002EB}, {0xC0000004, 0xE000404F},
    {0xC0000030, 0xE000404F}, {0xC0000A00, 0xE00002EE}, {0x80000900, 0xE00002E7}, {0xC0000B00, 0xE00002BC},
    {0xC0050000, 0xE00002EE}, {0xC0000001, 0xE0004001}, {0xC0000002, 0xE0004002}, {0xC0000003, 0xE0004003},
    {0xC0000007, 0xE0004007}, {0xC0000006, 0xE0004006}, {0xC000000C, 0xE000400C}, {0xC000000D, 0xE000400D},
    {0xC0000012, 0xE00002E8}, {0xC0000008, 0xE00002E8}, {0xC0000009, 0xE00002E7}, {0xC0009000, 0xE00002E9},
    {0x80000800, 0xE00002E9}, {0xC000000A, 0xE000400A}, {0xC000000B, 0xE000400B},
};

TEST(StatusMaps, UsbdToIoReturnFullTable) {
  // 36 pairs in all; the 36th, pending (0x40000000), is answered before the map.
  EXPECT_EQ(std::size(kUsbdTable), 35u);
  for (const UsbdRow& row : kUsbdTable) {
    // Both sides are compared as unsigned, which avoids a signed and unsigned mix and prints a
    // failing value in the same hex form as the table.
    EXPECT_EQ(static_cast<uint32_t>(usbdStatusToIoReturn(I(row.usbd))), row.ioReturn) << std::hex << row.usbd;
  }
  // The sign test answers first, so the result is 0 even though the map holds 0xE00002D5 for this
  // key.
  EXPECT_EQ(usbdStatusToIoReturn(I(0x40000000)), 0);
  EXPECT_EQ(usbdStatusToIoReturn(0), 0);
  // An arbitrary value with the top bit clear, showing that the shortcut depends on the sign and
  // not on a list.
  EXPECT_EQ(usbdStatusToIoReturn(0x12345678), 0);
  // INVALID_URB_FUNCTION has a name but no pair, so it takes the fallback; 0xC0000014 below has
  // neither.
  EXPECT_EQ(usbdStatusToIoReturn(I(0x80000200)), kIOReturnError);
  EXPECT_EQ(usbdStatusToIoReturn(I(0xC0000014)), kIOReturnError);
}

// Uses the constants from the wdk header where the implementation spells out numbers, so a
// mistyped number in the name table shows up as a wrong or unknown name.
TEST(StatusMaps, EveryUsbdNameIsTheWdkNameWithoutItsPrefix) {
  struct Row {
    uint32_t status;
    const char* name;
  };
  const Row rows[] = {
      {USBD_STATUS_INVALID_URB_FUNCTION, "INVALID_URB_FUNCTION"},
      {USBD_STATUS_INVALID_PARAMETER, "INVALID_PARAMETER"},
      {USBD_STATUS_ERROR_BUSY, "ERROR_BUSY"},
      {USBD_STATUS_INVALID_PIPE_HANDLE, "INVALID_PIPE_HANDLE"},
      {USBD_STATUS_NO_BANDWIDTH, "NO_BANDWIDTH"},
      {USBD_STATUS_INTERNAL_HC_ERROR, "INTERNAL_HC_ERROR"},
      {USBD_STATUS_ERROR_SHORT_TRANSFER, "ERROR_SHORT_TRANSFER"},
      {USBD_STATUS_CRC, "CRC"},
      {USBD_STATUS_BTSTUFF, "BTSTUFF"},
      {USBD_STATUS_DATA_TOGGLE_MISMATCH, "DATA_TOGGLE_MISMATCH"},
      {USBD_STATUS_STALL_PID, "STALL_PID"},
      {USBD_STATUS_DEV_NOT_RESPONDING, "DEV_NOT_RESPONDING"},
      {USBD_STATUS_PID_CHECK_FAILURE, "PID_CHECK_FAILURE"},
      {USBD_STATUS_UNEXPECTED_PID, "UNEXPECTED_PID"},
      {USBD_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
      {USBD_STATUS_DATA_UNDERRUN, "DATA_UNDERRUN"},
      {USBD_STATUS_RESERVED1, "RESERVED1"},
      {USBD_STATUS_RESERVED2, "RESERVED2"},
      {USBD_STATUS_BUFFER_OVERRUN, "BUFFER_OVERRUN"},
      {USBD_STATUS_BUFFER_UNDERRUN, "BUFFER_UNDERRUN"},
      {USBD_STATUS_NOT_ACCESSED, "NOT_ACCESSED"},
      {USBD_STATUS_FIFO, "FIFO"},
      {USBD_STATUS_XACT_ERROR, "XACT_ERROR"},
      {USBD_STATUS_BABBLE_DETECTED, "BABBLE_DETECTED"},
      {USBD_STATUS_DATA_BUFFER_ERROR, "DATA_BUFFER_ERROR"},
      {USBD_STATUS_ENDPOINT_HALTED, "ENDPOINT_HALTED"},
      {USBD_STATUS_BAD_START_FRAME, "BAD_START_FRAME"},
      {USBD_STATUS_ISOCH_REQUEST_FAILED, "ISOCH_REQUEST_FAILED"},
      {USBD_STATUS_FRAME_CONTROL_OWNED, "FRAME_CONTROL_OWNED"},
      {USBD_STATUS_FRAME_CONTROL_NOT_OWNED, "FRAME_CONTROL_NOT_OWNED"},
      {USBD_STATUS_NOT_SUPPORTED, "NOT_SUPPORTED"},
      {USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, "INVALID_CONFIGURATION_DESCRIPTOR"},
      {USBD_STATUS_INSUFFICIENT_RESOURCES, "INSUFFICIENT_RESOURCES"},
      {USBD_STATUS_SET_CONFIG_FAILED, "SET_CONFIG_FAILED"},
      {USBD_STATUS_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
      {USBD_STATUS_INTERFACE_NOT_FOUND, "INTERFACE_NOT_FOUND"},
      {USBD_STATUS_INVALID_PIPE_FLAGS, "INVALID_PIPE_FLAGS"},
      {USBD_STATUS_TIMEOUT, "TIMEOUT"},
      {USBD_STATUS_DEVICE_GONE, "DEVICE_GONE"},
      {USBD_STATUS_STATUS_NOT_MAPPED, "STATUS_NOT_MAPPED"},
      {USBD_STATUS_HUB_INTERNAL_ERROR, "HUB_INTERNAL_ERROR"},
      {USBD_STATUS_CANCELED, "CANCELED"},
      {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, "ISO_NOT_ACCESSED_BY_HW"},
      {USBD_STATUS_ISO_TD_ERROR, "ISO_TD_ERROR"},
      {USBD_STATUS_ISO_NA_LATE_USBPORT, "ISO_NA_LATE_USBPORT"},
      {USBD_STATUS_ISO_NOT_ACCESSED_LATE, "ISO_NOT_ACCESSED_LATE"},
      {USBD_STATUS_BAD_DESCRIPTOR, "BAD_DESCRIPTOR"},
      {USBD_STATUS_BAD_DESCRIPTOR_BLEN, "BAD_DESCRIPTOR_BLEN"},
      {USBD_STATUS_BAD_DESCRIPTOR_TYPE, "BAD_DESCRIPTOR_TYPE"},
      {USBD_STATUS_BAD_INTERFACE_DESCRIPTOR, "BAD_INTERFACE_DESCRIPTOR"},
      {USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, "BAD_ENDPOINT_DESCRIPTOR"},
      {USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR, "BAD_INTERFACE_ASSOC_DESCRIPTOR"},
      {USBD_STATUS_BAD_CONFIG_DESC_LENGTH, "BAD_CONFIG_DESC_LENGTH"},
      {USBD_STATUS_BAD_NUMBER_OF_INTERFACES, "BAD_NUMBER_OF_INTERFACES"},
      {USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS, "BAD_NUMBER_OF_ENDPOINTS"},
      {USBD_STATUS_BAD_ENDPOINT_ADDRESS, "BAD_ENDPOINT_ADDRESS"},
  };
  // Equals the number of entries in the implementation's name table, so both lists have to grow
  // together.
  EXPECT_EQ(std::size(rows), 56u);
  for (const Row& row : rows) EXPECT_STREQ(usbdStatusName(I(row.status)), row.name) << std::hex << row.status;
  // Non-negative values print "Success" whatever their other bits are, pending included; a
  // negative code outside the list gives "<unknown>".
  EXPECT_STREQ(usbdStatusName(0x12345678), "Success");
  EXPECT_STREQ(usbdStatusName(I(0x40000000)), "Success");
  EXPECT_STREQ(usbdStatusName(I(0xC0000014)), "<unknown>");
}

TEST(StatusMaps, UsbdToNtStatus) {
  struct Row {
    uint32_t usbd;
    uint32_t nt;
  };
  // Covers the four statuses with their own answer, then three that reach the default. The pending
  // row matters most: it is not an error by sign, yet it must not become STATUS_SUCCESS.
  const Row rows[] = {
      {0, STATUS_SUCCESS},
      {USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE},
      {USBD_STATUS_CANCELED, STATUS_CANCELLED},
      {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
      {USBD_STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
      {USBD_STATUS_PENDING, STATUS_UNSUCCESSFUL},
  };
  for (const Row& row : rows) EXPECT_EQ(usbdStatusToNtStatus(row.usbd), row.nt) << std::hex << row.usbd;
  // Chains the conversion and the name lookup. The spelling changes on the way, from CANCELED to
  // CANCELLED, because the two vocabularies differ.
  EXPECT_STREQ(ntStatusName(usbdStatusToNtStatus(USBD_STATUS_CANCELED)), "STATUS_CANCELLED");
}

TEST(StatusMaps, MapsBuildOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the storage never moves while they write, and each thread
  // writes its own element without a lock.
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes, and goes away, while the
    // thread may still be running.
    threads.emplace_back([&results, i] {
      // Odd threads use the forward map and even ones the reverse, so both directions are looked
      // up at the same time.
      results[i] = i % 2 ? ioReturnToUsbdStatus(I(0xE00002C0)) : usbdStatusToIoReturn(I(0xC0007000));
    });
  }
  // All threads must be joined before the results are read; joining also makes their writes
  // visible to this thread.
  for (auto& t : threads) t.join();
  // The expected values mirror the inputs: odd slots turned 0xE00002C0 into 0xC0007000, and even
  // slots did the opposite.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint32_t>(results[i]), i % 2 ? 0xC0007000u : 0xE00002C0u);
}

TEST(Speeds, NamesAndConversions) {
  const char* names[] = {"unknown", "low", "full", "high", "wireless", "super"};
  // The loop stops at 5, the last value with a name; the two checks after it probe just beyond
  // each end.
  for (int s = 0; s <= 5; ++s) EXPECT_STREQ(get_speed_str(s), names[s]);
  EXPECT_STREQ(get_speed_str(6), "bad get_speed_str() argument");
  EXPECT_STREQ(get_speed_str(-1), "bad get_speed_str() argument");

  // Indexed by the Windows value. The fifth entry stands for 4, the first value past the known
  // ones.
  const usb_device_speed fromWindows[] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_SUPER,
                                          USB_SPEED_UNKNOWN};
  for (uint32_t w = 0; w < 5; ++w) EXPECT_EQ(speedFromWindows(w), fromWindows[w]) << w;

  // Indexed by this side's speed value. Unknown and low share 0, high and wireless share 2, super
  // and super-plus share 3, and the final entry checks that 7 falls back to 0.
  const uint32_t toWindows[] = {0, 0, 1, 2, 2, 3, 3, 0};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(speedToWindows(s), toWindows[s]) << s;

  struct Bcd {
    uint16_t bcd;
    usb_device_speed speed;
  };
  // 0x0110 and 0x0100 differ only in the minor part, which matters for major version 1; 0x0200 and
  // 0x0210 show that it is ignored for 2. Major versions 4 and 0 lie on either side of the known
  // range.
  const Bcd bcds[] = {{0x0110, USB_SPEED_FULL}, {0x0100, USB_SPEED_LOW},   {0x0200, USB_SPEED_HIGH},
                      {0x0210, USB_SPEED_HIGH}, {0x0320, USB_SPEED_SUPER}, {0x0400, USB_SPEED_UNKNOWN},
                      {0x0000, USB_SPEED_UNKNOWN}};
  for (const Bcd& b : bcds) EXPECT_EQ(speedFromBcdUsb(b.bcd), b.speed) << std::hex << b.bcd;
}

TEST(Printers, PipeRequestsFlagsAndSetupPackets) {
  // Raw numbers are used here instead of the wdk names, so these checks also pin the values of
  // those constants.
  EXPECT_STREQ(pipe_request_function_str(0x02), "ABORT_PIPE");
  EXPECT_STREQ(pipe_request_function_str(0x1E), "SYNC_RESET_PIPE_AND_CLEAR_STALL");
  EXPECT_STREQ(pipe_request_function_str(0x30), "SYNC_RESET_PIPE");
  EXPECT_STREQ(pipe_request_function_str(0x31), "SYNC_CLEAR_STALL");
  EXPECT_STREQ(pipe_request_function_str(0x09), "pipe_request_function_str: invalid function");

  // 0x0B is 0x01 + 0x02 + 0x08: the direction bit, the default pipe and short transfers allowed.
  // The ISO bit, 0x04, is clear and leaves no word.
  EXPECT_EQ(transferFlagsText(0x0B, true), "[ IN DEF_PIPE SHORT_OK ]");
  EXPECT_EQ(transferFlagsText(0x04, true), "[ OUT ISO_ASAP ]");
  // The direction bit is set in 0x0F, but no IN appears because the caller did not ask for it.
  EXPECT_EQ(transferFlagsText(0x0F, false), "[ DEF_PIPE ISO_ASAP SHORT_OK ]");
  EXPECT_EQ(transferFlagsText(0, false), "[ ]");

  // Bytes 2 and 3 are 0x00 0x01, low byte first, which makes wValue 0x100; the length bytes 0x12
  // 0x00 make 18. The zero wIndex prints without a 0x prefix.
  const uint8_t getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  EXPECT_EQ(setupPacketText(getDescriptor), "{bRequestType 0x80, bRequest 0x6, wValue 0x100, wIndex 0, wLength 18}");
  // The length bytes 0x00 0x04 give 0x0400, printed in decimal as 1024. Reading them in the wrong
  // order would give 4, so this row catches a byte-order mistake.
  const uint8_t vendor[8] = {0xC0, 0x01, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x04};
  EXPECT_EQ(setupPacketText(vendor), "{bRequestType 0xc0, bRequest 0x1, wValue 0x1234, wIndex 0xffff, wLength 1024}");
}

TEST(Printers, PnPInfoLine) {
  PnPInfo info;
  info.busnum = 1;
  info.devnum = 5;
  info.parent_devnum = 2;
  // An 18-byte device descriptor with little-endian fields: 0x6D 0x04 prints as idVendor 0x46d,
  // 0x1C 0xC5 as idProduct 0xc51c, and 0x01 0x12 as bcdDevice 0x1201. The last byte is the
  // configuration count.
  info.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6D, 0x04, 0x1C, 0xC5, 0x01, 0x12, 1, 2, 3, 1};
  // The class bytes in the descriptor above are 0, so the expected class 0x3, subclass 0x1 and
  // protocol 0x1 can only come from these separate fields.
  info.deviceClass = 3;
  info.deviceSubClass = 1;
  info.deviceProtocol = 1;
  info.bNumInterfaces = 2;
  info.composite = true;
  info.speed = USB_SPEED_FULL;
  info.product = "USB Receiver";
  info.manufacturer = "Logi";
  info.serial = "";
  info.RootHubPortNumber = 3;
  // The expected text is "3.2": the port path ends at the first zero, so the 7 after it must not
  // be printed.
  info.HubPortNumber = {3, 2, 0, 7, 0};
  info.root_hub_vid = 0x8086;
  info.root_hub_pid = 2;
  info.root_hub_rev = 0;
  info.root_hub_bcdUSB = 0x200;
  info.root_hub_product = "EHCI Host Controller";
  // Compares the whole line, so field order, separators and number formats are all fixed. Note
  // that bcdUSB is expected as 200 without a prefix, while root_hub_bcdUSB is expected as 0x200.
  EXPECT_EQ(info.toString(),
            "busnum 1, devnum 5, parent_devnum 2, idVendor 0x46d, idProduct 0xc51c, bcdDevice 0x1201, class 0x3, "
            "subclass 0x1, protocol 0x1, bNumConfigurations 1, bNumInterfaces 2, composite 1, bcdUSB 200, full speed, "
            "product 'USB Receiver', manufacturer 'Logi', serial '', RootHubPortNumber 3, HubPortNumber 3.2, "
            "root_hub_vid 0x8086, root_hub_pid 0x2, root_hub_rev 0, root_hub_bcdUSB 0x200, "
            "root_hub_product 'EHCI Host Controller'");
}

}  // namespace
}  // namespace nuvo
