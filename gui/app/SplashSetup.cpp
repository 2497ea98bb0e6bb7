#include "gui/app/SplashSetup.h"

#include <cstring>

#include "gui/app/AppLog.h"
#include "gui/app/NLHelper.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"

namespace nexalis::gui {
namespace {

constexpr char kTag[] = "setup";

}  // namespace

std::string RightsRefusalText(const PrivilegedOutcome& refusal) {
  const auto text = [](const char* key) { return Localizer::localizedStringForKey(key); };
  switch (refusal.refusal) {
    case PrivilegedRefusal::cannotStart: {
      const std::string reason = replacingPlaceholder(text(SplashSetup::kRightsCannotStart), "{program}",
                                                      refusal.program);
      return replacingPlaceholder(reason, "{error}", std::string(strerror(refusal.launchError)));
    }
    case PrivilegedRefusal::dismissed:
      return text(SplashSetup::kRightsDismissed);
    case PrivilegedRefusal::notAuthorized:
    case PrivilegedRefusal::none:
      break;
  }
  return text(SplashSetup::kRightsNotAuthorized);
}

std::string DaemonPackageResource(int /*majorOSVersion*/) { return NLHelper::kDaemonPackageResource; }

const char* SplashSetupStateName(SplashSetup::State state) {
  switch (state) {
    case SplashSetup::State::idle:
      return "idle";
    case SplashSetup::State::running:
      return "running";
    case SplashSetup::State::failed:
      return "failed";
    case SplashSetup::State::done:
      return "done";
  }
  return "?";
}

SplashSetup::Options::Options()
    : makeRunner([] { return MakePrivilegedRunner(); }), majorOSVersion([] { return NLHelper::majorOSXVersion(); }) {}

struct SplashSetup::Core : std::enable_shared_from_this<Core> {
  Core(Host& host, rx::MainQueue& background, rx::MainQueue& main, Options options)
      : host(&host), background(background), main(main), options(std::move(options)) {}

  // The rights are given up when the last queued work holding the core has run.
  ~Core() {
    if (runner) runner->release();
  }

  // Background queue: the whole setup, one step after the other.
  void run() {
    removeOldDriver();
    installDaemon();
  }

  // Step 1: the older USB library's driver conflicts with the daemon.
  void removeOldDriver() {
    if (!NLHelper::isPackageInstalledWithID(NLHelper::kOldDriverPackage)) return;
    if (!authorize()) return;  // step 2 asks again
    const int status = NLHelper::executePrivilegedStep(PrivilegedStep::removeOldDriver, privileged());
    if (status == kRestartRequiredStatus) {
      AppLog::write(kAppLogError, "Reboot required");
      onMain([](Core& core) { core.show([](Host& page) { page.tellRestartRequired(); }); });
    } else if (status == 0) {
      AppLog::write(kAppLogInfo, "nuvolink2 driver uninstalled");
    }
  }

  // Step 2, then step 3 when the package was installed.
  void installDaemon() {
    const std::string resource = DaemonPackageResource(options.majorOSVersion());
    onMain([](Core& core) { core.show([](Host& page) { page.setSetupStatus(kInstallingDaemon); }); });
    if (!authorize()) {
      // The sudo page stays in front; its button starts a new setup. The
      // person is told why, so a missing pkexec or agent is not a silent loop.
      const std::string reason = RightsRefusalText(privileged().lastRefusal());
      onMain([reason](Core& core) {
        core.state = State::idle;
        core.show([&reason](Host& page) { page.tellRightsRefused(reason); });
      });
      return;
    }
    onMain([](Core& core) {
      core.show([](Host& page) {
        page.setSetupStatus(kInstallingDaemon);
        page.activateSplash();
        page.setProgressVisible(true);
      });
    });
    if (!NLHelper::installNexalisPackage(resource, privileged())) {
      AppLog::write(kAppLogError, "%s: the daemon package %s was not installed; the setup stops", kTag,
                    resource.c_str());
      onMain([](Core& core) {
        core.state = State::failed;
        core.show([](Host& page) {
          page.setSetupStatus(kInstallFailed);
          page.activateSplash();
          page.setProgressVisible(false);
          page.setRetryVisible(true);
        });
      });
      return;
    }
    doneSetup();
  }

  // Step 3: the bridge starts a moment after the page says done.
  void doneSetup() {
    onMain([](Core& core) {
      core.show([](Host& page) {
        page.setSetupStatus(kDone);
        page.activateSplash();
        page.setProgressVisible(false);
      });
      std::shared_ptr<Core> self = core.shared_from_this();
      core.main.postAfter(core.options.startDelay, [self] {
        self->state = State::done;
        self->show([](Host& page) { page.startNexalis(); });
        self->show([](Host& page) { page.showSplash(); });
      });
    });
  }

  // The runner logs a refusal.
  bool authorize() { return privileged().authorize(); }

  PrivilegedRunner& privileged() {
    if (!runner) runner = options.makeRunner();
    return *runner;
  }

  // Posts the work to the main queue, holding the core until it has run.
  void onMain(std::function<void(Core&)> work) {
    std::shared_ptr<Core> self = shared_from_this();
    main.post([self, work = std::move(work)] { work(*self); });
  }

  // Main queue: changes the page while the setup object lives.
  void show(const std::function<void(Host&)>& change) {
    if (host != nullptr) change(*host);
  }

  Host* host;  // main queue only; null once the setup object is gone
  rx::MainQueue& background;
  rx::MainQueue& main;
  const Options options;
  State state = State::idle;                 // main queue only
  std::unique_ptr<PrivilegedRunner> runner;  // background queue only
};

SplashSetup::SplashSetup(Host& host, rx::MainQueue& background, rx::MainQueue& main, Options options)
    : core_(std::make_shared<Core>(host, background, main, std::move(options))) {}

SplashSetup::~SplashSetup() { core_->host = nullptr; }

void SplashSetup::startSetup() {
  if (core_->state == State::running) {
    AppLog::write(kAppLogInfo, "%s: a setup is already running; this start is ignored", kTag);
    return;
  }
  core_->state = State::running;
  core_->host->setRetryVisible(false);
  core_->host->setSetupStatus(kVerifying);
  std::shared_ptr<Core> core = core_;
  core_->background.post([core] { core->run(); });
}

void SplashSetup::releasePrivileges() {
  std::shared_ptr<Core> core = core_;
  core_->background.post([core] {
    if (core->runner) core->runner->release();
  });
}

SplashSetup::State SplashSetup::state() const { return core_->state; }

}  // namespace nexalis::gui
