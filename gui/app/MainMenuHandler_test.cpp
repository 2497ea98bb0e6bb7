// The main menu's commands against a fake library, a fake package database
// and a fake privileged runner: log-out, uninstall, the log archive's
// choices, the About window and the site links.
#include "gui/app/MainMenuHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gui/app/Alert.h"
#include "gui/app/NLHelper.h"
#include "gui/app/NexalisSite.h"
#include "gui/app/Workspace.h"
#include "gui/model/Node.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/FakePrivilegedRunner.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "gui/testing/RecordingWorkspace.h"
#include "gui/testing/ScopedTempFolder.h"

namespace nexalis::gui {
namespace {

using Testing::FakePackageDatabase;
using Testing::FakePrivilegedRunner;
using Testing::ForwardingRunner;
using Testing::ModelHarness;
using Testing::RecordingAlertPresenter;
using Testing::RecordingWorkspace;
using Strings = std::vector<std::string>;
using Command = MainMenuHandler::Command;

// Counts its showings, so a test can tell one window shown twice from two windows shown once.
class RecordingAboutWindow final : public AboutWindow {
 public:
  void show() override { ++shown; }
  int shown = 0;
};

class MainMenuHandlerTest : public ::testing::Test {
 protected:
  // The Scoped* members put the fakes in place of the process-wide services for the life of one
  // test. The callbacks capture this and read the fixture's members when called, so a test may
  // still change applicationFolder after construction.
  MainMenuHandlerTest()
      : installDatabase_(database),
        installVersion_("15012"),
        installRunner_([this] {
          // An uninstall owns and destroys the runner it is given. Handing out a forwarding object
          // keeps the recorded prompts and steps in the fixture's runner, where they can be read
          // afterwards.
          ++runnersMade;
          return std::make_unique<ForwardingRunner>(runner);
        }),
        installAlerts_(alerts),
        installWorkspace_(workspace),
        installHosts_(SiteHosts{"account.test", "product.test"}) {
    services.showPageAfterSplash = [this] { events.push_back("showPageAfterSplash"); };
    services.terminate = [this] { events.push_back("terminate"); };
    services.applicationFolder = [this] { return applicationFolder; };
    services.makeAboutWindow = [this] {
      auto window = std::make_shared<RecordingAboutWindow>();
      aboutWindows.push_back(window);
      return window;
    };
  }

  Model& model() { return harness.model(); }
  void setLocalNode(const std::string& id) { model().localNode.set(std::make_shared<Node>(id)); }
  // A login date is enough for the model to count as logged in.
  void logIn() { model().loginDateProperty().set(std::chrono::system_clock::now()); }
  // Uses the same version as installVersion_, so the package matches the application.
  void installDaemon() { database.install(NLHelper::kDaemonPackage, "15012"); }

  // The handler takes a copy of services, so a test must change services before calling this.
  // Written as handler()->perform(...), the handler is destroyed at the end of that statement,
  // which is how these tests show that later work does not depend on it.
  std::unique_ptr<MainMenuHandler> handler() { return std::make_unique<MainMenuHandlerImpl>(services); }

  // The command calls so far as "<function>(<first argument>)".
  Strings commands() {
    // A log-out of node N1 reads "NX_LogoutComputerLangAsync(N1)"; a call without arguments ends
    // in "()".
    Strings out;
    for (const auto& call : harness.fake.commandCalls()) {
      out.push_back(call.function + "(" + (call.arguments.empty() ? "" : call.arguments.front()) + ")");
    }
    return out;
  }
  // Lets the bridge issue the commands started so far.
  void issue() { harness.queue.runPending(); }
  // Plays back the library's event for a command. The id has to be the one given to
  // setNextCommandId before the command was issued. result is pasted in unescaped, so it must be
  // JSON itself: {"error": "OK"} becomes the value of "result". status is separate, so a test can
  // combine an OK word with a timeout.
  void answer(int commandId, const std::string& result, const std::string& status = "finished") {
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId) + R"(, "status": ")" +
                       status + R"(", "parameters": {}, "result": )" + result + "}]");
  }
  // The alerts shown as "<title>|<text>".
  Strings shownAlerts() const {
    // An alert without further text keeps its bar, as in "logout-failed|". The texts expected in
    // the tests are the localisation keys themselves.
    Strings out;
    for (const Alert& alert : alerts.shown) out.push_back(alert.messageText + "|" + alert.informativeText);
    return out;
  }

  // The fakes stand before the Scoped* members that refer to them. Members are destroyed in
  // reverse order, so the services are put back while the fakes still exist; moving a fake below
  // them would break that.
  ModelHarness harness;
  FakePackageDatabase database;
  FakePrivilegedRunner runner;
  RecordingAlertPresenter alerts;
  RecordingWorkspace workspace;
  MainMenuServices services;
  std::optional<std::string> applicationFolder;
  std::vector<std::shared_ptr<RecordingAboutWindow>> aboutWindows;
  // Both callbacks write to this one list, so it shows their order as well as whether they ran.
  Strings events;
  int runnersMade = 0;

 private:
  ScopedPackageDatabase installDatabase_;
  ScopedApplicationVersion installVersion_;
  ScopedPrivilegedRunnerFactory installRunner_;
  ScopedAlertPresenter installAlerts_;
  ScopedWorkspace installWorkspace_;
  ScopedSiteHosts installHosts_;
};

TEST_F(MainMenuHandlerTest, LogOutWithoutAKnownLocalNodeSendsNothing) {
  // Covers an id that is empty and one that is "0"; the null node follows after the loop. These
  // are the three ways logoutSignal finds no usable local node.
  for (const char* id : {"", "0"}) {
    SCOPED_TRACE(id);
    setLocalNode(id);
    handler()->perform(Command::logOut);
    // Running the queue matters for the check below: without it a command that had been started
    // might just not have been issued yet.
    issue();
  }
  model().localNode.set(nullptr);
  handler()->perform(Command::logOut);
  issue();
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(MainMenuHandlerImpl::logoutSignal().has_value());
}

TEST_F(MainMenuHandlerTest, LogOutSucceedsAndShowsThePageAfterTheSplash) {
  setLocalNode("N1");
  logIn();
  // Fixes the id of the next command, so that answer(7, ...) further down reaches it.
  harness.fake.setNextCommandId(7);
  handler()->perform(Command::logOut);  // the handler ends here; the log-out goes on
  issue();
  ASSERT_EQ(commands(), (Strings{"NX_LogoutComputerLangAsync(N1)"}));
  // Sending the command changes nothing yet; the model is logged out by the answer.
  EXPECT_TRUE(model().loggedIn());
  answer(7, R"({"error": "OK"})");
  EXPECT_FALSE(model().loggedIn());
  EXPECT_EQ(events, (Strings{"showPageAfterSplash"}));
  EXPECT_TRUE(alerts.shown.empty());
}

// A failed log-out is told to the person and changes nothing.
TEST_F(MainMenuHandlerTest, FailedLogOutIsShown) {
  struct Case {
    const char* name;
    const char* result;
    const char* status;
  };
  // The third case carries the word OK but the status "timeout": the status must win, or a log-out
  // that was never confirmed would count as done.
  for (const Case& c : {Case{"refused", R"({"error": "NOT_LOGGED_IN"})", "finished"},
                        Case{"no error word", R"({})", "finished"},
                        Case{"timed out", R"({"error": "OK"})", "timeout"}}) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the alerts are cleared per case. events is left
    // alone because it has to stay empty throughout.
    alerts.shown.clear();
    setLocalNode("N1");
    logIn();
    harness.fake.setNextCommandId(20);
    handler()->perform(Command::logOut);
    issue();
    answer(20, c.result, c.status);
    EXPECT_TRUE(model().loggedIn());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(shownAlerts(), (Strings{"logout-failed|"}));
  }
  // The link to the daemon went away while waiting.
  alerts.shown.clear();
  // The node and the log-in set in the loop still hold here, so this log-out is sent like the ones
  // before.
  harness.fake.setNextCommandId(30);
  handler()->perform(Command::logOut);
  issue();
  // Ends the waiting command without an answer; the queue is then run so that the failure can
  // reach the subscriber.
  harness.bridge.cancelAsyncSignals();
  harness.queue.runPending();
  EXPECT_EQ(shownAlerts(), (Strings{"logout-failed|"}));
  EXPECT_TRUE(model().loggedIn());
}

TEST_F(MainMenuHandlerTest, EntriesAreEnabledByPackageAndLogIn) {
  // One handler serves all the checks, which shows that validate reads the state anew on each call
  // and remembers nothing.
  std::unique_ptr<MainMenuHandler> menu = handler();
  EXPECT_FALSE(menu->validate(Command::uninstall));
  EXPECT_FALSE(menu->validate(Command::logOut));
  // Installed at an older version still counts: the package is there.
  database.install(NLHelper::kDaemonPackage, "15000");
  EXPECT_TRUE(menu->validate(Command::uninstall));
  logIn();
  EXPECT_TRUE(menu->validate(Command::logOut));
  // These have no condition of their own and get their answer from validate's default branch.
  for (Command other : {Command::about, Command::saveLogs, Command::openHelp, Command::openAccount,
                        Command::openTokensListUrl}) {
    EXPECT_TRUE(menu->validate(other)) << MainMenuHandler::name(other);
  }
}

TEST_F(MainMenuHandlerTest, UninstallAnsweredNoDoesNothing) {
  installDaemon();
  // The second button is No. The daemon is installed, so nothing but this answer keeps the
  // uninstall from asking for rights.
  alerts.answers = {kAlertSecondButtonReturn};
  handler()->perform(Command::uninstall);
  harness.queue.runPending();
  EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text"}));
  EXPECT_EQ(alerts.shown[0].buttons, (Strings{"Yes", "No"}));
  EXPECT_EQ(runnersMade, 0);
  EXPECT_TRUE(workspace.trashed.empty());
}

// Without the daemon package no password is asked: the application's own
// folder goes to the Trash and the done alert follows.
TEST_F(MainMenuHandlerTest, UninstallWithoutThePackageTrashesTheApplication) {
  applicationFolder = "/home/me/Tarvelon";
  // No answer is set in alerts, and the presenter then counts as having pressed Yes; the other
  // uninstall tests rely on this too.
  handler()->perform(Command::uninstall);
  // The move happens inside perform, before the queue runs. Only the done alert and the end of the
  // application wait for the queue.
  EXPECT_EQ(workspace.trashed, (Strings{"/home/me/Tarvelon"}));
  EXPECT_TRUE(events.empty());  // the done alert comes through the main queue
  harness.queue.runPending();
  EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text", "uninstall-title|uninstall-done"}));
  EXPECT_EQ(events, (Strings{"terminate"}));
  EXPECT_EQ(runnersMade, 0);
}

TEST_F(MainMenuHandlerTest, UninstallThatCannotMoveTheApplicationSaysSo) {
  // Two ways to fail without a package: there is no folder to move, or there is one and the
  // workspace refuses it. In the first the workspace is not asked at all, so trashAnswer matters
  // in the second alone.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    alerts.shown.clear();
    applicationFolder = folder ? std::optional<std::string>("/home/me/Tarvelon") : std::nullopt;
    workspace.trashAnswer = false;
    handler()->perform(Command::uninstall);
    harness.queue.runPending();
    EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text", "uninstall-title|uninstall-failed"}));
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(MainMenuHandlerTest, UninstallWithRefusedRightsStops) {
  installDaemon();
  // With a known node a log-out would be possible, so the empty command list below proves that the
  // rights come first.
  setLocalNode("N1");
  runner.setAuthorizeAnswer(false);
  handler()->perform(Command::uninstall);
  issue();
  EXPECT_EQ(runner.prompts(), 1);
  EXPECT_TRUE(runner.steps().empty());
  EXPECT_TRUE(commands().empty());
  // The question is the single alert: a refusal is logged but not shown.
  EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text"}));
  EXPECT_TRUE(workspace.trashed.empty());
  EXPECT_TRUE(events.empty());
}

// The removal runs only after the log-out succeeded; the handler that
// started it may be gone by then (the context menu's fresh handler).
TEST_F(MainMenuHandlerTest, UninstallLogsOutThenRemovesThePackage) {
  installDaemon();
  setLocalNode("N1");
  logIn();
  harness.fake.setNextCommandId(5);
  handler()->perform(Command::uninstall);
  issue();
  ASSERT_EQ(commands(), (Strings{"NX_LogoutComputerLangAsync(N1)"}));
  // While the log-out is pending the rights are already held, but the removal has not started.
  EXPECT_TRUE(runner.steps().empty());
  EXPECT_TRUE(runner.authorized());
  // The OK answer runs the removal and gives up the rights before this call returns, so both can
  // be checked without running the queue again.
  answer(5, R"({"error": "OK"})");
  EXPECT_EQ(runner.steps(), (std::vector<PrivilegedStep>{PrivilegedStep::uninstall}));
  EXPECT_EQ(runner.prompts(), 1);
  EXPECT_FALSE(runner.authorized());  // given up after the step
  // Installed by package, the application's files went with it.
  EXPECT_TRUE(workspace.trashed.empty());
  harness.queue.runPending();
  EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text", "uninstall-title|uninstall-done"}));
  EXPECT_EQ(events, (Strings{"terminate"}));
}

TEST_F(MainMenuHandlerTest, UninstallWithoutALocalNodeRemovesAtOnce) {
  installDaemon();
  // Package and own folder together: the step runs and the folder is moved as well. As there is no
  // node, all of it happens inside perform.
  applicationFolder = "/home/me/Tarvelon";
  handler()->perform(Command::uninstall);
  issue();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(runner.steps(), (std::vector<PrivilegedStep>{PrivilegedStep::uninstall}));
  EXPECT_EQ(workspace.trashed, (Strings{"/home/me/Tarvelon"}));
  harness.queue.runPending();
  EXPECT_EQ(events, (Strings{"terminate"}));
}

TEST_F(MainMenuHandlerTest, UninstallStopsWhenTheLogOutFails) {
  installDaemon();
  setLocalNode("N1");
  harness.fake.setNextCommandId(9);
  handler()->perform(Command::uninstall);
  issue();
  // OK with a timeout again, this time with the rights held: the step must not run, yet the rights
  // must be given up.
  answer(9, R"({"error": "OK"})", "timeout");
  EXPECT_TRUE(runner.steps().empty());
  EXPECT_FALSE(runner.authorized());
  // The alert is about the log-out, not the uninstall, because the removal was not tried.
  EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text", "logout-failed|"}));
  EXPECT_TRUE(workspace.trashed.empty());
  harness.queue.runPending();
  EXPECT_TRUE(events.empty());
}

TEST_F(MainMenuHandlerTest, UninstallStepThatFailsIsShownAndTheApplicationStays) {
  struct Case {
    const char* name;
    PrivilegedOutcome outcome;
  };
  // Left as constructed, it has to count as a failure through launched, with no status set.
  PrivilegedOutcome notLaunched;
  PrivilegedOutcome exitOne;
  exitOne.launched = true;
  exitOne.status = 1;
  exitOne.output = "dpkg: error";
  PrivilegedOutcome killed;
  killed.launched = true;
  // A negative status is just as much not 0, so it fails by the same test as exit 1.
  killed.status = -9;
  for (const Case& c : {Case{"not launched", notLaunched}, Case{"exit 1", exitOne}, Case{"killed", killed}}) {
    SCOPED_TRACE(c.name);
    alerts.shown.clear();
    // No local node is set, so each pass goes straight from the rights to the step.
    installDaemon();
    applicationFolder = "/home/me/Tarvelon";
    runner.setOutcome(PrivilegedStep::uninstall, c.outcome);
    handler()->perform(Command::uninstall);
    harness.queue.runPending();
    EXPECT_EQ(shownAlerts(), (Strings{"uninstall-title|uninstall-text", "uninstall-title|uninstall-failed"}));
    // A folder was there to move, so the empty list shows that the failed step ended the uninstall
    // before the Trash.
    EXPECT_TRUE(workspace.trashed.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(runner.authorized());
  }
}

// A package gone by the time of the removal step needs no step.
TEST_F(MainMenuHandlerTest, UninstallSkipsTheStepForAPackageGoneMeanwhile) {
  installDaemon();
  setLocalNode("N1");
  harness.fake.setNextCommandId(3);
  handler()->perform(Command::uninstall);
  issue();
  // Removes the package between the sending of the log-out and its answer, the gap that the second
  // check in remove is there for.
  database.remove(NLHelper::kDaemonPackage);
  answer(3, R"({"error": "OK"})");
  EXPECT_TRUE(runner.steps().empty());
  harness.queue.runPending();
  // The uninstall still ends well: a runner was made and there is no folder, so nothing is left to
  // move.
  EXPECT_EQ(events, (Strings{"terminate"}));
}

TEST_F(MainMenuHandlerTest, AboutMakesOneWindowPerHandler) {
  // A named handler lives through both calls, as the popover's does, and so can keep its window.
  MainMenuHandlerImpl popoverHandler(services);
  popoverHandler.perform(Command::about);
  popoverHandler.perform(Command::about);
  ASSERT_EQ(aboutWindows.size(), 1u);
  EXPECT_EQ(aboutWindows[0]->shown, 2);
  EXPECT_EQ(popoverHandler.aboutController(), aboutWindows[0]);
  // The context menu's fresh handlers make a new window each time.
  handler()->perform(Command::about);
  handler()->perform(Command::about);
  // One window from the first handler and one from each of the two fresh ones: 1 + 2 = 3.
  EXPECT_EQ(aboutWindows.size(), 3u);
}

TEST_F(MainMenuHandlerTest, SiteLinks) {
  model().email.set("me@example.com");
  handler()->perform(Command::openAccount);
  handler()->perform(Command::openHelp);
  handler()->perform(Command::openTokensListUrl);
  // The contrast with the first address: there the @ is escaped as %40 in the query, here the
  // login page is opened without a query.
  model().email.set("not an address");
  handler()->perform(Command::openAccount);
  EXPECT_EQ(workspace.opened, (Strings{"https://account.test/?email=me%40example.com", "https://product.test/wiki",
                                       "https://product.test/account/tokens", "https://account.test/"}));
}

TEST_F(MainMenuHandlerTest, SaveLogsAsksWhereAndStopsWhenCancelled) {
  std::vector<SavePanelRequest> asked;
  services.savePanel = [&](const SavePanelRequest& request) -> std::optional<std::string> {
    asked.push_back(request);
    // An empty optional stands for a cancelled panel; the handler must then leave without an
    // archive or an alert.
    return std::nullopt;
  };
  // Fixes the time, so the name worked out again below is the same as the one the handler
  // proposed.
  harness.clock.set(std::chrono::system_clock::now());
  handler()->perform(Command::saveLogs);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "save-logs-as");
  EXPECT_EQ(asked[0].allowedTypes, (Strings{"zip", "ZIP"}));
  EXPECT_EQ(asked[0].proposedName, proposedLogArchiveName(harness.clock.now()));
  EXPECT_TRUE(workspace.selected.empty());
}

// The chosen file gets the archive and is shown in the file viewer.
TEST_F(MainMenuHandlerTest, SaveLogsWritesTheArchiveAndShowsIt) {
  // runZip is left empty in this test, so the system's zip is run and has to be there.
  if (::access(kZipPath, X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  Testing::ScopedTempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  LogFolders folders{temp.path() + "/daemon", temp.path() + "/app"};
  // The application's folder is not created: a missing log folder must not keep the other one's
  // files from being saved.
  std::filesystem::create_directories(folders.daemon);
  // The stream is a temporary that closes at the end of the statement, so the line is in the file
  // before zip reads it.
  std::ofstream(folders.daemon + "/daemon.log") << "line\n";
  services.logFolders = folders;
  const std::string chosen = temp.path() + "/logs.zip";
  services.savePanel = [&](const SavePanelRequest&) -> std::optional<std::string> { return chosen; };
  handler()->perform(Command::saveLogs);
  EXPECT_TRUE(std::filesystem::file_size(chosen) > 0);
  EXPECT_EQ(workspace.selected, (Strings{chosen}));
  EXPECT_TRUE(shownAlerts().empty());
  // Without log files nothing is written or shown, and the person is told.
  std::filesystem::remove(folders.daemon + "/daemon.log");
  // The first archive is taken away, so that the check below speaks of the second save alone.
  std::filesystem::remove(chosen);
  handler()->perform(Command::saveLogs);
  EXPECT_FALSE(std::filesystem::exists(chosen));
  // Still the one entry from the first save.
  EXPECT_EQ(workspace.selected.size(), 1u);
  EXPECT_EQ(shownAlerts(), (Strings{"save-logs-failed|save-logs-no-files"}));
}

// Whatever keeps the archive from being written, an alert says what it was
// and nothing is shown in the file viewer.
TEST_F(MainMenuHandlerTest, SaveLogsSaysWhyNoArchiveWasWritten) {
  if (::access(kZipPath, X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  Testing::ScopedTempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  LogFolders folders{temp.path() + "/daemon", temp.path() + "/app"};
  std::filesystem::create_directories(folders.daemon);
  std::ofstream(folders.daemon + "/daemon.log") << "line\n";
  services.logFolders = folders;
  std::string chosen = temp.path() + "/logs.zip";
  // Captures chosen by reference, so the value assigned in the loop is what the panel answers for
  // that case.
  services.savePanel = [&](const SavePanelRequest&) -> std::optional<std::string> { return chosen; };
  struct Case {
    const char* title;
    LogArchive::RunTool zip;  // empty: the system's
    std::string chosen;
    std::string alert;
  };
  // Each case ends in a different failure: zip with a status other than 0, zip that did not run,
  // status 0 without output, and an archive that cannot be put where the person asked.
  const std::vector<Case> cases = {
      {"zip refuses its arguments",
       [](const std::string&, const Strings&, const std::string&) {
         // Output and a failing status together: the status must win, or the two letters would be
         // saved as an archive. The 16 also has to turn up in the alert.
         return NLHelper::outcomeOfTaskAtPath("/bin/sh", {"-c", "printf PK; exit 16"});
       },
       temp.path() + "/logs.zip", "save-logs-failed|save-logs-zip-failed 16"},
      {"no zip", [](const std::string&, const Strings&, const std::string&) { return std::optional<TaskOutcome>(); },
       temp.path() + "/logs.zip", "save-logs-failed|save-logs-zip-not-run"},
      {"no output", [](const std::string&, const Strings&, const std::string&) { return TaskOutcome{0, ""}; },
       temp.path() + "/logs.zip", "save-logs-failed|save-logs-no-archive"},
      {"a folder that is not there", nullptr, temp.path() + "/missing/logs.zip",
       "save-logs-failed|save-logs-not-written\n" + temp.path() + "/missing/logs.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    alerts.shown.clear();
    // For the last case this is empty, so the handler falls back to the system's zip and the
    // missing folder is what fails.
    services.runZip = c.zip;
    chosen = c.chosen;
    handler()->perform(Command::saveLogs);
    EXPECT_FALSE(std::filesystem::exists(chosen));
    // Not cleared between the cases, as it has to stay empty through all of them.
    EXPECT_TRUE(workspace.selected.empty());
    EXPECT_EQ(shownAlerts(), (Strings{c.alert}));
  }
}

// zip cannot read the daemon's logs (root's only): the person's own log is
// saved and shown, and an alert names the files left out. With nothing
// readable, nothing is saved and the alert names them all.
TEST_F(MainMenuHandlerTest, SaveLogsKeepsWhatCouldBeReadAndNamesTheRest) {
  if (::access(kZipPath, X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  Testing::ScopedTempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  LogFolders folders{temp.path() + "/daemon", temp.path() + "/app"};
  std::filesystem::create_directories(folders.daemon);
  std::filesystem::create_directories(folders.application);
  const std::string daemonLog = folders.daemon + "/daemon.log";
  const std::string appLog = folders.application + "/Tarvelon.log";
  std::ofstream(daemonLog) << "root only\n";
  std::ofstream(appLog) << "own line\n";
  services.logFolders = folders;
  Strings unreadable{daemonLog};
  // The system's zip, as a user who cannot open the files in unreadable.
  services.runZip = [&](const std::string& program, const Strings& arguments, const std::string& workingDirectory) {
    // Keeps the arguments zip could read. What is no link to an unreadable file stays in, the
    // options included.
    Strings readable;
    for (const std::string& argument : arguments) {
      // Each entry is a link to its log file in the folder zip runs in.
      std::error_code notLink;
      // An argument that is no link gives an empty path, which is not in the list, so it is kept.
      // The error_code form is used because the other one throws.
      const std::string file = std::filesystem::read_symlink(workingDirectory + "/" + argument, notLink).string();
      if (std::find(unreadable.begin(), unreadable.end(), file) == unreadable.end()) readable.push_back(argument);
    }
    // Like the system's zip, an archive with no entry when no file is left.
    if (readable == zipArguments({})) {
      // The output is not empty, so the handler must find out that nothing was readable in another
      // way than in the case without output.
      const std::string emptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
      return std::optional<TaskOutcome>(TaskOutcome{kZipSomeFilesUnreadable, emptyArchive});
    }
    std::optional<TaskOutcome> zip = NLHelper::outcomeOfTaskAtPath(program, readable, workingDirectory);
    // The real zip got the readable files alone and knows nothing of those left out, so its status
    // is replaced whenever an argument was dropped.
    if (zip && readable.size() < arguments.size()) zip->status = kZipSomeFilesUnreadable;
    return zip;
  };
  const std::string chosen = temp.path() + "/logs.zip";
  services.savePanel = [&](const SavePanelRequest&) -> std::optional<std::string> { return chosen; };
  handler()->perform(Command::saveLogs);
  ASSERT_TRUE(std::filesystem::exists(chosen));
  // Reads the saved file back: the person's own log is its single entry, and the daemon's log is
  // missing.
  EXPECT_EQ(zipEntryNames(NLHelper::outputOfTaskAtPath("/bin/cat", {chosen})), (Strings{"user/Tarvelon.log"}));
  EXPECT_EQ(workspace.selected, (Strings{chosen}));
  EXPECT_EQ(shownAlerts(), (Strings{"save-logs-unreadable|" + daemonLog}));

  std::filesystem::remove(chosen);
  // Now both logs are unreadable, so no file is left for the archive.
  unreadable = {daemonLog, appLog};
  handler()->perform(Command::saveLogs);
  EXPECT_FALSE(std::filesystem::exists(chosen));
  // The count stays at 1 from the first save; a file that was not written must not be selected.
  EXPECT_EQ(workspace.selected.size(), 1u);
  // The alerts were not cleared, so the first save's comes first. The second lists both files
  // under one reason, the daemon's before the application's.
  EXPECT_EQ(shownAlerts(), (Strings{"save-logs-unreadable|" + daemonLog,
                                    "save-logs-failed|save-logs-none-readable\n" + daemonLog + "\n" + appLog}));
}

// The folders are made by the test's own user, so the owner check passes and the cases differ in
// the path and the resources alone.
TEST(OwnApplicationFolderTest, OnlyTheUsersOwnFolderWithTheResources) {
  Testing::ScopedTempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string app = temp.path() + "/Tarvelon";
  std::filesystem::create_directories(app + "/resources");
  std::filesystem::create_directories(temp.path() + "/bare");
  std::filesystem::create_directories(temp.path() + "/linked");
  // The link leads to a real resources folder, so this one is refused for being a link and not for
  // lacking its target.
  std::filesystem::create_directory_symlink(app + "/resources", temp.path() + "/linked/resources");
  EXPECT_EQ(ownApplicationFolder(app), app);
  // The answer comes back without the slash, so both spellings name the same folder to the Trash.
  EXPECT_EQ(ownApplicationFolder(app + "/"), app);
  EXPECT_EQ(ownApplicationFolder(temp.path() + "/bare"), std::nullopt);
  EXPECT_EQ(ownApplicationFolder(temp.path() + "/linked"), std::nullopt);
  EXPECT_EQ(ownApplicationFolder(temp.path() + "/missing"), std::nullopt);
  EXPECT_EQ(ownApplicationFolder("relative/Tarvelon"), std::nullopt);
  EXPECT_EQ(ownApplicationFolder("/"), std::nullopt);
  EXPECT_EQ(ownApplicationFolder(""), std::nullopt);
}

}  // namespace
}  // namespace nexalis::gui
