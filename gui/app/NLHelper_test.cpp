/*
 * Exercises the package and privilege helpers at two levels. The first fixture puts fakes in place
 * of the package database, the privileged runner, the resources folder, the log sink and the
 * application version, so results and log lines can be compared exactly. The second runs the real
 * helper and dpkg on a database inside the test root, and therefore needs root. The helpers are
 * static and read process-wide services, so the fixtures install those services through scoped
 * guards and undo them in reverse order.
 */
#include "gui/app/NLHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gui/app/AppLogTesting.h"
#include "gui/app/DpkgPackageDatabase.h"
#include "gui/app/PkexecRunner.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/FakePrivilegedRunner.h"
#include "gui/testing/PackageResources.h"
#include "tests/support/DebFixture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

namespace fs = std::filesystem;
using Testing::FakePackageDatabase;
using Testing::FakePrivilegedRunner;

// Every test starts and ends without a cached package list, with a fake
// database, a resources folder of its own and the lines written kept.
class NLHelperTest : public Settings::Testing::TestRoot {
 protected:
  // The base class goes first because the resources folder is made from its root_.
  void SetUp() override {
    TestRoot::SetUp();
    resources_ = installResources_.emplace(root_).folder();
    installSink_.emplace(sink_);
  }
  // Undoes SetUp in reverse, so both guards are gone before the base class tears down the root
  // they were set up with.
  void TearDown() override {
    installSink_.reset();
    installResources_.reset();
    TestRoot::TearDown();
  }

  // The lines written, "KIND message".
  std::vector<std::string> Lines() const { return sink_->lines(); }
  // Passes on one or more occurrences. A test that must rule out extra or repeated lines compares
  // Lines() as a whole instead.
  bool Logged(const std::string& line) const { return sink_->count(line) > 0; }

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the path is returned. The content is no real package; with the fake runner only the
  // file's presence counts.
  fs::path AddResource(const std::string& fileName) {
    const fs::path path = resources_ / fileName;
    std::ofstream(path) << "content";
    return path;
  }

  // A step that was launched and ended by itself. The raw wait status carries the exit code in its
  // second byte, so code 1 becomes 0x100, the form the failure lines print. The pid 321 is the
  // number expected in "installer[321]".
  static PrivilegedOutcome Exited(int code, std::string output = "") {
    PrivilegedOutcome outcome;
    outcome.launched = true;
    outcome.status = code;
    outcome.waitStatus = code << 8;
    outcome.pid = 321;
    outcome.output = std::move(output);
    return outcome;
  }

  // The guard below refers to this object, so the database is declared first and destroyed last.
  FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_{database_};
  ScopedApplicationVersion appVersion_{"5.4.0"};
  FakePrivilegedRunner runner_;
  fs::path resources_;

 private:
  std::shared_ptr<Testing::RecordingSink> sink_ = std::make_shared<Testing::RecordingSink>();
  std::optional<Testing::ScopedPackageResources> installResources_;
  std::optional<ScopedAppLogSink> installSink_;
};

// The low byte tells the cases apart: 0x7f means stopped, another nonzero value here is the
// signal, and zero means a normal exit with the code in the second byte. So 0x2a00 gives 42 and
// 0x0009 gives -9, while 0x137f gives the fixed 14 and not its stop signal 0x13.
TEST(DecodeWaitStatusTest, StoppedSignalledAndExited) {
  struct Case {
    int status;
    int decoded;
  } cases[] = {{0x0000, 0}, {0x0100, 1}, {0x2a00, 42}, {0x0009, -9}, {0x000f, -15}, {0x137f, 14}};
  for (const Case& c : cases) EXPECT_EQ(DecodeWaitStatus(c.status), c.decoded) << std::hex << c.status;
}

// The pairs are chosen so that comparing as text would give the wrong answer: "1.10" sorts before
// "1.9" as text, but 10 is greater than 9 as a number, so the application is newer and the answer
// is false. Equal versions give true, and a missing package gives no value.
TEST_F(NLHelperTest, VersionComparisonTable) {
  struct Case {
    const char* application;
    std::optional<std::string> installed;
    std::optional<bool> answer;
    const char* line;
  } cases[] = {
      {"1.10", "1.9", false, "INFO setup: us.velmaric.pkg.tarvelond: package version 1.10, version installed 1.9. Updating."},
      {"2.0.10", "2.0.9", false, nullptr},
      {"5.4.0", "5.4.0", true, "INFO setup: us.velmaric.pkg.tarvelond: package version 5.4.0, version installed 5.4.0. Skipping."},
      {"1.9", "1.10", true, nullptr},
      {"2.0.9", "2.0.10", true, nullptr},
      {"5.4.0", std::nullopt, std::nullopt, "INFO setup: us.velmaric.pkg.tarvelond is not installed yet. Available version 5.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.application);
    ScopedApplicationVersion version(c.application);
    // The database outlives each row, so the version left by the row before is removed first.
    // Without this the last row, which has no installed version, would still find 2.0.10.
    database_.remove(NLHelper::kDaemonPackage);
    if (c.installed) database_.install(NLHelper::kDaemonPackage, *c.installed);
    EXPECT_EQ(NLHelper::isDaemonInstalled(), c.answer);
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line)) << testing::PrintToString(Lines());
    }
  }
}

// The first query fails and the second succeeds after the package appears, so a failed lookup is
// not remembered. The count of two shows that each call reached the database.
TEST_F(NLHelperTest, UnknownPackageLogsTheUnreadableInfoLineAndAsksEachTime) {
  EXPECT_EQ(NLHelper::packageInfoByID("us.velmaric.pkg.unknown"), std::nullopt);
  EXPECT_TRUE(Logged("ERROR setup: unable to read info of package us.velmaric.pkg.unknown due to: "
                     "not installed or unreadable"));
  database_.install("us.velmaric.pkg.unknown", "1.0");
  EXPECT_EQ(NLHelper::packageInfoByID("us.velmaric.pkg.unknown"), "1.0");
  EXPECT_EQ(database_.versionQueries(), 2);
}

// The second answer stays true after the removal because it comes from the kept list. The question
// about another package is served from that same list, so three calls cost one read. Only the
// reset makes the removal visible.
TEST_F(NLHelperTest, PackageListIsReadOnceAndKeptEvenAfterARemoval) {
  database_.install(NLHelper::kOtherDaemonPackage, "1.0");
  EXPECT_TRUE(NLHelper::isNexalisInstalled());
  database_.remove(NLHelper::kOtherDaemonPackage);
  EXPECT_TRUE(NLHelper::isNexalisInstalled());
  EXPECT_FALSE(NLHelper::isPackageInstalledWithID(NLHelper::kOldDriverPackage));
  EXPECT_EQ(database_.listQueries(), 1);
  NLHelper::resetPackageCache();
  EXPECT_FALSE(NLHelper::isNexalisInstalled());
}

// A failed read answers false but stores nothing. The two list queries are the failed one and the
// successful one that follows it.
TEST_F(NLHelperTest, AnUnreadableListIsNotCachedAndIsAskedAgain) {
  database_.setUnreadable(true);
  EXPECT_FALSE(NLHelper::isNexalisInstalled());
  EXPECT_TRUE(Logged("ERROR setup: unable to get packages list due to: the package list cannot be read"));
  database_.setUnreadable(false);
  database_.install(NLHelper::kOtherDaemonPackage, "1.0");
  EXPECT_TRUE(NLHelper::isNexalisInstalled());
  EXPECT_EQ(database_.listQueries(), 2);
}

TEST_F(NLHelperTest, OlderUsbLibraryIsAnyOfItsFourPackages) {
  EXPECT_FALSE(NLHelper::isNuvolinkInstalled());
  for (const std::string& package : NLHelper::nuvolinkPackages()) {
    SCOPED_TRACE(package);
    // The check before the loop has already cached a list without these packages, and each round
    // would cache its own. Without the reset the new database would not be read.
    NLHelper::resetPackageCache();
    FakePackageDatabase only;
    only.install(package, "1.0");
    // Covers the fixture's database for one round. It is declared after the database it refers to,
    // so it is undone before that object is destroyed.
    ScopedPackageDatabase install(only);
    EXPECT_TRUE(NLHelper::isNuvolinkInstalled());
  }
}

// The path serves only the file check and the log lines; the runner receives the bare step.
// Comparing all lines also fixes their order and shows that a successful step's output is logged
// as INFO.
TEST_F(NLHelperTest, InstallingChecksTheFileThenRunsTheInstallStep) {
  const fs::path package = AddResource("Tarvelon-Daemon.deb");
  runner_.setOutcome(PrivilegedStep::installDaemon, Exited(0, "Setting up us.velmaric.pkg.tarvelond\n"));
  EXPECT_EQ(NLHelper::installPackageWithPath(package, runner_), 0);
  EXPECT_EQ(runner_.steps(), std::vector<PrivilegedStep>{PrivilegedStep::installDaemon});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "INFO setup: packages path: " + resources_.string(),
                         "INFO setup: installing package: Tarvelon-Daemon.deb",
                         "INFO setup: log:\nSetting up us.velmaric.pkg.tarvelond\n",
                     }));
}

// The returned number and the logged number differ on purpose: the result is decoded, while the
// line prints the raw wait status in hexadecimal. A kill by signal 9 returns -9 and logs 0x9. A
// refused launch returns 1 whatever its status, and 126 appears only in the log.
TEST_F(NLHelperTest, InstallResultsTable) {
  const fs::path package = AddResource("Tarvelon-Daemon.deb");
  PrivilegedOutcome refused;  // not launched
  refused.status = 126;
  // Starts from a normal exit to keep the launched flag and the pid, then overwrites both the
  // decoded and the raw status so that they agree.
  PrivilegedOutcome killed = Exited(0);
  killed.status = -9;
  killed.waitStatus = 9;
  PrivilegedOutcome waitFailed = Exited(0);
  waitFailed.status = 1;
  waitFailed.waitError = ECHILD;
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    PrivilegedOutcome outcome;
    int result;
    const char* errorLine;
  } cases[] = {
      {"no path", std::nullopt, Exited(0), 2, "ERROR setup: unable to find package: (null)"},
      {"missing file", resources_ / "Missing.deb", Exited(0), 2, "ERROR setup: unable to find package: Missing.deb"},
      {"refused", package, refused, 1, "ERROR setup: AuthorizationExecuteWithPrivileges failed with 126"},
      {"exit 1", package, Exited(1), 1, "ERROR setup: installer[321] failed with - 0x100"},
      {"killed", package, killed, -9, "ERROR setup: installer[321] failed with - 0x9"},
      {"wait failed", package, waitFailed, 1, "ERROR setup: installer[321] failed with - 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegedRunner runner;
    runner.setOutcome(PrivilegedStep::installDaemon, c.outcome);
    EXPECT_EQ(NLHelper::installPackageWithPath(c.path, runner), c.result);
    EXPECT_TRUE(Logged(c.errorLine)) << testing::PrintToString(Lines());
    // Result 2 means that the file check failed, so the runner must not have been asked at all.
    // Every other row reaches it exactly once.
    EXPECT_EQ(runner.steps().size(), c.result == 2 ? 0u : 1u);
  }
}

// The sizes sit on both sides of the limit: 4094 and 4095 bytes are logged whole, 4096 loses one
// byte and 100000 is cut to 4095. Exit code 1 makes the output appear in an ERROR line.
TEST_F(NLHelperTest, OnlyTheFirst4095BytesOfTheOutputAreLogged) {
  const fs::path package = AddResource("Tarvelon-Daemon.deb");
  struct Case {
    std::size_t printed;
    std::size_t logged;
  } cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {100000, 4095}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    FakePrivilegedRunner runner;
    runner.setOutcome(PrivilegedStep::installDaemon, Exited(1, std::string(c.printed, 'o')));
    NLHelper::installPackageWithPath(package, runner);
    EXPECT_TRUE(Logged("ERROR setup: log:\n" + std::string(c.logged, 'o')));
  }
}

// Code 42 must come through unchanged, since callers read it as a required restart. Unlike
// installPackageWithPath, which answers 1 when waiting fails, this operation returns the error
// number itself, here EINTR. A refused launch is 1 again, with 127 only in the log.
TEST_F(NLHelperTest, PrivilegedStepResultsTable) {
  PrivilegedOutcome refused;
  refused.status = 127;
  PrivilegedOutcome waitFailed = Exited(0);
  waitFailed.status = 1;
  waitFailed.waitError = EINTR;
  PrivilegedOutcome killed = Exited(0);
  killed.status = -15;
  killed.waitStatus = 15;
  struct Case {
    const char* name;
    PrivilegedOutcome outcome;
    int result;
  } cases[] = {
      {"success", Exited(0), 0},          {"restart required", Exited(42), 42}, {"failure", Exited(1), 1},
      {"refused", refused, 1},            {"wait failed", waitFailed, EINTR},   {"killed", killed, -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegedRunner runner;
    runner.setOutcome(PrivilegedStep::removeOldDriver, c.outcome);
    EXPECT_EQ(NLHelper::executePrivilegedStep(PrivilegedStep::removeOldDriver, runner), c.result);
  }
  EXPECT_TRUE(Logged("INFO setup: executing: `remove-old-driver`"));
  EXPECT_TRUE(Logged("ERROR setup: AuthorizationExecuteWithPrivileges failed with 127"));
}

// Three calls but two steps: the first finds no resource and stops before the runner. The second
// succeeds with the fake's default outcome, and the third turns exit code 1 into false.
TEST_F(NLHelperTest, InstallingTheDaemonPackageFromTheResources) {
  EXPECT_FALSE(NLHelper::installNexalisPackage("Tarvelon-Daemon", runner_));
  EXPECT_TRUE(Logged("INFO setup: going to install daemon package Tarvelon-Daemon"));
  EXPECT_TRUE(Logged("ERROR setup: File 'Tarvelon-Daemon.deb' not found"));
  EXPECT_TRUE(runner_.steps().empty());

  AddResource("Tarvelon-Daemon.deb");
  EXPECT_TRUE(NLHelper::installNexalisPackage("Tarvelon-Daemon", runner_));
  runner_.setExitCode(PrivilegedStep::installDaemon, 1);
  EXPECT_FALSE(NLHelper::installNexalisPackage("Tarvelon-Daemon", runner_));
  EXPECT_EQ(runner_.steps().size(), 2u);
}

// The type may be given with or without its leading dot. A directory with a fitting name is not a
// resource, and outside.sh really exists, so that a name leading out of the folder is tried
// against a real file.
TEST_F(NLHelperTest, ResourcesAreFoundByNameAndTypeInTheFolderOnly) {
  AddResource("uninstall_nuvolink2_kext.sh");
  fs::create_directories(resources_ / "folder.deb");
  std::ofstream(root_ / "outside.sh") << "x";
  EXPECT_EQ(NLHelper::pathForResource("uninstall_nuvolink2_kext", ".sh"), resources_ / "uninstall_nuvolink2_kext.sh");
  EXPECT_EQ(NLHelper::pathForResource("uninstall_nuvolink2_kext", "sh"), resources_ / "uninstall_nuvolink2_kext.sh");
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"missing", "sh"}, {"folder", "deb"}, {"../outside", "sh"}, {"..", "sh"}, {"", "sh"},
           {"uninstall_nuvolink2_kext", ""}, {"uninstall_nuvolink2_kext", "sh/.."}}) {
    EXPECT_EQ(NLHelper::pathForResource(name, type), std::nullopt) << name << "." << type;
  }
}

// Uses no fixture, so no folder is installed here. It also relies on earlier tests having restored
// the initial state through their guards.
TEST(NLHelperResourcesTest, WithoutAResourcesFolderNothingIsFound) {
  EXPECT_EQ(CurrentResourcesFolder(), std::nullopt);
  EXPECT_EQ(NLHelper::pathForResource("Tarvelon-Daemon", "deb"), std::nullopt);
}

// Neither the text on standard error nor exit status 3 changes the result. The large case prints
// zero bytes, so the size also shows that the output is not cut at the first null character.
TEST_F(NLHelperTest, OutputOfATaskComesThroughAPipeWhole) {
  EXPECT_EQ(NLHelper::outputOfTaskAtPath("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\n");
  // Larger than a pipe holds and than the step output cut: nothing is lost.
  EXPECT_EQ(NLHelper::outputOfTaskAtPath("/bin/sh", {"-c", "head -c 300000 /dev/zero"}).size(), 300000u);
  // No file is left in the temporary folder.
  const std::string tmp = fs::temp_directory_path().string();
  EXPECT_FALSE(fs::exists(tmp + "/us.velmaric.nexalis." + std::to_string(getuid())));
}

// A program that prints nothing also gives an empty string; the log line is what tells the two
// apart.
TEST_F(NLHelperTest, OutputOfAMissingProgramIsEmpty) {
  EXPECT_EQ(NLHelper::outputOfTaskAtPath("/nonexistent/zip", {"-o"}), "");
  EXPECT_TRUE(Logged("ERROR setup: file not found: '/nonexistent/zip', so it can not be launched"));
}

// After the block the default runner is back, which the failed cast shows. It is only constructed,
// and no step is run on it.
TEST_F(NLHelperTest, RunnerFactoryIsReplacedForItsLifetime) {
  int made = 0;
  {
    ScopedPrivilegedRunnerFactory factory([&made] {
      ++made;
      return std::make_unique<FakePrivilegedRunner>();
    });
    std::unique_ptr<PrivilegedRunner> runner = MakePrivilegedRunner();
    EXPECT_NE(dynamic_cast<FakePrivilegedRunner*>(runner.get()), nullptr);
  }
  EXPECT_EQ(made, 1);
  std::unique_ptr<PrivilegedRunner> runner = MakePrivilegedRunner();
  EXPECT_EQ(dynamic_cast<FakePrivilegedRunner*>(runner.get()), nullptr);
}

}  // namespace
}  // namespace nexalis::gui

namespace nexalis::gui {
namespace {

// The package helpers over the real privileged helper (run directly, as
// root) and dpkg, installing a locally built daemon package into the test
// root's own dpkg database.
class NLHelperDpkgTest : public Settings::Testing::TestRoot {
 protected:
  // The skip returns from SetUp at once, but googletest still calls TearDown; resetting the guards
  // that were never filled does nothing.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "dpkg installs only as root";
    TestRoot::SetUp();
    fs::permissions(root_, fs::perms(0755));
    nexalis::Testing::MakeDpkgDatabase(root_);
    resources_ = root_ / "usr/lib/tarvelon/resources";
    fs::create_directories(resources_);
    // Directory creation leaves the modes to the umask, so each level is set explicitly. The walk
    // goes upwards and stops at root_, which already has its mode from above; it ends because the
    // folder lies below root_.
    for (fs::path each = resources_; each != root_; each = each.parent_path()) {
      fs::permissions(each, fs::perms(0755));
    }
    fs::create_directories(root_ / "work");
    database_.emplace((root_ / "var/lib/dpkg").string());
    installDatabase_.emplace(*database_);
    installResources_.emplace(resources_);
    // Drops a list that an earlier test in this process may have read from another database.
    NLHelper::resetPackageCache();
  }
  void TearDown() override {
    NLHelper::resetPackageCache();
    installResources_.reset();
    installDatabase_.reset();
    TestRoot::TearDown();
  }

  // The helper is started directly, and the pkexec path leads nowhere, so a run that went through
  // pkexec after all could not succeed.
  PkexecRunner Runner() const {
    PkexecRunner::Options options;
    options.helperPath = NX_TARVELON_ADMIN;
    options.pkexecPath = "/nonexistent/pkexec";
    options.runAsRoot = true;
    return PkexecRunner(options);
  }

  fs::path resources_;
  // Equal to the version of the packages built below, so an installed daemon counts as up to date.
  ScopedApplicationVersion appVersion_{"15012"};

 private:
  std::optional<DpkgPackageDatabase> database_;
  std::optional<ScopedPackageDatabase> installDatabase_;
  std::optional<ScopedResourcesFolder> installResources_;
};

// Follows one package through its whole life. The list is read before the installation on purpose,
// so that later answers can show the difference between the kept list and packageInfoByID, which
// sees the change at once.
TEST_F(NLHelperDpkgTest, InstallsTheDaemonPackageFromTheResourcesAndUninstallsIt) {
  const fs::path deb = nexalis::Testing::BuildDebPackage(root_ / "work", NLHelper::kDaemonPackage, "15012",
                                                {{"usr/sbin/tarvelond-marker", "daemon"}});
  // The lookup composes the file name from kDaemonPackageResource and the type "deb", so the copy
  // must have exactly this name.
  fs::copy_file(deb, resources_ / "Tarvelon-Daemon.deb");
  fs::permissions(resources_ / "Tarvelon-Daemon.deb", fs::perms(0644));
  PkexecRunner runner = Runner();

  EXPECT_EQ(NLHelper::isDaemonInstalled(), std::nullopt);
  EXPECT_FALSE(NLHelper::isPackageInstalledWithID(NLHelper::kDaemonPackage));
  EXPECT_TRUE(NLHelper::installNexalisPackage(NLHelper::kDaemonPackageResource, runner));
  EXPECT_TRUE(fs::exists(root_ / "usr/sbin/tarvelond-marker"));
  EXPECT_EQ(NLHelper::isDaemonInstalled(), true);
  EXPECT_EQ(NLHelper::packageInfoByID(NLHelper::kDaemonPackage), "15012");
  {
    // With 15013 against the installed 15012 the application is newer, and the answer turns to
    // false without any change to the package.
    ScopedApplicationVersion newer("15013");
    EXPECT_EQ(NLHelper::isDaemonInstalled(), false);
  }
  // The package list read before the installation is kept.
  EXPECT_FALSE(NLHelper::isPackageInstalledWithID(NLHelper::kDaemonPackage));

  EXPECT_EQ(NLHelper::executePrivilegedStep(PrivilegedStep::uninstall, runner), 0);
  EXPECT_FALSE(fs::exists(root_ / "usr/sbin/tarvelond-marker"));
  EXPECT_EQ(NLHelper::isDaemonInstalled(), std::nullopt);
}

// The setup differs from the successful installation only in mode 0664, so the group's write
// permission is what causes the refusal. Neither a version in the database nor the marker file may
// remain.
TEST_F(NLHelperDpkgTest, AGroupWritablePackageIsRefusedAndReportedAsAFailure) {
  const fs::path deb = nexalis::Testing::BuildDebPackage(root_ / "work", NLHelper::kDaemonPackage, "15012",
                                                {{"usr/sbin/tarvelond-marker", "daemon"}});
  fs::copy_file(deb, resources_ / "Tarvelon-Daemon.deb");
  fs::permissions(resources_ / "Tarvelon-Daemon.deb", fs::perms(0664));
  PkexecRunner runner = Runner();
  EXPECT_FALSE(NLHelper::installNexalisPackage(NLHelper::kDaemonPackageResource, runner));
  EXPECT_EQ(NLHelper::isDaemonInstalled(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "usr/sbin/tarvelond-marker"));
}

}  // namespace
}  // namespace nexalis::gui
