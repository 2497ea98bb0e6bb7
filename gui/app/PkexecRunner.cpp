/*
 * Starts the helper program for one privileged step at a time and turns the result of the child
 * process into a PrivilegedOutcome. authorize() is itself a run of the check step, whose success
 * is remembered in authorized_ and whose failure is kept in lastRefusal_ and logged. run() does
 * not look at authorized_, but clears it when pkexec refuses a step.
 */
#include "gui/app/PkexecRunner.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gui/app/AppLog.h"
#include "platform/admin/ChildProcess.h"

namespace nexalis::gui {
namespace {

// Both codes carry this meaning only on the pkexec route; run() treats them as plain exit statuses
// when it starts the helper directly.
constexpr int kPkexecDismissed = 126;   // the authentication dialog was dismissed
constexpr int kPkexecNotAuthorized = 127;  // not authorised, or pkexec could not run the helper
constexpr std::size_t kKeptOutputBytes = 4095;  // bytes of a step's output kept

// The helper's environment when run directly: a fixed search path, and the
// system root of a test or demo set-up (honoured by the helper only when it
// was not started through pkexec).
std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  // An empty variable counts as unset and is not passed on.
  if (const char* root = std::getenv("TARVELON_ROOT"); root != nullptr && *root != '\0') {
    environment.push_back(std::string("TARVELON_ROOT=") + root);
  }
  return environment;
}

}  // namespace

PkexecRunner::Options::Options() : runAsRoot(geteuid() == 0) {}

PkexecRunner::PkexecRunner() : PkexecRunner(Options()) {}

PkexecRunner::PkexecRunner(Options options) : options_(std::move(options)) {
  // Root needs no grant, so authorize() returns at once and no check is run.
  if (options_.runAsRoot) authorized_ = true;
}

// A remembered grant answers without starting a process. Otherwise the check must have started,
// been waited for and ended with 0.
bool PkexecRunner::authorize() {
  if (authorized_) return true;
  const PrivilegedOutcome outcome = run(PrivilegedStep::check);
  authorized_ = outcome.launched && outcome.waitError == 0 && outcome.status == 0;
  if (authorized_) return true;
  lastRefusal_ = outcome;
  // The caller gets the reason and the codes of the refusal, not the text the check printed.
  lastRefusal_.output.clear();
  switch (outcome.refusal) {
    case PrivilegedRefusal::cannotStart:
      AppLog::write(kAppLogError, "setup: the rights were not granted: cannot start '%s': %s", outcome.program.c_str(),
                    strerror(outcome.launchError));
      break;
    case PrivilegedRefusal::dismissed:
      AppLog::write(kAppLogInfo, "setup: the rights were not granted: the authentication dialog was dismissed");
      break;
    case PrivilegedRefusal::notAuthorized:
      AppLog::write(kAppLogError, "setup: the rights were not granted: not authorised (pkexec ended with %d)",
                    outcome.status);
      break;
    // Not a refusal by pkexec: the check was started, but it ended with a non-zero status or could
    // not be waited for.
    case PrivilegedRefusal::none:
      AppLog::write(kAppLogError, "setup: the rights were not granted: the check ended with %d (wait error %d)",
                    outcome.status, outcome.waitError);
      break;
  }
  return false;
}

bool PkexecRunner::authorized() const { return authorized_; }

void PkexecRunner::release() {
  // Forgets the grant, so the next authorize() runs the check again. As root the rights come from
  // the process itself and stay.
  if (!options_.runAsRoot) authorized_ = false;
}

PrivilegedOutcome PkexecRunner::run(PrivilegedStep step) {
  nxplatform::ChildOptions childOptions;
  childOptions.keepBytes = kKeptOutputBytes;
  // Error messages of the helper end up in outcome.output together with its normal output.
  childOptions.stderrToOutput = true;
  nxplatform::ChildResult child;
  if (options_.runAsRoot) {
    childOptions.environment = HelperEnvironment();
    child = nxplatform::RunChild(options_.helperPath, {PrivilegedStepVerb(step)}, childOptions);
  } else {
    // pkexec sets the helper's environment itself.
    child = nxplatform::RunChild(options_.pkexecPath, {options_.helperPath, PrivilegedStepVerb(step)}, childOptions);
  }
  PrivilegedOutcome outcome;
  if (!child.launched) {
    outcome.refusal = PrivilegedRefusal::cannotStart;
    // Names the program that was actually tried: pkexec on the normal route, the helper as root.
    outcome.program = options_.runAsRoot ? options_.helperPath : options_.pkexecPath;
    outcome.launchError = child.launchError;
    return outcome;
  }
  outcome.pid = child.pid;
  outcome.output = std::move(child.output);
  // The child did start, so this counts as launched; its exit status is unknown, and 1 makes the
  // step a failure.
  if (!child.waited) {
    outcome.launched = true;
    outcome.waitError = child.waitError;
    outcome.status = 1;
    return outcome;
  }
  outcome.waitStatus = child.waitStatus;
  outcome.status = nxplatform::DecodeWaitStatus(child.waitStatus);
  if (!options_.runAsRoot && (outcome.status == kPkexecDismissed || outcome.status == kPkexecNotAuthorized)) {
    // A refusal can also come at a later step, after a successful check; the next authorize() must
    // then ask again.
    authorized_ = false;  // refused: the rights are not held
    outcome.refusal =
        outcome.status == kPkexecDismissed ? PrivilegedRefusal::dismissed : PrivilegedRefusal::notAuthorized;
    return outcome;  // not launched
  }
  outcome.launched = true;
  return outcome;
}

// The words are the helper's command line argument, so they have to stay in step with what the
// helper accepts.
const char* PrivilegedStepVerb(PrivilegedStep step) {
  switch (step) {
    case PrivilegedStep::check:
      return "check";
    case PrivilegedStep::removeOldDriver:
      return "remove-old-driver";
    case PrivilegedStep::installDaemon:
      return "install-daemon";
    case PrivilegedStep::uninstall:
      return "uninstall";
  }
  // Reached only by a value outside the enumeration.
  return "check";
}

}  // namespace nexalis::gui
