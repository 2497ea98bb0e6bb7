// The application's windows with the real main-menu handler: its entries
// follow the package database and the log-in, the popover's Log Out entry
// logs this computer out, and Save Logs packs the logs a normal user can
// read (with the system's zip) and tells what it could not.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/app/NLHelper.h"
#include "gui/base/Localizer.h"
#include "gui/qt/AppWindows.h"
#include "gui/qt/testing/MenuTesting.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "gui/testing/RecordingWorkspace.h"
#include "gui/testing/ScopedTempFolder.h"

namespace nexalis::gui::qt {
namespace {

// Reports success without touching the login items of the computer that runs the tests.
class AlwaysLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

class MainMenuWindowsTest : public ::testing::Test {
 protected:
  MainMenuWindowsTest()
      : installDatabase_(database_), installVersion_("15012"), localizer_(Settings()), windows_([this] {
          AppWindows::Services services;
          services.defaults = &defaults_;
          services.loginItem = &loginItem_;
          // Counts how often the menu asks to choose a page again, without showing one.
          services.menu.showPageAfterSplash = [this] { ++pageChoices_; };
          return services;
        }()) {}
  ~MainMenuWindowsTest() override {
    // Hides a menu that may still be open while windows_ is alive; mainMenu() can be null.
    if (QMenu* menu = windows_.popoverController().mainMenu()) menu->hide();
  }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    // The tests find entries by their English titles, so the language is fixed whatever the
    // computer's own is.
    settings.preferredLanguages = {"en"};
    return settings;
  }

  QAction* action(const QString& text) {
    return Testing::MenuEntry(windows_.popoverController().mainMenu(), text);
  }

  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The package database, version and localizer are thus installed before windows_ is built and
  // outlast it, and defaults_ and loginItem_ exist when their addresses are taken.
  Testing::ModelHarness harness_;
  Testing::FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_;
  ScopedApplicationVersion installVersion_;
  ScopedLocalizer localizer_;
  MapDefaults defaults_;
  AlwaysLoginItem loginItem_;
  AppWindows windows_;
  int pageChoices_ = 0;
};

TEST_F(MainMenuWindowsTest, EntriesFollowThePackageAndTheLogIn) {
  PopoverViewController& popover = windows_.popoverController();
  popover.view();
  QAction* uninstall = action("Uninstall Tarvelon…");
  QAction* logOut = action("Log Out");
  ASSERT_TRUE(uninstall && logOut);
  // The menu is not opened here, so the test asks for the validation itself. The same two actions
  // are checked again further down, so a validation has to update the entries in place.
  popover.validateMenu(*popover.mainMenu());
  EXPECT_FALSE(uninstall->isEnabled());
  EXPECT_FALSE(logOut->isEnabled());
  database_.install(NLHelper::kDaemonPackage, "15012");
  harness_.model().loginDateProperty().set(std::chrono::system_clock::now());
  popover.validateMenu(*popover.mainMenu());
  EXPECT_TRUE(uninstall->isEnabled());
  EXPECT_TRUE(logOut->isEnabled());
}

TEST_F(MainMenuWindowsTest, LogOutEntryLogsThisComputerOut) {
  windows_.popoverController().view();
  harness_.model().localNode.set(harness_.model().node("N7"));
  harness_.model().loginDateProperty().set(std::chrono::system_clock::now());
  // Fixes the id of the next command, so that the replayed answer below can name it as id_cmd 11.
  harness_.fake.setNextCommandId(11);
  QAction* logOut = action("Log Out");
  ASSERT_NE(logOut, nullptr);
  logOut->trigger();
  // The call is looked for after the queued work has run.
  harness_.queue.runPending();
  ASSERT_EQ(harness_.fake.callsOf("NX_LogoutComputerLangAsync").size(), 1u);
  // Plays the answer to command 11. The model is expected to be logged out after it, with the page
  // chosen once.
  harness_.replayText(R"([{"event": "command_result", "id_cmd": 11, "status": "finished", "parameters": {},
                           "result": {"error": "OK"}}])");
  EXPECT_FALSE(harness_.model().loggedIn());
  EXPECT_EQ(pageChoices_, 1);
}

// The ids of a normal user: this process's own, or "nobody" for a test that
// runs as root.
struct NormalUser {
  uid_t uid = 0;
  gid_t gid = 0;
  // Stays false for root on a system without a "nobody" account; SetUp() then fails with a
  // message.
  bool found = false;

  static NormalUser Find() {
    NormalUser user;
    if (geteuid() != 0) return NormalUser{geteuid(), getegid(), true};
    // getpwnam() returns a record that a later call may overwrite, so both ids are copied at once.
    if (const passwd* nobody = getpwnam("nobody")) user = NormalUser{nobody->pw_uid, nobody->pw_gid, true};
    return user;
  }
};

// The whole process acts as the normal user while alive (effective ids and
// no supplementary groups), as the application runs for a person; a
// process that is not root already does. Everything is put back after.
class ScopedNormalUser {
 public:
  explicit ScopedNormalUser(const NormalUser& user) {
    if (geteuid() != 0) return;
    // Called with size 0, getgroups() returns the number of groups; the second call fills the
    // list, which is then cut to the number really returned.
    groups_.resize(static_cast<size_t>(getgroups(0, nullptr)));
    if (!groups_.empty()) groups_.resize(static_cast<size_t>(getgroups(static_cast<int>(groups_.size()), groups_.data())));
    // The user id goes last: once it is no longer root's, the process may not change its groups or
    // group id. The chain stops at the first step that fails and leaves active_ false.
    active_ = setgroups(0, nullptr) == 0 && setegid(user.gid) == 0 && seteuid(user.uid) == 0;
  }
  ~ScopedNormalUser() {
    // Tests the real id, which stays 0 while the effective one is the normal user's; geteuid()
    // would skip the restoring here.
    if (getuid() != 0) return;
    // The reverse order of the constructor: root's effective id has to come back first, as the
    // next two calls need it.
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
    EXPECT_EQ(setgroups(groups_.size(), groups_.data()), 0);
  }
  ScopedNormalUser(const ScopedNormalUser&) = delete;
  ScopedNormalUser& operator=(const ScopedNormalUser&) = delete;
  // Also true for a process that was never root, where there was nothing to switch.
  bool active() const { return active_ || geteuid() != 0; }

 private:
  // The groups from before the switch, which the destructor puts back.
  std::vector<gid_t> groups_;
  bool active_ = false;
};

// Save Logs from the popover's menu as a person who ran the command-line
// tool both as themselves and with sudo: "cli.log" in the system log folder
// (root's, mode 600) and in their own.
class SaveLogsWindowsTest : public ::testing::Test {
 protected:
  SaveLogsWindowsTest()
      : user_(NormalUser::Find()),
        folders_{temp_.path() + "/root/Library/Logs/Tarvelon", temp_.path() + "/home/Library/Logs/Tarvelon"},
        installDatabase_(database_),
        installVersion_("15012"),
        localizer_(Settings()),
        windows_([this] {
          AppWindows::Services services;
          services.defaults = &defaults_;
          services.loginItem = &loginItem_;
          // Log folders inside the temporary folder stand in for the real ones.
          services.menu.logFolders = folders_;
          // Answers in place of a file dialog. chosen_ is read when the panel is asked for, so a
          // test sets it before saveLogs().
          services.menu.savePanel = [this](const SavePanelRequest&) -> std::optional<std::string> { return chosen_; };
          return services;
        }()) {}
  ~SaveLogsWindowsTest() override {
    if (QMenu* menu = windows_.popoverController().mainMenu()) menu->hide();
  }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  void SetUp() override {
    // zip makes the archive and unzip reads it back; without either the test is skipped and does
    // not fail.
    if (::access(kZipPath, X_OK) != 0 || ::access("/usr/bin/unzip", X_OK) != 0) {
      GTEST_SKIP() << "zip and unzip are not installed";
    }
    ASSERT_TRUE(user_.found) << "no normal user on this system";
    // With an empty path the folders below would start at the root of the disk, such as
    // "/root/Library/Logs/Tarvelon", so nothing may be created then.
    ASSERT_FALSE(temp_.path().empty());
    namespace fs = std::filesystem;
    // Mode 0755, so that the normal user can pass through to the folders below.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(folders_.daemon);
    fs::create_directories(folders_.application);
    fs::create_directories(temp_.path() + "/out");
    fs::create_directories(temp_.path() + "/closed");
    write(folders_.daemon + "/cli.log", "as root\n", 0600);
    write(folders_.daemon + "/tarvelond.log", "daemon line\n", 0644);
    write(folders_.application + "/cli.log", "as the person\n", 0644);
    write(folders_.application + "/Tarvelon.log", "app line\n", 0644);
    // The person's own folders and files are theirs.
    for (const std::string& path : {folders_.application, folders_.application + "/cli.log",
                                    folders_.application + "/Tarvelon.log", temp_.path() + "/out"}) {
      // When the tests do not run as root, these ids are the process's own and the owner stays the
      // same.
      ASSERT_EQ(chown(path.c_str(), user_.uid, user_.gid), 0) << path;
    }
    if (geteuid() != 0) {
      // Not root: the system's file is one the person cannot read, and a
      // folder they cannot write to.
      ASSERT_EQ(chmod((folders_.daemon + "/cli.log").c_str(), 0), 0);
      ASSERT_EQ(chmod((temp_.path() + "/closed").c_str(), 0555), 0);
    }
  }

  static void write(const std::string& path, const std::string& text, mode_t mode) {
    // The stream is a temporary that is closed at the end of the statement, so the text is written
    // before the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  // The entry names of the archive, as unzip lists them, sorted.
  static std::vector<std::string> entries(const std::string& archive) {
    // -Z1 prints one name to a line and nothing else; "--" ends the options, so a path cannot be
    // taken for one.
    std::istringstream lines(NLHelper::outputOfTaskAtPath("/usr/bin/unzip", {"-Z1", "--", archive}));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string entry(const std::string& archive, const std::string& name) {
    // -p prints the bare contents, so the result can be compared as a whole.
    return NLHelper::outputOfTaskAtPath("/usr/bin/unzip", {"-p", "--", archive, name});
  }

  // Save Logs… from the popover's main menu, as the person.
  void saveLogs() {
    windows_.popoverController().view();
    QAction* save = Testing::MenuEntry(windows_.popoverController().mainMenu(), "Save Logs…");
    ASSERT_NE(save, nullptr);
    // The menu is built and the entry found before the switch. The ids come back when this goes
    // out of scope, so the checks in the tests run with the process's own rights.
    ScopedNormalUser asPerson(user_);
    ASSERT_TRUE(asPerson.active());
    // The tests look at the result straight after this without waiting, so the whole save has to
    // finish within the trigger.
    save->trigger();
  }

  NormalUser user_;
  // Declared before folders_, whose paths are built from it.
  Testing::ScopedTempFolder temp_;
  LogFolders folders_;
  std::string chosen_;
  Testing::ModelHarness harness_;
  Testing::FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_;
  ScopedApplicationVersion installVersion_;
  ScopedLocalizer localizer_;
  MapDefaults defaults_;
  AlwaysLoginItem loginItem_;
  AppWindows windows_;
  // Each recorder stands before the object that installs it, so it is uninstalled before it is
  // destroyed.
  Testing::RecordingAlertPresenter alerts_;
  ScopedAlertPresenter installAlerts_{alerts_};
  Testing::RecordingWorkspace workspace_;
  ScopedWorkspace installWorkspace_{workspace_};
};

TEST_F(SaveLogsWindowsTest, BothLogsOfOneNameAreSavedAndWhatCouldNotBeReadIsNamed) {
  chosen_ = temp_.path() + "/out/Tarvelon logs.zip";
  saveLogs();
  ASSERT_TRUE(std::filesystem::exists(chosen_));
  // The "system/" and "user/" prefixes keep two logs of one name apart. "system/cli.log" is
  // missing because the person cannot read it, and "Tarvelon.log" sorts before "cli.log" because
  // capitals come first.
  EXPECT_EQ(entries(chosen_), (std::vector<std::string>{"system/tarvelond.log", "user/Tarvelon.log", "user/cli.log"}));
  EXPECT_EQ(entry(chosen_, "user/cli.log"), "as the person\n");
  EXPECT_EQ(entry(chosen_, "system/tarvelond.log"), "daemon line\n");
  EXPECT_EQ(workspace_.selected, std::vector<std::string>{chosen_});
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].messageText, "These log files could not be read and are not in the archive:");
  EXPECT_EQ(alerts_.shown[0].informativeText, folders_.daemon + "/cli.log");
  // The archive is the person's.
  struct stat info {};
  ASSERT_EQ(stat(chosen_.c_str(), &info), 0);
  // Holds because the archive was written while the person's ids were in effect.
  EXPECT_EQ(info.st_uid, user_.uid);
}

TEST_F(SaveLogsWindowsTest, AnArchiveThatCannotBeWrittenIsTold) {
  chosen_ = temp_.path() + "/closed/Tarvelon logs.zip";
  saveLogs();
  EXPECT_FALSE(std::filesystem::exists(chosen_));
  EXPECT_TRUE(workspace_.selected.empty());
  // One alert in all: cli.log could not be read this time either, but the failed archive is what
  // the person is told about.
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].messageText, "The log archive could not be saved");
  EXPECT_EQ(alerts_.shown[0].informativeText,
            "The archive could not be written to the chosen file:\n" + chosen_);
}

}  // namespace
}  // namespace nexalis::gui::qt
