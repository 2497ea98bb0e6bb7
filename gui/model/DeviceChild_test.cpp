/*
 * Tests the counter text, the cell names and heights of rows, and the invitation field's link to
 * its device. The counter tests write a real localisation table into a temporary folder, install a
 * localizer that reads from it and then compare the finished text. The other tests need no table.
 */
#include "gui/model/DeviceChild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gui/base/Localizer.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/model/UsbDevice.h"

namespace nexalis::gui {
namespace {

// Localisation tables of one language ("en") in a folder of their own.
class CounterText : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "nxstrings.XXXXXX").string();
    // A failure leaves SetUp here, before resources_ is set.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    resources_ = pattern;
    std::filesystem::create_directories(resources_ / "en");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports failure through its argument instead of throwing, so cleanup
    // cannot fail the test.
    std::filesystem::remove_all(resources_, ignored);
  }

  // Installs the table {"device/connections.counter": text} (none when text is null).
  std::unique_ptr<ScopedLocalizer> install(const char* text) {
    std::ofstream table(resources_ / "en" / "Localizable.json");
    if (text != nullptr) {
      Json::Value json(Json::objectValue);
      json["device/connections.counter"] = text;
      table << json.toStyledString();
    } else {
      table << "{}";
    }
    // Flushes the table to disk before the localizer is created.
    table.close();
    LocalizerSettings settings;
    settings.resources = resources_;
    settings.preferredLanguages = {"en"};
    return std::make_unique<ScopedLocalizer>(settings);
  }

  std::filesystem::path resources_;
};

TEST_F(CounterText, CountTakesThePlaceOfEveryPlaceholder) {
  struct Case {
    const char* text;
    int invites;
    const char* expected;
  } cases[] = {
      {"Invited: {count}", 3, "Invited: 3"},
      {"{count} of {count}", 12, "12 of 12"},
      {"No count here", 3, "No count here"},
      {"{count}{count}", 0, "00"},
      {"{{count}}", 7, "{7}"},
      {"{count", 7, "{count"},
  };
  for (const Case& c : cases) {
    // Held until the end of the iteration, so each case runs with its own table installed.
    auto localizer = install(c.text);
    EXPECT_EQ(InviteCount(c.invites).description(), c.expected) << c.text;
  }
}

TEST_F(CounterText, AKeyWithoutTextShowsTheKey) {
  auto localizer = install(nullptr);
  // The key contains no placeholder, so the count 2 does not appear.
  EXPECT_EQ(InviteCount(2).description(), "device/connections.counter");
}

TEST(DeviceChild, RowsNameTheirCellsAndHeights) {
  // DeviceChild's constructor is protected, so the defaults are checked through an empty subclass.
  struct Plain : DeviceChild {};
  Plain plain;
  EXPECT_EQ(plain.id(), "");
  EXPECT_EQ(plain.height(), 30);

  InviteCount count(4);
  EXPECT_EQ(count.id(), "ConnCountCell");
  EXPECT_EQ(count.height(), 30);
  EXPECT_EQ(count.invites, 4);
}

TEST(InviteField, BelongsToItsDeviceWeakly) {
  ScopedModel scoped;
  std::shared_ptr<Node> node = scoped.get().node("n1");
  auto device = std::make_shared<UsbDevice>("d1", node);
  auto field = std::make_shared<InviteField>(device);
  EXPECT_EQ(field->id(), "InviteCell");
  EXPECT_EQ(field->height(), 40);
  EXPECT_EQ(field->email.get(), "");
  EXPECT_EQ(field->device.lock(), device);

  int told = 0;
  rx::Disposable observer = field->email.observe([&](const std::string&) { ++told; });
  field->email.set("ann@example.com");
  field->email.set("ann@example.com");
  // The total covers subscribing and both calls to set, the second with an equal value.
  EXPECT_EQ(told, 2);

  device.reset();
  // The field still exists, yet it did not keep its device alive.
  EXPECT_EQ(field->device.lock(), nullptr);
}

}  // namespace
}  // namespace nexalis::gui
