#include "gui/app/SharingChoice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/Node.h"

namespace nexalis::gui {
namespace {

class SharingChoiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Device> make(const std::string& id, const char* status, DongleMode mode) {
    auto device = std::make_shared<Device>(id, node_);
    device->status.set(status);
    device->dongleMode = mode;
    return device;
  }

  static std::vector<std::string> ids(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices) out.push_back(device->id);
    return out;
  }

  std::shared_ptr<Node> node_ = std::make_shared<Node>("L");
};

TEST_F(SharingChoiceTest, OnlyLockedDevicesAreListed) {
  const std::vector<std::shared_ptr<Device>> devices = {
      make("onl", "onl", DongleMode::multiConnection), make("off", "off", DongleMode::multiConnection),
      make("lst", "lst", DongleMode::multiConnection), make("del", "del", DongleMode::multiConnection),
      make("lok", "lok", DongleMode::multiConnection), make("other", "LOK", DongleMode::multiConnection),
      nullptr,
  };
  EXPECT_EQ(ids(shareableDevices(devices)), std::vector<std::string>{"lok"});
  EXPECT_TRUE(shareableDevices({}).empty());
}

TEST_F(SharingChoiceTest, MultiThenSingleThenOthersKeepingTheNodesOrder) {
  const std::vector<std::shared_ptr<Device>> devices = {
      make("A", "lok", DongleMode::singleConnection), make("B", "lok", DongleMode::notDongle),
      make("C", "lok", DongleMode::multiConnection),  make("D", "lok", DongleMode::multiConnection),
      make("E", "lok", DongleMode::notDongle),        make("F", "lok", DongleMode::singleConnection),
  };
  EXPECT_EQ(ids(shareableDevices(devices)), (std::vector<std::string>{"C", "D", "A", "F", "B", "E"}));
}

TEST_F(SharingChoiceTest, ControlsFollowTheSelectedDevicesClass) {
  struct Case {
    std::optional<DongleMode> selected;  // none: no selection
    SharingControls controls;
  };
  const Case cases[] = {
      {std::nullopt, {.nextEnabled = false, .multiconnectShown = false, .singleConnBannerShown = false}},
      {DongleMode::notDongle, {.nextEnabled = false, .multiconnectShown = false, .singleConnBannerShown = false}},
      {DongleMode::singleConnection, {.nextEnabled = true, .multiconnectShown = false, .singleConnBannerShown = true}},
      {DongleMode::multiConnection, {.nextEnabled = true, .multiconnectShown = true, .singleConnBannerShown = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected ? static_cast<int>(*c.selected) : -1);
    std::shared_ptr<Device> device = c.selected ? make("d", "lok", *c.selected) : nullptr;
    EXPECT_EQ(sharingControlsFor(device.get()), c.controls);
  }
}

TEST_F(SharingChoiceTest, MulticonnectFlagOnlyForMultiDonglesWithTheCheckBoxOff) {
  struct Case {
    DongleMode mode;
    bool checkBoxOn;
    bool multiconnect;
  };
  const Case cases[] = {
      {DongleMode::multiConnection, false, true},   {DongleMode::multiConnection, true, false},
      {DongleMode::singleConnection, false, false}, {DongleMode::singleConnection, true, false},
      {DongleMode::notDongle, false, false},        {DongleMode::notDongle, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SCOPED_TRACE(c.checkBoxOn);
    EXPECT_EQ(shareAsMulticonnect(*make("d", "lok", c.mode), c.checkBoxOn), c.multiconnect);
  }
}

TEST(SharingRowLookTest, LookByDongleClass) {
  const ShareableRowLook none = shareableRowLook(DongleMode::notDongle);
  EXPECT_TRUE(none.grayName);
  EXPECT_EQ(none.boxBorder, std::optional<Color>(colorWithInt(0xC6C6C6)));
  EXPECT_FALSE(none.boxFill.has_value());
  EXPECT_EQ(none.classTextColor, colors::black);
  EXPECT_DOUBLE_EQ(none.classTextAlpha, 0.5);
  EXPECT_STREQ(none.classTextKey, "sharing/status:notdongle");

  const ShareableRowLook single = shareableRowLook(DongleMode::singleConnection);
  EXPECT_FALSE(single.grayName);
  EXPECT_FALSE(single.boxBorder.has_value());
  EXPECT_EQ(single.boxFill, std::optional<Color>(colorWithInt(0xDEDEDE)));
  EXPECT_EQ(single.classTextColor, colors::black);
  EXPECT_DOUBLE_EQ(single.classTextAlpha, 0.5);
  EXPECT_STREQ(single.classTextKey, "sharing/status:single");

  const ShareableRowLook multi = shareableRowLook(DongleMode::multiConnection);
  EXPECT_FALSE(multi.grayName);
  EXPECT_FALSE(multi.boxBorder.has_value());
  EXPECT_EQ(multi.boxFill, std::optional<Color>(colorWithInt(0xC4ECFF)));
  EXPECT_EQ(multi.classTextColor, colorWithInt(0x0E9FE3));
  EXPECT_DOUBLE_EQ(multi.classTextAlpha, 1.0);
  EXPECT_STREQ(multi.classTextKey, "sharing/status:multi");
}

}  // namespace
}  // namespace nexalis::gui
