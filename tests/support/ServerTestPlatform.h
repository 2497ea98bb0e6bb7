// Test support for the server translator: a hub that keeps every parcel the
// server sends, a platform that records each platform call and answers with
// a scripted status at once or keeps the packet for a later answer, and
// builders of the request packets a client sends, all over the wire format.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/nuvo/Compression.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/Server.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo::testing {

using Packet = Server::Packet;

// One configuration, two interfaces:
//   interface 0: bulk IN 0x81 and OUT 0x02 (512), isochronous OUT 0x03 and IN 0x84 (192)
//   interface 1: alternate 0 without endpoints; alternate 1 with interrupt IN 0x85 and OUT 0x06 (16)
inline const std::vector<uint8_t> kTestConfiguration = {
    0x09, 0x02, 0x4E, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration 1, 78 bytes, 2 interfaces
    0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  // interface 0, 4 endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
    0x07, 0x05, 0x03, 0x01, 0xC0, 0x00, 0x01,              // isochronous OUT
    0x07, 0x05, 0x84, 0x01, 0xC0, 0x00, 0x01,              // isochronous IN
    0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 0
    0x09, 0x04, 0x01, 0x01, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 1
    0x07, 0x05, 0x85, 0x03, 0x10, 0x00, 0x04,              // interrupt IN
    0x07, 0x05, 0x06, 0x03, 0x10, 0x00, 0x04,              // interrupt OUT
};

inline std::shared_ptr<PnPInfo> testPnPInfo() {
  auto info = std::make_shared<PnPInfo>();
  info->devnum = 5;
  const uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x01, 1, 2, 3, 1};
  std::copy(std::begin(descriptor), std::end(descriptor), info->deviceDescriptor.begin());
  info->deviceClass = 0xFF;
  info->deviceSubClass = 0x01;
  info->deviceProtocol = 0x02;
  info->speed = USB_SPEED_HIGH;
  info->product = "Test Dongle";
  info->serial = "SN0001";
  info->RootHubPortNumber = 3;
  info->HubPortNumber = {3, 2, 0, 0, 0};
  info->root_hub_vid = 0x106B;
  info->root_hub_pid = 2;
  info->root_hub_rev = 0x0119;
  info->root_hub_bcdUSB = 0x0200;
  info->root_hub_product = "EHCI Host Controller";
  return info;
}

// The hub: keeps every parcel; sends may come from any thread.
class TestHub : public IdleNet {
 public:
  std::shared_ptr<velmaric::Device> device;
  int sendResult = 0;

  const std::shared_ptr<velmaric::Device>& getName() override { return device; }
  uint32_t getDeviceId() override { return 0x2A; }
  std::string getPeerName() override { return {}; }
  void onPeerName(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    peerNames.push_back(name);
  }
  int send(const buffer& parcel, size_t*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    parcels_.push_back(parcel);
    return sendResult;
  }

  std::vector<buffer> parcels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parcels_;
  }
  size_t sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parcels_.size();
  }
  // The request packets sent since parcel `from`, read back as the client reads them.
  std::vector<Packet> packetsSince(size_t from) {
    std::vector<Packet> packets;
    const std::vector<buffer> all = parcels();
    for (size_t i = from; i < all.size(); ++i) {
      const buffer& parcel = all[i];
      EXPECT_GE(parcel.size(), kWunpParcelHeaderBytes);
      EXPECT_EQ(le::load32(parcel.data() + 16), 1u) << "a server answer";
      packets.push_back(receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes));
    }
    return packets;
  }

  std::vector<std::string> peerNames;

 private:
  std::mutex mutex_;
  std::vector<buffer> parcels_;
};

// One platform call as the server made it.
struct Call {
  std::string op;
  Packet packet;
  std::vector<uint8_t> urb;  // the URB's bytes (its Length) at the call
  bool urbIs64 = false;
  EndpointDescr::Ptr endpoint;
  ConfigurationDescr::Ptr configuration;
  InterfaceDescr::Ptr iface;
  uint32_t irp = 0;
  uint32_t length = 0;
  uint16_t interface = 0;
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  bool flag = false;  // noInData, out or get, by operation
  uint32_t timeout = 0;
  int kind = -1;
};

// The platform: records each call; packet operations answer at once with
// the packet (URB status `usbdStatus`, or Status `ntStatus` for requests
// without a URB), or keep it when `defer` is set; status operations return
// `usbdStatus`.
class TestServer : public Server {
 public:
  explicit TestServer(Net* hub, std::shared_ptr<PnPInfo> info = testPnPInfo()) : Server(hub) {
    setPnPInfo(std::move(info));
  }
  using Server::setPnPInfo;

  std::vector<Call> calls;
  uint32_t usbdStatus = 0;
  uint32_t ntStatus = 0;
  bool defer = false;
  std::vector<Packet> held;
  // Runs in the platform operation before it answers (fills transfer bytes and the like).
  std::function<void(Call&)> onCall;

  // Completes a kept packet as the device layer would: its stored callback
  // (if any) gives the packet to send.
  int complete(const Packet& packet) {
    Packet answer = packet->callback ? packet->callback(packet) : packet;
    return sendWunp(answer);
  }

  const Call* last(const std::string& op) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->op == op) return &*it;
    }
    return nullptr;
  }

  // NetTranslator's client-side and read-timeout operations.
  int enqueue(const buffer&, const Completion&) override { return 78; }
  int enqueue_ioctl(uintptr_t, uint32_t, int, buffer, Completion) override { return 78; }
  int dequeue(const buffer&) override { return 78; }
  int resetEndpoint(uint32_t) override { return 78; }
  double getReadTimeout() override { return 100; }
  void onReadTimeout() override {}

  Packet pnp_mn_query_pnp_device_state(const Packet& p) override { return plain("pnp_mn_query_pnp_device_state", p); }
  Packet ioctl_usb_reset_port(const Packet& p) override { return plain("ioctl_usb_reset_port", p); }
  Packet ioctl_usb_get_port_status(const Packet& p) override { return plain("ioctl_usb_get_port_status", p); }
  Packet fi_query_bus_time(const Packet& p) override { return plain("fi_query_bus_time", p); }
  Packet fi_query_bus_time_ex(const Packet& p) override { return plain("fi_query_bus_time_ex", p); }
  Packet pnp_mn_start_device(const Packet& p) override { return plain("pnp_mn_start_device", p); }
  Packet pnp_mn_remove_device(const Packet& p) override { return plain("pnp_mn_remove_device", p); }
  Packet pnp_mn_cancel_remove_device(const Packet& p) override { return plain("pnp_mn_cancel_remove_device", p); }
  Packet urb_get_current_frame_number(const Packet& p) override {
    Call call = make("urb_get_current_frame_number", p, nullptr);
    return finishUrb(call);
  }
  void do_cancel_irp(uint32_t irp) override {
    Call call;
    call.op = "do_cancel_irp";
    call.irp = irp;
    record(call);
  }
  uint32_t do_unconfigure_device(const Packet& p) override {
    record(make("do_unconfigure_device", p, nullptr));
    return usbdStatus;
  }
  uint32_t do_urb_select_configuration(const Packet& p, const ConfigurationDescr::Ptr& configuration) override {
    Call call = make("do_urb_select_configuration", p, nullptr);
    call.configuration = configuration;
    record(call);
    return usbdStatus;
  }
  uint32_t do_urb_select_interface(const Packet& p, const InterfaceDescr::Ptr& iface) override {
    Call call = make("do_urb_select_interface", p, nullptr);
    call.iface = iface;
    record(call);
    return usbdStatus;
  }
  Packet do_urb_get_configuration(const Packet& p, UrbView urb, uint32_t length) override {
    Call call = make("do_urb_get_configuration", p, &urb);
    call.length = length;
    return finishUrb(call);
  }
  Packet do_urb_get_interface(const Packet& p, UrbView urb, uint32_t length, uint16_t interface) override {
    Call call = make("do_urb_get_interface", p, &urb);
    call.length = length;
    call.interface = interface;
    return finishUrb(call);
  }
  Packet do_urb_get_ms_feature_descriptor(const Packet& p, UrbView urb, int reserved) override {
    Call call = make("do_urb_get_ms_feature_descriptor", p, &urb);
    call.kind = reserved;
    return finishUrb(call);
  }
  Packet do_urb_control_transfer_ex(const Packet& p, UrbView urb, bool noInData, uint32_t timeout) override {
    Call call = make("do_urb_control_transfer_ex", p, &urb);
    call.flag = noInData;
    call.timeout = timeout;
    return finishUrb(call);
  }
  Packet do_urb_bulk_or_interrupt_transfer(const Packet& p, UrbView urb, const EndpointDescr::Ptr& endpoint,
                                           uint32_t length, bool out) override {
    Call call = make("do_urb_bulk_or_interrupt_transfer", p, &urb);
    call.endpoint = endpoint;
    call.length = length;
    call.flag = out;
    return finishUrb(call);
  }
  Packet do_urb_isoc_transfer(const Packet& p, UrbView urb, const EndpointDescr::Ptr& endpoint, bool out) override {
    Call call = make("do_urb_isoc_transfer", p, &urb);
    call.endpoint = endpoint;
    call.flag = out;
    return finishUrb(call);
  }
  Packet do_urb_control_feature_request(const Packet& p, UrbView urb, uint8_t bmRequestType,
                                        uint8_t bRequest) override {
    Call call = make("do_urb_control_feature_request", p, &urb);
    call.bmRequestType = bmRequestType;
    call.bRequest = bRequest;
    return finishUrb(call);
  }
  Packet do_urb_control_vendor_or_class_request(const Packet& p, UrbView urb, uint8_t bmRequestType,
                                                bool out) override {
    Call call = make("do_urb_control_vendor_or_class_request", p, &urb);
    call.bmRequestType = bmRequestType;
    call.flag = out;
    return finishUrb(call);
  }
  Packet do_urb_control_descriptor_request(const Packet& p, UrbView urb, uint8_t bmRequestType, uint8_t bRequest,
                                           uint16_t wValue, bool get) override {
    Call call = make("do_urb_control_descriptor_request", p, &urb);
    call.bmRequestType = bmRequestType;
    call.bRequest = bRequest;
    call.wValue = wValue;
    call.flag = get;
    return finishUrb(call);
  }
  Packet do_urb_control_get_status_request(const Packet& p, UrbView urb, uint8_t bmRequestType,
                                           uint8_t bRequest) override {
    Call call = make("do_urb_control_get_status_request", p, &urb);
    call.bmRequestType = bmRequestType;
    call.bRequest = bRequest;
    return finishUrb(call);
  }
  Packet do_urb_pipe_request(const Packet& p, const EndpointDescr::Ptr& endpoint, int kind) override {
    Call call = make("do_urb_pipe_request", p, nullptr);
    call.endpoint = endpoint;
    call.kind = kind;
    return finishUrb(call);
  }
  int do_get_descriptor_from_node_connection(const uint8_t*, buffer&) override {
    ADD_FAILURE() << "not called by the server";
    return 32;
  }
  Packet do_get_hub_descriptor(const Packet& p) override {
    ADD_FAILURE() << "not called by the server";
    return p;
  }

 private:
  static Call make(const char* op, const Packet& p, const UrbView* urb) {
    Call call;
    call.op = op;
    call.packet = p;
    call.irp = p ? p->Irp : 0;
    if (urb != nullptr && *urb) {
      call.urb.assign(urb->bytes(), urb->bytes() + std::min<size_t>(urb->Length(), urb->size()));
      call.urbIs64 = urb->is64();
    }
    return call;
  }
  void record(const Call& call) { calls.push_back(call); }
  Packet plain(const char* op, const Packet& p) {
    Call call = make(op, p, nullptr);
    if (onCall) onCall(call);
    record(call);
    if (defer) {
      held.push_back(p);
      return nullptr;
    }
    p->Status = ntStatus;
    return p;
  }
  Packet finishUrb(Call& call) {
    if (onCall) onCall(call);
    record(call);
    if (defer) {
      held.push_back(call.packet);
      return nullptr;
    }
    return setUrbStatus(call.packet, usbdStatus);
  }
};

// Forces URB tracing on for a scope.
class TraceOn {
 public:
  TraceOn() { setTraceUrbOverride(1); }
  ~TraceOn() { setTraceUrbOverride(-1); }
};

// A packet as the hub hands it over: serialized by the client, read back.
inline Packet fromClient(const WUNP_common& packet) {
  size_t outLength = 0;
  buffer parcel = serializeWunp(packet, 0, kDirectionClient, outLength);
  return receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes);
}

inline Packet requestPacket(uint8_t major, uint8_t minor, const std::vector<uint8_t>& data, bool is64 = true,
                            uint32_t irp = 77) {
  WUNP_out out;
  out.is64 = is64;
  out.Irp = irp;
  out.MajorFunction = major;
  out.MinorFunction = minor;
  out.data = buffer::fromBytes(data.data(), data.size());
  return fromClient(out);
}

inline Packet ioctlPacket(uint8_t major, uint32_t code, const std::vector<uint8_t>& data, bool is64 = true,
                          uint32_t irp = 77) {
  WUNP_out out;
  out.is64 = is64;
  out.Irp = irp;
  out.MajorFunction = major;
  out.setIoControlCode(code);
  out.data = buffer::fromBytes(data.data(), data.size());
  return fromClient(out);
}

inline Packet urbPacket(const std::vector<uint8_t>& data, bool is64, uint32_t irp = 77) {
  return ioctlPacket(wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL, wdk::IOCTL_INTERNAL_USB_SUBMIT_URB, data, is64, irp);
}

// A URB of `length` bytes with its Length and Function set; more bytes can follow.
struct UrbBytes {
  UrbBytes(bool is64, size_t length, uint16_t function) : is64(is64), bytes(length, 0) {
    view().setLength(static_cast<uint16_t>(length));
    view().setFunction(function);
  }
  UrbView view() { return UrbView(bytes.data(), bytes.size(), is64); }
  UrbBytes& append(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  bool is64;
  std::vector<uint8_t> bytes;
};

inline size_t controlUrbSize(bool is64) { return is64 ? 136 : 80; }

// A SELECT_CONFIGURATION URB for kTestConfiguration-like descriptors: one
// record per entry of `pipes` (interface i, alternate 0), pipes asking for
// the default transfer size, then the descriptor.
inline UrbBytes selectConfigurationUrb(bool is64, const std::vector<uint32_t>& pipes,
                                       const std::vector<uint8_t>& descriptor = kTestConfiguration) {
  size_t length = UrbView::firstInterfaceOffset(is64);
  for (uint32_t n : pipes) length += UsbdInterfaceInformation::sizeFor(n, is64);
  UrbBytes urb(is64, length, wdk::URB_FUNCTION_SELECT_CONFIGURATION);
  urb.view().setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationDescriptor, is64), 0x1000);
  size_t offset = UrbView::firstInterfaceOffset(is64);
  for (size_t i = 0; i < pipes.size(); ++i) {
    UsbdInterfaceInformation entry(urb.bytes.data() + offset, urb.bytes.size() - offset, is64);
    entry.setLength(static_cast<uint16_t>(UsbdInterfaceInformation::sizeFor(pipes[i], is64)));
    entry.setInterfaceNumber(static_cast<uint8_t>(i));
    entry.setNumberOfPipes(pipes[i]);
    for (uint32_t p = 0; p < pipes[i]; ++p) entry.setMaximumTransferSize(p, wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    offset += entry.Length();
  }
  urb.append(descriptor);
  return urb;
}

// A SELECT_INTERFACE URB with room for `room` pipes and NumberOfPipes `pipes`.
inline UrbBytes selectInterfaceUrb(bool is64, uint64_t configurationHandle, uint8_t number, uint8_t alternate,
                                   uint32_t pipes, size_t room) {
  const size_t length = UrbView::selectInterfaceOffset(is64) + UsbdInterfaceInformation::sizeFor(room, is64);
  UrbBytes urb(is64, length, wdk::URB_FUNCTION_SELECT_INTERFACE);
  urb.view().setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_INTERFACE, ConfigurationHandle, is64), configurationHandle);
  UsbdInterfaceInformation entry = urb.view().selectedInterface();
  entry.setLength(static_cast<uint16_t>(UsbdInterfaceInformation::sizeFor(room, is64)));
  entry.setInterfaceNumber(number);
  entry.setAlternateSetting(alternate);
  entry.setNumberOfPipes(pipes);
  for (size_t p = 0; p < room; ++p) entry.setMaximumTransferSize(p, wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  return urb;
}

// The pipe handle of an endpoint address in the server's current
// configuration; a test failure and 0 when it has none.
inline uint64_t pipeHandle(const Server& server, uint8_t address) {
  const auto& configuration = server.currentConfiguration();
  for (size_t i = 0; configuration && i < configuration->interfaceCount(); ++i) {
    for (const auto& endpoint : configuration->interfaceAt(i)->endpoints) {
      if (endpoint->EndpointAddress == address) return endpoint->handle;
    }
  }
  ADD_FAILURE() << "no pipe " << int{address};
  return 0;
}

// The fixture: a server on a test hub, started, fed through its bundle.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TestServer>(&hub);
    crypt = server->createCrypt(nullptr);
    ASSERT_EQ(server->startup(), 0);
  }

  // Delivers a packet as the hub does; the packets sent because of it.
  std::vector<Packet> deliver(const Packet& packet) {
    const size_t before = hub.sent();
    crypt.onReceived()(packet);
    return hub.packetsSince(before);
  }
  // Delivers a packet that must be answered once, at once.
  Packet answer(const Packet& packet) {
    std::vector<Packet> sent = deliver(packet);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? WUNP_in::make() : sent.front();
  }

  // Selects kTestConfiguration (64-bit unless told) and returns the tree.
  ConfigurationDescr::Ptr configure(bool is64 = true) {
    UrbBytes urb = selectConfigurationUrb(is64, {4, 0});
    Packet reply = answer(urbPacket(urb.bytes, is64));
    EXPECT_EQ(reply->Status, 0u);
    EXPECT_TRUE(server->currentConfiguration());
    return server->currentConfiguration();
  }
  // The pipe handle of an endpoint address in the current configuration.
  uint64_t pipe(uint8_t address) { return pipeHandle(*server, address); }

  static uint32_t urbStatusOf(const Packet& packet) {
    return packet->data.size() >= 8 ? le::load32(packet->data.data() + 4) : 0xDEADBEEF;
  }

  TestHub hub;
  std::unique_ptr<TestServer> server;
  Crypt crypt;
};

}  // namespace nuvo::testing
