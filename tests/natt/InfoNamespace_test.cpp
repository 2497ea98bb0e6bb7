// The interface monitor's Linux backend, and the port mapper fed by it, in
// network namespaces the test makes (skipped where they cannot be made).
// Topology:
//
//   host  h0 10.7.0.2/24, default via 10.7.0.1 --veth-- router r0 10.7.0.1/24
//                                                        NAT-PMP :5351, UPnP IGD (SSDP on r0, HTTP)
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>

#include "common/natt/Info.h"
#include "common/natt/PortMapper.h"
#include "testbed/gateway/NatPmpGateway.h"
#include "testbed/gateway/UpnpGateway.h"
#include "tests/natt/UdpPath.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Testing {
namespace {

using Net::Info::Interface;
using Net::Info::Interfaces;
using Testbed::Netns;

constexpr auto kBound = std::chrono::seconds(30);
constexpr const char* kRouterMac = "02:00:00:00:07:01";

constexpr const char* kChangeLine = "Network configuration was updated";

// The lists the monitor hands over, each with the number of change
// notifications logged before it was handed over.
class Lists {
 public:
  Net::Info::ClientCallback Callback() {
    return [this](const Interfaces& list) {
      const size_t changes = LoggedCount(kChangeLine);
      std::lock_guard<std::mutex> lock(mutex_);
      lists_.push_back({list, changes});
      changed_.notify_all();
    };
  }
  // Waits for a list, handed over after at least `changes` change
  // notifications, in which pred holds for some interface.
  bool WaitFor(const std::function<bool(const Interface&)>& pred, Interface* found = nullptr, size_t changes = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      if (lists_.empty() || lists_.back().changes < changes) return false;
      for (const Interface& i : lists_.back().list) {
        if (pred(i)) {
          if (found) *found = i;
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct Handed {
    Interfaces list;
    size_t changes;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handed> lists_;
};

bool HasAddress(const Interface& i, const char* text) {
  return i.addresses.count(boost::asio::ip::make_address(text)) > 0;
}

class InfoNamespaceTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
  }

  // The host and router namespaces joined by one veth pair.
  bool BuildNetwork() {
    return host_.ok() && router_.ok() && Testbed::Connect(host_, "h0", "10.7.0.2/24", router_, "r0", "10.7.0.1/24") &&
           router_.Ip({"link", "set", "r0", "address", kRouterMac}) &&
           host_.Ip({"route", "add", "default", "via", "10.7.0.1"}) &&
           host_.Ip({"neigh", "replace", "10.7.0.1", "lladdr", kRouterMac, "dev", "h0", "nud", "permanent"});
  }

  Netns host_{"ih"}, router_{"ir"};
};

TEST_F(InfoNamespaceTest, LinuxBackendReportsAddressesRoutersAndChanges) {
  NX_REQUIRE_NAMESPACES();
  ASSERT_TRUE(BuildNetwork());
  Lists lists;
  // Made inside the namespace: its loop and netlink threads live there.
  auto monitor = host_.Run([&] {
    auto made = std::make_shared<Net::Info::Linux>(Net::Info::Common::Options{10});
    made->Startup();
    made->AddClient(lists.Callback());
    return made;
  });
  Interface h0;
  ASSERT_TRUE(lists.WaitFor([](const Interface& i) { return i.name == "h0"; }, &h0));
  EXPECT_EQ(h0.ipv4, htonl(0x0A070002));
  EXPECT_EQ(h0.router, htonl(0x0A070001));
  EXPECT_EQ(h0.router_mac, kRouterMac);
  EXPECT_EQ(h0.mac.size(), 17u);
  EXPECT_TRUE(HasAddress(h0, "10.7.0.2"));

  // A new address is seen at the refresh that the change notification
  // schedules. (A periodic refresh may see it first, even before the
  // watcher's thread has logged the change: only a list handed over after
  // a notification counts.)
  size_t changes = LoggedCount(kChangeLine);
  ASSERT_TRUE(host_.Ip({"addr", "add", "10.7.0.3/24", "dev", "h0"}));
  ASSERT_TRUE(lists.WaitFor([](const Interface& i) { return HasAddress(i, "10.7.0.3"); }, nullptr, changes + 1));

  // The route goes: no router any more.
  changes = LoggedCount(kChangeLine);
  ASSERT_TRUE(host_.Ip({"route", "del", "default"}));
  ASSERT_TRUE(
      lists.WaitFor([](const Interface& i) { return i.name == "h0" && i.router == 0; }, nullptr, changes + 1));
  monitor->Shutdown();
}

// The session's wiring: every list of the monitor goes to the port mapper,
// which finds the router's UPnP device by real SSDP multicast on the link.
TEST_F(InfoNamespaceTest, PortMapperMapsThroughTheRouterTheMonitorReports) {
  NX_REQUIRE_NAMESPACES();
  ASSERT_TRUE(BuildNetwork());
  std::unique_ptr<Testbed::UpnpGateway> upnp;
  std::unique_ptr<Testbed::NatPmpGateway> natpmp;
  router_.Run([&] {
    Testbed::UpnpGateway::Options options;
    options.address = "10.7.0.1";
    options.ssdp_interface = "10.7.0.1";
    options.external_ip = "198.51.100.70";
    upnp = Testbed::UpnpGateway::Start(options);
    natpmp = Testbed::NatPmpGateway::Start("10.7.0.1", htonl(0xC6336446));
  });
  ASSERT_TRUE(upnp && natpmp);

  std::mutex mutex;
  std::condition_variable changed;
  Net::NATT::MappedEndpoints endpoints;
  Net::NATT::PortMapper::Options options = Net::NATT::PortMapper::Accelerated(10);
  options.engines.discover_delay_ms = 300;
  options.engines.minissdpd_socket = "";
  // Every call into the mapper comes from the host namespace, so its worker
  // and sockets live there.
  auto mapper = host_.Run([&] { return std::make_shared<Net::NATT::PortMapper>(options); });
  auto monitor = host_.Run([&] {
    mapper->AddClient(5000, "", [&](const Net::NATT::MappedEndpoints& set, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      endpoints = set;
      changed.notify_all();
    });
    auto made = std::make_shared<Net::Info::Linux>(Net::Info::Common::Options{10});
    made->Startup();
    made->AddClient([mapper](const Interfaces& list) { mapper->OnNetworkInterfacesUpdated(list); });
    return made;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return !endpoints.empty(); }));
    EXPECT_EQ(endpoints, (Net::NATT::MappedEndpoints{{htonl(0xC6336446), 5000}}));
  }
  EXPECT_TRUE(Logged("#upnp found UPnP device for gateway 10.7.0.1 (local IP: 10.7.0.2)"));
  EXPECT_GE(upnp->Searches(), 1u);
  const auto entries = upnp->Mappings();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].client, "10.7.0.2");
  monitor->Shutdown();
  monitor.reset();
  mapper.reset();
  router_.Run([&] {
    upnp.reset();
    natpmp.reset();
  });
}

}  // namespace
}  // namespace nexalis::Testing
