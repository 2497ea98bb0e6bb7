// Loopback connections of a logged-in session with a simulated device: the
// session serves its own shared multi-connect device to itself, and the
// device's requests travel the whole way a remote device's do.
//
//   host double (driver bridge) -> client hub "<loopback id>" -> MacClient
//     -> USB transport (client) --in-process relay pair--> USB transport (server)
//     -> hub "<device id>" -> MacServer -> usbsim proxies -> bulk loopback device (bus port 1)
//   session --TLS 127.0.0.1--> test master
//
// The driver bridge is a double: virtual devices are created at once.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "daemon/session/DeviceOwners.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/HostSteps.h"
#include "tests/support/Json.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/TestBytes.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using nuvo::testing::HostController;

constexpr uint8_t kPort = 1;

class SessionLoopbackTest : public SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
    bus_ = usbsim::Bus::Create();
    simulated_ = usbsim::BulkLoopback::Create();
    ASSERT_TRUE(bus_->Plug(kPort, simulated_));
    record_ = usbsim::SharedDevice::Create(bus_, kPort);
    devid_ = record_->GetDevId();
    alice_ = AddComputer("alice@example.test");
    // Shared, unlocked, and (by default) marked for several connections.
    alice_.user->SetDeviceLocked(devid_, false, false);
    alice_.user->SetDeviceShared(devid_, true);
    alice_.user->Save();
  }
  void TearDown() override {
    SessionTestbed::TearDown();
    EXPECT_EQ(DeviceOwners::Get().Size(), 0u);
  }

  SessionImpl::Options Options() {
    SessionImpl::Options options = FastOptions();
    options.loopback_timing.forcedStage2Ms = 2000;
    return options;
  }

  std::string AllowRule() const {
    return R"({"allow": [{"vid": )" + std::to_string(record_->vendorId) + R"(, "func": 1}]})";
  }
  std::string DenyRule() const { return R"({"deny": [{"vid": )" + std::to_string(record_->vendorId) + "}]}"; }

  template <class F>
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, F&& task) {
    ASSERT_TRUE(session->GetWorkLoop()->PerformSync(std::forward<F>(task)));
  }

  // Waits until the loopback connection `id` is up on both sides.
  void WaitLoopbackUp(uint32_t id) {
    const std::string conn = "(conn_d=" + std::to_string(id) + ")";
    ASSERT_TRUE(LogCapture::Get().WaitFor("Launched USB server for local connection to " + devid_ + " " + conn, 1,
                                          kWait));
    ASSERT_TRUE(LogCapture::Get().WaitFor("USB client of local connection to " + devid_ +
                                              " launched with status 0 " + conn,
                                          1, kWait));
  }
  // Waits until the loopback connection `id` has ended on both sides.
  void WaitLoopbackEnded(uint32_t id) {
    ASSERT_TRUE(LogCapture::Get().WaitFor(
        "Local connection to " + devid_ + " ended (conn_d=" + std::to_string(id) + ")", 1, kWait));
  }

  // Enumerates the device through the loopback's client hub and runs bulk
  // transfers through it, both ways.
  void CarryTraffic(uint32_t id, uint32_t seed) {
    std::shared_ptr<::Net> hub = nuvo::findHub(id);
    ASSERT_NE(hub, nullptr);
    HostController host(*hub, id);
    nuvo::testing::Enumerated read;
    nuvo::testing::enumerateDevice(host, &read);
    EXPECT_EQ(read.device, usbsim::EncodeDeviceDescriptor(simulated_->GetDescriptors().device,
                                                          simulated_->GetDescriptors().speed));
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < 20; ++i) {
      ASSERT_NO_FATAL_FAILURE(nuvo::testing::loopbackRoundTrip(host, Pattern(1 + (i * 977) % 8192, seed + i)));
    }
  }

  USB::testing::ScopedDriver driver_;
  usbsim::Bus::Ptr bus_;
  usbsim::Device::Ptr simulated_;
  usbsim::SharedDevice::Ptr record_;
  std::string devid_;
  Computer alice_;
};

// A shared multi-connect device plugged in while the session is active gets
// its loopback connection (the first has the id 1), which carries the
// device's traffic. Locking the device drops it and unlocking starts it
// again; a deny rule drops it and an allow rule starts it; termination ends it.
TEST_F(SessionLoopbackTest, LoopbackStartsAndStopsWithLockAndRules) {
  auto session = StartSession(alice_, Options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  session->UpdateDevices(Devices{{devid_, record_}});

  WaitLoopbackUp(1);
  ASSERT_TRUE(driver_.driver->WaitCreated(1));
  EXPECT_EQ(driver_.driver->CreatedDevices().front().first, 1u);
  EXPECT_EQ(session->GetOwnershipRecord(devid_), std::set<std::string>{"local"});
  EXPECT_EQ(DeviceOwners::Get().GetOwner(devid_), alice_.nid);
  EXPECT_EQ(session->GetLoopbackDevices(), std::vector<std::string>{devid_});
  CarryTraffic(1, 100);
  if (HasFatalFailure()) return;

  // Locked: dropped, and the claim goes with it.
  alice_.user->SetDeviceLocked(devid_, true, false);
  OnLoop(session, [&] { session->MaybeDropLoopbackConnection(devid_); });
  WaitLoopbackEnded(1);
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_TRUE(session->GetOwnershipRecord(devid_).empty());
  EXPECT_TRUE(session->GetLoopbackDevices().empty());
  // Releasing the loopback's own claim starts nothing.
  EXPECT_TRUE(LogCapture::Get().Find("Should start local connect").empty());

  // Unlocked again: started anew.
  alice_.user->SetDeviceLocked(devid_, false, false);
  OnLoop(session, [&] { session->MaybeStartLoopbackConnection(devid_); });
  WaitLoopbackUp(2);
  CarryTraffic(2, 200);
  if (HasFatalFailure()) return;

  // The rules turn against several connections: dropped.
  SessionImpl::VectorDevIds changed;
  OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(DenyRule())); });
  EXPECT_EQ(changed, SessionImpl::VectorDevIds{devid_});
  WaitLoopbackEnded(2);
  EXPECT_FALSE(LogCapture::Get().Find("Should break local connect to device '" + devid_).empty());
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());

  // And back: started.
  OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  EXPECT_EQ(changed, SessionImpl::VectorDevIds{devid_});
  WaitLoopbackUp(3);
  EXPECT_EQ(DeviceOwners::Get().GetOwner(devid_), alice_.nid);

  // Termination ends the running loopback and gives the device up.
  session->Terminate();
  EXPECT_TRUE(session->GetLoopbackDevices().empty());
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_EQ(nuvo::findHub(3), nullptr);
}

// While the loopback runs, remote connections share the device (the rule
// allows several). The end of the last remote one keeps the ownership for the
// loopback and asks whether to drop it: kept while allowed, dropped once the
// device is locked.
TEST_F(SessionLoopbackTest, LastRemoteConnectionReleasedNextToTheLoopback) {
  auto session = StartSession(alice_, Options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  session->UpdateDevices(Devices{{devid_, record_}});
  WaitLoopbackUp(1);

  ASSERT_TRUE(session->RegisterConnection(devid_, alice_.nid, "61"));
  EXPECT_FALSE(session->UnregisterConnection(devid_, alice_.nid, "61"));
  const std::string kept = "Node #" + alice_.nid + " still has local connection to device '" + devid_ +
                           "', ownership is kept.";
  EXPECT_TRUE(LogCapture::Get().Contains(kept));
  // The drop check runs on the session loop and finds the device allowed.
  Settle(session);
  EXPECT_EQ(session->GetOwnershipRecord(devid_), std::set<std::string>{"local"});
  EXPECT_TRUE(LogCapture::Get().Find("Should break local connect").empty());

  alice_.user->SetDeviceLocked(devid_, true, false);
  ASSERT_TRUE(session->RegisterConnection(devid_, alice_.nid, "62"));
  EXPECT_FALSE(session->UnregisterConnection(devid_, alice_.nid, "62"));
  WaitLoopbackEnded(1);
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_EQ(nuvo::findHub(1), nullptr);  // the client hub of the ended loopback is gone
}

// A device plugged in before the login starts no loopback then; activation
// starts it, once the login reply brought the allowing rule.
TEST_F(SessionLoopbackTest, ActivationStartsTheLoopbackOfADevicePluggedBefore) {
  directory_.SetAccountMulticonn(alice_.uid, ParseJson(AllowRule()));
  PointSettingsAt(1, 1);  // nothing listens there: the session keeps trying
  auto session = StartSession(alice_, Options());
  ASSERT_TRUE(session);
  session->UpdateDevices(Devices{{devid_, record_}});
  EXPECT_TRUE(LogCapture::Get().Find("Try to make loop back connection").empty());

  PointSettingsAt(master_->Port(), master_->PortAlt());
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  WaitLoopbackUp(1);
  EXPECT_TRUE(LogCapture::Get().Contains("Trying to make loop back connection for device " + devid_));
  CarryTraffic(1, 300);
}

// Not marked for several connections, or not shared: no loopback at
// activation nor when plugged in, whatever the rule.
TEST_F(SessionLoopbackTest, NoLoopbackForADeviceNotMarkedForSeveralConnections) {
  alice_.user->SetDeviceMulti(devid_, false);
  alice_.user->Save();
  auto session = StartSession(alice_, Options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  session->UpdateDevices(Devices{{devid_, record_}});
  OnLoop(session, [&] { session->MaybeStartLoopbackConnection(devid_); });
  Settle(session);
  EXPECT_TRUE(session->IsMulticonnAllowed(record_));
  EXPECT_TRUE(LogCapture::Get().Find("Try to make loop back connection").empty());
  EXPECT_TRUE(LogCapture::Get().Find("Should start local connect").empty());
  EXPECT_TRUE(session->GetOwnershipRecord(devid_).empty());
}

}  // namespace
}  // namespace nexalis::Testing
