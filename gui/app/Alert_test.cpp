/*
 * Checks which texts, buttons and style each standard alert hands to the presenter, and what each
 * answer sets off. A recording presenter returns scripted answers and keeps the alerts shown,
 * while a recording workspace keeps the links opened, so no dialog or browser is involved. Most
 * tests read the looked-up keys themselves as texts; one installs a text table to see placeholders
 * filled. The last test does without the fixture to reach the fallback presenter.
 */
#include "gui/app/Alert.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/app/NexalisSite.h"
#include "gui/app/Workspace.h"
#include "gui/base/Localizer.h"
#include "gui/model/TeamInfo.h"
#include "gui/rx/MainQueue.h"
#include "gui/testing/ScopedTextTable.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "gui/testing/RecordingWorkspace.h"

namespace nexalis::gui {
namespace {

using Testing::RecordingAlertPresenter;
using Testing::RecordingWorkspace;

// No text tables are installed, so every looked-up text is its key.
class AlertTest : public ::testing::Test {
 protected:
  // Each recorder is declared before the object that installs it. Members are destroyed in reverse
  // order, so the installation is undone while the recorder still exists.
  RecordingAlertPresenter presenter;
  ScopedAlertPresenter installPresenter{presenter};
  RecordingWorkspace workspace;
  ScopedWorkspace installWorkspace{workspace};
  // Fixes the hosts, so the support link below does not depend on the real configuration.
  ScopedSiteHosts hosts{SiteHosts{"accounts.test", "product.test"}};

  // Needs at least one alert shown, since back() on an empty vector is undefined.
  const Alert& last() const { return presenter.shown.back(); }
};

constexpr const char* kSupportPage =
    "https://product.test/contacts/?utm_source=tarvelonbuildmac&utm_medium=software&utm_campaign=softwaretracking";

TEST_F(AlertTest, MadeAlertsAreNotRun) {
  const Alert plain = Alert::alertWithTitle("Title", "Text");
  EXPECT_EQ(plain.messageText, "Title");
  EXPECT_EQ(plain.informativeText, "Text");
  EXPECT_TRUE(plain.buttons.empty());
  const Alert one = Alert::alertWithTitle("T", "X", "Yes", std::nullopt);
  EXPECT_EQ(one.buttons, std::vector<std::string>{"Yes"});
  const Alert two = Alert::alertWithTitle("T", "X", "Yes", std::string("No"));
  EXPECT_EQ(two.buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(two.style, AlertStyle::warning);
  // Three alerts have been made by now and none was shown: making one has no side effect until
  // runModal().
  EXPECT_TRUE(presenter.shown.empty());

  presenter.answers = {kAlertSecondButtonReturn};
  EXPECT_EQ(two.runModal(), kAlertSecondButtonReturn);
  EXPECT_EQ(presenter.shown.size(), 1u);
}

TEST_F(AlertTest, ContactSupportOpensThePageOnlyOnTheSecondButton) {
  // Answers are used up in order, one for each run. Of the three only the middle one may open the
  // page, which is why exactly one link is expected at the end.
  presenter.answers = {kAlertFirstButtonReturn, kAlertSecondButtonReturn, kAlertNotShown};
  for (int run = 0; run < 3; ++run) {
    Alert::runContactSupportAlertWithTitle("Title", "Text", AlertStyle::informational);
  }
  ASSERT_EQ(presenter.shown.size(), 3u);
  EXPECT_EQ(last().buttons, (std::vector<std::string>{"ok-button", "contact-support-button"}));
  EXPECT_EQ(last().style, AlertStyle::informational);
  EXPECT_EQ(workspace.opened, std::vector<std::string>{kSupportPage});
}

TEST_F(AlertTest, CriticalContactSupportAlerts) {
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything; arguments
    // such as "Lab" are written inside them.
    void (*run)();
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {[] { Alert::runUserBannedAlert(); }, "login-failed-title", "login-failed-text"},
      {[] { Alert::runRemoveQRVAlert(); }, "remove-qrv-title", "remove-qrv-text"},
      {[] { Alert::runRemoveNexalisAlert(); }, "remove-nexalis.title", "remove-nexalis.text"},
      {[] { Alert::runNoDriverAlertUsb(true, std::nullopt); }, "no-driver-title", "no-driver-usb-local"},
      {[] { Alert::runNoDriverAlertUsb(false, std::nullopt); }, "no-driver-title", "no-driver-serial-local"},
      {[] { Alert::runNoDriverAlertUsb(true, std::string("Lab")); }, "no-driver-title", "no-driver-usb-remote"},
      {[] { Alert::runNoDriverAlertUsb(false, std::string("Lab")); }, "no-driver-title", "no-driver-serial-remote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(" ") + c.text);
    // Every case chooses "Contact Support", which shows that each of these alerts is wired to the
    // support page and not merely labelled so.
    presenter.answers = {kAlertSecondButtonReturn};
    // Cleared for each case, because the check below expects exactly one link.
    workspace.opened.clear();
    c.run();
    EXPECT_EQ(last().messageText, c.title);
    EXPECT_EQ(last().informativeText, c.text);
    EXPECT_EQ(last().buttons, (std::vector<std::string>{"ok-button", "contact-support-button"}));
    EXPECT_EQ(last().style, AlertStyle::critical);
    EXPECT_EQ(workspace.opened, std::vector<std::string>{kSupportPage});
  }
}

TEST_F(AlertTest, OkAlertHasOneButton) {
  Alert::runOkAlertWithTitle("Done", "All removed.");
  EXPECT_EQ(last().messageText, "Done");
  EXPECT_EQ(last().informativeText, "All removed.");
  EXPECT_EQ(last().buttons, std::vector<std::string>{"ok-button"});

  Alert::runInviteAlert_cantInviteSelf();
  EXPECT_EQ(last().messageText, "invite/myself.title");
  EXPECT_EQ(last().informativeText, "invite/myself.text");
  EXPECT_EQ(last().buttons, std::vector<std::string>{"ok-button"});
  // Covers both alerts above: neither has anything to open.
  EXPECT_TRUE(workspace.opened.empty());
}

TEST_F(AlertTest, UnknownUserOffersAMailOnTheFirstButton) {
  // The first run answers with the cancel button and must open nothing; the second accepts and
  // must start the mail.
  presenter.answers = {kAlertSecondButtonReturn, kAlertFirstButtonReturn};
  Alert::runInviteAlert_unknownUser("friend@example.com");
  EXPECT_TRUE(workspace.opened.empty());
  Alert::runInviteAlert_unknownUser("friend@example.com");
  EXPECT_EQ(last().messageText, "invite/add-user.title");
  EXPECT_EQ(last().buttons, (std::vector<std::string>{"invite/add-user/send-email.button", "cancel.button"}));
  EXPECT_EQ(workspace.opened, std::vector<std::string>{"mailto:friend@example.com"});

  // A text that is not an address is not offered a mail at all.
  Alert::runInviteAlert_unknownUser("friend@example.com?bcc=x@y.z");
  EXPECT_EQ(last().messageText, "invite/add-user.title");
  EXPECT_EQ(last().buttons, std::vector<std::string>{"ok-button"});
  // The one link is still the mail from the accepted run above.
  EXPECT_EQ(workspace.opened.size(), 1u);

  // An address with characters a mail link reserves goes out encoded.
  presenter.answers = {kAlertFirstButtonReturn};
  Alert::runInviteAlert_unknownUser("a+b%c@example.com");
  // "+" becomes %2B and "%" becomes %25, while the "@" between name and domain stays as it is.
  EXPECT_EQ(workspace.opened.back(), "mailto:a%2Bb%25c@example.com");
}

// Since each key stands for its own text, the informative text shows directly which of the two
// keys was chosen.
TEST_F(AlertTest, AlreadyAddedChoosesTheTextByAcceptance) {
  Alert::runInviteAlreadyAddedAlert_user("a@example.com", true);
  EXPECT_EQ(last().messageText, "invite/already-added.alert/.title");
  EXPECT_EQ(last().informativeText, "invite/already-added.alert/accepted.text");
  Alert::runInviteAlreadyAddedAlert_user("a@example.com", false);
  EXPECT_EQ(last().informativeText, "invite/already-added.alert/sent.text");
  EXPECT_EQ(last().buttons, std::vector<std::string>{"ok-button"});
}

// With text tables installed the placeholders take the node name, the
// address and the member's nick.
TEST_F(AlertTest, PlaceholdersAreFilled) {
  // The queue is set up outside the inner block, so it is still installed when the text table goes
  // away at the block's end.
  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue(queue);
  {
    Testing::ScopedTextTable texts(R"({
    "no-driver-usb-remote": "No USB driver on {name}.",
    "invite/add-user.text": "No account for {email}.",
    "invite/already-added.alert/sent.text": "Already sent to {email}."
  })");

    Alert::runNoDriverAlertUsb(true, std::string("Lab computer"));
    EXPECT_EQ(last().informativeText, "No USB driver on Lab computer.");
    Alert::runInviteAlert_unknownUser("friend@example.com");
    EXPECT_EQ(last().informativeText, "No account for friend@example.com.");

    // The team is shared by the whole process, so the member added here has to be erased again or
    // later tests would see it.
    TeamInfo& team = TeamInfo::teamInfo();
    const auto member = std::make_shared<MemberInfo>("alert-test-member", Json::Value(Json::objectValue));
    member->nick = "bob";
    member->email = "bob@example.com";
    team.members["alert-test-member"] = member;
    Alert::runInviteAlreadyAddedAlert_user("bob@example.com", false);
    team.members.erase("alert-test-member");
    EXPECT_EQ(last().informativeText, "Already sent to @bob.");
    // Nobody in the team has this address, so it appears unchanged instead of a nick.
    Alert::runInviteAlreadyAddedAlert_user("carol@example.com", false);
    EXPECT_EQ(last().informativeText, "Already sent to carol@example.com.");
  }
}

// Uses no fixture, because AlertTest would install a presenter. A workspace is still installed, so
// that a page or mail opened by mistake would be recorded.
TEST(AlertPresenterTest, NothingInstalledShowsNothing) {
  EXPECT_EQ(Alert::alertWithTitle("T", "X").runModal(), kAlertNotShown);
  RecordingWorkspace workspace;
  ScopedWorkspace install{workspace};
  Alert::runUserBannedAlert();
  Alert::runInviteAlert_unknownUser("friend@example.com");
  EXPECT_TRUE(workspace.opened.empty());
}

}  // namespace
}  // namespace nexalis::gui
