#include "usb/nuvo/HubRegistry.h"

#include <gtest/gtest.h>

namespace nuvo {
namespace {

TEST(HubRegistryTest, RegisterFindUnregister) {
  auto* first = reinterpret_cast<Net*>(0x1000);
  auto* second = reinterpret_cast<Net*>(0x2000);
  EXPECT_EQ(findHub(41), nullptr);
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

}  // namespace
}  // namespace nuvo
