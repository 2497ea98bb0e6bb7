#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/qt/MCWizardController.h"
#include "gui/qt/SharingWindowController.h"
#include "gui/qt/SharingWindowOpener.h"
#include "gui/testing/ModelTesting.h"
#include "tests/support/Json.h"

namespace nexalis::gui::qt {
namespace {

using Testing::ModelHarness;

// This computer "L" with devices made by hand: the test chooses each one's
// status and dongle class.
class SharingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
    node = harness.model().localNode.get();
    ASSERT_TRUE(node);
    harness.model().email.set(std::string("me@example.com"));
  }

  std::shared_ptr<Device> make(const std::string& name, const char* status, DongleMode mode) {
    auto device = std::make_shared<Device>(name, node);
    device->nameProperty().set(name);
    device->status.set(status);
    device->dongleMode = mode;
    return device;
  }

  // The node order A (single), B (not a dongle), C (multi), D (multi), and
  // E (multi, already shared).
  void fourDevices() {
    a = make("A", "lok", DongleMode::singleConnection);
    b = make("B", "lok", DongleMode::notDongle);
    c = make("C", "lok", DongleMode::multiConnection);
    d = make("D", "lok", DongleMode::multiConnection);
    e = make("E", "onl", DongleMode::multiConnection);
    node->devices.set({a, b, c, d, e});
  }

  static QStringList rows(const SharingWindowController& window) {
    QStringList names;
    for (int row = 0; row < window.devices()->rowCount(); ++row) names << window.cellAt(row)->textField()->text();
    return names;
  }

  static std::vector<bool> radios(const SharingWindowController& window) {
    std::vector<bool> on;
    for (int row = 0; row < window.devices()->rowCount(); ++row) on.push_back(window.cellAt(row)->radio()->isChecked());
    return on;
  }

  // The window shown, with a callback that records what it reports.
  std::unique_ptr<SharingWindowController> open() {
    auto window = std::make_unique<SharingWindowController>();
    window->callback = [this](const std::shared_ptr<Device>& device, bool multi) {
      reports.emplace_back(device ? device->id : std::string("<none>"), multi);
    };
    window->show();
    return window;
  }

  ModelHarness harness;
  std::shared_ptr<Node> node;
  std::shared_ptr<Device> a, b, c, d, e;
  std::vector<std::pair<std::string, bool>> reports;
};

TEST_F(SharingWindowTest, ListsTheLockedDevicesMultiConnectionDonglesFirst) {
  fourDevices();
  auto window = open();
  EXPECT_EQ(rows(*window), (QStringList{"C", "D", "A", "B"}));
  EXPECT_EQ(window->devices()->rowHeight(0), SharingWindowController::kRowHeight);
  EXPECT_EQ(window->cellAt(0)->objectName(), SharingWindowController::deviceCellId);

  // Texts are the localisation keys (no tables installed here).
  EXPECT_EQ(window->title()->text(), "sharing/title");
  EXPECT_EQ(window->cancelButton()->text(), "cancel.button");
  EXPECT_EQ(window->nextButton()->text(), "sharing/share.button");
  EXPECT_EQ(window->multiconnectButton()->text(), "sharing/multiconnect.check");
  EXPECT_EQ(window->mcRequestButton()->text(), "sharing/mc-request.button");
  EXPECT_EQ(window->mcRequestHeader()->text(), "sharing/mc-request.header");

  // The look of each class.
  ShareableDeviceCell& multi = *window->cellAt(0);
  EXPECT_EQ(multi.mcText()->text(), "sharing/status:multi");
  EXPECT_EQ(multi.mcText()->palette().color(QPalette::WindowText), QColor(0x0e, 0x9f, 0xe3));
  EXPECT_EQ(multi.mcBox()->fillColor(), QColor(0xc4, 0xec, 0xff));
  EXPECT_EQ(multi.mcBox()->borderColor().alpha(), 0);
  ShareableDeviceCell& single = *window->cellAt(2);
  EXPECT_EQ(single.mcText()->text(), "sharing/status:single");
  EXPECT_EQ(single.mcBox()->fillColor(), QColor(0xde, 0xde, 0xde));
  EXPECT_NEAR(single.mcText()->palette().color(QPalette::WindowText).alphaF(), 0.5, 0.01);
  ShareableDeviceCell& none = *window->cellAt(3);
  EXPECT_EQ(none.mcText()->text(), "sharing/status:notdongle");
  EXPECT_EQ(none.textField()->palette().color(QPalette::WindowText), QColor(Qt::gray));
  EXPECT_EQ(none.mcBox()->borderColor(), QColor(0xc6, 0xc6, 0xc6));
  EXPECT_EQ(none.mcBox()->fillColor().alpha(), 0);
  EXPECT_EQ(single.textField()->palette().color(QPalette::WindowText), QColor(Qt::black));

  // Nothing selected: nothing to share.
  EXPECT_FALSE(window->nextButton()->isEnabled());
  EXPECT_TRUE(window->multiconnectButton()->isHidden());
  EXPECT_TRUE(window->singleConnBanner()->isHidden());
}

TEST_F(SharingWindowTest, TheSelectedRowDecidesTheControlsAndTheRadios) {
  fourDevices();
  auto window = open();
  struct Case {
    int row;
    bool next;
    bool check;
    bool banner;
  };
  const Case cases[] = {{3, false, false, false}, {2, true, false, true}, {0, true, true, false}, {1, true, true, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.row);
    window->devices()->selectRow(test.row);
    EXPECT_EQ(window->nextButton()->isEnabled(), test.next);
    EXPECT_EQ(window->multiconnectButton()->isVisible(), test.check);
    EXPECT_EQ(window->singleConnBanner()->isVisible(), test.banner);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(radios(*window)[static_cast<size_t>(row)], row == test.row) << row;
  }

  // A click on a row's radio selects that row; on the selected row's radio it
  // stays on.
  window->cellAt(2)->radio()->click();
  EXPECT_EQ(window->devices()->currentRow(), 2);
  EXPECT_EQ(radios(*window), (std::vector<bool>{false, false, true, false}));
  window->cellAt(2)->radio()->click();
  EXPECT_EQ(radios(*window), (std::vector<bool>{false, false, true, false}));
  EXPECT_TRUE(window->singleConnBanner()->isVisible());

  // The check box keeps its state across selections.
  window->devices()->selectRow(0);
  window->multiconnectButton()->setChecked(true);
  window->devices()->selectRow(2);
  window->devices()->selectRow(1);
  EXPECT_TRUE(window->multiconnectButton()->isChecked());
}

TEST_F(SharingWindowTest, ShareReportsTheDeviceAndTheFlagOnce) {
  fourDevices();
  struct Case {
    int row;
    bool checked;
    std::pair<std::string, bool> report;
  };
  const Case cases[] = {{0, false, {"C", true}}, {0, true, {"C", false}}, {2, false, {"A", false}}, {2, true, {"A", false}}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.row);
    SCOPED_TRACE(test.checked);
    reports.clear();
    auto window = open();
    window->devices()->selectRow(test.row);
    window->multiconnectButton()->setChecked(test.checked);
    window->nextButton()->click();
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, bool>>{test.report}));
    EXPECT_FALSE(window->isVisible());
    window->close();
    EXPECT_EQ(reports.size(), 1u);
  }

  // A device that is not a dongle is never shared.
  reports.clear();
  auto window = open();
  window->devices()->selectRow(3);
  window->goNext();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(SharingWindowTest, ClosingReportsNothingChosenOnce) {
  fourDevices();
  const std::vector<std::pair<std::string, bool>> nothing = {{"<none>", false}};
  {
    auto window = open();
    window->close();
    window->close();
    EXPECT_EQ(reports, nothing);
  }
  reports.clear();
  {
    auto window = open();
    window->devices()->selectRow(0);
    window->cancelButton()->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(reports, nothing);
  }
  reports.clear();
  {
    harness.model().logIn();
    auto window = open();
    harness.model().logIn();  // still logged in: stays open
    EXPECT_TRUE(window->isVisible());
    harness.model().logOut(std::nullopt);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(reports, nothing);
  }
}

TEST_F(SharingWindowTest, AChangedDeviceListIsReadAgainKeepingTheSelection) {
  fourDevices();
  auto window = open();
  window->devices()->selectRow(2);  // A
  const auto f = make("F", "lok", DongleMode::multiConnection);
  node->devices.set({a, b, c, d, e, f});
  EXPECT_EQ(rows(*window), (QStringList{"C", "D", "F", "A", "B"}));
  EXPECT_EQ(window->devices()->currentRow(), 3);
  EXPECT_EQ(radios(*window), (std::vector<bool>{false, false, false, true, false}));
  EXPECT_TRUE(window->nextButton()->isEnabled());
  EXPECT_TRUE(window->singleConnBanner()->isVisible());

  // The selected device went away: nothing selected, nothing to share.
  a->status.set("onl");
  node->devices.set({a, b, c, d, e, f});
  EXPECT_EQ(rows(*window), (QStringList{"C", "D", "F", "B"}));
  EXPECT_TRUE(window->devices()->selectionModel()->selectedRows().isEmpty());
  EXPECT_FALSE(window->nextButton()->isEnabled());
  EXPECT_TRUE(window->singleConnBanner()->isHidden());
}

TEST_F(SharingWindowTest, TheOpenerSharesAfterTheWindowReportsAndKeepsOneWindow) {
  fourDevices();
  std::vector<std::string> shown;
  SharingWindowOpener opener([&](const std::shared_ptr<Device>& device) { shown.push_back(device->id); });
  opener.showSharingWindow();
  SharingWindowController* window = opener.sharing();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  window->devices()->selectRow(0);
  opener.showSharingWindow();  // the same window, its selection kept
  EXPECT_EQ(opener.sharing(), window);
  EXPECT_EQ(window->devices()->currentRow(), 0);

  QPointer<SharingWindowController> reported(window);
  window->nextButton()->click();
  EXPECT_EQ(opener.sharing(), nullptr);
  harness.queue.runPending();
  const auto shares = harness.fake.callsOf("NX_SetDeviceStatusExAsync");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].arguments, (std::vector<std::string>{"L", "C", "onl", "1", "-1"}));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(harness.model().sharedDevices.get().empty());

  // The share succeeds: the device is listed and shown.
  const int shareId = 2;  // after the description command
  harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(shareId) +
                     R"(, "status": "finished", "parameters": {}, "result": {"error": "OK"}})" + "]");
  EXPECT_EQ(shown, std::vector<std::string>{"C"});
  ASSERT_EQ(harness.model().sharedDevices.get().size(), 1u);
  EXPECT_EQ(harness.model().sharedDevices.get()[0], c);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(reported.isNull());  // the reported window went

  // Cancelled: nothing shared, and the next opening makes a new window.
  opener.showSharingWindow();
  ASSERT_NE(opener.sharing(), nullptr);
  opener.sharing()->cancel();
  EXPECT_EQ(opener.sharing(), nullptr);
  harness.queue.runPending();
  EXPECT_EQ(harness.fake.callsOf("NX_SetDeviceStatusExAsync").size(), 1u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The wizard, reached from the sharing window's request banner.
class MCWizardTest : public SharingWindowTest {
 protected:
  void SetUp() override {
    SharingWindowTest::SetUp();
    // The node order: single K1, multi M, single K2 (shared), not a dongle N.
    k1 = make("K1", "lok", DongleMode::singleConnection);
    m = make("M", "lok", DongleMode::multiConnection);
    k2 = make("K2", "onl", DongleMode::singleConnection);
    n = make("N", "lok", DongleMode::notDongle);
    node->devices.set({k1, m, k2, n});
  }

  static QStringList entries(MCWizardController& wizard) {
    QStringList names;
    for (int i = 0; i < wizard.devices()->count(); ++i) names << wizard.devices()->itemText(i);
    return names;
  }

  // The texts the wizard's window shows now (labels visible in it).
  static QStringList shownTexts(MCWizardController& wizard) {
    QStringList texts;
    for (const QLabel* label : wizard.window()->findChildren<QLabel*>()) {
      if (label->isVisibleTo(wizard.window()) && !label->text().isEmpty()) texts << label->text();
    }
    return texts;
  }

  // The sharing window's request button with the row of the device selected.
  MCWizardController& requestFor(SharingWindowController& window, int row) {
    window.devices()->selectRow(row);
    window.mcRequestButton()->click();
    return window.wizard();
  }

  std::shared_ptr<Device> k1, m, k2, n;
};

TEST_F(MCWizardTest, TheBannerOpensTheWizardOnTheChosenDongle) {
  auto window = open();
  ASSERT_EQ(rows(*window), (QStringList{"M", "K1", "N"}));
  EXPECT_FALSE(window->wizard().isWindowLoaded());
  MCWizardController& wizard = requestFor(*window, 1);
  ASSERT_TRUE(wizard.isWindowLoaded());
  EXPECT_TRUE(wizard.window()->isVisible());
  EXPECT_EQ(wizard.state(), MCWizardState::chooseDongle);
  EXPECT_EQ(wizard.tabs()->currentIndex(), 0);
  EXPECT_EQ(entries(wizard), (QStringList{"K1", "K2"}));
  EXPECT_EQ(wizard.devices()->currentText(), "K1");
  EXPECT_EQ(wizard.header()->text(), "mcwizard/help-us-help-u");
  EXPECT_EQ(wizard.button()->text(), "mcwizard/continue.button");
  EXPECT_EQ(wizard.indicatorImage(), "request_page_indicator_1");
  EXPECT_EQ(wizard.email()->text(), "me@example.com");
  EXPECT_EQ(wizard.cooperateText(), "No");
  for (int row = 0; row < 4; ++row) {
    auto* label = qobject_cast<QLabel*>(wizard.grid()->itemAtPosition(row, 0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().startsWith("mcwizard/row-label:"));
  }

  // A device that is not a single-connection dongle preselects nothing.
  wizard.reset(m);
  EXPECT_EQ(wizard.devices()->currentIndex(), -1);

  // Closing the sharing window closes the wizard too.
  window->close();
  EXPECT_FALSE(wizard.window()->isVisible());
}

TEST_F(MCWizardTest, SendGoesOutForTheEntrySelectedOnTheFirstPage) {
  auto window = open();
  MCWizardController& wizard = requestFor(*window, 1);  // K1 preselected
  wizard.devices()->setCurrentIndex(1);                 // the user picks K2
  wizard.button()->click();
  EXPECT_EQ(wizard.state(), MCWizardState::contactDetails);
  EXPECT_EQ(wizard.device(), k2);
  EXPECT_EQ(wizard.header()->text(), "K2");
  EXPECT_EQ(wizard.button()->text(), "mcwizard/send.button");
  EXPECT_EQ(wizard.indicatorImage(), "request_page_indicator_2");
  EXPECT_TRUE(wizard.button()->isEnabled());

  // Editing the address into one that is not an address disables Send.
  wizard.email()->setFocus();
  QTest::keyClick(wizard.email(), Qt::Key_End);
  QTest::keyClicks(wizard.email(), " ");
  EXPECT_FALSE(wizard.button()->isEnabled());
  QTest::keyClick(wizard.email(), Qt::Key_Backspace);
  EXPECT_EQ(wizard.email()->text(), "me@example.com");
  EXPECT_TRUE(wizard.button()->isEnabled());

  QTest::keyClicks(wizard.program(), "CAD Pro");
  QTest::keyClicks(wizard.developer(), "Acme Soft");
  wizard.readyToHelpBox()->click();
  EXPECT_TRUE(wizard.cooperate());
  EXPECT_EQ(wizard.cooperateText(), "Yes");
  wizard.button()->click();
  harness.queue.runPending();

  const auto sent = harness.fake.callsOf("NX_SendEmailAsync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].arguments[0], "dongle_multiconnect_request");
  EXPECT_EQ(nexalis::Testing::ParseJson(sent[0].arguments[1]),
            nexalis::Testing::ParseJson(R"({"real_email": "me@example.com", "software_name": "CAD Pro",
                                             "software_vendor": "Acme Soft", "will_help": true})"));
  EXPECT_EQ(wizard.state(), MCWizardState::requestSent);
  EXPECT_EQ(wizard.header()->text(), "mcwizard/request-sent");
  EXPECT_EQ(wizard.button()->text(), "mcwizard/done.button");
  EXPECT_EQ(wizard.indicatorImage(), "request_page_indicator_4");
  EXPECT_EQ(wizard.deviceField()->text(), "K2");
  EXPECT_EQ(wizard.programField()->text(), "CAD Pro");
  EXPECT_EQ(wizard.developerField()->text(), "Acme Soft");
  EXPECT_EQ(wizard.cooperateLabel()->text(), "Yes");

  EXPECT_TRUE(shownTexts(wizard).contains("mcwizard/thanks"));

  // The daemon refuses: the last page says so, and thanks for nothing.
  harness.replayText(R"([{"event": "command_result", "id_cmd": 1, "status": "finished", "parameters": {},
                         "result": {"error": "server_error"}}])");
  EXPECT_TRUE(wizard.requestFailed());
  EXPECT_EQ(wizard.header()->text(), "mcwizard/request-failed");
  EXPECT_TRUE(shownTexts(wizard).contains("mcwizard/request-failed"));
  EXPECT_FALSE(shownTexts(wizard).contains("mcwizard/thanks"));

  // Done closes the window; the fields stay until the next reset, and the
  // ready-to-help answer survives it.
  wizard.button()->click();
  EXPECT_FALSE(wizard.window()->isVisible());
  EXPECT_EQ(wizard.program()->text(), "CAD Pro");
  wizard.reset(k1);
  EXPECT_TRUE(wizard.program()->text().isEmpty());
  EXPECT_TRUE(wizard.cooperate());
  EXPECT_FALSE(wizard.requestFailed());
}

TEST_F(MCWizardTest, SendStaysDisabledWithoutADeviceOrAValidAddress) {
  harness.model().email.set(std::nullopt);
  auto window = open();
  MCWizardController& wizard = requestFor(*window, 1);
  EXPECT_EQ(wizard.email()->text(), "");
  wizard.button()->click();
  // The address is checked as the page opens, not only on edits.
  EXPECT_FALSE(wizard.button()->isEnabled());
  QTest::keyClicks(wizard.email(), "me@example.com");
  EXPECT_TRUE(wizard.button()->isEnabled());

  // No single-connection dongle at all: nothing to ask about.
  node->devices.set({m, n});
  wizard.reset(nullptr);
  EXPECT_EQ(wizard.devices()->count(), 0);
  wizard.button()->click();
  EXPECT_EQ(wizard.state(), MCWizardState::contactDetails);
  QTest::keyClicks(wizard.email(), "me@example.com");
  EXPECT_FALSE(wizard.button()->isEnabled());
  wizard.next();  // a press that slips through sends nothing
  EXPECT_EQ(wizard.state(), MCWizardState::contactDetails);
  harness.queue.runPending();
  EXPECT_TRUE(harness.fake.callsOf("NX_SendEmailAsync").empty());
}

TEST_F(MCWizardTest, NothingSentShowsAFailure) {
  auto window = open();
  MCWizardController& wizard = requestFor(*window, 1);
  wizard.button()->click();
  harness.model().setBridge(nullptr);
  wizard.button()->click();
  EXPECT_EQ(wizard.state(), MCWizardState::requestSent);
  EXPECT_TRUE(wizard.requestFailed());
  EXPECT_EQ(wizard.header()->text(), "mcwizard/request-failed");
  EXPECT_FALSE(shownTexts(wizard).contains("mcwizard/thanks"));
  harness.model().setBridge(&harness.bridge);

  // A request that goes out after a failure is thanked for again.
  wizard.reset(k1);
  wizard.button()->click();
  wizard.button()->click();
  EXPECT_FALSE(wizard.requestFailed());
  EXPECT_EQ(wizard.header()->text(), "mcwizard/request-sent");
  EXPECT_TRUE(shownTexts(wizard).contains("mcwizard/thanks"));
}

TEST_F(MCWizardTest, TheListFollowsTheDevicesKeepingTheSelection) {
  auto window = open();
  MCWizardController& wizard = requestFor(*window, 1);
  wizard.devices()->setCurrentIndex(1);  // K2
  auto k3 = make("K3", "lok", DongleMode::singleConnection);
  node->devices.set({k3, k1, m, k2, n});
  EXPECT_EQ(entries(wizard), (QStringList{"K3", "K1", "K2"}));
  EXPECT_EQ(wizard.devices()->currentText(), "K2");
}

}  // namespace
}  // namespace nexalis::gui::qt
