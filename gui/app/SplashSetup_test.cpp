/*
 * Drives the whole setup on one thread, with hand-run queues in place of the main and background
 * ones and a hand-moved clock for the start delay. Setup() wires the setup to the fixture's fakes,
 * startSetup() queues the work, RunQueues() carries it back and forth, and Finish() also lets the
 * delayed start of the bridge happen. Tests then compare the page calls in host_ with the steps
 * and prompts counted by runner_. Most of them measure against the sequence in Succeeded(), edited
 * at fixed positions, so a change of its order touches those edits too.
 */
#include "gui/app/SplashSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/AppLogTesting.h"
#include "gui/app/NLHelper.h"
#include "gui/app/PkexecRunner.h"
#include "gui/base/Localizer.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/FakePrivilegedRunner.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/PackageResources.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using Steps = std::vector<PrivilegedStep>;
using Testing::FakePackageDatabase;
using Testing::FakePrivilegedRunner;
using Testing::ForwardingRunner;
using Testing::ManualMainQueue;

// The page as the setup drives it; fails the test when called off the main
// queue (while the test runs the background queue).
class RecordingHost final : public SplashSetup::Host {
 public:
  // Each call becomes one string in a single list, so one comparison checks the arguments and also
  // the order between different kinds of calls.
  void setSetupStatus(const std::string& key) override { add("status " + key); }
  void setProgressVisible(bool visible) override { add(visible ? "progress shown" : "progress hidden"); }
  void setRetryVisible(bool visible) override { add(visible ? "retry shown" : "retry hidden"); }
  void activateSplash() override { add("activateSplash"); }
  void startNexalis() override { add("startNexalis"); }
  void showSplash() override { add("showSplash"); }
  void tellRestartRequired() override { add("restart required"); }
  void tellRightsRefused(const std::string& reason) override { add("rights refused: " + reason); }

  // Leaves the list empty, so each take() holds just the calls since the one before. A test that
  // takes early must allow for the missing part when it compares the rest.
  Calls take() { return std::exchange(calls_, {}); }
  // Both queues run on the test's own thread, so a thread id could not tell them apart.
  // RunQueues() raises this flag around the background work instead, and add() checks it.
  bool inBackground = false;

 private:
  void add(std::string call) {
    EXPECT_FALSE(inBackground) << call << " called on the background queue";
    calls_.push_back(std::move(call));
  }
  Calls calls_;
};

// Each test has its own root, resources folder with the daemon package, fake
// package database (no old driver) and runner that grants the rights.
class SplashSetupTest : public Settings::Testing::TestRoot {
 protected:
  // The base comes first because the resources folder is made under root_.
  void SetUp() override {
    TestRoot::SetUp();
    resources_ = installResources_.emplace(root_).folder();
    installResources_->addDaemonPackage();
    installSink_.emplace(sink_);
  }
  // Undoes SetUp in reverse: the setup goes while its log sink and resources still stand, and the
  // root goes last.
  void TearDown() override {
    setup_.reset();
    installSink_.reset();
    installResources_.reset();
    TestRoot::TearDown();
  }

  // A second call destroys the setup made before it, so a reference returned earlier must not be
  // used after that or after setup_.reset().
  SplashSetup& Setup(int majorOSVersion = 12) {
    SplashSetup::Options options;
    options.makeRunner = [this] {
      ++runnersMade_;
      // The setup owns this forwarder only. The fake stays with the test, which can still read its
      // steps and releases after the setup is gone.
      return std::make_unique<ForwardingRunner>(*runner_);
    };
    options.majorOSVersion = [majorOSVersion] { return majorOSVersion; };
    setup_.emplace(host_, background_, main_, std::move(options));
    return *setup_;
  }

  // Runs both queues until neither has work left (the background first, as
  // its thread would), without moving the time.
  void RunQueues() {
    // Work on one queue can post work to the other, so one pass over each is not enough. Delayed
    // work does not keep the loop going: it ends while the bridge's start still waits for the
    // clock.
    while (background_.hasPending() || main_.hasPending()) {
      host_.inBackground = true;
      background_.runPending();
      host_.inBackground = false;
      main_.runPending();
    }
  }
  // Runs everything, then lets the start delay pass.
  void Finish() {
    // The order matters: the delayed start is posted only by work that runs here, so moving the
    // clock first would leave it waiting. The last run handles what the start itself posts.
    RunQueues();
    main_.advance(SplashSetup::kStartDelay);
    RunQueues();
  }

  bool Logged(const std::string& line) const { return sink_->count(line) > 0; }
  size_t CountLogged(const std::string& line) const { return sink_->count(line); }

  static PrivilegedOutcome NotLaunched() {
    PrivilegedOutcome outcome;
    outcome.launched = false;
    outcome.status = 1;
    return outcome;
  }

  // The page's calls of a setup that installs the package and starts.
  static Calls Succeeded() {
    // The installing line stands here twice. A setup whose rights are refused shows it once, so
    // the second one tells that the rights were obtained. Only startNexalis and showSplash come
    // after the start delay; the calls up to "progress hidden" come before it.
    return {"retry hidden",        "status setup-verifying", "status setup-installing-daemon",
            "status setup-installing-daemon", "activateSplash", "progress shown",
            "status setup-done",   "activateSplash",         "progress hidden",
            "startNexalis",        "showSplash"};
  }

  FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_{database_};
  std::unique_ptr<FakePrivilegedRunner> runner_ = std::make_unique<FakePrivilegedRunner>();
  ManualMainQueue main_;
  ManualMainQueue background_;
  RecordingHost host_;
  // Counts the calls of the factory, which shows whether a later setup of the same object reuses
  // its runner.
  int runnersMade_ = 0;
  fs::path resources_;
  // Declared after the queues and the host, so it is destroyed before them, as the setup requires.
  std::optional<SplashSetup> setup_;

 private:
  std::shared_ptr<Testing::RecordingSink> sink_ = std::make_shared<Testing::RecordingSink>();
  std::optional<Testing::ScopedPackageResources> installResources_;
  std::optional<ScopedAppLogSink> installSink_;
};

TEST_F(SplashSetupTest, WithoutTheOldDriverTheRightsAreAskedOnceAndTheBridgeStartsAfterTheDelay) {
  SplashSetup& setup = Setup();
  setup.startSetup();
  EXPECT_EQ(host_.take(), (Calls{"retry hidden", "status setup-verifying"}));
  EXPECT_TRUE(setup.running());
  // startSetup() only queues the privileged work, so no prompt can have appeared before
  // RunQueues().
  EXPECT_EQ(runner_->prompts(), 0) << "nothing is asked on the main queue";

  RunQueues();
  EXPECT_EQ(runner_->steps(), Steps{PrivilegedStep::installDaemon});
  EXPECT_EQ(runner_->prompts(), 1);
  Calls calls = host_.take();
  EXPECT_EQ(calls.back(), "progress hidden") << "the bridge waits for the delay";
  EXPECT_TRUE(setup.running());

  // With the delay of 100 ms, 99 ms must start nothing and the one after it must start the bridge.
  main_.advance(SplashSetup::kStartDelay - std::chrono::milliseconds(1));
  EXPECT_TRUE(host_.take().empty());
  main_.advance(std::chrono::milliseconds(1));
  // The first two calls were taken before the queues ran. They are put back in front so that the
  // three parts together can be compared with the full sequence.
  calls.insert(calls.begin(), {"retry hidden", "status setup-verifying"});
  for (const std::string& call : host_.take()) calls.push_back(call);
  EXPECT_EQ(calls, Succeeded());
  EXPECT_EQ(setup.state(), SplashSetup::State::done);
  EXPECT_EQ(runnersMade_, 1);
}

// Removal and installation both run under one prompt, and the page gets the same calls as without
// an old driver: a removal that succeeds shows up only in the log.
TEST_F(SplashSetupTest, OldDriverIsRemovedWithTheSameRights) {
  database_.install(NLHelper::kOldDriverPackage, "2.1");
  SplashSetup& setup = Setup();
  setup.startSetup();
  Finish();
  EXPECT_EQ(runner_->steps(), (Steps{PrivilegedStep::removeOldDriver, PrivilegedStep::installDaemon}));
  EXPECT_EQ(runner_->prompts(), 1) << "one prompt per setup";
  EXPECT_TRUE(Logged("INFO nuvolink2 driver uninstalled"));
  EXPECT_EQ(host_.take(), Succeeded());
  EXPECT_EQ(setup.state(), SplashSetup::State::done);
}

// Where the rights are refused, and what the setup does then.
TEST_F(SplashSetupTest, RightsRefusedAtStepOneOrTwo) {
  // In the first case the answer false goes to the removal, which is therefore skipped and leaves
  // no step. The answer true goes to the installation, so there are two prompts but one step. In
  // the second case both are refused, and the setup ends idle instead of failed.
  struct Case {
    const char* name;
    bool oldDriver;
    std::vector<bool> answers;  // authorize() answers, in order
    Steps steps;
    int prompts;
    SplashSetup::State state;
  } cases[] = {
      {"refused at step 1: step 2 asks again and installs", true, {false, true},
       Steps{PrivilegedStep::installDaemon}, 2, SplashSetup::State::done},
      {"refused at both steps", true, {false, false}, Steps{}, 2, SplashSetup::State::idle},
      {"no old driver, refused at step 2", false, {false}, Steps{}, 1, SplashSetup::State::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, because its steps and prompts add up and rights once granted stay
    // held.
    runner_ = std::make_unique<FakePrivilegedRunner>();
    // The cases differ in whether the old driver is installed, so a package answer kept from the
    // case before must not be used again.
    NLHelper::resetPackageCache();
    database_.remove(NLHelper::kOldDriverPackage);
    if (c.oldDriver) database_.install(NLHelper::kOldDriverPackage, "2.1");
    for (bool answer : c.answers) runner_->queueAuthorize(answer);
    // Answers for prompts beyond the queued ones: an unexpected extra prompt is refused, and is
    // counted as well.
    runner_->setAuthorizeAnswer(false);
    SplashSetup& setup = Setup();
    setup.startSetup();
    Finish();
    EXPECT_EQ(runner_->steps(), c.steps);
    EXPECT_EQ(runner_->prompts(), c.prompts);
    EXPECT_EQ(setup.state(), c.state) << SplashSetupStateName(setup.state());
    const Calls calls = host_.take();
    if (c.state == SplashSetup::State::idle) {
      // The sudo page stays in front with the installing line and the
      // person is told why; nothing starts.
      EXPECT_EQ(calls, (Calls{"retry hidden", "status setup-verifying", "status setup-installing-daemon",
                              "rights refused: " + RightsRefusalText(runner_->lastRefusal())}));
    } else {
      EXPECT_EQ(calls, Succeeded());
    }
    setup_.reset();
  }
}

// The setup through the real runner and a stand-in pkexec (or none): when
// the rights are not obtained, the person is told why, in the shipped texts.
TEST_F(SplashSetupTest, ARefusalOfTheRightsIsToldWithItsReason) {
  LocalizerSettings texts;
  texts.resources = NX_GUI_BASE_RESOURCES;
  texts.preferredLanguages = {"en"};
  // Must be in place before the table below is built, since two of its reasons are looked up at
  // that moment.
  ScopedLocalizer localizer(texts);
  const fs::path pkexec = root_ / "pkexec";
  struct Case {
    const char* name;
    std::optional<int> status;  // the stand-in pkexec's; nothing: none installed
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no pkexec", std::nullopt,
       "Administrator rights could not be asked for: " + pkexec.string() +
           " could not be started (No such file or directory). Install pkexec (package pkexec or policykit-1) and "
           "try again."},
      {"dismissed", 126, Localizer::localizedStringForKey(SplashSetup::kRightsDismissed)},
      {"no agent", 127, Localizer::localizedStringForKey(SplashSetup::kRightsNotAuthorized)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the script of the case before. Removing a file that does not exist is no error,
    // so the first case passes through here too.
    fs::remove(pkexec);
    if (c.status) {
      // The stream is a temporary that closes at the end of this statement. The script is thus
      // fully written and no longer open for writing when it is run; Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream(pkexec) << "#!/bin/sh\nexit " << *c.status << "\n";
      // A file made by a stream has no execute permission, so it is added here.
      fs::permissions(pkexec, fs::perms(0755));
    }
    SplashSetup::Options options;
    options.makeRunner = [&] {
      PkexecRunner::Options runnerOptions;
      runnerOptions.pkexecPath = pkexec.string();
      runnerOptions.runAsRoot = false;
      return std::make_unique<PkexecRunner>(runnerOptions);
    };
    options.majorOSVersion = [] { return 12; };
    setup_.emplace(host_, background_, main_, std::move(options));
    setup_->startSetup();
    Finish();
    EXPECT_EQ(setup_->state(), SplashSetup::State::idle);
    EXPECT_EQ(host_.take(), (Calls{"retry hidden", "status setup-verifying", "status setup-installing-daemon",
                                   "rights refused: " + c.reason}));
    setup_.reset();
  }
}

TEST_F(SplashSetupTest, AfterARefusalTheSudoPageStartsTheSetupAgain) {
  // Only the first prompt is refused. The second falls to the fake's default answer, which grants
  // the rights, so two prompts lead to a single installation.
  runner_->queueAuthorize(false);
  SplashSetup& setup = Setup();
  setup.startSetup();
  Finish();
  EXPECT_EQ(setup.state(), SplashSetup::State::idle);
  host_.take();

  setup.startSetup();
  Finish();
  EXPECT_EQ(host_.take(), Succeeded());
  EXPECT_EQ(runner_->prompts(), 2);
  EXPECT_EQ(runner_->steps(), Steps{PrivilegedStep::installDaemon});
}

TEST_F(SplashSetupTest, RestartRequiredIsToldToThePersonAndTheInstallationGoesOn) {
  database_.install(NLHelper::kOldDriverPackage, "2.1");
  // Status 42 is the one removal result the setup tells the person about. It is logged as an
  // error, yet the installation still follows and the setup ends as done.
  runner_->setExitCode(PrivilegedStep::removeOldDriver, SplashSetup::kRestartRequiredStatus);
  SplashSetup& setup = Setup();
  setup.startSetup();
  Finish();
  EXPECT_EQ(CountLogged("ERROR Reboot required"), 1u);
  EXPECT_FALSE(Logged("INFO nuvolink2 driver uninstalled"));
  Calls expected = Succeeded();
  // Position 2 is right after "status setup-verifying": the person hears of the restart before the
  // first installing line appears.
  expected.insert(expected.begin() + 2, "restart required");
  EXPECT_EQ(host_.take(), expected);
  EXPECT_EQ(setup.state(), SplashSetup::State::done);
  EXPECT_EQ(runner_->steps(), (Steps{PrivilegedStep::removeOldDriver, PrivilegedStep::installDaemon}));
}

// A removal that ends with 1 writes neither the success line nor the restart line, and the page
// calls are those of a clean run, so the installation does not depend on the removal's result.
TEST_F(SplashSetupTest, OtherRemovalResultsAreNotLookedAt) {
  database_.install(NLHelper::kOldDriverPackage, "2.1");
  runner_->setExitCode(PrivilegedStep::removeOldDriver, 1);
  SplashSetup& setup = Setup();
  setup.startSetup();
  Finish();
  EXPECT_FALSE(Logged("ERROR Reboot required"));
  EXPECT_FALSE(Logged("INFO nuvolink2 driver uninstalled"));
  EXPECT_EQ(host_.take(), Succeeded());
}

// A failed installation stays on the splash page with a retry; the bridge is
// not started as if the daemon were there.
TEST_F(SplashSetupTest, FailedInstallationShowsTheRetryAndTheRetryInstalls) {
  // Three different causes must look the same on the page: a helper that ran and returned 1, one
  // that never started, and a missing package file. Without an outcome the step is given exit
  // status 1.
  struct Case {
    const char* name;
    std::optional<PrivilegedOutcome> outcome;  // of the installation step
    bool packageResource;
  } cases[] = {
      {"the installer fails", std::nullopt, true},
      {"the helper cannot be launched", NotLaunched(), true},
      {"the application carries no package", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_unique<FakePrivilegedRunner>();
    if (c.outcome) {
      runner_->setOutcome(PrivilegedStep::installDaemon, *c.outcome);
    } else {
      runner_->setExitCode(PrivilegedStep::installDaemon, 1);
    }
    // Renamed instead of deleted, so that the retry below can put the same package back.
    if (!c.packageResource) fs::rename(resources_ / "Tarvelon-Daemon.deb", resources_ / "elsewhere.deb");
    SplashSetup& setup = Setup();
    setup.startSetup();
    Finish();
    // Far longer than the start delay of 100 ms, so a bridge start wrongly left pending would show
    // up in the calls below.
    main_.advance(std::chrono::seconds(10));
    EXPECT_EQ(setup.state(), SplashSetup::State::failed);
    EXPECT_EQ(host_.take(),
              (Calls{"retry hidden", "status setup-verifying", "status setup-installing-daemon",
                     "status setup-installing-daemon", "activateSplash", "progress shown",
                     "status setup-install-failed", "activateSplash", "progress hidden", "retry shown"}));
    EXPECT_TRUE(Logged("ERROR setup: the daemon package Tarvelon-Daemon was not installed; the setup stops"));

    // The retry: the rights are still held, nothing is asked again.
    if (!c.packageResource) fs::rename(resources_ / "elsewhere.deb", resources_ / "Tarvelon-Daemon.deb");
    // Also replaces the outcome set for the case where the helper was not launched, so the
    // installation succeeds in the retry of each case.
    runner_->setExitCode(PrivilegedStep::installDaemon, 0);
    setup.startSetup();
    Finish();
    EXPECT_EQ(setup.state(), SplashSetup::State::done);
    EXPECT_EQ(host_.take(), Succeeded());
    // One prompt for the failed setup and its retry together.
    EXPECT_EQ(runner_->prompts(), 1);
    setup_.reset();
  }
}

// Covers two moments at which a setup counts as running: before its background work has begun, and
// after the installation while the bridge's start waits for the delay. Both extra starts leave one
// log line each and no page call or step.
TEST_F(SplashSetupTest, ASecondStartWhileOneRunsIsIgnored) {
  SplashSetup& setup = Setup();
  setup.startSetup();
  setup.startSetup();  // before the background ran
  EXPECT_EQ(host_.take(), (Calls{"retry hidden", "status setup-verifying"}));
  RunQueues();
  setup.startSetup();  // while the bridge's start is pending
  Finish();
  EXPECT_EQ(CountLogged("INFO setup: a setup is already running; this start is ignored"), 2u);
  EXPECT_EQ(runner_->steps(), Steps{PrivilegedStep::installDaemon});
  Calls expected = Succeeded();
  // The first two calls were already taken above, so they are cut from the expected list.
  expected.erase(expected.begin(), expected.begin() + 2);
  EXPECT_EQ(host_.take(), expected);

  // Once it is done, a new start runs again (the sudo page's button).
  setup.startSetup();
  Finish();
  EXPECT_EQ(runner_->steps(), (Steps{PrivilegedStep::installDaemon, PrivilegedStep::installDaemon}));
  // Two installations but still one prompt, since the rights outlast a finished setup.
  EXPECT_EQ(runner_->prompts(), 1);
}

TEST_F(SplashSetupTest, ABlockedStepKeepsTheSetupRunningAndItsPageCalls) {
  // The installation is still running when the sudo page's button is pressed.
  SplashSetup& setup = Setup();
  // The hook is called from within the background run, so inBackground is true on entry. It is
  // lowered while the main queue runs, as those page calls are legitimate, and raised again
  // because the rest of the background work follows. The start in the middle is ignored, so it
  // queues no second installation and the hook does not run again.
  runner_->setOnRun([&](PrivilegedStep) {
    // The main queue goes on while the helper works.
    host_.inBackground = false;
    main_.runPending();
    setup.startSetup();
    host_.inBackground = true;
  });
  setup.startSetup();
  Finish();
  EXPECT_EQ(runner_->steps(), Steps{PrivilegedStep::installDaemon});
  EXPECT_EQ(setup.state(), SplashSetup::State::done);
  EXPECT_EQ(CountLogged("INFO setup: a setup is already running; this start is ignored"), 1u);
}

TEST_F(SplashSetupTest, TheSamePackageServesEverySystemVersion) {
  for (int major : {10, 11, 12, 13}) {
    SCOPED_TRACE(major);
    EXPECT_EQ(DaemonPackageResource(major), "Tarvelon-Daemon");
    // The version is also passed through the options, so the full setup is checked for each one
    // and not just the name of the resource.
    SplashSetup& setup = Setup(major);
    setup.startSetup();
    Finish();
    EXPECT_EQ(setup.state(), SplashSetup::State::done);
    host_.take();
    setup_.reset();
  }
}

// The setup is destroyed with its work still queued. The installation runs all the same, but its
// page calls are dropped, and the rights it obtained are released once without anyone calling
// releasePrivileges().
TEST_F(SplashSetupTest, GoneBeforeTheBackgroundRanReachesNoPageAndGivesTheRightsUp) {
  Setup().startSetup();
  host_.take();
  setup_.reset();
  Finish();
  EXPECT_TRUE(host_.take().empty());
  EXPECT_EQ(runner_->steps(), Steps{PrivilegedStep::installDaemon}) << "a step already queued runs to its end";
  EXPECT_EQ(runner_->releases(), 1);
  EXPECT_FALSE(runner_->authorized());
}

TEST_F(SplashSetupTest, ReleasingTheRightsMakesTheNextSetupAskAgain) {
  SplashSetup& setup = Setup();
  setup.startSetup();
  Finish();
  setup.releasePrivileges();
  // releasePrivileges() only queues the release, so the background has to run before it can be
  // counted.
  RunQueues();
  EXPECT_EQ(runner_->releases(), 1);
  setup.startSetup();
  Finish();
  EXPECT_EQ(runner_->prompts(), 2);
  // Giving up the rights does not discard the runner: the second setup asks again through the same
  // one.
  EXPECT_EQ(runnersMade_, 1);
}

}  // namespace
}  // namespace nexalis::gui
