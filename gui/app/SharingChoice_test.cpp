/*
 * Checks the sharing rules on small device lists and tables of cases, without any window. The
 * fixture builds devices with a chosen status and dongle class, and the list tests compare ids so
 * that both membership and order are covered. The remaining tests go through the three dongle
 * classes, adding the case of no selection or the state of the check box where it matters.
 */
#include "gui/app/SharingChoice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/Node.h"

namespace nexalis::gui {
namespace {

class SharingChoiceTest : public ::testing::Test {
 protected:
  // Sets the two properties the sharing rules read, status and dongle class; the id serves to
  // recognise the device in the results.
  std::shared_ptr<Device> make(const std::string& id, const char* status, DongleMode mode) {
    auto device = std::make_shared<Device>(id, node_);
    device->status.set(status);
    device->dongleMode = mode;
    return device;
  }

  // Comparing ids instead of pointers makes a failed expectation print readable names in their
  // order.
  static std::vector<std::string> ids(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices) out.push_back(device->id);
    return out;
  }

  std::shared_ptr<Node> node_ = std::make_shared<Node>("L");
};

TEST_F(SharingChoiceTest, OnlyLockedDevicesAreListed) {
  // All devices are multi-connection dongles, so status alone decides. "LOK" shows that the
  // comparison is case-sensitive, and the null entry must be skipped without a crash.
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
  // The classes are mixed on purpose. C and D come first as multi-connection dongles, then A and
  // F, then B and E, each pair in its original order.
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
  // No selection and a device that is not a dongle are separate rows although they expect the same
  // result, because the code reaches it by different paths.
  const Case cases[] = {
      {std::nullopt, {.nextEnabled = false, .multiconnectShown = false, .singleConnBannerShown = false}},
      {DongleMode::notDongle, {.nextEnabled = false, .multiconnectShown = false, .singleConnBannerShown = false}},
      {DongleMode::singleConnection, {.nextEnabled = true, .multiconnectShown = false, .singleConnBannerShown = true}},
      {DongleMode::multiConnection, {.nextEnabled = true, .multiconnectShown = true, .singleConnBannerShown = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected ? static_cast<int>(*c.selected) : -1);
    // No selection becomes a null pointer, which sharingControlsFor must accept.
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
  // Both check box states are listed for each class, so the box is shown to matter for
  // multi-connection dongles and to change nothing for the other two.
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
  struct Case {
    DongleMode mode;
    bool grayName;
    std::optional<Color> boxBorder;
    std::optional<Color> boxFill;
    Color classTextColor;
    double classTextAlpha;
    const char* classTextKey;
  };
  // Expected colours are given as integers while the code parses hex strings, so a slip in either
  // notation shows up as a mismatch.
  const Case cases[] = {
      {DongleMode::notDongle, true, colorWithInt(0xC6C6C6), std::nullopt, colors::black, 0.5,
       "sharing/status:notdongle"},
      {DongleMode::singleConnection, false, std::nullopt, colorWithInt(0xDEDEDE), colors::black, 0.5,
       "sharing/status:single"},
      {DongleMode::multiConnection, false, std::nullopt, colorWithInt(0xC4ECFF), colorWithInt(0x0E9FE3), 1.0,
       "sharing/status:multi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classTextKey);
    const ShareableRowLook look = shareableRowLook(c.mode);
    EXPECT_EQ(look.grayName, c.grayName);
    // An empty optional stands for clear and differs from any colour, so a border or fill set by
    // mistake fails here.
    EXPECT_EQ(look.boxBorder, c.boxBorder);
    EXPECT_EQ(look.boxFill, c.boxFill);
    EXPECT_EQ(look.classTextColor, c.classTextColor);
    EXPECT_DOUBLE_EQ(look.classTextAlpha, c.classTextAlpha);
    // Compares the characters of the keys; a plain equality check would compare pointers.
    EXPECT_STREQ(look.classTextKey, c.classTextKey);
  }
}

}  // namespace
}  // namespace nexalis::gui
