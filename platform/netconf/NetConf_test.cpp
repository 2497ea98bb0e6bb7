// The configuration reader in the test's own network namespace: the
// loopback interface is always there; a namespace test in tests/natt drives
// interfaces, routes and neighbours.
#include "platform/netconf/NetConf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nxplatform {
namespace {

TEST(NetConfTest, HardwareAddressText) {
  const uint8_t mac[] = {0x02, 0x00, 0x5E, 0x10, 0xAB, 0x0F};
  EXPECT_EQ(NetConf::HardwareAddressText(mac, sizeof(mac)), "02:00:5e:10:ab:0f");
  EXPECT_EQ(NetConf::HardwareAddressText(mac, 0), "");
}

TEST(NetConfTest, ReadsTheLoopbackInterface) {
  const auto interfaces = NetConf::ReadInterfaces();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.loopback; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_GT(lo->index, 0u);
  EXPECT_TRUE(lo->mac.empty());  // all-zero hardware addresses count as none
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(), [&](const NetConf::Address& a) {
    return a.family == AF_INET && std::equal(a.bytes.begin(), a.bytes.begin() + 4,
                                             reinterpret_cast<const uint8_t*>(&loopback));
  }));
  EXPECT_TRUE(std::is_sorted(interfaces.begin(), interfaces.end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));
}

TEST(NetConfTest, WatcherStartsAndStops) {
  NetConf::Watcher watcher;
  ASSERT_TRUE(watcher.Start([] {}));
  EXPECT_TRUE(watcher.Start([] {}));  // already running
  watcher.Stop();
  watcher.Stop();
}

}  // namespace
}  // namespace nxplatform
