// The sharing-side hub with raw peers as its connections: shared-mode
// routing of requests, the end of a hub whose device was taken from it, and
// the PnP data it builds from the device record.
#include "daemon/usb/link/NuvoLinkHub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/local/UsbVendors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/UsbTransportDoubles.h"
#include "usb/nuvo/PnPInfo.h"
#include "usb/nuvo/usb_device_speed.h"

namespace nexalis::USB::testing {
namespace {

using Testing::LogCapture;

struct Peer {
  RecordingDelegate delegate;
  RawPeer raw;
  NuvoLinkTransport::Ptr transport;
};

class HubTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& peer : peers) {
      if (!peer->transport) continue;
      peer->transport->Terminate();
      peer->transport->Terminate();
      EXPECT_TRUE(peer->delegate.WaitFor("terminated"));
      EXPECT_TRUE(Release(peer->transport));
    }
    owner->Terminate(false);
  }
  Peer& Connect(uint32_t id, int multiconn) {
    auto peer = std::make_unique<Peer>();
    peer->transport = NuvoLinkTransport::Create(id, 0, false, peer->raw.io, peer->delegate, owner);
    EXPECT_TRUE(peer->transport->LaunchUSBServer(device, 0, multiconn));
    EXPECT_TRUE(peer->delegate.WaitFor("launched"));
    peers.push_back(std::move(peer));
    return *peers.back();
  }
  static std::vector<uint8_t> Request(uint32_t irp) {
    return RawPeer::Parcel(2, RawPeer::Body(RequestParcel(irp, 16)));
  }
  // Two peers in shared mode, connections `first` and `second`: the first's
  // request makes it the current adapter (for 3 s), so the second's request
  // is stored for its turn.
  void HoldSecondBehindFirst(LogCapture& log, uint32_t first, uint32_t second) {
    Peer& a = Connect(first, 1);
    Peer& b = Connect(second, 1);
    a.raw.Write(Request(1));
    WireParcel answer;
    ASSERT_TRUE(a.raw.Read(answer));
    b.raw.Write(Request(2));
    ASSERT_TRUE(log.WaitFor("Storing request #" + std::to_string(second) + "-2 to submit in future (current adapter is " +
                            std::to_string(first) + ")"));
  }

  ScopedDriver driver{[] {
    NuvoLinkHub::Timing timing = ScopedDriver::Shortened();
    timing.adapterIdleMs = 3000;  // the first connection keeps the device through the test
    return timing;
  }()};
  Core::WorkLoop::Ptr owner = OwnerLoop();
  std::shared_ptr<PaperDevice> device = PaperDevice::Create(0x77);
  std::vector<std::unique_ptr<Peer>> peers;
};

// Requests held back for a connection that has ended are dropped when their
// turn comes, not executed for a peer that is gone.
TEST_F(HubTest, RequestsOfAClosedConnectionAreDropped) {
  LogCapture& log = LogCapture::Get(5);
  ASSERT_NO_FATAL_FAILURE(HoldSecondBehindFirst(log, 801, 802));
  Peer& a = *peers[0];
  Peer& b = *peers[1];
  b.raw.socket->Close();
  ASSERT_TRUE(b.delegate.WaitFor("terminated"));
  ASSERT_TRUE(log.WaitFor("Dropping request #802-2 of a closed connection"));
  EXPECT_EQ(log.Find("Unexpected MajorFunction").size(), 1u);  // only A's request reached the server
  EXPECT_EQ(device->GetOwner(), a.transport->GetHub().get());
}

// Requests still held for their turn when the last connection ends are let
// go with the hub: neither the hub nor a connection outlives the shutdown.
TEST_F(HubTest, RequestsHeldAtTheLastShutdownGoWithTheHub) {
  LogCapture& log = LogCapture::Get(5);
  ASSERT_NO_FATAL_FAILURE(HoldSecondBehindFirst(log, 805, 806));
  Peer& a = *peers[0];
  Peer& b = *peers[1];
  std::shared_ptr<NuvoLinkHub> hub = a.transport->GetHub();
  for (Peer* peer : {&b, &a}) {
    peer->transport->Terminate();
    peer->transport->Terminate();
    ASSERT_TRUE(peer->delegate.WaitFor("terminated"));
  }
  EXPECT_FALSE(NuvoLinkHub::Find(device->GetDevId()));
  EXPECT_TRUE(Release(a.transport));
  EXPECT_TRUE(Release(b.transport));
  EXPECT_TRUE(Release(hub));  // a connection's last holder may still be letting go of it
}

// A hub whose device another owner took still unregisters and ends its loop.
TEST_F(HubTest, AHubWhoseDeviceWasTakenStillGoesAway) {
  LogCapture& log = LogCapture::Get(5);
  Peer& a = Connect(803, 0);
  ASSERT_TRUE(NuvoLinkHub::Find(device->GetDevId()));
  struct Other : BaseDevice::Owner {
    int DeviceWasAttached(bool&) override { return 0; }
    void DeviceWasDetached(Completion) override {}
  } other;
  device->SetOwner(&other);
  a.transport->Terminate();
  a.transport->Terminate();
  ASSERT_TRUE(a.delegate.WaitFor("terminated"));
  EXPECT_FALSE(log.Find("Physical device already released.").empty());
  EXPECT_FALSE(NuvoLinkHub::Find(device->GetDevId()));
  EXPECT_EQ(device->GetOwner(), &other);
  device->SetOwner(nullptr);
}

TEST_F(HubTest, PnPInfoFollowsTheDeviceRecord) {
  device->vendorId = 0x046d;  // no names in the record: the built-in list names the vendor
  device->configurations = 2;
  device->deviceClass = 0xEF;
  device->deviceSubClass = 2;
  device->deviceProtocol = 1;
  device->rootHubSpeed = Device::kSpeedFull;
  device->rootHubVendorId = 0x8086;
  std::shared_ptr<NuvoLinkHub> hub = Connect(804, 0).transport->GetHub();
  std::shared_ptr<nuvo::PnPInfo> info = hub->createPnPInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->idVendor(), 0x046d);
  EXPECT_EQ(info->idProduct(), 0x77);
  EXPECT_EQ(info->bcdDevice(), 0x0100);
  EXPECT_EQ(info->bNumConfigurations(), 2);
  EXPECT_TRUE(info->composite);  // interface association: composite, class codes 0
  EXPECT_EQ(info->deviceClass, 0);
  EXPECT_EQ(info->speed, USB_SPEED_HIGH);
  EXPECT_EQ(info->root_hub_speed, USB_SPEED_FULL);
  EXPECT_EQ(info->root_hub_pid, 1);
  EXPECT_EQ(info->root_hub_product, "UHCI Host Controller");
  EXPECT_EQ(info->root_hub_vid, 0x8086);
  EXPECT_EQ(info->product, UsbVendorName(0x046d));
  EXPECT_FALSE(info->product.empty());

  device->deviceSubClass = 3;  // 0xEF otherwise: the class codes stay
  device->speed = 7;           // not a speed of the registry
  device->rootHubSpeed = Device::kSpeedUnknown;
  device->productName = "Dongle";
  info = hub->createPnPInfo();
  EXPECT_FALSE(info->composite);
  EXPECT_EQ(info->deviceClass, 0xEF);
  EXPECT_EQ(info->deviceSubClass, 3);
  EXPECT_EQ(info->speed, USB_SPEED_UNKNOWN);
  EXPECT_EQ(info->root_hub_pid, 2);
  EXPECT_EQ(info->root_hub_product, "EHCI Host Controller");
  EXPECT_EQ(info->product, "Dongle");
}

// The built-in list holds every vendor of the usb.ids it was made from (the
// build's NX_USB_IDS, package hwdata), each found by its id with its name
// as the file writes it, and nothing else.
TEST(UsbVendors, TheBuiltInListIsSortedAndFound) {
  std::ifstream file(NX_USB_IDS, std::ios::binary);
  if (!file) GTEST_SKIP() << "cannot read " << NX_USB_IDS << " (package hwdata), which the build read";
  std::map<uint16_t, std::string> listed;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // A vendor line: four lower-case hex digits, two blanks, the name.
    if (line.size() < 6 || line.compare(4, 2, "  ") != 0 ||
        line.find_first_not_of("0123456789abcdef") < 4) {
      continue;
    }
    const uint16_t id = static_cast<uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16));
    EXPECT_TRUE(listed.emplace(id, line.substr(6)).second) << "line " << number << ": vendor listed twice";
  }
  ASSERT_GT(listed.size(), 2000u);
  EXPECT_EQ(UsbVendorCount(), listed.size());
  for (const auto& [id, name] : listed) EXPECT_EQ(UsbVendorName(id), name) << "vendor " << std::hex << id;
  // Ids the file does not list have no name.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (listed.count(static_cast<uint16_t>(id)) == 0) {
      ASSERT_EQ(UsbVendorName(static_cast<uint16_t>(id)), "") << "vendor " << std::hex << id;
    }
  }
}

}  // namespace
}  // namespace nexalis::USB::testing
