// The bus: plugging and unplugging at ports, the watchers' view of it, and
// the root hub's port requests as a parent-hub proxy sends them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testbed/usbsim/Hub.h"
#include "testbed/usbsim/SimTestSupport.h"
#include "testbed/usbsim/proxy/HubProxyAdapter.h"

namespace usbsim {
namespace {

using testing::Control;

// Collects the events a watcher hears.
class Recorder {
 public:
  // The returned callback keeps a plain pointer to this recorder, so the recorder must stay alive
  // for every event still to be delivered. The tests meet this by draining the bus after their
  // last plug or unplug, before the recorder goes out of scope.
  Bus::Watcher Watcher() {
    return [this](const Bus::Event& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock, because the vector grows on the bus's notification thread
  // while the test runs on its own. Call DrainEvents first, or events already posted may still be
  // absent from the copy.
  std::vector<Bus::Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bus::Event> events_;
};

TEST(Bus, PlugAndUnplugAreSeenInOrderWithTheirLocations) {
  auto bus = Bus::Create();
  auto dongle = HidDongle::Create();
  auto loopback = BulkLoopback::Create();
  ASSERT_TRUE(bus->Plug(2, dongle));
  Recorder recorder;
  bus->Watch(recorder.Watcher());  // hears the dongle first
  EXPECT_FALSE(bus->Plug(2, loopback));  // port taken
  EXPECT_FALSE(bus->Plug(0, loopback));  // no port 0
  EXPECT_FALSE(bus->Plug(9, loopback));  // 8 ports
  EXPECT_FALSE(bus->Plug(3, dongle));    // already plugged in
  ASSERT_TRUE(bus->Plug(5, loopback));
  // Unplug hands back the device it removed. The second call finds the port empty, returns null
  // and must not post a second detach event.
  EXPECT_EQ(bus->Unplug(2), dongle);
  EXPECT_EQ(bus->Unplug(2), nullptr);
  // A replug is heard as two events, a detach and then an attach on the same port, which are the
  // last two entries expected below.
  ASSERT_TRUE(bus->Replug(5));
  bus->DrainEvents();

  const std::vector<Bus::Event> events = recorder.Events();
  struct Expected {
    Bus::EventKind kind;
    uint8_t port;
    uint32_t location;
    Device::Ptr device;
  };
  // Only the accepted operations appear here, so a refused plug that still posted an event would
  // change the count. The locations follow from the default bus number 0x14: port 5 gives 0x14 <<
  // 24 | 5 << 20 = 0x14500000.
  const std::vector<Expected> expected{
      {Bus::EventKind::kAttached, 2, 0x14200000, dongle},   {Bus::EventKind::kAttached, 5, 0x14500000, loopback},
      {Bus::EventKind::kDetached, 2, 0x14200000, dongle},   {Bus::EventKind::kDetached, 5, 0x14500000, loopback},
      {Bus::EventKind::kAttached, 5, 0x14500000, loopback},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(events[i].port, expected[i].port) << i;
    EXPECT_EQ(events[i].locationId, expected[i].location) << i;
    EXPECT_EQ(events[i].device, expected[i].device) << i;
  }
  EXPECT_EQ(loopback->GetLocationId(), 0x14500000u);
  EXPECT_EQ(bus->FindPort(0x14500000), 5);
  EXPECT_FALSE(dongle->IsAttached());
  // Port 0 is never a valid port, so it marks a device that is not plugged in.
  EXPECT_EQ(dongle->GetPort(), 0);
}

TEST(Bus, DevicesGetDistinctAddressesAndEachPlugIsANewAttachment) {
  auto bus = Bus::Create();
  std::vector<Device::Ptr> devices;
  std::set<uint8_t> addresses;
  // Eight is the default port count, so this fills the whole bus.
  for (uint8_t port = 1; port <= 8; ++port) {
    devices.push_back(HidDongle::Create());
    ASSERT_TRUE(bus->Plug(port, devices.back()));
    addresses.insert(devices.back()->GetAddress());
  }
  // The set drops duplicates, so a size of 8 means that no two devices share an address.
  EXPECT_EQ(addresses.size(), 8u);
  EXPECT_EQ(addresses.count(1), 0u);  // the root hub's
  // The generation tells one attachment from the next. Replug raises it by exactly one, although
  // it both detaches and attaches, and a link made under the old value dies even though the same
  // device is back on the same port.
  const uint32_t generation = devices[0]->GetGeneration();
  Link before = devices[0]->Connect();
  ASSERT_TRUE(bus->Replug(1));
  EXPECT_EQ(devices[0]->GetGeneration(), generation + 1);
  EXPECT_FALSE(before.IsValid());
  EXPECT_TRUE(devices[0]->Connect().IsValid());
}

TEST(Bus, UnwatchStopsTheEventsEvenFromInsideAWatcher) {
  auto bus = Bus::Create();
  Recorder kept;
  Recorder dropped;
  bus->Watch(kept.Watcher());
  const uint64_t droppedId = bus->Watch(dropped.Watcher());
  uint64_t selfId = 0;
  int selfCalls = 0;
  // The callback reads selfId by reference, because the id exists only once Watch has returned. No
  // device is plugged in yet, so there is no replay that could run the callback before the
  // assignment; its first event comes from the Plug below.
  selfId = bus->Watch([&](const Bus::Event&) {
    ++selfCalls;
    bus->Unwatch(selfId);
  });
  auto device = HidDongle::Create();
  bus->Plug(1, device);
  // This drain has to come before the Unwatch: it makes sure the dropped watcher has heard the
  // first attach, so that its count is exactly 1 and not 0 or 1.
  bus->DrainEvents();
  bus->Unwatch(droppedId);
  bus->Unplug(1);
  bus->Plug(1, device);
  bus->DrainEvents();
  // The kept watcher hears attach, detach and attach. The dropped one hears only the first attach,
  // and the third removes itself during its first call.
  EXPECT_EQ(kept.Events().size(), 3u);
  EXPECT_EQ(dropped.Events().size(), 1u);
  EXPECT_EQ(selfCalls, 1);
  // A watcher removed at once hears nothing after Unwatch returns; whether
  // its registration (with the replay of the attached device) ran first is
  // up to the notification thread.
  Recorder late;
  bus->Unwatch(bus->Watch(late.Watcher()));
  bus->DrainEvents();
  // One device is plugged in at this point, so a replay can add at most one event. The count is
  // taken after the drain and must then stay unchanged through another unplug and plug.
  const size_t heard = late.Events().size();
  EXPECT_LE(heard, 1u);
  bus->Unplug(1);
  bus->Plug(1, device);
  bus->DrainEvents();
  EXPECT_EQ(late.Events().size(), heard);
}

TEST(Bus, HubPortStatusFollowsThePort) {
  auto bus = Bus::Create();
  auto hub = HubProxyAdapter::Open(bus);
  ASSERT_TRUE(hub);
  nexalis::USB::HubProxy::PortStatus status = 0;
  ASSERT_EQ(hub->GetPortStatus(1, status), io::kSuccess);
  // An empty port still reports power, and nothing else.
  EXPECT_EQ(nexalis::USB::HubProxy::PortStatusBits(status), Hub::kStatusPower);
  EXPECT_EQ(nexalis::USB::HubProxy::PortChangeBits(status), 0);
  EXPECT_EQ(hub->GetPortStatus(9, status), io::kUsbHostPipeStalled);  // no port 9

  bus->Plug(1, BulkLoopback::Create());  // high speed
  ASSERT_EQ(hub->GetPortStatus(1, status), io::kSuccess);
  EXPECT_EQ(nexalis::USB::HubProxy::PortStatusBits(status),
            nexalis::USB::HubProxy::kPortConnection | nexalis::USB::HubProxy::kPortEnable | Hub::kStatusPower |
                Hub::kStatusHighSpeed);
  // Plugging also enables the port, but only the connection change is flagged; the comparison is
  // exact, so an extra enable change would fail it.
  EXPECT_EQ(nexalis::USB::HubProxy::PortChangeBits(status), Bus::kChangeConnection);

  // The change bit stays until the host clears it on the hub.
  auto hubDevice = DeviceProxyAdapter::Open(bus->GetHub());
  // 0x23 is a class request from host to device addressed to a port (0x20 | 0x03), and the index 1
  // names the port.
  EXPECT_EQ(Control(*hubDevice, 0x23, kReqClearFeature, Hub::kCPortConnection, 1, 0).status, io::kSuccess);
  ASSERT_EQ(hub->GetPortStatus(1, status), io::kSuccess);
  EXPECT_EQ(nexalis::USB::HubProxy::PortChangeBits(status), 0);

  // A SuperSpeed device: the USB 3 layout (link state U0, power in bit 9).
  MassStorage::Options superSpeed;
  superSpeed.speed = Speed::kSuper;
  bus->Plug(2, MassStorage::Create(superSpeed));
  ASSERT_EQ(hub->GetPortStatus(2, status), io::kSuccess);
  EXPECT_EQ(nexalis::USB::HubProxy::PortStatusBits(status), nexalis::USB::HubProxy::kPortConnection | nexalis::USB::HubProxy::kPortEnable |
                                    Hub::kStatus3Power);

  // A full-speed device has neither speed bit, a low-speed one bit 9.
  HidDongle::Options lowSpeed;
  lowSpeed.speed = Speed::kLow;
  // Low-speed interrupt endpoints carry at most 8 bytes per packet, so the report is set to that
  // size.
  lowSpeed.reportBytes = 8;
  bus->Plug(3, HidDongle::Create(lowSpeed));
  ASSERT_EQ(hub->GetPortStatus(3, status), io::kSuccess);
  // Masking with both speed bits and expecting just one also proves that the high-speed bit is
  // clear.
  EXPECT_EQ(nexalis::USB::HubProxy::PortStatusBits(status) & (Hub::kStatusLowSpeed | Hub::kStatusHighSpeed), Hub::kStatusLowSpeed);
}

TEST(Bus, HubPortResetResetsTheDeviceButKeepsItsAddress) {
  auto bus = Bus::Create();
  auto loopback = BulkLoopback::Create();
  bus->Plug(4, loopback);
  auto proxy = DeviceProxyAdapter::Open(loopback);
  ASSERT_EQ(proxy->SetConfiguration(1), io::kSuccess);
  auto interface = proxy->GetInterfaceByIndex(0);
  std::vector<uint8_t> buffer(64);
  testing::Catch pending;
  // Nothing has been written to the loopback, so this read stays pending and gives the reset a
  // transfer to abort.
  ASSERT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 64, pending.Callback()), io::kSuccess);
  const uint8_t address = loopback->GetAddress();

  auto hub = HubProxyAdapter::Open(bus);
  ASSERT_EQ(hub->ResetPort(4), io::kSuccess);
  EXPECT_EQ(pending.Wait().status, io::kAborted);
  EXPECT_EQ(loopback->GetConfiguration(), 0);
  EXPECT_EQ(loopback->GetAddress(), address);
  nexalis::USB::HubProxy::PortStatus status = 0;
  ASSERT_EQ(hub->GetPortStatus(4, status), io::kSuccess);
  EXPECT_TRUE(nexalis::USB::HubProxy::PortChangeBits(status) & Bus::kChangeReset);
  EXPECT_TRUE(nexalis::USB::HubProxy::PortStatusBits(status) & nexalis::USB::HubProxy::kPortEnable);
  // The device link survives a reset (it is the same attachment).
  EXPECT_EQ(proxy->SetConfiguration(1), io::kSuccess);

  // SET_FEATURE with the direction bit set is a request error on a hub.
  auto hubDevice = DeviceProxyAdapter::Open(bus->GetHub());
  // 0xA3 is the valid 0x23 with bit 7, the device-to-host direction, added.
  EXPECT_EQ(Control(*hubDevice, 0xA3, kReqSetFeature, Hub::kPortReset, 4, 0).status, io::kUsbHostPipeStalled);
}

TEST(Bus, HubDescriptorAndStatusChangeEndpoint) {
  auto bus = Bus::Create();
  auto hubDevice = DeviceProxyAdapter::Open(bus->GetHub());
  // 0xA0 is a class request to the hub itself, from device to host, with the descriptor type in
  // the high byte of the value. 64 is only the upper limit for the reply.
  const auto descriptor = Control(*hubDevice, 0xA0, kReqGetDescriptor, kDescHub << 8, 0, 64);
  ASSERT_EQ(descriptor.status, io::kSuccess);
  // Seven fixed bytes are followed by two port bitmaps. Eight ports plus the reserved bit 0 need 9
  // bits, so each bitmap takes 2 bytes and the total is 11.
  ASSERT_EQ(descriptor.data.size(), 7u + 2 * 2);
  EXPECT_EQ(descriptor.data[1], kDescHub);
  EXPECT_EQ(descriptor.data[2], 8);  // ports
  ASSERT_EQ(hubDevice->SetConfiguration(1), io::kSuccess);
  auto interface = hubDevice->GetInterfaceByIndex(0);
  std::vector<uint8_t> bitmap(2);
  testing::Catch change;
  ASSERT_EQ(interface->ReadAsync(0, reinterpret_cast<char*>(bitmap.data()), 2, change.Callback()), io::kSuccess);
  EXPECT_FALSE(change.Ready());  // nothing changed yet
  bus->Plug(3, HidDongle::Create());
  const testing::Done done = change.Wait();
  EXPECT_EQ(done.status, io::kSuccess);
  EXPECT_EQ(done.bytes, 2u);
  // Bit n stands for port n and bit 0 for the hub itself, so a change on port 3 gives 0x08 in the
  // first byte.
  EXPECT_EQ(bitmap, (std::vector<uint8_t>{1u << 3, 0}));
}

TEST(Bus, PortPowerTakesTheDeviceAwayAndBringsItBack) {
  auto bus = Bus::Create();
  Recorder recorder;
  bus->Watch(recorder.Watcher());
  auto dongle = HidDongle::Create();
  bus->Plug(6, dongle);
  const Link first = dongle->Connect();
  auto hubDevice = DeviceProxyAdapter::Open(bus->GetHub());
  // Cutting the power acts as an unplug: the device detaches and its links die. The port still
  // remembers the device, since restoring power below attaches it again without a new Plug call.
  EXPECT_EQ(Control(*hubDevice, 0x23, kReqClearFeature, Hub::kPortPower, 6, 0).status, io::kSuccess);
  EXPECT_FALSE(dongle->IsAttached());
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(Control(*hubDevice, 0x23, kReqSetFeature, Hub::kPortPower, 6, 0).status, io::kSuccess);
  EXPECT_TRUE(dongle->IsAttached());
  bus->DrainEvents();
  const auto events = recorder.Events();
  // The first event comes from the Plug call, the other two from switching the power off and on.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, Bus::EventKind::kDetached);
  EXPECT_EQ(events[2].kind, Bus::EventKind::kAttached);
}

}  // namespace
}  // namespace usbsim
