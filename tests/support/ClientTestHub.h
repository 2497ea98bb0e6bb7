// Test support for the client translator: a scripted hub that reads back
// every request the client sends, exactly as the server would receive it
// (parcel body rules), and a fixture that answers those requests with
// packets built as the server builds them and delivers them through the
// wire format to the client's `received` callback.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/nuvo/Client.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StreamContext.h"
#include "usb/nuvo/TransferMessage.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo::testing {

// The hub: keeps every request the client sends; sends may come from any thread.
class ScriptedHub : public IdleNet {
 public:
  uint32_t deviceId = 7;
  std::string peerName;
  int sendResult = 0;

  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return deviceId; }
  std::string getPeerName() override { return peerName; }
  void onDeviceName(const velmaric::Device& device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(device);
  }
  int send(const buffer& parcel, size_t*) override {
    EXPECT_GE(parcel.size(), kWunpParcelHeaderBytes);
    EXPECT_EQ(le::load32(parcel.data() + 16), 0u) << "a client request";
    EXPECT_EQ(le::load32(parcel.data() + 20), parcel.size() - kParcelPrefixBytes);
    WUNP_in::Ptr packet = receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(packet);
    return sendResult;
  }
  int claimUSBDevice() override { return 19; }

  std::vector<WUNP_in::Ptr> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t sentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  WUNP_in::Ptr last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.empty() ? nullptr : sent_.back();
  }
  std::vector<velmaric::Device> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::shared_ptr<velmaric::Device> name_;
  std::mutex mutex_;
  std::vector<WUNP_in::Ptr> sent_;
  std::vector<velmaric::Device> names_;
};

// One configuration, two interfaces:
//   interface 0: bulk IN 0x81 and OUT 0x02 (512), interrupt IN 0x83 (8),
//                isochronous OUT 0x04 and IN 0x85 (192)
//   interface 1: alternate 0 without endpoints; alternate 1 with interrupt IN 0x86 (16)
inline const std::vector<uint8_t> kClientTestConfiguration = {
    0x09, 0x02, 0x4A, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration 1, 74 bytes, 2 interfaces
    0x09, 0x04, 0x00, 0x00, 0x05, 0xFF, 0x00, 0x00, 0x00,  // interface 0, 5 endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,              // interrupt IN
    0x07, 0x05, 0x04, 0x01, 0xC0, 0x00, 0x01,              // isochronous OUT
    0x07, 0x05, 0x85, 0x01, 0xC0, 0x00, 0x01,              // isochronous IN
    0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 0
    0x09, 0x04, 0x01, 0x01, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 1
    0x07, 0x05, 0x86, 0x03, 0x10, 0x00, 0x04,              // interrupt IN
};

// The pipe handles the scripted server hands out: 0x1000 + endpoint address.
constexpr uint64_t kHandleBase = 0x1000;
constexpr uint64_t kConfigurationHandle = 0xC0F1;

inline std::vector<uint8_t> bytesOf(std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::vector<uint8_t> dataOf(const WUNP_common& p) {
  return std::vector<uint8_t>(p.data.data(), p.data.data() + p.data.size());
}
inline UrbView urbOf(const WUNP_common& p) { return UrbView(p.data.data(), p.data.size(), p.is64); }

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(defaultOptions()); }

  void TearDown() override {
    if (client) StreamRegistry::takeAll(client.get());
    setTraceUrbOverride(-1);
  }

  Client::Options defaultOptions() {
    Client::Options options;
    options.optimizeUsbTraffic = 0;
    options.userSpaceController = true;
    options.clock = [this] { return clockNow; };
    return options;
  }

  void make(Client::Options options) {
    if (client) StreamRegistry::takeAll(client.get());
    client = std::make_shared<MacClient>(&hub, std::move(options));
    crypt = client->createCrypt([this](usb_device_speed speed) { speeds.push_back(speed); });
    ASSERT_EQ(client->startup(), 0);
  }

  // An answer as the server makes it: the request's header and a copy of its data.
  static WUNP_in::Ptr answerOf(const WUNP_in::Ptr& request) {
    WUNP_in::Ptr answer = WUNP_in::make();
    static_cast<WUNP_common&>(*answer) = static_cast<const WUNP_common&>(*request);
    answer->data = buffer::fromBytes(request->data.data(), request->data.size());
    return answer;
  }
  // A URB answer: status written, data after the URB replaced by `in`.
  static WUNP_in::Ptr urbAnswer(const WUNP_in::Ptr& request, uint32_t usbdStatus, std::span<const uint8_t> in = {},
                                std::optional<uint32_t> transferLength = std::nullopt) {
    WUNP_in::Ptr answer = answerOf(request);
    const size_t length = urbOf(*answer).Length();
    answer->data.resize(length + in.size());
    if (!in.empty()) std::memcpy(answer->data.data() + length, in.data(), in.size());
    const UrbView urb = urbOf(*answer);
    urb.setTransferBufferLength(transferLength.value_or(static_cast<uint32_t>(in.size())));
    setUrbStatusOn(*answer, usbdStatus);
    return answer;
  }

  // Delivers a server packet through the wire format, as the hub does.
  void deliver(const WUNP_common& packet) {
    size_t outLength = 0;
    buffer parcel = serializeWunp(packet, 0, kDirectionServer, outLength);
    ASSERT_EQ(le::load32(parcel.data() + 16), 1u);
    crypt.onReceived()(receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes));
  }

  NetTranslator::Completion recorder() {
    return [this](buffer message) {
      std::lock_guard<std::mutex> lock(completionsMutex);
      completions.push_back(message);
    };
  }
  std::vector<buffer> completed() {
    std::lock_guard<std::mutex> lock(completionsMutex);
    return completions;
  }

  // Runs the start exchange to its end with the given Windows speed.
  void start(uint32_t windowsSpeed = 2) {
    const size_t before = hub.sentCount();
    ASSERT_EQ(crypt.onConnected()(), 0);
    ASSERT_EQ(hub.sentCount(), before + 1);
    deliver(*answerOf(hub.last()));
    WUNP_in::Ptr query = answerOf(hub.last());
    query->data.assign(nullptr, kUsbdiInterfaceV1Bytes);
    le::store16(query->data.data(), kUsbdiInterfaceV1Bytes);
    deliver(*query);
    WUNP_in::Ptr speed = answerOf(hub.last());
    le::store32(speed->data.data() + 4, windowsSpeed >= 2 ? 1 : 0);
    le::store32(speed->data.data() + 8, windowsSpeed);
    deliver(*speed);
  }

  // Sends a control transfer; returns the request the client sent.
  WUNP_in::Ptr control(const uint8_t setup[8], std::span<const uint8_t> out = {}, int expect = 0) {
    const size_t before = hub.sentCount();
    EXPECT_EQ(client->enqueue(makeControlMessage(++context, hub.deviceId, 0, setup, out), recorder()), expect);
    return hub.sentCount() > before ? hub.last() : nullptr;
  }

  // GET_DESCRIPTOR(configuration) answered with kClientTestConfiguration,
  // then SET_CONFIGURATION(1) answered with handles 0x1000 + address.
  void configure() {
    const uint8_t getConfig[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    WUNP_in::Ptr request = control(getConfig);
    ASSERT_TRUE(request);
    deliver(*urbAnswer(request, 0, kClientTestConfiguration));
    const uint8_t setConfig[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    request = control(setConfig);
    ASSERT_TRUE(request);
    deliver(*selectConfigurationAnswer(request));
    std::lock_guard<std::mutex> lock(completionsMutex);
    completions.clear();  // tests look at their own transfers' completions
  }

  // The server's select-configuration answer: the configuration handle and
  // every pipe of every record filled from kClientTestConfiguration.
  static WUNP_in::Ptr selectConfigurationAnswer(const WUNP_in::Ptr& request) {
    WUNP_in::Ptr answer = answerOf(request);
    const UrbView urb = urbOf(*answer);
    answer->data.resize(urb.Length());
    const UrbView view = urbOf(*answer);
    view.setConfigurationHandle(kConfigurationHandle);
    size_t offset = UrbView::firstInterfaceOffset(true);
    while (offset < view.Length()) {
      const UsbdInterfaceInformation record = view.interfaceAt(offset);
      fillPipes(record);
      offset += record.Length();
      if (record.Length() == 0) break;
    }
    setUrbStatusOn(*answer, 0);
    return answer;
  }
  static void fillPipes(const UsbdInterfaceInformation& record) {
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
    const std::vector<uint8_t>& d = kClientTestConfiguration;
    bool inside = false;
    for (size_t offset = 0; offset < d.size(); offset += d[offset]) {
      if (d[offset + 1] == 4) inside = d[offset + 2] == record.InterfaceNumber() && d[offset + 3] == record.AlternateSetting();
      if (d[offset + 1] == 5 && inside) endpoints.push_back({d[offset + 2], d[offset + 3]});
    }
    for (size_t i = 0; i < endpoints.size() && i < record.NumberOfPipes(); ++i) {
      record.setEndpointAddress(i, endpoints[i].first);
      record.setPipeType(i, endpoints[i].second & 3);
      record.setPipeHandle(i, kHandleBase + endpoints[i].first);
    }
  }

  ScriptedHub hub;
  std::shared_ptr<Client> client;
  Crypt crypt;
  std::vector<usb_device_speed> speeds;
  double clockNow = 1000.0;
  uint64_t context = 0x5000;
  std::mutex completionsMutex;
  std::vector<buffer> completions;
};

}  // namespace nuvo::testing
