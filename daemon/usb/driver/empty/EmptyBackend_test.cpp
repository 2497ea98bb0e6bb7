// The empty IOUSBHost backend of the kernel-extension build: both backend
// tests false on every system version, every device wrapper and the host
// controller answering as the build's table says, and nothing opened, held
// or published on the way.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/usb/driver/IOUSBHostController.h"
#include "daemon/usb/local/HostWrappers.h"
#include "daemon/usb/local/MacTools.h"
#include "platform/usbdev/IOReturn.h"
#include "platform/usbhost/ControllerInterface.h"
#include "testbed/usbsim/HidDongle.h"
#include "tests/support/LocalDeviceTesting.h"

namespace nexalis::USB {
namespace {

namespace usbdev = nxplatform::usbdev;
// The constant does not fit a positive int, so the cast makes it the negative value that the
// wrappers' results are compared with; the assertion below keeps the two in step.
constexpr int kError = static_cast<int>(0xe00002bc);  // kIOReturnError
static_assert(kError == usbdev::kIOReturnError);

TEST(EmptyBackend, BackendTestsAreFalseOnEverySystem) {
  // The second family's computer reports this very version, so a choice made by system version
  // could come out true there. If the constant changed, the loop would no longer cover that case.
  static_assert(MacTools::kIOUSBHostMajorVersion == 12);
  for (Testing::Family family : {Testing::Family::kIOKit, Testing::Family::kIOUSBHost}) {
    // The IOUSBHost family's computer reports macOS 12.
    Testing::ScopedBackend backend(family);
    EXPECT_FALSE(MacTools::UseIOUSBHostDevices()) << FamilyName(family);
    EXPECT_FALSE(MacTools::UseIOUSBHostController()) << FamilyName(family);
  }
}

// A controller's delegate that fails the test when anything reaches it.
class UnreachedDelegate : public IOUSBHostController::Delegate {
 public:
  bool EnqueueTransfer(uint64_t, uint64_t, uint8_t, uint8_t, uint8_t, IOUSBDeviceRequest*, void*, uint32_t) override {
    ADD_FAILURE() << "transfer reached the delegate";
    return false;
  }
  bool DequeueTransfer(uint64_t, uint64_t, uint8_t, uint8_t, uint8_t) override {
    ADD_FAILURE() << "dequeue reached the delegate";
    return false;
  }
  void ResetPort(uint64_t, uint64_t) override { ADD_FAILURE() << "port reset reached the delegate"; }
  void ResetEndpoint(uint64_t, uint8_t, uint8_t, uint8_t, bool) override {
    ADD_FAILURE() << "endpoint reset reached the delegate";
  }
  void DeviceRemoved(uint64_t) override { ADD_FAILURE() << "removal reached the delegate"; }
};

TEST(EmptyBackend, HostControllerStartsNothing) {
  const size_t publishedBefore = usbhost::Registry::Published().size();
  UnreachedDelegate delegate;
  {
    // Lives in its own block so that its destructor also runs while the delegate exists; a
    // callback made on destruction would be recorded as a failure too.
    IOUSBHostController controller(&delegate);
    // The constructor makes an Impl even though it is empty, so code that asks for it gets no
    // null.
    EXPECT_NE(controller.GetImpl(), nullptr);
    EXPECT_FALSE(controller.Startup(15));
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_FALSE(controller.AttachDevice(1, IOUSBHostController::kSpeedHigh));
    EXPECT_FALSE(controller.DetachDevice(1));
    const uint8_t data[8] = {};
    EXPECT_FALSE(controller.CompleteTransfer(IOUSBHostController::TransferKey(1, 0x81), data, sizeof(data), 0));
    // Shutdown is called although Startup failed, and must leave the state as it was.
    controller.Shutdown();
    EXPECT_FALSE(controller.IsStarted());
    EXPECT_EQ(usbhost::Registry::Published().size(), publishedBefore);
  }
}

// Every wrapper answers kIOReturnError (the bus frame 0), writes no
// out-value, calls no completion, and leaves a real device untouched.
TEST(EmptyBackend, DeviceWrappersDoNothing) {
  Testing::LocalBus bus;
  ASSERT_TRUE(bus.Plug(1, usbsim::HidDongle::Create()));
  const usbdev::Entry entry = bus.EntryAt(1);
  ASSERT_TRUE(entry);

  nuvo::HostDevicePtr device;
  EXPECT_EQ(nuvo::openDevice(entry, &device, true), kError);
  EXPECT_EQ(device, nullptr);
  nuvo::HostInterfacePtr iface;
  nuvo::HostPipeList pipes;
  EXPECT_EQ(nuvo::claimInterface(entry, &iface, &pipes), kError);
  EXPECT_EQ(iface, nullptr);
  EXPECT_TRUE(pipes.empty());

  // Stand-ins for the framework objects; the wrappers never look at them.
  auto* fakeDevice = reinterpret_cast<usbdev::HostDevice*>(0x10);
  auto* fakeInterface = reinterpret_cast<usbdev::HostInterface*>(0x20);
  auto* fakePipe = reinterpret_cast<usbdev::HostPipe*>(0x30);
  auto* fakeObject = reinterpret_cast<usbdev::HostObject*>(0x40);
  // Starting from 0 would hide a wrapper that writes 0, so the out-values begin with this pattern
  // and are compared with it below.
  constexpr uint8_t kUntouched = 0xa5;
  uint8_t value = kUntouched;
  uint8_t direction = kUntouched, number = kUntouched, type = kUntouched, interval = kUntouched;
  uint16_t maxPacket = 0xa5a5;
  EXPECT_EQ(nuvo::setConfiguration(fakeDevice, 1), kError);
  EXPECT_EQ(nuvo::getConfiguration(fakeDevice, &value), kError);
  EXPECT_EQ(nuvo::resetDevice(fakeDevice), kError);
  EXPECT_EQ(nuvo::setAlternateSetting(fakeInterface, 1, &pipes), kError);
  EXPECT_EQ(nuvo::getInterfaceNumber(fakeInterface, &value), kError);
  EXPECT_EQ(nuvo::abortPipe(fakePipe), kError);
  EXPECT_EQ(nuvo::clearPipeStall(fakePipe), kError);
  EXPECT_EQ(nuvo::getPipeProperties(fakePipe, &direction, &number, &type, &maxPacket, &interval), kError);
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(direction, kUntouched);
  EXPECT_EQ(number, kUntouched);
  EXPECT_EQ(type, kUntouched);
  EXPECT_EQ(interval, kUntouched);
  EXPECT_EQ(maxPacket, 0xa5a5);
  EXPECT_TRUE(pipes.empty());
  uint64_t time = 77;
  // The result is the frame itself and not a status, so the empty answer here is 0 and not kError.
  EXPECT_EQ(nuvo::getBusFrameNumber(fakeObject, &time), 0u);

  // Static, so the lambdas reach it without a capture and can turn into plain function pointers. A
  // static keeps its value when the test runs again in the same process, hence the reset.
  static int completions = 0;
  completions = 0;
  auto requestDone = [](void*, int, void*) { ++completions; };
  auto isochDone = [](void*, int) { ++completions; };
  uint8_t buffer[64];
  // The standard USB request for the device descriptor: 0x80 is device-to-host, 6 is
  // GET_DESCRIPTOR, and 0x100 is type 1 with index 0. It is well formed, so the refusal cannot be
  // blamed on the request itself.
  nuvo::DeviceRequestRecord request{0x80, 6, 0x100, 0, sizeof(buffer), buffer, 0};
  EXPECT_EQ(nuvo::doDeviceRequest(fakeObject, &request, requestDone, nullptr), kError);
  EXPECT_EQ(request.done, 0u);
  EXPECT_EQ(nuvo::doBulkIntTransfer(fakePipe, buffer, sizeof(buffer), requestDone, nullptr), kError);
  usbdev::HostIsochFrame frames[1] = {};
  EXPECT_EQ(nuvo::doIsochTransfer(fakePipe, frames, 1, 0, buffer, isochDone, nullptr), kError);
  EXPECT_EQ(completions, 0);

  // Both handles are still null here, as the open and the claim failed; the handle's type picks
  // the overload.
  nuvo::closeDevice(device, true);
  nuvo::closeDevice(iface, true);

  // The dongle was neither captured nor claimed: its state has no holder.
  usbdev::HostError error;
  // Asks for the device with capture, as an exclusive user would; a capture left behind by the
  // wrappers would make this fail.
  usbdev::HostDevice::Ptr real =
      usbdev::HostDevice::Open(entry, usbdev::HostDevice::kOptionCapture, nullptr, &error, nullptr);
  EXPECT_NE(real, nullptr) << error.description;
}

}  // namespace
}  // namespace nexalis::USB
