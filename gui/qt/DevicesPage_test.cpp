// The devices page and the no-devices page on the offscreen platform: rows
// at their heights, one device open at a time, the bars above the outline,
// the action buttons reaching the bridge (a fake library), the share control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/app/NotificationStyle.h"
#include "gui/base/Localizer.h"
#include "gui/model/DeviceChild.h"
#include "gui/qt/NXDevicesPageController.h"
#include "gui/qt/NoDevicesPageController.h"
#include "gui/qt/TvnButton.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/RecordingWorkspace.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"

namespace nexalis::gui::qt {
namespace {

using nexalis::Testing::ParseJson;

constexpr int kPageWidth = 360;   // points
constexpr int kPageHeight = 600;  // points

// Shows a devices page over two computers: this one, "L", with no devices, and "N" with the
// devices a and b. The page is made after the reports, so each test starts with two closed rows, a
// above b.
class DevicesPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
    harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [
        {"id_device": "a", "kind": "usbdevice", "status": "onl", "name": "Alpha", "usb_info": {"class": 255}},
        {"id_device": "b", "kind": "usbdevice", "status": "onl", "name": "Beta", "usb_info": {"class": 255}}]})");
    a = harness.device("N", "a");
    b = harness.device("N", "b");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use a and b
    // without checking them.
    ASSERT_TRUE(a && b);
    page = std::make_unique<NXDevicesPageController>();
    page->view()->resize(kPageWidth, kPageHeight);
    page->view()->show();
    outline = page->devicesView();
    outline->setAnimationDuration(std::chrono::milliseconds(0));  // rows at their places at once
  }
  void TearDown() override {
    // The page ends here and not with the fixture's members, so the events handled next still find
    // the harness and the devices alive.
    page.reset();
    QCoreApplication::processEvents();  // the cells handed to deleteLater
  }

  // The heights of the rows now, top to bottom.
  std::vector<int> heights() {
    std::vector<int> out;
    for (int row = 0; row < outline->numberOfRows(); ++row) {
      // The row number is below numberOfRows(), so there is an item to dereference.
      QWidget* view = outline->viewForItem(*outline->itemAtRow(row));
      // The maximum height is a limit set on the view and can be read at once, whereas height()
      // may change only after a layout pass. A row without a view gives -1, which no expected list
      // contains.
      out.push_back(view != nullptr ? view->maximumHeight() : -1);
    }
    return out;
  }
  // The heights the rows of an open device must have.
  std::vector<int> openHeights(const std::shared_ptr<Device>& device) {
    // The device's own row comes first, at its 60 points without an error. The child rows follow
    // in the model's order, each at the height it states.
    std::vector<int> out{60};
    for (const auto& row : device->children.get()) out.push_back(row->height());
    return out;
  }
  // The bars from top to bottom. The page's own notification bar is written as "<page>", the
  // others by their object names, such as "banner:10".
  std::vector<std::string> barNames() {
    std::vector<std::string> names;
    for (QWidget* bar : page->stackedViews()) {
      names.push_back(bar == page->notification()->view() ? "<page>" : bar->objectName().toStdString());
    }
    return names;
  }

  // Declared first and so destroyed last: the devices and the page below it go while the harness
  // still exists.
  Testing::ModelHarness harness;
  std::shared_ptr<Device> a;
  std::shared_ptr<Device> b;
  std::unique_ptr<NXDevicesPageController> page;
  // Belongs to the page, so it must not be used once the page is reset.
  NXDevicesView* outline = nullptr;
};

TEST_F(DevicesPageTest, ClosedDevicesAreSixtyPointRowsAndAnOpenOneShowsItsRowsAtTheirHeights) {
  EXPECT_EQ(heights(), (std::vector<int>{60, 60}));
  // The child rows exist in the model while the device is closed; the two heights above show that
  // the outline leaves them out.
  EXPECT_FALSE(a->children.get().empty());
  page->toggleDeviceExpansion(a);
  std::vector<int> expected = openHeights(a);
  // The closed row of b comes below everything that belongs to a.
  expected.push_back(60);
  EXPECT_EQ(heights(), expected);
  EXPECT_TRUE(a->expanded());
  // Child rows do not open.
  EXPECT_FALSE(NXDevicesView::isItemExpandable(a->children.get().front()));
  // Row 1 is now the first child of a. A click on it must neither open nor close anything.
  page->outlineViewClicked(1);
  EXPECT_EQ(heights(), expected);
}

// One device is open at a time, but the earlier one is closed by a later turn of the event loop,
// so for a moment both are open. Code that reads the outline right after a toggle has to expect
// this.
TEST_F(DevicesPageTest, OpeningASecondDeviceClosesTheFirst) {
  page->toggleDeviceExpansion(a);
  page->toggleDeviceExpansion(b);
  EXPECT_TRUE(outline->isItemExpanded(a));  // closed on the next turn
  // The turn in which the first device is closed.
  QCoreApplication::processEvents();
  EXPECT_FALSE(outline->isItemExpanded(a));
  EXPECT_FALSE(a->expanded());
  EXPECT_TRUE(outline->isItemExpanded(b));
  EXPECT_TRUE(b->expanded());
  // The closed row of a, then b with its rows.
  std::vector<int> expected{60};
  for (int h : openHeights(b)) expected.push_back(h);
  EXPECT_EQ(heights(), expected);

  // Opening the open one again changes nothing; toggling it closes it.
  outline->expandItem(b);
  // Gives a delayed closing its chance: if opening b again closed the open device, it would happen
  // here.
  QCoreApplication::processEvents();
  EXPECT_TRUE(outline->isItemExpanded(b));
  page->toggleDeviceExpansion(b);
  EXPECT_FALSE(b->expanded());
  EXPECT_EQ(heights(), (std::vector<int>{60, 60}));
}

TEST_F(DevicesPageTest, AnOpenDeviceStaysOpenAcrossReportsAndAGoneOneIsForgotten) {
  page->toggleDeviceExpansion(a);
  // The laptop is reported again, this time without b.
  harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "a", "kind": "usbdevice", "status": "onl", "name": "Alpha", "usb_info": {"class": 255}}]})");
  EXPECT_TRUE(outline->isItemExpanded(a));
  EXPECT_EQ(heights(), openHeights(a));
  // The fixture still holds b, so the object lives on, yet it has no row and no view any more.
  EXPECT_EQ(outline->rowForItem(b), -1);
  EXPECT_EQ(outline->viewForItem(b), nullptr);
}

// A report that replaced the row's widget would take the typed text and the focus with it. The
// test therefore compares the widget's address before and after the reports, not just its text.
TEST_F(DevicesPageTest, ARowBeingEditedKeepsItsViewAcrossReports) {
  // Only this computer's devices can be renamed: one of them is typed into.
  const std::string local = R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": [
      {"id_device": "c", "kind": "usbdevice", "status": "lst", "name": "Gamma", "usb_info": {"class": 255}}]})";
  harness.report(local);
  std::shared_ptr<Device> c = harness.device("L", "c");
  ASSERT_TRUE(c);
  page->toggleDeviceExpansion(c);
  // Kept only to be compared after the reports.
  QWidget* cell = outline->viewForItem(c);
  ASSERT_NE(cell, nullptr);
  auto* name = cell->findChild<QLineEdit*>("name");
  ASSERT_NE(name, nullptr);
  name->setFocus();
  // Nothing is selected, so the keys add to the name: "Gamma" becomes "Gamma (desk)".
  QTest::keyClicks(name, " (desk)");
  // The same report again, which still says "Gamma", and then one from the other computer. Neither
  // may rewrite the field or move the editing to a new widget.
  harness.report(local);
  harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "a", "kind": "usbdevice", "status": "onl", "name": "Alpha", "usb_info": {"class": 255}},
      {"id_device": "b", "kind": "usbdevice", "status": "onl", "name": "Beta", "usb_info": {"class": 255}}]})");
  QCoreApplication::processEvents();  // what was let go is deleted
  // The same widget, not a new one with the same contents.
  EXPECT_EQ(outline->viewForItem(c), cell);
  EXPECT_EQ(name->text(), "Gamma (desk)");
  // The account's two devices closed, then this computer's device open.
  EXPECT_EQ(outline->rowForItem(a), 0);
  EXPECT_EQ(outline->rowForItem(b), 1);
  EXPECT_EQ(outline->rowForItem(c), 2);
  std::vector<int> expected{60, 60};
  for (int h : openHeights(c)) expected.push_back(h);
  EXPECT_EQ(heights(), expected);
}

TEST_F(DevicesPageTest, ADeviceWithAnErrorGrowsToNinetyPointsAndShrinksWhenItIsCleared) {
  a->error.set(std::string("Could not connect"));
  // The error strip adds 30 points to the row of a and leaves b alone. No click or report is
  // needed.
  EXPECT_EQ(heights(), (std::vector<int>{90, 60}));
  a->closeError();
  EXPECT_EQ(heights(), (std::vector<int>{60, 60}));
}

TEST_F(DevicesPageTest, AClickOnARowOpensOrClosesItsDeviceAndTheExpanderToo) {
  auto* cell = outline->viewForItem(a);
  ASSERT_NE(cell, nullptr);
  auto* status = cell->findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  // The label lies inside the row's cell, so the click must reach the row through it.
  QTest::mouseClick(status, Qt::LeftButton);
  EXPECT_TRUE(outline->isItemExpanded(a));
  // The click selects the row as well as opening its device.
  EXPECT_EQ(outline->selectedItem(), std::optional<OutlineItem>(a));
  // The expander of the same row closes it.
  auto* expander = outline->viewForItem(a)->findChild<QAbstractButton*>("expander");
  ASSERT_NE(expander, nullptr);
  // One click must toggle once: if the expander and the row both acted on it, the device would
  // close and open again.
  QTest::mouseClick(expander, Qt::LeftButton);
  EXPECT_FALSE(outline->isItemExpanded(a));
}

TEST_F(DevicesPageTest, TheRowsOfAnOpeningDeviceUnfold) {
  // Replaces the zero duration of the fixture, so there is an unfolding to watch.
  outline->setAnimationDuration(std::chrono::milliseconds(40));
  page->toggleDeviceExpansion(a);
  // The child rows of an open device lie in one widget named after it; unfolding raises the height
  // limit of that widget.
  auto* group = page->view()->findChild<QWidget*>("rowsOf:a");
  ASSERT_NE(group, nullptr);
  EXPECT_LT(group->maximumHeight(), group->sizeHint().height());
  // The rows are there at once; only their drawing unfolds.
  EXPECT_EQ(heights().size(), openHeights(a).size() + 1);
  EXPECT_TRUE(nexalis::Testing::Eventually(
      [&] {
        QCoreApplication::processEvents();
        // QWIDGETSIZE_MAX is Qt's value for no limit. The animation has to end by lifting the
        // limit, not by leaving it at the height reached, or rows that grow later would be cut
        // off.
        return group->maximumHeight() == QWIDGETSIZE_MAX;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5)));
}

TEST_F(DevicesPageTest, KeysAreIgnored) {
  outline->setSelectedItem(b);
  ASSERT_EQ(outline->selectedRow(), 1);
  // Keys that a list or tree commonly uses to move the selection, to open a row or to search by
  // letter.
  for (Qt::Key key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Right, Qt::Key_Space, Qt::Key_A}) {
    QTest::keyClick(outline, key);
  }
  EXPECT_EQ(outline->selectedRow(), 1);
  EXPECT_FALSE(outline->isItemExpanded(a));
  EXPECT_FALSE(outline->isItemExpanded(b));
}

TEST_F(DevicesPageTest, AnItemWithoutARowIsNeitherSelectedNorShown) {
  // A device that no report has named, so the outline has no row for it.
  auto stranger = std::make_shared<Device>("x", nullptr);
  outline->setSelectedItem(a);
  outline->setSelectedItem(stranger);
  // The failed selection leaves the earlier one in place; it does not clear it.
  EXPECT_EQ(outline->selectedItem(), std::optional<OutlineItem>(a));
  EXPECT_EQ(outline->viewForItem(stranger), nullptr);
  outline->expandItem(stranger);
  EXPECT_FALSE(outline->isItemExpanded(stranger));
}

TEST_F(DevicesPageTest, TheConnectButtonAsksTheBridgeAndTheDeviceWaitsForTheAnswer) {
  page->toggleDeviceExpansion(a);
  auto* connect = page->view()->findChild<QAbstractButton*>("action:a:connect");
  ASSERT_NE(connect, nullptr);
  // The result below carries the same id, which is how it finds this command.
  harness.fake.setNextCommandId(200);
  QTest::mouseClick(connect, Qt::LeftButton);
  harness.queue.runPending();
  std::vector<std::string> calls;
  for (const auto& call : harness.fake.commandCalls()) calls.push_back(call.function);
  // Compares the whole list of calls, so a second command or a different one would fail as well.
  EXPECT_EQ(calls, (std::vector<std::string>{"NX_ConnectDeviceLangAsync"}));
  EXPECT_FALSE(a->enabled.get());  // while the command runs
  // The answer arrives as an event of the library, and it enables the device again.
  harness.replayText(R"([{"event": "command_result", "id_cmd": 200, "status": "finished", "parameters": {},
                          "result": {"error": "OK"}}])");
  EXPECT_TRUE(a->enabled.get());
  EXPECT_FALSE(a->error.get().has_value());
}

TEST_F(DevicesPageTest, AFailedConnectShowsTheDevicesErrorOnItsRow) {
  page->toggleDeviceExpansion(a);
  harness.fake.setNextCommandId(300);
  auto* connect = page->view()->findChild<QAbstractButton*>("action:a:connect");
  ASSERT_NE(connect, nullptr);
  QTest::mouseClick(connect, Qt::LeftButton);
  harness.queue.runPending();
  // The word is one the program does not know; the device must still end up with an error.
  harness.replayText(R"([{"event": "command_result", "id_cmd": 300, "status": "finished", "parameters": {},
                          "result": {"error": "not_a_known_word"}}])");
  ASSERT_TRUE(a->error.get().has_value());
  // The row has grown for the strip. Only its height is checked here, not the wording.
  EXPECT_EQ(outline->viewForItem(a)->maximumHeight(), 90);
}

// The service hangs while a connected device's Disconnect is clicked: the
// command times out without an answer, then the service wakes and carries it
// out. The row first says the service did not answer, then shows the device
// available without any error.
TEST_F(DevicesPageTest, ADisconnectTheHungServiceCarriesOutLaterLeavesNoErrorBehind) {
  // The texts are compared below, so English is loaded from the resources for the length of this
  // test.
  LocalizerSettings settings;
  settings.resources = NX_GUI_BASE_RESOURCES;
  settings.preferredLanguages = {"en"};
  ScopedLocalizer localizer(settings);
  // Left open after usb_info on purpose: each report below appends the rest, once with a
  // connection and once with only the closing brackets.
  const std::string laptop = R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": [
      {"id_device": "a", "kind": "usbdevice", "status": "onl", "name": "Alpha", "usb_info": {"class": 255})";
  harness.report(laptop + R"(, "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"}}]})");
  page->toggleDeviceExpansion(a);
  auto* disconnect = page->view()->findChild<QAbstractButton*>("action:a:disconnect");
  ASSERT_NE(disconnect, nullptr);
  harness.fake.setNextCommandId(400);
  QTest::mouseClick(disconnect, Qt::LeftButton);
  harness.queue.runPending();
  // The command ends with the status "timeout", which says nothing about whether the disconnect
  // happened.
  harness.replayText(R"([{"event": "command_result", "id_cmd": 400, "status": "timeout", "parameters": {},
                          "result": {"error": "service_gone"}}])");
  QWidget* cell = outline->viewForItem(a);
  ASSERT_NE(cell, nullptr);
  auto* error = cell->findChild<QLabel*>("error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text().toStdString(), Localizer::localizedStringForKey("device/no-answer-error"));
  // The general text for a failed disconnect would claim more than is known, so it must not be the
  // one shown.
  EXPECT_NE(error->text().toStdString(), Localizer::localizedStringForKey("disconnect-error"));
  EXPECT_EQ(cell->maximumHeight(), 90);

  // The service answers again and reports the device without the connection.
  harness.report(laptop + "}]}");
  // Fetched again, because a report may give the row a new view.
  cell = outline->viewForItem(a);
  ASSERT_NE(cell, nullptr);
  // The report cleared the error: nobody closed the strip and no second answer came for the
  // command.
  EXPECT_FALSE(a->error.get().has_value());
  EXPECT_FALSE(cell->findChild<QLabel*>("error")->isVisible());
  EXPECT_EQ(cell->maximumHeight(), 60);
  EXPECT_EQ(cell->findChild<QLabel*>("status")->text().toStdString(),
            Localizer::localizedStringForKey("device/status:available"));
}

// Each update names only the banners it changes. A valid entry adds or rewrites its banner, an
// invalid one removes it, and a banner that is not named stays as it is.
TEST_F(DevicesPageTest, BannersStackInKeyOrderUnderThePagesOwnBar) {
  const Json::Value first = ParseJson(R"({"2": {"valid": true, "text": "two"}, "10": {"valid": true, "text": "ten"}})");
  page->updateBanners(&first);
  // The keys are ordered as text, not as numbers, so "10" comes before "2".
  EXPECT_EQ(barNames(), (std::vector<std::string>{"banner:10", "banner:2"}));

  page->notifyInfo("Invitation sent");
  EXPECT_EQ(barNames(), (std::vector<std::string>{"<page>", "banner:10", "banner:2"}));

  const Json::Value gone = ParseJson(R"({"10": {"valid": false}})");
  page->updateBanners(&gone);
  EXPECT_EQ(page->banner("10"), nullptr);
  // The update did not mention "2", so its bar is still there.
  EXPECT_EQ(barNames(), (std::vector<std::string>{"<page>", "banner:2"}));

  // The entry for "1" has no text and still gets a bar; "2" exists already, so it gets its new
  // text in place.
  const Json::Value more = ParseJson(R"({"1": {"valid": true}, "2": {"valid": true, "text": "again"}})");
  page->updateBanners(&more);
  EXPECT_EQ(barNames(), (std::vector<std::string>{"<page>", "banner:1", "banner:2"}));
  EXPECT_EQ(page->banner("2")->text(), "again");
  // Each bar is as wide as the stack.
  for (QWidget* bar : page->stackedViews()) EXPECT_EQ(bar->width(), page->stackView()->width());

  // No update at all is allowed and leaves the three bars standing.
  page->updateBanners(nullptr);
  EXPECT_EQ(barNames().size(), 3u);
}

TEST_F(DevicesPageTest, ABannersSeverityGivesItsColours) {
  const Json::Value banners = ParseJson(R"({"a": {"valid": true, "severity": 0}, "b": {"valid": true, "severity": 1},
      "c": {"valid": true, "severity": 2}, "d": {"valid": true, "severity": 5}, "e": {"valid": true, "severity": -1}})");
  page->updateBanners(&banners);
  // Severities 0, 1 and 2 have types of their own. Values outside that range, above it like 5 or
  // below it like -1, are shown as errors.
  const std::pair<const char*, int32_t> cases[] = {{"a", kNotificationWarning}, {"b", kNotificationInfo},
                                                   {"c", kNotificationSuccess}, {"d", kNotificationError},
                                                   {"e", kNotificationError}};
  for (const auto& [key, type] : cases) {
    ASSERT_NE(page->banner(key), nullptr) << key;
    EXPECT_EQ(page->banner(key)->notificationView()->type(), type) << key;
  }
}

TEST_F(DevicesPageTest, ABannersLinkOpensOnlyWebAddresses) {
  Testing::RecordingWorkspace workspace;
  // Stands in for the system's workspace while in scope, so a click records the address and no
  // browser opens.
  ScopedWorkspace installed(workspace);
  const Json::Value banners = ParseJson(R"({"web": {"valid": true, "text": "News", "url": "https://example.com/news"},
      "file": {"valid": true, "text": "Local", "url": "file:///etc/passwd"},
      "bad": {"valid": true, "text": "Bad", "url": "not an address"}})");
  page->updateBanners(&banners);
  for (const char* key : {"web", "file", "bad"}) {
    // The message itself is the link, so the click goes to its text.
    QTest::mouseClick(page->banner(key)->notificationView()->messageTextField(), Qt::LeftButton);
  }
  // The file address is a well-formed one, but its scheme is not a web scheme, so the click on it
  // opens nothing.
  EXPECT_EQ(workspace.opened, (std::vector<std::string>{"https://example.com/news"}));
  // Text that is no address is not kept as a link at all.
  EXPECT_FALSE(page->banner("bad")->notificationView()->messageTextField()->url().has_value());
}

// Gives the tests English texts from the resources. The page is made in each test, so the
// localizer is in place before any label asks for its text.
class NoDevicesPageTest : public ::testing::Test {
 protected:
  // Static, because it is called while the members are still being set up.
  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }
  ScopedLocalizer localizer{Settings()};
};

TEST_F(NoDevicesPageTest, ShowsItsTextsAndNoNotificationBar) {
  NoDevicesPageController page;
  ASSERT_NE(page.view(), nullptr);
  EXPECT_EQ(page.noDevicesTitle()->text().toStdString(), Localizer::localizedStringForKey("no-dev/.title"));
  EXPECT_EQ(page.noDevicesText()->text().toStdString(), Localizer::localizedStringForKey("no-dev/.text"));
  // The two checks above use the same lookup on both sides, so the bare key could pass for a
  // title; here it may not.
  EXPECT_NE(page.noDevicesTitle()->text(), "no-dev/.title");
  // This page has no bar, so callers of notification() have to allow for null.
  EXPECT_EQ(page.notification(), nullptr);
  EXPECT_EQ(page.className(), "NoDevicesPageController");
}

// Without a bar a notice goes nowhere: no bar is made, nothing is added to
// the page and no widget shows the text.
TEST_F(NoDevicesPageTest, ANoticeShowsNothing) {
  NoDevicesPageController page;
  page.view()->resize(kPageWidth, kPageHeight);
  page.view()->show();
  // The widgets themselves are remembered, so one that was replaced would be noticed as well as
  // one that was added.
  const QList<QWidget*> before = page.view()->findChildren<QWidget*>();
  const auto shows = [&](const QString& text) {
    for (const QLabel* label : page.view()->findChildren<QLabel*>()) {
      if (label->text().contains(text)) return true;
    }
    return false;
  };
  page.notifyError("an error nobody sees");
  page.notifyInfo("a notice nobody sees");
  // A bar added on a later turn of the event loop would appear here.
  QCoreApplication::processEvents();
  EXPECT_EQ(page.notification(), nullptr);
  EXPECT_EQ(page.view()->findChildren<QWidget*>(), before);
  // These words are common to both notices, so one search covers them.
  EXPECT_FALSE(shows("nobody sees"));
  EXPECT_EQ(page.noDevicesTitle()->text().toStdString(), Localizer::localizedStringForKey("no-dev/.title"));
  EXPECT_EQ(page.noDevicesText()->text().toStdString(), Localizer::localizedStringForKey("no-dev/.text"));
}

// The WCAG contrast ratio of two colours: (L1 + 0.05) / (L2 + 0.05) of their
// relative luminances, the lighter first.
double contrastRatio(QRgb one, QRgb other) {
  const auto luminance = [](QRgb rgb) {
    // Turns an sRGB channel of 0 to 255 into linear light: a straight line near black and a power
    // curve above it.
    const auto linear = [](int channel) {
      const double c = channel / 255.0;
      return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white has luminance 1 and black 0. Their contrast is then 1.05 /
    // 0.05 = 21, the largest ratio possible.
    return 0.2126 * linear(qRed(rgb)) + 0.7152 * linear(qGreen(rgb)) + 0.0722 * linear(qBlue(rgb));
  };
  const double a = luminance(one);
  const double b = luminance(other);
  // The larger luminance goes on top, so the order of the arguments does not matter and the ratio
  // is never below 1.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The share control as the page draws it: its fill (the commonest colour
// inside its rounded corners) and its title (the colour farthest from the
// fill).
struct DrawnButton {
  // Both colours are kept as 0xRRGGBB without the alpha byte, so they compare directly with
  // numbers such as 0x007AFFu.
  QRgb fill = 0;
  QRgb title = 0;
};
DrawnButton drawnButton(QWidget* page, QWidget* button) {
  QImage image(page->size(), QImage::Format_RGB32);
  // A colour the page is not expected to use, so an area left undrawn would stand out in the
  // result.
  image.fill(Qt::magenta);
  // Draws the whole page and not the button alone, so the button appears over its real background.
  page->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  const int inset = static_cast<int>(std::ceil(TvnButton::DEFAULT_CORNER_RADIUS));
  // The image has the page's coordinates, so the button's place is mapped to the page. Cutting the
  // corner radius, rounded up, off each side keeps the page's background behind the round corners
  // out of the count.
  const QRect inside = QRect(button->mapTo(page, QPoint(0, 0)), button->size()).adjusted(inset, inset, -inset, -inset);
  std::map<QRgb, int> counts;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    // The mask drops the alpha byte, so that one colour is counted under one key.
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) & 0xFFFFFF];
  }
  DrawnButton drawn;
  int most = 0;
  for (const auto& [rgb, count] : counts) {
    // On a tie the earlier entry stays, which in this map is the lower colour value.
    if (count <= most) continue;
    drawn.fill = rgb;
    most = count;
  }
  double farthest = 0;
  // Smoothed letters are drawn in many mixtures of title and fill. The colour with the highest
  // contrast to the fill is the unmixed title, however few pixels have it.
  for (const auto& entry : counts) {
    const double ratio = contrastRatio(entry.first, drawn.fill);
    // The fill has a ratio of 1 with itself, so a button of one single colour gives a title equal
    // to its fill, and no readable title is reported.
    if (ratio <= farthest) continue;
    drawn.title = entry.first;
    farthest = ratio;
  }
  return drawn;
}

// The first page a new user sees: its share control is the blue button,
// its white title readable on the blue fill, not on the platform's grey
// bevel. The blue 0x007AFF with a white title gives 4.02:1.
TEST_F(NoDevicesPageTest, TheShareControlIsTheBlueButtonWithAReadableTitle) {
  // Just below the 4.02 of white on this blue, so a paler fill or a greyer title would fail.
  constexpr double kMinTitleContrast = 4.0;
  NoDevicesPageController page;
  page.view()->resize(kPageWidth, kPageHeight);
  page.view()->show();
  auto* button = dynamic_cast<TvnButton*>(page.shareButton());
  ASSERT_NE(button, nullptr);
  // An empty button would give no pixels to count, and both colours would stay 0.
  ASSERT_FALSE(button->size().isEmpty());
  const DrawnButton drawn = drawnButton(page.view(), button);
  EXPECT_EQ(drawn.fill, 0x007AFFu);
  EXPECT_EQ(drawn.title, 0xFFFFFFu);
  EXPECT_GE(contrastRatio(drawn.title, drawn.fill), kMinTitleContrast);
  EXPECT_EQ(button->cornerRadius(), TvnButton::DEFAULT_CORNER_RADIUS);
  // Without this the platform could draw its own bevel around or over the blue.
  EXPECT_FALSE(button->isBordered());
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(NoDevicesPageTest, TheShareControlOpensTheSharingWindow) {
  NoDevicesPageController page;
  page.view();
  page.shareButton()->click();  // nothing to open yet: nothing happens
  int opened = 0;
  // Set only after the first click, which must be neither counted nor made up for later.
  page.openSharingWindow = [&] { ++opened; };
  QTest::mouseClick(page.shareButton(), Qt::LeftButton);
  page.showSharingWindow();
  // One from the click and one from the direct call: both ways end in the same function.
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace nexalis::gui::qt
