// A guest EHCI host driver uses a remote device through the driver bridge in
// kernel-extension mode, end to end on the real clock:
//
//   guest driver (registers, queue heads, qTDs)  -> virtual host controller
//     -> requests queue -> bridge (Driver::Connection) -> ScriptedHub
//   ScriptedHub completion -> bridge -> response -> controller -> guest qTDs
//
// The kernel has the interrupt controller, the guest driver's module and
// both extensions loaded; the daemon's bridge launches the controller, whose
// PCI nub the guest driver matches, and attaches the device through the
// controller client as for any remote device.
#include <gtest/gtest.h>

#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "testbed/ehci/GuestEhciDriver.h"
#include "testbed/ehci/GuestEhciHost.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelExtensionComputer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHub.h"
#include "tests/support/TestRoot.h"

namespace nexalis::USB {
namespace {

using nexalis::Testing::Eventually;
using nexalis::Testing::LogCapture;
using nxkernel::OSPtr;
using nxtestbed::ehci::GuestEhciDriver;
using nxtestbed::ehci::GuestEhciHost;
using usbtest::ScriptedHub;

constexpr uint32_t kDeviceId = 4343;
constexpr uint8_t kAddress = 7;

class DriverKernelGuestTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log = &LogCapture::Get(0);
    LogCapture::ClearAll();
    computer_.Load(root_, {{nxtestbed::ehci::RegisterGuestEhciModule, nxtestbed::ehci::kGuestEhciIdentifier}});
  }

  void TearDown() override {
    if (host && started) host->Stop();
    host = nullptr;
    driver.reset();
    Driver::Shutdown();
    computer_.Unload();
    TestRoot::TearDown();
  }

  // The daemon's bridge attaches; the controller it launched is found by
  // the guest driver, which starts it.
  void Start() {
    ASSERT_EQ(Driver::Startup(), 0);
    ASSERT_TRUE(Driver::IsAttached()) << Transcript();
    driver = GuestEhciDriver::Find(5000ull * 1000000ull);
    ASSERT_TRUE(driver) << Transcript();
    host = driver->Host();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->Start(), nxkernel::kIOReturnSuccess);
    started = true;
  }

  std::string Transcript() {
    std::string text;
    for (const LogCapture::Line& line : log->Lines()) text += line.name + ": " + line.text + "\n";
    return text;
  }

  LogCapture* log = nullptr;
  OSPtr<GuestEhciDriver> driver;
  GuestEhciHost* host = nullptr;
  bool started = false;

 private:
  Testing::KernelExtensionComputer computer_;
};

TEST_F(DriverKernelGuestTest, TheGuestEnumeratesAndLoopsBulkDataThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  int status = -1;
  ASSERT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);

  GuestEhciHost::Enumerated found;
  ASSERT_EQ(host->Enumerate(0, kAddress, &found), nxkernel::kIOReturnSuccess) << Transcript();
  EXPECT_EQ(found.device, ScriptedHub::DeviceDescriptor());
  EXPECT_EQ(found.configuration, ScriptedHub::Configuration());
  EXPECT_EQ(found.configurationValue, 1);

  // What goes out on 0x02 comes back on 0x81, across several qTDs and
  // requests.
  std::vector<uint8_t> out(0x5000 * 2 + 100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  uint32_t actual = 0;
  ASSERT_EQ(host->Bulk(kAddress, 0x02, out.data(), static_cast<uint32_t>(out.size()), &actual),
            nxkernel::kIOReturnSuccess)
      << Transcript();
  EXPECT_EQ(actual, out.size());
  std::vector<uint8_t> in(out.size());
  ASSERT_EQ(host->Bulk(kAddress, 0x81, in.data(), static_cast<uint32_t>(in.size()), &actual),
            nxkernel::kIOReturnSuccess)
      << Transcript();
  EXPECT_EQ(actual, out.size());
  EXPECT_EQ(in, out);

  // The hub saw the enumeration's requests with the device's id.
  bool sawSetConfiguration = false;
  for (const ScriptedHub::Received& message : hub->Messages()) {
    EXPECT_EQ(message.deviceId, kDeviceId);
    if (message.message.size() >= nuvo::kMsgHeaderBytes + 8 && message.message.data()[nuvo::kMsgHeaderBytes + 1] == 9 &&
        nuvo::pipeType(message.pipe) == nuvo::kTransferControl) {
      sawSetConfiguration = true;
    }
  }
  EXPECT_TRUE(sawSetConfiguration);

  status = -1;
  ASSERT_TRUE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace nexalis::USB
