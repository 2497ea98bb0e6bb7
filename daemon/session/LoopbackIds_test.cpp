#include "daemon/session/LoopbackIds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/IdleNet.h"

namespace nexalis {
namespace {

// A master connection's hub, as the registry sees it.
class MasterHub : public nuvo::IdleNet {
 public:
  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return 0; }
  std::string getPeerName() override { return {}; }
  int send(const nuvo::buffer&, size_t*) override { return 0; }

 private:
  std::shared_ptr<velmaric::Device> name_;
};

// A table over three numbers: each is drawn once while its loopback lives,
// one under which a hub is registered (a master connection's) is passed
// over, the draw wraps past the end of the range, and a full table draws 0.
TEST(LoopbackIdsTest, DrawsFreeNumbersOfItsRangeOnly) {
  constexpr uint32_t kFirst = 3000000000u;  // far from every number other tests register
  LoopbackIds ids(kFirst, kFirst + 2);
  auto hub = std::make_shared<MasterHub>();
  ASSERT_TRUE(nuvo::registerHub(kFirst + 1, hub));
  struct Unregister {
    ~Unregister() { nuvo::unregisterHub(kFirst + 1); }
  } unregister;
  EXPECT_EQ(ids.Acquire(), kFirst);
  EXPECT_EQ(ids.Acquire(), kFirst + 2);
  EXPECT_EQ(ids.Acquire(), 0u);  // the hub's number is not drawn, the others live
  ids.Release(kFirst);
  EXPECT_EQ(ids.Acquire(), kFirst);  // wrapped round to the released one
  EXPECT_TRUE(nuvo::unregisterHub(kFirst + 1));
  EXPECT_EQ(ids.Acquire(), kFirst + 1);
  EXPECT_EQ(ids.Acquire(), 0u);
}

}  // namespace
}  // namespace nexalis
