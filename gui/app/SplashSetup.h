// The first-run setup the splash page carries: remove the older USB
// library's driver when it is present, install the daemon package the
// application carries, then start the bridge to the daemon. The page (the Qt
// NXSplashPageController) shows what the setup reports through Host.
//
// Threads: startSetup() and every Host call run on the main queue. The steps
// that may ask for the administrator's password or wait for the privileged
// helper run on a background queue, so the window keeps drawing while the
// password dialog and dpkg run; each change of the page is posted back to
// the main queue. The privileged runner is used only on the background queue.
//
// One setup at a time: a start while one runs is ignored (logged). A failed
// installation ends the setup on the splash page with a retry instead of
// starting the bridge as if it had worked; a removal of the old driver that
// needs a restart is told to the person, and so is the reason when the
// rights for the installation were not obtained.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gui/app/PrivilegedRunner.h"
#include "gui/rx/MainQueue.h"

namespace nexalis::gui {

// The daemon package resource (without its type) the setup installs. One
// Debian package serves every system version here, so the major version does
// not choose a second build of the daemon.
std::string DaemonPackageResource(int majorOSVersion);

class SplashSetup {
 public:
  // Localisation keys of the page's status line.
  static constexpr char kVerifying[] = "setup-verifying";
  static constexpr char kInstallingDaemon[] = "setup-installing-daemon";
  static constexpr char kDone[] = "setup-done";
  static constexpr char kInstallFailed[] = "setup-install-failed";
  static constexpr char kRestartRequired[] = "setup-restart-required";
  // Title and texts of the alert that tells why the rights were not obtained.
  static constexpr char kRightsRefused[] = "setup-rights-refused";
  static constexpr char kRightsCannotStart[] = "setup-rights-cannot-start";  // {program}, {error}
  static constexpr char kRightsDismissed[] = "setup-rights-dismissed";
  static constexpr char kRightsNotAuthorized[] = "setup-rights-not-authorized";

  // The helper's exit status of the old driver's removal when a restart is
  // needed to finish it.
  static constexpr int kRestartRequiredStatus = 42;
  // Between the end of the setup and the bridge's start.
  static constexpr std::chrono::milliseconds kStartDelay{100};

  // What the setup shows and starts; called on the main queue only.
  class Host {
   public:
    virtual ~Host() = default;
    // The status line shows the text of the key.
    virtual void setSetupStatus(const std::string& key) = 0;
    virtual void setProgressVisible(bool visible) = 0;
    // The retry control of a failed installation.
    virtual void setRetryVisible(bool visible) = 0;
    // The application delegate's activateSplash() and startNexalis().
    virtual void activateSplash() = 0;
    virtual void startNexalis() = 0;
    // Shows the splash page for a moment, then the page choice.
    virtual void showSplash() = 0;
    // Tells the person that a restart is required (the old driver's kernel
    // module is still loaded).
    virtual void tellRestartRequired() = 0;
    // Tells the person why the installation did not start: the rights were
    // not obtained (the text says why).
    virtual void tellRightsRefused(const std::string& reason) = 0;
  };

  enum class State {
    idle,     // no setup yet, or the rights were refused at installation
    running,  // from startSetup until the bridge was started or it failed
    failed,   // the installation failed: the retry is shown
    done,     // the bridge was started
  };

  struct Options {
    // Makes the runner when the first setup starts (default: the installed
    // factory's, MakePrivilegedRunner); it lives as long as the setup object,
    // so the rights obtained once serve every later step and setup.
    std::function<std::unique_ptr<PrivilegedRunner>()> makeRunner;
    // The system's major version (the daemon package's choice).
    std::function<int()> majorOSVersion;
    std::chrono::milliseconds startDelay = kStartDelay;
    Options();
  };

  // host: the page, on the main queue. background: where the blocking steps
  // run (one at a time, in order). main: where the host is called. All three
  // outlive the setup object. Work already queued for the background when it
  // goes still runs to its end and reaches no host; the main queue must
  // outlive that work too (the page ends its own background queue first).
  SplashSetup(Host& host, rx::MainQueue& background, rx::MainQueue& main, Options options = Options());
  ~SplashSetup();
  SplashSetup(const SplashSetup&) = delete;
  SplashSetup& operator=(const SplashSetup&) = delete;

  // Starts the setup; ignored (with a log line) while one runs. Main queue.
  void startSetup();
  // Gives the held rights up (on the background queue, after what is queued).
  void releasePrivileges();

  State state() const;
  bool running() const { return state() == State::running; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

const char* SplashSetupStateName(SplashSetup::State state);

// The localised reason of a refusal of the rights (PrivilegedRunner's
// lastRefusal): the program that could not be started and its system error,
// a dismissed dialog, or no authorisation.
std::string RightsRefusalText(const PrivilegedOutcome& refusal);

}  // namespace nexalis::gui
