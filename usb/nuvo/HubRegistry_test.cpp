#include "usb/nuvo/HubRegistry.h"

#include <gtest/gtest.h>

#include "usb/nuvo/IdleNet.h"

namespace nuvo {
namespace {

class NamedHub : public IdleNet {
 public:
  explicit NamedHub(uint32_t id) : id_(id) {}
  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return id_; }
  std::string getPeerName() override { return {}; }
  int send(const buffer&, size_t*) override { return 0; }

 private:
  uint32_t id_;
  std::shared_ptr<velmaric::Device> name_;
};

TEST(HubRegistryTest, RegisterFindUnregister) {
  auto first = std::make_shared<NamedHub>(41);
  auto second = std::make_shared<NamedHub>(42);
  EXPECT_EQ(findHub(41), nullptr);
  EXPECT_FALSE(registerHub(41, nullptr));
  EXPECT_TRUE(registerHub(41, first));
  EXPECT_FALSE(registerHub(41, second));  // the first hub stays
  EXPECT_EQ(findHub(41), first);
  EXPECT_TRUE(registerHub(42, second));
  EXPECT_EQ(findHub(42), second);
  EXPECT_TRUE(unregisterHub(41));
  EXPECT_EQ(findHub(41), nullptr);
  EXPECT_FALSE(unregisterHub(41));
  EXPECT_EQ(findHub(42), second);
  EXPECT_TRUE(unregisterHub(42));
}

// A hub found stays alive while the finder holds it, even after it
// unregistered and its owner let it go; a hub gone without unregistering
// is no hub, and its id is free again.
TEST(HubRegistryTest, AHubFoundLivesAsLongAsItIsHeld) {
  auto owned = std::make_shared<NamedHub>(43);
  std::weak_ptr<NamedHub> watch = owned;
  ASSERT_TRUE(registerHub(43, owned));
  std::shared_ptr<Net> held = findHub(43);
  ASSERT_EQ(held, owned);
  EXPECT_TRUE(unregisterHub(43));
  owned.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(held->getDeviceId(), 43u);
  held.reset();
  EXPECT_TRUE(watch.expired());

  auto dropped = std::make_shared<NamedHub>(44);
  ASSERT_TRUE(registerHub(44, dropped));
  dropped.reset();
  EXPECT_EQ(findHub(44), nullptr);
  auto next = std::make_shared<NamedHub>(44);
  EXPECT_TRUE(registerHub(44, next));
  EXPECT_EQ(findHub(44), next);
  EXPECT_TRUE(unregisterHub(44));
  dropped = std::make_shared<NamedHub>(44);
  ASSERT_TRUE(registerHub(44, dropped));
  dropped.reset();
  EXPECT_FALSE(unregisterHub(44));  // gone already
}

}  // namespace
}  // namespace nuvo
