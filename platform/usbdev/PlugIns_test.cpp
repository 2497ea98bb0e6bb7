// The plug-ins and the IOUSBHost objects share one rule of exclusive use:
// one holder of a device (a seize or a capture) and one of each interface
// (a seize or a claim) at a time, another client's hold refusing both. Both
// keep endpoint halts to themselves: a CLEAR_FEATURE(ENDPOINT_HALT) control
// request is refused, the pipes clear halts.
#include "platform/usbdev/PlugIns.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/usbdev/HostObjects.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"

namespace nxplatform::usbdev {
namespace {

// The fixture plugs a simulated HID dongle into port 1 of a simulated bus and publishes the bus,
// so that the tests start from the device's registry entry. From that one entry they make rival
// clients, plug-in interfaces and IOUSBHost objects, and check by result code who gets the device,
// the interface or the right to clear a halt. Interface entries are there only after
// SetConfiguration(1), so the tests that need one open and configure the device first. The dongle
// is also driven directly, to hold the device, to stall an endpoint or to read back its halt
// state.
class Exclusive : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::Bus::Options options;
    options.busNumber = 0x22;
    bus = usbsim::Bus::Create(options);
    ASSERT_TRUE(bus->Plug(1, dongle));
    publication = BusPublication::Publish(bus);
    service = publication->DeviceAt(1);
    ASSERT_TRUE(service);
  }
  // Each call makes a plug-in of its own, so two calls give two independent clients of the same
  // device entry. A failed step leaves made null, the cast then gives null too, and callers have
  // to check for it.
  std::shared_ptr<UsbDeviceInterface> DeviceInterface() {
    PlugIn::Ptr plugIn;
    int32_t score = 0;
    EXPECT_EQ(PlugIn::CreateForService(service, DeviceUserClientTypeId(), PlugInInterfaceId(), plugIn, score),
              kIOReturnSuccess);
    std::shared_ptr<PlugInInterface> made;
    if (plugIn) plugIn->QueryInterface(DeviceInterfaceId(), made);
    return std::dynamic_pointer_cast<UsbDeviceInterface>(made);
  }

  std::shared_ptr<usbsim::HidDongle> dongle = usbsim::HidDongle::Create();
  usbsim::Bus::Ptr bus;
  BusPublication::Ptr publication;
  Entry service;
};

TEST_F(Exclusive, OneHolderOfTheDeviceAtATime) {
  auto first = DeviceInterface();
  auto second = DeviceInterface();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->USBDeviceOpenSeize(), kIOReturnSuccess);
  EXPECT_EQ(second->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  HostError error;
  // Without a capture this open would succeed, as the one below does; it is the capture option
  // that asks for the hold which first already has.
  EXPECT_FALSE(HostDevice::Open(service, HostDevice::kOptionCapture, nullptr, &error, nullptr));
  EXPECT_EQ(error.code, kIOReturnExclusiveAccess);
  EXPECT_TRUE(HostDevice::Open(service, 0, nullptr, &error, nullptr));  // without capture: no hold
  ASSERT_EQ(first->USBDeviceClose(), kIOReturnSuccess);

  HostDevice::Ptr captured = HostDevice::Open(service, HostDevice::kOptionCapture, nullptr, &error, nullptr);
  ASSERT_TRUE(captured);
  EXPECT_EQ(second->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  // The pointer stays alive here, so it is Destroy itself that has to give the capture back, not
  // the object's destructor.
  captured->Destroy();
  ASSERT_EQ(second->USBDeviceOpenSeize(), kIOReturnSuccess);
  second.reset();  // dropping an open interface closes it

  // This hold belongs to the simulated device and to no client object, so it shows that a seize
  // also respects holds from outside both families.
  dongle->HoldExclusive();
  EXPECT_EQ(first->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  dongle->ReleaseExclusive();
  EXPECT_EQ(first->USBDeviceOpenSeize(), kIOReturnSuccess);
}

TEST_F(Exclusive, OneHolderOfEachInterfaceAtATime) {
  auto device = DeviceInterface();
  ASSERT_EQ(device->USBDeviceOpenSeize(), kIOReturnSuccess);
  // Setting the configuration is what brings the interface entries into the registry; the iterator
  // below lists those of the current configuration.
  ASSERT_EQ(device->SetConfiguration(1), kIOReturnSuccess);
  ServiceIterator::Ptr interfaces;
  ASSERT_EQ(device->CreateInterfaceIterator(interfaces), kIOReturnSuccess);
  Entry iface = interfaces->Next();
  ASSERT_TRUE(iface);
  // A null entry ends the iteration: this configuration has a single interface.
  EXPECT_FALSE(interfaces->Next());

  HostError error;
  HostInterface::Ptr claimed = HostInterface::Open(iface, 1, nullptr, &error, nullptr);
  ASSERT_TRUE(claimed);
  // Built straight from the entry, without PlugIn::CreateForService, as only the rule of exclusive
  // use matters here.
  UsbInterfaceInterface plugIn(iface);
  EXPECT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnExclusiveAccess);
  EXPECT_FALSE(HostInterface::Open(iface, 1, nullptr, &error, nullptr));
  // Dropping the last reference releases the claim, so the seize that was refused above now
  // succeeds.
  claimed.reset();
  ASSERT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnSuccess);
  ASSERT_EQ(plugIn.USBInterfaceClose(), kIOReturnSuccess);

  // A new configuration makes new interface entries: the old ones are gone.
  ASSERT_EQ(device->SetConfiguration(0), kIOReturnSuccess);
  // The test's own reference keeps the entry object alive after its termination, so it can still
  // be asked and handed to both families.
  EXPECT_FALSE(iface->IsActive());
  EXPECT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnNoDevice);
  EXPECT_FALSE(HostInterface::Open(iface, 1, nullptr, &error, nullptr));
  EXPECT_EQ(error.code, kIOReturnNoDevice);
}

// Each family refuses the standard request that would clear a halt behind
// its pipe's back, and clears it through the pipe: on both ends with
// ClearPipeStallBothEnds and clearStallWithError, on the host's side only
// with ClearPipeStall.
using EndpointHalts = Exclusive;

TEST_F(EndpointHalts, AreClearedThroughThePipesOnly) {
  constexpr uint8_t kIn = usbsim::HidDongle::kInterruptIn;
  // The setup packet as one number, lowest byte first: bmRequestType in bits 0-7 (0x02 is a
  // standard request to an endpoint), bRequest from bit 8, wValue from bit 16, wIndex from bit 32,
  // and wLength zero above that. The fields are widened to 64 bits before the shift, since
  // shifting a 32-bit value by 32 is undefined.
  constexpr uint64_t kClearHalt = 0x02 | uint64_t{usbsim::kReqClearFeature} << 8 |
                                  uint64_t{usbsim::kFeatureEndpointHalt} << 16 | uint64_t{kIn} << 32;
  auto device = DeviceInterface();
  ASSERT_TRUE(device);
  ASSERT_EQ(device->USBDeviceOpenSeize(), kIOReturnSuccess);
  ASSERT_EQ(device->SetConfiguration(1), kIOReturnSuccess);
  // DeviceRequestAsync needs a port. With one in place, its refusal below can only be about the
  // request, and the port can be checked for stray completions at the end.
  AsyncPort::Ptr port;
  ASSERT_EQ(device->CreateDeviceAsyncPort(port), kIOReturnSuccess);
  ServiceIterator::Ptr interfaces;
  ASSERT_EQ(device->CreateInterfaceIterator(interfaces), kIOReturnSuccess);
  const Entry iface = interfaces->Next();
  ASSERT_TRUE(iface);
  HostError error;
  // Opened without capture, since the plug-in already holds the device and a capture would be
  // refused.
  const HostDevice::Ptr host = HostDevice::Open(service, 0, nullptr, &error, nullptr);
  ASSERT_TRUE(host);

  // With the plug-in interface open (pipe reference 1 is the IN endpoint).
  auto plugIn = [&](const std::function<IOReturn(UsbInterfaceInterface&)>& call) {
    // The interface lives for one call only. Its destructor closes it on return, which leaves the
    // interface free for the next row, whichever family that row uses.
    UsbInterfaceInterface opened(iface);
    const IOReturn open = opened.USBInterfaceOpenSeize();
    return open != kIOReturnSuccess ? open : call(opened);
  };
  // With the IOUSBHost interface claimed and its IN pipe.
  auto pipe = [&](const std::function<bool(HostPipe&, HostError*)>& call) {
    HostError failed;
    const HostInterface::Ptr claimed = HostInterface::Open(iface, 1, nullptr, &failed, nullptr);
    const HostPipe::Ptr in = claimed ? claimed->CopyPipeWithAddress(kIn, &failed) : nullptr;
    // A call that fails without setting a code is turned into kIOReturnError, so that a row cannot
    // take it for a success.
    if (!in || !call(*in, &failed)) return failed.code != kIOReturnSuccess ? failed.code : kIOReturnError;
    return kIOReturnSuccess;
  };
  // Set by the completion of either asynchronous row. It is declared outside the rows so that it
  // outlives them and a late completion still has a valid target.
  bool ran = false;
  struct Row {
    const char* how;
    std::function<IOReturn()> clear;
    IOReturn result;
    bool deviceHalted;  // afterwards
  };
  const Row rows[] = {
      {"plug-in DeviceRequest",
       [&] {
         // The four values fill bmRequestType, bRequest, wValue and wIndex; wLength and pData keep
         // their zero defaults, so there is no data stage.
         DeviceRequest request{0x02, usbsim::kReqClearFeature, usbsim::kFeatureEndpointHalt, kIn};
         return device->DeviceRequest(request);
       },
       kIOReturnNotPermitted, true},
      {"plug-in DeviceRequestAsync",
       [&] {
         DeviceRequest request{0x02, usbsim::kReqClearFeature, usbsim::kFeatureEndpointHalt, kIn};
         // AsyncCallback is a plain function pointer, so the lambda may not capture anything and
         // gets the flag through refcon.
         return device->DeviceRequestAsync(
             request, [](void* refcon, IOReturn, void*) { *static_cast<bool*>(refcon) = true; }, &ran);
       },
       kIOReturnNotPermitted, true},
      {"IOUSBHost sendDeviceRequest",
       [&] {
         HostError failed;
         return host->SendDeviceRequest(kClearHalt, nullptr, nullptr, kDefaultControlCompletionTimeout, &failed)
                    ? kIOReturnSuccess
                    : failed.code;
       },
       kIOReturnNotPermitted, true},
      {"IOUSBHost enqueueDeviceRequest",
       [&] {
         HostError failed;
         return host->EnqueueDeviceRequest(kClearHalt, nullptr, kDefaultControlCompletionTimeout, &failed,
                                           [&](IOReturn, uint32_t) { ran = true; })
                    ? kIOReturnSuccess
                    : failed.code;
       },
       kIOReturnNotPermitted, true},
      {"plug-in ClearPipeStall", [&] { return plugIn([](UsbInterfaceInterface& i) { return i.ClearPipeStall(1); }); },
       kIOReturnSuccess, true},
      {"plug-in ClearPipeStallBothEnds",
       [&] { return plugIn([](UsbInterfaceInterface& i) { return i.ClearPipeStallBothEnds(1); }); }, kIOReturnSuccess,
       false},
      {"IOUSBHost clearStallWithError",
       [&] { return pipe([](HostPipe& p, HostError* failed) { return p.ClearStallWithError(failed); }); },
       kIOReturnSuccess, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    // Stalled anew for each row, because the rows that clear both ends leave the endpoint running
    // and would make the next row's check meaningless.
    ASSERT_TRUE(dongle->StallEndpoint(kIn));
    EXPECT_EQ(row.clear(), row.result);
    // The result code alone does not tell the two pipe calls apart: ClearPipeStall succeeds as
    // well, yet the device still reports the halt, as only the host's side was cleared.
    EXPECT_EQ(dongle->IsHalted(kIn), row.deviceHalted);
  }
  // Drained before the checks so that a completion still under way would be seen. The two checks
  // complement each other: the plug-in's completion would wait on the port, as nothing here
  // dispatches it, while the IOUSBHost one would set ran.
  dongle->DrainCompletions();
  EXPECT_EQ(port->Pending(), 0u);  // refused requests never complete
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nxplatform::usbdev
