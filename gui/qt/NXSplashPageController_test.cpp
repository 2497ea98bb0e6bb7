/*
 * Drives the splash page by its public calls and checks what it shows and which application
 * callbacks it makes. The callbacks that start something or leave the page add their names to one
 * list, which a test empties and compares, so the order of the calls is checked as well as their
 * number. Time passes only when a test advances the main queue, and the setup's blocking steps run
 * only when the background queue is run. The last test differs: there the page works on a thread
 * of its own and the test has to poll.
 */
#include "gui/qt/NXSplashPageController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/Alert.h"
#include "gui/app/NLHelper.h"
#include "gui/base/Localizer.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/FakePrivilegedRunner.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/PackageResources.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui::qt {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;
using Testing::FakePrivilegedRunner;
using Testing::ForwardingRunner;

// The page with the shipped English texts, its timers and setup on
// hand-driven queues, a fake package database and runner, and the resources
// folder carrying the daemon package.
class SplashPageTest : public Settings::Testing::TestRoot {
 protected:
  // The base's SetUp comes first because the resources folder is built from root_. The texts are
  // installed here, before a test makes its page, so the labels can be compared with real English
  // wording.
  void SetUp() override {
    TestRoot::SetUp();
    resources_ = installResources_.emplace(root_).folder();
    installResources_->addDaemonPackage();
    LocalizerSettings texts;
    texts.resources = NX_GUI_BASE_RESOURCES;
    texts.preferredLanguages = {"en"};
    installTexts_.emplace(std::move(texts));
  }
  // The page goes first, while the queue, texts and resources it works with are still installed.
  // Work it left on the main queue is then run, and the rest is removed in the reverse order of
  // SetUp.
  void TearDown() override {
    page_.reset();
    main_.runPending();
    installTexts_.reset();
    installResources_.reset();
    TestRoot::TearDown();
  }

  // The callbacks capture the fixture, so a page made from them must not outlive it. Each call of
  // makeRunner gives a new ForwardingRunner over the same runner_, so exit codes are set and
  // prompts counted in one place however many runners are made. A null background selects the
  // page's own thread.
  NXSplashPageController::Services Services(rx::MainQueue* background) {
    NXSplashPageController::Services services;
    services.showPageAfterSplash = [this] { calls_.push_back("showPageAfterSplash"); };
    services.activateSplash = [this] { calls_.push_back("activateSplash"); };
    services.startNexalis = [this] { calls_.push_back("startNexalis"); };
    services.daemonConnected = [this] { return daemonConnected_; };
    services.background = background;
    services.setup.makeRunner = [this] { return std::make_unique<ForwardingRunner>(runner_); };
    return services;
  }

  // Made on the first call and then reused, so a test can prepare the database and the exit codes
  // before the page exists.
  NXSplashPageController& Page() {
    if (!page_) page_ = std::make_unique<NXSplashPageController>(Services(&background_));
    return *page_;
  }

  // Work on either queue may post to the other, so both are run in turn until neither has any
  // left. Delayed work is not reached this way; that takes advance().
  void RunQueues() {
    while (background_.hasPending() || main_.hasPending()) {
      background_.runPending();
      main_.runPending();
    }
  }

  static QString Text(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }
  // Empties the list as it returns it, so each check sees just the calls made since the check
  // before.
  Calls TakeCalls() { return std::exchange(calls_, {}); }

  // The runner outlives the queues: work left on them holds the setup, which
  // gives the rights up when it goes.
  FakePrivilegedRunner runner_;
  Testing::ManualMainQueue main_;
  // Each scoped installer is declared after the object it installs: members are destroyed in
  // reverse order, so the installation ends before its object goes.
  rx::ScopedMainQueue installMain_{main_};
  Testing::ManualMainQueue background_;
  Testing::FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_{database_};
  Testing::RecordingAlertPresenter alerts_;
  ScopedAlertPresenter installAlerts_{alerts_};
  bool daemonConnected_ = false;
  Calls calls_;
  fs::path resources_;
  std::unique_ptr<NXSplashPageController> page_;

 private:
  // Optional, so that SetUp can build them once root_ is ready and TearDown can drop them at a
  // chosen point, before the base cleans up.
  std::optional<Testing::ScopedPackageResources> installResources_;
  std::optional<ScopedLocalizer> installTexts_;
};

TEST_F(SplashPageTest, TheViewShowsTheCopyrightAndTurnsTheIndicator) {
  NXSplashPageController& page = Page();
  page.view();
  EXPECT_EQ(page.className(), "NXSplashPageController");
  EXPECT_EQ(page.bottomLabel()->text(), QString::fromUtf8("© Velmaric. All rights reserved."));
  EXPECT_TRUE(page.progress()->isRunning());
  EXPECT_TRUE(page.retryButton()->isHidden());
  EXPECT_EQ(page.retryButton()->text(), QString("Try again"));
  EXPECT_TRUE(page.statusLabel()->text().isEmpty());
}

TEST_F(SplashPageTest, TemporaryMessagesLeaveForThePageChoiceAfterTheDelay) {
  struct Case {
    const char* name;
    void (NXSplashPageController::*show)();
    QString status;
  } cases[] = {
      {"splash", &NXSplashPageController::showSplash, QString()},
      {"please wait", &NXSplashPageController::showPleaseWait, QString::fromUtf8("Please wait…")},
      {"connecting", &NXSplashPageController::showConnecting, QString::fromUtf8("Connecting…")},
  };
  // The three cases share one page, so each also shows that the page can be used again after an
  // earlier choice was made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NXSplashPageController& page = Page();
    (page.*c.show)();
    EXPECT_EQ(page.statusLabel()->text(), c.status);
    EXPECT_TRUE(page.timerPending());
    // With the delay of 1500 ms nothing may come at 1499 ms, and exactly one choice comes at 1500
    // ms. The five seconds after that would reveal a repeating timer.
    main_.advance(NXSplashPageController::kTemporaryDelay - milliseconds(1));
    EXPECT_TRUE(TakeCalls().empty());
    main_.advance(milliseconds(1));
    EXPECT_EQ(TakeCalls(), Calls{"showPageAfterSplash"});
    EXPECT_FALSE(page.timerPending());
    main_.advance(std::chrono::seconds(5));
    EXPECT_TRUE(TakeCalls().empty());
  }
}

TEST_F(SplashPageTest, HidingThePageCancelsEveryPendingChoice) {
  NXSplashPageController& page = Page();
  page.showSplash();
  main_.advance(milliseconds(1000));
  page.showPleaseWait();  // a second call: one choice pending, 1.5 s from now
  // The first call's choice was due at 1500 ms and the clock now stands at 1600 ms, so an empty
  // list means that timer was dropped. The second call's choice is due at 2500 ms.
  main_.advance(milliseconds(600));
  EXPECT_TRUE(TakeCalls().empty()) << "the first call's choice was replaced";
  page.pageWillHide();
  EXPECT_FALSE(page.timerPending());
  main_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(TakeCalls().empty());

  // Without hiding, the second call's choice comes once.
  page.showSplash();
  main_.advance(milliseconds(1000));
  page.showConnecting();
  // Five seconds pass both calls' due times, so a first timer left running would add a second
  // entry.
  main_.advance(std::chrono::seconds(5));
  EXPECT_EQ(TakeCalls(), Calls{"showPageAfterSplash"});
}

TEST_F(SplashPageTest, APageGoneWithAChoicePendingMakesNoChoice) {
  Page().showSplash();
  page_.reset();
  // The callback writes to the fixture, which is still alive, so a choice made after the page is
  // gone would be recorded here.
  main_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(main_.timersWaiting(), 0u);
}

TEST_F(SplashPageTest, CancelLeavesOnlyWhileTheDaemonIsConnected) {
  NXSplashPageController& page = Page();
  page.cancel();
  EXPECT_TRUE(TakeCalls().empty());
  daemonConnected_ = true;
  // The connection is asked for at the time of the call, and the choice is made inside cancel():
  // no queue is run in between.
  page.cancel();
  EXPECT_EQ(TakeCalls(), Calls{"showPageAfterSplash"});
}

TEST_F(SplashPageTest, TheSetupShowsEachStepThenStartsTheBridgeAndLeaves) {
  NXSplashPageController& page = Page();
  page.view();
  page.startSetup();
  EXPECT_EQ(page.statusLabel()->text(), Text("setup-verifying"));
  EXPECT_EQ(page.setupState(), SplashSetup::State::running);

  // One pass is enough here: the background run does the blocking steps and posts their outcome,
  // and the main run applies it down to the final text.
  background_.runPending();
  main_.runPending();
  EXPECT_EQ(TakeCalls(), (Calls{"activateSplash", "activateSplash"}));
  EXPECT_EQ(page.statusLabel()->text(), Text("setup-done"));
  EXPECT_FALSE(page.progress()->isRunning());

  // Two waits follow each other. After kStartDelay the setup starts the bridge and shows the
  // splash page, and that page's own timer then leads to the page choice.
  main_.advance(SplashSetup::kStartDelay);
  EXPECT_EQ(TakeCalls(), Calls{"startNexalis"});
  EXPECT_TRUE(page.timerPending());
  main_.advance(NXSplashPageController::kTemporaryDelay);
  EXPECT_EQ(TakeCalls(), Calls{"showPageAfterSplash"});
  EXPECT_EQ(page.setupState(), SplashSetup::State::done);
  EXPECT_EQ(runner_.prompts(), 1);
}

TEST_F(SplashPageTest, TheIndicatorTurnsWhileThePackageIsInstalled) {
  NXSplashPageController& page = Page();
  // Empty until the step runs, which tells a step that was never reached from one that ran with
  // the indicator stopped.
  std::optional<bool> turning;
  QString status;
  // The step runs inside background_.runPending() on the test's own thread, so the callback may
  // run the main queue and read the widgets.
  runner_.setOnRun([&](PrivilegedStep) {
    main_.runPending();  // what the setup posted before the step
    turning = page.progress()->isRunning();
    status = page.statusLabel()->text();
  });
  page.startSetup();
  RunQueues();
  ASSERT_TRUE(turning.has_value());
  EXPECT_TRUE(*turning);
  EXPECT_EQ(status, Text("setup-installing-daemon"));
}

TEST_F(SplashPageTest, AFailedInstallationOffersTheRetryButton) {
  runner_.setExitCode(PrivilegedStep::installDaemon, 1);
  NXSplashPageController& page = Page();
  page.startSetup();
  RunQueues();
  // Goes well past kStartDelay, so a start wrongly scheduled after the failure would show up in
  // the calls below.
  main_.advance(std::chrono::seconds(5));
  EXPECT_EQ(page.statusLabel()->text(), QString::fromUtf8("The Tarvelon service could not be installed."));
  EXPECT_FALSE(page.retryButton()->isHidden());
  EXPECT_FALSE(page.progress()->isRunning());
  EXPECT_EQ(TakeCalls(), (Calls{"activateSplash", "activateSplash"})) << "the bridge is not started";
  EXPECT_EQ(page.setupState(), SplashSetup::State::failed);

  runner_.setExitCode(PrivilegedStep::installDaemon, 0);
  // The click starts a whole new setup: the status returns to the first step and both activations
  // come again.
  page.retryButton()->click();
  EXPECT_TRUE(page.retryButton()->isHidden());
  EXPECT_EQ(page.statusLabel()->text(), Text("setup-verifying"));
  RunQueues();
  main_.advance(SplashSetup::kStartDelay);
  EXPECT_EQ(TakeCalls(), (Calls{"activateSplash", "activateSplash", "startNexalis"}));
  EXPECT_EQ(page.setupState(), SplashSetup::State::done);
  // Still one prompt after two runs: the retry uses the rights granted the first time.
  EXPECT_EQ(runner_.prompts(), 1);
}

TEST_F(SplashPageTest, ARequiredRestartIsToldOnThePageAndInAnAlert) {
  // The old driver has to be installed, or the setup would have nothing to remove and would not
  // meet the restart status.
  database_.install(NLHelper::kOldDriverPackage, "2.1");
  runner_.setExitCode(PrivilegedStep::removeOldDriver, SplashSetup::kRestartRequiredStatus);
  NXSplashPageController& page = Page();
  page.startSetup();
  RunQueues();
  const QString restart = QString::fromUtf8("Please restart this computer to finish removing the old USB driver.");
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(QString::fromStdString(alerts_.shown[0].messageText), restart);
  EXPECT_EQ(alerts_.shown[0].style, AlertStyle::informational);
  ASSERT_NE(page.notification(), nullptr);
  EXPECT_EQ(page.notification()->text(), restart);
  main_.advance(SplashSetup::kStartDelay);
  EXPECT_EQ(page.setupState(), SplashSetup::State::done) << "the installation went on";
}

// The page's own background queue on a thread of its own.
TEST_F(SplashPageTest, TheSetupRunsOnThePagesOwnThread) {
  page_ = std::make_unique<NXSplashPageController>(Services(nullptr));
  // Atomic because the page's thread writes it while the test's thread reads it. It starts as true
  // so that the check below fails if the step never runs.
  std::atomic<bool> onMainThread{true};
  runner_.setOnRun([&](PrivilegedStep) { onMainThread = main_.isMainThread(); });
  page_->startSetup();
  // The worker posts its results to the hand-driven main queue, so each poll has to run that queue
  // or the status would not change.
  ASSERT_TRUE(nexalis::Testing::Eventually([&] {
    main_.runPending();
    return page_->statusLabel()->text() == Text("setup-done");
  }));
  EXPECT_FALSE(onMainThread.load()) << "the helper ran off the main thread";
  main_.advance(SplashSetup::kStartDelay);
  EXPECT_EQ(page_->setupState(), SplashSetup::State::done);
  // The page goes while onMainThread still exists, because the runner's callback refers to that
  // local variable.
  page_.reset();
}

}  // namespace
}  // namespace nexalis::gui::qt
