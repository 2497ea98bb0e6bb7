/*
 * Exercises the runner with a shell script in place of pkexec, whose exit status each case
 * chooses. The script appends its arguments to a file under the test root, which shows the exact
 * command lines, and prints a fixed word to check that output is kept. A path that does not exist
 * plays the part of a missing pkexec. The last test runs the real helper and needs root.
 */
#include "gui/app/PkexecRunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

namespace fs = std::filesystem;

class PkexecRunnerTest : public Settings::Testing::TestRoot {
 protected:
  // A stand-in for pkexec: a script that records its arguments and answers
  // with the status, as pkexec would after its dialog.
  PkexecRunner::Options FakePkexec(int status) {
    const fs::path script = root_ / "pkexec";
    // The stream is a temporary, closed at the end of this statement. That matters because the
    // script must be complete, and no longer open for writing, before it is executed.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "calls").string() << "'\necho said\nexit "
                          << status << "\n";
    fs::permissions(script, fs::perms(0755));
    PkexecRunner::Options options;
    options.pkexecPath = script.string();
    options.helperPath = "/usr/lib/tarvelon/tarvelon-admin";
    // Forces the pkexec route even when the tests themselves run as root.
    options.runAsRoot = false;
    return options;
  }
  // Gives an empty string when the script was never run, as the file is then absent.
  std::string Calls() const {
    std::ifstream file(root_ / "calls");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
};

TEST_F(PkexecRunnerTest, HelperPathIsTheFixedOne) {
  EXPECT_STREQ(PkexecRunner::Options().helperPath.c_str(), "/usr/lib/tarvelon/tarvelon-admin");
  EXPECT_EQ(PkexecRunner::Options().runAsRoot, geteuid() == 0);
}

TEST_F(PkexecRunnerTest, AuthorizeRunsCheckThroughPkexecAndItsRefusalsAreNotLaunches) {
  // Status 1 is not a refusal by pkexec, but a failed check grants nothing either.
  struct Case {
    int status;
    bool authorized;
  } cases[] = {{0, true}, {126, false}, {127, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The script appends, so the record of the previous case has to go first.
    fs::remove(root_ / "calls");
    PkexecRunner runner(FakePkexec(c.status));
    EXPECT_FALSE(runner.authorized());
    EXPECT_EQ(runner.authorize(), c.authorized);
    EXPECT_EQ(runner.authorized(), c.authorized);
    // Exactly one line: authorize() started one process, with the helper's path ahead of the verb.
    EXPECT_EQ(Calls(), "/usr/lib/tarvelon/tarvelon-admin check\n");
  }
}

TEST_F(PkexecRunnerTest, StepOutcomesThroughPkexec) {
  // Any status other than 126 and 127 is the helper's own result, so 42 is a launched step that
  // failed.
  struct Case {
    int status;
    bool launched;
  } cases[] = {{0, true}, {42, true}, {1, true}, {126, false}, {127, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove(root_ / "calls");
    PkexecRunner runner(FakePkexec(c.status));
    const PrivilegedOutcome outcome = runner.run(PrivilegedStep::installDaemon);
    EXPECT_EQ(outcome.launched, c.launched);
    // Status and output are filled in for refusals as well, although launched is false.
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.output, "said\n");
    EXPECT_EQ(Calls(), "/usr/lib/tarvelon/tarvelon-admin install-daemon\n");
  }
}

// Each refusal keeps its reason for the person: the dialog dismissed (126),
// not authorised (127: also no agent), or pkexec not installed, whose system
// error stays an error number and is never taken for an exit status.
TEST_F(PkexecRunnerTest, ARefusalKeepsItsReason) {
  struct Case {
    const char* name;
    int status;  // the fake pkexec's; -1: no pkexec at all
    PrivilegedRefusal refusal;
    int launchError;
  } cases[] = {
      {"dismissed", 126, PrivilegedRefusal::dismissed, 0},
      {"not authorised", 127, PrivilegedRefusal::notAuthorized, 0},
      {"no pkexec", -1, PrivilegedRefusal::cannotStart, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative status is no exit code: the script is written with 0, and the next line points
    // the runner at a path that does not exist.
    PkexecRunner::Options options = FakePkexec(c.status < 0 ? 0 : c.status);
    if (c.status < 0) options.pkexecPath = (root_ / "none").string();
    PkexecRunner runner(options);
    EXPECT_EQ(runner.lastRefusal().refusal, PrivilegedRefusal::none);
    EXPECT_FALSE(runner.authorize());
    const PrivilegedOutcome refusal = runner.lastRefusal();
    EXPECT_FALSE(refusal.launched);
    EXPECT_EQ(refusal.refusal, c.refusal);
    EXPECT_EQ(refusal.launchError, c.launchError);
    // The program is named only when it could not be started.
    EXPECT_EQ(refusal.program, c.status < 0 ? options.pkexecPath : "");
    // With no pkexec the status is 1, while ENOENT appears in launchError alone.
    EXPECT_EQ(refusal.status, c.status < 0 ? 1 : c.status);
    // A step run after the refused check reports the same reason by itself, without reading
    // lastRefusal().
    const PrivilegedOutcome step = runner.run(PrivilegedStep::installDaemon);
    EXPECT_FALSE(step.launched);
    EXPECT_EQ(step.refusal, c.refusal);
    EXPECT_EQ(step.launchError, c.launchError);
  }
  // A granted check leaves no refusal.
  PkexecRunner granted(FakePkexec(0));
  EXPECT_TRUE(granted.authorize());
  EXPECT_EQ(granted.lastRefusal().refusal, PrivilegedRefusal::none);
  EXPECT_EQ(granted.run(PrivilegedStep::check).refusal, PrivilegedRefusal::none);
}

TEST_F(PkexecRunnerTest, AMissingPkexecIsNotALaunch) {
  PkexecRunner::Options options = FakePkexec(0);
  options.pkexecPath = (root_ / "none").string();
  PkexecRunner runner(options);
  EXPECT_FALSE(runner.authorize());
  // run() may be called without a grant; the failed start shows in the outcome.
  EXPECT_FALSE(runner.run(PrivilegedStep::uninstall).launched);
}

TEST_F(PkexecRunnerTest, ReleaseGivesTheRightsUp) {
  PkexecRunner runner(FakePkexec(0));
  ASSERT_TRUE(runner.authorize());
  // Clears only the remembered grant; no further process is needed for it.
  runner.release();
  EXPECT_FALSE(runner.authorized());
}

TEST_F(PkexecRunnerTest, AsRootTheHelperRunsDirectlyWithoutAsking) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper's steps need root";
  PkexecRunner::Options options;
  options.helperPath = NX_TARVELON_ADMIN;
  // This path cannot be started, so the successful check below proves that pkexec is bypassed.
  options.pkexecPath = "/nonexistent/pkexec";
  options.runAsRoot = true;
  PkexecRunner runner(options);
  // True before any authorize() call, since the constructor grants the rights when runAsRoot is
  // set.
  EXPECT_TRUE(runner.authorized());
  EXPECT_TRUE(runner.authorize());
  const PrivilegedOutcome checked = runner.run(PrivilegedStep::check);
  EXPECT_TRUE(checked.launched);
  EXPECT_EQ(checked.status, 0);
  // The test root has no daemon package: the helper says so and fails.
  const PrivilegedOutcome install = runner.run(PrivilegedStep::installDaemon);
  EXPECT_TRUE(install.launched);
  EXPECT_EQ(install.status, 1);
  // The package path in the message begins with the test root, which shows that the helper looked
  // there and not in the real system.
  EXPECT_NE(install.output.find(root_.string() + "/usr/lib/tarvelon/resources/Tarvelon-Daemon.deb"), std::string::npos)
      << install.output;
  // As root this changes nothing: the rights must still be held afterwards.
  runner.release();
  EXPECT_TRUE(runner.authorized());
}

}  // namespace
}  // namespace nexalis::gui
