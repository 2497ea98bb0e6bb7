/*
 * Checks the devices page's decisions on plain objects: row heights, which devices close, how
 * banner JSON reads, and the order of the stacked bars. Most tests are tables of inputs and
 * expected results, traced by name or JSON text. The stack tests feed events one after another
 * into a single BannerStack, so each step builds on the keys left by the one before. The last test
 * captures the log through a sink of its own.
 */
#include "gui/app/DevicesPageLogic.h"

#include <gtest/gtest.h>

#include "gui/app/AppLog.h"
#include "gui/app/NotificationStyle.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/DeviceUser.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

TEST(DevicesPageLogicTest, ADeviceRowIsSixtyPointsAndNinetyWithAnError) {
  Device device("d", nullptr);
  EXPECT_EQ(DeviceRowHeight(device), 60);
  device.error.set(std::string("device/connect-error"));
  EXPECT_EQ(DeviceRowHeight(device), 90);
  // The height is worked out from the error on each call, so clearing the error must bring 60
  // back.
  device.error.set(std::nullopt);
  EXPECT_EQ(DeviceRowHeight(device), 60);
}

TEST(DevicesPageLogicTest, AChildRowHasItsOwnHeight) {
  auto device = std::make_shared<Device>("d", nullptr);
  EXPECT_EQ(ChildRowHeight(InviteCount(2)), 30);
  EXPECT_EQ(ChildRowHeight(InviteField(device)), 40);
}

TEST(DevicesPageLogicTest, OpeningADeviceClosesTheOtherOpenOnes) {
  std::vector<std::shared_ptr<Device>> devices;
  for (const char* id : {"a", "b", "c"}) devices.push_back(std::make_shared<Device>(id, nullptr));
  struct Case {
    const char* name;
    std::vector<bool> open;  // a, b, c before
    size_t opened;
    std::vector<std::string> closed;
  };
  // In "the same open again" the opened device is itself open and must still be left out. In "two
  // others open" the opened one, b, was closed; the result depends only on the others.
  const Case cases[] = {
      {"none open", {false, false, false}, 0, {}},
      {"another open", {false, true, false}, 0, {"b"}},
      {"the same open again", {true, false, false}, 0, {}},
      {"two others open", {true, false, true}, 1, {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The devices are shared by all cases, so every state is set anew here and nothing carries
    // over from the case before.
    for (size_t i = 0; i < devices.size(); ++i) devices[i]->setExpanded(c.open[i]);
    std::vector<std::string> closed;
    for (const auto& device : DevicesToCollapse(devices, *devices[c.opened])) closed.push_back(device->id);
    // Comparing whole lists also pins the order, which is that of the device list.
    EXPECT_EQ(closed, c.closed);
  }
}

TEST(DevicesPageLogicTest, ASeverityGivesItsBarType) {
  // Only exactly 0, 1 and 2 have a type of their own; values on both sides of that range, down to
  // the lowest int64, must give the error type.
  const struct {
    int64_t severity;
    int32_t type;
  } cases[] = {{0, kNotificationWarning}, {1, kNotificationInfo}, {2, kNotificationSuccess}, {3, kNotificationError},
               {5, kNotificationError},   {-1, kNotificationError}, {INT64_MIN, kNotificationError}};
  for (const auto& c : cases) EXPECT_EQ(BannerBarType(c.severity), c.type) << c.severity;
}

TEST(DevicesPageLogicTest, ABannerReadsAsItsBarShowsIt) {
  // Severity 2.7 is cut to 2, hence success. The text "2" is not a number and reads as 0, hence
  // warning. 18446744073709551615 does not fit int64 and becomes the greatest int64, hence error.
  // A text of 5 is dropped, as only JSON strings are taken.
  const struct {
    const char* json;
    BannerLook look;
  } cases[] = {
      {R"({"valid": true, "severity": 1, "text": "Maintenance", "url": "https://example.com/a?b=c"})",
       {kNotificationInfo, "Maintenance", "https://example.com/a?b=c"}},
      {R"({"valid": true})", {kNotificationWarning, "", std::nullopt}},
      {R"({"severity": 2.7, "text": 5})", {kNotificationSuccess, "", std::nullopt}},
      {R"({"severity": "2", "text": "t"})", {kNotificationWarning, "t", std::nullopt}},
      {R"({"severity": 18446744073709551615})", {kNotificationError, "", std::nullopt}},
      {R"({"severity": -7, "url": "not a url"})", {kNotificationError, "", std::nullopt}},
      {R"({"severity": 0, "url": ""})", {kNotificationWarning, "", std::nullopt}},
      {R"({"url": "/relative/path"})", {kNotificationWarning, "", "/relative/path"}},
      {R"({"url": 12})", {kNotificationWarning, "", std::nullopt}},
      {R"({"url": "https://a.example/%zz"})", {kNotificationWarning, "", std::nullopt}},
      {R"({"url": "https://a.example/<b>"})", {kNotificationWarning, "", std::nullopt}},
      {R"([1, 2])", {kNotificationWarning, "", std::nullopt}},
  };
  // For addresses, a relative path is expected to pass, while an empty text, spaces, a broken
  // percent escape and angle brackets leave the url unset. The array reads like an empty banner:
  // warning type, no text, no url.
  for (const auto& c : cases) EXPECT_EQ(ReadBanner(ParseJson(c.json)), c.look) << c.json;
}

TEST(DevicesPageLogicTest, OnlyATrueValidShowsABanner) {
  // Texts are not converted, so "yes" does not count as true. The last case is a bare JSON string
  // rather than an object and must be refused before any key is looked up.
  const struct {
    const char* json;
    bool valid;
  } cases[] = {{R"({"valid": true})", true},    {R"({"valid": false})", false}, {R"({"valid": 1})", true},
               {R"({"valid": 0})", false},      {R"({"valid": "yes"})", false}, {R"({})", false},
               {R"("valid")", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidBanner(ParseJson(c.json)), c.valid) << c.json;
}

// Flattens the stack to one list for comparing. "<bar>" stands for the page's own bar, whose item
// has an empty key.
std::vector<std::string> Keys(const BannerStack& stack) {
  std::vector<std::string> keys;
  for (const BannerStack::Item& item : stack.order()) keys.push_back(item.notification ? "<bar>" : item.key);
  return keys;
}

TEST(DevicesPageLogicTest, BannersStackInStringOrderOfTheirKeys) {
  BannerStack stack;
  // "2" is written first but "10" sorts before it as a string, so the change for "10" is expected
  // first. "2" has no severity, which reads as 0 and gives the warning type.
  const Json::Value first = ParseJson(R"({"2": {"valid": true, "text": "two"}, "10": {"valid": true, "severity": 2}})");
  const std::vector<BannerStack::Change> changes = stack.update(&first);
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (BannerStack::Change{"10", true, {kNotificationSuccess, "", std::nullopt}}));
  EXPECT_EQ(changes[1], (BannerStack::Change{"2", true, {kNotificationWarning, "two", std::nullopt}}));
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"10", "2"}));

  // Only an entry that says not valid takes a banner away.
  const Json::Value second = ParseJson(R"({"10": {"valid": false}})");
  // "2" is not named in this event and so stays shown.
  EXPECT_EQ(stack.update(&second), (std::vector<BannerStack::Change>{{"10", false, {}}}));
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"2"}));

  // An unknown key that is not valid changes nothing; a shown one updated moves to the end.
  const Json::Value third = ParseJson(R"({"7": {"valid": false}, "3": {"valid": true}, "2": {"valid": true, "text": "again"}})");
  // The keys are taken as "2", "3", "7". "2" is the only one in the list, so moving it to the end
  // leaves it first, and "3" is added after it. "7" was not shown, so there are two changes, not
  // three.
  const std::vector<BannerStack::Change> updated = stack.update(&third);
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0].key, "2");
  EXPECT_EQ(updated[0].look.text, "again");
  EXPECT_EQ(updated[1].key, "3");
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(stack.has("3"));
  EXPECT_FALSE(stack.has("7"));
}

TEST(DevicesPageLogicTest, NoBannersOrNoObjectChangesNothing) {
  BannerStack stack;
  const Json::Value shown = ParseJson(R"({"a": {"valid": true}})");
  stack.update(&shown);
  // The first three are refused as non-objects; "{}" is an object but has no keys to go through.
  for (const char* json : {"null", "[1]", "\"text\"", "{}"}) {
    const Json::Value value = ParseJson(json);
    EXPECT_TRUE(stack.update(&value).empty()) << json;
  }
  EXPECT_TRUE(stack.update(nullptr).empty());
  // The banner shown at the start must have survived every one of these events.
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"a"}));
}

TEST(DevicesPageLogicTest, ThePagesOwnBarGoesAboveEveryBanner) {
  BannerStack stack;
  const Json::Value before = ParseJson(R"({"a": {"valid": true}})");
  stack.update(&before);
  // Placed after "a" is already shown and before "b" arrives: the bar must stand above both,
  // whenever they came.
  stack.placeNotification();
  const Json::Value after = ParseJson(R"({"b": {"valid": true}})");
  stack.update(&after);
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"<bar>", "a", "b"}));
}

TEST(DevicesPageLogicTest, EachBannerIsLoggedWithItsKey) {
  std::vector<std::string> lines;
  // Writes into the test's own vector by reference, so lines is declared before the sink and
  // outlives it.
  class Sink : public AppLog::Sink {
   public:
    explicit Sink(std::vector<std::string>& lines) : lines_(lines) {}
    void write(AppLogKind, std::chrono::system_clock::time_point, const std::string& message) override {
      lines_.push_back(message);
    }

   private:
    std::vector<std::string>& lines_;
  };
  ScopedAppLogSink sink(std::make_shared<Sink>(lines));
  // Adds the info kind that update() logs with and keeps the kinds already set.
  AppLog::setMask(AppLog::mask() | kAppLogInfo);
  BannerStack stack;
  const Json::Value banners = ParseJson(R"({"k": {"valid": false}})");
  stack.update(&banners);
  // The banner is neither valid nor known, so update() changes nothing, yet one line is expected:
  // logging comes before the validity test.
  EXPECT_EQ(lines, (std::vector<std::string>{R"(banner #k: {"valid":false})"}));
}

}  // namespace
}  // namespace nexalis::gui
