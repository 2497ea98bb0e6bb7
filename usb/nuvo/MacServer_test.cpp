// The Mac server on test doubles of the device layer's proxies: the PnP and
// port requests, configuration, the control executor, bulk and interrupt
// transfers, read-ahead streams, isochronous transfers, pipe requests and
// cancels. Requests go in through the wire format; answers are read back
// from the parcels the hub got.
#include "usb/nuvo/MacServer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/MacServerTestDoubles.h"
#include "usb/nuvo/wdk/UsbIoctl.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }

// The status sits at offset 4 of the URB header, behind the 16-bit length and function. A parcel
// with fewer than 8 bytes yields 0, the same value as success.
uint32_t urbStatus(const Packet& packet) { return packet->data.size() >= 8 ? le::load32(packet->data.data() + 4) : 0; }
// The view points into the parcel's own bytes, so the packet has to stay alive as long as the
// view, or a pointer taken from it, is in use. The field offsets follow the parcel's is64, not the
// test's.
UrbView urbView(const Packet& packet) { return UrbView(packet->data.data(), packet->data.size(), packet->is64); }

// A transfer URB request with the client's flags.
Packet transferPacket(const UrbBytes& urb, uint32_t irp, uint8_t flags = kFlag64Bit) {
  // Builds the client's parcel by hand because the flags decide how the server treats a transfer:
  // kFlagAutoIn and kFlagEarlyCompletion get in through here. The 64-bit flag has to stay among
  // them, since the URBs in these tests use the 64-bit layout.
  WUNP_out out;
  out.setFlags(flags);
  out.Irp = irp;
  out.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  out.setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
  out.data = buffer::fromBytes(urb.bytes.data(), urb.bytes.size());
  return fromClient(out);
}

// An isochronous IN URB, as soon as possible, packets of frameBytes each.
UrbBytes isochUrbFor(uint64_t handle, uint32_t packets, uint32_t frameBytes) {
  // The size is 140 fixed bytes plus a 12-byte record per packet, so 4 packets make 188 bytes. The
  // offsets and lengths in the records are not filled in here; a test that needs a transfer to run
  // uses isochUrb instead.
  UrbBytes urb(true, 140 + 12 * packets, URB_FUNCTION_ISOCH_TRANSFER);
  urb.view().setPipeHandle(handle);
  urb.view().setTransferFlags(USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN);
  urb.view().setTransferBufferLength(packets * frameBytes);
  urb.view().setNumberOfPackets(packets);
  return urb;
}

// Runs one server against a fake device and a hub that keeps what it is sent. A test delivers a
// request, takes the transfer the fake holds back, completes it by hand and then looks at the
// parcels that were added. Because nothing completes by itself, a test can check the state between
// submission and completion.
class MacServerTest : public ::testing::Test {
 protected:
  // The device has to be in the hub before make(), because startup() fetches the hub proxy from
  // it.
  void SetUp() override {
    hub.usbDevice = std::make_shared<FakeDevice>(calls);
    make(MacServer::Options{0});
  }
  void TearDown() override {
    // StreamRegistry is looked up by device and pipe, not by server, so a stream left behind would
    // be found under the same key by the next test. The server is null here when a test has
    // dropped it, as the last one does.
    if (server) StreamRegistry::takeAll(server.get());
    setTraceUrbOverride(-1);
  }
  // Replaces the server, for tests that need other options or have changed the hub. Such changes
  // come first, since startup() reads them. The new server has no device open, so startDevice() or
  // configure() must follow where one is needed.
  void make(MacServer::Options options) {
    if (server) StreamRegistry::takeAll(server.get());
    server = MacServer::make(&hub, options);
    // Requests enter through this object, so it has to be created anew with each server; the old
    // one would still belong to the server before.
    crypt = server->createCrypt(nullptr);
    // A failed ASSERT in a helper returns from the helper and not from the test, which then runs
    // on with a server that did not start.
    ASSERT_EQ(server->startup(), 0);
  }
  FakeDeviceProxy& proxy() { return *hub.usbDevice->proxy; }
  FakeInterface& iface(uint32_t number) { return hub.usbDevice->iface(number); }

  // Handles the request on the calling thread and returns just the parcels sent meanwhile. An
  // empty result means that the request was taken without an answer so far, usually because its
  // transfer is held by the fake.
  std::vector<Packet> deliver(const Packet& packet) {
    const size_t before = hub.sent();
    crypt.onReceived()(packet);
    return hub.packetsSince(before);
  }
  // For requests that are answered during delivery. EXPECT does not stop the test, so a missing
  // answer is replaced by an empty parcel that callers can still dereference.
  Packet answer(const Packet& packet) {
    const std::vector<Packet> sent = deliver(packet);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? WUNP_in::make() : sent.front();
  }
  // The answers the hub got after parcel `from`.
  std::vector<Packet> sentSince(size_t from) { return hub.packetsSince(from); }

  void startDevice() {
    EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, STATUS_SUCCESS);
  }
  // Leaves the device started and configured, with the endpoints of interface 0 at these pipe
  // indexes: 0x81 at 0, 0x02 at 1, 0x03 at 2 and 0x84 at 3. The call log is cleared at the end so
  // that a test can compare it with an exact list of its own calls.
  void configure() {
    startDevice();
    const Packet reply = answer(urbPacket(selectConfigurationUrb(true, {4, 0}).bytes, true));
    ASSERT_EQ(reply->Status, 0u);
    calls.clear();
  }
  uint64_t pipe(uint8_t address) { return pipeHandle(*server, address); }
  // A bulk URB takes 128 bytes in the 64-bit layout, so data sent or received starts at offset 128
  // of the parcel. For an OUT transfer the caller passes the data, and length should match its
  // size.
  Packet bulk(uint8_t address, uint32_t length, uint32_t irp, uint8_t flags = kFlag64Bit,
              const std::vector<uint8_t>& out = {}) {
    UrbBytes urb(true, 128, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    urb.view().setPipeHandle(pipe(address));
    // Bit 7 of an endpoint address marks IN. For 0x81 the flags become 3, direction IN plus short
    // transfer accepted; for 0x02 they stay 0.
    urb.view().setTransferFlags((address & 0x80) != 0 ? 3 : 0);
    urb.view().setTransferBufferLength(length);
    urb.append(out);
    return transferPacket(urb, irp, flags);
  }
  // Control URBs take 136 bytes, so their data starts at offset 136. Request, value and index are
  // fixed and distinct, which lets a test see each of them arrive in its own field of the setup
  // packet.
  Packet vendor(uint8_t function, bool in, uint16_t length, uint32_t irp, const std::vector<uint8_t>& out = {}) {
    UrbBytes urb(true, 136, function);
    urb.view().setTransferFlags(in ? 1 : 0);
    urb.view().setTransferBufferLength(length);
    urb.view().setRequest(0x42);
    urb.view().setValue(0x1234);
    urb.view().setIndex(0x0005);
    urb.append(out);
    return transferPacket(urb, irp);
  }

  // Members are destroyed in reverse order: the fixture lets go of crypt and server before the hub
  // they were made with, and of the hub before the log its fake device writes to. Keep this order
  // when adding members.
  CallLog calls;
  DeviceHub hub;
  std::shared_ptr<MacServer> server;
  Crypt crypt;
};

// -------------------------------------------------------------- life cycle

TEST_F(MacServerTest, StartupMakesTheHubProxyAndNeedsPnPInformation) {
  // Startup hands out the hub's own objects, the same hub proxy and PnP information, and does not
  // open the device yet.
  EXPECT_EQ(server->hubProxy(), hub.usbDevice->hub);
  EXPECT_EQ(server->pnpInfo(), hub.info);
  EXPECT_FALSE(server->deviceProxy());  // opened by the first START_DEVICE

  hub.usbDevice->hasHub = false;
  hub.info = nullptr;
  Log().Clear();
  // Made directly, because the fixture's make() asserts that startup() returns 0.
  server = MacServer::make(&hub, MacServer::Options{0});
  // The error comes from the missing PnP information. A missing hub proxy alone is logged and
  // startup still succeeds, which AMissingHubProxyFallsBackToTheDeviceInformation relies on. Both
  // lines are logged, so the first problem does not end startup early.
  EXPECT_EQ(server->startup(), 19);
  EXPECT_TRUE(Log().Contains("[S] startup: Unable to create hub proxy"));
  EXPECT_TRUE(Log().Contains("[S] startup: Unable to create PnPInfo from device"));
}

TEST_F(MacServerTest, ClientSideOperationsAreRefused) {
  Log().Clear();
  // The server gets its requests through the crypt, so the calls by which a client queues and
  // fetches packets return an error and log their name. The read timeout calls below are
  // different: they work on this side too.
  EXPECT_EQ(server->enqueue(buffer::create(48), nullptr), 78);
  EXPECT_EQ(server->enqueue_ioctl(0, 0, 1, buffer::create(), nullptr), 78);
  EXPECT_EQ(server->dequeue(buffer::create(32)), 78);
  EXPECT_EQ(server->resetEndpoint(0), 78);
  EXPECT_TRUE(Log().Contains("[S] enqueue: Server does not use enqueue()"));
  EXPECT_TRUE(Log().Contains("Server does not use enqueue_ioctl()"));
  EXPECT_TRUE(Log().Contains("Server does not use dequeue()"));
  EXPECT_TRUE(Log().Contains("Server does not use resetEndpoint()"));
  EXPECT_EQ(server->getReadTimeout(), 100);
  server->onReadTimeout();
  EXPECT_TRUE(Log().Contains("[S] onReadTimeout"));
}

// ------------------------------------------------------- PnP and ports

TEST_F(MacServerTest, StartDeviceClaimsAndOpensOrSaysWhy) {
  struct Case {
    const char* what;
    int claim;
    bool opens;
    uint32_t status;
    const char* line;
  };
  // Claim results 19 and 60 both tell the client that the device does not exist, while another
  // claim error, here 14, is a plain failure. A claim that works followed by an open that fails is
  // a plain failure as well.
  const Case cases[] = {
      {"opened", 0, true, STATUS_SUCCESS, "[S] pnp_mn_start_device: Device opened."},
      {"cannot open", 0, false, STATUS_UNSUCCESSFUL, "[S] Cannot open device id 0x2a"},
      {"no device", 19, true, STATUS_DEVICE_DOES_NOT_EXIST, "[S] Cannot claim device id 0x2a: 19"},
      {"did not come back", 60, true, STATUS_DEVICE_DOES_NOT_EXIST, "[S] Cannot claim device id 0x2a: 60"},
      {"cannot claim", 14, true, STATUS_UNSUCCESSFUL, "[S] Cannot claim device id 0x2a: 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a new server, since one that has its device open answers START_DEVICE without
    // looking at claimResult or opens.
    make(MacServer::Options{0});
    hub.claimResult = c.claim;
    hub.usbDevice->opens = c.opens;
    Log().Clear();
    EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, c.status);
    EXPECT_TRUE(Log().Contains(c.line));
    // After a failure the server must not keep a device proxy, or a later start would take the
    // device for open.
    EXPECT_EQ(static_cast<bool>(server->deviceProxy()), c.status == STATUS_SUCCESS);
  }
  // Once open, a second start answers at once without claiming again.
  hub.claimResult = 0;
  // The last row failed to claim, so this start is the one that really opens the device; the count
  // is taken after it.
  startDevice();
  const int claims = hub.claims;
  EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, STATUS_SUCCESS);
  EXPECT_EQ(hub.claims, claims);
}

TEST_F(MacServerTest, RemoveDeviceClosesAndReleases) {
  startDevice();
  EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {}, false))->Status, STATUS_SUCCESS);
  // Removal drops the proxy and gives back the claim exactly once. The cancel-remove that follows
  // finds no device open and is still answered with success.
  EXPECT_FALSE(server->deviceProxy());
  EXPECT_EQ(hub.releases, 1);
  EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, {}, false))->Status, STATUS_SUCCESS);
}

TEST_F(MacServerTest, PnPDeviceStateBits) {
  // The client sends bits that the server decides for itself as well as one that it passes
  // through. With a healthy device the answer keeps just PNP_DEVICE_DONT_DISPLAY_IN_UI: the
  // disabled, failed, removed and not-disableable bits sent here are dropped and set again only as
  // the device's state calls for them.
  const uint64_t client = PNP_DEVICE_DISABLED | PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_FAILED |
                          PNP_DEVICE_REMOVED | PNP_DEVICE_NOT_DISABLEABLE;
  auto query = [&] {
    WUNP_out out;
    out.MajorFunction = IRP_MJ_PNP;
    out.MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    out.Information = client;
    out.Irp = 9;
    const Packet reply = answer(fromClient(out));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    return reply->Information;
  };
  // No device open: removed and disabled.
  EXPECT_EQ(query(), PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED | PNP_DEVICE_DISABLED);
  startDevice();
  // Connected and enabled: the client's other bits only.
  EXPECT_EQ(query(), PNP_DEVICE_DONT_DISPLAY_IN_UI);
  proxy().info = nexalis::USB::DeviceProxy::kDeviceInfoConnected;  // not enabled
  EXPECT_EQ(query(), PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_DISABLED);
  // The proxy is still there but cannot tell its state: the answer is failed and disabled, yet not
  // removed, unlike the case without an open device.
  proxy().infoResult = kIOReturnNotResponding;
  EXPECT_EQ(query(), PNP_DEVICE_DONT_DISPLAY_IN_UI | PNP_DEVICE_FAILED | PNP_DEVICE_DISABLED);
}

TEST_F(MacServerTest, PortResetGoesToTheDeviceOrElseItsHubPort) {
  auto reset = [&] { return answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_RESET_PORT, {}))->Status; };
  Log().Clear();
  // No device is open yet, so the reset goes to port 3 of the hub.
  EXPECT_EQ(reset(), STATUS_SUCCESS);
  EXPECT_TRUE(calls.has("ResetPort(3)"));
  EXPECT_TRUE(Log().Contains("[S] ioctl_usb_reset_port: Trying to reset port #3 of device hub"));
  startDevice();
  calls.clear();
  EXPECT_EQ(reset(), STATUS_SUCCESS);
  // The exact list shows that with an open device the hub's port is left alone.
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"Reset"});
  // A failed device reset is reported as a failure, although the hub's port could be reset a
  // moment ago. The log shows the code as a signed number: 0xE00002ED is -536870163.
  proxy().resetResult = kIOReturnNotResponding;
  Log().Clear();
  EXPECT_EQ(reset(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(Log().Find("[S] ioctl_usb_reset_port: -536870163 kIOReturnNotResponding, irp 77").empty());

  hub.usbDevice->hasHub = false;
  // The server takes its hub proxy at startup, so it has to be made again to notice that the hub
  // is gone. The new one has no device open either, which leaves nothing to reset.
  make(MacServer::Options{0});
  EXPECT_EQ(reset(), STATUS_UNSUCCESSFUL);  // neither a device nor a hub port
}

TEST_F(MacServerTest, PortStatusFromTheHubOrTheDeviceInformation) {
  // The record is filled with 0xFF so that a success which left it untouched would show up as a
  // wrong value. 0xDEAD stands for an answer whose data is not 4 bytes long.
  auto status = [&](size_t bytes, uint32_t expectStatus) -> uint32_t {
    const Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                            std::vector<uint8_t>(bytes, 0xFF)));
    EXPECT_EQ(reply->Status, expectStatus);
    return reply->data.size() == 4 ? le::load32(reply->data.data()) : 0xDEAD;
  };
  // The buffer has to be exactly 4 bytes: one byte less and one byte more are both refused.
  status(3, STATUS_INVALID_PARAMETER);
  status(5, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(status(4, STATUS_SUCCESS), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  EXPECT_TRUE(calls.has("GetPortStatus(3)"));
  hub.usbDevice->hub->status = 1;  // connected, not enabled
  EXPECT_EQ(status(4, STATUS_SUCCESS), USBD_PORT_CONNECTED);

  // The hub fails: without a device nothing answers; with one its information does.
  hub.usbDevice->hub->statusResult = kIOReturnNotResponding;
  // Both attempts are logged in order, first the hub's port status and then the device
  // information, which fails because no device has been opened.
  Log().Clear();
  status(4, STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(Log().Find("ioctl_usb_get_port_status, irp 77. GetPortStatus(3) failed: kIOReturnNotResponding").empty());
  EXPECT_FALSE(Log().Find("ioctl_usb_get_port_status, irp 77. GetDeviceInfo(3) failed: kIOReturnNoDevice").empty());
  startDevice();
  // The hub still fails, so this answer is derived from the device's own information. The enabled
  // bit is missing there and must be missing in the port status too.
  proxy().info = nexalis::USB::DeviceProxy::kDeviceInfoConnected;
  EXPECT_EQ(status(4, STATUS_SUCCESS), USBD_PORT_CONNECTED);
}

// Without a hub proxy the port status comes from the device information.
TEST_F(MacServerTest, AMissingHubProxyFallsBackToTheDeviceInformation) {
  hub.usbDevice->hasHub = false;
  make(MacServer::Options{0});
  startDevice();
  calls.clear();
  const Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                          std::vector<uint8_t>(4, 0)));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  EXPECT_EQ(le::load32(reply->data.data()), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  // Only the device information is asked for; without a hub proxy there is no attempt at
  // GetPortStatus first.
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"GetDeviceInfo"});
}

TEST_F(MacServerTest, BusTimeAndFrameNumber) {
  startDevice();
  // The function code goes into the first 4 bytes of the record, and 0xEE in the rest exposes
  // result fields that the server forgot to write.
  auto call = [&](uint32_t function, size_t bytes) {
    std::vector<uint8_t> record(bytes, 0xEE);
    if (bytes >= 4) le::store32(record.data(), function);
    return answer(requestPacket(IRP_MJ_PNP_CALLBACK, 0, record));
  };
  Packet reply = call(kFiQueryBusTime, 48);
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  // The result is in the 4 bytes at offset 4. The next 4 must have been set to 0; left alone they
  // would read 0xEEEEEEEE.
  EXPECT_EQ(le::load32(reply->data.data() + 4), 0x23456789u);
  EXPECT_EQ(le::load32(reply->data.data() + 8), 0u);
  EXPECT_TRUE(calls.has("GetFrameNumber"));
  reply = call(kFiQueryBusTimeEx, 48);
  EXPECT_TRUE(calls.has("GetFrameNumber(micro)"));
  // A record of 48 bytes is accepted, one of 52 is not: the size has to fit the function exactly,
  // and a longer record is refused too.
  EXPECT_EQ(call(kFiQueryBusTimeEx, 52)->Status, STATUS_INVALID_BUFFER_SIZE);
  proxy().frameResult = kIOReturnNotResponding;
  reply = call(kFiQueryBusTime, 48);
  EXPECT_EQ(reply->Status, STATUS_UNSUCCESSFUL);
  // On failure the time is set to 0, so the client does not take the 0xEE filling for a time.
  EXPECT_EQ(le::load32(reply->data.data() + 4), 0u);

  UrbBytes urb(true, sizeof(URB_GET_CURRENT_FRAME_NUMBER64), URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
  // The frame number goes in as 1234 while the proxy still fails from above. The request is
  // answered with success and the number at offset 24 is 0, so the client's own value does not
  // come back to it as a result.
  urb.view().setFrameNumber(1234);
  reply = answer(urbPacket(urb.bytes, true));
  EXPECT_EQ(reply->Status, STATUS_SUCCESS);
  EXPECT_EQ(le::load32(reply->data.data() + 24), 0u);
}

// ------------------------------------------------------- configuration

TEST_F(MacServerTest, SelectConfigurationSetsTheConfigurationAndEachInterface) {
  startDevice();
  calls.clear();
  iface(1).alternate = 1;  // interface 1 must go back to its alternate setting 0
  const Packet reply = answer(urbPacket(selectConfigurationUrb(true, {4, 0}).bytes, true));
  EXPECT_EQ(reply->Status, 0u);
  // The order matters: the configuration is set first, then each interface is asked for its
  // alternate setting, which is changed only if it differs. Interface 0 already reports 0 and gets
  // no set call; interface 1 reports 1 and is set to 0.
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"SetConfiguration(1)", "if0.GetAlternateInterface",
                                                      "if1.GetAlternateInterface", "if1.SetAlternateInterface(0)"}));
  // A failed alternate setting does not fail the configuration.
  iface(1).alternate = 1;
  // The alternate setting has to be 1 again for this case, because otherwise the server makes no
  // SetAlternateInterface call that could fail.
  iface(1).setAlternateResult = kIOReturnNotResponding;
  EXPECT_EQ(urbStatus(answer(urbPacket(selectConfigurationUrb(true, {4, 0}).bytes, true))), 0u);

  // A failed SetConfiguration does fail the request, with the device layer's error converted to a
  // USBD status.
  proxy().configurationResult = kIOReturnNotResponding;
  EXPECT_EQ(urbStatus(answer(urbPacket(selectConfigurationUrb(true, {4, 0}).bytes, true))),
            static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotResponding)));
}

TEST_F(MacServerTest, UnconfigureAndNoDevice) {
  // Without a device open the device is gone.
  EXPECT_EQ(urbStatus(answer(urbPacket(selectConfigurationUrb(true, {4, 0}).bytes, true))), USBD_STATUS_DEVICE_GONE);
  startDevice();
  // A SELECT_CONFIGURATION URB without a configuration descriptor asks to unconfigure the device,
  // which becomes SetConfiguration(0).
  UrbBytes none(true, 40, URB_FUNCTION_SELECT_CONFIGURATION);
  calls.clear();
  EXPECT_EQ(urbStatus(answer(urbPacket(none.bytes, true))), 0u);
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"SetConfiguration(0)"});
  proxy().configurationResult = kIOReturnNotResponding;
  // Unconfiguring answers with this fixed status, whereas a failed selection above answers with
  // the converted error of the device layer.
  EXPECT_EQ(urbStatus(answer(urbPacket(none.bytes, true))), USBD_STATUS_SET_CONFIG_FAILED);
}

TEST_F(MacServerTest, GetConfigurationAndInterfaceAnswerOneByte) {
  configure();
  proxy().configuration = 1;
  UrbBytes get(true, 136, URB_FUNCTION_GET_CONFIGURATION);
  get.view().setTransferBufferLength(1);
  Packet reply = answer(urbPacket(get.bytes, true));
  // The 136 bytes of the control URB plus the one byte of the answer.
  ASSERT_EQ(reply->data.size(), 137u);
  EXPECT_EQ(reply->data[136], 1);
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 1u);
  iface(1).alternate = 1;
  UrbBytes getInterface(true, 136, URB_FUNCTION_GET_INTERFACE);
  getInterface.view().setTransferBufferLength(1);
  getInterface.view().setU16(NUVO_LAYOUT_OFFSET(URB_CONTROL_GET_INTERFACE_REQUEST, Interface, true), 1);
  reply = answer(urbPacket(getInterface.bytes, true));
  ASSERT_EQ(reply->data.size(), 137u);
  EXPECT_EQ(reply->data[136], 1);
  // The device has no interface 7 open, so there is no alternate setting to read and the request
  // fails.
  getInterface.view().setU16(NUVO_LAYOUT_OFFSET(URB_CONTROL_GET_INTERFACE_REQUEST, Interface, true), 7);
  reply = answer(urbPacket(getInterface.bytes, true));
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_DEVICE_GONE);
}

// ------------------------------------------------------------- control

TEST_F(MacServerTest, VendorRequestRunsAsynchronouslyAndAnswersTheBytesThatCame) {
  configure();
  // No answer yet: the request stays pending until the transfer completes.
  EXPECT_TRUE(deliver(vendor(URB_FUNCTION_VENDOR_DEVICE, true, 64, 31)).empty());
  EXPECT_TRUE(server->isPending(31));
  HeldTransfer t = proxy().transfers.take();
  // 0xC0 is IN (0x80) plus vendor (0x40) plus recipient device (0). The OUT request to an
  // interface further down gives 0x41: vendor (0x40) plus recipient interface (1).
  EXPECT_EQ(t.control.bmRequestType, 0xC0);
  EXPECT_EQ(t.control.bRequest, 0x42);
  EXPECT_EQ(t.control.wValue, 0x1234);
  EXPECT_EQ(t.control.wIndex, 5);
  EXPECT_EQ(t.control.wLength, 64);
  for (int i = 0; i < 10; ++i) t.buffer[i] = static_cast<uint8_t>(0xA0 + i);
  const size_t before = hub.sent();
  // The completion arrives on another thread than the request did, as it does with the real device
  // layer. The join makes sure that the answer has been sent before the hub is read.
  std::thread([&] { t.done(10, 0); }).join();  // the device layer's completion thread
  const std::vector<Packet> sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Status, STATUS_SUCCESS);
  EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), 10u);
  ASSERT_EQ(sent[0]->data.size(), 146u);  // the URB and the bytes that came, not the whole area
  EXPECT_EQ(sent[0]->data[136], 0xA0);
  EXPECT_FALSE(server->isPending(31));

  // OUT: the data sent goes to the device.
  EXPECT_TRUE(deliver(vendor(URB_FUNCTION_VENDOR_INTERFACE, false, 3, 32, {7, 8, 9})).empty());
  t = proxy().transfers.take();
  EXPECT_EQ(t.control.bmRequestType, 0x41);
  ASSERT_EQ(t.control.wLength, 3);
  EXPECT_EQ(std::vector<uint8_t>(t.buffer, t.buffer + 3), (std::vector<uint8_t>{7, 8, 9}));
  // The transfer counts 3 bytes and still reports a stall; the status decides, so the client sees
  // the stall.
  t.done(3, static_cast<IOReturn>(kIOUSBPipeStalled));
  const Packet stalled = hub.packetsSince(hub.sent() - 1)[0];
  EXPECT_EQ(urbStatus(stalled), USBD_STATUS_STALL_PID);
}

TEST_F(MacServerTest, ControlFailuresAnswerAtOnce) {
  configure();
  // The submission itself fails, so no completion will ever come. The server has to answer and to
  // take the request off its pending list right there; otherwise the client would wait for good.
  proxy().asyncResult = kIOReturnNotResponding;
  Log().Clear();
  Packet reply = answer(vendor(URB_FUNCTION_VENDOR_DEVICE, true, 64, 33));
  EXPECT_EQ(urbStatus(reply), static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotResponding)));
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 0u);
  EXPECT_FALSE(server->isPending(33));
  EXPECT_FALSE(Log().Find("do_urb_control_vendor_or_class_request: ControlRequestAsync failed: kIOReturnNotResponding")
                   .empty());

  // CLEAR_FEATURE(ENDPOINT_HALT), which the platform keeps to itself: the
  // halt is cleared through the endpoint's pipe, on both ends, and the
  // answer is the pipe's.
  proxy().asyncResult = kIOReturnNotPermitted;
  UrbBytes clear(true, 136, URB_FUNCTION_CONTROL_TRANSFER);
  clear.view().setTransferFlags(USBD_DEFAULT_PIPE_TRANSFER);
  // One row per endpoint: which pipe call the clear should lead to, what that call returns and the
  // status the client should see.
  struct HaltRow {
    uint8_t endpoint;
    IOReturn pipeResult;
    uint32_t status;
    std::vector<std::string> calls;
  };
  // 0x81 and 0x02 lead to pipe indexes 0 and 1 of interface 0. An error from the pipe is handed
  // on. An endpoint without a selected pipe is an error with no pipe call, and endpoint 0 succeeds
  // with no pipe call.
  const HaltRow halts[] = {
      {0x81, 0, 0, {"if0.ClearPipeStall(0, both)"}},
      {0x02, 0, 0, {"if0.ClearPipeStall(1, both)"}},
      {0x81, kIOReturnNotResponding, static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotResponding)),
       {"if0.ClearPipeStall(0, both)"}},
      {0x85, 0, static_cast<uint32_t>(ioReturnToUsbdStatus(static_cast<int>(0xE0004057))), {}},  // not selected
      {0x00, 0, 0, {}},  // the default pipe keeps no halt
  };
  for (const HaltRow& row : halts) {
    SCOPED_TRACE(row.endpoint);
    calls.clear();
    iface(0).clearResult = row.pipeResult;
    // The 8 bytes of a standard setup packet: 0x02 addresses an endpoint, 1 is CLEAR_FEATURE,
    // value 0 is ENDPOINT_HALT, and the low byte of wIndex names the endpoint. The length is 0.
    const uint8_t setup[8] = {0x02, 1, 0, 0, row.endpoint, 0, 0, 0};
    clear.view().setSetupPacket(setup);
    reply = answer(urbPacket(clear.bytes, true));
    EXPECT_EQ(urbStatus(reply), row.status);
    // The ordinary request is tried first each time; the pipe is used only after the device layer
    // has refused it.
    std::vector<std::string> expected = {"ControlRequestAsync"};  // refused
    expected.insert(expected.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(calls.calls(), expected);
  }
  iface(0).clearResult = 0;
  // The same refusal of another request is a failure.
  calls.clear();
  // Request 3 is SET_FEATURE with the same feature and endpoint. Clearing the halt here would do
  // the opposite of what was asked, so the refusal must reach the client.
  const uint8_t other[8] = {0x02, 3, 0, 0, 0x81, 0, 0, 0};
  clear.view().setSetupPacket(other);
  EXPECT_EQ(urbStatus(answer(urbPacket(clear.bytes, true))),
            static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotPermitted)));
  EXPECT_FALSE(calls.has("if0.ClearPipeStall(0, both)"));
  // A control transfer to another pipe is not supported.
  clear.view().setTransferFlags(0);
  EXPECT_EQ(urbStatus(answer(urbPacket(clear.bytes, true))), USBD_STATUS_NOT_SUPPORTED);
}

// A peer's setup packet that asks for more than its URB's area: the device
// is never asked to move more than the area holds.
TEST_F(MacServerTest, AControlTransferNeverAsksMoreThanItsArea) {
  configure();
  UrbBytes urb(true, 136, URB_FUNCTION_CONTROL_TRANSFER);
  urb.view().setTransferFlags(USBD_DEFAULT_PIPE_TRANSFER | USBD_TRANSFER_DIRECTION_IN);
  urb.view().setTransferBufferLength(4);
  // Bytes 6 and 7 hold wLength in little-endian order, 64 here, while the URB has room for 4. The
  // smaller of the two must reach the device, or its answer would be written past the area.
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};  // wLength 64
  urb.view().setSetupPacket(setup);
  EXPECT_TRUE(deliver(urbPacket(urb.bytes, true)).empty());
  HeldTransfer t = proxy().transfers.take();
  EXPECT_EQ(t.control.wLength, 4);
  t.done(4, 0);
}

TEST_F(MacServerTest, FeatureRequestsRunOnTheDefaultPipe) {
  configure();
  UrbBytes feature(true, 136, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
  feature.view().setValue(0);  // FeatureSelector ENDPOINT_HALT
  feature.view().setIndex(0x81);
  EXPECT_TRUE(deliver(urbPacket(feature.bytes, true)).empty());
  HeldTransfer t = proxy().transfers.take();
  // The URB carries only the feature and the endpoint; the server builds the setup packet. 0x02 is
  // a standard OUT request to an endpoint, 1 is CLEAR_FEATURE, and there is no data stage.
  EXPECT_EQ(t.control.bmRequestType, 0x02);
  EXPECT_EQ(t.control.bRequest, 1);
  EXPECT_EQ(t.control.wValue, 0);
  EXPECT_EQ(t.control.wIndex, 0x81);
  EXPECT_EQ(t.control.wLength, 0);
  t.done(0, 0);
}

TEST_F(MacServerTest, AControlRequestReopensALostDevice) {
  configure();
  server->onDeviceDetached();
  EXPECT_FALSE(server->deviceProxy());
  // The detach dropped the proxy without a request from the client. One more claim after this
  // count shows that the control request itself claimed and opened the device again.
  const int claims = hub.claims;
  EXPECT_TRUE(deliver(vendor(URB_FUNCTION_VENDOR_DEVICE, true, 4, 34)).empty());
  EXPECT_EQ(hub.claims, claims + 1);
  EXPECT_TRUE(server->deviceProxy());
  proxy().transfers.take().done(0, 0);

  // When the device cannot be claimed again, the request is answered at once instead of staying
  // pending.
  hub.claimResult = 19;
  server->onDeviceDetached();
  EXPECT_EQ(urbStatus(answer(vendor(URB_FUNCTION_VENDOR_DEVICE, true, 4, 35))), USBD_STATUS_DEVICE_GONE);
}

TEST_F(MacServerTest, MsFeatureDescriptorAsksTheVendorCodeFirst) {
  configure();
  UrbBytes urb(true, 136, URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR);
  urb.view().setTransferBufferLength(40);
  urb.view().setU8(128, 0);     // recipient device
  urb.view().setU8(130, 0);     // interface
  urb.view().setU8(131, 0);     // page
  urb.view().setU16(132, 4);    // compatible ID descriptor
  // No valid OS string: not supported.
  EXPECT_EQ(urbStatus(answer(urbPacket(urb.bytes, true))), USBD_STATUS_NOT_SUPPORTED);

  // Stands in for the device's answer to the synchronous read of string descriptor 0xEE: wValue
  // 0x03EE is descriptor type 3, string, with index 0xEE. Setting it only now also shows that the
  // earlier refusal is not remembered.
  proxy().sync = [](const nexalis::USB::DeviceProxy::ControlRequestParams& p, uint32_t& done) {
    EXPECT_EQ(p.bmRequestType, 0x80);
    EXPECT_EQ(p.wValue, 0x03EE);
    EXPECT_EQ(p.wIndex, 0x0409);
    EXPECT_EQ(p.wLength, 1024);
    // An 18-byte string descriptor: its length, type 3, the signature MSFT100 as seven 16-bit
    // characters in bytes 2 to 15, then the vendor code 0x77 in byte 16 and a padding byte.
    const uint8_t os[18] = {18, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0, 0x77, 0};
    std::memcpy(p.data, os, sizeof os);
    done = sizeof os;
    return IOReturn{0};
  };
  EXPECT_TRUE(deliver(urbPacket(urb.bytes, true)).empty());
  HeldTransfer t = proxy().transfers.take();
  EXPECT_EQ(t.control.bmRequestType, 0xC0);
  // The vendor code read from the OS string becomes the request code, and the URB's descriptor
  // index 4 becomes wIndex.
  EXPECT_EQ(t.control.bRequest, 0x77);
  EXPECT_EQ(t.control.wIndex, 4);
  EXPECT_EQ(t.control.wLength, 40);
  t.done(40, 0);
}

// --------------------------------------------------- bulk and interrupt

TEST_F(MacServerTest, BulkTransfersGoToTheirPipeIndex) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 512, 40)).empty());
  HeldTransfer read = iface(0).transfers.take();
  EXPECT_EQ(read.op, "read");
  EXPECT_EQ(read.pipe, 0);
  EXPECT_EQ(read.length, 512u);
  // The device delivers 100 of the 512 bytes asked for. The answer then measures 128 + 100 = 228
  // bytes, so the unused part of the area is not sent.
  std::memset(read.buffer, 0x5C, 100);
  size_t before = hub.sent();
  read.done(100, 0);
  std::vector<Packet> sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), 100u);
  EXPECT_EQ(sent[0]->data.size(), 228u);

  const std::vector<uint8_t> out(64, 0x11);
  EXPECT_TRUE(deliver(bulk(0x02, 64, 41, kFlag64Bit, out)).empty());
  HeldTransfer write = iface(0).transfers.take();
  EXPECT_EQ(write.op, "write");
  EXPECT_EQ(write.pipe, 1);
  EXPECT_EQ(std::vector<uint8_t>(write.buffer, write.buffer + 64), out);
  before = hub.sent();
  write.done(64, 0);
  sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), 64u);
}

TEST_F(MacServerTest, EarlyCompletedOutTransfersAreNeverAnswered) {
  configure();
  const std::vector<uint8_t> out(8, 0x22);
  // The early completion flag means that no answer goes out for this OUT transfer, neither on
  // delivery nor when the device is done.
  EXPECT_TRUE(deliver(bulk(0x02, 8, 42, kFlag64Bit | kFlagEarlyCompletion, out)).empty());
  const size_t before = hub.sent();
  iface(0).transfers.take().done(8, 0);
  EXPECT_EQ(hub.sent(), before);
  // Even a failed submission stays unanswered. The request must still leave the pending list, as
  // no completion will come to remove it.
  iface(0).asyncResult = kIOReturnNotResponding;
  EXPECT_TRUE(deliver(bulk(0x02, 8, 43, kFlag64Bit | kFlagEarlyCompletion, out)).empty());
  EXPECT_FALSE(server->isPending(43));
}

TEST_F(MacServerTest, BulkFailuresAnswerAtOnce) {
  configure();
  iface(0).asyncResult = kIOReturnNotResponding;
  Packet reply = answer(bulk(0x81, 512, 44));
  EXPECT_EQ(urbStatus(reply), static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotResponding)));
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 0u);
  // An interface that is not open.
  hub.usbDevice->proxy->interfaces.erase(0);
  reply = answer(bulk(0x81, 512, 45));
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_DEVICE_GONE);
}

// The device writes a bulk IN area, which is not zeroed beforehand: the
// answer carries only the bytes that came, and a read that could not start
// answers its area zeroed, never what the storage held before.
TEST_F(MacServerTest, ABulkInAnswerCarriesNoFormerBytes) {
  configure();
  // Makes a request whose spare storage is dirty: the data grows by 512 bytes, is filled with 0xEE
  // and shrinks again. When the server grows it for the answer area, those bytes can reappear
  // unless it zeroes them or leaves them out.
  auto dirtied = [&](uint32_t irp) {
    Packet packet = bulk(0x81, 512, irp);
    const size_t urbBytes = packet->data.size();
    packet->data.resize(urbBytes + 512);
    std::memset(packet->data.data() + urbBytes, 0xEE, 512);
    packet->data.resize(urbBytes);  // the storage keeps them
    return packet;
  };
  iface(0).asyncResult = kIOReturnNotResponding;
  Packet reply = answer(dirtied(46));
  // The part of the answer behind the URB. It may be empty or hold zeros, but a single 0xEE makes
  // the count below fall short of its size.
  const auto [area, held] = urbView(reply).trailing();
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 0u);
  EXPECT_EQ(std::count(area, area + held, 0), static_cast<std::ptrdiff_t>(held));

  iface(0).asyncResult = 0;
  EXPECT_TRUE(deliver(dirtied(47)).empty());
  HeldTransfer read = iface(0).transfers.take();
  // The device writes 3 bytes of 512, so the other 509 are not defined. Exactly these 3 may appear
  // in the answer.
  std::memset(read.buffer, 0x5C, 3);
  const size_t before = hub.sent();
  read.done(3, 0);
  const std::vector<Packet> sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  const auto [bytes, count] = urbView(sent[0]).trailing();
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + count), (std::vector<uint8_t>{0x5C, 0x5C, 0x5C}));
}

// An answer area that could not travel in one parcel is refused by
// prepareTransferBuffer; the request is answered with an error at once.
TEST_F(MacServerTest, AnAreaTooLargeForAParcelIsAnsweredWithAnError) {
  configure();
  // An area as large as a whole parcel body leaves no room for the URB in front of it.
  const uint32_t tooLarge = static_cast<uint32_t>(kMaxParcelBodyBytes);
  Packet reply = answer(bulk(0x81, tooLarge, 46));
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_INSUFFICIENT_RESOURCES);
  // The refusal comes before the submission: no transfer was started and nothing stays pending.
  EXPECT_EQ(iface(0).transfers.size(), 0u);
  EXPECT_FALSE(server->isPending(46));

  // Four packets of a quarter each add up to the same area, so the isochronous path has to make
  // the same check.
  UrbBytes urb = isochUrbFor(pipe(0x84), 4, tooLarge / 4);
  const size_t before = hub.sent();
  EXPECT_TRUE(deliver(transferPacket(urb, 47)).size() == 1);
  reply = sentSince(before).at(0);
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_INSUFFICIENT_RESOURCES);
}

// ------------------------------------------------------------- streams

// An auto-in request makes a stream that reads the pipe ahead; the request
// stays at the head and is answered again with each chunk.
TEST_F(MacServerTest, AutoInRequestIsAnsweredWithEveryChunk) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 64, 50, kFlag64Bit | kFlagAutoIn)).empty());
  // 0x2A is the fake's device id, and endpoint 0x81 is pipe 0/0, as the stream's log lines show
  // it.
  StreamContext::Ptr stream = StreamRegistry::find(0x2A, 0, 0);
  ASSERT_TRUE(stream);
  // For an auto-in request the stream reads in pieces of the request's own length.
  EXPECT_EQ(stream->readSize, 64u);
  EXPECT_EQ(stream->Irp, 50u);
  for (int round = 0; round < 3; ++round) {
    HeldTransfer read = iface(0).transfers.take();
    EXPECT_EQ(read.length, 64u);
    std::memset(read.buffer, round + 1, 64);
    const size_t before = hub.sent();
    // The middle round is short, 20 bytes of 64. It is answered at once with 128 + 20 = 148 bytes
    // and not held back until 64 have come. Each completion also submits the next read, which the
    // following round takes.
    read.done(round == 1 ? 20 : 64, 0);
    const std::vector<Packet> sent = sentSince(before);
    ASSERT_EQ(sent.size(), 1u) << round;
    EXPECT_EQ(sent[0]->Irp, 50u);
    EXPECT_TRUE(sent[0]->autoIn);
    const uint32_t bytes = round == 1 ? 20u : 64u;
    EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), bytes);
    ASSERT_EQ(sent[0]->data.size(), 128u + bytes);
    EXPECT_EQ(sent[0]->data[128], round + 1);
    EXPECT_EQ(stream->packetCount(), 1u);  // still waiting at the head
  }
}

TEST_F(MacServerTest, AStalledStreamPipeIsResetAndReadsOn) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 64, 51, kFlag64Bit | kFlagAutoIn)).empty());
  Log().Clear();
  // A stall with no bytes sends the stream through a pipe reset and a clearing of the halt on both
  // ends before it reads again; without those the next read would meet the same halt.
  iface(0).transfers.take().done(0, static_cast<IOReturn>(kIOUSBPipeStalled));
  EXPECT_TRUE(calls.has("if0.ResetPipe(0)"));
  EXPECT_TRUE(calls.has("if0.ClearPipeStall(0, both)"));
  EXPECT_FALSE(Log().Find("[S] stream: pipe 0x00/0x00 error kIOUSBPipeStalled").empty());
  ASSERT_EQ(iface(0).transfers.size(), 1u);  // the next read
  // An abort does not end the stream: it is logged and another read is submitted.
  iface(0).transfers.take().done(0, kIOReturnAborted);
  EXPECT_FALSE(Log().Find("[S] stream: pipe was aborted (0x00/0x00)").empty());
  EXPECT_EQ(iface(0).transfers.size(), 1u);
}

// A stream read that took bytes before it was aborted (a cancel) or failed
// still hands them on: the auto-in request is answered with them, and the
// stream reads on or ends as the status says.
TEST_F(MacServerTest, AStreamReadCutShortStillAnswersTheBytesItTook) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 64, 53, kFlag64Bit | kFlagAutoIn)).empty());
  struct Case {
    IOReturn status;
    uint8_t fill;
    size_t reads;  // reads submitted afterwards
  };
  // The stream goes on after the first two errors, so each row takes the read that the row before
  // left behind. kIOReturnNoDevice ends the stream and must stay last.
  const Case cases[] = {
      {kIOReturnAborted, 0xA1, 1},
      {static_cast<IOReturn>(kIOUSBPipeStalled), 0xA2, 1},
      {kIOReturnNoDevice, 0xA3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.status);
    HeldTransfer read = iface(0).transfers.take();
    std::memset(read.buffer, c.fill, 24);
    const size_t before = hub.sent();
    read.done(24, c.status);
    const std::vector<Packet> sent = sentSince(before);
    // At least one parcel, and the first has to be the one with the bytes. It reports success,
    // since the 24 bytes did arrive even though the read was cut short.
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0]->Irp, 53u);
    EXPECT_EQ(urbStatus(sent[0]), USBD_STATUS_SUCCESS);
    EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0]->data.data() + 128, sent[0]->data.data() + sent[0]->data.size()),
              std::vector<uint8_t>(24, c.fill));
    EXPECT_EQ(iface(0).transfers.size(), c.reads);
  }
}

// A stream whose reads fail for good answers the requests waiting on it
// with the failure instead of leaving them waiting.
TEST_F(MacServerTest, AFailedStreamAnswersItsWaitingRequests) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 64, 52, kFlag64Bit | kFlagAutoIn)).empty());
  Log().Clear();
  const size_t before = hub.sent();
  // No bytes and an error that ends the stream: it leaves the registry, submits no further read
  // and answers the waiting request with the converted error.
  iface(0).transfers.take().done(0, kIOReturnNoDevice);
  EXPECT_FALSE(Log().Find("[S] stream: URB failed with 0xe00002c0 (0x00/0x00)").empty());
  EXPECT_FALSE(StreamRegistry::find(0x2A, 0, 0));
  const std::vector<Packet> sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(urbStatus(sent[0]), USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(server->isPending(52));
  EXPECT_EQ(iface(0).transfers.size(), 0u);
}

// With "fix_usb30" a SuperSpeed device serves every bulk IN request from a
// stream whose read size comes from the endpoint; each is answered once.
TEST_F(MacServerTest, FixUsb30StreamsServeEachRequestOnce) {
  // Speed and options both have to be in place before configure(), because the choice to serve
  // bulk IN requests from a stream depends on them. The requests below carry no auto-in flag.
  hub.info->speed = USB_SPEED_SUPER;
  make(MacServer::Options{1});
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 1000, 60)).empty());
  StreamContext::Ptr stream = StreamRegistry::find(0x2A, 0, 0);
  ASSERT_TRUE(stream);
  // 65536 bytes, independent of the 1000 bytes the request asks for; an auto-in stream would use
  // the request's length.
  EXPECT_EQ(stream->readSize, 128u * 512);  // below the default bulk transfer size
  EXPECT_TRUE(deliver(bulk(0x81, 1000, 61)).empty());  // queued behind the first

  HeldTransfer read = iface(0).transfers.take();
  ASSERT_EQ(read.length, 65536u);
  // Each byte holds its own position modulo 256, so a wrong split between the two answers would
  // show.
  for (uint32_t i = 0; i < 1500; ++i) read.buffer[i] = static_cast<uint8_t>(i);
  size_t before = hub.sent();
  read.done(1500, 0);  // short: one USB transfer of 1500 bytes
  std::vector<Packet> sent = sentSince(before);
  // One read of 1500 bytes answers both requests: the first takes its full 1000 and the second the
  // 500 that remain. The second does not wait for more, because the short read ended the USB
  // transfer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->Irp, 60u);
  EXPECT_EQ(urbView(sent[0]).TransferBufferLength(), 1000u);
  EXPECT_EQ(sent[1]->Irp, 61u);
  EXPECT_EQ(urbView(sent[1]).TransferBufferLength(), 500u);
  // The second answer starts with byte 1000 of the read: 1000 - 3 * 256 = 232, or 0xE8.
  EXPECT_EQ(sent[1]->data[128], static_cast<uint8_t>(1000 & 0xFF));
  // An ordinary request leaves the stream once it is answered, while an auto-in request would stay
  // at the head.
  EXPECT_EQ(stream->packetCount(), 0u);
  EXPECT_FALSE(server->isPending(60));

  // Bytes waiting in the stream answer the next request at once.
  read = iface(0).transfers.take();
  std::memset(read.buffer, 0x33, 10);
  read.done(10, 0);
  const Packet reply = answer(bulk(0x81, 64, 62));
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 10u);
}

// ------------------------------------------------------------ isochronous

UrbBytes isochUrb(uint64_t handle, bool in, uint32_t packets, uint32_t frameBytes, uint32_t flags) {
  // Unlike isochUrbFor this fills in the packet records. Three packets of 192 bytes get the
  // offsets 0, 192 and 384, a buffer length of 576 and a URB of 140 + 36 = 176 bytes. For OUT the
  // data follows the URB.
  const size_t length = 140 + 12 * packets;
  UrbBytes urb(true, length, URB_FUNCTION_ISOCH_TRANSFER);
  urb.view().setPipeHandle(handle);
  urb.view().setTransferFlags(flags | (in ? 1u : 0u));
  urb.view().setTransferBufferLength(packets * frameBytes);
  urb.view().setNumberOfPackets(packets);
  for (uint32_t i = 0; i < packets; ++i) {
    urb.view().setIsoPacketOffset(i, i * frameBytes);
    urb.view().setIsoPacketLength(i, frameBytes);
  }
  if (!in) urb.append(std::vector<uint8_t>(packets * frameBytes, 0x66));
  return urb;
}

TEST_F(MacServerTest, IsochronousInMovesFramesTogetherAndConvertsStatuses) {
  configure();
  EXPECT_TRUE(deliver(transferPacket(isochUrb(pipe(0x84), true, 3, 192, USBD_START_ISO_TRANSFER_ASAP), 70)).empty());
  HeldTransfer t = iface(0).transfers.take();
  EXPECT_EQ(t.op, "isoch-read");
  EXPECT_EQ(t.pipe, 3);
  EXPECT_EQ(t.frameCount, 3u);
  EXPECT_EQ(t.frameLength, 192u);
  // Each frame lies at its full-size place in the buffer and has its own fill value, so the answer
  // shows where each one was moved.
  for (int f = 0; f < 3; ++f) std::memset(t.buffer + 192 * f, 0x10 + f, 192);
  // 8-byte records: (status, requested, actual)
  std::vector<uint8_t> records(24, 0);
  // The status takes 4 bytes, then come two 16-bit counts: the length asked for and the length
  // that came.
  auto record = [&](int i, uint32_t status, uint16_t actual) {
    le::store32(records.data() + 8 * i, status);
    le::store16(records.data() + 8 * i + 4, 192);
    le::store16(records.data() + 8 * i + 6, actual);
  };
  record(0, 0, 192);
  record(1, static_cast<uint32_t>(kIOReturnUnderrun), 100);
  record(2, static_cast<uint32_t>(kIOReturnOverrun), 192);
  const size_t before = hub.sent();
  // The last argument tells the two record formats apart: false for these 8-byte records, true for
  // the 24-byte ones in the next test.
  t.isochDone(records.data(), 3, 0, false);
  const std::vector<Packet> sent = sentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  const UrbView urb = urbView(sent[0]);
  // The URB as a whole succeeds even though frame 2 failed; errors of single frames show in their
  // packet records.
  EXPECT_EQ(urb.Status(), 0u);
  EXPECT_EQ(urb.StartFrame(), 500u);
  // The bytes that came, 192 + 100 + 192, and not the 576 of the buffer.
  EXPECT_EQ(urb.TransferBufferLength(), 484u);
  EXPECT_EQ(urb.IsoPacketLength(1), 100u);
  EXPECT_EQ(urb.IsoPacketStatus(1), 0u);  // underrun counts as success
  EXPECT_EQ(urb.IsoPacketStatus(2), USBD_STATUS_BABBLE_DETECTED);
  ASSERT_EQ(sent[0]->data.size(), 176u + 484);
  EXPECT_EQ(sent[0]->data[176 + 191], 0x10);
  EXPECT_EQ(sent[0]->data[176 + 192], 0x11);
  // Frame 2 was read to offset 384 and goes out at 192 + 100 = 292, so the 92 unused bytes of
  // frame 1 are not sent.
  EXPECT_EQ(sent[0]->data[176 + 292], 0x12);  // frame 2 follows frame 1's 100 bytes
}

TEST_F(MacServerTest, IsochronousHostRecordsLeaveTheDataInPlace) {
  configure();
  EXPECT_TRUE(deliver(transferPacket(isochUrb(pipe(0x84), true, 2, 192, USBD_START_ISO_TRANSFER_ASAP), 71)).empty());
  HeldTransfer t = iface(0).transfers.take();
  std::memset(t.buffer, 0x21, 384);
  // Two records of 24 bytes. The status is at offset 0, the two counts are 32 bits wide at offsets
  // 4 and 8.
  std::vector<uint8_t> records(48, 0);
  for (int i = 0; i < 2; ++i) {
    le::store32(records.data() + 24 * i + 4, 192);
    le::store32(records.data() + 24 * i + 8, 192);
  }
  // The second record starts at offset 24. It gets an error status but keeps its count of 192, so
  // the total stays 2 * 192 = 384.
  le::store32(records.data() + 24, static_cast<uint32_t>(kIOReturnIsoTooOld));
  const size_t before = hub.sent();
  t.isochDone(records.data(), 2, 0, true);
  const Packet reply = sentSince(before).at(0);
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 384u);
  EXPECT_EQ(urbView(reply).IsoPacketStatus(1), USBD_STATUS_ISO_NOT_ACCESSED_LATE);
}

TEST_F(MacServerTest, IsochronousOutAbortAndRefusals) {
  configure();
  EXPECT_TRUE(deliver(transferPacket(isochUrb(pipe(0x03), false, 2, 192, USBD_START_ISO_TRANSFER_ASAP), 72)).empty());
  HeldTransfer t = iface(0).transfers.take();
  EXPECT_EQ(t.op, "isoch-write");
  EXPECT_EQ(t.pipe, 2);
  EXPECT_EQ(t.frameLength, 192u);  // IsoPacket[1].Offset
  size_t before = hub.sent();
  // A completion with no records at all must be accepted; with status 0 the transfer simply counts
  // as successful.
  t.isochDone(nullptr, 0, 0, false);
  Packet reply = sentSince(before).at(0);
  EXPECT_EQ(urbStatus(reply), 0u);
  EXPECT_EQ(reply->data.size(), 140u + 24);  // no data goes back

  // Aborted: cancelled, every packet's length and status 0.
  EXPECT_TRUE(deliver(transferPacket(isochUrb(pipe(0x84), true, 2, 192, USBD_START_ISO_TRANSFER_ASAP), 73)).empty());
  t = iface(0).transfers.take();
  before = hub.sent();
  Log().Clear();
  // Again there are no records to convert, so the server itself has to clear the packet lengths,
  // which were sent as 192.
  t.isochDone(nullptr, 0, kIOReturnAborted, false);
  reply = sentSince(before).at(0);
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_CANCELED);
  EXPECT_EQ(reply->Status, STATUS_CANCELLED);
  EXPECT_EQ(urbView(reply).IsoPacketLength(0), 0u);
  EXPECT_EQ(urbView(reply).IsoPacketLength(1), 0u);
  EXPECT_TRUE(Log().Contains("DoSendISOCResponse: ISOC request was aborted, irp 73"));

  // Not as soon as possible: unsupported, answered at once.
  before = hub.sent();
  // The flags leave out USBD_START_ISO_TRANSFER_ASAP, so the client wants to fix the start frame
  // itself.
  deliver(transferPacket(isochUrb(pipe(0x84), true, 2, 192, 0), 74));
  reply = sentSince(before).at(0);
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_NOT_SUPPORTED);
}

// ------------------------------------------------------ pipe requests

TEST_F(MacServerTest, PipeRequests) {
  configure();
  struct Row {
    uint16_t function;
    std::vector<std::string> calls;
  };
  // Endpoint 0x02 is pipe index 1. The plain clear works on the host's side of the pipe, while the
  // combined request resets the pipe first and then clears the halt on both ends.
  const Row rows[] = {
      {URB_FUNCTION_ABORT_PIPE, {"if0.AbortPipe(1)"}},
      {URB_FUNCTION_SYNC_RESET_PIPE, {"if0.ResetPipe(1)"}},
      {URB_FUNCTION_SYNC_CLEAR_STALL, {"if0.ClearPipeStall(1)"}},
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, {"if0.ResetPipe(1)", "if0.ClearPipeStall(1, both)"}},
  };
  for (const Row& row : rows) {
    calls.clear();
    UrbBytes urb(true, 40, row.function);
    urb.view().setPipeHandle(pipe(0x02));
    EXPECT_EQ(urbStatus(answer(urbPacket(urb.bytes, true))), 0u);
    EXPECT_EQ(calls.calls(), row.calls);
  }
  // The reset still works and only the second step fails; the request must then report that
  // failure and not the success of the first step.
  iface(0).clearResult = kIOReturnNotResponding;
  UrbBytes urb(true, 40, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  urb.view().setPipeHandle(pipe(0x02));
  Log().Clear();
  EXPECT_EQ(urbStatus(answer(urbPacket(urb.bytes, true))),
            static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnNotResponding)));
  EXPECT_FALSE(Log().Find("[S] do_urb_pipe_request(0x2, SYNC_RESET_CLEAR_STALL) ClearPipeStall() failed").empty());
}

// -------------------------------------------------------------- cancel

TEST_F(MacServerTest, CancelAbortsThePipeAndTheCompletionAnswers) {
  configure();
  // A cancel is a parcel without a URB: it carries the cancel mark and the Irp number of the
  // request it is meant for.
  WUNP_out cancel;
  cancel.is64 = true;
  cancel.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  cancel.setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
  cancel.Cancel = 1;

  EXPECT_TRUE(deliver(bulk(0x81, 512, 80)).empty());
  cancel.Irp = 80;
  calls.clear();
  // The cancel gets no answer of its own. It aborts the pipe, and the aborted transfer's
  // completion answers the original request as cancelled, so that request is answered once.
  EXPECT_TRUE(deliver(fromClient(cancel)).empty());
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"if0.AbortPipe(0)"});
  const size_t before = hub.sent();
  iface(0).transfers.take().done(0, kIOReturnAborted);
  EXPECT_EQ(urbStatus(sentSince(before).at(0)), USBD_STATUS_CANCELED);

  EXPECT_TRUE(deliver(vendor(URB_FUNCTION_VENDOR_DEVICE, true, 4, 81)).empty());
  cancel.Irp = 81;
  calls.clear();
  deliver(fromClient(cancel));
  // A control request has no pipe of an interface, so its cancel aborts the default pipe.
  EXPECT_EQ(calls.calls(), std::vector<std::string>{"AbortPipeZero"});
  proxy().transfers.take().done(0, kIOReturnAborted);

  // No request 82 was ever sent. A cancel can cross with the answer to its request, so an unknown
  // number is logged and not treated as an error.
  cancel.Irp = 82;
  Log().Clear();
  deliver(fromClient(cancel));
  EXPECT_TRUE(Log().Contains("[S] do_cancel_irp(82): URB already completed?"));
}

// A completion that comes after the server is gone only logs.
TEST_F(MacServerTest, ACompletionAfterTheServerIsGoneOnlyLogs) {
  configure();
  EXPECT_TRUE(deliver(bulk(0x81, 512, 90)).empty());
  HeldTransfer read = iface(0).transfers.take();
  // The transfer is still held when the fixture gives up its server, so the completion must find
  // out by itself that there is nobody left to answer for. It must not touch the server or send
  // anything through the hub.
  server->shutdown();
  server.reset();
  Log().Clear();
  const size_t before = hub.sent();
  read.done(10, 0);
  EXPECT_TRUE(Log().Contains("Cannot complete URB, server gone"));
  EXPECT_EQ(hub.sent(), before);
}

}  // namespace
}  // namespace nuvo::testing
