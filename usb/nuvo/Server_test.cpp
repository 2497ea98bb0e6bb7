// The server translator's dispatch, life cycle, Plug-and-Play requests and
// USB IOCTLs, driven by request packets over the wire format and answered
// through a recording platform.
#include "usb/nuvo/Server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/ServerTestPlatform.h"
#include "usb/nuvo/wdk/NodeConnection.h"
#include "usb/nuvo/wdk/PnpStructures.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

// Tests call Clear() on this capture just before the step they check, so that a line logged
// earlier cannot satisfy Contains() or raise the count that Find() returns.
nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }

// Widens each byte to two by adding a zero high byte, so "A" becomes 41 00. This equals UTF-16LE
// for ASCII input and nothing else. The loop goes by the string's length, so embedded NULs come
// through as 00 00, which the ID tests rely on.
std::vector<uint8_t> utf16(const std::string& ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// Copies the payload into a vector so that it compares by value and stays as it was if the
// packet's buffer changes afterwards. A packet without data gives an empty vector.
std::vector<uint8_t> dataOf(const Packet& packet) {
  return std::vector<uint8_t>(packet->data.data(), packet->data.data() + packet->data.size());
}

// Builds the 16 wire bytes of a GUID. Data1, Data2 and Data3 are stored little-endian at offsets
// 0, 4 and 6, while the eight bytes of Data4 are copied in order from offset 8. Data1 0x01020304
// thus travels as 04 03 02 01.
std::vector<uint8_t> guidBytes(const GUID& guid) {
  std::vector<uint8_t> bytes(16);
  le::store32(bytes.data(), guid.Data1);
  le::store16(bytes.data() + 4, guid.Data2);
  le::store16(bytes.data() + 6, guid.Data3);
  std::copy(std::begin(guid.Data4), std::end(guid.Data4), bytes.begin() + 8);
  return bytes;
}

// Adds nothing to ServerFixture. It gives these tests a suite of their own, while crypt, hub and
// server come from the base.
class ServerTest : public ServerFixture {};

// ------------------------------------------------------------ life cycle

TEST_F(ServerTest, BundleCarriesTheServerCallbacks) {
  EXPECT_EQ(crypt.owner(), &hub);
  EXPECT_TRUE(crypt.onConnected());
  EXPECT_TRUE(crypt.onReceived());
  // The server sends a device name and receives a peer name, so the callback for a received device
  // name stays unset.
  EXPECT_FALSE(crypt.onDeviceNameReceived());
  EXPECT_TRUE(crypt.onPeerNameReceived());
  EXPECT_EQ(server->deviceId(), 0x2Au);
}

// Runs the connect callback three times: without a device, with a device and a working hub, and
// with a hub that fails. The device set for the second run stays in place for the third.
TEST_F(ServerTest, DeviceNameGoesOutAsAParcelOfType4) {
  Log().Clear();
  EXPECT_EQ(crypt.onConnected()(), 19);  // the hub has no device record
  EXPECT_TRUE(Log().Contains("[S] sendDeviceName: null device"));
  EXPECT_EQ(hub.sent(), 0u);

  hub.device = std::make_shared<velmaric::Device>(velmaric::Device::Create("", 5000, "1-2"));
  hub.device->SetName("Dongle");
  hub.sendResult = 0;
  EXPECT_EQ(crypt.onConnected()(), 0);
  // The expected text comes from the device's own method, so the test pins how the name is carried
  // and not how it is formatted. The ASSERT keeps an empty text from making the later comparisons
  // meaningless.
  const std::string text = hub.device->ToDeviceName("", "");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(hub.sent(), 1u);
  // The parcel is a fixed prefix followed by the text. The prefix holds the parcel type at offset
  // 16 and the text length at offset 20, both 32-bit little-endian. With no NUL sent, the length
  // field and the parcel size are what mark the end of the text.
  const buffer parcel = hub.parcels()[0];
  ASSERT_EQ(parcel.size(), kParcelPrefixBytes + text.size());  // no terminating NUL
  EXPECT_EQ(le::load32(parcel.data() + 16), 4u);
  EXPECT_EQ(le::load32(parcel.data() + 20), text.size());
  EXPECT_EQ(std::string(parcel.data() + kParcelPrefixBytes, parcel.data() + parcel.size()), text);
  hub.sendResult = 54;
  EXPECT_EQ(crypt.onConnected()(), 54);  // the hub's result
}

// An empty name is dropped before it gets to the hub. The second buffer is built from name.size()
// bytes without a terminator, so the callback has to take the length from the buffer and not look
// for a NUL.
TEST_F(ServerTest, PeerNameReachesTheHubUnlessEmpty) {
  crypt.onPeerNameReceived()(buffer::create());
  EXPECT_TRUE(hub.peerNames.empty());
  const std::string name = "alice-mac";
  crypt.onPeerNameReceived()(buffer::fromBytes(name.data(), name.size()));
  EXPECT_EQ(hub.peerNames, std::vector<std::string>{name});
}

TEST_F(ServerTest, ShutdownReportsTheSessionAndTrimsTheBufferCache) {
  {
    // The twenty buffers are alive together, so none can reuse another's storage, and they are
    // released together at the end of the scope. That lets the cache fill before shutdown() has to
    // bring it down to the limit.
    std::vector<buffer> many;
    for (int i = 0; i < 20; ++i) many.push_back(buffer::create(64));
  }
  for (int i = 0; i < 3; ++i) answer(requestPacket(IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, {}));
  Log().Clear();
  server->shutdown();
  EXPECT_LE(buffer::cachedCount(), kServerShutdownCacheLimit);
  // The search stops before the duration because that value changes from run to run. The 3 is the
  // count of requests answered above.
  const auto lines = Log().Find("shutdown: irps received 3, session duration ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, mapLogLevel(kLogInfo));
  // The counter survives shutdown() and can still be read. It is startup() that sets it back to 0.
  EXPECT_EQ(server->irpsReceived(), 3);
  ASSERT_EQ(server->startup(), 0);  // a new session counts from 0
  EXPECT_EQ(server->irpsReceived(), 0);

  Log().Clear();
  server.reset();
  EXPECT_EQ(Log().Find("destroyed").size(), 1u);
}

// -------------------------------------------------------------- dispatch

TEST_F(ServerTest, CancelCallsThePlatformAndSendsNothingWhateverTheMajorFunction) {
  for (uint8_t major :
       {IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN, IRP_MJ_PNP_CALLBACK}) {
    WUNP_out cancel;
    // A different number for each round shows that the last recorded call belongs to this cancel.
    // IRP_MJ_SHUTDOWN, 0x10, gives 1016.
    cancel.Irp = 1000 + major;
    cancel.Cancel = 1;
    cancel.MajorFunction = major;
    EXPECT_TRUE(deliver(fromClient(cancel)).empty()) << int{major};
    ASSERT_FALSE(server->calls.empty());
    EXPECT_EQ(server->calls.back().op, "do_cancel_irp");
    EXPECT_EQ(server->calls.back().irp, 1000u + major);
  }
  // Cancels count as received requests too, one for each of the five major functions.
  EXPECT_EQ(server->irpsReceived(), 5);
}

TEST_F(ServerTest, UnknownMajorFunctionIsRefused) {
  Log().Clear();
  // The reply to a refused request keeps its number, 77, and its three data bytes, so that the
  // peer can match and finish the request.
  Packet reply = answer(requestPacket(IRP_MJ_SHUTDOWN, 0, {1, 2, 3}));
  EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(reply->Irp, 77u);
  EXPECT_EQ(dataOf(reply), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Log().Contains("[S] Unexpected MajorFunction 0X10"));
}

TEST_F(ServerTest, AFailedSendIsNotRetriedNorChecked) {
  // The hub is told to fail with 19 but still records the packet it was given. The reply therefore
  // keeps the status chosen by the handler, and the send result changes nothing in it.
  hub.sendResult = 19;
  Packet reply = answer(requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, {}));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
}

// -------------------------------------------------------- internal IOCTLs

TEST_F(ServerTest, InternalIoctlTable) {
  // The ways a function can be answered. kPlatform must make exactly one platform call. The two
  // refusals differ in status and log text and hand the data back unchanged. kSuccess is answered
  // by the server alone. kNoHandler also writes a USBD status into the URB, beside the status of
  // the packet.
  enum Kind { kPlatform, kNotImplemented, kNotSupported, kSuccess, kNoHandler };
  struct Case {
    uint32_t function;
    Kind kind;
    // For the refused kinds this is the name expected in the log instead, and it is null where the
    // expected text does not depend on it.
    const char* op;  // platform operation
  };
  const Case cases[] = {
      {1, kPlatform, "ioctl_usb_reset_port"},
      {2, kNoHandler, nullptr},
      {3, kNotImplemented, "IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO"},
      {4, kPlatform, "ioctl_usb_get_port_status"},
      {5, kNotImplemented, "IOCTL_INTERNAL_USB_ENABLE_PORT"},
      {6, kNotImplemented, "IOCTL_INTERNAL_USB_GET_HUB_COUNT"},
      {7, kNotImplemented, "IOCTL_INTERNAL_USB_CYCLE_PORT"},
      {8, kNotImplemented, "IOCTL_INTERNAL_USB_GET_HUB_NAME"},
      {9, kSuccess, nullptr},
      {10, kNotImplemented, "IOCTL_INTERNAL_USB_RECORD_FAILURE"},
      {11, kNoHandler, nullptr},
      {263, kNoHandler, nullptr},
      {266, kNotSupported, "USB_GET_BUSGUID_INFO"},
      {267, kNotSupported, "USB_GET_PARENT_HUB_INFO"},
      {268, kNotSupported, "USB_GET_DEVICE_HANDLE"},
      {269, kNotSupported, "USB_GET_DEVICE_HANDLE_EX"},
      {270, kNotSupported, "USB_GET_TT_DEVICE_HANDLE"},
      {272, kNotSupported, "USB_IDLE_NOTIFICATION_EX"},
      {273, kNotSupported, "USB_REQ_GLOBAL_SUSPEND"},
      {274, kNotSupported, "USB_REQ_GLOBAL_RESUME"},
      {275, kNotImplemented, "USB_GET_HUB_CONFIG_INFO"},
      {276, kNoHandler, nullptr},
      {1023, kNoHandler, nullptr},
  };
  TraceOn trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Log().Clear();
    // Without this, calls from earlier rounds would break both the count of one for kPlatform and
    // the check for no calls at the end of the round.
    server->calls.clear();
    // A 64-bit URB header as data, so a URB status can be seen.
    UrbBytes urb(true, 24, 0x0009);
    // A marker value that no handler is expected to write. The refused kinds compare the whole
    // payload with urb.bytes, so they fail if a handler touches this field, while kNoHandler
    // expects it to be replaced.
    urb.view().setStatus(0x12345678);
    Packet reply =
        answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, CTL_CODE(FILE_DEVICE_USB, c.function, 3, 0), urb.bytes));
    switch (c.kind) {
      case kPlatform:
        ASSERT_EQ(server->calls.size(), 1u);
        EXPECT_EQ(server->calls[0].op, c.op);
        break;
      case kNotImplemented:
        EXPECT_EQ(reply->Status, STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(dataOf(reply), urb.bytes);
        EXPECT_TRUE(Log().Contains(std::string("[S] ") + c.op + " is not implemeted, irp 77"));
        break;
      case kNotSupported:
        EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(dataOf(reply), urb.bytes);
        EXPECT_TRUE(Log().Contains(std::string("[S] ") + c.op + " is not supported, irp 77"));
        break;
      case kSuccess:
        EXPECT_EQ(reply->Status, STATUS_SUCCESS);
        EXPECT_TRUE(Log().Contains("[S] IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, irp 77"));
        break;
      case kNoHandler:
        EXPECT_EQ(reply->Status, STATUS_NOT_IMPLEMENTED);
        // The packet status and the URB status are separate answers. STATUS_NOT_IMPLEMENTED goes
        // in the packet, and the marker in the URB header gives way to USBD_STATUS_NOT_SUPPORTED.
        EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Log().Contains("[S] IRP_MJ_INTERNAL_DEVICE_CONTROL Function " + std::to_string(c.function) +
                                   " without handler is not implemented, irp 77"));
        break;
    }
    // Refusals and the idle notification must be settled inside the server. A platform call here
    // would mean that a request was both executed and answered.
    if (c.kind != kPlatform) {
      EXPECT_TRUE(server->calls.empty());
    }
  }
}

// Sends a control code of 0x12340003, whose function bits are 0. The dispatch reads just those
// bits, so the request reaches the URB handler, which refuses the reserved URB function with
// NOT_SUPPORTED. A function without a handler would give NOT_IMPLEMENTED.
TEST_F(ServerTest, FunctionNumberAloneSelectsTheHandler) {
  // Another device type and access, function 0: still a URB submission.
  UrbBytes urb(false, 16, 0x0016);  // a reserved URB function
  Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, CTL_CODE(0x1234, 0, 3, 0), urb.bytes, false));
  EXPECT_EQ(reply->Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(urbStatusOf(reply), USBD_STATUS_NOT_SUPPORTED);
}

// Two bytes cannot hold a URB header, so there is no URB status to set. The server must not write
// one past the end of the data, and the packet status alone carries the refusal.
TEST_F(ServerTest, NoHandlerWithoutAUrbStillAnswersNotImplemented) {
  Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, CTL_CODE(FILE_DEVICE_USB, 2, 3, 0), {1, 2}));
  EXPECT_EQ(reply->Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(dataOf(reply), (std::vector<uint8_t>{1, 2}));
}

// The size must be exactly 16, so 15 and 17 are both refused, and at the right size the
// notification type must be AcquireBusInfo. A refusal returns the data as it came.
TEST_F(ServerTest, BusNotification) {
  struct Case {
    size_t size;
    uint32_t type;
    uint32_t status;
    const char* log;
  };
  const Case cases[] = {
      {16, AcquireBusInfo, STATUS_SUCCESS, nullptr},
      {15, AcquireBusInfo, STATUS_UNSUCCESSFUL,
       "[S] USB_GET_BUS_INFO: buf.size 15 != USB_BUS_NOTIFICATION(16), irp 77"},
      {17, AcquireBusInfo, STATUS_UNSUCCESSFUL,
       "[S] USB_GET_BUS_INFO: buf.size 17 != USB_BUS_NOTIFICATION(16), irp 77"},
      {16, AcquireControllerName, STATUS_UNSUCCESSFUL,
       "[S] USB_GET_BUS_INFO: NotificationType(7) != AcquireBusInfo, irp 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Log().Clear();
    // The 0xEE filling makes untouched bytes visible: offset 8 must read 0 afterwards, so the
    // server has to write it. The smallest size, 15, still has room for the 32-bit type at the
    // start.
    std::vector<uint8_t> data(c.size, 0xEE);
    le::store32(data.data(), c.type);
    Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_BUS_INFO, data));
    EXPECT_EQ(reply->Status, c.status);
    if (c.log != nullptr) {
      EXPECT_TRUE(Log().Contains(c.log));
      EXPECT_EQ(dataOf(reply), data);
      continue;
    }
    EXPECT_EQ(le::load32(reply->data.data() + 4), 500000u);  // high speed
    EXPECT_EQ(le::load32(reply->data.data() + 8), 0u);
    // The name has 20 characters, so 20 * 2 = 40 bytes, without a terminator. The controller name
    // reply does carry one and is 42 bytes long for the same name.
    EXPECT_EQ(le::load32(reply->data.data() + 12), 40u);  // "EHCI Host Controller" in UTF-16
  }
}

// Speeds 1 to 6 map to a bandwidth in kbit/s. An unknown speed, 0, gets the high-speed figure and
// a log line, while values outside the range, such as 7 and -1, give 0. The logged 0x7a120 is
// 500000.
TEST(ServerBandwidthTest, BySpeed) {
  const std::pair<int, uint32_t> cases[] = {{1, 1500},     {2, 12000}, {3, 500000}, {4, 500000}, {5, 5000000},
                                            {6, 10000000}, {7, 0},     {-1, 0},     {0, 500000}};
  for (const auto& [speed, kbits] : cases) EXPECT_EQ(get_bus_bandwidth(speed), kbits) << speed;
  Log().Clear();
  get_bus_bandwidth(0);
  EXPECT_TRUE(Log().Contains("[S] get_bus_bandwidth(0): invalid argument, 0x7a120 will be returned"));
}

TEST_F(ServerTest, ControllerNameIsUtf16WithOneNul) {
  // The two bytes sent with the request are replaced and not appended to. The reply's size comes
  // from the name alone.
  Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, {9, 9}));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  std::vector<uint8_t> want = utf16("EHCI Host Controller");
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(dataOf(reply), want);

  // A name that is not UTF-8 travels as the terminator alone.
  auto info = testPnPInfo();
  // C0 AF is an overlong sequence, which UTF-8 forbids, so the conversion fails. The reply must
  // still hold a valid empty string, two zero bytes, and the failure shows in the log.
  info->root_hub_product = "bad \xC0\xAF name";
  server->setPnPInfo(info);
  Log().Clear();
  reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, {}));
  EXPECT_EQ(dataOf(reply), (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(Log().Contains("cannot convert 'bad \xC0\xAF name'"));
}

// The buffer must be exactly 32 bytes. 31, 33 and 0 are refused, and the reply keeps the size that
// was sent.
TEST_F(ServerTest, TopologyAddress) {
  for (size_t size : {31u, 33u, 0u}) {
    Log().Clear();
    Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS,
                                      std::vector<uint8_t>(size, 0xAA)));
    EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply->data.size(), size);
    EXPECT_TRUE(Log().Contains("[S] ioctl_usb_get_topology_address: buf.size " + std::to_string(size) +
                               " != USB_TOPOLOGY_ADDRESS(32), irp 77"));
  }
  Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS,
                                    std::vector<uint8_t>(32, 0xAA)));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  // The request was filled with 0xAA and the comparison covers the full 32 bytes, so the server
  // has to clear what it does not set. The port path is 3, then 2, in 16-bit entries from offset
  // 18, and the root port, 3, also stands at offset 16.
  std::vector<uint8_t> want(32, 0);
  want[16] = 3;  // RootHubPortNumber
  want[18] = 3;  // HubPortNumber[0]
  want[20] = 2;  // HubPortNumber[1]
  EXPECT_EQ(dataOf(reply), want);
}

// -------------------------------------------------------- external IOCTLs

TEST_F(ServerTest, NodeConnectionRecord) {
  struct Case {
    uint32_t function;
    int speed;
    uint8_t byte23;  // Speed (EX) or LowSpeed
  };
  const Case cases[] = {
      {USB_GET_NODE_CONNECTION_INFORMATION_EX, 0, 0}, {USB_GET_NODE_CONNECTION_INFORMATION_EX, 1, 0},
      {USB_GET_NODE_CONNECTION_INFORMATION_EX, 2, 1}, {USB_GET_NODE_CONNECTION_INFORMATION_EX, 3, 2},
      {USB_GET_NODE_CONNECTION_INFORMATION_EX, 4, 2}, {USB_GET_NODE_CONNECTION_INFORMATION_EX, 5, 3},
      {USB_GET_NODE_CONNECTION_INFORMATION_EX, 6, 3}, {USB_GET_NODE_CONNECTION_INFORMATION, 1, 1},
      {USB_GET_NODE_CONNECTION_INFORMATION, 2, 0},    {USB_GET_NODE_CONNECTION_INFORMATION, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.function) + " speed " + std::to_string(c.speed));
    auto info = testPnPInfo();
    info->speed = c.speed;
    server->setPnPInfo(info);
    // The buffer is larger than the record and filled with 0xAA. The reply must shrink to 35
    // bytes, and of the request it keeps just the connection index.
    std::vector<uint8_t> data(100, 0xAA);
    le::store32(data.data(), 4);  // ConnectionIndex
    Packet reply = answer(ioctlPacket(IRP_MJ_DEVICE_CONTROL, CTL_CODE(FILE_DEVICE_USB, c.function, 0, 0), data));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    ASSERT_EQ(reply->data.size(), 35u);
    EXPECT_EQ(reply->Information, 35u);
    // The record is packed: index at 0, the 18-byte device descriptor at 4, configuration at 22,
    // speed at 23, hub flag at 24, address at 25, open pipes at 27 and connection status at 31.
    // The 16-bit address lies at an odd offset, which is why the fields are read through le.
    const uint8_t* d = reply->data.data();
    EXPECT_EQ(le::load32(d), 4u);
    EXPECT_TRUE(std::equal(info->deviceDescriptor.begin(), info->deviceDescriptor.end(), d + 4));
    EXPECT_EQ(d[22], 0);  // unconfigured
    EXPECT_EQ(d[23], c.byte23);
    EXPECT_EQ(d[24], 0);
    EXPECT_EQ(le::load16(d + 25), 5u);
    EXPECT_EQ(le::load32(d + 27), 0u);
    EXPECT_EQ(le::load32(d + 31), 1u);
  }

  configure();
  // 35 bytes is the smallest buffer accepted. With a configuration selected, byte 22 changes from
  // 0 to that configuration's value.
  Packet reply = answer(
      ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, std::vector<uint8_t>(35)));
  EXPECT_EQ(reply->data[22], 1);  // bConfigurationValue of the selected configuration

  Log().Clear();
  // One byte too few is refused and nothing is written. The log names the EX structure even though
  // the plain request was sent, since both forms use the same size check.
  reply = answer(
      ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, std::vector<uint8_t>(34, 0xAA)));
  EXPECT_EQ(reply->Status, STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(reply->data.size(), 34u);
  EXPECT_TRUE(
      Log().Contains("[S] get_node_connection_information: buffer size 34 < "
                     "sizeof(USB_NODE_CONNECTION_INFORMATION_EX) 35, irp 77"));
}

// Function 0 is in this list because it means a URB submission under the internal major function
// alone. As an external request it has no handler.
TEST_F(ServerTest, OtherExternalIoctlsAreNotImplemented) {
  for (uint32_t function : {258u, 261u, 262u, 275u, 279u, 0u}) {
    Log().Clear();
    Packet reply = answer(ioctlPacket(IRP_MJ_DEVICE_CONTROL, CTL_CODE(FILE_DEVICE_USB, function, 0, 0), {1}));
    EXPECT_EQ(reply->Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(Log().Contains("[S] IRP_MJ_DEVICE_CONTROL: Function " + std::to_string(function) +
                               " is not implemeted, irp 77"));
  }
}

// Builds the 12-byte header: a 32-bit connection index followed by the eight bytes of a USB setup
// packet. The high byte of wValue is the descriptor type and the low byte its index, so 0x0100
// asks for device descriptor 0.
std::vector<uint8_t> descriptorRequest(uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
  std::vector<uint8_t> data(12, 0);
  le::store32(data.data(), 2);  // ConnectionIndex
  data[4] = 0x55;               // bmRequest and bRequest are not used
  data[5] = 0x66;
  le::store16(data.data() + 6, wValue);
  le::store16(data.data() + 8, wIndex);
  le::store16(data.data() + 10, wLength);
  return data;
}

TEST_F(ServerTest, DescriptorFromNodeConnectionRunsAStandardRequestOnTheDefaultPipe) {
  const std::vector<uint8_t> descriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0xCD, 0xAB, 0, 1, 1, 2, 3, 1};
  // With defer set, the platform holds the request and nothing is sent yet. The test can then
  // inspect the URB, fill in the device's data and complete the request itself.
  server->defer = true;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    server->calls.clear();
    // Held packets must be cleared as well as calls, because held.at(0) below has to be this
    // round's request.
    server->held.clear();
    EXPECT_TRUE(deliver(ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                    descriptorRequest(0x0100, 0, 64), is64, 31))
                    .empty());
    ASSERT_EQ(server->calls.size(), 1u);
    const Call& call = server->calls[0];
    EXPECT_EQ(call.op, "do_urb_control_vendor_or_class_request");
    // 0x80 is a standard request to the device with data coming in. It is fixed by the server: the
    // request carried 0x55 in that place.
    EXPECT_EQ(call.bmRequestType, 0x80);
    EXPECT_FALSE(call.flag);  // IN data
    EXPECT_EQ(call.irp, 31u);
    ASSERT_TRUE(call.urbIs64);  // whatever the peer's layout
    // UrbView takes a pointer to mutable bytes, hence the cast. The view is used for reading only.
    UrbView urb(const_cast<uint8_t*>(call.urb.data()), call.urb.size(), true);
    EXPECT_EQ(urb.Length(), 136);
    EXPECT_EQ(urb.TransferFlags(), 11u);
    EXPECT_EQ(urb.TransferBufferLength(), 64u);
    // 6 is the standard GET_DESCRIPTOR request. The 0x66 sent in the request must not show up
    // here.
    EXPECT_EQ(urb.Request(), 6);
    EXPECT_EQ(urb.Value(), 0x0100);
    EXPECT_EQ(urb.Index(), 0);
    EXPECT_EQ(urb.u8(128), 0);  // bmRequestType travels as the argument
    // The packet already has room for the answer: the 136-byte URB, then the 64 bytes asked for in
    // wLength.
    EXPECT_EQ(call.packet->data.size(), 136u + 64u);

    // The device delivers 18 bytes.
    Packet held = server->held.at(0);
    std::copy(descriptor.begin(), descriptor.end(), held->data.data() + 136);
    // Offset 36 is TransferBufferLength in the 64-bit URB, and on completion it tells how many
    // bytes arrived. The data itself starts right behind the URB, at offset 136.
    le::store32(held->data.data() + 36, 18);
    held->Status = STATUS_SUCCESS;
    // Taken before complete(), so that packetsSince() returns just what the completion sent.
    const size_t before = hub.sent();
    server->complete(held);
    std::vector<Packet> sent = hub.packetsSince(before);
    ASSERT_EQ(sent.size(), 1u);
    const Packet& reply = sent[0];
    EXPECT_EQ(reply->Irp, 31u);
    // The inner URB used the 64-bit layout, but the reply must go back in the layout the peer
    // announced.
    EXPECT_EQ(reply->is64, is64);
    EXPECT_EQ(reply->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    // The 12-byte request header plus the 18 bytes delivered, not the 64 asked for.
    EXPECT_EQ(reply->Information, 30u);
    ASSERT_EQ(reply->data.size(), 30u);
    EXPECT_EQ(le::load16(reply->data.data() + 10), 64u);  // the request as sent
    EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), reply->data.data() + 12));
  }
}

TEST_F(ServerTest, DescriptorFromNodeConnectionAnsweredAtOnce) {
  // Here the platform answers at once with a stall. The actual length is 0 of the 255 bytes asked
  // for, so the reply shrinks to the 12-byte header and carries a failure status.
  server->usbdStatus = USBD_STATUS_STALL_PID;
  Log().Clear();
  Packet reply = answer(ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                    descriptorRequest(0x0300, 0x0409, 255)));
  EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);  // the second packet's
  EXPECT_EQ(reply->data.size(), 12u);
  EXPECT_EQ(reply->Information, 12u);
  EXPECT_EQ(Log().Find("GET_DESCRIPTOR_FROM_NODE_CONNECTION: ConnectionIndex 2, actual length 0").size(), 1u);

  Log().Clear();
  reply = answer(
      ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, std::vector<uint8_t>(11, 0)));
  EXPECT_EQ(reply->Status, STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(reply->data.size(), 11u);
  EXPECT_TRUE(
      Log().Contains("[S] prepare_usb_descriptor_request: buffer size 11 < sizeof(USB_DESCRIPTOR_REQUEST) 12, irp 77"));
}

TEST_F(ServerTest, DescriptorFromNodeConnectionNeverCopiesMoreThanAsked) {
  // A device layer that reports more bytes than the request had room for.
  server->defer = true;
  deliver(ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                      descriptorRequest(0x0100, 0, 8)));
  ASSERT_EQ(server->held.size(), 1u);
  Packet held = server->held[0];
  le::store32(held->data.data() + 36, 0xFFFFFFFF);
  // The buffer really is enlarged, so neither the reported length nor the data at hand limits the
  // copy. What is left is the wLength of 8, which gives a reply of 12 + 8 = 20 bytes.
  held->data.resize(136 + 4096);
  std::fill(held->data->begin() + 136, held->data->end(), uint8_t{0x5A});
  const size_t before = hub.sent();
  server->complete(held);
  std::vector<Packet> sent = hub.packetsSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->data.size(), 12u + 8u);
}

// ------------------------------------------------------------------- PnP

TEST_F(ServerTest, PnpMinorFunctionTable) {
  // kStatus means the server sets the status itself. kUnchanged sends the request back with the
  // status it came with. kNoReply sends no packet at all and leaves just a log line.
  enum Kind { kPlatform, kStatus, kUnchanged, kNoReply };
  struct Case {
    uint8_t minor;
    Kind kind;
    uint32_t status;
    // Its meaning follows the kind: the platform operation, the request name in a "not supported"
    // line, or the whole log text where no reply is sent.
    const char* op;
  };
  const Case cases[] = {
      {0x00, kPlatform, 0, "pnp_mn_start_device"},
      {0x01, kStatus, STATUS_SUCCESS, nullptr},
      {0x02, kPlatform, 0, "pnp_mn_remove_device"},
      {0x03, kPlatform, 0, "pnp_mn_cancel_remove_device"},
      {0x04, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_STOP_DEVICE"},
      {0x05, kStatus, STATUS_UNSUCCESSFUL, nullptr},
      {0x06, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_CANCEL_STOP_DEVICE"},
      {0x0A, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_QUERY_RESOURCES"},
      {0x0B, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS"},
      {0x0D, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
      {0x0E, kNoReply, 0, "[S] PnP MinorFunction #14 received without handler"},
      {0x0F, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_READ_CONFIG"},
      {0x10, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_WRITE_CONFIG"},
      {0x11, kUnchanged, 0, nullptr},
      {0x12, kUnchanged, 0, nullptr},
      {0x14, kPlatform, 0, "pnp_mn_query_pnp_device_state"},
      {0x16, kStatus, STATUS_NOT_SUPPORTED, "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
      {0x17, kStatus, STATUS_SUCCESS, nullptr},
      {0x18, kStatus, STATUS_NOT_SUPPORTED, nullptr},
      {0x19, kStatus, STATUS_SUCCESS, nullptr},
      {0x1A, kNoReply, 0, "[S] IRP_MJ_PNP with unexpected MinorFunction #26 received"},
      {0x1F, kNoReply, 0, "[S] IRP_MJ_PNP with unexpected MinorFunction #31 received"},
      {0xFF, kNoReply, 0, "[S] IRP_MJ_PNP with unexpected MinorFunction #255 received"},
  };
  TraceOn trace;
  // A value the server does not set by itself in these cases, so seeing it in a reply proves that
  // the status came from the platform.
  server->ntStatus = 0xC0000184;
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.minor});
    Log().Clear();
    server->calls.clear();
    WUNP_out request;
    request.Irp = 77;
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = c.minor;
    // Status, Information and data start with recognisable values. STATUS_PENDING, 99 and three
    // bytes in the reply show which fields a handler left alone.
    request.Status = STATUS_PENDING;
    request.Information = 99;
    request.data = buffer::fromBytes("abc", 3);
    std::vector<Packet> sent = deliver(fromClient(request));
    if (c.kind == kNoReply) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(Log().Contains(c.op));
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Packet& reply = sent[0];
    switch (c.kind) {
      case kPlatform:
        ASSERT_EQ(server->calls.size(), 1u);
        EXPECT_EQ(server->calls[0].op, c.op);
        EXPECT_EQ(reply->Status, 0xC0000184u);  // the platform's answer
        break;
      case kStatus:
        EXPECT_EQ(reply->Status, c.status);
        if (c.op != nullptr) {
          EXPECT_TRUE(Log().Contains(std::string("[S] ") + c.op + " is not supported, irp 77"));
        }
        break;
      default:
        EXPECT_EQ(reply->Status, STATUS_PENDING);
        EXPECT_EQ(reply->Information, 99u);
        break;
    }
    // The three resource requests clear Information although they are refused. The others must
    // leave the 99 in place, and the three data bytes come back in both cases.
    const bool informationCleared = c.minor == 0x0A || c.minor == 0x0B || c.minor == 0x0D;
    if (c.kind != kPlatform) {
      EXPECT_EQ(reply->Information, informationCleared ? 0u : 99u);
    }
    if (c.kind != kPlatform) {
      EXPECT_EQ(reply->data.size(), 3u);
    }
  }
  Log().Clear();
  // Minor function 0x18 is refused like its neighbours but logged with its own wording. That is
  // why its table entry has no name and the line is checked here.
  answer(requestPacket(IRP_MJ_PNP, 0x18, {}));
  EXPECT_TRUE(Log().Contains("[S] Unknown IRP_MN_???, 0x18, irp 77"));
}

// The eight bytes sent must be dropped. Returning them with a success status would look like a
// list of relations.
TEST_F(ServerTest, DeviceRelationsAreEmpty) {
  Packet reply = answer(requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, std::vector<uint8_t>(8, 1)));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  EXPECT_TRUE(reply->data.empty());
}

// Size and version travel as 16-bit values at offsets 8 and 10 of Parameters, and the data is the
// GUID alone. The GUID is passed as bytes so that a test can send one of the wrong length.
Packet queryInterfacePacket(const std::vector<uint8_t>& guid, uint16_t version, uint16_t size, bool is64) {
  WUNP_out request;
  request.is64 = is64;
  request.Irp = 77;
  request.MajorFunction = IRP_MJ_PNP;
  request.MinorFunction = IRP_MN_QUERY_INTERFACE;
  le::store16(request.Parameters + 8, size);
  le::store16(request.Parameters + 10, version);
  request.data = buffer::fromBytes(guid.data(), guid.size());
  return fromClient(request);
}

// An interface is granted when the GUID is the USBDI one, the version is 0 to 3 and the size is
// exactly right for that version and the peer's pointer width. Version 3 with 96 bytes passes for
// a 64-bit peer and is refused for a 32-bit one, which needs 48.
TEST_F(ServerTest, QueryInterface) {
  const auto usbdi = guidBytes(USB_BUS_INTERFACE_USBDI_GUID);
  const auto camera = guidBytes(GUID_USBCAMD_INTERFACE);
  struct Case {
    std::vector<uint8_t> guid;
    uint16_t version;
    uint16_t size;
    bool is64;
    uint32_t status;
  };
  const Case cases[] = {
      {usbdi, 0, 32, false, STATUS_SUCCESS},
      {usbdi, 0, 64, true, STATUS_SUCCESS},
      {usbdi, 1, 36, false, STATUS_SUCCESS},
      {usbdi, 1, 72, true, STATUS_SUCCESS},
      {usbdi, 2, 40, false, STATUS_SUCCESS},
      {usbdi, 2, 80, true, STATUS_SUCCESS},
      {usbdi, 3, 48, false, STATUS_SUCCESS},
      {usbdi, 3, 96, true, STATUS_SUCCESS},
      {usbdi, 1, 64, true, STATUS_NOT_SUPPORTED},
      {usbdi, 3, 96, false, STATUS_NOT_SUPPORTED},
      {usbdi, 4, 104, true, STATUS_NOT_SUPPORTED},
      {camera, 0x200, 72, true, STATUS_NOT_SUPPORTED},
      {camera, 0x200, 36, true, STATUS_NOT_SUPPORTED},
      {camera, 0x100, 72, true, STATUS_NOT_SUPPORTED},
      {std::vector<uint8_t>(16, 0x11), 1, 72, true, STATUS_NOT_SUPPORTED},
      {usbdi, 1, 3, true, STATUS_NOT_SUPPORTED},  // the header as far as 3 bytes hold it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " size " << c.size << " is64 " << c.is64);
    Packet reply = answer(queryInterfacePacket(c.guid, c.version, c.size, c.is64));
    EXPECT_EQ(reply->Status, c.status);
    // Even a refusal returns a block of the requested size, not the 16 GUID bytes.
    ASSERT_EQ(reply->data.size(), c.size);
    const bool ok = c.status == STATUS_SUCCESS;
    // On success the part behind the header is filled with 0xFF, on refusal with zeros. The header
    // fields are written only as far as they fit: a size of 3 holds the size field but not the
    // whole version, which gives 3, 0, 0.
    std::vector<uint8_t> want(c.size, ok ? 0xFF : 0x00);
    if (c.size >= 2) le::store16(want.data(), c.size);
    if (c.size >= 4) le::store16(want.data() + 2, c.version);
    // The Context is an opaque constant, never an address of the server.
    if (ok) {
      if (c.is64) {
        // A 64-bit pointer is aligned to offset 8, so the padding at 4 to 7 keeps its 0xFF. In the
        // 32-bit layout the context directly follows the header at 4.
        le::store64(want.data() + 8, kQueryInterfaceContext);
      } else {
        le::store32(want.data() + 4, static_cast<uint32_t>(kQueryInterfaceContext));
      }
    }
    EXPECT_EQ(dataOf(reply), want);
  }
}

TEST_F(ServerTest, QueryInterfaceRefusals) {
  Log().Clear();
  // A GUID of the wrong length is refused before any interface is considered. The status differs
  // from the other refusals, and the 15 bytes come back as sent, not as a block of 72.
  Packet reply = answer(queryInterfacePacket(std::vector<uint8_t>(15, 1), 1, 72, true));
  EXPECT_EQ(reply->Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(dataOf(reply), std::vector<uint8_t>(15, 1));
  EXPECT_TRUE(Log().Contains("[S] IRP_MN_QUERY_INTERFACE: buf len 15 != 16 (sizeof(GUID)), irp 77"));

  // Data3 is printed with two digits at least, as the system prints it.
  const GUID other = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  answer(queryInterfacePacket(guidBytes(other), 1, 8, true));
  EXPECT_TRUE(Log().Contains(
      "[S] IRP_MN_QUERY_INTERFACE: unsupported interface GUID {01020304-0506-708-09-0a-0b-0c-0d-0e-0f-10}, irp 77"));
  answer(queryInterfacePacket(guidBytes(USB_BUS_INTERFACE_USBDI_GUID), 1, 64, true));
  EXPECT_TRUE(Log().Contains("[S] Interface ver.1 size is 64 but expected 72, irp 77"));
  answer(queryInterfacePacket(guidBytes(USB_BUS_INTERFACE_USBDI_GUID), 7, 64, true));
  EXPECT_TRUE(Log().Contains("[S] IRP_MN_QUERY_INTERFACE: unsupported interface version 7, irp 77"));
}

// A well-formed DEVICE_CAPABILITIES as a caller presents it: size 64, version 1, and all ones in
// Address and UINumber, meaning not filled in yet. The two flags show whether the server clears or
// keeps them, and 0x77 marks the fields behind.
std::vector<uint8_t> capabilities() {
  std::vector<uint8_t> caps(64, 0);
  le::store16(caps.data(), 64);
  le::store16(caps.data() + 2, 1);
  le::store32(caps.data() + 4, DEVICE_CAPS_UniqueID | DEVICE_CAPS_LockSupported);
  le::store32(caps.data() + 8, 0xFFFFFFFF);
  le::store32(caps.data() + 12, 0xFFFFFFFF);
  for (size_t i = 16; i < 64; i += 4) le::store32(caps.data() + i, 0x77);
  return caps;
}

TEST_F(ServerTest, CapabilitiesAreFilledIn) {
  // The caller's block has UniqueID set, so the run with the empty serial proves that the server
  // removes the flag. LockSupported must survive in both runs.
  for (const char* serial : {"SN0001", ""}) {
    auto info = testPnPInfo();
    info->serial = serial;
    server->setPnPInfo(info);
    Packet reply = answer(requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, capabilities()));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    ASSERT_EQ(reply->data.size(), 64u);
    const uint8_t* d = reply->data.data();
    const uint32_t flags = DEVICE_CAPS_LockSupported | DEVICE_CAPS_Removable | DEVICE_CAPS_SurpriseRemovalOK |
                           (*serial != '\0' ? DEVICE_CAPS_UniqueID : 0);
    EXPECT_EQ(le::load32(d + 4), flags) << serial;
    EXPECT_EQ(le::load32(d + 8), 1u);
    EXPECT_EQ(le::load32(d + 12), 0u);
    // Seven 32-bit device states from offset 16, one for each system power state, which ends the
    // array at 44. The system wake and device wake states follow there.
    const uint32_t states[7] = {0, 1, 4, 4, 4, 4, 4};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(le::load32(d + 16 + 4 * i), states[i]) << i;
    EXPECT_EQ(le::load32(d + 44), 2u);
    EXPECT_EQ(le::load32(d + 48), 1u);
    EXPECT_EQ(le::load32(d + 52), 0x77u);  // latencies as received
  }
}

TEST_F(ServerTest, CapabilitiesRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* log;
  };
  // Starts from a valid block and overwrites one field of 2 or 4 bytes, so that each such case can
  // be refused for that field alone.
  auto changed = [](size_t offset, uint32_t value, size_t width) {
    std::vector<uint8_t> caps = capabilities();
    if (width == 2) {
      le::store16(caps.data() + offset, static_cast<uint16_t>(value));
    } else {
      le::store32(caps.data() + offset, value);
    }
    return caps;
  };
  // The size field inside these two blocks still says 64. The server therefore has to check the
  // real length of the data as well as the field.
  std::vector<uint8_t> longer = capabilities();
  longer.push_back(0);
  std::vector<uint8_t> shorter = capabilities();
  shorter.pop_back();
  const Case cases[] = {
      {"empty", {}, "[S] IRP_MN_QUERY_CAPABILITIES with empty buffer"},
      {"short", shorter, "[S] Unexpected content of DEVICE_CAPABILITIES"},
      {"long", longer, "[S] Unexpected content of DEVICE_CAPABILITIES"},
      {"Size", changed(0, 60, 2), "[S] Unexpected content of DEVICE_CAPABILITIES"},
      {"Version", changed(2, 2, 2), "[S] Unexpected content of DEVICE_CAPABILITIES"},
      {"Address already filled", changed(8, 0, 4), "[S] Unexpected content of DEVICE_CAPABILITIES"},
      {"UINumber", changed(12, 1, 4), "[S] Unexpected content of DEVICE_CAPABILITIES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log().Clear();
    Packet reply = answer(requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, c.data));
    EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dataOf(reply), c.data);
    EXPECT_TRUE(Log().Contains(c.log));
  }
}

// The ID type is the first 32-bit value in Parameters. Information and data hold junk, since a
// good reply must clear the one and replace the other.
Packet queryIdPacket(uint32_t type) {
  WUNP_out request;
  request.is64 = true;
  request.Irp = 77;
  request.MajorFunction = IRP_MJ_PNP;
  request.MinorFunction = IRP_MN_QUERY_ID;
  request.Status = STATUS_PENDING;
  request.Information = 0x1234;
  le::store32(request.Parameters, type);
  request.data = buffer::fromBytes("xyz", 3);
  return fromClient(request);
}

// Lets expected texts be written as plain literals with '|' for NUL. A real NUL inside a literal
// would end the string when it is converted to std::string.
std::string nuls(std::string text) {
  std::replace(text.begin(), text.end(), '|', '\0');
  return text;
}

// Types 0, 3 and 4 return a single string with one NUL. Types 1 and 2 return lists in which each
// string ends with a NUL and one more closes the list. Types the server has no text for still
// succeed with a lone NUL.
TEST_F(ServerTest, QueryIdForEveryIdType) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, nuls("USB\\Vid_1234&Pid_abcd|")},
      {1, nuls("USB\\Vid_1234&Pid_abcd&Rev_0100|USB\\Vid_1234&Pid_abcd||")},
      {2, nuls("USB\\Class_ff&SubClass_01&Prot_02|USB\\Class_ff&SubClass_01|USB\\Class_ff||")},
      {3, nuls("SN0001|")},
      {4, nuls("SN0001|")},
      {5, nuls("|")},
      {0xFFFFFFFF, nuls("|")},
  };
  for (const auto& [type, text] : cases) {
    Packet reply = answer(queryIdPacket(type));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS) << type;
    EXPECT_EQ(reply->Information, 0u) << type;
    EXPECT_EQ(dataOf(reply), utf16(text)) << type;
  }
}

// The two flags act independently. MTP puts one more ID in front of the list, and composite swaps
// the class IDs for DevClass ones ending in USB\COMPOSITE. The closing NUL is needed in all four
// combinations.
TEST_F(ServerTest, CompatibleIdsByMtpAndComposite) {
  const std::string classes = "USB\\Class_ff&SubClass_01&Prot_02|USB\\Class_ff&SubClass_01|USB\\Class_ff|";
  const std::string composite =
      "USB\\DevClass_00&SubClass_00&Prot_00|USB\\DevClass_00&SubClass_00|USB\\DevClass_00|USB\\COMPOSITE|";
  struct Case {
    bool mtp;
    bool composite;
    std::string text;
  };
  const Case cases[] = {
      {false, false, classes + "|"},
      {true, false, "USB\\MS_COMP_MTP|" + classes + "|"},
      {false, true, composite + "|"},
      {true, true, "USB\\MS_COMP_MTP|" + composite + "|"},
  };
  for (const Case& c : cases) {
    auto info = testPnPInfo();
    info->MTP = c.mtp;
    info->composite = c.composite;
    server->setPnPInfo(info);
    EXPECT_EQ(dataOf(answer(queryIdPacket(BusQueryCompatibleIDs))), utf16(nuls(c.text))) << c.mtp << c.composite;
  }
}

// One unsuitable character discards the whole serial, and "1" is used instead, as it is for an
// empty serial. The cases mark the limits: 0x1F, space, comma and non-ASCII bytes are refused,
// while 0x7F is still accepted.
TEST_F(ServerTest, InstanceIdIsTheSerialOnlyWhenItIsPlain) {
  const std::pair<std::string, std::string> cases[] = {
      {"SN0001", "SN0001"}, {"", "1"},      {"A,B", "1"},     {"A B", "1"},
      {"caf\xC3\xA9", "1"}, {"~!#", "~!#"}, {"\x7F", "\x7F"}, {"\x1F", "1"},
  };
  for (const auto& [serial, id] : cases) {
    auto info = testPnPInfo();
    info->serial = serial;
    server->setPnPInfo(info);
    EXPECT_EQ(dataOf(answer(queryIdPacket(BusQueryInstanceID))), utf16(id + '\0')) << serial;
  }
}

TEST_F(ServerTest, QueryIdTraceShowsTheNulsAsBars) {
  TraceOn trace;
  Log().Clear();
  answer(queryIdPacket(BusQueryHardwareIDs));
  // The length counts bytes of UTF-16: 31 characters for the first ID with its NUL, 22 for the
  // second and 1 for the closing NUL make 54, times two is 108.
  EXPECT_TRUE(
      Log().Contains("[S] IRP_MN_QUERY_ID(BusQueryHardwareIDs): irp 77, len 108, "
                     "USB\\Vid_1234&Pid_abcd&Rev_0100|USB\\Vid_1234&Pid_abcd||"));
}

// The text type is at offset 0 of Parameters and the locale at offset 8. The pending status and
// the one data byte reveal a request that was passed back untouched.
Packet deviceTextPacket(uint32_t type, uint32_t locale) {
  WUNP_out request;
  request.Irp = 77;
  request.MajorFunction = IRP_MJ_PNP;
  request.MinorFunction = IRP_MN_QUERY_DEVICE_TEXT;
  request.Status = STATUS_PENDING;
  le::store32(request.Parameters, type);
  le::store32(request.Parameters + 8, locale);
  request.data = buffer::fromBytes("q", 1);
  return fromClient(request);
}

// Both known text types return the product name with a NUL. An unknown type, or an empty product
// name, leaves the request as received, so its status stays STATUS_PENDING and is not turned into
// an error.
TEST_F(ServerTest, DeviceText) {
  for (uint32_t type : {0u, 1u}) {
    Packet reply = answer(deviceTextPacket(type, 0x409));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    EXPECT_EQ(dataOf(reply), utf16(std::string("Test Dongle") + '\0'));
  }
  Packet other = answer(deviceTextPacket(2, 0x409));
  EXPECT_EQ(other->Status, STATUS_PENDING);  // as received
  EXPECT_EQ(dataOf(other), (std::vector<uint8_t>{'q'}));

  auto info = testPnPInfo();
  info->product.clear();
  server->setPnPInfo(info);
  EXPECT_EQ(answer(deviceTextPacket(0, 0))->Status, STATUS_PENDING);
}

TEST_F(ServerTest, BusInformationWhateverTheRequestCarried) {
  for (size_t size : {0u, 24u, 100u}) {
    Packet reply = answer(requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION, std::vector<uint8_t>(size, 0xCC)));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    std::vector<uint8_t> want = guidBytes(GUID_BUS_TYPE_USB);
    // The GUID is followed by two 32-bit values, 15 and 0, for a total of 24 bytes. The size sent
    // by the caller has no influence on it, not even 0 or 100.
    want.insert(want.end(), {15, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(dataOf(reply), want);
  }
}

// Without PnP information these requests fail with STATUS_NO_SUCH_DEVICE and return their data
// unchanged. This differs from information with an empty product name, where the device text
// request keeps its own status.
TEST_F(ServerTest, RequestsThatNeedPnPInformationWithoutIt) {
  server->setPnPInfo(nullptr);
  std::vector<uint8_t> busInfo(16, 0);
  le::store32(busInfo.data(), AcquireBusInfo);
  // These requests are otherwise acceptable, with the right sizes and types, so that the absent
  // information is the one reason left to refuse them.
  const Packet cases[] = {
      requestPacket(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, capabilities()),
      deviceTextPacket(0, 0),
      queryIdPacket(BusQueryDeviceID),
      ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, {}),
      ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, std::vector<uint8_t>(32)),
      ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_BUS_INFO, busInfo),
      ioctlPacket(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, std::vector<uint8_t>(35)),
  };
  for (const Packet& request : cases) {
    // Copied before the request is handed over. If the server changed the packet in place, a later
    // copy would show the changed bytes and the comparison would prove nothing.
    const std::vector<uint8_t> sentData = dataOf(request);
    Packet reply = answer(request);
    EXPECT_EQ(reply->Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(dataOf(reply), sentData);
  }
}

}  // namespace
}  // namespace nuvo::testing
