// A hub and a translator meeting through Net, NetTranslator and nuvo::Crypt
// the way the device layer drives them: the hub takes the bundle, starts the
// client through `connected`, and hands received parcels to `received`; the
// translator answers through Net::send.
#include "usb/nuvo/Crypt.h"

#include <gtest/gtest.h>

#include <vector>

#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/NetTranslator.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/proxy/DeviceProxy.h"
#include "usb/nuvo/proxy/HubProxy.h"
#include "usb/nuvo/proxy/InterfaceProxy.h"

namespace nuvo {
namespace {

// Stands in for the client end of the link. It answers a packet inside the received callback
// itself, so a test can look at the reply as soon as the callback returns.
class EchoTranslator : public NetTranslator {
 public:
  // The hub is kept as a raw pointer because the hub owns the translator through a shared_ptr; an
  // owning pointer back would form a cycle that never frees either.
  explicit EchoTranslator(Net* hub) : hub_(hub) {}

  // Stores the speed callback first, since the connected lambda calls it later. Both lambdas
  // capture this, so the returned bundle must not be used after the translator is gone.
  Crypt createCrypt(const SpeedCallback& speed) override {
    speed_ = speed;
    return Crypt(
        hub_, [this] { speed_(USB_SPEED_HIGH); return 0; },
        [this](const std::shared_ptr<WUNP_in>& packet) {
          // Answer with the request's Irp and data, as a server would.
          packet->Status = 0;
          // The length reported is that of the request's own data, so a 64-byte request must come
          // back with Information 64.
          packet->Information = packet->data.size();
          size_t out = 0;
          // send gets the address of out and reads it inside the call, after serializeWunp has
          // returned, so the order in which the two arguments are evaluated does not matter.
          hub_->send(serializeWunp(*packet, hub_->getWunpCompression(), kDirectionServer, out), &out);
        },
        nullptr, nullptr);
  }
  int startup() override { return 0; }
  void shutdown() override {}
  void onDeviceDetached() override {}
  // Completes before returning, with 4 bytes whatever the message size. The test sends 8 bytes and
  // expects 4, which shows that the result came from here.
  int enqueue(const buffer&, const Completion& completion) override {
    completion(buffer::create(4));
    return 0;
  }
  int enqueue_ioctl(uintptr_t, uint32_t, int, buffer, Completion) override { return 22; }
  int dequeue(const buffer&) override { return 0; }
  // A non-zero result that the test can recognise after it has passed through the hub.
  int resetEndpoint(uint32_t) override { return 22; }
  double getReadTimeout() override { return 0.5; }
  void onReadTimeout() override {}

 private:
  Net* hub_;
  SpeedCallback speed_;
};

// A hub without a transport: send records parcels for inspection, and the request calls go
// straight to the translator. The translator must be set before any of those calls, as they
// dereference it unchecked.
class LoopHub : public IdleNet {
 public:
  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return 77; }
  std::string getPeerName() override { return {}; }
  int getWunpCompression() override { return compression; }
  // Records the length next to the parcel at the same index, with 0 when the caller passes no
  // length pointer.
  int send(const buffer& parcel, size_t* outLength) override {
    sent.push_back(parcel);
    lengths.push_back(outLength != nullptr ? *outLength : 0);
    return 0;
  }
  int claimUSBDevice() override { return 19; }
  int enqueue(const buffer& message, const NetTranslator::Completion& completion) override {
    return translator->enqueue(message, completion);
  }
  int enqueue_ioctl(uintptr_t context, uint32_t id, int function, buffer input,
                    NetTranslator::Completion completion) override {
    return translator->enqueue_ioctl(context, id, function, input, completion);
  }
  int dequeue(const buffer& message) override { return translator->dequeue(message); }
  int resetEndpoint(uint32_t pipe) override { return translator->resetEndpoint(pipe); }

  // Assigned after construction, because the translator needs the hub's address first.
  std::shared_ptr<NetTranslator> translator;
  int compression = 0;
  std::vector<buffer> sent;
  std::vector<size_t> lengths;

 private:
  // Stays null here; it is a member because getName returns a reference and needs an object that
  // outlives the call.
  std::shared_ptr<velmaric::Device> name_;
};

TEST(CryptTest, HubAndTranslatorTalkThroughTheBundle) {
  LoopHub hub;
  hub.translator = std::make_shared<EchoTranslator>(&hub);
  usb_device_speed reported = USB_SPEED_UNKNOWN;
  // The lambda writes to a local by reference, so reported has to outlive every use of the
  // bundle's connected callback.
  Crypt crypt = hub.translator->createCrypt([&reported](usb_device_speed s) { reported = s; });
  Crypt copy = crypt;  // copies share one bundle
  // The accessors return references into the shared Impl, so equal addresses prove that both
  // handles use one bundle, not two equal ones.
  EXPECT_EQ(&copy.onReceived(), &crypt.onReceived());
  EXPECT_EQ(crypt.owner(), &hub);
  EXPECT_FALSE(crypt.onDeviceNameReceived());
  ASSERT_EQ(hub.translator->startup(), 0);

  // Calls a copy of the callback, as a hub does. The speed arrives during this call, so reported
  // can be checked right after it.
  Crypt::Connected connected = crypt.onConnected();
  EXPECT_EQ(connected(), 0);
  EXPECT_EQ(reported, USB_SPEED_HIGH);

  // A client request arrives as a parcel body and is answered.
  WUNP_in::Ptr request = WUNP_in::make();
  request->Irp = 31;
  request->MajorFunction = kIrpMjInternalDeviceControl;
  request->data = buffer::create(64);
  size_t out = 0;
  buffer parcel = serializeWunp(*request, 0, kDirectionClient, out);
  // receiveWunp takes the body without the parcel prefix, so the pointer moves forward and the
  // size shrinks by the same amount.
  WUNP_in::Ptr received = receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes);
  ASSERT_TRUE(received);
  Crypt::Received deliver = crypt.onReceived();
  // The translator answers before this returns, so exactly one parcel must be in hub.sent
  // afterwards.
  deliver(received);
  ASSERT_EQ(hub.sent.size(), 1u);
  WUNP_in::Ptr answer = receiveWunp(hub.sent[0].data() + kParcelPrefixBytes, hub.sent[0].size() - kParcelPrefixBytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Irp, 31u);
  EXPECT_EQ(answer->Information, 64u);
  EXPECT_EQ(hub.sent[0][16], 1u);  // an answer's type word

  // The driver bridge's calls reach the translator through the hub.
  const std::shared_ptr<Net> registered(&hub, [](Net*) {});  // the test owns the hub
  // The registry keeps a weak reference, so registered must stay in scope for the lookup and the
  // unregistering below to find a live hub.
  ASSERT_TRUE(registerHub(hub.getDeviceId(), registered));
  const std::shared_ptr<Net> found = findHub(77);
  ASSERT_EQ(found.get(), &hub);
  size_t completed = 0;
  EXPECT_EQ(found->enqueue(buffer::create(8), [&completed](buffer b) { completed = b.size(); }), 0);
  EXPECT_EQ(completed, 4u);
  // The shift binds tighter than the bitwise or, so the pipe value is 0x8080.
  EXPECT_EQ(found->resetEndpoint(0x80 | 1 << 15), 22);
  // Returns true because registered still holds the hub. It also frees id 77 in the process-wide
  // registry for later tests.
  EXPECT_TRUE(unregisterHub(77));
}

// The proxy interfaces are complete enough to implement and call.
class FakeInterface : public nexalis::USB::InterfaceProxy {
 public:
  nexalis::USB::IOReturn GetAlternateInterface(uint8_t& alternate) override {
    alternate = 1;
    return 0;
  }
  nexalis::USB::IOReturn GetInterfaceNumber(uint8_t& number) override {
    number = 2;
    return 0;
  }
  nexalis::USB::IOReturn SetAlternateInterface(uint8_t) override { return 0; }
  nexalis::USB::IOReturn GetPipeInterval(uint8_t, uint8_t& interval) override {
    interval = 4;
    return 0;
  }
  // Reports the full requested length at once and leaves the buffer untouched, so the caller's
  // completion has run by the time ReadAsync returns.
  nexalis::USB::IOReturn ReadAsync(uint8_t, char*, uint32_t length,
                                   nexalis::USB::OnTransferComplete completion) override {
    completion(length, 0);
    return 0;
  }
  // Accepts the request but never calls the completion, unlike ReadAsync.
  nexalis::USB::IOReturn WriteAsync(uint8_t, char*, uint32_t, nexalis::USB::OnTransferComplete) override {
    return 0;
  }
  nexalis::USB::IOReturn IsochRead(uint8_t, void*, uint32_t, uint32_t, uint32_t, uint64_t& start,
                                   nexalis::USB::OnIsochComplete) override {
    start = 10;
    return 0;
  }
  nexalis::USB::IOReturn IsochWrite(uint8_t, void*, uint32_t, uint32_t, uint32_t, uint64_t&,
                                    nexalis::USB::OnIsochComplete) override {
    return 0;
  }
  nexalis::USB::IOReturn AbortPipe(uint8_t) override { return 0; }
  nexalis::USB::IOReturn ResetPipe(uint8_t) override { return 0; }
  nexalis::USB::IOReturn ClearPipeStall(uint8_t, bool) override { return 0; }
  nexalis::USB::IOReturn Shutdown() override { return 0; }
};

// Calls go through a base class pointer, so the test fails to compile if FakeInterface leaves a
// pure virtual method open.
TEST(CryptTest, ProxyInterfacesCanBeImplemented) {
  std::shared_ptr<nexalis::USB::InterfaceProxy> iface = std::make_shared<FakeInterface>();
  uint32_t done = 0;
  char data[16];
  // sizeof(data) is 16, and the fake passes that length to the completion, which gives done its
  // value.
  EXPECT_EQ(iface->ReadAsync(0, data, sizeof(data), [&done](uint32_t bytes, int) { done = bytes; }), 0);
  EXPECT_EQ(done, 16u);
  nexalis::USB::DeviceProxy::ControlRequestParams params;
  params.bmRequestType = 0x80;
  params.bRequest = 6;
  params.wValue = 0x0100;
  params.wLength = 18;
  params.data = data;
  // wIndex is not assigned above, so this checks that the struct starts it at zero.
  EXPECT_EQ(params.wIndex, 0);
  // The status bits go in the low half and the change bits in the high half: 0x0010 << 16 | 0x0103
  // is 0x00100103.
  const nexalis::USB::HubProxy::PortStatus status = nexalis::USB::HubProxy::MakePortStatus(0x0103, 0x0010);
  EXPECT_EQ(status, 0x00100103u);  // the GET_STATUS answer's 4 bytes, little-endian
  EXPECT_EQ(nexalis::USB::HubProxy::PortStatusBits(status) & nexalis::USB::HubProxy::kPortConnection, 1u);
  EXPECT_EQ(nexalis::USB::HubProxy::PortChangeBits(status), 0x0010);
  uint8_t number = 0, interval = 0;
  EXPECT_EQ(iface->GetInterfaceNumber(number), 0);
  EXPECT_EQ(iface->GetPipeInterval(0, interval), 0);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(interval, 4);
  EXPECT_EQ(iface->Shutdown(), 0);
}

}  // namespace
}  // namespace nuvo
