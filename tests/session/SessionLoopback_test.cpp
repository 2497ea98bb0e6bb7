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
//
// Loopback ids are drawn from one process-wide range (LoopbackIds), so the
// tests read each loopback's id from its log line.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "daemon/session/DeviceOwners.h"
#include "daemon/session/LoopbackIds.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/session/SessionConnect.h"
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

// Waits until the `nth` loopback connection of the device in this test is
// up on both sides; its id, 0 when it did not come up.
uint32_t WaitLoopbackUp(const std::string& devid, size_t nth) {
  const std::string launched = "Launched USB server for local connection to " + devid + " (conn_d=";
  if (!LogCapture::Get().WaitFor(launched, nth, kWait)) {
    ADD_FAILURE() << "no loopback #" << nth << " of " << devid;
    return 0;
  }
  const std::string line = LogCapture::Get().Find(launched).at(nth - 1).text;
  const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(launched.size())));
  EXPECT_GE(id, LoopbackIds::kFirst);
  EXPECT_LE(id, LoopbackIds::kLast);
  const std::string conn = "(conn_d=" + std::to_string(id) + ")";
  if (!LogCapture::Get().WaitFor("USB client of local connection to " + devid + " launched with status 0 " + conn,
                                 1, kWait)) {
    ADD_FAILURE() << "the client of loopback " << id << " did not launch";
    return 0;
  }
  return id;
}
// A second bulk loopback device, plugged in at `port`, with a serial of its
// own so that its device id differs from the first one's.
usbsim::SharedDevice::Ptr PlugAnother(const usbsim::Bus::Ptr& bus, uint8_t port,
                                      std::shared_ptr<usbsim::BulkLoopback>* simulated) {
  usbsim::BulkLoopback::Options options;
  options.serial = "LOOP-000002";
  *simulated = usbsim::BulkLoopback::Create(options);
  if (!bus->Plug(port, *simulated)) return nullptr;
  return usbsim::SharedDevice::Create(bus, port);
}

// The allow rule that lets a device of that vendor serve several connections.
std::string AllowRuleFor(uint16_t vendorId) {
  return R"({"allow": [{"vid": )" + std::to_string(vendorId) + R"(, "func": 1}]})";
}

// Enumerates the device through the loopback's client hub and runs bulk
// transfers through it, both ways.
void CarryTraffic(uint32_t id, const usbsim::Device::Ptr& simulated, uint32_t seed) {
  std::shared_ptr<::Net> hub = nuvo::findHub(id);
  ASSERT_NE(hub, nullptr);
  HostController host(*hub, id);
  nuvo::testing::Enumerated read;
  ASSERT_NO_FATAL_FAILURE(nuvo::testing::enumerateDevice(host, &read));
  EXPECT_EQ(read.device, usbsim::EncodeDeviceDescriptor(simulated->GetDescriptors().device,
                                                        simulated->GetDescriptors().speed));
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(nuvo::testing::loopbackRoundTrip(host, Pattern(1 + (i * 977) % 8192, seed + i)));
  }
}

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

  std::string AllowRule() const { return AllowRuleFor(record_->vendorId); }
  std::string DenyRule() const { return R"({"deny": [{"vid": )" + std::to_string(record_->vendorId) + "}]}"; }

  template <class F>
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, F&& task) {
    ASSERT_TRUE(session->GetWorkLoop()->PerformSync(std::forward<F>(task)));
  }

  uint32_t WaitLoopbackUp(size_t nth) { return Testing::WaitLoopbackUp(devid_, nth); }
  // Waits until the loopback connection `id` has ended on both sides.
  void WaitLoopbackEnded(uint32_t id) {
    ASSERT_TRUE(LogCapture::Get().WaitFor(
        "Local connection to " + devid_ + " ended (conn_d=" + std::to_string(id) + ")", 1, kWait));
  }

  void CarryTraffic(uint32_t id, uint32_t seed) { Testing::CarryTraffic(id, simulated_, seed); }

  USB::testing::ScopedDriver driver_;
  usbsim::Bus::Ptr bus_;
  usbsim::Device::Ptr simulated_;
  usbsim::SharedDevice::Ptr record_;
  std::string devid_;
  Computer alice_;
};

// A shared multi-connect device plugged in while the session is active gets
// its loopback connection (an id of the loopback range), which carries the
// device's traffic. Locking the device drops it and unlocking starts it
// again; a deny rule drops it and an allow rule starts it; termination ends it.
TEST_F(SessionLoopbackTest, LoopbackStartsAndStopsWithLockAndRules) {
  auto session = StartSession(alice_, Options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  session->UpdateDevices(Devices{{devid_, record_}});

  const uint32_t first = WaitLoopbackUp(1);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(driver_.driver->WaitCreated(1));
  EXPECT_EQ(driver_.driver->CreatedDevices().front().first, first);
  EXPECT_EQ(session->GetOwnershipRecord(devid_), std::set<std::string>{"local"});
  EXPECT_EQ(DeviceOwners::Get().GetOwner(devid_), alice_.nid);
  EXPECT_EQ(session->GetLoopbackDevices(), std::vector<std::string>{devid_});
  CarryTraffic(first, 100);
  if (HasFatalFailure()) return;

  // Locked: dropped, and the claim goes with it.
  alice_.user->SetDeviceLocked(devid_, true, false);
  OnLoop(session, [&] { session->MaybeDropLoopbackConnection(devid_); });
  WaitLoopbackEnded(first);
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_TRUE(session->GetOwnershipRecord(devid_).empty());
  EXPECT_TRUE(session->GetLoopbackDevices().empty());
  // Releasing the loopback's own claim starts nothing.
  EXPECT_TRUE(LogCapture::Get().Find("Should start local connect").empty());

  // Unlocked again: started anew.
  alice_.user->SetDeviceLocked(devid_, false, false);
  OnLoop(session, [&] { session->MaybeStartLoopbackConnection(devid_); });
  const uint32_t second = WaitLoopbackUp(2);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  CarryTraffic(second, 200);
  if (HasFatalFailure()) return;

  // The rules turn against several connections: dropped.
  SessionImpl::VectorDevIds changed;
  OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(DenyRule())); });
  EXPECT_EQ(changed, SessionImpl::VectorDevIds{devid_});
  WaitLoopbackEnded(second);
  EXPECT_FALSE(LogCapture::Get().Find("Should break local connect to device '" + devid_).empty());
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());

  // And back: started.
  OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(AllowRule())); });
  EXPECT_EQ(changed, SessionImpl::VectorDevIds{devid_});
  const uint32_t third = WaitLoopbackUp(3);
  ASSERT_NE(third, 0u);
  EXPECT_EQ(DeviceOwners::Get().GetOwner(devid_), alice_.nid);

  // Termination ends the running loopback and gives the device up.
  session->Terminate();
  EXPECT_TRUE(session->GetLoopbackDevices().empty());
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_EQ(nuvo::findHub(third), nullptr);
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
  const uint32_t id = WaitLoopbackUp(1);
  ASSERT_NE(id, 0u);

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
  WaitLoopbackEnded(id);
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid_).empty());
  EXPECT_EQ(nuvo::findHub(id), nullptr);  // the client hub of the ended loopback is gone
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
  const uint32_t id = WaitLoopbackUp(1);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(LogCapture::Get().Contains("Trying to make loop back connection for device " + devid_));
  CarryTraffic(id, 300);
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

// Two local users' sessions, each with a shared multi-connect device of its
// own, keep their loopbacks at once: the loopback ids differ, each client
// hub is registered under its own id, and each loopback carries its own
// device.
TEST_F(SessionLoopbackTest, TwoSessionsKeepTheirLoopbacksAtOnce) {
  std::shared_ptr<usbsim::BulkLoopback> bobsDevice;
  usbsim::SharedDevice::Ptr bobsRecord = PlugAnother(bus_, kPort + 1, &bobsDevice);
  ASSERT_TRUE(bobsRecord);
  const std::string bobsDevid = bobsRecord->GetDevId();
  ASSERT_NE(bobsDevid, devid_);
  Computer bob = AddComputer("bob@example.test");
  bob.user->SetDeviceLocked(bobsDevid, false, false);
  bob.user->SetDeviceShared(bobsDevid, true);
  bob.user->Save();

  auto alices = StartSession(alice_, Options());
  auto bobs = StartSession(bob, Options());
  ASSERT_TRUE(alices && bobs);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  ASSERT_TRUE(WaitActivated("bob@example.test"));
  OnLoop(alices, [&] { alices->SetMulticonnBwlist(ParseJson(AllowRule())); });
  OnLoop(bobs, [&] { bobs->SetMulticonnBwlist(ParseJson(AllowRuleFor(bobsRecord->vendorId))); });
  alices->UpdateDevices(Devices{{devid_, record_}});
  bobs->UpdateDevices(Devices{{bobsDevid, bobsRecord}});

  const uint32_t alicesId = WaitLoopbackUp(1);
  const uint32_t bobsId = Testing::WaitLoopbackUp(bobsDevid, 1);
  ASSERT_NE(alicesId, 0u);
  ASSERT_NE(bobsId, 0u);
  EXPECT_NE(alicesId, bobsId);
  std::shared_ptr<::Net> alicesHub = nuvo::findHub(alicesId);
  std::shared_ptr<::Net> bobsHub = nuvo::findHub(bobsId);
  ASSERT_TRUE(alicesHub != nullptr && bobsHub != nullptr);
  EXPECT_NE(alicesHub, bobsHub);
  ASSERT_NO_FATAL_FAILURE(CarryTraffic(alicesId, 400));
  ASSERT_NO_FATAL_FAILURE(Testing::CarryTraffic(bobsId, bobsDevice, 500));
}

// A session that uses a remote device over a master connection with a small
// id (the master server numbers its connections from small numbers up; here
// "1") and keeps a loopback of a device of its own: the loopback takes an id
// of its own range, both client hubs stay registered, each under its id, and
// each carries its own device.
//
//   C: client hub "1" --master connection "1" (direct)--> S's device
//   C: client hub "<loopback id>" --in-process pair--> C's own device
class SessionLoopbackBesideAConnectionTest : public SessionConnectTest {};

TEST_F(SessionLoopbackBesideAConnectionTest, LoopbackBesideAMasterConnectionWithASmallId) {
  client_ = AddComputer(kEmail);
  server_ = AddComputer(kEmail);
  server_.user->SetDeviceLocked(record_->GetDevId(), false, false);
  server_.user->Save();
  std::shared_ptr<usbsim::BulkLoopback> own;
  usbsim::SharedDevice::Ptr ownRecord = PlugAnother(bus_, kBusPort + 1, &own);
  ASSERT_TRUE(ownRecord);
  const std::string ownDevid = ownRecord->GetDevId();
  client_.user->SetDeviceLocked(ownDevid, false, false);
  client_.user->SetDeviceShared(ownDevid, true);
  client_.user->Save();
  SessionImpl::Options options = ConnectOptions();
  options.loopback_timing.forcedStage2Ms = 2000;
  clientSession_ = StartSession(client_, options);
  serverSession_ = StartSession(server_, ConnectOptions());
  ASSERT_TRUE(clientSession_ && serverSession_);
  ASSERT_TRUE(WaitActivated(kEmail, 2));
  broker_->SetEndpoints(server_.nid, {"127.0.0.1:" + std::to_string(server_.user->GetP2pPort())});
  serverSession_->UpdateDevices(Devices{{record_->GetDevId(), record_}});
  Settle(serverSession_);

  testbed::Broker::ConnectRequest request;
  request.cid = "1";
  request.client = client_.nid;
  request.server = server_.nid;
  request.devid = record_->GetDevId();
  request.paths = {"direct1"};
  const testbed::Broker::Result result = broker_->Connect(request);
  ASSERT_EQ(result.word, "OK");
  ASSERT_TRUE(AttachHost("1"));
  nuvo::testing::Enumerated read;
  ASSERT_NO_FATAL_FAILURE(nuvo::testing::enumerateDevice(*host_, &read));

  ASSERT_TRUE(clientSession_->GetWorkLoop()->PerformSync(
      [&] { clientSession_->SetMulticonnBwlist(ParseJson(AllowRuleFor(ownRecord->vendorId))); }));
  clientSession_->UpdateDevices(Devices{{ownDevid, ownRecord}});
  const uint32_t id = Testing::WaitLoopbackUp(ownDevid, 1);
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, 1u);
  std::shared_ptr<::Net> connectionHub = nuvo::findHub(1);
  std::shared_ptr<::Net> loopbackHub = nuvo::findHub(id);
  ASSERT_TRUE(connectionHub != nullptr && loopbackHub != nullptr);
  EXPECT_NE(connectionHub, loopbackHub);
  ASSERT_NO_FATAL_FAILURE(Testing::CarryTraffic(id, own, 600));
  // The master connection still carries S's device.
  ASSERT_NO_FATAL_FAILURE(nuvo::testing::loopbackRoundTrip(*host_, Pattern(4096, 700)));
  host_.reset();
  ASSERT_TRUE(broker_->Stop("1"));
}

}  // namespace
}  // namespace nexalis::Testing
